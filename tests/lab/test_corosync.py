"""Their corosync.conf: corosync's reading of it, and the lab's conversion,
held to saved pairs (their file, the lab's conf of it)."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from fencinglab import arbiter, cluster, corosync, corosync_reading, launch, options, scenarios
from fencinglab.scenarios.arbiter import tie_breaker_keeps

SAVED = Path(__file__).resolve().parent / "corosync"
THREE = SAVED / "three-nodes-two-links.conf"


def can_unshare() -> bool:
    return (os.geteuid() == 0 and shutil.which("corosync") is not None
            and subprocess.run(["unshare", "--mount", "--net", "true"],
                               capture_output=True).returncode == 0)


def saved_reading():
    return corosync.parse_cmap((SAVED / "three-nodes-two-links.cmap").read_text())


class Conversion(unittest.TestCase):
    def test_the_saved_reading_converts_to_the_saved_conf(self):
        theirs = corosync.read(saved_reading(), corosync.scan(THREE.read_text()))
        self.assertEqual(corosync.conf_text(theirs, theirs.names, cluster.address),
                         (SAVED / "three-nodes-two-links.lab.conf").read_text())
        self.assertEqual((theirs.names, theirs.links, theirs.crypto()),
                         (["alpha", "bravo", "charlie"], [0, 1], True))
        # Their timing decides the floor: corosync's defaults where unset.
        self.assertEqual(theirs.membership().floor_ms(3), 3650 + 4380)
        self.assertEqual(theirs.membership(0).floor_ms(3), 3000 + 3600)
        self.assertIn("token 3000 ms", corosync.kept_text(theirs))
        self.assertEqual(theirs.notes, [])

    def test_a_profile_sets_only_what_they_leave_unset(self):
        theirs = corosync.read(saved_reading(), corosync.scan(THREE.read_text()))
        text = corosync.conf_text(theirs, theirs.names, cluster.address,
                                  {"token_coefficient": "0", "token": "1000"})
        self.assertIn("    token_coefficient: 0\n", text)
        self.assertIn("    token: 3000\n", text)
        self.assertNotIn("    token: 1000\n", text)

    def test_what_is_not_carried_is_named(self):
        cmap = dict(saved_reading())
        cmap.update({"totem.keyfile": "/etc/corosync/their.key", "system.sched_rr": "yes",
                     "totem.ip_version": "ipv6",
                     "resources.watchdog_device": "/dev/watchdog",
                     "totem.interface.0.mcastport": "5420"})
        notes = corosync.read(cmap, corosync.scan(THREE.read_text())).notes
        self.assertEqual([n.split(":")[0] for n in notes],
                         ["totem.ip_version", "totem.keyfile", "totem.interface", "system",
                          "resources"])

    def test_what_the_run_says_of_it_is_escaped(self):
        # corosync takes a quorum key of any name, its value anything but a
        # line's end: a control character of theirs is printed escaped.
        cmap = {**saved_reading(), "quorum.x_forged": "\x1b[2J"}
        theirs = corosync.read(cmap, corosync.scan(THREE.read_text()))
        lines = corosync.said(theirs, "their\x1b.conf", 650, ["a note \x07"])
        self.assertEqual(len(lines), 2)
        self.assertFalse([c for line in lines for c in line if ord(c) < 0x20])
        self.assertIn("x_forged \\x1b[2J", lines[0])

    def test_refusals(self):
        scanned = corosync.scan(THREE.read_text())

        def without(*prefixes):
            return {k: v for k, v in saved_reading().items() if not k.startswith(prefixes)}

        def changed(**pairs):
            return {**saved_reading(), **{k.replace("__", "."): v for k, v in pairs.items()}}
        for cmap, words in (
                (without("nodelist."), "no node list"),
                (changed(nodelist__node__1__name="alpha"), "names a node twice"),
                (changed(nodelist__node__1__nodeid="1"), "two nodes one nodeid"),
                (changed(nodelist__node__1__name="../x"), "no host name"),
                (changed(nodelist__node__2__nodeid="0"), "has no nodeid"),
                (changed(quorum__device__model="disk"), "runs the net model"),
                (changed(quorum__device__votes="1"), "names no model"),
                (changed(quorum__device__model="net", totem__cluster_name="a b"),
                 "certificates can name"),
                (changed(totem__transport="udpu"), "transport udpu with more than one link"),
                (changed(nodelist__node__2__ring1_addr="10.9.9.9"), "disagrees")):
            with self.subTest(words):
                with self.assertRaises(corosync.Unusable) as raised:
                    corosync.read(cmap, scanned)
                self.assertIn(words, str(raised.exception))

    def test_held_to_the_cib(self):
        theirs = corosync.read(saved_reading(), corosync.scan(THREE.read_text()))
        corosync.hold_to_cib(theirs, ["charlie", "alpha", "bravo"], [3, 1, 2])
        for names, ids, words in ((["alpha", "bravo", "delta"], [1, 2, 3], "only the CIB: delta"),
                                  (["alpha", "bravo", "charlie"], [1, 2, 4], "nodeid 3")):
            with self.subTest(words), self.assertRaises(corosync.Unusable) as raised:
                corosync.hold_to_cib(theirs, names, ids)
            self.assertIn(words, str(raised.exception))

    def test_sections_nest_by_their_dotted_keys(self):
        self.assertEqual(corosync.section("quorum", {"provider": "p", "device.model": "net",
                                                     "device.net.host": "h", "device.votes": "1"}),
                         ["quorum {", "    provider: p", "    device {", "        model: net",
                          "        votes: 1", "        net {", "            host: h",
                          "        }", "    }", "}"])

    def test_the_side_the_tie_breaker_keeps(self):
        ids = {"web1": 1, "web2": 2}
        for breaker, keeps in (("lowest", "web1"), ("highest", "web2"), ("2", "web2"),
                               ("1", "web1")):
            with self.subTest(breaker):
                self.assertEqual(tie_breaker_keeps({"tie_breaker": breaker}, ids), keeps)
        self.assertEqual(tie_breaker_keeps({}, ids), "web1")

    def test_the_scan_finds_what_corosync_needs_to_start(self):
        scanned = corosync.scan(THREE.read_text())
        self.assertEqual(scanned.names(), ["alpha-backup.example.com"])
        self.assertEqual(scanned.files, {"logfile": "/var/log/cluster/corosync.log"})
        self.assertEqual(len(scanned.addresses), 6)


@unittest.skipUnless(can_unshare(), "it needs root, corosync and a mount and network namespace")
class Reading(unittest.TestCase):
    """corosync itself, in its throwaway namespace."""

    def test_corosync_reads_the_saved_file_as_saved(self):
        text = THREE.read_text()
        cmap = corosync_reading.cmap_of(text)
        for key, value in saved_reading().items():
            self.assertEqual(cmap.get(key), value, key)
        theirs = corosync.read(cmap, corosync.scan(text))
        self.assertEqual(corosync.conf_text(theirs, theirs.names, cluster.address),
                         (SAVED / "three-nodes-two-links.lab.conf").read_text())

    def test_the_quorum_device_sample_converts_to_the_saved_conf(self):
        # Their arbiter's host becomes the lab's, its settings kept.
        text = (SAVED / "two-nodes-qdevice.conf").read_text()
        theirs = corosync.read(corosync_reading.cmap_of(text), corosync.scan(text))
        self.assertEqual(theirs.arbiter(), {"algorithm": "ffsplit", "host": "qnetd.example.com",
                                            "tie_breaker": "lowest"})
        self.assertEqual(corosync.conf_text(theirs, theirs.names, cluster.address, None,
                                            cluster.address(arbiter.NUMBER)),
                         (SAVED / "two-nodes-qdevice.lab.conf").read_text())

    def test_an_ipv6_node_list_converts_as_an_ipv4_one(self):
        # Their addresses and ip_version give way to the lab's; the host
        # name of a link resolves in either family while corosync reads it.
        text = (THREE.read_text().replace("192.168.10.1", "fd00::1")
                .replace("172.16.0.1", "fd01::1")
                .replace("transport: knet", "transport: knet\n    ip_version: ipv6"))
        theirs = corosync.read(corosync_reading.cmap_of(text), corosync.scan(text))
        self.assertEqual([n.split(":")[0] for n in theirs.notes], ["totem.ip_version"])
        self.assertEqual(corosync.conf_text(theirs, theirs.names, cluster.address),
                         (SAVED / "three-nodes-two-links.lab.conf").read_text())

    def test_corosync_refuses_in_its_own_words(self):
        text = THREE.read_text().replace("token: 3000", "token: soon")
        with self.assertRaises(corosync_reading.Unreadable) as raised:
            corosync_reading.cmap_of(text)
        self.assertIn('"totem.token" is expected to be integer', str(raised.exception))

    def test_nothing_of_the_host_is_touched(self):
        # Their log and key directories are made private in the throwaway,
        # never created on the host; their key is never read.
        with tempfile.TemporaryDirectory() as scratch:
            key = Path(scratch) / "authkey"
            key.write_bytes(b"their key")
            logs = Path(scratch) / "no" / "such"
            text = THREE.read_text().replace("/var/log/cluster/corosync.log",
                                             f"{logs}/corosync.log")
            text = text.replace("token: 3000", f"token: 3000\n    keyfile: {key}")
            theirs = corosync.read(corosync_reading.cmap_of(text), corosync.scan(text))
            self.assertFalse((Path(scratch) / "no").exists())
            self.assertEqual(key.read_bytes(), b"their key")
            self.assertEqual([n.split(":")[0] for n in theirs.notes], ["totem.keyfile"])

    def test_options_read_it_with_the_cib(self):
        cib = SAVED.parent / "cib" / "three-nodes.xml"
        if not shutil.which("crm_verify"):
            self.skipTest("it needs crm_verify")
        chosen = options.parse(["--cib", str(cib), "--corosync", str(THREE), "link-cut"], {},
                               scenarios.ALL, scenarios.DEFAULT, 7)
        self.assertEqual(chosen.corosync_config.names, ["alpha", "bravo", "charlie"])
        for argv, environ, words in (
                (["--corosync", str(THREE), "--nodes", "4"], {}, "--nodes 4 disagrees"),
                (["--corosync", str(THREE)], {"LAB_TOKEN_MS": "500"}, "the token is theirs"),
                (["--cib", str(SAVED.parent / "cib" / "two-nodes-delay.xml"), "--corosync",
                  str(THREE)], {}, "name different nodes"),
                (["link-cut"], {}, "2 corosync links")):
            with self.subTest(words), self.assertRaises(options.Refused) as raised:
                options.parse(argv, environ, scenarios.ALL, scenarios.DEFAULT, 7)
            self.assertIn(words, str(raised.exception))


if __name__ == "__main__":
    unittest.main()


class HostConfiguration(unittest.TestCase):
    """The launcher's cleanup check compares the host's /etc/corosync before
    and after: any file made, changed or removed there is named."""

    def test_a_change_below_it_is_seen(self):
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch)
            (root / "qnetd").mkdir()
            (root / "corosync.conf").write_text("totem {}\n")
            before = launch.config_snapshot(root)
            self.assertEqual(launch.config_snapshot(root), before)
            (root / "qnetd" / "nssdb").mkdir()
            (root / "corosync.conf").write_text("totem { token: 1 }\n")
            changed = {path for path, *_ in set(launch.config_snapshot(root)) ^ set(before)}
            # (qnetd's own time changes with what is made in it.)
            self.assertEqual(changed, {str(root / "qnetd"), str(root / "qnetd" / "nssdb"),
                                       str(root / "corosync.conf")})
