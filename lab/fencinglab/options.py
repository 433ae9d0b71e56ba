"""The lab's command line and settings, checked before anything starts.

Pure: the launcher runs this module on the host to check them (status 2 and
one line naming what is wrong), and the inside reads them again the same
way.
"""

import errno
import os
import stat
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import cib, cluster, pacemaker, patterns
from .text import shown

# name: (low, high, default, unit)
SETTINGS: Dict[str, Tuple[int, int, int, str]] = {
    "LAB_TIME_LIMIT": (30, 7200, 300, "seconds"),
    "LAB_TOKEN_MS": (200, 30000, 1000, "milliseconds"),
    "LAB_BOOT_MS": (0, 60000, 2000, "milliseconds"),
}
# One node only for the scenarios made for it (by-hand); the others need two
# or more.
NODES_LOW, NODES_HIGH, NODES_DEFAULT = 1, 32, 3
SCENARIO_NODES_LOW = 2
SEED_HIGH = 2**32 - 1
# --switch-delay: how long a switch takes, at most (the fencer's own
# timeouts are of this order)
SWITCH_DELAY_HIGH_MS = 120000
REPEAT_HIGH = 100
# An unsafe run's switch that acknowledges early cuts the power this long
# after its OK.
EARLY_ACK_S = 2.0
# --unsafe KIND: the ways real installations break fencing, and the warning
# printed for each.
UNSAFE: Dict[str, str] = {
    "no-fencing": "stonith-enabled=false: the cluster fences nobody",
    "early-ack": (f"the switch acknowledges a power-off at once, and the outlet dies "
                  f"{EARLY_ACK_S:.0f} s later"),
    "dead-switch": "the switch says OK and switches nothing",
    "graceful-off": ("the switch asks the node to shut down (SIGTERM to its processes) "
                     "instead of cutting its power"),
    "miswired": "each node's outlet powers its neighbour",
    "stack-off": ("the switch kills the cluster stack (corosync and pacemaker) and leaves the "
                  "rest of the node running, where it should cut its power"),
}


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


def read_programs(build: str) -> Dict[str, bytes]:
    """The programs of the build directory, each held to the rule of
    build_directory on the very file read."""
    try:
        directory = os.open(build, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise
    except OSError as error:
        raise Refused(f"BUILD {build}: {error.strerror}") from None
    try:
        _roots_alone(os.fstat(directory), f"BUILD {build}")
        return {name: _read_program(directory, name, f"{build}/{name}") for name in PROGRAMS}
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
    time_limit: int = 300
    token_ms: int = 1000
    boot_ms: int = 2000
    report: str = ""  # the HTML report's path, as given
    unsafe: str = ""  # how fencing is broken on purpose, or ""
    cib_file: str = ""  # the file of a configuration of theirs, as given
    topology: bool = False  # the lab's own devices in fencing levels
    profile: str = "default"  # a name of cluster.PROFILES
    configuration: Optional[cib.Configuration] = None  # theirs, as the lab runs it
    extra: Dict[str, str] = field(default_factory=dict)
    # device id -> how long its switch holds each OFF and ON (ms); "" for
    # every device not named
    switch_delays: Dict[str, int] = field(default_factory=dict)


USAGE = (
    "usage: lab/fencing-lab [--nodes N] [--seed S] [--repeat R] [--report FILE.html] [--hold]\n"
    "                       [--cib FILE.xml | --topology] [--profile NAME] [--unsafe KIND]\n"
    "                       [--switch-delay [DEVICE=]MS] [--list] [scenario ...]"
)


def read_configuration(path: str) -> str:
    """The text of the file at `path`: a regular file, reached by no link at
    its end, of at most cib.MOST_BYTES."""
    if any(ord(c) < 0x20 or c == "\x7f" for c in path):
        raise Refused("--cib takes a file name without control characters")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused(f"--cib: {path}: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused(f"--cib: {path} is no regular file")
        chunks, size = [], 0
        while size <= cib.MOST_BYTES:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    except OSError as error:
        raise Refused(f"--cib: {path}: {error.strerror}") from None
    finally:
        os.close(fd)
    if size > cib.MOST_BYTES:
        raise Refused(f"--cib: {path} is larger than {cib.MOST_BYTES >> 20} MiB")
    try:
        return b"".join(chunks).decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"--cib: {path} is not UTF-8 text") from None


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
        from .lab import device_paths  # the lab's paths, which it alone knows
        configuration = cib.convert(text, device_paths, pacemaker.Reader(), empty,
                                    unsafe == "no-fencing", profile.properties)
    except cib.Unusable as unusable:
        raise Refused(f"--cib: {path}: {unusable}") from None
    except pacemaker.Unreadable as unreadable:
        raise Refused(f"--cib: {unreadable}") from None
    if not configuration.stonith_enabled and unsafe != "no-fencing":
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


def parse(argv: List[str], environ: Dict[str, str], known: Dict[str, object],
          default: List[str], seed_default: int) -> Options:
    """The options of one run. `known` maps each scenario name to its class
    (for its smallest node count); `default` is the scenarios run when none
    is named."""
    options = Options(scenarios=[], seed=seed_default)
    options.time_limit = setting(environ, "LAB_TIME_LIMIT")
    options.token_ms = setting(environ, "LAB_TOKEN_MS")
    options.boot_ms = setting(environ, "LAB_BOOT_MS")
    if "BUILD" in environ:
        build_directory(environ["BUILD"])
    args = list(argv)
    nodes_given = False
    while args:
        arg = args.pop(0)
        value = None
        if arg.startswith("--") and "=" in arg:
            arg, value = arg.split("=", 1)
        if arg == "--report":
            if value is None:
                if not args:
                    raise Refused("--report needs a file name")
                value = args.pop(0)
            options.report = report_path(value)
        elif arg == "--cib":
            if value is None:
                if not args:
                    raise Refused("--cib needs a file name")
                value = args.pop(0)
            options.cib_file = value
        elif arg == "--profile":
            if value is None:
                if not args:
                    raise Refused("--profile needs a name: " + " ".join(cluster.PROFILES))
                value = args.pop(0)
            if value not in cluster.PROFILES:
                raise Refused("--profile takes one of: " + " ".join(cluster.PROFILES))
            options.profile = value
        elif arg == "--unsafe":
            if value is None:
                if not args:
                    raise Refused("--unsafe needs a kind: " + " ".join(UNSAFE))
                value = args.pop(0)
            if value not in UNSAFE:
                raise Refused("--unsafe takes one of: " + " ".join(UNSAFE))
            options.unsafe = value
        elif arg == "--switch-delay":
            if value is None:
                if not args:
                    raise Refused("--switch-delay needs a delay in milliseconds")
                value = args.pop(0)
            device, _, ms = value.rpartition("=")
            number = whole_number(ms, 0, SWITCH_DELAY_HIGH_MS)
            if number is None:
                raise Refused("--switch-delay takes [DEVICE=]MS, a whole number of milliseconds "
                              f"from 0 to {SWITCH_DELAY_HIGH_MS}")
            options.switch_delays[device] = number
        elif arg in ("--nodes", "--seed", "--repeat"):
            if value is None:
                if not args:
                    raise Refused(f"{arg} needs a value")
                value = args.pop(0)
            if arg == "--repeat":
                number = whole_number(value, 1, REPEAT_HIGH)
                if number is None:
                    raise Refused(f"--repeat takes a whole number from 1 to {REPEAT_HIGH}")
                options.repeat = number
            elif arg == "--nodes":
                number = whole_number(value, NODES_LOW, NODES_HIGH)
                if number is None:
                    raise Refused(
                        f"--nodes takes a whole number from {NODES_LOW} to {NODES_HIGH}")
                options.nodes = number
                nodes_given = True
            else:
                number = whole_number(value, 0, SEED_HIGH)
                if number is None:
                    raise Refused(f"--seed takes a whole number from 0 to {SEED_HIGH}")
                options.seed = number
        elif value is not None:
            raise Refused(f"{arg} takes no value")
        elif arg == "--hold":
            options.hold = True
        elif arg == "--topology":
            options.topology = True
        elif arg == "--list":
            options.list_only = True
        elif arg in ("-h", "--help"):
            raise Refused(USAGE)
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
    options.topology = options.topology or any(
        getattr(known[name], "topology", False) for name in options.scenarios)
    if options.topology and options.cib_file:
        raise Refused("--topology and the scenarios made for it run on the lab's own "
                      "configuration, not with --cib")
    if options.topology:
        for name in options.scenarios:
            if getattr(known[name], "one_device", False):
                raise Refused(f"scenario {name} is made for the lab's one device, not for its "
                              "fencing topology")
    if options.cib_file:
        configuration = their_configuration(options.cib_file, options.unsafe,
                                            cluster.PROFILES[options.profile])
        count = len(configuration.names)
        if nodes_given and options.nodes != count:
            raise Refused(f"--nodes {options.nodes} disagrees with --cib, which names {count} "
                          "nodes")
        options.nodes, options.configuration = count, configuration
        for name in options.scenarios:
            if not getattr(known[name], "their_cluster", False):
                raise Refused(f"scenario {name} runs only on the lab's own configuration, "
                              "not with --cib")
    devices = ([strip.id for strip in options.configuration.devices] if options.configuration
               else cib.own_devices(options.topology))
    for device in options.switch_delays:
        if device and device not in devices:
            raise Refused(f"--switch-delay: no fence device '{device}'; the devices are "
                          f"{', '.join(devices)}")
    for name in options.scenarios:
        needs = getattr(known[name], "min_nodes", SCENARIO_NODES_LOW)
        most = getattr(known[name], "max_nodes", NODES_HIGH)
        if not needs <= options.nodes <= most:
            raise Refused(f"scenario {name} needs from {needs} to {most} nodes")
        harmless = getattr(known[name], "harmless", {})
        if options.unsafe in harmless:
            raise Refused(f"--unsafe {options.unsafe} cannot show harm in scenario {name}: "
                          f"{harmless[options.unsafe]}")
    return options


def main() -> int:
    """Checks the command line and the settings; prints the scenarios for
    --list. Starts nothing."""
    from . import scenarios
    try:
        options = parse(sys.argv[1:], dict(os.environ), scenarios.ALL,
                        scenarios.DEFAULT, 0)
    except Refused as refused:
        text = str(refused)
        if text == USAGE:
            print(text)
            print("scenarios (--list for what each does): " + " ".join(scenarios.ALL))
            return 3
        print(f"fencing-lab: {shown(text)}", file=sys.stderr)
        return 2
    if options.list_only:
        for name, kind in scenarios.ALL.items():
            print(f"  {name:<14} {kind.summary}")
        return 3
    # The one thing the launcher needs to know: where the report goes.
    if options.report:
        print(os.path.abspath(options.report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
