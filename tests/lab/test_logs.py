"""The cluster's logs: read on from where the last read ended."""

import os
import re
import tempfile
import unittest
from pathlib import Path

from fencinglab import logs


class LogsFollowed(unittest.TestCase):
    """A log read again and again is read from where the last read ended,
    and a file rewritten, shortened or replaced is read whole again."""

    def test_appended_partial_rewritten_and_replaced(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "pacemaker.log"
            pattern = re.compile(r"set DC (\w+)")
            path.write_text("a\nset DC node1\n")
            self.assertEqual(logs.read_lines(path), ["a", "set DC node1"])
            with open(path, "a") as log:
                log.write("b\nset DC no")  # a line still being written
            self.assertEqual(logs.read_lines(path), ["a", "set DC node1", "b", "set DC no"])
            self.assertEqual([m.group(1) for _, _, m in logs.matches(path, pattern)], ["node1"])
            with open(path, "a") as log:
                log.write("de2\n")
            self.assertEqual([(i, m.group(1)) for i, _, m in logs.matches(path, pattern)],
                             [(1, "node1"), (3, "node2")])
            # Rewritten in place, longer than before: read whole again.
            with open(path, "r+") as log:
                log.write("X\nset DC node7\nb\nset DC node8\nmore\n")
            self.assertEqual(logs.read_lines(path)[:2], ["X", "set DC node7"])
            self.assertEqual([m.group(1) for _, _, m in logs.matches(path, pattern)],
                             ["node7", "node8"])
            path.write_text("c\n")  # shortened
            self.assertEqual(logs.read_lines(path), ["c"])
            replaced = Path(directory) / "new"
            replaced.write_text("set DC node3\n")
            os.replace(replaced, path)
            self.assertEqual([m.group(1) for _, _, m in logs.matches(path, pattern)], ["node3"])
            path.unlink()
            self.assertIsNone(logs.read_lines(path))
            self.assertEqual(logs.matches(path, pattern), [])


if __name__ == "__main__":
    unittest.main()


class ArbiterLog(unittest.TestCase):
    """corosync-qnetd's own log, a saved excerpt: the votes it sent."""

    def test_votes_as_they_change(self):
        lines = (Path(__file__).resolve().parent / "data" / "qnetd.log").read_text().splitlines()
        at = logs.seconds_time_ns("Jan 02 02:04:47 debug   x", 2027)
        self.assertEqual([[(moment - at) // 10**9, node, vote] for moment, node, vote in
                          logs.arbiter_votes(lines, 2027, at)],
                         [[0, 2, "NACK"], [0, 1, "ACK"]])
        # Before the cut both had its vote; the same vote again is no change.
        self.assertEqual([(node, vote) for _, node, vote in logs.arbiter_votes(lines, 2027, 0)],
                         [(1, "ACK"), (2, "ACK"), (2, "NACK")])
        # Whole seconds: a vote in the second of the failure counts.
        self.assertEqual(len(logs.arbiter_votes(lines, 2027, at + 999_000_000)), 2)
        self.assertIsNone(logs.seconds_time_ns("debug   vote = ACK", 2027))

    def test_the_vote_a_node_got(self):
        lines = ((Path(__file__).resolve().parent / "data" / "corosync-qdevice.log")
                 .read_text().splitlines())
        self.assertEqual([(node, vote) for _, node, vote in logs.arbiter_votes(lines, 2027, 0, 2)],
                         [(2, "NACK")])


class LastLost(unittest.TestCase):
    def test_the_last_time_its_peers_lost_it(self):
        lines = ["Jan 02 03:00:0%d.000 notice  [QUORUM] Members[%d]: %s" % (second, len(m), " ".join(m))
                 for second, m in ((1, ["1", "2", "3"]), (2, ["1", "2"]), (3, ["1", "2", "3"]),
                                   (4, ["1", "2"]), (5, ["1", "2"]), (8, ["1", "2", "3"]))]
        at = lambda s: logs.log_time_ns(f"Jan 02 03:00:0{s}.000 x", 2027)
        self.assertEqual(logs.last_lost(lines, 3, at(0), at(7), 2027), at(4))
        self.assertEqual(logs.last_lost(lines, 3, at(0), at(3), 2027), at(2))
        self.assertIsNone(logs.last_lost(lines, 2, at(0), at(9), 2027))
        self.assertIsNone(logs.last_lost(lines, 3, at(5), at(7), 2027))
