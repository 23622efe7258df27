#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the Linux build, the
# same tests built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the Windows build under Wine.
#
#   scripts/test.sh
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The Windows builds come first: the Linux build's tests include the Windows
# build's scenarios under Wine when build-win64 is there at configure time.
echo "== Windows build (x86_64, i686)"
bash scripts/build-windows.sh x86_64
bash scripts/build-windows.sh i686

echo "== build"
bash scripts/build.sh build
echo "== tests"
(cd build && ctest --output-on-failure -j2)

echo "== sanitizer build"
bash scripts/build.sh build-asan -DQDLULIR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2 -LE 'gui|bench|e2e|wine')
