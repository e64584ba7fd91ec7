#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# all four at once, starting from the committed corpus:
#
#   fuzz/run.sh [SECONDS] [WORKERS]     (60 seconds, 1 worker per target)
#
# New inputs go to BUILD/run/<target>/, never into fuzz/corpus/; a crash,
# leak, timeout or out-of-memory input is written to BUILD/run/artifacts/
# and fails the run.  To keep an input as a regression test, copy it into
# fuzz/corpus/<target>/ with the fix; to fold a long run back into the
# corpus, see README.md.  BUILD is $NALSCOPE_FUZZ_BUILD, or build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
workers=${2:-1}
build=${NALSCOPE_FUZZ_BUILD:-build/fuzz}
jobs=$(nproc 2>/dev/null || echo 2)
targets=(fuzz_nal fuzz_avcc fuzz_scan fuzz_headers)

# The largest input of each: the scan target's reaches past many small
# blocks, the others stay within what their units can use.
max_len() {
  case $1 in
  fuzz_scan) echo 4194304 ;;
  fuzz_nal) echo 1048576 ;;
  fuzz_avcc) echo 65536 ;;
  fuzz_headers) echo 16384 ;;
  esac
}

CC=clang CXX=clang++ cmake -S . -B "$build" -DNALSCOPE_FUZZ=ON -DNALSCOPE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

root=$(pwd)
run=$(realpath -m "$build/run")
bin=$(realpath -m "$build/fuzz")
rm -rf "$run"
mkdir -p "$run/artifacts"
pids=()
for t in "${targets[@]}"; do
  # the new inputs, and the logs of the workers
  mkdir -p "$run/$t" "$run/$t.logs"
  # -close_fd_mask=3: the targets' own output (dumps, WARNING lines) is
  # dropped; libFuzzer and the sanitizers still report on standard error.
  opts=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=2048
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$run/artifacts/$t-")
  if [ "$workers" -gt 1 ]; then
    opts+=(-jobs="$workers" -workers="$workers")
  fi
  (cd "$run/$t.logs" && exec "$bin/$t" "${opts[@]}" "$run/$t" "$root/fuzz/corpus/$t") >"$run/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    for log in "$run/$t.log" "$run/$t.logs"/*.log; do
      [ -f "$log" ] || continue
      done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
      [ -z "$done_line" ] || echo "$t: $done_line"
    done
  else
    status=1
    echo "$t: FAILED, log $run/$t.log" >&2
    tail -n 60 "$run/$t.log" "$run/$t.logs"/*.log >&2 2>/dev/null || true
  fi
done
if [ -n "$(ls -A "$run/artifacts")" ]; then
  echo "inputs that failed:" >&2
  ls -l "$run/artifacts" >&2
  status=1
fi
exit $status
