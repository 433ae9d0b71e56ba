#!/usr/bin/env bash
# The tests that hide /tmp, run from a checkout that lies below it: a copy
# of the sources in a directory under /tmp whose name has a space, built
# there, and its own tmpfiles and unit tests run from it, as CI runners and
# many users clone. (The lab's is tests/lab_test.sh anywhere.)
#   tests/from_tmp.sh SOURCE_DIR
set -u
source=$(cd "${1:?usage: from_tmp.sh SOURCE_DIR}" && pwd)
work=$(TMPDIR=/tmp mktemp -d)
trap 'rm -rf "$work"' EXIT
checkout="$work/a checkout"
mkdir "$checkout"
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$checkout" -xf - || exit 1
if ! { cmake -S "$checkout" -B "$checkout/build" -DDEVICE_TESTS=OFF -DDEVICE_BENCH=OFF &&
  cmake --build "$checkout/build" -j"$(nproc)"; } > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
status=0
for test in "tmpfiles.sh|$checkout/build|$checkout" "unit_sandbox.sh|$checkout/build"; do
  IFS='|' read -r script arguments <<< "$test"
  IFS='|' read -ra arguments <<< "$arguments"
  echo "== $script, from $checkout"
  "$checkout/tests/$script" "${arguments[@]}"
  case $? in
    0) ;;
    77) [ "$status" -eq 0 ] && status=77 ;;
    *) status=1 ;;
  esac
done
exit "$status"
