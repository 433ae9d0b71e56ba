#!/bin/sh
# cmake --install puts the three programs, their manual pages (compressed),
# the unit, the tmpfiles.d entry and the package's documentation under the
# prefix, under their installed names, and the unit starts the server from
# there.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# Installed with a umask of 002 (users' default on several distributions):
# the modes are the project's own all the same.
(umask 002 && cmake --install "$build" --prefix "$prefix" > /dev/null)
writable=$(find "$prefix" -mindepth 1 -perm /022)
[ -z "$writable" ] || { echo "group- or world-writable after install: $writable"; exit 1; }
for file in bin/fencing-device bin/fencing-device-client sbin/fence_sockdev \
  share/man/man1/fencing-device.1.gz share/man/man1/fencing-device-client.1.gz \
  share/man/man8/fence_sockdev.8.gz share/man/man8/fencing-lab.8.gz \
  lib/systemd/system/fencing-device.service \
  lib/tmpfiles.d/fencing-device.conf share/doc/fencing-device/copyright \
  share/doc/fencing-device/changelog.gz; do
  [ -f "$prefix/$file" ] || { echo "missing after install: $file"; exit 1; }
done
for program in bin/fencing-device bin/fencing-device-client sbin/fence_sockdev; do
  [ -x "$prefix/$program" ] || { echo "not executable: $program"; exit 1; }
done
grep -qx "ExecStart=$prefix/bin/fencing-device" \
  "$prefix/lib/systemd/system/fencing-device.service" ||
  { echo "the unit does not start $prefix/bin/fencing-device"; exit 1; }
# The lab's page is found by man from the install.
if command -v man > /dev/null; then
  man -P cat -M "$prefix/share/man" fencing-lab 2> /dev/null | grep -q '^FENCING-LAB(8)' ||
    { echo "man -M $prefix/share/man fencing-lab does not show the lab's page"; exit 1; }
fi
echo "installed under the prefix: the programs, their pages and the unit"
