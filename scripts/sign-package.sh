#!/usr/bin/env bash
# The vendor's side of signed update packages, with the openssl command line.
#
#   scripts/sign-package.sh key PRIVATE.pem [PUBLIC.pem]
#       Makes an ECDSA P-256 key pair: the private key (readable by you only;
#       keep it off the update server) and the public key the tool is built
#       with (-DQDLULIR_UPDATE_KEY=PUBLIC.pem; default: PRIVATE.pub.pem).
#       An existing private key is never overwritten.
#
#   scripts/sign-package.sh sign PRIVATE.pem PACKAGE.zip...
#       Writes PACKAGE.zip.sig beside each package: the DER ECDSA / SHA-256
#       signature of the file, which the tool fetches from the package's
#       address + ".sig". Each signature is checked before the script ends.
set -euo pipefail

usage() {
  sed -n '2,/^set /s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

public_of() {
  local private="$1"
  case "$private" in
    *.pem) echo "${private%.pem}.pub.pem" ;;
    *) echo "$private.pub.pem" ;;
  esac
}

make_key() {
  local private="$1" public="${2:-$(public_of "$1")}"
  if [ -e "$private" ]; then
    echo "sign-package: $private exists; not overwritten" >&2
    exit 1
  fi
  (umask 077 && openssl ecparam -genkey -name prime256v1 -noout -out "$private")
  openssl ec -in "$private" -pubout -out "$public" 2>/dev/null
  echo "private key: $private (keep it secret, off the update server)"
  echo "public key:  $public (build the tool with -DQDLULIR_UPDATE_KEY=$(realpath "$public"))"
}

sign() {
  local private="$1"
  shift
  [ $# -gt 0 ] || usage
  public="$(mktemp)"
  trap 'rm -f "$public"' EXIT
  openssl ec -in "$private" -pubout -out "$public" 2>/dev/null
  for package in "$@"; do
    openssl dgst -sha256 -sign "$private" -out "$package.sig" "$package"
    openssl dgst -sha256 -verify "$public" -signature "$package.sig" "$package" >/dev/null
    echo "signed: $package.sig"
  done
}

[ $# -ge 2 ] || usage
command="$1"
shift
case "$command" in
  key) [ $# -le 2 ] || usage; make_key "$@" ;;
  sign) sign "$@" ;;
  *) usage ;;
esac
