#!/usr/bin/env bash
# Where one run of nalscope spends its time: the functions with the largest
# self share, by perf's CPU-clock samples (kernel included: the file reads
# and page faults show up as such) or by callgrind's instruction counts
# (user space only, the same from run to run on a noisy machine).  See
# README.md beside this file.
#
#   bench/profile.sh perf      -v 0 bench/data/big.264
#   bench/profile.sh callgrind --json bench/data/tiny-20m.264
#
# The arguments after the profiler's name are nalscope's; its output goes to
# /dev/null.  Environment:
#   BUILD_DIR  build tree (default build/profile): Release with -g, so that
#              the code is the Release code and the report can name lines
#   NALSCOPE   a nalscope binary to profile instead (no build)
#   TOP        functions listed (default 25)
#   OUT        where the profile data goes (default: a temporary folder,
#              deleted afterwards; set it to keep the data for perf report,
#              perf annotate, callgrind_annotate or kcachegrind)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/profile}
top=${TOP:-25}

[ $# -ge 2 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
profiler=$1
shift

if [ -n "${NALSCOPE:-}" ]; then
    nalscope=$NALSCOPE
else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_TESTS=OFF \
        -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" >/dev/null
    cmake --build "$build" --target nalscope -j"$(nproc)" >/dev/null
    nalscope=$build/nalscope
fi

if [ -n "${OUT:-}" ]; then
    out=$OUT
    mkdir -p "$out"
else
    out=$(mktemp -d "${TMPDIR:-/tmp}/nalscope-profile.XXXXXX")
    trap 'rm -rf "$out"' EXIT
fi

case $profiler in
perf)
    command -v perf >/dev/null 2>&1 || { echo "profile.sh: perf is missing (Debian package linux-perf)" >&2; exit 1; }
    # CPU-clock samples: hardware counters are often not there in a VM.
    perf record -q -e cpu-clock -F 2999 -g -o "$out/perf.data" -- "$nalscope" "$@" >/dev/null
    perf report -i "$out/perf.data" --stdio --no-children --sort symbol --percent-limit 0.3 -g none 2>/dev/null |
        grep -v "^#" | grep -v "^$" | sed "s/ *- *- *$//" | head -n "$top"
    ;;
callgrind)
    command -v valgrind >/dev/null 2>&1 || { echo "profile.sh: valgrind is missing" >&2; exit 1; }
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" -- "$nalscope" "$@" >/dev/null 2>"$out/valgrind.log" ||
        { cat "$out/valgrind.log" >&2; exit 1; }
    # Self instruction counts per function, inlined code counted where it
    # was inlined: callgrind_annotate lists a function once per source file
    # its code came from (its own, bs.h, ...) and per clone; they are added
    # up by name here.
    callgrind_annotate --auto=no --inclusive=no "$out/callgrind.out" 2>/dev/null | awk '
        /PROGRAM TOTALS/ { total = $1; gsub(",", "", total); sum["(all instructions)"] = total; next }
        /^ *[0-9,]+ \(/ {
            n = $1; gsub(",", "", n)
            name = $0
            sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", name)
            sub(/^[^:]*:/, "", name)                    # the source file
            gsub(/\(anonymous namespace\)::/, "", name)
            gsub(/ \[clone [^]]*\]/, "", name)
            sub(/ \[[^]]*\]$/, "", name)                # the binary
            sub(/\(.*/, "", name)                       # the parameters
            sub(/^[A-Za-z_][A-Za-z_0-9]*\*? /, "", name)  # the return type of a template
            sum[name] += n
        }
        END { for (f in sum) printf "%14.0f %6.2f%%  %s\n", sum[f], 100 * sum[f] / total, f }' |
        sort -k1,1 -rn | head -n $((top + 1))
    ;;
*)
    echo "profile.sh: the profiler is perf or callgrind, not $profiler" >&2
    exit 2
    ;;
esac
[ -z "${OUT:-}" ] || echo "profile data in $out" >&2
