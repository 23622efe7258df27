#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the Linux build, the
# same tests built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the Windows build under Wine.
#
#   scripts/test.sh
#
# The Windows builds come first: the Linux build's tests include the Windows
# build's scenarios under Wine when build-win64 is there at configure time.
# Run as root, they start once their own packages are in, while the rest
# installs (through sudo, the whole setup comes first). The sanitizer build
# starts once the setup is done and takes, at the lowest priority, the
# processor time every other part leaves; its tests run beside the Linux
# and Wine tests. The window's tests, which run alone among the tests, run
# beside the Linux build. The output of what ran in the background is shown
# after the part it ran beside. What each part covers and costs:
# docs/testing.md.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"
cd "$(dirname "$0")/.."

# Each part ends with a line that says how long it took.
mark=$SECONDS
took() {
  echo "== $1 took $((SECONDS - mark)) s (the whole run so far: $SECONDS s)"
  mark=$SECONDS
}

# Runs "$@" in the background, in a process group of its own, its output
# into the file $1, and its time at the end; stopped with this script,
# whatever ends it.
background=()
in_background() {
  local log="$1"
  shift
  setsid bash -c '"$@"; status=$?; echo "== $SECONDS s in the background"; exit $status' \
    background "$@" > "$log" 2>&1 &
  background+=($!)
  last_background=$!
}
# Waits for the background job $1, shows its output (file $2), says how it ended.
finish() {
  local status=0 group left=()
  wait "$1" || status=$?
  for group in "${background[@]}"; do
    [ "$group" = "$1" ] || left+=("$group")
  done
  background=("${left[@]}")
  cat "$2"
  return $status
}

# Files that say a part is done, for the background jobs that wait for it.
marks="$(mktemp -d --tmpdir qdlulir-marks.XXXXXX)"
trap 'for group in "${background[@]}"; do kill -- "-$group" 2>/dev/null || true; done
      rm -rf "$marks"' EXIT

setup=""
if [ "$(id -u)" -eq 0 ]; then
  echo "== setup (what the Windows builds need)"
  bash scripts/setup.sh windows
  took "setup (what the Windows builds need)"
  setup_log="$(mktemp --tmpdir qdlulir-setup.XXXXXX)"
  echo "== setup of the rest, in the background"
  in_background "$setup_log" bash -c 'bash scripts/setup.sh && touch "$1/setup"' setup "$marks"
  setup=$last_background
else
  # Through sudo, which may ask for a password at the terminal: all of it
  # first, in the foreground.
  echo "== setup"
  bash scripts/setup.sh
  touch "$marks/setup"
  took "setup"
fi

# The sanitizer build (only the programs its tests run: unit_test_programs,
# not the window's tests, the Wine tests' probes or the package tool; line
# tables for its reports, -g1: file and line in every frame, a tenth off the
# compile) starts once the setup is done, at the lowest priority: it takes
# the processor time that the Windows builds, the Linux build and the
# window's tests leave. Its tests wait for the Linux build, then run beside
# the Linux and Wine tests at a lower priority than theirs: those mostly
# wait (on Wine, on their servers, on the rules they show).
sanitized() {
  until [ -e "$QD_MARKS/setup" ]; do sleep 1; done
  local start=$SECONDS
  echo "== sanitizer build starts at $start s"
  BUILD_TARGET=unit_test_programs nice -n 9 bash scripts/build.sh build-asan \
    -DQDLULIR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_FLAGS_DEBUG=-g1 &&
  echo "== sanitizer build took $((SECONDS - start)) s" &&
  until [ -e "$QD_MARKS/built" ]; do sleep 1; done &&
  echo "== sanitizer tests start at $SECONDS s" &&
  # The window's test program is not built there: ctest lists it, without
  # its label, as gui_tests_NOT_BUILT.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j2 -LE 'gui|bench|e2e|wine' -E '^gui_tests_NOT_BUILT$')
}
mkdir -p build-asan
sanitizer_log=build-asan/test.sh.log
echo "== sanitizer build and tests, in the background (output: $sanitizer_log)"
in_background "$sanitizer_log" env QD_MARKS="$marks" nice -n 10 \
  bash -c "$(declare -f sanitized); sanitized"
sanitizer=$last_background

echo "== Windows build (x86_64, i686)"
bash scripts/build-windows.sh x86_64
bash scripts/build-windows.sh i686
took "Windows builds"

if [ -n "$setup" ]; then
  echo "== setup of the rest (waiting for it)"
  finish $setup "$setup_log"
  rm -f "$setup_log"
  took "waiting for the rest of the setup"
fi

# The Windows window's tests (label "alone") time its answers to a fraction
# of a second and run alone among the tests; they need the Windows builds
# and a configured tree only, so they run while the Linux build compiles,
# which yields the processor to them (nice).
CONFIGURE_ONLY=1 bash scripts/build.sh build
alone_log="$(mktemp --tmpdir qdlulir-alone.XXXXXX)"
echo "== the tests that run alone, in the background, beside the build"
in_background "$alone_log" bash -c 'cd build && ctest --output-on-failure -L alone --no-tests=ignore'
alone=$last_background

echo "== build"
nice -n 10 bash scripts/build.sh build
touch "$marks/built"
took "build"

echo "== the tests that run alone (waiting for them)"
alone_status=0
finish $alone "$alone_log" || alone_status=$?
rm -f "$alone_log"
took "waiting for the tests that run alone"

# Three at once: the tests of each Wine prefix run one after the other (each
# holds its prefix), and most of their time is Wine starting and stopping;
# the third place runs the Linux tests beside them.
echo "== tests"
status=0
(cd build && ctest --output-on-failure -j3 -LE alone) || status=$?
took "tests"

echo "== sanitizer build and tests (waiting for them)"
sanitizer_status=0
finish $sanitizer "$sanitizer_log" || sanitizer_status=$?
took "waiting for the sanitizer build and tests"
if [ $status -ne 0 ] || [ $alone_status -ne 0 ] || [ $sanitizer_status -ne 0 ]; then
  echo "test.sh: tests exit $status, the tests that run alone exit $alone_status," \
    "sanitizer build and tests exit $sanitizer_status" >&2
  exit 1
fi
