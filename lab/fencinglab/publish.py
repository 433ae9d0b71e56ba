"""Puts the finished report where the user asked. The launcher starts it as
the options are checked, outside the lab's namespaces, as its own child:

    publish TARGET LAUNCHER_PID

The launcher runs as root and the name is the user's, perhaps in a
directory that others can write to or swap for a link. So the directory is
opened once, now, following no symbolic link on the way, and kept open;
the page is written and renamed relative to that descriptor, never by
name. It is written with the identity of the directory's owner when that
is not root (under sudo, the invoking user's own directory is written by
that user, never by a chown of a file root made). It prints "ready" once
the directory is open, then waits on standard input for "publish SIZE" and
the page; anything less (the launcher gone, a signal) publishes nothing and
leaves no file behind."""

import ctypes
import errno
import os
import pwd
import secrets
import signal
import stat
import sys
from typing import Optional, Tuple

PR_SET_PDEATHSIG = 1
PR_SET_DUMPABLE = 4
ENDING = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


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


def owner_of(directory: int) -> Tuple[int, int]:
    info = os.fstat(directory)
    return info.st_uid, info.st_gid


def become(uid: int, gid: int) -> None:
    """Takes the identity of the directory's owner, groups included, for
    good: nothing after this writes as root."""
    try:
        entry: Optional[pwd.struct_passwd] = pwd.getpwuid(uid)
    except KeyError:
        entry = None
    if entry is not None:
        os.setgroups(os.getgrouplist(entry.pw_name, entry.pw_gid))
        os.setgid(entry.pw_gid)
    else:
        os.setgroups([])
        os.setgid(gid)
    os.setuid(uid)
    # A change of identity makes the process undumpable, which would hide
    # its own /proc/self/fd from it (through which the file with no name
    # is linked).
    prctl(PR_SET_DUMPABLE, 1)


def prctl(option: int, value: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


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


class Publisher:
    """Writes the page into the open directory: into a file with no name
    (O_TMPFILE) where the file system has them, which nothing can leave
    behind, given a name only to be renamed over the target at once, with
    the ending signals held off."""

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

    def write(self, data: bytes, launcher: int) -> None:
        temporary = f".fencing-lab-{secrets.token_hex(6)}.html"
        signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
        try:
            try:
                fd = os.open(".", os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o644,
                             dir_fd=self.directory)
                unnamed = True
            except OSError:
                self.temporary = temporary
                fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                             | os.O_CLOEXEC, 0o644, dir_fd=self.directory)
                unnamed = False
            try:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                os.fchmod(fd, 0o644)
                os.fsync(fd)
                signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
                # Never after the launcher is gone: it may have been ended
                # for a reason.
                if os.getppid() != launcher:
                    raise OSError("the lab's launcher is gone")
                if unnamed:
                    self.temporary = temporary
                    os.link(f"/proc/self/fd/{fd}", temporary, dst_dir_fd=self.directory,
                            follow_symlinks=True)
            finally:
                os.close(fd)
            os.rename(temporary, self.name, src_dir_fd=self.directory, dst_dir_fd=self.directory)
            self.temporary = None
            os.fsync(self.directory)
        finally:
            self.remove_temporary()
            signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)


def main() -> int:
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        print("usage: publish TARGET LAUNCHER_PID", file=sys.stderr)
        return 2
    target, launcher = sys.argv[1], int(sys.argv[2])
    publisher: Optional[Publisher] = None

    def ending(number, _frame):
        if publisher is not None:
            publisher.remove_temporary()
        os._exit(128 + number)

    for number in ENDING:
        signal.signal(number, ending)
    # Nothing is published after the launcher is gone: the kernel ends us
    # with it.
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != launcher:
        return 1
    try:
        directory, name = open_directory(target)
        uid, gid = owner_of(directory)
        if uid != 0 and os.geteuid() == 0:
            become(uid, gid)
        check_target(directory, name)
    except Refused as refused:
        print(f"fencing-lab: {refused}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"fencing-lab: --report: {error.strerror or error}", file=sys.stderr)
        return 2
    publisher = Publisher(directory, name)
    print("ready", flush=True)
    request = sys.stdin.buffer.readline()
    words = request.split()
    if len(words) != 2 or words[0] != b"publish" or not words[1].isdigit():
        return 1  # the launcher ended, or has no report to give
    data = read_exactly(sys.stdin.buffer, int(words[1]))
    if not data:
        print("fencing-lab: the report could not be written: the lab wrote none", file=sys.stderr)
        return 1
    try:
        publisher.write(data, launcher)
    except OSError as error:
        print(f"fencing-lab: the report could not be written: {error.strerror or error}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
