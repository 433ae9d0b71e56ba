"""A node: a shell of its own PID, network, mount, UTS and IPC namespaces,
with a disk that outlives its power, and an outlet.

Powering a node off ends its namespace's first process, and with it, at the
same instant, every process of the node, as at a power cut. Booting makes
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

from . import shell
from .link import Link

DISK_DIRS = {
    "var-lib-pacemaker": "/var/lib/pacemaker",
    "var-lib-corosync": "/var/lib/corosync",
    "var-log-pacemaker": "/var/log/pacemaker",
}
PACEMAKER_LOG = "/var/log/pacemaker/pacemaker.log"

# The node's first process: mounts what a booting machine has fresh, tells
# the lab it is ready, and then reaps whatever is left to it.
INIT = r"""
set -e
hostname "$LAB_NODE"
mount -t tmpfs fencing-lab-run /run
mkdir -p /run/lock
mount -t tmpfs fencing-lab-shm /dev/shm
for pair in $LAB_DISK_DIRS; do
  mount --bind "$LAB_DISK/${pair%%=*}" "${pair#*=}"
done
echo ready >&"$LAB_READY_FD"
eval "exec $LAB_READY_FD>&-"
set +e
while :; do sleep 86400 & wait $!; done
"""


@dataclass
class PowerEvent:
    kind: str  # "off" or "on"
    node: str
    asked_ns: int  # monotonic: when the lab read the device's message
    done_ns: int  # the node's last process gone, or its namespaces made


class Node:
    def __init__(self, name: str, number: int, root: Path, boot_ms: int,
                 on_power: "callable", seen_gone: "callable") -> None:
        self.name = name
        self.number = number
        self.address = f"10.123.0.{number}"
        self.link = Link(name, number)
        self.disk = root / "disks" / name
        self.logs = root / "logs"
        self.boot_ms = boot_ms
        self.on_power = on_power  # called with each PowerEvent, when done
        self.seen_gone = seen_gone  # whether the others' membership lacks us
        self.powered = False
        self.init_pid: Optional[int] = None
        self._pidfd: Optional[int] = None
        self._processes: List[subprocess.Popen] = []
        self._daemons: List[Tuple[str, subprocess.Popen]] = []  # this boot's, by name
        self._lock = threading.RLock()
        self._boot_generation = 0
        self._work: "queue.Queue" = queue.Queue()
        threading.Thread(target=self._worker, name=f"power-{name}", daemon=True).start()

    # -- the outlet: asked from the trace follower, carried out in order --

    def switch(self, kind: str, asked_ns: int) -> None:
        self._work.put((kind, asked_ns))

    def _worker(self) -> None:
        while True:
            kind, asked_ns = self._work.get()
            try:
                event = self.power_off(asked_ns) if kind == "off" else self.boot(asked_ns)
            except Exception as error:  # reported, never fatal to the strip
                print(f"    power of {self.name}: {kind} failed: {error}", flush=True)
                continue
            if event is not None:
                self.on_power(event)

    # -- power --

    def boot(self, asked_ns: Optional[int] = None) -> Optional[PowerEvent]:
        with self._lock:
            if self.powered:
                return None
            for directory in DISK_DIRS:
                (self.disk / directory).mkdir(parents=True, exist_ok=True)
            read_end, write_end = os.pipe()
            environment = dict(os.environ, LAB_NODE=self.name, LAB_DISK=str(self.disk),
                               LAB_READY_FD=str(write_end),
                               LAB_DISK_DIRS=" ".join(f"{k}={v}" for k, v in DISK_DIRS.items()))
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
                raise RuntimeError(f"{self.name} did not boot (see {self.name}.init.log)")
            self.init_pid = pid
            self._pidfd = os.pidfd_open(pid)
            self._processes = [init]
            self.link.attach(pid, self.address)
            self.powered = True
            self._boot_generation += 1
            generation = self._boot_generation
            done = time.monotonic_ns()
        # The stack starts after the boot delay, unless the power went off
        # again meanwhile.
        threading.Thread(target=self._start_stack, args=(generation,),
                         name=f"boot-{self.name}", daemon=True).start()
        return PowerEvent("on", self.name, asked_ns or done, done)

    def power_off(self, asked_ns: Optional[int] = None) -> Optional[PowerEvent]:
        with self._lock:
            if not self.powered:
                return None
            asked_ns = asked_ns or time.monotonic_ns()
            signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)
            # Readable once the first process has gone, which the kernel lets
            # happen only after every other process of the namespace.
            select.select([self._pidfd], [], [], 30)
            done = time.monotonic_ns()
            os.close(self._pidfd)
            self._pidfd = None
            self.powered = False
            self.init_pid = None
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
        return PowerEvent("off", self.name, asked_ns, done)

    def _start_stack(self, generation: int) -> None:
        time.sleep(self.boot_ms / 1000)
        # A machine reboots in seconds, which may be before the others have
        # noticed that it went: it would then join, learn that it was
        # fenced, and stop its own stack, as pacemaker does. Its boot lasts
        # until the others' membership no longer holds it (bounded).
        shell.wait_for(lambda: self.seen_gone(self.name), 60, interval=0.3)
        with self._lock:
            if not self.powered or generation != self._boot_generation:
                return
            self.start_daemon(["corosync", "-f"], "corosync")
            self.start_daemon(["env", f"PCMK_logfile={PACEMAKER_LOG}", "pacemakerd"],
                              "pacemakerd")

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
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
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
