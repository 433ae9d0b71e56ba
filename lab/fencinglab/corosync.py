"""Their corosync.conf as the lab runs it. corosync itself reads their
file (corosync_reading runs it in a throwaway namespace and dumps its
cmap); this module takes that dump and writes the lab's corosync.conf of
it: their timing, transport, crypto algorithms, quorum and node list kept,
the addresses, key and logging the lab's. Pure.

The lexical scan here finds only what corosync needs to be able to start
at all (the addresses it looks for on the machine, the files it opens);
it is held to corosync's own reading afterwards."""

import ipaddress
import re
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

from .cib import NODE_NAME
from .cluster import CLUSTER_NAME, TOKEN_COEFFICIENT_MS, Membership
from .limits import NODES_HIGH, NODES_LOW
from .text import shown

# The most of their file that is read, and the most links a node may have
# (knet's own bound).
MOST_BYTES = 1 << 20
MOST_LINKS = 8

# "totem.token (u32) = 3000": one key of corosync-cmapctl's dump.
CMAP_LINE = re.compile(r"^([\w.-]+) \((\w+)\) = (.*)$")
# Only to set up the throwaway corosync: the addresses it looks for among
# the machine's, and the files it opens.
SCAN_ADDRESS = re.compile(r"^\s*ring(\d+)_addr\s*:\s*(\S+)\s*$", re.MULTILINE)
SCAN_FILE = re.compile(r"^\s*(logfile|keyfile|ip_version)\s*:\s*(\S+)\s*$", re.MULTILINE)

# A cluster's name as its certificate for the arbiter names it.
CERTIFICATE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")
# Of totem, what the lab sets itself, and why it is not theirs.
TOTEM_DROPPED = {
    "ip_version": "the lab's addresses are IPv4, which corosync's default takes",
    "keyfile": "the key is the lab's, made for the run (theirs is never read)",
    "key": "the key is the lab's, made for the run (theirs is never read)",
    "nodeid": "node ids come from the node list",
}
# Of an interface (a link), what is an address of theirs: the lab's instead.
INTERFACE_ADDRESSES = ("bindnetaddr", "mcastaddr", "mcastport", "broadcast", "ttl")
# Sections of theirs the lab does not carry over, and why.
SECTIONS_DROPPED = {
    "logging": "logging is the lab's (each node's log kept for the evidence)",
    "system": "the system section (scheduling, run_as, state_dir) is the lab's",
    "uidgid": "uidgid is the lab's: only root and the cluster's daemons talk to corosync",
    "nozzle": "nozzle (a virtual interface over the links) is not set up",
    "resources": "corosync's watchdog (resources) is never armed: it would be the host's",
}
# What corosync adds to its reading of any file, which nobody set.
CMAP_ADDED = ("totem.interface.", "resources.watchdog_timeout", "resources.system.")


class Unusable(Exception):
    """Their corosync.conf cannot be run as it is; the text says why."""


@dataclass(frozen=True)
class Scanned:
    """What corosync needs before it can read their file: every address of
    the node list (by link, in order), and the files it would open."""
    addresses: List[Tuple[int, str]]
    files: Dict[str, str]  # "logfile"/"keyfile" -> path, "ip_version" -> its value

    def names(self) -> List[str]:
        """The addresses that are host names, not literals: each needs a
        private /etc/hosts entry before corosync can start."""
        return sorted({a for _, a in self.addresses if not is_literal(a)})


def is_literal(address: str) -> bool:
    try:
        ipaddress.ip_address(address)
        return True
    except ValueError:
        return False


def family_of(scanned: Scanned, name: str) -> int:
    """The address family (4 or 6) a host name of the node list must
    resolve to for corosync to take the file: that of the literal
    addresses on its links, else their ip_version's."""
    links = {link for link, address in scanned.addresses if address == name}
    literals = [ipaddress.ip_address(address).version for link, address in scanned.addresses
                if link in links and is_literal(address)]
    if literals:
        return literals[0]
    return 6 if scanned.files.get("ip_version") == "ipv6" else 4


def scan(text: str) -> Scanned:
    return Scanned([(int(link), address) for link, address in SCAN_ADDRESS.findall(text)],
                   dict(SCAN_FILE.findall(text)))


def parse_cmap(text: str) -> Dict[str, str]:
    """corosync-cmapctl's dump: key -> value, as corosync holds it."""
    found = {}
    for line in text.splitlines():
        match = CMAP_LINE.match(line)
        if match:
            found[match.group(1)] = match.group(3)
    return found


@dataclass(frozen=True)
class Node:
    name: str
    nodeid: int
    links: Tuple[int, ...]  # its link numbers, in order
    others: Tuple[Tuple[str, str], ...] = ()  # its other keys (quorum_votes, ...)


@dataclass(frozen=True)
class Theirs:
    """Their corosync configuration as corosync read it."""
    nodes: List[Node]
    totem: Dict[str, str]  # the keys of totem kept, bar its interfaces
    interfaces: Dict[int, Dict[str, str]]  # link -> its knet settings kept
    quorum: Dict[str, str]
    notes: List[str] = field(default_factory=list)  # what the lab does not carry, a line each

    @property
    def names(self) -> List[str]:
        return [node.name for node in self.nodes]

    @property
    def links(self) -> List[int]:
        """Every link number any node has."""
        return sorted({link for node in self.nodes for link in node.links})

    def arbiter(self) -> Optional[Dict[str, str]]:
        """Their quorum device's net settings (host, port, algorithm,
        tie_breaker, tls, ...), or None without one."""
        if self.quorum.get("device.model") != "net":
            return None
        return {key[len("device.net."):]: value for key, value in self.quorum.items()
                if key.startswith("device.net.")}

    def crypto(self) -> bool:
        return any(self.totem.get(key, "none") != "none"
                   for key in ("crypto_cipher", "crypto_hash"))

    def membership(self, coefficient_default: int = TOKEN_COEFFICIENT_MS) -> Membership:
        """The timing that decides when a failure gives a new membership:
        theirs, with corosync's defaults (and `coefficient_default` where
        they leave the coefficient unset)."""
        coefficient = self.totem.get("token_coefficient")
        consensus = self.totem.get("consensus")
        return Membership(int(self.totem.get("token", "3000")),
                          int(coefficient) if coefficient is not None else coefficient_default,
                          int(consensus) if consensus is not None else None)


def read(cmap: Dict[str, str], scanned: Scanned) -> Theirs:
    """Their configuration from corosync's reading of it, held to the scan
    the throwaway was set up by; raises Unusable."""
    notes: List[str] = []
    nodes = _nodes(cmap)
    read_addresses = sorted((int(m.group(2)), value) for key, value in cmap.items()
                            for m in [re.fullmatch(r"nodelist\.node\.(\d+)\.ring(\d+)_addr", key)]
                            if m)
    if read_addresses != sorted(scanned.addresses):
        raise Unusable("the lab's scan of its node addresses disagrees with corosync's "
                       "reading of them (a fault of the lab's: nothing was run)")
    model = cmap.get("quorum.device.model")
    if model is None and any(k.startswith("quorum.device.") for k in cmap):
        raise Unusable("its quorum device (quorum.device) names no model")
    if model is not None and model != "net":
        raise Unusable(f"its quorum device's model is {model}: the lab runs the net model "
                       "(corosync-qnetd) alone")
    transport = cmap.get("totem.transport", "knet")
    if transport != "knet" and len({link for n in nodes for link in n.links}) > 1:
        raise Unusable(f"transport {transport} with more than one link: corosync takes "
                       "several links over knet alone")
    totem: Dict[str, str] = {}
    interfaces: Dict[int, Dict[str, str]] = {}
    dropped_addresses = False
    for key, value in sorted(cmap.items()):
        if not key.startswith("totem."):
            continue
        name = key[len("totem."):]
        interface = re.fullmatch(r"interface\.(\d+)\.(\w+)", name)
        if interface:
            link, setting = int(interface.group(1)), interface.group(2)
            if setting in INTERFACE_ADDRESSES:
                dropped_addresses = dropped_addresses or setting != "bindnetaddr"
            elif setting != "linknumber":
                interfaces.setdefault(link, {})[setting] = value
            continue
        if name in TOTEM_DROPPED:
            notes.append(f"totem.{name}: {TOTEM_DROPPED[name]}")
        elif "." in name:
            notes.append(f"totem.{name}: not carried over (the lab knows no such setting)")
        else:
            totem[name] = value
    if dropped_addresses:
        notes.append("totem.interface: their multicast and broadcast addresses and ports are "
                     "the lab's defaults")
    quorum = {key[len("quorum."):]: value for key, value in sorted(cmap.items())
              if key.startswith("quorum.") and not key.startswith("quorum.device.heuristics.")}
    if any(key.startswith("quorum.device.heuristics.") for key in cmap):
        notes.append("quorum.device.heuristics: not run (their commands would run on this "
                     "host, not on theirs)")
    for section, why in SECTIONS_DROPPED.items():
        set_there = [key for key in cmap if key.startswith(section + ".")
                     and not key.startswith(CMAP_ADDED)]
        if set_there and section != "logging":
            notes.append(f"{section}: {why}")
    if model is not None and not CERTIFICATE_NAME.fullmatch(totem.get("cluster_name", "x")):
        raise Unusable("its cluster_name is not one the arbiter's certificates can name "
                       "(letters, digits, '.', '-' and '_')")
    return Theirs(nodes, totem, interfaces, quorum, notes)


def _nodes(cmap: Dict[str, str]) -> List[Node]:
    positions = sorted({int(m.group(1)) for key in cmap
                        for m in [re.match(r"nodelist\.node\.(\d+)\.", key)] if m})
    if not positions:
        raise Unusable("it has no node list (nodelist): the lab runs only a cluster whose "
                       "nodes it names")
    nodes = []
    for position in positions:
        prefix = f"nodelist.node.{position}."
        keys = {key[len(prefix):]: value for key, value in cmap.items() if key.startswith(prefix)}
        name, nodeid = keys.pop("name", ""), keys.pop("nodeid", "")
        links = sorted(int(m.group(1)) for key in list(keys)
                       for m in [re.fullmatch(r"ring(\d+)_addr", key)] if m)
        for link in links:
            keys.pop(f"ring{link}_addr")
        if not name:
            raise Unusable(f"node {position + 1} of its node list has no name: the lab and "
                           "Pacemaker know a node by its name")
        if not NODE_NAME.fullmatch(name):
            raise Unusable(f"node name {name[:64]!r} is no host name the lab can give a node")
        if not nodeid.isdigit() or not 1 <= int(nodeid) < 2**31:
            raise Unusable(f"node {name} has no nodeid: the CIB's node ids are corosync's")
        if not links or len(links) > MOST_LINKS or links[-1] >= MOST_LINKS:
            raise Unusable(f"node {name} has links {links}: from one to {MOST_LINKS}, "
                           f"numbered below {MOST_LINKS}")
        nodes.append(Node(name, int(nodeid), tuple(links), tuple(sorted(keys.items()))))
    names = [node.name for node in nodes]
    if not NODES_LOW <= len(names) <= NODES_HIGH:
        raise Unusable(f"it names {len(names)} nodes; the lab runs {NODES_LOW} to {NODES_HIGH}")
    if len(set(names)) != len(names):
        raise Unusable("its node list names a node twice")
    if len({node.nodeid for node in nodes}) != len(nodes):
        raise Unusable("its node list gives two nodes one nodeid")
    return nodes


def hold_to_cib(theirs: Theirs, names: List[str], ids: List[int]) -> None:
    """Their node list must be the CIB's nodes, by name and id, as a real
    cluster's are (Pacemaker takes a node's id from corosync); raises
    Unusable, naming the difference."""
    if sorted(theirs.names) != sorted(names):
        only_cib = sorted(set(names) - set(theirs.names))
        only_conf = sorted(set(theirs.names) - set(names))
        raise Unusable("its node list and the CIB name different nodes"
                       + (f"; only the CIB: {', '.join(only_cib)}" if only_cib else "")
                       + (f"; only corosync.conf: {', '.join(only_conf)}" if only_conf else ""))
    by_name = {node.name: node.nodeid for node in theirs.nodes}
    for name, cib_id in zip(names, ids):
        if by_name[name] != cib_id:
            raise Unusable(f"node {name} has nodeid {by_name[name]} in corosync.conf but id "
                           f"{cib_id} in the CIB: Pacemaker would see two nodes")


def section(name: str, keys: Dict[str, str], indent: str = "") -> List[str]:
    """A section of corosync.conf, from its keys (dotted where they lie in
    subsections: "device.net.host")."""
    lines, subsections = [f"{indent}{name} {{"], {}
    for key, value in keys.items():
        head, dot, rest = key.partition(".")
        if dot:
            subsections.setdefault(head, {})[rest] = value
        else:
            lines.append(f"{indent}    {key}: {value}")
    for head, inner in subsections.items():
        lines += section(head, inner, indent + "    ")
    return lines + [f"{indent}}}"]


def conf_text(theirs: Theirs, order: List[str], address: Callable[[int, int], str],
              overrides: Optional[Dict[str, str]] = None,
              arbiter_address: Optional[str] = None) -> str:
    """The lab's corosync.conf of theirs: node n of `order` (from 1) at
    address(n, link) on each of its links, their arbiter at
    `arbiter_address`; `overrides` sets totem keys they leave unset (a
    profile's)."""
    totem = dict(theirs.totem)
    for key, value in (overrides or {}).items():
        totem.setdefault(key, value)
    totem["cluster_name"] = totem.get("cluster_name", CLUSTER_NAME)
    lines = ["totem {"] + [f"    {key}: {value}" for key, value in totem.items()]
    for link, settings in sorted(theirs.interfaces.items()):
        if link in theirs.links and settings:
            lines += ["    interface {", f"        linknumber: {link}"]
            lines += [f"        {key}: {value}" for key, value in sorted(settings.items())]
            lines.append("    }")
    lines += ["}", "nodelist {"]
    by_name = {node.name: node for node in theirs.nodes}
    for number, name in enumerate(order, start=1):
        node = by_name[name]
        lines.append("    node {")
        lines += [f"        ring{link}_addr: {address(number, link)}" for link in node.links]
        lines += [f"        name: {node.name}", f"        nodeid: {node.nodeid}"]
        lines += [f"        {key}: {value}" for key, value in node.others]
        lines.append("    }")
    quorum = dict(theirs.quorum)
    if "device.net.host" in quorum and arbiter_address is not None:
        quorum["device.net.host"] = arbiter_address
    lines += ["}"] + section("quorum", quorum)
    lines += ["logging {", "    to_stderr: yes", "    to_syslog: no", "    to_logfile: no",
              "    timestamp: hires", "}"]
    return "\n".join(lines) + "\n"


def kept_text(theirs: Theirs, coefficient_default: int = TOKEN_COEFFICIENT_MS) -> str:
    """One line: what of theirs the lab runs."""
    membership = theirs.membership(coefficient_default)
    quorum = ", ".join(f"{key} {value}" for key, value in theirs.quorum.items()
                       if key != "provider") or "no quorum option"
    links = len(theirs.links)
    crypto = (f"{theirs.totem.get('crypto_cipher', 'none')}/"
              f"{theirs.totem.get('crypto_hash', 'none')} with a key of the lab's"
              if theirs.crypto() else "none")
    return (f"{len(theirs.nodes)} nodes on {links} link{'s' * (links != 1)} "
            f"({theirs.totem.get('transport', 'knet')}"
            + (f", link_mode {theirs.totem['link_mode']}" if "link_mode" in theirs.totem else "")
            + f"), token {membership.token_ms} ms"
            + (f", consensus {membership.consensus_ms} ms" if membership.consensus_ms else "")
            + f", token_coefficient {membership.coefficient_ms} ms; quorum: {quorum}; crypto "
            + crypto)


def said(theirs: Theirs, path: str, coefficient_default: int, notes: List[str]) -> List[str]:
    """What the run says of their file at its start, a line each: what is
    kept, then what is not and why. Their values may hold anything corosync
    takes (a control character among them): escaped."""
    more = theirs.notes + notes
    return ([f"Their corosync.conf ({shown(path)}), as corosync read it: "
             f"{shown(kept_text(theirs, coefficient_default))}. The addresses are the lab's, a "
             f"bridge per link; logging is the lab's" + (":" if more else ".")]
            + [f"  {shown(note)}" for note in more])
