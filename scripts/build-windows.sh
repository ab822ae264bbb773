#!/usr/bin/env bash
# Cross-builds pvn for Windows with Debian's MinGW-w64: build-windows/i686/
# (the 32-bit DLL that ships) and build-windows/x86_64/ (the same sources,
# for the tests under 64-bit Wine). In each, bin/ holds pvn.dll, the
# transports, the programs, the MinGW runtime and share/pvn (the data).
# PVN_WINDOWS_ARCHES="x86_64" builds only that one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
werror=OFF
[ "${PVN_WERROR:-0}" = "1" ] && werror=ON
for arch in ${PVN_WINDOWS_ARCHES:-i686 x86_64}; do
  dir=build-windows/$arch
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DPVN_WERROR="$werror"
  cmake --build "$dir"
done
