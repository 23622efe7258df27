#!/usr/bin/env bash
# Second runs of the built program on nginx (Debian's, started with a
# generated configuration): an 80 MB package of six stored entries whose
# second release changes one 5 MiB entry (grown to 5.5 MiB, every later entry
# moved). Each run installs the release it finds; runs alternate between the
# range update (the first release kept, the second fetched), a whole
# download (nothing kept, the first release fetched) and the range update of
# the second release made fresh (every entry stamped anew, with an extra
# field of its own). Medians of the bytes
# nginx sent for the package and of each run's wall time, on loopback and over
# a link of --link-mbit N (default 100: nginx's limit_rate on each answer).
#
#   bench/delta_bench.sh [--build DIR] [--runs N] [--root DIR] [--link-mbit N]
#
# The options shared by every benchmark are in bench_lib.sh and the README;
# --runs defaults to 3 here, --root to /tmp/qdlulir-delta-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-delta-bench
runs=3
link_mbit=100
bench_options link_mbit -- "$@"

bench_build qdlulir vbuzip10
mkdir -p "$root"
trap 'rm -rf "$root"' EXIT
python3 bench/delta_driver.py --bin "$build/bin" --root "$root" --runs "$runs" \
  --link-mbit "$link_mbit"
