"""The cluster's own logs on each node's disk, and their times: the paths in
one place, each line's time parsed the same way everywhere."""

import os
import threading
import time
from datetime import datetime
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

from . import patterns


def this_year() -> int:
    # The logs' times carry no year.
    return time.localtime().tm_year


MONTHS = {name: number for number, name in enumerate(
    ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"), 1)}


def log_time_ns(line: str, year: int) -> Optional[int]:
    """The wall-clock time of a corosync or Pacemaker log line
    ("Dec 18 17:25:10.123 ...", local time), in ns; None for a line without
    one. Parsed by hand: at 32 nodes the lab reads hundreds of thousands of
    lines, and strptime is slow (and reads the month's name by locale)."""
    match = patterns.LOG_TIME.match(line)
    if not match:
        return None
    month, day, clock = match.group(1).split()
    hours, minutes, seconds = clock.split(":")
    whole, millis = seconds.split(".")
    try:
        moment = datetime(year, MONTHS[month], int(day), int(hours), int(minutes), int(whole),
                          int(millis) * 1000)
    except (KeyError, ValueError):
        return None
    return int(moment.timestamp() * 1e9)


def log_stamp(wall_ns: int) -> str:
    """A wall-clock moment as corosync and Pacemaker stamp a line ("Jan 02
    04:27:25.845", local time): what log_time_ns reads back. Pure."""
    moment = time.localtime(wall_ns // 1_000_000_000)
    return (f"{list(MONTHS)[moment.tm_mon - 1]} {moment.tm_mday:02d} "
            f"{moment.tm_hour:02d}:{moment.tm_min:02d}:{moment.tm_sec:02d}."
            f"{wall_ns // 1_000_000 % 1000:03d}")


def seconds_time_ns(line: str, year: int) -> Optional[int]:
    """The wall-clock time of a line stamped in whole seconds ("Jan 02
    02:04:47 ...", corosync-qnetd's), in ns; None for a line without one."""
    match = patterns.QNETD_TIME.match(line)
    return log_time_ns(match.group(1) + ".000", year) if match else None


def arbiter_votes(lines: List[str], year: int, since_ns: int,
                  own: Optional[int] = None) -> List[Tuple[int, int, str]]:
    """(wall ns, node id, "ACK" or "NACK") of each vote the arbiter sent at
    or after `since_ns` (its stamps are whole seconds: the second of
    `since_ns` counts), from its log; or with `own`, a node's id, each vote
    that node's corosync-qdevice got, from its own. A node's vote repeated
    unchanged is left out."""
    found: List[Tuple[int, int, str]] = []
    last: Dict[int, str] = {}
    for index, line in enumerate(lines):
        to = (patterns.QNETD_VOTE_TO.search(line) if own is None
              else patterns.QDEVICE_VOTE_GOT.search(line))
        if not to:
            continue
        moment = seconds_time_ns(line, year)
        vote = next((m.group(1) for m in map(patterns.QNETD_VOTE.match, lines[index + 1:index + 4])
                     if m), None)
        if moment is None or vote is None or moment + 10**9 <= since_ns:
            continue
        node = int(to.group(1)) if own is None else own
        if last.get(node) != vote:
            found.append((moment, node, vote))
            last[node] = vote
    return found


# The daemons' logging library stamps each line with the coarse realtime
# clock, which the kernel moves once a tick: a stamp trails the moment it
# names by up to a tick, and by more where the tick that moves it runs late
# (several milliseconds on some virtual machines).
COARSE_CLOCK = getattr(time, "CLOCK_REALTIME_COARSE", 5)
LAG_SAMPLES = 5000


def stamp_error_ns() -> int:
    """How much earlier than the moment it names a log line's time may read:
    the coarse clock's lag behind the host's, measured now and at least two
    of its ticks, and the stamp's whole milliseconds."""
    worst = 0
    for _ in range(LAG_SAMPLES):
        fine = time.clock_gettime_ns(time.CLOCK_REALTIME)
        worst = max(worst, fine - time.clock_gettime_ns(COARSE_CLOCK))
    tick = int(time.clock_getres(COARSE_CLOCK) * 1e9)
    return max(worst, 2 * tick) + 1_000_000


class _Followed:
    """What has been read of one log: the file it was, how far (to the end
    of its last whole line), the lines, the bytes just before that end
    (which tell a file rewritten in place from one appended to), and for
    each pattern looked for, how many lines it has looked at and what it
    found there."""
    __slots__ = ("file", "offset", "lines", "mark", "scans")

    def __init__(self, file: Tuple[int, int]) -> None:
        self.file = file
        self.offset = 0
        self.lines: List[str] = []
        self.mark = b""
        self.scans: Dict[object, Tuple[int, List[Tuple[int, str, object]]]] = {}


_FOLLOWED: Dict[str, _Followed] = {}
_FOLLOWING = threading.Lock()
MARK_BYTES = 64


def _follow(path: Path) -> Tuple[_Followed, List[str]]:
    """The log at `path` as read so far, brought up to date, and the line
    still being written at its end (if any). Under _FOLLOWING; OSError
    when it cannot be read."""
    with open(path, "rb") as file:
        info = os.fstat(file.fileno())
        seen = _FOLLOWED.get(str(path))
        if seen is None or seen.file != (info.st_dev, info.st_ino) or info.st_size < seen.offset:
            seen = _Followed((info.st_dev, info.st_ino))
        elif seen.mark:
            file.seek(seen.offset - len(seen.mark))
            if file.read(len(seen.mark)) != seen.mark:
                seen = _Followed((info.st_dev, info.st_ino))
        file.seek(seen.offset)
        new = file.read()
    whole = new.rfind(b"\n") + 1  # a line still being written waits
    if whole:
        seen.lines.extend(new[:whole].decode(errors="replace").splitlines())
        seen.offset += whole
        seen.mark = (seen.mark + new[:whole])[-MARK_BYTES:]
    _FOLLOWED[str(path)] = seen
    return seen, new[whole:].decode(errors="replace").splitlines()


def read_lines(path: Path) -> Optional[List[str]]:
    """The file's lines; None when it cannot be read. The cluster's logs are
    only ever appended to, and many waits read them again and again: each
    is read whole once, then from where the last read ended (a file
    replaced, shortened or rewritten is read whole again)."""
    try:
        with _FOLLOWING:
            seen, tail = _follow(path)
            return seen.lines + tail
    except OSError:
        return None


def matches(path: Path, pattern) -> List[Tuple[int, str, object]]:
    """Every whole line of the log at `path` that `pattern` matches (by
    search): its index, the line and its match, in order; each line looked
    at once however often it is asked. Nothing when it cannot be read."""
    try:
        with _FOLLOWING:
            seen, _ = _follow(path)
            looked, found = seen.scans.get(pattern, (0, []))
            for index in range(looked, len(seen.lines)):
                match = pattern.search(seen.lines[index])
                if match:
                    found.append((index, seen.lines[index], match))
            seen.scans[pattern] = (len(seen.lines), found)
            return list(found)
    except OSError:
        return []


def lines_of(path: Path) -> List[str]:
    return read_lines(path) or []


def first_match(lines: List[str], pattern, after_ns: int, year: int,
                where: Callable[[object], bool] = lambda m: True):
    """The first line at or after `after_ns` that matches, and its match;
    (None, None) when none does."""
    for line in lines:
        match = pattern.search(line)
        if not match or not where(match):
            continue
        moment = log_time_ns(line, year)
        if moment is not None and moment >= after_ns:
            return line, match
    return None, None


def first_after(lines: List[str], pattern, after_ns: int, year: int,
                where: Callable[[object], bool] = lambda m: True) -> Optional[int]:
    """The time of the first line after `after_ns` that matches."""
    line, _ = first_match(lines, pattern, after_ns, year, where)
    return log_time_ns(line, year) if line is not None else None


def bad_news(lines: List[str], year: int, since_ns: int,
             quiet: List[Tuple[int, Optional[int]]]) -> List[str]:
    """The lines since `since_ns` (wall ns) that tell of a crash or worse,
    but for the known harmless ones and those within a `quiet` interval
    (from, to or None: a node whose stack the scenario killed). Pure."""
    found = []
    for line in lines:
        if not any(pattern.search(line) for pattern in patterns.BAD_NEWS):
            continue
        if any(pattern.search(line) for pattern in patterns.HARMLESS):
            continue
        moment = log_time_ns(line, year)
        if moment is None or moment < since_ns:
            continue
        if any(start <= moment and (end is None or moment < end) for start, end in quiet):
            continue
        found.append(line)
    return found


def split_recoveries(news: List[Tuple[str, str]]) -> Tuple[List[Tuple[str, str]],
                                                            List[Tuple[str, str]]]:
    """(node, line) of bad news apart: what is not a controller's recovery
    (patterns.RECOVERY), and what is. Pure."""
    recovery = [item for item in news
                if any(pattern.search(item[1]) for pattern in patterns.RECOVERY)]
    return [item for item in news if item not in recovery], recovery


def quorate_without(lines: List[str], node_id: int, since_ns: int, year: int) -> Optional[str]:
    """The first members line of a corosync log at or after `since_ns`
    that shows its node in a quorate membership without node `node_id`.
    The quorum service logs a membership's state line, then its members
    line; a state line alone changes the quorum of the members it last
    logged. None when there is none. Pure."""
    primary, members, members_line = False, None, ""
    state_line: Optional[str] = None  # a state line whose members may follow

    def proof(line: Optional[str]) -> bool:
        moment = log_time_ns(line, year) if line is not None else None
        return (primary and members is not None and node_id not in members
                and moment is not None and moment >= since_ns)
    for line in lines:
        found = patterns.COROSYNC_QUORUM_MEMBERS.search(line)
        if found:
            members, members_line = {int(n) for n in found.group(1).split()}, line
            state_line = None
            if proof(line):
                return members_line
            continue
        if state_line is not None and proof(state_line):
            return members_line  # the quorum changed, not the members
        state_line = None
        if patterns.COROSYNC_QUORATE.search(line):
            primary, state_line = True, line
        elif patterns.COROSYNC_NOT_QUORATE.search(line):
            primary, state_line = False, line
    return None  # a last state line's members may be still to come


def last_lost(lines: List[str], node_id: int, since_ns: int, until_ns: int,
              year: int) -> Optional[int]:
    """When (wall ns) a corosync log last showed a membership without node
    `node_id` that followed one with it, between `since_ns` and
    `until_ns`: the last time its peers lost it. None when they did not.
    Pure."""
    found, was_member = None, True
    for line in lines:
        match = patterns.COROSYNC_QUORUM_MEMBERS.search(line)
        moment = log_time_ns(line, year) if match else None
        if moment is None or moment > until_ns:
            continue
        member = node_id in {int(n) for n in match.group(1).split()}
        if moment >= since_ns and was_member and not member:
            found = moment
        was_member = member
    return found
