#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is
# missing: the build tools, and the cluster manager (corosync, pacemaker)
# that the cluster tests run for real. Extra package names may be given as
# arguments.
set -euo pipefail

packages=(cmake make g++ binutils libgtest-dev libbenchmark-dev groff-base iproute2
  libxml2-utils shellcheck corosync pacemaker pacemaker-cli-utils "$@")

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "not a Debian-like system: make sure these are installed: ${packages[*]}" >&2
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "missing packages, and root is needed to install them: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
