#!/usr/bin/env bash
# Installs nalscope into temporary prefixes and builds consumers from them,
# as a user of the installed tree would:
#   1. this build tree's library (static, position-independent): a program
#      and a shared object through find_package(nalscope 0.2 REQUIRED), and
#      the program through `pkg-config --cflags --libs nalscope`;
#   2. a fresh build of the library with BUILD_SHARED_LIBS=ON: the program
#      both ways again, run against the installed shared library.
#
#   run.sh SOURCE_DIR BUILD_DIR CXX GENERATOR [SANITIZERS]
#
# SANITIZERS is the build's NALSCOPE_SANITIZE: a consumer of an instrumented
# library links with the same runtime.
set -euo pipefail

src=$1
build=$2
cxx=$3
generator=$4
sanitize=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Reported the way GoogleTest reports a skip; CTest matches the last line.
skip() {
    printf '%s: Skipped\n%s\n[  SKIPPED ] Install\n' "$0" "$1"
    exit 0
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
command -v pkg-config >/dev/null 2>&1 || skip "pkg-config is not on PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/nalscope-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

flags="-Wall -Wextra -Werror"
[ -z "$sanitize" ] || flags="$flags -fsanitize=$sanitize -fno-sanitize-recover=all"

# The only file of that name under a prefix.
find_one() {
    local hits
    hits=$(find "$1" -name "$2")
    [ -n "$hits" ] && [ "$(printf '%s\n' "$hits" | wc -l)" = 1 ] || fail "expected one $2 under $1, found: ${hits:-none}"
    printf '%s\n' "$hits"
}

check_tree() {
    local prefix=$1
    for f in bin/nalscope bin/main include/nalscope/bs.h include/nalscope/h264_stream.h \
        include/nalscope/h264_sei.h include/nalscope/h264_avcc.h share/man/man1/nalscope.1; do
        [ -f "$prefix/$f" ] || fail "$f is not installed"
    done
    # The internal header stays in the source tree.
    [ -z "$(find "$prefix" -name h264_syntax.h)" ] || fail "an internal header is installed"
    find_one "$prefix" nalscopeConfig.cmake >/dev/null
    find_one "$prefix" nalscopeConfigVersion.cmake >/dev/null
    find_one "$prefix" nalscope.pc >/dev/null
    [ "$("$prefix/bin/nalscope" --version)" = "nalscope 0.2.0" ] || fail "installed nalscope --version"
    if command -v groff >/dev/null 2>&1; then
        local warnings
        warnings=$(groff -man -ww -z "$prefix/share/man/man1/nalscope.1" 2>&1)
        [ -z "$warnings" ] || fail "the man page: $warnings"
    fi
}

# find_package(nalscope 0.2 REQUIRED): the program and the shared object.
consume_with_cmake() {
    local prefix=$1 dir=$2
    cmake -S "$here/consumer" -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=None \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    grep -q "^nalscope_DIR:PATH=$prefix/" "$dir/CMakeCache.txt" || fail "find_package found a nalscope outside $prefix"
    cmake --build "$dir" -j "$jobs"
    "$dir/consumer"
}

# pkg-config --cflags --libs nalscope: the program, run with `run_env`.
consume_with_pkg_config() {
    local prefix=$1 out=$2
    shift 2
    local pcdir cflags_libs
    pcdir=$(dirname "$(find_one "$prefix" nalscope.pc)")
    cflags_libs=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs 'nalscope >= 0.2')
    echo "pkg-config --cflags --libs nalscope: $cflags_libs"
    # shellcheck disable=SC2086 # flags are words
    "$cxx" -std=c++17 $flags "$here/consumer/consumer.cpp" $cflags_libs -o "$out"
    "$@" "$out"
}

echo "== static library of $build"
cmake --install "$build" --prefix "$work/static" >/dev/null
check_tree "$work/static"
find_one "$work/static" libh264syntax.a >/dev/null
[ -z "$(find "$work/static" -name 'libh264syntax.so*')" ] || fail "a shared library in a static build"
consume_with_cmake "$work/static" "$work/static-cmake"
consume_with_pkg_config "$work/static" "$work/static-pc" env

echo "== shared library, BUILD_SHARED_LIBS=ON"
# Build type None: no optimisation to wait for, this build is about packaging.
cmake -S "$src" -B "$work/shared-build" -G "$generator" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_SHARED_LIBS=ON -DNALSCOPE_TESTS=OFF \
    -DNALSCOPE_SANITIZE="$sanitize" >/dev/null
cmake --build "$work/shared-build" -j "$jobs" >/dev/null
cmake --install "$work/shared-build" --prefix "$work/shared" >/dev/null
check_tree "$work/shared"
lib=$(find_one "$work/shared" libh264syntax.so)
[ -z "$(find "$work/shared" -name libh264syntax.a)" ] || fail "a static library in a shared build"
consume_with_cmake "$work/shared" "$work/shared-cmake"
consume_with_pkg_config "$work/shared" "$work/shared-pc" env LD_LIBRARY_PATH="$(dirname "$lib")"
echo "== done"
