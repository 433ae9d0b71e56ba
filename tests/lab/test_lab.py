"""The fencing lab's pure parts, without namespaces or a cluster: its
options, the power strip's reading of the trace, the cluster's state from
saved crm_mon XML, the data audit, the timeline's log times and the choice
of victims."""

import dataclasses
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import types
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from fencinglab import (audits, cib, cluster, data, failover, logs, options, pacemaker, page,
                        patterns, publish, report, text,
                        scenarios, timeline)
from fencinglab import lab as lab_module
from fencinglab.device import Judged
from fencinglab.node import PowerEvent
from fencinglab.power import Message, Switch, TraceReader
from fencinglab.scenario import Checks, Record

DATA = Path(__file__).resolve().parent / "data"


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
        ]
        for argv, environ, text in cases:
            with self.subTest(argv=argv, environ=environ):
                with self.assertRaises(options.Refused) as refused:
                    self.parse(argv, environ)
                self.assertTrue(str(refused.exception).startswith(text), str(refused.exception))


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
                wrong = os.path.join(directory, "wrong.xml")
                Path(wrong).write_text((CIB / "three-nodes.xml").read_text().replace(
                    'first="vip" then="web"', 'first="vip" then="nothere"'))
                disabled = os.path.join(directory, "disabled.xml")
                Path(disabled).write_text((CIB / "two-nodes-delay.xml").read_text().replace(
                    'name="stonith-enabled" value="true"', 'name="stonith-enabled" value="false"'))
                maybe = os.path.join(directory, "maybe.xml")
                Path(maybe).write_text((CIB / "two-nodes-delay.xml").read_text().replace(
                    'name="stonith-enabled" value="true"', 'name="stonith-enabled" value="maybe"'))
                # The validator quotes what it finds: a password of theirs
                # where an id belongs, which it must never show.
                quoting = os.path.join(directory, "quoting.xml")
                Path(quoting).write_text((CIB / "three-nodes.xml").read_text().replace(
                    'first="vip" then="web"', 'first="vip" then="Tr0ub4dor-pdu"'))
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


def read(lines):
    reader = TraceReader()
    messages = [m for m in (reader.feed(line) for line in lines) if m]
    return [m.switch for m in messages if m.switch]


AGENT_REBOOT = ["Link established...", "---> 'REGISTER:'", "---> 'PASSWORD:'",
                "---> 'OFF:node2", "'", "---> 'ON:node2", "'", "Link closed"]


CIB = Path(__file__).resolve().parent / "cib"


# Pacemaker's own reading, asked of its tools, as the lab asks it.
READER = pacemaker.Reader()
EMPTY = pacemaker.empty_cib()


def convert(text, device_paths=lambda n: ("s", "p"), no_fencing=False, properties=()):
    return cib.convert(text, device_paths, READER, EMPTY, no_fencing, properties)


def their(name, text=None):
    return convert(text if text is not None else (CIB / f"{name}.xml").read_text(),
                   lambda n: (f"/tmp/lab/sockets/device-{n}.socket",
                              f"/tmp/lab/device-{n}.password"))


class Conversion(unittest.TestCase):
    """A configuration of theirs in, the lab's out (held to the saved one),
    and what was dropped."""

    def test_the_saved_configurations(self):
        cases = {
            "two-nodes-delay": (["web1", "web2"], [
                "device fence-ipmi (fence_ipmilan): the lab's device stands in; kept "
                "pcmk_delay_base, pcmk_host_map, pcmk_off_retries; dropped ip, username, "
                "password, lanplus",
                "device fence-ipmi: outlets wired as its host map says (10.0.0.11 to web1, "
                "10.0.0.12 to web2): the lab cannot know what an outlet not named after a node "
                "powers",
                "site (ocf:heartbeat:apache): the lab's writer stands in; dropped configfile",
                "kept as set: stonith-enabled=true, no-quorum-policy=stop",
                "dc-deadtime: not set; the lab sets 2s, so that a node's start does not wait "
                "20 s for its DC"], {"site": cib.Rules()}, {}),
            "three-nodes": (["alpha", "bravo", "charlie"], [
                "device pdu (fence_apc_snmp): the lab's device stands in; kept pcmk_host_map; "
                "dropped ip, username, password",
                "device pdu: outlets wired as its host map says (4 to alpha, 5 to bravo, 6 to "
                "charlie): the lab cannot know what an outlet not named after a node powers",
                "db-fs (ocf:heartbeat:Filesystem): the lab's writer stands in; dropped device, "
                "directory, fstype",
                "db (ocf:heartbeat:pgsql): the lab's writer stands in; dropped pgdata",
                "vip (ocf:heartbeat:IPaddr2): the lab's writer stands in; dropped ip, "
                "cidr_netmask",
                "alerts (their scripts run on their hosts): left out",
                "kept as set: stonith-enabled=true, stonith-timeout=90s",
                "dc-deadtime: not set; the lab sets 2s, so that a node's start does not wait "
                "20 s for its DC"],
                dict.fromkeys(("db-fs", "db", "vip", "web"), cib.Rules()), {}),
            "promotable": (["pg-a", "pg-b", "pg-c"], [
                "device fence-kvm (fence_xvm): the lab's device stands in; kept "
                "pcmk_host_check, pcmk_host_list; dropped key_file",
                "pgsql (ocf:heartbeat:pgsqlms): the lab's writer stands in; dropped bindir, "
                "pgdata",
                "ping (ocf:pacemaker:ping): the lab's writer stands in; dropped host_list",
                "kept as set: stonith-enabled=true",
                "dc-deadtime: not set; the lab sets 2s, so that a node's start does not wait "
                "20 s for its DC"],
                {"pgsql": cib.Rules(3, 1, 1, "pgsql-clone"), "ping": cib.Rules(3, 1, None,
                                                                               "ping-clone")}, {}),
            "two-levels": (["node-a", "node-b", "node-c"], [
                "device ipmi-a (fence_ipmilan): the lab's device stands in; kept pcmk_host_list; "
                "dropped ip, passwd",
                "device ipmi-b (fence_ipmilan): the lab's device stands in; kept pcmk_host_list; "
                "dropped ip, passwd_script",
                "device ipmi-c (fence_ipmilan): the lab's device stands in; kept pcmk_host_list; "
                "dropped ip",
                "device switch (fence_cisco_ucs): the lab's device stands in; kept "
                "pcmk_host_map, pcmk_off_timeout; dropped ip",
                "device switch: outlets wired as its host map says (Gi1/0/1 to node-a, Gi1/0/2 "
                "to node-b, Gi1/0/3 to node-c): the lab cannot know what an outlet not named "
                "after a node powers",
                "kept as set: stonith-enabled=true, priority-fencing-delay=5s",
                "dc-deadtime: not set; the lab sets 2s, so that a node's start does not wait "
                "20 s for its DC"], {"app": cib.Rules()}, {}),
            "dual-supply": (["store1", "store2", "store3"], [
                "device psu1 (fence_apc): the lab's device stands in; kept pcmk_host_map; "
                "dropped ip, login, passwd",
                "device psu1: outlets wired as its host map says (1 to store1, 2 to store2, 3 to "
                "store3): the lab cannot know what an outlet not named after a node powers",
                "device psu2 (fence_apc): the lab's device stands in; kept pcmk_host_map; "
                "dropped ip, login, passwd",
                "device psu2: outlets wired as its host map says (1 to store1, 2 to store2, 3 to "
                "store3): the lab cannot know what an outlet not named after a node powers",
                "nfsd (ocf:heartbeat:nfsserver): the lab's writer stands in; dropped "
                "nfs_shared_infodir",
                "export (ocf:heartbeat:exportfs): the lab's writer stands in; dropped directory, "
                "clientspec, fsid",
                "kept as set: stonith-enabled=true",
                "dc-deadtime: not set; the lab sets 2s, so that a node's start does not wait "
                "20 s for its DC"],
                {"nfsd": cib.Rules(3, 1, None, "nfsd-clone"), "export": cib.Rules()},
                {n: [("psu1", "psu2")] for n in ("store1", "store2", "store3")}),
        }
        for name, (names, notes, rules, feeds) in cases.items():
            with self.subTest(name):
                text = (CIB / f"{name}.xml").read_text()
                converted = their(name)
                self.assertEqual((converted.names, converted.notes, converted.rules,
                                  converted.feeds), (names, notes, rules, feeds))
                self.assertEqual(converted.xml + "\n", (CIB / "lab" / f"{name}.xml").read_text())
                root = ElementTree.fromstring(converted.xml)
                for primitive in root.iter("primitive"):
                    agent = (primitive.get("class"), primitive.get("provider"),
                             primitive.get("type"))
                    self.assertIn(agent, [("stonith", None, "fence_sockdev"), cib.WRITER])
                # Every constraint and level, as it was.
                before = ElementTree.fromstring(text)
                for tag in ("constraints", "fencing-topology", "rsc_defaults", "op_defaults"):
                    self.assertEqual([c.attrib for e in before.iter(tag) for c in e],
                                     [c.attrib for e in root.iter(tag) for c in e], tag)
                secrets = cib.secrets_of(text)
                for secret in secrets:
                    self.assertNotIn(secret, converted.xml)
                    self.assertNotIn(secret, "\n".join(converted.notes))
                self.assertIsNone(root.find("status"))
        self.assertEqual(their("two-levels").devices[3],
                         cib.Strip("switch", 4, "/tmp/lab/sockets/device-4.socket",
                                        "/tmp/lab/device-4.password",
                                        ("node-a", "node-b", "node-c"),
                                        (("node-a", "Gi1/0/1"), ("node-b", "Gi1/0/2"),
                                         ("node-c", "Gi1/0/3"))))
        self.assertIn("Tr0ub4dor-pdu", their("three-nodes").secrets)

    def test_their_host_map_and_actions_as_written(self):
        # Each: the map and the settings, then (node, plug) and the nodes
        # each outlet powers, and the notes on the device past the first.
        rotated = ("ant:bee;bee:cat;cat:ant", "")
        cases = [
            ("named after nodes, rotated", rotated,
             {"ant": "bee", "bee": "cat", "cat": "ant"}, {"bee": ("bee",), "cat": ("cat",),
                                                          "ant": ("ant",)},
             ["fencing ant switches outlet bee, named after another node: the lab wires it "
              "to bee", "fencing bee switches outlet cat, named after another node: the lab "
              "wires it to cat", "fencing cat switches outlet ant, named after another node: "
              "the lab wires it to ant"]),
            ("two nodes on one outlet, the third on none", ("ant=1, bee=1", ""),
             {"ant": "1", "bee": "1", "cat": "cat"}, {"1": ("ant", "bee")},
             ["outlets wired as its host map says (1 to ant and bee): the lab cannot know what "
              "an outlet not named after a node powers",
              "the host map puts ant, bee on one outlet (1): fencing one cuts them all"]),
        ]
        for what, (host_map, _), plugs, wired, notes in cases:
            with self.subTest(what):
                converted = their("", (CIB / "rotated-map.xml").read_text().replace(
                    rotated[0], host_map))
                strip = converted.devices[0]
                self.assertEqual({n: strip.plug_of(n) for n in converted.names}, plugs)
                self.assertEqual({p: strip.wired(p, converted.names) for p in strip.outlets()},
                                 wired)
                self.assertEqual([n[len("device pdu: "):] for n in converted.notes
                                  if n.startswith("device pdu: ")], notes)
                self.assertIn(f'name="pcmk_host_map" value="{host_map}"', converted.xml)
                self.assertEqual("no fence device names cat: the cluster cannot fence it" in
                                 converted.notes, len(plugs) > len(strip.hosts))
        # The settings that change what the agent is asked to do: kept
        # where its agent can do it, named where it cannot.
        text = (CIB / "reboot-on.xml").read_text().replace(
            '<nvpair id="pdu-reboot" name="pcmk_reboot_action" value="on"/>',
            '<nvpair id="pdu-reboot" name="pcmk_reboot_action" value="on"/>'
            '<nvpair id="pdu-off" name="pcmk_off_action" value="cycle"/>'
            '<nvpair id="pdu-monitor-action" name="pcmk_monitor_action" value="status"/>'
            '<nvpair id="pdu-argument" name="pcmk_host_argument" value="ipport"/>')
        converted = their("", text)
        self.assertIn('name="pcmk_reboot_action" value="on"', converted.xml)
        for name in ("pcmk_off_action", "pcmk_monitor_action", "pcmk_host_argument"):
            self.assertNotIn(name, converted.xml)
        self.assertEqual(converted.notes[0],
                         "device pdu (fence_apc_snmp): the lab's device stands in; kept "
                         "pcmk_host_list, pcmk_reboot_action; dropped ip; pcmk_host_argument=ipport "
                         "not kept: it names a parameter of their agent, and the lab's takes the "
                         "target as plug; pcmk_monitor_action=status not kept: the lab's agent "
                         "has no status action, and answers monitor with monitor (how the device "
                         "is watched, not whom it fences); pcmk_off_action=cycle not kept: the "
                         "lab's agent has no such action")

    def test_what_has_no_stand_in(self):
        text = (CIB / "two-nodes-delay.xml").read_text().replace(
            "  </resources>\n  <constraints/>",
            "    <bundle id='box'><docker image='web:1'/></bundle>\n"
            "    <primitive id='edge' class='ocf' provider='pacemaker' type='remote'/>\n"
            "  </resources>\n  <constraints>"
            "<rsc_colocation id='with-box' rsc='site' with-rsc='box' score='INFINITY'/>"
            "<rsc_location id='site-prefers' rsc='site' node='web1' score='50'/>"
            "</constraints>").replace(
            "<node id=\"2\" uname=\"web2\"/>",
            "<node id=\"2\" uname=\"web2\"/><node id=\"9\" uname=\"quorum\" type=\"ping\"/>")
        converted = their("", text)
        self.assertEqual(converted.notes[:4], [
            "node quorum: a ping node has no stand-in; left out",
            "bundle box: a container has no stand-in; left out",
            "remote node edge: has no stand-in; left out",
            "device fence-ipmi (fence_ipmilan): the lab's device stands in; kept "
            "pcmk_delay_base, pcmk_host_map, pcmk_off_retries; dropped ip, username, password, "
            "lanplus"])
        self.assertIn("constraint with-box: on what was left out; left out", converted.notes)
        root = ElementTree.fromstring(converted.xml)
        self.assertEqual([c.get("id") for c in root.find("constraints")], ["site-prefers"])
        self.assertEqual(converted.names, ["web1", "web2"])

    def test_refused(self):
        two = (CIB / "two-nodes-delay.xml").read_text()
        cases = [
            ("<cib", "it is not XML"),
            ("<!DOCTYPE cib [<!ENTITY x 'y'>]><cib/>", "it holds a document type declaration"),
            ("<status/>", "it holds no cluster configuration (its root is <status>)"),
            ("<cib/>", "its cib holds no configuration element"),
            (two.replace('class="stonith"', 'class="ocf" provider="heartbeat"'),
             "it names no fencing device"),
            (two.replace('uname="web2"', 'uname="web 2"'),
             "node name 'web 2' is no host name the lab can give a node"),
            (two.replace('uname="web2"', 'uname="web1"'), "node web1 is named twice"),
            (two.replace('<node id="1" uname="web1"/>', "").replace(
                '<node id="2" uname="web2"/>', ""), "it names 0 cluster nodes"),
            (re.sub(r"<primitive id=\"site\".*?</primitive>", "", two, flags=re.S),
             "it runs no resource but fencing"),
        ]
        for text, why in cases:
            with self.subTest(why):
                with self.assertRaises(cib.Unusable) as refused:
                    their("", text)
                self.assertTrue(str(refused.exception).startswith(why), str(refused.exception))

    def test_ids_corosync_cannot_take_are_numbered(self):
        text = (CIB / "two-nodes-delay.xml").read_text().replace('id="2"', 'id="node-two"')
        converted = their("", text)
        self.assertEqual(converted.node_ids, [1, 2])
        self.assertIn("node ids: not all whole numbers that corosync takes; numbered 1 to 2 in "
                      "their order", converted.notes)
        self.assertEqual(their("promotable").node_ids, [101, 102, 103])

    def test_no_fencing_and_a_cib_document(self):
        converted = convert((CIB / "two-nodes-delay.xml").read_text(), no_fencing=True)
        self.assertIn('name="stonith-enabled" value="false"', converted.xml)
        empty = ("<cib validate-with='pacemaker-3.9' epoch='0' num_updates='0' admin_epoch='0'>"
                 "<configuration/><status/></cib>")
        whole = ElementTree.fromstring(cib.document(empty, their("promotable")))
        self.assertEqual([c.tag for c in whole], ["configuration", "status"])
        self.assertEqual(whole.find("configuration/nodes/node").get("uname"), "pg-a")


class TheirSettings(unittest.TestCase):
    """What holds of their settings is Pacemaker's to say: each way of
    setting one, and what the lab then does."""

    HOSTILE = (CIB / "hostile.xml").read_text()

    def with_sets(self, sets):
        """hostile.xml with its crm_config's sets replaced."""
        return re.sub(r"<crm_config>.*</crm_config>", f"<crm_config>{sets}</crm_config>",
                      self.HOSTILE, flags=re.S)

    def test_options_are_read_as_pacemaker_reads_them(self):
        def block(ident, pairs, score=None, rule=None):
            head = f"<cluster_property_set id='{ident}'" + (f" score='{score}'>" if score else ">")
            if rule is not None:
                head += (f"<rule id='{ident}-r' score='INFINITY'><date_expression "
                         f"id='{ident}-d' operation='lt' end='{rule}'/></rule>")
            return head + "".join(f"<nvpair id='{ident}-{n}' name='{n}' value='{v}'/>"
                                  for n, v in pairs.items()) + "</cluster_property_set>"
        on, off = {"stonith-enabled": "true"}, {"stonith-enabled": "false"}
        cases = [
            # (their sets, fencing enabled, dc-deadtime as it then holds)
            ("the higher score of two sets", block("a", on, 1) + block("b", off, 100), False,
             "2s"),
            ("a rule that does not hold", block("a", on) + block("b", off, 100, "2001-01-01"),
             True, "2s"),
            ("a rule that holds", block("a", on) + block("b", off, 100, "2999-01-01"), False,
             "2s"),
            ("cib-bootstrap-options first, whatever the scores",
             block("cib-bootstrap-options", on) + block("b", off, 1000), True, "2s"),
            ("theirs kept where a set of theirs holds",
             block("a", {**on, "dc-deadtime": "30s"}, 5), True, "30s"),
        ]
        for what, sets, enabled, deadtime in cases:
            with self.subTest(what):
                converted = convert(self.with_sets(sets))
                self.assertEqual(converted.stonith_enabled, enabled)
                self.assertEqual(converted.options["dc-deadtime"], deadtime)
                self.assertEqual(converted.options, READER.options(cib.document(EMPTY, converted)))
                # --unsafe no-fencing holds over every set of theirs.
                self.assertFalse(convert(self.with_sets(sets), no_fencing=True).stonith_enabled)
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "scored.xml")
            Path(path).write_text(self.with_sets(cases[0][1]))
            with self.assertRaises(options.Refused) as refused:
                options.their_configuration(path, "")
            self.assertIn("sets stonith-enabled=false (as Pacemaker reads it)",
                          str(refused.exception))
        # The lab's own: its one set is what Pacemaker reads.
        for profile in cluster.PROFILES.values():
            own = lab_module.own_configuration(["node1", "node2"], "", False, profile)
            self.assertEqual(own.options, READER.options(cib.document(EMPTY, own)))

    def test_clone_meta_attributes_as_pacemaker_reads_them(self):
        # Two scored sets of the clone's own, and rsc_defaults beneath them.
        self.assertEqual(convert(self.HOSTILE).rules["web"], cib.Rules(2, 1, None, "web-clone"))
        doubled = self.HOSTILE.replace('name="clone-node-max" value="1"',
                                       'name="clone-node-max" value="2"')
        self.assertEqual(convert(doubled).rules["web"], cib.Rules(2, 2, None, "web-clone"))

    def test_a_secret_in_every_place_is_dropped_and_held(self):
        converted = convert(self.HOSTILE)
        planted = re.findall(r'value="((?:Leaked|ShortName)Secret-[^"]+)"', self.HOSTILE)
        self.assertEqual(len(planted), 7)
        for secret in planted:
            self.assertIn(secret, converted.secrets)
            self.assertNotIn(secret, converted.xml)
            self.assertNotIn(secret, "\n".join(converted.notes))
        # What the cluster's logs hold anyway is no secret: the audit would
        # fail on it.
        self.assertNotIn("static-list", converted.secrets)
        self.assertNotIn("br db1.example.com lab-br", converted.secrets)

    def test_deep_nesting_is_refused_in_a_line(self):
        deep = "<cib><configuration>" + "<a>" * 50000 + "</a>" * 50000 + "</configuration></cib>"
        with self.assertRaises(cib.Unusable) as refused:
            convert(deep)
        self.assertEqual(str(refused.exception),
                         f"it nests elements more than {cib.MOST_DEPTH} deep, which no cluster "
                         "writes")

    def test_text_of_theirs_is_printed_escaped(self):
        self.assertEqual(text.shown("x\n    ok      21 passed\r\x1b[31m\\\x85"),
                         "x\\n    ok      21 passed\\r\\x1b[31m\\\\\\x85")
        note = next(n for n in convert(self.HOSTILE).notes if n.startswith("db "))
        self.assertIn("\n", note)
        self.assertNotIn("\n", text.shown(note))


class FakeNode:
    def __init__(self):
        self.asked = []

    def switch(self, kind, asked_ns, done, delay_s=0):
        self.asked.append(kind)
        done.set()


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


class State(unittest.TestCase):
    def test_after_fencing(self):
        state = cluster.parse_state((DATA / "crm_mon_after_fencing.xml").read_text())
        self.assertEqual((state.dc, state.quorate), ("node2", True))
        self.assertEqual(state.online(), ["node1", "node2", "node3"])
        self.assertEqual(state.runs_on("lease"), ["node3"])
        self.assertEqual(state.runs_on("device"), ["node2"])
        self.assertEqual([(e.target, e.action, e.status, e.delegate) for e in state.fencing],
                         [("node1", "reboot", "success", "node3")])

    def test_a_booting_node_knows_no_dc(self):
        state = cluster.parse_state((DATA / "crm_mon_booting_node.xml").read_text())
        self.assertIsNone(state.dc)
        self.assertFalse(state.quorate)
        self.assertTrue(state.nodes["node2"].unclean)
        self.assertEqual(state.runs_on("lease"), [])
        # Online, pending, not yet expected up: its join is not complete.
        self.assertEqual(state.online(), ["node1", "node2", "node3"])
        self.assertEqual(state.joined(), ["node2", "node3"])

    def test_online_and_expected_up_is_joined(self):
        for pending, expected_up, joined in ((False, True, True), (True, True, False),
                                             (False, False, False)):
            node = cluster.NodeState(online=True, pending=pending, expected_up=expected_up)
            self.assertEqual(node.joined, joined, (pending, expected_up))
        self.assertFalse(cluster.NodeState(expected_up=True).joined)

    def test_a_failed_start(self):
        state = cluster.parse_state((DATA / "crm_mon_failed_start.xml").read_text())
        self.assertEqual(state.runs_on("elsewhere"), ["node1"])
        self.assertEqual(state.runs_on("wrong"), [])
        self.assertEqual(state.failed("wrong", "start"), ["node1"])
        self.assertEqual(state.failed("wrong", "monitor"), [])
        self.assertEqual(state.failed("elsewhere", "start"), [])
        self.assertEqual(state.started_on("elsewhere"), ["node1"])
        self.assertEqual(state.started_on("wrong"), [])
        # A start still going on is active, and not yet started.
        starting = cluster.parse_state((DATA / "crm_mon_failed_start.xml").read_text().replace(
            '<resource id="elsewhere" resource_agent="stonith:fence_sockdev" role="Started"',
            '<resource id="elsewhere" resource_agent="stonith:fence_sockdev" role="Starting"'))
        self.assertEqual((starting.runs_on("elsewhere"), starting.started_on("elsewhere")),
                         (["node1"], []))
        # At bring-up, a failed start ends the run with its cause.
        self.assertEqual(cluster.start_trouble(state, {"elsewhere": "x", "wrong": "the device"}),
                         "the device's start failed on node1")
        self.assertIsNone(cluster.start_trouble(state, {"elsewhere": "x", "lease": "the lease"}))

    def test_fencing_since_the_failure(self):
        old = cluster.FenceEvent("node1", "reboot", "success", "node3", "2026-12-18 20:32:20Z")
        new = cluster.FenceEvent("node2", "reboot", "success", "node3", "2026-12-18 20:33:20Z")
        self.assertEqual(new.completed_ns() - old.completed_ns(), 60 * 10**9)
        self.assertIsNone(cluster.FenceEvent("n", "off", "failed", "", "").completed_ns())
        # A view from before the failure that lacked the older operation
        # (its node was down) does not make it new.
        record = Record("kill", ["node2"], "node1", "node3", [])
        record.start_wall_ns = new.completed_ns() - 5 * 10**9
        self.assertEqual(record.new_fencing([old, new]), [new])
        record.fencing_before = {new}
        self.assertEqual(record.new_fencing([old, new]), [])

    def test_not_a_state(self):
        for text in ("", "<html/>", "Cluster Summary:"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                cluster.parse_state(text)

    def test_configuration(self):
        default = cluster.Membership(1000)
        self.assertIn("two_node: 1", cluster.corosync_conf(["a", "b"], default))
        three = cluster.corosync_conf(["a", "b", "c"], default)
        self.assertNotIn("two_node", three)
        self.assertNotIn("token_coefficient", three)
        # (token, nodes, coefficient, consensus) -> the real token, the floor
        cases = [((1000, 3, 650, None), (1650, 1650 + 1980)),
                 ((1000, 2, 650, None), (1000, 2200)),
                 ((1000, 5, 0, None), (1000, 2200)),
                 ((500, 32, 0, None), (500, 1100)),
                 ((1000, 3, 650, 3000), (1650, 4650))]
        for (token, nodes, coefficient, consensus), expected in cases:
            membership = cluster.Membership(token, coefficient, consensus)
            with self.subTest(membership=membership, nodes=nodes):
                self.assertEqual((membership.real_token_ms(nodes), membership.floor_ms(nodes)),
                                 expected)
        fast = cluster.PROFILES["fast"]
        conf = cluster.corosync_conf(["a", "b", "c"], cluster.Membership(300, fast.coefficient_ms,
                                                                         900))
        self.assertIn("    token: 300\n    token_coefficient: 0\n    consensus: 900\n", conf)

    def test_profiles(self):
        fast = cluster.PROFILES["fast"].properties
        own = lab_module.own_configuration(["node1", "node2"], "", False, cluster.PROFILES["fast"])
        self.assertEqual(own.options["transition-delay"], "250ms")
        self.assertNotIn("transition-delay",
                         lab_module.own_configuration(["node1", "node2"], "").options)
        # Theirs: set where they set nothing, theirs kept where they do.
        text = (CIB / "three-nodes.xml").read_text()
        converted = convert(text, properties=fast)
        self.assertEqual(converted.options["transition-delay"], "250ms")
        self.assertIn("transition-delay: not set; the profile sets 250ms", converted.notes)
        theirs = text.replace('<nvpair id="cib-bootstrap-options-stonith-enabled"',
                              '<nvpair id="opt-td" name="transition-delay" value="2s"/>'
                              '<nvpair id="cib-bootstrap-options-stonith-enabled"', 1)
        self.assertNotEqual(theirs, text)
        kept = convert(theirs, properties=fast)
        self.assertEqual(kept.options["transition-delay"], "2s")
        self.assertIn("transition-delay: 2s, theirs, kept over the profile's 250ms", kept.notes)


MS = 1_000_000


def writes(node, first_ms, last_ms, epoch=None, period_ms=50, resource="lease",
           promoted_ms=None):
    """A writer's records from first_ms to last_ms; promoted from
    promoted_ms on, when given."""
    epoch = first_ms * MS if epoch is None else epoch
    found = []
    for n, ms in enumerate(range(first_ms, last_ms + 1, period_ms)):
        promoted = promoted_ms is not None and ms >= promoted_ms
        found.append(data.Write(node, ms * MS, n, epoch, resource,
                                "promoted" if promoted else "started",
                                promoted_ms * MS if promoted else epoch))
    return found


def record_text(*writers):
    lines = sorted((w for each in writers for w in each), key=lambda w: w.mono_ns)
    # A clone's instance number, as the cluster names it, is not part of
    # the resource's name.
    return "".join(f"{w.node} {w.mono_ns} {w.seq} {w.epoch} {w.resource}"
                   f"{':1' if w.resource.startswith('clone') else ''} {w.role} {w.since}\n"
                   for w in lines)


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


def evidence(**changes):
    """A run of kill in which node2, holding the lease, failed at 1 s, was
    powered off at 3 s and confirmed fenced 10 ms later, and node1 took
    over: everything an audit passes on. `changes` break one thing."""
    own = {"node2": writes("node2", 0, 2950), "node1": writes("node1", 3100, 6000)}
    fenced = cluster.FenceEvent("node2", "reboot", "success", "node1", "2026-12-18 20:33:04Z",
                                "node1")
    state = cluster.parse_state((DATA / "crm_mon_after_fencing.xml").read_text())
    state.nodes = {n: cluster.NodeState(online=True) for n in ("node1", "node2", "node3")}
    state.resources = state.started = {"lease": ["node1"]}
    fields = dict(
        start_mono_ns=1000 * MS, start_wall_ns=10**18, victims=["node2"], isolated=[],
        survivor="node1", names=["node1", "node2", "node3"], lease_on_victim=True, writes=own,
        ledger=None, offs=[data.Off("node2", 2990 * MS, 3000 * MS, 10**18 + 2000 * MS, 8000 * MS)],
        switches=[("off", "node2"), ("on", "node2")], gone=["node2"], power_failures=[],
        histories={n: [fenced] for n in ("node1", "node2", "node3")}, new_fencing=[fenced],
        confirmed_wall_ns={"node2": 10**18 + 2010 * MS}, state=state, device_errors="",
        initiated=[(10**18 + 2050 * MS, "node3", "start", "lease", "node1")],
        started_at_failure={"lease": ["node2"]}, judged_mono_ns=6000 * MS)
    fields.update(changes)
    if fields["ledger"] is None:
        fields["ledger"] = data.ledger_of(sorted((w for each in fields["writes"].values()
                                                  for w in each), key=lambda w: w.mono_ns))
    return audits.Evidence(**fields)


def supplies(*order):
    """The messages of two supplies, psu1 and psu2, for node2: (device,
    kind) in the order given."""
    return [Judged(n, n * MS, n * MS, f"{kind.upper()}:2", Switch(kind, "2"),
                   device=device, nodes=("node2",)) for n, (device, kind) in enumerate(order)]


def stamp(wall_ns):
    """A log line's time, as corosync and Pacemaker write it (local time)."""
    return time.strftime("%b %e %H:%M:%S", time.localtime(wall_ns // 10**9)) + ".000"


def their_evidence(**changes):
    """The same run on a configuration of theirs: their primitive db moved
    from node2 to node1, and node2 has two supplies, psu1 and psu2."""
    state = cluster.parse_state((DATA / "crm_mon_after_fencing.xml").read_text())
    state.nodes = {n: cluster.NodeState(online=True) for n in ("node1", "node2", "node3")}
    state.resources = state.started = {"db": ["node1"], "psu1": ["node3"], "psu2": ["node3"]}
    fields = dict(
        theirs=True, rules={"db": cib.Rules()}, settled=True, state=state, lease_on_victim=False,
        played=["db"], started_at_failure={"db": ["node2"]},
        writes={"node2": writes("node2", 0, 2950, resource="db"),
                "node1": writes("node1", 3100, 6000, resource="db")},
        scores={("db", "node1"): "0", ("db", "node2"): "0", ("db", "node3"): "-INFINITY"},
        feeds={"node2": [("psu1", "psu2")]},
        initiated=[(10**18 + 2050 * MS, "node3", "start", "db", "node1")],
        messages=supplies(("psu1", "off"), ("psu2", "off"), ("psu1", "on"), ("psu2", "on")))
    fields.update(changes)
    return evidence(**fields)


class Audits(unittest.TestCase):
    """Every audit passes on the evidence of a good run, and fails on each
    fault of the evidence it judges, saying so."""

    def test_a_good_run_passes_every_audit(self):
        # Back (its power on at 8 s) before the scheduler placed the lease,
        # node2 was given it again.
        again = evidence(writes={"node2": writes("node2", 0, 2950) + writes("node2", 8100, 9000)},
                         initiated=[(10**18 + 7050 * MS, "node3", "start", "lease", "node2")],
                         judged_mono_ns=9000 * MS)
        again.state.resources = again.state.started = {"lease": ["node2"]}
        for audit in audits.ALL:
            for what, found in (("own", evidence()), ("theirs", their_evidence()),
                                ("again", again)):
                with self.subTest(f"{type(audit).__name__}, {what}"):
                    if audit.applies(found):
                        ok, text = audit.check(found)
                        self.assertTrue(ok, text)
        self.assertTrue(audits.WhereAllowed().applies(their_evidence()))
        self.assertFalse(audits.WhereAllowed().applies(evidence()))
        # A holding that ended in a stop is not running, however recent.
        stopped = writes("node3", 0, 5990, resource="db")
        stopped[-1] = data.Write("node3", 5990 * MS, len(stopped), 0, "db", "stopped", 0)
        found = their_evidence(writes={**their_evidence().writes, "node3": stopped})
        self.assertTrue(audits.WhereAllowed().check(found)[0])
        ok, text = audits.FencedInOrder().check(their_evidence())
        self.assertEqual(text, "order: node2: confirmed 10 ms after its last process was gone, "
                               "node1's first write of db 150 ms after node2's last")
        # Fenced through another level: its supplies never switched.
        ok, text = audits.SuppliesOffTogether().check(their_evidence(messages=[]))
        self.assertEqual((ok, text), (True, "every fencing switched all of a node's supplies off "
                                            "before any on (no node was fenced through several)"))
        ok, text = audits.FencedInOrder().check(evidence())
        self.assertEqual(text, "order: node2: confirmed 10 ms after its last process was gone, "
                               "node1's first write 150 ms after node2's last")
        self.assertEqual(audits.FencedInOrder().check(again),
                         (True, "order: node2: confirmed 10 ms after its last process was gone, "
                                "node2's own first write 5150 ms after its last"))
        # A stamp of the coarse clock that trails the host's by less than
        # it may.
        ok, text = audits.FencedInOrder().check(evidence(
            confirmed_wall_ns={"node2": 10**18 + 1996 * MS}, stamp_error_ns=9 * MS))
        self.assertEqual((ok, text), (True, "order: node2: confirmed 4 ms BEFORE its last process "
                                            "was gone (the logs' stamps may read up to 9 ms "
                                            "early), node1's first write 150 ms after node2's "
                                            "last"))

    def test_a_node_lost_uncleanly_fenced_or_back(self):
        killed = [(2000 * MS, "node2", "SIGKILL to corosync", True)]
        self.assertEqual(audits.LostFencedOrBack().check(evidence(struck=killed)),
                         (True, "every node lost uncleanly is fenced or rejoins (node2 fenced)"))
        back = cluster.State(nodes={"node3": cluster.NodeState(True, expected_up=True)})
        found = evidence(struck=[(2000 * MS, "node3", "frozen", True)], state=back)
        self.assertEqual(audits.LostFencedOrBack().check(found),
                         (True, "every node lost uncleanly is fenced or rejoins (node3 rejoined)"))
        # A link cut leaves the stack running: nothing to judge.
        found = evidence(struck=[(2000 * MS, "node3", "its link cut", False)])
        self.assertEqual(audits.LostFencedOrBack().check(found),
                         (True, "every node lost uncleanly is fenced or rejoins (no node was)"))

    def test_the_schedulers_reason_to_fence(self):
        line = ("Dec 19 15:56:39.503 node4 pacemaker-schedulerd[28] (log_list_item@output_log.c"
                ":204) \tnotice: Actions: Fence (reboot) node2 'lease is thought to be active "
                "there'")
        self.assertEqual(patterns.PCMK_FENCE_REASON.search(line).groups(),
                         ("reboot", "node2", "lease is thought to be active there"))
        # The DC's decisions, on a peer and on itself.
        for line, groups in (
                ("Jan 01 21:40:51.434 node3 pacemaker-controld  [38] (execute_rsc_action@"
                 "controld_te_actions.c:388) \tnotice: Initiating start operation lease_start_0 "
                 "on node2 | action 9", ("start", "lease", "node2")),
                ("Jan 01 21:40:57.138 node3 pacemaker-controld  [38] (execute_rsc_action@"
                 "controld_te_actions.c:388) \tnotice: Initiating promote operation "
                 "my_db:1_promote_0 locally on node3 | action 6", ("promote", "my_db:1", "node3"))):
            self.assertEqual(patterns.PCMK_INITIATING.search(line).groups(), groups)

    def test_both_lost_power(self):
        # A race without a delay: node1's fencer took node2's power, and
        # node2's OFF of node1, sent before, was served next. No history
        # survives, and nobody confirmed node1's fencing, or could act on it.
        names = ["node1", "node2"]
        offs = [data.Off("node2", 2990 * MS, 3000 * MS, 10**18 + 2000 * MS, 8000 * MS),
                data.Off("node1", 3010 * MS, 3020 * MS, 10**18 + 2020 * MS, 8000 * MS)]
        both = dict(names=names, victims=names, gone=names, offs=offs, new_fencing=[],
                    histories={n: [] for n in names}, asked_for=[("node2", "node1"),
                                                                  ("node1", "node2")],
                    switches=[("off", "node2"), ("off", "node1"), ("on", "node2"), ("on", "node1")],
                    confirmed_wall_ns={"node2": 10**18 + 2010 * MS, "node1": None})
        ok, text = audits.FencedInOrder().check(evidence(**both))
        self.assertTrue(ok, text)
        self.assertIn("node1: its fencing asked by node2, whose power went too: nobody was left "
                      "to confirm it", text)
        self.assertEqual(audits.EveryPowerOffWasFencing().check(evidence(**both)),
                         (True, "every node lost power, and with it every fence history: each "
                                "was asked for in a fencer's own log (node1, node2)"))
        # Without a request in any log, or with a node left, no evidence.
        for changes in (dict(asked_for=[("node1", "node2")]), dict(names=names + ["node3"])):
            with self.subTest(changes=changes):
                found = evidence(**dict(both, **changes))
                self.assertFalse(audits.FencedInOrder().check(found)[0])
                self.assertFalse(audits.EveryPowerOffWasFencing().check(found)[0])

    def test_fenced_by_the_isolated_once_merged(self):
        # node3 was cut off until a second before the fencing it asked for.
        asked = cluster.FenceEvent("node2", "reboot", "success", "node3", "2026-12-18 20:33:04Z",
                                   "node3")
        done = asked.completed_ns()
        for until, ok in ((done - 10**9, True), (done - 10**9 + 1, False), (None, False)):
            with self.subTest(until=until):
                found = evidence(isolated=["node3"], new_fencing=[asked],
                                 isolated_until_ns=until)
                self.assertEqual(audits.IsolatedFencedNobody().check(found)[0], ok)

    def test_what_no_scenario_caused(self):
        def at(text):
            return cluster.FenceEvent(text, "", "", "", "2026-12-18 20:33:20Z").completed_ns()

        def fenced(target, when):
            return cluster.FenceEvent(target, "reboot", "success", "node1", when)
        up = at("") - 60 * 10**9
        # A kill of node2 from 20:33:10 to 20:33:40; the bring-up's rings
        # before `up`, each ring logged by several nodes.
        window = [(at("") - 10 * 10**9, at("") + 20 * 10**9, ["node2"])]
        rings = [("1.4", up - 5), ("1.4", up - 3), ("1.8", at("") - 5 * 10**9),
                 ("1.8", at("") - 5 * 10**9 + 7), ("1.c", at("") + 10**9)]
        good = [fenced("node2", "2026-12-18 20:33:20Z"),
                fenced("node3", "2026-12-18 20:20:00Z")]  # long before the lab was up
        self.assertEqual(audits.unwanted(rings, good, window, up), ([], []))
        cases = [
            ("a ring between scenarios", rings + [("1.10", at("") + 30 * 10**9)], good,
             (["1.10"], [])),
            ("a node that nothing failed, fenced in the window",
             rings, good + [fenced("node3", "2026-12-18 20:33:25Z")], ([], ["node3"])),
            ("the victim fenced again after its scenario",
             rings, good + [fenced("node2", "2026-12-18 20:34:30Z")], ([], ["node2"])),
            ("a fencing tried and failed, its time unknown", rings,
             good + [cluster.FenceEvent("node1", "reboot", "failed", "node3", "")], ([], ["node1"])),
            ("the victim's fencing still pending", rings,
             good + [cluster.FenceEvent("node2", "reboot", "pending", "", "")], ([], [])),
        ]
        for what, memberships, fencing, expected in cases:
            with self.subTest(what):
                stray, events = audits.unwanted(memberships, fencing, window, up)
                self.assertEqual((stray, [e.target for e in events]), expected)

    def test_each_fault_fails_its_audit(self):
        early = {"node2": writes("node2", 0, 2950), "node1": writes("node1", 2500, 6000)}
        still = {"node2": writes("node2", 0, 5000), "node1": writes("node1", 3100, 6000)}
        alone = {"node2": writes("node2", 0, 5000)}
        late = {"node1": writes("node1", 3100, 6000)}  # node2 held it, and never wrote
        never = [data.Off("node2", 2990 * MS, None, None, None)]
        asked = cluster.FenceEvent("node1", "reboot", "failed", "node3", "2026-12-18 20:33:04Z",
                                   "node3")
        killed = [(2000 * MS, "node3", "SIGKILL to corosync", True)]
        taken = [stamp(10**18 + 5000 * MS) + line for line in (
            " node1 pacemaker-controld  [29] (join_make_offer@controld_join_dc.c:230) \tinfo: "
            "Not making join-1 offer to inactive node node3",
            " node1 pacemaker-controld  [29] (pcmk__update_peer_expected@membership.c:980) \t"
            "info: join_make_offer: Node node3[3] - expected state is now down (was (null))",
            " node1 pacemaker-controld  [29] (join_make_offer@controld_join_dc.c:230) \tinfo: "
            "Not making join-2 offer to inactive node node3")]
        cases = [
            (audits.NoSplitBrain, dict(writes={}), "data: no write was recorded"),
            (audits.NoSplitBrain, dict(data_error="/tmp/lab/data.log: No such file or directory"),
             "data: the writes could not be read (/tmp/lab/data.log: No such file"),
            (audits.NoSplitBrain, dict(strange_lines=["node1 12"]),
             "data: 1 line of the record is no write, torn or foreign (the first: 'node1 12')"),
            (audits.NoSplitBrain, dict(writes=early), "data: SPLIT BRAIN: node2 and node1"),
            # A ledger blind to it (fed one node's writes): the second check
            # still sees two writers.
            (audits.NoSplitBrain, dict(writes=early, ledger=data.ledger_of(early["node2"])),
             "data: SPLIT BRAIN: node1 wrote lease between two writes of node2 50 ms apart, at "
             "2500 ms: two nodes ran it at once (seen in the writes' order; the ledger missed "
             "it)"),
            (audits.NoSplitBrain, dict(writes=alone, offs=never),
             "data: node2 wrote 41 times after its power-off"),
            (audits.NoSplitBrain, dict(writes=late), "data: node2 was not writing when it failed"),
            # A writer that wrote its start's record and fell silent, which
            # the cluster calls started all the same.
            (audits.EveryStartedOneWrites, dict(writes={"node2": writes("node2", 300, 300),
                                                        "node1": writes("node1", 3100, 6000)}),
             "everything the cluster calls started was writing, at the failure and now (no "
             "evidence: lease on node2 had not written twice in the 1000 ms before the failure)"),
            (audits.EveryStartedOneWrites, dict(judged_mono_ns=9500 * MS),
             "everything the cluster calls started was writing, at the failure and now (no "
             "evidence: lease on node1 had not written in the 3000 ms before the audit)"),
            (audits.EveryStartedOneWrites, dict(state=None), "everything the cluster calls "
             "started was writing, at the failure and now (no evidence: the cluster's state"),
            (audits.FencedInOrder, dict(confirmed_wall_ns={"node2": 10**18 + 1990 * MS}),
             "order: node2: confirmed 10 ms BEFORE its last process was gone (the logs' stamps "
             "may read up to 1 ms early)"),
            # Early by more than a stamp may err on a slow-ticking clock.
            (audits.FencedInOrder, dict(confirmed_wall_ns={"node2": 10**18 + 1990 * MS},
                                        stamp_error_ns=9 * MS),
             "order: node2: confirmed 10 ms BEFORE its last process was gone (the logs' stamps "
             "may read up to 9 ms early)"),
            (audits.FencedInOrder, dict(writes=early), "order: node2: confirmed 10 ms after its "
             "last process was gone, node1's first write 450 ms BEFORE node2's last"),
            (audits.FencedInOrder, dict(confirmed_wall_ns={"node2": None}),
             "order: node2: no fencer's log confirms"),
            # The DC started the lease elsewhere before the fencing was
            # confirmed (requires=quorum): whatever the writes show.
            (audits.FencedInOrder,
             dict(initiated=[(10**18 + 1962 * MS, "node3", "start", "lease", "node1")]),
             "order: node2: confirmed 10 ms after its last process was gone, node1's first "
             "write 150 ms after node2's last, but node3, the DC, initiated the start of lease on "
             "node1 48 ms BEFORE its fencing was confirmed"),
            (audits.FencedInOrder, dict(initiated=[]), "order: node2: confirmed 10 ms after its "
             "last process was gone, node1's first write 150 ms after node2's last, and no DC's "
             "log shows lease started on node1"),
            # A promotion of theirs before the fencing, of the instance the
            # victim had promoted.
            (audits.FencedInOrder, dict(
                theirs=True, rules={"db": cib.Rules(most=2, promoted=1, clone="db-clone")},
                writes={"node2": writes("node2", 0, 2950, resource="db", promoted_ms=0)},
                initiated=[(10**18 + 1000 * MS, "node3", "start", "db", "node1"),
                           (10**18 + 1500 * MS, "node3", "promote", "db", "node1")]),
             "order: node2: confirmed 10 ms after its last process was gone, but node3, the DC, "
             "initiated the promote of db on node1 510 ms BEFORE its fencing was confirmed"),
            (audits.FencedInOrder, dict(writes=still, offs=never), "order: node2: its processes were still there"),
            (audits.FencedInOrder, dict(writes={"node2": writes("node2", 0, 2950)}),
             "order: node2: confirmed 10 ms after its last process was gone, and no hand-over"),
            # A switch that ended the stack alone: the host still sees the
            # node's frozen processes.
            (audits.NothingRunsUnpowered,
             dict(unpowered={"node2": [(4130, "pacemakerd"), (4123, "corosync"), (4200, "a"),
                                       (4201, "b"), (4202, "c")]}, boots_cut=1),
             "nothing runs in a node whose power was cut (the host's view; node2: 5 processes "
             "left, 4123 corosync, 4130 pacemakerd, 4200 a, 4201 b, ...)"),
            (audits.ExactlyTheVictims, dict(gone=[]), "exactly node2 lost power, OFF before ON "
                                                      "(gone, as the host saw it: nobody)"),
            (audits.ExactlyTheVictims, dict(gone=["node3"]), "exactly node2"),
            (audits.ExactlyTheVictims, dict(switches=[("on", "node2"), ("off", "node2")]),
             "exactly node2"),
            (audits.ExactlyTheVictims, dict(power_failures=["node2: off failed"]),
             "exactly node2 lost power, OFF before ON (gone, as the host saw it: node2) "
             "(the power failed: node2: off failed)"),
            (audits.EveryPowerOffWasFencing, dict(new_fencing=[]), "every node that lost power "
             "has a successful fencing in the fence histories (none for node2)"),
            (audits.EveryPowerOffWasFencing, dict(histories={"node1": None}),
             "every node that lost power has a successful fencing in the fence histories "
             "(not read on: node1)"),
            (audits.IsolatedFencedNobody, dict(isolated=["node3"], new_fencing=[asked]),
             "no node without quorum asked for fencing, and nobody else was fenced "
             "(reboot of node1 asked by node3, done by node3: failed"),
            (audits.IsolatedFencedNobody, dict(isolated=["node3"],
                                                asked_by_isolated=[("node3", "node1")]),
             "no node without quorum asked for fencing, and nobody else was fenced (node3, "
             "cut off, asked to fence node1 (its own log))"),
            (audits.IsolatedFencedNobody, dict(histories={"node3": None}), "no node without "
             "quorum asked for fencing, and nobody else was fenced (not read on: node3)"),
            (audits.BackToNormal, dict(state=None), "afterwards every node is online"),
            (audits.DeviceQuiet, dict(device_errors=None), "the device server reported nothing "
                                                           "(its error file could not be read)"),
            (audits.DeviceQuiet, dict(device_errors="trace: No space left\n"),
             "the device server reported nothing (it said: trace: No space left)"),
            (audits.NoPasswordKept, dict(password_found_in=["/tmp/lab/logs/node1.init.log"]),
             "no password or secret of theirs is in a trace or log the lab keeps (found in /tmp/lab/logs/"),
            (audits.LogsClean, dict(bad_news=None), "no daemon crashed, respawned or dumped core "
             "(every node's logs) (a log could not be read)"),
            (audits.LogsClean, dict(bad_news=[("node1", "pacemakerd: Respawning subdaemon")]),
             "no daemon crashed, respawned or dumped core (every node's logs) (node1: pacemakerd"),
            (audits.NoPasswordKept, dict(unreadable=["/tmp/lab/device.trace"]),
             "no password or secret of theirs is in a trace or log the lab keeps (could not read"),
            # node3's stack killed a second after the failure, never fenced:
            # the DC taken for cleanly down says so in its own lines.
            (audits.LostFencedOrBack, dict(struck=killed, pacemaker={"node1": taken},
                                           lost_during=" during the split",
                                           elected_at="at the heal"),
             "every node lost uncleanly is fenced or rejoins (node3 was lost uncleanly during "
             "the split and the DC elected at the heal, node1, treated it as cleanly down: it "
             "was never fenced (node1: info: Not making join-1 offer to inactive node node3; "
             "node1: info: join_make_offer: Node node3[3] - expected state is now down (was "
             "(null))))"),
            # A map that sends node3's fencing to node1's outlet: node3's
            # OFF cut node1, and node1, lost itself, was never fenced.
            (audits.LostFencedOrBack, dict(
                struck=[(1000 * MS, "node3", "SIGKILL to corosync", True)],
                switches=[("off", "node3")], gone=["node1"],
                messages=[dataclasses.replace(supplies(("pdu", "off"))[0], text="OFF:node1\n",
                                              nodes=("node3",), cut=("node1",))]),
             "every node lost uncleanly is fenced or rejoins (node3's fencing (OFF:node1) powered "
             "off node1 instead, and node3 ran on)"),
            (audits.LostFencedOrBack, dict(
                struck=[(1000 * MS, "node1", "SIGKILL to corosync", True)],
                switches=[("off", "node3")], gone=["node1"],
                messages=[dataclasses.replace(supplies(("pdu", "off"))[0], text="OFF:node1\n",
                                              nodes=("node3",), cut=("node1",))]),
             "every node lost uncleanly is fenced or rejoins (node1 lost power to the fencing of "
             "node3 (OFF:node1): it was never fenced itself)"),
            # The same lines, from before node3 was lost: no proof.
            (audits.LostFencedOrBack, dict(struck=[(9000 * MS, "node3", "frozen", True)],
                                           pacemaker={"node1": taken}),
             "every node lost uncleanly is fenced or rejoins (node3 was never fenced, and is "
             "not back)"),
            (audits.LostFencedOrBack, dict(struck=[(2000 * MS, "node2", "frozen", True)],
                                           gone=[]),
             "every node lost uncleanly is fenced or rejoins (node2 got OFF, and its processes "
             "ran on (the host's view))"),
            (audits.LostFencedOrBack, dict(struck=killed, state=None),
             "every node lost uncleanly is fenced or rejoins (node3 was never fenced, and is "
             "not back (the cluster's state could not be read))"),
        ]
        moved = cluster.State(nodes=their_evidence().state.nodes, started={"db": ["node3"]})
        theirs = [
            (audits.WhereAllowed, dict(scores=None), "every resource runs where the cluster says "
             "and its constraints allow (the cluster's state or the scheduler's scores could not"),
            (audits.WhereAllowed, dict(state=moved), "every resource runs where the cluster says "
             "and its constraints allow (db: the cluster says node3, the writes node1; db runs "
             "on node3, where its constraints forbid it)"),
            (audits.WhereAllowed, dict(writes={"node2": writes("node2", 0, 2950, resource="db")}),
             "every resource runs where the cluster says and its constraints allow (db: the "
             "cluster says node1, the writes node2)"),
            (audits.SuppliesOffTogether,
             dict(messages=supplies(("psu1", "off"), ("psu1", "on"), ("psu2", "off"),
                                    ("psu2", "on"))),
             "every fencing switched all of a node's supplies off before any on (node2: psu1, "
             "psu2 off before the first on: psu1 (off at all: psu1, psu2))"),
            (audits.BackToNormal, dict(settled=False), "afterwards every node is online, and the "
             "cluster has nothing left to do (online: node1 node2 node3; it still has)"),
        ]
        for audit, changes, text in cases + [(a, dict(c, theirs=True), t) for a, c, t in theirs]:
            with self.subTest(f"{audit.__name__}: {text}"):
                made = their_evidence if changes.pop("theirs", False) else evidence
                ok, said = audit().check(made(**changes))
                self.assertFalse(ok, said)
                self.assertTrue(said.startswith(text), said)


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


class MembershipsRead(unittest.TestCase):
    def test_read_on_from_the_last_look_and_unreadable_is_no_evidence(self):
        from fencinglab import evidence
        lines = (DATA / "corosync.log").read_text().splitlines()
        with tempfile.TemporaryDirectory() as home:
            paths = {n: Path(home, f"{n}.log") for n in ("node1", "node2")}
            saved, evidence.corosync_log = evidence.corosync_log, paths.get
            try:
                seen = evidence.Memberships(types.SimpleNamespace(names=list(paths)))
                self.assertEqual(seen.look(), [])  # no log written yet
                # A line still being written is read once it is whole.
                paths["node1"].write_text("\n".join(lines[:3]) + "\n" + lines[3][:40])
                self.assertEqual(seen.look(), [])
                with open(paths["node1"], "a") as log:
                    log.write(lines[3][40:] + "\n")
                self.assertEqual([ring for ring, _ in seen.look()], ["2.e"])
                self.assertEqual([ring for ring, _ in seen.look()], ["2.e"])
                paths["node2"].mkdir()  # there, and unreadable
                self.assertIsNone(seen.look())
            finally:
                evidence.corosync_log = saved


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


class Failover(unittest.TestCase):
    """Where a failover's time went, from saved excerpts of real logs
    (Pacemaker 2.1.5, corosync 3): a kill of node3's corosync on three
    nodes (the DC node1's detail log, with its scheduler queries traced,
    node2's start of the lease, and node1's corosync), and a two-node
    fencing delayed by pcmk_delay_base."""
    YEAR = 2026

    def lines(self, name):
        return (DATA / name).read_text().splitlines()

    def at(self, text):
        return logs.log_time_ns(f"Dec 19 {text} x", self.YEAR)

    def test_the_waits_of_a_kill(self):
        found = failover.breakdown(
            self.lines("failover-pacemaker.log"), self.lines("failover-corosync.log"),
            self.at("12:03:30.220"), self.YEAR, "node3", {"off": 5763.0, "powered-off": 5772.0},
            cluster.Membership(1000), 3, "0s", ["lease"], False)
        self.assertEqual([(s.what, round(s.ms)) for s in found.steps if not s.part], [
            ("membership: the token lost", 1675),
            ("membership: consensus, the new one formed", 2000),
            ("controller: 2 waits for pending CIB updates (2004 ms)", 2032),
            ("scheduler: the transition calculated", 8),
            ("fencer: asked by the controller", 12),
            ("fencer: its peers queried, one chosen", 12),
            ("agent: OFF at the device", 24),
            ("power: the node's last process gone", 9),
            ("confirmation: the fencing confirmed", 23),
            ("start elsewhere: lease started on node2", 172)])
        self.assertEqual((found.retries, found.retries_ms, found.logged, found.floor_ms),
                         (2, 2004.0, (1650, 1980), 3630))
        self.assertEqual(found.steps[0].governs,
                         "token 1650 ms = 1000 + 1 x token_coefficient 650, as corosync logs it")
        # Settings that disagree with what corosync logged are shown beside it.
        other = failover.breakdown(
            self.lines("failover-pacemaker.log"), self.lines("failover-corosync.log"),
            self.at("12:03:30.220"), self.YEAR, "node3", {}, cluster.Membership(1000, 0), 3,
            "0s", ["lease"], False)
        self.assertEqual(other.steps[0].governs, "token 1000 ms; corosync logs 1650 ms")
        self.assertEqual(other.floor_ms, 3630)
        self.assertEqual([s.ms for s in other.steps if s.what.startswith(("agent", "power"))],
                         [None, None])

    def test_the_waits_of_the_fast_profile(self):
        # token_coefficient 0, transition-delay 250ms, node1's corosync
        # killed: the timer restarts at each update that asks for the
        # scheduler, and the scheduler runs when it pops, nothing pending.
        # The CIB's first update after the membership went round in 220 ms
        # (corosync refused it while it synchronised; the CIB sent it
        # again on its timer).
        found = failover.breakdown(
            self.lines("failover-fast-pacemaker.log"), self.lines("failover-fast-corosync.log"),
            self.at("12:50:04.601"), self.YEAR, "node1", {"off": 2755.0, "powered-off": 2767.0},
            cluster.Membership(1000, 0), 3, "250ms", ["lease"], False)
        self.assertEqual([(s.what, round(s.ms), s.part) for s in found.steps[:6]], [
            ("membership: the token lost", 1014, False),
            ("membership: consensus, the new one formed", 1212, False),
            ("controller: the CIB's updates, to the last that asks for the scheduler", 228, False),
            ("the CIB's first update after the membership, round the cluster", 220, True),
            ("controller: transition-delay, from that last update", 252, False),
            ("scheduler: the transition calculated", 4, False)])
        self.assertEqual(found.steps[4].governs, "transition-delay 250ms")
        self.assertEqual((found.retries, found.floor_ms), (0, 2200))
        # A part is no step of its own: the steps still add up to OFF.
        self.assertEqual(round(sum(s.ms for s in found.steps[:9] if not s.part)), 2755)
        pacemaker = self.lines("failover-fast-pacemaker.log")
        self.assertEqual([m.group(1) for m in map(patterns.PCMK_TRANSITION_TIMER.search, pacemaker)
                          if m], ["250"])
        self.assertEqual(sum(1 for line in pacemaker if patterns.PCMK_ABORT.search(line)), 3)
        self.assertEqual(failover.cib_round(pacemaker, 0, self.YEAR),
                         (self.at("12:50:06.835"), self.at("12:50:07.055")))
        sent = [m.group(1) for m in map(patterns.PCMK_CIB_FORWARD.search, pacemaker) if m]
        done = [m.groups() for m in map(patterns.PCMK_CIB_COMPLETED.search, pacemaker) if m]
        self.assertEqual((sent[:2], done[:2]), (["crmd/51", "crmd/52"],
                                                [("node2", "crmd/51"), ("node2", "crmd/52")]))
        # Without the line of its sending, no round is told.
        self.assertIsNone(failover.cib_round(pacemaker[-5:], 0, self.YEAR))

    def test_corosyncs_own_settings(self):
        # corosync-cmapctl runtime.config.totem, in part (the fast profile)
        out = ("runtime.config.totem.consensus (u32) = 1200\n"
               "runtime.config.totem.hold (u32) = 180\n"
               "runtime.config.totem.knet_compression_model (str) = none\n"
               "runtime.config.totem.token (u32) = 1000\n")
        self.assertEqual(dict(patterns.CMAP_TOTEM.findall(out)),
                         {"consensus": "1200", "hold": "180", "token": "1000"})

    def test_without_corosync_lines(self):
        # The floor then comes from the settings, and each wait that has no
        # line is shown as unknown, never as nothing.
        found = failover.breakdown(
            self.lines("failover-pacemaker.log"), [], self.at("12:03:30.220"), self.YEAR,
            "node3", {}, cluster.Membership(1000), 3, "250ms", ["lease"], True)
        self.assertEqual(found.floor_ms, 3630)
        self.assertIsNone(found.logged)
        self.assertEqual(found.steps[0].ms, None)
        self.assertTrue(found.steps[2].what.startswith("controller: a new DC elected and joined"))
        self.assertEqual(found.steps[2].governs, "transition-delay 250ms; each wait 1000 ms, fixed")

    def test_a_delayed_fencing(self):
        found = failover.breakdown(
            self.lines("failover-delay.log"), [], self.at("12:04:36.500"), self.YEAR, "web1",
            {"off": 8149.0}, cluster.Membership(1000), 2, "0s", ["site"], False)
        steps = {s.what: s.ms for s in found.steps}
        self.assertEqual(round(steps["fencer: its peers queried, one chosen"]), 4)
        self.assertEqual(round(steps["fencer: delay 5 s"]), 5004)
        self.assertEqual(round(steps["agent: OFF at the device"]), 178)
        self.assertEqual(found.retries, 0)
        self.assertIn("controller: no wait for pending CIB updates", steps)

    def test_patterns(self):
        pacemaker = self.lines("failover-pacemaker.log")
        self.assertEqual(sum(1 for line in pacemaker if patterns.PCMK_REASK.search(line)), 2)
        self.assertEqual(sum(1 for line in pacemaker if patterns.PCMK_CIB_QUERY.search(line)), 4)
        self.assertEqual(patterns.PCMK_SOURCE.search(pacemaker[0]).groups(),
                         ("node1", "pacemaker-controld", "41"))
        chosen = [m.group("executor", "action", "target")
                  for m in map(patterns.PCMK_FENCE_CHOSEN.search, pacemaker) if m]
        self.assertEqual(chosen, [("node1", "reboot", "node3")])
        delay = [m.group("target", "device", "seconds")
                 for m in map(patterns.PCMK_FENCE_DELAY.search, self.lines("failover-delay.log"))
                 if m]
        self.assertEqual(delay, [("web1", "fence-ipmi", "5")])
        lost = [m.groups() for m in map(patterns.COROSYNC_TOKEN_LOST.search,
                                        self.lines("failover-corosync.log")) if m]
        self.assertEqual(lost, [("1650", "1980")])
        self.assertEqual(patterns.COROSYNC_TOKEN_LOST.search(
            "A processor failed, forming new configuration.").groups(), (None, None))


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


class Publish(unittest.TestCase):
    def write(self, directory, name, data, launcher=None):
        fd, opened_name = publish.open_directory(os.path.join(directory, name))
        try:
            publish.Publisher(fd, opened_name).write(data, os.getppid() if launcher is None
                                                     else launcher)
        finally:
            os.close(fd)

    def test_a_link_at_the_name_is_replaced_not_written_through(self):
        with tempfile.TemporaryDirectory() as directory:
            victim = os.path.join(directory, "victim")
            with open(victim, "w") as out:
                out.write("keep")
            os.symlink(victim, os.path.join(directory, "r.html"))
            self.write(directory, "r.html", b"<html>page</html>")
            target = os.path.join(directory, "r.html")
            self.assertFalse(os.path.islink(target))
            with open(target) as page_file, open(victim) as kept:
                self.assertEqual((page_file.read(), kept.read()), ("<html>page</html>", "keep"))
            self.assertEqual(sorted(os.listdir(directory)), ["r.html", "victim"])
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)

    def test_no_link_on_the_way_is_followed(self):
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "real"))
            os.symlink("real", os.path.join(directory, "link"))
            for path, why in (("link/r.html", "symbolic link"), ("none/r.html", "missing")):
                with self.assertRaises(publish.Refused) as refused:
                    publish.open_directory(os.path.join(directory, path))
                self.assertIn(why, str(refused.exception))
            self.assertEqual(os.listdir(os.path.join(directory, "real")), [])

    def test_nothing_is_published_once_the_launcher_is_gone(self):
        with tempfile.TemporaryDirectory() as directory:
            with self.assertRaises(OSError):
                self.write(directory, "r.html", b"<html>late</html>", launcher=1)
            self.assertEqual(os.listdir(directory), [])

# A launcher of the publisher, as lab/fencing-lab starts it (a coproc: its
# two pipes, standard error into the one it speaks on): says the
# publisher's pid and each line it says; hands it the page when told to
# (a line "go SIZE" on its own standard input).
LAUNCHER = r"""
import os, subprocess, sys
lab, target = sys.argv[1:3]
run = ("import runpy, sys\nsys.path.insert(0, sys.argv.pop(1))\n"
       "runpy.run_module(sys.argv.pop(1), run_name='__main__', alter_sys=True)")
child = subprocess.Popen(["/usr/bin/python3", "-I", "-B", "-c", run, lab, "fencinglab.publish",
                          target, str(os.getpid())], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
print(child.pid, flush=True)
print(child.stdout.readline().decode().strip(), flush=True)
size = int(sys.stdin.readline().split()[1])
child.stdin.write(f"publish {size}\n".encode() + b"x" * size)
child.stdin.close()
for line in child.stdout:
    print(line.decode().strip(), flush=True)
child.wait()
print("status", child.returncode, flush=True)
"""
OWNER = 4242  # a uid of nobody's


@unittest.skipUnless(os.geteuid() == 0, "it needs root, to start the publisher for another user")
class PublisherProcess(unittest.TestCase):
    """The real publisher, started as the launcher starts it, for a
    directory of another user's: what that user can reach of it."""

    def start(self, directory):
        launcher = subprocess.Popen(
            ["/usr/bin/python3", "-I", "-c", LAUNCHER, str(Path(lab_module.__file__).parent.parent),
             os.path.join(directory, "r.html")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (launcher.kill(), launcher.wait(), launcher.stdin.close(),
                                 launcher.stdout.close()))
        pid = int(launcher.stdout.readline())
        self.assertTrue(launcher.stdout.readline().startswith("ready "))
        return launcher, pid

    def as_owner(self, code, pid):
        """`code` run in a process of the owner's, with `pid`; its word."""
        done = subprocess.run(["setpriv", f"--reuid={OWNER}", f"--regid={OWNER}",
                               "--clear-groups", "/usr/bin/python3", "-I", "-c", code, str(pid)],
                              capture_output=True, text=True, timeout=30)
        return done.stdout.strip() or done.stderr.strip()

    def owned_directory(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        os.chmod(directory, 0o755)
        os.chown(directory, OWNER, OWNER)
        return directory

    def test_it_holds_nothing_of_roots_that_the_owner_could_reach(self):
        directory = self.owned_directory()
        launcher, pid = self.start(directory)
        status = dict(line.split(":", 1) for line in
                      Path(f"/proc/{pid}/status").read_text().splitlines() if ":" in line)
        self.assertEqual(status["Uid"].split(), [str(OWNER)] * 4)
        self.assertEqual(status["Gid"].split(), [str(OWNER)] * 4)
        self.assertEqual(status["Groups"].split(), [])
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        self.assertEqual((fields[3], fields[4]), (str(pid), "0"))  # its own session; no terminal
        held = sorted(os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd"))
        self.assertEqual([h.split(":")[0] for h in held], [directory, "pipe", "pipe", "pipe"])
        # The owner: no attaching (ptrace), no descriptor, no memory, no
        # terminal to push input into; a signal, as to any process of
        # theirs.
        attach = ("import ctypes, os, sys; libc = ctypes.CDLL(None, use_errno=True)\n"
                  "print(libc.ptrace(16, int(sys.argv[1]), 0, 0), os.strerror(ctypes.get_errno()))")
        self.assertEqual(self.as_owner(attach, pid), "-1 Operation not permitted")
        for what in ("fd/0", "fd/1", "fd/3", "mem", "environ"):
            peek = (f"import sys\ntry: open(f'/proc/{{sys.argv[1]}}/{what}', 'rb'); print('opened')\n"
                    "except OSError as e: print(e.strerror)")
            self.assertEqual(self.as_owner(peek, pid), "Permission denied", what)
        self.assertEqual(self.as_owner("import os, sys; os.kill(int(sys.argv[1]), 0); print('ok')",
                                       pid), "ok")
        launcher.stdin.write("go 5\n")
        launcher.stdin.flush()
        said = launcher.stdout.read().split("\n")
        self.assertEqual(said[1:], ["published", "status 0", ""], said)
        self.assertEqual(os.listdir(directory), ["r.html"])
        self.assertEqual(os.stat(os.path.join(directory, "r.html")).st_uid, OWNER)

    def test_held_while_its_launcher_is_killed_it_publishes_nothing(self):
        # The owner stops it once it has the page; the launcher is killed;
        # the owner lets it go on. A stop that came after the rename (a
        # loaded machine) proves nothing, and is tried again.
        for _ in range(5):
            directory = self.owned_directory()
            launcher, pid = self.start(directory)
            launcher.stdin.write(f"go {64 << 20}\n")
            launcher.stdin.flush()
            temporary = launcher.stdout.readline().split()
            os.kill(pid, signal.SIGSTOP)
            self.assertEqual(temporary[0], "temporary")
            if "r.html" in os.listdir(directory):
                os.kill(pid, signal.SIGCONT)
                continue
            launcher.kill()
            launcher.wait()
            os.kill(pid, signal.SIGCONT)
            self.assertTrue(shell_wait(lambda: not os.path.exists(f"/proc/{pid}")))
            self.assertEqual(os.listdir(directory), [])
            return
        self.fail("the publisher was never held before its rename")

    def test_held_at_its_rename_it_ends_with_its_launcher_publishing_nothing(self):
        # A publisher held (stopped) after its check of the launcher, at
        # the rename itself; the launcher killed meanwhile.
        directory = self.owned_directory()
        read_end, write_end = os.pipe()
        launcher = os.fork()
        if launcher == 0:
            publisher = os.fork()
            if publisher == 0:
                publish.prctl(publish.PR_SET_PDEATHSIG, signal.SIGTERM)
                fd, name = publish.open_directory(os.path.join(directory, "r.html"))
                rename = os.rename

                def held(*args, **kwargs):
                    os.kill(os.getpid(), signal.SIGSTOP)
                    rename(*args, **kwargs)
                os.rename = held
                try:
                    publish.Publisher(fd, name).write(b"page", os.getppid())
                finally:
                    os._exit(0)
            os.write(write_end, f"{publisher}\n".encode())
            time.sleep(3600)
            os._exit(0)
        os.close(write_end)
        publisher = int(os.read(read_end, 64))
        os.close(read_end)

        def state():
            try:
                return Path(f"/proc/{publisher}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except OSError:
                return None
        self.assertTrue(shell_wait(lambda: state() == "T"))
        os.kill(launcher, signal.SIGKILL)
        os.waitpid(launcher, 0)
        os.kill(publisher, signal.SIGCONT)
        self.assertTrue(shell_wait(lambda: state() in (None, "Z")))
        self.assertNotIn("r.html", os.listdir(directory))

    def test_the_launchers_removal_of_a_temporary(self):
        directory = self.owned_directory()
        fd, _ = publish.open_directory(os.path.join(directory, "r.html"))
        identity = publish.identity_of(fd)
        os.close(fd)
        names = {".fencing-lab-0123456789ab.html": OWNER, ".fencing-lab-ba9876543210.html": 0,
                 "other.html": OWNER}
        for name, owner in names.items():
            Path(directory, name).write_text("")
            os.chown(os.path.join(directory, name), owner, owner)

        def remove(name, identity):
            return subprocess.run(
                ["/usr/bin/python3", "-I", "-B", "-c",
                 "import runpy, sys\nsys.path.insert(0, sys.argv.pop(1))\n"
                 "runpy.run_module(sys.argv.pop(1), run_name='__main__', alter_sys=True)",
                 str(Path(lab_module.__file__).parent.parent), "fencinglab.publish", "--remove",
                 os.path.join(directory, "r.html"), name, identity],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, timeout=30).returncode
        # Another directory's identity, a file of root's, a name not of a
        # temporary: each left where it is.
        self.assertEqual(remove(".fencing-lab-0123456789ab.html", "1:1"), 1)
        self.assertEqual(remove(".fencing-lab-ba9876543210.html", identity), 0)
        self.assertEqual(remove("other.html", identity), 2)
        self.assertEqual(sorted(os.listdir(directory)), sorted(names))
        self.assertEqual(remove(".fencing-lab-0123456789ab.html", identity), 0)
        self.assertEqual(sorted(os.listdir(directory)),
                         [".fencing-lab-ba9876543210.html", "other.html"])


def shell_wait(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class FakeLab:
    names = ["node1", "node2", "node3", "node4"]
    placed = "lease"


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
