"""Fencing asked for, not detected: stonith_admin --reboot of one node
from another, as an administrator or a script does."""

import subprocess
from typing import List

from .. import unsafe
from ..scenario import Scenario


class Request(Scenario):
    name = "request"
    summary = "stonith_admin --reboot of a random node, asked from another random node"
    detected = False
    spares = {unsafe.NO_FENCING: "fencing asked for by hand runs whatever stonith-enabled says"}

    def choose(self, dc: str, runs_on: str) -> List[str]:
        victim = self.rng.choice(sorted(self.lab.names))
        self.asker = self.rng.choice(sorted(n for n in self.lab.names if n != victim))
        return [victim]

    def inject(self, victims: List[str]) -> str:
        # It waits for the outcome; the scenario waits on the cluster instead.
        node = self.lab.nodes[self.asker]
        self.request = subprocess.Popen(
            node.enter() + ["stonith_admin", "--reboot", victims[0]],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return f"stonith_admin --reboot {victims[0]}, on {self.asker}"

    def after_recovery(self, victims: List[str]) -> None:
        try:
            status = self.request.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.request.kill()
            status = None
        self.checks.check(status == 0, f"stonith_admin on {self.asker} reports success")
