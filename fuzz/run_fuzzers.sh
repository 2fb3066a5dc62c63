#!/usr/bin/env bash
# Builds the libFuzzer targets of the four readers with clang in build-fuzz and runs each of them
# for the given number of seconds (default 600), all four at once, one job each, starting from
# the seed corpora: the example inputs, the test data, fuzz/seeds/<reader> and the regression
# inputs fuzz/regressions/<reader>. Logs and the grown corpora stay in build-fuzz/runs/.
#   bash fuzz/run_fuzzers.sh [seconds] [reader ...]     readers: raduzi poskorv tbparam kpts
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
shift || true
readers=("$@")
[ ${#readers[@]} -eq 0 ] && readers=(raduzi poskorv tbparam kpts)

CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DKORV_CHECKS=ON -DKORV_TESTS=OFF \
  -DKORV_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "${KORV_BUILD_JOBS:-3}" --target $(printf 'fuzz_%s ' "${readers[@]}") >/dev/null

# File name of each reader's input in examples/.
declare -A input=([raduzi]=RADUZI [poskorv]=POSKORV [tbparam]=TBPARAM [kpts]=KPTS)

runs=build-fuzz/runs
mkdir -p "$runs"
pids=()
for r in "${readers[@]}"; do
  corpus="$runs/corpus_$r"
  mkdir -p "$corpus"
  for ex in examples/*/; do cp -f "$ex${input[$r]}" "$corpus/example_$(basename "$ex")"; done
  [ "$r" = tbparam ] && for p in tests/data/*.par; do cp -f "$p" "$corpus/data_$(basename "$p")"; done
  for d in fuzz/seeds/$r fuzz/regressions/$r; do
    [ -d "$d" ] && cp -f "$d"/* "$corpus/" 2>/dev/null || true
  done
  mkdir -p "$runs/artifacts_$r"
  # -timeout: an input read for longer is a hang; -rss_limit_mb: one input taking more is a
  # memory fault of the reader (single requests above 128 MB fail inside the targets, see
  # allocation_limit.cpp).
  "build-fuzz/fuzz/fuzz_$r" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -artifact_prefix="$runs/artifacts_$r/" -print_final_stats=1 "$corpus" >"$runs/$r.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!readers[@]}"; do
  r="${readers[$i]}"
  if wait "${pids[$i]}"; then
    result="no finding"
  else
    result="FINDING (see $runs/$r.log and $runs/artifacts_$r/)"
    status=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$r.log" | grep -o '[0-9]*$' || echo "?")
  echo "fuzz_$r: $seconds s, $execs executions, $result"
done
exit $status
