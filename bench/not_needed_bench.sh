#!/usr/bin/env bash
# A run that changes nothing against a full update, both of the built program
# on one sandbox (drive C:, one installation, its SQLite database) and a
# package of SIZE MiB (default 80) served from 127.0.0.1 by the loopback test
# server, which counts the bytes it sends:
#   full        the installation holds older files: download, unpack, probe,
#               copy, database (exit status 0)
#   304         nothing changed on the server or in the installation: the
#               remembered validators get a 304, the installed files are
#               checked against the remembered list (exit status 4)
#   compared    the same without a remembered package (a server without
#               validators): the whole download, then the comparison (exit 4)
# Medians of RUNS timed runs of each, alternating; the bytes the server sent.
#
#   bench/not_needed_bench.sh [--build DIR] [--runs N] [--root DIR] [--keep] [--size MIB]
#
# The options shared by every benchmark are in bench_lib.sh and the README;
# --root defaults to /tmp/qdlulir-not-needed-bench, where the package is made
# (kept with --keep and reused by the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-not-needed-bench
size=80
bench_options size -- "$@"

bench_build qdlulir vbuzip10
mkdir -p "$root"
cleanup() {
  if [ "$keep" = 0 ]; then rm -rf "$root/served"; fi
}
trap cleanup EXIT
python3 bench/not_needed_driver.py --bin "$build/bin" --root "$root" --runs "$runs" --size "$size"
