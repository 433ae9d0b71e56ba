"""The lab's world inside its outer namespaces: private mounts, the bridge,
the device with its power strip, and the nodes."""

import os
import queue
import secrets
import shutil
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

from . import cib, cluster, corosync, data, options, patterns, sbd, selffencing, shell
from . import unsafe as unsafe_kinds
from .arbiter import NUMBER as ARBITER_NUMBER, Arbiter, make_certificates, qdevice_argv
from .device import HOLD_S, Board, Device, Judged
from .link import bridge
from .layout import (BIN, CIB, DATA_LOG, DISKS, LEASE, LOGS, OVERLAY, PASSWORD_FILE, QDEVICE,
                     RENDEZVOUS, ROOT, SOCKETS, device_paths)
from .node import PACEMAKERD, Node, PowerEvent

HERE = Path(__file__).resolve().parent


def own_configuration(names: List[str], unsafe: str, topology: bool = False,
                      profile: cluster.Profile = cluster.PROFILES["default"],
                      ids: Optional[List[int]] = None, self_fencing: str = "",
                      sbd_settings: Optional[Dict[str, str]] = None) -> cib.Configuration:
    return cib.own(names, (RENDEZVOUS, str(PASSWORD_FILE)), device_paths,
                   unsafe == unsafe_kinds.NO_FENCING, topology, profile.properties, ids,
                   self_fencing, sbd.watchdog_s(sbd_settings or {}))


class Broken(Exception):
    """Something the lab needs has failed for good (a daemon exited, a start
    failed): the run ends at once, with this cause."""


class Lab:
    def __init__(self, configuration: cib.Configuration, build: str, token_ms: int,
                 boot_ms: int, unsafe: str = "",
                 profile: cluster.Profile = cluster.PROFILES["default"],
                 switch_delays: Optional[Dict[str, int]] = None,
                 theirs: Optional[corosync.Theirs] = None, qdevice: bool = False,
                 self_fencing: str = "", sbd_settings: Optional[Dict[str, str]] = None) -> None:
        self.configuration = configuration
        # sbd on every node: its kind (sbd.KINDS; "" for none), its settings,
        # and with the disk, the disk every node sees
        self.self_fencing = self_fencing
        self.sbd_settings = sbd.settings(self_fencing, sbd_settings or {}) if self_fencing else {}
        self.shared: Optional[selffencing.SharedDisk] = None
        self.names = list(configuration.names)
        self.unsafe = unsafe
        # device id -> how long its switch takes (ms); "" for the others
        self.switch_delays = dict(switch_delays or {})
        self.build = build
        self.token_ms = token_ms
        self.profile = profile
        # corosync's configuration: theirs, with what a profile sets where
        # they leave it unset (and says so), or the lab's own
        self.theirs = theirs
        self.corosync_notes: List[str] = []
        self.corosync_overrides: Dict[str, str] = {}
        if theirs is not None:
            self.membership = theirs.membership(profile.coefficient_ms)
            if profile.coefficient_ms != cluster.TOKEN_COEFFICIENT_MS:
                if "token_coefficient" in theirs.totem:
                    self.corosync_notes.append(
                        f"profile {profile.name}: their token_coefficient "
                        f"{theirs.totem['token_coefficient']} is kept")
                else:
                    self.corosync_overrides["token_coefficient"] = str(profile.coefficient_ms)
                    self.corosync_notes.append(
                        f"profile {profile.name}: token_coefficient {profile.coefficient_ms}, "
                        "which their file leaves unset")
        else:
            self.membership = cluster.Membership(token_ms, profile.coefficient_ms)
        self.links = theirs.links if theirs is not None else [0]
        # The quorum arbiter: theirs (a quorum device in their corosync.conf),
        # or the lab's own (--qdevice)
        self.arbiter: Optional[Arbiter] = None
        wanted = theirs.arbiter() if theirs is not None else ({} if qdevice else None)
        # Its settings that decide which side keeps quorum: theirs, with
        # corosync-qdevice's defaults
        self.arbiter_settings = {**dict(cluster.ARBITER_SETTINGS), **(wanted or {})}
        if wanted is not None:
            self.arbiter = Arbiter(cluster.address(ARBITER_NUMBER), wanted.get("port"))
            if "host" in wanted:
                self.corosync_notes.append(
                    f"quorum.device.net.host: their {wanted['host']} is the lab's arbiter, "
                    f"corosync-qnetd at {self.arbiter.address} on the first link's bridge, with "
                    "certificates made for the run")
        self.cluster_name = (theirs.totem.get("cluster_name", cluster.CLUSTER_NAME)
                             if theirs is not None else cluster.CLUSTER_NAME)
        # The scheduler's wait before each transition, as the configuration
        # sets it (a profile's, or theirs).
        self.transition_delay = configuration.options.get("transition-delay") or "0s"
        self.totem: Dict[str, int] = {}  # runtime.config.totem.*, once up
        self.bring_up: Dict[str, float] = {}  # quorum, online, started: ms from the start
        # The degraded network's settings (degrade_s, loss_percent, flap_ms)
        self.network: Dict[str, int] = {}
        self.boot_ms = boot_ms
        # Each device its own password, none of theirs.
        self.passwords = {strip.id: "lab-" + secrets.token_hex(12)
                          for strip in configuration.devices}
        self.nodes: Dict[str, Node] = {}
        self.power_events: List[PowerEvent] = []
        self.power_failures: List[str] = []  # what the strip could not do
        self._lock = threading.Lock()
        self.board = Board(self.meant)
        self.devices: Dict[str, Device] = {}
        self.device: Optional[Device] = None  # the first
        # (device, plug) -> whether that outlet is on; a plug is named as
        # the cluster names it (see `meant` for the nodes it is meant to
        # power, `wired` for those it does), and a node is powered while
        # every outlet that powers it alone is on, and one of each set of
        # its supplies (see `should_be_powered`)
        self.strips = {strip.id: strip for strip in configuration.devices}
        self._strips_work: Dict[str, "queue.Queue"] = {}  # device id -> its strip's messages
        self.outlets: Dict[Tuple[str, str], bool] = {
            (strip.id, plug): True for strip in configuration.devices
            for plug in strip.outlets()}
        # The resource the scenarios put on their victim first: the lab's
        # own lease; None with a configuration of theirs, whose constraints
        # decide.
        self.placed: Optional[str] = None if configuration.theirs else LEASE
        self.data = DataWatch(DATA_LOG, configuration.rules)

    # -- the outer namespace --

    def set_up(self) -> None:
        """Private mounts that exist only in the lab's mount namespace. The
        programs are copied first: the build may lie below /tmp."""
        # Held to the rule the options were checked by, on the files read:
        # the directory may have been swapped since.
        # None of this is the platform's refusal: a failure, never a skip.
        try:
            # The watchdog's shim, where sbd runs
            programs = options.read_programs(self.build, (sbd.SHIM,) if self.self_fencing else ())
            sbd_files = selffencing.read_files() if self.self_fencing else {}
            # So may the checkout: what the nodes run of it is read now.
            programs[f"{LEASE}-writer"] = (HERE.parent / f"{LEASE}-writer").read_bytes()
            agent = (HERE.parent / LEASE).read_bytes()
        except options.Refused as refused:
            raise Broken(str(refused)) from None
        except OSError as error:
            raise Broken(f"{error.filename}: {error.strerror}") from None
        shell.must(["mount", "--make-rprivate", "/"])
        shell.must(["mount", "-t", "tmpfs", "fencing-lab-tmp", "/tmp"])
        os.makedirs("/etc/corosync", exist_ok=True)
        shell.must(["mount", "-t", "tmpfs", "fencing-lab-etc", "/etc/corosync"])
        for directory in (BIN, LOGS, DISKS):
            directory.mkdir(parents=True, exist_ok=True)
        for name, data in programs.items():
            (BIN / name).write_bytes(data)
            (BIN / name).chmod(0o755)
        for strip in self.configuration.devices:
            secret = Path(strip.password_file)
            secret.touch(mode=0o600)
            secret.write_text(self.passwords[strip.id] + "\n")
        SOCKETS.mkdir(mode=0o755, exist_ok=True)
        DATA_LOG.touch(mode=0o644)
        # The fencer runs agents from /usr/sbin alone; sbd comes from its
        # package, unpacked, as the nodes alone see it.
        overlays: Dict[str, Dict[str, bytes]] = {"/usr/sbin": {
            "fence_sockdev": programs["fence_sockdev"]}}
        for path, content in sbd_files.items():
            directory, name = sbd.FILES[path]
            overlays.setdefault(directory, {})[name] = content
        for directory, files in overlays.items():
            self._overlay(directory, files)
        if self.self_fencing:
            selffencing.make_dirs()
            if self.self_fencing == sbd.DISK:
                self.shared = selffencing.SharedDisk(self.names)
                device = self.shared.devices[self.names[0]]
                shell.must(sbd.create_argv(device, sbd.watchdog_s(self.sbd_settings)))
        self._overlay("/usr/lib/ocf/resource.d", {f"lab/{LEASE}": agent})
        shell.must(["ip", "link", "set", "lo", "up"])
        for link in self.links:
            shell.must(["ip", "link", "add", bridge(link), "type", "bridge"])
            shell.must(["ip", "link", "set", bridge(link), "up"])
        arbiter_at = self.arbiter.address if self.arbiter is not None else None
        if self.theirs is not None:
            text = corosync.conf_text(self.theirs, self.names, cluster.address,
                                      self.corosync_overrides, arbiter_at)
            if self.theirs.crypto():
                # Their cipher and hash, with a key of the lab's own.
                shell.must(["corosync-keygen", "-l", "-k", "/etc/corosync/authkey"])
        else:
            text = cluster.corosync_conf(self.names, self.membership, self.configuration.node_ids,
                                         arbiter_at)
        (Path("/etc/corosync") / "corosync.conf").write_text(text)
        if self.arbiter is not None:
            make_certificates(self.cluster_name, self.names)
            self.arbiter.boot()

    def _overlay(self, target: str, files: Dict[str, bytes]) -> None:
        base = OVERLAY / target.strip("/").replace("/", "-")
        upper, work = base / "upper", base / "work"
        for name, content in files.items():
            (upper / name).parent.mkdir(parents=True, exist_ok=True)
            (upper / name).write_bytes(content)
            (upper / name).chmod(0o755)
        work.mkdir(parents=True, exist_ok=True)
        shell.must(["mount", "-t", "overlay", "fencing-lab-" + base.name, "-o",
                    f"lowerdir={target},upperdir={upper},workdir={work}", target])

    def seed_cib(self) -> Path:
        """The configuration every node's disk starts with."""
        cib_path = CIB
        _, out, _ = shell.run(["cibadmin", "--empty"])
        cib_path.write_text(cib.document(out, self.configuration))
        return cib_path

    # -- the device and its power strip --

    def start_device(self) -> None:
        """Every device's server, its relay at its own rendezvous path."""
        one = len(self.configuration.devices) == 1 and not self.configuration.theirs
        for strip in self.configuration.devices:
            device = Device(str(BIN / "server"), self.passwords[strip.id], ROOT, self._message,
                            "device" if one else f"device-{strip.number}", strip.socket,
                            self.board, strip.id)
            device.early_ack = self.unsafe == unsafe_kinds.EARLY_ACK
            device.hold_s += self.switch_delay_s(strip.id)
            device.start()
            self.devices[strip.id] = device
        self.device = next(iter(self.devices.values()), None)  # none where nodes fence themselves
        self.data.start()

    def played(self) -> List[str]:
        """The resources the lab's writer plays: each primitive of theirs, or
        its own lease."""
        return (sorted(self.configuration.rules) if self.configuration.theirs
                else [LEASE])

    def watchdog_timeout_ms(self) -> Optional[int]:
        """stonith-watchdog-timeout, where the nodes fence themselves by
        their watchdog alone; None otherwise."""
        if self.self_fencing != sbd.WATCHDOG:
            return None
        watchdog = sbd.watchdog_s(self.sbd_settings)
        given = cib.duration_ms(self.configuration.options.get("stonith-watchdog-timeout", ""))
        # Negative: Pacemaker's own choice, twice sbd's watchdog timeout
        return given if given is not None and given > 0 else sbd.watchdog_timeout_s(watchdog) * 1000

    def self_fencing_governs(self) -> Tuple[str, str]:
        """What governs a self-fenced node's reset, and its fencing's
        confirmation; ("", "") with a switch."""
        if not self.self_fencing:
            return "", ""
        watchdog = sbd.watchdog_s(self.sbd_settings)
        if self.self_fencing == sbd.DISK:
            return (f"the pill read by sbd on its disk's loop, or its watchdog ({watchdog} s) "
                    "where sbd stops feeding it",
                    f"msgwait {watchdog * sbd.MSGWAIT_FACTOR} s after the pill is written")
        return (f"sbd's reset on losing quorum or its cluster, or its watchdog ({watchdog} s)",
                f"stonith-watchdog-timeout "
                f"{self.configuration.options.get('stonith-watchdog-timeout')} after the "
                "fencer is asked")

    def switch_delay_s(self, device: str) -> float:
        """How long `device`'s switch holds each OFF and ON before its outlet
        acts and the device answers, as a real board or PDU does."""
        return self.switch_delays.get(device, self.switch_delays.get("", 0)) / 1000

    def meant(self, device: str, plug: str) -> Tuple[str, ...]:
        """The nodes the cluster switches `plug` of `device` to fence: as its
        host map says, or the node of the plug's name (one of the lab's or
        not: by hand, a node may be fenced that was never there)."""
        strip = self.strips.get(device)
        found = strip.meant(plug) if strip is not None else ()
        return found or (plug,)

    def wired(self, device: str, plug: str) -> Tuple[str, ...]:
        """The nodes an outlet powers (see cib.Strip.wired), or each one's
        neighbour where the strip is miswired; none for a plug with
        nothing behind it."""
        strip = self.strips.get(device)
        nodes = strip.wired(plug, self.names) if strip is not None else ()
        if not nodes and plug in self.names:
            nodes = (plug,)
        if self.unsafe == unsafe_kinds.MISWIRED:
            nodes = tuple(self.names[(self.names.index(n) + 1) % len(self.names)] for n in nodes)
        return tuple(n for n in nodes if n in self.nodes)

    def should_be_powered(self, node: str) -> bool:
        """Whether the outlets wired to `node` give it power: none of those
        that power it alone is off, and of each set of its supplies (a
        fencing level of several devices) one is on."""
        outlets = [(key, on) for key, on in self.outlets.items() if node in self.wired(*key)]
        sets = self.configuration.feeds.get(node, [])
        fed = {device for supplies in sets for device in supplies}
        if any(not on for (device, _), on in outlets if device not in fed):
            return False
        # A supply whose device has no outlet for it is taken as on.
        return all(any(all(on for (d, _), on in outlets if d == device) for device in supplies)
                   for supplies in sets)

    def _message(self, judged: Judged) -> None:
        """Takes a message from a device's trace: a switch goes to its
        device's strip, which carries it out once the device has accepted
        it, in the order the device got them."""
        if judged.switch is None:
            judged.judged.set()
            judged.done.set()
            return
        with self._lock:
            work = self._strips_work.get(judged.device)
            if work is None:
                work = self._strips_work[judged.device] = queue.Queue()
                threading.Thread(target=self._strip, args=(work,), name=f"strip-{judged.device}",
                                 daemon=True).start()
        work.put(judged)

    def _strip(self, work: "queue.Queue") -> None:
        shell.urgent()
        while True:
            judged = work.get()
            device = self.devices.get(judged.device)
            # The reply follows the message at once; bounded, as the relay's
            # hold is.
            hold_s = device.hold_s if device is not None else HOLD_S
            if judged.answered.wait(hold_s) and judged.accepted:
                self._carry_out(judged)
            else:
                # Refused (an unregistered link, a wrong password, an unknown
                # plug), or never answered: a switch does nothing.
                judged.judged.set()
                judged.done.set()

    def _carry_out(self, judged: Judged) -> None:
        """Carries out the switch the strip judged of a message, and sets its
        `done` once the outlet has done its part. The outlets follow what
        the devices were told (a broken strip's included), so that `cuts`
        says which OFF should have left the node without power."""
        switch = judged.switch
        nodes = self.wired(judged.device, switch.plug)
        if not nodes or switch.kind not in ("off", "on"):
            judged.judged.set()
            judged.done.set()
            return
        with self._lock:
            if (judged.device, switch.plug) in self.outlets:
                self.outlets[(judged.device, switch.plug)] = switch.kind == "on"
            powered = {node: self.should_be_powered(node) for node in nodes}
        judged.cuts = switch.kind == "off" and not all(powered.values())
        if switch.kind == "off":
            judged.cut = tuple(n for n in nodes if not powered[n])
        judged.judged.set()
        if self.unsafe == unsafe_kinds.DEAD_SWITCH:
            judged.done.set()
            return
        # One outlet may power several nodes: done once each has done its part.
        dones = [judged.done] if len(nodes) == 1 else [threading.Event() for _ in nodes]
        for node, done in zip(nodes, dones):
            kind, delay = switch.kind, self.switch_delay_s(judged.device)
            if (kind == "off") == powered[node]:
                # One supply of several off, or one on of a node still off
                # (another outlet of it is off): its power stays as it is.
                # (An "on" to a node with power does nothing.)
                kind = "none"
            if kind == "off" and self.unsafe == unsafe_kinds.GRACEFUL_OFF:
                kind = "terminate"
            if kind == "off" and self.unsafe == unsafe_kinds.STACK_OFF:
                kind = "stack-off"
            if kind == "off" and self.unsafe == unsafe_kinds.EARLY_ACK:
                delay += unsafe_kinds.EARLY_ACK_S
            self.nodes[node].switch(kind, judged.mono_ns, done, delay)
        if len(nodes) > 1:
            threading.Thread(target=lambda: all(d.wait() for d in dones) and judged.done.set(),
                             name="outlet", daemon=True).start()

    def any_state(self) -> Optional[cluster.State]:
        """The cluster as the first powered node that can tell sees it."""
        return next((s for s in (self.state(n) for n in self.names if self.nodes[n].powered)
                     if s is not None), None)

    def boots_cut(self) -> int:
        """How many of the nodes' boots have lost their power."""
        return sum(len(node.unpowered) for node in self.nodes.values())

    def left_unpowered(self) -> Dict[str, List[Tuple[int, str]]]:
        """The host's view of what still runs in the PID namespace of a boot
        whose power was cut: node -> (pid, its command's name as written),
        for each node with any. One look through /proc."""
        owners = {ns: name for name, node in self.nodes.items() for ns, _ in node.unpowered}
        found: Dict[str, List[Tuple[int, str]]] = {}
        if not owners:
            return found
        for entry in shell.processes():
            try:
                owner = owners.get(os.readlink(entry / "ns" / "pid"))
                if owner is not None:
                    command = (entry / "comm").read_bytes().decode("utf-8", "replace").strip()
                    found.setdefault(owner, []).append((int(entry.name), command))
            except OSError:
                continue  # gone meanwhile
        return found

    def _powered(self, event: PowerEvent) -> None:
        with self._lock:
            self.power_events.append(event)

    def _power_failed(self, what: str) -> None:
        with self._lock:
            self.power_failures.append(what)

    def harm(self) -> Optional[str]:
        """The harm the writes show so far, of the OFFs whose outlets have
        done their part; None while there is none. The record of writes
        that cannot be read is harm too: nothing else would be seen."""
        if self.data.error is not None:
            return f"data: the writes could not be read ({self.data.error})"
        writes, overlap = self.data.snapshot()
        harm = data.harm(writes, overlap, self.offs(0))
        return None if harm is None else f"data: {harm}"

    def writing(self) -> List[str]:
        """The nodes whose writer has written in the last several of its
        periods."""
        writes, _ = self.data.snapshot()
        recent = time.monotonic_ns() - 6 * data.PERIOD_MS * 1_000_000
        return sorted(n for n, each in writes.items() if each and each[-1].mono_ns > recent)

    def stopped_writing(self) -> bool:
        """Whether the lease's writes have stopped everywhere: there were
        some, and no writer has written for several of its periods."""
        writes, _ = self.data.snapshot()
        return self.data.error is None and any(writes.values()) and not self.writing()

    def offs(self, mark: int, done_only: bool = True, since_ns: int = 0) -> List[data.Off]:
        """Every OFF since the board's `mark` that should have cut its node's
        power and whose outlet has done its part (or every one such), with
        the host's view of the node it names; and every node's own reset
        since `since_ns`. One supply's OFF of several leaves the node
        powered, and writing."""
        events = self.events_since(0)
        found = []
        for judged in self.board.switches(mark):
            if judged.switch.kind != "off" or not judged.cuts:
                continue
            if done_only and not judged.done.is_set():
                continue
            for node in judged.nodes:
                after = [e for e in events if e.node == node and e.asked_ns >= judged.mono_ns]
                gone = next((e for e in after if e.kind == "off"), None)
                booted = next((e for e in after if e.kind == "on"), None)
                found.append(data.Off(node, judged.mono_ns, gone.done_ns if gone else None,
                                      gone.done_wall_ns if gone else None,
                                      booted.done_ns if booted else None, judged.text.strip()))
        return found + self.resets(since_ns)

    def resets(self, since_ns: int = 0) -> List[data.Off]:
        """Each node that reset itself since `since_ns` (monotonic), as the
        host saw it: its namespace gone by its own reboot(2), or cut by its
        watchdog; an OFF that nothing switched."""
        events = self.events_since(0)
        found = []
        for index, event in enumerate(events):
            if event.kind != "off" or not event.by or event.done_ns < since_ns:
                continue
            booted = next((e for e in events[index + 1:] if e.node == event.node
                           and e.kind == "on"), None)
            found.append(data.Off(event.node, event.asked_ns, event.done_ns, event.done_wall_ns,
                                  booted.done_ns if booted else None, f"reset by {event.by}"))
        return found

    def histories(self) -> Dict[str, Optional[List[cluster.FenceEvent]]]:
        """Every powered node's own fence history; None where it cannot be
        read."""
        found = {}
        for name in self.names:
            if self.nodes[name].powered:
                state = self.state(name)
                found[name] = state.fencing if state is not None else None
        return found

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
            (DISKS / name).mkdir(parents=True, exist_ok=True)
            parts = None
            if self.self_fencing:
                parts = selffencing.NodeParts(
                    name, self.sbd_settings, self.shared,
                    lambda why, n=name: self.nodes[n].switch("reset", time.monotonic_ns(),
                                                             threading.Event(), by=why),
                    fires=self.unsafe != unsafe_kinds.DEAD_WATCHDOG)
            node = Node(name, number, ROOT, self.boot_ms, self._powered, self._power_failed,
                        self.seen_gone, self.links_of(name),
                        ((tuple(qdevice_argv(name)), QDEVICE),) if self.arbiter else (), parts)
            configuration = node.disk / "var-lib-pacemaker" / "cib"
            configuration.mkdir(parents=True, exist_ok=True)
            for sub in ("pengine", "blackbox", "cores"):
                (node.disk / "var-lib-pacemaker" / sub).mkdir(exist_ok=True)
            (node.disk / "var-lib-corosync").mkdir(exist_ok=True)
            (node.disk / "var-log-pacemaker").mkdir(exist_ok=True)
            shutil.copyfile(cib, configuration / "cib.xml")
            shell.must(["chown", "-R", "hacluster:haclient",
                        str(node.disk / "var-lib-pacemaker"), str(node.disk / "var-log-pacemaker")])
            self.nodes[name] = node

    def links_of(self, name: str) -> Tuple[int, ...]:
        """The corosync links node `name` has: as their node list gives it,
        or the lab's one."""
        if self.theirs is None:
            return (0,)
        return next(node.links for node in self.theirs.nodes if node.name == name)

    def broken(self) -> Optional[str]:
        """A cause that no wait can outlast: the device server or one of the
        nodes' daemons has exited; None while all run."""
        for device in self.devices.values():
            status = device.process.poll() if device.process is not None else None
            if status is not None:
                errors = (device.errors() or "").strip().splitlines()
                last = f": {errors[-1].strip()[:200]}" if errors else ""
                name = "" if len(self.devices) == 1 else f" of {device.ident}"
                return f"the device server{name} exited with status {status}{last}"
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

    def read_totem(self) -> None:
        """The membership's settings as corosync runs them, from the first
        node that answers."""
        for name in self.names:
            status, out, _ = self.nodes[name].run(["corosync-cmapctl", "runtime.config.totem"],
                                                  timeout=10)
            if status == 0 and out:
                self.totem = {key: int(value) for key, value in patterns.CMAP_TOTEM.findall(out)}
                return

    def nowhere(self, name: str, state: cluster.State, devices: List[str]) -> Dict[str, str]:
        """Of `devices`, those the scheduler lets run on no node, as node
        `name`'s scheduler computes it from the live cluster, and why in the
        cluster's terms; empty where it cannot tell."""
        status, out, _ = self.nodes[name].run(["crm_simulate", "--live-check", "--show-scores"],
                                              timeout=60)
        scores = cluster.parse_scores(out) if status == 0 else {}
        found = {}
        for device in devices:
            mine = [score for (primitive, _), score in scores.items() if primitive == device]
            if mine and all(score == "-INFINITY" for score in mine):
                role = state.target_roles.get(device, "")
                found[device] = (f"disabled (target-role={role})" if role in ("Stopped", "stopped")
                                 else "banned from every node (its allocation score is "
                                      "-INFINITY on each)")
        return found

    def settled(self, name: str, timeout_s: int = 20) -> Optional[cluster.State]:
        """The cluster as node `name` sees it once the DC has nothing left to
        do (waited for up to `timeout_s`); None while it has, or when it
        cannot tell."""
        status, _, _ = self.nodes[name].run(
            ["crm_resource", "--wait", f"--timeout={timeout_s}s"], timeout=timeout_s + 10)
        if status != 0:
            return None
        return self.state(name)

    def move_dc(self) -> Tuple[Optional[str], Optional[str]]:
        """Restarts pacemaker on the DC, gracefully, so that another node
        becomes DC: the old DC and the new (None when unknown in time)."""
        state = next((s for s in (self.state(n) for n in self.names if self.nodes[n].powered)
                      if s is not None and s.dc), None)
        if state is None:
            return None, None
        old = self.nodes[state.dc]
        if not self.restart_pacemaker(old.name, "to move the DC"):
            return old.name, None

        def settled() -> bool:
            now = self.state(old.name)
            return (now is not None and now.dc is not None and now.joined() == sorted(self.names)
                    and len(now.runs_on(LEASE)) == 1)
        if not shell.wait_for(settled, 120, interval=0.3,
                              what=f"the cluster to settle after pacemaker on {old.name} restarted"):
            return old.name, None
        now = self.state(old.name)
        return old.name, (now.dc if now else None)

    def operator_on(self, plug: str) -> bool:
        """Switches an outlet on through the first device, as an operator
        would with the agent by hand, where no node is left to: whether
        the device said OK."""
        strip = self.configuration.devices[0]
        status, _, _ = shell.run([str(BIN / "fence_sockdev"), "--action=on", f"--plug={plug}",
                                  f"--password-script=cat {strip.password_file}",
                                  f"--socket={strip.socket}"], timeout=30)
        return status == 0

    def stop_pacemaker(self, name: str, why: str) -> bool:
        """Stops pacemaker on node `name` gracefully, as an administrator
        would (its corosync runs on); False when it did not stop in time."""
        node = self.nodes[name]
        pid = node.pid_of("pacemakerd")
        if pid is None:
            return False
        os.kill(pid, 15)

        def stopped() -> bool:
            # pacemakerd and every daemon of its, not only the one pid.
            return node.run(["pgrep", "pacemaker"])[0] == 1
        return shell.wait_for(stopped, 120, interval=0.3,
                              what=f"pacemaker on {name} to stop, {why}")

    def start_pacemaker(self, name: str) -> None:
        self.nodes[name].start_daemon(PACEMAKERD, "pacemakerd")

    def restart_pacemaker(self, name: str, why: str) -> bool:
        """Pacemaker stopped on node `name` and started again: a DC gives up
        its role, and forgets what it alone knew."""
        if not self.stop_pacemaker(name, why):
            return False
        self.start_pacemaker(name)
        return True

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
        for entry in shell.processes():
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
        for device in self.devices.values():
            device.stop()
        if self.arbiter is not None:
            self.arbiter.end()
        if self.shared is not None:
            self.shared.detach()
        self.data.stop()


class DataWatch:
    """Reads the lease's writes as the nodes append them, into a ledger
    that tells a split brain as soon as the writes show it."""

    def __init__(self, path: Path, rules: Optional[Dict[str, cib.Rules]] = None) -> None:
        self.path = path
        self.rules = dict(rules or {})
        self.ledger = data.Ledger(self.rules)
        self.writes: Dict[str, List[data.Write]] = {}  # per node, in time order
        self.strange: List[str] = []  # lines that are no write
        self.error: Optional[str] = None  # why the record could not be read
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._rest = b""  # a line not yet whole

    def start(self) -> None:
        threading.Thread(target=self._follow, name="data", daemon=True).start()

    def stop(self) -> None:
        self._stop.set()

    def _follow(self) -> None:
        # A follower that ended unseen would leave every later write
        # unjudged: a failure to read is the watch's error.
        try:
            with open(self.path, "rb") as record:
                while not self._stop.is_set():
                    self.catch_up(record)
                    self._stop.wait(data.PERIOD_MS / 2000)
        except OSError as error:
            self.error = f"{self.path}: {error.strerror}"

    def catch_up(self, record) -> None:
        text = self._rest + (record.read() or b"")
        whole, newline, rest = text.rpartition(b"\n")
        self._rest = rest
        if not newline:
            return
        writes, strange = data.parse(whole.decode("ascii", "replace"))
        with self._lock:
            for write in writes:
                self.ledger.feed(write)
                self.writes.setdefault(write.node, []).append(write)
            self.strange.extend(strange)

    def snapshot(self) -> Tuple[Dict[str, List[data.Write]], Optional[data.Overlap]]:
        """The writes so far per node, and the first overlap or None."""
        with self._lock:
            return {node: list(w) for node, w in self.writes.items()}, self.ledger.overlap

    def ledger_copy(self) -> data.Ledger:
        writes, _ = self.snapshot()
        return data.ledger_of(sorted((w for each in writes.values() for w in each),
                                     key=lambda w: w.mono_ns), self.rules)
