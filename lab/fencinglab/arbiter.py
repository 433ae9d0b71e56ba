"""The quorum arbiter: corosync-qnetd as a host of its own (PID, mount,
network and UTS namespaces, a veth on the first link's bridge), and the
certificates its clients and it trust, made per run.

The certificate tools keep their databases at fixed paths under
/etc/corosync; each runs in a throwaway mount namespace with the database
of the one host it acts for bound there, so that none touches another's,
nor the host's. The daemons are told where theirs is (-S)."""

import os
import select
import signal
import subprocess
from pathlib import Path
from typing import List, Optional

from . import shell
from .layout import ARBITER, LOGS, QNETD_LOG, disk
from .link import Link

NAME = "qnetd"
# The arbiter's address on the first link: past every node's.
NUMBER = 254
QNETD_DB = "/etc/corosync/qnetd"  # the certificate tools' own paths
QDEVICE_DB = "/etc/corosync/qdevice"

INIT = r"""
set -e
hostname qnetd
mount -t tmpfs fencing-lab-run /run
mkdir -p /run/corosync-qnetd
echo ready >&"$LAB_READY_FD"
eval "exec $LAB_READY_FD>&-"
set +e
while :; do sleep 86400 & wait $!; done
"""


def _as_host(database: Path, where: str, argv: List[str]) -> None:
    """A certificate tool run with `database` bound at its fixed path."""
    database.mkdir(parents=True, exist_ok=True)
    script = 'mount --make-rprivate / && mount --bind "$1" "$2" && shift 2 && exec "$@"'
    shell.must(["unshare", "--mount", "sh", "-c", script, "cert", str(database), where, *argv])


def node_database(node: str) -> Path:
    """A node's qdevice database, on its disk: it outlives its boots."""
    return disk(node) / "qdevice"


def make_certificates(cluster_name: str, nodes: List[str]) -> None:
    """qnetd's CA and server certificate, every node's database trusting
    it, and one cluster certificate signed by it, which every node holds."""
    work = ARBITER / "exchange"
    work.mkdir(parents=True, exist_ok=True)
    # (In the lab's own /etc/corosync: where the tools' paths are bound.)
    for where in (QNETD_DB, QDEVICE_DB):
        Path(where).mkdir(exist_ok=True)
    _as_host(ARBITER / "db", QNETD_DB, ["corosync-qnetd-certutil", "-i", "-G"])
    ca = ARBITER / "db" / "nssdb" / "qnetd-cacert.crt"
    first = nodes[0]
    _as_host(node_database(first), QDEVICE_DB,
             ["corosync-qdevice-net-certutil", "-i", "-c", str(ca)])
    _as_host(node_database(first), QDEVICE_DB,
             ["corosync-qdevice-net-certutil", "-r", "-n", cluster_name])
    request = node_database(first) / "net" / "nssdb" / "qdevice-net-node.crq"
    # It writes the signed certificate to its working directory too.
    script = 'mount --make-rprivate / && mount --bind "$1" "$2" && cd "$3" && shift 3 && exec "$@"'
    shell.must(["unshare", "--mount", "sh", "-c", script, "cert", str(ARBITER / "db"), QNETD_DB,
                str(work), "corosync-qnetd-certutil", "-s", "-c", str(request), "-n",
                cluster_name, "-G"])
    signed = ARBITER / "db" / "nssdb" / f"cluster-{cluster_name}.crt"
    _as_host(node_database(first), QDEVICE_DB,
             ["corosync-qdevice-net-certutil", "-M", "-c", str(signed)])
    bundle = node_database(first) / "net" / "nssdb" / "qdevice-net-node.p12"
    for node in nodes[1:]:
        _as_host(node_database(node), QDEVICE_DB,
                 ["corosync-qdevice-net-certutil", "-i", "-c", str(ca)])
        _as_host(node_database(node), QDEVICE_DB,
                 ["corosync-qdevice-net-certutil", "-m", "-c", str(bundle)])


def qdevice_argv(node: str) -> List[str]:
    """corosync-qdevice on node `node`, in the foreground, with its own
    database."""
    return ["corosync-qdevice", "-f", "-d", "-S",
            f"net_nss_db_dir={node_database(node) / 'net' / 'nssdb'}"]


class Arbiter:
    """corosync-qnetd on a host of its own, at `address` on the first
    link's bridge; started, stopped (the daemon alone) and ended with the
    lab."""

    def __init__(self, address: str, port: Optional[str] = None) -> None:
        self.address = address
        self.port = port
        self.link = Link(NUMBER, 0, name="lab-qnetd")
        self.init: Optional[subprocess.Popen] = None
        self.init_pid: Optional[int] = None
        self.daemon: Optional[subprocess.Popen] = None
        self.log = QNETD_LOG

    def boot(self) -> None:
        read_end, write_end = os.pipe()
        self.init = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--net", "--uts",
             "--ipc", "bash", "-c", INIT],
            env=dict(os.environ, LAB_READY_FD=str(write_end)), stdin=subprocess.DEVNULL,
            stdout=open(LOGS / f"{NAME}.init.log", "ab"), stderr=subprocess.STDOUT,
            pass_fds=(write_end,), cwd="/")
        os.close(write_end)
        ready = select.select([read_end], [], [], 30)[0]
        said = os.read(read_end, 16) if ready else b""
        os.close(read_end)
        children = Path(f"/proc/{self.init.pid}/task/{self.init.pid}/children")
        try:
            pid = int(children.read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pid = None
        if said != b"ready\n" or pid is None:
            self.init.kill()
            self.init.wait()
            raise RuntimeError(f"the arbiter's host did not boot (see {NAME}.init.log)")
        self.init_pid = pid
        self.link.attach(pid, self.address)
        self.start()

    def enter(self) -> List[str]:
        return ["nsenter", "-t", str(self.init_pid), "-p", "-n", "-m", "-u", "-i", "--"]

    def start(self) -> None:
        """corosync-qnetd, in the foreground, its log the lab's."""
        argv = ["corosync-qnetd", "-f", "-d", "-S", f"nss_db_dir={ARBITER / 'db' / 'nssdb'}"]
        if self.port:
            argv += ["-p", self.port]
        output = open(self.log, "ab")
        self.daemon = subprocess.Popen(self.enter() + argv, stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=subprocess.STDOUT, cwd="/")
        output.close()

    def running(self) -> bool:
        return self.daemon is not None and self.daemon.poll() is None

    def stop(self) -> None:
        """Stops qnetd (SIGKILL: an arbiter lost, not one shut down); its
        host stays."""
        status, out, _ = shell.run(self.enter() + ["pgrep", "-x", "corosync-qnetd"])
        for pid in out.split() if status == 0 else []:
            shell.run(self.enter() + ["kill", "-KILL", pid])
        if self.daemon is not None:
            try:
                self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass

    def tool(self, *argv: str) -> "tuple":
        """corosync-qnetd-tool on the arbiter's host: (status, out, err)."""
        return shell.run(self.enter() + ["corosync-qnetd-tool", *argv], timeout=20)

    def end(self) -> None:
        """Ends its host, and every process of it with it."""
        if self.init is not None and self.init.poll() is None:
            try:
                os.kill(self.init.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.init.wait()
        self.link.detach()
