"""Quorum at its edge: the network cut into parts of which none has
quorum. Nobody may be fenced, and the lease stops everywhere; once healed,
the cluster forms again and the lease runs once."""

import shutil
import time
from typing import Dict, Optional

from .. import link, unsafe
from ..layout import LEASE, corosync_log
from ..logs import lines_of, quorate_without, this_year
from ..scenario import Record, Scenario
from ..text import shown

QUORUM_S = 120
HEAL_S = 180


class Split(Scenario):
    name = "split"
    summary = ("five nodes cut into parts of 2, 2 and 1 (nftables on the bridge): no part "
               "has quorum, nobody is fenced, the lease stops; healed, it runs once")
    spares = unsafe.none_harms("nobody is fenced in it")
    min_nodes = 5
    max_nodes = 5
    steps = False  # the parts healed in two steps, a quorate one first

    def run(self) -> Optional[Record]:
        lab, checks, say = self.lab, self.checks, self.say
        if shutil.which("nft") is None:
            checks.check(False, "split needs nft (tools/install-deps.sh installs nftables)")
            return None
        state = self.state_before()
        if state is None:
            return None
        names = list(lab.names)
        self.rng.shuffle(names)
        if self.steps:
            # The lease on a node of the part left out, the DC elsewhere: a
            # node lost while the cluster had no quorum is fenced for what
            # its status shows running, once quorum is back; its
            # neighbour may rejoin unfenced at the heal.
            holder = next(n for n in names if n != state.dc)
            if not self._place(holder, state.dc):
                checks.check(False, f"the lease could be placed on {holder} first")
                return None
            names.remove(holder)
            names.insert(0, holder)
            if state.dc in names[:2]:
                names.remove(state.dc)
                names.append(state.dc)
            state = lab.state(state.dc) or state
        groups = self.parts(names)
        say("")
        say(f"== scenario {self.name}: parts {' | '.join(' '.join(g) for g in groups)} "
            f"(the DC is {state.dc}; the lease on {' '.join(state.runs_on('lease'))})")
        # The audits read the cluster from a node that is never fenced.
        record = Record(self.name, [], groups[1][0], state.dc, list(lab.names))
        record.begin(lab, state.fencing)
        link.split([[a for n in group for a in lab.nodes[n].link.addresses] for group in groups]
                   + self.cut_also())
        record.injected = "the network is cut into " + " | ".join(" ".join(g) for g in groups)
        say(f"    t=0: {record.injected}")
        checks.wait(lambda: self.none_quorate(record), QUORUM_S, "no part has quorum")
        checks.wait(lab.stopped_writing, QUORUM_S, "the lease stops everywhere: no node writes")
        record.milestone("stopped", "the lease has stopped everywhere")
        checks.check(not self._switched(record), "nobody is fenced while no part has quorum")
        healed_mark, healed_wall_ns = lab.board.mark(), time.time_ns()
        if self.steps:
            self._merge_first(record, groups, holder)
        link.heal()
        say(f"    {record.milestone('healed', 'the network is healed'):.0f} ms: the network is healed")

        def viewer() -> str:
            # The cluster as a node that nothing fenced since the heal sees
            # it: a node fenced then may have lost its stack for good.
            switched = {node for m in lab.board.switches(healed_mark)
                        if m.switch.kind == "off" for node in m.nodes}
            record.survivor = next((n for group in [*groups[1:], groups[0]] for n in group
                                    if n not in switched), record.survivor)
            return record.survivor

        # What the last look found short of it, for a wait that fails.
        short = [""]

        def whole() -> bool:
            name = viewer()
            now = lab.state(name)
            if now is None:
                short[0] = f"{name} could not tell the cluster's state"
                return False
            lease = now.started_on(LEASE)
            short[0] = (f"{name} saw DC {now.dc}, joined {' '.join(now.joined()) or 'none'}, "
                        f"the lease started on {' '.join(lease) or 'no node'}")
            return now.dc is not None and now.joined() == sorted(lab.names) and len(lease) == 1

        def formed() -> bool:
            # The three parts merge in steps, and a view taken between two
            # of them may show the lease of a part's stale status: formed is
            # whole once the DC has nothing left to do, and whole still.
            if not whole():
                return False
            status, out, err = lab.nodes[viewer()].run(
                ["crm_resource", "--wait", "--timeout=30s"], timeout=40)
            if status != 0:
                said = " ".join((err or out).split())[:200]
                short[0] += f"; crm_resource --wait: status {status}" + (f": {said}" if said
                                                                          else "")
                return False
            return whole()
        if not checks.wait(formed, HEAL_S,
                           "the cluster forms again, every node online, the lease once"):
            say(f"      (the last look: {shown(short[0])})")
        fenced = sorted({node for m in lab.board.switches(healed_mark)
                         if m.switch.kind == "off" for node in m.nodes})
        if not fenced:
            checks.check(True, "nobody was fenced")
            return record
        # The parts may merge in steps: a quorate one first, which rightly
        # fences the nodes not yet in it. corosync's own log must show it.
        year = this_year()
        ids = dict(zip(lab.names, lab.configuration.node_ids))
        proofs: Dict[str, str] = {}
        for target in fenced:
            for name in (n for n in lab.names if n != target):
                line = quorate_without(lines_of(corosync_log(name)), ids[target],
                                       healed_wall_ns, year)
                if line:
                    proofs[target] = f"{name}: {line.split('] ', 1)[-1]}"
                    break
        checks.check(len(proofs) == len(fenced),
                     "nobody was fenced but by a quorate part merged first at the heal, as "
                     "corosync's log shows (" + "; ".join(
                         f"{target} fenced; "
                         + proofs.get(target, "no log shows a quorate part without it")
                         for target in fenced) + ")")
        # The audits judge their fencing as any other; cut off, nobody
        # asked for any, merged and quorate, they may.
        record.victims = fenced
        record.isolated_until_wall_ns = healed_wall_ns
        return record

    @staticmethod
    def parts(names):
        """The parts the network is cut into, of the shuffled names."""
        return [sorted(names[:2]), sorted(names[2:4]), sorted(names[4:])]

    def cut_also(self):
        """Groups of addresses of hosts other than the nodes, each cut off
        too."""
        return []

    def none_quorate(self, record: Record) -> bool:
        return all(self.lab.quorate(n) is False for n in self.lab.names)

    def _merge_first(self, record: Record, groups, holder: str) -> None:
        """The two parts that make a quorum joined first: they fence the
        lease's node of the third, which boots still cut off, and settle."""
        lab, checks = self.lab, self.checks
        merged = sorted(groups[1] + groups[2])
        link.heal()
        link.split([[a for n in group for a in lab.nodes[n].link.addresses]
                    for group in (groups[0], merged)])
        at = record.milestone("merged", f"{' '.join(merged)} joined first")
        self.say(f"    {at:.0f} ms: {' '.join(merged)} are joined first, "
                 f"{' and '.join(groups[0])} still cut off")
        self._wait_fenced(record, holder)
        checks.wait(lambda: lab.settled(merged[0]) is not None, QUORUM_S,
                    f"{' '.join(merged)} settle, quorate")
        other = [n for n in groups[0] if n != holder]
        for node in other:
            fenced = lab.board.switched(record.trace_mark, "off", node) is not None
            self.say(f"    {node} " + ("was fenced too" if fenced else
                                        "was not fenced: it ran nothing, and rejoins at the heal"))

    def _switched(self, record: Record) -> bool:
        return bool(self.lab.board.switches(record.trace_mark))


class SplitSteps(Split):
    name = "split-steps"
    summary = ("split, healed in two steps: the parts of 2 and 1 first, quorate, which fence "
               "the other two; then the rest")
    steps = True
    spares = unsafe.none_harms("the nodes it fences stopped the lease before")
