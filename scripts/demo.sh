#!/usr/bin/env bash
# Installs what the Linux program needs, builds it (without the tests), and
# runs one whole update in a sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
bash scripts/build.sh build -DQDLULIR_TESTS=OFF
exec python3 scripts/demo.py build/bin
