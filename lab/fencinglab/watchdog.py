"""A node's watchdog: the hardware's part, played by the lab. sbd in the
node writes to its /dev/watchdog, a FIFO whose reading end the lab holds
(a shim preloaded into sbd turns its watchdog ioctls into lines there);
when nothing feeds it for its timeout, the node is reset, as a watchdog
resets a machine whatever its software does. Frozen, the node stops
feeding it; the watchdog runs on.

`Watch` is the pure core: what the lines say, and when the watchdog fires.
`Watchdog` reads the FIFO of one boot."""

import os
import select
import threading
import time
from pathlib import Path
from typing import Callable, Optional


class Watch:
    """A watchdog's state, from what its feeder wrote: armed once written
    to, fed by every write; disarmed by a close that a "V" came before
    (the magic close) or by "disable"; a close without it leaves it
    armed, as the kernel's watchdogs do."""

    def __init__(self) -> None:
        self.armed = False
        self.timeout_s = 0  # until one is set, it cannot fire
        self.fed_ns = 0
        self.magic = False  # a "V" came last: a close now disarms
        self.fired = False

    def feed(self, chunk: bytes, now_ns: int) -> None:
        self.armed, self.fed_ns = True, now_ns
        for line in chunk.split(b"\n"):
            if line.startswith(b"timeout ") and line[8:].isdigit():
                self.timeout_s = int(line[8:])
            elif line == b"disable":
                self.armed = False
        self.magic = chunk.rstrip(b"\n").endswith(b"V")

    def closed(self) -> None:
        if self.magic:
            self.armed = False

    def due_ns(self) -> Optional[int]:
        """When it fires unless fed (monotonic ns); None while it cannot."""
        if not self.armed or self.timeout_s <= 0 or self.fired:
            return None
        return self.fed_ns + self.timeout_s * 1_000_000_000


class Watchdog:
    """The watchdog of one boot of a node: its FIFO at `path`, read from
    before the node boots until its power goes; `fire` is called once, with
    what it says of the last feeding, when the watchdog expires."""

    def __init__(self, path: Path, fire: Callable[[str], None],
                 log: Callable[[str], None], fires: bool = True) -> None:
        self.path = path
        self.fire = fire
        self.log = log
        self.fires = fires  # False: a watchdog that never resets its node
        self.watch = Watch()
        self._ended = threading.Event()
        if path.exists() or path.is_symlink():
            path.unlink()
        os.mkfifo(path, 0o600)
        # Opening the reading end needs no writer; Linux reports no hang-up
        # until one has come and gone.
        self._fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
        threading.Thread(target=self._read, name=f"watchdog-{path.stem}", daemon=True).start()

    def end(self) -> None:
        """The node's power went: the watchdog with it."""
        self._ended.set()

    def _read(self) -> None:
        watch = self.watch
        try:
            while not self._ended.is_set():
                due = watch.due_ns()
                wait = 0.5 if due is None else max(0.0, min(0.5, (due - time.monotonic_ns()) / 1e9))
                if select.select([self._fd], [], [], wait)[0]:
                    chunk = os.read(self._fd, 4096)
                    if chunk:
                        was = watch.timeout_s
                        watch.feed(chunk, time.monotonic_ns())
                        if watch.timeout_s != was:
                            self.log(f"armed, timeout {watch.timeout_s} s")
                        continue
                    watch.closed()
                    self.log("closed" + (" after V: disarmed" if not watch.armed
                                         else " without V: still armed"))
                    # A FIFO that its writer closed stays readable: reopen.
                    os.close(self._fd)
                    self._fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW
                                       | os.O_CLOEXEC)
                    continue
                due = watch.due_ns()
                if due is not None and time.monotonic_ns() >= due and not self._ended.is_set():
                    watch.fired = True
                    quiet = (time.monotonic_ns() - watch.fed_ns) / 1e9
                    if not self.fires:
                        self.log(f"expired, not fed for {quiet:.1f} s: it resets nothing "
                                 "(broken on purpose)")
                        continue
                    self.log(f"expired, not fed for {quiet:.1f} s: resetting the node")
                    self.fire(f"its watchdog, not fed for {quiet:.1f} s (timeout "
                              f"{watch.timeout_s} s)")
        finally:
            os.close(self._fd)
