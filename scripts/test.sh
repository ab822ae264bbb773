#!/usr/bin/env bash
# Builds everything and runs the whole test suite. PVN_SANITIZE=1 builds
# with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
if [ "${PVN_SANITIZE:-0}" = "1" ]; then
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPVN_SANITIZE=ON -DPVN_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build
  cmake -S . -B "$dir" -G Ninja
fi
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure --timeout 300 -j2
