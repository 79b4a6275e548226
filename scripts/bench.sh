#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs them all against a
# private Dovecot on loopback; prints every figure and its target. Not part
# of the test command: it takes a few minutes and wants a quiet machine.
#   scripts/bench.sh [--quick]    --quick: small mailboxes, a smoke run
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages

BUILD="$ROOT/build-bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVOR_BENCH=ON
cmake --build "$BUILD" -j "$JOBS" --target kelvor-host KelvorMailClientDLL bench_sync bench_insert

export QT_QPA_PLATFORM=offscreen
exec python3 "$ROOT/bench/run_bench.py" --build "$BUILD" "$@"
