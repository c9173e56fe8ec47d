#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the installed tree, and
# builds three applications against the moved files only: a C89 program
# with pkg-config, the same program as a C-only CMake project, and a C++
# program with find_package(VARNOX). Each runs against a simulated module.
#
# Usage: install_consumers.sh BUILD-DIR VARNOX-SIM CMAKE CC CXX [FLAGS]
#   FLAGS: compiler and linker flags every consumer needs besides its own
#   (the sanitizer build passes its -fsanitize options).
set -euo pipefail

if [ $# -lt 5 ]; then
    echo "usage: $0 BUILD-DIR VARNOX-SIM CMAKE CC CXX [FLAGS]" >&2
    exit 2
fi
build=$1 sim=$2 cmake=$3 cc=$4 cxx=$5 flags=${6:-}
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    printf 'FAILED: %s\nWhat to do: %s\n' "$1" "$2" >&2
    exit 1
}

command -v pkg-config >/dev/null ||
    fail "pkg-config is not installed" "install it (apt-get install pkg-config) and run the test again"

work=$(mktemp -d "${TMPDIR:-/tmp}/varnox-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT HUP  # a time-out of ctest still removes the folder
unset DESTDIR

# Installed with one prefix and then moved: every path the installed files
# name must follow them.
"$cmake" --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
    fail "cmake --install $build --prefix $work/installed" "read the log: $(cat "$work/install.log")"
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

pc=$(find "$prefix" -name VARNOX.pc -print -quit)
[ -n "$pc" ] || fail "the install put no VARNOX.pc under $prefix" "check the install rules in cmake/Install.cmake"
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH  # no other package may answer
pc_prefix=$(cd "$(pkg-config --variable=prefix VARNOX)" 2>/dev/null && pwd -P) ||
    fail "VARNOX.pc names the prefix $(pkg-config --variable=prefix VARNOX), which does not exist" \
        "derive the prefix from \${pcfiledir} in cmake/VARNOX.pc.in"
[ "$pc_prefix" = "$(cd "$prefix" && pwd -P)" ] ||
    fail "VARNOX.pc names the prefix $pc_prefix, not the moved $prefix" \
        "derive the prefix from \${pcfiledir} in cmake/VARNOX.pc.in"

read -r -a extra <<<"$flags"
libdir=$(pkg-config --variable=libdir VARNOX)
read -r -a cflags <<<"$(pkg-config --cflags VARNOX)"
read -r -a libs <<<"$(pkg-config --libs VARNOX)"
"$cc" -std=c89 -pedantic -Wall -Wextra -Werror "${extra[@]}" "${cflags[@]}" \
    "$here/c/consumer.c" -o "$work/c_consumer" "${libs[@]}" -Wl,-rpath,"$libdir" \
    >"$work/c.log" 2>&1 ||
    fail "building the C consumer with pkg-config" "read the compiler's output: $(cat "$work/c.log")"

# $1: project folder under tests/install, $2: its build folder.
cmake_consumer() {
    if ! "$cmake" -S "$here/$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
        >"$2.log" 2>&1 || ! "$cmake" --build "$2" >>"$2.log" 2>&1; then
        fail "building the $1 consumer with find_package(VARNOX)" "read its output: $(cat "$2.log")"
    fi
}
cmake_consumer c "$work/c-cmake"
cmake_consumer cxx "$work/cxx"

# $@: the simulator's options, then -- and the consumer with its arguments.
# A consumer ends with 3 when an answer came later than the library waits,
# which a busy machine can cause: the run proves nothing, and a fresh module
# is tried, up to three times.
run() {
    local status
    for attempt in 1 2 3; do
        status=0
        "$sim" --quiet --loopback "$@" || status=$?
        [ "$status" -eq 3 ] || return "$status"
        echo "attempt $attempt: an answer came late; trying again with a fresh module" >&2
    done
    return "$status"
}

id="Installed-files consumer module"
run --version 0A5C --product 00C0FFEE -- "$work/c_consumer" 0A5C 00C0FFEE ||
    fail "the C consumer (pkg-config) against VARNOX-Sim" "its messages above say which answer was wrong"
run --version 0A5C --product 00C0FFEE -- "$work/c-cmake/c_consumer" 0A5C 00C0FFEE ||
    fail "the C consumer (CMake) against VARNOX-Sim" "its messages above say which answer was wrong"
run --version 1B2D --id "$id" -- "$work/cxx/cxx_consumer" 1B2D "$id" ||
    fail "the C++ consumer against VARNOX-Sim" "its messages above say which answer was wrong"
echo "install_consumers: all three consumers built against the moved install and ran"
