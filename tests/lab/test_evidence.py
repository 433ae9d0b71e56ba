"""The evidence gathered from the nodes' logs: memberships read on by offset."""

import tempfile
import types
import unittest
from pathlib import Path

from builders import DATA, evidence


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


if __name__ == "__main__":
    unittest.main()
