"""The lab's command line and settings, and a configuration of theirs as --cib
reads it."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

from fencinglab import options, text, scenarios
from builders import CIB


class Options(unittest.TestCase):
    def parse(self, argv, environ=None):
        return options.parse(argv, environ or {}, scenarios.ALL, scenarios.DEFAULT, 7)

    def test_defaults_and_values(self):
        chosen = self.parse([])
        self.assertEqual((chosen.scenarios, chosen.nodes, chosen.seed), (["kill", "partition"], 3, 7))
        self.assertEqual((chosen.time_limit, chosen.token_ms, chosen.boot_ms), (300, 1000, 2000))
        chosen = self.parse(["--nodes", "5", "--seed=42", "--hold", "--repeat", "3", "kill"],
                            {"LAB_BOOT_MS": "0"})
        self.assertEqual((chosen.nodes, chosen.seed, chosen.hold, chosen.scenarios, chosen.boot_ms,
                          chosen.repeat), (5, 42, True, ["kill"], 0, 3))
        self.assertEqual(self.parse(["--unsafe=dead-switch", "freeze"]).unsafe, "dead-switch")
        self.assertEqual([self.parse(argv).profile for argv in
                          ([], ["--profile", "fast"], ["--profile=default"])],
                         ["default", "fast", "default"])
        # A scenario made for the fencing topology sets it.
        self.assertEqual([self.parse(argv).topology for argv in
                          (["kill"], ["--topology", "kill"], ["kill", "level-fails"])],
                         [False, True, True])
        # --list shows every scenario, whatever the node count.
        self.assertTrue(self.parse(["--nodes", "2", "--list"]).list_only)
        # A switch's delay for every device, and for one by its id.
        self.assertEqual(self.parse(["--switch-delay", "4000", "--switch-delay=psu1=0",
                                     "level-fails"]).switch_delays, {"": 4000, "psu1": 0})
        # Nodes that fence themselves: by choice, or as their configuration
        # says, with their sbd settings.
        self.assertEqual(self.parse(["--self-fencing", "watchdog", "freeze"]).self_fencing,
                         "watchdog")
        chosen = self.parse(["--cib", str(CIB / "sbd-pill.xml"), "--sbd",
                             str(CIB.parent / "sbd" / "their-settings"), "kill"])
        self.assertEqual((chosen.self_fencing, chosen.sbd_settings["SBD_WATCHDOG_TIMEOUT"]),
                         ("disk", "6"))
        self.assertEqual(self.parse(["--cib", str(CIB / "sbd-watchdog.xml")]).self_fencing,
                         "watchdog")

    def test_refused(self):
        cases = [
            ([], {"LAB_TIME_LIMIT": "1.5"}, "LAB_TIME_LIMIT takes a whole number of seconds from 30 to 7200"),
            ([], {"LAB_TIME_LIMIT": "010"}, "LAB_TIME_LIMIT"),
            ([], {"LAB_TOKEN_MS": "1000ms"}, "LAB_TOKEN_MS takes"),
            ([], {"LAB_BOOT_MS": "-1"}, "LAB_BOOT_MS takes"),
            (["--nodes", "0"], {}, "--nodes takes a whole number from 1 to 32"),
            (["--nodes", "33"], {}, "--nodes"),
            # One node only for what is made for it.
            (["--nodes", "1"], {}, "scenario kill needs from 2 to 32 nodes"),
            (["--nodes", "2", "by-hand"], {}, "scenario by-hand needs from 1 to 1 nodes"),
            (["--nodes"], {}, "--nodes needs a value"),
            (["--seed", "x"], {}, "--seed takes"),
            (["--hold=1"], {}, "--hold takes no value"),
            (["--repeat", "0"], {}, "--repeat takes a whole number from 1 to 100"),
            (["--nodes", "3", "race"], {}, "scenario race needs from 2 to 2 nodes"),
            (["dance"], {}, "unknown scenario or option: dance"),
            (["--unsafe"], {}, "--unsafe needs a kind: no-fencing early-ack dead-switch"),
            (["--profile"], {}, "--profile needs a name: default fast"),
            (["--profile", "faster"], {}, "--profile takes one of: default fast"),
            (["--unsafe", "loose"], {}, "--unsafe takes one of: no-fencing early-ack"),
            (["--nodes", "5", "--unsafe=miswired", "split"], {},
             "--unsafe miswired cannot show harm in scenario split: nobody is fenced in it"),
            (["--unsafe", "no-fencing", "request"], {}, "--unsafe no-fencing cannot show harm in "
             "scenario request: fencing asked for by hand runs whatever stonith-enabled says"),
            (["--nodes", "2", "partition"], {}, "scenario partition needs from 3 to 32 nodes"),
            (["--report"], {}, "--report needs a file name"),
            (["--report", "kill"], {}, "--report takes the name of a file that ends in .html"),
            (["--report", "/tmp/"], {}, "--report takes the name"),
            (["--report", "/tmp/.html"], {}, "--report takes the name"),
            (["--report", "a\nb.html"], {}, "--report takes a file name without control"),
            (["--report", "/no/such/dir/r.html"], {}, "--report: the directory /no/such/dir does"),
            (["--report=/dev/null.html/x.html"], {}, "--report: the directory"),
            (["--topology", "--cib", "x.xml"], {}, "--topology and the scenarios made for it "
             "run on the lab's own configuration, not with --cib"),
            (["--cib", "x.xml", "level-fails"], {}, "--topology and the scenarios made for it"),
            (["--topology", "device-down"], {}, "scenario device-down is made for the lab's "
             "one device, not for its fencing topology"),
            (["dual-supply", "by-hand"], {}, "scenario by-hand is made for the lab's one device"),
            (["--switch-delay"], {}, "--switch-delay needs a delay in milliseconds"),
            (["--switch-delay", "4s"], {}, "--switch-delay takes [DEVICE=]MS, a whole number of "
             "milliseconds from 0 to 120000"),
            (["--switch-delay", "psu1=120001"], {}, "--switch-delay takes [DEVICE=]MS"),
            (["--switch-delay", "psu1=100"], {}, "--switch-delay: no fence device 'psu1'; the "
             "devices are device"),
            # Nodes that fence themselves: with the lab's own configuration,
            # no switch to break or delay, and the scenarios made for it.
            (["--self-fencing", "pill"], {}, "--self-fencing takes one of: disk watchdog"),
            (["--self-fencing", "disk", "--cib", "x.xml"], {}, "--self-fencing runs the lab's own"),
            (["--self-fencing", "disk", "--topology"], {}, "--self-fencing and --topology"),
            (["--self-fencing=disk", "--switch-delay", "10"], {}, "--self-fencing and "
             "--switch-delay"),
            (["--self-fencing", "watchdog", "--unsafe", "dead-switch"], {}, "--unsafe dead-switch "
             "breaks a switch, which self-fencing has not"),
            (["--unsafe", "dead-watchdog", "freeze"], {}, "--unsafe dead-watchdog breaks "
             "self-fencing: with --self-fencing"),
            (["--self-fencing", "disk", "device-down"], {}, "scenario device-down is made for a "
             "fence device, not for nodes that fence themselves"),
            (["--self-fencing", "watchdog", "disk-lost"], {}, "scenario disk-lost needs "
             "--self-fencing disk"),
            (["disk-lost"], {}, "scenario disk-lost needs --self-fencing disk"),
            (["--self-fencing", "disk", "--unsafe", "dead-watchdog", "kill"], {},
             "--unsafe dead-watchdog cannot show harm in scenario kill: its sbd, running on"),
            (["--sbd", "x"], {}, "--sbd: sbd runs only where the nodes fence themselves"),
            (["--self-fencing", "disk", "--sbd", "/no/such"], {}, "--sbd: /no/such: No such"),
            (["--self-fencing", "disk", "--sbd", "/dev/null"], {}, "--sbd: /dev/null is no "
             "regular file"),
        ]
        for argv, environ, text in cases:
            with self.subTest(argv=argv, environ=environ):
                with self.assertRaises(options.Refused) as refused:
                    self.parse(argv, environ)
                self.assertTrue(str(refused.exception).startswith(text), str(refused.exception))


class SystemFiles(unittest.TestCase):
    """A system file the lab hands its nodes (sbd's, from its cache) is read
    only where root alone could have put it there."""

    def test_only_a_file_of_roots_on_a_way_of_roots_is_read(self):
        self.assertEqual(options.read_owned("/etc/hostname"),
                         Path("/etc/hostname").read_bytes())
        with tempfile.TemporaryDirectory() as work:
            # Below /tmp, which every user may write: an impostor's place.
            (Path(work) / "sbd").write_bytes(b"#!/bin/sh\n")
            cases = {"sbd": "can be written by others than root"}
            os.symlink("/etc/hostname", Path(work) / "link")
            cases["link"] = "can be written by others than root"
            for name, why in cases.items():
                with self.subTest(name), self.assertRaises(options.Refused) as refused:
                    options.read_owned(f"{work}/{name}")
                self.assertIn(why, str(refused.exception))
        with self.assertRaises(options.Refused) as refused:
            options.read_owned("/etc/no-such-sbd")
        self.assertIn("No such file or directory", str(refused.exception))
        # A link at the end is never followed, and neither is one on the way.
        for path, why in (("/etc/mtab", "is a symbolic link, which the lab does not follow"),
                          ("/proc/self/root/etc/hostname",
                           "/proc/self/root/etc/hostname: Not a directory")):
            with self.subTest(path), self.assertRaises(options.Refused) as refused:
                options.read_owned(path)
            self.assertIn(why, str(refused.exception))


class TheirConfiguration(unittest.TestCase):
    """--cib: the file is read by its own rules, and a configuration that
    the cluster's validator refuses is refused in its words."""

    def parse(self, argv):
        return options.parse(argv, {}, scenarios.ALL, scenarios.DEFAULT, 7)

    def test_refused(self):
        with tempfile.TemporaryDirectory() as directory:
            link = os.path.join(directory, "link.xml")
            os.symlink(CIB / "three-nodes.xml", link)
            fifo = os.path.join(directory, "fifo.xml")
            os.mkfifo(fifo)
            broken = os.path.join(directory, "broken.xml")
            Path(broken).write_text("<configuration><nodes/></configuration>")
            cases = [
                (["--cib"], "--cib needs a file name"),
                (["--cib", "a\nb.xml"], "--cib takes a file name without control characters"),
                (["--cib", os.path.join(directory, "none.xml")], "--cib: "),
                (["--cib", link], f"--cib: {link}: Too many levels of symbolic links"),
                (["--cib", directory], f"--cib: {directory} is no regular file"),
                (["--cib", fifo], f"--cib: {fifo} is no regular file"),
                (["--cib", broken], f"--cib: {broken} does not validate: "),
            ]
            if shutil.which("crm_verify"):
                def variant(name, sample, old, new):
                    """A saved sample with one thing changed, as file `name`."""
                    path = os.path.join(directory, name)
                    Path(path).write_text((CIB / sample).read_text().replace(old, new))
                    return path
                order, enabled = 'first="vip" then="web"', 'name="stonith-enabled" value="true"'
                wrong = variant("wrong.xml", "three-nodes.xml", order,
                                'first="vip" then="nothere"')
                disabled = variant("disabled.xml", "two-nodes-delay.xml", enabled,
                                   'name="stonith-enabled" value="false"')
                maybe = variant("maybe.xml", "two-nodes-delay.xml", enabled,
                                'name="stonith-enabled" value="maybe"')
                # The validator quotes what it finds: a password of theirs
                # where an id belongs, which it must never show.
                quoting = variant("quoting.xml", "three-nodes.xml", order,
                                  'first="vip" then="Tr0ub4dor-pdu"')
                cases += [
                    (["--cib", wrong], f"--cib: {wrong} does not validate: "),
                    (["--cib", quoting], f"--cib: {quoting} does not validate: "),
                    (["--nodes", "5", "--cib", str(CIB / "three-nodes.xml")],
                     "--nodes 5 disagrees with --cib, which names 3 nodes"),
                    (["--cib", str(CIB / "three-nodes.xml"), "race"],
                     "scenario race runs only on the lab's own configuration"),
                    (["--cib", disabled], f"--cib: {disabled} sets stonith-enabled=false"),
                    # A value it does not take: its default holds, and the
                    # validator says so only when asked for more.
                    (["--cib", maybe], f"--cib: {maybe} does not validate: Using default value "
                     "for cluster option 'stonith-enabled' because 'maybe' is invalid"),
                ]
            for argv, text in cases:
                with self.subTest(argv=argv):
                    with self.assertRaises(options.Refused) as refused:
                        self.parse(argv)
                    self.assertTrue(str(refused.exception).startswith(text),
                                    str(refused.exception))
                    if ("does not validate" in text
                            and not argv[-1].endswith(("broken.xml", "maybe.xml"))):
                        self.assertIn("references an unknown ID", str(refused.exception))
                        self.assertNotIn("Tr0ub4dor", str(refused.exception))

    @unittest.skipUnless(shutil.which("crm_verify"), "it needs crm_verify")
    def test_taken(self):
        chosen = self.parse(["--cib", str(CIB / "promotable.xml"), "--nodes", "3", "kill"])
        self.assertEqual((chosen.nodes, chosen.configuration.names), (3, ["pg-a", "pg-b", "pg-c"]))
        disabled = self.parse(["--cib", str(CIB / "promotable.xml"), "--unsafe", "no-fencing",
                               "kill"])
        self.assertFalse(disabled.configuration.stonith_enabled)
        self.assertIn('name="stonith-enabled" value="false"', disabled.configuration.xml)


if __name__ == "__main__":
    unittest.main()
