from typing import List

from ..scenario import Scenario


class Partition(Scenario):
    name = "partition"
    their_cluster = True
    summary = "one node's link cut; the node without quorum fences nobody and is fenced"
    min_nodes = 3  # two nodes would each keep quorum: a race, not a partition

    def choose(self, dc: str, runs_on: str) -> List[str]:
        return [self.rng.choice(self.prefer(sorted(n for n in self.lab.names if n != dc)))]

    def isolated(self, victims: List[str]) -> List[str]:
        return list(victims)

    def inject(self, victims: List[str]) -> str:
        self.lab.nodes[victims[0]].link.down()
        self.record.strike(victims[0], "its link cut", False)
        return f"the link of {victims[0]} to the bridge is cut"

    def restore(self, victims: List[str]) -> None:
        # It stays cut across the node's boot: cut off, it must be without
        # quorum (and so fence nobody), as corosync itself says.
        self.checks.wait(lambda: self.lab.quorate(victims[0]) is False, 90,
                         f"{victims[0]}, booted with its link still cut, has no quorum")
        # Now the cable goes back in.
        self.lab.nodes[victims[0]].link.up()
        self.say(f"    the link of {victims[0]} is restored")
