#!/usr/bin/env bash
# Extraction speed and peak memory of our unzip library (vbuzip10, called
# through its C entry point as the program calls it) against bsdtar and 7z,
# on one ~200 MB archive of thousands of small files and a few large ones.
#
#   bench/unzip_bench.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds bin/vbuzip10.so (default: build); RUNS per tool (default 5).
# QD_BENCH_DIR sets the work folder (default /tmp/qdlulir-unzip-bench); the
# archive is made there once and reused. Each run extracts into an empty
# folder after a sync, so no run pays for the previous one's writeback.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
work="${QD_BENCH_DIR:-/tmp/qdlulir-unzip-bench}"
library="$build/bin/vbuzip10.so"
[ -f "$library" ] || { echo "missing $library (build the vbuzip10 target)" >&2; exit 2; }
mkdir -p "$work"
archive="$work/bench.zip"
if [ ! -f "$archive" ]; then
  echo "making $archive ..."
  python3 "$here/unzip_make_archive.py" "$archive"
fi
g++ -O2 -std=c++20 -I"$root/src" "$here/unzip_driver.cpp" -o "$work/unzip_driver" -ldl

declare -A commands=(
  [vbuzip10]="$work/unzip_driver $library $archive $work/out -q"
  [bsdtar]="bsdtar -xf $archive -C $work/out"
  [7z]="7z x -y -bd -o$work/out $archive"
)
results="$work/results.txt"
: > "$results"
for run in $(seq 1 "$runs"); do
  for tool in vbuzip10 bsdtar 7z; do
    command -v "${commands[$tool]%% *}" > /dev/null || continue
    rm -rf "$work/out" && mkdir "$work/out" && sync
    /usr/bin/time -f "$tool %e %U %S %M" -a -o "$results" ${commands[$tool]} > /dev/null
  done
done
rm -rf "$work/out"

python3 - "$results" "$archive" <<'PY'
import os, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    tool, wall, user, system, rss = line.split()
    rows.setdefault(tool, []).append((float(wall), float(user) + float(system), int(rss)))
size = os.path.getsize(sys.argv[2]) / 1e6
print("archive %.0f MB, %d runs each, cores: %d" % (size, len(next(iter(rows.values()))), os.cpu_count()))
print("%-10s %10s %10s %10s %12s" % ("tool", "median s", "best s", "cpu s", "peak MiB"))
medians = {}
for tool, values in rows.items():
    medians[tool] = statistics.median(v[0] for v in values)
    print("%-10s %10.2f %10.2f %10.2f %12.1f" % (tool, medians[tool], min(v[0] for v in values),
          statistics.median(v[1] for v in values), max(v[2] for v in values) / 1024))
peers = [t for t in medians if t != "vbuzip10"]
if "vbuzip10" in medians and peers:
    best = min(peers, key=medians.get)
    ratio = medians["vbuzip10"] / medians[best]
    peak = max(v[2] for v in rows["vbuzip10"]) / 1024
    print("vbuzip10 / %s = %.2f (target <= 0.80), peak %.1f MiB (target < 64)" % (best, ratio, peak))
PY
