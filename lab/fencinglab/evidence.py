"""The evidence of one run of a scenario, gathered once from what the lab
did not write (the nodes' writes, the host's view of their processes, the
device's messages as the strip judged them, every node's fence history and
the fencers' logs), for the audits."""

import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from . import audits, cluster, failover, patterns
from .audits import Evidence
from .lab import Lab
from .layout import CIB, DISKS, LOGS, QNETD_LOG, corosync_log, pacemaker_log
from .logs import (arbiter_votes, bad_news, first_after, log_time_ns, read_lines,
                   split_recoveries, stamp_error_ns, this_year)
from .scenario import Record


def kept_files(lab: Lab) -> List[Path]:
    """Every trace and log the lab keeps, and the configuration it wrote."""
    return [*(d.trace_path for d in lab.devices.values()), *LOGS.glob("*.log"),
            *DISKS.glob("*/*.log"), *DISKS.glob("*/var-log-pacemaker/*.log"),
            *DISKS.glob("*/var-lib-pacemaker/cib/cib.xml"), CIB]


def placement(lab: Lab, survivor: str) -> Tuple[Optional[Dict], bool]:
    """The scheduler's own allocation scores, as the survivor's scheduler
    computes them from the live cluster (None when they cannot be read),
    and whether it has nothing left to do."""
    node = lab.nodes[survivor]
    if not node.powered:
        return None, False
    status, out, _ = node.run(["crm_simulate", "--live-check", "--show-scores"], timeout=60)
    scores = cluster.parse_scores(out) if status == 0 else None
    settled = node.run(["crm_resource", "--wait", "--timeout=20s"], timeout=30)[0] == 0
    return scores, settled


def gather(lab: Lab, record: Record, state) -> Evidence:
    """The evidence of `record`'s run; `state` is the cluster as its
    survivor sees it afterwards, or None. The writes first: their moment is
    the audit's."""
    written = _written(lab)
    judged_mono_ns = time.monotonic_ns()
    year, stamp_error = this_year(), stamp_error_ns()
    pacemaker = {name: read_lines(pacemaker_log(name)) for name in lab.names}
    corosync = {name: read_lines(corosync_log(name)) for name in lab.names}
    events = lab.events_since(record.power_mark)
    if record.power_end is not None:
        events = events[:record.power_end - record.power_mark]
    scores, settled = (placement(lab, record.survivor) if lab.configuration.theirs
                       else (None, False))
    return Evidence(
        run=_run(record, judged_mono_ns, lab.names),
        host=_host(lab, record, events),
        written=written,
        fencing=_fencing(lab, record, pacemaker, events, year, stamp_error),
        logged=_logged(lab, record, pacemaker, corosync, events, year, stamp_error),
        kept=_kept(lab, pacemaker),
        config=audits.Configured(theirs=lab.configuration.theirs, rules=lab.configuration.rules,
                                 feeds=lab.configuration.feeds, arbiter=lab.arbiter is not None,
                                 watchdog_timeout_ms=lab.watchdog_timeout_ms()),
        after=audits.Afterwards(state=state, scores=scores, settled=settled))


def _written(lab: Lab) -> audits.Written:
    writes, _ = lab.data.snapshot()
    return audits.Written(writes=writes, ledger=lab.data.ledger_copy(),
                          data_error=lab.data.error, strange_lines=list(lab.data.strange),
                          played=lab.played())


def _run(record: Record, judged_mono_ns: int, names: List[str]) -> audits.Run:
    return audits.Run(
        start_mono_ns=record.start_mono_ns, start_wall_ns=record.start_wall_ns,
        victims=list(record.victims), isolated=list(record.isolated), survivor=record.survivor,
        names=list(names), lease_on_victim=record.lease_on_victim,
        isolated_until_ns=record.isolated_until_wall_ns,
        started_at_failure=record.started_at_failure, judged_mono_ns=judged_mono_ns,
        struck=list(record.struck), lost_during=record.lost_during,
        elected_at=record.elected_at)


def _host(lab: Lab, record: Record, events) -> audits.HostView:
    return audits.HostView(
        offs=lab.offs(record.trace_mark, done_only=False, since_ns=record.start_mono_ns),
        resets=[off.node for off in lab.resets(record.start_mono_ns)],
        switches=[(m.switch.kind, node) for m in lab.board.switches(record.trace_mark)
                  for node in m.nodes],
        gone=[e.node for e in events if e.kind == "off"],
        power_failures=list(lab.power_failures), unpowered=lab.left_unpowered(),
        boots_cut=lab.boots_cut(), messages=lab.board.since(record.trace_mark),
        power=lab.events_since(0))


def _fencing(lab: Lab, record: Record, pacemaker: Dict[str, Optional[List[str]]], events,
             year: int, stamp_error: int) -> audits.Fencing:
    """The fence histories, and from each node's own log the fencing it
    asked for, the confirmations of each victim's, and what each DC
    initiated since the failure."""
    histories = lab.histories()
    seen: Dict[object, None] = {}
    for history in [*histories.values(), record.fencing_seen]:
        for event in record.new_fencing(history or []):
            seen.setdefault(event)
    confirmed: Dict[str, Optional[int]] = {}
    for victim in record.victims:
        moments = [first_after(lines, patterns.PCMK_FENCE_OK, record.start_wall_ns, year,
                               lambda m, v=victim: m.group(2) == v)
                   for lines in pacemaker.values() if lines]
        moments = [m for m in moments if m is not None]
        confirmed[victim] = min(moments) if moments else None
    # What each node asked of its own fencer since the failure, before it
    # was powered off, from its own log: its history goes with its power.
    # Cut off, it must have asked for nothing.
    asked, asked_for = [], []
    for name in lab.names:
        gone = next((e.done_wall_ns for e in events if e.node == name and e.kind == "off"), None)
        for line in pacemaker.get(name) or []:
            match = patterns.PCMK_FENCE_QUERY.search(line)
            moment = log_time_ns(line, year) if match else None
            if (moment is None or moment < record.start_wall_ns
                    or gone is not None and moment >= gone):
                continue
            asked_for.append((name, match.group(2)))
            if name in record.isolated and (record.isolated_until_wall_ns is None
                                            or moment < record.isolated_until_wall_ns):
                asked.append((name, match.group(2)))
    # What each DC decided to start or promote since the failure.
    initiated = []
    for name in lab.names:
        for line in pacemaker.get(name) or []:
            match = patterns.PCMK_INITIATING.search(line)
            moment = log_time_ns(line, year) if match else None
            if moment is not None and moment + stamp_error >= record.start_wall_ns:
                initiated.append((moment, name, match.group(1), match.group(2), match.group(3)))
    return audits.Fencing(histories=histories, new_fencing=list(seen),
                          confirmed_wall_ns=confirmed, asked_by_isolated=asked,
                          asked_for=asked_for, initiated=sorted(initiated),
                          stamp_error_ns=stamp_error)


def _logged(lab: Lab, record: Record, pacemaker: Dict[str, Optional[List[str]]],
            corosync: Dict[str, Optional[List[str]]], events, year: int,
            stamp_error: int) -> audits.Logged:
    """The logs, their bad news since the failure (but for a node whose
    stack the scenario killed, until its next boot), and each victim's
    moments in the survivors' logs."""
    news: Optional[list] = []
    for name in lab.names:
        quiet = []
        for mono, node, _, dead in record.struck:
            if node == name and dead:
                # (a log line's stamp may read early)
                wall = record.start_wall_ns + mono - record.start_mono_ns - stamp_error
                boot = next((e.done_wall_ns for e in events
                             if e.node == name and e.kind == "on" and e.done_ns > mono), None)
                quiet.append((wall, boot))
        for lines in (pacemaker[name], corosync[name]):
            if lines is None:
                news = None
                break
            if news is not None:
                news.extend((name, line)
                            for line in bad_news(lines, year, record.start_wall_ns, quiet))
    merged = survivors_logs(record, pacemaker, corosync, year)
    resources = lab.played()
    moments = {victim: failover.moments(merged[1], merged[0], record.start_wall_ns, year, victim,
                                        resources, record.detected)
               for victim in record.victims}
    names = dict(zip(lab.configuration.node_ids, lab.names))
    votes = [(moment, names.get(node, str(node)), vote) for moment, node, vote in
             arbiter_votes(read_lines(QNETD_LOG) or [], year, record.start_wall_ns)
             ] if lab.arbiter is not None else []
    recoveries: List[Tuple[str, str]] = []
    if news is not None and record.recoveries_are_cost:
        news, recoveries = split_recoveries(news)
    return audits.Logged(pacemaker={name: lines or [] for name, lines in pacemaker.items()},
                         corosync={name: lines or [] for name, lines in corosync.items()},
                         bad_news=news, merged_logs=merged, moments=moments,
                         arbiter_votes=votes, recoveries=recoveries)


def _kept(lab: Lab, pacemaker: Dict[str, Optional[List[str]]]) -> audits.Kept:
    """The device's error output, and every file the lab keeps that holds a
    secret (a log that cannot be read is no evidence)."""
    unreadable = [str(pacemaker_log(name)) for name, lines in pacemaker.items() if lines is None]
    found = []
    secrets = [s.encode() for s in (*lab.passwords.values(), *lab.configuration.secrets)]
    for path in kept_files(lab):
        try:
            text = Path(path).read_bytes()
        except FileNotFoundError:
            continue  # a node's configuration that was never written
        except OSError:
            unreadable.append(str(path))
            continue
        if any(secret in text for secret in secrets):
            found.append(str(path))
    errors = [d.errors() for d in lab.devices.values()]
    return audits.Kept(device_errors=None if None in errors else "".join(errors),
                       password_found_in=found, unreadable=unreadable)


def survivors_logs(record: Record, pacemaker: Dict[str, Optional[List[str]]],
                   corosync: Dict[str, Optional[List[str]]],
                   year: int) -> Tuple[List[str], List[str]]:
    """The survivors' corosync and Pacemaker logs, each merged earliest
    first: not every survivor logs every step (the scheduler and the
    fencer's request are the DC's, the lost token not always everyone's)."""
    survivors = [name for name in pacemaker if name not in record.victims]

    def merged(logs: Dict[str, Optional[List[str]]]) -> List[str]:
        return sorted((line for name in survivors for line in logs.get(name) or []),
                      key=lambda line: log_time_ns(line, year) or 0)
    return merged(corosync), merged(pacemaker)


class Memberships:
    """Every membership any node's corosync has logged: its ring id and
    time (wall ns), read on from where the last look ended."""

    def __init__(self, lab: Lab) -> None:
        self.names = list(lab.names)
        self.read = {name: 0 for name in self.names}  # bytes of each log read
        self.found: List[Tuple[str, int]] = []
        self.year = this_year()

    def look(self) -> Optional[List[Tuple[str, int]]]:
        """All so far; None when a node's log cannot be read (a node's that
        was never written has none)."""
        for name in self.names:
            try:
                with open(corosync_log(name), "rb") as log:
                    log.seek(self.read[name])
                    chunk = log.read()
            except FileNotFoundError:
                continue
            except OSError:
                return None
            whole = chunk[:chunk.rfind(b"\n") + 1]  # a line still being written waits
            self.read[name] += len(whole)
            for line in whole.decode(errors="replace").splitlines():
                match = patterns.COROSYNC_MEMBERSHIP.search(line)
                moment = log_time_ns(line, self.year) if match else None
                if moment is not None:
                    self.found.append((match.group(1), moment))
        return list(self.found)


def unwanted(lab: Lab, records: List[Record], since_wall_ns: int, seen: Memberships):
    """The memberships and fencing that no scenario caused, from every
    node's corosync log and a fence history; None when a log or every
    history cannot be read."""
    state = lab.any_state()
    found = seen.look()
    if state is None or found is None:
        return None
    windows = [(r.start_wall_ns, r.end_wall_ns or time.time_ns(),
                [*r.victims, *r.fenced_on_purpose, *(node for _, node, _, _ in r.struck)])
               for r in records]
    return audits.unwanted(found, state.fencing, windows, since_wall_ns)
