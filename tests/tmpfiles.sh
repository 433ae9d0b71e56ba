#!/usr/bin/env bash
# Age-based cleaning of /tmp (systemd-tmpfiles --clean, with a q or d line
# for /tmp) leaves a running server's socket when the project's tmpfiles.d
# entry is there, and, as a control, takes it when the entry is not: the
# kernel lists the socket under the name it was bound to, so the cleaner's
# own "socket in use" check misses it. In a private /tmp, and a network
# namespace of its own, whose list of sockets holds no other test's.
#   tests/tmpfiles.sh BUILD_DIR SOURCE_DIR
set -u
build=$(cd "${1:?usage: tmpfiles.sh BUILD_DIR SOURCE_DIR}" && pwd)
source=$(cd "${2:?usage: tmpfiles.sh BUILD_DIR SOURCE_DIR}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
command -v systemd-tmpfiles > /dev/null || skip "systemd-tmpfiles is not installed"
if [ "${TMPFILES_TEST_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net true 2> /dev/null; then
    skip "a private /tmp needs root and private mount and network namespaces"
  fi
  TMPFILES_TEST_INSIDE=1 exec unshare --mount --net "$0" "$@"
fi

# The server and the entry copied first: the checkout and the build may lie
# below /tmp.
copies=/mnt
{ mount --make-rprivate / && mount -t tmpfs -o mode=0755 tmpfiles-copies "$copies"; } ||
  skip "cannot mount a private directory"
install -m 0755 "$build/server" "$copies" || exit 1
install -m 0644 "$source/contrib/fencing-device.tmpfiles" "$copies" || exit 1
mount -t tmpfs -o mode=1777 tmpfiles-test /tmp || skip "cannot mount a private /tmp"
conf=$(mktemp -d /run/tmpfiles-test.XXXXXX) || skip "no private directory in /run"
trap 'rm -rf "$conf"' EXIT
# /tmp cleaned of whatever was last changed more than a second ago, by its
# modification time alone, so that the test need not wait for the socket to
# age: its time is set an hour back.
echo 'q /tmp 1777 root root m:1s' > "$conf/tmp.conf"
failures=0

# Cleans /tmp with the given configuration files and tells whether the
# running server's socket is still there.
socket_survives() {
  DEVICE_PASSWORD=pw "$copies/server" > /dev/null 2> "$conf/errors" &
  local server=$! _
  for _ in $(seq 200); do
    [ -S /tmp/stonith.socket ] && ! ls -d /tmp/stonith.socket.* > /dev/null 2>&1 && break
    sleep 0.05
  done
  touch -h -m -d '1 hour ago' /tmp/stonith.socket
  systemd-tmpfiles --clean "$@" 2> "$conf/clean.err"
  local left=1
  [ -S /tmp/stonith.socket ] && left=0
  kill "$server"
  wait "$server" 2> /dev/null
  rm -f /tmp/stonith.socket
  return "$left"
}

if socket_survives "$conf/tmp.conf" "$copies/fencing-device.tmpfiles"; then
  echo "ok: with the entry, cleaning /tmp leaves the running server's socket"
else
  echo "FAILED: with the entry, the socket was cleaned away: $(cat "$conf/clean.err")"
  failures=$((failures + 1))
fi
if ! socket_survives "$conf/tmp.conf"; then
  echo "ok: without it (the control), the same cleaning takes the socket"
else
  echo "FAILED: the control: without the entry the socket stayed, so the test shows nothing"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
