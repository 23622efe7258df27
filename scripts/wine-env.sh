#!/usr/bin/env bash
# A private Wine prefix for running the Windows build, and its drive table.
#
#   scripts/wine-env.sh init PREFIX
#       Makes the prefix when it is missing (the first boot takes 10-20 s;
#       later runs start in a fraction of a second). C:\windows is marked
#       hidden and system so that a drive search passes it by. WINEARCH=win32
#       makes a 32-bit prefix (a 32-bit Windows: needs 32-bit Wine); a prefix
#       keeps the kind it was made with.
#   scripts/wine-env.sh drives PREFIX "C=/srv/c;D=/srv/d;E=/srv/cd:cdrom"
#       Replaces every drive of the prefix (Z: included: the whole / is no
#       drive to search) with the folders given; ":cdrom" marks a CD-ROM
#       drive in Wine's registry. A C: folder gets a link "windows" to the
#       prefix's system folder, which Wine needs to start; without a C: in
#       the table, C: stays the prefix's own drive_c.
#   scripts/wine-env.sh run PREFIX program.exe [arguments...]
#       Runs a program in the prefix (WINEDEBUG=-all).
#
# Environment for callers: WINEPREFIX=PREFIX WINEDEBUG=-all; the profile
# folder (USERPROFILE) is C:\Users\$USER: Wine takes the name from USER when
# its server starts, and sets USERPROFILE itself whatever the caller's is.
# Run programs from a folder on one of the drives (Wine warns otherwise).
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"

export WINEDEBUG=-all
# No downloads of Wine's .NET and HTML engines when the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
WINE="${WINE:-wine}"

usage() {
  qd_print_help "$0" >&2
  exit 2
}

# The registry view that Wine itself reads. With 32-bit Wine installed,
# `wine reg` runs the 32-bit reg.exe even in a 64-bit prefix, and its writes
# under HKLM\Software land in Wow6432Node, where the mount manager never
# looks for drive types; /reg:64 writes the 64-bit keys whichever reg.exe
# runs. A 32-bit prefix has one view only.
registry_view() {
  if grep -q '^#arch=win64' "$1/system.reg" 2>/dev/null; then
    echo /reg:64
  fi
}

mark_hidden_system() {
  # Wine keeps DOS attributes in the user.DOSATTRIB extended attribute.
  python3 - "$1" <<'PY'
import os, sys
try:
    os.setxattr(sys.argv[1], "user.DOSATTRIB", b"0x16")
except OSError as error:
    print("wine-env: cannot mark %s hidden (%s)" % (sys.argv[1], error), file=sys.stderr)
PY
}

init_prefix() {
  local prefix="$1"
  export WINEPREFIX="$prefix"
  # A 64-bit prefix made before 32-bit Wine was installed has no 32-bit
  # system folder, and the loader that `wine` then picks cannot start even a
  # 64-bit program in it ("could not load kernel32.dll"): it is made anew.
  if [ -x /usr/lib/wine/wine ] && grep -q '^#arch=win64' "$prefix/system.reg" 2>/dev/null &&
     [ ! -e "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
    echo "wine-env: making $prefix again, for 32-bit Wine" >&2
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
    rm -rf "$prefix"
  fi
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    "$WINE" wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  [ -f "$prefix/system.reg" ] || { echo "wine-env: could not make the prefix $prefix" >&2; exit 1; }
  mark_hidden_system "$prefix/drive_c/windows"
  # Profiles under C:\Users, spelled as Windows spells it (Wine says C:\users).
  if ! grep -q '"ProfilesDirectory"=str(2):"C:\\\\Users"' "$prefix/system.reg"; then
    "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' \
      /v ProfilesDirectory /t REG_EXPAND_SZ /d 'C:\Users' /f $(registry_view "$prefix") \
      >/dev/null 2>&1
    wineserver -w
  fi
}

set_drives() {
  local prefix="$1" table="$2"
  export WINEPREFIX="$prefix"
  [ -f "$prefix/system.reg" ] || init_prefix "$prefix"
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  local devices="$prefix/dosdevices"
  find "$devices" -maxdepth 1 -name '[a-z]:' -type l -delete
  local cdroms=() entry letter rest folder
  IFS=';' read -r -a entries <<<"$table"
  for entry in "${entries[@]}"; do
    [ -n "$entry" ] || continue
    letter="$(printf '%s' "${entry%%=*}" | tr 'A-Z' 'a-z')"
    rest="${entry#*=}"
    folder="${rest%:cdrom}"
    [ "$folder" != "$rest" ] && cdroms+=("$letter")
    mkdir -p "$folder"
    ln -sfn "$(cd "$folder" && pwd)" "$devices/$letter:"
    if [ "$letter" = c ] && [ ! -e "$folder/windows" ]; then
      ln -s "$prefix/drive_c/windows" "$folder/windows"
    fi
  done
  [ -e "$devices/c:" ] || ln -sfn "$prefix/drive_c" "$devices/c:"
  # The drive types in one registry import: every mark forgotten, then the
  # CD-ROM ones set; no import (it starts Wine) when the registry, as the
  # stopped server left it in system.reg, has just those marks already. The
  # file sits under C:\windows, reachable whatever the drives are.
  local wanted marked
  wanted="$(for letter in "${cdroms[@]}"; do printf '"%s:"="cdrom"\n' "$letter"; done | sort)"
  marked="$(awk '/^\[Software\\\\Wine\\\\Drives\]/ { inside = 1; next }
                 inside && /^\[/ { exit }
                 inside && /^"/ { print }' "$prefix/system.reg" | sort)"
  [ "$wanted" = "$marked" ] && return 0
  local reg="$prefix/drive_c/windows/temp/qdlulir-drives.reg"
  mkdir -p "$(dirname "$reg")"
  {
    printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]\r\n'
    for letter in {a..y}; do printf '"%s:"=-\r\n' "$letter"; done
    for letter in "${cdroms[@]}"; do printf '"%s:"="cdrom"\r\n' "$letter"; done
  } >"$reg"
  # A server that is still winding down can make the first try fail.
  local try output
  for try in 1 2 3; do
    if output="$("$WINE" reg import 'C:\windows\temp\qdlulir-drives.reg' \
                 $(registry_view "$prefix") 2>&1)"; then
      break
    fi
    if [ "$try" = 3 ]; then
      echo "wine-env: the drive types could not be set: $output" >&2
      exit 1
    fi
    echo "wine-env: setting the drive types again (${output:-no message})" >&2
    wineserver -w
    sleep 1
  done
  wineserver -w
}

[ $# -ge 2 ] || usage
command="$1"
prefix="$(mkdir -p "$2" && cd "$2" && pwd)"
shift 2
case "$command" in
  init) init_prefix "$prefix" ;;
  drives) [ $# -eq 1 ] || usage; set_drives "$prefix" "$1" ;;
  run) export WINEPREFIX="$prefix"; exec "$WINE" "$@" ;;
  *) usage ;;
esac
