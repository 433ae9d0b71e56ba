"""Self-fencing's parts on the host: sbd's files from the lab's cache, the
shared disk (one file, a loop device for each node over it), and each
node's sbd with its watchdog and its log."""

import os
import socket
import subprocess
import threading
import time
from typing import Callable, Dict, List, Optional

from . import loop, options, sbd
from .layout import BIN, ROOT, disk
from .logs import log_stamp
from .watchdog import Watchdog

WATCHDOGS = ROOT / "watchdogs"  # each node's FIFO, made anew at each boot
SYSLOG = ROOT / "syslog"  # each node's /dev/log
SHARED_FILE = ROOT / "shared-disk.img"
LOG = "sbd.log"  # on a node's disk: sbd's lines, as its syslog got them
WATCHDOG_LOG = "watchdog.log"  # on a node's disk: what its watchdog saw


def read_files() -> Dict[str, bytes]:
    """sbd's files from the lab's cache, by their path there, each of root's
    alone on the whole way."""
    try:
        return {path: options.read_owned(f"{sbd.CACHE}/{path}") for path in sbd.FILES}
    except options.Refused as refused:
        raise options.Refused(f"{refused} (tools/install-deps.sh unpacks sbd's package "
                              f"there)") from None


class SharedDisk:
    """One file that every node sees as its disk, through a loop device of
    its own (one file's page cache keeps them one disk). Each device clears
    itself once the lab's hold on it ends, however the lab ends; the lab's
    end detaches them too."""

    def __init__(self, names: List[str]) -> None:
        with open(SHARED_FILE, "wb") as image:
            image.truncate(sbd.DISK_BYTES)
        self.devices: Dict[str, str] = {}
        self._held: Dict[str, int] = {}
        named = loop.name_of(os.readlink("/proc/self/ns/pid"))
        backing = os.open(SHARED_FILE, os.O_RDWR | os.O_CLOEXEC)
        try:
            for name in names:
                self.devices[name], self._held[name] = loop.attach(backing, named)
        finally:
            os.close(backing)

    def _offset(self, name: str, offset: int) -> None:
        loop.set_offset(self._held[name], offset)

    def lose(self, name: str) -> None:
        """`name`'s device holds nothing from now: past the file's end, it
        has no sector left, and every read or write of one comes back empty
        (sbd logs "Short IO ... res=0"), as from a disk gone from its path."""
        self._offset(name, sbd.DISK_BYTES)

    def restore(self, name: str) -> None:
        self._offset(name, 0)

    def detach(self) -> None:
        for fd in self._held.values():
            os.close(fd)  # autoclear: each device detaches once nobody holds it
        self._held = {}


class Syslog:
    """A node's /dev/log: sbd's lines kept on its disk, each stamped with
    the wall clock to the millisecond when it came (syslog's own stamp has
    whole seconds); other programs' lines are not kept."""

    def __init__(self, name: str) -> None:
        self.path = SYSLOG / f"{name}.sock"
        self.name = name
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self._socket.bind(str(self.path))
        self._out = open(disk(name) / LOG, "a", encoding="utf-8")
        threading.Thread(target=self._receive, name=f"syslog-{name}", daemon=True).start()

    def _receive(self) -> None:
        while True:
            try:
                datagram = self._socket.recv(8192)
            except OSError:
                return
            line = line_of(datagram, self.name, time.time_ns())
            if line is not None:
                self._out.write(line + "\n")
                self._out.flush()


def line_of(datagram: bytes, node: str, wall_ns: int) -> Optional[str]:
    """A syslog datagram ("<29>Jan  2 04:27:25 sbd[24]: text") as a line of
    sbd's log ("Jan 02 04:27:25.845 node1 sbd[24]: text"), or None for
    another program's."""
    text = datagram.decode("utf-8", "replace").replace("\n", " ").replace("\0", "")
    if text.startswith("<") and ">" in text[:5]:
        text = text[text.index(">") + 1:]
    # RFC 3164's stamp: "Mmm dd hh:mm:ss "
    if len(text) > 16 and text[3] == " " and text[6] == " " and text[9] == ":":
        text = text[16:]
    if not (text.startswith("sbd[") or text.startswith("sbd:")):
        return None
    return f"{log_stamp(wall_ns)} {node} {text}"


class NodeParts:
    """One node's sbd: its log, its watchdog (one per boot) and what the
    node's /dev holds of them, its start, and Pacemaker's view of it."""

    def __init__(self, name: str, settings: Dict[str, str],
                 shared: Optional[SharedDisk], reset: Callable[[str], None],
                 fires: bool = True) -> None:
        self.name, self.settings = name, settings
        self.shared = shared
        self.reset = reset  # the watchdog's: cuts the node's power and boots it
        self.fires = fires
        self.syslog = Syslog(name)
        self.watchdog: Optional[Watchdog] = None

    def _log(self, what: str) -> None:
        with open(disk(self.name) / WATCHDOG_LOG, "a", encoding="utf-8") as out:
            out.write(f"{log_stamp(time.time_ns())} {self.name} watchdog: {what}\n")

    def boot(self) -> Dict[str, str]:
        """A new watchdog for the boot; the node's devices (name in its /dev
        -> the host's path)."""
        if self.watchdog is not None:
            self.watchdog.end()
        self.watchdog = Watchdog(WATCHDOGS / f"{self.name}.fifo", self.reset, self._log,
                                 self.fires)
        devices = {"watchdog": str(self.watchdog.path), "log": str(self.syslog.path)}
        if self.shared is not None:
            devices[sbd.SHARED_DISK.rsplit("/", 1)[1]] = self.shared.devices[self.name]
        return devices

    def gone(self) -> None:
        if self.watchdog is not None:
            self.watchdog.end()

    def start(self, enter: List[str]) -> subprocess.Popen:
        """sbd started in the node (`enter` runs a command there), as its
        unit does: the command returns once sbd watches (with the cluster,
        once corosync and Pacemaker answer), sbd forked."""
        argv = enter + ["env", *(f"{k}={v}" for k, v in sorted(self.settings.items())),
                        f"LD_PRELOAD={BIN / sbd.SHIM}", *sbd.watch_argv()]
        with open(disk(self.name) / "sbd.start.log", "ab") as output:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT, cwd="/")

    @staticmethod
    def started(process: subprocess.Popen, within_s: float) -> Optional[str]:
        """What failed of sbd's start, or None once it has succeeded."""
        try:
            status = process.wait(timeout=within_s)
        except subprocess.TimeoutExpired:
            return f"sbd did not start within {within_s:.0f} s (see sbd.start.log)"
        return None if status == 0 else f"sbd exited with status {status} (see sbd.start.log)"

    def pacemakerd(self, argv: List[str]) -> List[str]:
        """Pacemaker's command with what its unit reads of sbd's settings."""
        given = [f"{k}={v}" for k, v in sorted(self.settings.items())]
        return argv[:1] + given + argv[1:] if argv[:1] == ["env"] else ["env", *given, *argv]


def make_dirs() -> None:
    for directory in (WATCHDOGS, SYSLOG):
        directory.mkdir(mode=0o700, exist_ok=True)
