#!/bin/sh
# The test command leaves /tmp as it found it: the first test notes what
# /tmp holds, the last names whatever is there now that was not.
#   tests/tmp_as_found.sh note|compare FILE
set -eu
mode=${1:?usage: tmp_as_found.sh note|compare FILE}
file=${2:?usage: tmp_as_found.sh note|compare FILE}
list() { find /tmp -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort; }
case $mode in
  note) list > "$file" ;;
  compare)
    left=$(list | LC_ALL=C comm -13 "$file" -)
    rm -f "$file"
    if [ -n "$left" ]; then
      echo "FAILED: the tests left in /tmp:"
      printf '%s\n' "$left" | sed 's/^/  /'
      exit 1
    fi
    echo "ok: /tmp holds nothing it did not hold before the tests"
    ;;
  *) echo "unknown mode: $mode" >&2; exit 2 ;;
esac
