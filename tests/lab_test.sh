#!/usr/bin/env bash
# The fencing lab's own safety, each case run for real:
#
#   tests/lab_test.sh settings BUILD_DIR   bad settings stop it before it
#       starts anything, and its inside refuses to run where its launcher
#       did not put it; run in a throwaway mount and network namespace, so
#       that a regression cannot reach the machine
#   tests/lab_test.sh launcher BUILD_DIR   a held lab ends on SIGINT though
#       started in the background, and dies with its launcher's SIGKILL
#   tests/lab_test.sh two-labs BUILD_DIR   a second lab started as the first
#       tears down: both pass, and neither's cleanup check blames the other
#
# Exit status 77 (skipped) where the lab cannot run here.
set -u

mode=${1:?usage: lab_test.sh settings|launcher|two-labs BUILD_DIR}
build=$(cd "${2:?usage: lab_test.sh MODE BUILD_DIR}" && pwd)
lab=$(cd "$(dirname "$0")/../lab" && pwd)/fencing-lab
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

skip() { echo "SKIPPED: $*"; exit 77; }
check() {
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# Polls a command until it succeeds, for up to $1 seconds.
wait_for() {
  local seconds=$1; shift
  local deadline=$(( SECONDS + seconds ))
  until "$@" > /dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

[ "$(id -u)" -eq 0 ] || skip "the lab needs root"

case $mode in
  settings)
    if [ "${LAB_TEST_THROWAWAY:-}" != 1 ]; then
      unshare --mount --net true 2> /dev/null ||
        skip "the platform refuses a private mount and network namespace"
      LAB_TEST_THROWAWAY=1 exec unshare --mount --net "$0" "$@"
    fi
    mount --make-rprivate /
    snapshot() { cat /proc/self/mountinfo; ip -o link show; }
    snapshot > "$work/before"
    # The bound is the test's patience, far beyond the second a check takes:
    # a lab that started would take many seconds and end otherwise.
    refused() {
      local started=$SECONDS status
      env "$@" BUILD="$build" timeout --kill-after=5 60 "$lab" kill > "$work/out" 2> "$work/err"
      status=$?
      echo "   $* -> status $status in $((SECONDS - started)) s: $(head -c 200 "$work/err")"
      [ "$status" -eq 2 ] && [ "$(wc -l < "$work/err")" -eq 1 ] && [ ! -s "$work/out" ]
    }
    refused_args() {
      local status
      BUILD="$build" timeout --kill-after=5 60 "$lab" "$@" > "$work/out" 2> "$work/err"
      status=$?
      echo "   $* -> status $status: $(head -c 200 "$work/err")"
      [ "$status" -eq 2 ] && [ "$(wc -l < "$work/err")" -eq 1 ] && [ ! -s "$work/out" ]
    }
    for value in 1.5 10m 300s 2h 1e3 abc 010 -5 0 29 7201 99999999999; do
      check "LAB_TIME_LIMIT=$value is refused with status 2" refused "LAB_TIME_LIMIT=$value"
      check "  and names the setting" grep -q '^fencing-lab: LAB_TIME_LIMIT takes a whole number' "$work/err"
    done
    for value in 1.5 abc 199 30001 1000ms; do
      check "LAB_TOKEN_MS=$value is refused with status 2" refused "LAB_TOKEN_MS=$value"
      check "  and names the setting" grep -q '^fencing-lab: LAB_TOKEN_MS takes a whole number' "$work/err"
    done
    for value in 2s 0.5 60001; do
      check "LAB_BOOT_MS=$value is refused with status 2" refused "LAB_BOOT_MS=$value"
    done
    # The command line, by the same rule.
    for args in "--nodes 1.5" "--nodes 0" "--nodes 33" "--nodes" "--seed -1" "--nodes 2 partition" "dance" \
      "--report /no/such/dir/r.html" "--report /etc" "--report kill"; do
      # shellcheck disable=SC2086 # the words are the arguments
      check "'$args' is refused with status 2" refused_args $args
    done
    # The inside, asked for outside the namespace its launcher makes.
    own_ns=$(readlink /proc/self/ns/pid)
    for marker in 1 "$own_ns" "pid:[1]"; do
      check "the inside refuses to run here (LAB_INSIDE=$marker)" refused "LAB_INSIDE=$marker"
    done
    snapshot > "$work/after"
    check "the mount table and the links are as they were" cmp -s "$work/before" "$work/after"
    diff "$work/before" "$work/after" | head -n 20
    ;;

  launcher | two-labs)
    for tool in corosync pacemakerd setpriv; do
      command -v "$tool" > /dev/null || skip "$tool is missing (tools/install-deps.sh)"
    done
    unshare --pid --fork --mount --net --uts true 2> /dev/null ||
      skip "the platform refuses new PID, mount, network and UTS namespaces"
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

# A lab started in the background, as a script would start it (SIGINT
# ignored), with its output in $work/$1.out; sets lab_pid.
start_lab() {
  local name=$1; shift
  BUILD=$build "$lab" "$@" > "$work/$name.out" 2>&1 &
  lab_pid=$!
}
says() { grep -q -- "$2" "$work/$1.out"; }

# The lab's first process: the child of unshare, the launcher's child.
init_of() {
  local child
  for child in $(pgrep -P "$1"); do
    if [ "$(cat "/proc/$child/comm" 2> /dev/null)" = unshare ]; then
      pgrep -P "$child" | head -n 1
      return
    fi
  done
}

# Every process below $1, with its start time, so that a pid the kernel
# hands out again is not taken for one of them.
descendants() {
  local child start
  for child in $(pgrep -P "$1"); do
    start=$(cut -d' ' -f22 "/proc/$child/stat" 2> /dev/null) || continue
    echo "$child $start"
    descendants "$child"
  done
}

# Nothing of a lab is left: no process in the namespaces held open on
# descriptors $1 and $2 (held, their numbers cannot be reused), none of the
# processes listed in file $3, no link or mount of a lab on the machine.
nothing_left() {
  local pid_ns net_ns entry pid start
  pid_ns=$(readlink "/proc/$$/fd/$1") net_ns=$(readlink "/proc/$$/fd/$2")
  for entry in /proc/[0-9]*; do
    [ "$(readlink "$entry/ns/pid" 2> /dev/null)" = "$pid_ns" ] && return 1
    [ "$(readlink "$entry/ns/net" 2> /dev/null)" = "$net_ns" ] && return 1
  done
  while read -r pid start; do
    [ "$(cut -d' ' -f22 "/proc/$pid/stat" 2> /dev/null)" = "$start" ] && return 1
  done < "$3"
  ! grep -q fencing-lab /proc/self/mountinfo && ! ip -o link show | grep -q 'lab-'
}

if [ "$mode" = launcher ]; then
  start_lab interrupted --hold kill
  interrupted=$lab_pid
  start_lab killed --hold kill
  killed=$lab_pid
  check "both labs hold" wait_for 300 sh -c "grep -q 'The lab holds' '$work/interrupted.out' && grep -q 'The lab holds' '$work/killed.out'"

  # SIGINT, to a lab started in the background: it ends, with its checks'
  # status, and leaves nothing.
  kill -INT "$interrupted"
  wait "$interrupted"
  check "SIGINT ends a held lab started in the background, with status 0" test $? -eq 0
  check "  it says so" says interrupted "ended by a signal"
  check "  and its cleanup check is clean" says interrupted "ok      cleanup: nothing of the lab is left"

  # SIGKILL of the launcher: the kernel ends the lab.
  init=$(init_of "$killed")
  check "the killed lab's first process is known" test -n "$init"
  if [ -n "$init" ]; then
    exec {pid_ns}< "/proc/$init/ns/pid" {net_ns}< "/proc/$init/ns/net"
    descendants "$killed" > "$work/descendants"
    echo "   the lab has $(wc -l < "$work/descendants") processes"
    started=$SECONDS
    kill -KILL "$killed"
    check "after SIGKILL of its launcher nothing of the lab is left (processes, namespaces, links, mounts)" \
      wait_for 60 nothing_left "$pid_ns" "$net_ns" "$work/descendants"
    echo "   gone within $((SECONDS - started)) s"
    exec {pid_ns}<&- {net_ns}<&-
  fi
  kill -KILL "$killed" 2> /dev/null
  wait "$killed" 2> /dev/null
fi

if [ "$mode" = two-labs ]; then
  # The second starts as the first has printed its timings and goes on to
  # tear down and check for leftovers: the namespaces the second makes may
  # get the numbers the first's just freed.
  start_lab first kill
  first=$lab_pid
  check "the first lab ends its scenarios" wait_for 300 says first "^Timings on"
  start_lab second kill
  second=$lab_pid
  wait "$first"
  check "the first lab passes" test $? -eq 0
  wait "$second"
  check "the second lab passes" test $? -eq 0
  for name in first second; do
    check "  the $name lab's cleanup check is clean" says "$name" "ok      cleanup: nothing of the lab is left"
  done
fi

if [ "$failures" -ne 0 ]; then
  for out in "$work"/*.out; do
    [ -e "$out" ] || continue
    echo "---- $(basename "$out")"
    tail -n 40 "$out"
  done
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
