#!/usr/bin/env bash
# A real cluster manager fences through the device: a one-node cluster
# (corosync and pacemaker from the system's packages) inside private mount,
# network, UTS and PID namespaces, with the fence agent placed in /usr/sbin
# through an overlay that only those namespaces see. Everything started here
# ends with the namespaces; the machine's own /tmp, /run and cluster state
# are never touched.
#   tests/cluster_test.sh BUILD_DIR
# Exit status 77 (skipped) where the platform refuses the namespaces or the
# overlay, or the cluster packages are missing.
set -u

build=$(cd "${1:?usage: cluster_test.sh BUILD_DIR}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }

if [ "${CLUSTER_TEST_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "the cluster test needs root (namespaces, overlay, cluster daemons)"
  for tool in corosync pacemakerd stonith_admin cibadmin crm_mon crm_resource ip; do
    command -v "$tool" > /dev/null ||
      skip "$tool is not installed (tools/install-deps.sh installs the cluster packages)"
  done
  id hacluster > /dev/null 2>&1 || skip "the user hacluster is missing (pacemaker not installed?)"
  unshare --mount --net --uts --pid --fork --kill-child --mount-proc true 2> /dev/null ||
    skip "the platform refuses private mount, network, UTS and PID namespaces"
  # The whole run is bounded; the kernel ends whatever is left with the
  # namespace's first process.
  CLUSTER_TEST_INSIDE=1 exec timeout --kill-after=10 240 \
    unshare --mount --net --uts --pid --fork --kill-child --mount-proc "$0" "$build"
fi

# ---- inside the namespaces ----
password="cluster-test-$$-$RANDOM"
failures=0
passes=0
started=$(date +%s%N)
stamp() { echo $(( ($(date +%s%N) - started) / 1000000 )); }
note() { printf '[%6s ms] %s\n' "$(stamp)" "$*"; }
check() {
  local what=$1; shift
  if "$@"; then note "ok: $what"; passes=$((passes + 1)); else note "FAILED: $what"; failures=$((failures + 1)); fi
}

# Waits for a condition (a command) for up to $1 seconds.
wait_for() {
  local seconds=$1; shift
  local deadline=$(( $(date +%s) + seconds ))
  until "$@" > /dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

mount --make-rprivate / || skip "cannot make the mounts private"
ip link set lo up
hostname node1
# The programs are copied to the private /run first: the build may lie
# below /tmp, which the private /tmp hides.
for dir in /run /tmp /dev/shm /var/lib/pacemaker /var/lib/corosync /var/log/pacemaker /etc/corosync; do
  if ! { mkdir -p "$dir" && mount -t tmpfs cluster-test "$dir"; }; then
    skip "cannot mount a tmpfs on $dir"
  fi
  if [ "$dir" = /run ]; then
    mkdir /run/cluster-test
    cp "$build/server" "$build/fence_sockdev" /run/cluster-test/
    build=/run/cluster-test
  fi
done
mkdir -p /var/lib/pacemaker/{cib,pengine,blackbox,cores} /run/lock
chown -R hacluster:haclient /var/lib/pacemaker /var/log/pacemaker

# The fencer runs agents from /usr/sbin alone.
mkdir -p /tmp/overlay/upper /tmp/overlay/work
cp "$build/fence_sockdev" /tmp/overlay/upper/
mount -t overlay cluster-test-sbin \
  -o lowerdir=/usr/sbin,upperdir=/tmp/overlay/upper,workdir=/tmp/overlay/work /usr/sbin ||
  skip "the platform refuses an overlay on /usr/sbin"

cat > /etc/corosync/corosync.conf <<'CONF'
totem {
    version: 2
    cluster_name: sockdev-test
    transport: knet
    crypto_cipher: none
    crypto_hash: none
}
nodelist {
    node {
        ring0_addr: 127.0.0.1
        name: node1
        nodeid: 1
    }
}
quorum {
    provider: corosync_votequorum
}
logging {
    to_stderr: yes
    to_syslog: no
    to_logfile: no
}
CONF

trace=/tmp/device.trace
log=/var/log/pacemaker/pacemaker.log
pids=()
stop_all() {
  local pid i
  # Newest first: pacemakerd, then corosync, then the server.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    pid=${pids[i]}
    kill "$pid" 2> /dev/null || continue
    wait_for 60 sh -c "! kill -0 $pid" || kill -9 "$pid" 2> /dev/null
  done
}
trap stop_all EXIT
on_failure_show_logs() {
  [ "$failures" -eq 0 ] && return
  echo "---- device trace"; cat "$trace"
  echo "---- pacemaker log (last 60 lines)"; tail -n 60 "$log"
  echo "---- corosync"; tail -n 20 /tmp/corosync.log
}

DEVICE_PASSWORD=$password "$build/server" > "$trace" 2> /tmp/server.errors &
pids+=($!)
corosync -f > /tmp/corosync.log 2>&1 &
pids+=($!)
check "corosync is quorate" wait_for 30 corosync-quorumtool -s
quorate_at=$(stamp)

# The configuration is in place before pacemaker starts: a short dc-deadtime
# (the first election would wait 20 s), the device for three node names, and
# a second device whose password is wrong.
export CIB_file=/var/lib/pacemaker/cib/cib.xml
cibadmin --empty > "$CIB_file"
crm_attribute --type crm_config --name dc-deadtime --update 2s
cibadmin --create -o resources --xml-text "
  <primitive id='sockdev' class='stonith' type='fence_sockdev'>
    <instance_attributes id='sockdev-attributes'>
      <nvpair id='sockdev-password' name='password' value='$password'/>
      <nvpair id='sockdev-hosts' name='pcmk_host_list' value='node1 node2 node3 node5'/>
    </instance_attributes>
  </primitive>"
cibadmin --create -o resources --xml-text "
  <primitive id='sockdev-wrong' class='stonith' type='fence_sockdev'>
    <instance_attributes id='sockdev-wrong-attributes'>
      <nvpair id='sockdev-wrong-password' name='password' value='not-$password'/>
      <nvpair id='sockdev-wrong-hosts' name='pcmk_host_list' value='node4'/>
    </instance_attributes>
  </primitive>"
chown hacluster:haclient "$CIB_file"
unset CIB_file

PCMK_logfile=$log pacemakerd > /tmp/pacemakerd.out 2>&1 &
pids+=($!)
pacemaker_at=$(stamp)
device_started() { crm_resource --locate -r sockdev 2> /dev/null | grep -q 'running on: node1'; }
check "the fence device is started" wait_for 90 device_started
device_at=$(stamp)

# Fencing asked for by hand. --fence is off, --unfence is on.
trace_has() { grep -qF -- "$1" "$trace"; }
timed() { local t0; t0=$(stamp); "$@"; local status=$?; echo "  ($*: $(( $(stamp) - t0 )) ms)"; return $status; }
check "stonith_admin --fence node2 succeeds" timed stonith_admin --fence node2
check "the device got OFF:node2" trace_has "---> 'OFF:node2"
check "stonith_admin --reboot node3 succeeds" timed stonith_admin --reboot node3
off_then_on() {
  local off on
  off=$(grep -nF -- "---> 'OFF:node3" "$trace" | head -n 1 | cut -d: -f1)
  on=$(grep -nF -- "---> 'ON:node3" "$trace" | head -n 1 | cut -d: -f1)
  [ -n "$off" ] && [ -n "$on" ] && [ "$off" -lt "$on" ]
}
check "the device got OFF:node3, then ON:node3" off_then_on
check "stonith_admin --unfence node2 succeeds" timed stonith_admin --unfence node2
check "the device got ON:node2" trace_has "---> 'ON:node2"
check "stonith_admin --query sockdev finds the device" stonith_admin --query sockdev
check "a node that no device covers is not fenced" sh -c '! stonith_admin --fence node9'
check "the device with a wrong password does not fence node4" sh -c '! stonith_admin --fence node4'
check "the agent's reason is in the fencer's log" \
  grep -qF "fence_sockdev: REGISTER: refused (INVALID): wrong password?" "$log"

# The cluster decides by itself: a node that is in the configuration but
# never joins is fenced by the scheduler.
unseen_at=$(stamp)
cibadmin --create -o nodes --xml-text "<node id='5' uname='node5'/>"
rebooted_node5() { crm_mon -1 --fence-history=2 | grep -q 'reboot of node5 .*successful'; }
check "the scheduler has node5 fenced (fence history: reboot successful)" wait_for 90 rebooted_node5
fenced_at=$(stamp)
check "the device got OFF:node5" trace_has "---> 'OFF:node5"
check "the password never reaches the trace" sh -c "! grep -qF -- '$password' '$trace'"
check "the device server reported nothing" test ! -s /tmp/server.errors

echo
echo "Fence history:"
crm_mon -1 --fence-history=2 | sed -n '/Fencing History/,$p'
echo
echo "Timings from the start of the test (corosync starts at once):"
echo "  quorate:                        $quorate_at ms"
echo "  pacemaker started:              $pacemaker_at ms"
echo "  fence device started:           $device_at ms"
echo "  unseen node fenced:             $(( fenced_at - unseen_at )) ms after it was configured"

on_failure_show_logs
stop_all
trap - EXIT
echo
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
