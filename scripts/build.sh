#!/usr/bin/env bash
# Builds the Linux program, its unzip library and the tests into build/.
#   scripts/build.sh [build-dir] [extra cmake arguments]
# The tests are built unless the arguments say -DQDLULIR_TESTS=OFF (the demo
# does, to need no test framework); a later build without it brings them back.
# BUILD_TARGET=name builds that target (and what it needs) instead of all;
# scripts/test.sh builds only unit_test_programs in the sanitizer build.
# CONFIGURE_ONLY=1 configures the tree and builds nothing.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDLULIR_TESTS=ON "$@" >/dev/null
[ "${CONFIGURE_ONLY:-}" = 1 ] && exit 0
cmake --build "$dir" -j"$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
