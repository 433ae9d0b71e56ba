"""The lab's world inside its outer namespaces: private mounts, the bridge,
the device with its power strip, and the nodes."""

import os
import secrets
import shutil
import subprocess
import threading
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from . import cluster, shell
from .device import Device
from .node import Node, PowerEvent
from .power import Switch

ROOT = Path("/tmp/lab")
BIN = ROOT / "bin"
POWER = ROOT / "power"
LEASE_LOG = ROOT / "lease.log"
PASSWORD_FILE = ROOT / "device.password"
HERE = Path(__file__).resolve().parent


class Broken(Exception):
    """Something the lab needs has failed for good (a daemon exited, a start
    failed): the run ends at once, with this cause."""


class Lab:
    def __init__(self, names: List[str], build: str, token_ms: int, boot_ms: int) -> None:
        self.names = names
        self.build = build
        self.token_ms = token_ms
        self.boot_ms = boot_ms
        self.password = "lab-" + secrets.token_hex(12)
        self.nodes: Dict[str, Node] = {}
        self.power_events: List[PowerEvent] = []
        self.strange_switches: List[Switch] = []
        self._lock = threading.Lock()
        self.device: Optional[Device] = None

    # -- the outer namespace --

    def set_up(self) -> None:
        """Private mounts that exist only in the lab's mount namespace. The
        programs are copied first: the build may lie below /tmp."""
        programs = {name: Path(self.build, name).read_bytes()
                    for name in ("server", "fence_sockdev")}
        shell.must(["mount", "--make-rprivate", "/"])
        shell.must(["mount", "-t", "tmpfs", "fencing-lab-tmp", "/tmp"])
        os.makedirs("/etc/corosync", exist_ok=True)
        shell.must(["mount", "-t", "tmpfs", "fencing-lab-etc", "/etc/corosync"])
        for directory in (BIN, POWER, ROOT / "logs", ROOT / "disks"):
            directory.mkdir(parents=True, exist_ok=True)
        for name, data in programs.items():
            (BIN / name).write_bytes(data)
            (BIN / name).chmod(0o755)
        PASSWORD_FILE.touch(mode=0o600)
        PASSWORD_FILE.write_text(self.password + "\n")
        LEASE_LOG.touch()
        LEASE_LOG.chmod(0o666)
        # The fencer runs agents from /usr/sbin alone: the lab's wrapper of
        # the agent stands there, as fence_sockdev.
        self._overlay("/usr/sbin", {"fence_sockdev": HERE / "fence_wrapper.py"})
        self._overlay("/usr/lib/ocf/resource.d", {"lab/lease": HERE.parent / "lease"})
        shell.must(["ip", "link", "set", "lo", "up"])
        shell.must(["ip", "link", "add", "lab-br", "type", "bridge"])
        shell.must(["ip", "link", "set", "lab-br", "up"])
        (Path("/etc/corosync") / "corosync.conf").write_text(
            cluster.corosync_conf(self.names, self.token_ms))

    def _overlay(self, target: str, files: Dict[str, Path]) -> None:
        base = ROOT / "overlay" / target.strip("/").replace("/", "-")
        upper, work = base / "upper", base / "work"
        for name, source in files.items():
            (upper / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, upper / name)
            (upper / name).chmod(0o755)
        work.mkdir(parents=True, exist_ok=True)
        shell.must(["mount", "-t", "overlay", "fencing-lab-" + base.name, "-o",
                    f"lowerdir={target},upperdir={upper},workdir={work}", target])

    def seed_cib(self) -> Path:
        """The configuration every node's disk starts with."""
        cib = ROOT / "cib.xml"
        environment = dict(os.environ, CIB_file=str(cib))
        _, out, _ = shell.run(["cibadmin", "--empty"])
        cib.write_text(out)
        for argv in (
                ["crm_attribute", "--type", "crm_config", "--name", "dc-deadtime",
                 "--update", "2s"],
                # A device that fails is retried until it is repaired, so that
                # each scenario ends on its own (the default gives up after 10).
                ["crm_attribute", "--type", "crm_config", "--name", "stonith-max-attempts",
                 "--update", "1000"],
                ["cibadmin", "--create", "-o", "resources", "--xml-text",
                 cluster.stonith_primitive(self.names, str(PASSWORD_FILE))],
                ["cibadmin", "--create", "-o", "resources", "--xml-text",
                 cluster.LEASE_PRIMITIVE]):
            done = subprocess.run(argv, env=environment, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(argv[:2])}: {done.stderr.strip()}")
        return cib

    # -- the device and its power strip --

    def start_device(self) -> None:
        self.device = Device(str(BIN / "server"), self.password, ROOT, self._switch)
        self.device.start()

    def _switch(self, switch: Switch, asked_ns: int) -> None:
        node = self.nodes.get(switch.plug)
        if node is None:
            with self._lock:
                self.strange_switches.append(switch)
            return
        node.switch(switch.kind, asked_ns)

    def _powered(self, event: PowerEvent) -> None:
        with self._lock:
            self.power_events.append(event)
            offs = sum(1 for e in self.power_events if e.kind == "off" and e.node == event.node)
        # What the agent's wrapper waits for: the count of power-offs.
        path = POWER / event.node
        temporary = path.with_suffix(".new")
        temporary.write_text(f"{offs}\n")
        temporary.replace(path)

    def events_since(self, mark: int) -> List[PowerEvent]:
        with self._lock:
            return self.power_events[mark:]

    def power_events_between(self, record) -> List[PowerEvent]:
        """The power-offs of one scenario's run: from its mark to the next's."""
        with self._lock:
            events = self.power_events[record.power_mark:]
        end = getattr(record, "power_end", None)
        return [e for e in (events if end is None else events[:end - record.power_mark])
                if e.kind == "off"]

    def power_mark(self) -> int:
        with self._lock:
            return len(self.power_events)

    # -- the nodes --

    def create_nodes(self) -> None:
        cib = self.seed_cib()
        for number, name in enumerate(self.names, start=1):
            node = Node(name, number, ROOT, self.boot_ms, self._powered, self.seen_gone)
            configuration = node.disk / "var-lib-pacemaker" / "cib"
            configuration.mkdir(parents=True, exist_ok=True)
            for sub in ("pengine", "blackbox", "cores"):
                (node.disk / "var-lib-pacemaker" / sub).mkdir(exist_ok=True)
            (node.disk / "var-lib-corosync").mkdir(exist_ok=True)
            (node.disk / "var-log-pacemaker").mkdir(exist_ok=True)
            shutil.copyfile(cib, configuration / "cib.xml")
            # An outlet per node: the agent's wrapper waits only on plugs
            # that have one.
            (POWER / name).write_text("0\n")
            shell.must(["chown", "-R", "hacluster:haclient",
                        str(node.disk / "var-lib-pacemaker"), str(node.disk / "var-log-pacemaker")])
            self.nodes[name] = node

    def broken(self) -> Optional[str]:
        """A cause that no wait can outlast: the device server or one of the
        nodes' daemons has exited; None while all run."""
        if self.device is not None and self.device.process is not None:
            status = self.device.process.poll()
            if status is not None:
                errors = self.device.errors().strip().splitlines()
                last = f": {errors[-1].strip()[:200]}" if errors else ""
                return f"the device server exited with status {status}{last}"
        for node in self.nodes.values():
            cause = node.exited_daemon()
            if cause is not None:
                return cause
        return None

    def state(self, name: str) -> Optional[cluster.State]:
        """The cluster as node `name` sees it; None when it cannot tell."""
        node = self.nodes[name]
        status, out, _ = node.run(["crm_mon", "--one-shot", "--output-as=xml",
                                   "--fence-history=2"], timeout=20)
        if not out:
            return None
        try:
            return cluster.parse_state(out)
        except ValueError:
            return None

    def move_dc(self) -> Tuple[Optional[str], Optional[str]]:
        """Restarts pacemaker on the DC, gracefully, so that another node
        becomes DC: the old DC and the new (None when unknown in time)."""
        state = next((s for s in (self.state(n) for n in self.names if self.nodes[n].powered)
                      if s is not None and s.dc), None)
        if state is None:
            return None, None
        old = self.nodes[state.dc]
        pid = old.pid_of("pacemakerd")
        if pid is None:
            return old.name, None
        os.kill(pid, 15)

        def stopped() -> bool:
            # pacemakerd and every daemon of its, not only the one pid.
            return old.run(["pgrep", "pacemaker"])[0] == 1
        if not shell.wait_for(stopped, 120, interval=0.3,
                              what=f"pacemaker on {old.name} to stop, to move the DC"):
            return old.name, None
        old.start_daemon(["env", "PCMK_logfile=/var/log/pacemaker/pacemaker.log", "pacemakerd"],
                         "pacemakerd")

        def settled() -> bool:
            now = self.state(old.name)
            return (now is not None and now.dc is not None and now.online() == sorted(self.names)
                    and len(now.runs_on("lease")) == 1)
        if not shell.wait_for(settled, 120, interval=0.3,
                              what=f"the cluster to settle after pacemaker on {old.name} restarted"):
            return old.name, None
        now = self.state(old.name)
        return old.name, (now.dc if now else None)

    def memory_kib(self) -> Dict[str, int]:
        """Per powered node, the proportional set size of all its processes
        (each shared page counted once across them)."""
        sizes: Dict[str, int] = {}
        namespaces = {}
        for name, node in self.nodes.items():
            if node.powered and node.init_pid is not None:
                try:
                    namespaces[os.readlink(f"/proc/{node.init_pid}/ns/pid")] = name
                except OSError:
                    pass
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                name = namespaces.get(os.readlink(entry / "ns" / "pid"))
                if name is None:
                    continue
                for line in (entry / "smaps_rollup").read_text().splitlines():
                    if line.startswith("Pss:"):
                        sizes[name] = sizes.get(name, 0) + int(line.split()[1])
            except (OSError, ValueError):
                continue
        return sizes

    def seen_gone(self, name: str) -> bool:
        """No other node's corosync counts `name` among its members."""
        for other, node in self.nodes.items():
            if other == name or not node.powered:
                continue
            status, out, _ = node.run(["corosync-quorumtool", "-l"], timeout=10)
            if status not in (0, 2):
                continue  # its corosync is not up: it counts nobody
            for line in out.splitlines():
                fields = line.split()
                if len(fields) >= 3 and fields[0].isdigit() and fields[2] == name:
                    return False
        return True

    def quorate(self, name: str) -> Optional[bool]:
        """corosync's own answer: True, False, or None when it cannot say."""
        status, _, _ = self.nodes[name].run(["corosync-quorumtool", "-s"], timeout=20)
        return {0: True, 2: False}.get(status)

    def tear_down(self) -> None:
        for node in self.nodes.values():
            try:
                node.power_off()
            except Exception:
                pass
        if self.device is not None:
            self.device.stop()
