"""The lab's command line and settings, checked before anything starts.

The launcher (launch.py) checks them on the host (status 2 and one line
naming what is wrong), and the inside reads them again the same way.
The options are one table, OPTIONS: a row each, with the rule of its value.
"""

import errno
import os
import stat
import subprocess
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Tuple

from . import cib, cluster, corosync, corosync_reading, layout, pacemaker, patterns, sbd
from . import unsafe as unsafe_kinds
from .limits import (NODES_DEFAULT, NODES_HIGH, NODES_LOW, REPEAT_HIGH, SEED_HIGH,
                     SETTINGS, SWITCH_DELAY_HIGH_MS)


class Refused(Exception):
    """A setting or argument that the lab does not take; its text is the one
    line to print."""


# The programs the lab runs as root from the build directory.
PROGRAMS = ("server", "fence_sockdev")


def _roots_alone(info: os.stat_result, what: str) -> None:
    if info.st_uid != 0:
        raise Refused(f"{what} belongs to uid {info.st_uid}, not to root: the lab runs its "
                      "programs as root")
    if info.st_mode & 0o002 or (info.st_mode & 0o020 and info.st_gid != 0):
        raise Refused(f"{what} can be written by others than root: the lab runs its programs "
                      "as root")


def build_directory(text: str) -> str:
    """BUILD, the directory whose programs root runs: an absolute path (a
    relative one would be the caller's working directory's) to a directory
    of root's that nobody else can write, whose programs are root's alike
    and no links; else Refused, saying which. A directory or program that
    is missing is the prerequisites' to report."""
    if not text.startswith("/"):
        raise Refused(f"BUILD takes an absolute path, not {text!r} (a relative one would be "
                      "found from the caller's directory)")
    try:
        read_programs(text)
    except FileNotFoundError:
        pass
    return text


def read_programs(build: str, more: Tuple[str, ...] = ()) -> Dict[str, bytes]:
    """The programs of the build directory (and `more` of its files), each
    held to the rule of build_directory on the very file read."""
    try:
        directory = os.open(build, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise
    except OSError as error:
        raise Refused(f"BUILD {build}: {error.strerror}") from None
    try:
        _roots_alone(os.fstat(directory), f"BUILD {build}")
        return {name: _read_program(directory, name, f"{build}/{name}")
                for name in PROGRAMS + more}
    finally:
        os.close(directory)


def _read_program(directory: int, name: str, what: str) -> bytes:
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise Refused(f"{what} is a symbolic link, which the lab does not follow") from None
        raise
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise Refused(f"{what} is no regular file")
        _roots_alone(info, what)
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


def read_owned(path: str) -> bytes:
    """A file of root's alone, and every directory on its way, opened one
    by one without following a link: a system file the lab hands its
    nodes."""
    parts = [p for p in path.split("/") if p]
    directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for index, part in enumerate(parts[:-1]):
            try:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=directory)
            except OSError as error:
                raise Refused(f"{path}: {error.strerror}") from None
            os.close(directory)
            directory = inner
            _roots_alone(os.fstat(directory), "/" + "/".join(parts[:index + 1]))
        return _read_program(directory, parts[-1], path)
    except FileNotFoundError:
        raise Refused(f"{path}: No such file or directory") from None
    finally:
        os.close(directory)


def whole_number(text: str, low: int, high: int) -> Optional[int]:
    """The value of `text` when it is a whole number from low to high written
    plainly (no sign, no leading zero, no unit), else None."""
    if not text.isascii() or not text.isdigit() or len(text) > 10:
        return None
    if len(text) > 1 and text[0] == "0":
        return None
    value = int(text)
    return value if low <= value <= high else None


def setting(environ: Dict[str, str], name: str) -> int:
    low, high, default, unit = SETTINGS[name]
    text = environ.get(name, "")
    if text == "":
        return default
    value = whole_number(text, low, high)
    if value is None:
        raise Refused(f"{name} takes a whole number of {unit} from {low} to {high}")
    return value


def report_path(text: str) -> str:
    """The report's path when it names an HTML file that can be written
    (the launcher, as root, replaces it), else Refused."""
    if not text.endswith(".html") or text.startswith("-") or text.rsplit("/", 1)[-1] == ".html":
        raise Refused("--report takes the name of a file that ends in .html")
    if any(ord(c) < 0x20 or c == "\x7f" for c in text):
        raise Refused("--report takes a file name without control characters")
    directory = os.path.dirname(text) or "."
    if not os.path.isdir(directory):
        raise Refused(f"--report: the directory {directory} does not exist")
    if os.path.isdir(text) or (os.path.lexists(text) and not os.path.isfile(text)):
        raise Refused(f"--report: {text} exists and is no regular file")
    return text


@dataclass
class Options:
    scenarios: List[str]
    nodes: int = NODES_DEFAULT
    seed: int = 0
    hold: bool = False
    repeat: int = 1
    list_only: bool = False
    # the settings (limits.SETTINGS), as parse reads them
    time_limit: int = SETTINGS["LAB_TIME_LIMIT"][2]
    token_ms: int = SETTINGS["LAB_TOKEN_MS"][2]
    boot_ms: int = SETTINGS["LAB_BOOT_MS"][2]
    degrade_s: int = SETTINGS["LAB_DEGRADE_S"][2]
    loss_percent: int = SETTINGS["LAB_LOSS_PERCENT"][2]
    flap_ms: int = SETTINGS["LAB_FLAP_MS"][2]
    report: str = ""  # the HTML report's path, as given
    unsafe: str = ""  # how fencing is broken on purpose, or ""
    cib_file: str = ""  # the file of a configuration of theirs, as given
    topology: bool = False  # the lab's own devices in fencing levels
    profile: str = "default"  # a name of cluster.PROFILES
    configuration: Optional[cib.Configuration] = None  # theirs, as the lab runs it
    qdevice: bool = False  # the lab's own quorum arbiter
    self_fencing: str = ""  # a kind of sbd.KINDS: the nodes fence themselves
    sbd_file: str = ""  # their sbd settings file, as given
    sbd_settings: Dict[str, str] = field(default_factory=dict)  # theirs, as the lab keeps them
    sbd_notes: List[str] = field(default_factory=list)  # what of theirs it does not keep
    corosync_file: str = ""  # their corosync.conf, as given
    corosync_config: Optional[corosync.Theirs] = None  # theirs, as corosync read it
    # device id -> how long its switch holds each OFF and ON (ms); "" for
    # every device not named
    switch_delays: Dict[str, int] = field(default_factory=dict)


def read_configuration(path: str, option: str = "--cib", most: int = cib.MOST_BYTES) -> str:
    """The text of the file at `path` that `option` names: a regular file,
    reached by no link at its end, of at most `most` bytes."""
    if any(ord(c) < 0x20 or c == "\x7f" for c in path):
        raise Refused(f"{option} takes a file name without control characters")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"{option}: {path}: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused(f"{option}: {path} is no regular file")
        chunks, size = [], 0
        while size <= most:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as error:
        raise Refused(f"{option}: {path}: {error.strerror}") from None
    finally:
        os.close(fd)
    if size > most:
        raise Refused(f"{option}: {path} is larger than "
                      + (f"{most >> 20} MiB" if most >= 1 << 20 else f"{most >> 10} KiB"))
    try:
        return b"".join(chunks).decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"{option}: {path} is not UTF-8 text") from None


def their_corosync(path: str) -> corosync.Theirs:
    """Their corosync.conf from `path`, as corosync itself reads it, or
    Refused with why (corosync's own words where it refuses the file)."""
    text = read_configuration(path, "--corosync", corosync.MOST_BYTES)
    try:
        return corosync.read(corosync_reading.cmap_of(text), corosync.scan(text))
    except (corosync.Unusable, corosync_reading.Unreadable) as why:
        raise Refused(f"--corosync: {path}: {why}") from None


def _crm_verify(document: str, *flags: str) -> Tuple[int, List[str]]:
    """crm_verify's status and words (its standard output and error) on a
    whole CIB."""
    done = subprocess.run(["crm_verify", "--xml-pipe", *flags], input=document,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, (done.stdout + done.stderr).splitlines()


def verify(document: str) -> Optional[str]:
    """What crm_verify finds wrong with a whole CIB, in its own words; None
    when it finds no error (warnings of nodes that never ran, as in any
    configuration without its status, are no error)."""
    try:
        status, said = _crm_verify(document)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"crm_verify could not run: {error}"
    if status == 0 or not any(patterns.VERIFY_ERRORS in line for line in said):
        return None
    words = [line.strip() for line in said if line.strip() and patterns.VERIFY_ERRORS not in line
             and patterns.VERIFY_MORE not in line]
    if not words:
        # Some errors it names only when asked for more (an option's value
        # it does not take, whose default it uses instead).
        try:
            _, more = _crm_verify(document, "-V")
            words = [match.group(1).strip()
                     for match in map(patterns.VERIFY_ERROR_LINE.search, more) if match]
        except (OSError, subprocess.TimeoutExpired):
            pass
    return "; ".join(words[:5])[:600] or "crm_verify found errors"


def their_configuration(path: str, unsafe: str,
                        profile: cluster.Profile = cluster.PROFILES["default"]) -> cib.Configuration:
    """Their configuration from `path`, validated, converted (asking
    Pacemaker which of its settings hold) and validated again, or Refused
    with why."""
    text = read_configuration(path)
    try:
        empty = pacemaker.empty_cib()
        # The validator may quote a line of theirs: never a secret of it.
        # (Any value of theirs may be a secret: masked, every one.)
        wrong = hidden(verify(cib.document(empty, cib.theirs_alone(text))),
                       cib.values_of(text))
        if wrong is not None:
            raise Refused(f"--cib: {path} does not validate: {wrong}")
        configuration = cib.convert(text, layout.device_paths, pacemaker.Reader(), empty,
                                    unsafe == unsafe_kinds.NO_FENCING, profile.properties)
    except cib.Unusable as unusable:
        raise Refused(f"--cib: {path}: {unusable}") from None
    except pacemaker.Unreadable as unreadable:
        raise Refused(f"--cib: {unreadable}") from None
    if not configuration.stonith_enabled and unsafe != unsafe_kinds.NO_FENCING:
        raise Refused(f"--cib: {path} sets stonith-enabled=false (as Pacemaker reads it): the "
                      "cluster would fence nobody; it runs only with --unsafe no-fencing, and "
                      "must then fail")
    wrong = hidden(verify(cib.document(empty, configuration)), configuration.secrets)
    if wrong is not None:
        raise Refused(f"--cib: {path}: the lab's conversion of it does not validate (a fault "
                      f"of the lab's): {wrong}")
    return configuration


def hidden(text: Optional[str], secrets: List[str]) -> Optional[str]:
    """`text` with every one of `secrets` in it masked."""
    for secret in secrets:
        text = text.replace(secret, "*****") if text is not None else None
    return text


def _number(option: str, low: int, high: int) -> Callable[[str], int]:
    def read(text: str) -> int:
        number = whole_number(text, low, high)
        if number is None:
            raise Refused(f"{option} takes a whole number from {low} to {high}")
        return number
    return read


def _one_of(option: str, choices: Iterable[str]) -> Callable[[str], str]:
    names = list(choices)

    def read(text: str) -> str:
        if text not in names:
            raise Refused(f"{option} takes one of: " + " ".join(names))
        return text
    return read


def _switch_delay(text: str) -> Dict[str, int]:
    device, _, ms = text.rpartition("=")
    number = whole_number(ms, 0, SWITCH_DELAY_HIGH_MS)
    if number is None:
        raise Refused("--switch-delay takes [DEVICE=]MS, a whole number of milliseconds "
                      f"from 0 to {SWITCH_DELAY_HIGH_MS}")
    return {device: number}


@dataclass(frozen=True)
class Option:
    """One option of the command line: its name, the field of Options it
    sets, and for one that takes a value, what the usage calls the value,
    what a missing one is told, and its rule (which returns the value, or a
    dict merged into the field's, or raises Refused)."""
    name: str
    field: str
    value: str = ""  # "" for a flag, which sets its field True
    missing: str = ""
    read: Optional[Callable[[str], object]] = None


OPTIONS: Tuple[Option, ...] = (
    Option("--nodes", "nodes", "N", "--nodes needs a value",
           _number("--nodes", NODES_LOW, NODES_HIGH)),
    Option("--seed", "seed", "S", "--seed needs a value", _number("--seed", 0, SEED_HIGH)),
    Option("--repeat", "repeat", "R", "--repeat needs a value",
           _number("--repeat", 1, REPEAT_HIGH)),
    Option("--report", "report", "FILE.html", "--report needs a file name",
           report_path),
    Option("--hold", "hold"),
    Option("--cib", "cib_file", "FILE.xml", "--cib needs a file name", str),
    Option("--corosync", "corosync_file", "FILE.conf", "--corosync needs a file name", str),
    Option("--qdevice", "qdevice"),
    Option("--self-fencing", "self_fencing", "KIND",
           "--self-fencing needs a kind: " + " ".join(sbd.KINDS),
           _one_of("--self-fencing", sbd.KINDS)),
    Option("--sbd", "sbd_file", "FILE", "--sbd needs a file name", str),
    Option("--topology", "topology"),
    Option("--profile", "profile", "NAME", "--profile needs a name: " + " ".join(cluster.PROFILES),
           _one_of("--profile", cluster.PROFILES)),
    Option("--unsafe", "unsafe", "KIND", "--unsafe needs a kind: " + " ".join(unsafe_kinds.KINDS),
           _one_of("--unsafe", unsafe_kinds.KINDS)),
    Option("--switch-delay", "switch_delays", "[DEVICE=]MS",
           "--switch-delay needs a delay in milliseconds", _switch_delay),
    Option("--list", "list_only"),
)
BY_NAME = {option.name: option for option in OPTIONS}
HELP = ("-h", "--help")


def usage() -> str:
    """The usage, from the table: a bracket an option, as wide as a
    terminal."""
    words = [f"[{o.name} {o.value}]" if o.value else f"[{o.name}]" for o in OPTIONS]
    lines, line = [], "usage: lab/fencing-lab"
    for word in [*words, "[scenario ...]"]:
        if len(line) + 1 + len(word) > 96:
            lines.append(line)
            line = " " * len("usage: lab/fencing-lab")
        line += " " + word
    return "\n".join([*lines, line])


def parse(argv: List[str], environ: Dict[str, str], known: Dict[str, object],
          default: List[str], seed_default: int) -> Options:
    """The options of one run. `known` maps each scenario name to its class
    (a Scenario, for its traits); `default` is the scenarios run when none
    is named."""
    options = Options(scenarios=[], seed=seed_default)
    options.time_limit = setting(environ, "LAB_TIME_LIMIT")
    options.token_ms = setting(environ, "LAB_TOKEN_MS")
    options.boot_ms = setting(environ, "LAB_BOOT_MS")
    options.degrade_s = setting(environ, "LAB_DEGRADE_S")
    options.loss_percent = setting(environ, "LAB_LOSS_PERCENT")
    options.flap_ms = setting(environ, "LAB_FLAP_MS")
    if "BUILD" in environ:
        build_directory(environ["BUILD"])
    args = list(argv)
    nodes_given = False
    while args:
        arg = args.pop(0)
        value = None
        if arg.startswith("--") and "=" in arg:
            arg, value = arg.split("=", 1)
        option = BY_NAME.get(arg)
        if option is not None and option.read is not None:
            if value is None:
                if not args:
                    raise Refused(option.missing)
                value = args.pop(0)
            got = option.read(value)
            if isinstance(got, dict):
                getattr(options, option.field).update(got)
            else:
                setattr(options, option.field, got)
            nodes_given = nodes_given or option.field == "nodes"
        elif value is not None:
            raise Refused(f"{arg} takes no value")
        elif option is not None:
            setattr(options, option.field, True)
        elif arg in HELP:
            raise Refused(usage())
        elif arg in known:
            options.scenarios.append(arg)
        else:
            raise Refused(f"unknown scenario or option: {arg} (--list shows the scenarios)")
    if not options.scenarios:
        options.scenarios = list(default)
    if options.list_only:
        return options  # lists them all, whatever the node count
    # A scenario made for the topology sets it; one made for the single
    # device refuses it.
    options.topology = options.topology or any(known[name].topology for name in options.scenarios)
    if options.topology and options.cib_file:
        raise Refused("--topology and the scenarios made for it run on the lab's own "
                      "configuration, not with --cib")
    if options.topology:
        for name in options.scenarios:
            if known[name].one_device:
                raise Refused(f"scenario {name} is made for the lab's one device, not for its "
                              "fencing topology")
    if options.self_fencing and options.cib_file:
        raise Refused("--self-fencing runs the lab's own configuration: a configuration of "
                      "theirs says itself how its nodes are fenced")
    if options.cib_file:
        configuration = their_configuration(options.cib_file, options.unsafe,
                                            cluster.PROFILES[options.profile])
        count = len(configuration.names)
        if nodes_given and options.nodes != count:
            raise Refused(f"--nodes {options.nodes} disagrees with --cib, which names {count} "
                          "nodes")
        options.nodes, options.configuration = count, configuration
        options.self_fencing = configuration.self_fencing
        for name in options.scenarios:
            if not known[name].their_cluster:
                raise Refused(f"scenario {name} runs only on the lab's own configuration, "
                              "not with --cib")
    if options.corosync_file:
        if "LAB_TOKEN_MS" in environ:
            raise Refused("LAB_TOKEN_MS and --corosync: the token is theirs (totem.token, "
                          "corosync's default where they leave it unset)")
        theirs = options.corosync_config = their_corosync(options.corosync_file)
        if options.configuration is not None:
            try:
                corosync.hold_to_cib(theirs, options.configuration.names,
                                     options.configuration.node_ids)
            except corosync.Unusable as why:
                raise Refused(f"--corosync: {options.corosync_file} and --cib "
                              f"{options.cib_file}: {why}") from None
        elif nodes_given and options.nodes != len(theirs.names):
            raise Refused(f"--nodes {options.nodes} disagrees with --corosync, which names "
                          f"{len(theirs.names)} nodes")
        options.nodes = len(theirs.names)
        if options.qdevice:
            raise Refused("--qdevice and --corosync: their corosync.conf says whether the "
                          "cluster has a quorum arbiter")
    if options.self_fencing:
        if options.topology:
            raise Refused("--self-fencing and --topology: a node that fences itself has no "
                          "fence devices in levels")
        if options.switch_delays:
            raise Refused("--self-fencing and --switch-delay: the nodes fence themselves, with "
                          "no switch")
        if options.unsafe in unsafe_kinds.SWITCH_KINDS:
            raise Refused(f"--unsafe {options.unsafe} breaks a switch, which self-fencing has "
                          "not")
    elif options.unsafe in unsafe_kinds.SELF_FENCING_KINDS:
        raise Refused(f"--unsafe {options.unsafe} breaks self-fencing: with --self-fencing, or "
                      "a configuration of theirs that fences by sbd")
    if options.sbd_file:
        if not options.self_fencing:
            raise Refused("--sbd: sbd runs only where the nodes fence themselves: with "
                          "--self-fencing, or a configuration of theirs that fences by sbd")
        try:
            options.sbd_settings, options.sbd_notes = sbd.read_settings(
                read_configuration(options.sbd_file, "--sbd", sbd.MOST_BYTES))
        except sbd.Unusable as unusable:
            raise Refused(f"--sbd: {options.sbd_file}: {unusable}") from None
    arbiter = options.qdevice or bool(options.corosync_config
                                      and options.corosync_config.arbiter() is not None)
    devices = ([strip.id for strip in options.configuration.devices] if options.configuration
               else cib.own_devices(options.topology))
    for device in options.switch_delays:
        if device and device not in devices:
            raise Refused(f"--switch-delay: no fence device '{device}'; the devices are "
                          f"{', '.join(devices)}")
    for name in options.scenarios:
        kind = known[name]
        if kind.arbiter is True and not arbiter:
            raise Refused(f"scenario {name} needs a quorum arbiter: --qdevice, or a "
                          "corosync.conf of theirs with a quorum device (--corosync)")
        if kind.arbiter is False and arbiter:
            raise Refused(f"scenario {name} is made for a cluster without a quorum arbiter")
        low = (kind.min_nodes_with_arbiter or kind.min_nodes) if arbiter else kind.min_nodes
        if not low <= options.nodes <= kind.max_nodes:
            raise Refused(f"scenario {name} needs from {low} to {kind.max_nodes} nodes"
                          + (" with a quorum arbiter" if arbiter else ""))
        links = (min(len(n.links) for n in options.corosync_config.nodes)
                 if options.corosync_config else 1)
        if links < kind.links_low:
            raise Refused(f"scenario {name} needs nodes with {kind.links_low} corosync links or "
                          "more: a corosync.conf of theirs with ring1_addr (--corosync)")
        if options.self_fencing and not kind.self_fencing:
            raise Refused(f"scenario {name} is made for a fence device, not for nodes that fence "
                          "themselves (--self-fencing)")
        if kind.self_fencing_kind and options.self_fencing != kind.self_fencing_kind:
            raise Refused(f"scenario {name} needs --self-fencing {kind.self_fencing_kind}")
        spares = {**kind.spares, **kind.spares_self_fencing.get(options.self_fencing, {})}
        if options.unsafe in spares:
            raise Refused(f"--unsafe {options.unsafe} cannot show harm in scenario {name}: "
                          f"{spares[options.unsafe]}")
    return options
