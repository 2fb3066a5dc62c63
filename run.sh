#!/usr/bin/env bash
# Sets up a Debian machine for KORV (installs the missing packages), builds it
# and either runs an example calculation or the whole test suite.
#   bash run.sh example [name]   run examples/<name> (default si8) in scratch/<name>
#   bash run.sh test             build with checks and run every test, then again with sanitizers
#   bash run.sh bench            build and run the benchmark
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ make cmake libopenblas-pthread-dev liblapacke-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
case "${1:-example}" in
  example)
    name="${2:-si8}"
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF >/dev/null
    cmake --build build -j "$jobs" --target korv
    rm -rf "scratch/$name"
    mkdir -p "scratch/$name"
    cp "examples/$name"/* "scratch/$name/"
    status=0
    (cd "scratch/$name" && ../../build/korv) || status=$?
    echo "Output of the run is in scratch/$name (OUTKORV, ERRKORV, timings, ...); exit status $status"
    exit $status
    ;;
  test)
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DKORV_CHECKS=ON -DKORV_TESTS=ON >/dev/null
    cmake --build build-test -j "$jobs"
    ctest --test-dir build-test -j "$jobs" --output-on-failure
    # The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer:
    # a memory fault, a leak or undefined behaviour fails the test, or the share
    # of a binary's tests, whose process meets it (the program's own fatal stops
    # exit with 1, a sanitizer with 86).
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Release -DKORV_CHECKS=ON -DKORV_TESTS=ON -DKORV_SANITIZE=ON \
      >/dev/null
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS="exitcode=86:detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
      ctest --test-dir build-asan -j "$jobs" --output-on-failure
    ;;
  bench)
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF -DKORV_BENCH=ON >/dev/null
    cmake --build build-bench -j "$jobs" --target korv_bench
    ./build-bench/bench/korv_bench
    ;;
  *)
    echo "usage: bash run.sh example [name] | test | bench" >&2
    exit 2
    ;;
esac
