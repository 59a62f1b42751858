#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests, the
# simulator's own tests and the end-to-end tests of the real binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --timeout 1500
