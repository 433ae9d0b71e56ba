"""Self-fencing's pure parts: the watchdog's state from what sbd writes,
sbd's log lines from its syslog datagrams, the settings and options the
lab runs sbd with, and the audits where a node resets itself."""

import time
import unittest
from pathlib import Path

from fencinglab import audits, cib, data, failover, patterns, sbd, selffencing
from fencinglab.watchdog import Watch
from builders import MS, evidence

S = 1_000_000_000


class TheWatchdog(unittest.TestCase):
    def test_it_fires_once_unfed_for_its_timeout_and_a_magic_close_disarms_it(self):
        watch = Watch()
        self.assertIsNone(watch.due_ns())  # never opened: it cannot fire
        watch.feed(b"timeout 5\n", 10 * S)
        self.assertEqual((watch.timeout_s, watch.due_ns()), (5, 15 * S))
        watch.feed(b"\0", 12 * S)  # sbd feeds it by writing
        self.assertEqual(watch.due_ns(), 17 * S)
        watch.feed(b"keepalive\n", 13 * S)  # or by the ioctl, through the shim
        self.assertEqual(watch.due_ns(), 18 * S)
        # Closed without "V" (sbd killed), it stays armed, as the kernel's do.
        watch.closed()
        self.assertEqual(watch.due_ns(), 18 * S)
        watch.feed(b"V", 14 * S)
        watch.closed()
        self.assertIsNone(watch.due_ns())
        # Opened again, it arms again; disabled, it does not fire.
        watch.feed(b"timeout 6\n", 20 * S)
        self.assertEqual(watch.due_ns(), 26 * S)
        watch.feed(b"disable\n", 21 * S)
        self.assertIsNone(watch.due_ns())
        # A "V" that more feeding followed leaves a close unarmed.
        watch.feed(b"enable\n", 22 * S)
        watch.feed(b"V", 22 * S)
        watch.feed(b"\0", 23 * S)
        watch.closed()
        self.assertEqual(watch.due_ns(), 29 * S)
        watch.fired = True
        self.assertIsNone(watch.due_ns())


class SbdsLog(unittest.TestCase):
    def test_sbds_datagrams_become_lines_with_the_milliseconds_and_others_are_dropped(self):
        wall = int(time.mktime((2027, 1, 2, 4, 27, 25, 0, 0, -1))) * S + 845 * MS
        line = selffencing.line_of(
            b"<24>Jan  2 04:27:25 sbd[25]:    emerg: do_exit: Rebooting system: reboot",
            "node1", wall)
        self.assertEqual(line, "Jan 02 04:27:25.845 node1 sbd[25]:    emerg: do_exit: "
                               "Rebooting system: reboot")
        self.assertEqual(patterns.LOG_TIME.match(line).group(1), "Jan 02 04:27:25.845")
        self.assertEqual(patterns.SBD_RESET.search(line).group(1), "reboot")
        pill = selffencing.line_of(b"<29>Jan  2 04:27:25 sbd[26]:   /dev/lab-shared-disk:   "
                                   b"notice: servant_md: Received command reset from node2 on "
                                   b"disk /dev/lab-shared-disk", "node1", wall)
        self.assertEqual(patterns.SBD_PILL.search(pill).groups(), ("reset", "node2"))
        # What sbd 1.5.2 sent its syslog, watching a disk, when a pill came
        # (saved): the pill, the reset and the trouble, each found.
        saved = (Path(__file__).parent / "data" / "sbd-syslog.txt").read_text().splitlines()
        lines = [selffencing.line_of(datagram.encode(), "node1", wall) for datagram in saved]
        self.assertNotIn(None, lines)
        found = [(pattern, line) for line in lines
                 for pattern in (patterns.SBD_PILL, patterns.SBD_RESET, patterns.SBD_TROUBLE)
                 if pattern.search(line)]
        self.assertEqual(patterns.SBD_PILL.search(lines[7]).groups(), ("reset", "vm"))
        self.assertEqual(patterns.SBD_RESET.search(lines[9]).group(1), "reboot")
        self.assertEqual([p.search(line).group(1) for p, line in found
                          if p is patterns.SBD_TROUBLE][1:3],
                         ["sysrq_init: cannot open /proc/sys/kernel/sysrq for read.: No such file "
                          "or directory (2)", "inquisitor_child: /dev/sbd requested a reset"])
        # One line always, whatever sbd sent.
        self.assertNotIn("\n", selffencing.line_of(b"<27>Jan  2 04:27:25 sbd[25]: a\nb", "n", wall))
        for other in (b"<29>Jan  2 04:27:25 pacemaker-controld[9]: notice: x",
                      b"<29>Jan  2 04:27:25 sbdx[1]: not sbd", b""):
            self.assertIsNone(selffencing.line_of(other, "node1", wall))


class Settings(unittest.TestCase):
    def test_the_lab_runs_sbd_with_its_devices_and_timeouts_that_fit(self):
        disk = sbd.settings(sbd.DISK, {"SBD_WATCHDOG_TIMEOUT": "7", "SBD_DEVICE": "/dev/sdz"})
        self.assertEqual((disk["SBD_DEVICE"], disk["SBD_WATCHDOG_DEV"], disk["SBD_PACEMAKER"]),
                         (sbd.SHARED_DISK, sbd.WATCHDOG_DEVICE, "yes"))
        self.assertNotIn("SBD_DEVICE", sbd.settings(sbd.WATCHDOG, {"SBD_DEVICE": "/dev/sdz"}))
        self.assertEqual(sbd.create_argv("/dev/loop3", 5),
                         ["sbd", "-d", "/dev/loop3", "-1", "5", "-4", "10", "create"])
        # external/sbd refuses a stonith-timeout under max(20 s, msgwait x 1.2),
        # and rewrites the configuration: the lab's is above it.
        for watchdog, timeout in ((5, "24s"), (15, "43s")):
            options = sbd.cluster_options(sbd.DISK, watchdog)
            self.assertEqual(options, {"stonith-timeout": timeout})
            self.assertGreaterEqual(int(timeout[:-1]), max(20, 2 * watchdog * 12 // 10))
        self.assertEqual(sbd.cluster_options(sbd.WATCHDOG, 5), {"stonith-watchdog-timeout": "10s"})

    def test_the_lab_s_own_configuration_fences_by_the_pill_or_by_the_watchdog_alone(self):
        def own(kind):
            return cib.own(["node1", "node2", "node3"], ("/s", "/p"), lambda n: ("/s", "/p"),
                           False, self_fencing=kind, watchdog_s=5)
        pill = own(sbd.DISK)
        self.assertEqual(pill.devices, [])
        self.assertIn("type='external/sbd'", pill.xml)
        self.assertIn(f"value='{sbd.SHARED_DISK}'", pill.xml)
        self.assertEqual(pill.options["stonith-timeout"], "24s")
        watchdog = own(sbd.WATCHDOG)
        self.assertNotIn("class='stonith'", watchdog.xml)
        self.assertEqual(watchdog.options["stonith-watchdog-timeout"], "10s")


class TheirSettings(unittest.TestCase):
    def test_their_file_is_read_never_run_and_what_is_not_kept_is_named(self):
        text = (Path(__file__).parent / "sbd" / "their-settings").read_text()
        kept, notes = sbd.read_settings(text)
        self.assertEqual(kept, {"SBD_PACEMAKER": "yes", "SBD_STARTMODE": "always",
                                "SBD_DELAY_START": "yes", "SBD_WATCHDOG_TIMEOUT": "6",
                                "SBD_TIMEOUT_ACTION": "flush,reboot",
                                "SBD_SYNC_RESOURCE_STARTUP": "yes"})
        self.assertEqual(notes, [
            "SBD_DEVICE=/dev/disk/by-id/scsi-3600a0b8000a1b2c3: the lab's shared disk, one loop "
            "device per node over one file",
            "SBD_WATCHDOG_DEV=/dev/watchdog: each node's watchdog, the lab's",
            "SBD_MOVE_TO_ROOT_CGROUP=auto: no: a node has no cgroups of its own"])
        # The lab's devices over theirs, whatever they set.
        self.assertEqual(sbd.settings(sbd.DISK, kept)["SBD_DEVICE"], sbd.SHARED_DISK)
        self.assertEqual(sbd.watchdog_s(kept), 6)
        self.assertEqual(sbd.read_settings("SBD_OPTS='-W -R'\nSBD_TYPO=1\n")[1], [
            "SBD_OPTS=-W -R: not passed: sbd runs as its unit starts it, with its settings "
            "alone", "SBD_TYPO: sbd reads no such setting; left out"])
        for wrong in ("SBD_DEVICE=$(touch /tmp/x)", "SBD_PACEMAKER=yes; reboot",
                      "export SBD_PACEMAKER=yes", "SBD_DEVICE=`id`", "source /etc/x",
                      'SBD_DEVICE="/dev/$X"', "SBD_WATCHDOG_TIMEOUT=5s"):
            with self.subTest(wrong), self.assertRaises(sbd.Unusable):
                sbd.read_settings(f"# theirs\n{wrong}\n")


class Audits(unittest.TestCase):
    """Where the nodes fence themselves: a reset instead of OFF and ON, and
    nothing started before stonith-watchdog-timeout has passed."""

    def reset(self, **changes):
        reset = data.Off("node2", 2990 * MS, 3000 * MS, 10**18 + 2000 * MS, 8000 * MS,
                         "reset by its watchdog")
        fields = dict(offs=[reset], switches=[], resets=["node2"], watchdog_timeout_ms=10000)
        fields.update(changes)
        found = evidence(**fields)
        found.logged.moments["node2"] = failover.Moments(lost_ns=10**18 - 1000 * MS)
        return found

    def test_a_reset_is_the_victims_power_lost(self):
        ok, text = audits.ExactlyTheVictims().check(self.reset())
        self.assertEqual((ok, text), (True, "exactly node2 lost power, by its own reset (gone, as "
                                            "the host saw it: node2; reset by itself: node2)"))
        self.assertFalse(audits.ExactlyTheVictims().check(self.reset(resets=[]))[0])

    def test_nothing_starts_before_the_watchdog_timeout_since_the_survivors_lost_it(self):
        wait = audits.WatchdogWaited()
        self.assertFalse(wait.applies(evidence()))
        # Lost at -1 s; the lease started at 2.05 s: 3050 ms after.
        found = self.reset()
        self.assertEqual(wait.check(found), (False, (
            "watchdog: stonith-watchdog-timeout 10000 ms: node2: lease started on node1 "
            "3050 ms after the survivors lost it (BEFORE the wait had passed)")))
        late = self.reset(initiated=[(10**18 + 9050 * MS, "node3", "start", "lease", "node1")])
        self.assertEqual(wait.check(late), (True, (
            "watchdog: stonith-watchdog-timeout 10000 ms: node2: lease started on node1 "
            "10050 ms after the survivors lost it")))
        # No evidence: never lost in a survivor's log, or the lease never
        # started again.
        unseen = self.reset()
        unseen.logged.moments["node2"].lost_ns = None
        self.assertEqual(wait.check(unseen)[0], False)
        self.assertIn("no evidence", wait.check(unseen)[1])
        self.assertEqual(wait.check(self.reset(initiated=[]))[0], False)


if __name__ == "__main__":
    unittest.main()
