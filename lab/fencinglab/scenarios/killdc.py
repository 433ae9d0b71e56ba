"""The kill of the DC itself: the survivors must elect a new DC before
anyone can decide to fence the old one."""

from typing import List

from .kill import Kill


class KillDc(Kill):
    name = "killdc"
    summary = "SIGKILL of the DC's corosync; the survivors elect a DC and fence it"

    def choose(self, dc: str, runs_on: str) -> List[str]:
        return [dc]
