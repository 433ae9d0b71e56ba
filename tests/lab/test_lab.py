"""The lab's outlets: which node each powers, as the cluster names it, and as
it is wired."""

import unittest

from fencinglab import text
from fencinglab import lab as lab_module
from fencinglab.power import Message, Switch
from builders import CIB, their, FakeNode, MS


class Outlets(unittest.TestCase):
    """What the strip does with each switch: a node with several supplies
    loses power only with the last, and only that OFF counts as a cut."""

    def lab(self, configuration, unsafe=""):
        made = lab_module.Lab(configuration, "/nonexistent", 1000, 0, unsafe)
        made.nodes = {name: FakeNode() for name in made.names}
        return made

    def switch(self, lab, device, kind, plug, accepted=True):
        mark = lab.board.mark()
        judged = lab.board.post(Message(f"{kind.upper()}:{plug}", Switch(kind, plug)),
                                len(lab.board.messages) * MS, 0, device)
        lab._message(judged)
        lab.board.answer(device, judged.text, mark, accepted)
        self.assertTrue(judged.done.wait(5))
        return judged

    def test_a_switch_acts_only_on_what_its_device_accepted(self):
        lab = self.lab(lab_module.own_configuration(["node1", "node2", "node3"], ""))
        # An OFF after a refused password: the device said INVALID.
        judged = self.switch(lab, "device", "off", "node2", accepted=False)
        self.assertEqual((lab.nodes["node2"].asked, judged.cuts, lab.offs(0)), ([], False, []))
        # The reply seen before the trace's line: matched when it comes.
        mark = lab.board.mark()
        lab.board.answer("device", "OFF:node2", mark, True)
        judged = lab.board.post(Message("OFF:node2", Switch("off", "node2")), 5 * MS, 0,
                                "device")
        lab._message(judged)
        self.assertTrue(judged.done.wait(5))
        self.assertEqual((lab.nodes["node2"].asked, judged.cuts), (["off"], True))

    def test_switches(self):
        dual = their("dual-supply")
        cases = [
            ("both supplies", dual, "", [("psu1", "off"), ("psu2", "off"), ("psu1", "on"),
                                         ("psu2", "on")], ["none", "off", "on", "on"], [1]),
            ("one supply, twice", dual, "", [("psu1", "off"), ("psu1", "on"), ("psu1", "off")],
             ["none", "on", "none"], []),
            ("an ON from a device with no outlet for it", dual, "",
             [("psu1", "off"), ("psu2", "off"), ("other", "on")], ["none", "off", "none"], [1]),
            ("a dead switch", dual, "dead-switch", [("psu1", "off"), ("psu2", "off")], [], [1]),
            ("one board of two levels", their("two-levels"), "", [("ipmi-c", "off")], ["off"],
             [0]),
        ]
        for what, configuration, unsafe, switches, asked, cuts in cases:
            with self.subTest(what):
                lab = self.lab(configuration, unsafe)
                node = lab.names[2]
                for device, kind in switches:
                    strip = lab.strips.get(device)
                    self.switch(lab, device, kind, strip.plug_of(node) if strip else node)
                self.assertEqual(lab.nodes[node].asked, asked)
                self.assertEqual([o.switched_ns // MS for o in lab.offs(0)], cuts)

    def test_their_host_map_wires_the_outlets(self):
        text = (CIB / "rotated-map.xml").read_text()
        lab = self.lab(their("", text))
        # To fence ant the cluster switches outlet bee, which powers bee.
        judged = self.switch(lab, "pdu", "off", "bee")
        self.assertEqual((judged.nodes, judged.cut), (("ant",), ("bee",)))
        self.assertEqual((lab.nodes["ant"].asked, lab.nodes["bee"].asked), ([], ["off"]))
        self.assertEqual([o.node for o in lab.offs(0)], ["ant"])
        # One outlet for two: both lose power, and each OFF counts for both.
        lab = self.lab(their("", text.replace("ant:bee;bee:cat;cat:ant", "ant:1;bee:1;cat:2")))
        judged = self.switch(lab, "pdu", "off", "1")
        self.assertEqual((judged.nodes, judged.cut), (("ant", "bee"), ("ant", "bee")))
        self.assertEqual([lab.nodes[n].asked for n in ("ant", "bee", "cat")],
                         [["off"], ["off"], []])
        self.assertEqual([o.node for o in lab.offs(0)], ["ant", "bee"])
        self.assertEqual(lab.board.switched(0, "off", "bee"), judged.mono_ns)

    def test_a_miswired_strip_cuts_the_neighbour(self):
        lab = self.lab(lab_module.own_configuration(["node1", "node2", "node3"], ""), "miswired")
        self.switch(lab, "device", "off", "node1")
        self.assertEqual((lab.nodes["node1"].asked, lab.nodes["node2"].asked), ([], ["off"]))
        self.assertEqual([o.node for o in lab.offs(0)], ["node1"])
        # A board of one host too: its outlet is wired to the next node.
        lab = self.lab(their("two-levels"), "miswired")
        self.switch(lab, "ipmi-a", "off", "node-a")
        self.assertEqual((lab.nodes["node-a"].asked, lab.nodes["node-b"].asked), ([], ["off"]))


if __name__ == "__main__":
    unittest.main()
