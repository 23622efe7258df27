#!/bin/sh
# Rebuilds the small Windows executables the file version tests read.
# Needs the MinGW-w64 cross tools (Debian: g++-mingw-w64-x86-64, g++-mingw-w64-i686).
#
#   version64.exe   PE32+, file version 1.0.0.12, product version 9.8.7.6
#   version32.exe   PE32,  file version 1.0.0.12, product version 9.8.7.6
#   highparts64.exe PE32+, file version 40000.65535.32768.1
#   noversion64.exe PE32+, no resources at all
#   rcdata64.exe    PE32+, resources but no version resource
#   release-1.2.0.10.exe, release-1.2.0.11.exe
#                   PE32+, two releases of one program, one build apart
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/main.c" <<'C'
int entry(void) { return 0; }
C

version_rc() {  # file-version product-version
  cat <<RC
1 VERSIONINFO
FILEVERSION $1
PRODUCTVERSION $2
FILEOS 0x4
FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "041004b0"
    BEGIN
      VALUE "FileDescription", "Fixture"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x410, 1200
  END
END
RC
}

build() {  # arch output [rc-file]
  arch=$1 out=$2 rc=${3:-}
  case $arch in
    64) prefix=x86_64-w64-mingw32 entry=entry target=pe-x86-64 ;;
    32) prefix=i686-w64-mingw32 entry=_entry target=pe-i386 ;;
  esac
  objects="$work/main-$arch.o"
  "$prefix-gcc" -c -Os -o "$objects" "$work/main.c"
  if [ -n "$rc" ]; then
    "$prefix-windres" --target="$target" -i "$rc" -o "$work/$out.res.o"
    objects="$objects $work/$out.res.o"
  fi
  # shellcheck disable=SC2086
  "$prefix-gcc" -nostdlib -s -e "$entry" -o "$out" $objects
}

version_rc "1,0,0,12" "9,8,7,6" > "$work/v1.rc"
version_rc "40000,65535,32768,1" "1,2,3,4" > "$work/high.rc"
printf '7 RCDATA\nBEGIN\n  "not a version"\nEND\n' > "$work/rcdata.rc"

build 64 version64.exe "$work/v1.rc"
build 32 version32.exe "$work/v1.rc"
build 64 highparts64.exe "$work/high.rc"
build 64 noversion64.exe
build 64 rcdata64.exe "$work/rcdata.rc"
for revision in 10 11; do
  version_rc "1,2,0,$revision" "1,2,0,$revision" > "$work/release.rc"
  build 64 "release-1.2.0.$revision.exe" "$work/release.rc"
done
ls -l ./*.exe
