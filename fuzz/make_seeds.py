#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, from Annex B streams.

    fuzz/make_seeds.py OUT_DIR [SRC ...]

SRC are Annex B files (*.264, *.jsv, *.h264, *.26l) or folders of them, for
instance the conformance streams.  When x264 and ffmpeg are on PATH, a few
small streams of 64x64 pixels are made first and used as sources too (CABAC
with B pyramids, weighted prediction and several references, which make
reordering commands, prediction weight tables and marking operations;
CAVLC interlaced; a custom quantisation matrix, which makes scaling lists).

Into OUT_DIR/<target> this writes:
  fuzz_nal      per stream, its first 2 KiB, each distinct non-slice unit
                (with a start code) and the first 48 bytes of up to eight
                slices
  fuzz_avcc     per stream, one avcC record of its distinct SPS and PPS
                (configurationVersion 1, profile, compatibility and level
                from the first SPS, lengthSizeMinusOne 3)
  fuzz_scan     per stream, its first 4 KiB (the x264 streams whole), and a
                few made-up streams: start codes of both lengths with zero
                bytes and bytes before the first one, an empty unit, and an
                SEI unit of many messages before escaped zero bytes
  fuzz_headers  generator choices: fixed pseudo-random bytes
Nothing is written inside the sources.
"""
import glob
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

EXTENSIONS = ("264", "jsv", "h264", "26l")

X264_STREAMS = {
    "x264_cabac_bpyramid": ["--bframes", "3", "--b-pyramid", "normal", "--weightp", "2", "--ref", "4"],
    "x264_cavlc_interlaced": ["--no-cabac", "--tff", "--bframes", "2", "--ref", "3"],
    "x264_cqm_8x8": ["--cqm", "jvt", "--8x8dct", "--bframes", "1"],
}


def units(data):
    """The NAL units between start codes, trailing zero bytes dropped."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        u = data[s:e].rstrip(b"\x00")
        if u:
            yield u


def avcc_record(sps, pps):
    first = sps[0]
    rec = bytes([1, first[1], first[2], first[3], 0xFF, 0xE0 | len(sps)])
    for u in sps:
        rec += len(u).to_bytes(2, "big") + u
    rec += bytes([len(pps)])
    for u in pps:
        rec += len(u).to_bytes(2, "big") + u
    return rec


def make_x264_streams(work):
    """Small x264 streams in `work`; none when x264 or ffmpeg is missing."""
    if shutil.which("x264") is None or shutil.which("ffmpeg") is None:
        print("x264 or ffmpeg not on PATH: no x264 seeds", file=sys.stderr)
        return []
    paths = []
    for name, opts in X264_STREAMS.items():
        path = os.path.join(work, name + ".264")
        ffmpeg = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
             "testsrc=size=64x64:rate=25", "-frames:v", "12", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-"],
            stdout=subprocess.PIPE)
        subprocess.run(["x264", "--quiet", "--demuxer", "y4m", "--keyint", "6", "--threads", "1"] + opts +
                       ["-o", path, "-"], stdin=ffmpeg.stdout, stderr=subprocess.DEVNULL, check=True)
        ffmpeg.stdout.close()
        ffmpeg.wait()
        paths.append(path)
    return paths


def source_files(srcs):
    paths = []
    for src in srcs:
        if os.path.isdir(src):
            paths += sorted(p for ext in EXTENSIONS for p in glob.glob(os.path.join(src, "*." + ext)))
        else:
            paths.append(src)
    return paths


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def made_up_streams(scan_dir):
    sc4, sc3 = b"\x00\x00\x00\x01", b"\x00\x00\x01"
    aud, eos = b"\x09\xf0", b"\x0b"
    write(scan_dir, "made_start_codes",
          b"\xff\xff\x00\x12" + sc4 + aud + sc3 + eos + b"\x00\x00" + sc4 + aud + sc3 + sc3 + aud + b"\x00\x00")
    write(scan_dir, "made_no_start_code", bytes(range(1, 200)))
    sei = b"\x06" + b"\x05\x01\xaa" * 300 + b"\x80" + b"\x00\x00\x03" * 200
    write(scan_dir, "made_sei_many_messages", sc4 + sei + sc4 + aud)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    dirs = {t: os.path.join(out, t) for t in ("fuzz_nal", "fuzz_avcc", "fuzz_scan", "fuzz_headers")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    work = tempfile.mkdtemp(prefix="nalscope-seeds-")
    try:
        x264 = make_x264_streams(work)
        for path in x264 + source_files(sys.argv[2:]):
            name = os.path.splitext(os.path.basename(path))[0]
            with open(path, "rb") as f:
                data = f.read()
            write(dirs["fuzz_nal"], name + "_head", data[:2048])
            write(dirs["fuzz_scan"], name, data if path in x264 else data[:4096])
            sps, pps, seen, slices = [], [], set(), 0
            for i, u in enumerate(units(data)):
                t = u[0] & 0x1F
                if t in (1, 5):
                    slices += 1
                    if slices > 8:
                        continue
                    u = u[:48]
                if u in seen:
                    continue
                seen.add(u)
                write(dirs["fuzz_nal"], "%s_%04d_type%d" % (name, i, t), b"\x00\x00\x00\x01" + u)
                if t == 7 and len(sps) < 31:
                    sps.append(u)
                if t == 8 and len(pps) < 255:
                    pps.append(u)
            if sps:
                write(dirs["fuzz_avcc"], name, avcc_record(sps, pps))
    finally:
        shutil.rmtree(work)
    made_up_streams(dirs["fuzz_scan"])
    rng = random.Random(14)
    for k in range(16):
        write(dirs["fuzz_headers"], "random_%02d" % k, bytes(rng.randrange(256) for _ in range(64 << (k % 6))))
    for t, d in sorted(dirs.items()):
        print("%s: %d seeds" % (t, len(os.listdir(d))))


if __name__ == "__main__":
    main()
