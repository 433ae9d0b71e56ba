"""Where a run keeps everything: the lab's own /tmp, which exists only in
its mount namespace. Imports nothing of the lab's, so that every module may
read it; lab/lease-writer, which runs in the nodes alone, holds a copy of
DATA_LOG (a test holds it to this one)."""

from pathlib import Path
from typing import Tuple

ROOT = Path("/tmp/lab")
BIN = ROOT / "bin"  # the programs, copied before /tmp is hidden
DATA_LOG = ROOT / "data.log"  # the resources' writes, the nodes' own
PASSWORD_FILE = ROOT / "device.password"  # the lab's own device's
SOCKETS = ROOT / "sockets"  # the rendezvous paths of a configuration's devices
LOGS = ROOT / "logs"  # the lab's logs of each node's processes
DISKS = ROOT / "disks"  # a directory per node that outlives its power
OVERLAY = ROOT / "overlay"  # what the nodes see over the system's directories
CIB = ROOT / "cib.xml"  # the configuration the cluster starts with
ARBITER = ROOT / "arbiter"  # the quorum arbiter's certificates
QNETD_LOG = LOGS / "qnetd.log"  # the arbiter's own log
# The lab's own resource: its id in the configuration, and its agent's
# name (ocf:lab:lease) beside the writer that runs while it does.
LEASE = "lease"
# Where the device server listens, in its own mount namespace (its /tmp),
# as every client of it expects.
RENDEZVOUS = "/tmp/stonith.socket"


def device_paths(number: int) -> Tuple[str, str]:
    """The rendezvous path and the password file of a configuration's
    device number `number`."""
    return str(SOCKETS / f"device-{number}.socket"), str(ROOT / f"device-{number}.password")


def disk(node: str) -> Path:
    return DISKS / node


def pacemaker_log(node: str) -> Path:
    return DISKS / node / "var-log-pacemaker" / "pacemaker.log"


def corosync_log(node: str) -> Path:
    return DISKS / node / "corosync.log"


# corosync-qdevice's log on a node's disk, by the name it is started under.
QDEVICE = "corosync-qdevice"


def qdevice_log(node: str) -> Path:
    return DISKS / node / f"{QDEVICE}.log"
