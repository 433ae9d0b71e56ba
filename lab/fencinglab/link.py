"""A node's links to the lab's bridges, one bridge per corosync link: each
a veth pair, the lab's end named lab-n<number> on link 0 and
lab-n<number>l<link> on the others (by the node's number: a name of
theirs may be any host name, too long for a link's name or a bridge's
own), the node's end eth<link>. A cut link stays cut across the node's
boots, as a pulled cable would."""

import socket
from typing import List

from . import shell

BRIDGE = "lab-br"


def bridge(link: int) -> str:
    """The bridge of corosync link `link`."""
    return BRIDGE if link == 0 else f"{BRIDGE}{link}"


class Link:
    def __init__(self, number: int, link: int = 0, name: str = "") -> None:
        self.link = link
        self.name = name or (f"lab-n{number}" if link == 0 else f"lab-n{number}l{link}")
        self.inside = f"eth{link}"
        # A fixed address per node keeps the peers' ARP entries right across
        # boots.
        self.mac = f"02:00:0a:7b:{link:02x}:{number:02x}"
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
                    self.inside, "address", self.mac, "netns", str(init_pid)])
        shell.must(["ip", "link", "set", self.name, "master", bridge(self.link)])
        if not self.cut:
            shell.must(["ip", "link", "set", self.name, "up"])
        inside = ["nsenter", "-t", str(init_pid), "-n"]
        shell.must(inside + ["ip", "link", "set", "lo", "up"])
        shell.must(inside + ["ip", "addr", "add", f"{address}/24", "dev", self.inside])
        shell.must(inside + ["ip", "link", "set", self.inside, "up"])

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


class Links:
    """Every link of one node, taken together: a node cut off the network
    has each of its links cut."""

    def __init__(self, number: int, links: List[int], address) -> None:
        self.each = [Link(number, link) for link in links]
        self.addresses = [address(number, link) for link in links]

    def attach(self, init_pid: int) -> None:
        for one, address in zip(self.each, self.addresses):
            one.attach(init_pid, address)

    def detach(self) -> None:
        for one in self.each:
            one.detach()

    def down(self) -> None:
        for one in self.each:
            one.down()

    def up(self) -> None:
        for one in self.each:
            one.up()


NFT_TABLE = "fencing_lab_split"


def split(groups: List[List[str]]) -> None:
    """Cuts the network between groups of addresses, on the bridge (the
    links stay up): each group hears only itself."""
    rules = []
    for i, group in enumerate(groups):
        others = [address for j, other in enumerate(groups) if j != i for address in other]
        if group and others:
            rules.append(f"ip saddr {{ {', '.join(group)} }} ip daddr {{ {', '.join(others)} }} "
                         "drop")
    _table(NFT_TABLE, rules)


def heal() -> None:
    shell.run(["nft", "delete", "table", "bridge", NFT_TABLE])


CUT_TABLE = "fencing_lab_cut"


def cut(addresses: List[str], percent: int = 100) -> None:
    """Drops every frame to or from `addresses` on the bridges, as a dead
    switch port or cable would (the links stay up, their carrier on), or
    `percent` of them at random, as a failing one does. (The kernel here
    has no netem, which would delay and reorder frames too: nftables can
    only drop them.)"""
    listed = ", ".join(addresses)
    chance = f"numgen random mod 100 < {percent} " if percent < 100 else ""
    _table(CUT_TABLE, [f"ip saddr {{ {listed} }} {chance}drop",
                       f"ip daddr {{ {listed} }} {chance}drop"])


def one_way(sources: List[str], destinations: List[str]) -> None:
    """Drops the frames from `sources` to `destinations` alone: the other
    way still carries."""
    _table(CUT_TABLE, [f"ip saddr {{ {', '.join(sources)} }} "
                       f"ip daddr {{ {', '.join(destinations)} }} drop"])


def _table(table: str, rules: List[str]) -> None:
    lines = [f"add table bridge {table}",
             f"add chain bridge {table} forward {{ type filter hook forward priority 0 ; }}"]
    lines += [f"add rule bridge {table} forward {rule}" for rule in rules]
    shell.must(["nft", "-f", "-"], input="\n".join(lines) + "\n")


def uncut() -> None:
    shell.run(["nft", "delete", "table", "bridge", CUT_TABLE])
