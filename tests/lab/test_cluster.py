"""The cluster's state from saved crm_mon XML."""

import unittest

from fencinglab import cluster, text
from fencinglab import lab as lab_module
from fencinglab.scenario import Record
from builders import DATA, CIB, convert


class State(unittest.TestCase):
    def test_after_fencing(self):
        state = cluster.parse_state((DATA / "crm_mon_after_fencing.xml").read_text())
        self.assertEqual((state.dc, state.quorate), ("node2", True))
        self.assertEqual(state.online(), ["node1", "node2", "node3"])
        self.assertEqual(state.runs_on("lease"), ["node3"])
        self.assertEqual(state.runs_on("device"), ["node2"])
        self.assertEqual([(e.target, e.action, e.status, e.delegate) for e in state.fencing],
                         [("node1", "reboot", "success", "node3")])

    def test_a_booting_node_knows_no_dc(self):
        state = cluster.parse_state((DATA / "crm_mon_booting_node.xml").read_text())
        self.assertIsNone(state.dc)
        self.assertFalse(state.quorate)
        self.assertTrue(state.nodes["node2"].unclean)
        self.assertEqual(state.runs_on("lease"), [])
        # Online, pending, not yet expected up: its join is not complete.
        self.assertEqual(state.online(), ["node1", "node2", "node3"])
        self.assertEqual(state.joined(), ["node2", "node3"])

    def test_online_and_expected_up_is_joined(self):
        for pending, expected_up, joined in ((False, True, True), (True, True, False),
                                             (False, False, False)):
            node = cluster.NodeState(online=True, pending=pending, expected_up=expected_up)
            self.assertEqual(node.joined, joined, (pending, expected_up))
        self.assertFalse(cluster.NodeState(expected_up=True).joined)

    def test_a_failed_start(self):
        state = cluster.parse_state((DATA / "crm_mon_failed_start.xml").read_text())
        self.assertEqual(state.runs_on("elsewhere"), ["node1"])
        self.assertEqual(state.runs_on("wrong"), [])
        self.assertEqual(state.failed("wrong", "start"), ["node1"])
        self.assertEqual(state.failed("wrong", "monitor"), [])
        self.assertEqual(state.failed("elsewhere", "start"), [])
        self.assertEqual(state.started_on("elsewhere"), ["node1"])
        self.assertEqual(state.started_on("wrong"), [])
        # A start still going on is active, and not yet started.
        starting = cluster.parse_state((DATA / "crm_mon_failed_start.xml").read_text().replace(
            '<resource id="elsewhere" resource_agent="stonith:fence_sockdev" role="Started"',
            '<resource id="elsewhere" resource_agent="stonith:fence_sockdev" role="Starting"'))
        self.assertEqual((starting.runs_on("elsewhere"), starting.started_on("elsewhere")),
                         (["node1"], []))
        # At bring-up, a failed start ends the run with its cause.
        self.assertEqual(cluster.start_trouble(state, {"elsewhere": "x", "wrong": "the device"}),
                         "the device's start failed on node1")
        self.assertIsNone(cluster.start_trouble(state, {"elsewhere": "x", "lease": "the lease"}))

    def test_fencing_since_the_failure(self):
        old = cluster.FenceEvent("node1", "reboot", "success", "node3", "2026-12-18 20:32:20Z")
        new = cluster.FenceEvent("node2", "reboot", "success", "node3", "2026-12-18 20:33:20Z")
        self.assertEqual(new.completed_ns() - old.completed_ns(), 60 * 10**9)
        self.assertIsNone(cluster.FenceEvent("n", "off", "failed", "", "").completed_ns())
        # A view from before the failure that lacked the older operation
        # (its node was down) does not make it new.
        record = Record("kill", ["node2"], "node1", "node3", [])
        record.start_wall_ns = new.completed_ns() - 5 * 10**9
        self.assertEqual(record.new_fencing([old, new]), [new])
        record.fencing_before = {new}
        self.assertEqual(record.new_fencing([old, new]), [])

    def test_not_a_state(self):
        for text in ("", "<html/>", "Cluster Summary:"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                cluster.parse_state(text)

    def test_configuration(self):
        default = cluster.Membership(1000)
        self.assertIn("two_node: 1", cluster.corosync_conf(["a", "b"], default))
        three = cluster.corosync_conf(["a", "b", "c"], default)
        self.assertNotIn("two_node", three)
        self.assertNotIn("token_coefficient", three)
        # (token, nodes, coefficient, consensus) -> the real token, the floor
        cases = [((1000, 3, 650, None), (1650, 1650 + 1980)),
                 ((1000, 2, 650, None), (1000, 2200)),
                 ((1000, 5, 0, None), (1000, 2200)),
                 ((500, 32, 0, None), (500, 1100)),
                 ((1000, 3, 650, 3000), (1650, 4650))]
        for (token, nodes, coefficient, consensus), expected in cases:
            membership = cluster.Membership(token, coefficient, consensus)
            with self.subTest(membership=membership, nodes=nodes):
                self.assertEqual((membership.real_token_ms(nodes), membership.floor_ms(nodes)),
                                 expected)
        fast = cluster.PROFILES["fast"]
        conf = cluster.corosync_conf(["a", "b", "c"], cluster.Membership(300, fast.coefficient_ms,
                                                                         900))
        self.assertIn("    token: 300\n    token_coefficient: 0\n    consensus: 900\n", conf)

    def test_profiles(self):
        fast = cluster.PROFILES["fast"].properties
        own = lab_module.own_configuration(["node1", "node2"], "", False, cluster.PROFILES["fast"])
        self.assertEqual(own.options["transition-delay"], "250ms")
        self.assertNotIn("transition-delay",
                         lab_module.own_configuration(["node1", "node2"], "").options)
        # Theirs: set where they set nothing, theirs kept where they do.
        text = (CIB / "three-nodes.xml").read_text()
        converted = convert(text, properties=fast)
        self.assertEqual(converted.options["transition-delay"], "250ms")
        self.assertIn("transition-delay: not set; the profile sets 250ms", converted.notes)
        theirs = text.replace('<nvpair id="cib-bootstrap-options-stonith-enabled"',
                              '<nvpair id="opt-td" name="transition-delay" value="2s"/>'
                              '<nvpair id="cib-bootstrap-options-stonith-enabled"', 1)
        self.assertNotEqual(theirs, text)
        kept = convert(theirs, properties=fast)
        self.assertEqual(kept.options["transition-delay"], "2s")
        self.assertIn("transition-delay: 2s, theirs, kept over the profile's 250ms", kept.notes)


if __name__ == "__main__":
    unittest.main()
