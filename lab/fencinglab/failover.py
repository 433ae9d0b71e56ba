"""Where a failover's time goes: each wait from the failure to the fencing
confirmed and the resources started elsewhere, named from the cluster's own
logs, beside the setting that governs it; and the floor that the run's own
membership settings allow. Pure."""

from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import patterns
from .cluster import Membership
from .logs import first_match, log_time_ns

# Pacemaker 2.1.5's controller sleeps this long each time it finds CIB
# updates pending before it runs the scheduler (the sleep is in its code,
# no setting).
CONTROLLER_RETRY_MS = 1000
# An update of the CIB that corosync refused right after a membership goes
# round when Pacemaker's timer next fires, about 200 ms later; one sent at
# once takes a few ms.
CIB_REFUSED_MS = 100


@dataclass(frozen=True)
class Step:
    """One wait: from the milestone before it to its own; or, `part`, a
    wait within the step before it."""
    what: str
    ms: Optional[float]  # how long it took; None when a milestone is not in the logs
    governs: str  # the setting that governs it, or what does
    part: bool = False


@dataclass
class Breakdown:
    steps: List[Step] = field(default_factory=list)
    # The controller's waits for pending CIB updates before it ran the
    # scheduler: how many, and how long in all.
    retries: int = 0
    retries_ms: float = 0.0
    # The membership as corosync logged it at the failure (real token,
    # consensus), or None when it did not.
    logged: Optional[Tuple[int, int]] = None
    floor_ms: int = 0
    floor_text: str = ""


def _time(line: str, year: int) -> int:
    return log_time_ns(line, year) or 0


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}{'s' * (number != 1)}"


def _source(line: str) -> Optional[Tuple[str, ...]]:
    """Which daemon of which node wrote the line (its pid too)."""
    match = patterns.PCMK_SOURCE.search(line)
    return match.groups() if match else None


def retries(lines: List[str], after_ns: int, until_ns: int, year: int) -> List[Tuple[int, int]]:
    """The controller's waits for pending CIB updates between two moments:
    (from, to) in wall ns, each from its "Re-asking" line to the next line
    the same process wrote (it sleeps in between). `lines` earliest first."""
    found = []
    for index, line in enumerate(lines):
        if not patterns.PCMK_REASK.search(line):
            continue
        moment = _time(line, year)
        if not after_ns <= moment <= until_ns:
            continue
        source = _source(line)
        end = next((_time(lines[later], year) for later in range(index + 1, len(lines))
                    if _source(lines[later]) == source), moment)
        found.append((moment, end))
    return found


def cib_round(lines: List[str], after_ns: int, year: int) -> Optional[Tuple[int, int]]:
    """The first update of the CIB sent round the cluster after a moment:
    (sent, done on the node that sent it), in wall ns; None when the logs
    do not show both. `lines` earliest first."""
    for index, line in enumerate(lines):
        sent = patterns.PCMK_CIB_FORWARD.search(line)
        if not sent or _time(line, year) < after_ns:
            continue
        source = _source(line)
        for later in range(index + 1, len(lines)):
            done = patterns.PCMK_CIB_COMPLETED.search(lines[later])
            if (done and _source(lines[later]) == source and done.group(1) == source[0]
                    and done.group(2) == sent.group(1)):
                return _time(line, year), _time(lines[later], year)
        return None
    return None


@dataclass
class Moments:
    """The cluster's own moments of a victim's failover, from the survivors'
    logs (wall ns; None where a log does not show it). Each is searched
    from the one before it, so that a line of another cause (a monitor's
    transition, a start before the fencing) is not taken for it."""
    lost_ns: Optional[int] = None  # the token lost
    logged: Optional[Tuple[int, int]] = None  # the token and consensus it logs then
    formed_ns: Optional[int] = None  # the new membership
    transition_ns: Optional[int] = None  # the scheduler's transition
    asked_ns: Optional[int] = None  # the fencer asked to fence the victim
    confirmed_ns: Optional[int] = None  # its fencing confirmed
    started_ns: Optional[int] = None  # one of the resources started elsewhere
    started: Optional[Tuple[str, str]] = None  # (which, on which node)


def moments(pacemaker: List[str], corosync: List[str], start_wall_ns: int, year: int,
            victim: str, resources: List[str], detected: bool = True) -> Moments:
    """The moments of `victim`'s failover, its failure at `start_wall_ns`;
    `detected` where the cluster had to notice the failure itself (a
    fencing asked for may come before any membership or transition)."""
    found = Moments()
    line, lost = first_match(corosync, patterns.COROSYNC_TOKEN_LOST, start_wall_ns, year)
    if line is not None:
        found.lost_ns = _time(line, year)
        if lost.group(1):
            found.logged = (int(lost.group(1)), int(lost.group(2)))
    line, _ = first_match(corosync, patterns.COROSYNC_MEMBERSHIP, start_wall_ns, year)
    found.formed_ns = _time(line, year) if line is not None else None

    def after(pattern, since: Optional[int], where=lambda m: True):
        line, match = first_match(pacemaker, pattern, since or start_wall_ns, year, where)
        return (_time(line, year), match) if line is not None else (None, None)
    found.transition_ns, _ = after(patterns.PCMK_TRANSITION,
                                   found.formed_ns if detected else None)
    found.asked_ns, _ = after(patterns.PCMK_FENCE_QUERY,
                              found.transition_ns if detected else None,
                              lambda m: m.group(2) == victim)
    found.confirmed_ns, _ = after(patterns.PCMK_FENCE_OK, found.asked_ns,
                                  lambda m: m.group(2) == victim)
    found.started_ns, started = after(patterns.PCMK_RESOURCE_STARTED, found.confirmed_ns,
                                      lambda m: m.group(1).split(":")[0] in resources)
    if started is not None:
        found.started = (started.group(1).split(":")[0], started.group(2))
    return found


@dataclass(frozen=True)
class Failure:
    """One failure as the survivors' logs show it: their Pacemaker and
    corosync logs (each merged earliest first), when it happened (wall ns),
    the year the logs' stamps leave out, its victim, the resources whose
    start elsewhere ends it, and whether the DC was lost with it."""
    pacemaker: List[str]
    corosync: List[str]
    start_wall_ns: int
    year: int
    victim: str
    resources: List[str]
    dc_lost: bool = False

    def ms(self, moment: Optional[int]) -> Optional[float]:
        return None if moment is None else (moment - self.start_wall_ns) / 1e6

    def time(self, line: Optional[str]) -> Optional[int]:
        return _time(line, self.year) if line is not None else None

    def first(self, pattern, after_ns: Optional[int], victim_only: bool = False):
        """The first line (and match) at or after `after_ns` (the failure
        when None) that matches; of the victim alone with `victim_only`."""
        return first_match(self.pacemaker, pattern, after_ns or self.start_wall_ns, self.year,
                           (lambda m: m.group("target") == self.victim) if victim_only
                           else (lambda m: True))

    def times_of(self, pattern, since: int, until: int) -> List[int]:
        return [_time(line, self.year) for line in self.pacemaker if pattern.search(line)
                and since <= _time(line, self.year) <= until]


@dataclass(frozen=True)
class Settings:
    """What governs the waits: the membership's settings, the node count and
    the scheduler's transition-delay."""
    membership: Membership
    nodes: int
    transition_delay: str
    # Where the nodes fence themselves: what governs the victim's reset,
    # and the fencing's confirmation after it ("" with a switch)
    reset_governs: str = ""
    confirmed_governs: str = ""


def _floor(result: Breakdown, settings: Settings) -> Tuple[str, str]:
    """The floor of the run's settings (in `result`), and the texts of what
    governs the token and the consensus: corosync's own words are the
    evidence; where they differ from the settings, both are shown."""
    membership, nodes = settings.membership, settings.nodes
    token_text = membership.token_text(nodes)
    consensus_text = membership.consensus_text(nodes)
    if result.logged:
        expected = (membership.real_token_ms(nodes), membership.real_consensus_ms(nodes))
        token_text += (", as corosync logs it" if result.logged[0] == expected[0]
                       else f"; corosync logs {result.logged[0]} ms")
        consensus_text += (", as corosync logs it" if result.logged[1] == expected[1]
                           else f"; corosync logs {result.logged[1]} ms")
        result.floor_ms = sum(result.logged)
        result.floor_text = (f"token {result.logged[0]} ms, then consensus "
                             f"{result.logged[1]} ms, as corosync logged them")
    else:
        result.floor_ms = membership.floor_ms(nodes)
        result.floor_text = (f"{membership.token_text(nodes)}, then "
                             f"{membership.consensus_text(nodes)}")
    return token_text, consensus_text


def _qdevice_wait(failure: Failure, since_ns: int) -> str:
    """With a quorum device: how long corosync's sync after the membership
    waited for its poll, as corosync logs it ("" without one)."""
    line, _ = first_match(failure.corosync, patterns.COROSYNC_WAITING_QDEVICE, since_ns,
                          failure.year)
    if line is None:
        return ""
    waited = _time(line, failure.year)
    done, _ = first_match(failure.corosync, patterns.COROSYNC_SYNC_DONE, waited, failure.year)
    if done is None:
        return ""
    return (f"; the sync waited {(_time(done, failure.year) - waited) / 1e6:.0f} ms for the "
            "quorum device's poll, as corosync logs it")


def _controller(failure: Failure, seen: Moments, settings: Settings,
                result: Breakdown) -> List[tuple]:
    """The controller's milestones, from the membership to the scheduler:
    its waits for pending CIB updates (in `result`), the CIB's first update
    going round within them, and with transition-delay the timer that each
    cause restarts (from the last cause to its pop is the delay itself)."""
    ms = failure.ms
    since = seen.formed_ns or failure.start_wall_ns
    transition_ns = seen.transition_ns
    waits = retries(failure.pacemaker, since,
                    transition_ns if transition_ns is not None else 2**63, failure.year)
    result.retries = len(waits)
    result.retries_ms = sum(end - begin for begin, end in waits) / 1e6
    cib = cib_round(failure.pacemaker, since, failure.year)
    # The scheduler's own run: from the controller's last query to its
    # transition.
    queries = (failure.times_of(patterns.PCMK_CIB_QUERY, since, transition_ns)
               if transition_ns is not None else [])
    asked_scheduler = queries[-1] if queries else None
    new_dc = "a new DC elected and joined, then " if failure.dc_lost else ""
    popped_ns = failure.time(failure.first(patterns.PCMK_TRANSITION_TIMER, since)[0])
    last_abort = None
    if popped_ns is not None and transition_ns is not None and popped_ns <= transition_ns:
        aborts = failure.times_of(patterns.PCMK_ABORT, since, popped_ns)
        last_abort = aborts[-1] if aborts else None
    else:
        popped_ns = None
    part = []
    if cib is not None:
        took = (cib[1] - cib[0]) / 1e6
        part = [("the CIB's first update after the membership, round the cluster", took,
                 "corosync refused it until its sync ended, and Pacemaker sent it again on a "
                 "timer of about 200 ms, fixed" + _qdevice_wait(failure, since)
                 if took >= CIB_REFUSED_MS else "sent at once, corosync's sync over", "part")]
    delay = f"transition-delay {settings.transition_delay}"
    if popped_ns is None or last_abort is None:
        waited = (f"{_count(result.retries, 'wait')} for pending CIB updates "
                  f"({result.retries_ms:.0f} ms)" if result.retries
                  else "no wait for pending CIB updates")
        return [(f"controller: {new_dc}{waited}", ms(asked_scheduler),
                 f"{delay}; each wait {CONTROLLER_RETRY_MS} ms, fixed"), *part]
    # A delay shorter than the updates leaves them pending at its pop: then
    # the waits come after it.
    before = sum(1 for begin, _ in waits if begin < popped_ns)
    after = [(begin, end) for begin, end in waits if begin >= popped_ns]
    steps = [
        (f"controller: {new_dc}the CIB's updates, to the last that asks for the scheduler"
         + (f" ({_count(before, 'wait')} for pending ones)" if before else ""),
         ms(last_abort), "the lost node's state, written round the cluster"),
        *part,
        ("controller: transition-delay, from that last update", ms(popped_ns), delay),
    ]
    if after:
        steps.append((f"controller: {_count(len(after), 'wait')} for CIB updates still pending",
                      ms(asked_scheduler), f"each wait {CONTROLLER_RETRY_MS} ms, fixed"))
    return steps


def _fencer(failure: Failure, seen: Moments, lab_ms: Dict[str, Optional[float]],
            settings: Settings) -> List[tuple]:
    """From the scheduler's transition to the start elsewhere: the fencer's
    choice and delay, the lab's own moments at the device (or the node's
    own reset), the confirmation."""
    ms = failure.ms
    chosen_ns = failure.time(failure.first(patterns.PCMK_FENCE_CHOSEN, seen.asked_ns, True)[0])
    delay_line, delay = failure.first(patterns.PCMK_FENCE_DELAY, chosen_ns, True)
    delay_s = int(delay.group("seconds")) if delay is not None else 0
    return [
        ("scheduler: the transition calculated", ms(seen.transition_ns), "-"),
        ("fencer: asked by the controller", ms(seen.asked_ns), "-"),
        ("fencer: its peers queried, one chosen", ms(chosen_ns), "every fencer's answer"),
        (f"fencer: delay {delay_s} s" if delay is not None else "fencer: no delay",
         ms(failure.time(delay_line)) + delay_s * 1000 if delay_line else None,
         "pcmk_delay_base, pcmk_delay_max, priority-fencing-delay"),
        *([("node: reset itself, its last process gone", lab_ms.get("off"),
            settings.reset_governs)] if settings.reset_governs else [
            ("agent: OFF at the device", lab_ms.get("off"), "the agent's start and link"),
            ("power: the node's last process gone", lab_ms.get("powered-off"), "the switch")]),
        ("confirmation: the fencing confirmed", ms(seen.confirmed_ns),
         settings.confirmed_governs or "the agent's reply, the fencer's and the controller's"),
        ("start elsewhere: " + (f"{seen.started[0]} started on {seen.started[1]}"
                                if seen.started else "a resource started"),
         ms(seen.started_ns), "its start operation, and what it is ordered after"),
    ]


def breakdown(failure: Failure, settings: Settings, lab_ms: Dict[str, Optional[float]],
              seen: Optional[Moments] = None) -> Breakdown:
    """The waits of one failure, from the survivors' logs and the lab's own
    moments (`lab_ms`: "off" and "powered-off", in ms after the failure);
    `seen`, the failure's moments when they are already gathered."""
    seen = seen or moments(failure.pacemaker, failure.corosync, failure.start_wall_ns,
                           failure.year, failure.victim, failure.resources)
    result = Breakdown(logged=seen.logged)
    token_text, consensus_text = _floor(result, settings)
    milestones: List[tuple] = [
        ("membership: the token lost", failure.ms(seen.lost_ns), token_text),
        ("membership: consensus, the new one formed", failure.ms(seen.formed_ns),
         consensus_text),
        *_controller(failure, seen, settings, result),
        *_fencer(failure, seen, lab_ms, settings),
    ]
    last = 0.0
    for what, moment, governs, *part in milestones:
        if part:
            result.steps.append(Step(what, moment, governs, True))
            continue
        if moment is None:
            if what.startswith("fencer: no delay"):
                continue  # nothing waited there
            result.steps.append(Step(what, None, governs))
            continue
        result.steps.append(Step(what, max(moment - last, 0.0), governs))
        last = max(last, moment)
    return result
