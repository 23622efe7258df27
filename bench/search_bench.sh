#!/usr/bin/env bash
# The installation check's drive search against `find ROOT -iname VUVIdedi.exe`
# on the same tree, side by side: a tree of about 207,000 entries and one
# LARGE times as large (default 2; 5 gives about a million entries), each
# program run once to warm the caches, then RUNS timed runs of each,
# alternating; medians of wall time and of CPU time (user+sys).
#
#   bench/search_bench.sh [--build DIR] [--runs N] [--root DIR] [--keep] [--large N]
#
# The options are those of every benchmark (bench_lib.sh, the README); --root
# defaults to /tmp/qdlulir-search-bench, where the trees are made (kept with
# --keep and reused by the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-search-bench
large=2
bench_options large -- "$@"

# The driver, linked with the same libraries as the program.
bench_build qd_update qd_platform qd_platform_core
driver="$build/bench/search_driver"
mkdir -p "$build/bench"
g++ -std=c++20 -O2 -g -Isrc bench/search_driver.cpp \
  "$build/src/update/libqd_update.a" "$build/src/platform/libqd_platform.a" \
  "$build/src/platform/libqd_platform_core.a" $(fltk-config --ldflags 2>/dev/null || echo -lfltk -lX11) \
  -ldl -o "$driver"

echo "== yield cost"
"$driver" --yield-cost
if command -v xvfb-run >/dev/null; then xvfb-run -a "$driver" --yield-cost -w || true; fi


# "wall cpu" seconds of one run of the command, its output discarded.
timed() {
  local TIMEFORMAT='%3R %3U %3S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ printf "%s %.3f\n", $1, $2 + $3 }'
}

declare -A wall cpu
for scale in 1 "$large"; do
  tree="$root/scale$scale"
  if [ ! -d "$tree" ]; then
    mkdir -p "$root"
    python3 bench/search_make_tree.py "$tree" "$scale" >"$root/expected$scale.txt"
  fi
  entries=$(find "$tree" -mindepth 1 | wc -l)
  echo "== tree $tree: $entries entries"

  # Same finds: the installations at their depths (the hidden copy is found by
  # find only, as the search leaves hidden folders alone).
  "$driver" "C=$tree" | sed 's/\\$//; s/^C:\\//; s/\\/\//g' | sort >"$root/search$scale.txt" || true
  sort "$root/expected$scale.txt" | diff - "$root/search$scale.txt" >/dev/null ||
    { echo "the search found other folders than expected:" >&2; cat "$root/search$scale.txt" >&2; exit 1; }
  found_by_find=$(find "$tree" -iname VUVIdedi.exe | wc -l)
  echo "   search finds $(wc -l <"$root/search$scale.txt") installations, find $found_by_find files (one hidden)"

  timed "$driver" "C=$tree" >/dev/null
  timed find "$tree" -iname VUVIdedi.exe >/dev/null
  : >"$root/times$scale.txt"
  for ((i = 0; i < runs; i++)); do
    echo "search $(timed "$driver" "C=$tree")" >>"$root/times$scale.txt"
    echo "find $(timed find "$tree" -iname VUVIdedi.exe)" >>"$root/times$scale.txt"
  done
  for tool in search find; do
    wall[$tool$scale]=$(awk -v t=$tool '$1 == t { print $2 }' "$root/times$scale.txt" | median)
    cpu[$tool$scale]=$(awk -v t=$tool '$1 == t { print $3 }' "$root/times$scale.txt" | median)
  done
  printf "   %-8s wall %6.3f s   cpu %6.3f s\n" search "${wall[search$scale]}" "${cpu[search$scale]}"
  printf "   %-8s wall %6.3f s   cpu %6.3f s\n" find "${wall[find$scale]}" "${cpu[find$scale]}"
  printf "   search/find: wall %.2f   cpu %.2f\n" \
    "$(echo "${wall[search$scale]} / ${wall[find$scale]}" | bc -l)" \
    "$(echo "${cpu[search$scale]} / ${cpu[find$scale]}" | bc -l)"
done

echo "== the tree $large times as large (medians of $runs runs; $large means linear)"
printf "   search: wall x%.2f   cpu x%.2f\n" \
  "$(echo "${wall[search$large]} / ${wall[search1]}" | bc -l)" \
  "$(echo "${cpu[search$large]} / ${cpu[search1]}" | bc -l)"
printf "   find:   wall x%.2f   cpu x%.2f\n" \
  "$(echo "${wall[find$large]} / ${wall[find1]}" | bc -l)" "$(echo "${cpu[find$large]} / ${cpu[find1]}" | bc -l)"

# The search as the program runs it with its window: the time measured inside
# the driver, so that the start of the X server is not counted.
if command -v xvfb-run >/dev/null; then
  echo "== search time inside the driver, tree 1 (median of 3)"
  for mode in headless fltk; do
    flag=""
    launcher=()
    if [ "$mode" = fltk ]; then flag="-w"; launcher=(xvfb-run -a); fi
    ms=$(for ((i = 0; i < 3; i++)); do
      "${launcher[@]}" "$driver" "C=$root/scale1" -t $flag 2>&1 >/dev/null | awk '/^search/ { print $2 }'
    done | median)
    printf "   %-8s %7.1f ms\n" "$mode" "$ms"
  done
fi

if [ "$keep" = 0 ]; then rm -rf "$root"; fi
