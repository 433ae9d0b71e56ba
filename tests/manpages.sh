#!/bin/sh
# Each manual page renders without a single warning.
set -u
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed (apt-get install groff-base)"; exit 77
fi
fail=0
for page in "$@"; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$page:"; echo "$warnings"; fail=1
  fi
done
exit $fail
