#!/usr/bin/env bash
# Installs the Debian packages the project needs.
#   scripts/setup.sh           everything: both builds, every test, fuzzing, benchmarks
#   scripts/setup.sh demo      only the Linux build and what the program needs to run
#   scripts/setup.sh windows   only what the Windows builds need (scripts/test.sh
#                              starts them while the rest installs)
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"

what="${1:-all}"
FOREIGN=()

# The Linux program: compiler, CMake, FLTK with X11, zlib and ISA-L (the unzip
# library's inflate), libcurl, libcrypto (package signatures), ODBC with the
# SQLite driver; Python runs the demo's sandbox and update server, the openssl
# command signs its packages.
# Debian's FLTK CMake package file names /usr/bin/fluid among its targets and
# stops the configure step without it, hence `fluid`.
PACKAGES=(
  build-essential cmake pkg-config python3
  libfltk1.3-dev fluid fonts-liberation
  zlib1g-dev libisal-dev libcurl4-openssl-dev libssl-dev openssl
  unixodbc unixodbc-dev libsqliteodbc
)
# The Windows builds (cross-compiled, keyed copies included): MinGW's
# "-posix" compilers (std::thread), which the build takes and the plain names
# then lead to (the "-win32" ones would add 460 MB to unpack for nothing);
# nasm assembles ISA-L for them, from Debian's source package fetched below.
WINDOWS=(
  build-essential cmake openssl
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev nasm
  debian-archive-keyring
)
case "$what" in
  demo) ;;
  windows) PACKAGES=("${WINDOWS[@]}") ;;
  all)
    # The tests (archives are made with Python, bsdtar and 7z; nginx serves
    # byte ranges as vendors' static servers do), the Windows builds and
    # Wine to run them, clang for fuzzing, time and bc for benchmarks.
    PACKAGES+=(
      libgtest-dev libgmock-dev sqlite3 curl
      xvfb xdotool x11-utils imagemagick
      libarchive-tools p7zip-full nginx-light squid
      "${WINDOWS[@]}" wine64 wine
      clang libclang-rt-14-dev time bc
    )
    # 32-bit Wine runs the i686 build as a 32-bit Windows would; its ODBC
    # calls reach the host's driver manager and SQLite driver, which must
    # then be 32-bit too.
    FOREIGN=(wine32:i386 libodbc2:i386 libsqliteodbc:i386)
    ;;
  *) echo "usage: $0 [all|demo|windows]" >&2; exit 2 ;;
esac

missing=()
for package in "${PACKAGES[@]}" "${FOREIGN[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  if [ ${#FOREIGN[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -q
  # dpkg's unsafe I/O skips a sync for every file it unpacks: with 3.6 GB
  # to unpack on a fresh machine, it takes 40% off the install. A machine
  # that crashes meanwhile may need `apt-get install --reinstall` of what
  # was being unpacked.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
fi

if [ "$what" = demo ]; then exit 0; fi

# ISA-L's source for the Windows builds' unzip library (cmake/isal-mingw.cmake
# builds it): Debian's source package, whichever version the release has,
# fetched once into a cache folder that every checkout shares. A private apt
# state leaves the system's sources and package lists as they are.
cache="$(bash "$(dirname "$0")/isal-source.sh" --folder)"
if ! compgen -G "$cache/libisal_*.orig.tar.*" > /dev/null; then
  suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  apt_state="$cache/apt"
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial" "$apt_state/sources"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "${QDLULIR_DEBIAN_MIRROR:-http://deb.debian.org/debian}" "$suite" \
    /usr/share/keyrings/debian-archive-keyring.gpg > "$apt_state/sources/debian-src.sources"
  apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_state/sources"
               -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache"
               -o "APT::Sandbox::User=$(id -un)")
  echo "setup: fetching Debian's libisal source package into $cache"
  apt-get "${apt_options[@]}" -q update
  (cd "$cache" && apt-get "${apt_options[@]}" -q source --download-only libisal)
  rm -rf "$apt_state"
fi
bash "$(dirname "$0")/isal-source.sh" > /dev/null
