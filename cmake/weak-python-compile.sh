#!/bin/sh
# Compiler launcher for code that calls the Python C API.
#
# The library is preloaded into every process a profiled program starts
# before it can remove itself from LD_PRELOAD, including shells and C
# programs that have no interpreter. A strong reference to an interpreter
# symbol (PyExc_RuntimeError, _Py_NoneStruct, ...) would make the dynamic
# linker refuse to load it there, so every such reference is made weak right
# after compilation: inside Python it binds to the interpreter as usual,
# elsewhere it stays null and is never reached.
set -e
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
"$@"
[ -n "$out" ] && [ -f "$out" ] || exit 0
syms=$(nm -u --format=just-symbols "$out" | grep -E '^_?Py' || true)
[ -n "$syms" ] || exit 0
set --
for sym in $syms; do set -- "$@" "--weaken-symbol=$sym"; done
objcopy "$@" "$out"
