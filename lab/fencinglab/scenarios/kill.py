"""A node's cluster stack lost at once: SIGKILL to its corosync, as a
crash of the stack leaves the node's power on and its resources running.
The cluster must notice, fence it and move what it ran."""

import os
import signal
import time
from typing import List

from ..scenario import Scenario


class Kill(Scenario):
    name = "kill"
    their_cluster = True
    self_fencing = True
    # Running on, its sbd resets its node itself by the time its watchdog would.
    spares_self_fencing = dict.fromkeys(("disk", "watchdog"), {
        "dead-watchdog": "its sbd, running on, resets its node itself (a pill read, or its "
                         "cluster lost)"})
    summary = "SIGKILL of one node's corosync (not the DC's); the node is fenced"

    def choose(self, dc: str, runs_on: str) -> List[str]:
        return [self.rng.choice(self.prefer(sorted(n for n in self.lab.names if n != dc)))]

    def inject(self, victims: List[str]) -> str:
        victim = victims[0]
        pid = self.lab.nodes[victim].pid_of("corosync")
        if pid is None:
            return f"no corosync found on {victim}"
        before = time.monotonic_ns()
        os.kill(pid, signal.SIGKILL)
        self.record.strike(victim, "SIGKILL to corosync", True, before)
        return f"SIGKILL to corosync on {victim}"
