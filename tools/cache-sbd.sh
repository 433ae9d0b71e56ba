#!/usr/bin/env bash
# Puts sbd's package, unpacked, in the lab's cache /var/cache/fencing-lab/sbd,
# when it is not there yet. Never installed: sbd's unit ties itself to the
# host's cluster start (RequiredBy corosync and pacemaker) and would arm
# the host's watchdog. The lab's self-fencing runs sbd from the cache, in
# its nodes alone.
#
# apt-get download checks each package against the signed index; the
# package's SHA256 is checked again here before it is unpacked.
set -euo pipefail

cache=/var/cache/fencing-lab
wanted=(usr/sbin/sbd usr/lib/stonith/plugins/external/sbd usr/lib/x86_64-linux-gnu/libaio.so.1.0.2)
complete=1
for file in "${wanted[@]}"; do
  [ -f "$cache/sbd/$file" ] || complete=0
done
[ "$complete" -eq 1 ] && exit 0
if ! command -v apt-get > /dev/null 2>&1; then
  echo "not a Debian-like system: the lab's self-fencing needs sbd unpacked in $cache/sbd" >&2
  exit 0
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

"${sudo[@]}" install -d -m 0755 -o root -g root "$cache"
work=$("${sudo[@]}" mktemp -d "$cache/.unpack.XXXXXX")
trap '"${sudo[@]}" rm -rf "$work"' EXIT
for package in sbd libaio1; do
  if ! (cd "$work" && "${sudo[@]}" apt-get download -q "$package" > /dev/null 2>&1); then
    "${sudo[@]}" apt-get update -q > /dev/null
    (cd "$work" && "${sudo[@]}" apt-get download -q "$package" > /dev/null)
  fi
  deb=$(cd "$work" && ls "${package}"_*.deb)
  version=$(dpkg-deb -f "$work/$deb" Version)
  expected=$(apt-cache show "$package=$version" | awk '/^SHA256:/ { print $2; exit }')
  actual=$(sha256sum "$work/$deb" | cut -d' ' -f1)
  if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
    echo "cache-sbd: $deb does not match the package index (SHA256 $actual)" >&2
    exit 1
  fi
  "${sudo[@]}" dpkg-deb -x "$work/$deb" "$work/sbd"
done
"${sudo[@]}" chown -R root:root "$work/sbd"
"${sudo[@]}" chmod -R go-w "$work/sbd"
"${sudo[@]}" chmod 0755 "$work/sbd"
"${sudo[@]}" rm -rf "$cache/sbd"
"${sudo[@]}" mv "$work/sbd" "$cache/sbd"
echo "sbd unpacked in $cache/sbd (not installed: no unit of it is on the machine)"
