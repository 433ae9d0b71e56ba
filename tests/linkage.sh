#!/bin/sh
# Checks that a program needs libc alone at run time, imports nothing that
# allocates or throws, and has no constructor that runs before main.
set -u
program=$1
fail=0
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
  echo "$program needs: $needed (want libc.so.6 alone)"; fail=1
fi
imports=$(nm -D --undefined-only "$program" | awk '{print $NF}' | sed 's/@.*//')
for symbol in malloc calloc realloc free strdup _Znwm _Znam __cxa_throw \
  __cxa_allocate_exception __cxa_atexit __cxa_guard_acquire atexit; do
  if printf '%s\n' "$imports" | grep -qx "$symbol"; then
    echo "$program imports $symbol"; fail=1
  fi
done
if nm "$program" | grep -q '_GLOBAL__sub_I'; then
  echo "$program has a static constructor:"; nm -C "$program" | grep '_GLOBAL__sub_I'
  fail=1
fi
[ $fail -eq 0 ] && echo "$program: libc alone, no allocation, no constructor"
exit $fail
