#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly on its seed
# corpus (FUZZ_SECONDS each, default 20). A finding fails the run. Inputs
# may grow to FUZZ_MAX_LEN bytes (default 128 KiB): deep nesting needs room.
# PVN_WERROR=1 makes every compiler warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash "$(dirname "$0")/install-packages.sh" clang libclang-rt-14-dev
dir=build-fuzz
werror=OFF
[ "${PVN_WERROR:-0}" = "1" ] && werror=ON
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DPVN_FUZZ=ON -DPVN_BENCH=OFF -DPVN_WERROR="$werror"
cmake --build "$dir" --target config_fuzz pdb_loader_fuzz wire_fuzz ddeml_fuzz shell_fuzz
seconds="${FUZZ_SECONDS:-20}"
max_len="${FUZZ_MAX_LEN:-131072}"
for target in config_fuzz:tests/fuzz/corpus pdb_loader_fuzz:tests/fuzz/pdb_corpus \
              wire_fuzz:tests/fuzz/wire_corpus ddeml_fuzz:tests/fuzz/dde_corpus \
              shell_fuzz:tests/fuzz/shell_corpus; do
  name="${target%%:*}"
  seeds="${target#*:}"
  work=$(mktemp -d)
  cp -r "$seeds"/. "$work"/
  echo "== $name for ${seconds}s"
  "$dir/bin/$name" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done
