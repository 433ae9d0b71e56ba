"""Quorum at its other edge: five nodes, two cut off at once. The three
left keep quorum and fence both; then one of the three fails and the last
two, without quorum, fence nobody and stop the lease. The two cut off come
back, quorum with them, and only then is the third fenced."""

import os
import signal
import time
from typing import List

from ..scenario import Scenario

QUORUM_S = 120


class NearQuorum(Scenario):
    name = "nearquorum"
    summary = ("five nodes, two cut off at once: three fence both; then a third fails, "
               "the two left have no quorum, fence nobody and stop the lease")
    min_nodes = 5
    max_nodes = 5

    def choose(self, dc: str, runs_on: str) -> List[str]:
        return sorted(self.rng.sample(sorted(n for n in self.lab.names if n != dc), 2))

    def isolated(self, victims: List[str]) -> List[str]:
        return list(victims)

    def inject(self, victims: List[str]) -> str:
        for victim in victims:
            self.lab.nodes[victim].link.down()
            self.record.strike(victim, "its link cut", False)
        return f"the links of {' and '.join(victims)} to the bridge are cut"

    def restore(self, victims: List[str]) -> None:
        lab, checks, say, record = self.lab, self.checks, self.say, self.record
        first = list(victims)
        for victim in first:
            checks.wait(lambda v=victim: lab.quorate(v) is False, 90,
                        f"{victim}, booted with its link still cut, has no quorum")
        # Their own fence history: cut off, they asked for nothing. The audit
        # cannot tell this once they are back, when they may rightly fence.
        views = [lab.state(v) for v in first]
        mine = [e for view in views if view for e in record.new_fencing(view.fencing)
                if e.delegate in first]
        checks.check(all(views) and not mine,
                     f"{' and '.join(first)}, cut off, fenced nobody" + (
                         "" if all(views) else " (not every one could tell its history)"))
        record.isolated = []

        left = [n for n in lab.names if n not in first]
        state = lab.state(left[0])
        busy = {state.dc, *state.runs_on("lease")} if state else set()
        third = self.rng.choice([n for n in left if n not in busy] or left)
        rest = [n for n in left if n != third]
        # The audits read the cluster from a node that stays up throughout.
        record.survivor = rest[0]
        pid = lab.nodes[third].pid_of("corosync")
        mark = lab.board.mark()
        if pid is not None:
            before = time.monotonic_ns()
            os.kill(pid, signal.SIGKILL)
            record.strike(third, "SIGKILL to corosync", True, before)
        at = record.milestone("third", f"the third failure: SIGKILL to corosync on {third}")
        say(f"    {at:.0f} ms: SIGKILL to corosync on {third}; {' and '.join(rest)} are left, "
            "2 of 5")
        checks.wait(lambda: all(lab.quorate(n) is False for n in rest), QUORUM_S,
                    f"{' and '.join(rest)} have no quorum")
        checks.wait(lab.stopped_writing, QUORUM_S, "the lease stops everywhere: no node writes")
        record.milestone("stopped", "the lease has stopped everywhere")
        switched = lab.board.switches(mark)
        checks.check(not switched, f"nobody is fenced without quorum, {third} neither")

        for victim in first:
            lab.nodes[victim].link.up()
        at = record.milestone("healed", f"the links of {' and '.join(first)} are restored")
        say(f"    {at:.0f} ms: the links of {' and '.join(first)} are restored")
        checks.wait(lambda: lab.quorate(rest[0]) is True, QUORUM_S,
                    "with them back, the cluster has quorum again")
        # The third is fenced now, and not before.
        record.victims.append(third)
        self._wait_fenced(record, third)
        checks.check(record.times.get(f"off:{third}", 0) > record.times["healed"],
                     f"OFF:{third} came only once quorum was back")

        def runs_once() -> bool:
            now = lab.state(rest[0])
            return now is not None and len(now.runs_on("lease")) == 1
        checks.wait(runs_once, QUORUM_S, "the lease runs again, once")
