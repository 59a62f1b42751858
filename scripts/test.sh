#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit tests, the
# simulator's own tests and the end-to-end tests of the real binary; then
# the unit tests again under ThreadSanitizer and under AddressSanitizer
# (each in a build directory of its own), with one end-to-end file under
# AddressSanitizer, where each fuzz target also runs over its seed corpus
# once, so that an input that once crashed one stays fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --timeout 1500
bash scripts/sanitize.sh thread
bash scripts/sanitize.sh address --e2e test_index
