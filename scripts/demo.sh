#!/usr/bin/env bash
# Installs what the Linux program needs, builds it (without the tests) into a
# folder of its own, and runs one whole update in a sandbox. The project's
# build/ is never touched.
#
#   scripts/demo.sh            the program as built by default (no update key),
#                              in build-demo/
#   scripts/demo.sh --signed   a build keyed with a demo key made here, in
#                              build-demo-signed/ (its key: demo-key.pem there):
#                              the package is signed with scripts/sign-package.sh
#                              and verified by the run; then a tampered package
#                              is refused
#
# QDLULIR_DEMO_KEEP=1 keeps the sandbox for a look.
set -euo pipefail
. "$(dirname "$0")/lib/help.sh"
cd "$(dirname "$0")/.."

signed=0
case "${1:-}" in
  "") ;;
  --signed) signed=1 ;;
  *) echo "usage: $0 [--signed]" >&2; exit 2 ;;
esac

bash scripts/setup.sh demo
if [ "$signed" = 0 ]; then
  dir=build-demo
  bash scripts/build.sh "$dir" -DQDLULIR_TESTS=OFF -DQDLULIR_KEYED_TEST_PROGRAM=OFF \
    -DQDLULIR_UPDATE_KEY=
  exec python3 scripts/demo.py "$dir/bin"
fi

dir=build-demo-signed
mkdir -p "$dir"
[ -f "$dir/demo-key.pem" ] || bash scripts/sign-package.sh key "$dir/demo-key.pem" >/dev/null
bash scripts/build.sh "$dir" -DQDLULIR_TESTS=OFF -DQDLULIR_KEYED_TEST_PROGRAM=OFF \
  -DQDLULIR_UPDATE_KEY="$PWD/$dir/demo-key.pub.pem"
exec python3 scripts/demo.py "$dir/bin" --signed "$dir/demo-key.pem"
