#!/usr/bin/env bash
# Builds the unit tests and the server with one sanitizer in
# ./build-<sanitizer> and runs the unit tests there; with
# --e2e <file stem>, that end-to-end test file as well.
#   bash scripts/sanitize.sh thread|address|undefined [--e2e test_index]
set -euo pipefail
cd "$(dirname "$0")/.."
san="$1"
shift
e2e=""
if [ "${1:-}" = "--e2e" ]; then e2e="$2"; fi
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
dir="build-$san"
gen=()
[ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S . -B "$dir" "${gen[@]}" -DQUARVEX_WERROR="$werror" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARVEX_SANITIZE="$san" >/dev/null
# Only what runs: the test binaries and, for an end-to-end file, the server.
targets=(bitcoin_tests core_tests daemon_tests index_tests util_tests)
for d in query mempool electrum rest; do
  if compgen -G "tests/$d/*_test.cpp" >/dev/null; then targets+=("${d}_tests"); fi
done
# The end-to-end files run the server and compare indexes with dump_index.
[ -n "$e2e" ] && targets+=(quarvex dump_index)
# Under AddressSanitizer, every fuzz target runs over its saved inputs.
labels="^unit$"
if [ "$san" = address ]; then targets+=(fuzz); labels="^(unit|fuzz)$"; fi
cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 1500 -L "$labels"
if [ -n "$e2e" ]; then
  ctest --test-dir "$dir" --output-on-failure --timeout 1500 -R "^e2e_${e2e}\$"
fi
