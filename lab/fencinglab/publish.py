"""Puts the finished report where the user asked, run by the launcher
outside the lab's namespaces: python3 -m fencinglab.publish FROM TO.

The launcher runs as root and the name is the user's, perhaps in a
directory others can write to: the page is written to a new file beside it
and renamed over the name, which replaces a link there rather than writing
through it. Under sudo the file is the invoking user's."""

import os
import sys
import tempfile


def owner(environ) -> tuple:
    """The user and group the page should belong to: sudo's caller, else
    nobody in particular (-1 leaves it as it is)."""
    try:
        return int(environ["SUDO_UID"]), int(environ["SUDO_GID"])
    except (KeyError, ValueError):
        return -1, -1


def publish(source: str, target: str) -> None:
    with open(source, "rb") as page:
        data = page.read()
    if not data:
        raise OSError("the lab wrote no report")
    directory = os.path.dirname(os.path.abspath(target))
    fd, temporary = tempfile.mkstemp(prefix=".fencing-lab-", suffix=".html", dir=directory)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fchmod(out.fileno(), 0o644)
            uid, gid = owner(os.environ)
            if uid >= 0:
                os.fchown(out.fileno(), uid, gid)
            os.fsync(out.fileno())
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: python3 -m fencinglab.publish FROM TO", file=sys.stderr)
        return 2
    try:
        publish(sys.argv[1], sys.argv[2])
    except OSError as error:
        print(f"fencing-lab: the report could not be written: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
