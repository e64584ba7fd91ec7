#!/usr/bin/env bash
# Times the nalscope analyzer end to end on a large Annex B file: once quiet
# (-v 0: framing and parsing only) and once with the full dump sent to
# /dev/null.  Reports wall time, throughput and peak resident set size as
# measured by /usr/bin/time -v.  See README.md beside this file.
#
# Environment:
#   BUILD_DIR  build tree holding nalscope (default build/perf-bench); built
#              in Release when nalscope is missing there
#   SIZE_MIB   size of the input to build (default 1024)
#   WORK_DIR   where the input is built (default ${TMPDIR:-/tmp}/nalscope-bench)
#   SAMPLE     the stream to repeat (default samples/sample.264); when it is
#              missing, one is made with ffmpeg or x264
#   KEEP=1     keep the input afterwards
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/perf-bench}
size_mib=${SIZE_MIB:-1024}
work=${WORK_DIR:-${TMPDIR:-/tmp}/nalscope-bench}
timer=/usr/bin/time

if [ ! -x "$timer" ]; then
    echo "run_analyzer.sh: $timer is missing (Debian package 'time')" >&2
    exit 1
fi

if [ ! -x "$build/nalscope" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_TESTS=OFF >/dev/null
    cmake --build "$build" --target nalscope -j"$(nproc)" >/dev/null
fi
nalscope=$build/nalscope

mkdir -p "$work"
big=$work/big.264
cleanup() {
    rm -f "$work/block.264" "$work/block.tmp" "$work/time.txt" "$work/stderr.txt"
    [ "${KEEP:-0}" = 1 ] || rm -f "$big" "$work/synth.264"
}
trap cleanup EXIT

# The repeated unit of the input: the committed sample, or a stream made
# with ffmpeg (libx264) or x264 when there is none.
sample=${SAMPLE:-$root/samples/sample.264}
if [ ! -s "$sample" ]; then
    sample=$work/synth.264
    if command -v ffmpeg >/dev/null 2>&1; then
        ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 \
            -frames:v 250 -pix_fmt yuv420p -c:v libx264 -x264-params keyint=50 -f h264 "$sample"
    elif command -v x264 >/dev/null 2>&1; then
        head -c $((640 * 360 * 3 * 100 / 2)) /dev/urandom |
            x264 --quiet --input-res 640x360 --fps 25 --keyint 50 -o "$sample" - 2>/dev/null
    else
        echo "run_analyzer.sh: no samples/sample.264 and neither ffmpeg nor x264 to make one" >&2
        exit 1
    fi
fi

# Concatenated Annex B streams are one valid stream.  Double the sample up
# to 1 MiB, then append that block until the target size is reached.
target=$((size_mib * 1024 * 1024))
cp "$sample" "$work/block.264"
while [ "$(stat -c %s "$work/block.264")" -lt $((1024 * 1024)) ]; do
    cat "$work/block.264" "$work/block.264" >"$work/block.tmp"
    mv "$work/block.tmp" "$work/block.264"
done
block_size=$(stat -c %s "$work/block.264")
count=$(((target + block_size - 1) / block_size))
for _ in $(seq "$count"); do cat "$work/block.264"; done >"$big"
bytes=$(stat -c %s "$big")
cat "$big" >/dev/null  # into the page cache, so both runs read from memory

printf 'input: %s, %d bytes (%d MiB) from %s\n' "$big" "$bytes" $((bytes >> 20)) "$(basename "$sample")"

run() {
    local label=$1
    shift
    local stats=$work/time.txt
    "$timer" -v -o "$stats" "$@" >/dev/null 2>"$work/stderr.txt" || {
        echo "$label: nalscope failed:" >&2
        cat "$work/stderr.txt" >&2
        exit 1
    }
    local wall rss user sys
    wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$stats")
    rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$stats")
    user=$(sed -n 's/^\s*User time (seconds): //p' "$stats")
    sys=$(sed -n 's/^\s*System time (seconds): //p' "$stats")
    awk -v label="$label" -v wall="$wall" -v rss="$rss" -v user="$user" -v sys="$sys" -v bytes="$bytes" '
        BEGIN {
            n = split(wall, t, ":"); s = 0
            for (i = 1; i <= n; i++) s = s * 60 + t[i]
            printf "%-22s wall %8.2f s  user %7.2f s  sys %5.2f s  %8.1f MiB/s  peak RSS %7.1f MiB\n",
                label, s, user, sys, (s > 0 ? bytes / 1048576 / s : 0), rss / 1024
        }'
}

run "nalscope -v 0" "$nalscope" -v 0 "$big"
run "nalscope (dump)" "$nalscope" "$big"
