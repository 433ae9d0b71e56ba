"""The lab's switch holds the device's reply to an OFF until the outlet is
dead, whatever form the agent's options take: the real server and the real
agent, over the real socket, through the lab's relay.

    relay_test.py BUILD_DIR

It runs itself again in a mount namespace of its own with a private /tmp,
as root; exit status 77 (skipped) where that is refused.
"""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))

from fencinglab.device import HOLD_S, Device  # noqa: E402

BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build").resolve()
INSIDE = "RELAY_TEST_INSIDE"
# The checkout and the build may lie below /tmp: inside, the host's /tmp is
# seen here.
HOST_TMP = "/mnt/host-tmp"


def seen_inside(path: str) -> str:
    return HOST_TMP + path[len("/tmp"):] if path == "/tmp" or path.startswith("/tmp/") else path


def enter_a_namespace() -> None:
    if os.environ.get(INSIDE):
        return
    if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "true"],
                                           capture_output=True).returncode != 0:
        print("SKIPPED: the test needs root and a mount namespace of its own")
        sys.exit(77)
    os.execvpe("unshare", [
        "unshare", "--mount", "sh", "-c",
        f'mount --make-rprivate / && mount -t tmpfs relay-test-outside /mnt && mkdir {HOST_TMP} '
        f'&& mount --bind /tmp {HOST_TMP} && mount -t tmpfs relay-test /tmp && exec "$@"',
        "relay-test", sys.executable, "-I", "-B", seen_inside(str(Path(__file__).resolve())),
        seen_inside(str(BUILD)), *sys.argv[1:]],
        dict(os.environ, **{INSIDE: "1"}))
PASSWORD = "relay-test-" + os.urandom(6).hex()
CUT_S = 0.3  # how long the made-up outlet takes to die


class Outlets:
    """A power strip whose outlets take CUT_S to die; `dead` is False for
    a switch that never cuts."""

    def __init__(self) -> None:
        self.cut_ns = {}
        self.dead = True

    def __call__(self, judged) -> None:
        if judged.switch is None or judged.switch.kind != "off":
            judged.done.set()
            return

        def cut() -> None:
            time.sleep(CUT_S)
            if self.dead:
                self.cut_ns[judged.switch.plug] = time.monotonic_ns()
                judged.done.set()
        threading.Thread(target=cut, daemon=True).start()


class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        root = Path("/tmp/relay-test")
        root.mkdir(exist_ok=True)
        cls.outlets = Outlets()
        cls.device = Device(str(BUILD / "server"), PASSWORD, root, cls.outlets)
        cls.device.start()
        deadline = time.monotonic() + 30
        while not (root / "device" / "stonith.socket").exists():
            if time.monotonic() > deadline:
                raise RuntimeError("the server did not start")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.device.stop()

    def agent(self, argv, stdin=""):
        """Runs the agent; its status and when it ended (monotonic ns)."""
        done = subprocess.run([str(BUILD / "fence_sockdev"), *argv], input=stdin.encode(),
                              capture_output=True, timeout=60)
        return done.returncode, time.monotonic_ns(), done.stderr.decode(errors="replace")

    def test_every_form_of_the_plug_waits_for_the_power(self):
        forms = [
            ("node1", [], "action=off\nplug=node1\n"),
            ("node2", [], 'action=off\nplug="node2"\n'),
            ("node3", [], "action=reboot\nplug='node3'\n"),
            ("node4", [], "  action = off \n  plug =  node4  \n"),
            ("node5", [], "action=off\nport=node5\n"),
            ("node6", ["-o", "off", "-n", "node6"], ""),
            ("node7", ["--action=off", "--plug=node7"], ""),
            ("node8", ["--action", "reboot", "--plug", "node8"], ""),
            ("node9", ["--act=off", "--pl=node9"], ""),
            ("node10", ["-ooff", "-nnode10"], ""),
        ]
        for plug, argv, stdin in forms:
            with self.subTest(argv=argv, stdin=stdin):
                if stdin:
                    stdin += f"password={PASSWORD}\n"
                else:
                    argv = argv + ["--password", PASSWORD]
                status, ended, said = self.agent(argv, stdin)
                self.assertEqual(status, 0, said)
                self.assertIn(plug, self.outlets.cut_ns, said)
                self.assertGreater(ended, self.outlets.cut_ns[plug])

    def test_without_the_hold_the_agent_ends_before_the_cut(self):
        self.device.early_ack = True
        try:
            status, ended, said = self.agent(["-o", "off", "-n", "early", "-p", PASSWORD])
        finally:
            self.device.early_ack = False
        self.assertEqual(status, 0, said)
        time.sleep(2 * CUT_S)
        self.assertLess(ended, self.outlets.cut_ns["early"])

    def test_a_refused_off_passes_at_once(self):
        # Not logged in: the device refuses, and nothing waits on a cut.
        status, _, said = self.agent(["-o", "off", "-n", "refused", "-p", "wrong"])
        self.assertNotEqual(status, 0, said)
        self.assertIn("INVALID", said)
        link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        link.connect("/tmp/stonith.socket")
        link.settimeout(2 * CUT_S)
        link.sendall(f"OFF:{PASSWORD}\n".encode())  # traced masked, never switched
        self.assertEqual(link.recv(64), b"INVALID\n")
        link.close()

    def test_no_cut_no_acknowledgement(self):
        self.outlets.dead = False
        self.device.hold_s = 1
        try:
            status, _, said = self.agent(["-o", "off", "-n", "stuck", "-p", PASSWORD])
        finally:
            self.outlets.dead, self.device.hold_s = True, HOLD_S
        self.assertNotEqual(status, 0, said)
        self.assertNotIn("stuck", self.outlets.cut_ns)


if __name__ == "__main__":
    enter_a_namespace()
    unittest.main()
