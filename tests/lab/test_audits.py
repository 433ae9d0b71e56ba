"""Every audit on made-up evidence: the evidence it passes on, and each way it
must fail."""

import dataclasses
import unittest

from fencinglab import audits, cib, cluster, data, logs, patterns, text
from builders import MS, writes, evidence, supplies, stamp, their_evidence


class Audits(unittest.TestCase):
    """Every audit passes on the evidence of a good run, and fails on each
    fault of the evidence it judges, saying so."""

    def test_a_good_run_passes_every_audit(self):
        # Back (its power on at 8 s) before the scheduler placed the lease,
        # node2 was given it again.
        again = evidence(writes={"node2": writes("node2", 0, 2950) + writes("node2", 8100, 9000)},
                         initiated=[(10**18 + 7050 * MS, "node3", "start", "lease", "node2")],
                         judged_mono_ns=9000 * MS)
        again.after.state.resources = again.after.state.started = {"lease": ["node2"]}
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
        found = their_evidence(writes={**their_evidence().written.writes, "node3": stopped})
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

    def test_a_controllers_recovery_is_the_cost_of_a_degraded_network(self):
        recovery = [("node2", "notice: State transition S_ELECTION -> S_RECOVERY | "
                              "input=I_ERROR cause=C_FSA_INTERNAL origin=crmd_node_upd"),
                    ("node2", "pacemakerd: error: pacemaker-controld[53] exited with status 1"),
                    ("node2", "notice: Respawning pacemaker-controld subdaemon after unexpected "
                              "exit")]
        kept, cost = logs.split_recoveries(recovery)
        self.assertEqual((kept, cost), ([], recovery))
        self.assertEqual(audits.LogsClean().check(evidence(bad_news=kept, recoveries=cost)), (
            True, "no daemon crashed, respawned or dumped core (every node's logs), but for the "
                  "controller's recovery on node2 under the degraded network, counted as what "
                  "it cost"))
        # Another daemon's exit, or the controller's at status 0, is not one.
        other = [("node1", "pacemaker-fenced[50] exited with status 1"),
                 ("node1", "pacemaker-controld[53] exited with status 0")]
        self.assertEqual(logs.split_recoveries(other), (other, []))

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
        recovery = [("node2", "Jan 02 05:52:56.139 node2 pacemaker-controld  [53] "
                              "(do_state_transition@controld_fsa.c:543) \tnotice: State "
                              "transition S_ELECTION -> S_RECOVERY | input=I_ERROR "
                              "cause=C_FSA_INTERNAL origin=crmd_node_upd"),
                    ("node2", "Jan 02 05:52:57.001 node2 pacemakerd  [40] notice: Respawning "
                              "pacemaker-controld subdaemon after unexpected exit")]
        crash = [("node1", "Jan 02 05:53:00.000 node1 pacemakerd  [40] error: "
                           "pacemaker-fenced[50] terminated with signal 11")]
        taken = [stamp(10**18 + 5000 * MS) + line for line in (
            " node1 pacemaker-controld  [29] (join_make_offer@controld_join_dc.c:230) \tinfo: "
            "Not making join-1 offer to inactive node node3",
            " node1 pacemaker-controld  [29] (pcmk__update_peer_expected@membership.c:980) \t"
            "info: join_make_offer: Node node3[3] - expected state is now down (was (null))",
            " node1 pacemaker-controld  [29] (join_make_offer@controld_join_dc.c:230) \tinfo: "
            "Not making join-2 offer to inactive node node3")]
        # node3's OFF, by a map that sends it to node1's outlet: it cut node1.
        node3s_off_cut_node1 = [dataclasses.replace(supplies(("pdu", "off"))[0],
                                                    text="OFF:node1\n", nodes=("node3",),
                                                    cut=("node1",))]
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
            # A controller's recovery is bad news, but where the network was
            # degraded on purpose (split off as what it cost), and only it.
            (audits.LogsClean, dict(bad_news=logs.split_recoveries(recovery + crash)[0],
                                    recoveries=logs.split_recoveries(recovery + crash)[1]),
             "no daemon crashed, respawned or dumped core (every node's logs) (node1: Jan 02 "
             "05:53:00.000 node1 pacemakerd  [40] error: pacemaker-fenced[50] terminated with "
             "signal 11)"),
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
                messages=node3s_off_cut_node1),
             "every node lost uncleanly is fenced or rejoins (node3's fencing (OFF:node1) powered "
             "off node1 instead, and node3 ran on)"),
            (audits.LostFencedOrBack, dict(
                struck=[(1000 * MS, "node1", "SIGKILL to corosync", True)],
                switches=[("off", "node3")], gone=["node1"],
                messages=node3s_off_cut_node1),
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
        moved = cluster.State(nodes=their_evidence().after.state.nodes, started={"db": ["node3"]})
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


if __name__ == "__main__":
    unittest.main()
