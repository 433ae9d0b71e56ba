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


def breakdown(pacemaker: List[str], corosync: List[str], start_wall_ns: int, year: int,
              victim: str, lab_ms: Dict[str, Optional[float]], membership: Membership,
              nodes: int, transition_delay: str, resources: List[str],
              dc_lost: bool, seen: Optional[Moments] = None) -> Breakdown:
    """The waits of one failure whose victim is `victim`, from the survivors'
    logs (each list earliest first) and the lab's own moments (`lab_ms`: "off"
    and "powered-off", in ms after the failure); `seen`, the moments when
    they are already gathered."""
    result = Breakdown()

    def ms(moment: Optional[int]) -> Optional[float]:
        return None if moment is None else (moment - start_wall_ns) / 1e6

    seen = seen or moments(pacemaker, corosync, start_wall_ns, year, victim, resources)
    result.logged = seen.logged
    formed_ns, transition_ns, fence_ns = seen.formed_ns, seen.transition_ns, seen.asked_ns
    # The controller's and the CIB's, from the membership on.
    since = formed_ns or start_wall_ns
    token_text = membership.token_text(nodes)
    consensus_text = membership.consensus_text(nodes)
    if result.logged:
        # corosync's own words are the evidence; where they differ from
        # the settings, both are shown.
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
    waits = retries(pacemaker, since, transition_ns if transition_ns is not None else 2**63,
                    year)
    result.retries = len(waits)
    result.retries_ms = sum(end - begin for begin, end in waits) / 1e6
    # The CIB's first update of the lost node: what the controller finds
    # pending.
    cib = cib_round(pacemaker, since, year)
    # The scheduler's own run: from the controller's last query to its
    # transition.
    asked_scheduler = None
    if transition_ns is not None:
        queries = [_time(line, year) for line in pacemaker
                   if patterns.PCMK_CIB_QUERY.search(line)
                   and since <= _time(line, year) <= transition_ns]
        asked_scheduler = queries[-1] if queries else None
    chosen_line, _ = first_match(pacemaker, patterns.PCMK_FENCE_CHOSEN, fence_ns or start_wall_ns,
                                 year, lambda m: m.group("target") == victim)
    chosen_ns = _time(chosen_line, year) if chosen_line else None
    delay_line, delay = first_match(pacemaker, patterns.PCMK_FENCE_DELAY,
                                    chosen_ns or start_wall_ns, year,
                                    lambda m: m.group("target") == victim)
    controller = ("a new DC elected and joined, then " if dc_lost else "") + (
        f"{_count(result.retries, 'wait')} for pending CIB updates "
        f"({result.retries_ms:.0f} ms)" if result.retries else "no wait for pending CIB updates")
    # With transition-delay, the timer that each cause restarts: from the
    # last cause to the timer's pop is the delay itself.
    popped_line, _ = first_match(pacemaker, patterns.PCMK_TRANSITION_TIMER, since, year)
    popped_ns = _time(popped_line, year) if popped_line else None
    last_abort = None
    if popped_ns is not None and transition_ns is not None and popped_ns <= transition_ns:
        aborts = [_time(line, year) for line in pacemaker if patterns.PCMK_ABORT.search(line)
                  and since <= _time(line, year) <= popped_ns]
        last_abort = aborts[-1] if aborts else None
    else:
        popped_ns = None
    delay_s = int(delay.group("seconds")) if delay is not None else 0
    # Within the controller's wait: the CIB's first update going round.
    part = []
    if cib is not None:
        took = (cib[1] - cib[0]) / 1e6
        part = [("the CIB's first update after the membership, round the cluster", took,
                 "corosync refused it until its sync ended, and Pacemaker sent it again on a "
                 "timer of about 200 ms, fixed" if took >= CIB_REFUSED_MS else
                 "sent at once, corosync's sync over", "part")]
    milestones: List[tuple] = [
        ("membership: the token lost", ms(seen.lost_ns), token_text),
        ("membership: consensus, the new one formed", ms(formed_ns), consensus_text),
    ]
    if popped_ns is not None and last_abort is not None:
        # A delay shorter than the updates leaves them pending at its pop:
        # then the waits come after it.
        before = sum(1 for begin, _ in waits if begin < popped_ns)
        after = [(begin, end) for begin, end in waits if begin >= popped_ns]
        milestones += [
            ("controller: " + ("a new DC elected and joined, then " if dc_lost else "")
             + "the CIB's updates, to the last that asks for the scheduler"
             + (f" ({_count(before, 'wait')} for pending ones)" if before else ""),
             ms(last_abort), "the lost node's state, written round the cluster"),
            *part,
            ("controller: transition-delay, from that last update", ms(popped_ns),
             f"transition-delay {transition_delay}"),
        ]
        if after:
            milestones.append(
                (f"controller: {_count(len(after), 'wait')} for CIB updates still pending",
                 ms(asked_scheduler), f"each wait {CONTROLLER_RETRY_MS} ms, fixed"))
    else:
        milestones += [
            (f"controller: {controller}", ms(asked_scheduler),
             f"transition-delay {transition_delay}; each wait {CONTROLLER_RETRY_MS} ms, fixed"),
            *part,
        ]
    milestones += [
        ("scheduler: the transition calculated", ms(transition_ns), "-"),
        ("fencer: asked by the controller", ms(fence_ns), "-"),
        ("fencer: its peers queried, one chosen", ms(chosen_ns), "every fencer's answer"),
        (f"fencer: delay {delay_s} s" if delay is not None else "fencer: no delay",
         ms(_time(delay_line, year)) + delay_s * 1000 if delay_line else None,
         "pcmk_delay_base, pcmk_delay_max, priority-fencing-delay"),
        ("agent: OFF at the device", lab_ms.get("off"), "the agent's start and link"),
        ("power: the node's last process gone", lab_ms.get("powered-off"), "the switch"),
        ("confirmation: the fencing confirmed", ms(seen.confirmed_ns),
         "the agent's reply, the fencer's and the controller's"),
        ("start elsewhere: " + (f"{seen.started[0]} started on {seen.started[1]}"
                                if seen.started else "a resource started"),
         ms(seen.started_ns), "its start operation, and what it is ordered after"),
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
