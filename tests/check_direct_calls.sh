#!/bin/sh
# Fails when the shared library calls one of its own exported functions or
# COMPort methods through the PLT (a jump slot relocation names it): such
# calls must bind inside the library.
set -eu
library=$1
slots=$(readelf -r --wide "$library" | awk '/JUMP_SLOT/ {print $5}' |
    grep -E '^(VARNOX_|_ZN7COMPort|_ZNK7COMPort)' || true)
if [ -n "$slots" ]; then
    echo "called through the PLT:"
    for symbol in $slots; do echo "  $symbol ($(echo "$symbol" | c++filt))"; done
    exit 1
fi
echo "no own export is called through the PLT"
