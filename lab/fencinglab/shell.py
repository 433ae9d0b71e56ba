"""Running commands, and waiting on conditions with a bound."""

import os
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Tuple


# The device and its power strip are a machine of their own in a real
# cluster, never short of CPU while the nodes are busy: on a loaded host,
# the threads that carry an OFF from the device's link to the power cut go
# before the nodes, and an OFF still takes its node's power at once, not
# after its own fencer has had time to answer with another.
URGENT_NICE = -10


def urgent(pid: int = 0, nice: int = URGENT_NICE) -> None:
    """Gives the calling thread (or process `pid`) the priority of the power
    path; `nice` 0 gives it back. Threads and processes it starts inherit
    it."""
    try:
        os.setpriority(os.PRIO_PROCESS, pid or threading.get_native_id(), nice)
    except OSError:
        pass  # not allowed: the lab then runs as fast as the host lets it


def run(argv: List[str], input: Optional[str] = None,
        timeout: float = 60) -> Tuple[int, str, str]:
    """Runs a command to its end; its status, standard output and error. A
    command still running after `timeout` seconds is killed (status -9)."""
    try:
        done = subprocess.run(argv, input=input, capture_output=True, text=True,
                              timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired as expired:
        return -9, str(expired.stdout or ""), f"killed after {timeout} s"
    except OSError as error:
        return 127, "", str(error)
    return done.returncode, done.stdout, done.stderr


def must(argv: List[str], input: Optional[str] = None) -> str:
    status, out, err = run(argv, input=input)
    if status != 0:
        raise RuntimeError(f"{' '.join(argv)}: status {status}: {err.strip()}")
    return out


class TimeLimit(Exception):
    """The run's time limit came during a wait."""


class Harm(Exception):
    """What fencing exists to prevent has happened: the rest of the
    scenario's waits are pointless. Its text says what."""


# The run's own time limit (monotonic seconds), past which every wait ends
# the run with TimeLimit; and what the current wait is for, to name it.
deadline: Optional[float] = None
waiting_for = ""
# Asked at each look of a wait in the main thread: the harm seen so far, or
# None.
harm: Callable[[], Optional[str]] = lambda: None


def wait_for(condition: Callable[[], object], seconds: float,
             interval: float = 0.1, what: str = "") -> bool:
    """Polls `condition` until it is true; False when it is still false after
    `seconds`. In the main thread, where `what` names the wait for the time
    limit's message, it raises TimeLimit once the run's time limit has
    come, and Harm as soon as `harm` tells of one."""
    bound = time.monotonic() + seconds
    main = threading.current_thread() is threading.main_thread()
    global waiting_for
    if main:
        waiting_for = what
    while True:
        if main:
            seen = harm()
            if seen is not None:
                raise Harm(seen)
        if condition():
            return True
        now = time.monotonic()
        if main and deadline is not None and now >= deadline:
            raise TimeLimit()
        if now >= bound:
            return False
        time.sleep(interval)


def processes() -> Iterator[Path]:
    """The /proc directory of every process the host shows now: the one walk
    of every scan of the lab's (what runs in a node, what it costs, what a
    cut left running). A process may be gone by the time it is read."""
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            yield entry
