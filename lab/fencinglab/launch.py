"""The launcher's work on the host, once lab/fencing-lab has cut the
environment to the lab's settings and reset the ending signals: it checks
the command line and the prerequisites, starts the report's publisher,
starts the lab's inside in outer PID, mount, network and UTS namespaces
that the kernel ends with everything in them, bounds its time, publishes
the report and checks afterwards that nothing of the lab is left.

    launch LAUNCHER [argument ...]

LAUNCHER is lab/fencing-lab itself, which runs again as the inside (the
first process of the namespaces). The inside tells how it went on
exchange.STATE_FD and gives the report's page on exchange.PAGE_FD: two
files in /tmp, removed at once and held open here.

Exit status: 0 when every check passed (or --list or --help printed); 1
when one failed; 2 for a refused setting or argument; 77 where the lab
cannot run; 128 plus the signal when one ended the run before its checks
were done (a held lab ended by a signal keeps its checks' status)."""

import ctypes
import os
import pwd
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import List, Optional, Tuple

from . import exchange, loop, options, scenarios, shell
from .text import shown

PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent.parent  # lab/
# How an isolated interpreter of the lab's runs a module of the package:
# from this lab/ alone, never from the caller's directory or environment.
# (lab/fencing-lab starts this launcher with the same code; a test holds
# the two alike.)
RUN_MODULE = ('import runpy, sys\nsys.path.insert(0, sys.argv.pop(1))\n'
              'runpy.run_module(sys.argv.pop(1), run_name="__main__", alter_sys=True)')
TOOLS = ("corosync", "corosync-quorumtool", "pacemakerd", "crm_mon", "crm_resource", "cibadmin",
         "crm_attribute", "crm_verify", "crm_simulate", "stonith_admin", "ip", "unshare",
         "nsenter", "setpriv", "pgrep")
STATE_ROOM = 65536  # set aside for what the inside tells, whatever fills /tmp
PUBLISHER_START_S = 60
PUBLISH_S = 30  # a publisher silent that long (stopped by its owner) is ended
PAST_LIMIT_S = 20  # the inside keeps the limit itself; this bound is for one that cannot
NOISE = b"sigprocmask unblock failed"  # unshare's, when its child is killed
FALLOC_FL_KEEP_SIZE = 1
ENDING = {signal.SIGHUP: 1, signal.SIGINT: 2, signal.SIGTERM: 15}
RESULT = re.compile(rf"^{exchange.RESULT} passed=(\d+) failed=(\d+)$", re.MULTILINE)


class CannotRun(Exception):
    """The lab cannot run here: status 77, with why."""


def lab_python(module: str, *args: str) -> List[str]:
    return [PYTHON, "-I", "-B", "-c", RUN_MODULE, str(HERE), module, *args]


def write_all(fd: int, text: str) -> bool:
    """`text` written whole to descriptor `fd` (standard output may be a
    pipe, a full disk or closed); whether it was."""
    data = text.encode(errors="replace")
    try:
        while data:
            data = data[os.write(fd, data):]
        return True
    except OSError:
        return False


class Output:
    """What the launcher says on standard output. Output that cannot be
    written (a full disk, /dev/full) is given up at its first failure, and
    that is said once, on standard error, at the end: the run goes on, and
    its status is its checks'."""

    def __init__(self) -> None:
        self.lost = False

    def say(self, text: str = "") -> None:
        if not self.lost and not write_all(1, text + "\n"):
            self.lost = True


def complain(text: str) -> None:
    write_all(2, f"fencing-lab: {text}\n")


def check_prerequisites(build: str) -> None:
    if os.geteuid() != 0:
        raise CannotRun("it needs root (namespaces, bridge, overlay, cluster daemons)")
    for tool in TOOLS:
        if shutil.which(tool) is None:
            raise CannotRun(f"{tool} is missing (tools/install-deps.sh installs the cluster "
                            "packages)")
    try:
        pwd.getpwnam("hacluster")
    except KeyError:
        raise CannotRun("the user hacluster is missing") from None
    for program in ("server", "fence_sockdev"):
        if not os.access(f"{build}/{program}", os.X_OK):
            raise CannotRun(f"{build}/{program} is missing (build first, or set BUILD)")
    if subprocess.run(["unshare", "--pid", "--fork", "--mount", "--net", "--uts", "--ipc",
                       "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        raise CannotRun("the platform refuses new PID, mount, network, UTS and IPC namespaces")


def scratch(room: int = 0) -> Tuple[int, int]:
    """A file in /tmp, removed at once and open twice: (to write, to read).
    Nothing of it is left however the launcher ends. With `room`, that many
    bytes are set aside for it now, so that a /tmp that fills up later
    cannot take what the lab says through it."""
    try:
        writer, path = tempfile.mkstemp(prefix="fencing-lab.", dir="/tmp")
    except OSError:
        raise CannotRun("it cannot make a file in /tmp") from None
    try:
        reader = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    finally:
        os.unlink(path)
    if room:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
        if libc.fallocate(writer, FALLOC_FL_KEEP_SIZE, 0, room) != 0:
            raise CannotRun("/tmp has no room for the lab's own record of its checks")
    return writer, reader


def read_whole(fd: int) -> bytes:
    chunks, offset = [], 0
    while True:
        chunk = os.pread(fd, 1 << 16, offset)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        offset += len(chunk)


def parent_of(pid: int) -> Optional[int]:
    """The parent of process `pid`, from its stat (the name before may hold
    anything, spaces and parentheses too)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(stat.rsplit(")", 1)[1].split()[1])


# The host's configuration of the cluster stack, which no tool the lab
# runs may touch (the certificate tools hard-code paths below it).
HOST_CONFIG = Path("/etc/corosync")
HOST_CONFIG_MOST = 10000


def config_snapshot(root: Path = HOST_CONFIG) -> List[Tuple[str, int, int, int]]:
    """(path, mode, size, modification ns) of everything below `root`,
    links not followed, at most HOST_CONFIG_MOST entries."""
    found: List[Tuple[str, int, int, int]] = []
    pending = [root]
    while pending and len(found) < HOST_CONFIG_MOST:
        directory = pending.pop()
        try:
            entries = list(os.scandir(directory))
        except OSError:
            continue
        for entry in entries:
            try:
                info = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            found.append((entry.path, info.st_mode, info.st_size, info.st_mtime_ns))
            if stat.S_ISDIR(info.st_mode):
                pending.append(Path(entry.path))
    return sorted(found)


def leftovers(pid_ns: int, net_ns: int, say,
              config: Optional[List[Tuple[str, int, int, int]]] = None) -> bool:
    """Whether nothing of the lab is left: no process in its PID or network
    namespace (named by descriptors the caller holds open, so that the
    kernel cannot hand their numbers to another lab's meanwhile), no link
    or mount of a lab. Says what it finds."""
    names = (os.readlink(f"/proc/self/fd/{pid_ns}"), os.readlink(f"/proc/self/fd/{net_ns}"))
    clean = True
    for entry in shell.processes():
        try:
            inside = (os.readlink(entry / "ns" / "pid") == names[0]
                      or os.readlink(entry / "ns" / "net") == names[1])
            command = (entry / "comm").read_text().strip() if inside else ""
        except OSError:
            continue
        if inside:
            say(f"  left running: pid {entry.name} ({shown(command)})")
            clean = False
    mounts = [line for line in Path("/proc/self/mountinfo").read_text().splitlines()
              if "fencing-lab" in line]
    if mounts:
        say("  left mounted:")
        for line in mounts:
            say(f"    {shown(line)}")
        clean = False
    listed = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    if listed.returncode != 0:
        say("  the host's links could not be listed (ip link show failed)")
        return False  # no evidence: not clean
    links = [line for line in listed.stdout.splitlines() if "lab-" in line]
    if links:
        say("  left links:")
        for line in links:
            say(f"    {shown(line)}")
        clean = False
    # The shared disk's loop devices detach themselves once the lab has gone.
    disks = loop.named(loop.name_of(names[0]))
    if disks:
        say(f"  left attached: loop devices {', '.join(disks)} (the lab's shared disk)")
        clean = False
    if config is not None:
        now = config_snapshot()
        changed = sorted({path for path, *_ in set(now) ^ set(config)})
        if changed:
            say(f"  changed in the host's {HOST_CONFIG}: " + ", ".join(map(shown, changed[:8])))
            clean = False
    return clean


class Publisher:
    """The report's publisher (fencinglab.publish), started as the options
    are checked: it opens the report's directory once, following no link,
    keeps it open and writes the report there, as the directory's owner,
    only when it is handed the whole page. Our own child: it ends with us."""

    def __init__(self, report: str) -> None:
        self.report = report
        self.process = subprocess.Popen(
            lab_python("fencinglab.publish", report, str(os.getpid())),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._said = b""
        said = self.line(time.monotonic() + PUBLISHER_START_S)
        if said is not None and said.startswith("ready "):
            self.directory = said[len("ready "):]
            return
        self.process.kill()
        self.process.wait()
        if said is not None and said.startswith("error "):
            raise options.Refused(shown(said[len("error "):]))
        raise options.Refused("the report's publisher did not start"
                              + (f": {shown(said)}" if said else ""))

    def line(self, deadline: float) -> Optional[str]:
        """Its next line, or None at its end or the deadline."""
        out = self.process.stdout.fileno()
        while b"\n" not in self._said:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                return None
            chunk = os.read(out, 4096)
            if not chunk:
                return None
            self._said += chunk
        line, self._said = self._said.split(b"\n", 1)
        return line.decode(errors="replace")

    def publish(self, page: int, say) -> bool:
        """Hands it the page in descriptor `page`; whether it put it in
        place, with why not said. One that says nothing of it for
        PUBLISH_S is killed; one that ended without publishing leaves no
        temporary file, which a fresh process, as the directory's owner,
        removes from the very directory it had open."""
        deadline = time.monotonic() + PUBLISH_S
        data = f"publish {os.fstat(page).st_size}\n".encode() + read_whole(page)
        sink = self.process.stdin.fileno()
        os.set_blocking(sink, False)
        try:
            while data and time.monotonic() < deadline:
                if select.select([], [sink], [], max(0.0, deadline - time.monotonic()))[1]:
                    data = data[os.write(sink, data):]
        except OSError:
            pass  # gone: said below
        try:
            self.process.stdin.close()
        except OSError:
            pass
        temporary, published = "", False
        while True:
            line = self.line(deadline)
            if line is None:
                break
            if line.startswith("temporary "):
                temporary = line[len("temporary "):]
            elif line == "published":
                published = True
                break
            elif line.startswith("error "):
                say(f"fencing-lab: {shown(line[len('error '):])}")
            else:
                say(f"fencing-lab: the report's publisher: {shown(line)}")
        if not published and self.process.poll() is None:
            say(f"fencing-lab: the report's publisher did not finish within {PUBLISH_S} s; "
                "it was ended")
            self.process.kill()
        self.process.wait()
        if not published and temporary:
            subprocess.run(lab_python("fencinglab.publish", "--remove", self.report, temporary,
                                      self.directory),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return published


def _copy_errors(source) -> None:
    """The inside's standard error, passed on line by line but for
    unshare's noise."""
    for line in iter(source.readline, b""):
        if NOISE not in line:
            try:
                os.write(2, line)
            except OSError:
                pass


class Run:
    """One run of the lab's inside, from its start to its end."""

    def __init__(self, launcher: str, argv: List[str], build: str, time_limit: int,
                 report: str, publisher: Optional[Publisher]) -> None:
        self.launcher, self.argv, self.build = launcher, argv, build
        self.time_limit, self.report, self.publisher = time_limit, report, publisher
        self.output = Output()
        self.signal = 0
        self.host_config = config_snapshot()

    def told(self) -> str:
        return read_whole(self.state_in).decode(errors="replace")

    def start(self) -> None:
        """The inside, in its outer namespaces. It dies with us: setpriv
        has the kernel kill unshare when we end, by SIGKILL too, and
        --kill-child has the kernel kill the lab's first process when
        unshare ends, which ends every process in the namespace."""
        check_prerequisites(self.build)
        state_out, self.state_in = scratch(STATE_ROOM)
        page_out, self.page_in = scratch()
        os.dup2(state_out, exchange.STATE_FD)
        os.dup2(page_out, exchange.PAGE_FD)
        os.close(state_out)
        os.close(page_out)
        # Our PID, mount and network namespaces, so that the inside can tell
        # that it runs in others.
        marker = " ".join(os.readlink(f"/proc/self/ns/{kind}") for kind in ("pid", "mnt", "net"))
        self.child = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "unshare", "--pid", "--fork", "--kill-child",
             "--mount", "--net", "--uts", "/bin/bash", self.launcher, *self.argv],
            env=dict(os.environ, LAB_INSIDE=marker, BUILD=self.build),
            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
            pass_fds=(exchange.STATE_FD, exchange.PAGE_FD))
        os.close(exchange.STATE_FD)
        os.close(exchange.PAGE_FD)
        self.errors = threading.Thread(target=_copy_errors, args=(self.child.stderr,),
                                       daemon=True)
        self.errors.start()
        # setpriv execs unshare, which forks once: the lab's first process.
        init = None
        for _ in range(200):
            if self.child.poll() is not None:
                break
            try:
                init = int(Path(f"/proc/{self.child.pid}/task/{self.child.pid}/children")
                           .read_text().split()[0])
                break
            except (OSError, IndexError, ValueError):
                time.sleep(0.05)
        # Held open until the check for leftovers is done. A first process
        # that ended before they were opened may have handed its pid on:
        # only unshare's child is the lab's.
        self.namespaces: Optional[Tuple[int, int]] = None
        if init is not None:
            try:
                self.namespaces = (os.open(f"/proc/{init}/ns/pid", os.O_RDONLY | os.O_CLOEXEC),
                                   os.open(f"/proc/{init}/ns/net", os.O_RDONLY | os.O_CLOEXEC))
            except OSError:
                init = None
            if parent_of(init or 0) != self.child.pid:
                init = None
        if init is None:
            if self.child.poll() is None:
                self.child.kill()
            self.child.wait()
            raise CannotRun("the outer namespace did not start")

    def wait(self) -> bool:
        """Until the inside ends, a signal comes, or the time is up; whether
        the time was up. The inside keeps the time limit itself, so that it
        can say what it was waiting for and write what it has; this bound is
        for an inside that cannot."""

        def ending(number, _frame) -> None:
            self.signal = ENDING[number]
        for number in ENDING:
            signal.signal(number, ending)
        deadline = time.monotonic() + self.time_limit + PAST_LIMIT_S
        timed_out = False
        while self.child.poll() is None and not self.signal:
            if time.monotonic() >= deadline and exchange.HOLDING not in self.told().splitlines():
                timed_out = True
                break
            time.sleep(0.2)
        # Killing unshare makes the kernel kill the lab's first process, and
        # with it every process in its namespace; its network namespace,
        # links and mounts go with them.
        if self.child.poll() is None:
            self.child.kill()
        self.child.wait()
        self.errors.join(5)
        for number in ENDING:
            signal.signal(number, signal.SIG_DFL)
        return timed_out

    def finish(self, timed_out: bool) -> int:
        say = self.output.say
        words = self.told().splitlines()
        if exchange.CANNOT_RUN in words:
            return 77
        result = RESULT.search("\n".join(words))
        timed_out = timed_out or exchange.TIME_LIMIT in words
        # A run a signal ended before its checks were done says so, once:
        # what it did not do follows from that.
        cut_short = bool(self.signal) and exchange.HOLDING not in words
        failed = 0
        if self.report:
            if (exchange.REPORT_WRITTEN in words and self.publisher is not None
                    and self.publisher.publish(self.page_in, say)):
                say(f"    the report: {self.report}")
            elif not cut_short:
                say(f"    FAILED  the report was not written ({self.report})")
                failed += 1
        if timed_out:
            say(f"fencing-lab: the time limit of {self.time_limit} s was reached; the lab was "
                "ended")
        if cut_short:
            say("fencing-lab: ended by a signal before its checks were done; nothing was "
                "published")
        elif self.signal:
            say("fencing-lab: ended by a signal")
        if not cut_short and result is None:
            say("    FAILED  the lab ended before it reported its checks")
            failed += 1
        passes = int(result.group(1)) if result else 0
        failures = (int(result.group(2)) if result else 0) + failed
        pid_ns, net_ns = self.namespaces
        for _ in range(50):
            if leftovers(pid_ns, net_ns, lambda text: None, self.host_config):
                break
            time.sleep(0.1)
        if leftovers(pid_ns, net_ns, say, self.host_config):
            say("    ok      cleanup: nothing of the lab is left (processes, network namespaces, "
                f"links, mounts, overlay), and the host's {HOST_CONFIG} is as it was")
            passes += 1
        else:
            say("    FAILED  cleanup: the lab left the above behind")
            failures += 1
        os.close(pid_ns)
        os.close(net_ns)
        if self.output.lost or exchange.OUTPUT_LOST in words:
            complain("its standard output could not be written; the run went on, and its "
                     "status is its checks'")
        say("")
        say(f"{passes} passed, {failures} failed")
        # Ended by a signal before its checks were all done: 128 + the
        # signal, as a shell gives a command a signal ended. A held lab, its
        # checks done, keeps its checks' status.
        if cut_short:
            return 128 + self.signal
        return 0 if not timed_out and failures == 0 else 1


def build_of(given: str) -> str:
    """The build directory BUILD names, its links resolved where it exists."""
    return os.path.realpath(given) if os.path.isdir(given) else given


def is_open(fd: int) -> bool:
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def hold_descriptors() -> bool:
    """Standard input, output and error open (on /dev/null where one is
    closed), and the descriptors of the inside's exchange held (whatever
    the caller left there is not ours), so that nothing opened meanwhile
    lands on them; whether standard output was open."""
    output_open = is_open(1)
    null = os.open("/dev/null", os.O_RDWR)  # on the lowest free descriptor
    for fd in (0, 1, 2):
        if fd == null:
            os.set_inheritable(fd, True)
        elif not is_open(fd):
            os.dup2(null, fd)
    for fd in (exchange.STATE_FD, exchange.PAGE_FD):
        if fd != null:
            os.dup2(null, fd, inheritable=False)
    if null > exchange.PAGE_FD:
        os.close(null)
    return output_open


def main() -> int:
    # Until the inside is started, a signal ends this process at once, as
    # it would a shell.
    for number in ENDING:
        signal.signal(number, signal.SIG_DFL)
    output_open = hold_descriptors()
    launcher, argv = sys.argv[1], sys.argv[2:]
    environ = dict(os.environ)
    # BUILD left out or set empty: the project's build/, as for the settings.
    environ["BUILD"] = environ.get("BUILD") or str(HERE.parent / "build")
    try:
        chosen = options.parse(argv, environ, scenarios.ALL, scenarios.DEFAULT, 0)
    except options.Refused as refused:
        text = str(refused)
        if text == options.usage():
            listed = ("scenarios (--list for what each does): " + " ".join(scenarios.ALL))
            return 0 if output_open and write_all(1, f"{text}\n{listed}\n") else 1
        complain(shown(text))
        return 2
    if chosen.list_only:
        listed = "".join(f"  {name:<14} {kind.summary}\n" for name, kind in scenarios.ALL.items())
        return 0 if output_open and write_all(1, listed) else 1
    report = os.path.abspath(chosen.report) if chosen.report else ""
    try:
        publisher = Publisher(report) if report else None
    except options.Refused as refused:
        complain(str(refused))
        return 2
    run = Run(launcher, argv, build_of(environ["BUILD"]), chosen.time_limit, report, publisher)
    run.output.lost = not output_open
    try:
        run.start()
    except CannotRun as cannot:
        write_all(2, f"fencing-lab cannot run here: {cannot}\n")
        return 77
    return run.finish(run.wait())


if __name__ == "__main__":
    sys.exit(main())
