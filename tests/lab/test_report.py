"""The report: its page and what it prints."""

import unittest
import xml.etree.ElementTree as ElementTree

from fencinglab import pacemaker, page, report, text, timeline
from builders import DATA


class Report(unittest.TestCase):
    def test_node_states(self):
        # Booted at the start, online, cut off at 1 s, powered off at 5 s,
        # booting at 5.1 s, its quorum service up at 7 s, quorate at 9 s.
        changes = [(-9000, "quorum-up"), (-8000, "quorate"), (1000, "not-quorate"),
                   (5000, "off"), (5001, "not-quorate"), (5100, "on"), (7000, "quorum-up"),
                   (9000, "quorate"), (9500, "quorum-up"), (20000, "off")]
        self.assertEqual(timeline.node_states(changes, -2000, 12000), [
            timeline.Span(-2000, 1000, "online"), timeline.Span(1000, 5000, "no quorum"),
            timeline.Span(5000, 5100, "powered off"), timeline.Span(5100, 7000, "booting"),
            timeline.Span(7000, 9000, "no quorum"), timeline.Span(9000, 12000, "online")])
        self.assertEqual(timeline.node_states([], 0, 10), [timeline.Span(0, 10, "booting")])
        # Its corosync killed: failed, whatever its last lines said, until
        # it is powered off.
        killed = [(-9000, "quorate"), (0, "failed"), (10, "quorate"), (50, "off")]
        self.assertEqual(timeline.node_states(killed, -100, 100), [
            timeline.Span(-100, 0, "online"), timeline.Span(0, 50, "failed"),
            timeline.Span(50, 100, "powered off")])

    def test_quorum_and_fencer_lines(self):
        corosync = (DATA / "corosync.log").read_text().splitlines()
        changes = [change for _, change in report.quorum_changes(corosync, 2026)]
        self.assertEqual(changes, ["not-quorate", "quorum-up", "quorate"])
        pacemaker = (DATA / "pacemaker.log").read_text().splitlines()
        texts = [text for _, text, _ in report.fencer_marks(pacemaker + pacemaker, 2026)]
        # Each once, though the lines come twice.
        self.assertEqual(texts, ["asked to fence node1", "node1 fenced",
                                 "the agent failed (reboot of node3)"])

    def test_tick_step(self):
        for span, step in ((12000, 1000), (12001, 2000), (300000, 50000), (5, 1)):
            with self.subTest(span=span):
                self.assertEqual(page.tick_step(span), step)

    def test_page(self):
        lanes = [timeline.Lane("node1", [timeline.Span(-2000, 8000, "online")],
                               [timeline.Span(-2000, 3000, "node1")],
                               [timeline.Mark(2500, "OFF:node1", True),
                                timeline.Mark(2502, "ON:node1", True)]),
                 timeline.Lane("node2", [timeline.Span(-2000, 8000, "no quorum")])]
        line = timeline.Timeline("kill <1> & more", -2000, 8000, lanes,
                                 device=[timeline.Mark(2500, "REGISTER:'")],
                                 holders={"lease": [timeline.Span(-2000, 3000, "node1")]},
                                 overlaps={"lease": [timeline.Span(2900, 3000, "node1 and node2")]},
                                 steps=[(0.0, "the failure"), (None, "never seen")],
                                 checks=[(False, "a <b> check")])
        text = page.render("T", "3 nodes", [(True, "up")], [line], [("kill", [(True, "audit")])])
        self.assertIn("kill &lt;1&gt; &amp; more", text)
        self.assertIn("a &lt;b&gt; check", text)
        self.assertNotIn("<script", text)
        self.assertIn(">OFF:node1, ON:node1<", text)  # one label for a reboot
        self.assertIn("1 check FAILED", text)
        svg = ElementTree.fromstring(page.svg(line))
        lanes = [g.get("data-lane") for g in svg.iter("{http://www.w3.org/2000/svg}g")]
        self.assertEqual(lanes, ["node1", "node2", "lease", "device", "fencer", "axis"])
        # A configuration of theirs: a lane for each of its resources.
        line.holders = {"db": [timeline.Span(-2000, 3000, "node1")], "web": []}
        line.overlaps = {"db": [timeline.Span(2900, 3000, "node1 and node2")]}
        svg = ElementTree.fromstring(page.svg(line))
        lanes = {g.get("data-lane"): g for g in svg.iter("{http://www.w3.org/2000/svg}g")}
        self.assertEqual(list(lanes), ["node1", "node2", "db", "web", "device", "fencer", "axis"])
        self.assertIn("held by node1 and node2 at once",
                      "".join(lanes["db"].itertext()))
        # With a quorum arbiter, a lane for its votes, its marks escaped.
        line.arbiter = [timeline.Mark(3000, "NACK to <node2>", True)]
        svg = ElementTree.fromstring(page.svg(line))
        lanes = {g.get("data-lane"): g for g in svg.iter("{http://www.w3.org/2000/svg}g")}
        self.assertEqual(list(lanes)[-2:], ["arbiter", "axis"])
        self.assertIn("NACK to <node2>", "".join(lanes["arbiter"].itertext()))


if __name__ == "__main__":
    unittest.main()
