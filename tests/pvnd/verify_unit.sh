#!/bin/sh
# The shipped unit pvnd@.service as systemd reads it: systemd-analyze
# verify says nothing of it (a misspelt key or value is a message, not a
# failure, so any message fails here). verify also wants the program of
# ExecStart, which is installed only by the package: the copy checked runs
# the pvnd of the build instead, and the unit itself must name the
# package's. Skipped (77) where systemd-analyze is not installed.
# Usage: verify_unit.sh UNIT PVND
set -eu
unit=$1
pvnd=$2
grep -q '^ExecStart=/usr/bin/pvnd ' "$unit" || { echo "the unit does not run /usr/bin/pvnd"; exit 1; }
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: the unit is not verified"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/pvnd |ExecStart=$pvnd |" "$unit" > "$work/pvnd@.service"
out=$(systemd-analyze verify "$work/pvnd@PLANT.service" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "pvnd@.service verifies"
