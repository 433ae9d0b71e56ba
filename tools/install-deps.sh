#!/usr/bin/env bash
# Installs the Debian packages that the project needs, when any is missing.
#
#   tools/install-deps.sh [--programs] [package ...]
#
# --programs: only what building and running the device server and its
# client needs (the demonstration). Without it, also what the tests need,
# the cluster manager (corosync, pacemaker) that the cluster tests and the
# lab run for real among them. Extra package names may be given.
#
# Installing a service must not start it or enable it behind the user's
# back: while this installs, services are kept from starting, and every unit
# of a package it installed is disabled afterwards, as it was before (none).
set -euo pipefail

programs=(cmake make g++ binutils iproute2)
tests=(libgtest-dev libbenchmark-dev groff-base libxml2-utils shellcheck
  lintian systemd python3 nftables corosync corosync-qdevice corosync-qnetd pacemaker
  pacemaker-cli-utils
  chromium chromium-driver)

wanted=("${programs[@]}")
for_tests=1
if [ "${1:-}" = --programs ]; then
  shift
  for_tests=0
else
  wanted+=("${tests[@]}")
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The lab's self-fencing takes sbd from a cache, never installed.
cache_sbd() {
  [ "$for_tests" -eq 0 ] || "$here/cache-sbd.sh"
}
wanted+=("$@")

if ! command -v dpkg-query > /dev/null 2>&1; then
  echo "not a Debian-like system: make sure these are installed: ${wanted[*]}" >&2
  exit 0
fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  cache_sbd
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null 2>&1; then
    echo "missing packages, and root is needed to install them: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi

# Every package on the machine before, so that only what this run brings
# (dependencies included) has its units disabled.
before=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2> /dev/null |
  awk '$1 == "ii" { print $2 }' | sort)

# A policy-rc.d that answers 101 keeps maintainer scripts from starting
# services. One that the machine already has is left as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  "${sudo[@]}" sh -c "umask 022; printf '#!/bin/sh\n# tools/install-deps.sh: no service starts while it installs\nexit 101\n' > $policy && chmod 0755 $policy"
  own_policy=1
fi
remove_policy() {
  [ "$own_policy" -eq 1 ] && "${sudo[@]}" rm -f "$policy"
  own_policy=0
}
trap remove_policy EXIT

echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
remove_policy

after=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2> /dev/null |
  awk '$1 == "ii" { print $2 }' | sort)
units=()
while read -r package; do
  [ -n "$package" ] || continue
  while read -r file; do
    case $file in
      /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
        /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | /usr/lib/systemd/system/*.timer)
        # Templates are never enabled by a package.
        case ${file##*/} in *@.*) ;; *) units+=("${file##*/}") ;; esac
        ;;
    esac
  done < <(dpkg-query -L "$package" 2> /dev/null)
done < <(comm -13 <(echo "$before") <(echo "$after"))

if [ ${#units[@]} -gt 0 ] && command -v systemctl > /dev/null 2>&1; then
  # Offline (--root), so it works where systemd is not running too.
  "${sudo[@]}" systemctl --root=/ --quiet disable "${units[@]}" 2> /dev/null || true
  echo "installed without starting any service; left disabled: ${units[*]}"
fi
cache_sbd
