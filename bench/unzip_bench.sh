#!/usr/bin/env bash
# Extraction speed and peak memory of our unzip library (vbuzip10, called
# through its C entry point as the program calls it) against bsdtar and 7z,
# on one ~200 MB archive of thousands of small files and a few large ones.
#
#   bench/unzip_bench.sh [--build DIR] [--runs N] [--root DIR] [--keep]
#
# The options are those of every benchmark (bench_lib.sh, the README); --root
# defaults to /tmp/qdlulir-unzip-bench, where the archive is made (kept with
# --keep and reused by the next run). Each run extracts into an empty folder
# after a sync, so no run pays for the previous one's writeback.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-unzip-bench
bench_options -- "$@"

bench_build vbuzip10
library="$build/bin/vbuzip10.so"
bench_unzip_archive
g++ -O2 -std=c++20 -Isrc bench/unzip_driver.cpp -o "$root/unzip_driver" -ldl

declare -A commands=(
  [vbuzip10]="$root/unzip_driver $library $archive $root/out -q"
  [bsdtar]="bsdtar -xf $archive -C $root/out"
  [7z]="7z x -y -bd -o$root/out $archive"
)
results="$root/results.txt"
: > "$results"
for run in $(seq 1 "$runs"); do
  for tool in vbuzip10 bsdtar 7z; do
    command -v "${commands[$tool]%% *}" > /dev/null || continue
    rm -rf "$root/out" && mkdir "$root/out" && sync
    /usr/bin/time -f "$tool %e %U %S %M" -a -o "$results" ${commands[$tool]} > /dev/null
  done
done
rm -rf "$root/out"

python3 - "$results" "$archive" <<'PY'
import os, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    tool, wall, user, system, rss = line.split()
    rows.setdefault(tool, []).append((float(wall), float(user) + float(system), int(rss)))
size = os.path.getsize(sys.argv[2]) / 1e6
print("archive %.0f MB, %d runs each, cores: %d" % (size, len(next(iter(rows.values()))), os.cpu_count()))
print("%-10s %10s %10s %10s %12s" % ("tool", "median s", "best s", "cpu s", "peak MiB"))
medians, cpu = {}, {}
for tool, values in rows.items():
    medians[tool] = statistics.median(v[0] for v in values)
    cpu[tool] = statistics.median(v[1] for v in values)
    print("%-10s %10.2f %10.2f %10.2f %12.1f" % (tool, medians[tool], min(v[0] for v in values),
          cpu[tool], max(v[2] for v in values) / 1024))
peers = [t for t in medians if t != "vbuzip10"]
if "vbuzip10" in medians and peers:
    # CPU time holds on a loaded machine, where wall time does not.
    best = min(peers, key=medians.get)
    peak = max(v[2] for v in rows["vbuzip10"]) / 1024
    print("vbuzip10 / %s: wall %.2f, cpu %.2f (targets <= 0.60), peak %.1f MiB (target < 64)"
          % (best, medians["vbuzip10"] / medians[best], cpu["vbuzip10"] / cpu[best], peak))
with open("/proc/loadavg") as load:
    print("load average at the end: %s" % " ".join(load.read().split()[:3]))
PY
if [ "$keep" = 0 ]; then
  rm -f "$archive" "$root/unzip_driver" "$results"
  rmdir "$root" 2>/dev/null || true
fi
