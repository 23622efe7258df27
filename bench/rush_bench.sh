#!/usr/bin/env bash
# The morning rush: one run of the built program alone against rushes of
# 12, 24 and 50 runs from as many profiles (workstations), all started at
# the same moment on one shared installation folder and its database. The
# package holds an executable of EXECUTABLE MiB (default 24, random bytes;
# the installed one it replaces is as large), served from 127.0.0.1 by the
# loopback test server. Writes into the shared folders go at SLOW MiB a
# second (default 20: 50 ms a MiB, a slow share), through the slow-write
# library of the tests, which also counts the bytes each run writes there.
# Before each round the folder and the database are put back as they were.
# Medians over RUNS rounds of each: wall time from the first start to the
# last end, the bytes written into the shared folders, and the runs' exit
# statuses (0 updated, 4 not needed).
#
#   bench/rush_bench.sh [--build DIR] [--runs N] [--root DIR] [--keep] [--executable MIB]
#                       [--slow MIB] [--rushes "12 24 50"]
#
# Targets: the rush of 24 within 2x one run alone; the bytes it writes within
# 1.1x the package's files.
#
# The options shared by every benchmark are in bench_lib.sh and the README;
# --root defaults to /tmp/qdlulir-rush-bench, where the package is made (kept
# with --keep and reused by the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-rush-bench
runs=3
executable=24
slow=20
rushes="12 24 50"
bench_options executable slow rushes -- "$@"

bench_build qdlulir vbuzip10 qd_slow_write
mkdir -p "$root"
cleanup() { [ "$keep" = 1 ] || rm -rf "$root"; }
trap cleanup EXIT
python3 bench/rush_driver.py --bin "$build/bin" --root "$root" --runs "$runs" \
  --executable "$executable" --slow "$slow" --rushes "$rushes"
