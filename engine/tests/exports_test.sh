#!/usr/bin/env bash
# The engine's exports against engine.h: every call the header declares is
# exported, and nothing else is (no hook of the tests, no C++ of the engine's
# or of the libraries it holds). Prints what differs and fails on any.
#
#   exports_test.sh <engine.h> <library> nm <nm>            (an ELF library)
#   exports_test.sh <engine.h> <library> objdump <objdump>  (a Windows DLL)
set -euo pipefail
export LC_ALL=C  # one order for sort and comm

header=$1 library=$2 kind=$3 tool=$4

# The calls: each declaration of the header begins with the export mark.
declared=$(sed -n 's/^QUAVERN_ENGINE_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
if [ -z "$declared" ]; then
    echo "no exported call found in $header" >&2
    exit 2
fi

case $kind in
    nm)
        # The dynamic symbols the library defines, by their link names.
        table=$("$tool" -D --defined-only "$library")
        exported=$(awk 'NF >= 3 { print $3 }' <<<"$table" | sort -u)
        ;;
    objdump)
        # The DLL's export name table: the lines after its heading, up to the
        # first blank one.
        table=$("$tool" -p "$library")
        exported=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
                        inside && NF == 0 { exit }
                        inside { print $NF }' <<<"$table" | sort -u)
        ;;
    *)
        echo "unknown kind $kind (nm or objdump)" >&2
        exit 2
        ;;
esac
if [ -z "$exported" ]; then
    echo "no export read from $library with $tool" >&2
    exit 2
fi

status=0
while IFS= read -r name; do
    echo "exported but not in engine.h: $name"
    status=1
done < <(comm -13 <(echo "$declared") <(echo "$exported"))
while IFS= read -r name; do
    echo "in engine.h but not exported: $name"
    status=1
done < <(comm -23 <(echo "$declared") <(echo "$exported"))
if [ "$status" -eq 0 ]; then
    echo "$(wc -l <<<"$exported") exports, exactly the calls of engine.h"
fi
exit "$status"
