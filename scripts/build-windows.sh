#!/usr/bin/env bash
# Cross-builds the Windows program (qdLuLir.exe) and the unzip library
# (vbuzip10.dll) with MinGW-w64, statically linked: nothing else is needed
# beside them.
#   scripts/build-windows.sh [x86_64|i686] [extra cmake arguments...]
# x86_64 builds into build-win64, i686 into build-win32.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"
cd "$(dirname "$0")/.."

arch="${1:-x86_64}"
[ $# -gt 0 ] && shift
case "$arch" in
  x86_64) dir=build-win64 ;;
  i686) dir=build-win32 ;;
  *) echo "usage: $0 [x86_64|i686] [cmake arguments...]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-$arch.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" -DQDLULIR_TESTS=OFF "$@" >/dev/null
cmake --build "$dir" -j"${JOBS:-2}"
ls -l "$dir"/bin/*.exe "$dir"/bin/*.dll 2>/dev/null || true
