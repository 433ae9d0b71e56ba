"""The lab's inside: python3 -m fencinglab, run by lab/fencing-lab in the
namespaces it made, and nowhere else."""

import os
import random
import sys
import time

from . import audits, options, report
from .lab import Lab
from .scenario import Checks
from . import scenarios

UP_S = 120


def where_launched() -> bool:
    """Under the launcher's first process, in a PID namespace other than the
    one its marker names."""
    marker = os.environ.get("LAB_INSIDE", "")
    try:
        own = os.readlink("/proc/self/ns/pid")
    except OSError:
        return False
    return os.getppid() == 1 and marker.startswith("pid:[") and own != marker


def say(text: str) -> None:
    print(text, flush=True)


def bring_up(lab: Lab, checks: Checks) -> bool:
    started = time.monotonic()
    count = len(lab.names)
    say(f"Bringing the lab up: the device server, a bridge and {count} node{'s' * (count != 1)}")
    try:
        lab.set_up()
    except (OSError, RuntimeError) as error:
        os.write(3, b"cannot-run\n")
        print(f"fencing-lab cannot run here: {error}", file=sys.stderr)
        raise SystemExit(77)
    lab.start_device()
    lab.create_nodes()
    for node in lab.nodes.values():
        node.boot()
    first = lab.names[0]
    def all_online() -> bool:
        state = lab.state(first)
        return state is not None and state.online() == sorted(lab.names)
    def started_resources() -> bool:
        state = lab.state(first)
        return state is not None and bool(state.runs_on("device")) and len(state.runs_on("lease")) == 1
    ok = checks.wait(lambda: all(lab.quorate(n) for n in lab.names), UP_S, "every node is quorate")
    quorum_ms = (time.monotonic() - started) * 1000
    ok = ok and checks.wait(all_online, UP_S, f"every node is online ({count})")
    online_ms = (time.monotonic() - started) * 1000
    ok = ok and checks.wait(started_resources, UP_S, "the fence device and the lease are started")
    up_ms = (time.monotonic() - started) * 1000
    say(f"    up in {up_ms:.0f} ms (quorum at {quorum_ms:.0f} ms, all online at {online_ms:.0f} ms)")
    report.BRING_UP.update(quorum=quorum_ms, online=online_ms, started=up_ms)
    return ok


def hold(lab: Lab, state_fd: int) -> None:
    say("")
    say("The lab holds until SIGINT (Ctrl-C), SIGTERM or SIGHUP. To look around:")
    say(f"  enter the lab:      nsenter -t {os.environ.get('LAB_HOST_PID', '?')} -a")
    for name in lab.names:
        node = lab.nodes[name]
        say(f"  then enter {name}:   nsenter -t {node.init_pid} -a   (crm_mon -1 there)")
    say(f"  the device's trace: {lab.device.trace_path} (inside the lab)")
    os.write(state_fd, b"holding\n")
    while True:
        time.sleep(3600)


def main() -> int:
    if not where_launched():
        print("fencing-lab: its inside runs only in the namespaces its launcher makes; "
              "nothing was started", file=sys.stderr)
        return 2
    try:
        chosen = options.parse(sys.argv[1:], dict(os.environ), scenarios.ALL,
                               scenarios.DEFAULT, random.SystemRandom().randrange(2**32))
    except options.Refused as refused:
        print(f"fencing-lab: {refused}", file=sys.stderr)
        return 2
    names = [f"node{n}" for n in range(1, chosen.nodes + 1)]
    lab = Lab(names, os.environ["BUILD"], chosen.token_ms, chosen.boot_ms)
    checks = Checks(say)
    rng = random.Random(chosen.seed)
    settings = (f"seed {chosen.seed} (--seed {chosen.seed} repeats the choices), "
                f"corosync token {chosen.token_ms} ms, boot delay {chosen.boot_ms} ms")
    say(settings)
    settings = f"{chosen.nodes} node{'s' * (chosen.nodes != 1)}, {settings}"
    records, timelines = [], []
    try:
        up = bring_up(lab, checks)
        up_checks = len(checks.log)
        if up:
            for repeat in range(chosen.repeat):
                for name in chosen.scenarios:
                    kind = scenarios.ALL[name]
                    if repeat > 0 and kind.alternate_dc:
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
                    first_check = len(checks.log)
                    record = kind(lab, rng, checks).run()
                    if record is None:
                        continue
                    record.run = repeat + 1
                    record.checks = checks.log[first_check:]
                    state = lab.state(record.survivor)
                    for audit in audits.ALL:
                        ok, text = audit.check(lab, record, state)
                        checks.check(ok, text)
                        record.audits.append((ok, text))
                    report.print_scenario(lab, record, say)
                    records.append(record)
                    if chosen.report:
                        timelines.append(report.timeline_of(lab, record, time.monotonic_ns()))
        else:
            say("the lab did not come up; no scenario was run")
        report.print_summary(lab, records, chosen, say)
        if chosen.repeat > 1:
            report.print_repeats(lab, records, say)
        if chosen.report:
            report.write_report(4, "Fencing lab report", settings, checks.log[:up_checks],
                                timelines, records)
            os.write(3, b"report written\n")
        os.write(3, f"result passed={checks.passes} failed={checks.failures}\n".encode())
        if chosen.hold:
            hold(lab, 3)
    finally:
        lab.tear_down()
    return 0 if checks.failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
