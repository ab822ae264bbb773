#!/usr/bin/env bash
# The demo: installs the build dependencies, builds the pvn tool into
# build/ and watches the two live values of the demo node DEMO (feed flow
# FT101 and tank level LT101) once a second until Ctrl-C.
#
#   PVN_WATCH_COUNT=N       stop after N samples (for scripted use)
#   PVN_WATCH_INTERVAL=S    seconds between samples (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target pvn_tool
args=(watch DEMO:FT101.F_CV DEMO:LT101.F_CV --interval "${PVN_WATCH_INTERVAL:-1}")
if [ -n "${PVN_WATCH_COUNT:-}" ]; then
  args+=(--count "$PVN_WATCH_COUNT")
fi
exec build/bin/pvn "${args[@]}"
