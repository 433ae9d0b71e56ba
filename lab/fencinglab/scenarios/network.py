"""A network that degrades instead of being cut: a node's frames dropped
at a rate (loss), one direction between two nodes cut (one-way), a node's
links down and up on a period (flap). Each lasts LAB_DEGRADE_S, then
heals; the lab waits for the cluster to form again and audits whatever it
did. Nothing it does is wrong in itself but harm: each run reports what it
cost (the memberships it made, the fencing, and how long the lease had no
writer)."""

import threading
import time
from typing import Dict, List, Optional

from .. import data, link, patterns
from .. import unsafe as unsafe_kinds
from ..layout import LEASE, corosync_log, pacemaker_log
from ..logs import last_lost, lines_of, log_time_ns, this_year
from ..scenario import Record, Scenario, memberships_logged
from ..text import shown

HEAL_S = 180
# A gap in the lease's writes longer than this is time without a writer.
GAP_MS = 20 * data.PERIOD_MS


class Degraded(Scenario):
    their_cluster = True
    spares = unsafe_kinds.none_harms("the cluster may fence nobody in it")
    # What the last look after the heal found short of a whole cluster
    _short = ""

    def degrade(self, victim: str, peer: str) -> str:
        """Degrades the network now; says how."""
        raise NotImplementedError

    def during(self, victim: str, until: float, stop: threading.Event) -> None:
        """What goes on while it is degraded, until `until` (monotonic s)."""
        stop.wait(max(until - time.monotonic(), 0))

    def heal(self) -> None:
        link.uncut()

    def degraded_nodes(self, victim: str, peer: str) -> List[str]:
        return [victim]

    def run(self) -> Optional[Record]:
        lab, checks, say = self.lab, self.checks, self.say
        state = self.state_before()
        if state is None:
            return None
        victim = self.rng.choice(sorted(n for n in lab.names if n != state.dc) or lab.names)
        peer = state.dc if state.dc != victim else next(n for n in lab.names if n != victim)
        if lab.placed and not self._place(victim, peer):
            checks.check(False, f"the lease could be placed on {victim} first")
            return None
        state = lab.state(peer) or state
        seconds = lab.network["degrade_s"]
        say("")
        say(f"== scenario {self.name}: {victim} (the DC is {state.dc}), for {seconds} s")
        record = Record(self.name, [], peer, state.dc, [])
        record.recoveries_are_cost = True
        record.started_at_failure = dict(state.started)
        self.wait_writing(record.started_at_failure)
        record.begin(lab, state.fencing)
        record.injected = self.degrade(victim, peer)
        for node in self.degraded_nodes(victim, peer):
            record.strike(node, record.injected, False, record.start_mono_ns)
        say(f"    t=0: {record.injected}")
        stop = threading.Event()
        try:
            self.during(victim, time.monotonic() + seconds, stop)
        finally:
            self.heal()
        at = record.milestone("healed", "the network healed")
        say(f"    {at:.0f} ms: the network is healed")
        if not checks.wait(lambda: self._whole(record), HEAL_S,
                           "the cluster forms again, every node online, the lease once"):
            say(f"      (the last look: {shown(self._short)})")
        fenced = sorted({node for m in lab.board.switches(record.trace_mark)
                         if m.switch.kind == "off" for node in m.nodes})
        # The audits judge every fencing it made as any other: its first
        # OFF, power-off, ON and boot, as the device and the host saw them.
        record.victims = fenced
        board, events = lab.board, lab.events_since(record.power_mark)
        ids = dict(zip(lab.names, lab.configuration.node_ids))
        year = this_year()
        for node in fenced:
            record.times[f"off:{node}"] = board.switched(record.trace_mark, "off", node)
            # A degraded node may leave and rejoin many times before it is
            # fenced: what it held when its peers lost it for the last time
            # before its OFF is what may move only after its fencing.
            off_wall = record.start_wall_ns + record.times[f"off:{node}"] - record.start_mono_ns
            lost = [moment for peer in lab.names if peer != node for moment in
                    [last_lost(lines_of(corosync_log(peer)), ids[node], record.start_wall_ns,
                               off_wall, year)] if moment is not None]
            if lost:
                record.struck = [s for s in record.struck if s[1] != node]
                record.strike(node, "lost by its peers for the last time before its OFF", False,
                              record.start_mono_ns + max(lost) - record.start_wall_ns)
            on = board.switched(record.trace_mark, "on", node)
            if on is not None:
                record.times[f"on:{node}"] = on
            for kind, key in (("off", "powered-off"), ("on", "booted")):
                done = next((e.done_ns for e in events if e.node == node and e.kind == kind),
                            None)
                if done is not None:
                    record.times[f"{key}:{node}"] = done
        record.survivor = next((n for n in lab.names if n not in fenced), record.survivor)
        self._cost(record, victim, peer)
        return record

    def _whole(self, record: Record) -> bool:
        """Every node joined, the lease once, nothing left to do, and no
        fencing in flight: the heal may let a fencing asked long before go
        on (its query of the peers held up meanwhile), and each node the
        device has cut is confirmed fenced."""
        lab = self.lab
        viewer = next((n for n in lab.names if lab.nodes[n].powered), record.survivor)
        now = lab.state(viewer)
        if now is None:
            self._short = f"{viewer} could not tell the cluster's state"
            return False
        failed = "; ".join(f"{r} {t} failed on {n}" for r, t, n in now.failures)
        self._short = (f"{viewer} saw DC {now.dc}, joined {' '.join(now.joined()) or 'none'}, "
                       f"the lease started on {' '.join(now.started_on(LEASE)) or 'no node'}"
                       + (f", {failed}" if failed else "")
                       + (", fencing in flight" if any(e.status not in ("success", "failed")
                                                      for e in now.fencing) else ""))
        if now.dc is None or now.joined() != sorted(lab.names):
            return False
        if lab.placed and len(now.started_on(LEASE)) != 1:
            return False
        if any(e.status not in ("success", "failed") for e in now.fencing):
            return False
        cut = {node for m in lab.board.switches(record.trace_mark) if m.switch.kind == "off"
               for node in m.nodes}
        confirmed = {e.target for e in record.new_fencing(now.fencing) if e.status == "success"}
        if not cut <= confirmed:
            return False
        # And each is back: as it sees the cluster itself (a survivor's view
        # may not yet have lost it).
        for node in cut:
            own = lab.state(node) if lab.nodes[node].powered else None
            if own is None or own.joined() != sorted(lab.names):
                return False
        if lab.settled(viewer) is None:
            self._short += ", the DC still has something to do"
            return False
        return True

    def _cost(self, record: Record, victim: str, peer: str) -> None:
        """What the degradation cost: the memberships it made (per node),
        the fencing (of the nodes degraded, and of any other: false), and
        how long the lease had no writer."""
        lab = self.lab
        logged = memberships_logged(lab.names, record.start_wall_ns)
        made = ({name: len(rings) for name, rings in logged.items()} if logged is not None
                else {name: "unread" for name in lab.names})
        offs: Dict[str, int] = {}
        for message in lab.board.switches(record.trace_mark):
            if message.switch.kind == "off":
                for node in message.nodes:
                    offs[node] = offs.get(node, 0) + 1
        degraded = self.degraded_nodes(victim, peer)
        false = {n: c for n, c in offs.items() if n not in degraded}
        writes, _ = lab.data.snapshot()
        without = (data.without_ms(writes, LEASE, record.start_mono_ns, record.times["healed"],
                                   GAP_MS) if lab.placed else None)
        self.cost = {"memberships": made, "fenced": offs, "false": false, "without_ms": without}
        self.say("    what it cost: memberships " + ", ".join(
            f"{n} {c}" for n, c in sorted(made.items()))
            + "; fencing " + (", ".join(f"{n} x{c}" for n, c in sorted(offs.items())) or "none")
            + f" (false fencing: {sum(false.values())})"
            + (f"; the lease without a writer {without:.0f} ms of "
               f"{record.ms_of('healed'):.0f}" if without is not None else ""))
        # A controller that recovered from an error (its restart by
        # pacemakerd) is what the degradation cost too, from its own log.
        year = this_year()
        recovered = {}
        for name in lab.names:
            count = sum(1 for line in lines_of(pacemaker_log(name))
                        if patterns.RECOVERY[0].search(line)
                        and (log_time_ns(line, year) or 0) >= record.start_wall_ns)
            if count:
                recovered[name] = count
        if recovered:
            self.say("    and the controller recovered from an error (an I_ERROR) under it: "
                     + ", ".join(f"{n} x{c}" for n, c in sorted(recovered.items())))


class Loss(Degraded):
    name = "loss"
    summary = ("a share of one node's frames dropped at random (LAB_LOSS_PERCENT) for "
               "LAB_DEGRADE_S, then healed; reports the memberships, fencing and downtime")

    def degrade(self, victim: str, peer: str) -> str:
        percent = self.lab.network["loss_percent"]
        link.cut(self.lab.nodes[victim].link.addresses, percent)
        return f"{percent} % of the frames to and from {victim} dropped"


class OneWay(Degraded):
    name = "one-way"
    summary = ("one direction between two nodes cut (the first's frames to the second, "
               "the DC) for LAB_DEGRADE_S, then healed")

    def degraded_nodes(self, victim: str, peer: str) -> List[str]:
        return [victim, peer]

    def degrade(self, victim: str, peer: str) -> str:
        link.one_way(self.lab.nodes[victim].link.addresses, self.lab.nodes[peer].link.addresses)
        return f"the frames from {victim} to {peer} dropped (the other way still carries)"


class Flap(Degraded):
    name = "flap"
    summary = ("one node's links down and up on a period (LAB_FLAP_MS each) for "
               "LAB_DEGRADE_S, then healed")

    def degrade(self, victim: str, peer: str) -> str:
        return (f"every frame to and from {victim} dropped, then carried, "
                f"{self.lab.network['flap_ms']} ms each")

    def during(self, victim: str, until: float, stop: threading.Event) -> None:
        period = self.lab.network["flap_ms"] / 1000
        addresses = self.lab.nodes[victim].link.addresses
        while time.monotonic() < until:
            link.cut(addresses)
            stop.wait(min(period, max(until - time.monotonic(), 0)))
            link.uncut()
            stop.wait(min(period, max(until - time.monotonic(), 0)))
