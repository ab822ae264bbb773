#!/usr/bin/env bash
# Builds everything and runs the whole test suite. PVN_SANITIZE=1 builds
# with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/;
# PVN_WERROR=1 (set by CI) makes every compiler warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
werror=OFF
[ "${PVN_WERROR:-0}" = "1" ] && werror=ON
if [ "${PVN_SANITIZE:-0}" = "1" ]; then
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPVN_SANITIZE=ON -DPVN_BENCH=OFF \
    -DPVN_WERROR="$werror"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # LeakSanitizer's tracer (GCC 12) crashes on a stale thread-local block
  # that an unloaded transport leaves behind ("Tracer caught signal 11",
  # "DTLS ... at" a bogus range) when a pvn process exits: it does not take
  # thread-local storage as a root. That can only add leak reports, never
  # hide one.
  export LSAN_OPTIONS=use_tls=0:print_suppressions=0
else
  dir=build
  cmake -S . -B "$dir" -G Ninja -DPVN_WERROR="$werror"
fi
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure --timeout 300 -j2
