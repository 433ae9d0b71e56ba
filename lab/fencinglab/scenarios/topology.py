"""Fencing levels: the lab's own devices in its TOPOLOGY (level 1, a node's
two power supplies, each on a strip of its own; level 2, a strip that
powers it alone)."""

from typing import List, Optional

from .. import patterns
from ..cib import TOPOLOGY
from ..layout import pacemaker_log
from ..logs import lines_of, log_time_ns, this_year
from ..scenario import Record
from .kill import Kill

SUPPLIES, LAST = TOPOLOGY[0], TOPOLOGY[-1][0]


def retries(record: Record, node: str) -> List[float]:
    """How long the fencer on `node` waited before each retry of a failed
    attempt of the agent, in ms, since the failure (its failed attempts
    and the next ones, in its own log)."""
    year = this_year()
    failed, waits = {}, []
    for line in lines_of(pacemaker_log(node)):
        moment = log_time_ns(line, year)
        if moment is None or moment < record.start_wall_ns:
            continue
        match = patterns.PCMK_ATTEMPT_FAILED.search(line)
        if match:
            failed[(match.group(1), match.group(2), int(match.group(3)) + 1)] = moment
            continue
        match = patterns.PCMK_ATTEMPT_AGAIN.search(line)
        if match:
            key = (match.group(2), match.group(3), int(match.group(1)))
            if key in failed:
                waits.append((moment - failed.pop(key)) / 1e6)
    return waits


class DualSupply(Kill):
    self_fencing = False  # made for a switch
    name = "dual-supply"
    summary = (f"as kill, on nodes with two power supplies ({' and '.join(SUPPLIES)}, one "
               "fencing level): the node loses power only once both are off")
    topology = True

    def after_rejoin(self, record: Record) -> None:
        victim = record.victims[0]
        offs = {}
        for judged in self.lab.board.switches(record.trace_mark):
            if judged.switch.kind == "off" and victim in judged.nodes:
                offs.setdefault(judged.device, judged.mono_ns)
        gone = next((e.done_ns for e in self.lab.events_since(record.power_mark)
                     if e.node == victim and e.kind == "off"), None)
        both = all(s in offs for s in SUPPLIES)
        ms = {s: record.ms_after(offs[s]) for s in offs}
        self.checks.check(
            both and gone is not None and gone >= max(offs.values()),
            f"{victim} lost power only once both supplies were off ("
            + ", ".join(f"{s} off at {ms[s]:.0f} ms" for s in SUPPLIES if s in ms)
            + (f", its last process gone at {record.ms_after(gone):.0f} ms"
               if gone is not None else ", it never lost power") + ")")


class LevelFails(Kill):
    self_fencing = False  # made for a switch
    name = "level-fails"
    summary = (f"as kill, with level 1's first device ({SUPPLIES[0]}) stopped: the fencer "
               f"tries it, retries it, and level 2 ({LAST}) fences")
    topology = True

    def fault(self) -> Optional[str]:
        self.lab.devices[SUPPLIES[0]].stop()
        return f"the device server of {SUPPLIES[0]} is stopped (level 1 cannot fence)"

    def after_recovery(self, victims: List[str]) -> None:
        self.lab.devices[SUPPLIES[0]].start()
        # A stonith resource that failed meanwhile stays failed until it is
        # cleaned up.
        self.lab.nodes[self.record.survivor].run(
            ["crm_resource", "--cleanup", "--resource", SUPPLIES[0]])
        self.say(f"    the device server of {SUPPLIES[0]} is started again")

    def after_rejoin(self, record: Record) -> None:
        checks = self.checks
        runs = self.agent_runs(record)
        failed = [r for r in runs if r[1] == SUPPLIES[0] and r[2] != 0]
        done = next((r for r in runs if r[1] == LAST and r[2] == 0), None)
        checks.check(bool(runs) and runs[0][1] == SUPPLIES[0] and runs[0][2] != 0
                     and done is not None and done[0] > failed[-1][0],
                     f"level 1 was tried first and failed ({SUPPLIES[0]} returned "
                     f"{failed[0][2] if failed else '-'}), then level 2 fenced ({LAST}"
                     + (" succeeded)" if done else " never succeeded)"))
        # The fencer that ran the level-1 device retried it first.
        waits = [ms for name in self.lab.names if name not in record.victims
                 for ms in retries(record, name)]
        self.say(f"    the fencer tried {SUPPLIES[0]} {len(waits) + 1} times (pcmk_off_retries, "
                 "2 by default)" + (", each retry " + ", ".join(f"{ms:.0f}" for ms in waits)
                                    + " ms after the attempt before failed" if waits else ""))
        switched = [j for j in self.lab.board.switches(record.trace_mark)
                    if j.device in SUPPLIES]
        checks.check(not switched, f"level 1's devices never switched ({len(switched)} "
                     f"switches of {', '.join(SUPPLIES)})")
