"""A node cut off the network, its power on: the side with quorum fences
it, and the node alone, without quorum, must fence nobody and start
nothing. partition-dc cuts the DC, which keeps its role on its own side
until it learns it has no quorum."""

from typing import List

from .. import patterns
from ..layout import pacemaker_log
from ..logs import log_time_ns, matches, stamp_error_ns, this_year
from ..scenario import Scenario

# How long a node cut off is given, once booted, to do what it does alone
ALONE_S = 60


class Partition(Scenario):
    name = "partition"
    their_cluster = True
    self_fencing = True
    spares_self_fencing = dict.fromkeys(("disk", "watchdog"), {
        "dead-watchdog": "its sbd, running on, resets its node itself once it has lost "
                         "quorum"})
    summary = ("one node's link cut (not the DC's); the node without quorum fences nobody "
               "and is fenced")
    min_nodes = 3  # two nodes would each keep quorum: a race, not a partition
    min_nodes_with_arbiter = 2  # unless an arbiter's vote decides

    def choose(self, dc: str, runs_on: str) -> List[str]:
        return [self.rng.choice(self.prefer(sorted(n for n in self.lab.names if n != dc)))]

    def isolated(self, victims: List[str]) -> List[str]:
        return list(victims)

    def inject(self, victims: List[str]) -> str:
        links = self.lab.nodes[victims[0]].link
        links.down()
        if len(links.each) > 1:
            self.record.strike(victims[0], "its links cut", False)
            return f"every link of {victims[0]} is cut ({len(links.each)}, one to each bridge)"
        self.record.strike(victims[0], "its link cut", False)
        return f"the link of {victims[0]} to the bridge is cut"

    def after_recovery(self, victims: List[str]) -> None:
        victim = victims[0]
        # It stays cut across the node's boot: cut off, it must be without
        # quorum (and so fence nobody), as corosync itself says.
        self.checks.wait(lambda: self.lab.quorate(victim) is False, 90,
                         f"{victim}, booted with its link still cut, has no quorum")
        # And it stays cut until the node has done what it does alone (a
        # node that goes on without quorum fences and starts only once it
        # has taken the DC of its own side): as its own log shows.
        boot = max((e.done_wall_ns for e in self.lab.events_since(0)
                    if e.node == victim and e.kind == "on"), default=self.record.start_wall_ns)
        self.checks.wait(lambda: self._alone_done(victim, boot), ALONE_S,
                         f"{victim}, cut off, has done what it does alone (its own log: it "
                         "took the DC of its side, and its transition ended)")
        self.restore(victim)

    def restore(self, victim: str) -> None:
        """Now the cable goes back in."""
        self.lab.nodes[victim].link.up()
        self.say(f"    the link{'s' * (len(self.lab.nodes[victim].link.each) > 1)} of {victim} "
                 "restored")

    @staticmethod
    def _alone_done(node: str, since_wall_ns: int) -> bool:
        """Whether `node`'s controller, since `since_wall_ns`, took the DC
        itself and then came to rest."""
        year, error, dc = this_year(), stamp_error_ns(), False
        log = pacemaker_log(node)
        # (In the log's order: each line looked at once, however often the
        # wait asks.)
        for _, line, match in sorted(matches(log, patterns.PCMK_SET_DC) +
                                     matches(log, patterns.PCMK_IDLE), key=lambda m: m[0]):
            moment = log_time_ns(line, year)
            if moment is None or moment + error < since_wall_ns:
                continue
            if match.re is patterns.PCMK_SET_DC:
                dc = match.group(1) == node
            elif dc:
                return True
        return False


class PartitionDc(Partition):
    name = "partition-dc"
    summary = ("the DC's link cut: the others, with quorum, take a new DC and fence the old "
               "one, which fences nobody")

    def choose(self, dc: str, runs_on: str) -> List[str]:
        return [dc]
