"""What the lease's writes prove: holders, overlaps, and writes after a power-
off."""

import unittest

from fencinglab import cib, data, text
from builders import MS, writes, record_text


class Data(unittest.TestCase):
    def ledger(self, *writers, rules=None):
        parsed, strange = data.parse(record_text(*writers) + "torn line\n")
        self.assertEqual(strange, ["torn line"])
        return data.ledger_of(parsed, rules)

    def test_overlaps(self):
        cases = [
            ("handed over", [writes("node1", 0, 1000), writes("node2", 1040, 2000)], None),
            ("both at once", [writes("node1", 0, 1000), writes("node2", 520, 2000)], 480),
            ("a later writer inside an earlier one",
             [writes("node1", 0, 3000), writes("node2", 1000, 1200)], 200),
            ("one node, two starts at once",
             [writes("node1", 0, 100), writes("node1", 50, 200, epoch=7)], 50),
            ("two resources at once", [writes("node1", 0, 1000),
                                       writes("node2", 520, 2000, resource="web")], None),
        ]
        for what, writers, ms in cases:
            with self.subTest(what):
                overlap = self.ledger(*writers).overlap
                self.assertEqual(None if overlap is None else overlap.ms, ms)
        overlap = self.ledger(writes("node1", 0, 1000), writes("node2", 520, 2000)).overlap
        self.assertEqual((overlap.earlier.node, overlap.earlier.mono_ns, overlap.later.node,
                          overlap.later.mono_ns), ("node1", 550 * MS, "node2", 520 * MS))
        self.assertEqual(overlap.text(), "SPLIT BRAIN: node1 and node2 both held the data for "
                         "480 ms: node2 began writing before node1's holding had ended, and node1 "
                         "wrote again 30 ms later (its write 11)")

    def test_two_writers_seen_in_the_order_of_writes(self):
        # The second check of the same harm, blind to epochs: a writer
        # started outside the cluster beside the one it started is seen.
        clone = cib.Rules(most=2, per_node=1, promoted=1, clone="clone-set")
        cases = [
            ("handed over", [writes("node1", 0, 1000), writes("node2", 1040, 2000)], None),
            ("and back, later", [writes("node1", 0, 1000), writes("node2", 1040, 2000),
                                 writes("node1", 5000, 6000)], None),
            ("both at once", [writes("node1", 0, 1000), writes("node2", 520, 2000)],
             "SPLIT BRAIN: node2 wrote lease between two writes of node1 50 ms apart, at 520 ms: "
             "two nodes ran it at once"),
            ("inside, with the epoch of the holder",
             [writes("node1", 0, 3000), writes("node2", 1010, 1200, epoch=0)],
             "SPLIT BRAIN: node2 wrote lease between two writes of node1"),
            ("a clone on two nodes", [writes("node1", 0, 1000, resource="clone"),
                                      writes("node2", 0, 1000, resource="clone")], None),
            ("a clone promoted twice",
             [writes("node1", 0, 1000, resource="clone", promoted_ms=0),
              writes("node2", 0, 1000, resource="clone", promoted_ms=500)],
             "SPLIT BRAIN: node2 wrote clone between two writes of node1 50 ms apart, at 500 ms: "
             "two nodes held it promoted at once"),
        ]
        for what, writers, text in cases:
            with self.subTest(what):
                found = data.interleaved({w[0].node + str(i): w for i, w in enumerate(writers)},
                                         {"clone": clone})
                if text is None:
                    self.assertIsNone(found)
                else:
                    self.assertTrue(found is not None and found.startswith(text), found)

    def test_each_resource_by_its_rules(self):
        clone = cib.Rules(most=2, per_node=1, promoted=1, clone="clone-set")
        cases = [
            ("a clone on as many nodes as it may",
             [writes("node1", 0, 1000, resource="clone"), writes("node2", 0, 1000, resource="clone")],
             None),
            ("a clone on one node more", [writes(n, first, 1000, resource="clone")
                                          for n, first in (("node1", 0), ("node2", 0),
                                                           ("node3", 100))],
             "SPLIT BRAIN: clone ran 3 times at once, where 2 may, for 900 ms (node3 began "
             "while node1 held it)"),
            ("a clone twice on one node",
             [writes("node1", 0, 1000, resource="clone"),
              writes("node1", 500, 1500, epoch=3, resource="clone")],
             "SPLIT BRAIN: clone ran 2 times at once on node1, where 1 may, for 500 ms (node1 "
             "began while node1 held it)"),
            ("promoted after the other's demotion",
             [writes("node1", 0, 1000, resource="clone", promoted_ms=0)[:10]
              + writes("node1", 500, 1000, epoch=0, resource="clone"),
              writes("node2", 0, 1000, resource="clone", promoted_ms=600)], None),
            ("promoted twice at once",
             [writes("node1", 0, 1000, resource="clone", promoted_ms=0),
              writes("node2", 0, 1000, resource="clone", promoted_ms=600)],
             "SPLIT BRAIN: clone was promoted 2 times at once, more than its promoted-max 1, "
             "for 400 ms (node1 and node2)"),
        ]
        for what, writers, text in cases:
            with self.subTest(what):
                overlap = self.ledger(*writers, rules={"clone": clone}).overlap
                self.assertEqual(None if overlap is None else overlap.text(), text)

    def test_writes_after_off(self):
        self.assertEqual(data.writes_after_off(writes("node1", 0, 500), 490 * MS, 520 * MS), [])
        # Gone, and yet a write: its processes were not all gone.
        self.assertEqual(len(data.writes_after_off(writes("node1", 0, 550), 490 * MS, 520 * MS)), 1)
        own = writes("node1", 0, 1000)
        # Never gone: every write after the OFF is one too many.
        self.assertEqual(len(data.writes_after_off(own, 500 * MS, None)), 10)
        # Its next boot's writes are a new holding.
        self.assertEqual(len(data.writes_after_off(own, 500 * MS, None, 700 * MS)), 3)

    def test_handover(self):
        ledger = self.ledger(writes("node1", 0, 1000), writes("node2", 1040, 2000))
        last, first = data.handover(ledger, "node1", 500 * MS)
        self.assertEqual((last.mono_ns, first.mono_ns), (1000 * MS, 1040 * MS))
        self.assertIsNone(data.handover(ledger, "node3", 500 * MS))
        # Rebooted and rejoined before the scheduler placed it, the victim
        # itself may start it anew: a hand-over to its own new holding.
        ledger = self.ledger(writes("node1", 0, 1000), writes("node1", 4000, 5000))
        last, first = data.handover(ledger, "node1", 500 * MS)
        self.assertEqual((last.mono_ns, first.mono_ns), (1000 * MS, 4000 * MS))


if __name__ == "__main__":
    unittest.main()


class WithoutAWriter(unittest.TestCase):
    def test_gaps_longer_than_the_bound_add_up(self):
        ms = 1_000_000
        writes = {"node1": [data.Write("node1", t * ms, i, 1) for i, t in enumerate((0, 50, 100))],
                  "node2": [data.Write("node2", t * ms, i, 1) for i, t in enumerate((1600, 1650))],
                  "node3": [data.Write("node3", 700 * ms, 0, 1, resource="other")]}
        # 100 to 1600 without the lease (the other resource's write does not
        # count), then 1650 to the end.
        self.assertEqual(data.without_ms(writes, "lease", 0, 3000 * ms, 1000), 1500 + 1350)
        self.assertEqual(data.without_ms(writes, "lease", 0, 3000 * ms, 2000), 0)
        self.assertEqual(data.without_ms({}, "lease", 0, 3000 * ms, 1000), 3000)
