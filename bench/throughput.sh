#!/usr/bin/env bash
# The analyzer's throughput side by side with its reference points: a plain
# memchr start-code scan, cat, FFmpeg's demuxer and its trace_headers
# bitstream filter.  Makes its inputs with FFmpeg's libx264 (deterministic:
# fixed source, settings and thread count), then times every command in
# rounds, the commands alternated and each round starting one command later,
# and prints medians, MB/s, units/s, peak RSS and the ratios the analyzer's
# speed goals are stated in.  Times and peak RSS are what wait4() reports
# for the command (run_timed.c: the rusage /usr/bin/time prints, to the
# microsecond).  See README.md beside this file.
#
#   bench/throughput.sh            # or: make bench-throughput
#
# Environment:
#   BUILD_DIR    build tree for nalscope (default build/throughput), built in
#                Release (NALSCOPE_TESTS=OFF) and brought up to date each run
#   NALSCOPE     a nalscope binary to time instead (no build), e.g. one built
#                from another commit, to compare two builds on the same inputs
#   DATA_DIR     where the inputs, helpers and results go (default
#                bench/data, not committed); inputs are kept and reused
#   RUNS         rounds (default 5)
#   BIG_FRAMES   pictures of the 1080p stream (default 1150, about 1.1 GB)
#   TINY_FRAMES  pictures of the 160x96 stream (default 272000, about 210 MB)
#   SKIP_4G=1    skip the peak-RSS comparison of a 40 MiB and a 4 GiB input
#   SKIP_FFMPEG=1  skip the FFmpeg commands
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/throughput}
data=${DATA_DIR:-$root/bench/data}
runs=${RUNS:-5}
big_frames=${BIG_FRAMES:-1150}
tiny_frames=${TINY_FRAMES:-272000}

die() {
    echo "throughput.sh: $*" >&2
    exit 1
}
command -v ffmpeg >/dev/null 2>&1 || die "ffmpeg is needed to make the inputs"
command -v cc >/dev/null 2>&1 || die "a C compiler (cc) is needed for the reference programs"

mkdir -p "$data"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/nalscope-throughput.XXXXXX")
cleanup() {
    rm -rf "$tmp"
    rm -f "$data/big-4g.264"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------
# The programs

if [ -n "${NALSCOPE:-}" ]; then
    nalscope=$NALSCOPE
    [ -x "$nalscope" ] || die "NALSCOPE=$nalscope is not an executable"
else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNALSCOPE_TESTS=OFF >/dev/null
    cmake --build "$build" --target nalscope -j"$(nproc)" >/dev/null
    nalscope=$build/nalscope
fi
counter=$data/count_start_codes
printf_lines=$data/printf_lines
timer=$data/run_timed
cc -std=c99 -O2 -o "$counter" "$root/bench/count_start_codes.c"
cc -std=c99 -O2 -o "$printf_lines" "$root/bench/printf_lines.c"
cc -std=c99 -O2 -o "$timer" "$root/bench/run_timed.c"

# ---------------------------------------------------------------------------
# The inputs, made once and kept; a stream is made again when the command
# that made it changes (its .cmd file holds the command).
#
# Every input is written in 32 MiB writes (dd bs=32M): the page cache keeps
# a file in pieces of the size it was written in, and here a file written in
# small pieces (head -c, cat) reads back at about half the speed of the same
# bytes written in large ones.

big=$data/big.264
tiny=$data/tiny.264
ffmpeg_make=(ffmpeg -nostdin -hide_banner -loglevel error -y)
# Few large units: 1080p with noise at a fixed quantizer, about 1 MB a
# picture (250 Mbit/s at 25 pictures/s), one slice a picture, delimiters.
big_cmd=("${ffmpeg_make[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -vf noise=alls=16:allf=t+u
    -frames:v "$big_frames" -pix_fmt yuv420p -c:v libx264 -preset superfast
    -x264-params threads=12:keyint=50:qp=14:aud=1 -f h264)
# Tiny units: 160x96 (10x6 macroblocks), 10 slices of 6 macroblocks a
# picture and a delimiter, about 70 bytes a unit.  x264 caps slices= at the
# number of macroblock rows (6 here); slice-max-mbs=6 makes the 10.
tiny_cmd=("${ffmpeg_make[@]}" -f lavfi -i testsrc2=size=160x96:rate=25
    -frames:v "$tiny_frames" -pix_fmt yuv420p -c:v libx264
    -x264-params threads=8:slices=10:slice-max-mbs=6:aud=1 -f h264)

make_stream() {
    local out=$1
    shift
    local stamp
    stamp="$* $(ffmpeg -hide_banner -version | head -1)"
    if [ -s "$out" ] && [ -f "$out.cmd" ] && [ "$(cat "$out.cmd")" = "$stamp" ]; then return; fi
    echo "making $(basename "$out") ..." >&2
    rm -f "$out" "$out.cmd"
    "$@" "$out.tmp"
    dd if="$out.tmp" of="$out" bs=32M status=none
    rm -f "$out.tmp"
    printf '%s' "$stamp" >"$out.cmd"
}
make_stream "$big" "${big_cmd[@]}"
make_stream "$tiny" "${tiny_cmd[@]}"

# A head of a stream, cut before the first access unit delimiter at or
# after the given size, so that it holds whole access units.
make_head() {
    local src=$1 size=$2 out=$3
    local at
    at=$("$counter" -a "$size" "$src")
    if [ -s "$out" ] && [ "$(stat -c %s "$out")" = "$at" ] && [ "$out" -nt "$src" ]; then return; fi
    dd if="$src" of="$out" bs=32M iflag=count_bytes count="$at" status=none
}
mib=$((1024 * 1024))
big_100m=$data/big-100m.264
big_40m=$data/big-40m.264
tiny_20m=$data/tiny-20m.264
make_head "$big" $((100 * mib)) "$big_100m"
make_head "$big" $((40 * mib)) "$big_40m"
make_head "$tiny" $((20 * mib)) "$tiny_20m"

size_of() { stat -c %s "$1"; }
[ "$(size_of "$big")" -ge $((1024 * mib)) ] || echo "note: big.264 is below 1 GiB (BIG_FRAMES=$big_frames)" >&2

# Into the page cache: every command reads from memory.
cat "$big" "$tiny" "$big_100m" "$tiny_20m" >/dev/null

# Units per input, as the analyzer counts them, and the size of the dump
# text that printf_lines reproduces.
# The summary's first line: "input: N bytes, U units in ...".
# awk reads to the end: the report of a long stream is more than a pipe
# holds, and the analyzer fails a write to a closed pipe.
units_of() { "$nalscope" --summary "$1" | awk '!done && $1 == "input:" { for (i = 2; i < NF; i++) if ($(i + 1) == "units") { print $i; done = 1; break } }'; }
declare -A units bytes
for f in big tiny big_100m tiny_20m; do
    units[$f]=$(units_of "${!f}")
    bytes[$f]=$(size_of "${!f}")
done
read -r dump_lines dump_bytes < <("$nalscope" "$tiny" | wc -lc)

# ---------------------------------------------------------------------------
# The commands.  Each has a name, an input (a key of units/bytes) and a
# command line; its standard output goes to /dev/null, its standard error to
# a file checked afterwards (but for trace_headers, whose trace is on
# standard error).

jobs=(
    big:memchr big:memchr_32m big:cat big:v0 big:dump big:summary big:json
    big_100m:memchr big_100m:v0
    tiny:memchr tiny:cat tiny:v0 tiny:dump tiny:summary tiny:json tiny:printf
    tiny_20m:v0 tiny_20m:dump tiny_20m:json
)
[ "${SKIP_FFMPEG:-0}" = 1 ] || jobs+=(big:ffmpeg_copy tiny:ffmpeg_copy tiny_20m:trace_headers)

# Sets cmd (the command line) and err (where its standard error goes).
command_of() {
    local input=${1%%:*} what=${1#*:}
    local f=${!input}
    err=$tmp/stderr
    case $what in
    memchr) cmd=("$counter" "$f") ;;
    memchr_32m) cmd=("$counter" -b 32768 "$f") ;;  # in the analyzer's block size
    cat) cmd=(cat "$f") ;;
    v0) cmd=("$nalscope" -v 0 "$f") ;;
    dump) cmd=("$nalscope" "$f") ;;
    summary) cmd=("$nalscope" --summary "$f") ;;
    json) cmd=("$nalscope" --json "$f") ;;
    printf) cmd=("$printf_lines" "$dump_lines" "$dump_bytes") ;;
    ffmpeg_copy) cmd=(ffmpeg -nostdin -hide_banner -nostats -loglevel error -f h264 -i "$f" -c copy -f null -) ;;
    trace_headers)
        cmd=(ffmpeg -nostdin -hide_banner -nostats -f h264 -i "$f" -c:v copy -bsf:v trace_headers -f null -)
        err=/dev/null
        ;;
    esac
}

results=$data/results-$(date +%Y%m%d-%H%M%S).txt
: >"$results"

# One timed run; the results file gets "job round wall user sys rss".
run_job() {
    local job=$1 round=$2
    command_of "$job"
    if ! "$timer" "$tmp/time" "${cmd[@]}" >/dev/null 2>"$err"; then
        echo "throughput.sh: $job failed: ${cmd[*]}" >&2
        [ "$err" = /dev/null ] || cat "$err" >&2
        exit 1
    fi
    if [ "$err" != /dev/null ] && [ -s "$err" ]; then
        echo "throughput.sh: $job wrote to standard error:" >&2
        head -5 "$err" >&2
    fi
    echo "$job $round $(cat "$tmp/time")" >>"$results"
}

if [ -n "${NALSCOPE:-}" ]; then what_ran=$nalscope; else what_ran="the tree at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"; fi
echo "nalscope $("$nalscope" --version | awk '{print $2}') ($what_ran), $(nproc) cores, $runs rounds of ${#jobs[@]} commands" >&2
for ((r = 0; r < runs; r++)); do
    n=${#jobs[@]}
    for ((k = 0; k < n; k++)); do
        run_job "${jobs[$(((k + r) % n))]}" $((r + 1))
    done
    echo "round $((r + 1)) of $runs done" >&2
done

# ---------------------------------------------------------------------------
# Peak RSS on a 40 MiB and a 4 GiB input: the big stream four times over
# (concatenated streams are one valid stream), deleted at the end.

rss_results=$tmp/rss
: >"$rss_results"
if [ "${SKIP_4G:-0}" != 1 ]; then
    big_4g=$data/big-4g.264
    cat "$big" "$big" "$big" "$big" | dd of="$big_4g" bs=32M iflag=fullblock status=none
    for what in v0 dump summary json; do
        for input in big_40m big_4g; do
            command_of "$input:$what"
            "$timer" "$tmp/time" "${cmd[@]}" >/dev/null 2>"$err" || die "$input:$what failed"
            echo "$what $input $(awk '{ print $4 }' "$tmp/time") $(size_of "${!input}")" >>"$rss_results"
        done
    done
    rm -f "$big_4g"
fi

# ---------------------------------------------------------------------------
# The report.

{
    for f in big tiny big_100m tiny_20m; do echo "input $f ${bytes[$f]} ${units[$f]}"; done
    echo "dump_text $dump_lines $dump_bytes"
    while read -r what input rss size; do echo "rss $what $input $rss $size"; done <"$rss_results"
    cat "$results"
} | awk -v runs="$runs" '
function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function minmax(list,    n, v, i) {
    n = split(list, v, " "); lo = v[1]; hi = v[1]
    for (i = 2; i <= n; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
}
function add(arr, key, x) { arr[key] = (key in arr) ? arr[key] " " x : x }
# The ratio a / b of two jobs, paired by round: the median of the rounds
# and their range.
function ratio(a, b,    r, k, q) {
    q = ""
    for (r = 1; r <= runs; r++) if ((a, r) in wall && (b, r) in wall) q = q (q == "" ? "" : " ") wall[a, r] / wall[b, r]
    if (q == "") return "n/a"
    minmax(q)
    return sprintf("%6.2f   (rounds %.2f to %.2f)", median(q), lo, hi)
}
$1 == "input" { size[$2] = $3; nunits[$2] = $4; next }
$1 == "dump_text" { lines = $2; text = $3; next }
$1 == "rss" { rss[$2, $3] = $4; rss_size[$3] = $5; nrss++; next }
{
    job = $1; w = $3
    wall[job, $2] = w; cpu[job, $2] = $4 + $5
    add(walls, job, w); add(users, job, $4); add(syss, job, $5); add(cpus, job, $4 + $5)
    if (!(job in peak) || $6 > peak[job]) peak[job] = $6
    if (!(job in seen)) { seen[job] = 1; order[++njobs] = job }
}
END {
    names["big"] = sprintf("1080p, %.0f MiB", size["big"] / 1048576)
    names["big_100m"] = sprintf("1080p head, %.0f MiB", size["big_100m"] / 1048576)
    names["tiny"] = sprintf("160x96, %.0f MiB", size["tiny"] / 1048576)
    names["tiny_20m"] = sprintf("160x96 head, %.0f MiB", size["tiny_20m"] / 1048576)
    split("big big_100m tiny tiny_20m", inputs, " ")
    for (k = 1; k <= 4; k++) if ((f = inputs[k]) in size) printf "%-22s %13.0f bytes %10.0f units (%.0f bytes a unit)\n", names[f], size[f], nunits[f], size[f] / nunits[f]
    printf "dump text of the 160x96 stream: %.0f lines, %.0f bytes\n\n", lines, text
    printf "%-34s %-22s %9s %17s %9s %9s %10s %7s %7s\n", "command", "input", "median s", "min to max", "MB/s", "Munits/s", "peak RSS", "user s", "sys s"
    for (i = 1; i <= njobs; i++) {
        job = order[i]; split(job, jw, ":"); input = jw[1]; what = jw[2]
        m = median(walls[job]); minmax(walls[job])
        # units/s of the programs that frame or parse the units
        ups = what == "printf" || what == "cat" ? "-" : sprintf("%.2f", nunits[input] / 1e6 / m)
        printf "%-34s %-22s %9.3f %8.3f to %6.3f %9.0f %9s %6.1f MiB %7.2f %7.2f\n", label[what] ? label[what] : what, names[input], m, lo, hi,
            size[input] / 1e6 / m, ups, peak[job] / 1024, median(users[job]), median(syss[job])
        med[job] = m
    }
    print ""
    print "goals (ratios of times, paired by round: median and range over the rounds)"
    printf "  -v 0 / memchr, 1080p:              %s   goal <= 1.3\n", ratio("big:v0", "big:memchr")
    printf "  --summary / memchr, 1080p:         %s   goal <= 1.4\n", ratio("big:summary", "big:memchr")
    printf "  memchr in 32 MiB reads / memchr:   %s   (the cost of the block size alone)\n", ratio("big:memchr_32m", "big:memchr")
    printf "  -v 0 on 160x96:                    %6.2f M units/s   goal >= 10\n", nunits["tiny"] / 1e6 / med["tiny:v0"]
    if ("tiny:ffmpeg_copy" in med)
        printf "  ffmpeg -c copy / -v 0, 160x96:     %s   goal about 2.4\n", ratio("tiny:ffmpeg_copy", "tiny:v0")
    if ("tiny_20m:trace_headers" in med)
        printf "  trace_headers / dump, 160x96 head: %s   goal >= 30\n", ratio("tiny_20m:trace_headers", "tiny_20m:dump")
    printf "  printf of the text / dump, 160x96: %s   goal about 2\n", ratio("tiny:printf", "tiny:dump")
    printf "  --json / dump, 160x96:             %s   goal <= 1\n", ratio("tiny:json", "tiny:dump")
    printf "  --json / dump, 160x96 head:        %s   goal <= 1\n", ratio("tiny_20m:json", "tiny_20m:dump")
    worst = 0
    for (i = 1; i <= njobs; i++) { job = order[i]; split(job, jw, ":"); if (jw[2] ~ /^(v0|dump|summary|json)$/ && peak[job] > worst) { worst = peak[job]; wj = job } }
    printf "  peak RSS of nalscope, any run:     %6.1f MiB (%s)   goal <= 40\n", worst / 1024, wj
    # Per byte, the head pays the fixed costs (start-up, the first touch of
    # the block buffer) over a tenth of the bytes; the CPU time (user + system)
    # leaves out the waits for a core on a busy machine.
    printf "  time per byte, -v 0, 1080p full / head:   wall %.3f, CPU %.3f   goal 1 within noise\n",
        (med["big:v0"] / size["big"]) / (med["big_100m:v0"] / size["big_100m"]),
        (median(cpus["big:v0"]) / size["big"]) / (median(cpus["big_100m:v0"]) / size["big_100m"])
    printf "  the same for the memchr count:            wall %.3f, CPU %.3f\n",
        (med["big:memchr"] / size["big"]) / (med["big_100m:memchr"] / size["big_100m"]),
        (median(cpus["big:memchr"]) / size["big"]) / (median(cpus["big_100m:memchr"]) / size["big_100m"])
    printf "  time per byte, -v 0, 160x96 full / head:  wall %.3f, CPU %.3f\n",
        (med["tiny:v0"] / size["tiny"]) / (med["tiny_20m:v0"] / size["tiny_20m"]),
        (median(cpus["tiny:v0"]) / size["tiny"]) / (median(cpus["tiny_20m:v0"]) / size["tiny_20m"])
    if (nrss > 0) {
        print ""
        printf "peak RSS, 1080p head of %.0f MiB vs the stream four times over (%.2f GiB):\n", rss_size["big_40m"] / 1048576, rss_size["big_4g"] / 1073741824
        split("v0 dump summary json", kinds, " ")
        for (k = 1; k <= 4; k++)
            if ((kinds[k], "big_40m") in rss)
                printf "  %-30s %6.1f MiB  %6.1f MiB\n", label[kinds[k]], rss[kinds[k], "big_40m"] / 1024, rss[kinds[k], "big_4g"] / 1024
    }
}
BEGIN {
    label["memchr"] = "memchr start-code count"; label["cat"] = "cat F > /dev/null"
    label["memchr_32m"] = "memchr count, 32 MiB reads"
    label["v0"] = "nalscope -v 0 F"; label["dump"] = "nalscope F > /dev/null"
    label["summary"] = "nalscope --summary F"; label["json"] = "nalscope --json F > /dev/null"
    label["printf"] = "printf of the dump text"; label["ffmpeg_copy"] = "ffmpeg -c copy -f null -"
    label["trace_headers"] = "ffmpeg -bsf:v trace_headers"
}' | tee "${results%.txt}-report.txt"
echo "raw times: $results" >&2
