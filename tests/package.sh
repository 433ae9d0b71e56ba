#!/bin/sh
# cpack -G DEB makes one package that installs the three programs, their
# manual pages, the unit and the tmpfiles.d entry under /usr, with control
# fields to match, and that lintian finds neither an error nor a warning in.
#
#   tests/package.sh SOURCE_DIR
#
# The package is built from a copy of the sources made as a clone with a
# umask of 002 makes it (files 0664, directories 0775, as for users on
# several distributions), and built with that umask: every mode in it must
# still be the one the project sets.
set -eu
source=$1
command -v dpkg-deb > /dev/null || { echo "dpkg-deb is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 002
mkdir "$work/src"
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
chmod -R g+w "$work/src"
build=$work/build
if ! { cmake -S "$work/src" -B "$build" -DDEVICE_TESTS=OFF -DDEVICE_BENCH=OFF &&
  cmake --build "$build" -j"$(nproc)"; } > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.log 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
fail=0
# Nothing in it writable by group or others.
dpkg-deb -c "$deb" | awk '$1 ~ /^.....w/ || $1 ~ /^........w/ { print; bad = 1 } END { exit bad }' ||
  { echo "group- or world-writable in the package (above)"; fail=1; }
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in ./usr/bin/fencing-device ./usr/bin/fencing-device-client \
  ./usr/sbin/fence_sockdev ./usr/share/man/man1/fencing-device.1.gz \
  ./usr/share/man/man1/fencing-device-client.1.gz \
  ./usr/share/man/man8/fence_sockdev.8.gz ./usr/share/man/man8/fencing-lab.8.gz \
  ./usr/lib/systemd/system/fencing-device.service \
  ./usr/lib/tmpfiles.d/fencing-device.conf; do
  printf '%s\n' "$contents" | grep -qx -- "$file" || { echo "not in the package: $file"; fail=1; }
done
# Nothing under the generic build names.
printf '%s\n' "$contents" | grep -E '/(server|client)$' && { echo "generic names installed"; fail=1; }
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = fencing-device ] || { echo "Package: $(field Package)"; fail=1; }
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || { echo "Architecture: $(field Architecture)"; fail=1; }
field Depends | grep -q '^libc6' || { echo "Depends: $(field Depends)"; fail=1; }
[ -n "$(field Version)" ] || { echo "no Version"; fail=1; }
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/fencing-device.service |
  grep -qx 'ExecStart=/usr/bin/fencing-device' || { echo "the unit does not start /usr/bin/fencing-device"; fail=1; }
# The page the agent's metadata points its users to is in the package.
page=$("$build/fence_sockdev" -o metadata | sed -n 's|.*<vendor-url>file://\(.*\)</vendor-url>.*|\1|p')
printf '%s\n' "$contents" | grep -qx -- ".$page" || { echo "the metadata's vendor-url is not in the package: $page"; fail=1; }
# The platform's own judgement; an override would need its reason beside it.
if command -v lintian > /dev/null; then
  # Its temporary files go where the trap removes them, not into /tmp.
  mkdir "$work/tmp"
  TMPDIR=$work/tmp lintian --fail-on error,warning "$deb" || { echo "lintian: errors or warnings"; fail=1; }
else
  echo "lintian is not installed (tools/install-deps.sh installs it)"; exit 77
fi
[ $fail -eq 0 ] && echo "$(basename "$deb"): programs, pages and unit under /usr"
exit $fail
