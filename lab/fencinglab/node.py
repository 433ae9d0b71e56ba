"""A node: a shell of its own PID, network, mount, UTS and IPC namespaces,
with a disk that outlives its power, and an outlet.

Powering a node off ends its namespace's first process, and with it, at the
same instant, every process of the node, as at a power cut. A node that
ends its namespace itself (its own reboot(2)), or whose watchdog expires,
has reset: the host sees it, and it boots again. Booting makes
new namespaces: a fresh /run and /dev/shm, the disk's /var/lib/pacemaker,
/var/lib/corosync and /var/log/pacemaker as they were, and corosync and
pacemaker started after the boot delay.
"""

import os
import queue
import select
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Tuple

from . import patterns, shell
from .cluster import address
from .link import Links
from .selffencing import NodeParts

DISK_DIRS = {
    "var-lib-pacemaker": "/var/lib/pacemaker",
    "var-lib-corosync": "/var/lib/corosync",
    "var-log-pacemaker": "/var/log/pacemaker",
}
PACEMAKER_LOG = "/var/log/pacemaker/pacemaker.log"
# Its detail log, with the debug lines of the functions whose waits the
# breakdown names.
PACEMAKERD = ["env", f"PCMK_logfile={PACEMAKER_LOG}",
              f"PCMK_trace_functions={','.join(patterns.TRACED_FUNCTIONS)}", "pacemakerd"]

# The node's first process: mounts what a booting machine has fresh, tells
# the lab it is ready, and then reaps whatever is left to it.
INIT = r"""
set -e
hostname "$LAB_NODE"
mount -t tmpfs fencing-lab-run /run
mkdir -p /run/lock
# A /dev of the node's own: the few devices every program needs, and what
# the lab gives the node (its watchdog, its log, a shared disk). The
# host's watchdog and disks are never in it.
mkdir /run/lab-dev
mount -t tmpfs -o mode=0755 fencing-lab-dev /run/lab-dev
for name in null zero full random urandom; do
  touch "/run/lab-dev/$name"
  mount --bind "/dev/$name" "/run/lab-dev/$name"
done
for pair in $LAB_DEVICES; do
  touch "/run/lab-dev/${pair%%=*}"
  mount --bind "${pair#*=}" "/run/lab-dev/${pair%%=*}"
done
ln -s /proc/self/fd /run/lab-dev/fd
ln -s /proc/self/fd/0 /run/lab-dev/stdin
ln -s /proc/self/fd/1 /run/lab-dev/stdout
ln -s /proc/self/fd/2 /run/lab-dev/stderr
mkdir /run/lab-dev/shm
mount --move /run/lab-dev /dev
mount -t tmpfs fencing-lab-shm /dev/shm
for pair in $LAB_DISK_DIRS; do
  mount --bind "$LAB_DISK/${pair%%=*}" "${pair#*=}"
done
# What acts on the whole machine when written from any namespace is out of
# the node's reach: the magic SysRq keys (Pacemaker's panic writes them, and
# so does sbd) go nowhere, and the kernel's settings, interrupts, buses,
# power and devices are read-only (a fresh sysfs: the node's own network
# devices, no cgroups).
if [ -e /proc/sysrq-trigger ]; then
  mount --bind /dev/null /proc/sysrq-trigger
fi
for path in /proc/sys /proc/irq /proc/bus /proc/fs /proc/acpi /proc/scsi; do
  if [ -d "$path" ]; then
    mount --bind "$path" "$path"
    mount -o remount,bind,ro "$path"
  fi
done
mount -t sysfs -o ro fencing-lab-sys /sys
echo ready >&"$LAB_READY_FD"
eval "exec $LAB_READY_FD>&-"
set +e
while :; do sleep 86400 & wait $!; done
"""


# How long a node's processes may take to die once its power is cut.
GONE_S = 30
# How long sbd may take to start: its disk's wait, its start delay (twice
# msgwait at most) and the cluster's start.
SBD_START_S = 150


@dataclass
class PowerEvent:
    """A change of a node's power as the host sees it: its PID namespace
    gone (its first process, and so every process of it), or made."""
    kind: str  # "off" or "on"
    node: str
    asked_ns: int  # monotonic: when the lab read the device's message
    done_ns: int  # monotonic: the node's last process gone, or its namespaces made
    done_wall_ns: int = 0  # the same instant on the wall clock
    # Who cut an "off": "" for a switch; for a node that reset itself, how
    # (its own reboot(2), or its watchdog)
    by: str = ""


class PowerFailed(Exception):
    """A power-off after which the node's processes did not all die."""


class Node:
    def __init__(self, name: str, number: int, root: Path, boot_ms: int,
                 on_power: "callable", on_failure: "callable", seen_gone: "callable",
                 links: Tuple[int, ...] = (0,),
                 daemons: Tuple[Tuple[Tuple[str, ...], str], ...] = (),
                 self_fencing: Optional[NodeParts] = None) -> None:
        self.name = name
        self.number = number
        self.link = Links(number, links, address)
        # (argv, log name) of each daemon started once corosync answers,
        # before pacemaker (an arbiter's client)
        self.daemons = daemons
        # sbd, its watchdog and its log, where the node fences itself
        self.self_fencing = self_fencing
        self.address = self.link.addresses[0]  # on its first link
        self.disk = root / "disks" / name
        self.logs = root / "logs"
        self.boot_ms = boot_ms
        self.on_power = on_power  # called with each PowerEvent, when done
        self.on_failure = on_failure  # called with what failed of the power
        self.seen_gone = seen_gone  # whether the others' membership lacks us
        self.powered = False
        self.init_pid: Optional[int] = None
        self._pidfd: Optional[int] = None
        self._namespaces: Optional[Tuple[str, str]] = None  # this boot's pid and net
        # This boot's PID namespace held open, and those of the boots whose
        # power was cut: held, so that no later namespace takes their number
        # while the audits look for what still runs in them.
        self._pin: Optional[int] = None
        self.unpowered: List[Tuple[str, int]] = []
        self._processes: List[subprocess.Popen] = []
        self._daemons: List[Tuple[str, subprocess.Popen]] = []  # this boot's, by name
        self._start_failed = ""  # what failed of this boot's start, said whole
        self._lock = threading.RLock()
        self._boot_generation = 0
        self._work: "queue.Queue" = queue.Queue()
        threading.Thread(target=self._worker, name=f"power-{name}", daemon=True).start()

    # -- the outlet: asked from the trace follower, carried out in order --

    def switch(self, kind: str, asked_ns: int, done: threading.Event,
               delay_s: float = 0, by: str = "") -> None:
        """Carries out `kind` ("off", "on", "none" for a switch that leaves
        the node's power as it is, or an unsafe run's "terminate" or
        "stack-off"), `delay_s`
        after it was asked, in the order asked, and sets `done` once it has:
        never for a power-off after which the node's processes still ran.
        "reset" cuts its power and boots it again, as its watchdog does
        (`by` says so); "itself" records that the node's namespace ended by
        itself (its own reboot(2)), and boots it again."""
        self._work.put((kind, asked_ns, done, delay_s, by))

    def _worker(self) -> None:
        while True:
            kind, asked_ns, done, delay_s, by = self._work.get()
            time.sleep(max(asked_ns / 1e9 + delay_s - time.monotonic(), 0))
            try:
                if kind in ("reset", "itself"):
                    shell.urgent()
                    off = (self.power_off(asked_ns, by) if kind == "reset"
                           else self._went_by_itself(asked_ns, by))
                    if off is not None:
                        self.on_power(off)
                        # A machine reset boots again by itself.
                        shell.urgent(nice=0)
                        event = self.boot(off.done_ns)
                    else:
                        event = None
                elif kind == "none":
                    event = None
                elif kind == "terminate":
                    self.terminate()
                    event = None
                elif kind == "off":
                    shell.urgent()
                    event = self.power_off(asked_ns)
                elif kind == "stack-off":
                    event = self.stack_off(asked_ns)
                else:
                    # What it boots inherits the thread's priority: the
                    # node's own.
                    shell.urgent(nice=0)
                    event = self.boot(asked_ns)
            except Exception as error:  # reported, never fatal to the strip
                print(f"    power of {self.name}: {kind} failed: {error}", flush=True)
                self.on_failure(f"{self.name}: {kind} failed: {error}")
                continue
            # The host's view first: whoever waits on `done` finds it.
            if event is not None:
                self.on_power(event)
            done.set()

    # -- power --

    def boot(self, asked_ns: Optional[int] = None) -> Optional[PowerEvent]:
        with self._lock:
            if self.powered:
                return None
            for directory in DISK_DIRS:
                (self.disk / directory).mkdir(parents=True, exist_ok=True)
            read_end, write_end = os.pipe()
            devices = self.self_fencing.boot() if self.self_fencing else {}
            environment = dict(os.environ, LAB_NODE=self.name, LAB_DISK=str(self.disk),
                               LAB_READY_FD=str(write_end),
                               LAB_DISK_DIRS=" ".join(f"{k}={v}" for k, v in DISK_DIRS.items()),
                               LAB_DEVICES=" ".join(f"{k}={v}" for k, v in devices.items()))
            init = subprocess.Popen(
                ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--net",
                 "--uts", "--ipc", "bash", "-c", INIT],
                env=environment, stdin=subprocess.DEVNULL,
                stdout=open(self.logs / f"{self.name}.init.log", "ab"),
                stderr=subprocess.STDOUT, pass_fds=(write_end,), cwd="/")
            os.close(write_end)
            ready = select.select([read_end], [], [], 30)[0]
            said = os.read(read_end, 16) if ready else b""
            os.close(read_end)
            pid = self._child_of(init.pid)
            if said != b"ready\n" or pid is None:
                init.kill()
                init.wait()
                if self.self_fencing:
                    self.self_fencing.gone()
                raise RuntimeError(f"{self.name} did not boot (see {self.name}.init.log)")
            self.init_pid = pid
            self._pidfd = os.pidfd_open(pid)
            self._pin = os.open(f"/proc/{pid}/ns/pid", os.O_RDONLY | os.O_CLOEXEC)
            self._namespaces = (os.readlink(f"/proc/{pid}/ns/pid"),
                                os.readlink(f"/proc/{pid}/ns/net"))
            self._processes = [init]
            self._start_failed = ""
            self.link.attach(pid)
            self.powered = True
            self._boot_generation += 1
            generation = self._boot_generation
            done, done_wall = time.monotonic_ns(), time.time_ns()
            threading.Thread(target=self._watch_power, args=(generation, os.dup(self._pidfd)),
                             name=f"power-watch-{self.name}", daemon=True).start()
        # The stack starts after the boot delay, unless the power went off
        # again meanwhile.
        threading.Thread(target=self._start_stack, args=(generation,),
                         name=f"boot-{self.name}", daemon=True).start()
        return PowerEvent("on", self.name, asked_ns or done, done, done_wall)

    def power_off(self, asked_ns: Optional[int] = None, by: str = "") -> Optional[PowerEvent]:
        with self._lock:
            if not self.powered:
                return None
            asked_ns = asked_ns or time.monotonic_ns()
            try:
                signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass  # it went by itself (a panic's reboot(2)): off it stays
            # A frozen node's helpers must reap what dies; its own processes
            # stay as they are until they die.
            self._continue_all(own=False)
            # Readable once the first process has gone, which the kernel lets
            # happen only after every other process of the namespace.
            if not select.select([self._pidfd], [], [], GONE_S)[0]:
                raise PowerFailed(f"its processes still ran {GONE_S} s after its power was cut")
            done, done_wall = self._cut()
            # unshare and nsenter stay outside the node's PID namespace but
            # inside its network and mount namespaces.
            for process in self._processes:
                process.kill()
            for process in self._processes:
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            self._processes = []
            self._daemons = []
            self.link.detach()
        return PowerEvent("off", self.name, asked_ns, done, done_wall, by)

    def _watch_power(self, generation: int, pidfd: int) -> None:
        """Waits for this boot's first process to end without the lab: the
        node's own reboot(2) (sbd's reset, Pacemaker's panic), which ends
        its PID namespace alone. `pidfd` is its own copy, closed here."""
        try:
            while not select.select([pidfd], [], [], 1)[0]:
                with self._lock:
                    if generation != self._boot_generation or not self.powered:
                        return
        finally:
            os.close(pidfd)
        with self._lock:
            if generation != self._boot_generation or not self.powered:
                return  # the lab cut it meanwhile
            init = self._processes[0] if self._processes else None
        status = None
        if init is not None:
            try:
                status = init.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        # reboot(2) in a PID namespace ends its first process with SIGHUP
        # for a restart, SIGINT for a power-off.
        how = {-signal.SIGHUP: "restart", 128 + signal.SIGHUP: "restart",
               -signal.SIGINT: "power-off", 128 + signal.SIGINT: "power-off"}.get(
                   status, f"status {status}")
        self.switch("itself", time.monotonic_ns(), threading.Event(),
                    by=f"its own reboot(2) ({how})")

    def _went_by_itself(self, asked_ns: int, by: str) -> Optional[PowerEvent]:
        with self._lock:
            if not self.powered or self._pidfd is None or not select.select(
                    [self._pidfd], [], [], 0)[0]:
                return None  # cut by the lab, or not gone at all
        return self.power_off(asked_ns, by)

    # -- from outside, as an unsafe switch or a stalled machine would --

    def processes(self, own: bool = True, helpers: bool = False) -> List[int]:
        """The lab's pids of the node's own processes, its first one
        included, and with `helpers` of the lab's own entering it (nsenter
        and unshare: in its network namespace, outside its PID one). By the
        namespaces of its boot, which outlive its first process."""
        if self._namespaces is None:
            return []
        pid_ns, net_ns = self._namespaces
        found = []
        for entry in shell.processes():
            try:
                inside = os.readlink(entry / "ns" / "pid") == pid_ns
                if (own and inside or helpers and not inside
                        and os.readlink(entry / "ns" / "net") == net_ns):
                    found.append(int(entry.name))
            except OSError:
                continue
        return found

    def _continue_all(self, own: bool = True) -> None:
        """SIGCONT to the helpers, and to the node's own processes with
        `own`: a helper whose child was stopped stops itself, and reaps
        nothing until continued."""
        for pid in self.processes(own=own, helpers=True):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def _cut(self) -> Tuple[int, int]:
        """Marks this boot's power gone, its PID namespace kept in sight for
        the audits; when (monotonic and wall ns)."""
        done, done_wall = time.monotonic_ns(), time.time_ns()
        os.close(self._pidfd)
        self._pidfd = None
        if self.self_fencing:
            self.self_fencing.gone()
        if self._pin is not None and self._namespaces is not None:
            self.unpowered.append((self._namespaces[0], self._pin))
            self._pin = None
        self.powered = False
        self.init_pid = None
        return done, done_wall

    def stack_off(self, asked_ns: int) -> Optional[PowerEvent]:
        """An unsafe switch's power-off: SIGKILL to the cluster stack alone,
        taken for the node's power cut; the rest of the node runs on (a
        frozen writer stays frozen) in a namespace the lab no longer boots.
        The lab's end kills what is left."""
        with self._lock:
            if not self.powered:
                return None
            for pid in self.processes():
                try:
                    command = Path(f"/proc/{pid}/comm").read_text().strip()
                    if command == "corosync" or command.startswith("pacemaker"):
                        os.kill(pid, signal.SIGKILL)
                except OSError:  # gone meanwhile
                    continue
            done, done_wall = self._cut()
            # Its unshare stays: ended, it would end the namespace with it.
            self._processes = []
            self._daemons = []
            self.link.detach()
        return PowerEvent("off", self.name, asked_ns, done, done_wall)

    def terminate(self) -> None:
        """SIGTERM to every process of the node but its first: a shutdown
        asked for, where a power cut was due."""
        with self._lock:
            for pid in self.processes():
                if pid != self.init_pid:
                    try:
                        os.kill(pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass

    def freeze(self) -> int:
        """SIGSTOP to every process of the node, again until none is left
        running (one may fork meanwhile); how many were stopped."""
        stopped: set = set()
        with self._lock:
            for _ in range(50):
                new = [pid for pid in self.processes() if pid not in stopped]
                if not new:
                    break
                for pid in new:
                    try:
                        os.kill(pid, signal.SIGSTOP)
                    except ProcessLookupError:
                        pass
                    stopped.add(pid)
        return len(stopped)

    def thaw(self) -> None:
        with self._lock:
            self._continue_all()

    def _start_stack(self, generation: int) -> None:
        time.sleep(self.boot_ms / 1000)
        # A machine reboots in seconds, which may be before the others have
        # noticed that it went: it would then join, learn that it was
        # fenced, and stop its own stack, as pacemaker does. Its boot lasts
        # until the others' membership no longer holds it (bounded).
        shell.wait_for(lambda: self.seen_gone(self.name), 60, interval=0.3)
        sbd = None
        with self._lock:
            if not self.powered or generation != self._boot_generation:
                return
            if self.self_fencing:
                # With corosync, as its unit is; Pacemaker waits for it.
                sbd = self.self_fencing.start(self.enter())
                self._processes.append(sbd)
            self.start_daemon(["corosync", "-f"], "corosync")
        if self.daemons:
            shell.wait_for(lambda: self.run(["corosync-cmapctl", "-g", "totem.version"],
                                            timeout=10)[0] == 0, 60, interval=0.2)
        failed = self.self_fencing.started(sbd, SBD_START_S) if sbd else None
        with self._lock:
            if not self.powered or generation != self._boot_generation:
                return
            if failed:
                self._start_failed = f"{self.name}'s {failed}"
                return
            for argv, log in self.daemons:
                self.start_daemon(list(argv), log)
            self.start_daemon(self.self_fencing.pacemakerd(PACEMAKERD) if self.self_fencing
                              else PACEMAKERD, "pacemakerd")

    def start_daemon(self, argv: List[str], log: str) -> None:
        output = open(self.disk / f"{log}.log", "ab")
        process = subprocess.Popen(
            self.enter() + argv, stdin=subprocess.DEVNULL, stdout=output,
            stderr=subprocess.STDOUT, cwd="/")
        output.close()
        self._processes.append(process)
        self._daemons.append((log, process))

    def exited_daemon(self) -> Optional[str]:
        """A daemon of this boot that has exited, said with its status and
        the last line it wrote; None while all run."""
        with self._lock:
            if self.powered and self._start_failed:
                return self._start_failed
            daemons = list(self._daemons) if self.powered else []
        for log, process in daemons:
            status = process.poll()
            if status is None:
                continue
            try:
                lines = (self.disk / f"{log}.log").read_text(errors="replace").splitlines()
            except OSError:
                lines = []
            last = f": {lines[-1].strip()[:200]}" if lines else ""
            return f"{self.name}'s {log} exited with status {status}{last}"
        return None

    # -- commands inside the node --

    def enter(self) -> List[str]:
        pid = self.init_pid
        if pid is None:
            raise RuntimeError(f"{self.name} has no power")
        return ["nsenter", "-t", str(pid), "-p", "-n", "-m", "-u", "-i", "--"]

    def run(self, argv: List[str], timeout: float = 30):
        """A command run to its end inside the node: (status, out, err)."""
        try:
            prefix = self.enter()
        except RuntimeError as error:
            return 255, "", str(error)
        return shell.run(prefix + argv, timeout=timeout)

    def pid_of(self, command: str) -> Optional[int]:
        """The pid, as the lab sees it, of the node's process by that name."""
        status, out, _ = self.run(["pgrep", "-x", command])
        if status != 0 or not out.split():
            return None
        inner = out.split()[0]
        # The lab's pid of the node's process: NSpid's first field.
        for entry in shell.processes():
            try:
                text = (entry / "status").read_text()
            except OSError:
                continue
            for line in text.splitlines():
                if line.startswith("NSpid:"):
                    fields = line.split()[1:]
                    if len(fields) >= 2 and fields[-1] == inner and self._in_node(entry.name):
                        return int(fields[0])
        return None

    def _in_node(self, pid: str) -> bool:
        try:
            return os.readlink(f"/proc/{pid}/ns/pid") == os.readlink(f"/proc/{self.init_pid}/ns/pid")
        except (OSError, TypeError):
            return False

    @staticmethod
    def _child_of(parent: int) -> Optional[int]:
        try:
            children = Path(f"/proc/{parent}/task/{parent}/children").read_text().split()
        except OSError:
            return None
        return int(children[0]) if children else None
