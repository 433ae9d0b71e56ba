"""A node that stalls: every process of it stopped at once, as a machine
that hangs in its firmware or its hypervisor. Fencing must power it off
while it is frozen; a stalled machine that nobody powers off resumes, so
the lab thaws it once the cluster has had ample time."""

import threading
import time
from typing import List

from ..scenario import Record
from .kill import Kill

# Past the earliest the cluster can notice, how long it has to power the
# frozen node off before the lab thaws it.
THAW_S = 30


class Freeze(Kill):
    name = "freeze"
    spares_self_fencing = {}  # frozen, its sbd reads no pill: its watchdog alone resets it
    summary = ("every process of one node (holding the lease) stopped at once; it is "
               f"fenced while frozen, or thawed {THAW_S} s past the cluster's detection")

    def inject(self, victims: List[str]) -> str:
        node = self.lab.nodes[victims[0]]
        boot = node.init_pid
        before = time.monotonic_ns()
        count = node.freeze()
        record = self.record
        record.strike(node.name, "frozen", True, before)
        self.frozen_ns = time.monotonic_ns()
        floor_s = self.lab.membership.floor_ms(len(self.lab.names)) / 1000

        def thaw() -> None:
            time.sleep(floor_s + THAW_S)
            # Only the boot that froze: a node powered off and booted again
            # has nothing frozen left.
            if node.powered and node.init_pid == boot:
                node.thaw()
                record.milestone("thawed", f"{node.name} still there: thawed, as a stalled "
                                 "machine resumes")
        threading.Thread(target=thaw, name=f"thaw-{node.name}", daemon=True).start()
        return f"every process of {node.name} stopped (SIGSTOP to {count})"

    def after_rejoin(self, record: Record) -> None:
        victim = record.victims[0]
        writes, _ = self.lab.data.snapshot()
        booted = record.times.get(f"booted:{victim}")
        late = [w for w in writes.get(victim, []) if w.mono_ns > self.frozen_ns
                and (booted is None or w.mono_ns < booted)]
        readable = self.lab.data.error is None
        self.checks.check(readable and not late, f"{victim} never wrote again once frozen" + (
            "" if readable else f" (the writes could not be read: {self.lab.data.error})") + (
            f" ({len(late)} writes, the first {(late[0].mono_ns - self.frozen_ns) / 1e6:.0f} ms "
            "after)" if late else ""))
