"""The audits that run after every scenario. The first is the one users read
first: the lease, the lab's stand-in for data that only one node may write,
was never held by two nodes at once."""

from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Tuple

from . import patterns
from .lab import LEASE_LOG, ROOT, Lab
from .node import PowerEvent
from .scenario import Record

FOREVER = 2**63


@dataclass(frozen=True)
class Lease:
    node: str
    start_ns: int
    end_ns: int  # FOREVER while it is held


def leases(record_text: str, power: List[PowerEvent]) -> List[Lease]:
    """Who held the lease when, from the resource's record and the power
    strip: a lease runs from its start to its node's next stop, or to the
    moment its node's last process was gone. Pure."""
    actions: List[Tuple[int, str, str]] = []
    for line in record_text.splitlines():
        match = patterns.LEASE_LINE.match(line.strip())
        if match:
            actions.append((int(match.group(1)), match.group(2), match.group(3)))
    for event in power:
        if event.kind == "off":
            actions.append((event.done_ns, event.node, "power-off"))
    actions.sort()
    held: Dict[str, int] = {}
    result: List[Lease] = []
    for time_ns, node, action in actions:
        if action == "start" and node not in held:
            held[node] = time_ns
        elif action in ("stop", "power-off") and node in held:
            result.append(Lease(node, held.pop(node), time_ns))
    result.extend(Lease(node, start, FOREVER) for node, start in held.items())
    return sorted(result, key=lambda lease: lease.start_ns)


def overlaps(held: List[Lease]) -> List[Tuple[Lease, Lease]]:
    """Every pair of leases of two nodes that overlap in time. Pure."""
    found = []
    for i, first in enumerate(held):
        for second in held[i + 1:]:
            if second.start_ns >= first.end_ns:
                continue
            if first.node != second.node:
                found.append((first, second))
    return found


class Audit:
    what = ""

    def check(self, lab: Lab, record: Record, state) -> Tuple[bool, str]:
        """`state` is the cluster as the record's survivor sees it after the
        scenario (read once for all audits), or None."""
        raise NotImplementedError


class NoSplitBrain(Audit):
    def check(self, lab, record, state):
        held = leases(LEASE_LOG.read_text(), lab.events_since(0))
        both = overlaps(held)
        if not both:
            return True, (f"data: the lease was never held by two nodes at once "
                          f"({len(held)} {'lease' if len(held) == 1 else 'leases'} so far)")
        first, second = both[0]
        ms = (min(first.end_ns, second.end_ns) - second.start_ns) / 1e6
        return False, (f"data: SPLIT BRAIN: {first.node} and {second.node} held the "
                       f"lease at once for {ms:.1f} ms")


class ExactlyTheVictims(Audit):
    def check(self, lab, record, state):
        offs = [e.node for e in lab.events_since(record.power_mark) if e.kind == "off"]
        order = []
        for victim in record.victims:
            lines = [line.text for line in lab.device.since(record.trace_mark)]
            off = lines.index(f"---> 'OFF:{victim}") if f"---> 'OFF:{victim}" in lines else None
            on = lines.index(f"---> 'ON:{victim}") if f"---> 'ON:{victim}" in lines else None
            order.append(off is not None and on is not None and off < on)
        ok = sorted(set(offs)) == sorted(record.victims) and all(order)
        if not record.victims:
            return ok, f"no node lost power (powered off: {', '.join(offs) or 'nobody'})"
        return ok, (f"exactly {', '.join(record.victims)} lost power, OFF before ON "
                    f"(powered off: {', '.join(offs) or 'nobody'})")


class EveryPowerOffWasFencing(Audit):
    def check(self, lab, record, state):
        if state is None:
            return False, "every power-off has its fencing operation (no state to read)"
        done = {e.target for e in record.new_fencing(state.fencing)
                if e.status == "success" and e.action in ("reboot", "off")}
        offs = {e.node for e in lab.events_since(record.power_mark) if e.kind == "off"}
        missing = sorted(offs - done)
        return not missing, ("every power-off has a successful fencing operation in "
                             f"{record.survivor}'s fence history"
                             + (f" (none for {', '.join(missing)})" if missing else ""))


class IsolatedFencedNobody(Audit):
    def check(self, lab, record, state):
        if state is None:
            return False, "no node without quorum fenced anyone (no state to read)"
        new = record.new_fencing(state.fencing)
        by_isolated = [e for e in new if e.delegate in record.isolated]
        strangers = [e for e in new if e.target not in record.victims and e.target in lab.names
                     and e.status == "success"]
        wrong = by_isolated + strangers
        return not wrong, (
            "no node without quorum fenced anyone, and nobody else was fenced" + (
                " (" + "; ".join(f"{e.action} of {e.target} by {e.delegate}: {e.status}, "
                                 f"{e.completed}" for e in wrong) + ")" if wrong else ""))


class BackToNormal(Audit):
    def check(self, lab, record, state):
        online = state.online() if state else []
        runs = state.runs_on("lease") if state else []
        ok = online == sorted(lab.names) and len(runs) == 1
        return ok, (f"afterwards every node is online and the lease runs once "
                    f"(online: {' '.join(online) or 'none'}; lease on: {' '.join(runs) or 'none'})")


class DeviceQuiet(Audit):
    def check(self, lab, record, state):
        errors = lab.device.errors()
        return errors == "", "the device server reported nothing" + (
            f" (it said: {errors.strip()[:200]})" if errors else "")


class NoPasswordKept(Audit):
    def check(self, lab, record, state):
        found = []
        for path in [lab.device.trace_path, *ROOT.glob("logs/*.log"),
                     *ROOT.glob("disks/*/*.log"), *ROOT.glob("disks/*/var-log-pacemaker/*.log")]:
            try:
                if lab.password.encode() in Path(path).read_bytes():
                    found.append(str(path))
            except OSError:
                pass
        return not found, "the password is in no trace or log the lab keeps" + (
            f" (found in {', '.join(found)})" if found else "")


ALL = [NoSplitBrain(), ExactlyTheVictims(), EveryPowerOffWasFencing(),
       IsolatedFencedNobody(), BackToNormal(), DeviceQuiet(), NoPasswordKept()]
