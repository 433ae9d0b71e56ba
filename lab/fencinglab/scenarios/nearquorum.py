"""Quorum at its other edge: the most nodes that may be cut off at once,
two of five. The three left keep quorum and fence both; then one of the
three (the third) fails and the last two, without quorum, fence nobody and
stop the lease. The two cut off come back, quorum with them, and only then
is the third fenced.

Only a DC remembers what it expects of a peer. A DC elected at the heal
that was not DC when the third was lost holds nothing for it, takes it for
a node that left cleanly, and fences it only for a resource its status
shows active there. The ordinary run puts the fence device on the third,
which decides its fencing whoever wins the election; the -newdc variants
restart the DC of the third's loss before the heal, and show what the
cluster then does: with nothing on the third, and with the lease's writer
on it, still writing once its stack is gone."""

import os
import signal
import time
from typing import List, Optional

from .. import patterns
from ..layout import LEASE, pacemaker_log
from ..logs import first_match, lines_of, this_year
from ..scenario import Record, Scenario

QUORUM_S = 120
# How long the cluster must have settled without fencing the third before
# the wait for its OFF ends: a state seen once may be one between two steps.
SETTLED_S = 10
# A clone that runs on every node, as most clusters have one (of a cluster
# file system's daemons, of a ping): what runs there, the DC fences for.
CLONE_ID = "everywhere"
CLONE_PRIMITIVE = "everywhere-dummy"
CLONE = (f"<clone id='{CLONE_ID}'><primitive id='{CLONE_PRIMITIVE}' class='ocf' "
         "provider='pacemaker' type='Dummy'/></clone>")


class NearQuorum(Scenario):
    name = "nearquorum"
    summary = ("five nodes, two cut off at once (one of three): the rest fence them; then a "
               "third fails (the fence device on it), those left have no quorum, fence nobody "
               "and stop the lease; with quorum back, the third is fenced")
    min_nodes = 3
    max_nodes = 5
    new_dc = False  # the DC of the third's loss restarted before the heal
    writer = False  # the lease on the third when it fails
    clone = False  # a clone on every node, the third included

    def choose(self, dc: str, runs_on: str) -> List[str]:
        others = sorted(n for n in self.lab.names if n != dc)
        return sorted(self.rng.sample(others, (len(self.lab.names) - 1) // 2))

    def isolated(self, victims: List[str]) -> List[str]:
        return list(victims)

    def inject(self, victims: List[str]) -> str:
        for victim in victims:
            self.lab.nodes[victim].link.down()
            self.record.strike(victim, "its link cut", False)
        return f"the links of {' and '.join(victims)} to the bridge are cut"

    def _put(self, resource: str, node: str, on: bool, where: str) -> bool:
        """`resource` on `node` (or anywhere else), by a constraint of the
        command line's, kept until finish(): no move of the cluster's may
        undo it before the third fails."""
        lab = self.lab
        flag = "--move" if on else "--ban"
        lab.nodes[where].run(["crm_resource", flag, "--resource", resource, "--node", node])
        self._constrained.append(resource)

        def there() -> bool:
            state = lab.state(where)
            if state is None:
                return False
            runs = state.started_on(resource)
            return runs == [node] if on else (len(runs) == 1 and node not in runs)
        what = f"{resource} {'on' if on else 'off'} {node}"
        return self.checks.wait(there, QUORUM_S, f"{what}, before {node} fails")

    def after_recovery(self, victims: List[str]) -> None:
        lab, checks, say, record = self.lab, self.checks, self.say, self.record
        self._constrained: List[str] = []
        self._cloned = False
        self._unfenced_since: Optional[float] = None
        first = list(victims)
        for victim in first:
            checks.wait(lambda v=victim: lab.quorate(v) is False, 90,
                        f"{victim}, booted with its link still cut, has no quorum")
        # Their own fence history: cut off, they asked for nothing. The audit
        # cannot tell this once they are back, when they may rightly fence.
        views = [lab.state(v) for v in first]
        mine = [e for view in views if view for e in record.new_fencing(view.fencing)
                if e.delegate in first]
        checks.check(all(views) and not mine,
                     f"{' and '.join(first)}, cut off, fenced nobody" + (
                         "" if all(views) else " (not every one could tell its history)"))
        record.isolated = []

        left = [n for n in lab.names if n not in first]
        state = lab.state(left[0])
        dc = state.dc if state and state.dc in left else None
        # Not the DC: its loss would make the new-DC case of every run.
        third = self.rng.choice([n for n in left if n != dc] or left)
        rest = [n for n in left if n != third]
        # The audits read the cluster from a node that stays up throughout.
        record.survivor = rest[0]
        record.lost_during, record.elected_at = " during the split", "at the heal"
        self._place_for_third(third, rest[0])
        pid = lab.nodes[third].pid_of("corosync")
        mark = lab.board.mark()
        if pid is not None:
            before = time.monotonic_ns()
            os.kill(pid, signal.SIGKILL)
            record.strike(third, "SIGKILL to corosync", True, before)
        at = record.milestone("third", f"the third failure: SIGKILL to corosync on {third}")
        count = len(lab.names)
        say(f"    {at:.0f} ms: SIGKILL to corosync on {third}; {' and '.join(rest)} "
            f"{'are' if len(rest) > 1 else 'is'} left, {len(rest)} of {count}")
        checks.wait(lambda: all(lab.quorate(n) is False for n in rest), QUORUM_S,
                    f"{' and '.join(rest)} {'have' if len(rest) > 1 else 'has'} no quorum")
        if self.writer:
            checks.wait(lambda: lab.writing() == [third], QUORUM_S,
                        f"the lease stops on every node but {third}, whose writer outlives "
                        "its stack")
        else:
            checks.wait(lab.stopped_writing, QUORUM_S, "the lease stops everywhere: no node writes")
            record.milestone("stopped", "the lease has stopped everywhere")
        switched = lab.board.switches(mark)
        checks.check(not switched, f"nobody is fenced without quorum, {third} neither")
        if self.new_dc:
            # The fence history lives in the fencers: on three nodes, the
            # restart takes the last copy of the first fencing's.
            record.fencing_seen += [e for view in (lab.state(n) for n in rest) if view
                                    for e in view.fencing]
            self._restart_dc(record, third, rest)
            # The DC of the heal is the one just elected: the nodes cut off
            # join without pacemaker, which starts once the DC has decided.
            # (One of them, rebooted without ever seeing the third, takes it
            # for unclean where it wins the election.)
            for victim in first:
                checks.check(lab.stop_pacemaker(victim, "to keep the DC of the heal"),
                             f"pacemaker on {victim}, cut off, stops gracefully")

        for victim in first:
            lab.nodes[victim].link.up()
        at = record.milestone("healed", f"the links of {' and '.join(first)} are restored")
        say(f"    {at:.0f} ms: the links of {' and '.join(first)} are restored")
        checks.wait(lambda: lab.quorate(rest[0]) is True, QUORUM_S,
                    "with them back, the cluster has quorum again")
        # The third is fenced now, and not before; or the cluster settles
        # without fencing it, which a longer wait would not change.
        record.victims.append(third)
        self._wait_fenced(record, third, lambda: self._settled_unfenced(rest[0], third))
        if self.new_dc:
            for victim in first:
                lab.start_pacemaker(victim)
        if f"off:{third}" in record.times:
            checks.check(record.times[f"off:{third}"] > record.times["healed"],
                         f"OFF:{third} came only once quorum was back")
            self._say_why_fenced(record, third)

        def runs_once() -> bool:
            now = lab.state(rest[0])
            return now is not None and len(now.runs_on(LEASE)) == 1
        checks.wait(runs_once, QUORUM_S, "the lease runs again, once")

    def _say_why_fenced(self, record: Record, third: str) -> None:
        """The scheduler's reason, from the log of the DC that fenced the
        third: which path of the cluster's the run showed."""
        healed_ns = record.start_wall_ns + record.times["healed"] - record.start_mono_ns
        year = this_year()
        for name in self.lab.names:
            if name == third:
                continue
            line, match = first_match(lines_of(pacemaker_log(name)), patterns.PCMK_FENCE_REASON,
                                      healed_ns, year, lambda m: m.group(2) == third)
            if line is not None:
                self.say(f"    {name}'s scheduler fenced {third} for: {match.group(3)}")
                return

    def _place_for_third(self, third: str, where: str) -> None:
        """What the third runs when it fails: the fence device in the
        ordinary run, whose active status decides its fencing; the lease's
        writer, a clone that runs everywhere, or nothing."""
        self._put(LEASE, third, self.writer, where)
        self._put("device", third, not self.new_dc, where)
        if self.clone:
            lab = self.lab
            lab.nodes[where].run(["cibadmin", "--create", "--scope", "resources",
                                  "--xml-text", CLONE])
            self._cloned = True

            def on_third() -> bool:
                state = lab.state(where)
                return state is not None and third in state.started_on(CLONE_PRIMITIVE)
            self.checks.wait(on_third, QUORUM_S, f"a clone runs on every node, {third} included")

    def _restart_dc(self, record: Record, third: str, rest: List[str]) -> None:
        """Pacemaker restarted on the DC that saw the third lost: the DC of
        the heal, whoever wins its election, then holds no expected state
        for the third."""
        lab, checks, say = self.lab, self.checks, self.say
        state = lab.state(rest[0])
        old = state.dc if state and state.dc in rest else rest[0]
        record.elected_at = f"after pacemaker restarted on {old}"
        restarted = lab.restart_pacemaker(old, "to give up the DC role")
        checks.check(restarted, f"pacemaker on {old}, the DC that saw {third} lost, restarts "
                     "gracefully")

        def new_dc() -> Optional[str]:
            now = lab.state(rest[-1])
            if now and now.dc in rest and sorted(now.online()) == sorted(rest):
                return now.dc
            return None
        checks.wait(new_dc, QUORUM_S, f"{' and '.join(rest)} elect a DC again, without quorum")
        at = record.milestone("new-dc", f"a DC elected after pacemaker restarted on {old}")
        say(f"    {at:.0f} ms: pacemaker restarted on {old}: the DC is now {new_dc()}, and "
            f"holds no expected state for {third}")

    def _settled_unfenced(self, where: str, third: str) -> Optional[str]:
        """Why the third's fencing will not come: for SETTLED_S on end, the
        cluster has had quorum and a DC, the third down, no fencing of it
        pending, and nothing left to do; None until then. Quorum first: the
        wait computes what is left from the CIB, which says whether the
        cluster has quorum, and without it no fencing can run."""
        def unfenced() -> bool:
            state = self.lab.state(where)
            if (state is None or not state.dc or not state.quorate or third in state.online()
                    or any(e.target == third and e.status == "pending" for e in state.fencing)):
                return False
            return self.lab.settled(where, timeout_s=2) is not None
        now = time.monotonic()
        if not unfenced():
            self._unfenced_since = None
            return None
        if self._unfenced_since is None:
            self._unfenced_since = now
        if now - self._unfenced_since < SETTLED_S:
            return None
        return (f"the cluster has had quorum and nothing left to do for {SETTLED_S} s, with "
                f"{third} down, and did not fence it")

    def after_rejoin(self, record: Record) -> None:
        run = self.lab.nodes[record.survivor].run
        for resource in dict.fromkeys(self._constrained):
            run(["crm_resource", "--clear", "--resource", resource])
        if self._cloned:
            # Removed from the configuration, it is stopped everywhere.
            run(["cibadmin", "--delete", "--xml-text", f"<clone id='{CLONE_ID}'/>"])


class NearQuorumNewDc(NearQuorum):
    name = "nearquorum-newdc"
    summary = ("nearquorum with nothing on the third, and pacemaker restarted on the DC before "
               "the heal: shows whether the DC of the heal fences the third (a FAIL where not)")
    new_dc = True
    shows_fault = True


class NearQuorumNewDcWriter(NearQuorumNewDc):
    name = "nearquorum-newdc-writer"
    summary = ("nearquorum-newdc with the lease on the third, its writer running on once its "
               "stack is gone: shows whether the lease starts elsewhere unfenced")
    writer = True


class NearQuorumNewDcClone(NearQuorumNewDc):
    name = "nearquorum-newdc-clone"
    summary = ("nearquorum-newdc with a clone on every node: shows that a resource the third "
               "runs has the DC of the heal fence it")
    clone = True
    shows_fault = False
