#!/bin/sh
# Regenerates samples/sample.264, the small Annex B stream that `make run`
# shows: 48 frames of ffmpeg's testsrc pattern at 320x240, x264 High profile,
# two IDR pictures, an access unit delimiter before every picture, VUI with
# colour description and NAL HRD parameters (so buffering period and picture
# timing SEI accompany x264's user data SEI).
#
# Usage: samples/make_sample.sh [output]   (default: sample.264 next to this script)
set -eu

out=${1:-"$(dirname "$0")/sample.264"}

command -v ffmpeg >/dev/null 2>&1 || { echo "make_sample.sh: ffmpeg not found" >&2; exit 1; }

# -threads 1 keeps the output byte-identical from run to run.
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 48 \
  -pix_fmt yuv420p -c:v libx264 -profile:v high -threads 1 \
  -x264-params aud=1:keyint=24:colorprim=bt709:transfer=bt709:colormatrix=bt709:nal-hrd=vbr:vbv-maxrate=800:vbv-bufsize=800 \
  -f h264 "$out"

echo "wrote $out ($(wc -c < "$out") bytes)"
