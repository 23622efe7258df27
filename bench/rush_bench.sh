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
#                       [--office 1] [--link-mbit 10] [--link-executable MIB]
#
# Targets: the rush of 24 within 2x one run alone; the bytes it writes within
# 1.1x the package's files.
#
# With --office 1, the office folder instead (bench/office_driver.py): the
# bytes the update server sends per office for the same rushes, with the
# keyed program (one download per office; the package signed with the test
# key) beside the program without a key (every workstation downloads, as
# before); then, in a network namespace the benchmark makes (root), whose
# loopback is a shared link of --link-mbit Mbit/s (default 10; tc tbf), the
# keyed rushes' wall time against one run alone over the same link, with an
# executable of --link-executable MiB (default 8). No slowed writes there.
# Targets: the package sent at most 1.05x its size per rush; the rush within
# 1.3x one run alone over the throttled link.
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
office=0
link_mbit=10
link_executable=8
bench_options executable slow rushes office link_mbit link_executable -- "$@"

mkdir -p "$root"
cleanup() { [ "$keep" = 1 ] || rm -rf "$root"; }
trap cleanup EXIT
if [ "$office" = 1 ]; then
  bench_build qdlulir vbuzip10 qdlulir_keyed_test
  python3 bench/office_driver.py --bin "$build/bin" --keyed "$build/keyed-test" --root "$root" \
    --runs "$runs" --executable "$executable" --rushes "$rushes" --today
  # The link every workstation shares: the namespace's loopback, throttled.
  unshare -n sh -c 'ip link set lo mtu 1500 && ip link set lo up &&
    tc qdisc add dev lo root tbf rate "$0"mbit burst 64kb latency 200ms && exec "$@"' \
    "$link_mbit" python3 bench/office_driver.py --bin "$build/bin" --keyed "$build/keyed-test" \
    --root "$root" --runs "$runs" --executable "$link_executable" --rushes "$rushes" \
    --link "a shared link of $link_mbit Mbit/s"
  exit 0
fi
bench_build qdlulir vbuzip10 qd_slow_write
python3 bench/rush_driver.py --bin "$build/bin" --root "$root" --runs "$runs" \
  --executable "$executable" --slow "$slow" --rushes "$rushes"
