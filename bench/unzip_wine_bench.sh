#!/usr/bin/env bash
# The Windows unzip library under Wine: extraction of unzip_bench.sh's archive
# with ISA-L's inflate against the same library inflating with zlib alone,
# both built for the benchmark (into build-win64-isa-l and build-win64-zlib,
# or build-win32-* for i686) and called through the same driver.
#
#   bench/unzip_wine_bench.sh [--arch x86_64|i686] [--runs N] [--root DIR] [--keep]
#
# --root defaults to /tmp/qdlulir-unzip-wine-bench (archive, Wine prefix);
# --build is not used. CPU time is the Windows process's own: the Wine
# server's share (file creation and the like) is the same for both and left out.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-unzip-wine-bench
arch=x86_64
bench_options arch -- "$@"
case "$arch" in
  x86_64) windows=build-win64 wine=(wine) ;;
  i686) windows=build-win32 wine=(env WINEARCH=win32 /usr/lib/wine/wine) ;;
  *) echo "--arch takes x86_64 or i686" >&2; exit 2 ;;
esac

# The unzip library built both ways beside the build's own tree, whichever
# way that one inflates.
for inflate in isa-l zlib; do
  [ "$inflate" = isa-l ] && fast=ON || fast=OFF
  cmake -S . -B "$windows-$inflate" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQDLULIR_TESTS=OFF -DQDLULIR_FAST_INFLATE=$fast > /dev/null
  cmake --build "$windows-$inflate" --target vbuzip10 -j2 > /dev/null
done

bench_unzip_archive
"$arch-w64-mingw32-g++-posix" -O2 -std=c++20 -Isrc -static bench/unzip_driver.cpp \
  -o "$root/unzip_driver.exe" -lpsapi
export WINEPREFIX="$root/wine-prefix-$arch" WINEDEBUG=-all
# One Wine server for all runs, so that no run pays for its start.
"${wine[@]}" cmd /c exit > /dev/null 2>&1  # makes the prefix the first time
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

windows_path() { echo "Z:${1//\//\\}"; }
declare -A libraries=(
  [isa-l]="$(windows_path "$PWD/$windows-isa-l/bin/vbuzip10.dll")"
  [zlib]="$(windows_path "$PWD/$windows-zlib/bin/vbuzip10.dll")"
)
results="$root/results.txt"
: > "$results"
for run in $(seq 1 "$runs"); do
  for inflate in isa-l zlib; do
    rm -rf "$root/out" && mkdir "$root/out" && sync
    # The driver prints its own CPU time and peak memory: Wine starts it in
    # a process of its own, which time(1) does not wait for.
    /usr/bin/time -f "%e" -o "$root/wall" "${wine[@]}" "$root/unzip_driver.exe" \
      "${libraries[$inflate]}" "$(windows_path "$archive")" "$(windows_path "$root/out")" -q -t \
      2> "$root/usage"
    echo "$inflate $(cat "$root/wall") $(tail -n 1 "$root/usage")" >> "$results"
  done
done
rm -rf "$root/out" "$root/wall" "$root/usage"

python3 - "$results" "$archive" "$arch" <<'PY'
import os, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    inflate, wall, user, system, rss = line.split()
    rows.setdefault(inflate, []).append((float(wall), float(user), float(system), int(rss)))
size = os.path.getsize(sys.argv[2]) / 1e6
print("%s build under Wine, archive %.0f MB, %d runs each, cores: %d"
      % (sys.argv[3], size, len(rows["zlib"]), os.cpu_count()))
print("%-8s %10s %10s %10s %10s %12s" % ("inflate", "median s", "best s", "user s", "cpu s", "peak MiB"))
wall, cpu = {}, {}
for inflate, values in rows.items():
    wall[inflate] = statistics.median(v[0] for v in values)
    cpu[inflate] = statistics.median(v[1] + v[2] for v in values)
    print("%-8s %10.2f %10.2f %10.2f %10.2f %12.1f" % (
        inflate, wall[inflate], min(v[0] for v in values),
        statistics.median(v[1] for v in values), cpu[inflate], max(v[3] for v in values) / 1024))
print("isa-l / zlib: wall %.2f, cpu %.2f" % (wall["isa-l"] / wall["zlib"], cpu["isa-l"] / cpu["zlib"]))
with open("/proc/loadavg") as load:
    print("load average at the end: %s" % " ".join(load.read().split()[:3]))
PY
if [ "$keep" = 0 ]; then
  rm -rf "$archive" "$root/unzip_driver.exe" "$results" "$WINEPREFIX"
  rmdir "$root" 2>/dev/null || true
fi
