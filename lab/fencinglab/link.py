"""A node's link to the lab's bridge: a veth pair, the lab's end named
lab-n<number> on the bridge (by the node's number: a name of theirs may be
any host name, too long for a link's name or the bridge's own), the node's
end eth0. A cut link stays cut across
the node's boots, as a pulled cable would."""

import socket
from typing import List

from . import shell

BRIDGE = "lab-br"


class Link:
    def __init__(self, number: int) -> None:
        self.name = f"lab-n{number}"
        # A fixed address per node keeps the peers' ARP entries right across
        # boots.
        self.mac = f"02:00:0a:7b:00:{number:02x}"
        self.cut = False

    def exists(self) -> bool:
        # The lab's /sys is the host's, so ask the kernel by name instead.
        try:
            socket.if_nametoindex(self.name)
            return True
        except OSError:
            return False

    def attach(self, init_pid: int, address: str) -> None:
        """Plugs a booting node in: a new veth into its network namespace."""
        # An old pair lingers for a while after its namespace has gone.
        if self.exists():
            shell.run(["ip", "link", "del", self.name])
        shell.must(["ip", "link", "add", self.name, "type", "veth", "peer", "name",
                    "eth0", "address", self.mac, "netns", str(init_pid)])
        shell.must(["ip", "link", "set", self.name, "master", BRIDGE])
        if not self.cut:
            shell.must(["ip", "link", "set", self.name, "up"])
        inside = ["nsenter", "-t", str(init_pid), "-n"]
        shell.must(inside + ["ip", "link", "set", "lo", "up"])
        shell.must(inside + ["ip", "addr", "add", f"{address}/24", "dev", "eth0"])
        shell.must(inside + ["ip", "link", "set", "eth0", "up"])

    def detach(self) -> None:
        if self.exists():
            shell.run(["ip", "link", "del", self.name])

    def down(self) -> None:
        self.cut = True
        if self.exists():
            shell.must(["ip", "link", "set", self.name, "down"])

    def up(self) -> None:
        self.cut = False
        if self.exists():
            shell.must(["ip", "link", "set", self.name, "up"])


NFT_TABLE = "fencing_lab_split"


def split(groups: List[List[str]]) -> None:
    """Cuts the network between groups of addresses, on the bridge (the
    links stay up): each group hears only itself."""
    rules = [f"add table bridge {NFT_TABLE}",
             f"add chain bridge {NFT_TABLE} forward {{ type filter hook forward priority 0 ; }}"]
    for i, group in enumerate(groups):
        others = [address for j, other in enumerate(groups) if j != i for address in other]
        if group and others:
            rules.append(f"add rule bridge {NFT_TABLE} forward ip saddr {{ {', '.join(group)} }} "
                         f"ip daddr {{ {', '.join(others)} }} drop")
    shell.must(["nft", "-f", "-"], input="\n".join(rules) + "\n")


def heal() -> None:
    shell.run(["nft", "delete", "table", "bridge", NFT_TABLE])
