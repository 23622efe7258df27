#!/usr/bin/env bash
# The vendor's side of signed update packages, with the openssl command line.
#
#   scripts/sign-package.sh key [PRIVATE.pem [PUBLIC.pem]]
#       Makes an ECDSA P-256 key pair: the private key (readable by you only)
#       and the public key the tool is built with (-DQDLULIR_UPDATE_KEY=
#       PUBLIC.pem; default: PRIVATE.pub.pem), and prints the public key's
#       fingerprint. PRIVATE.pem defaults to vendor.pem in $QDLULIR_KEYS
#       (default ~/.qdlulir/keys), outside any checkout. A private key inside
#       a git checkout is made only where the checkout ignores it. An
#       existing private key is never overwritten.
#
#   scripts/sign-package.sh sign PRIVATE.pem PACKAGE.zip...
#       Writes PACKAGE.zip.sig beside each package: the DER ECDSA / SHA-256
#       signature of the file, which the tool fetches from the package's
#       address + ".sig". Each signature is checked before the script ends.
#
#   scripts/sign-package.sh fingerprint PUBLIC.pem|PRIVATE.pem
#       The SHA-256 of the public key's DER SubjectPublicKeyInfo: the line
#       `qdlulir --version` prints for a build made with that key.
#
# Only the public key goes to the machine that builds the tool; the private
# key stays where packages are signed, and never on the update server.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"

usage() {
  qd_print_help "$0" >&2
  exit 2
}

public_of() {
  local private="$1"
  case "$private" in
    *.pem) echo "${private%.pem}.pub.pem" ;;
    *) echo "$private.pub.pem" ;;
  esac
}

# Refuses a path inside a git checkout that the checkout does not ignore:
# a private key there is one `git add` away from being published.
refuse_unignored() {
  local path="$1" folder
  folder="$(dirname "$path")"
  git -C "$folder" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  if ! git -C "$folder" check-ignore -q "$(basename "$path")"; then
    echo "sign-package: $path would lie in the git checkout $(git -C "$folder" rev-parse --show-toplevel)," >&2
    echo "which does not ignore it; make the key outside the checkout (the default)" >&2
    exit 1
  fi
}

fingerprint() {
  local key="$1" line
  if grep -q -- "-----BEGIN PUBLIC KEY-----" "$key"; then
    line="$(openssl pkey -pubin -in "$key" -outform DER | sha256sum)"
  else
    line="$(openssl pkey -in "$key" -pubout -outform DER | sha256sum)"
  fi
  echo "${line%% *}"
}

make_key() {
  local private="${1:-}" public
  if [ -z "$private" ]; then
    local folder="${QDLULIR_KEYS:-$HOME/.qdlulir/keys}"
    (umask 077 && mkdir -p "$folder")
    private="$folder/vendor.pem"
  fi
  public="${2:-$(public_of "$private")}"
  if [ -e "$private" ]; then
    echo "sign-package: $private exists; not overwritten" >&2
    exit 1
  fi
  refuse_unignored "$private"
  (umask 077 && openssl ecparam -genkey -name prime256v1 -noout -out "$private")
  openssl ec -in "$private" -pubout -out "$public" 2>/dev/null
  echo "private key: $private (keep it secret, off the build machine and the update server)"
  echo "public key:  $public (build the tool with -DQDLULIR_UPDATE_KEY=$(realpath "$public"))"
  echo "fingerprint: $(fingerprint "$public") (qdlulir --version shows it)"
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

[ $# -ge 1 ] || usage
command="$1"
shift
case "$command" in
  key) [ $# -le 2 ] || usage; make_key "$@" ;;
  sign) [ $# -ge 2 ] || usage; sign "$@" ;;
  fingerprint) [ $# -eq 1 ] || usage; fingerprint "$1" ;;
  *) usage ;;
esac
