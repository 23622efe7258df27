#!/usr/bin/env bash
# The download stage's transfer against `curl -o`, side by side: a package of
# SIZE MiB (default 200) served by the loopback test server, each program run
# once to warm the caches, then RUNS timed runs of each, alternating; medians
# of wall time and of peak resident memory.
#
#   bench/download_bench.sh [--build DIR] [--runs N] [--root DIR] [--keep] [--size MIB]
#
# The options shared by every benchmark are in bench_lib.sh and the README;
# --root defaults to /tmp/qdlulir-download-bench, where the package is made
# (kept with --keep and reused by the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-download-bench
size=200
bench_options size -- "$@"

# The driver, linked with the same libraries as the program.
bench_build qd_update qd_unzip qd_support qd_platform qd_platform_core
driver="$build/bench/download_driver"
mkdir -p "$build/bench"
g++ -std=c++20 -O2 -g -Isrc bench/download_driver.cpp -Wl,--start-group \
  "$build/src/update/libqd_update.a" "$build/src/unzip/libqd_unzip.a" \
  "$build/src/support/libqd_support.a" "$build/src/platform/libqd_platform.a" \
  "$build/src/platform/libqd_platform_core.a" -Wl,--end-group -lcurl -lcrypto -ldl -o "$driver"

mkdir -p "$root/served" "$root/out"
package="$root/served/VUVidedi.zip"
if [ ! -f "$package" ] || [ "$(stat -c %s "$package")" -ne $((size * 1048576)) ]; then
  head -c $((size * 1048576)) /dev/urandom >"$package"
fi

# The loopback server, stopped on exit.
python3 tests/support_lib/http_server.py --root "$root/served" --ignore-stdin --lifetime 3600 \
  >"$root/server.txt" </dev/null &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$root/out"
  if [ "$keep" = 0 ]; then rm -rf "$root/served"; fi
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q '^PORT ' "$root/server.txt" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^PORT /{ print $2 }' "$root/server.txt")
url="http://127.0.0.1:$port/VUVidedi.zip"


# "wall-seconds peak-KiB" of one run; the download is checked and removed.
measure() {
  local name=$1; shift
  local stats
  stats=$(/usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1)
  if ! cmp -s "$package" "$root/out/VUVidedi.zip"; then
    echo "$name: the download differs from the package" >&2
    exit 1
  fi
  rm -f "$root/out/VUVidedi.zip"
  echo "$stats"
}

ours=(env -u http_proxy -u HTTP_PROXY "$driver" "$url" "$root/out")
theirs=(env -u http_proxy -u HTTP_PROXY curl -sS -o "$root/out/VUVidedi.zip" "$url")

echo "== package $size MiB from $url, $runs runs each"
measure ours "${ours[@]}" >/dev/null
measure curl "${theirs[@]}" >/dev/null
: >"$root/ours.txt"
: >"$root/curl.txt"
for i in $(seq "$runs"); do
  measure ours "${ours[@]}" >>"$root/ours.txt"
  measure curl "${theirs[@]}" >>"$root/curl.txt"
done

ours_time=$(awk '{ print $1 }' "$root/ours.txt" | median)
curl_time=$(awk '{ print $1 }' "$root/curl.txt" | median)
ours_rss=$(awk '{ print $2 }' "$root/ours.txt" | median)
curl_rss=$(awk '{ print $2 }' "$root/curl.txt" | median)
ours_peak=$(awk '{ print $2 }' "$root/ours.txt" | sort -g | tail -1)
printf '%-28s %12s %12s\n' "" "HttpFile" "curl -o"
printf '%-28s %12s %12s\n' "median wall time (s)" "$ours_time" "$curl_time"
printf '%-28s %12s %12s\n' "median peak memory (KiB)" "$ours_rss" "$curl_rss"
ratio=$(awk -v a="$ours_time" -v b="$curl_time" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "time ratio HttpFile / curl: $ratio (target at most 1.20)"
echo "highest peak memory of HttpFile: $ours_peak KiB (target under 65536 KiB)"
awk -v r="$ratio" -v m="$ours_peak" 'BEGIN { exit !(r <= 1.2 && m < 65536) }' &&
  echo "PASS" || { echo "FAIL"; exit 1; }
