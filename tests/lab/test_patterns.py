"""The lines the lab relies on, held to their homes and to saved excerpts of
the programs' own output."""

import unittest
from pathlib import Path

from fencinglab import patterns, text


class WireWords(unittest.TestCase):
    def test_the_labs_copies_match_their_homes(self):
        top = Path(__file__).resolve().parents[2]
        wire = (top / "common" / "wire.h").read_text()
        trace = (top / "server" / "trace.h").read_text()
        agent = (top / "agent" / "dialogue.cc").read_text()
        for home, text in ((wire, f'reply_ok = "{patterns.REPLY_OK.decode()[:-1]}\\n"'),
                           (wire, f'keyword_off = "{patterns.KEYWORD_OFF.decode()}"'),
                           (trace, f'trace_link_established[] = "{patterns.TRACE_LINK_OPEN}\\n"'),
                           (trace, f'trace_link_closed[] = "{patterns.TRACE_LINK_CLOSED}\\n"'),
                           (trace, f'trace_message_opening[] = "{patterns.TRACE_MESSAGE}"'),
                           (agent, f'"{patterns.AGENT_WRONG_PASSWORD.split(": ", 1)[1]}"'),
                           (agent, f'"{patterns.AGENT_NO_REPLY.split(": ", 1)[1]}'),
                           (agent, f'fail_errno("{patterns.AGENT_NOT_LISTENING.split(":")[0]}")')):
            with self.subTest(text):
                self.assertIn(text, home)


class FencerRetries(unittest.TestCase):
    # The fencer's own lines (Pacemaker 2.1.5) of an agent's failed attempt
    # and its retry.
    LINES = [
        "Dec 19 10:29:52.640 node1 pacemaker-fenced    [37] (log_op_output) \tinfo: "
        "fence_sockdev_off_1of2[112] error output [ fence_sockdev: connect: Connection refused ]",
        "Dec 19 10:29:52.640 node1 pacemaker-fenced    [37] (internal_stonith_action_execute) "
        "\tinfo: Attempt 2 to execute fence_sockdev (off). remaining timeout is 60",
    ]

    def test_patterns(self):
        failed = patterns.PCMK_ATTEMPT_FAILED.search(self.LINES[0])
        self.assertEqual(failed.groups(), ("fence_sockdev", "off", "1", "2"))
        again = patterns.PCMK_ATTEMPT_AGAIN.search(self.LINES[1])
        self.assertEqual(again.groups(), ("2", "fence_sockdev", "off"))
        self.assertIsNone(patterns.PCMK_ATTEMPT_FAILED.search(self.LINES[1]))


if __name__ == "__main__":
    unittest.main()
