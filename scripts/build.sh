#!/usr/bin/env bash
# Builds quarvex, its tests and benchmarks in ./build. It configures only
# when ./build has no CMake cache yet or the cache holds other settings;
# otherwise the build tool itself reruns CMake if a CMakeLists.txt changed.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
build_type=RelWithDebInfo
cache=build/CMakeCache.txt
# A new build directory gets Ninja, which compiles every target's sources as
# soon as their headers allow, not only after the libraries they link.
gen=()
[ ! -f "$cache" ] && command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$cache" ] \
  || ! grep -qx "QUARVEX_WERROR:BOOL=$werror" "$cache" \
  || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$build_type" "$cache"; then
  cmake -S . -B build "${gen[@]}" -DQUARVEX_WERROR="$werror" -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
fi
cmake --build build -j"$(nproc)"
