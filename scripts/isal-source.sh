#!/usr/bin/env bash
# Where scripts/setup.sh keeps Debian's libisal source package, from which the
# Windows builds compile ISA-L (cmake/isal-mingw.cmake).
#   scripts/isal-source.sh            the source archive (the newest there)
#   scripts/isal-source.sh --folder   the folder; QDLULIR_CACHE moves it
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"
folder="${QDLULIR_CACHE:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/qdlulir}/isal"
if [ "${1:-}" = --folder ]; then
  echo "$folder"
  exit 0
fi
archive="$(ls "$folder"/libisal_*.orig.tar.* 2>/dev/null | sort -V | tail -n 1 || true)"
if [ -z "$archive" ]; then
  echo "no libisal source package in $folder: scripts/setup.sh fetches it" >&2
  exit 1
fi
echo "$archive"
