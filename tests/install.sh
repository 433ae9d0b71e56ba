#!/bin/sh
# cmake --install puts both programs and their manual pages under the prefix.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for file in bin/server bin/client share/man/man1/server.1 share/man/man1/client.1; do
  [ -f "$prefix/$file" ] || { echo "missing after install: $file"; exit 1; }
done
[ -x "$prefix/bin/server" ] && [ -x "$prefix/bin/client" ]
echo "installed: bin/server bin/client share/man/man1/server.1 share/man/man1/client.1"
