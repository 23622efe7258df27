#!/usr/bin/env bash
# Builds the Linux program, its unzip library and the tests into build/.
#   scripts/build.sh [build-dir] [extra cmake arguments]
# The tests are built unless the arguments say -DQDLULIR_TESTS=OFF (the demo
# does, to need no test framework); a later build without it brings them back.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQDLULIR_TESTS=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
