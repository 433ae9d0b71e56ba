#!/usr/bin/python3 -IB
"""The lab's fence_sockdev, as the cluster's fencer runs it: the project's
agent, unchanged, and then, when an off or a reboot succeeded, a wait until
the lab's power strip reports the node powered off since this run began.

A switch acknowledges only once its outlet is dead. The device replies
before it traces, and the lab powers a node off when it reads the trace:
without this wait the fencer would confirm the fencing, and the cluster
start the node's resources elsewhere, while the node still runs.
"""

import subprocess
import sys
import time
from pathlib import Path

AGENT = "/tmp/lab/bin/fence_sockdev"
POWER = Path("/tmp/lab/power")
WAIT_S = 30


def has_outlet(plug: str) -> bool:
    return "/" not in plug and (POWER / plug).is_file()


def power_offs(plug: str) -> int:
    try:
        return int((POWER / plug).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def main() -> int:
    options = sys.stdin.buffer.read() if len(sys.argv) == 1 else b""
    action, plug = "reboot", ""
    for line in options.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition("=")
        key = key.strip()
        if key == "action":
            action = value.strip()
        elif key in ("plug", "port"):
            plug = value.strip()
    arguments = sys.argv[1:]
    for index, argument in enumerate(arguments):
        if argument in ("-o", "--action") and index + 1 < len(arguments):
            action = arguments[index + 1]
        elif argument.startswith("--action="):
            action = argument.split("=", 1)[1]
        elif argument in ("-n", "--plug") and index + 1 < len(arguments):
            plug = arguments[index + 1]
        elif argument.startswith("--plug="):
            plug = argument.split("=", 1)[1]
    before = power_offs(plug) if plug and has_outlet(plug) else 0
    status = subprocess.run([AGENT] + arguments, input=options).returncode
    # A plug with no node behind it switches nothing there is to wait for.
    if status != 0 or action not in ("off", "reboot") or not plug or not has_outlet(plug):
        return status
    deadline = time.monotonic() + WAIT_S
    while power_offs(plug) <= before:
        if time.monotonic() >= deadline:
            print(f"fence_sockdev: the power of {plug} did not go off within {WAIT_S} s",
                  file=sys.stderr)
            return 1
        time.sleep(0.005)
    return 0


if __name__ == "__main__":
    sys.exit(main())
