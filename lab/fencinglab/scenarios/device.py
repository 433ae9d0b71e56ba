"""A fencing device that fails while a node fails. The device server itself
never changes: the lab makes it fail from outside, checks that the cluster
holds the victim's resource where it was while it cannot fence, and then
repairs the device."""

import secrets
from typing import List, Optional

from .. import patterns
from ..layout import LEASE, PASSWORD_FILE, pacemaker_log
from ..logs import lines_of
from ..scenario import Record
from .kill import Kill

HELD_S = 120
FAILED_RUNS = 2


class DeviceFault(Kill):
    """A node's corosync gets SIGKILL while the device fails; subclasses say
    how it fails, why the agent fails, and how it is repaired."""
    self_fencing = False  # made for a switch

    reason = ""  # what the agent says, in the fencer's log
    one_device = True

    def repair(self) -> str:
        raise NotImplementedError

    def failed_runs(self, record: Record) -> int:
        return sum(1 for _, _, status in self.agent_runs(record) if status != 0)

    def reason_logged(self, record: Record) -> bool:
        return any(patterns.AGENT + self.reason in line
                   for name in self.lab.names if name not in record.victims
                   for line in lines_of(pacemaker_log(name)))

    def before_fencing(self, record: Record) -> None:
        checks, lab = self.checks, self.lab
        checks.wait(lambda: self.failed_runs(record) >= FAILED_RUNS, HELD_S,
                    f"fencing fails, and the fencer tries again ({FAILED_RUNS} agent runs failed)")
        checks.check(self.reason_logged(record),
                     f"the agent's reason is in the fencer's log: {self.reason}")
        state = lab.state(record.survivor)
        where = state.runs_on(LEASE) if state else ["?"]
        checks.check(all(node in record.victims for node in where),
                     "while the victim is not fenced, the lease runs nowhere else "
                     f"(it shows on: {' '.join(where) or 'nowhere'})")
        runs = self.failed_runs(record)
        repair = self.repair()
        at = record.milestone("repaired", f"the device is repaired: {repair}")
        self.say(f"    {at:.0f} ms: {repair} ({runs} agent runs had failed)")
        # A stonith resource that failed meanwhile stays failed until it is
        # cleaned up.
        lab.nodes[record.survivor].run(["crm_resource", "--cleanup", "--resource", "device"])


class DeviceDown(DeviceFault):
    name = "device-down"
    summary = "the device server is stopped before a node fails; then it is started again"
    reason = patterns.AGENT_NOT_LISTENING

    def fault(self) -> Optional[str]:
        self.lab.device.stop()
        return "the device server is stopped (its socket file stays)"

    def repair(self) -> str:
        self.lab.device.start()
        return "the device server is started again"


class DeviceHang(DeviceFault):
    name = "device-hang"
    summary = "the device server hangs (SIGSTOP) before a node fails; then it is continued"
    reason = patterns.AGENT_NO_REPLY

    def fault(self) -> Optional[str]:
        self.lab.device.pause()
        return "the device server is stopped with SIGSTOP: links are queued, never answered"

    def repair(self) -> str:
        self.lab.device.resume()
        return "the device server is continued (SIGCONT)"


class DeviceRefuses(DeviceFault):
    name = "device-refuses"
    summary = "the device's entry gets a wrong password before a node fails; then the right one"
    reason = patterns.AGENT_WRONG_PASSWORD

    def _password_script(self, script: str, on: str) -> None:
        node = self.lab.nodes[on]
        node.run(["crm_resource", "--resource", "device", "--set-parameter", "password_script",
                  "--parameter-value", script])

    def fault(self) -> Optional[str]:
        # Nothing like the real password, which no log may show.
        self._password_script(f"echo wrong-{secrets.token_hex(8)}", self.lab.names[0])
        # A changed definition restarts the device's resource: the victim is
        # chosen once the cluster has settled.
        # (It fails to start anywhere, which never stops the fencer from
        # trying the device.)
        node = next(n for n in self.lab.nodes.values() if n.powered)
        node.run(["crm_resource", "--wait", "--timeout=60s"], timeout=90)
        return "the device's entry in the configuration has a wrong password"

    def repair(self) -> str:
        # From a survivor: the victim's cluster stack is gone.
        self._password_script(f"cat {PASSWORD_FILE}", self.record.survivor)
        return "the device's entry has the right password again"


ALL: List[type] = [DeviceDown, DeviceHang, DeviceRefuses]
