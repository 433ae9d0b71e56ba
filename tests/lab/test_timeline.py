"""The report's timeline: its lanes and the log times it reads."""

import unittest

from fencinglab import logs, patterns, text
from builders import DATA


class Timeline(unittest.TestCase):
    def test_log_times(self):
        lines = (DATA / "pacemaker.log").read_text().splitlines()
        first = logs.log_time_ns(lines[0], 2026)
        confirmed = logs.first_after(lines, patterns.PCMK_FENCE_OK, first, 2026,
                                       lambda m: m.group(2) == "node1")
        self.assertEqual((confirmed - first) / 1e6, 2084.0)
        asked = logs.first_after(lines, patterns.PCMK_FENCE_QUERY, first, 2026)
        self.assertEqual((asked - first) / 1e6, 2012.0)
        transition = logs.first_after(lines, patterns.PCMK_TRANSITION, first, 2026)
        self.assertEqual((transition - first) / 1e6, 1988.0)
        started = logs.first_after(lines, patterns.PCMK_RESOURCE_STARTED, first, 2026,
                                     lambda m: m.group(1) == "lease")
        self.assertEqual((started - first) / 1e6, 2148.0)
        self.assertIsNone(logs.first_after(lines, patterns.PCMK_FENCE_OK, confirmed + 1, 2026))
        corosync = (DATA / "corosync.log").read_text().splitlines()
        lost = logs.first_after(corosync, patterns.COROSYNC_TOKEN_LOST, 0, 2026)
        formed = logs.first_after(corosync, patterns.COROSYNC_MEMBERSHIP, 0, 2026)
        self.assertEqual((formed - lost) / 1e6, 1984.0)  # from "Token has not been received"
        self.assertIsNone(logs.log_time_ns("no time here", 2026))

    def test_a_quorate_membership_without_a_node(self):
        # node2 and node3 lose node1, then regain quorum (the last line, its
        # members unchanged: the log goes on with something else).
        corosync = (DATA / "corosync.log").read_text().splitlines()
        more = corosync + ["Dec 18 17:51:08.000 notice  [TOTEM ] something else"]
        first = logs.log_time_ns(corosync[0], 2026)
        self.assertEqual(logs.quorate_without(more, 1, first, 2026),
                         "Dec 18 17:51:05.392 notice  [QUORUM] Members[2]: 2 3")
        self.assertIsNone(logs.quorate_without(more, 2, first, 2026))
        # Where the log ends at the state line, its members may follow.
        self.assertIsNone(logs.quorate_without(corosync, 1, first, 2026))
        # Not quorate without node1 before the last line, nor after it.
        self.assertIsNone(logs.quorate_without(corosync[:-1] + more[-1:], 1, first, 2026))
        last = logs.log_time_ns(corosync[-1], 2026)
        self.assertIsNone(logs.quorate_without(more, 1, last + 1, 2026))
        # A split of five, then two parts of it merged: the state comes
        # before the members of its membership, never with the last ones.
        split = [f"Dec 19 10:00:{at} notice  [QUORUM] {text}" for at, text in (
            ("00.000", "This node is within the primary component and will provide service."),
            ("00.001", "Members[5]: 1 2 3 4 5"),
            ("05.000", "This node is within the non-primary component and will NOT provide "
                       "any services."),
            ("05.001", "Members[2]: 2 3"),
            ("10.000", "This node is within the primary component and will provide service."),
            ("10.001", "Members[3]: 2 3 5"))]
        since = logs.log_time_ns("Dec 19 10:00:08.000", 2026)
        self.assertEqual(logs.quorate_without(split, 1, since, 2026), split[-1])
        self.assertIsNone(logs.quorate_without(split, 5, since, 2026))
        self.assertIsNone(logs.quorate_without(split[:-1], 1, since, 2026))

    def test_bad_news(self):
        lines = ["Dec 18 17:51:07.084 node2 pacemakerd [21] (pcmk_child_exit) error: "
                 "pacemaker-controld[25] terminated with signal 11 (Segmentation fault)",
                 "Dec 18 17:51:08.000 node2 pacemakerd [21] (pcmk_child_exit) notice: "
                 "pacemaker-fenced[24] exited with status 0 (OK)",
                 "Dec 18 17:51:09.000 node2 pacemakerd [21] (pcmk_process_exit) notice: "
                 "Respawning subdaemon pacemaker-controld after unexpected exit",
                 "Dec 18 17:51:10.000 node2 pacemaker-fenced [24] (x) notice: all is well",
                 # An agent's monitor, killed by the executor as the lease
                 # stopped: no daemon's crash.
                 "Dec 18 17:51:11.000 node2 pacemaker-execd     [26] (async_action_complete@"
                 "services_linux.c:692) \tinfo: lease_monitor_2000[65] terminated with signal 9 "
                 "(Killed)"]
        first = logs.log_time_ns(lines[0], 2026)
        self.assertEqual(logs.bad_news(lines, 2026, first, []), [lines[0], lines[2]])
        # Not before the failure, nor while the scenario had killed its stack.
        self.assertEqual(logs.bad_news(lines, 2026, first + 1, []), [lines[2]])
        self.assertEqual(logs.bad_news(lines, 2026, first, [(first, None)]), [])
        self.assertEqual(logs.bad_news(lines, 2026, first, [(first, first + 10**9)]), [lines[2]])

    def test_agent_runs(self):
        lines = (DATA / "pacemaker.log").read_text().splitlines()
        runs = [m.groups() for m in map(patterns.PCMK_AGENT_RUN.search, lines) if m]
        self.assertEqual(runs, [("reboot", "node3", "device", "1"), ("reboot", "node3", "device", "0")])


if __name__ == "__main__":
    unittest.main()
