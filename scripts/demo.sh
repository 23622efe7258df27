#!/usr/bin/env bash
# Installs what is needed, builds, and runs one whole update in a sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
exec python3 scripts/demo.py build/bin
