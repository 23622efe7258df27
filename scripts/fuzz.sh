#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang into
# build-fuzz and runs each for the given number of seconds.
#
#   scripts/fuzz.sh [seconds] [name...]     default: 60 s, every target
#
# The targets: the names of tests/fuzz/*_fuzz.cpp without "_fuzz" (profile,
# zip, pe_version, package_directory, partial_body, records,
# file_server_status). FUZZ_JOBS sets the build's parallel jobs (default 2).
#
# Each target starts from its saved seeds (tests/fuzz/corpus/<name>, left
# untouched) and keeps what it finds in build-fuzz/corpus/<name>; a crash
# is saved under build-fuzz/artifacts/ and replays with
#   build-fuzz/bin/<name>_fuzz <file>
# Copy a new input worth keeping into tests/fuzz/corpus/<name>/ and the
# normal build replays it as a test from then on.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"

# A first argument that is a number is the time; anything else is a name.
seconds=60
case "${1:-}" in
  '') ;;
  *[!0-9]*) ;;
  *) seconds="$1"; shift ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
jobs="${FUZZ_JOBS:-2}"
for name in "$@"; do
  if [ ! -f "$root/tests/fuzz/${name}_fuzz.cpp" ]; then
    echo "fuzz.sh: no target $name (tests/fuzz/${name}_fuzz.cpp); see --help" >&2
    exit 2
  fi
done

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2
  exit 2
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQDLULIR_FUZZ=ON -DQDLULIR_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in "$root"/tests/fuzz/*_fuzz.cpp; do
    target="$(basename "$source" .cpp)"
    names+=("${target%_fuzz}")
  done
fi

failed=()
for name in "${names[@]}"; do
  binary="$build/bin/${name}_fuzz"
  if [ ! -x "$binary" ]; then
    echo "fuzz.sh: ${name}_fuzz was not built" >&2
    failed+=("$name")
    continue
  fi
  corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$name-")
  if [ -f "$root/tests/fuzz/$name.dict" ]; then
    options+=(-dict="$root/tests/fuzz/$name.dict")
  fi
  dirs=("$corpus")
  if [ -d "$root/tests/fuzz/corpus/$name" ]; then
    dirs+=("$root/tests/fuzz/corpus/$name")
  fi
  echo "== ${name}_fuzz for ${seconds} s"
  if ! "$binary" "${options[@]}" "${dirs[@]}"; then
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]} (see $build/artifacts)" >&2
  exit 1
fi
echo "fuzz.sh: no findings"
