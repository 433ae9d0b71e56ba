"""The timeline of each scenario, its breakdown from the cluster's own logs,
and the table of timings at the end."""

import os
import statistics
from typing import Callable, Dict, List, Optional, Tuple

from . import data, failover, page, patterns, timeline
from .audits import Evidence
from .lab import Lab
from .logs import log_time_ns, this_year
from .scenario import Record

def steps_of(e: Evidence, record: Record) -> List[Tuple[Optional[float], str]]:
    """The steps from the failure to the victim back online, in ms after the
    failure: the cluster's own log times (wall clock) beside the lab's
    (monotonic), both taken from the failure's instant."""
    year = this_year()
    start_wall = record.start_wall_ns
    pacemaker = e.logged.merged_logs[1]
    wall, mono = record.ms_after_wall, record.ms_of

    steps: List[Tuple[Optional[float], str]] = [(0.0, f"the failure: {record.injected}")]
    if not record.detected:
        # Asked for, not detected: what the membership did came after.
        steps[0] = (0.0, f"the request: {record.injected}")
    resources = e.written.played
    # The same moments as the waits' table (the scheduler runs for other
    # causes too, a monitor's result: its transition after the membership).
    seen = [e.logged.moments[victim] for victim in record.victims]
    first = seen[0] if seen else failover.Moments()
    steps.append((wall(first.lost_ns), "corosync: the token is lost"))
    steps.append((wall(first.formed_ns), "corosync: the new membership"))
    steps.append((wall(first.transition_ns), "the scheduler's transition"))
    for victim, found in zip(record.victims, seen):
        steps.append((wall(found.asked_ns), f"the fencer is asked to fence {victim}"))
        if victim in record.reset_by:
            steps.append((mono(f"off:{victim}"), f"{victim} {record.reset_by[victim]}: its "
                          "last process gone"))
        else:
            steps.append((mono(f"off:{victim}"), f"OFF:{victim} at the device"))
            steps.append((mono(f"powered-off:{victim}"), f"{victim}'s last process gone"))
        steps.append((wall(found.confirmed_ns), f"the fencing of {victim} confirmed"))
        steps.append((mono(f"online:{victim}"), f"{victim} back online"))
    # Wherever it started: after a harm the lab never learnt where. Of a
    # configuration of theirs, each primitive that started again.
    # A victim back before the scheduler placed the lease logs its start.
    starts = pacemaker + (e.logged.pacemaker.get(record.moved_to, [])
                          if record.moved_to in record.victims else [])
    for resource in resources:
        started = next((match for match in map(patterns.PCMK_RESOURCE_STARTED.search, starts)
                        if match and match.group(1).split(":")[0] == resource
                        and (log_time_ns(match.string, year) or 0) >= start_wall), None)
        if started is None and e.config.theirs:
            continue
        steps.append((wall(log_time_ns(started.string, year)) if started else None,
                      f"{'the lease' if not e.config.theirs else resource} started on "
                      f"{started.group(2) if started else 'a survivor'}"))
    steps.extend((mono(key), text) for key, text in record.labels.items())
    for moment, node, vote in e.logged.arbiter_votes:
        steps.append((wall(moment), f"the arbiter: {vote} to {node} (its log, whole seconds)"))
    return steps


def waits(lab: Lab, record: Record, e: Evidence) -> failover.Breakdown:
    """Where the time of the first victim's failover went."""
    victim = record.victims[0]
    corosync, pacemaker = e.logged.merged_logs
    mono = record.ms_of
    failure = failover.Failure(pacemaker, corosync, record.start_wall_ns, this_year(), victim,
                               e.written.played,
                               record.dc in record.victims)
    settings = failover.Settings(lab.membership, len(lab.names), lab.transition_delay,
                                 *lab.self_fencing_governs())
    return failover.breakdown(
        failure, settings,
        {"off": mono(f"off:{victim}"), "powered-off": mono(f"powered-off:{victim}")},
        e.logged.moments[victim])


def print_scenario(lab: Lab, record: Record, e: Evidence,
                   steps: List[Tuple[Optional[float], str]], say: Callable[[str], None]) -> None:
    """The scenario's timeline (`steps`, steps_of's) and where its time went."""
    if not record.victims:
        return
    say("    timeline (ms after the failure; the lab's own times and the cluster's logs):")
    # In the order they happened; a step not seen last.
    for ms, text in sorted(steps, key=lambda step: (step[0] is None, step[0] or 0)):
        shown = f"{ms:8.0f}" if ms is not None else "       -"
        say(f"      {shown}  {text}")
    if "repaired" in record.times:
        repaired = dict((text, ms) for ms, text in steps)
        held = repaired.get(record.labels["repaired"])
        started = next((ms for ms, text in steps if text.startswith("the lease started")), None)
        if held is not None:
            say(f"    recovery was held {held:.0f} ms; from the repair to the lease started: "
                + (f"{started - held:.0f} ms" if started is not None else "-"))
    if not record.detected:
        return
    found = waits(lab, record, e)
    say(f"    where the time went (ms, each wait from the one before; what governs it):")
    width = max(len(step.what) for step in found.steps if not step.part)
    for step in found.steps:
        shown = f"{step.ms:8.0f}" if step.ms is not None else "       -"
        if step.part:
            # Within the step above: its own line, indented under it.
            say(f"                of it, {shown.strip()} ms: {step.what}; {step.governs}")
            continue
        say(f"      {shown}  {step.what:<{width}}  {step.governs}")
    say(f"    the floor of this run's settings: a new membership at {found.floor_ms} ms at the "
        f"earliest ({found.floor_text})")
    off = record.times.get(f"off:{record.victims[0]}")
    if off is not None:
        taken = record.ms_after(off)
        say(f"    OFF came {taken:.0f} ms after the failure, {taken - found.floor_ms:.0f} ms above "
            f"that floor; the controller's waits for pending CIB updates: {found.retries} "
            f"({found.retries_ms:.0f} ms)")


def power_latencies(lab: Lab) -> List[float]:
    return [(e.done_ns - e.asked_ns) / 1e6 for e in lab.events_since(0) if e.kind == "off"]


def print_summary(lab: Lab, records: List[Record], chosen, say: Callable[[str], None]) -> None:
    say("")
    count = len(lab.names)
    say(f"Timings on {count} node{'s' * (count != 1)} (ms from the failure; bring-up from the start):")
    row = "  {:<10} {:<8} {:>9} {:>11} {:>9} {:>9} {:>9}"
    say(row.format("scenario", "victim", "OFF", "power off", "ON", "moved", "online"))
    if lab.bring_up:
        say(f"  bring-up   -        quorum {lab.bring_up['quorum']:.0f}, online "
            f"{lab.bring_up['online']:.0f}, started {lab.bring_up['started']:.0f}")
    for record in records:
        if not record.victims:
            continue
        victim = record.victims[0]
        def at(key: str) -> str:
            moment = record.ms_of(key)
            return "-" if moment is None else f"{moment:.0f}"
        say(row.format(record.name, victim, at(f"off:{victim}"), at(f"powered-off:{victim}"),
                       at(f"on:{victim}"), at("moved"), at(f"online:{victim}")))
    memory = lab.memory_kib()
    if memory:
        values = sorted(memory.values())
        say(f"Memory per node (PSS of its processes): median {statistics.median(values) / 1024:.1f} MiB, "
            f"maximum {values[-1] / 1024:.1f} MiB")
    times = os.times()
    say(f"The lab's CPU time: {times.user + times.system:.1f} s of its own, "
        f"{times.children_user + times.children_system:.1f} s in the commands it ran")
    latencies = power_latencies(lab)
    if latencies:
        say(f"Power-off, from the OFF line read to the node's last process gone: median "
            f"{statistics.median(latencies):.1f} ms, maximum {max(latencies):.1f} ms "
            f"over {len(latencies)}")


def print_repeats(lab: Lab, records: List[Record], say: Callable[[str], None]) -> None:
    """Per scenario: how each run ended (who lost power, the DC or not), and
    the distribution of failure to OFF at the device."""
    say("")
    say("Outcomes of the repeats:")
    for name in dict.fromkeys(record.name for record in records):
        runs = [record for record in records if record.name == name]
        outcomes: Dict[str, int] = {}
        offs: List[float] = []
        for record in runs:
            lost = sorted({e.node for e in lab.power_events_between(record)})
            if not lost:
                outcome = "nobody lost power"
            elif len(lost) == 1:
                outcome = "one node lost power" + (
                    " (the DC)" if lost[0] == record.dc else " (not the DC)")
            else:
                outcome = ("both nodes lost power" if len(lost) == 2 == len(lab.names)
                           else f"{len(lost)} nodes lost power")
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            victim = record.victims[0] if record.victims else None
            moment = record.ms_of(f"off:{victim}")
            if moment is not None:
                offs.append(moment)
        say(f"  {name}, {len(runs)} runs: " + "; ".join(f"{count} x {outcome}"
                                                     for outcome, count in outcomes.items()))
        if offs:
            say(f"    failure to OFF: min {min(offs):.0f}, median {statistics.median(offs):.0f}, "
                f"max {max(offs):.0f} ms")


# -- the HTML report --

def quorum_changes(lines: List[str], year: int) -> List[Tuple[int, str]]:
    """A node's own corosync on its quorum, from its log: (wall ns, change)
    with the changes of timeline.node_states."""
    found = []
    for line in lines:
        for pattern, change in ((patterns.COROSYNC_QUORATE, "quorate"),
                                (patterns.COROSYNC_NOT_QUORATE, "not-quorate"),
                                (patterns.COROSYNC_QUORUM_UP, "quorum-up")):
            if pattern.search(line):
                moment = log_time_ns(line, year)
                if moment is not None:
                    found.append((moment, change))
                break
    return found


def fencer_marks(lines: List[str], year: int) -> List[Tuple[int, str, bool]]:
    """What the fencers logged: (wall ns, what, whether to label it)."""
    found = []
    for line in lines:
        text, strong = None, True
        match = patterns.PCMK_FENCE_QUERY.search(line)
        if match:
            text = f"asked to fence {match.group(2)}"
        match = match or patterns.PCMK_FENCE_OK.search(line)
        if text is None and match:
            text = f"{match.group(2)} fenced"
        run = None if match else patterns.PCMK_AGENT_RUN.search(line)
        if run and run.group(4) != "0":
            text, strong = f"the agent failed ({run.group(1)} of {run.group(2)})", False
        moment = log_time_ns(line, year) if text else None
        if moment is not None:
            found.append((moment, text, strong))
    # Several nodes log the same step: once is enough.
    seen, unique = set(), []
    for moment, text, strong in sorted(found):
        key = (text, moment // 100_000_000)
        if key not in seen:
            seen.add(key)
            unique.append((moment, text, strong))
    return unique


def timeline_of(e: Evidence, record: Record, steps: List[Tuple[Optional[float], str]],
                end_mono_ns: int) -> "timeline.Timeline":
    year = this_year()

    from_mono, from_wall = record.ms_after, record.ms_after_wall

    # From a little before the failure to a little after the run's end.
    begin, end = -2000.0, from_mono(end_mono_ns) + 1000
    messages = [m for m in e.host.messages if m.mono_ns <= end_mono_ns]
    holdings = e.written.ledger.ordered()
    lanes = []
    for name in e.run.names:
        changes = [(from_mono(event.done_ns), event.kind) for event in e.host.power
                   if event.node == name]
        changes += [(from_wall(ns), change)
                    for ns, change in quorum_changes(e.logged.corosync.get(name, []), year)]
        struck = [(from_mono(ns), what, dead) for ns, node, what, dead in e.run.struck
                  if node == name]
        changes += [(at, "failed") for at, _, dead in struck if dead]
        held = [timeline.Span(from_mono(h.first.mono_ns), from_mono(h.last.mono_ns), h.resource)
                for h in holdings if h.node == name]
        marks = [timeline.Mark(from_mono(m.mono_ns), m.text.strip(), True)
                 for m in messages if m.switch is not None and name in m.nodes]
        marks += [timeline.Mark(at, what, True) for at, what, _ in struck]
        lanes.append(timeline.Lane(name, timeline.node_states(changes, begin, end),
                                   timeline.clip(held, begin, end), marks))
    device = [timeline.Mark(from_mono(m.mono_ns), m.text.strip(), m.switch is not None)
              for m in messages]
    pacemaker = [line for name in e.run.names for line in e.logged.pacemaker.get(name, [])]
    fencer = [timeline.Mark(from_wall(ns), text, strong)
              for ns, text, strong in fencer_marks(pacemaker, year)
              if begin <= from_wall(ns) <= end]
    # A lane for each resource: the lab's lease, or each primitive of theirs.
    holders: Dict[str, List[timeline.Span]] = {
        resource: [] for resource in e.written.played}
    for h in holdings:
        holders.setdefault(h.resource, []).append(
            timeline.Span(from_mono(h.first.mono_ns), from_mono(h.last.mono_ns), h.node))
    both: Dict[str, List[timeline.Span]] = {}
    for one, other, start, stop in data.overlaps(holdings):
        both.setdefault(one.resource, []).append(
            timeline.Span(from_mono(start), from_mono(stop), f"{one.node} and {other.node}"))
    victims = ", ".join(record.victims) or "nobody"
    arbiter = None
    if e.logged.arbiter_votes or e.config.arbiter:
        arbiter = [timeline.Mark(from_wall(ns), f"{vote} to {node}", True)
                   for ns, node, vote in e.logged.arbiter_votes if begin <= from_wall(ns) <= end]
    return timeline.Timeline(
        title=f"{record.name} (run {record.run}; powered off: {victims})", begin=begin, end=end,
        nodes=lanes, device=device, fencer=fencer,
        holders={r: timeline.clip(spans, begin, end) for r, spans in holders.items()},
        overlaps={r: timeline.clip(spans, begin, end) for r, spans in both.items()},
        steps=steps, checks=list(record.checks), arbiter=arbiter)


def write_report(fd: int, title: str, settings: str, bring_up, lines, records,
                 unfinished: str = "") -> None:
    """The page, written whole to `fd`; `unfinished` says why the run ended
    before its scenarios did."""
    text = page.render(title, settings, bring_up, lines,
                       [(f"{r.name} (run {r.run})", r.audits) for r in records], unfinished)
    data = text.encode()
    while data:
        data = data[os.write(fd, data):]
