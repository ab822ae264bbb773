#!/usr/bin/env bash
# Installs pvn as a user would and uses it from elsewhere: installs the
# build in build/ into a temporary prefix (and once more with DESTDIR), hides
# the build tree's data, builds the README's C example against the installed
# tree with pkg-config and with find_package, runs it and the installed tool
# from another directory, and checks the values and an error text. Then
# builds the Debian package and checks its files and dependencies, and
# builds the example from a parent project that adds pvn by add_subdirectory.
# The Python binding is installed into a venv and tested against the
# installed library.
# Needs a configured and built build/ (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${PVN_BUILD_DIR:-$src/build}
work=$(mktemp -d)
hidden=""
restore() {
  if [ -n "$hidden" ] && [ -d "$hidden" ]; then mv "$hidden" "$build/share/pvn"; fi
  rm -rf "$work"
}
trap restore EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/pvn >/dev/null
for f in bin/pvn include/pvn.h include/pvn.def share/pvn/demo.pdb share/pvn/nls/PVNERROR.DLL \
         lib/pkgconfig/pvn.pc lib/cmake/pvn/pvnConfig.cmake share/man/man1/pvn.1 \
         share/bash-completion/completions/pvn share/doc/pvn/cli.md bin/pvnd share/doc/pvn/pvnd.md \
         lib/systemd/system/pvnd@.service; do
  [ -e "$prefix/$f" ] || fail "missing $f"
  [ -e "$work/stage/opt/pvn/$f" ] || fail "missing $f under DESTDIR"
done
soname=$(readelf -d "$prefix/lib/libpvn.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libpvn.so.1" ] || fail "SONAME is '$soname'"
if command -v man >/dev/null; then
  if man -l "$prefix/share/man/man1/pvn.1" 2>&1 >/dev/null | grep .; then fail "the man page has faults"; fi
fi
bash -n "$prefix/share/bash-completion/completions/pvn" || fail "the completion script does not parse"
# Debug information aside, nothing installed names the source or build tree.
while IFS= read -r f; do
  look=$f
  if file -b "$f" | grep -q ELF; then
    objcopy --strip-debug "$f" "$work/stripped"
    look=$work/stripped
  fi
  if grep -qa -- "$src" "$look"; then fail "$f names the source tree"; fi
done < <(find "$prefix" -type f)

# Nothing of the build tree's data may serve the installed library.
hidden=$work/build-data
mv "$build/share/pvn" "$hidden"

# The README's C example, as a whole program.
awk '/^```c$/{on=1; next} /^```$/{if(on){exit}} on' README.md > "$work/body.c"
[ -s "$work/body.c" ] || fail "no C example in README.md"
{
  echo '#include <stdio.h>'
  echo '#include <pvn.h>'
  echo 'int main(void) {'
  cat "$work/body.c"
  echo '  char text[200] = "";'
  echo '  pvn_get_fls(1750, text, sizeof text);'
  echo '  printf("%s %s\n", PVN_VERSION_STRING, text);'
  echo '  return 0;'
  echo '}'
} > "$work/example.c"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion pvn)" = "$(sed -n 's/^#define PVN_VERSION_STRING "\(.*\)"$/\1/p' include/pvn.h)" ] ||
  fail "pkg-config version differs from pvn.h"
# shellcheck disable=SC2046
cc -Wall -Wextra -o "$work/example_pc" "$work/example.c" $(pkg-config --cflags --libs pvn) \
  -Wl,-rpath,"$(pkg-config --variable=libdir pvn)"

mkdir -p "$work/cmake_project"
cat > "$work/cmake_project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(example C)
find_package(pvn 1 CONFIG REQUIRED)
add_executable(example_cmake example.c)
target_link_libraries(example_cmake PRIVATE pvn::pvn)
CMAKE
cp "$work/example.c" "$work/cmake_project/"
cmake -S "$work/cmake_project" -B "$work/cmake_build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_build" >/dev/null

# Run from elsewhere, with a fresh state directory and no configuration.
mkdir -p "$work/elsewhere" "$work/home"
check_output() {
  local name=$1 out=$2
  # a number (the flow), then the version and the text of status 1750
  echo "$out" | sed -n 1p | grep -Eq '^-?[0-9.e+-]+$' || fail "$name printed no value: '$out'"
  echo "$out" | sed -n 2p | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+ .*[A-Za-z]' || fail "$name printed no error text: '$out'"
}
run_elsewhere() {
  (cd "$work/elsewhere" && env -u PVN_CONFIG -u PVN_NLSPATH -u PVN_LOCALDB -u LD_LIBRARY_PATH \
     HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config" "$@")
}
check_output pkg-config "$(run_elsewhere "$work/example_pc")"
check_output find_package "$(run_elsewhere "$work/cmake_build/example_cmake")"
run_elsewhere "$prefix/bin/pvn" read DEMO:FT101.F_CV >/dev/null || fail "installed pvn cannot read"
run_elsewhere "$prefix/bin/pvn" error 1750 | grep -q '[A-Za-z]' || fail "installed pvn has no error text"
run_elsewhere "$prefix/bin/pvn" nodes | grep -q '^DEMO .* local ' || fail "installed pvn cannot list its nodes"

# The Python binding installed into a venv, offline, serving from the
# installed library: its tests against the installed package.
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-build-isolation --no-index "$src/python" >/dev/null
rm -rf "$src/python/build" "$src"/python/*.egg-info
run_elsewhere env PVN_LIBRARY="$prefix/lib/libpvn.so.1" PVN_PYTHON_INSTALLED=1 \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$src/python/tests" >/dev/null ||
  fail "the Python binding's tests fail against the installed library"

# The whole installed tree moved elsewhere still works.
mv "$prefix" "$work/moved"
check_output moved "$(run_elsewhere "$work/moved/bin/pvn" read DEMO:FT101.F_CV >/dev/null &&
  run_elsewhere env LD_LIBRARY_PATH="$work/moved/lib" "$work/example_pc")"
mv "$work/moved" "$prefix"

mv "$hidden" "$build/share/pvn"
hidden=""

# The Debian package: its files and its declared dependencies.
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/pvn_*.deb | head -1)
files=$(dpkg-deb -c "$deb")
for f in ./usr/lib/libpvn.so.1 ./usr/include/pvn.h ./usr/bin/pvn ./usr/share/pvn/demo.pdb \
         ./usr/share/pvn/nls/PVNERROR.DLL ./usr/lib/pvn/libpvn_localdb.so ./usr/lib/pkgconfig/pvn.pc \
         ./usr/share/man/man1/pvn.1 ./usr/bin/pvnd ./usr/lib/systemd/system/pvnd@.service; do
  echo "$files" | grep -q " $f" || fail "the package lacks $f"
done
# The unit runs the package's pvnd as the user pvn, which the package's
# configure step makes.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/pvnd@.service |
  grep -q '^ExecStart=/usr/bin/pvnd ' || fail "the packaged unit does not run /usr/bin/pvnd"
dpkg-deb -I "$deb" postinst | grep -q 'adduser --system --group .* pvn' ||
  fail "the package's postinst does not make the user pvn"
dpkg-deb -I "$deb" postinst | sh -n || fail "the package's postinst does not parse"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libstdc++6 libtomlplusplus3; do
  echo "$depends" | grep -q "$d" || fail "the package does not depend on $d ($depends)"
done

# A parent project that adds pvn's source tree by add_subdirectory.
if [ "${PVN_SKIP_SUBDIRECTORY:-0}" != "1" ]; then
  mkdir -p "$work/parent"
  ln -s "$src" "$work/parent/pvn"
  cp "$work/example.c" "$work/parent/"
  cat > "$work/parent/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(parent C CXX)
add_subdirectory(pvn)
add_executable(example_parent example.c)
target_link_libraries(example_parent PRIVATE pvn::pvn)
CMAKE
  cmake -S "$work/parent" -B "$work/parent_build" -G Ninja >/dev/null
  cmake --build "$work/parent_build" --target example_parent >/dev/null
  check_output add_subdirectory "$(run_elsewhere "$work/parent_build/example_parent")"
fi
echo "install test: passed"
