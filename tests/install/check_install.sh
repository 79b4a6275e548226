#!/usr/bin/env bash
set -euo pipefail
build="$1" consumer="$2" work="$3"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/kelvor-host"
test -f "$work/prefix/include/kelvor/DBBaseMan.h"
cmake -S "$consumer" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
"$work/prefix/bin/kelvor-host" --version
# A host that does not use CMake: the same C host through pkg-config.
flags="$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs kelvor-mail-client)"
# shellcheck disable=SC2086
cc -o "$work/pkgconfig-consumer" "$consumer/main.c" $flags
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pkgconfig-consumer"
