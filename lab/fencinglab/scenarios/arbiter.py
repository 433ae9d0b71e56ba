"""A cluster with a quorum arbiter (corosync-qnetd, whose vote each node's
corosync-qdevice asks for): the peers cut from each other while both reach
the arbiter, the arbiter lost while the nodes are well, and everything cut
from everything."""

import time
from typing import Dict, List

from .. import link, shell
from .. import unsafe as unsafe_kinds
from ..layout import QNETD_LOG, qdevice_log
from ..logs import arbiter_votes, lines_of, this_year
from ..scenario import Record, memberships_logged, rings_since
from ..text import shown
from .kill import Kill
from .partition import Partition
from .split import Split

# How long the nodes are watched once the arbiter is lost, for a change
# that must not come; and the most a survivor without quorum is given to
# lose it, and then to show it fences nobody.
QUIET_S = 30
QUORUM_S = 90


def tie_breaker_keeps(settings: Dict[str, str], ids: Dict[str, int]) -> str:
    """The node whose side the tie-breaker keeps when two equal sides ask
    the arbiter: the lowest node id, the highest, or the one named."""
    breaker = settings.get("tie_breaker", "lowest")
    if breaker == "highest":
        return max(ids, key=ids.get)
    if breaker.isdigit():
        return next((n for n, i in ids.items() if i == int(breaker)), min(ids, key=ids.get))
    return min(ids, key=ids.get)


class SplitPeer(Partition):
    self_fencing = False  # made for a switch
    name = "split-peer"
    summary = ("two nodes with an arbiter, the network between them cut (both still reach "
               "the arbiter): the tie-breaker decides, and the other side is fenced")
    arbiter = True
    min_nodes = 2
    max_nodes = 2
    min_nodes_with_arbiter = 2

    def choose(self, dc: str, runs_on: str) -> List[str]:
        ids = dict(zip(self.lab.names, self.lab.configuration.node_ids))
        keeps = tie_breaker_keeps(self.lab.arbiter_settings, ids)
        self.kept = keeps
        return [n for n in self.lab.names if n != keeps]

    def inject(self, victims: List[str]) -> str:
        lab = self.lab
        settings = lab.arbiter_settings
        # (Their settings, as their file gives them: shown escaped.)
        kept_id = dict(zip(lab.names, lab.configuration.node_ids))[self.kept]
        self.say(f"    the arbiter's algorithm {shown(settings.get('algorithm', ''))}, "
                 f"tie_breaker {shown(settings.get('tie_breaker', ''))}: two equal sides, so "
                 f"the tie-breaker keeps {self.kept} (node id {kept_id})")
        link.split([list(lab.nodes[n].link.addresses) for n in lab.names])
        self.record.strike(victims[0], "cut from its peer", False)
        return "the network between the two nodes is cut; both reach the arbiter"

    def before_fencing(self, record: Record) -> None:
        lab, victim = self.lab, record.victims[0]
        lost = f"{victim}, the side the tie-breaker does not keep, loses quorum"
        self.checks.wait(lambda: lab.quorate(victim) is False, QUORUM_S, lost,
                         passed=lambda: f"{lost} ("
                         f"{record.milestone('quorum-lost', f'{victim} without quorum'):.0f} ms)")
        # The arbiter's own account: its votes since the cut, from its log.
        names = dict(zip(lab.configuration.node_ids, lab.names))
        year = this_year()

        def votes() -> Dict[str, str]:
            found = {}
            for _, node, vote in arbiter_votes(lines_of(QNETD_LOG), year, record.start_wall_ns):
                found.setdefault(names.get(node, str(node)), vote)
            return found
        expected = {self.kept: "ACK", victim: "NACK"}
        ids = {name: number for number, name in names.items()}

        def got() -> List[str]:
            return [vote for _, _, vote in arbiter_votes(lines_of(qdevice_log(victim)), year,
                                                         record.start_wall_ns, ids[victim])]
        self.checks.wait(lambda: "NACK" in got(), QUORUM_S,
                         f"{victim}'s corosync-qdevice got the arbiter's NACK (its own log)")
        self.checks.wait(lambda: votes() == expected, QUORUM_S,
                         f"the arbiter voted ACK to {self.kept} and NACK to {victim} after the cut "
                         "(its own log)",
                         given_up=lambda: (None if len(votes()) < 2 else
                                           "it voted " + ", ".join(f"{v} to {n}" for n, v in
                                                                   sorted(votes().items()))))

    def restore(self, victim: str) -> None:
        link.heal()
        self.say("    the network between the two nodes is healed")


class ArbiterDown(Kill):
    self_fencing = False  # made for a switch
    name = "arbiter-down"
    summary = ("the arbiter stopped while every node is well (nothing may happen); then a "
               "node's corosync killed: the rest, without the arbiter's vote, have no quorum "
               "and fence nobody until the arbiter is back")
    arbiter = True
    min_nodes = 2

    def fault(self) -> str:
        lab = self.lab
        start_wall = time.time_ns()
        lab.arbiter.stop()
        # Long enough for qdevice to find the arbiter gone, and for a
        # membership to form were one to.
        hold_s = QUIET_S

        def changed() -> bool:
            return bool(rings_since(lab.names, start_wall)) or any(
                lab.quorate(n) is False for n in lab.names)
        shell.wait_for(changed, hold_s, interval=0.5)
        # The evidence at the end of the wait, whatever ended it: a log
        # that cannot be read, or a node that cannot say, is none.
        rings = rings_since(lab.names, start_wall)
        unsure = [n for n in lab.names if lab.quorate(n) is not True]
        what = "with the arbiter stopped and every node well, nothing changes"
        if rings is None:
            self.checks.check(False, f"{what} (no evidence: a node's corosync log could not "
                              "be read)")
        elif rings or unsure:
            self.checks.check(False, f"{what} (" + (f"memberships {', '.join(rings)}" if rings
                                                    else f"not quorate, or cannot say: "
                                                    f"{', '.join(unsure)}") + ")")
        else:
            self.checks.check(True, f"{what} for {hold_s} s: no membership, every node quorate")
        return "corosync-qnetd stopped (SIGKILL)"

    def isolated(self, victims: List[str]) -> List[str]:
        return [n for n in self.lab.names if n not in victims]

    def before_fencing(self, record: Record) -> None:
        lab, checks = self.lab, self.checks
        survivors = record.isolated
        who = (f"{', '.join(survivors)}, without the arbiter's vote, "
               + ("lose" if len(survivors) > 1 else "loses") + " quorum")
        checks.wait(lambda: all(lab.quorate(n) is False for n in survivors), QUORUM_S, who,
                    passed=lambda: f"{who} ({record.milestone('quorum-lost', 'quorum lost'):.0f} "
                    "ms)")
        checks.wait(lambda: not lab.writing() or lab.writing() == record.victims, QUORUM_S,
                    "nothing of theirs runs on the survivors: the lease stops")
        # Nobody is fenced without quorum, however long: a bounded look.
        fenced = shell.wait_for(lambda: lab.board.switches(record.trace_mark), QUIET_S,
                                interval=0.5)
        checks.check(not fenced, f"nobody is fenced without quorum ({QUIET_S} s)")
        record.isolated_until_wall_ns = time.time_ns()
        lab.arbiter.start()
        at = record.milestone("arbiter", "the arbiter started again")
        self.say(f"    {at:.0f} ms: corosync-qnetd started again")

    def after_rejoin(self, record: Record) -> None:
        if not self.lab.arbiter.running():
            self.lab.arbiter.start()


class ArbiterLost(Split):
    name = "arbiter-lost"
    summary = ("every node and the arbiter cut from each other: every node loses quorum "
               "(after a while of corosync waiting on the arbiter), nobody is fenced, the "
               "lease stops; healed, it runs once")
    arbiter = True
    min_nodes = 2
    max_nodes = 2
    spares = unsafe_kinds.none_harms("nobody is fenced in it")

    @staticmethod
    def parts(names):
        return [[n] for n in sorted(names)]

    def cut_also(self):
        return [[self.lab.arbiter.address]]

    def none_quorate(self, record: Record) -> bool:
        # When each node last said it was quorate: corosync-quorumtool may
        # say so for a while after the membership that left it alone.
        quorate = {n: self.lab.quorate(n) for n in self.lab.names}
        now = time.time_ns()
        self.last_quorate = getattr(self, "last_quorate", {})
        for name, said in quorate.items():
            if said:
                self.last_quorate[name] = now
        done = all(said is False for said in quorate.values())
        if done:
            self._window(record)
        return done

    def _window(self, record: Record) -> None:
        start = record.start_wall_ns
        formed = {name: min(rings.values()) for name, rings in
                  (memberships_logged(self.lab.names, start) or {}).items() if rings}
        for name in sorted(self.lab.names):
            lost = self.last_quorate.get(name)
            membership = formed.get(name)
            if lost is None or membership is None:
                continue
            self.say(f"    {name}: its membership alone at {(membership - start) / 1e6:.0f} ms; "
                     f"corosync-quorumtool still said Quorate until {(lost - start) / 1e6:.0f} ms "
                     f"(a window of {(lost - membership) / 1e6:.0f} ms, waiting on qdevice)")
