#!/usr/bin/python3 -IB
"""What a node's sbd writes, when it starts and when it fences, reaches
nothing of the host's; a reset ends its own node alone.

As root, in a mount namespace of its own with its own /tmp: two nodes made
as the lab makes them (its nodes' first process). In one, every path sbd
writes to act on a machine: the SysRq keys' setting and trigger, a
watchdog, the host's disks; then reboot(2) itself, which must end that
node, with restart's signal, and nothing else: the other node, the host's
settings and this test run on. Then the other node powers itself off.

Exit status 77 where the platform refuses namespaces."""

import os
import select
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "lab"))

from fencinglab import node as lab_node  # noqa: E402

# reboot(2)'s commands, from <linux/reboot.h>
RESTART, POWER_OFF = 0x01234567, 0x4321FEDC
# Run in a node: refuses to call reboot(2) unless it is in a PID namespace
# other than the host's (argv[1]), so that a fault here never reaches the
# machine.
REBOOT = """
import ctypes, os, sys
if os.readlink("/proc/self/ns/pid") == sys.argv[1]:
    sys.exit("in the host's PID namespace: reboot(2) not called")
ctypes.CDLL(None, use_errno=True).reboot(int(sys.argv[2]))
sys.exit(f"reboot(2) returned: errno {ctypes.get_errno()}")
"""
# What sbd writes when it starts (the SysRq keys on) and when it fences
# (the trigger's "b", the watchdog), and a host disk it could open: none
# may reach the host. Prints what each write did.
PROBE = r"""
for path in /proc/sys/kernel/sysrq /proc/sys/kernel/panic; do
  [ -e "$path" ] || { echo "$path: absent"; continue; }
  if (echo 1 > "$path") 2>/dev/null; then echo "$path: WRITTEN"; else echo "$path: refused"; fi
done
if [ -e /proc/sysrq-trigger ]; then
  echo "/proc/sysrq-trigger: $(stat -L -c %t:%T /proc/sysrq-trigger)"
else
  echo "/proc/sysrq-trigger: absent"
fi
echo "/dev: $(ls /dev | tr '\n' ' ')"
if touch /sys/lab-probe 2>/dev/null; then echo "/sys: WRITTEN"; else echo "/sys: refused"; fi
"""


def fail(what: str) -> None:
    print(f"FAILED  {what}")
    sys.exit(1)


def boot(name: str, disk: Path) -> subprocess.Popen:
    for directory in lab_node.DISK_DIRS:
        (disk / directory).mkdir(parents=True, exist_ok=True)
    read_end, write_end = os.pipe()
    environment = dict(os.environ, LAB_NODE=name, LAB_DISK=str(disk),
                       LAB_READY_FD=str(write_end), LAB_DEVICES="",
                       LAB_DISK_DIRS=" ".join(f"{k}={v}" for k, v in lab_node.DISK_DIRS.items()))
    init = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                             "--net", "--uts", "--ipc", "bash", "-c", lab_node.INIT],
                            env=environment, stdin=subprocess.DEVNULL, pass_fds=(write_end,),
                            cwd="/")
    os.close(write_end)
    ready = select.select([read_end], [], [], 30)[0]
    said = os.read(read_end, 16) if ready else b""
    os.close(read_end)
    if said != b"ready\n":
        init.kill()
        fail(f"{name} booted (its first process said {said!r})")
    return init


def inside(init: subprocess.Popen, argv, timeout: float = 30) -> subprocess.CompletedProcess:
    children = Path(f"/proc/{init.pid}/task/{init.pid}/children").read_text().split()
    return subprocess.run(["nsenter", "-t", children[0], "-p", "-n", "-m", "-u", "-i", "--",
                           *argv], capture_output=True, text=True, timeout=timeout)


def host_settings():
    found = {}
    for path in ("/proc/sys/kernel/sysrq", "/proc/sys/kernel/panic"):
        try:
            found[path] = Path(path).read_text()
        except OSError:
            found[path] = None
    return found


def main() -> int:
    if os.geteuid() != 0:
        print("skipped: the nodes' namespaces need root")
        return 77
    if os.environ.get("HOST_SAFETY_INSIDE") != "1":
        for argv in (["unshare", "--mount", "true"],
                     ["unshare", "--pid", "--fork", "--mount-proc", "--net", "--uts", "--ipc",
                      "true"]):
            refused = subprocess.run(argv, capture_output=True, text=True)
            if refused.returncode != 0:
                print(f"skipped: the platform refuses {' '.join(argv[:-1])}: "
                      f"{refused.stderr.strip()}")
                return 77
        # Its own mount namespace; its own /tmp once it has read what it
        # runs (the checkout may lie below /tmp).
        return subprocess.run(["unshare", "--mount", "--propagation", "private",
                               sys.executable, "-IB", __file__],
                              env=dict(os.environ, HOST_SAFETY_INSIDE="1")).returncode
    subprocess.run(["mount", "-t", "tmpfs", "host-safety", "/tmp"], check=True)
    host_pid_ns = os.readlink("/proc/self/ns/pid")
    before = host_settings()
    work = Path(tempfile.mkdtemp())
    first, second = boot("node1", work / "node1"), boot("node2", work / "node2")
    try:
        probe = inside(first, ["sh", "-c", PROBE])
        said = dict(line.split(": ", 1) for line in probe.stdout.splitlines() if ": " in line)
        print(probe.stdout, end="")
        for path in ("/proc/sys/kernel/sysrq", "/proc/sys/kernel/panic"):
            if said.get(path) not in ("refused", "absent"):
                fail(f"{path} cannot be written from a node ({said.get(path)})")
        # The trigger, where the host has one, is /dev/null's (1:3).
        if said.get("/proc/sysrq-trigger") not in ("absent", "1:3"):
            fail(f"/proc/sysrq-trigger is /dev/null in a node ({said.get('/proc/sysrq-trigger')})")
        devices = set(said.get("/dev", "").split())
        if devices - {"null", "zero", "full", "random", "urandom", "fd", "stdin", "stdout",
                      "stderr", "shm"}:
            fail(f"a node's /dev holds the few devices every program needs ({sorted(devices)})")
        if said.get("/sys") != "refused":
            fail("a node's /sys cannot be written")
        # reboot(2) in node1 ends node1 alone, with restart's SIGHUP; then
        # in node2, with power-off's SIGINT.
        for node, init, command, how, statuses in (
                ("node1", first, RESTART, "restart", (-1, 129)),
                ("node2", second, POWER_OFF, "power-off", (-2, 130))):
            inside(init, [sys.executable, "-IBc", REBOOT, host_pid_ns, str(command)])
            status = init.wait(timeout=30)
            if status not in statuses:
                fail(f"reboot(2) ({how}) in {node} ended {node} with its signal "
                     f"(status {status})")
            print(f"reboot(2) ({how}) in {node} ended {node} alone: status {status}")
            if node == "node1" and (second.poll() is not None
                                    or inside(second, ["true"]).returncode != 0):
                fail("node2 runs on, and answers, after node1's reboot(2)")
        if host_settings() != before:
            fail(f"the host's settings are as they were ({before} -> {host_settings()})")
        print("ok      nothing of a node's reached the host's settings, devices or power")
        return 0
    finally:
        for init in (first, second):
            if init.poll() is None:
                init.kill()
                init.wait()


if __name__ == "__main__":
    sys.exit(main())
