"""The lab's inside: python3 -m fencinglab, run by lab/fencing-lab in the
namespaces it made, and nowhere else."""

import os
import random
import re
import sys
import time
from collections import Counter
from typing import Dict

from . import (audits, cluster, corosync, evidence, exchange, options, report, sbd, scenarios,
               shell, unsafe)
from .text import shown
from .layout import LEASE
from .lab import Broken, Lab, own_configuration
from .scenario import Checks

UP_S = 120
# Kept from the time limit for the summary, the report and the tear-down.
FINISH_S = 10
# Before the last audit: nothing new (a membership, a power change, a
# scenario's end) for the detection floor and this margin, within this bound.
QUIET_MS = 2000
QUIET_S = 120


def resources_of(lab: Lab) -> dict:
    """Each resource to watch at bring-up, and what to call it."""
    if not lab.configuration.theirs and lab.self_fencing == sbd.DISK:
        return {sbd.DEVICE_ID: "the poison pill's fence device", LEASE: "the lease"}
    if not lab.configuration.theirs and lab.self_fencing:
        return {LEASE: "the lease"}
    if not lab.configuration.theirs and lab.configuration.devices[0].id == "device":
        return {"device": "the fence device", LEASE: "the lease"}
    named = {strip.id: f"fence device {strip.id}" for strip in lab.configuration.devices}
    named.update((pill, f"fence device {pill} (sbd's)") for pill in lab.configuration.pills)
    named.update((primitive, primitive if lab.configuration.theirs else f"the {primitive}")
                 for primitive in lab.configuration.rules)
    return named


def where_launched() -> bool:
    """Under the launcher's first process, in PID, mount and network
    namespaces all other than those its marker names."""
    words = os.environ.get("LAB_INSIDE", "").split()
    if os.getppid() != 1 or len(words) != 3:
        return False
    for kind, named in zip(("pid", "mnt", "net"), words):
        if not re.fullmatch(rf"{kind}:\[[0-9]+\]", named):
            return False
        try:
            if os.readlink(f"/proc/self/ns/{kind}") == named:
                return False
        except OSError:
            return False
    return True


class Output:
    """Standard output that may fail (a full disk, /dev/full) or be closed:
    given up at its first failure, which the launcher is told of (and says
    once); the run goes on."""

    def __init__(self, stream) -> None:
        self.stream = stream
        self.lost = False
        if stream is None:  # started with it closed
            self._lose()

    def write(self, text: str) -> int:
        if not self.lost:
            try:
                self.stream.write(text)
            except OSError:
                self._lose()
        return len(text)

    def flush(self) -> None:
        if not self.lost:
            try:
                self.stream.flush()
            except OSError:
                self._lose()

    def _lose(self) -> None:
        self.lost = True
        # What is still buffered goes nowhere, at exit too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        try:
            exchange.tell(exchange.OUTPUT_LOST)
        except OSError:
            pass


def say(text: str) -> None:
    print(text, flush=True)


# How often bring-up asks the scheduler whether a fence device that has not
# started can run anywhere
NOWHERE_EVERY_S = 2


def bring_up(lab: Lab, checks: Checks) -> bool:
    started = time.monotonic()
    count = len(lab.names)
    bridges = "a bridge" if len(lab.links) == 1 else f"{len(lab.links)} bridges (one per link)"
    what = "sbd's shared disk" if lab.shared else "" if lab.self_fencing else "the device server"
    say(f"Bringing the lab up: {what + ', ' if what else ''}{bridges} and {count} "
        f"node{'s' * (count != 1)}")
    try:
        lab.set_up()
    except (OSError, RuntimeError) as error:
        exchange.tell(exchange.CANNOT_RUN)
        print(f"fencing-lab cannot run here: {error}", file=sys.stderr)
        raise SystemExit(77)
    lab.start_device()
    lab.create_nodes()
    for node in lab.nodes.values():
        node.boot()
    first = lab.names[0]

    def healthy() -> None:
        cause = lab.broken()
        if cause is not None:
            raise Broken(cause)

    def all_quorate() -> bool:
        healthy()
        return all(lab.quorate(n) for n in lab.names)

    def all_online() -> bool:
        healthy()
        state = lab.state(first)
        return state is not None and state.joined() == sorted(lab.names)

    refusals = []  # the fencer's failed checks of the device, in a row
    # Fence devices the cluster lets run nowhere, and why: seen so twice in
    # a row (the first look may come as the nodes' join goes round); when
    # that was last asked
    unrunnable: Dict[str, str] = {}
    suspect: Dict[str, str] = {}
    asked = [0.0]

    def started_resources() -> bool:
        # Started is what the cluster reports of a start that succeeded; a
        # failed one ends the run at once.
        healthy()
        state = lab.state(first)
        if state is None:
            return False
        trouble = cluster.start_trouble(state, resources_of(lab))
        if trouble is not None:
            raise Broken(trouble)
        devices = [strip.id for strip in lab.configuration.devices if strip.id not in unrunnable]
        # Started, not starting: the start has succeeded.
        waiting = [d for d in devices if not state.started_on(d)]
        if waiting:
            # A device the configuration keeps from every node never starts:
            # the cluster's scheduler says so, and why.
            if time.monotonic() - asked[0] >= NOWHERE_EVERY_S:
                asked[0] = time.monotonic()
                seen = lab.nowhere(first, state, waiting)
                for device, why in seen.items():
                    if suspect.get(device) == why:
                        unrunnable[device] = why
                        say(f"    fence device {device} can run nowhere: {why}; nothing is "
                            "fenced through it")
                suspect.clear()
                suspect.update((d, why) for d, why in seen.items() if d not in unrunnable)
                if len(unrunnable) == len(lab.configuration.devices):
                    raise Broken("no fence device can run: " + "; ".join(
                        f"{device} is {why}" for device, why in unrunnable.items()))
            return False
        if lab.placed and len(state.started_on(lab.placed)) != 1:
            return False
        if lab.configuration.theirs and lab.settled(first) is None:
            return False  # theirs start as their constraints say
        # A fence device's start only registers it: the fencer's own check
        # of it, through the agent, tells that it can fence. Three failures
        # in a row, not one, are its answer: the first look may come as the
        # registration is still going round.
        for device in devices:
            node = state.started_on(device)[0]
            status, out, err = lab.nodes[node].run(
                ["stonith_admin", "--query", device, "--timeout", "30"], timeout=60)
            if status == 0:
                continue
            said = " ".join((err or out).split())[:200]
            refusals.append(f"status {status}{': ' + said if said else ''}")
            if len(refusals) >= 3:
                raise Broken(f"the fence device {device} fails its check by the fencer on "
                             f"{node} ({refusals[-1]})")
            return False
        return True
    ok = checks.wait(all_quorate, UP_S, "every node is quorate")
    quorum_ms = (time.monotonic() - started) * 1000
    ok = ok and checks.wait(all_online, UP_S, f"every node is online ({count})")
    online_ms = (time.monotonic() - started) * 1000
    ok = ok and checks.wait(started_resources, UP_S,
                            "the fence device and the lease are started, and the device answers"
                            if not lab.configuration.theirs else
                            "their resources are started as their configuration says, and "
                            "every fence device answers")
    up_ms = (time.monotonic() - started) * 1000
    say(f"    up in {up_ms:.0f} ms (quorum at {quorum_ms:.0f} ms, all online at {online_ms:.0f} ms)")
    lab.bring_up.update(quorum=quorum_ms, online=online_ms, started=up_ms)
    if ok:
        lab.read_totem()
        if lab.totem:
            say("    corosync runs with " + ", ".join(
                f"{name} {lab.totem[name]} ms" for name in ("token", "consensus")
                if name in lab.totem) + " (corosync-cmapctl)")
    return ok


def hold(lab: Lab) -> None:
    say("")
    say("The lab holds until SIGINT (Ctrl-C), SIGTERM or SIGHUP. To look around:")
    say(f"  enter the lab:      nsenter -t {os.environ.get('LAB_HOST_PID', '?')} -a")
    for name in lab.names:
        node = lab.nodes[name]
        say(f"  then enter {name}:   nsenter -t {node.init_pid} -a   (crm_mon -1 there)")
    for device in lab.devices.values():
        say(f"  the trace of {device.ident}: {device.trace_path} (inside the lab)")
    exchange.tell(exchange.HOLDING)
    while True:
        time.sleep(3600)


def main() -> int:
    sys.stdout = Output(sys.stdout)
    if not where_launched():
        print("fencing-lab: its inside runs only in the namespaces its launcher makes; "
              "nothing was started", file=sys.stderr)
        return 2
    try:
        chosen = options.parse(sys.argv[1:], dict(os.environ), scenarios.ALL,
                               scenarios.DEFAULT, random.SystemRandom().randrange(2**32))
    except options.Refused as refused:
        print(f"fencing-lab: {shown(str(refused))}", file=sys.stderr)
        return 2
    profile = cluster.PROFILES[chosen.profile]
    theirs = chosen.corosync_config
    configuration = chosen.configuration or own_configuration(
        theirs.names if theirs else [f"node{n}" for n in range(1, chosen.nodes + 1)],
        chosen.unsafe, chosen.topology, profile,
        [n.nodeid for n in theirs.nodes] if theirs else None,
        chosen.self_fencing, chosen.sbd_settings)
    lab = Lab(configuration, os.environ["BUILD"], chosen.token_ms, chosen.boot_ms, chosen.unsafe,
              profile, chosen.switch_delays, theirs, chosen.qdevice, chosen.self_fencing,
              chosen.sbd_settings)
    lab.network = {"degrade_s": chosen.degrade_s, "loss_percent": chosen.loss_percent,
                   "flap_ms": chosen.flap_ms}
    checks = Checks(say)
    if chosen.topology:
        say("A fencing topology: level 1, two power supplies (psu1 and psu2, both to be off); "
            "level 2, a strip that powers the node alone (strip)")
    if configuration.theirs:
        say(f"Their configuration ({chosen.cib_file}): {configuration.kept}. The lab's writer plays "
            "every primitive, and a device of the lab's each fence device"
            + (" but sbd's, whose own agent writes the pill on the lab's disk"
               if configuration.pills else "") + ":")
        for note in configuration.notes:
            say(f"  {shown(note)}")
    if theirs:
        for line in corosync.said(theirs, chosen.corosync_file, profile.coefficient_ms,
                                  lab.corosync_notes):
            say(line)
    if chosen.qdevice:
        say(f"A quorum arbiter: corosync-qnetd at {lab.arbiter.address}, a host of its own on the "
            f"bridge, algorithm {lab.arbiter_settings['algorithm']}, tie_breaker "
            f"{lab.arbiter_settings['tie_breaker']}, corosync-qdevice on every node (--qdevice)")
    if chosen.self_fencing:
        settings = lab.sbd_settings
        watchdog = sbd.watchdog_s(settings)
        how = (f"--self-fencing {chosen.self_fencing}" if not configuration.theirs
               else "their configuration's")
        say(f"Self-fencing ({how}): sbd on every node, from its "
            f"package unpacked in {sbd.CACHE}, each node's watchdog the lab's ("
            f"timeout {watchdog} s); "
            + (f"a poison pill on a shared disk (a loop device per node over one file), "
               f"written by stonith:external/sbd, msgwait {watchdog * sbd.MSGWAIT_FACTOR} s, "
               f"stonith-timeout {configuration.options.get('stonith-timeout')}"
               if chosen.self_fencing == sbd.DISK else
               f"no disk, stonith-watchdog-timeout "
               f"{configuration.options.get('stonith-watchdog-timeout')}, no fence device")
            + "; sbd's settings"
            + (f" (theirs, --sbd {shown(chosen.sbd_file)})" if chosen.sbd_file else "")
            + ": " + " ".join(shown(f"{k}={v}") for k, v in sorted(settings.items())))
        for note in chosen.sbd_notes:
            say(f"  {shown(note)}")
        if chosen.self_fencing == sbd.DISK and configuration.theirs:
            say(f"  the shared disk's header: watchdog {watchdog} s, msgwait "
                f"{watchdog * sbd.MSGWAIT_FACTOR} s, from SBD_WATCHDOG_TIMEOUT (their disk's "
                "own is on their disk: sbd -d DEVICE dump shows it)")
        msgwait = watchdog * sbd.MSGWAIT_FACTOR
        if (settings.get("SBD_DELAY_START") in ("no", "0", "false")
                and chosen.self_fencing == sbd.DISK and chosen.boot_ms < msgwait * 1000):
            say(f"  SBD_DELAY_START={settings['SBD_DELAY_START']} with a boot of "
                f"{chosen.boot_ms} ms, shorter than msgwait {msgwait} s: a node reset by its "
                "pill may rejoin before its fencing is confirmed, and Pacemaker then stops "
                "itself there (a machine's boot is longer: LAB_BOOT_MS)")
    if chosen.switch_delays:
        say("A slow switch: each OFF and ON is held before the outlet acts and the device "
            "answers, "
            + ", ".join(f"{ms} ms by " + (shown(device) if device else "every device"
                                           if len(chosen.switch_delays) == 1
                                           else "every other device")
                        for device, ms in sorted(chosen.switch_delays.items(), reverse=True))
            + " (--switch-delay)")
    if chosen.unsafe:
        say(f"WARNING: --unsafe {chosen.unsafe}: fencing is broken on purpose "
            f"({unsafe.KINDS[chosen.unsafe]}); this run must end in FAIL")
    for name in chosen.scenarios:
        if scenarios.ALL[name].shows_fault:
            say(f"NOTE: {name} shows a fault of the cluster's own; where the cluster has it, "
                "this run ends in FAIL")
    rng = random.Random(chosen.seed)
    settings = (f"seed {chosen.seed} (--seed {chosen.seed} repeats the choices), "
                f"corosync token {lab.membership.token_ms} ms"
                + (" (theirs)" if theirs else "") + f", boot delay {chosen.boot_ms} ms, "
                f"profile {profile.name} ({profile.summary})")
    say(settings)
    settings = f"{chosen.nodes} node{'s' * (chosen.nodes != 1)}, {settings}"
    if chosen.unsafe:
        settings += f"; UNSAFE: {chosen.unsafe}"
    shell.deadline = time.monotonic() + chosen.time_limit - FINISH_S
    shell.harm = lab.harm
    records, timelines = [], []
    unfinished = ""
    up_checks = 0
    try:
        try:
            up = bring_up(lab, checks)
            up_checks = len(checks.log)
            if up:
                up_wall_ns = time.time_ns()
                run_scenarios(lab, checks, chosen, rng, records, timelines)
                audit_unwanted(lab, checks, records, up_wall_ns)
            else:
                say("the lab did not come up; no scenario was run")
        except Broken as broken:
            up_checks = up_checks or len(checks.log) + 1
            checks.check(False, f"the lab cannot go on: {broken}")
            say("the lab did not come up; no scenario was run")
        except shell.Harm as harm:
            up_checks = up_checks or len(checks.log) + 1
            checks.check(False, f"{harm} (the lab stops here)")
        except shell.TimeLimit:
            up_checks = up_checks or len(checks.log) + 1
            waited = shell.waiting_for or "a step of its own"
            unfinished = (f"the time limit of {chosen.time_limit} s was reached while the lab "
                          f"waited for: {waited}")
            checks.check(False, unfinished)
            exchange.tell(exchange.TIME_LIMIT)
        # What is left needs no more waits on the cluster.
        shell.deadline = None
        shell.harm = lambda: None
        report.print_summary(lab, records, chosen, say)
        if chosen.repeat > 1:
            report.print_repeats(lab, records, say)
        if chosen.report:
            try:
                report.write_report(exchange.PAGE_FD, "Fencing lab report", settings,
                                    checks.log[:up_checks], timelines, records, unfinished)
                exchange.tell(exchange.REPORT_WRITTEN)
            except OSError as error:
                say(f"fencing-lab: the report could not be written: {error.strerror or error}")
        exchange.tell(f"{exchange.RESULT} passed={checks.passes} failed={checks.failures}")
        if chosen.hold and not unfinished:
            hold(lab)
    finally:
        lab.tear_down()
    return 0 if checks.failures == 0 else 1


def audit_unwanted(lab: Lab, checks: Checks, records, since_wall_ns: int) -> None:
    """Over the whole run: a membership or a fencing that no scenario caused
    is the cluster's own false alarm (a token lost under load, say), or a
    node lost that nothing failed (a miswired outlet)."""
    # A membership still to come would be missed: first nothing for as
    # long as a failure takes to give one, since the last membership, power
    # change or end of a scenario. Past a harm, too.
    quiet_ns = (lab.membership.floor_ms(len(lab.names)) + QUIET_MS) * 10**6
    seen = evidence.Memberships(lab)

    def quiet() -> bool:
        found = seen.look()
        if found is None:
            return True  # judged below: unreadable is no evidence
        events = [moment for _, moment in found]
        events += [e.done_wall_ns for e in lab.events_since(0)]
        events += [r.end_wall_ns for r in records]
        return time.time_ns() - max(events, default=since_wall_ns) > quiet_ns
    harm, shell.harm = shell.harm, lambda: None
    try:
        shell.wait_for(quiet, QUIET_S, interval=0.5,
                       what="no new membership for as long as a failure takes to give one")
    finally:
        shell.harm = harm
    checks.check(*audits.unpowered_text(lab.left_unpowered(), lab.boots_cut()))
    what = "at the end, everything the cluster calls started is writing"
    state = lab.any_state()
    if state is None:
        checks.check(False, f"{what} (no evidence: the cluster's state could not be read)")
    else:
        quiet = audits.silent(state.started, lab.data.snapshot()[0], time.monotonic_ns(),
                              audits.SILENT_MS, lab.played())
        checks.check(not quiet, what + (f" (no evidence: {', '.join(quiet)} had not written in "
                                        f"the {audits.SILENT_MS} ms before)" if quiet else ""))
    found = evidence.unwanted(lab, records, since_wall_ns, seen)
    if found is None:
        checks.check(False, "nothing happened that no scenario caused (no fence history, or "
                     "not every node's corosync log, could be read)")
        return
    memberships, fencing = found
    said = f"unwanted memberships: {len(memberships)}, unwanted fencing: {len(fencing)}"
    if fencing:
        said += " (" + ", ".join(f"{e.action} of {e.target} {e.status}" for e in fencing) + ")"
    checks.check(not memberships and not fencing,
                 f"nothing happened that no scenario caused, since the cluster was up ({said})")


def run_scenarios(lab: Lab, checks: Checks, chosen, rng, records, timelines) -> None:
    # Each scenario's runs are numbered across repeats and repetitions on
    # the command line alike.
    runs: Counter = Counter()
    for repeat in range(chosen.repeat):
        for name in chosen.scenarios:
            kind = scenarios.ALL[name]
            if runs[name] > 0 and kind.alternate_dc:
                # The election may give the DC back: a few tries. The
                # outcomes' table says which case each run measured.
                for _ in range(3):
                    old, new = lab.move_dc()
                    if new is None or new != old:
                        break
                if new is None:
                    checks.check(False, f"the cluster settles after pacemaker on {old} "
                                 "is restarted to move the DC")
                else:
                    say(f"    (a graceful restart of pacemaker on {old}: the DC is now {new})")
            runs[name] += 1
            first_check = len(checks.log)
            record = kind(lab, rng, checks).run()
            if record is None:
                continue
            record.run = runs[name]
            record.checks = checks.log[first_check:]
            state = lab.state(record.survivor) if lab.nodes[record.survivor].powered else None
            found = evidence.gather(lab, record, state)
            for audit in (a for a in audits.ALL if a.applies(found)):
                ok, text = audit.check(found)
                checks.check(ok, text)
                record.audits.append((ok, text))
            steps = report.steps_of(found, record)
            report.print_scenario(lab, record, found, steps, say)
            records.append(record)
            if chosen.report:
                timelines.append(report.timeline_of(found, record, steps, time.monotonic_ns()))
            if record.harm:
                # What the cluster runs is no longer one: the rest would
                # judge a cluster already broken.
                say("    the lab stops after the harm; no further scenario is run")
                return
            if record.unfenced():
                # A victim left unfenced stays down, or worse: the next
                # scenario would fail a cluster that is not whole.
                say(f"    the lab stops: {'; '.join(map(record.why_unfenced, record.unfenced()))}"
                    "; no further scenario is run")
                return

if __name__ == "__main__":
    sys.exit(main())
