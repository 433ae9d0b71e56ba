#!/usr/bin/env bash
# The installed unit passes systemd's own checks (systemd-analyze verify, and
# an exposure of 2.0 or below from systemd-analyze security), and it still
# serves without any capability: as the unit runs it (root, no new
# privileges, an empty capability bounding set) the server takes the path
# over from another user's stale socket in sticky /tmp and answers. The
# server runs in a private /tmp. (Where systemd runs, systemd-run could start
# the unit's own command line, but at the machine's real rendezvous path.)
#   tests/unit_sandbox.sh BUILD_DIR
set -u
build=$(cd "${1:?usage: unit_sandbox.sh BUILD_DIR}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
command -v systemd-analyze > /dev/null || skip "systemd-analyze is not installed"

if [ "${UNIT_TEST_INSIDE:-}" != 1 ]; then
  prefix=$(mktemp -d)
  trap 'rm -rf "$prefix"' EXIT
  cmake --install "$build" --prefix "$prefix" > /dev/null || exit 1
  unit=$prefix/lib/systemd/system/fencing-device.service
  status=0
  systemd-analyze verify --man=no "$unit" || { echo "FAILED: systemd-analyze verify"; status=1; }
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  echo "exposure: ${exposure:-unknown}"
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
    { echo "FAILED: the unit's exposure is above 2.0"; status=1; }
  grep -qx 'CapabilityBoundingSet=' "$unit" ||
    { echo "FAILED: the unit keeps capabilities"; status=1; }
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2> /dev/null; then
    echo "SKIPPED: the capability check needs root and a private mount namespace"
    exit "$status"
  fi
  UNIT_TEST_INSIDE=1 unshare --mount "$0" "$build" || status=1
  exit "$status"
fi

# ---- inside a private mount namespace, with its own /tmp ----
# The programs copied first, where another user can run them: the build may
# lie below /tmp, or where only we may go.
programs=/mnt
{ mount --make-rprivate / && mount -t tmpfs -o mode=0755 unit-programs "$programs"; } ||
  skip "cannot mount a private directory"
install -m 0755 "$build/server" "$build/client" "$programs" || exit 1
mount -t tmpfs -o mode=1777 unit-test /tmp || skip "cannot mount a private /tmp"
failures=0
# A stale socket of another user at the path, as a server of that user
# leaves it when it is killed.
stale() {
  rm -f /tmp/stonith.socket
  DEVICE_PASSWORD=pw setpriv --reuid 65534 --regid 65534 --clear-groups \
    "$programs/server" > /dev/null 2>&1 &
  local other=$! _
  for _ in $(seq 200); do
    [ "$(stat -c %u /tmp/stonith.socket 2> /dev/null)" = 65534 ] && break
    sleep 0.05
  done
  kill -KILL "$other"
  wait "$other" 2> /dev/null
  [ "$(stat -c %u /tmp/stonith.socket 2> /dev/null)" = 65534 ] ||
    { echo "FAILED: no stale socket of another user could be made"; exit 1; }
}
# The server as the unit runs it: root, no new privileges, no capability.
stale
DEVICE_PASSWORD=pw timeout 60 setpriv --no-new-privs --inh-caps=-all --bounding-set=-all \
  "$programs/server" > /tmp/trace 2> /tmp/errors &
server=$!
answers() {
  local reply
  reply=$(printf 'REGISTER:pw\n' | timeout 20 "$programs/client" 2> /dev/null)
  [ "$reply" = OK ]
}
for _ in $(seq 200); do
  answers && break
  kill -0 "$server" 2> /dev/null || break
  sleep 0.05
done
if answers && [ "$(stat -c %u /tmp/stonith.socket)" = 0 ]; then
  echo "ok: without any capability the server takes the path over and serves"
else
  echo "FAILED: without capabilities the server does not serve: $(cat /tmp/errors)"
  failures=$((failures + 1))
fi
kill "$server" 2> /dev/null
wait "$server" 2> /dev/null
[ "$failures" -eq 0 ]
