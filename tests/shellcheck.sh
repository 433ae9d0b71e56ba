#!/bin/sh
# The lab and the project's other shell scripts pass shellcheck.
set -u
top=$1
command -v shellcheck > /dev/null || { echo "shellcheck is not installed (apt-get install shellcheck)"; exit 77; }
shellcheck "$top/lab/fencing-lab" "$top/lab/lease" "$top/demo.sh" "$top/tools/install-deps.sh" "$top/tools/cache-sbd.sh" \
  "$top/fuzz/run.sh" "$top/bench/lab-scale" "$top"/tests/*.sh "$top/.ci/run" && echo "shellcheck: clean"
