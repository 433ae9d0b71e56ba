"""The report's publisher: its rules, and a real one as another user."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from fencinglab import data, launch, publish
from builders import shell_wait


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


# A launcher of the publisher, as launch.Publisher starts it (its two
# pipes, standard error into the one it speaks on), from the command line
# launch.lab_python makes: says the publisher's pid and each line it says;
# hands it the page when told to (a line "go SIZE" on its own standard
# input).
LAUNCHER = r"""
import os, subprocess, sys
child = subprocess.Popen([*sys.argv[1:], str(os.getpid())], stdin=subprocess.PIPE,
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
            ["/usr/bin/python3", "-I", "-c", LAUNCHER,
             *launch.lab_python("fencinglab.publish", os.path.join(directory, "r.html"))],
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
                launch.lab_python("fencinglab.publish", "--remove",
                                  os.path.join(directory, "r.html"), name, identity),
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


if __name__ == "__main__":
    unittest.main()
