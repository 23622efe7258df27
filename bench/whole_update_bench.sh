#!/usr/bin/env bash
# A whole update of the built program against the plain pipeline that does
# the same by hand: `curl -o`, `bsdtar -x`, `cp` into both installations and
# the data folder, the copies flushed to disk (`sync` of those files). One
# sandbox: the tool away from the installations, which its drive search
# finds on C: and D:, and the SQLite database it upgrades; a package of SIZE
# MiB (default 80), each file half random and half text-like, served from
# 127.0.0.1 by the loopback test server. Before each run the installations
# and the database are put back as they were.
# Interleaved runs, first without and then with a busy loop holding one core
# ("busy"); medians of wall time, CPU time (user + system, children
# included) and the peak resident memory of each side, and the ratios.
# Twice: the program built without a key, then the keyed test program
# (keyed-test/ of the build, with its throwaway key) on the package signed
# with that key, against the pipeline that also fetches the signature and
# checks it (`openssl dgst -sha256 -verify`). Every run downloads the whole
# package: the package the last run kept, and its list, are taken away.
#
#   bench/whole_update_bench.sh [--build DIR] [--runs N] [--root DIR] [--keep] [--size MIB]
#                               [--executable MIB]
#
# With --executable, VUVidedi.exe has that size (entries over 1 GiB with ZIP64
# sizes) and one run of the tool alone is measured: its time and peak memory
# (e.g. --size 2048 --executable 1536, a 2 GiB update with a 1.5 GiB program).
# With --once 1, one run of each build alone; QDLULIR_BENCH_WRAP puts a command
# before the program (QDLULIR_BENCH_WRAP="perf record -g -o FILE --": its profile).
#
# The options shared by every benchmark are in bench_lib.sh and the README;
# --root defaults to /tmp/qdlulir-whole-update-bench, where the package is
# made (kept with --keep and reused by the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-whole-update-bench
size=80
executable=
once=
bench_options size executable once -- "$@"

bench_build qdlulir vbuzip10 qdlulir_keyed_test
mkdir -p "$root"
cleanup() {
  rm -rf "$root/pipeline"
  if [ "$keep" = 0 ]; then rm -rf "$root/served"; rmdir "$root" 2>/dev/null || true; fi
}
trap cleanup EXIT
keyed=()
[ -f "$build/keyed-test/test-key.pem" ] && keyed=(--keyed-bin "$build/keyed-test")
python3 bench/whole_update_driver.py --bin "$build/bin" --root "$root" --runs "$runs" --size "$size" \
  "${keyed[@]}" ${executable:+--executable "$executable" --once} ${once:+--once}
