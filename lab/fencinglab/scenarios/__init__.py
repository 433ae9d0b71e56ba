"""The scenarios, one file each, by name in the order --list shows them."""

from .by_hand import ByHand
from .kill import Kill
from .killdc import KillDc
from .partition import Partition
from .request import Request

ALL = {kind.name: kind for kind in (Kill, Partition, KillDc, Request, ByHand)}
DEFAULT = ["kill", "partition"]
