"""The device server, and the follower of its trace: a blocking read of the
server's standard output, each line stamped with the time the lab read it,
and handed to the power strip."""

import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional

from .power import Switch, TraceReader


@dataclass
class TraceLine:
    mono_ns: int
    wall_ns: int
    text: str


class Device:
    def __init__(self, program: str, password: str, root: Path,
                 on_switch: Callable[[Switch, int], None]) -> None:
        self.program = program
        self.password = password
        self.trace_path = root / "device.trace"
        self.errors_path = root / "device.errors"
        self.on_switch = on_switch
        self.lines: List[TraceLine] = []
        self._lock = threading.Lock()
        self.process: Optional[subprocess.Popen] = None

    def start(self) -> None:
        environment = dict(os.environ, DEVICE_PASSWORD=self.password)
        # Appended: a server started again must not hide what the one
        # before it said.
        errors = open(self.errors_path, "ab")
        self.process = subprocess.Popen(
            [self.program], env=environment, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=errors, cwd="/")
        errors.close()
        threading.Thread(target=self._follow, name="trace", daemon=True).start()

    def _follow(self) -> None:
        reader = TraceReader()
        with open(self.trace_path, "a") as copy:
            for raw in self.process.stdout:
                mono, wall = time.monotonic_ns(), time.time_ns()
                text = raw.decode("ascii", "replace").rstrip("\n")
                with self._lock:
                    self.lines.append(TraceLine(mono, wall, text))
                copy.write(text + "\n")
                copy.flush()
                switch = reader.feed(text)
                if switch is not None:
                    self.on_switch(switch, mono)

    def mark(self) -> int:
        with self._lock:
            return len(self.lines)

    def since(self, mark: int) -> List[TraceLine]:
        with self._lock:
            return self.lines[mark:]

    def errors(self) -> str:
        try:
            return self.errors_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def pause(self) -> None:
        """Stops the server (SIGSTOP): the kernel still queues connections,
        and nobody answers them."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        self.process.send_signal(signal.SIGCONT)
