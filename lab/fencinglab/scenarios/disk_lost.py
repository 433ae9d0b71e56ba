"""sbd's shared disk lost while the cluster keeps quorum: with Pacemaker's
integration, a quorate node without its disk stays up; then one node is
cut off as well, without quorum and without its disk, and resets itself,
while the others, their disk back, write its pill and wait it out."""

import time
from typing import List

from .. import patterns, sbd
from ..layout import disk
from ..logs import read_lines
from ..selffencing import LOG
from .partition import Partition


class DiskLost(Partition):
    name = "disk-lost"
    their_cluster = False
    self_fencing = True
    self_fencing_kind = sbd.DISK
    spares_self_fencing = {"disk": {
        "dead-watchdog": "its sbd, running on without its disk and its quorum, resets its node "
                         "itself"}}
    summary = ("sbd's disk lost by one node, then by every node: nobody resets while quorate; "
               "then the node without its disk is cut off, resets itself and is fenced")

    def fault(self) -> str:
        lab = self.lab
        state = self.state_before()
        if state is None:
            return "nothing: the cluster's state could not be read"
        self.victim = self.rng.choice(sorted(n for n in lab.names if n != state.dc))
        # Long enough for sbd's disk watcher to fail and its inquisitor to
        # decide: twice the pill's wait.
        window = 2 * sbd.watchdog_s(lab.sbd_settings) * sbd.MSGWAIT_FACTOR
        lab.shared.lose(self.victim)
        self._stays_up([self.victim], window, f"{self.victim}, its disk lost, quorate")
        for name in lab.names:
            lab.shared.lose(name)
        self._stays_up(lab.names, window, "every node, the disk lost for all, quorate")
        for name in lab.names:
            if name != self.victim:
                lab.shared.restore(name)
        return (f"sbd's disk lost by {self.victim} for {window} s, then by every node for "
                f"{window} s; back for all but {self.victim}")

    def _stays_up(self, lost: List[str], window: int, who: str) -> None:
        lab = self.lab
        since = time.monotonic_ns()
        lines = {name: len(read_lines(disk(name) / LOG) or []) for name in lost}
        time.sleep(window)
        resets = [o.node for o in lab.resets(since)]
        self.checks.check(not resets, f"{who}, stays up for {window} s (the host's view"
                          + (f": {', '.join(resets)} reset" if resets else ": no node reset")
                          + ")")
        # sbd's own log is the evidence that it saw the disk go: a warning or
        # worse that names the disk, since it was lost.
        said, unseen = "", []
        for name in lost:
            found = [line for line in (read_lines(disk(name) / LOG) or [])[lines[name]:]
                     if sbd.SHARED_DISK in line and patterns.SBD_TROUBLE.search(line)]
            if not found:
                unseen.append(name)
            elif not said:
                said = patterns.SBD_TROUBLE.search(found[0]).group(0)
        self.checks.check(not unseen, "sbd logged its disk's loss on " + ", ".join(lost)
                          + (f" (not on {', '.join(unseen)})" if unseen else f" ({said})"))

    def choose(self, dc: str, runs_on: str) -> List[str]:
        return [self.victim]

    def after_recovery(self, victims: List[str]) -> None:
        # Its path to the disk repaired while it was down: sbd waits for
        # its disk before the node's stack starts.
        self.lab.shared.restore(victims[0])
        self.say(f"    sbd's disk back for {victims[0]}")
        super().after_recovery(victims)
