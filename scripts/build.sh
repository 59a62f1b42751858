#!/usr/bin/env bash
# Configures and builds quarvex, its tests and benchmarks in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -DQUARVEX_WERROR="$werror" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
