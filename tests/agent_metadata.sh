#!/bin/sh
# The agent's metadata validates against the fence-agent schema, which
# Debian ships in the package fence-agents. Only that one file is taken out
# of the package (installing it would bring in a Python stack); it is kept
# in the build directory for later runs.
set -u
agent=$1
cache=$2
schema=$cache/metadata.rng
command -v xmllint > /dev/null || { echo "xmllint is not installed (apt-get install libxml2-utils)"; exit 77; }
if [ ! -s "$schema" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  if ! (cd "$work" && apt-get download fence-agents > download.log 2>&1); then
    # The package lists may be missing or stale on a fresh machine.
    [ "$(id -u)" -eq 0 ] && apt-get update > /dev/null 2>&1
    (cd "$work" && apt-get download fence-agents > download.log 2>&1) ||
      { echo "cannot download fence-agents for its schema:"; cat "$work/download.log"; exit 77; }
  fi
  mkdir -p "$cache"
  if ! dpkg-deb --fsys-tarfile "$work"/fence-agents_*.deb |
    tar -xO ./usr/share/cluster/relaxng/metadata.rng > "$schema.part"; then
    echo "no schema in the package"
    exit 1
  fi
  mv "$schema.part" "$schema"
fi
fail=0
for action in metadata meta-data; do
  printf 'action=%s\n' "$action" | "$agent" > "$cache/metadata.xml" || { echo "$action failed"; fail=1; }
  xmllint --noout --relaxng "$schema" "$cache/metadata.xml" || fail=1
done
# The old key names are deprecated, the new ones say what they replace.
for pair in plug:port password:passwd password_script:passwd_script; do
  new=${pair%%:*} old=${pair#*:}
  grep -q "<parameter name=\"$new\" .*obsoletes=\"$old\"" "$cache/metadata.xml" ||
    { echo "$new does not obsolete $old"; fail=1; }
  grep -q "<parameter name=\"$old\" .*deprecated=\"1\"" "$cache/metadata.xml" ||
    { echo "$old is not deprecated"; fail=1; }
done
[ $fail -eq 0 ] && echo "metadata validates against $schema"
exit $fail
