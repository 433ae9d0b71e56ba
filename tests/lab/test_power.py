"""The power strip's reading of the device's trace."""

import unittest

from fencinglab.power import Switch
from builders import read, AGENT_REBOOT


class PowerStrip(unittest.TestCase):
    def test_links_of_the_agents_shape_switch(self):
        self.assertEqual(read(AGENT_REBOOT), [Switch("off", "node2"), Switch("on", "node2")])
        monitor = ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                   "---> 'STATUS:", "'", "Link closed"]
        self.assertEqual(read(monitor + AGENT_REBOOT), [Switch("off", "node2"), Switch("on", "node2")])

    def test_links_of_any_other_shape_switch_nothing(self):
        cases = {
            "no login": ["Link established...", "---> 'OFF:node2", "'", "Link closed"],
            "no password": ["Link established...", "---> 'REGISTER:'", "---> 'OFF:node2", "'"],
            "two messages in one read": ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                                         "---> 'OFF:node2", "ON:node3", "'"],
            "no newline": ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                           "---> 'OFF:node2'"],
            "a plug with a blank": ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                                    "---> 'OFF:node 2", "'"],
            "lower case": ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                           "---> 'off:node2", "'"],
            "outside a link": ["---> 'REGISTER:'", "---> 'PASSWORD:'", "---> 'OFF:node2", "'"],
            # One message that carries the text of a whole link.
            "a link inside a message": ["Link established...", "---> 'hello", "Link established...",
                                        "---> 'REGISTER:'", "---> 'PASSWORD:'", "---> 'OFF:node2", "'"],
        }
        for what, lines in cases.items():
            with self.subTest(what):
                self.assertEqual(read(lines), [])

    def test_a_bad_message_ends_the_links_switching(self):
        lines = ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                 "---> 'STATUS:x", "'", "---> 'OFF:node2", "'"]
        self.assertEqual(read(lines), [])


if __name__ == "__main__":
    unittest.main()
