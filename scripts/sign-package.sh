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
#       Signs packages made elsewhere: each is first checked with
#       `qdlulir-pack check` and refused (nothing signed, status 1) when a
#       workstation would refuse it; then PACKAGE.zip.sig is written beside
#       it (DER ECDSA / SHA-256, fetched by the tool from the package's
#       address + ".sig") and checked with `qdlulir-pack check --key`.
#       `qdlulir-pack make FOLDER PACKAGE.zip --key PRIVATE.pem` does all of
#       this while it makes the package. qdlulir-pack is $QDLULIR_PACK, else
#       the one on PATH, else build/bin/qdlulir-pack of this checkout.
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

# The package tool, which applies the installing program's own checks.
pack_tool() {
  if [ -n "${QDLULIR_PACK:-}" ]; then
    echo "$QDLULIR_PACK"
  elif command -v qdlulir-pack >/dev/null; then
    command -v qdlulir-pack
  elif [ -x "$(dirname "$0")/../build/bin/qdlulir-pack" ]; then
    echo "$(dirname "$0")/../build/bin/qdlulir-pack"
  else
    echo "sign-package: qdlulir-pack not found (set QDLULIR_PACK, or build it: scripts/build.sh)" >&2
    exit 1
  fi
}

sign() {
  local private="$1" pack
  shift
  [ $# -gt 0 ] || usage
  pack="$(pack_tool)"
  public="$(mktemp)"
  trap 'rm -f "$public"' EXIT
  openssl ec -in "$private" -pubout -out "$public" 2>/dev/null
  for package in "$@"; do
    "$pack" check "$package" >/dev/null || { echo "sign-package: $package not signed" >&2; exit 1; }
    openssl dgst -sha256 -sign "$private" -out "$package.sig" "$package"
    "$pack" check "$package" --key "$public" >/dev/null ||
      { rm -f "$package.sig"; echo "sign-package: $package.sig does not verify" >&2; exit 1; }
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
