"""A cluster's own configuration, as the lab runs it. Pure.

A configuration exported from a real cluster (the whole CIB or its
configuration element) keeps its nodes' names and attributes, its
resources' ids, meta attributes, operations and every constraint, rule and
property; what changes is what cannot run on one host:

- each primitive's agent is played by the lab's writer (ocf:lab:lease),
  whose writes the data audit reads; its own parameters are dropped;
- each fence device becomes one of the lab's devices, reached by the
  project's agent at a rendezvous path of its own, with its pcmk_*
  settings kept and its host map rewritten to the lab's outlets (an outlet
  is named after the node it powers); its other parameters, passwords
  among them, are dropped;
- what has no stand-in (a bundle, a remote or guest node, an alert, an ACL)
  is named and left out.

Nothing of a dropped parameter but its name is kept or shown.
"""

import re
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

from . import cluster

# The lab's writer, and the agent every device of the lab runs.
WRITER = ("ocf", "lab", "lease")
AGENT = "fence_sockdev"
MOST_BYTES = 8 * 1024 * 1024
MOST_DEVICES = 16
NODES_LOW, NODES_HIGH = 1, 32
# A node's name is its host name in the lab and names its disk.
NODE_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9.-]{0,61}[A-Za-z0-9])?")
# The fencer's own settings of a device, which the lab's devices keep.
DEVICE_SETTING = re.compile(
    r"pcmk_host_list|pcmk_host_map|pcmk_host_check|pcmk_delay_base|pcmk_delay_max|"
    r"pcmk_action_limit|priority|pcmk_(?:off|on|reboot|status|monitor|list)_(?:retries|timeout)")
SECRET = re.compile(r"pass|secret|key|token|community|credential", re.IGNORECASE)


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
    with an outlet for each of its hosts."""
    id: str
    number: int  # 1, 2, ...: names its server's directory
    socket: str  # the rendezvous path its agent reaches
    password_file: str
    hosts: Tuple[str, ...]  # the nodes it has an outlet for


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
    # The values of their parameters that name a secret, held only to
    # check that none reaches what the lab keeps.
    secrets: List[str] = field(default_factory=list, repr=False)


def _meta(element: ElementTree.Element) -> Dict[str, str]:
    """The plain meta attributes of a resource (those under no rule)."""
    found = {}
    for block in element.findall("meta_attributes"):
        if block.find("rule") is not None:
            continue
        for pair in block.findall("nvpair"):
            found[pair.get("name", "")] = pair.get("value", "")
    return found


def _whole(text: str, default: int) -> int:
    return int(text) if text.isdigit() else default


def _true(text: str) -> bool:
    return text.lower() in ("true", "yes", "on", "1", "y")


def _property(configuration: ElementTree.Element, name: str) -> Optional[str]:
    for pair in configuration.findall("crm_config/cluster_property_set/nvpair"):
        if pair.get("name") == name:
            return pair.get("value", "")
    return None


def property_of(xml: str, name: str) -> Optional[str]:
    """A cluster option as a configuration sets it; None when it does not."""
    return _property(ElementTree.fromstring(xml), name)


def _map_nodes(value: str) -> List[str]:
    """The nodes a pcmk_host_map names ("node:port;node:port", or spaces)."""
    found = []
    for entry in re.split(r"[;\s]+", value.strip()):
        if ":" in entry or "=" in entry:
            found.append(re.split(r"[:=]", entry, 1)[0])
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


def theirs_alone(text: str) -> Configuration:
    """Their configuration as it is (without its status), to validate."""
    configuration, validate_with = _parse(text)
    return Configuration([], [], ElementTree.tostring(configuration, encoding="unicode"),
                         validate_with, [], {})


def convert(text: str, device_paths: Callable[[int], Tuple[str, str]],
            no_fencing: bool = False,
            properties: Tuple[Tuple[str, str], ...] = ()) -> Configuration:
    """Their configuration, as the lab runs it. `device_paths` gives the
    rendezvous path and the password file of the lab's device number n;
    `no_fencing` sets stonith-enabled=false; `properties` are a profile's
    cluster options, set where theirs sets none."""
    configuration, validate_with = _parse(text)
    notes: List[str] = []
    names, ids, attributes = _nodes(configuration, notes)
    dropped_ids = _drop_unrunnable(configuration, notes)
    devices = _devices(configuration, names, device_paths, notes)
    rules = _primitives(configuration, len(names), notes)
    _drop_dangling(configuration, dropped_ids, notes)
    for tag, what in (("alerts", "alerts (their scripts run on their hosts)"),
                      ("acls", "ACLs (their users are not the lab's)")):
        element = configuration.find(tag)
        if element is not None and len(element):
            configuration.remove(element)
            notes.append(f"{what}: left out")
    watchdog = configuration.find(
        "crm_config/cluster_property_set/nvpair[@name='stonith-watchdog-timeout']")
    if _property(configuration, "dc-deadtime") is None:
        # The cluster's default waits 20 s for a DC at every start.
        _set_property(configuration, "dc-deadtime", "2s")
        notes.append("dc-deadtime: not set; the lab sets 2s, so that a node's start does not "
                     "wait 20 s for its DC")
    for name, value in properties:
        theirs = _property(configuration, name)
        if theirs is None:
            _set_property(configuration, name, value)
            notes.append(f"{name}: not set; the profile sets {value}")
        else:
            notes.append(f"{name}: {theirs}, theirs, kept over the profile's {value}")
    if watchdog is not None and watchdog.get("value", "0") not in ("0", "0s", ""):
        notes.append("stonith-watchdog-timeout: watchdog fencing has no stand-in; left out")
        for block in configuration.findall("crm_config/cluster_property_set"):
            if watchdog in list(block):
                block.remove(watchdog)
    if not devices:
        raise Unusable("it names no fencing device (no primitive of class stonith)")
    if not rules:
        raise Unusable("it runs no resource but fencing: the data audit would have nothing "
                       "to judge")
    if no_fencing:
        _set_property(configuration, "stonith-enabled", "false")
    feeds = _feeds(configuration, names, attributes, {d.id for d in devices})
    enabled = _true(_property(configuration, "stonith-enabled") or "true")
    levels = len(configuration.findall("fencing-topology/fencing-level"))
    found = configuration.find("constraints")
    constraints = len(found) if found is not None else 0
    kept = (f"{len(names)} nodes, {len(rules)} primitive{'s' * (len(rules) != 1)}, "
            f"{constraints} constraint{'s' * (constraints != 1)}, "
            f"{len(devices)} fence device{'s' * (len(devices) != 1)}"
            + (f", {levels} fencing level{'s' * (levels != 1)}" if levels else ""))
    ElementTree.indent(configuration)
    configuration.tail = None
    return Configuration(names, ids, ElementTree.tostring(configuration, encoding="unicode"),
                         validate_with, devices, rules, feeds, notes, enabled, True, kept,
                         secrets_of(text))


def _set_property(configuration: ElementTree.Element, name: str, value: str) -> None:
    for pair in configuration.findall("crm_config/cluster_property_set/nvpair"):
        if pair.get("name") == name:
            pair.set("value", value)
            return
    crm_config = configuration.find("crm_config")
    if crm_config is None:
        crm_config = ElementTree.Element("crm_config")
        configuration.insert(0, crm_config)
    block = crm_config.find("cluster_property_set")
    if block is None:
        block = ElementTree.SubElement(crm_config, "cluster_property_set", id="lab-options")
    ElementTree.SubElement(block, "nvpair", id=f"lab-{name}", name=name, value=value)


def _nodes(configuration, notes) -> Tuple[List[str], List[int], Dict[str, Dict[str, str]]]:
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


def _devices(configuration, names, device_paths, notes) -> List[Strip]:
    devices: List[Strip] = []
    for primitive in configuration.iter("primitive"):
        if primitive.get("class") != "stonith":
            continue
        number = len(devices) + 1
        if number > MOST_DEVICES:
            raise Unusable(f"it names more than {MOST_DEVICES} fence devices")
        device_id = primitive.get("id", "")
        socket, password_file = device_paths(number)
        pairs = [p for block in primitive.findall("instance_attributes")
                 for p in block.findall("nvpair")]
        kept: Dict[str, str] = {}
        dropped = []
        for pair in pairs:
            name, value = pair.get("name", ""), pair.get("value", "")
            if DEVICE_SETTING.fullmatch(name):
                kept[name] = value
            else:
                dropped.append(name)
        for block in primitive.findall("instance_attributes"):
            primitive.remove(block)
        hosts: List[str] = []
        if "pcmk_host_map" in kept:
            mapped = [n for n in _map_nodes(kept["pcmk_host_map"]) if n in names]
            kept["pcmk_host_map"] = ";".join(f"{n}:{n}" for n in mapped)
            hosts += mapped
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
        was = primitive.get("type")
        primitive.set("type", AGENT)
        primitive.attrib.pop("provider", None)
        block = ElementTree.Element("instance_attributes", id=f"{device_id}-lab-attributes")
        settings = {**kept, "socket": socket, "password_script": f"cat {password_file}"}
        for name, value in settings.items():
            ElementTree.SubElement(block, "nvpair", id=f"{device_id}-lab-{name}", name=name,
                                   value=value)
        primitive.insert(0, block)  # the attributes first, as the schema has them
        if dropped:
            notes.append(f"device {device_id} ({was}): the lab's device stands in; "
                         f"dropped {', '.join(dropped)}")
        devices.append(Strip(device_id, number, socket, password_file,
                                  tuple(dict.fromkeys(hosts))))
    return devices


def _primitives(configuration, nodes: int, notes) -> Dict[str, Rules]:
    rules: Dict[str, Rules] = {}
    resources = configuration.find("resources")
    if resources is None:
        return rules

    def walk(parent, clone: Optional[ElementTree.Element]):
        for child in parent:
            if child.tag in ("clone", "master"):
                walk(child, child)
            elif child.tag == "group":
                walk(child, clone)
            elif child.tag in ("primitive", "template") and child.get("class") != "stonith":
                _play(child, notes)
                if child.tag == "primitive":
                    rules[child.get("id", "")] = _rules(clone, nodes)
    walk(resources, None)
    return rules


def _play(primitive: ElementTree.Element, notes) -> None:
    """The writer plays the primitive: its agent and parameters go."""
    names = [p.get("name", "") for block in primitive.findall("instance_attributes")
             for p in block.findall("nvpair")]
    for block in primitive.findall("instance_attributes"):
        primitive.remove(block)
    agent = ":".join(x for x in (primitive.get("class"), primitive.get("provider"),
                                 primitive.get("type")) if x)
    if primitive.get("class") is not None:
        primitive.set("class", WRITER[0])
        primitive.set("provider", WRITER[1])
        primitive.set("type", WRITER[2])
    if names:
        notes.append(f"{primitive.get('id')} ({agent or 'from its template'}): the lab's "
                     f"writer stands in; dropped {', '.join(names)}")


def _rules(clone: Optional[ElementTree.Element], nodes: int) -> Rules:
    if clone is None:
        return Rules()
    meta = _meta(clone)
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


def own(names: List[str], one: Tuple[str, str], device_paths: Callable[[int], Tuple[str, str]],
        no_fencing: bool, topology: bool = False,
        properties: Tuple[Tuple[str, str], ...] = ()) -> Configuration:
    """The lab's own configuration: one device for every node at the paths
    `one`, or with `topology` the devices of TOPOLOGY at `device_paths`,
    in its levels; and the lease."""
    options = {"dc-deadtime": "2s",
               # A device that fails is retried until it is repaired, so
               # that each scenario ends on its own (the default gives up
               # after 10).
               "stonith-max-attempts": "1000"}
    options.update(properties)
    if no_fencing:
        options["stonith-enabled"] = "false"
    pairs = "".join(f"<nvpair id='lab-{name}' name='{name}' value='{value}'/>"
                    for name, value in options.items())
    nodes = "".join(f"<node id='{n}' uname='{name}'/>" for n, name in enumerate(names, 1))
    if topology:
        idents = [ident for level in TOPOLOGY for ident in level]
        strips = [Strip(ident, n, *device_paths(n), tuple(names))
                  for n, ident in enumerate(idents, 1)]
        primitives = "".join(cluster.stonith_primitive(names, s.password_file, s.id, s.socket)
                             for s in strips)
        levels = "".join(f"<fencing-level id='level-{name}-{index}' target='{name}' "
                         f"index='{index}' devices='{','.join(level)}'/>"
                         for name in names for index, level in enumerate(TOPOLOGY, 1))
        topology_xml = f"<fencing-topology>{levels}</fencing-topology>"
        feeds = {name: [level for level in TOPOLOGY if len(level) > 1] for name in names}
    else:
        strips = [Strip("device", 1, *one, tuple(names))]
        primitives = cluster.stonith_primitive(names, one[1])
        topology_xml, feeds = "", {}
    xml = (f"<configuration><crm_config><cluster_property_set id='lab-options'>{pairs}"
           f"</cluster_property_set></crm_config><nodes>{nodes}</nodes><resources>"
           f"{primitives}{cluster.LEASE_PRIMITIVE}</resources><constraints/>{topology_xml}"
           "</configuration>")
    return Configuration(list(names), list(range(1, len(names) + 1)), xml, "", strips,
                         {"lease": Rules()}, feeds, [], not no_fencing, False)


def document(empty: str, configuration: Configuration) -> str:
    """The whole CIB a node's disk starts with: the empty one the cluster's
    tools make, holding the configuration, under its schema."""
    root = ElementTree.fromstring(empty)
    old = root.find("configuration")
    if old is not None:
        root.remove(old)
    root.insert(0, ElementTree.fromstring(configuration.xml))
    if configuration.validate_with:
        root.set("validate-with", configuration.validate_with)
    ElementTree.indent(root)
    return ElementTree.tostring(root, encoding="unicode")


def secrets_of(text: str) -> List[str]:
    """The values of every parameter of theirs whose name says secret, for
    the audit that finds none in what the lab keeps (of 6 characters or
    more: a shorter one would be found by chance)."""
    root = ElementTree.fromstring(text)
    return [p.get("value", "") for p in root.iter("nvpair")
            if SECRET.search(p.get("name", "")) and len(p.get("value", "")) >= 6]
