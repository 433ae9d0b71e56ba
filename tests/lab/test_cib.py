"""A configuration of theirs as the lab runs it: the conversion, and their
settings as Pacemaker reads them."""

import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from fencinglab import cib, cluster, options, sbd, text
from fencinglab import lab as lab_module
from builders import CIB, READER, EMPTY, convert, their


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

    def test_their_self_fencing_is_kept(self):
        # sbd's device writes its pill on the lab's disk, its fencer's
        # settings kept; stonith-watchdog-timeout is kept, and the nodes
        # fence themselves.
        pill = their("sbd-pill")
        self.assertEqual((pill.self_fencing, pill.pills, pill.devices), ("disk", ["poison"], []))
        self.assertEqual(pill.notes[0], "device poison (external/sbd): external/sbd writes its "
                         "poison pill on the lab's shared disk; kept pcmk_delay_max; dropped "
                         "sbd_device")
        device = ElementTree.fromstring(pill.xml).find(".//primitive[@id='poison']")
        self.assertEqual((device.get("class"), device.get("type")), ("stonith", "external/sbd"))
        self.assertEqual({p.get("name"): p.get("value") for p in device.iter("nvpair")},
                         {"pcmk_delay_max": "3s", "sbd_device": sbd.SHARED_DISK})
        self.assertEqual(pill.kept, "3 nodes, 1 primitive, 0 constraints, 1 fence device (1 of "
                                    "sbd's)")
        fence_sbd = their("", (CIB / "sbd-pill.xml").read_text().replace(
            'type="external/sbd"', 'type="fence_sbd"'))
        self.assertEqual(fence_sbd.pills, ["poison"])
        self.assertIn("device poison (fence_sbd): external/sbd writes", fence_sbd.notes[0])
        watchdog = their("sbd-watchdog")
        self.assertEqual((watchdog.self_fencing, watchdog.pills, watchdog.devices),
                         ("watchdog", [], []))
        self.assertEqual(watchdog.options["stonith-watchdog-timeout"], "12s")
        self.assertIn("stonith-watchdog-timeout=12s: kept; sbd runs on every node, each node's "
                      "watchdog the lab's", watchdog.notes)
        self.assertFalse([n for n in watchdog.notes if "cannot fence" in n])
        # With neither, and no device: nothing could fence.
        with self.assertRaises(cib.Unusable) as refused:
            their("", (CIB / "sbd-watchdog.xml").read_text().replace('value="12s"', 'value="0"'))
        self.assertIn("no stonith-watchdog-timeout", str(refused.exception))

    def test_durations_as_pacemaker_writes_them(self):
        for text, ms in (("12s", 12000), ("12", 12000), ("1500ms", 1500), ("2min", 120000),
                         (" 1h ", 3600000), ("-1", -1000), ("12x", None), ("", None)):
            self.assertEqual(cib.duration_ms(text), ms, text)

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


if __name__ == "__main__":
    unittest.main()
