"""The cluster's configuration for N nodes, and its state as crm_mon reports
it in XML (never its text). Pure."""

import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Dict, List, Optional, Tuple

from . import patterns

# The lab's own cluster's name (its certificates name it, with an arbiter).
CLUSTER_NAME = "fencing-lab"
# corosync's own default for the token's growth with the cluster.
TOKEN_COEFFICIENT_MS = 650


def address(number: int, link: int = 0) -> str:
    """Node `number`'s address on link `link`: a /24 of its own per link."""
    return f"10.123.{link}.{number}"


@dataclass(frozen=True)
class Membership:
    """corosync's settings that decide when a failure gives a new
    membership: as configured, and as corosync really runs them."""
    token_ms: int  # the configured token
    coefficient_ms: int = TOKEN_COEFFICIENT_MS  # added for each node beyond two
    consensus_ms: Optional[int] = None  # configured; None: 1.2 times the real token

    def real_token_ms(self, nodes: int) -> int:
        return self.token_ms + max(nodes - 2, 0) * self.coefficient_ms

    def real_consensus_ms(self, nodes: int) -> int:
        if self.consensus_ms is not None:
            return self.consensus_ms
        return int(self.real_token_ms(nodes) * 1.2)

    def floor_ms(self, nodes: int) -> int:
        """The earliest a failure can give a new membership: the real token
        time-out, then consensus."""
        return self.real_token_ms(nodes) + self.real_consensus_ms(nodes)

    def token_text(self, nodes: int) -> str:
        beyond = max(nodes - 2, 0)
        if not beyond or not self.coefficient_ms:
            return f"token {self.real_token_ms(nodes)} ms"
        return (f"token {self.real_token_ms(nodes)} ms = {self.token_ms} + {beyond} x "
                f"token_coefficient {self.coefficient_ms}")

    def consensus_text(self, nodes: int) -> str:
        if self.consensus_ms is not None:
            return f"consensus {self.consensus_ms} ms"
        return f"consensus {self.real_consensus_ms(nodes)} ms = 1.2 x the token"


@dataclass(frozen=True)
class Profile:
    """Settings of corosync and Pacemaker that a run is made with; what a
    configuration of theirs sets itself takes precedence."""
    name: str
    summary: str
    coefficient_ms: int = TOKEN_COEFFICIENT_MS
    properties: Tuple[Tuple[str, str], ...] = ()  # Pacemaker's cluster options


PROFILES: Dict[str, Profile] = {
    "default": Profile("default", "corosync's and Pacemaker's own defaults"),
    # The token stops growing with the cluster; the controller waits for
    # the CIB's updates once before each run of the scheduler, instead of
    # finding them pending and sleeping a second each time.
    "fast": Profile("fast", "token_coefficient 0 and transition-delay 250ms", 0,
                    (("transition-delay", "250ms"),)),
}


# The lab's own arbiter's settings (--qdevice): corosync-qdevice's own
# defaults, said.
ARBITER_SETTINGS = (("algorithm", "ffsplit"), ("tie_breaker", "lowest"))


def corosync_conf(names: List[str], membership: Membership,
                  ids: Optional[List[int]] = None, arbiter: Optional[str] = None) -> str:
    """corosync's configuration: node n (from 1) at address(n), with its
    id from `ids` (n by default), which the CIB's node entries hold; with
    a quorum device at `arbiter` (an address), for its vote."""
    ids = ids or list(range(1, len(names) + 1))
    nodes = "".join(
        "    node {\n"
        f"        ring0_addr: {address(n)}\n"
        f"        name: {name}\n"
        f"        nodeid: {ids[n - 1]}\n"
        "    }\n"
        for n, name in enumerate(names, start=1))
    # Two nodes keep quorum each on their own (two_node implies wait_for_all),
    # or by the arbiter's vote.
    votes = "    two_node: 1\n" if len(names) == 2 and arbiter is None else ""
    if arbiter is not None:
        votes = ("    device {\n        model: net\n        votes: 1\n        net {\n"
                    f"            host: {arbiter}\n"
                    + "".join(f"            {key}: {value}\n" for key, value in ARBITER_SETTINGS)
                    + "        }\n    }\n")
    timing = ""
    if membership.coefficient_ms != TOKEN_COEFFICIENT_MS:
        timing += f"    token_coefficient: {membership.coefficient_ms}\n"
    if membership.consensus_ms is not None:
        timing += f"    consensus: {membership.consensus_ms}\n"
    return (
        "totem {\n"
        "    version: 2\n"
        f"    cluster_name: {CLUSTER_NAME}\n"
        "    transport: knet\n"
        f"    token: {membership.token_ms}\n"
        f"{timing}"
        "    crypto_cipher: none\n"
        "    crypto_hash: none\n"
        "}\n"
        f"nodelist {{\n{nodes}}}\n"
        "quorum {\n"
        "    provider: corosync_votequorum\n"
        f"{votes}"
        "}\n"
        "logging {\n"
        "    to_stderr: yes\n"
        "    to_syslog: no\n"
        "    to_logfile: no\n"
        "    timestamp: hires\n"
        "}\n")


def stonith_primitive(names: List[str], password_file: str, ident: str = "device",
                      socket: str = "") -> str:
    """A device for every node, reached at `socket` (the agent's default
    when empty). The password stays out of the configuration, which every
    node stores and every tool shows: the agent reads it from a file only
    root can read."""
    hosts = " ".join(names)
    at = f"<nvpair id='{ident}-socket' name='socket' value='{socket}'/>" if socket else ""
    return (
        f"<primitive id='{ident}' class='stonith' type='fence_sockdev'>"
        f"<instance_attributes id='{ident}-attributes'>"
        f"<nvpair id='{ident}-password' name='password_script' value='cat {password_file}'/>"
        f"<nvpair id='{ident}-hosts' name='pcmk_host_list' value='{hosts}'/>{at}"
        "</instance_attributes>"
        f"<operations><op id='{ident}-monitor' name='monitor' interval='60s'/></operations>"
        "</primitive>")


LEASE_PRIMITIVE = (
    "<primitive id='lease' class='ocf' provider='lab' type='lease'>"
    "<meta_attributes id='lease-meta'>"
    "<nvpair id='lease-stickiness' name='resource-stickiness' value='100'/>"
    "</meta_attributes>"
    "<operations><op id='lease-monitor' name='monitor' interval='2s' timeout='20s'/>"
    "</operations>"
    "</primitive>")


@dataclass
class NodeState:
    online: bool = False
    unclean: bool = False
    pending: bool = False
    expected_up: bool = False  # the DC expects it up: its join is complete

    @property
    def joined(self) -> bool:
        """Online is not enough: until the DC expects the node up, a cut that
        takes it away looks like a clean leave, and it is not fenced."""
        return self.online and not self.pending and self.expected_up


@dataclass(frozen=True)
class FenceEvent:
    target: str
    action: str
    status: str
    delegate: str
    completed: str  # "2026-12-18 20:33:04Z", whole seconds, UTC
    origin: str = ""  # the node that asked for it

    def completed_ns(self) -> Optional[int]:
        try:
            moment = datetime.strptime(self.completed, "%Y-%m-%d %H:%M:%SZ")
        except ValueError:
            return None
        return int(moment.replace(tzinfo=timezone.utc).timestamp()) * 10**9


@dataclass
class State:
    dc: Optional[str] = None
    quorate: bool = False
    nodes: Dict[str, NodeState] = field(default_factory=dict)
    # resource id -> the nodes where it is active (starting and stopping
    # included)
    resources: Dict[str, List[str]] = field(default_factory=dict)
    # resource id -> the nodes where its start has succeeded and no stop
    # has begun
    started: Dict[str, List[str]] = field(default_factory=dict)
    # resource id -> the nodes where it is promoted
    promoted: Dict[str, List[str]] = field(default_factory=dict)
    # resource id -> the role the configuration asks of it, where it asks one
    target_roles: Dict[str, str] = field(default_factory=dict)
    fencing: List[FenceEvent] = field(default_factory=list)
    # (resource id, task, node) of each operation that failed
    failures: List[Tuple[str, str, str]] = field(default_factory=list)

    def online(self) -> List[str]:
        return sorted(n for n, s in self.nodes.items() if s.online)

    def joined(self) -> List[str]:
        return sorted(n for n, s in self.nodes.items() if s.joined)

    def runs_on(self, resource: str) -> List[str]:
        return self.resources.get(resource, [])

    def started_on(self, resource: str) -> List[str]:
        return self.started.get(resource, [])

    def failed(self, resource: str, task: str) -> List[str]:
        """The nodes where `task` of `resource` failed."""
        return sorted(n for r, t, n in self.failures if (r, t) == (resource, task))


def start_trouble(state: State, resources: Dict[str, str]) -> Optional[str]:
    """What failed of `resources` (id -> what to call it): a start or a
    monitor that the cluster recorded as failed, which no wait mends; None
    when nothing did."""
    for resource, what in resources.items():
        for task in ("start", "monitor"):
            where = state.failed(resource, task)
            if where:
                return f"{what}'s {task} failed on {', '.join(where)}"
    return None


def parse_state(text: str) -> State:
    """The state in `crm_mon --output-as=xml --fence-history=...` output;
    raises ValueError when it is no such document."""
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        raise ValueError(f"crm_mon output is not XML: {error}") from None
    if root.tag != "pacemaker-result":
        raise ValueError("crm_mon output is not a pacemaker-result")
    state = State()
    dc = root.find(patterns.XML_DC)
    if dc is not None and dc.get("present") == "true":
        state.dc = dc.get("name")
        state.quorate = dc.get("with_quorum") == "true"
    for node in root.findall(patterns.XML_NODES):
        state.nodes[node.get("name", "")] = NodeState(
            online=node.get("online") == "true",
            unclean=node.get("unclean") == "true",
            pending=node.get("pending") == "true",
            expected_up=node.get("expected_up") == "true")
    for resource in root.findall(patterns.XML_RESOURCES):
        if resource.get("target_role"):
            state.target_roles[resource.get("id", "")] = resource.get("target_role", "")
        if resource.get("active") != "true":
            state.resources.setdefault(resource.get("id", ""), [])
            continue
        where = [n.get("name", "") for n in resource.findall("node")]
        state.resources.setdefault(resource.get("id", ""), []).extend(where)
        if resource.get("role") in ("Started", "Promoted", "Unpromoted"):
            state.started.setdefault(resource.get("id", ""), []).extend(where)
        if resource.get("role") == "Promoted":
            state.promoted.setdefault(resource.get("id", ""), []).extend(where)
    for event in root.findall(patterns.XML_FENCE_EVENTS):
        state.fencing.append(FenceEvent(
            target=event.get("target", ""), action=event.get("action", ""),
            status=event.get("status", ""), delegate=event.get("delegate", ""),
            completed=event.get("completed", ""), origin=event.get("origin", "")))
    for failure in root.findall(patterns.XML_FAILURES):
        task = failure.get("task", "")
        key = failure.get("op_key", "")
        # The key ends in _<task>_<interval>; the resource id may hold "_".
        resource = key.rsplit("_", 2)[0] if key.count("_") >= 2 else key
        state.failures.append((resource, task, failure.get("node", "")))
    return state


def parse_scores(text: str) -> Dict[Tuple[str, str], str]:
    """(primitive, node) -> its allocation score, from crm_simulate
    --show-scores. A clone's instances go under the primitive's id, each
    allowed on fewer nodes than the clone: one that may run there gives
    the score."""
    scores: Dict[Tuple[str, str], str] = {}
    for match in patterns.SIMULATE_SCORE.finditer(text):
        key = (match.group(1), match.group(2))
        if scores.get(key, "-INFINITY") == "-INFINITY":
            scores[key] = match.group(3)
    return scores
