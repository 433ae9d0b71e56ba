"""What the lab's unit tests share: saved data, Pacemaker's own reader,
and builders of made-up traces, writes and evidence."""

import time
from pathlib import Path

from fencinglab import audits, cib, cluster, data, pacemaker, text
from fencinglab.device import Judged
from fencinglab.power import Switch, TraceReader

DATA = Path(__file__).resolve().parent / "data"


def read(lines):
    reader = TraceReader()
    messages = [m for m in (reader.feed(line) for line in lines) if m]
    return [m.switch for m in messages if m.switch]


AGENT_REBOOT = ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                "---> 'OFF:node2", "'", "---> 'ON:node2", "'", "Link closed"]


CIB = Path(__file__).resolve().parent / "cib"


# Pacemaker's own reading, asked of its tools, as the lab asks it.
READER = pacemaker.Reader()


EMPTY = pacemaker.empty_cib()


def convert(text, device_paths=lambda n: ("s", "p"), no_fencing=False, properties=()):
    return cib.convert(text, device_paths, READER, EMPTY, no_fencing, properties)


def their(name, text=None):
    return convert(text if text is not None else (CIB / f"{name}.xml").read_text(),
                   lambda n: (f"/tmp/lab/sockets/device-{n}.socket",
                              f"/tmp/lab/device-{n}.password"))


class FakeNode:
    def __init__(self):
        self.asked = []

    def switch(self, kind, asked_ns, done, delay_s=0):
        self.asked.append(kind)
        done.set()


MS = 1_000_000


def writes(node, first_ms, last_ms, epoch=None, period_ms=50, resource="lease",
           promoted_ms=None):
    """A writer's records from first_ms to last_ms; promoted from
    promoted_ms on, when given."""
    epoch = first_ms * MS if epoch is None else epoch
    found = []
    for n, ms in enumerate(range(first_ms, last_ms + 1, period_ms)):
        promoted = promoted_ms is not None and ms >= promoted_ms
        found.append(data.Write(node, ms * MS, n, epoch, resource,
                                "promoted" if promoted else "started",
                                promoted_ms * MS if promoted else epoch))
    return found


def record_text(*writers):
    lines = sorted((w for each in writers for w in each), key=lambda w: w.mono_ns)
    # A clone's instance number, as the cluster names it, is not part of
    # the resource's name.
    return "".join(f"{w.node} {w.mono_ns} {w.seq} {w.epoch} {w.resource}"
                   f"{':1' if w.resource.startswith('clone') else ''} {w.role} {w.since}\n"
                   for w in lines)


def evidence(**changes):
    """A run of kill in which node2, holding the lease, failed at 1 s, was
    powered off at 3 s and confirmed fenced 10 ms later, and node1 took
    over: everything an audit passes on. `changes` break one thing."""
    own = {"node2": writes("node2", 0, 2950), "node1": writes("node1", 3100, 6000)}
    fenced = cluster.FenceEvent("node2", "reboot", "success", "node1", "2026-12-18 20:33:04Z",
                                "node1")
    state = cluster.parse_state((DATA / "crm_mon_after_fencing.xml").read_text())
    state.nodes = {n: cluster.NodeState(online=True) for n in ("node1", "node2", "node3")}
    state.resources = state.started = {"lease": ["node1"]}
    fields = dict(
        start_mono_ns=1000 * MS, start_wall_ns=10**18, victims=["node2"], isolated=[],
        survivor="node1", names=["node1", "node2", "node3"], lease_on_victim=True, writes=own,
        ledger=None, offs=[data.Off("node2", 2990 * MS, 3000 * MS, 10**18 + 2000 * MS, 8000 * MS)],
        switches=[("off", "node2"), ("on", "node2")], gone=["node2"], power_failures=[],
        histories={n: [fenced] for n in ("node1", "node2", "node3")}, new_fencing=[fenced],
        confirmed_wall_ns={"node2": 10**18 + 2010 * MS}, state=state, device_errors="",
        initiated=[(10**18 + 2050 * MS, "node3", "start", "lease", "node1")],
        started_at_failure={"lease": ["node2"]}, judged_mono_ns=6000 * MS)
    fields.update(changes)
    if fields["ledger"] is None:
        fields["ledger"] = data.ledger_of(sorted((w for each in fields["writes"].values()
                                                  for w in each), key=lambda w: w.mono_ns))
    return audits.evidence_of(**fields)


def supplies(*order):
    """The messages of two supplies, psu1 and psu2, for node2: (device,
    kind) in the order given."""
    return [Judged(n, n * MS, n * MS, f"{kind.upper()}:2", Switch(kind, "2"),
                   device=device, nodes=("node2",)) for n, (device, kind) in enumerate(order)]


def stamp(wall_ns):
    """A log line's time, as corosync and Pacemaker write it (local time)."""
    return time.strftime("%b %e %H:%M:%S", time.localtime(wall_ns // 10**9)) + ".000"


def their_evidence(**changes):
    """The same run on a configuration of theirs: their primitive db moved
    from node2 to node1, and node2 has two supplies, psu1 and psu2."""
    state = cluster.parse_state((DATA / "crm_mon_after_fencing.xml").read_text())
    state.nodes = {n: cluster.NodeState(online=True) for n in ("node1", "node2", "node3")}
    state.resources = state.started = {"db": ["node1"], "psu1": ["node3"], "psu2": ["node3"]}
    fields = dict(
        theirs=True, rules={"db": cib.Rules()}, settled=True, state=state, lease_on_victim=False,
        played=["db"], started_at_failure={"db": ["node2"]},
        writes={"node2": writes("node2", 0, 2950, resource="db"),
                "node1": writes("node1", 3100, 6000, resource="db")},
        scores={("db", "node1"): "0", ("db", "node2"): "0", ("db", "node3"): "-INFINITY"},
        feeds={"node2": [("psu1", "psu2")]},
        initiated=[(10**18 + 2050 * MS, "node3", "start", "db", "node1")],
        messages=supplies(("psu1", "off"), ("psu2", "off"), ("psu1", "on"), ("psu2", "on")))
    fields.update(changes)
    return evidence(**fields)


def shell_wait(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class FakeLab:
    names = ["node1", "node2", "node3", "node4"]
    placed = "lease"
