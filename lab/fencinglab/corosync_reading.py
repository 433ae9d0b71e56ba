"""corosync's own reading of their corosync.conf: corosync checks it
(corosync -t), then runs it just long enough for corosync-cmapctl to dump
what it read. Both run in a throwaway mount and network namespace that
holds nothing of the host's that their file could reach: a private /dev
(no watchdog, no syslog), /run, /etc/corosync (a key made there),
/var/lib/corosync and /var/log, a private /etc/hosts for the host names of
their node list, and the node list's addresses on its own loopback, which
corosync needs to find itself among the nodes."""

import subprocess
from pathlib import PurePosixPath
from typing import Dict, List

from . import corosync

TIMEOUT_S = 60
ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
# Where a file corosync opens may lie: a private directory is mounted over
# it (or its nearest existing parent) in the throwaway, which must not hide
# what corosync itself needs.
# Where the throwaway keeps its copy of their file.
COPY = "/run/their.conf"
NEVER_HIDDEN = ("/", "/usr", "/etc", "/lib", "/lib64", "/bin", "/sbin", "/proc", "/sys", "/dev",
                "/run", "/var")

# $1: their logfile's directory or "", $2: their keyfile or "", then each
# "address" or "address=name". Their file on standard input.
SCRIPT = r"""
set -eu
logdir=$1 keyfile=$2; shift 2
mount --make-rprivate /
for d in /run /etc/corosync /var/lib/corosync /var/log /tmp; do
    mount -t tmpfs fencing-lab-probe "$d"
done
mount -t tmpfs -o mode=0755 fencing-lab-probe-dev /dev
mknod -m 0666 /dev/null c 1 3; mknod -m 0666 /dev/zero c 1 5
mknod -m 0666 /dev/random c 1 8; mknod -m 0666 /dev/urandom c 1 9
mkdir /dev/shm && mount -t tmpfs -o mode=1777 fencing-lab-probe-shm /dev/shm
cat > /run/their.conf
# The directories of the files their file opens, made private: each one's
# nearest existing parent, all found before any is hidden.
private=
for wanted in "$logdir" "${keyfile:+$(dirname "$keyfile")}"; do
    [ -n "$wanted" ] || continue
    parent=$wanted
    while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
    private="$private$parent
"
done
printf %s "$private" | sort -u | while IFS= read -r parent; do
    # (One below another is hidden by it, and made below.)
    if [ -n "$parent" ] && [ -d "$parent" ]; then mount -t tmpfs fencing-lab-probe-private "$parent"; fi
done
[ -z "$logdir" ] || mkdir -p "$logdir"
corosync-keygen -l -k /etc/corosync/authkey >/dev/null 2>&1
if [ -n "$keyfile" ]; then
    mkdir -p "$(dirname "$keyfile")"
    cp /etc/corosync/authkey "$keyfile"
fi
ip link set lo up
: > /run/hosts
for entry in "$@"; do
    address=${entry%%=*}
    case $address in *:*) ip addr add "$address/128" dev lo ;; *) ip addr add "$address/32" dev lo ;; esac
    [ "$address" = "$entry" ] || echo "$address ${entry#*=}" >> /run/hosts
done
mount --bind /run/hosts /etc/hosts
if ! corosync -t -c /run/their.conf >/run/checked 2>&1; then
    cat /run/checked >&2
    exit 3
fi
corosync -f -c /run/their.conf >/dev/null 2>&1 &
pid=$!
tries=0
until corosync-cmapctl > /run/dump 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 $pid 2>/dev/null; then
        echo "corosync did not start on it" >&2
        kill $pid 2>/dev/null || :
        exit 4
    fi
    sleep 0.1
done
kill $pid
wait $pid || :
cat /run/dump
"""


class Unreadable(Exception):
    """corosync could not read their file; the text says why, in its words."""


def _private_dir(path: str, what: str) -> str:
    """The directory of their `path` to make private in the throwaway."""
    pure = PurePosixPath(path)
    if not pure.is_absolute() or ".." in pure.parts:
        raise Unreadable(f"its {what} {path} is no absolute path")
    parent = pure.parent
    if str(parent) in NEVER_HIDDEN:
        raise Unreadable(f"its {what} {path} lies in {parent}, which the lab cannot make "
                         "private to read the file (the lab's own is used when it runs)")
    return str(parent)


def cmap_of(text: str) -> Dict[str, str]:
    """corosync's reading of their file's `text` (key -> value), or
    Unreadable with corosync's words."""
    scanned = corosync.scan(text)
    logdir = _private_dir(scanned.files["logfile"], "logfile") if "logfile" in scanned.files else ""
    keyfile = scanned.files.get("keyfile", "")
    if keyfile:
        _private_dir(keyfile, "keyfile")
    entries: List[str] = []
    seen = set()
    # A host name resolves to a made-up address of the family of its link's
    # other addresses (corosync takes one family a link), or of their
    # ip_version where the link has only names.
    for number, name in enumerate(scanned.names(), start=1):
        if corosync.family_of(scanned, name) == 6:
            entries.append(f"fd00:200::{number:x}={name}")
        else:
            entries.append(f"10.200.{number // 250}.{number % 250 + 1}={name}")
    for _, address in scanned.addresses:
        if corosync.is_literal(address) and address not in seen:
            seen.add(address)
            entries.append(address)
    try:
        done = subprocess.run(["unshare", "--mount", "--net", "bash", "-c", SCRIPT, "probe",
                               logdir, keyfile, *entries],
                              input=text, capture_output=True, text=True, timeout=TIMEOUT_S,
                              env=ENVIRONMENT, cwd="/")
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Unreadable(f"corosync could not be run on it: {error}") from None
    if done.returncode == 3:
        # It names its copy of the file: the line is theirs.
        words = [line.strip().replace(f"{COPY}:", "line ") for line in done.stderr.splitlines()
                 if line.strip()]
        raise Unreadable("corosync refuses it: " + "; ".join(words[-3:])[:600])
    if done.returncode != 0:
        words = [line.strip() for line in done.stderr.splitlines() if line.strip()]
        raise Unreadable("corosync could not read it"
                         + (f": {words[-1][:300]}" if words else f" (status {done.returncode})"))
    return corosync.parse_cmap(done.stdout)
