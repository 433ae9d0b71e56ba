"""The lease's writes, and what they prove. Pure.

While the lease runs on a node, a process of that node appends a record to
storage that every node shares, every PERIOD_MS or so: "<node> <monotonic
ns> <sequence> <epoch>", the epoch being the instant its start began. The
records are the nodes' own: the lab writes none of them. A holding is the
writes of one start, from its first to its last; two holdings of different
nodes that overlap in time are the split brain that fencing exists to
prevent.
"""

import re
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple

PERIOD_MS = 50
WRITE = re.compile(r"^(\S+) (\d+) (\d+) (\d+)$")


@dataclass(frozen=True)
class Write:
    node: str
    mono_ns: int
    seq: int
    epoch: int


@dataclass
class Holding:
    node: str
    epoch: int
    first: Write
    last: Write


@dataclass(frozen=True)
class Overlap:
    """Two holdings of two nodes at once: the first write of the later one,
    the earlier one's first write after it, and how long both held."""
    earlier: Write
    later: Write
    ms: float

    def text(self) -> str:
        return (f"SPLIT BRAIN: {self.earlier.node} and {self.later.node} both held the data "
                f"for {self.ms:.0f} ms: {self.later.node} began writing before "
                f"{self.earlier.node}'s holding had ended, and {self.earlier.node} wrote "
                f"again {(self.earlier.mono_ns - self.later.mono_ns) / 1e6:.0f} ms later "
                f"(its write {self.earlier.seq})")


@dataclass
class Off:
    """One OFF the strip judged, and what the host saw of the node."""
    plug: str
    switched_ns: int  # monotonic: the OFF read from the trace
    gone_ns: Optional[int]  # monotonic: the node's last process gone, or None
    gone_wall_ns: Optional[int]
    booted_ns: Optional[int]  # its next boot, or None


def together(one: Holding, other: Holding) -> Optional[Tuple[int, int]]:
    """When two nodes' holdings both wrote (start, stop in monotonic ns);
    None when they did not overlap, or are the same node's."""
    if one.node == other.node:
        return None
    start = max(one.first.mono_ns, other.first.mono_ns)
    stop = min(one.last.mono_ns, other.last.mono_ns)
    return (start, stop) if stop > start else None


def overlaps(holdings: List[Holding]) -> List[Tuple[Holding, Holding, int, int]]:
    """Every pair of holdings that overlap, with when."""
    found = []
    for i, one in enumerate(holdings):
        for other in holdings[i + 1:]:
            both = together(one, other)
            if both is not None:
                found.append((one, other, *both))
    return found


def parse(text: str) -> Tuple[List[Write], List[str]]:
    """The writes of whole lines of the record, and the lines that are no
    write (a torn or foreign line)."""
    writes, strange = [], []
    for line in text.splitlines():
        match = WRITE.match(line)
        if match:
            writes.append(Write(match.group(1), int(match.group(2)), int(match.group(3)),
                                int(match.group(4))))
        elif line:
            strange.append(line)
    return writes, strange


class Ledger:
    """The holdings so far, fed one write at a time in the order the record
    holds them; tells the first harm as soon as a write shows it."""

    def __init__(self) -> None:
        self.holdings: Dict[Tuple[str, int], Holding] = {}
        self._pair: Optional[Tuple[Tuple[str, int], Tuple[str, int]]] = None  # the first overlap
        self._writes_of: Dict[Tuple[str, int], List[Write]] = {}

    @property
    def overlap(self) -> Optional[Overlap]:
        """The first two holdings seen to overlap, as long as they have by
        now; None while no two have."""
        if self._pair is None:
            return None
        earlier, later = (self.holdings[key] for key in self._pair)
        start, stop = together(earlier, later)
        after = min((w for w in self._writes_of[self._pair[0]]
                     if w.mono_ns >= later.first.mono_ns), key=lambda w: w.mono_ns)
        return Overlap(after, later.first, (stop - start) / 1e6)

    def feed(self, write: Write) -> None:
        key = (write.node, write.epoch)
        held = self.holdings.get(key)
        if held is None:
            held = self.holdings[key] = Holding(write.node, write.epoch, write, write)
            self._writes_of[key] = []
        if write.mono_ns < held.first.mono_ns:
            held.first = write
        if write.mono_ns > held.last.mono_ns:
            held.last = write
        self._writes_of[key].append(write)
        if self._pair is None:
            for other in self.holdings.values():
                if together(held, other) is not None:
                    earlier, later = sorted((held, other), key=lambda h: h.first.mono_ns)
                    self._pair = ((earlier.node, earlier.epoch), (later.node, later.epoch))
                    break

    def ordered(self) -> List[Holding]:
        return sorted(self.holdings.values(), key=lambda h: h.first.mono_ns)


def ledger_of(writes: Iterable[Write]) -> Ledger:
    ledger = Ledger()
    for write in writes:
        ledger.feed(write)
    return ledger


def writes_after_off(writes: List[Write], off_ns: int, gone_ns: Optional[int],
                     until_ns: Optional[int] = None) -> List[Write]:
    """Of one node's writes (in time order), those after its outlet was
    switched off at `off_ns` that no power cut explains: every one when its
    processes never went (gone_ns None), else those after they had all
    gone. `until_ns` is its next boot, whose writes are a new holding."""
    start = _after(writes, off_ns if gone_ns is None else max(off_ns, gone_ns))
    stop = len(writes) if until_ns is None else _after(writes, until_ns - 1)
    return writes[start:stop]


def _after(writes: List[Write], ns: int) -> int:
    """The index of the first of the writes (in time order) after `ns`."""
    low, high = 0, len(writes)
    while low < high:
        middle = (low + high) // 2
        if writes[middle].mono_ns <= ns:
            low = middle + 1
        else:
            high = middle
    return low


def harm(writes: Dict[str, List[Write]], overlap: Optional[Overlap],
         offs: Iterable[Off]) -> Optional[str]:
    """The first harm the writes show: two nodes holding the data at once,
    or a node writing after an OFF for it that no power cut explains; None
    when they show none."""
    if overlap is not None:
        return overlap.text()
    for off in offs:
        late = writes_after_off(writes.get(off.plug, []), off.switched_ns, off.gone_ns,
                                off.booted_ns)
        if late:
            times = "once" if len(late) == 1 else f"{len(late)} times"
            return (f"{off.plug} wrote {times} after its power-off, the first "
                    f"{(late[0].mono_ns - off.switched_ns) / 1e6:.0f} ms after OFF:{off.plug}: "
                    "its power was never cut")
    return None


def handover(ledger: Ledger, victim: str, after_ns: int) -> Optional[Tuple[Write, Write]]:
    """The victim's last write before the first write of another node's
    holding that began after `after_ns`, and that first write: the
    hand-over of the lease a fencing allows. None where either is missing."""
    new = next((h for h in ledger.ordered()
                if h.node != victim and h.first.mono_ns > after_ns), None)
    if new is None:
        return None
    old = [h.last for h in ledger.holdings.values()
           if h.node == victim and h.first.mono_ns < new.first.mono_ns]
    if not old:
        return None
    return max(old, key=lambda w: w.mono_ns), new.first
