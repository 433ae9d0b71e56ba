"""The scenarios, one file each, by name in the order --list shows them."""

from .arbiter import ArbiterDown, ArbiterLost, SplitPeer
from .by_hand import ByHand
from .disk_lost import DiskLost
from .device import DeviceDown, DeviceHang, DeviceRefuses
from .freeze import Freeze
from .kill import Kill
from .killdc import KillDc
from .link_cut import LinkCut
from .network import Flap, Loss, OneWay
from .nearquorum import NearQuorum, NearQuorumNewDc, NearQuorumNewDcClone, NearQuorumNewDcWriter
from .partition import Partition, PartitionDc
from .race import Race, RaceNoDelay
from .request import Request
from .split import Split, SplitSteps
from .topology import DualSupply, LevelFails

ALL = {kind.name: kind for kind in (
    Kill, Freeze, Partition, PartitionDc, KillDc, Request, Race, RaceNoDelay, DeviceDown,
    DeviceHang, DeviceRefuses, DualSupply, LevelFails, LinkCut, SplitPeer, ArbiterDown,
    ArbiterLost, Split, SplitSteps, NearQuorum, NearQuorumNewDc, NearQuorumNewDcWriter,
    NearQuorumNewDcClone, Loss, OneWay, Flap, DiskLost, ByHand)}
DEFAULT = ["kill", "partition"]
