#!/usr/bin/env bash
# The download stage's transfer against `curl -o`, side by side: a package of
# SIZE MiB (default 200) served by the loopback test server, each program run
# once to warm the caches, then RUNS timed runs of each, alternating; medians
# of wall time and of peak resident memory. Then the cost of the signature
# check of a build with an update key: the transfer of a signed package of
# CHECK_SIZE MiB (default 80) with and without the check, alternating; and
# the same over a link of LINK_KBPS kB/s (default 125000, 1 Gbit/s), where
# the transfer is paced by the link rather than by the CPU.
#
#   bench/download_bench.sh [--build DIR] [--runs N] [--root DIR] [--keep] [--size MIB]
#                           [--check-size MIB] [--link-kbps N]
#
# The options shared by every benchmark are in bench_lib.sh and the README;
# --root defaults to /tmp/qdlulir-download-bench, where the package is made
# (kept with --keep and reused by the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/bench_lib.sh

root=/tmp/qdlulir-download-bench
size=200
check_size=80
link_kbps=125000
bench_options size check_size link_kbps -- "$@"

# The driver, linked with the same libraries as the program.
bench_build qd_update qd_db qd_unzip qd_support qd_platform qd_platform_core
driver="$build/bench/download_driver"
mkdir -p "$build/bench"
# The package size cap the build was configured with (a compile definition).
max_package="$(sed -n 's/^QDLULIR_MAX_PACKAGE_BYTES:[A-Z]*=//p' "$build/CMakeCache.txt")"
g++ -std=c++20 -O2 -g -Isrc -DQDLULIR_MAX_PACKAGE_BYTES="${max_package:-2147483648}ULL" \
  bench/download_driver.cpp -Wl,--start-group \
  "$build/src/update/libqd_update.a" "$build/src/db/libqd_db.a" "$build/src/unzip/libqd_unzip.a" \
  "$build/src/support/libqd_support.a" "$build/src/platform/libqd_platform.a" \
  "$build/src/platform/libqd_platform_core.a" -Wl,--end-group -lcurl -lcrypto -ldl -o "$driver"

mkdir -p "$root/served" "$root/out"
package="$root/served/VUVidedi.zip"
signed="$root/served/Firmato.zip"
for made in "$package:$size" "$signed:$check_size"; do
  file="${made%:*}" mib="${made##*:}"
  if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne $((mib * 1048576)) ]; then
    head -c $((mib * 1048576)) /dev/urandom >"$file"
  fi
done
# A key pair, and the signature beside the package: the "package" is random
# bytes, which sign-package.sh sign would refuse, so openssl signs it directly.
[ -f "$root/bench-key.pem" ] || bash scripts/sign-package.sh key "$root/bench-key.pem" >/dev/null
openssl dgst -sha256 -sign "$root/bench-key.pem" -out "$signed.sig" "$signed"

# The loopback server, stopped on exit.
python3 tests/support_lib/http_server.py --root "$root/served" --ignore-stdin --lifetime 3600 \
  >"$root/server.txt" </dev/null &
server=$!
link_server=
cleanup() {
  kill "$server" $link_server 2>/dev/null || true
  wait "$server" $link_server 2>/dev/null || true
  rm -rf "$root/out"
  if [ "$keep" = 0 ]; then rm -rf "$root/served"; fi
}
trap cleanup EXIT
# The port a server wrote on the first line of its output file $1.
server_port() {
  for _ in $(seq 100); do
    grep -q '^PORT ' "$1" 2>/dev/null && break
    sleep 0.1
  done
  awk '/^PORT /{ print $2 }' "$1"
}
port=$(server_port "$root/server.txt")
url="http://127.0.0.1:$port/VUVidedi.zip"


# Core-seconds the whole machine has spent busy since boot, in clock ticks.
busy_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
ticks_per_second=$(getconf CLK_TCK)
cores=$(nproc)

# "wall-seconds peak-KiB cpu-seconds machine-busy-core-seconds" of one run;
# the download is checked against the served file `expected` and removed.
measure() {
  local name=$1 expected=$2; shift 2
  local stats start end busy_before busy_after
  busy_before=$(busy_ticks)
  start=$(date +%s%N)
  stats=$(/usr/bin/time -f '%e %M %U %S' "$@" 2>&1 >/dev/null | tail -1)
  end=$(date +%s%N)
  busy_after=$(busy_ticks)
  if ! cmp -s "$expected" "$root/out/VUVidedi.zip"; then
    echo "$name: the download differs from the package" >&2
    exit 1
  fi
  rm -f "$root/out/VUVidedi.zip"
  echo "$stats" | awk -v wall=$((end - start)) -v busy=$((busy_after - busy_before)) \
    -v hz="$ticks_per_second" '{ printf "%.3f %s %.2f %.2f\n", wall / 1e9, $2, $3 + $4, busy / hz }'
}

# The commands in the arrays named $1 and $2, each run once to warm the
# caches, then RUNS times each, alternating; their figures go to
# $root/$1.txt and $root/$2.txt.
alternate() {
  local -n first=$1 second=$2
  local expected=$3
  measure "$1" "$expected" "${first[@]}" >/dev/null
  measure "$2" "$expected" "${second[@]}" >/dev/null
  : >"$root/$1.txt"
  : >"$root/$2.txt"
  for _ in $(seq "$runs"); do
    measure "$1" "$expected" "${first[@]}" >>"$root/$1.txt"
    measure "$2" "$expected" "${second[@]}" >>"$root/$2.txt"
  done
}
# The median of field $2 (1 wall time, 2 peak memory, 3 CPU time, 4 the
# machine's busy core-seconds) of $root/$1.txt.
figure() { awk -v f="$2" '{ print $f }' "$root/$1.txt" | median; }
# The highest peak memory of $root/$1.txt.
peak() { awk '{ print $2 }' "$root/$1.txt" | sort -g | tail -1; }

ours=(env -u http_proxy -u HTTP_PROXY "$driver" "$url" "$root/out")
curl=(env -u http_proxy -u HTTP_PROXY curl -sS -o "$root/out/VUVidedi.zip" "$url")

echo "== package $size MiB from $url, $runs runs each"
alternate ours curl "$package"
ours_time=$(figure ours 1)
curl_time=$(figure curl 1)
ours_rss=$(figure ours 2)
curl_rss=$(figure curl 2)
ours_peak=$(peak ours)
printf '%-28s %12s %12s\n' "" "HttpFile" "curl -o"
printf '%-28s %12s %12s\n' "median wall time (s)" "$ours_time" "$curl_time"
printf '%-28s %12s %12s\n' "median peak memory (KiB)" "$ours_rss" "$curl_rss"
ratio=$(awk -v a="$ours_time" -v b="$curl_time" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "time ratio HttpFile / curl: $ratio (target at most 1.20)"
echo "highest peak memory of HttpFile: $ours_peak KiB (target under 65536 KiB)"

# The signature check's cost on the signed package at URL $1: the transfer
# with and without the check, alternating; prints the figures and sets cost
# (percent of the plain transfer's wall time) and checked_peak.
check_cost() {
  local plain=(env -u http_proxy -u HTTP_PROXY "$driver" "$1" "$root/out")
  local checked=("${plain[@]}" "$root/bench-key.pub.pem")
  alternate plain checked "$signed"
  local plain_time checked_time
  plain_time=$(figure plain 1)
  checked_time=$(figure checked 1)
  checked_peak=$(peak checked)
  printf '%-28s %12s %12s\n' "" "HttpFile" "+ check"
  printf '%-28s %12s %12s\n' "median wall time (s)" "$plain_time" "$checked_time"
  printf '%-28s %12s %12s\n' "median CPU time (s)" "$(figure plain 3)" "$(figure checked 3)"
  printf '%-28s %12s %12s\n' "machine busy (core-s)" "$(figure plain 4)" "$(figure checked 4)"
  cost=$(awk -v a="$checked_time" -v b="$plain_time" 'BEGIN { printf "%.1f", (b > 0 ? (a - b) * 100 / b : 0) }')
  # What the cores can do at best: all the busy time of a checked run spread
  # evenly over them, against the plain run's wall time.
  awk -v busy="$(figure checked 4)" -v n="$cores" -v b="$plain_time" 'BEGIN {
    least = busy / n
    printf "least possible on %d cores: %.3f s, +%.1f%%\n", n, least, (least > b ? (least - b) * 100 / b : 0) }'
}

signed_url="http://127.0.0.1:$port/Firmato.zip"
echo
echo "== signature check: signed package $check_size MiB from $signed_url, $runs runs each"
check_cost "$signed_url"
loopback_cost=$cost
loopback_peak=$checked_peak
echo "signature check: +$cost% of the download time (target under 10%)"
echo "highest peak memory with the check: $checked_peak KiB (target under 65536 KiB)"

# The same check where the link, not the CPU, sets the pace: a second server
# sends at LINK_KBPS thousand bytes a second (default 125000, 1 Gbit/s).
python3 tests/support_lib/http_server.py --root "$root/served" --ignore-stdin --lifetime 3600 \
  --kbps "$link_kbps" >"$root/link-server.txt" </dev/null &
link_server=$!
link_url="http://127.0.0.1:$(server_port "$root/link-server.txt")/Firmato.zip"
echo
echo "== signature check on a $link_kbps kB/s link: the same package from $link_url, $runs runs each"
check_cost "$link_url"
echo "signature check on the link: +$cost% of the download time"

awk -v r="$ratio" -v m="$ours_peak" -v c="$loopback_cost" -v n="$loopback_peak" \
  'BEGIN { exit !(r <= 1.2 && m < 65536 && c < 10 && n < 65536) }' &&
  echo "PASS" || { echo "FAIL"; exit 1; }
