#!/usr/bin/env bash
# Installs the library into a temporary prefix, then builds the example host
# against that prefix the two ways a host's build finds a library, with
# pkg-config and with find_package, and runs each.
#
#   install_test.sh <build-dir> <source-dir> <c-compiler> <cmake-generator> <libdir>
set -euo pipefail
build=$1 src=$2 cc=$3 generator=$4 libdir=$5

work=$(mktemp -d /tmp/tarnvale-install.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
prefix=$work/prefix
lib=$prefix/$libdir

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in "$lib/libtarnvale.so" "$lib/libtarnvale.so.0" "$prefix/include/tarnvale.h" \
         "$lib/pkgconfig/tarnvale.pc" "$lib/cmake/tarnvale/tarnvaleConfig.cmake" \
         "$lib/cmake/tarnvale/tarnvaleConfigVersion.cmake"; do
  [[ -e $f ]] || fail "missing ${f#"$prefix"/}"
done
# The development link names the versioned soname, never a file of its own.
[[ $(readlink "$lib/libtarnvale.so") == libtarnvale.so.0 ]] ||
  fail "libtarnvale.so does not point at libtarnvale.so.0"
# Outputs are read whole before grep -q looks at them: under pipefail, a
# writer cut off by grep's early exit would fail the check at random.
grep -qF 'Library soname: [libtarnvale.so.0]' <<<"$(readelf -d "$lib/libtarnvale.so.0")" ||
  fail "soname is not libtarnvale.so.0"
cmake -DLIB="$lib/libtarnvale.so" -P "$src/tests/ffi/check_exports.cmake"

# Nothing installed may point back into the source or build tree.
if grep -rlF -e "$src" -e "$build" "$lib/pkgconfig" "$lib/cmake"; then
  fail "installed files name the source or build tree"
fi

# A host built against the prefix must load the installed library by its
# soname and get through the whole example, the read-back from its file too.
check_host() {
  local host=$1 how=$2 out
  grep -qF 'Shared library: [libtarnvale.so.0]' <<<"$(readelf -d "$host")" ||
    fail "$how host does not need libtarnvale.so.0"
  grep -qF "libtarnvale.so.0 => $lib/libtarnvale.so.0" <<<"$(ldd "$host")" ||
    fail "$how host does not load the installed library: $(ldd "$host" | grep tarnvale)"
  out=$("$host" "$work/$how.db") || fail "$how host exited with $?"
  grep -q '^flow_run_detail .*"id":"6f1c2b1e-8c3b-4a8e-9d55-0b5a1f6f1c01"' <<<"$out" ||
    fail "$how host did not read its flow run back:"$'\n'"$out"
}

# pkg-config: the host links sqlite3 itself, so it asks for both packages.
export PKG_CONFIG_PATH=$lib/pkgconfig
[[ $(pkg-config --print-requires-private tarnvale | sort | tr '\n' ' ') == "libpq sqlite3 " ]] ||
  fail "Requires.private is not sqlite3 and libpq: $(pkg-config --print-requires-private tarnvale)"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/pkgconfig-host" "$src/examples/example_host.c" \
  $(pkg-config --cflags --libs tarnvale sqlite3)
LD_LIBRARY_PATH=$lib check_host "$work/pkgconfig-host" pkgconfig

# find_package: the imported target's location goes into the host's build
# RPATH, so it runs without LD_LIBRARY_PATH.
unset PKG_CONFIG_PATH
cmake -S "$src/tests/install/host" -B "$work/host-build" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_HOST_SOURCE="$src/examples/example_host.c" >/dev/null
cmake --build "$work/host-build" >/dev/null
check_host "$work/host-build/example_host" find_package

echo "install test: installed layout, pkg-config host and find_package host ok"
