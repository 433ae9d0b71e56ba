"""One link of one node cut, then healed, on a cluster whose nodes have
two links or more: knet carries corosync over the others, so nothing else
may happen (no membership, no fencing, nothing moves). How long knet took
to mark the link down and up again comes from the peers' corosync logs."""

import time
from typing import Dict, List

from .. import link, patterns, shell
from .. import unsafe as unsafe_kinds
from ..cluster import address
from ..layout import corosync_log
from ..logs import log_time_ns, matches, stamp_error_ns, this_year
from ..scenario import Scenario, rings_since

# How long knet is given to mark the link down, and up once it is healed:
# its ping timeout is seconds at most.
KNET_S = 30


class LinkCut(Scenario):
    name = "link-cut"
    their_cluster = True
    links_low = 2
    summary = ("one node's first link cut (frames dropped on its bridge), then healed: knet "
               "carries on over the others; no membership, no fencing, nothing moves")
    spares = unsafe_kinds.none_harms("nothing is fenced in it")

    def run(self) -> None:
        """Returns no record: nothing fails, so the run's last audit (no
        membership and no fencing that no scenario caused) judges it."""
        lab, checks = self.lab, self.checks
        state = self.state_before()
        if state is None:
            return None
        victim = self.rng.choice(sorted(n for n in lab.names if n != state.dc) or lab.names)
        number = lab.links_of(victim)[0]
        ids = dict(zip(lab.names, lab.configuration.node_ids))
        peers = [n for n in lab.names if n != victim]
        self.say("")
        self.say(f"== scenario {self.name}: link {number} of {victim} is cut "
                 f"(the DC is {state.dc})")
        started_before = {r: sorted(n) for r, n in state.started.items() if n}
        fencing_before = set(state.fencing)
        start_wall = time.time_ns()
        link.cut([address(lab.nodes[victim].number, number)])
        self.say(f"    t=0: every frame to or from {victim} on link {number} is dropped")
        # Long enough for a membership to form, twice over, were corosync
        # to form one.
        hold_s = 2 * lab.membership.floor_ms(len(lab.names)) / 1000 + 2
        try:
            down = self._knet(patterns.KNET_LINK_DOWN, peers, ids[victim], number, start_wall)
            checks.wait(lambda: len(down()) == len(peers), KNET_S,
                        f"knet on {', '.join(peers)} marks link {number} of {victim} down")
            formed = shell.wait_for(lambda: rings_since(lab.names, start_wall), hold_s)
            self.say(f"    the cut held {hold_s:.0f} s (twice the time a failure takes to give "
                     "a membership)" + ("; a membership formed meanwhile" if formed else ""))
        finally:
            link.uncut()
        healed_wall = time.time_ns()
        self.say(f"    link {number} of {victim} is healed")
        up = self._knet(patterns.KNET_LINK_UP, peers, ids[victim], number, healed_wall)
        checks.wait(lambda: len(up()) == len(peers), KNET_S,
                    f"knet on {', '.join(peers)} marks link {number} of {victim} up again")
        for what, seen, since in (("down", down(), start_wall), ("up", up(), healed_wall)):
            if seen:
                self.say(f"    knet marked it {what} " + ", ".join(
                    f"{(moment - since) / 1e6:.0f} ms on {peer}"
                    for peer, moment in sorted(seen.items()))
                    + (" after the cut" if what == "down" else " after the heal")
                    + " (their corosync logs)")
        formed = rings_since(lab.names, start_wall)
        checks.check(formed == [], f"no new membership while a link of {victim} was cut"
                     + (" (no evidence: a node's corosync log could not be read)"
                        if formed is None else
                        f" (formed: {', '.join(formed)})" if formed else ""))
        after = lab.settled(peers[0]) or lab.state(peers[0])
        if after is None:
            checks.check(False, "nothing moved and nobody was fenced (no evidence: the "
                         "cluster's state could not be read)")
            return None
        fenced = [e for e in after.fencing if e not in fencing_before]
        started_after = {r: sorted(n) for r, n in after.started.items() if n}
        moved = sorted(r for r in set(started_before) | set(started_after)
                       if started_before.get(r) != started_after.get(r))
        checks.check(not fenced, "nobody was fenced" + (
            " (" + ", ".join(f"{e.action} of {e.target} {e.status}" for e in fenced) + ")"
            if fenced else ""))
        checks.check(not moved, "every resource runs where it ran before the cut"
                     + (f" (moved: {', '.join(moved)})" if moved else ""))
        return None

    def _knet(self, pattern, peers: List[str], host: int, number: int, since_ns: int):
        """A look at the peers' logs: peer -> when knet there first logged
        `pattern` of `host`'s link `number` since `since_ns` (wall ns)."""
        year, error = this_year(), stamp_error_ns()

        def look() -> Dict[str, int]:
            found: Dict[str, int] = {}
            for peer in peers:
                for _, line, match in matches(corosync_log(peer), pattern):
                    moment = log_time_ns(line, year)
                    if (moment is not None and moment + error >= since_ns
                            and int(match.group(1)) == host and int(match.group(2)) == number):
                        found[peer] = moment
                        break
            return found
        return look
