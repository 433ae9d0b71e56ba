"""The audits that run after every scenario. Each judges evidence the lab
did not write: the nodes' own writes, the host's view of their processes,
the device's messages as the power strip judged them, every node's own
fence history and the fencers' logs. Evidence that is missing is a FAIL,
never a pass.

Each audit reads only the Evidence handed to it, so that each can be shown
to fail on a made-up one."""

import time
from dataclasses import dataclass, field, fields
from typing import Dict, Iterable, List, Optional, Tuple

from . import data, patterns
from .cib import Rules
from .cluster import FenceEvent, State
from .failover import Moments
from .layout import LEASE
from .logs import log_time_ns

# A write may come this long before the failure and still show that the
# victim was writing when it failed (a loaded machine may delay a writer by
# several of its periods).
WRITING_MS = 20 * data.PERIOD_MS
# A writer the cluster calls started that has not written for this long is
# silent: its resource does not run, whatever the cluster says. A few
# seconds, as a loaded machine may hold a writer back for a second.
SILENT_MS = 3000
# The fencers' log times are whole milliseconds, and read early by up to
# a tick of the clock that stamps them (logs.stamp_error_ns measures it).
LOG_RESOLUTION_NS = 1_000_000


@dataclass(frozen=True)
class Run:
    """The scenario's own account of the run: when it failed whom, and what
    it expected (from its Record)."""
    start_mono_ns: int
    start_wall_ns: int
    victims: List[str]
    isolated: List[str]
    survivor: str
    names: List[str]
    lease_on_victim: bool  # the scenario put the lease on the victim
    # The isolated were cut off until then (wall ns); None: throughout
    isolated_until_ns: Optional[int] = None
    # What the cluster called started at the failure (resource -> nodes), of
    # what the lab's writer plays; when the audit looked (monotonic ns)
    started_at_failure: Dict[str, List[str]] = field(default_factory=dict)
    judged_mono_ns: int = 0
    # The failures made to nodes: (monotonic ns, node, what, its stack dead)
    struck: List[Tuple[int, str, str, bool]] = field(default_factory=list)
    # How the scenario words a node lost uncleanly and the DC elected later
    lost_during: str = ""
    elected_at: str = "afterwards"


@dataclass(frozen=True)
class HostView:
    """What the host and the device saw: the switch's messages and what
    each did to the outlets, and the nodes' processes as /proc shows them."""
    offs: List[data.Off]  # since the failure (a node's own reset among them)
    switches: List[Tuple[str, str]]  # (kind, plug) since the failure, in order
    gone: List[str]  # nodes whose processes all went, host's view, since the failure
    power_failures: List[str]
    # What still runs where power was cut: node -> (pid, command)
    # (lab.left_unpowered), and how many boots lost their power
    unpowered: Dict[str, List[Tuple[int, str]]] = field(default_factory=dict)
    boots_cut: int = 0
    # The nodes that reset themselves since the failure (sbd's reboot(2),
    # or their watchdog), each time
    resets: List[str] = field(default_factory=list)
    # The device's messages since the failure, the power events since the
    # lab began
    messages: List[object] = field(default_factory=list)
    power: List[object] = field(default_factory=list)


@dataclass(frozen=True)
class Written:
    """The nodes' own writes while they held what the lab's writer plays."""
    writes: Dict[str, List[data.Write]]  # per node, in time order
    ledger: data.Ledger
    data_error: Optional[str] = None  # why the writes could not be read
    strange_lines: List[str] = field(default_factory=list)  # of the record, no write
    played: List[str] = field(default_factory=lambda: [LEASE])


@dataclass(frozen=True)
class Fencing:
    """The cluster's own record of its fencing: the fence histories and its
    logs' requests, confirmations and starts."""
    # node -> its fence history (None when it could not be read), and the
    # fencing new since the failure
    histories: Dict[str, Optional[List[FenceEvent]]]
    new_fencing: List[FenceEvent]
    # victim -> the fencers' first confirmation of its fencing (wall ns), or
    # None; absent for a victim that was not fenced
    confirmed_wall_ns: Dict[str, Optional[int]]
    # (node, target): fencing asked for, in its own log, by a node cut off
    asked_by_isolated: List[Tuple[str, str]] = field(default_factory=list)
    # (node, target): fencing each node asked of its fencer since the
    # failure and before its own power-off, from its own log
    asked_for: List[Tuple[str, str]] = field(default_factory=list)
    # Each start and promote a DC initiated since the failure, from its own
    # log: (its stamp, wall ns; the DC; the task; the resource; the node)
    initiated: List[Tuple[int, str, str, str, str]] = field(default_factory=list)
    # How much earlier than the moment it names a log line's time may read
    stamp_error_ns: int = LOG_RESOLUTION_NS


@dataclass(frozen=True)
class Logged:
    """The nodes' logs as read (an unreadable one empty), what they hold of
    trouble, and the moments of each victim's failover in the survivors'."""
    pacemaker: Dict[str, List[str]] = field(default_factory=dict)
    corosync: Dict[str, List[str]] = field(default_factory=dict)
    # (node, line) of each bad news in the nodes' logs since the failure;
    # None when a log could not be read
    bad_news: Optional[List[Tuple[str, str]]] = field(default_factory=list)
    # The survivors' corosync and Pacemaker logs, each merged earliest
    # first, and the cluster's moments of each victim's failover in them:
    # gathered once, for the timeline, the waits and the report alike
    merged_logs: Tuple[List[str], List[str]] = ([], [])
    moments: Dict[str, Moments] = field(default_factory=dict)
    # The quorum arbiter's votes since the failure, from its own log: (wall
    # ns, whole seconds; the node; ACK or NACK); empty without an arbiter
    arbiter_votes: List[Tuple[int, str, str]] = field(default_factory=list)
    # (node, line) of each controller recovery's lines, where the network
    # was degraded on purpose and they are what that cost (not bad news)
    recoveries: List[Tuple[str, str]] = field(default_factory=list)


@dataclass(frozen=True)
class Kept:
    """What the lab keeps of the run: the device's error output and whether
    a secret reached any file kept."""
    device_errors: Optional[str]  # None when the file could not be read
    password_found_in: List[str] = field(default_factory=list)
    unreadable: List[str] = field(default_factory=list)  # files that could not be read


@dataclass(frozen=True)
class Configured:
    """The configuration run: theirs or the lab's, and with theirs each
    primitive's rules and each node's sets of supplies."""
    theirs: bool = False
    rules: Dict[str, Rules] = field(default_factory=dict)
    arbiter: bool = False  # a quorum arbiter runs
    # stonith-watchdog-timeout (ms) where the nodes fence themselves by their
    # watchdog alone; None otherwise
    watchdog_timeout_ms: Optional[int] = None
    feeds: Dict[str, List[Tuple[str, ...]]] = field(default_factory=dict)


@dataclass(frozen=True)
class Afterwards:
    """The cluster afterwards, as the survivor sees it: its state, and with
    a configuration of theirs the scheduler's allocation scores ((primitive,
    node) -> score; None when unread) and whether it had nothing left to
    do."""
    state: Optional[State]
    scores: Optional[Dict[Tuple[str, str], str]] = None
    settled: bool = False


@dataclass(frozen=True)
class Evidence:
    """What one run of a scenario left, for the audits, in parts by where
    it comes from; each part gathered once (evidence.gather), the audits
    reading what the lab did not write."""
    run: Run
    host: HostView
    written: Written
    fencing: Fencing
    logged: Logged
    kept: Kept
    config: Configured
    after: Afterwards


# Which part holds each field, by name: the parts' fields are all distinct.
PARTS = {f.name: part for part in (Run, HostView, Written, Fencing, Logged, Kept, Configured,
                                   Afterwards) for f in fields(part)}
PART_OF = {Run: "run", HostView: "host", Written: "written", Fencing: "fencing",
           Logged: "logged", Kept: "kept", Configured: "config", Afterwards: "after"}


def evidence_of(**given) -> Evidence:
    """Evidence from its fields by name, each put in its part (the parts'
    defaults for those not given)."""
    parts = {part: {} for part in PART_OF}
    for name, value in given.items():
        parts[PARTS[name]][name] = value
    return Evidence(**{PART_OF[part]: part(**values) for part, values in parts.items()})


class Audit:
    """One audit, run after every scenario on its Evidence: `name` is what
    the manual page and the documentation call it."""
    name = ""

    def applies(self, evidence: Evidence) -> bool:
        return True

    def check(self, evidence: Evidence) -> Tuple[bool, str]:
        raise NotImplementedError


class NoSplitBrain(Audit):
    """The lease's writes never came from two nodes at once, nor from a node
    after its power-off; and the victim was writing when it failed."""

    name = "data"

    def check(self, e):
        total = sum(len(w) for w in e.written.writes.values())
        if e.written.data_error is not None:
            return False, f"data: the writes could not be read ({e.written.data_error})"
        if e.written.strange_lines:
            count = len(e.written.strange_lines)
            return False, (f"data: {count} line{'s' * (count != 1)} of the record "
                           f"{'are' if count != 1 else 'is'} no write, torn or foreign "
                           f"(the first: {e.written.strange_lines[0][:80]!r})")
        if total == 0:
            return False, "data: no write was recorded (no evidence that the lease ever ran)"
        harm = data.harm(e.written.writes, e.written.ledger.overlap, e.host.offs)
        if harm is not None:
            return False, f"data: {harm}"
        harm = data.interleaved(e.written.writes, e.config.rules)
        if harm is not None:
            return False, f"data: {harm} (seen in the writes' order; the ledger missed it)"
        if e.run.lease_on_victim and e.run.victims:
            victim = e.run.victims[0]
            before = [w for w in e.written.writes.get(victim, [])
                      if e.run.start_mono_ns - WRITING_MS * 1e6 <= w.mono_ns <= e.run.start_mono_ns]
            if not before:
                return False, (f"data: {victim} was not writing when it failed (no write in "
                               f"the {WRITING_MS} ms before): the audit has nothing to judge")
        holdings = len(e.written.ledger.holdings)
        what = ("no resource ran on more nodes at once than it may" if e.config.theirs
                else "no two nodes ever wrote at once")
        return True, (f"data: {what}, and none after its power-off "
                      f"({total} writes, {holdings} holding{'s' * (holdings != 1)} so far)")


def everyone_lost(e: Evidence) -> bool:
    """Every node lost power (two fencers that each took the other's): no
    fence history survives, nor anyone to confirm the last fencing, and
    nobody could act on it."""
    return bool(e.run.names) and sorted(set(e.host.gone)) == sorted(e.run.names)


def apart(ms: float) -> str:
    return f"{ms:.0f} ms after" if ms >= 0 else f"{-ms:.0f} ms BEFORE"


class FencedInOrder(Audit):
    """For every fencing: its confirmation came after the victim's last
    process was gone, and the next holder's first write after the victim's
    last write. Both margins are shown."""

    name = "order"

    def check(self, e):
        shown, ok = [], True
        for victim in e.run.victims:
            off = next((o for o in e.host.offs if o.node == victim and o.gone_ns is not None), None)
            confirmed = e.fencing.confirmed_wall_ns.get(victim)
            if off is None:
                ok = False
                shown.append(f"{victim}: its processes were still there when the audits ran")
                continue
            if confirmed is None:
                askers = sorted({n for n, target in e.fencing.asked_for if target == victim})
                if everyone_lost(e) and askers:
                    shown.append(f"{victim}: its fencing asked by {', '.join(askers)}, whose "
                                 "power went too: nobody was left to confirm it, or to act on it")
                    continue
                ok = False
                shown.append(f"{victim}: no fencer's log confirms its fencing")
                continue
            # Before only when it was before by more than a log's stamp
            # may trail the host's clock.
            before = confirmed <= off.gone_wall_ns
            ok = ok and confirmed + e.fencing.stamp_error_ns > off.gone_wall_ns
            text = (f"{victim}: confirmed {apart((confirmed - off.gone_wall_ns) / 1e6)} "
                    "its last process was gone"
                    + (f" (the logs' stamps may read up to {e.fencing.stamp_error_ns / 1e6:.0f} ms "
                       "early)" if before else ""))
            decisions = []
            lost = lost_at(e, victim)
            for resource, task in held_by(e, victim, lost):
                lost_wall = e.run.start_wall_ns + lost - e.run.start_mono_ns
                early, initiated = decided(e, lost_wall, confirmed, resource, task)
                if early:
                    ok = False
                    decisions.append(early)
                if task != "start":
                    continue  # a promotion's hand-over is the data audit's
                hand = data.handover(e.written.ledger, victim, lost, resource)
                if hand is not None:
                    last, first = hand
                    ok = ok and first.mono_ns > last.mono_ns
                    # Back before the scheduler placed it, a rebooted
                    # victim may be given it again.
                    who, whose = ((f"{victim}'s own", "its") if first.node == victim
                                  else (f"{first.node}'s", f"{victim}'s"))
                    text += (f", {who} first write"
                             + (f" of {resource}" if e.config.theirs else "")
                             + f" {apart((first.mono_ns - last.mono_ns) / 1e6)} {whose} last")
                    if first.node not in initiated:
                        # The cluster's decision is the evidence of the
                        # order: a hand-over no DC logged cannot be judged.
                        ok = False
                        text += f", and no DC's log shows {resource} started on {first.node}"
                elif e.run.lease_on_victim and victim == e.run.victims[0]:
                    ok = False
                    text += ", and no hand-over of the lease in the writes"
            text += "".join(f", but {early}" for early in decisions)
            shown.append(text)
        if not e.run.victims:
            return True, "order: nobody was fenced"
        return ok, "order: " + "; ".join(shown)


def lost_at(e: Evidence, victim: str) -> int:
    """When the scenario failed `victim` (monotonic ns): its own failure, or
    the scenario's first."""
    return min((mono for mono, node, _, _ in e.run.struck if node == victim),
               default=e.run.start_mono_ns)


def held_by(e: Evidence, victim: str, lost: int) -> List[Tuple[str, str]]:
    """What `victim` was running when it failed at `lost` (it wrote in the
    moments before) that the cluster may hand over only after its fencing,
    and the task that hands it over: the lab's lease, or each primitive of theirs
    that it started (no clone's instance: those are not handed over) or
    promoted."""
    found = set()
    if not e.config.theirs and e.run.lease_on_victim and victim == e.run.victims[0]:
        found.add((LEASE, "start"))  # put there to fail: its writes are the data audit's
    for w in e.written.writes.get(victim, []):
        if lost - WRITING_MS * 1e6 <= w.mono_ns <= lost:
            if not e.config.rules.get(w.resource, Rules()).clone:
                found.add((w.resource, "start"))
            elif w.role == "promoted":
                found.add((w.resource, "promote"))
    return sorted(found)


def decided(e: Evidence, since: int, confirmed: int, resource: str,
            task: str) -> Tuple[str, List[str]]:
    """What the DCs decided of `task` for `resource` since the victim's
    failure (wall ns; a stamp may read early by a tick): the ones they
    initiated before the victim's fencing was confirmed, in words ("" for
    none), and the nodes of all of them. A DC's stamp and a fencer's
    come from one clock, in whole milliseconds: a stamp of the same
    millisecond is not before."""
    base = resource.split(":")[0]
    early, nodes = [], []
    for moment, dc, initiated, name, node in e.fencing.initiated:
        if (initiated != task or name.split(":")[0] != base
                or moment + e.fencing.stamp_error_ns < since):
            continue
        nodes.append(node)
        if moment < confirmed // LOG_RESOLUTION_NS * LOG_RESOLUTION_NS:
            early.append(f"{dc}, the DC, initiated the {task} of {name} on {node} "
                         f"{(confirmed - moment) / 1e6:.0f} ms BEFORE its fencing was confirmed")
    return "; ".join(early), nodes


class ExactlyTheVictims(Audit):
    """Exactly the victims lost power as the host saw it, OFF before ON."""

    name = "victims"

    def check(self, e):
        gone = sorted(set(e.host.gone))
        order = []
        for victim in e.run.victims:
            kinds = [kind for kind, plug in e.host.switches if plug == victim]
            # A node that fences itself resets, with no switch.
            order.append("off" in kinds and "on" in kinds[kinds.index("off"):]
                         or victim in e.host.resets)
        ok = gone == sorted(e.run.victims) and all(order) and not e.host.power_failures
        said = f"(gone, as the host saw it: {', '.join(gone) or 'nobody'}"
        said += (f"; reset by itself: {', '.join(sorted(set(e.host.resets)))})" if e.host.resets
                 else ")")
        if e.host.power_failures:
            said += f" (the power failed: {'; '.join(e.host.power_failures)})"
        if not e.run.victims:
            return ok, f"no node lost power {said}"
        return ok, (f"exactly {', '.join(e.run.victims)} lost power, "
                    + ("by its own reset" if set(e.run.victims) <= set(e.host.resets)
                       else "OFF before ON") + f" {said}")


def unread(e: Evidence) -> List[str]:
    return sorted(n for n, history in e.fencing.histories.items() if history is None)


class EveryPowerOffWasFencing(Audit):
    """Every node that lost power has a successful fencing in the fence
    histories of every node."""

    name = "fenced"

    def check(self, e):
        what = "every node that lost power has a successful fencing in the fence histories"
        if not e.fencing.histories or unread(e):
            return False, f"{what} (not read on: {', '.join(unread(e)) or 'any node'})"
        done = {f.target for f in e.fencing.new_fencing
                if f.status == "success" and f.action in ("reboot", "off")}
        missing = sorted(set(e.host.gone) - done)
        if missing and everyone_lost(e):
            # The histories went with every fencer: their own logs show
            # the fencing each asked for before its power went.
            asked = {target for _, target in e.fencing.asked_for}
            if not set(missing) - asked:
                return True, (f"every node lost power, and with it every fence history: each "
                              f"was asked for in a fencer's own log ({', '.join(missing)})")
        return not missing, what + (f" (none for {', '.join(missing)})" if missing else "")


class IsolatedFencedNobody(Audit):
    name = "isolated"

    def check(self, e):
        what = "no node without quorum asked for fencing, and nobody else was fenced"
        if not e.fencing.histories or unread(e):
            return False, f"{what} (not read on: {', '.join(unread(e)) or 'any node'})"
        by_isolated = [f for f in e.fencing.new_fencing
                       if (f.delegate in e.run.isolated or f.origin in e.run.isolated)
                       and not self._after(f, e.run.isolated_until_ns)]
        strangers = [f for f in e.fencing.new_fencing if f.target not in e.run.victims
                     and f.target in e.run.names and f.status == "success"]
        wrong = [f"{f.action} of {f.target} asked by {f.origin or '?'}, done by "
                 f"{f.delegate or '?'}: {f.status}, {f.completed}"
                 for f in dict.fromkeys(by_isolated + strangers)]
        wrong += [f"{node}, cut off, asked to fence {target} (its own log)"
                  for node, target in e.fencing.asked_by_isolated]
        return not wrong, what + (f" ({'; '.join(wrong)})" if wrong else "")


    @staticmethod
    def _after(event: FenceEvent, until_ns: Optional[int]) -> bool:
        """Done surely after the isolation ended (the history keeps whole
        seconds)."""
        done = event.completed_ns()
        return until_ns is not None and done is not None and done - 10**9 >= until_ns


class BackToNormal(Audit):
    """Afterwards every node is online and the lease runs exactly once."""

    name = "normal"

    def check(self, e):
        online = e.after.state.online() if e.after.state else []
        if e.config.theirs:
            ok = online == sorted(e.run.names) and e.after.settled
            return ok, (f"afterwards every node is online, and the cluster has nothing left to "
                        f"do (online: {' '.join(online) or 'none'}"
                        + ("" if e.after.settled else "; it still has") + ")")
        runs = e.after.state.runs_on(LEASE) if e.after.state else []
        ok = online == sorted(e.run.names) and len(runs) == 1
        return ok, (f"afterwards every node is online and the lease runs once "
                    f"(online: {' '.join(online) or 'none'}; lease on: {' '.join(runs) or 'none'})")


class DeviceQuiet(Audit):
    """The device server wrote nothing on its standard error."""

    name = "device"

    def check(self, e):
        if e.kept.device_errors is None:
            return False, "the device server reported nothing (its error file could not be read)"
        return e.kept.device_errors == "", "the device server reported nothing" + (
            f" (it said: {e.kept.device_errors.strip()[:200]})" if e.kept.device_errors else "")


class NoPasswordKept(Audit):
    """No password or secret of theirs is in a trace or log the lab keeps."""

    name = "secrets"

    def check(self, e):
        found, unreadable = e.kept.password_found_in, e.kept.unreadable
        ok = not found and not unreadable
        return ok, "no password or secret of theirs is in a trace or log the lab keeps" + (
            f" (found in {', '.join(found)})" if found else "") + (
            f" (could not read {', '.join(unreadable)})" if unreadable else "")


class LogsClean(Audit):
    """No daemon crashed, respawned or dumped core."""

    name = "logs"

    def check(self, e):
        what = "no daemon crashed, respawned or dumped core (every node's logs)"
        if e.logged.bad_news is None:
            return False, f"{what} (a log could not be read)"
        if e.logged.bad_news:
            node, line = e.logged.bad_news[0]
            more = f"; {len(e.logged.bad_news) - 1} more" if len(e.logged.bad_news) > 1 else ""
            return False, f"{what} ({node}: {line.strip()[:200]}{more})"
        if e.logged.recoveries:
            nodes = sorted({node for node, _ in e.logged.recoveries})
            return True, (f"{what}, but for the controller's recovery on {', '.join(nodes)} "
                          "under the degraded network, counted as what it cost")
        return True, what


# A holding not stopped whose last write is this close to the newest write
# in the record is still writing.
STILL_MS = 20 * data.PERIOD_MS


class WhereAllowed(Audit):
    """Afterwards, each primitive of theirs runs where the cluster says, as
    the nodes' own writes show, and where its constraints allow: the
    scheduler's own score for it there is not -INFINITY."""

    name = "placement"

    def applies(self, e):
        return e.config.theirs

    def check(self, e):
        what = "every resource runs where the cluster says and its constraints allow"
        if e.after.state is None or e.after.scores is None:
            return False, what + " (the cluster's state or the scheduler's scores could not be read)"
        newest = max((w.mono_ns for each in e.written.writes.values() for w in each), default=0)
        writing: Dict[str, set] = {}
        promoted: Dict[str, set] = {}
        for holding in e.written.ledger.holdings.values():
            if (holding.last.role != "stopped"
                    and holding.last.mono_ns >= newest - STILL_MS * 1_000_000):
                writing.setdefault(holding.resource, set()).add(holding.node)
                if holding.last.role == "promoted":
                    promoted.setdefault(holding.resource, set()).add(holding.node)
        wrong = []
        for primitive in sorted(e.config.rules):
            said = sorted(set(e.after.state.started_on(primitive)))
            seen = sorted(writing.get(primitive, set()))
            if said != seen:
                wrong.append(f"{primitive}: the cluster says {' '.join(said) or 'nowhere'}, "
                             f"the writes {' '.join(seen) or 'nowhere'}")
            said_promoted = sorted(set(e.after.state.promoted.get(primitive, [])))
            if said_promoted != sorted(promoted.get(primitive, set())):
                wrong.append(f"{primitive}: promoted on {' '.join(said_promoted) or 'none'} as "
                             f"the cluster says, on "
                             f"{' '.join(sorted(promoted.get(primitive, set()))) or 'none'} "
                             "as the writes show")
            for node in said:
                if e.after.scores.get((primitive, node)) == "-INFINITY":
                    wrong.append(f"{primitive} runs on {node}, where its constraints forbid it")
        placed = "; ".join(f"{p} on {' '.join(sorted(writing.get(p, set()))) or 'none'}"
                           + (f", promoted on {' '.join(sorted(promoted[p]))}"
                              if promoted.get(p) else "")
                           for p in sorted(e.config.rules))
        return not wrong, what + (f" ({'; '.join(wrong)})" if wrong else f" ({placed})")


class SuppliesOffTogether(Audit):
    """A node with several supplies loses power only once every one is off:
    the cluster must switch them all off before it switches any on."""

    name = "supplies"

    def applies(self, e):
        return bool(e.config.feeds)

    def check(self, e):
        what = "every fencing switched all of a node's supplies off before any on"
        shown, ok = [], True
        for victim in e.run.victims:
            for supplies in e.config.feeds.get(victim, []):
                order = [(m.device, m.switch.kind) for m in e.host.messages
                         if m.switch is not None and victim in m.nodes
                         and m.device in supplies]
                if not order:
                    continue  # fenced through another level
                offs = {d for d, kind in order if kind == "off"}
                first_on = next((i for i, (_, kind) in enumerate(order) if kind == "on"),
                                len(order))
                before = {d for d, kind in order[:first_on] if kind == "off"}
                good = before == set(supplies)
                ok = ok and good
                shown.append(f"{victim}: {', '.join(supplies)} " + (
                    "all off before any on" if good else
                    f"off before the first on: {', '.join(sorted(before)) or 'none'}"
                    f" (off at all: {', '.join(sorted(offs)) or 'none'})"))
        if not shown:
            return True, what + " (no node was fenced through several)"
        return ok, what + " (" + "; ".join(shown) + ")"


def taken_as_down(pacemaker: Dict[str, List[str]], node: str, since_ns: int,
                  year: int) -> Optional[Tuple[str, List[str]]]:
    """The DC that took `node` for cleanly down after `since_ns`, and the
    lines of its log that show it: the offer of a join it did not make,
    and the expected state it set from none. None where no log shows it.
    Pure."""
    for name in sorted(pacemaker):
        first = {}  # pattern -> its first line about the node since then
        for line in pacemaker[name]:
            for pattern in (patterns.PCMK_NO_JOIN_OFFER, patterns.PCMK_EXPECTED_DOWN):
                match = pattern.search(line)
                if match and match.group(1) == node and pattern not in first:
                    moment = log_time_ns(line, year)
                    if moment is not None and moment >= since_ns:
                        first[pattern] = line
        if patterns.PCMK_EXPECTED_DOWN in first:
            return name, [first[p] for p in (patterns.PCMK_NO_JOIN_OFFER,
                                              patterns.PCMK_EXPECTED_DOWN) if p in first]
    return None


class LostFencedOrBack(Audit):
    """Every node the scenario left without its cluster stack (its corosync
    killed, frozen) is fenced (OFF at the device, its processes gone as
    the host saw it), or back as a member: powered still, and taken for
    down, it runs whatever it ran. Where a DC took it for cleanly down,
    its own log lines say so."""

    name = "lost"

    def check(self, e):
        what = "every node lost uncleanly is fenced or rejoins"
        lost = {}
        for mono, node, _, dead in e.run.struck:
            if dead:
                lost.setdefault(node, e.run.start_wall_ns + mono - e.run.start_mono_ns)
        if not lost:
            return True, f"{what} (no node was)"
        off = {plug for kind, plug in e.host.switches if kind == "off"}
        joined = e.after.state.joined() if e.after.state else []
        year = time.localtime(e.run.start_wall_ns / 1e9).tm_year
        shown, ok = [], True
        for node in sorted(lost):
            if node in off and node in e.host.gone:
                shown.append(f"{node} fenced")
            elif node in joined:
                shown.append(f"{node} rejoined")
            elif node in off:
                ok = False
                wrong = next((m for m in e.host.messages if m.switch is not None
                              and m.switch.kind == "off" and node in m.nodes and m.cut
                              and node not in m.cut), None)
                shown.append(f"{node} got OFF, and its processes ran on (the host's view)"
                             if wrong is None else
                             f"{node}'s fencing ({wrong.text.strip()}) powered off "
                             f"{', '.join(wrong.cut)} instead, and {node} ran on")
            else:
                ok = False
                by = next((m for m in e.host.messages if m.switch is not None
                           and node in m.cut and node not in m.nodes), None)
                if by is not None and node in e.host.gone:
                    shown.append(f"{node} lost power to the fencing of {', '.join(by.nodes)} "
                                 f"({by.text.strip()}): it was never fenced itself")
                    continue
                proof = taken_as_down(e.logged.pacemaker, node,
                                      lost[node] - e.fencing.stamp_error_ns, year)
                if proof is None:
                    unread = "" if e.after.state else " (the cluster's state could not be read)"
                    shown.append(f"{node} was never fenced, and is not back{unread}")
                    continue
                dc, lines = proof
                quoted = "; ".join(f"{dc}: {line.split(') ', 1)[-1].strip()}" for line in lines)
                shown.append(f"{node} was lost uncleanly{e.run.lost_during} and the DC elected "
                             f"{e.run.elected_at}, {dc}, treated it as cleanly down: it was never "
                             f"fenced ({quoted})")
        return ok, what + " (" + "; ".join(shown) + ")"


def silent(started: Dict[str, List[str]], writes: Dict[str, List[data.Write]], at_ns: int,
           within_ms: int, played: Iterable[str], least: int = 1) -> List[str]:
    """Of what the cluster calls started (resource -> nodes) and the lab's
    writer plays, each "resource on node" with fewer than `least` writes in
    the `within_ms` before `at_ns`: no evidence that it runs."""
    played, found = set(played), []
    for resource, nodes in sorted(started.items()):
        base = resource.split(":")[0]
        if base not in played:
            continue
        for node in sorted(set(nodes)):
            recent = [w for w in writes.get(node, []) if w.resource == base
                      and w.role != "stopped" and at_ns - within_ms * 1e6 <= w.mono_ns <= at_ns]
            if len(recent) < least:
                found.append(f"{base} on {node}")
    return found


class EveryStartedOneWrites(Audit):
    """No verdict on silence: what the cluster calls started was writing at
    the failure (more than one write, so more than a start's first record)
    and is writing when the audit looks."""

    name = "writers"

    def check(self, e):
        what = "everything the cluster calls started was writing, at the failure and now"
        at_failure = silent(e.run.started_at_failure, e.written.writes, e.run.start_mono_ns,
                            WRITING_MS, e.written.played, least=2)
        if e.after.state is None:
            return False, f"{what} (no evidence: the cluster's state afterwards was not read)"
        now = silent(e.after.state.started, e.written.writes, e.run.judged_mono_ns, SILENT_MS,
                     e.written.played)
        if at_failure or now:
            return False, (f"{what} (no evidence: "
                           + "; ".join(
                               ([f"{', '.join(at_failure)} had not written twice in the "
                                 f"{WRITING_MS} ms before the failure"] if at_failure else [])
                               + ([f"{', '.join(now)} had not written in the {SILENT_MS} ms "
                                   "before the audit"] if now else []))
                           + ")")
        count = sum(len(set(n)) for r, n in e.after.state.started.items()
                    if r.split(":")[0] in set(e.written.played))
        return True, f"{what} ({count} running now)"


def unpowered_text(unpowered: Dict[str, List[Tuple[int, str]]], boots_cut: int) -> Tuple[bool, str]:
    """The check that nothing runs in a node whose power was cut."""
    what = "nothing runs in a node whose power was cut (the host's view"
    if not unpowered:
        return True, f"{what}: {boots_cut} boot{'s' * (boots_cut != 1)} cut)"
    return False, what + "; " + "; ".join(
        f"{node}: {len(left)} process{'es' * (len(left) != 1)} left, "
        + ", ".join(f"{pid} {command}" for pid, command in sorted(left)[:4])
        + (", ..." if len(left) > 4 else "")
        for node, left in sorted(unpowered.items())) + ")"


class NothingRunsUnpowered(Audit):
    """A power cut leaves nothing running: a switch that ends the stack
    alone would be fencing in name only."""

    name = "unpowered"

    def check(self, e):
        return unpowered_text(e.host.unpowered, e.host.boots_cut)


class WatchdogWaited(Audit):
    """With watchdog fencing, the cluster's promise: nothing a lost node held
    is started elsewhere before stonith-watchdog-timeout has passed since
    the survivors lost it (the token lost, in their corosync logs), by
    when its watchdog has reset it."""

    name = "watchdog"

    def applies(self, e):
        return e.config.watchdog_timeout_ms is not None

    def check(self, e):
        wait = e.config.watchdog_timeout_ms
        what = f"watchdog: stonith-watchdog-timeout {wait} ms"
        shown, ok = [], True
        for victim in e.run.victims:
            moments = e.logged.moments.get(victim)
            lost_wall = moments.lost_ns if moments else None
            if lost_wall is None:
                ok = False
                shown.append(f"{victim}: no survivor's corosync log shows it lost (no evidence)")
                continue
            held = held_by(e, victim, lost_at(e, victim))
            starts = []
            for resource, task in held:
                base = resource.split(":")[0]
                starts += [(moment, name, node) for moment, _, initiated, name, node
                           in e.fencing.initiated if initiated == task
                           and name.split(":")[0] == base and moment >= lost_wall]
            if not starts:
                if any(resource == LEASE for resource, _ in held):
                    ok = False
                    shown.append(f"{victim}: no DC's log shows the lease started again")
                else:
                    shown.append(f"{victim}: nothing of its was started elsewhere")
                continue
            first, name, node = min(starts)
            after = (first - lost_wall) / 1e6
            early = after + e.fencing.stamp_error_ns / 1e6 < wait
            ok = ok and not early
            shown.append(f"{victim}: {name} started on {node} {after:.0f} ms after the "
                         "survivors lost it" + (" (BEFORE the wait had passed)" if early else ""))
        if not e.run.victims:
            return True, f"{what}: nobody was fenced"
        return ok, f"{what}: " + "; ".join(shown)


ALL = [NoSplitBrain(), EveryStartedOneWrites(), FencedInOrder(), ExactlyTheVictims(),
       NothingRunsUnpowered(), EveryPowerOffWasFencing(), WatchdogWaited(),
       IsolatedFencedNobody(), BackToNormal(), DeviceQuiet(), NoPasswordKept(), LogsClean(),
       WhereAllowed(), SuppliesOffTogether(), LostFencedOrBack()]


# The audit once after the last scenario, by its name in the manual page.
UNWANTED = "unwanted"


def unwanted(memberships: List[Tuple[str, int]], fencing: List[FenceEvent],
             windows: List[Tuple[int, int, List[str]]],
             since_ns: int) -> Tuple[List[str], List[FenceEvent]]:
    """What no scenario caused since the cluster was up (`since_ns`): the
    memberships (ring id, wall ns, as any node logged it) formed outside
    every scenario's window (from its failure to its end, wall ns, with the
    nodes it failed), and every fencing, done or tried, of a node that no
    scenario failed then. The fence history keeps whole seconds: a second's
    grace each side. Pure."""
    grace = 10**9
    inside = [(start - grace, end + grace, set(nodes)) for start, end, nodes in windows]
    first: Dict[str, int] = {}
    for ring, moment in memberships:
        first[ring] = min(moment, first.get(ring, moment))
    stray = [ring for ring, moment in sorted(first.items(), key=lambda item: item[1])
             if moment >= since_ns and not any(start <= moment <= end for start, end, _ in inside)]
    fenced = []
    for event in fencing:
        moment = event.completed_ns()
        if moment is None:
            # Pending, or failed with no time: by its target alone.
            if not any(event.target in nodes for _, _, nodes in inside):
                fenced.append(event)
            continue
        if moment < since_ns - grace:
            continue
        if not any(start <= moment <= end and event.target in nodes
                   for start, end, nodes in inside):
            fenced.append(event)
    return stray, fenced
