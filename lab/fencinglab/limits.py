"""The bounds of what a run may ask for, each in one place: the node
counts, the settings and the other numbers the command line takes. Imports
nothing of the lab's: the options, the configurations and the scenarios all
read it."""

from typing import Dict, Tuple

# One node only for the scenarios made for it (by-hand); the others need
# two or more.
NODES_LOW, NODES_HIGH, NODES_DEFAULT = 1, 32, 3
SCENARIO_NODES_LOW = 2
SEED_HIGH = 2**32 - 1
REPEAT_HIGH = 100
# --switch-delay: how long a switch takes, at most (the fencer's own
# timeouts are of this order)
SWITCH_DELAY_HIGH_MS = 120000

# The settings, from the environment: name -> (low, high, default, unit)
SETTINGS: Dict[str, Tuple[int, int, int, str]] = {
    "LAB_TIME_LIMIT": (30, 7200, 300, "seconds"),
    "LAB_TOKEN_MS": (200, 30000, 1000, "milliseconds"),
    "LAB_BOOT_MS": (0, 60000, 2000, "milliseconds"),
    # The degraded network's scenarios: how long each lasts, loss's rate,
    # and flap's period (its link down, then up, for as long each)
    "LAB_DEGRADE_S": (10, 600, 60, "seconds"),
    "LAB_LOSS_PERCENT": (1, 99, 10, "percent"),
    "LAB_FLAP_MS": (500, 60000, 3000, "milliseconds"),
}
