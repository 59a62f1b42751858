#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in ./build-fuzz and runs each one
# for SECONDS, at most FUZZ_JOBS (default 4) at once, starting from its seed
# corpus under fuzz/corpus/<name>. Prints, per target, the executions per
# second, the coverage reached (edges, features) and the crashes found; the
# findings are kept in build-fuzz/findings/<name>/ and the grown corpus in
# build-fuzz/corpus/<name>/ (the seeds in the repository are not touched).
# SECONDS 0 runs every seed once and nothing more, as CI does.
#   bash scripts/fuzz.sh SECONDS [name...]
# The status is 1 when any target found a crash (or failed to run).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:?usage: scripts/fuzz.sh SECONDS [name...]}"
shift
jobs="${FUZZ_JOBS:-4}"
build_jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
dir=build-fuzz

bash scripts/install-deps.sh --fuzz
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CXX="${CXX:-clang++}" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARVEX_FUZZ=ON >/dev/null
fi
cmake --build "$dir" -j"$build_jobs" --target fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi

# The Electrum server must cost a small multiple of what a client sends:
# for its target, inputs go up to 4 MiB and a single allocation of more
# than 16 MiB is a finding (an out-of-memory crash). The resident limit
# stays that of the others: libFuzzer's own corpus of such inputs takes
# hundreds of MiB in a long run.
memory_args() {
  case "$1" in
    electrum) echo "-max_len=4194304 -malloc_limit_mb=16 -rss_limit_mb=2560" ;;
    *) echo "-rss_limit_mb=2560" ;;
  esac
}

run_one() {
  local name="$1" log="$dir/logs/$1.log"
  local corpus="$dir/corpus/$name" findings="$dir/findings/$name"
  mkdir -p "$corpus" "$findings"
  local args=(-artifact_prefix="$findings/" -print_final_stats=1 -timeout=20)
  read -r -a extra <<<"$(memory_args "$name")"
  args+=("${extra[@]}")
  if [ "$secs" = 0 ]; then
    # Every seed once: new inputs go nowhere, a crash fails the run.
    "$dir/fuzz_$name" "${args[@]}" -runs=0 "fuzz/corpus/$name" >"$log" 2>&1
  else
    "$dir/fuzz_$name" "${args[@]}" -max_total_time="$secs" "$corpus" "fuzz/corpus/$name" \
      >"$log" 2>&1
  fi
}

mkdir -p "$dir/logs"
declare -A status
pids=()
names=()
for name in "${targets[@]}"; do
  if [ ! -x "$dir/fuzz_$name" ]; then
    echo "no fuzz target fuzz_$name" >&2
    exit 1
  fi
  # A slot frees when any running target ends.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then status[${names[$i]}]=0; else status[${names[$i]}]=1; failed=1; fi
done

printf '%-14s %10s %12s %8s %8s %8s %s\n' target execs exec/s cov ft rss_mb crashes
for name in "${targets[@]}"; do
  log="$dir/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$dir/findings/$name" -type f \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "${status[$name]}" = 0 ] || [ "$crashes" -gt 0 ] || crashes="failed (see $log)"
  printf '%-14s %10s %12s %8s %8s %8s %s\n' "$name" "${execs:--}" "${rate:--}" "${cov:--}" \
    "${ft:--}" "${rss:--}" "$crashes"
done
if [ "$failed" != 0 ]; then
  echo "findings: $dir/findings/<target>/, logs: $dir/logs/" >&2
fi
exit "$failed"
