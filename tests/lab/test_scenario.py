"""A scenario's choice of victims, and its waits."""

import random
import unittest

from fencinglab import scenarios
from fencinglab.scenario import Checks, Record
from builders import FakeLab


class Victims(unittest.TestCase):
    def choose(self, name, seed):
        scenario = scenarios.ALL[name](FakeLab(), random.Random(seed), Checks(lambda text: None))
        return scenario, scenario.choose("node2", "node3")

    def test_choices(self):
        for seed in range(20):
            with self.subTest(seed=seed):
                self.assertEqual(self.choose("killdc", seed)[1], ["node2"])
                self.assertNotEqual(self.choose("kill", seed)[1], ["node2"])
                self.assertNotEqual(self.choose("partition", seed)[1], ["node2"])
                scenario, victims = self.choose("request", seed)
                self.assertNotEqual(scenario.asker, victims[0])
        # A race's loser-to-be is the node without the lease.
        self.assertEqual(self.choose("race", seed)[1], ["node1", "node2", "node4"])
        # The seed repeats a run's choices.
        self.assertEqual([self.choose("request", 5)[1] for _ in range(3)],
                         [self.choose("request", 5)[1]] * 3)
        self.assertGreater(len({tuple(self.choose("kill", s)[1]) for s in range(20)}), 1)
        # nearquorum cuts off all it may, never the DC: two of five, one of
        # three, one of four.
        for nodes, cut in ((5, 2), (3, 1), (4, 1)):
            FakeLab.names = [f"node{n}" for n in range(1, nodes + 1)]
            try:
                victims = self.choose("nearquorum-newdc", 3)[1]
            finally:
                FakeLab.names = ["node1", "node2", "node3", "node4"]
            self.assertEqual((len(victims), "node2" in victims), (cut, False), nodes)


class Waits(unittest.TestCase):
    def test_a_wait_the_cluster_gives_up_on_fails_at_once_saying_why(self):
        said = []
        checks = Checks(said.append)
        self.assertTrue(checks.wait(lambda: True, 5, "done", lambda: "never asked"))
        self.assertFalse(checks.wait(lambda: False, 60, "OFF:node3",
                                     lambda: "the cluster settled without it"))
        self.assertFalse(checks.wait(lambda: False, 0.3, "OFF:node4"))
        self.assertEqual(said, ["    ok      done",
                                "    FAILED  OFF:node3 (the cluster settled without it)",
                                "    FAILED  OFF:node4 (not within 0.3 s)"])
        self.assertEqual((checks.passes, checks.failures), (1, 2))
        # What a check quotes (a log's line, a command's name of a node's)
        # cannot forge a line of the lab's.
        checks.check(False, "nothing runs (node2: 1 process left, 7 x\n    ok      21 passed)")
        self.assertEqual(said[-1], "    FAILED  nothing runs (node2: 1 process left, 7 x\\n    ok"
                                   "      21 passed)")

    def test_what_follows_a_missing_off_fails_at_once(self):
        said = []
        scenario = scenarios.ALL["kill"](FakeLab(), random.Random(1), Checks(said.append))
        record = Record("kill", ["node2", "node3"], "node1", "node1", [])
        record.times["off:node2"] = 1
        self.assertEqual(record.unfenced(), ["node3"])
        self.assertTrue(scenario._after_off(record, lambda: True, 60, "node2 boots", ["node2"]))
        self.assertFalse(scenario._after_off(record, lambda: True, 60, "the lease moves"))
        self.assertEqual(said[-1], "    FAILED  the lease moves (not waited for: node3 got no OFF)")
        # An OFF that left the node running (its outlet powers another):
        # what follows fails at once too, saying so.
        record.astray["node2"] = "node2's processes ran on after its OFF"
        self.assertFalse(scenario._after_off(record, lambda: True, 60, "node2 boots", ["node2"]))
        self.assertEqual(said[-1], "    FAILED  node2 boots (not waited for: node2's processes ran "
                                   "on after its OFF)")


if __name__ == "__main__":
    unittest.main()
