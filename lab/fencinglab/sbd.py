"""Self-fencing: sbd watching a shared disk for a poison pill, or a
watchdog alone, each node's watchdog the lab's. What the lab needs of sbd,
in one place: its kinds, the files it takes from sbd's package, the paths
the nodes see and sbd's settings as its own environment file names them.
Imports nothing of the lab's."""

import re
from typing import Dict, List, Tuple

# --self-fencing KIND
DISK = "disk"  # a poison pill on a shared disk, written by stonith:external/sbd
WATCHDOG = "watchdog"  # diskless: stonith-watchdog-timeout, and each node's watchdog
KINDS = (DISK, WATCHDOG)

# sbd's package, unpacked and never installed: installed, its unit would
# tie itself to the host's cluster start and arm the host's watchdog.
# tools/install-deps.sh makes this; the lab reads it, held to root alone.
CACHE = "/var/cache/fencing-lab/sbd"
# path in the cache -> (the system directory the nodes see it in, its name there)
FILES: Dict[str, Tuple[str, str]] = {
    "usr/sbin/sbd": ("/usr/sbin", "sbd"),
    "usr/lib/stonith/plugins/external/sbd": ("/usr/lib/stonith/plugins/external", "sbd"),
    "usr/lib/x86_64-linux-gnu/libaio.so.1.0.2": ("/usr/lib/x86_64-linux-gnu", "libaio.so.1"),
}

# In every node's own /dev: the shared disk, and the node's watchdog (a
# FIFO the lab reads, which a shim preloaded into sbd feeds)
SHARED_DISK = "/dev/lab-shared-disk"
WATCHDOG_DEVICE = "/dev/watchdog"
SHIM = "lab-watchdog.so"  # in the lab's programs
PIDFILE = "/run/sbd.pid"
# The fence device that writes the pill, in the lab's own configuration,
# and the agent it runs; a device of theirs of one of AGENTS becomes it.
DEVICE_ID = "sbd-fencing"
AGENT = "external/sbd"
AGENTS = ("external/sbd", "fence_sbd")
# How big the shared disk is: sbd's header and a slot per node fit in far
# less.
DISK_BYTES = 8 << 20

# sbd's settings, as its environment file holds them, with the defaults
# the lab runs: those of the file sbd's package ships, but for what it
# cannot do in a node (move sbd to the root cgroup), and the start's delay:
# without it, a node reset by its pill boots within the lab's boot delay,
# rejoins before its fencing is confirmed, and Pacemaker then stops itself
# there.
DEFAULTS: Dict[str, str] = {
    "SBD_PACEMAKER": "yes",
    "SBD_STARTMODE": "always",
    "SBD_DELAY_START": "yes",
    "SBD_WATCHDOG_TIMEOUT": "5",
    "SBD_TIMEOUT_ACTION": "flush,reboot",
    "SBD_MOVE_TO_ROOT_CGROUP": "no",
    "SBD_SYNC_RESOURCE_STARTUP": "yes",
}
# The shared disk's header, as `sbd create` writes it: the watchdog's
# timeout and the pill's wait, which sbd's documentation has at twice it
MSGWAIT_FACTOR = 2


def settings(kind: str, given: Dict[str, str]) -> Dict[str, str]:
    """sbd's environment on every node: the defaults, what was given, and
    the lab's devices."""
    found = {**DEFAULTS, **given, "SBD_WATCHDOG_DEV": WATCHDOG_DEVICE}
    if kind == DISK:
        found["SBD_DEVICE"] = SHARED_DISK
    else:
        found.pop("SBD_DEVICE", None)
    return found


def watchdog_s(given: Dict[str, str]) -> int:
    return int(given.get("SBD_WATCHDOG_TIMEOUT", DEFAULTS["SBD_WATCHDOG_TIMEOUT"]))


def create_argv(device: str, watchdog: int) -> List[str]:
    """The shared disk's header: the watchdog's timeout, and the pill's
    wait after it."""
    return ["sbd", "-d", device, "-1", str(watchdog), "-4",
            str(watchdog * MSGWAIT_FACTOR), "create"]


def watch_argv() -> List[str]:
    """sbd's daemon, as its unit starts it (it reads its settings from its
    environment, and forks)."""
    return ["sbd", "-p", PIDFILE, "watch"]


def watchdog_timeout_s(watchdog: int) -> int:
    """stonith-watchdog-timeout for sbd's watchdog timeout: twice it."""
    return 2 * watchdog


def cluster_options(kind: str, watchdog: int) -> Dict[str, str]:
    """The cluster options that self-fencing needs: with the watchdog alone,
    how long the cluster waits for a lost node to have reset itself (twice
    sbd's watchdog timeout, as Pacemaker advises); with the disk, a
    stonith-timeout the pill's wait fits in, which external/sbd otherwise
    raises itself in the configuration."""
    if kind == WATCHDOG:
        return {"stonith-watchdog-timeout": f"{watchdog_timeout_s(watchdog)}s"}
    # external/sbd refuses less than the pill's wait and a fifth, or 20 s,
    # and advises a fifth more.
    least = max(20, watchdog * MSGWAIT_FACTOR * 12 // 10)
    return {"stonith-timeout": f"{least * 12 // 10}s"}


def primitive() -> str:
    """The lab's fence device that writes the pill, for every node."""
    return (f"<primitive id='{DEVICE_ID}' class='stonith' type='{AGENT}'>"
            f"<instance_attributes id='{DEVICE_ID}-params'>"
            f"<nvpair id='{DEVICE_ID}-device' name='sbd_device' value='{SHARED_DISK}'/>"
            "</instance_attributes>"
            f"<operations><op id='{DEVICE_ID}-monitor' name='monitor' interval='60s'/>"
            "</operations></primitive>")


class Unusable(Exception):
    """A settings file the lab cannot run as it is written."""


# What sbd reads of its environment, and what the lab does with each: kept
# as written, or the lab's own in its place (said why).
KEPT = ("SBD_PACEMAKER", "SBD_STARTMODE", "SBD_DELAY_START", "SBD_WATCHDOG_TIMEOUT",
        "SBD_TIMEOUT_ACTION", "SBD_SYNC_RESOURCE_STARTUP")
REPLACED = {
    "SBD_DEVICE": "the lab's shared disk, one loop device per node over one file",
    "SBD_WATCHDOG_DEV": "each node's watchdog, the lab's",
    "SBD_MOVE_TO_ROOT_CGROUP": "no: a node has no cgroups of its own",
    "SBD_OPTS": "not passed: sbd runs as its unit starts it, with its settings alone",
}
# KEY=VALUE: the value double-quoted, single-quoted or bare, and nothing a
# shell would expand or run
ASSIGNMENT = re.compile(r"(SBD_[A-Z0-9_]+)="
                        r"(?:\"([^\"$`\\]*)\"|'([^']*)'|([^\s\"'$`\\;&|<>()]*))\s*")
MOST_BYTES = 65536


def read_settings(text: str) -> Tuple[Dict[str, str], List[str]]:
    """sbd's settings from a file written as its package's environment file
    is (KEY=VALUE lines, comments, values quoted or bare): what the lab
    keeps, and a line for each setting it does not take as written. The
    file is read, never run: a line of anything else is refused."""
    kept: Dict[str, str] = {}
    notes: List[str] = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        match = ASSIGNMENT.fullmatch(line)
        if match is None:
            raise Unusable(f"line {number} is no KEY=VALUE setting of sbd's (the lab reads the "
                           "file, it never runs it)")
        name = match.group(1)
        value = next(v for v in match.groups()[1:] if v is not None)
        if name in REPLACED:
            if value:
                notes.append(f"{name}={value}: {REPLACED[name]}")
        elif name in KEPT:
            kept[name] = value
        else:
            notes.append(f"{name}: sbd reads no such setting; left out")
    if "SBD_WATCHDOG_TIMEOUT" in kept and not re.fullmatch(r"[1-9][0-9]{0,2}",
                                                            kept["SBD_WATCHDOG_TIMEOUT"]):
        raise Unusable(f"SBD_WATCHDOG_TIMEOUT={kept['SBD_WATCHDOG_TIMEOUT']}: a whole number of "
                       "seconds from 1 to 999")
    return kept, notes
