"""A cluster's own configuration, as the lab runs it. Pure.

A configuration exported from a real cluster (the whole CIB or its
configuration element) keeps its nodes' names and attributes, its
resources' ids, meta attributes, operations and every constraint, rule and
property; what changes is what cannot run on one host:

- each primitive's agent is played by the lab's writer (ocf:lab:lease),
  whose writes the data audit reads; its own parameters are dropped;
- each fence device becomes one of the lab's devices, reached by the
  project's agent at a rendezvous path of its own, with the fencer's
  settings of it kept as written, its host map among them (see
  Strip.wired for what each outlet powers), but those the lab's agent
  cannot honour, which are named; its other parameters, passwords among
  them, are dropped;
- every other agent parameter goes too, wherever it stands (a template, an
  operation, a clone or group), and so do node and meta attributes whose
  names say secret;
- what has no stand-in (a bundle, a remote or guest node, an alert, an ACL)
  is named and left out.

Nothing of a dropped parameter but its name is kept or shown, and every
value of one is held as a secret that nothing the lab writes may hold.
Which cluster options and meta attributes hold is Pacemaker's to say (sets
ordered by score, rules, defaults): it is asked, through `ask`, never read
here.
"""

import re
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Protocol, Tuple

from . import cluster, sbd
from .layout import LEASE
from .limits import NODES_HIGH, NODES_LOW

# The lab's writer, and the agent every device of the lab runs.
WRITER = ("ocf", "lab", LEASE)
AGENT = "fence_sockdev"
MOST_BYTES = 8 * 1024 * 1024
# Far deeper than any CIB (about a dozen levels): what is deeper is refused
# before anything walks it.
MOST_DEPTH = 100
MOST_DEVICES = 16

# A node's name is its host name in the lab and names its disk.
NODE_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9.-]{0,61}[A-Za-z0-9])?")
# The cluster options that decide whom, when and how a node is fenced.
FENCING_OPTIONS = ("stonith-enabled", "stonith-action", "stonith-timeout", "stonith-max-attempts",
                   "concurrent-fencing", "fence-reaction", "priority-fencing-delay",
                   "startup-fencing", "no-quorum-policy")
# The fencer's own settings of a device, which the lab's devices keep.
DEVICE_SETTING = re.compile(
    r"pcmk_host_list|pcmk_host_map|pcmk_host_check|pcmk_host_argument|pcmk_delay_base|"
    r"pcmk_delay_max|pcmk_action_limit|priority|"
    r"pcmk_(?:off|on|reboot|status|monitor|list)_(?:retries|timeout|action)")
# What the lab's agent takes: the target's parameter, and the actions that
# switch power.
AGENT_TARGET = ("plug", "port")
AGENT_ACTIONS = ("off", "on", "reboot")
SECRET = re.compile(r"pass|secret|key|token|community|credential|(?:^|[-_])pwd?(?:$|[-_])",
                    re.IGNORECASE)
# Values of dropped parameters that Pacemaker's own logs hold whatever the
# configuration says: no secret, or the audit of secrets would fail on
# them. Node names, ids, numbers and durations are left out likewise.
VOCABULARY = frozenset((
    "reboot", "status", "monitor", "metadata", "validate-all", "static-list", "dynamic-list",
    "list-status", "onoff", "cycle", "false", "true", "stonith", "manual", "default"))
NUMBER = re.compile(r"[0-9]+(?:\.[0-9]+)?(?:ms|s|m|min|h)?")
# The meta attributes of a clone that decide how many may run at once.
CLONE_META = ("clone-max", "clone-node-max", "promotable", "promoted-max", "master-max")
# The lab's own sets of cluster options: one that only fills what theirs
# leave unset (last in precedence), and one that overrides (its every
# value also written into each set of theirs that names it, since Pacemaker
# takes cib-bootstrap-options first whatever the scores say).
DEFAULTS_SET, DEFAULTS_SCORE = "lab-defaults", "-INFINITY"
OVERRIDES_SET, OVERRIDES_SCORE = "lab-overrides", "INFINITY"


class Ask(Protocol):
    """Pacemaker's reading of a whole CIB (see pacemaker.Reader)."""

    def options(self, document: str) -> Dict[str, str]: ...

    def meta(self, document: str, resource: str, names: Iterable[str]) -> Dict[str, str]: ...


class Unusable(Exception):
    """A configuration the lab cannot run; the text says why, in one line."""


@dataclass(frozen=True)
class Rules:
    """How many nodes may run one primitive at once: one, or a clone's
    instances; and how many may be promoted."""
    most: int = 1
    per_node: int = 1
    promoted: Optional[int] = None  # a promotable clone's promoted-max, else None
    clone: str = ""  # the clone it belongs to, or ""


@dataclass(frozen=True)
class Strip:
    """A fence device as the lab runs it: one device server, a power strip
    with an outlet for each of its hosts. An outlet is named as the
    cluster names it: the plug its host map gives a node, or the node's
    own name."""
    id: str
    number: int  # 1, 2, ...: names its server's directory
    socket: str  # the rendezvous path its agent reaches
    password_file: str
    hosts: Tuple[str, ...]  # the nodes it can fence
    # (node, plug) as their pcmk_host_map gives them, in its order; a host
    # it does not name is fenced through the plug of its own name
    plugs: Tuple[Tuple[str, str], ...] = ()

    def plug_of(self, node: str) -> str:
        """The plug the cluster asks the device to switch to fence `node`."""
        return next((plug for name, plug in self.plugs if name == node), node)

    def outlets(self) -> Tuple[str, ...]:
        return tuple(dict.fromkeys(self.plug_of(node) for node in self.hosts))

    def meant(self, plug: str) -> Tuple[str, ...]:
        """The hosts the cluster switches `plug` to fence."""
        return tuple(node for node in self.hosts if self.plug_of(node) == plug)

    def wired(self, plug: str, names: Iterable[str]) -> Tuple[str, ...]:
        """The nodes an outlet powers, as the lab wires it. One named after a
        node of the cluster powers that node, whatever the map says, as in
        a rack labelled by host; of any other name (a number, a port) the
        lab cannot know the wiring, and takes the map's word."""
        return (plug,) if plug in names else self.meant(plug)


@dataclass
class Configuration:
    names: List[str]
    node_ids: List[int]  # corosync's node ids, in the order of names
    xml: str  # the configuration element
    validate_with: str  # the schema the configuration names, or ""
    devices: List[Strip]
    rules: Dict[str, Rules]  # primitive id -> its rules
    # node -> the fencing levels that cut it only with every device in
    # them (a node with several power supplies)
    feeds: Dict[str, List[Tuple[str, ...]]] = field(default_factory=dict)
    notes: List[str] = field(default_factory=list)  # what was dropped or changed, a line each
    stonith_enabled: bool = True
    theirs: bool = True
    kept: str = ""  # one line: what was carried over
    # The values of their parameters that were dropped, and of their
    # attributes whose names say secret, held only to check that none
    # reaches what the lab keeps or shows.
    secrets: List[str] = field(default_factory=list, repr=False)
    # The cluster options that hold in the configuration as the lab runs
    # it (Pacemaker's reading; for the lab's own, its one set).
    options: Dict[str, str] = field(default_factory=dict)
    # How its nodes fence themselves (sbd.KINDS), or "": sbd's poison pill
    # where a fence device of theirs is sbd's (`pills`, kept as
    # external/sbd on the lab's shared disk), else the watchdog alone where
    # stonith-watchdog-timeout is set
    self_fencing: str = ""
    pills: List[str] = field(default_factory=list)


DURATION = re.compile(r"\s*(-?\d+)\s*(ms|msec|us|usec|s|sec|m|min|h|hr)?\s*")
UNIT_MS = {"ms": 1, "msec": 1, "us": 0.001, "usec": 0.001, "": 1000, "s": 1000, "sec": 1000,
           "m": 60000, "min": 60000, "h": 3600000, "hr": 3600000}


def duration_ms(text: str) -> Optional[int]:
    """A duration as Pacemaker writes one (seconds by default, or with a
    unit), in ms; None for anything else."""
    match = DURATION.fullmatch(text)
    if match is None:
        return None
    return int(int(match.group(1)) * UNIT_MS[match.group(2) or ""])


def _whole(text: str, default: int) -> int:
    return int(text) if text.isdigit() else default


def _true(text: str) -> bool:
    return text.lower() in ("true", "yes", "on", "1", "y")


def _map_pairs(value: str) -> List[Tuple[str, str]]:
    """(node, plug) of a pcmk_host_map, as the fencer splits one: entries
    apart by ";", "," or white space, each "node:plug" or "node=plug"."""
    found = []
    for entry in re.split(r"[;,\s]+", value.strip()):
        if ":" in entry or "=" in entry:
            node, plug = re.split(r"[:=]", entry, 1)
            if node and plug:
                found.append((node, plug))
    return found


def _level_targets(level: ElementTree.Element, names: List[str],
                   attributes: Dict[str, Dict[str, str]]) -> List[str]:
    """The nodes of the lab a fencing level is for."""
    if level.get("target") is not None:
        return [n for n in names if n == level.get("target")]
    if level.get("target-pattern") is not None:
        try:
            pattern = re.compile(level.get("target-pattern", ""))
        except re.error:
            return []
        return [n for n in names if pattern.search(n)]  # as regexec: anywhere
    attribute, value = level.get("target-attribute"), level.get("target-value")
    return [n for n in names if attribute and attributes.get(n, {}).get(attribute) == value]


def _parse(text: str) -> Tuple[ElementTree.Element, str]:
    """Their configuration element, and the schema their CIB names."""
    if len(text.encode()) > MOST_BYTES:
        raise Unusable(f"it is larger than {MOST_BYTES // (1024 * 1024)} MiB")
    if "<!DOCTYPE" in text or "<!ENTITY" in text:
        raise Unusable("it holds a document type declaration, which no cluster writes")
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        raise Unusable(f"it is not XML: {error}") from None
    if _depth(root) > MOST_DEPTH:
        raise Unusable(f"it nests elements more than {MOST_DEPTH} deep, which no cluster writes")
    if root.tag == "cib":
        configuration = root.find("configuration")
        validate_with = root.get("validate-with", "")
    elif root.tag == "configuration":
        configuration, validate_with = root, ""
    else:
        raise Unusable(f"it holds no cluster configuration (its root is <{root.tag}>)")
    if configuration is None:
        raise Unusable("its cib holds no configuration element")
    return configuration, validate_with


def _depth(root: ElementTree.Element) -> int:
    """How deep elements nest under `root`, counted without recursion."""
    deepest, stack = 0, [(root, 1)]
    while stack:
        element, depth = stack.pop()
        deepest = max(deepest, depth)
        if deepest > MOST_DEPTH:
            break
        stack.extend((child, depth + 1) for child in element)
    return deepest


def theirs_alone(text: str) -> Configuration:
    """Their configuration as it is (without its status), to validate."""
    configuration, validate_with = _parse(text)
    return Configuration([], [], ElementTree.tostring(configuration, encoding="unicode"),
                         validate_with, [], {})


def whole(empty: str, xml: str, validate_with: str = "") -> str:
    """The whole CIB a configuration element makes with the empty one the
    cluster's tools make, under its schema."""
    root = ElementTree.fromstring(empty)
    old = root.find("configuration")
    if old is not None:
        root.remove(old)
    root.insert(0, ElementTree.fromstring(xml))
    if validate_with:
        root.set("validate-with", validate_with)
    ElementTree.indent(root)
    return ElementTree.tostring(root, encoding="unicode")


def convert(text: str, device_paths: Callable[[int], Tuple[str, str]], ask: Ask, empty: str,
            no_fencing: bool = False,
            properties: Tuple[Tuple[str, str], ...] = ()) -> Configuration:
    """Their configuration, as the lab runs it. `device_paths` gives the
    rendezvous path and the password file of the lab's device number n;
    `ask` is Pacemaker's reading of a whole CIB made from `empty` (the
    empty CIB of cibadmin --empty); `no_fencing` sets stonith-enabled=false;
    `properties` are a profile's cluster options, set where theirs sets
    none."""
    configuration, validate_with = _parse(text)
    original = whole(empty, ElementTree.tostring(configuration, encoding="unicode"),
                     validate_with)
    theirs = ask.options(original)
    notes: List[str] = []
    secrets: List[str] = []
    names, ids, attributes = _nodes(configuration, notes, secrets)
    dropped_ids = _drop_unrunnable(configuration, notes)
    devices, pills = _devices(configuration, names, device_paths, notes, secrets)
    watchdog = theirs.get("stonith-watchdog-timeout", "0") not in ("0", "0s", "")
    # sbd's pill reaches every node, and so does the watchdog.
    bare = [n for n in names if not any(n in d.hosts for d in devices)]
    if bare and not pills and not watchdog:
        notes.append(f"no fence device names {', '.join(bare)}: the cluster cannot fence "
                     + ("it" if len(bare) == 1 else "them"))
    rules = _primitives(configuration, len(names), notes, secrets,
                        lambda clone: ask.meta(original, clone, CLONE_META))
    _drop_secret_meta(configuration, notes, secrets)
    _drop_dangling(configuration, dropped_ids, notes)
    for tag, what in (("alerts", "alerts (their scripts run on their hosts)"),
                      ("acls", "ACLs (their users are not the lab's)")):
        element = configuration.find(tag)
        if element is not None and len(element):
            configuration.remove(element)
            notes.append(f"{what}: left out")
    if watchdog:
        notes.append(f"stonith-watchdog-timeout={theirs['stonith-watchdog-timeout']}: kept; sbd "
                     "runs on every node, each node's watchdog the lab's")
    self_fencing = sbd.DISK if pills else sbd.WATCHDOG if watchdog else ""
    if theirs.get("no-quorum-policy") == "ignore" and len(names) >= 3:
        notes.append(f"no-quorum-policy=ignore on {len(names)} nodes: a node cut off without "
                     "quorum goes on as if it had it, may fence the others and runs resources; "
                     "kept, as it decides what the lab shows")
    # Of what decides whom, when and how a node is fenced, what their
    # configuration sets and the cluster keeps as it is (device settings
    # and levels are named with their devices)
    fencing = [f"{name}={theirs[name]}" for name in FENCING_OPTIONS if name in theirs]
    if fencing:
        notes.append("kept as set: " + ", ".join(fencing))
    wanted: Dict[str, str] = {}  # what the lab sets, to be found holding
    if "dc-deadtime" not in theirs:
        # The cluster's default waits 20 s for a DC at every start.
        wanted["dc-deadtime"] = "2s"
        notes.append("dc-deadtime: not set; the lab sets 2s, so that a node's start does not "
                     "wait 20 s for its DC")
    for name, value in properties:
        if name not in theirs:
            wanted[name] = value
            notes.append(f"{name}: not set; the profile sets {value}")
        else:
            notes.append(f"{name}: {theirs[name]}, theirs, kept over the profile's {value}")
    _lab_set(configuration, DEFAULTS_SET, DEFAULTS_SCORE, dict(wanted))
    if not devices and not self_fencing:
        raise Unusable("it names no fencing device (no primitive of class stonith), and no "
                       "stonith-watchdog-timeout")
    if not rules:
        raise Unusable("it runs no resource but fencing: the data audit would have nothing "
                       "to judge")
    if no_fencing:
        wanted["stonith-enabled"] = "false"
        for pair in configuration.findall("crm_config/cluster_property_set/nvpair"
                                          "[@name='stonith-enabled']"):
            pair.set("value", "false")
        _lab_set(configuration, OVERRIDES_SET, OVERRIDES_SCORE, {"stonith-enabled": "false"},
                 first=True)
    feeds = _feeds(configuration, names, attributes, {d.id for d in devices})
    levels = len(configuration.findall("fencing-topology/fencing-level"))
    found = configuration.find("constraints")
    constraints = len(found) if found is not None else 0
    kept = (f"{len(names)} nodes, {len(rules)} primitive{'s' * (len(rules) != 1)}, "
            f"{constraints} constraint{'s' * (constraints != 1)}, "
            f"{len(devices) + len(pills)} fence device{'s' * (len(devices) + len(pills) != 1)}"
            + (f" ({len(pills)} of sbd's)" if pills else "")
            + (", watchdog fencing" if watchdog else "")
            + (f", {levels} fencing level{'s' * (levels != 1)}" if levels else ""))
    ElementTree.indent(configuration)
    configuration.tail = None
    xml = ElementTree.tostring(configuration, encoding="unicode")
    holding = ask.options(whole(empty, xml, validate_with))
    for name, value in wanted.items():
        if holding.get(name) != value:
            raise Unusable(f"the lab's setting {name}={value} does not hold in its conversion "
                           f"(Pacemaker reads {holding.get(name, 'nothing')}): a fault "
                           "of the lab's")
    enabled = _true(holding.get("stonith-enabled", "true"))
    secrets += secrets_of(text)
    return Configuration(names, ids, xml, validate_with, devices, rules, feeds,
                         notes, enabled, True, kept,
                         _worth_hiding(secrets, names, configuration), holding,
                         self_fencing, pills)


def _lab_set(configuration: ElementTree.Element, ident: str, score: str,
             pairs: Dict[str, str], first: bool = False) -> None:
    """A cluster_property_set of the lab's, scored, holding `pairs`."""
    if not pairs:
        return
    crm_config = configuration.find("crm_config")
    if crm_config is None:
        crm_config = ElementTree.Element("crm_config")
        configuration.insert(0, crm_config)
    block = ElementTree.Element("cluster_property_set", id=ident, score=score)
    for name, value in pairs.items():
        ElementTree.SubElement(block, "nvpair", id=f"{ident}-{name}", name=name, value=value)
    crm_config.insert(0 if first else len(crm_config), block)


def _worth_hiding(values: List[str], names: List[str],
                  configuration: ElementTree.Element) -> List[str]:
    """The values to hold as secrets: of 6 characters or more (a shorter
    one would be found by chance), and none that the cluster's own logs
    hold whatever the configuration says (node names, ids, numbers,
    Pacemaker's words)."""
    common = set(names) | {e.get("id", "") for e in configuration.iter()} | VOCABULARY
    return list(dict.fromkeys(
        v for v in values
        if len(v) >= 6 and v not in common and not NUMBER.fullmatch(v)))


def _nodes(configuration, notes,
           secrets) -> Tuple[List[str], List[int], Dict[str, Dict[str, str]]]:
    names, ids, attributes = [], [], {}
    block = configuration.find("nodes")
    for node in list(block) if block is not None else []:
        name = node.get("uname", "")
        if node.tag != "node":
            continue
        if node.get("type", "member") != "member":
            notes.append(f"node {name}: a {node.get('type')} node has no stand-in; left out")
            block.remove(node)
            continue
        if not NODE_NAME.fullmatch(name):
            raise Unusable(f"node name {name[:64]!r} is no host name the lab can give a node")
        if name in names:
            raise Unusable(f"node {name} is named twice")
        names.append(name)
        ids.append(_whole(node.get("id", ""), 0))
        for kind in ("instance_attributes", "utilization"):
            for attribute_set in node.findall(kind):
                for pair in attribute_set.findall("nvpair"):
                    if SECRET.search(pair.get("name", "")):
                        attribute_set.remove(pair)
                        secrets.append(pair.get("value", ""))
                        notes.append(f"node {name}: attribute {pair.get('name')} names a "
                                     "secret; left out")
        attributes[name] = {p.get("name", ""): p.get("value", "")
                            for p in node.findall("instance_attributes/nvpair")}
    if not NODES_LOW <= len(names) <= NODES_HIGH:
        raise Unusable(f"it names {len(names)} cluster nodes; the lab runs {NODES_LOW} to "
                       f"{NODES_HIGH}")
    if len(set(ids)) != len(ids) or not all(1 <= i < 2**31 for i in ids):
        # corosync knows a node by its id, which the CIB's node entry holds.
        ids = list(range(1, len(names) + 1))
        for node, number in zip(block.findall("node"), ids):
            node.set("id", str(number))
        notes.append("node ids: not all whole numbers that corosync takes; numbered 1 to "
                     f"{len(names)} in their order")
    return names, ids, attributes


def _drop_secret_meta(configuration, notes, secrets) -> None:
    """Meta attributes whose names say secret (no setting of Pacemaker's),
    wherever they stand."""
    for owner in list(configuration.iter()):
        for block in owner.findall("meta_attributes"):
            for pair in block.findall("nvpair"):
                if SECRET.search(pair.get("name", "")):
                    block.remove(pair)
                    secrets.append(pair.get("value", ""))
                    notes.append(f"{owner.get('id') or owner.tag}: meta attribute "
                                 f"{pair.get('name')} names a secret; left out")


def _parameters(owner: ElementTree.Element, secrets: List[str],
                kept: Optional[re.Pattern] = None) -> List[str]:
    """Drops every agent parameter of `owner` and of its operations; the
    names of those not `kept` (carried over by the caller), in order, whose
    values become secrets."""
    dropped = []
    for element in [owner, *owner.findall("operations/op")]:
        for block in element.findall("instance_attributes"):
            for pair in block.iter("nvpair"):
                if kept is None or element is not owner or not kept.fullmatch(pair.get("name", "")):
                    dropped.append(pair.get("name", ""))
                    secrets.append(pair.get("value", ""))
            element.remove(block)
    return dropped


def _drop_unrunnable(configuration, notes) -> List[str]:
    """Bundles and remote nodes' connections, which have no stand-in; and a
    guest node's setting of a primitive. The ids left out."""
    dropped = []
    resources = configuration.find("resources")
    if resources is None:
        return dropped

    def walk(parent):
        for child in list(parent):
            if child.tag == "bundle":
                parent.remove(child)
                dropped.append(child.get("id", ""))
                notes.append(f"bundle {child.get('id')}: a container has no stand-in; left out")
            elif (child.tag == "primitive"
                  and (child.get("class"), child.get("provider"), child.get("type"))
                  == ("ocf", "pacemaker", "remote")):
                parent.remove(child)
                dropped.append(child.get("id", ""))
                notes.append(f"remote node {child.get('id')}: has no stand-in; left out")
            else:
                for block in child.findall("meta_attributes"):
                    for pair in block.findall("nvpair"):
                        if pair.get("name", "").startswith("remote-"):
                            block.remove(pair)
                            notes.append(f"{child.get('id')}: guest node setting "
                                         f"{pair.get('name')} has no stand-in; left out")
                walk(child)
    walk(resources)
    return dropped


def _drop_dangling(configuration, dropped: List[str], notes) -> None:
    """Constraints on what was left out go with it."""
    constraints = configuration.find("constraints")
    if constraints is None or not dropped:
        return
    for constraint in list(constraints):
        named = {value for key, value in constraint.attrib.items()
                 if key in ("rsc", "with-rsc", "first", "then")}
        named |= {ref.get("id", "") for ref in constraint.iter("resource_ref")}
        if named & set(dropped):
            constraints.remove(constraint)
            notes.append(f"constraint {constraint.get('id')}: on what was left out; left out")


def _pairs(owner: Optional[ElementTree.Element]) -> List[Tuple[str, str]]:
    """The agent parameters of `owner` itself (not of its operations)."""
    if owner is None:
        return []
    return [(p.get("name", ""), p.get("value", "")) for block in owner.findall("instance_attributes")
            for p in block.findall("nvpair")]


def _devices(configuration, names, device_paths, notes,
             secrets) -> Tuple[List[Strip], List[str]]:
    """Their fence devices as the lab runs them: the lab's devices, each
    with the settings kept; and the ids of sbd's, which write the pill on
    the lab's shared disk."""
    devices: List[Strip] = []
    pills: List[str] = []
    templates = {t.get("id", ""): t for t in configuration.iter("template")}
    stripped = set()  # templates of devices, their parameters gone
    for primitive in configuration.iter("primitive"):
        template = templates.get(primitive.get("template", "")) \
            if primitive.get("class") is None else None
        if (template if template is not None else primitive).get("class") != "stonith":
            continue
        number = len(devices) + 1
        if number > MOST_DEVICES:
            raise Unusable(f"it names more than {MOST_DEVICES} fence devices")
        device_id = primitive.get("id", "")
        socket, password_file = device_paths(number)
        # Its own parameters over its template's, as Pacemaker takes them.
        pairs = _pairs(template) + _pairs(primitive)
        kept = {name: value for name, value in pairs if DEVICE_SETTING.fullmatch(name)}
        was = (template if template is not None else primitive).get("type")
        dropped = _parameters(primitive, secrets, DEVICE_SETTING)
        if template is not None and template.get("id") not in stripped:
            stripped.add(template.get("id"))
            dropped += _parameters(template, secrets, DEVICE_SETTING)
            _to_agent(template)
        if was in sbd.AGENTS:
            # sbd's own agent writes the pill, on the lab's disk.
            element = template if template is not None else primitive
            element.set("type", sbd.AGENT)
            element.attrib.pop("provider", None)
            block = ElementTree.Element("instance_attributes", id=f"{device_id}-lab-attributes")
            for name, value in {**kept, "sbd_device": sbd.SHARED_DISK}.items():
                ElementTree.SubElement(block, "nvpair", id=f"{device_id}-lab-{name}",
                                       name=name, value=value)
            primitive.insert(0, block)
            notes.append(f"device {device_id} ({was}): {sbd.AGENT} writes its poison pill on "
                         "the lab's shared disk; kept "
                         + (", ".join(sorted(kept)) or "no setting of theirs")
                         + (f"; dropped {', '.join(dict.fromkeys(dropped))}" if dropped else ""))
            pills.append(device_id)
            continue
        refused = _unkept_settings(kept)
        plugs = [(n, plug) for n, plug in _map_pairs(kept.get("pcmk_host_map", "")) if n in names]
        hosts = [n for n, _ in plugs]
        if "pcmk_host_list" in kept:
            hosts += [n for n in re.split(r"[,;\s]+", kept["pcmk_host_list"]) if n in names]
        if not hosts and kept.get("pcmk_host_check") != "none":
            # Their agent would list its outlets itself; the lab's has one
            # for every node.
            kept["pcmk_host_list"] = " ".join(names)
            hosts = list(names)
            notes.append(f"device {device_id}: names no host; it is given every node "
                         "(pcmk_host_list)")
        if kept.get("pcmk_host_check") == "dynamic-list":
            kept["pcmk_host_check"] = "static-list"
            notes.append(f"device {device_id}: pcmk_host_check=dynamic-list is static-list "
                         "in the lab (its outlets are the nodes it names)")
        if kept.get("pcmk_host_check") == "none":
            hosts = list(names)
        strip = Strip(device_id, number, socket, password_file, tuple(dict.fromkeys(hosts)),
                      tuple(plugs))
        if template is None:
            _to_agent(primitive)
        else:
            was = f"{was}, from template {template.get('id')}"
        block = ElementTree.Element("instance_attributes", id=f"{device_id}-lab-attributes")
        settings = {**kept, "socket": socket, "password_script": f"cat {password_file}"}
        for name, value in settings.items():
            ElementTree.SubElement(block, "nvpair", id=f"{device_id}-lab-{name}", name=name,
                                   value=value)
        primitive.insert(0, block)  # the attributes first, as the schema has them
        notes.append(f"device {device_id} ({was}): the lab's device stands in; kept "
                     + (", ".join(sorted(kept)) or "no setting of theirs")
                     + (f"; dropped {', '.join(dict.fromkeys(dropped))}" if dropped else "")
                     + "".join(f"; {line}" for line in refused))
        notes.extend(f"device {device_id}: {line}" for line in _wiring_notes(strip, names))
        devices.append(strip)
    for ident, template in templates.items():
        if template.get("class") == "stonith" and ident not in stripped:
            dropped = _parameters(template, secrets, DEVICE_SETTING)
            _to_agent(template)
            if dropped:
                notes.append(f"template {ident}: used by no device; dropped "
                             f"{', '.join(dict.fromkeys(dropped))}")
    return devices, pills


def _unkept_settings(kept: Dict[str, str]) -> List[str]:
    """Takes out of `kept` the fencer's settings that the lab's agent
    cannot honour; why, a line each. Their agent's own parameter names
    and actions mean nothing to it; the actions that fence it has."""
    why = []
    argument = kept.get("pcmk_host_argument")
    if argument is not None and argument not in AGENT_TARGET:
        del kept["pcmk_host_argument"]
        why.append(f"pcmk_host_argument={argument} not kept: it names a parameter of their "
                   "agent, and the lab's takes the target as plug")
    for name in sorted(kept):
        action = re.fullmatch(r"pcmk_(\w+)_action", name)
        if action is None:
            continue
        value = kept[name]
        if action.group(1) in AGENT_ACTIONS:
            if value not in AGENT_ACTIONS:
                del kept[name]
                why.append(f"{name}={value} not kept: the lab's agent has no such action")
        elif value != "monitor":
            del kept[name]
            why.append(f"{name}={value} not kept: the lab's agent has no {value} action, and "
                       f"answers {action.group(1)} with monitor (how the device is watched, "
                       "not whom it fences)")
    return why


def _wiring_notes(strip: Strip, names: List[str]) -> List[str]:
    """Where the lab's wiring of a device's outlets is its own guess, or
    cuts more than one node."""
    lines = []
    for node in strip.hosts:
        plug = strip.plug_of(node)
        if plug != node and plug in names:
            lines.append(f"fencing {node} switches outlet {plug}, named after another node: "
                         f"the lab wires it to {plug}")
    guessed = [plug for plug in strip.outlets() if plug not in names]
    if guessed:
        lines.append("outlets wired as its host map says ("
                     + ", ".join(f"{plug} to {' and '.join(strip.wired(plug, names))}"
                                 for plug in guessed)
                     + "): the lab cannot know what an outlet not named after a node powers")
    for plug in guessed:
        meant = strip.meant(plug)
        if len(meant) > 1:
            lines.append(f"the host map puts {', '.join(meant)} on one outlet ({plug}): "
                         "fencing one cuts them all")
    return lines


def _to_agent(element: ElementTree.Element) -> None:
    element.set("type", AGENT)
    element.attrib.pop("provider", None)


def _primitives(configuration, nodes: int, notes, secrets,
                clone_meta: Callable[[str], Dict[str, str]]) -> Dict[str, Rules]:
    """Each primitive's rules, as its clone's meta attributes (Pacemaker's
    reading) give them; the writer plays it and every template."""
    rules: Dict[str, Rules] = {}
    resources = configuration.find("resources")
    if resources is None:
        return rules
    stonith = {t.get("id") for t in resources.iter("template") if t.get("class") == "stonith"}

    def walk(parent, clone: Optional[Rules]):
        for child in parent:
            if child.tag in ("clone", "master", "group"):
                # Parameters of a clone or group go to its members' agents.
                dropped = _parameters(child, secrets)
                if dropped:
                    notes.append(f"{child.get('id')}: parameters for its members' agents; "
                                 f"dropped {', '.join(dropped)}")
                walk(child, clone if child.tag == "group" else
                     _rules(child, clone_meta(child.get("id", "")), nodes))
            elif child.tag == "template" and child.get("id") not in stonith:
                _play(child, notes, secrets)
            elif child.tag == "primitive" and child.get("class") != "stonith" \
                    and child.get("template") not in stonith:
                _play(child, notes, secrets)
                rules[child.get("id", "")] = clone or Rules()
    walk(resources, None)
    return rules


def _play(primitive: ElementTree.Element, notes, secrets) -> None:
    """The writer plays the primitive: its agent and parameters go."""
    names = _parameters(primitive, secrets)
    agent = ":".join(x for x in (primitive.get("class"), primitive.get("provider"),
                                 primitive.get("type")) if x)
    if primitive.get("class") is not None:
        primitive.set("class", WRITER[0])
        primitive.set("provider", WRITER[1])
        primitive.set("type", WRITER[2])
    if names:
        notes.append(f"{primitive.get('id')} ({agent or 'from its template'}): the lab's "
                     f"writer stands in; dropped {', '.join(dict.fromkeys(names))}")


def _rules(clone: ElementTree.Element, meta: Dict[str, str], nodes: int) -> Rules:
    promotable = clone.tag == "master" or _true(meta.get("promotable", "false"))
    promoted = _whole(meta.get("promoted-max", meta.get("master-max", "1")), 1)
    return Rules(most=_whole(meta.get("clone-max", ""), nodes),
                 per_node=_whole(meta.get("clone-node-max", ""), 1),
                 promoted=promoted if promotable else None, clone=clone.get("id", ""))


def _feeds(configuration, names, attributes, devices) -> Dict[str, List[Tuple[str, ...]]]:
    feeds: Dict[str, List[Tuple[str, ...]]] = {}
    for level in configuration.findall("fencing-topology/fencing-level"):
        members = tuple(d for d in re.split(r"[,\s]+", level.get("devices", "")) if d)
        if len(members) < 2 or not set(members) <= devices:
            continue
        for name in _level_targets(level, names, attributes):
            feeds.setdefault(name, []).append(members)
    return feeds


# The lab's own topology: a node with two power supplies, each on a strip
# of its own (level 1), and a third strip that powers it alone (level 2).
TOPOLOGY: List[Tuple[str, ...]] = [("psu1", "psu2"), ("strip",)]
OWN_DEVICE = "device"


def own_devices(topology: bool) -> List[str]:
    """The ids of the lab's own fence devices."""
    return [ident for level in TOPOLOGY for ident in level] if topology else [OWN_DEVICE]


def own(names: List[str], one: Tuple[str, str], device_paths: Callable[[int], Tuple[str, str]],
        no_fencing: bool, topology: bool = False,
        properties: Tuple[Tuple[str, str], ...] = (),
        ids: Optional[List[int]] = None, self_fencing: str = "",
        watchdog_s: int = 0) -> Configuration:
    """The lab's own configuration: one device for every node at the paths
    `one`, or with `topology` the devices of TOPOLOGY at `device_paths`,
    in its levels; or where the nodes fence themselves (`self_fencing`,
    sbd's watchdog timeout `watchdog_s`), sbd's poison pill, or no device
    at all; and the lease. Node n (from 1) has corosync's id n, or the nth
    of `ids` (a corosync.conf of theirs)."""
    ids = list(ids or range(1, len(names) + 1))
    options = {"dc-deadtime": "2s",
               # A device that fails is retried until it is repaired, so
               # that each scenario ends on its own (the default gives up
               # after 10).
               "stonith-max-attempts": "1000"}
    options.update(properties)
    if self_fencing:
        options.update(sbd.cluster_options(self_fencing, watchdog_s))
    if no_fencing:
        options["stonith-enabled"] = "false"
    pairs = "".join(f"<nvpair id='lab-{name}' name='{name}' value='{value}'/>"
                    for name, value in options.items())
    nodes = "".join(f"<node id='{n}' uname='{name}'/>" for n, name in zip(ids, names))
    if topology:
        strips = [Strip(ident, n, *device_paths(n), tuple(names))
                  for n, ident in enumerate(own_devices(True), 1)]
        primitives = "".join(cluster.stonith_primitive(names, s.password_file, s.id, s.socket)
                             for s in strips)
        levels = "".join(f"<fencing-level id='level-{name}-{index}' target='{name}' "
                         f"index='{index}' devices='{','.join(level)}'/>"
                         for name in names for index, level in enumerate(TOPOLOGY, 1))
        topology_xml = f"<fencing-topology>{levels}</fencing-topology>"
        feeds = {name: [level for level in TOPOLOGY if len(level) > 1] for name in names}
    elif self_fencing:
        strips = []
        primitives = sbd.primitive() if self_fencing == sbd.DISK else ""
        topology_xml, feeds = "", {}
    else:
        strips = [Strip(OWN_DEVICE, 1, *one, tuple(names))]
        primitives = cluster.stonith_primitive(names, one[1])
        topology_xml, feeds = "", {}
    xml = (f"<configuration><crm_config><cluster_property_set id='lab-options'>{pairs}"
           f"</cluster_property_set></crm_config><nodes>{nodes}</nodes><resources>"
           f"{primitives}{cluster.LEASE_PRIMITIVE}</resources><constraints/>{topology_xml}"
           "</configuration>")
    # One set, the lab's own: what it wrote is what holds (a test holds
    # this to Pacemaker's reading).
    return Configuration(list(names), ids, xml, "", strips,
                         {LEASE: Rules()}, feeds, [], not no_fencing, False,
                         options=dict(options))


def document(empty: str, configuration: Configuration) -> str:
    """The whole CIB a node's disk starts with: the empty one the cluster's
    tools make, holding the configuration, under its schema."""
    return whole(empty, configuration.xml, configuration.validate_with)


def values_of(text: str) -> List[str]:
    """Every value of every nvpair, long ones first (so that none masks
    part of another), for masking a tool's words on a configuration of
    theirs that may quote any of them."""
    return sorted({p.get("value", "") for p in ElementTree.fromstring(text).iter("nvpair")
                   if len(p.get("value", "")) >= 6}, key=len, reverse=True)


def secrets_of(text: str) -> List[str]:
    """The values of every parameter of theirs whose name says secret, for
    the audit that finds none in what the lab keeps (of 6 characters or
    more: a shorter one would be found by chance)."""
    root = ElementTree.fromstring(text)
    return [p.get("value", "") for p in root.iter("nvpair")
            if SECRET.search(p.get("name", "")) and len(p.get("value", "")) >= 6]
