"""The ways real installations break fencing, which --unsafe KIND runs on
purpose: each kind's name, the warning printed for it, and what it does to
the switch. Imports nothing of the lab's.

A scenario names the kinds it cannot show harm in (`Scenario.spares`);
every other scenario must FAIL under each kind."""

from typing import Dict

NO_FENCING = "no-fencing"
EARLY_ACK = "early-ack"
DEAD_SWITCH = "dead-switch"
GRACEFUL_OFF = "graceful-off"
MISWIRED = "miswired"
STACK_OFF = "stack-off"
DEAD_WATCHDOG = "dead-watchdog"

# A switch that acknowledges early cuts the power this long after its OK.
EARLY_ACK_S = 2.0

# kind -> the warning printed at the start of its run
KINDS: Dict[str, str] = {
    NO_FENCING: "stonith-enabled=false: the cluster fences nobody",
    EARLY_ACK: (f"the switch acknowledges a power-off at once, and the outlet dies "
                f"{EARLY_ACK_S:.0f} s later"),
    DEAD_SWITCH: "the switch says OK and switches nothing",
    GRACEFUL_OFF: ("the switch asks the node to shut down (SIGTERM to its processes) "
                   "instead of cutting its power"),
    MISWIRED: "each node's outlet powers its neighbour",
    STACK_OFF: ("the switch kills the cluster stack (corosync and pacemaker) and leaves the "
                "rest of the node running, where it should cut its power"),
    DEAD_WATCHDOG: ("each node's watchdog expires and resets nothing: a node whose sbd "
                    "hangs runs on"),
}
# The kinds that break a switch: a node that fences itself has none; and
# the kinds that break self-fencing, which a switch does not need.
SWITCH_KINDS = (EARLY_ACK, DEAD_SWITCH, GRACEFUL_OFF, MISWIRED, STACK_OFF)
SELF_FENCING_KINDS = (DEAD_WATCHDOG,)


def none_harms(why: str) -> Dict[str, str]:
    """What a scenario in which no kind can show harm spares: every kind,
    for the one reason."""
    return dict.fromkeys(KINDS, why)
