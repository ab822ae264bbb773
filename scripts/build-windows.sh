#!/usr/bin/env bash
# Cross-builds pvn for Windows with Debian's MinGW-w64: build-windows/i686/
# (the 32-bit DLL that ships) and build-windows/x86_64/ (the same sources,
# for the tests under 64-bit Wine). In each, bin/ holds pvn.dll, the
# transports, the programs, the MinGW runtime and share/pvn (the data).
# PVN_WINDOWS_ARCHES="x86_64" builds only that one. The library's test
# suite is built for the arches in PVN_WINDOWS_TESTS_ARCHES (default both;
# scripts/test-windows.sh, which runs only the 64-bit suite, builds only
# that one), or for none with PVN_WINDOWS_TESTS=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest)
bash "$(dirname "$0")/install-packages.sh" --no-recommends "${packages[@]}"
werror=OFF
[ "${PVN_WERROR:-0}" = "1" ] && werror=ON
for arch in ${PVN_WINDOWS_ARCHES:-i686 x86_64}; do
  dir=build-windows/$arch
  tests=OFF
  case " ${PVN_WINDOWS_TESTS_ARCHES:-i686 x86_64} " in *" $arch "*) tests="${PVN_WINDOWS_TESTS:-ON}" ;; esac
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DPVN_WERROR="$werror" -DPVN_TESTS="$tests" -DPVN_BENCH=OFF
  cmake --build "$dir"
done

# The package of the 32-bit build: the DLLs, their data, the header, the
# export list and both import libraries, in one zip.
version=$(sed -n 's/^project(pvn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -d build-windows/i686/bin ]; then
  stage=build-windows/package/pvn-$version-win32
  rm -rf build-windows/package
  mkdir -p "$stage/bin" "$stage/include" "$stage/lib"
  cp -r build-windows/i686/bin/. "$stage/bin/"
  # Without the test programs and what only they load.
  rm -f "$stage"/bin/*_caller.exe "$stage"/bin/*_test.exe "$stage"/bin/*_tests.exe \
    "$stage"/bin/pvn_header_c.exe "$stage"/bin/pvn_scripted*.dll
  # Shipped without debug information (MinGW's own runtime carries 20 MB).
  i686-w64-mingw32-strip --strip-unneeded "$stage"/bin/*.dll "$stage"/bin/*.exe 2>/dev/null || true
  cp include/pvn.h include/pvn.def "$stage/include/"
  cp build-windows/i686/lib/pvn.lib build-windows/i686/lib/libpvn.dll.a "$stage/lib/"
  cp docs/windows.md "$stage/README-windows.md"
  (cd build-windows/package && cmake -E tar cf "../pvn-$version-win32.zip" --format=zip "pvn-$version-win32")
  echo "package: build-windows/pvn-$version-win32.zip"
fi
