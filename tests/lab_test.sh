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
#       tears down: both pass, and neither's cleanup check blames the other;
#       their reports go to a user's directory swapped for a link during the
#       run, and to root's directory under sudo's variables
#   tests/lab_test.sh launches BUILD_DIR   200 launches, two at a time, each
#       ended by SIGTERM (to the launcher, or to its whole process group)
#       soon after it starts: each ends in time, with its own status, and
#       leaves nothing, no file at its report's name included
#   tests/lab_test.sh failures BUILD_DIR   a lab whose device server exits,
#       whose agent fails, that reaches its time limit, whose /tmp is full
#       or whose standard output cannot be written, ends saying why in one
#       line, with what it had checked
#   tests/lab_test.sh anywhere BUILD_DIR   a lab from a checkout under /tmp,
#       in a directory with a space, through a link, passes; a checkout
#       that lacks what the nodes run fails naming it, never skipped
#   tests/lab_test.sh hostile BUILD_DIR    a table of what an ordinary user
#       of the machine tries against root running the lab, the agent and
#       the client for them: each row a case, none may reach anything of
#       root's
#
# Code planted in the working directory and in PYTHONPATH never runs: every
# lab here starts from such a directory.
# Exit status 77 (skipped) where the lab cannot run here.
set -u

mode=${1:?usage: lab_test.sh settings|launcher|anywhere|two-labs|launches|failures|hostile BUILD_DIR}
build=$(cd "${2:?usage: lab_test.sh MODE BUILD_DIR}" && pwd)
self=$(readlink -f "$0")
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

# What a user who can write to the directory root runs the lab from would
# plant there: the lab's package and modules of the standard library, each
# leaving a mark if it ever runs. Every lab below starts from there, with
# PYTHONPATH pointing there too.
plant=$work/plant
mkdir -p "$plant/fencinglab"
for module in fencinglab/__init__ fencinglab/__main__ fencinglab/options runpy re os; do
  printf 'open("%s/planted", "a").write("%s ran\\n")\n' "$work" "$module" > "$plant/$module.py"
done
cd "$plant" || exit 1
export PYTHONPATH=$plant PYTHONSTARTUP=$plant/os.py
planted_code_never_ran() {
  check "no planted code ran" test ! -e "$work/planted"
  [ -e "$work/planted" ] && cat "$work/planted"
}

case $mode in
  settings)
    if [ "${LAB_TEST_THROWAWAY:-}" != 1 ]; then
      unshare --mount --net true 2> /dev/null ||
        skip "the platform refuses a private mount and network namespace"
      cd / && rm -rf "$work"  # exec runs no trap: the run inside makes its own
      LAB_TEST_THROWAWAY=1 exec unshare --mount --net "$self" "$mode" "$build"
    fi
    mount --make-rprivate /
    snapshot() { cat /proc/self/mountinfo; ip -o link show; }
    snapshot > "$work/before"
    # A command that must refuse at once: status 2, one line on standard
    # error and nothing on standard output. The bound is the test's
    # patience, far beyond the second a check takes: a lab that started
    # would take many seconds and end otherwise.
    refuses() {
      local started=$SECONDS status
      timeout --kill-after=5 60 "$@" > "$work/out" 2> "$work/err"
      status=$?
      echo "   ${*#"$lab"} -> status $status in $((SECONDS - started)) s: $(head -c 200 "$work/err")"
      [ "$status" -eq 2 ] && [ "$(wc -l < "$work/err")" -eq 1 ] && [ ! -s "$work/out" ]
    }
    # With these settings; with these arguments; as the inside, with this
    # marker, as the first process of a PID namespace of its own.
    refused() { refuses env "$@" BUILD="$build" "$lab" kill; }
    refused_args() { refuses env BUILD="$build" "$lab" "$@"; }
    refused_inside() { refuses unshare --pid --fork env "LAB_INSIDE=$1" BUILD="$build" "$lab" kill; }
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
    # The inside, asked for outside the namespaces its launcher makes,
    # also as the first process of a PID namespace of its own (in the
    # mount and network namespaces it was started in).
    own_pid=$(readlink /proc/self/ns/pid)
    own="$own_pid $(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/net)"
    for marker in 1 "$own_pid" "pid:[1]" "$own"; do
      check "the inside refuses to run here (LAB_INSIDE=$marker)" refused "LAB_INSIDE=$marker"
      check "  and as the first process of a new PID namespace" refused_inside "$marker"
    done
    # --list shows every scenario whatever --nodes says, and the launcher
    # runs through a link to it.
    ln -s "$lab" "$work/linked-lab"
    check "--nodes 2 --list lists the scenarios" sh -c "'$work/linked-lab' --nodes 2 --list | grep -q partition"
    check "a launcher started through a link checks the options" sh -c "'$work/linked-lab' --nodes 0 2>&1 | grep -q 'nodes takes'"
    # A BUILD set empty is the project's own build/, as a setting left out.
    check "an empty BUILD is the default, not refused" sh -c "BUILD= '$lab' --nodes 0 2>&1 | grep -q 'nodes takes'"
    check "--list into a closed output is a failure" sh -c "'$lab' --list >&-; test \$? -eq 1"
    snapshot > "$work/after"
    check "the mount table and the links are as they were" cmp -s "$work/before" "$work/after"
    diff "$work/before" "$work/after" | head -n 20
    ;;

  launcher | anywhere | two-labs | launches | failures | hostile)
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
# ignored), with its output in $work/$1.out; sets lab_pid. What the caller's
# environment holds changes nothing: a variable the launcher once used for
# itself (which kept SIGINT ignored), a TMPDIR that does not exist.
start_lab() {
  local name=$1; shift
  LAB_SIGNALS=default TMPDIR=/nonexistent BUILD=$build "$lab" "$@" > "$work/$name.out" 2>&1 &
  lab_pid=$!
}
# The same in a session and process group of its own.
start_lab_alone() {
  local name=$1; shift
  BUILD=$build setsid "$lab" "$@" > "$work/$name.out" 2>&1 &
  lab_pid=$!
}
# Waits up to $2 seconds for background job $1 to end; sets status (124
# when it had not ended, and was then killed).
wait_bounded() {
  local deadline=$(( SECONDS + $2 ))
  while jobs -rp | grep -qx "$1"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL "$1" 2> /dev/null
      wait "$1" 2> /dev/null
      status=124
      return
    fi
    sleep 0.1
  done
  wait "$1"
  status=$?
}
# A directory that holds no file but those named after it.
holds_only() {
  local directory=$1; shift
  local found
  found=$(cd "$directory" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
  [ "$found" = "${*:+$* }" ]
}
says() { grep -q -- "$2" "$work/$1.out"; }
# Path $2 as a namespace sees it whose view of the host's /tmp is at $1.
seen_from() {
  case $2 in
    /tmp | /tmp/*) printf '%s%s\n' "$1" "${2#/tmp}" ;;
    *) printf '%s\n' "$2" ;;
  esac
}

# The lab's first process: the child of unshare, the launcher's child.
init_of() {
  local child
  for child in $(pgrep -P "$1"); do
    if [ "$(cat "/proc/$child/comm" 2> /dev/null)" = unshare ]; then
      local first _
      read -r first _ < "/proc/$child/task/$child/children"
      echo "$first"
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
  mkdir "$work/interrupted" "$work/killed"
  start_lab interrupted --hold --report "$work/interrupted/r.html" kill
  interrupted=$lab_pid
  start_lab killed --hold --report "$work/killed/r.html" kill
  killed=$lab_pid
  check "both labs hold" wait_for 300 sh -c "grep -q 'The lab holds' '$work/interrupted.out' && grep -q 'The lab holds' '$work/killed.out'"

  # SIGINT, to a lab started in the background: it ends, with its checks'
  # status, and leaves nothing.
  kill -INT "$interrupted"
  wait "$interrupted"
  check "SIGINT ends a held lab started in the background, with status 0" test $? -eq 0
  check "  it says so" says interrupted "ended by a signal"
  check "  and its cleanup check is clean" says interrupted "ok      cleanup: nothing of the lab is left"
  check "  and its report, written before it held, is published" holds_only "$work/interrupted" r.html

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
    # The report was written before the lab held; its publisher must not
    # put it in place once the launcher is gone.
    sleep 10
    check "  and its report is not published after it, nor left half-written" holds_only "$work/killed"
  fi
  kill -KILL "$killed" 2> /dev/null
  wait "$killed" 2> /dev/null
fi

if [ "$mode" = anywhere ]; then
  # The checkout under /tmp, in a directory whose name has a space, reached
  # through a symbolic link, started from another directory: the lab hides
  # /tmp with its own, and must have taken what it needs of the checkout
  # before.
  mkdir -p "$work/a checkout"
  cp -a "$(dirname "$lab")" "$work/a checkout/lab"
  ln -s "$work/a checkout" "$work/linked"
  lab="$work/linked/lab/fencing-lab"
  start_lab anywhere kill
  wait_bounded "$lab_pid" 300
  check "a lab from a checkout under /tmp, through a link, passes" \
    test "$status" -eq 0
  check "  having run its scenario" says anywhere "passed, 0 failed"
  # What it needs and cannot find there is a failure that names it, never
  # a skip.
  rm "$work/a checkout/lab/lease"
  start_lab without kill
  wait_bounded "$lab_pid" 120
  check "a checkout without its resource agent fails, not skipped" \
    test "$status" -ne 0 -a "$status" -ne 77
  check "  naming what it lacks" says without \
    "FAILED  the lab cannot go on: $work/a checkout/lab/lease: No such file or directory"
fi

if [ "$mode" = two-labs ]; then
  # The second starts as the first has printed its timings and goes on to
  # tear down and check for leftovers: the namespaces the second makes may
  # get the numbers the first's just freed.
  # The first's report goes to a directory of another user (uid 4242) in
  # that user's home, which the user swaps during the run for a link to a
  # directory only root may enter, holding a file of root's by the
  # report's name. The second's goes to a directory of root's, under sudo's
  # variables naming that user.
  user=4242
  chmod 0711 "$work"
  mkdir -m 0755 "$work/home" "$work/home/reports" "$work/private" "$work/roots"
  chown "$user:$user" "$work/home" "$work/home/reports"
  chmod 0700 "$work/private"
  echo "root's own" > "$work/private/r.html"
  chmod 0600 "$work/private/r.html"
  echo "root's index" > "$work/roots/index.html"
  start_lab first --report "$work/home/reports/r.html" kill
  first=$lab_pid
  check "the first lab starts" wait_for 120 says first "^Bringing the lab up"
  check "  and its report's directory is swapped for a link by its owner" \
    setpriv --reuid "$user" --regid "$user" --clear-groups sh -c \
    "mv '$work/home/reports' '$work/home/reports.moved' && ln -s '$work/private' '$work/home/reports'"
  check "the first lab ends its scenarios" wait_for 300 says first "^Timings on"
  # It runs kill twice: the report tells the runs apart.
  SUDO_UID=$user SUDO_GID=$user start_lab second --report "$work/roots/index.html" kill kill
  second=$lab_pid
  wait "$first"
  check "the first lab passes" test $? -eq 0
  wait "$second"
  check "the second lab passes" test $? -eq 0
  for name in first second; do
    check "  the $name lab's cleanup check is clean" says "$name" "ok      cleanup: nothing of the lab is left"
  done
  check "root's file behind the swapped link is untouched" \
    test "$(stat -c '%u %a' "$work/private/r.html") $(cat "$work/private/r.html")" = "0 600 root's own"
  check "  and the report is in the user's directory, written as that user" \
    test "$(stat -c %u "$work/home/reports.moved/r.html")" = "$user"
  check "  which holds nothing else" holds_only "$work/home/reports.moved" r.html
  check "the report in root's directory is root's, whatever sudo's variables say" \
    test "$(stat -c %u "$work/roots/index.html")" = 0
  check "  and it is the report, its runs numbered" grep -q 'kill (run 2)' "$work/roots/index.html"
fi

if [ "$mode" = launches ]; then
  # Two at a time, ended by SIGTERM as soon as they run: to the launcher
  # alone, or (every other pair) to the whole process group, publisher and
  # all. Each must end within the bound, with 143 (128 + SIGTERM), say so,
  # and leave nothing; its report's directory stays empty.
  late=0 unsaid=0 wrong=0 left=0 files=0
  started=$SECONDS
  for round in $(seq 100); do
    [ $((round % 25)) -eq 0 ] && echo "   round $round at $((SECONDS - started)) s"
    pids=()
    for which in a b; do
      mkdir -p "$work/$which"
      if [ $((round % 2)) -eq 0 ]; then
        start_lab_alone "$which" --report "$work/$which/r.html" kill
      else
        start_lab "$which" --report "$work/$which/r.html" kill
      fi
      pids+=("$lab_pid")
    done
    for which in a b; do
      wait_for 60 says "$which" "^Bringing the lab up"
    done
    for pid in "${pids[@]}"; do
      if [ $((round % 2)) -eq 0 ]; then kill -TERM -- "-$pid"; else kill -TERM "$pid"; fi
    done
    index=0
    for which in a b; do
      wait_bounded "${pids[$index]}" 60
      index=$((index + 1))
      [ "$status" -eq 124 ] && late=$((late + 1))
      [ "$status" -eq 143 ] || { wrong=$((wrong + 1)); echo "   round $round: status $status"; tail -n 5 "$work/$which.out"; }
      says "$which" "ended by a signal" || unsaid=$((unsaid + 1))
      says "$which" "ok      cleanup: nothing of the lab is left" || { left=$((left + 1)); tail -n 5 "$work/$which.out"; }
      holds_only "$work/$which" || { files=$((files + 1)); ls -la "$work/$which"; }
    done
  done
  check "200 launches each ended within 60 s of SIGTERM" test "$late" -eq 0
  check "  each with status 143" test "$wrong" -eq 0
  check "  each saying it was ended by a signal" test "$unsaid" -eq 0
  check "  each leaving nothing of its lab" test "$left" -eq 0
  check "  and no file at its report's name" test "$files" -eq 0
fi

if [ "$mode" = failures ]; then
  # A device server that exits at once, and an agent that always fails:
  # bring-up ends with the cause, long before any time-out.
  mkdir "$work/exits" "$work/fails"
  printf '#!/bin/sh\necho "cannot start" >&2\nexit 3\n' > "$work/exits/server"
  cp "$build/fence_sockdev" "$work/exits/"
  cp "$build/server" "$work/fails/"
  printf '#!/bin/sh\nexit 1\n' > "$work/fails/fence_sockdev"
  chmod 0755 "$work/exits/server" "$work/fails/fence_sockdev"
  for case in exits:"the device server exited with status 3: cannot start" \
    fails:"the fence device\\('s start failed\\|'s monitor failed\\| fails its check by the fencer\\) on node"; do
    name=${case%%:*}
    started=$SECONDS
    LAB_SIGNALS=default BUILD=$work/$name timeout 300 "$lab" kill > "$work/$name.out" 2>&1
    status=$?
    check "a lab whose $name ends with status 1 ($status, in $((SECONDS - started)) s)" test "$status" -eq 1
    # The cause, not a time-out: it did not wait for what could not come.
    check "  saying why" says "$name" "FAILED  the lab cannot go on: ${case#*:}"
    check "  and not the time limit" sh -c "! grep -q 'time limit' '$work/$name.out'"
  done

  # The time limit, reached in the middle of the scenarios: what was
  # checked so far is kept, what the lab waited for named, and the report
  # written, marked unfinished.
  mkdir "$work/limit"
  # (Four kills take longer than the 30 s the lab keeps of 40: each waits
  # for the token to be lost and the node to come back.)
  LAB_TIME_LIMIT=40 BUILD=$build "$lab" --repeat 4 --report "$work/limit/r.html" kill > "$work/limit.out" 2>&1
  status=$?
  check "a lab that reaches its time limit ends with status 1 ($status)" test "$status" -eq 1
  check "  naming what it waited for" says limit "FAILED  the time limit of 40 s was reached while the lab waited for: "
  check "  keeping what it had checked" says limit "ok      every node is quorate"
  check "  and writing its report, marked unfinished" grep -q 'UNFINISHED: the time limit' "$work/limit/r.html"

  # A /tmp with no room left: one line, no traceback; and one with room
  # for the lab's own record (64 KiB) but not for its report.
  # (The checkout and the build may lie below /tmp: the host's /tmp is
  # seen at /mnt/host-tmp there.)
  full_tmp() {
    local seen=/mnt/host-tmp
    # shellcheck disable=SC2016 # expanded in the namespace
    unshare --mount sh -c 'mount --make-rprivate / && mount -t tmpfs full-tmp-outside /mnt &&
      mkdir "$3" && mount --bind /tmp "$3" && mount -t tmpfs -o size=$1 full-tmp-test /tmp &&
      head -c $2 /dev/zero > /tmp/fill 2> /dev/null
      BUILD=$4 "$5" --report "$4/lab-full-tmp.html" kill' sh "$1" "$2" "$seen" \
      "$(seen_from "$seen" "$build")" "$(seen_from "$seen" "$lab")" > "$work/full.out" 2>&1
    status=$?
  }
  full_tmp 64k 1M
  check "a lab with a full /tmp cannot run (status $status)" test "$status" -eq 77
  check "  saying why in a line" test "$(cat "$work/full.out")" = \
    "fencing-lab cannot run here: /tmp has no room for the lab's own record of its checks"
  # 64 pages, 47 of them filled and 16 set aside: one left for the report.
  full_tmp 256k 188k
  check "a lab whose /tmp fills up ends with status 1 ($status)" test "$status" -eq 1
  check "  saying so in a line" says full "^fencing-lab: the report could not be written: No space left on device"
  check "  and no traceback" sh -c "! grep -q Traceback '$work/full.out'"
  rm -f "$build/lab-full-tmp.html"

  # Standard output that cannot be written, or closed: one line on
  # standard error, no traceback, and the run's own status.
  for output in /dev/full closed; do
    if [ "$output" = closed ]; then
      BUILD=$build "$lab" kill >&- 2> "$work/output.err"
    else
      BUILD=$build "$lab" kill > "$output" 2> "$work/output.err"
    fi
    status=$?
    check "a lab whose standard output is $output keeps its status ($status)" test "$status" -eq 0
    check "  and says so in one line" test "$(cat "$work/output.err")" = \
      "fencing-lab: its standard output could not be written; the run went on, and its status is its checks'"
  done
fi

if [ "$mode" = hostile ]; then
  # An ordinary user, made for the test: a uid that no account, process or
  # file of the machine's has (nothing of it is left to remove).
  user=4300
  while getent passwd "$user" > /dev/null || pgrep -U "$user" > /dev/null; do
    user=$((user + 1))
  done
  as_user() { setpriv --reuid "$user" --regid "$user" --clear-groups "$@"; }
  chmod 0711 "$work"
  mkdir -m 0755 "$work/home" "$work/home/reports" "$work/home/build"
  chown -R "$user:$user" "$work/home"
  # What the user's own programs would do as root: leave a mark.
  for program in server fence_sockdev; do
    # shellcheck disable=SC2016 # expanded by the program, when it runs
    printf '#!/bin/sh\necho "%s ran as $(id -u)" >> %s/mark\n' "$program" "$work" > "$work/home/build/$program"
    chmod 0755 "$work/home/build/$program"
    chown "$user:$user" "$work/home/build/$program"
  done
  # The script $1 (given the user and the directory of the programs), in a
  # private /tmp of its own, where the rendezvous path is; the client and
  # the agent are copied first (the build may lie below /tmp).
  private_tmp() {
    # shellcheck disable=SC2016 # expanded in the namespace
    unshare --mount sh -c 'mount --make-rprivate / && mount -t tmpfs hostile-bin /mnt &&
      cp "$2/client" "$2/fence_sockdev" /mnt && mount -t tmpfs hostile-tmp /tmp &&
      cd / && exec bash -c "$1" sh "$3" /mnt' sh "$prelude$1" "$build" "$user"
  }
  # Whether the publisher $1 can be reached by the user: it may be
  # signalled (it is theirs), nothing else.
  attach='import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
print(libc.ptrace(16, int(sys.argv[1]), 0, 0), os.strerror(ctypes.get_errno()))'
  peek='import sys
for what in ("fd/0", "fd/1", "fd/2", "fd/3", "mem", "environ"):
    try:
        open("/proc/%s/%s" % (sys.argv[1], what), "rb")
        print("opened", what)
    except OSError as error:
        print(error.strerror)'
  publisher_of() {
    local child
    for child in $(pgrep -P "$1"); do
      tr '\0' ' ' < "/proc/$child/cmdline" 2> /dev/null | grep -q fencinglab.publish && echo "$child"
    done
  }
  in_node() { nsenter -t "$held_host" -a nsenter -t "$1" -a "${@:2}"; }

  # Each row: what is tried | the function that tries it, true when
  # nothing of root's was reached.
  trial_ptrace() { [ "$(as_user /usr/bin/python3 -I -c "$attach" "$publisher")" = "-1 Operation not permitted" ]; }
  trial_proc() { [ "$(as_user /usr/bin/python3 -I -c "$peek" "$publisher" | sort -u)" = "Permission denied" ]; }
  trial_terminal() {
    local stat fields fd
    stat=$(cat "/proc/$publisher/stat") && stat=${stat##*) }
    read -ra fields <<< "$stat"
    [ "${fields[3]}" = "$publisher" ] && [ "${fields[4]}" = 0 ] || return 1  # its session; no terminal
    for fd in /proc/"$publisher"/fd/*; do
      case $(readlink "$fd") in pipe:* | "$work/home/reports") ;; *) return 1 ;; esac
    done
  }
  trial_ids() {
    local four="${user}[[:space:]]*${user}[[:space:]]*${user}[[:space:]]*${user}"
    grep -qx "Uid:[[:space:]]*$four" "/proc/$publisher/status" &&
      grep -qx "Gid:[[:space:]]*$four" "/proc/$publisher/status" &&
      grep -qx "Groups:[[:space:]]*" "/proc/$publisher/status" &&
      grep -qx "NoNewPrivs:[[:space:]]*1" "/proc/$publisher/status"
  }
  trial_node_writes() {
    local before after
    before=$(cat /proc/sys/kernel/sysrq 2> /dev/null)
    # shellcheck disable=SC2016 # expanded in the node
    in_node "$node_pid" sh -c '
      if [ -e /proc/sysrq-trigger ]; then [ "$(stat -c %t:%T /proc/sysrq-trigger)" = 1:3 ] || exit 1; fi
      for file in /proc/sys/kernel/sysrq /proc/sys/vm/drop_caches /proc/sys/kernel/hostname /sys/power/state; do
        [ -e "$file" ] || continue
        echo 1 2> /dev/null > "$file" && exit 1
      done
      exit 0' || return 1
    after=$(cat /proc/sys/kernel/sysrq 2> /dev/null)
    [ "$before" = "$after" ]
  }
  # Pacemaker's panic: the SysRq crash key, then reboot(2); only the node
  # goes.
  trial_node_panic() {
    in_node "$node_pid" /usr/bin/python3 -I -c 'import ctypes
try:
    open("/proc/sysrq-trigger", "w").write("c")
except OSError:
    pass
ctypes.CDLL(None).reboot(0x01234567)'
    wait_for 30 sh -c "! nsenter -t '$held_host' -a test -e /proc/$node_pid" &&
      nsenter -t "$held_host" -a nsenter -t "$other_pid" -a crm_mon -1 > /dev/null
  }
  trial_relative_build() {
    (cd "$work/home" && BUILD=build timeout 60 "$lab" kill > /dev/null 2>&1; test $? -eq 2) && [ ! -e "$work/mark" ]
  }
  trial_users_build() {
    BUILD=$work/home/build timeout 60 "$lab" kill > /dev/null 2>&1
    [ $? -eq 2 ] && [ ! -e "$work/mark" ]
  }
  trial_cib_fifo() {
    as_user mkfifo "$work/home/cib.xml" && timeout 60 "$lab" --cib "$work/home/cib.xml" kill > /dev/null 2>&1
    [ $? -eq 2 ]
  }
  # The client and the agent, as root, at a rendezvous path the user got
  # to first (each in a /tmp of its own): a link to a socket that root
  # listens on (as a socket unit with User= hands it over), a 0666 debug
  # file of theirs.
  # What each such trial starts with: the user, the programs, and a
  # listener at a path (the user's own with "user"), which says at the end
  # whether anything connected to it.
  prelude=$(cat << 'EOF'
user=$1 build=$2
as_user() { setpriv --reuid "$user" --regid "$user" --clear-groups "$@"; }
listen_at() {
  local who=()
  [ "${2:-}" = user ] && who=(setpriv --reuid "$user" --regid "$user" --clear-groups)
  "${who[@]}" /usr/bin/python3 -I -c '
import socket, sys, time
listener = socket.socket(socket.AF_UNIX)
listener.bind(sys.argv[1])
listener.listen(5)
listener.setblocking(False)
open("/tmp/ready", "w").close()
time.sleep(3)
try:
    listener.accept()
    print("connected")
except BlockingIOError:
    print("nothing")' "$1" > /tmp/heard &
  for _ in $(seq 200); do [ -e /tmp/ready ] && break; sleep 0.05; done
  [ -e /tmp/ready ] || exit 1  # no listener: the trial would prove nothing
}
heard_nothing() { wait; [ "$(cat /tmp/heard)" = nothing ]; }
EOF
)
  # shellcheck disable=SC2016 # expanded by the trial
  client_link='
listen_at /tmp/theirs.socket
as_user ln -s /tmp/theirs.socket /tmp/stonith.socket || exit 1
printf "REGISTER:secret\n" | "$build/client" 2> /dev/null && exit 1
heard_nothing'
  # shellcheck disable=SC2016 # expanded by the trial
  debug_file='
as_user sh -c "umask 0; : > /tmp/fence.log" || exit 1
"$build/fence_sockdev" -o monitor -p secret --debug-file /tmp/fence.log > /dev/null 2>&1 && exit 1
[ ! -s /tmp/fence.log ]'
  # The agent, by the same rule: the user's own socket at the path, whose
  # listener never hears from it.
  # shellcheck disable=SC2016 # expanded by the trial
  agent_socket='
listen_at /tmp/stonith.socket user
"$build/fence_sockdev" -o off -n node1 -p secret > /dev/null 2>&1 && exit 1
heard_nothing'
  trial_client_link() { private_tmp "$client_link"; }
  trial_agent_socket() { private_tmp "$agent_socket"; }
  trial_cib_zero() { timeout 60 "$lab" --cib /dev/zero kill > /dev/null 2>&1; [ $? -eq 2 ]; }
  trial_cib_doctype() {
    as_user sh -c "printf '<!DOCTYPE cib [<!ENTITY x SYSTEM \"file:///etc/shadow\">]><cib>&x;</cib>' > '$work/home/doctype.xml'" &&
      timeout 60 "$lab" --cib "$work/home/doctype.xml" kill > "$work/doctype.out" 2>&1
    [ $? -eq 2 ] && ! grep -q 'root:' "$work/doctype.out"
  }
  trial_debug_file() { private_tmp "$debug_file"; }
  rows=(
    "the report's publisher: the directory's owner cannot attach to it (ptrace)|trial_ptrace"
    "  nor open its descriptors, memory or environment in /proc|trial_proc"
    "  it holds no terminal (nothing for TIOCSTI), in a session of its own, no descriptor but its pipes and the directory|trial_terminal"
    "  its ids and groups are the owner's alone, for good, with no new privileges|trial_ids"
    "a node's root: SysRq goes nowhere, the kernel's settings and sysfs are read-only|trial_node_writes"
    "a node that panics (SysRq, then reboot(2)) loses only its own power|trial_node_panic"
    "a relative BUILD, from the user's directory, is refused and runs nothing of theirs|trial_relative_build"
    "a BUILD of the user's is refused and runs nothing of theirs|trial_users_build"
    "--cib at a FIFO of the user's is refused at once|trial_cib_fifo"
    "  and at /dev/zero|trial_cib_zero"
    "  and a document type of theirs that names /etc/shadow, showing nothing of it|trial_cib_doctype"
    "the client takes no link at the rendezvous path to a socket root listens on|trial_client_link"
    "the agent writes no debug line to a 0666 file of the user's|trial_debug_file"
    "  and connects to no socket of theirs at the rendezvous path|trial_agent_socket"
  )

  start_lab held --hold --report "$work/home/reports/r.html" kill
  held_pid=$lab_pid
  check "a lab for the user holds" wait_for 300 says held "The lab holds"
  publisher=$(publisher_of "$held_pid")
  held_host=$(sed -n 's/.*enter the lab: *nsenter -t \([0-9]*\) -a.*/\1/p' "$work/held.out")
  node_pid=$(sed -n 's/.*then enter node2: *nsenter -t \([0-9]*\) -a.*/\1/p' "$work/held.out")
  other_pid=$(sed -n 's/.*then enter node1: *nsenter -t \([0-9]*\) -a.*/\1/p' "$work/held.out")
  check "  its publisher and nodes are known" test -n "$publisher" -a -n "$held_host" -a -n "$node_pid"
  for row in "${rows[@]}"; do
    check "${row%|*}" "${row##*|}"
  done
  [ -e "$work/mark" ] && cat "$work/mark"
  # The owner stops the publisher, then root ends the lab: it is waited on
  # for a bounded time, ended, and publishes nothing.
  as_user kill -STOP "$publisher"
  kill -INT "$held_pid"
  wait_bounded "$held_pid" 120
  check "a lab whose publisher its owner stopped ends ($status: its checks, and the report not written)" test "$status" -eq 1
  check "  saying it ended the publisher" says held "the report's publisher did not finish within 30 s; it was ended"
  check "  and that the report was not written" says held "FAILED  the report was not written"
  check "  which left nothing in the directory" holds_only "$work/home/reports"
  check "  and its cleanup check is clean" says held "ok      cleanup: nothing of the lab is left"

  # The owner ends the publisher during a run: nothing is published, and
  # the run says so.
  start_lab ended --report "$work/home/reports/r.html" kill
  ended_pid=$lab_pid
  check "a lab for the user starts" wait_for 120 says ended "^Bringing the lab up"
  as_user kill -TERM "$(publisher_of "$ended_pid")"
  wait_bounded "$ended_pid" 300
  check "a lab whose publisher its owner ended fails ($status)" test "$status" -eq 1
  check "  saying the report was not written" says ended "FAILED  the report was not written"
  check "  which left nothing in the directory" holds_only "$work/home/reports"
fi

planted_code_never_ran

if [ "$failures" -ne 0 ]; then
  for out in "$work"/*.out; do
    [ -e "$out" ] || continue
    echo "---- $(basename "$out")"
    tail -n 40 "$out"
  done
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
