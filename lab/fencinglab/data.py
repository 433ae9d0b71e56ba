"""The writes of the resources the lab runs, and what they prove. Pure.

While a resource runs on a node, a process of that node appends a record to
storage that every node shares, every PERIOD_MS or so: "<node> <monotonic
ns> <sequence> <epoch> <resource> <role> <since>", the epoch being the
instant its start began, the role "started" or "promoted" ("stopped" in
the last record of a stop), and since the instant it took that role. The
records are the nodes' own: the lab writes none of them. A holding is the writes of one start, from its first to its
last; more holdings of one resource at once than its rules allow (two
nodes running one primitive, say) are the split brain that fencing exists
to prevent.
"""

import re
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Tuple

from .cib import Rules
from .layout import LEASE

PERIOD_MS = 50
WRITE = re.compile(r"^(\S+) (\d+) (\d+) (\d+) ([A-Za-z0-9_.-]+)(?::\d+)? "
                   r"(started|promoted|stopped) (\d+)$")
# The lab's own resource.


@dataclass(frozen=True)
class Write:
    node: str
    mono_ns: int
    seq: int
    epoch: int
    resource: str = LEASE
    role: str = "started"
    since: int = 0


@dataclass
class Holding:
    node: str
    epoch: int
    first: Write
    last: Write
    resource: str = LEASE


@dataclass(frozen=True)
class Overlap:
    """More holdings of one resource at once than its rules allow: the
    first write of the one that made them too many, another's first write
    after it, and how long they were too many. `kind` is "" (on any nodes),
    "node" (on one node) or "promoted"."""
    earlier: Write
    later: Write
    ms: float
    count: int = 2
    limit: int = 1
    kind: str = ""

    def text(self) -> str:
        earlier, later, resource = self.earlier.node, self.later.node, self.later.resource
        what = "the data" if resource == LEASE else resource
        if (self.kind, self.count, self.limit) == ("", 2, 1):
            return (f"SPLIT BRAIN: {earlier} and {later} both held {what} for {self.ms:.0f} ms: "
                    f"{later} began writing before {earlier}'s holding had ended, and "
                    f"{earlier} wrote again {(self.earlier.mono_ns - self.later.mono_ns) / 1e6:.0f}"
                    f" ms later (its write {self.earlier.seq})")
        if self.kind == "promoted":
            return (f"SPLIT BRAIN: {resource} was promoted {self.count} times at once, more than "
                    f"its promoted-max {self.limit}, for {self.ms:.0f} ms ({earlier} and {later})")
        where = f" on {later}" if self.kind == "node" else ""
        return (f"SPLIT BRAIN: {resource} ran {self.count} times at once{where}, where "
                f"{self.limit} may, for {self.ms:.0f} ms ({later} began while {earlier} held it)")


@dataclass
class Off:
    """One OFF the strip judged, for one node it is meant to cut, and what
    the host saw of that node."""
    node: str
    switched_ns: int  # monotonic: the OFF read from the trace
    gone_ns: Optional[int]  # monotonic: the node's last process gone, or None
    gone_wall_ns: Optional[int]
    booted_ns: Optional[int]  # its next boot, or None
    text: str = ""  # the message as the device got it ("OFF:plug")


def together(one: Holding, other: Holding) -> Optional[Tuple[int, int]]:
    """When two nodes' holdings of one resource both wrote (start, stop in
    monotonic ns); None when they did not overlap, or are the same node's."""
    if one.node == other.node or one.resource != other.resource:
        return None
    return _meet(one, other)


def _meet(one: Holding, other: Holding) -> Optional[Tuple[int, int]]:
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
                                int(match.group(4)), match.group(5), match.group(6),
                                int(match.group(7))))
        elif line:
            strange.append(line)
    return writes, strange


Key = Tuple[str, str, int, int]  # resource, node, epoch, since (0 but for a promotion)


def _crowd(spans: List[Tuple[int, int, Key]], limit: int) -> Optional[Tuple[int, int, List[Key]]]:
    """The first stretch in which more than `limit` of the spans (start,
    stop, key) held at once: its start, its stop, and the keys holding at
    its start, in the order they began; None when there is none. A span
    of one write holds for no time."""
    events = sorted([(start, 1, key) for start, stop, key in spans if stop > start]
                    + [(stop, 0, key) for start, stop, key in spans if stop > start])
    alive: List[Key] = []
    begun: Optional[Tuple[int, List[Key]]] = None
    for moment, starts, key in events:  # at one instant, the stops first
        if starts:
            alive.append(key)
        else:
            alive.remove(key)
        if begun is None and len(alive) > limit:
            begun = (moment, list(alive))
        elif begun is not None and len(alive) <= limit:
            return begun[0], moment, begun[1]
    return None


class Ledger:
    """The holdings so far, fed one write at a time in the order the record
    holds them; tells the first harm as soon as a write shows it. `rules`
    gives each resource's rules (one holding at a time by default)."""

    def __init__(self, rules: Optional[Dict[str, Rules]] = None) -> None:
        self.rules = dict(rules or {})
        self.holdings: Dict[Key, Holding] = {}
        self.promotions: Dict[Key, Holding] = {}
        self._found: Optional[Tuple[str, int, List[Key]]] = None  # kind, limit, keys
        self._writes_of: Dict[Key, List[Write]] = {}

    @property
    def overlap(self) -> Optional[Overlap]:
        """The first crowd of holdings seen, as long as it has lasted by now;
        None while there has been none."""
        if self._found is None:
            return None
        kind, limit, keys = self._found
        table = self.promotions if kind == "promoted" else self.holdings
        spans = [(table[k].first.mono_ns, table[k].last.mono_ns, k) for k in keys]
        start, stop, members = _crowd(spans, limit)
        later = max((table[k] for k in members), key=lambda h: h.first.mono_ns)
        other = next(k for k in members if table[k] is not later)
        after = min((w for w in self._writes_of[other] if w.mono_ns >= later.first.mono_ns),
                    key=lambda w: w.mono_ns)
        return Overlap(after, later.first, (stop - start) / 1e6, len(members), limit, kind)

    def feed(self, write: Write) -> None:
        key = (write.resource, write.node, write.epoch, 0)
        held = self._extend(self.holdings, key, write)
        self._writes_of.setdefault(key, []).append(write)
        if write.role == "promoted":
            promoted = (write.resource, write.node, write.epoch, write.since)
            self._extend(self.promotions, promoted, write)
            self._writes_of.setdefault(promoted, []).append(write)
        if self._found is not None:
            return
        rules = self.rules.get(write.resource, Rules())
        self._look(self.holdings, key, held, "node", rules.per_node)
        self._look(self.holdings, key, held, "", rules.most)
        if write.role == "promoted" and rules.promoted is not None:
            self._look(self.promotions, promoted, self.promotions[promoted], "promoted",
                       rules.promoted)

    @staticmethod
    def _extend(table: Dict[Key, Holding], key: Key, write: Write) -> Holding:
        held = table.get(key)
        if held is None:
            held = table[key] = Holding(write.node, write.epoch, write, write, write.resource)
        if write.mono_ns < held.first.mono_ns:
            held.first = write
        if write.mono_ns > held.last.mono_ns:
            held.last = write
        return held

    def _look(self, table: Dict[Key, Holding], key: Key, held: Holding, kind: str,
              limit: int) -> None:
        if self._found is not None:
            return
        # Only the holdings that meet this one can make a new crowd with it.
        near = [(k, h) for k, h in table.items()
                if h.resource == held.resource and (k == key or _meet(held, h) is not None)
                and (kind != "node" or h.node == held.node)]
        if len(near) <= limit:
            return
        if _crowd([(h.first.mono_ns, h.last.mono_ns, k) for k, h in near], limit) is not None:
            self._found = (kind, limit, [k for k, _ in near])

    def ordered(self) -> List[Holding]:
        return sorted(self.holdings.values(), key=lambda h: h.first.mono_ns)


def ledger_of(writes: Iterable[Write], rules: Optional[Dict[str, Rules]] = None) -> Ledger:
    ledger = Ledger(rules)
    for write in writes:
        ledger.feed(write)
    return ledger


# Two writes of one node this far apart or nearer are one stream of it.
STREAM_GAP_MS = 10 * PERIOD_MS


def interleaved(writes: Dict[str, List[Write]],
                rules: Optional[Dict[str, Rules]] = None) -> Optional[str]:
    """Two nodes writing one resource at once, seen another way than the
    ledger sees it, so that one fault of either does not make the data audit
    blind: of a resource that one node may run at a time (or be promoted on),
    a write of one node between two writes of another no more than
    STREAM_GAP_MS apart, whatever their epochs say. None when there is
    none."""
    rules = rules or {}
    streams: Dict[Tuple[str, str], List[Write]] = {}
    for each in writes.values():
        for write in each:
            limit = rules.get(write.resource, Rules())
            if limit.most == 1 and write.role != "stopped":
                streams.setdefault((write.resource, "ran it"), []).append(write)
            if limit.promoted == 1 and write.role == "promoted":
                streams.setdefault((write.resource, "held it promoted"), []).append(write)
    gap = STREAM_GAP_MS * 1_000_000
    for (resource, what), found in sorted(streams.items()):
        found.sort(key=lambda w: w.mono_ns)
        last: Dict[str, Write] = {}  # each node's newest write so far
        between: Dict[str, Write] = {}  # node -> another's write since its newest
        for write in found:
            other = between.pop(write.node, None)
            mine = last.get(write.node)
            if other is not None and mine is not None and write.mono_ns - mine.mono_ns <= gap:
                return (f"SPLIT BRAIN: {other.node} wrote {resource} between two writes of "
                        f"{write.node} {(write.mono_ns - mine.mono_ns) / 1e6:.0f} ms apart, at "
                        f"{other.mono_ns / 1e6:.0f} ms: two nodes {what} at once")
            last[write.node] = write
            for node in last:
                if node != write.node:
                    between.setdefault(node, write)
    return None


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
        late = writes_after_off(writes.get(off.node, []), off.switched_ns, off.gone_ns,
                                off.booted_ns)
        if late:
            times = "once" if len(late) == 1 else f"{len(late)} times"
            return (f"{off.node} wrote {times} after its power-off, the first "
                    f"{(late[0].mono_ns - off.switched_ns) / 1e6:.0f} ms after "
                    f"{off.text or 'OFF:' + off.node}: its power was never cut")
    return None


def handover(ledger: Ledger, victim: str, after_ns: int,
             resource: str = LEASE) -> Optional[Tuple[Write, Write]]:
    """The victim's last write of `resource` before the first write of the
    first holding of it that began after `after_ns`, and that first write:
    the hand-over a fencing allows. The new holding may be the victim's own,
    started anew once it has rebooted and rejoined. None where either is
    missing."""
    new = next((h for h in ledger.ordered() if h.resource == resource
                and h.first.mono_ns > after_ns), None)
    if new is None:
        return None
    old = [h.last for h in ledger.holdings.values() if h.resource == resource
           and h.node == victim and h.first.mono_ns < new.first.mono_ns]
    if not old:
        return None
    return max(old, key=lambda w: w.mono_ns), new.first


def without_ms(writes: Dict[str, List[Write]], resource: str, start_ns: int, end_ns: int,
               gap_ms: int) -> float:
    """How long `resource` went without a writer between `start_ns` and
    `end_ns` (monotonic), from the writes of every node: the gaps of more
    than `gap_ms` between one write and the next, whoever wrote them, and
    from the last to the end."""
    moments = sorted(w.mono_ns for each in writes.values() for w in each
                     if w.resource == resource and start_ns <= w.mono_ns <= end_ns)
    total, last = 0, start_ns
    for moment in [*moments, end_ns]:
        if moment - last > gap_ms * 1_000_000:
            total += moment - last
        last = moment
    return total / 1e6
