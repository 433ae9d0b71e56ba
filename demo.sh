#!/usr/bin/env bash
# A first run: builds both programs, starts a device server with a one-time
# random password, drives the real client through a short session that shows
# every kind of reply, prints the replies and the server's trace, and stops
# the server again. If a device server already listens at the socket path,
# it says so and leaves that server alone.
#
# It installs only what building and running the two programs needs, and
# builds only them, into their own directory, so that the tests' build is
# left as it is.
#
# DEMO_BUILD_DIR names the build directory (default: build-demo);
# DEMO_NO_BUILD=1 uses the programs already built there.
set -euo pipefail
cd "$(dirname "$0")"

socket=/tmp/stonith.socket
build=${DEMO_BUILD_DIR:-build-demo}
server_pid=
socket_inode=
work=$(mktemp -d)

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    # The socket file outlives its server; remove ours, unless another
    # server has put its own in its place meanwhile.
    if [ -n "$socket_inode" ] && [ "$(stat -c %i "$socket" 2>/dev/null)" = "$socket_inode" ]; then
      rm -f "$socket"
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The state that /proc/net/unix gives a listening socket.
unix_listening=00010000

# True when some process listens on the socket file at the path. Looks only,
# so a running server sees no connection. A server binds under a private
# name and then renames the file onto the path, so the name it was bound to
# tells nothing: the file's inode and device, which ss shows for each
# listening socket, do.
listening_at_path() {
  [ -S "$socket" ] || return 1
  local file
  file=$(stat -c 'ino:%i dev:%Hd/%Ld' "$socket") || return 1
  ss -xlnHe 2>/dev/null | grep -qF -- "$file "
}

# True when our server listens: one of its descriptors is a listening socket.
server_listens() {
  local fd link inode
  for fd in /proc/"$server_pid"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case $link in socket:\[*\]) ;; *) continue ;; esac
    inode=${link#socket:[}
    inode=${inode%]}
    awk -v inode="$inode" -v state="$unix_listening" \
      '$4 == state && $7 == inode { found = 1 } END { exit !found }' \
      /proc/net/unix && return 0
  done
  return 1
}

if [ -z "${DEMO_NO_BUILD:-}" ]; then
  echo "Building (cmake, into $build/) ..."
  tools/install-deps.sh --programs
  # A new build directory needs neither the test nor the benchmark
  # libraries; one that exists keeps its own settings.
  configure=(-S . -B "$build")
  [ -e "$build/CMakeCache.txt" ] || configure+=(-DDEVICE_TESTS=OFF -DDEVICE_BENCH=OFF)
  if ! { cmake "${configure[@]}" && cmake --build "$build" -j"$(nproc)" --target server client; } > "$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
  fi
fi

if listening_at_path; then
  echo "A device server is already listening at $socket."
  echo "The demonstration would take that path over from it, so it stops here."
  exit 1
fi

password=$(head -c 18 /dev/urandom | base64 | tr -d '+/=')
DEVICE_PASSWORD=$password "$build/server" > "$work/trace" 2> "$work/errors" &
server_pid=$!
for _ in $(seq 200); do
  # Listening, and renamed onto the path.
  server_listens && listening_at_path && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The server did not start:"; cat "$work/errors"; exit 1
  fi
  sleep 0.05
done
socket_inode=$(stat -c %i "$socket")

echo
echo "A device server listens at $socket (pid $server_pid), with a one-time"
echo "random password that was handed to it in DEVICE_PASSWORD."
echo "The client relays each line below and prints the server's reply:"
echo
printf '  %-26s %s\n' "sent" "reply" "----" "-----"

coproc CLIENT { exec "$build/client"; }
# Bash forgets these names once the coprocess has ended: keep copies.
# shellcheck disable=SC2153
client_pid=$CLIENT_PID # set by coproc
client_in=${CLIENT[1]}
client_out=${CLIENT[0]}

# Sends one line and waits for its reply before the next: lines written
# together would travel as one message.
step() {
  local shown=$1 sent=$2 note=$3 reply
  printf '%s\n' "$sent" >&"$client_in"
  if ! IFS= read -r -t 10 reply <&"$client_out"; then
    echo "no reply from the client" >&2
    exit 1
  fi
  printf '  %-26s %-9s %s\n' "$shown" "$reply" "$note"
}

step "STATUS:" "STATUS:" "refused: not registered yet"
step "REGISTER:<password>" "REGISTER:$password" "registered"
step "PASSWORD:not-the-password" "PASSWORD:not-the-password" "refused: wrong password"
step "PASSWORD:<password>" "PASSWORD:$password" "authenticated"
step "STATUS:" "STATUS:" "accepted"
step "ON:" "ON:" "accepted (nothing is switched)"
step "OFF:" "OFF:" "accepted"

exec {client_in}>&-
wait "$client_pid" || { echo "the client failed" >&2; exit 1; }

# The server traces the end of the link once it has seen the client go.
for _ in $(seq 200); do
  [ "$(tail -n 1 "$work/trace")" = "Link closed" ] && break
  sleep 0.05
done

echo
echo "The server's trace of that link (the password never appears in it):"
echo
sed 's/^/  /' "$work/trace"
echo
echo "Stopping the server; nothing is left running."
