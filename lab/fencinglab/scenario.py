"""A scenario: one class per failure, with its choice of victims, its
injection and its recovery; the runner around it waits for what the cluster
must do, times it, and hands a record to the audits."""

import random
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Set, Tuple

from . import audits, patterns, sbd, shell
from .limits import NODES_HIGH, SCENARIO_NODES_LOW
from .lab import Lab
from .layout import LEASE, corosync_log, disk, pacemaker_log
from .selffencing import LOG as selffencing_log
from .logs import lines_of, log_time_ns, matches, read_lines, stamp_error_ns, this_year
from .text import shown

# Generous bounds, named in every failure: the lab must hold on a loaded
# machine of two cores.
PLACE_S = 60
FENCE_S = 90
MOVE_S = 90
# How long a scenario waits for what runs to be writing before it fails it
WRITING_S = 10
REJOIN_S = 120


@dataclass
class Record:
    """What a scenario did and what was seen, for the audits and the
    report."""
    name: str
    victims: List[str]
    survivor: str
    dc: Optional[str]
    isolated: List[str]  # nodes cut off, which must fence nobody
    detected: bool = True  # the cluster had to notice the failure itself
    isolated_until_wall_ns: Optional[int] = None  # cut off till then; None: throughout
    injected: str = ""
    start_mono_ns: int = 0
    start_wall_ns: int = 0
    end_wall_ns: int = 0  # once the scenario has ended
    trace_mark: int = 0
    power_mark: int = 0
    # milestone -> monotonic ns
    times: Dict[str, int] = field(default_factory=dict)
    # The scenario's own milestones among `times`, with what the timeline
    # says of each
    labels: Dict[str, str] = field(default_factory=dict)
    moved_to: Optional[str] = None
    # The fence history before the failure: the audits judge what is new.
    fencing_before: Set[object] = field(default_factory=set)
    power_end: Optional[int] = None  # the power strip's mark at its end
    run: int = 1  # which of the repeats
    # What the scenario checked, and what the audits found, for the report
    checks: List[Tuple[bool, str]] = field(default_factory=list)
    audits: List[Tuple[bool, str]] = field(default_factory=list)
    # (monotonic ns, node, what, whether its cluster stack died): the
    # failures made to nodes
    struck: List[Tuple[int, str, str, bool]] = field(default_factory=list)
    lease_on_victim: bool = False  # the lease was put on the first victim
    # Fencing seen in a history before pacemaker restarted on the only
    # nodes that held it
    fencing_seen: List[object] = field(default_factory=list)
    # Nodes the scenario has fenced on purpose besides its victims (by hand)
    fenced_on_purpose: List[str] = field(default_factory=list)
    # What the cluster called started just before the failure
    started_at_failure: Dict[str, List[str]] = field(default_factory=dict)
    # victim -> how its OFF went astray (it ran on, or it cut another node)
    astray: Dict[str, str] = field(default_factory=dict)
    # victim -> how it reset itself, where the nodes fence themselves (its
    # OFF, in `times`, is then that reset)
    reset_by: Dict[str, str] = field(default_factory=dict)
    harm: str = ""  # the harm that ended the scenario, if one did
    # The network was degraded on purpose: a controller's recovery is what
    # that cost (patterns.RECOVERY), not bad news
    recoveries_are_cost: bool = False
    # How the audits word a node lost uncleanly, and the DC elected later
    lost_during: str = ""
    elected_at: str = "afterwards"

    def new_fencing(self, events) -> list:
        """The fencing done since the failure: unknown before it, and
        completed after it (the history keeps whole seconds). A node that
        was down learns of older operations only some time after it is
        back, so its view before the failure may lack them."""
        since = self.start_wall_ns - 10**9
        return [e for e in events if e not in self.fencing_before
                and (e.completed_ns() is None or e.completed_ns() >= since)]

    def unfenced(self, victims: Optional[List[str]] = None) -> List[str]:
        """Of `victims` (all by default), those the device got no OFF for,
        or whose processes ran on after it."""
        return [v for v in (self.victims if victims is None else victims)
                if f"off:{v}" not in self.times or v in self.astray]

    def why_unfenced(self, victim: str) -> str:
        if f"off:{victim}" not in self.times:
            return f"{victim} got no OFF"
        return self.astray[victim]

    def strike(self, node: str, what: str, dead: bool, at_ns: Optional[int] = None) -> None:
        """Marks a failure made to `node` at `at_ns` (monotonic; now by
        default), which the caller reads before it makes the failure, so
        that nothing the failure causes comes before it; `dead` where its
        cluster stack is gone with it (it stays powered, and silent, until
        it is fenced)."""
        self.struck.append((at_ns or time.monotonic_ns(), node, what, dead))

    def milestone(self, key: str, text: str) -> float:
        """Marks one of the scenario's own steps now; its ms after the failure."""
        self.times[key], self.labels[key] = time.monotonic_ns(), text
        return self.ms_after(self.times[key])

    # A moment of the run as every table, timeline and check shows it: ms
    # after the failure, from the lab's own clock (monotonic ns) or from a
    # log's (wall ns); None stays None.
    def ms_after(self, mono_ns: Optional[int]) -> Optional[float]:
        return None if mono_ns is None else (mono_ns - self.start_mono_ns) / 1e6

    def ms_after_wall(self, wall_ns: Optional[int]) -> Optional[float]:
        return None if wall_ns is None else (wall_ns - self.start_wall_ns) / 1e6

    def ms_of(self, key: str) -> Optional[float]:
        """The moment the lab marked as `key` (times), in ms after the failure."""
        return self.ms_after(self.times.get(key))

    def begin(self, lab: Lab, fencing_before) -> None:
        """Marks the instant of the failure: the device's messages, the
        power events, the fence history seen before it, and both clocks."""
        self.fencing_before = set(fencing_before)
        self.trace_mark, self.power_mark = lab.board.mark(), lab.power_mark()
        self.start_mono_ns, self.start_wall_ns = time.monotonic_ns(), time.time_ns()


def memberships_logged(names: List[str], since_ns: int) -> Optional[Dict[str, Dict[str, int]]]:
    """node -> (ring id -> when it first logged it) of every membership each
    node's corosync logged since `since_ns` (wall ns); None when a node's
    log cannot be read (no evidence of none)."""
    year, error = this_year(), stamp_error_ns()
    found: Dict[str, Dict[str, int]] = {}
    for name in names:
        if read_lines(corosync_log(name)) is None:
            return None
        rings = found.setdefault(name, {})
        for _, line, match in matches(corosync_log(name), patterns.COROSYNC_MEMBERSHIP):
            moment = log_time_ns(line, year)
            if moment is not None and moment + error >= since_ns:
                rings.setdefault(match.group(1), moment)
    return found


def rings_since(names: List[str], since_ns: int) -> Optional[List[str]]:
    """The ring ids of the memberships any node logged since `since_ns`;
    None when a node's log cannot be read."""
    logged = memberships_logged(names, since_ns)
    if logged is None:
        return None
    return sorted({ring for rings in logged.values() for ring in rings})


# How long before a reset sbd's lines may tell why
SBD_WHY_NS = 20 * 10**9


def sbd_said(node: str, before_wall_ns: int) -> str:
    """What `node`'s sbd last logged of why, in the moments before its
    reset at `before_wall_ns`: the pill it read, or its last complaint; ""
    where its log says neither."""
    year, error = this_year(), stamp_error_ns()
    found = None
    for pattern in (patterns.SBD_PILL, patterns.SBD_TROUBLE):
        for _, line, match in matches(disk(node) / selffencing_log, pattern):
            moment = log_time_ns(line, year)
            if (moment is not None
                    and before_wall_ns - SBD_WHY_NS <= moment - error <= before_wall_ns):
                found = (moment, match.group(0)) if found is None or moment > found[0] else found
        if found is not None:
            break  # the pill, where it read one, is the why
    return f"; its sbd logged: {shown(found[1])}" if found else ""


class Checks:
    """Counts and prints each check as ok or FAILED. What a check says may
    quote the cluster's logs or a configuration of theirs: it is printed
    escaped, one line always."""

    def __init__(self, say: Callable[[str], None]) -> None:
        self.say = say
        self.passes = 0
        self.failures = 0
        self.log: List[Tuple[bool, str]] = []  # every check so far, in order

    def check(self, ok: bool, what: str) -> bool:
        what = shown(what)
        self.log.append((ok, what))
        if ok:
            self.passes += 1
            self.say(f"    ok      {what}")
        else:
            self.failures += 1
            self.say(f"    FAILED  {what}")
        return ok

    def wait(self, condition: Callable[[], object], seconds: float, what: str,
             given_up: Optional[Callable[[], Optional[str]]] = None,
             passed: Optional[Callable[[], str]] = None) -> bool:
        """Waits for `condition`; `given_up`, once it says why, ends the wait
        as a failure (the cluster has settled on not doing it). `passed`
        says what was found, where that is more than `what`."""
        why: List[str] = []

        def done() -> bool:
            if condition():
                return True
            reason = given_up() if given_up else None
            if reason:
                why.append(reason)
            return bool(reason)
        # Each look may run crm_mon in a node: not too often on two cores.
        ok = shell.wait_for(done, seconds, interval=0.2, what=what) and not why
        if ok:
            return self.check(True, passed() if passed else what)
        return self.check(False, f"{what} ({why[0] if why else f'not within {seconds} s'})")


class Scenario:
    """One failure. Subclasses set name, summary and the traits below, and
    define choose() and inject(); the hooks after them (before_fencing,
    after_recovery, after_rejoin) are the scenario's own acts at each stage
    of the run."""

    name = ""
    summary = ""
    min_nodes = SCENARIO_NODES_LOW
    max_nodes = NODES_HIGH
    detected = True  # False where the fencing is asked for, not detected
    alternate_dc = False  # whether --repeat moves the DC between runs
    victims_known = True  # False where the failure decides them (a race)
    their_cluster = False  # whether it runs on a configuration of theirs (--cib)
    topology = False  # made for the lab's fencing topology (sets --topology)
    one_device = False  # made for the lab's one device (refuses --topology)
    self_fencing = False  # runs where the nodes fence themselves (--self-fencing)
    self_fencing_kind = ""  # the kind of self-fencing it is made for ("" for any, or none)
    shows_fault = False  # it shows a fault of the cluster's: a FAIL where the cluster has it
    links_low = 1  # the corosync links each node needs, at least
    # Made for a cluster with a quorum arbiter (True), for one without
    # (False), or for either (None)
    arbiter: Optional[bool] = None
    # The least nodes with an arbiter, whose vote counts as a node's; None:
    # as without
    min_nodes_with_arbiter: Optional[int] = None
    # --unsafe kinds that cannot show harm here, and why (unsafe.none_harms
    # where no kind can)
    spares: Dict[str, str] = {}
    # The same, where the nodes fence themselves by each kind of sbd.KINDS
    spares_self_fencing: Dict[str, Dict[str, str]] = {}

    def __init__(self, lab: Lab, rng: random.Random, checks: Checks) -> None:
        self.lab = lab
        self.rng = rng
        self.checks = checks
        self.say = checks.say
        self.record: Optional[Record] = None  # the run's, from the failure on
        self._running: Dict[str, int] = {}  # node -> how many of theirs it runs

    # -- for subclasses --

    def choose(self, dc: str, runs_on: str) -> List[str]:
        """The victims, given the DC and where the lease runs."""
        raise NotImplementedError

    def inject(self, victims: List[str]) -> str:
        """Makes the failure happen now; says what it did."""
        raise NotImplementedError

    def isolated(self, victims: List[str]) -> List[str]:
        return []

    def prefer(self, candidates: List[str]) -> List[str]:
        """Of the candidate victims, those that run the most primitives of a
        configuration of theirs, whose failure tells the most; all of them
        with the lab's own, whose lease is put on the victim."""
        if self.lab.placed or not candidates:
            return candidates
        most = max(self._running.get(n, 0) for n in candidates)
        return [n for n in candidates if self._running.get(n, 0) == most]

    def place_on_victim(self) -> bool:
        return True

    def after_recovery(self, victims: List[str]) -> None:
        """Once the cluster has recovered without the victims, while they are
        still down: the scenario's next act (a cut healed, a third failure),
        and what inject() did that a reboot does not undo."""

    def fault(self) -> Optional[str]:
        """A fault made before the victims are chosen (settled by the time it
        returns); says what it did."""
        return None

    def before_fencing(self, record: "Record") -> None:
        """Between the failure and its fencing: what the scenario checks and
        repairs while the cluster cannot fence."""

    def decided(self, record: "Record") -> List[str]:
        """The victims, once the failure has shown them (a race's loser)."""
        return record.victims

    def after_rejoin(self, record: "Record") -> None:
        """Once the victims have rejoined: the scenario's own last checks,
        and undoing its settings."""

    # -- the run --

    def run(self) -> Optional[Record]:
        lab, checks = self.lab, self.checks
        fault = self.fault()
        survivors_view = self._a_view()
        if survivors_view is None:
            checks.check(False, "the cluster's state could be read before the scenario")
            return None
        name, state = survivors_view
        where = state.runs_on(lab.placed) if lab.placed else []
        self._running = {}
        for primitive in lab.configuration.rules if lab.configuration.theirs else []:
            for node in set(state.started_on(primitive)):
                self._running[node] = self._running.get(node, 0) + 1
        victims = self.choose(state.dc or name, where[0] if where else name)
        survivor = next(n for n in lab.names if n not in victims)
        self.say("")
        if self.victims_known:
            self.say(f"== scenario {self.name}: the victim is {', '.join(victims)} "
                     f"(the DC is {state.dc})")
        else:
            self.say(f"== scenario {self.name}: the failure decides the victim "
                     f"(the DC is {state.dc})")
        if self._running and self.victims_known and not any(v in self._running for v in victims):
            # Then the failure tests fencing, and the data audit has
            # nothing of the victim's to judge.
            self.say(f"    (no resource of theirs runs on {', '.join(victims)}: they all run "
                     f"on {', '.join(sorted(self._running))})")
        if fault:
            self.say(f"    before the failure: {fault}")
        placing = self.place_on_victim() and lab.placed is not None
        if placing and not self._place(victims[0], survivor):
            checks.check(False, f"the lease could be placed on {victims[0]} first")
            return None
        record = Record(self.name, victims, survivor, state.dc, self.isolated(victims),
                        detected=self.detected)
        record.lease_on_victim = placing
        before = lab.state(survivor)
        record.started_at_failure = dict((before or state).started)
        self.wait_writing(record.started_at_failure)
        record.begin(lab, before.fencing if before else state.fencing)
        self.record = record
        try:
            self._after_failure(record)
        except shell.Harm as harm:
            record.harm = str(harm)
            checks.check(False, f"{harm} (the scenario ends here)")
        record.power_end = lab.power_mark()
        record.end_wall_ns = time.time_ns()
        return record

    def _after_failure(self, record: Record) -> None:
        lab = self.lab
        record.injected = self.inject(record.victims)
        self.say(f"    t=0: {record.injected}")
        self.before_fencing(record)
        victims = record.victims = self.decided(record)
        # Where every node lost power, nobody recovers anything until they
        # are back.
        everyone = not [n for n in lab.names if n not in victims]
        record.survivor = next((n for n in lab.names if n not in victims), victims[-1])
        if not self.victims_known and not everyone:
            self.say(f"    the device is asked first to power off {', '.join(victims)}"
                     + (" (the DC)" if victims == [record.dc] else " (not the DC)"))
        for victim in victims:
            self._wait_fenced(record, victim)
        if lab.placed and not everyone:
            moved = "the lease runs on a survivor"
            self._after_off(record, lambda: self._lease_moved(record), MOVE_S, moved,
                            passed=lambda: moved if record.moved_to not in victims else (
                                f"the lease runs again, on {record.moved_to}: it was back "
                                "before the scheduler placed the lease"))
        elif not everyone:
            self._after_off(record, lambda: self._recovered(record), MOVE_S,
                            f"the cluster recovers without {', '.join(victims)}: nothing runs "
                            "there, and nothing is left to do")
        self.after_recovery(victims)
        for victim in victims:
            self._after_off(record, lambda v=victim: self._rejoined(record, v), REJOIN_S,
                            f"{victim} boots and rejoins" + ("" if everyone else " by itself"),
                            [victim])
        if everyone and lab.placed:
            self._after_off(record, lambda: self._lease_moved(record, anywhere=True), MOVE_S,
                            "the lease runs again, once")
        if not lab.placed:
            self._after_off(record, lambda: lab.settled(record.survivor) is not None, MOVE_S,
                            "the cluster settles with every node back: nothing is left to do")
        self.after_rejoin(record)

    def _after_off(self, record: Record, condition, seconds: float, what: str,
                   victims: Optional[List[str]] = None,
                   passed: Optional[Callable[[], str]] = None) -> bool:
        """A wait on what follows the fencing of `victims` (all by default):
        failed at once where one of them got no OFF, so that the run keeps
        its time for the audits."""
        missing = record.unfenced(victims)
        if missing:
            return self.checks.check(False, f"{what} (not waited for: "
                                     f"{'; '.join(map(record.why_unfenced, missing))})")
        return self.checks.wait(condition, seconds, what, passed=passed)

    def state_before(self) -> Optional["cluster.State"]:
        """The cluster's state before the scenario, as the first node that
        can tell sees it; None, and the check failed, where none can."""
        view = self._a_view()
        if view is None:
            self.checks.check(False, "the cluster's state could be read before the scenario")
            return None
        return view[1]

    def wait_writing(self, started: Dict[str, List[str]]) -> None:
        """Fail only what is seen running: whatever the cluster calls
        started (`started`) writes by now (bounded), or the audits will say
        there was no evidence."""
        lab = self.lab
        shell.wait_for(lambda: not audits.silent(started, lab.data.snapshot()[0],
                                                 time.monotonic_ns(), audits.WRITING_MS,
                                                 lab.played(), least=2), WRITING_S)

    def _a_view(self):
        for name in self.lab.names:
            if self.lab.nodes[name].powered:
                state = self.lab.state(name)
                if state is not None and state.dc:
                    return name, state
        return None

    def _place(self, node: str, where: str) -> bool:
        """The lease on `node` before the failure, so that it has to move;
        stickiness keeps it there once the placement is lifted."""
        lab = self.lab
        def there() -> bool:
            state = lab.state(where)
            return state is not None and state.runs_on(LEASE) == [node]
        if there():
            return True
        lab.nodes[where].run(["crm_resource", "--move", "--resource", LEASE,
                              "--node", node])
        placed = shell.wait_for(there, PLACE_S, what=f"the lease to be placed on {node}")
        lab.nodes[where].run(["crm_resource", "--clear", "--resource", LEASE])
        return placed

    def _wait_fenced(self, record: Record, victim: str,
                     given_up: Optional[Callable[[], Optional[str]]] = None) -> None:
        """The victim's fencing, from OFF to its boot; `given_up` says when
        the cluster has settled without it."""
        checks, board = self.checks, self.lab.board
        if self.lab.self_fencing and (not self.lab.devices
                                      or self._reset_first(record, victim)):
            self._wait_reset(record, victim, given_up)
            return

        def power(kind: str) -> Optional[int]:
            # The host's view: the node's processes all gone, or made anew.
            for event in self.lab.events_since(record.power_mark):
                if event.kind == kind and event.node == victim:
                    return event.done_ns
            return None
        if checks.wait(lambda: board.switched(record.trace_mark, "off", victim), FENCE_S,
                       f"the device gets OFF:{victim}", given_up):
            record.times[f"off:{victim}"] = board.switched(record.trace_mark, "off", victim)
        else:
            self._why_not_fenced(record, victim)
            self._timed_out(record, victim)
        if self._after_off(record, lambda: power("off"), 30, f"{victim}'s processes are all gone",
                           [victim]):
            record.times[f"powered-off:{victim}"] = power("off")
        elif f"off:{victim}" in record.times:
            # What follows a power-off would only wait its bounds out: the
            # run keeps its time for the audits.
            record.astray[victim] = f"{victim}'s processes ran on after its OFF"
        if f"off:{victim}" in record.times:
            self._cut_alone(record, victim)
        if self._after_off(record, lambda: board.switched(record.trace_mark, "on", victim), 30,
                           f"then the device gets ON:{victim}", [victim]):
            record.times[f"on:{victim}"] = board.switched(record.trace_mark, "on", victim)
        else:
            self._timed_out(record, victim)
        if self._after_off(record, lambda: power("on"), 30, f"and {victim} boots", [victim]):
            record.times[f"booted:{victim}"] = power("on")

    def _reset_first(self, record: Record, victim: str) -> bool:
        """With both switches and sbd (a configuration of theirs): whether
        the victim reset itself before any OFF for it (bounded)."""
        def reset() -> bool:
            return any(o.node == victim for o in self.lab.resets(record.start_mono_ns))
        shell.wait_for(lambda: reset() or self.lab.board.switched(record.trace_mark, "off",
                                                                   victim), FENCE_S)
        return reset()

    def _wait_reset(self, record: Record, victim: str,
                    given_up: Optional[Callable[[], Optional[str]]] = None) -> None:
        """The fencing of a node that fences itself: its reset as the host
        sees it (its namespace ended by its own reboot(2), or cut by its
        watchdog), then its boot."""
        def reset():
            return next((o for o in self.lab.resets(record.start_mono_ns) if o.node == victim),
                        None)
        how = ("reads the poison pill and resets itself, or its watchdog resets it"
               if self.lab.self_fencing == sbd.DISK else "resets itself, by sbd or its watchdog")
        if self.checks.wait(lambda: reset() is not None, FENCE_S, f"{victim} {how}", given_up,
                            passed=lambda: f"{victim} was {reset().text}"
                            + sbd_said(victim, reset().gone_wall_ns)):
            off = reset()
            record.times[f"off:{victim}"] = record.times[f"powered-off:{victim}"] = off.gone_ns
            record.reset_by[victim] = off.text
        else:
            self._why_not_fenced(record, victim)
            self._timed_out(record, victim)
            return
        if self.checks.wait(lambda: reset().booted_ns is not None, 30, f"and {victim} boots"):
            record.times[f"booted:{victim}"] = reset().booted_ns

    def _timed_out(self, record: Record, victim: str) -> None:
        """Fails, naming it, where a fencer gave up on the agent fencing
        `victim` before it had finished: the fencing was never confirmed,
        however the switch went."""
        error = stamp_error_ns()
        for name in self.lab.names:
            for _, line, match in matches(pacemaker_log(name), patterns.PCMK_AGENT_TIMED_OUT):
                moment = log_time_ns(line, this_year())
                if (match.group(2) == victim and moment is not None
                        and moment + error >= record.start_wall_ns):
                    action, device, within = match.group(1), match.group(3), match.group(4)
                    slow = self.lab.switch_delay_s(device)
                    self.checks.check(
                        False, f"the fencer on {name} waited for {device}'s {action} of {victim} "
                        f"long enough (it gave up after {within}, the time its "
                        f"pcmk_{action}_timeout or stonith-timeout allows"
                        + (f"; the switch takes {slow * 1000:.0f} ms" if slow else "")
                        + "): the fencing was never confirmed")
                    return

    def _why_not_fenced(self, record: Record, victim: str) -> None:
        """What the cluster made of a victim it did not fence: its state as
        a survivor sees it, and the DC's last words on it."""
        state = self.lab.state(record.survivor)
        if state is None:
            self.say(f"      ({record.survivor} cannot tell the cluster's state)")
            return
        node = state.nodes.get(victim)
        self.say(f"      {record.survivor} sees: DC {state.dc}, quorate {state.quorate}, "
                 f"{victim} " + (f"online {node.online}, unclean {node.unclean}" if node
                                 else "unknown"))
        if state.dc in self.lab.nodes:
            lines = [line for line in lines_of(pacemaker_log(state.dc))
                     if victim in line and ("notice" in line or "warning" in line
                                            or "error" in line)]
            for line in lines[-12:]:
                self.say(f"      {state.dc}: {shown(line[:200])}")

    def _cut_alone(self, record: Record, victim: str) -> None:
        """Fails where the victim's OFF cut other nodes too (their outlet is
        its); where nobody is left to switch it on or to recover, what
        follows is not waited for."""
        off = next(m for m in self.lab.board.switches(record.trace_mark)
                   if m.switch.kind == "off" and victim in m.nodes)
        if not off.judged.wait(30):
            self.checks.check(False, f"the strip switched {victim}'s OFF ({off.text.strip()}) "
                              "within 30 s")
            return
        also = [n for n in off.cut if n != victim]
        if not also:
            return
        self.checks.check(False, f"{victim}'s OFF ({off.text.strip()}) cut {victim} alone (its "
                          f"outlet powers {', '.join(off.cut)})")
        if all(n in record.victims or n in also for n in self.lab.names):
            record.astray.setdefault(victim, f"{victim}'s OFF cut {', '.join(also)} too")

    def _lease_moved(self, record: Record, anywhere: bool = False) -> bool:
        state = self.lab.state(record.survivor)
        if state is None:
            return False
        where = state.runs_on(LEASE)
        if len(where) == 1 and (anywhere or where[0] not in record.victims
                                or self._started_again(record, where[0], state)):
            record.moved_to = where[0]
            record.times["moved"] = time.monotonic_ns()
            return True
        return False

    def _started_again(self, record: Record, victim: str, state) -> bool:
        """A victim that booted and rejoined before the scheduler placed the
        lease may be given it again. Until the survivors see it gone, their
        view still shows the lease there: only the victim's own writes since
        its boot tell a new start."""
        booted = record.times.get(f"booted:{victim}")
        if booted is None or victim not in state.joined():
            return False
        writes, _ = self.lab.data.snapshot()
        return any(w.resource == LEASE and w.mono_ns > booted for w in writes.get(victim, []))

    def agent_runs(self, record: Record) -> List[Tuple[int, str, int]]:
        """(wall ns, device, status) of every run of the agent for a victim
        since the failure, as the survivors' fencers logged them, in time
        order."""
        year = this_year()
        found = set()
        for name in self.lab.names:
            if name in record.victims:
                continue
            for _, line, match in matches(pacemaker_log(name), patterns.PCMK_AGENT_RUN):
                moment = log_time_ns(line, year)
                if (match.group(2) in record.victims and moment is not None
                        and moment >= record.start_wall_ns):
                    found.add((moment, match.group(3), int(match.group(4))))
        return sorted(found)

    def _recovered(self, record: Record) -> bool:
        """Nothing of theirs runs on a victim, and the cluster has nothing
        left to do."""
        state = self.lab.settled(record.survivor)
        if state is None:
            return False
        if any(v in where for v in record.victims for where in state.resources.values()):
            return False
        record.times["moved"] = time.monotonic_ns()
        return True

    def _rejoined(self, record: Record, victim: str) -> bool:
        lab = self.lab
        if not lab.nodes[victim].powered:
            return False
        # Joined, as the survivor and the victim itself see it: the next
        # failure must find it a member the DC expects up.
        views = (lab.state(record.survivor), lab.state(victim))
        ok = all(view is not None and victim in view.joined() for view in views)
        if ok:
            record.times[f"online:{victim}"] = time.monotonic_ns()
        return ok
