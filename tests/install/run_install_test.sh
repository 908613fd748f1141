#!/bin/sh
# Installs the build tree into a temporary prefix and uses the result as an
# application would: a C program built with the flags pkg-config gives for
# plix (against the shared library, and with --static against the static
# one), and a CMake project using find_package(plix) and plix::plix. These
# programs, and the installed plix program, must run from the prefix.
#
# usage: run_install_test.sh BUILD_DIR SOURCE_DIR CMAKE CC [FLAGS...]
#   FLAGS are added to every compile and link (the sanitizer flags of a
#   sanitizer build, whose libraries need their runtime).
set -eu

build_dir=$1 source_dir=$2 cmake=$3 cc=$4
shift 4
extra_flags="$*"

work=$(mktemp -d "${TMPDIR:-/tmp}/plix-install.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix
consumer_src=$source_dir/tests/c_api/consumer.c

fail() {
  echo "install test: $*" >&2
  exit 1
}

echo "== cmake --install into $prefix"
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

pc_file=$(find "$prefix" -name plix.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc_file" ] || fail "no plix.pc installed"
libdir=$(dirname "$(dirname "$pc_file")")
for f in "$prefix/include/plix/plix.h" "$prefix/include/plix/multi.h" \
         "$prefix/include/plix/mprintf.h" "$libdir/libplix.so" \
         "$libdir/libplix.a" "$libdir/cmake/plix/plixConfig.cmake" \
         "$prefix/share/bash-completion/completions/plix" \
         "$prefix/share/zsh/site-functions/_plix" \
         "$prefix/share/man/man1/plix.1" "$prefix/share/man/man3/plix_options.3" \
         "$prefix/share/man/man3/plix_easy.3" "$prefix/share/man/man3/plix_multi.3"; do
  [ -e "$f" ] || fail "not installed: $f"
done

echo "== pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The prefix may be written relative to the .pc file's own directory.
pc_prefix=$(pkg-config --variable=prefix plix)
[ -d "$pc_prefix" ] && [ "$(cd "$pc_prefix" && pwd -P)" = "$(cd "$prefix" && pwd -P)" ] ||
  fail "plix.pc names prefix '$pc_prefix', not the install prefix '$prefix'"
[ "$(pkg-config --modversion plix)" = 7.19.6 ] ||
  fail "plix.pc version is $(pkg-config --modversion plix)"
pc_flags=$(pkg-config --cflags --libs plix)
echo "pkg-config --cflags --libs plix: $pc_flags"
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $extra_flags \
  -o "$work/consumer_pc" "$consumer_src" $pc_flags ||
  fail "building with the pkg-config flags failed"
LD_LIBRARY_PATH=$libdir "$work/consumer_pc" || fail "pkg-config build failed its checks"

echo "== pkg-config --static, with the static library only"
# A copy of the prefix without the shared library: the program must link
# with what `pkg-config --static` adds (TLS and the C++ runtime).
cp -R "$prefix" "$work/static-prefix"
rm -f "$work/static-prefix/${libdir#"$prefix"/}"/libplix.so*
static_flags=$(PKG_CONFIG_PATH="$work/static-prefix/${libdir#"$prefix"/}/pkgconfig" \
  pkg-config --static --cflags --libs plix)
echo "pkg-config --static --cflags --libs plix: $static_flags"
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $extra_flags \
  -o "$work/consumer_static" "$consumer_src" $static_flags ||
  fail "building with the pkg-config --static flags failed"
"$work/consumer_static" || fail "static pkg-config build failed its checks"

echo "== find_package(plix)"
"$cmake" -S "$source_dir/tests/install/consumer" -B "$work/cmake-build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" \
  -DPLIX_CONSUMER_SOURCE="$consumer_src" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "configuring the find_package project failed"; }
"$cmake" --build "$work/cmake-build" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "building the find_package project failed"; }
# CMake links the imported library by its full path and gives the program
# a run path to it, so no LD_LIBRARY_PATH is needed.
"$work/cmake-build/consumer" ||
  fail "find_package build failed its checks"

echo "== find_package(plix), C only, plix::plix_static"
# The static target brings the TLS libraries and the C++ runtime that a C
# program's link line lacks.
"$cmake" -S "$source_dir/tests/install/consumer" -B "$work/cmake-static" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" \
  -DPLIX_CONSUMER_TARGET=plix::plix_static \
  -DPLIX_CONSUMER_SOURCE="$consumer_src" >"$work/cmake-static.log" 2>&1 ||
  { cat "$work/cmake-static.log" >&2; fail "configuring the static find_package project failed"; }
"$cmake" --build "$work/cmake-static" >"$work/build-static.log" 2>&1 ||
  { cat "$work/build-static.log" >&2; fail "building the static find_package project failed"; }
if ldd "$work/cmake-static/consumer" | grep -q libplix; then
  fail "the plix::plix_static program uses the shared library"
fi
"$work/cmake-static/consumer" || fail "static find_package build failed its checks"

echo "== installed plix program"
# No LD_LIBRARY_PATH: the installed program runs on its own.
version=$("$prefix/bin/plix" --version) || fail "plix --version failed"
case $version in
  "plix 7.19.6 "*) ;;
  *) fail "plix --version printed: $version" ;;
esac

echo "install test passed"
