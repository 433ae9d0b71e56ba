"""Two nodes racing to fence each other: the link between them is cut while
the lease runs on one. With two_node both keep quorum, both fencers ask the
device to power the other off, and the device serves one link at a time;
whichever OFF comes first takes the other's power, and its fencer with it."""

from typing import List

from .. import shell
from ..layout import LEASE
from ..scenario import Record, Scenario

DELAY = "5s"


class Race(Scenario):
    name = "race"
    summary = ("two nodes, their link cut: priority-fencing-delay gives the lease's node "
               "the advantage, and the other loses power")
    min_nodes = 2
    arbiter = False  # with one, the arbiter decides: split-peer
    max_nodes = 2
    alternate_dc = True  # repeats would otherwise all measure the same case

    def place_on_victim(self) -> bool:
        return False

    def choose(self, dc: str, runs_on: str) -> List[str]:
        # The lease stays where it runs: the other node is the one to lose.
        self.favoured = runs_on
        return [n for n in self.lab.names if n != runs_on]

    def _configure(self, node: str, delay: bool) -> None:
        run = self.lab.nodes[node].run
        if delay:
            # The delay is added to the fencing of the node that holds the
            # resources of the highest priority, so it follows the lease.
            run(["crm_attribute", "--type", "crm_config", "--name", "priority-fencing-delay",
                 "--update", DELAY])
            run(["crm_resource", "--resource", LEASE, "--meta", "--set-parameter", "priority",
                 "--parameter-value", "10"])
        else:
            run(["crm_attribute", "--type", "crm_config", "--name", "priority-fencing-delay",
                 "--delete"])
            run(["crm_resource", "--resource", LEASE, "--meta", "--delete-parameter",
                 "priority"])
        run(["crm_resource", "--wait", "--timeout=60s"], timeout=90)

    def inject(self, victims: List[str]) -> str:
        self._configure(self.favoured, True)
        self.cut = victims[0]
        self.lab.nodes[self.cut].link.down()
        self.record.strike(self.cut, "its link cut", False)
        return (f"the link between the two is cut (the lease on {self.favoured}, "
                f"priority-fencing-delay {DELAY})")

    def after_recovery(self, victims: List[str]) -> None:
        # The link that was cut, whoever lost the race.
        self.lab.nodes[self.cut].link.up()
        self.say(f"    the link of {self.cut} is restored")

    def after_rejoin(self, record: Record) -> None:
        self._configure(record.survivor, False)


class RaceNoDelay(Race):
    name = "race-nodelay"
    summary = ("two nodes, their link cut, no delay: whoever the device serves first wins, "
               "or both lose power; only the data audit is asserted")
    victims_known = False

    def inject(self, victims: List[str]) -> str:
        self.cut = victims[0]
        self.lab.nodes[self.cut].link.down()
        self.record.strike(self.cut, "its link cut", False)
        return "the link between the two is cut (no delay)"

    def decided(self, record: Record) -> List[str]:
        """The loser: whoever the device was asked first to power off; or
        both, where the loser's own fencer sent its OFF before its power
        went, which the device serves next."""
        lab, board = self.lab, self.lab.board
        loser: List[str] = []

        def first_off() -> bool:
            for message in board.switches(record.trace_mark):
                if message.switch.kind == "off" and message.nodes:
                    loser[:] = [message.nodes[0]]
                    return True
            return False
        shell.wait_for(first_off, 90, interval=0.05, what="the race's first OFF at the device")
        if not loser:
            return record.victims
        first = loser[0]
        other = next(n for n in lab.names if n != first)

        # The device serves one link at a time: a reboot's ON goes in the
        # winner's own link, and a link the loser's fencer opened before its
        # power went is served after it. Until the loser's stack is up again
        # after its boot delay, such an OFF may still come.
        def decided() -> bool:
            if board.switched(record.trace_mark, "off", other) is not None:
                return True
            node = lab.nodes[first]
            return (board.switched(record.trace_mark, "on", first) is not None and node.powered
                    and node.pid_of("corosync") is not None)
        shell.wait_for(decided, 90, interval=0.3, what=f"{first} up again, or an OFF:{other} too")
        second = board.switched(record.trace_mark, "off", other)
        if second is None:
            return loser
        gap = (second - board.switched(record.trace_mark, "off", first)) / 1e6
        self.say(f"    both lost power: OFF:{other} came {gap:.0f} ms after OFF:{first} "
                 "(without a delay, a race can end so)")
        # Nobody is left to power on a node that no ON followed: an operator
        # does, through the device, once its power is gone.
        shell.wait_for(lambda: not lab.nodes[other].powered, 30,
                       what=f"{other}'s power to go")
        for node in (first, other):
            if board.switched(record.trace_mark, "on", node) is None:
                self.checks.check(lab.operator_on(node), f"the lab, as an operator, has the "
                                  f"device switch {node} on")
        return [first, other]

    def after_rejoin(self, record: Record) -> None:
        pass
