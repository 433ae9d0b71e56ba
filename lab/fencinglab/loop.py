"""Loop devices, as the kernel's ioctls make and describe them (from
<linux/loop.h>): the shared disk the lab attaches, and the launcher's
check that none is left. Imports nothing of the lab's."""

import errno
import fcntl
import os
import struct
from pathlib import Path
from typing import List, Tuple

LOOP_CTL_GET_FREE = 0x4C82
LOOP_CONFIGURE = 0x4C0A
LOOP_GET_STATUS64 = 0x4C05
LOOP_SET_STATUS64 = 0x4C04
LO_FLAGS_AUTOCLEAR = 4
INFO64 = struct.Struct("=QQQQQIIII64s64s32sQQ")  # struct loop_info64
OFFSET, FLAGS, NAME = 3, 8, 9  # its fields' places


def name_of(owner_ns: str) -> bytes:
    """The name a lab gives its loop devices: its PID namespace's, which
    its launcher holds open (no other lab's can be the same)."""
    return f"fencing-lab {owner_ns}".encode()


def attach(backing: int, name: bytes) -> Tuple[str, int]:
    """A free loop device over the open file `backing`, named `name`, that
    detaches itself once the last descriptor on it closes: its path, and
    the caller's descriptor on it."""
    control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
    try:
        for _ in range(50):
            number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
            path = f"/dev/loop{number}"
            fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
            info = INFO64.pack(0, 0, 0, 0, 0, 0, 0, 0, LO_FLAGS_AUTOCLEAR, name, b"", b"", 0, 0)
            try:
                fcntl.ioctl(fd, LOOP_CONFIGURE, struct.pack("=II", backing, 0) + info + bytes(64))
                return path, fd
            except OSError as error:
                os.close(fd)
                if error.errno != errno.EBUSY:
                    raise
                # taken meanwhile: the next free one
        raise OSError(errno.EBUSY, "no loop device could be configured")
    finally:
        os.close(control)


def set_offset(fd: int, offset: int) -> None:
    fields = list(INFO64.unpack(fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(INFO64.size))))
    fields[OFFSET] = offset
    fcntl.ioctl(fd, LOOP_SET_STATUS64, INFO64.pack(*fields))


def named(name: bytes) -> List[str]:
    """Every attached loop device of that name."""
    found = []
    for entry in sorted(Path("/sys/block").glob("loop*")):
        if not (entry / "loop").is_dir():
            continue  # not attached
        try:
            fd = os.open(f"/dev/{entry.name}", os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            info = INFO64.unpack(fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(INFO64.size)))
        except OSError:
            continue  # detached meanwhile
        finally:
            os.close(fd)
        if info[NAME].rstrip(b"\0") == name:
            found.append(f"/dev/{entry.name}")
    return found
