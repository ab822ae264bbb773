#!/usr/bin/env bash
# Installs pvn as a user would and uses it from elsewhere: installs the
# build in build/ into a temporary prefix (and once more with DESTDIR),
# compares what was installed with the list of docs/install.md, checks the
# man pages against the programs' --help, hides the build tree's data,
# builds the README's C example against the installed tree with pkg-config
# and with find_package, runs it and the installed tool from another
# directory, and checks the values and an error text. The Python binding
# is installed into a venv by the commands of docs/python.md and tested
# against the installed library. Then builds the Debian package and checks
# its files (the same as installed), that they are stripped (the debug
# information in the -dbgsym package), its dependencies, its pkg-config
# file, its Python package unpacked and run, and the walk of docs/pvnd.md
# with its programs; and builds the example from a parent project that
# adds pvn by add_subdirectory.
# Needs a configured and built build/ (scripts/test.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$(cd "${PVN_BUILD_DIR:-$src/build}" && pwd)
work=$(mktemp -d)
hidden=""
restore() {
  if [ -n "$hidden" ] && [ -d "$hidden" ]; then mv "$hidden" "$build/share/pvn"; fi
  rm -rf "$work" "$src/python/build" "$src"/python/*.egg-info
}
trap restore EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/pvn >/dev/null

# The library directory: Debian's multiarch one, under every prefix.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=lib/$triplet
[ -e "$prefix/$libdir/libpvn.so.1" ] || fail "no $libdir/libpvn.so.1: $(cd "$prefix" && find . -name 'libpvn.so*')"

# Every file installed is in the list of docs/install.md (an entry ending
# in / holds a folder's files), every entry of the list is installed, and
# the same under DESTDIR.
mapfile -t listed < <(awk '/^\| Where \| What \|$/{on=1; next} on && !/^\|/{exit} on' docs/install.md |
  cut -d'|' -f2 | grep -o '`[^`]*`' | tr -d '`' | sed "s|<triplet>|$triplet|")
[ ${#listed[@]} -gt 10 ] || fail "no list of installed files in docs/install.md"
installed_files() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }
for root in "$prefix" "$work/stage/opt/pvn"; do
  for entry in "${listed[@]}"; do
    [ -e "$root/$entry" ] || fail "docs/install.md lists $entry, which is not installed in $root"
  done
  while IFS= read -r f; do
    found=""
    for entry in "${listed[@]}"; do
      if [ "$f" = "$entry" ] || { [[ $entry == */ ]] && [[ $f == "$entry"* ]]; }; then found=1; break; fi
    done
    [ -n "$found" ] || fail "$f is installed but not listed in docs/install.md"
  done < <(installed_files "$root")
done
# The documentation: the README and every page of docs/.
diff <(cd "$prefix/share/doc/pvn" && ls) <( (echo README.md; cd docs && ls ./*.md | sed 's|^\./||') | sort) ||
  fail "share/doc/pvn differs from README.md and docs/*.md"

soname=$(readelf -d "$prefix/$libdir/libpvn.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libpvn.so.1" ] || fail "SONAME is '$soname'"
# The man pages read without faults, and each names every option and
# command that its program's --help lists (a '-' may be written '\-').
mentions() { grep -Eq -- "$2$(printf '%s' "$3" | sed 's/-/\\\\?-/g')" "$1"; }
for page in "$prefix"/share/man/man*/*; do
  if command -v man >/dev/null; then
    if man -l "$page" 2>&1 >/dev/null | grep .; then fail "$page has faults"; fi
  fi
  program=$(basename "$page" | sed 's/\.[0-9]$//')
  [ -x "$prefix/bin/$program" ] || fail "$page is the man page of no installed program"
  help=$("$prefix/bin/$program" --help)
  options=$(echo "$help" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  [ -n "$options" ] || fail "$program --help lists no option"
  for o in $options; do
    mentions "$page" "" "$o" || fail "$page does not mention $o ($program --help)"
  done
  for c in $(echo "$help" | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF {print $1}'); do
    mentions "$page" '^\.B[IR]? "?' "$c" || fail "$page does not describe the command $c ($program --help)"
  done
done
bash -n "$prefix/share/bash-completion/completions/pvn" || fail "the completion script does not parse"
# Debug information aside, nothing installed names the source or build tree.
while IFS= read -r f; do
  look=$f
  if file -b "$f" | grep -q ELF; then
    objcopy --strip-debug "$f" "$work/stripped"
    look=$work/stripped
  fi
  if grep -qa -e "$src" -e "$build" "$look"; then fail "$f names the source or build tree"; fi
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

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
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
# Python writes no compiled files into the trees it imports from.
run_elsewhere() {
  (cd "$work/elsewhere" && PYTHONDONTWRITEBYTECODE=1 env -u PVN_CONFIG -u PVN_NLSPATH -u PVN_LOCALDB -u LD_LIBRARY_PATH -u PVN_LIBRARY \
     -u PYTHONPATH HOME="$work/home" XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config" "$@")
}
check_output pkg-config "$(run_elsewhere "$work/example_pc")"
check_output find_package "$(run_elsewhere "$work/cmake_build/example_cmake")"
run_elsewhere "$prefix/bin/pvn" read DEMO:FT101.F_CV >/dev/null || fail "installed pvn cannot read"
run_elsewhere "$prefix/bin/pvn" error 1750 | grep -q '[A-Za-z]' || fail "installed pvn has no error text"
run_elsewhere "$prefix/bin/pvn" nodes | grep -q '^DEMO .* local ' || fail "installed pvn cannot list its nodes"

# The Python binding installed into a venv, offline, by the commands of
# docs/python.md as written (Debian's python3 first on the path, as on a
# fresh machine), in a folder that holds the source's python/ and the
# build as build/; then its tests against the installed library.
awk '/^```sh$/{on=1; block=""; next} on && /^```$/{on=0; if (block ~ /-m venv/) {printf "%s", block; exit}; next}
     on {block = block $0 "\n"}' docs/python.md > "$work/venv.sh"
grep -q 'pip install' "$work/venv.sh" || fail "no venv recipe in docs/python.md"
mkdir -p "$work/pydoc"
ln -s "$src/python" "$work/pydoc/python"
ln -s "$build" "$work/pydoc/build"
mv "$hidden" "$build/share/pvn"
hidden=""
out=$(cd "$work/pydoc" && env -u PVN_LIBRARY -u PYTHONPATH PATH="/usr/bin:/bin:$PATH" HOME="$work/home" \
        XDG_STATE_HOME="$work/home/state" XDG_CONFIG_HOME="$work/home/config" bash -euo pipefail "$work/venv.sh" 2>&1) ||
  fail "the venv recipe of docs/python.md fails: $out"
echo "$out" | tail -1 | grep -Eq '^-?[0-9.e+-]+$' || fail "the venv recipe of docs/python.md printed no value: $out"
hidden=$work/build-data
mv "$build/share/pvn" "$hidden"
run_elsewhere env PVN_LIBRARY="$prefix/$libdir/libpvn.so.1" PVN_PYTHON_INSTALLED=1 \
  "$work/pydoc/venv/bin/python" -m pytest -q -p no:cacheprovider "$src/python/tests" >/dev/null ||
  fail "the Python binding's tests fail against the installed library"

# The whole installed tree moved elsewhere still works, the Python package
# installed with it finding its library without being told.
mv "$prefix" "$work/moved"
check_output moved "$(run_elsewhere "$work/moved/bin/pvn" read DEMO:FT101.F_CV >/dev/null &&
  run_elsewhere env LD_LIBRARY_PATH="$work/moved/$libdir" "$work/example_pc")"
run_elsewhere env PYTHONPATH="$work/moved/lib/python3/dist-packages" /usr/bin/python3 -c \
  'import pvn, pvn._lib; print(pvn._lib.lib._name); print(pvn.read("DEMO:FT101.F_CV"))' > "$work/moved.out" ||
  fail "the moved tree's Python package does not work: $(cat "$work/moved.out")"
[ "$(sed -n 1p "$work/moved.out")" = "$work/moved/$libdir/libpvn.so.1" ] ||
  fail "the moved tree's Python package loaded $(sed -n 1p "$work/moved.out")"
mv "$work/moved" "$prefix"

mv "$hidden" "$build/share/pvn"
hidden=""

# The Debian package: the files installed above, under /usr; stripped,
# with the debug information in the -dbgsym package; its declared
# dependencies and maintainer scripts.
rm -f "$build"/pvn_*.deb "$build"/pvn-dbgsym_*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/pvn_*.deb)
dbgsym=$(ls "$build"/pvn-dbgsym_*.ddeb)
mkdir -p "$work/deb" "$work/dbgsym"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
diff <(installed_files "$work/deb/usr") <(installed_files "$prefix") ||
  fail "the package's files under /usr differ from those installed (<: package, >: installed)"
while IFS= read -r f; do
  file -b "$f" | grep -q 'ELF' || continue
  file -b "$f" | grep -q ', stripped' || fail "${f#"$work/deb"} is not stripped: $(file -b "$f")"
  if readelf -SW "$f" | grep -q '\.debug_'; then fail "${f#"$work/deb"} has debug sections"; fi
  id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  # (readelf complains of the program interpreter a debug file lacks)
  sections=$(readelf -SW "$debug" 2>/dev/null || true)
  grep -q '\.debug_info' <<<"$sections" ||
    fail "the -dbgsym package has no debug information for ${f#"$work/deb"} (build id '$id')"
done < <(find "$work/deb" -type f)
dpkg-deb -I "$deb" postinst | grep -q 'adduser --system --group .* pvn' ||
  fail "the package's postinst does not make the user pvn"
dpkg-deb -I "$deb" postinst | grep -q 'py3compile -p pvn' || fail "the package's postinst compiles no Python"
dpkg-deb -I "$deb" prerm | grep -q 'py3clean -p pvn' || fail "the package's prerm leaves compiled Python"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" | sh -n || fail "the package's $script does not parse"
done
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libstdc++6 libtomlplusplus3; do
  echo "$depends" | grep -q "$d" || fail "the package does not depend on $d ($depends)"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = "python3" ] || fail "the package does not recommend python3"
# Its unit runs the package's pvnd.
grep -q '^ExecStart=/usr/bin/pvnd ' "$work/deb/usr/lib/systemd/system/pvnd@.service" ||
  fail "the packaged unit does not run /usr/bin/pvnd"
# Its pkg-config file names /usr, whose include and library folders
# pkg-config prints no flags for.
pc=$work/deb/usr/$libdir/pkgconfig/pvn.pc
grep -qx 'prefix=/usr' "$pc" || fail "the package's pvn.pc does not name /usr: $(cat "$pc")"
cflags=$(PKG_CONFIG_PATH="${pc%/*}" pkg-config --cflags pvn | xargs)
[ -z "$cflags" ] || fail "the package's pkg-config --cflags pvn prints '$cflags'"
libs=$(PKG_CONFIG_PATH="${pc%/*}" pkg-config --libs pvn | xargs)
[ "$libs" = "-lpvn" ] || fail "the package's pkg-config --libs pvn prints '$libs'"
# Its Python package, where Debian's python3 looks, loads the package's
# library from where it is: here, the package unpacked, with its tests.
/usr/bin/python3 -c 'import sys; sys.exit("/usr/lib/python3/dist-packages" not in sys.path)' ||
  fail "python3 does not look in /usr/lib/python3/dist-packages"
run_elsewhere env PYTHONPATH="$work/deb/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
  'import pvn._lib; print(pvn._lib.lib._name)' > "$work/deb.out" || fail "the package's Python package does not load"
[ "$(cat "$work/deb.out")" = "$work/deb/usr/$libdir/libpvn.so.1" ] ||
  fail "the package's Python package loaded $(cat "$work/deb.out")"
run_elsewhere env PYTHONPATH="$work/deb/usr/lib/python3/dist-packages" PVN_PYTHON_INSTALLED=1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$src/python/tests" >/dev/null ||
  fail "the Python binding's tests fail against the package"
# The walk of docs/pvnd.md with the package's programs and unit.
bash tests/pvnd/tls_walk.sh docs/pvnd.md "$work/deb/usr/lib/systemd/system/pvnd@.service" "$work/deb/usr/bin" \
  "$work/deb/usr/share/pvn" >/dev/null || fail "the walk of docs/pvnd.md fails with the package"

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
