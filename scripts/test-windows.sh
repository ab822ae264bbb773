#!/usr/bin/env bash
# Builds pvn for Windows (scripts/build-windows.sh) and checks it:
#  - the 32-bit DLL that ships and the 64-bit one export every name of
#    include/pvn.def at its ordinal, for the right machine;
#  - under 64-bit Wine (installed here when missing), the library's test
#    suite built for Windows (ctest, each test suite a Wine process); a
#    program that knows pvn only by its DLL takes every function by ordinal
#    and reads the demo node; and pvn.exe (the command-line tool) reads it,
#    lists the nodes, turns a status into its text and fails on an unknown
#    tag.
# This machine's kernel runs no 32-bit programs, so the i686 build is
# checked without running it, and the x86_64 build of the same sources runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Wine first: the build registers it as the test programs' emulator.
bash scripts/install-packages.sh wine wine64
# Only the 64-bit test suite runs here, so only it is built.
PVN_WINDOWS_TESTS_ARCHES="${PVN_WINDOWS_TESTS_ARCHES:-x86_64}" bash scripts/build-windows.sh

failed=0
check() {
  echo "== $*"
  if ! "$@"; then
    echo "FAILED: $*"
    failed=1
  fi
}

check python3 tests/windows/check_exports.py build-windows/i686/bin/pvn.dll include/pvn.def i386
check python3 tests/windows/check_exports.py build-windows/x86_64/bin/pvn.dll include/pvn.def amd64

# The same sources for 32-bit Linux, compiled only (this kernel runs no
# 32-bit program): every record layout and pointer-sized argument is
# checked at compile time for 4-byte pointers here too.
bash scripts/install-packages.sh --no-recommends g++-multilib
compile_32() {
  local f failed32=0
  for f in $(sed -n '/^set(PVN_LIBRARY_SOURCES/,/^)/p' CMakeLists.txt | grep '\.cpp$') platform/*.cpp platform/posix/*.cpp; do
    g++ -m32 -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I. \
      -DPVN_LOCAL_TRANSPORT_FILE='"libpvn_localdb.so"' -DPVN_REMOTE_TRANSPORT_FILE='"libpvn_remotedb.so"' \
      "$f" || failed32=1
  done
  [ $failed32 = 0 ] && echo "32-bit Linux: the library's and the platform's sources compile"
  return $failed32
}
check compile_32

# The package of the 32-bit build holds what a caller needs.
check python3 - <<'PY'
import glob, sys, zipfile
zips = glob.glob("build-windows/pvn-*-win32.zip")
names = zipfile.ZipFile(zips[0]).namelist() if zips else []
tests = [n for n in names if n.endswith(("_test.exe", "_tests.exe", "_caller.exe")) or "pvn_scripted" in n]
if tests:
    print("package holds test programs:", tests)
    sys.exit(1)
wanted = ["bin/pvn.dll", "bin/pvn.exe", "bin/localdb.dll", "bin/share/pvn/demo.pdb", "bin/share/pvn/nls/PVNERROR.DLL",
          "include/pvn.h", "include/pvn.def", "lib/pvn.lib", "lib/libpvn.dll.a"]
missing = [w for w in wanted if not any(n.endswith("/" + w) for n in names)]
print("package:", zips[0] if zips else "none", "missing:", missing or "nothing")
sys.exit(1 if missing or not zips else 0)
PY

# One Wine prefix for the run, started once (its first start is slow).
export WINEPREFIX="$PWD/build-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No desktop: message boxes are answered by the settings, never shown.
unset DISPLAY
timeout 300 wine wineboot -i >/dev/null 2>&1 || true
# Wine's graphics driver: none (the default without X) while the tests run,
# so that a message box fails at once instead of waiting for a click;
# the null driver for DDE (below). Taken at the next start of the prefix's
# server.
graphics() {
  if [ "$1" = null ]; then
    timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  else
    timeout 60 wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
  fi
  wineserver -k 2>/dev/null || true
}
graphics none
bin=build-windows/x86_64/bin
run() {
  echo "== wine $*"
  if ! (cd "$bin" && timeout 120 wine "$@"); then
    echo "FAILED: wine $*"
    failed=1
  fi
}
# The library's own tests, built for Windows (scripts/build-windows.sh).
echo "== the test suite under Wine"
if ! ctest --test-dir build-windows/x86_64 --output-on-failure --timeout 300 -j2; then
  echo "FAILED: the test suite under Wine"
  failed=1
fi

run ./pvn_ordinal_caller.exe

# pvn.exe in bin/, with no configuration: the exit code it must end with,
# a pattern its output (standard output and error, line ends as on Linux)
# must match, and its arguments.
pvn_exe() {
  local want=$1 pattern=$2 out rc=0
  shift 2
  echo "== wine pvn.exe $*"
  out=$(cd "$bin" && timeout 60 wine ./pvn.exe "$@" 2>&1 | tr -d '\r') || rc=$?
  printf '%s\n' "$out"
  if [ "$rc" != "$want" ] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAILED: wine pvn.exe $* (exit $rc, wanted $want and output matching $pattern)"
    failed=1
  fi
}
pvn_exe 0 '^DEMO:FT101\.F_CV = -?[0-9]+(\.[0-9]+)?$' read DEMO:FT101.F_CV
pvn_exe 0 '^1750: .*looked up' error 1750
pvn_exe 0 '^DEMO +DEMO +DEMO +local .*own node$' nodes
pvn_exe 1 '^pvn: DEMO:NOSUCH\.F_CV: status 1750: ' read DEMO:NOSUCH.F_CV
# -v starts the program again (CreateProcess) with the journal on standard
# error, which says why the audit trail is missing from this build.
pvn_exe 1 'no alarm store.*status 7203' -v audit

# The remote transport: the same program reads node FAR from a pvnd of the
# Linux build on loopback, in one group with the local demo node.
# (The Linux build's pvnd of these sources: built, or brought up to date.)
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja >/dev/null
fi
cmake --build build --target pvnd
far=$(mktemp -d)
cp data/demo.pdb "$far/far.pdb"
cp data/demo.pdb "$far/demo.pdb"
port=$((20000 + RANDOM % 20000))
cat > "$far/pvnd.toml" <<TOML
[node]
name = "FAR"
[nodes.FAR]
local = true
database = "$far/far.pdb"
[server]
listen = ["127.0.0.1:$port"]
TOML
cat > "$bin/far.toml" <<TOML
[nodes.DEMO]
local = true
database = "Z:$far/demo.pdb"
[nodes.FAR]
address = "127.0.0.1:$port"
TOML
build/bin/pvnd --config "$far/pvnd.toml" --foreground >"$far/pvnd.log" 2>&1 &
pvnd_pid=$!
for _ in $(seq 50); do
  grep -q "serving node FAR" "$far/pvnd.log" && break
  sleep 0.1
done
export PVN_CONFIG=far.toml
run ./pvn_ordinal_caller.exe FAR
# The tool asks FAR's server who it is, over Winsock: its version and uptime.
pvn_exe 0 '^FAR +FAR +FAR +remote +[0-9.]+ ms +pvnd [0-9.]+ +[0-9]{2}:[0-9]{2}:[0-9]{2} +127\.0\.0\.1:' nodes --check -v
unset PVN_CONFIG
kill "$pvnd_pid" 2>/dev/null || true
wait "$pvnd_pid" 2>/dev/null || true
rm -rf "$far" "$bin/far.toml"

# DDE through the system's DDEML (Wine's): the library's DDE client, in
# pvn.exe, against pvn-dde-demo.exe: a request, a poke read back, an
# advise loop whose data arrive while the client pumps messages, and an
# execute that puts the poked value back. One item a conversation: Wine 8's DDEML matches each answer only against the
# oldest transaction still queued (docs/windows.md). Without X, the hidden
# windows that DDE talks through need Wine's null graphics driver.
graphics null
(cd "$bin" && exec timeout 180 wine ./pvn-dde-demo.exe >/dev/null 2>&1) &
dde_pid=$!
for _ in $(seq 30); do
  (cd "$bin" && timeout 20 wine ./pvn.exe read =PVNDEMO:PLANT.FLOW >/dev/null 2>&1) && break
  sleep 0.5
done
pvn_exe 0 '^=PVNDEMO:PLANT\.FLOW = -?[0-9]+\.[0-9]+$' read =PVNDEMO:PLANT.FLOW
pvn_exe 0 'SETPOINT <- 61\.5' write =PVNDEMO:PLANT.SETPOINT 61.5
pvn_exe 0 '^=PVNDEMO:PLANT\.SETPOINT = 61\.500$' read =PVNDEMO:PLANT.SETPOINT
pvn_exe 0 '^[0-9]{4}-[0-9T:.+-]+ +\*?-?[0-9]+\.[0-9]+$' watch --count 3 --interval 0.5 =PVNDEMO:PLANT.FLOW
pvn_exe 0 '^=PVNDEMO:PLANT accepted \[RESET\]$' exec =PVNDEMO:PLANT '[RESET]'
pvn_exe 0 '^=PVNDEMO:PLANT\.SETPOINT = 50\.000$' read =PVNDEMO:PLANT.SETPOINT
pvn_exe 1 '^pvn: =PVNDEMO:PLANT refused \[NOSUCH\]$' exec =PVNDEMO:PLANT '[NOSUCH]'
kill "$dde_pid" 2>/dev/null || true
wait "$dde_pid" 2>/dev/null || true
graphics none
exit $failed
