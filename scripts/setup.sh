#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git python3
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libfltk1.3-dev fluid fonts-liberation
  zlib1g-dev libcurl4-openssl-dev
  unixodbc unixodbc-dev libsqliteodbc sqlite3
  xvfb xdotool x11-utils imagemagick
  libarchive-tools p7zip-full zip curl openssl
)
if [ "${QDLULIR_WINDOWS:-1}" != 0 ]; then
  PACKAGES+=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 libz-mingw-w64-dev wine64 wine)
fi

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
