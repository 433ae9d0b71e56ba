"""Puts the finished report where the user asked. The launcher starts it as
the options are checked, outside the lab's namespaces, as its own child:

    publish TARGET LAUNCHER_PID
    publish --remove TARGET NAME DEVICE:INODE

The launcher runs as root and the name is the user's, perhaps in a
directory that others can write to or swap for a link. So the directory is
opened once, now, following no symbolic link on the way, and kept open;
the page is written and renamed relative to that descriptor, never by
name.

When the directory's owner is not root, the rest runs as that owner (under
sudo, the invoking user's own directory is written by that user, never by
a chown of a file root made), and so holds nothing of root's that the
owner could reach: a session of its own with no controlling terminal, no
descriptor but the directory and its two pipes to the launcher (standard
error goes into the one to it), its groups and its real, effective and
saved ids the owner's for good (checked), never dumpable (the owner can
neither attach to it nor open its descriptors in /proc), and no new
privileges. The owner can still signal it, as any process of theirs:
stopped, it is waited on for a bounded time and then killed; ended, it
publishes nothing, and the launcher removes its temporary file.

It says, on standard output, one line at a time:

    ready DEVICE:INODE      the directory is open, the identity dropped
    temporary NAME          before that file is made in the directory
    published               the page is in place
    error TEXT              why not (one line, for the launcher to show)

and waits on standard input for "publish SIZE" and the page; anything less
(the launcher gone, a signal) publishes nothing. The rename is the moment
of publication: the launcher is checked to be alive immediately before it,
with the ending signals at their defaults, so that one pending then (the
kernel sends SIGTERM when the launcher ends) kills it before the rename
even when it was stopped in between.

The second form, run the same way by the launcher after a publisher that
ended without "published", removes its temporary file NAME, only from the
very directory that publisher had open."""

import ctypes
import errno
import os
import pwd
import re
import secrets
import signal
import stat
import sys
from typing import Optional, Tuple

PR_SET_PDEATHSIG = 1
PR_SET_DUMPABLE = 4
PR_SET_NO_NEW_PRIVS = 38
ENDING = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
TEMPORARY = re.compile(r"\.fencing-lab-[0-9a-f]{12}\.html")


class Refused(Exception):
    """The target cannot be published to; the text is the one line to
    print."""


def open_directory(path: str) -> Tuple[int, str]:
    """The directory of `path`, opened one component at a time with no
    symbolic link followed, and the file's name in it."""
    directory, _, name = path.rpartition("/")
    if not name or name in (".", ".."):
        raise Refused(f"--report: {path} names no file")
    start = "/" if path.startswith("/") else "."
    fd = os.open(start, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    walked = start.rstrip("/") if start == "." else ""
    try:
        for part in directory.split("/"):
            if part in ("", "."):
                continue
            walked = f"{walked}/{part}" if walked or start == "/" else part
            try:
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                                dir_fd=fd)
            except OSError as error:
                raise Refused(f"--report: {walked} is {why_not_a_directory(error)}") from None
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd, name


def why_not_a_directory(error: OSError) -> str:
    if error.errno in (errno.ELOOP, errno.ENOTDIR):
        return "a symbolic link or no directory (no link is followed)"
    if error.errno == errno.ENOENT:
        return "missing"
    return f"not usable: {error.strerror}"


def identity_of(directory: int) -> str:
    info = os.fstat(directory)
    return f"{info.st_dev}:{info.st_ino}"


def prctl(option: int, value: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


def detach(keep: int) -> None:
    """A session of its own, no terminal, and no descriptor but the two
    pipes (standard input and output), standard error into the output, and
    `keep`. Refuses standard input or output that is no pipe: a terminal
    there would be the owner's way into root's."""
    for fd in (0, 1):
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            raise Refused("the publisher takes pipes alone as its standard input and output")
    os.dup2(1, 2)
    try:
        os.setsid()
    except OSError:
        raise Refused("the publisher cannot have a session of its own") from None
    # Whatever else the launcher's shell left open.
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd > 2 and fd != keep:
            try:
                os.close(fd)
            except OSError:
                pass  # the listing's own descriptor


def become(directory: int) -> None:
    """The identity of the directory's owner, groups included, for good
    when that is not root: nothing after this writes as root, nor can be
    reached by the owner as a process of root's."""
    info = os.fstat(directory)
    uid, gid = info.st_uid, info.st_gid
    if uid != 0 and os.geteuid() == 0:
        try:
            entry: Optional[pwd.struct_passwd] = pwd.getpwuid(uid)
        except KeyError:
            entry = None
        if entry is not None:
            gid = entry.pw_gid
            os.setgroups(os.getgrouplist(entry.pw_name, gid))
        else:
            os.setgroups([])
        os.setresgid(gid, gid, gid)
        os.setresuid(uid, uid, uid)
        if os.getresuid() != (uid, uid, uid) or os.getresgid() != (gid, gid, gid) \
                or (entry is None and os.getgroups()):
            raise Refused("the publisher could not take the directory owner's identity")
        try:
            os.setresuid(0, 0, 0)
        except PermissionError:
            pass
        else:
            raise Refused("the publisher could take root's identity back")
    # A change of identity already makes the process undumpable; said, not
    # left to the kernel's setting (suid_dumpable).
    prctl(PR_SET_DUMPABLE, 0)
    prctl(PR_SET_NO_NEW_PRIVS, 1)


def check_target(directory: int, name: str) -> None:
    try:
        info = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except FileNotFoundError:
        info = None
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise Refused(f"--report: {name} exists and is a directory")
    if not os.access(".", os.W_OK | os.X_OK, dir_fd=directory):
        raise Refused("--report: the directory cannot be written by its owner")


def read_exactly(stream, size: int) -> Optional[bytes]:
    data = bytearray()
    while len(data) < size:
        chunk = stream.read(min(1 << 16, size - len(data)))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def say(line: str) -> None:
    os.write(1, (line + "\n").encode())


class Publisher:
    """Writes the page into the open directory: into a named temporary file
    made there (O_EXCL, no link followed), renamed over the target."""

    def __init__(self, directory: int, name: str) -> None:
        self.directory = directory
        self.name = name
        self.temporary: Optional[str] = None  # a named file of ours, while it exists

    def remove_temporary(self) -> None:
        if self.temporary is not None:
            try:
                os.unlink(self.temporary, dir_fd=self.directory)
            except OSError:
                pass
            self.temporary = None

    def write(self, data: bytes, launcher: int, told=lambda name: None) -> None:
        temporary = f".fencing-lab-{secrets.token_hex(6)}.html"
        told(temporary)
        self.temporary = temporary
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                     | os.O_CLOEXEC, 0o600, dir_fd=self.directory)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fchmod(fd, 0o644)
            os.fsync(fd)
        finally:
            os.close(fd)
        handlers = {number: signal.signal(number, signal.SIG_DFL) for number in ENDING}
        try:
            # Never after the launcher is gone: it may have been ended for
            # a reason. From here an ending signal kills at once.
            if os.getppid() != launcher:
                raise OSError("the lab's launcher is gone")
            os.rename(temporary, self.name, src_dir_fd=self.directory, dst_dir_fd=self.directory)
            self.temporary = None
        finally:
            for number, handler in handlers.items():
                signal.signal(number, handler)
            self.remove_temporary()
        os.fsync(self.directory)


def remove(target: str, name: str, identity: str) -> int:
    """Removes a publisher's temporary file `name` from its directory."""
    if not TEMPORARY.fullmatch(name):
        return 2
    directory, _ = open_directory(target)
    if identity_of(directory) != identity:
        return 1  # not the directory that publisher had: nothing of ours is there
    become(directory)
    try:
        info = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except FileNotFoundError:
        return 0
    if stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid():
        os.unlink(name, dir_fd=directory)
    return 0


def main() -> int:
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "--remove":
        try:
            detach(-1)
            return remove(*args[1:])
        except (Refused, OSError):
            return 1
    if len(args) != 2 or not args[1].isdigit():
        print("usage: publish TARGET LAUNCHER_PID", file=sys.stderr)
        return 2
    target, launcher = args[0], int(args[1])
    publisher: Optional[Publisher] = None

    def ending(number, _frame):
        if publisher is not None:
            publisher.remove_temporary()
        os._exit(128 + number)

    for number in ENDING:
        signal.signal(number, ending)
    directory = -1
    try:
        directory, name = open_directory(target)
        detach(directory)
        become(directory)
        # Set after the change of identity, which clears it: nothing is
        # published after the launcher is gone, the kernel ends us with it.
        prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != launcher:
            return 1
        check_target(directory, name)
    except Refused as refused:
        say(f"error {refused}")
        return 2
    except OSError as error:
        say(f"error --report: {error.strerror or error}")
        return 2
    publisher = Publisher(directory, name)
    say(f"ready {identity_of(directory)}")
    request = sys.stdin.buffer.readline()
    words = request.split()
    if len(words) != 2 or words[0] != b"publish" or not words[1].isdigit():
        return 1  # the launcher ended, or has no report to give
    data = read_exactly(sys.stdin.buffer, int(words[1]))
    if not data:
        say("error the report could not be written: the lab wrote none")
        return 1
    try:
        publisher.write(data, launcher, lambda temporary: say(f"temporary {temporary}"))
    except OSError as error:
        say(f"error the report could not be written: {error.strerror or error}")
        return 1
    say("published")
    return 0


if __name__ == "__main__":
    sys.exit(main())
