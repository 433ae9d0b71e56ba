#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each from its seed corpus for
# a bounded time (seconds, default 60). New inputs go to a scratch copy, so
# the committed corpus stays as it is.
#   fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DDEVICE_FUZZ=ON -DDEVICE_TESTS=OFF \
  -DDEVICE_BENCH=OFF -DDEVICE_WERROR=ON > /dev/null
cmake --build "$build" -j"$(nproc)" --target protocol_fuzz trace_fuzz > /dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in protocol trace; do
  mkdir -p "$scratch/$target"
  cp fuzz/corpus/$target/* "$scratch/$target/"
  echo "== ${target}_fuzz for ${seconds}s"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 \
    -print_final_stats=1 "$scratch/$target" > "$scratch/$target.log" 2>&1; then
    tail -n 60 "$scratch/$target.log"
    exit 1
  fi
  grep -E '^Done|stat::number_of_executed_units' "$scratch/$target.log"
done
