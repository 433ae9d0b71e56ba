"""What a scenario looked like over time, lane by lane, for the report:
each node's state (online, no quorum, powered off, booting, or failed:
powered but its cluster stack killed), who held each resource (the lab's
lease, or each of theirs), what the devices got and what the fencer did. Pure: the times come in
already read, in ms after the failure."""

from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Tuple

ONLINE, NO_QUORUM, POWERED_OFF, BOOTING, FAILED = (
    "online", "no quorum", "powered off", "booting", "failed")
STATES = (ONLINE, NO_QUORUM, POWERED_OFF, BOOTING, FAILED)


@dataclass(frozen=True)
class Span:
    start: float
    end: float
    what: str


@dataclass(frozen=True)
class Mark:
    at: float
    text: str
    strong: bool = False  # labelled on the lane, not only a tick


@dataclass
class Lane:
    name: str
    states: List[Span] = field(default_factory=list)
    leases: List[Span] = field(default_factory=list)  # what: the resource held
    marks: List[Mark] = field(default_factory=list)


@dataclass
class Timeline:
    title: str
    begin: float
    end: float
    nodes: List[Lane]
    device: List[Mark] = field(default_factory=list)
    fencer: List[Mark] = field(default_factory=list)
    # resource -> who held it when (what: the node), a lane each
    holders: Dict[str, List[Span]] = field(default_factory=dict)
    # resource -> where more held it at once than may: what must never be
    # seen (what: the nodes)
    overlaps: Dict[str, List[Span]] = field(default_factory=dict)
    steps: List[Tuple[Optional[float], str]] = field(default_factory=list)
    checks: List[Tuple[bool, str]] = field(default_factory=list)
    # The quorum arbiter's votes, a lane of their own; None without one
    arbiter: Optional[List[Mark]] = None


# What moves a node from one state to another, at a time: the power strip
# ("off", "on"), the scenario ("failed": its cluster stack killed), and its
# own corosync ("quorum-up": its quorum service has started, "quorate",
# "not-quorate").
Change = Tuple[float, str]


def node_states(changes: Iterable[Change], begin: float, end: float) -> List[Span]:
    """The node's states from `begin` to `end`. Every change from the start
    of the lab may be given: those before `begin` set the state it starts
    in. A node boots from power-on until its quorum service is up; the lab
    starts with every node booting."""
    state = BOOTING
    spans: List[Span] = []
    at = begin
    for moment, change in sorted(changes, key=lambda c: c[0]):
        if moment >= end:
            break
        new = _after(state, change)
        if new == state:
            continue
        if moment > begin:
            spans.append(Span(at, moment, state))
            at = moment
        state = new
    spans.append(Span(at, end, state))
    return [span for span in spans if span.end > span.start]


def _after(state: str, change: str) -> str:
    if change == "off":
        return POWERED_OFF
    if change == "on":
        return BOOTING
    if state in (POWERED_OFF, FAILED):
        return state  # a log line written just before the power went
    if change == "failed":
        return FAILED
    if change == "quorate":
        return ONLINE
    if change == "not-quorate":
        return NO_QUORUM
    if change == "quorum-up" and state == BOOTING:
        return NO_QUORUM
    return state


def clip(spans: Iterable[Span], begin: float, end: float) -> List[Span]:
    return [Span(max(s.start, begin), min(s.end, end), s.what)
            for s in spans if s.end > begin and s.start < end]
