"""Where a failover's time went, from saved excerpts of real logs."""

import unittest

from fencinglab import cluster, failover, logs, pacemaker, patterns, text
from builders import DATA


class Failover(unittest.TestCase):
    """Where a failover's time went, from saved excerpts of real logs
    (Pacemaker 2.1.5, corosync 3): a kill of node3's corosync on three
    nodes (the DC node1's detail log, with its scheduler queries traced,
    node2's start of the lease, and node1's corosync), and a two-node
    fencing delayed by pcmk_delay_base."""
    YEAR = 2026

    def lines(self, name):
        return (DATA / name).read_text().splitlines()

    def at(self, text):
        return logs.log_time_ns(f"Dec 19 {text} x", self.YEAR)

    def test_the_waits_of_a_kill(self):
        found = failover.breakdown(
            failover.Failure(self.lines("failover-pacemaker.log"), self.lines("failover-corosync.log"),
                             self.at("12:03:30.220"), self.YEAR, "node3", ["lease"], False),
            failover.Settings(cluster.Membership(1000), 3, "0s"), {"off": 5763.0, "powered-off": 5772.0})
        self.assertEqual([(s.what, round(s.ms)) for s in found.steps if not s.part], [
            ("membership: the token lost", 1675),
            ("membership: consensus, the new one formed", 2000),
            ("controller: 2 waits for pending CIB updates (2004 ms)", 2032),
            ("scheduler: the transition calculated", 8),
            ("fencer: asked by the controller", 12),
            ("fencer: its peers queried, one chosen", 12),
            ("agent: OFF at the device", 24),
            ("power: the node's last process gone", 9),
            ("confirmation: the fencing confirmed", 23),
            ("start elsewhere: lease started on node2", 172)])
        self.assertEqual((found.retries, found.retries_ms, found.logged, found.floor_ms),
                         (2, 2004.0, (1650, 1980), 3630))
        self.assertEqual(found.steps[0].governs,
                         "token 1650 ms = 1000 + 1 x token_coefficient 650, as corosync logs it")
        # Settings that disagree with what corosync logged are shown beside it.
        other = failover.breakdown(
            failover.Failure(self.lines("failover-pacemaker.log"), self.lines("failover-corosync.log"),
                             self.at("12:03:30.220"), self.YEAR, "node3", ["lease"], False),
            failover.Settings(cluster.Membership(1000, 0), 3, "0s"), {})
        self.assertEqual(other.steps[0].governs, "token 1000 ms; corosync logs 1650 ms")
        self.assertEqual(other.floor_ms, 3630)
        self.assertEqual([s.ms for s in other.steps if s.what.startswith(("agent", "power"))],
                         [None, None])

    def test_the_waits_of_the_fast_profile(self):
        # token_coefficient 0, transition-delay 250ms, node1's corosync
        # killed: the timer restarts at each update that asks for the
        # scheduler, and the scheduler runs when it pops, nothing pending.
        # The CIB's first update after the membership went round in 220 ms
        # (corosync refused it while it synchronised; the CIB sent it
        # again on its timer).
        found = failover.breakdown(
            failover.Failure(self.lines("failover-fast-pacemaker.log"), self.lines("failover-fast-corosync.log"),
                             self.at("12:50:04.601"), self.YEAR, "node1", ["lease"], False),
            failover.Settings(cluster.Membership(1000, 0), 3, "250ms"), {"off": 2755.0, "powered-off": 2767.0})
        self.assertEqual([(s.what, round(s.ms), s.part) for s in found.steps[:6]], [
            ("membership: the token lost", 1014, False),
            ("membership: consensus, the new one formed", 1212, False),
            ("controller: the CIB's updates, to the last that asks for the scheduler", 228, False),
            ("the CIB's first update after the membership, round the cluster", 220, True),
            ("controller: transition-delay, from that last update", 252, False),
            ("scheduler: the transition calculated", 4, False)])
        self.assertEqual(found.steps[4].governs, "transition-delay 250ms")
        self.assertEqual((found.retries, found.floor_ms), (0, 2200))
        # A part is no step of its own: the steps still add up to OFF.
        self.assertEqual(round(sum(s.ms for s in found.steps[:9] if not s.part)), 2755)
        pacemaker = self.lines("failover-fast-pacemaker.log")
        self.assertEqual([m.group(1) for m in map(patterns.PCMK_TRANSITION_TIMER.search, pacemaker)
                          if m], ["250"])
        self.assertEqual(sum(1 for line in pacemaker if patterns.PCMK_ABORT.search(line)), 3)
        self.assertEqual(failover.cib_round(pacemaker, 0, self.YEAR),
                         (self.at("12:50:06.835"), self.at("12:50:07.055")))
        sent = [m.group(1) for m in map(patterns.PCMK_CIB_FORWARD.search, pacemaker) if m]
        done = [m.groups() for m in map(patterns.PCMK_CIB_COMPLETED.search, pacemaker) if m]
        self.assertEqual((sent[:2], done[:2]), (["crmd/51", "crmd/52"],
                                                [("node2", "crmd/51"), ("node2", "crmd/52")]))
        # Without the line of its sending, no round is told.
        self.assertIsNone(failover.cib_round(pacemaker[-5:], 0, self.YEAR))

    def test_corosyncs_own_settings(self):
        # corosync-cmapctl runtime.config.totem, in part (the fast profile)
        out = ("runtime.config.totem.consensus (u32) = 1200\n"
               "runtime.config.totem.hold (u32) = 180\n"
               "runtime.config.totem.knet_compression_model (str) = none\n"
               "runtime.config.totem.token (u32) = 1000\n")
        self.assertEqual(dict(patterns.CMAP_TOTEM.findall(out)),
                         {"consensus": "1200", "hold": "180", "token": "1000"})

    def test_without_corosync_lines(self):
        # The floor then comes from the settings, and each wait that has no
        # line is shown as unknown, never as nothing.
        found = failover.breakdown(
            failover.Failure(self.lines("failover-pacemaker.log"), [],
                             self.at("12:03:30.220"), self.YEAR, "node3", ["lease"], True),
            failover.Settings(cluster.Membership(1000), 3, "250ms"), {})
        self.assertEqual(found.floor_ms, 3630)
        self.assertIsNone(found.logged)
        self.assertEqual(found.steps[0].ms, None)
        self.assertTrue(found.steps[2].what.startswith("controller: a new DC elected and joined"))
        self.assertEqual(found.steps[2].governs, "transition-delay 250ms; each wait 1000 ms, fixed")

    def test_a_delayed_fencing(self):
        found = failover.breakdown(
            failover.Failure(self.lines("failover-delay.log"), [],
                             self.at("12:04:36.500"), self.YEAR, "web1", ["site"], False),
            failover.Settings(cluster.Membership(1000), 2, "0s"), {"off": 8149.0})
        steps = {s.what: s.ms for s in found.steps}
        self.assertEqual(round(steps["fencer: its peers queried, one chosen"]), 4)
        self.assertEqual(round(steps["fencer: delay 5 s"]), 5004)
        self.assertEqual(round(steps["agent: OFF at the device"]), 178)
        self.assertEqual(found.retries, 0)
        self.assertIn("controller: no wait for pending CIB updates", steps)

    def test_the_sync_waits_for_the_quorum_device(self):
        # node2 cut from node1 and the arbiter: node1's corosync waited for
        # qdevice's poll before its sync ended (a saved excerpt).
        lines = self.lines("failover-qdevice-corosync.log")
        start = logs.log_time_ns("Jan 02 02:22:05.900 x", 2027)
        failure = failover.Failure([], lines, start, 2027, "node2", ["lease"])
        self.assertEqual(failover._qdevice_wait(failure, start), "; the sync waited 5764 ms for "
                         "the quorum device's poll, as corosync logs it")
        without = failover.Failure([], self.lines("failover-corosync.log"),
                                   self.at("12:03:30.220"), self.YEAR, "node3", ["lease"])
        self.assertEqual(failover._qdevice_wait(without, self.at("12:03:30.220")), "")

    def test_patterns(self):
        pacemaker = self.lines("failover-pacemaker.log")
        self.assertEqual(sum(1 for line in pacemaker if patterns.PCMK_REASK.search(line)), 2)
        self.assertEqual(sum(1 for line in pacemaker if patterns.PCMK_CIB_QUERY.search(line)), 4)
        self.assertEqual(patterns.PCMK_SOURCE.search(pacemaker[0]).groups(),
                         ("node1", "pacemaker-controld", "41"))
        chosen = [m.group("executor", "action", "target")
                  for m in map(patterns.PCMK_FENCE_CHOSEN.search, pacemaker) if m]
        self.assertEqual(chosen, [("node1", "reboot", "node3")])
        delay = [m.group("target", "device", "seconds")
                 for m in map(patterns.PCMK_FENCE_DELAY.search, self.lines("failover-delay.log"))
                 if m]
        self.assertEqual(delay, [("web1", "fence-ipmi", "5")])
        lost = [m.groups() for m in map(patterns.COROSYNC_TOKEN_LOST.search,
                                        self.lines("failover-corosync.log")) if m]
        self.assertEqual(lost, [("1650", "1980")])
        self.assertEqual(patterns.COROSYNC_TOKEN_LOST.search(
            "A processor failed, forming new configuration.").groups(), (None, None))


if __name__ == "__main__":
    unittest.main()
