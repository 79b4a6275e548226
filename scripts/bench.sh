#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs them all: the
# table of bench/run_bench.py against a private Dovecot on loopback, then the
# PostgreSQL host behind the delay line, many checks of one account at once,
# and the mail window on a million stored mails. Prints every figure and its
# target. Not part of the test command: it takes a quarter of an hour (a few
# minutes with --quick) and wants a quiet machine. Runs as root.
#   scripts/bench.sh [--quick] [--only ...]
#     --quick: small mailboxes and lists, a smoke run
#     --only:  passed to run_bench.py, which then runs alone
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages

BUILD="$ROOT/build-bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVOR_BENCH=ON
cmake --build "$BUILD" -j "$JOBS" --target kelvor-host KelvorMailClientDLL bench_sync bench_insert \
  bench_postgres bench_lock bench_list

export QT_QPA_PLATFORM=offscreen
python3 "$ROOT/bench/run_bench.py" --build "$BUILD" "$@"
for arg in "$@"; do
  case "$arg" in --only*) exit 0 ;; esac
done

quick=false
for arg in "$@"; do [[ "$arg" == --quick ]] && quick=true; done
if $quick; then
  headers=1000 rounds=1 checks=5 mails=50 rows=20000
else
  headers=10000 rounds=3 checks=50 mails=500 rows=1000000
fi

for rtt in 0.5 1 2.5; do
  echo "== PostgreSQL behind the delay line, ${rtt} ms RTT, $headers new headers"
  "$BUILD/bench/bench_postgres" rtt "$rtt" "$headers" "$rounds"
done
echo "== $checks checks of one account at once on PostgreSQL, $mails mails"
"$BUILD/bench/bench_lock" "$checks" "$mails" "$rounds"
echo "== the mail window on $rows stored mails"
"$BUILD/bench/bench_list" "$rows"
echo "== the mail window on $rows stored mails in PostgreSQL"
"$BUILD/bench/bench_list" "$rows" both postgresql
