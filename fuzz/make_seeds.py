#!/usr/bin/env python3
"""Seed corpora for fuzz_nal and fuzz_avcc from Annex B streams.

    fuzz/make_seeds.py SRC_DIR OUT_DIR

For every *.264 / *.jsv / *.h264 file in SRC_DIR this writes into OUT_DIR/nal
the first 2 KiB of the stream and each distinct non-slice unit (with a start
code), plus the first 48 bytes of up to eight slices; and into OUT_DIR/avcc
one avcC record built from the stream's distinct SPS and PPS units
(configurationVersion 1, profile, compatibility and level from the first SPS,
lengthSizeMinusOne 3).  Nothing is written inside SRC_DIR.
"""
import glob
import os
import re
import sys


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


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, out = sys.argv[1], sys.argv[2]
    nal_dir = os.path.join(out, "nal")
    avcc_dir = os.path.join(out, "avcc")
    os.makedirs(nal_dir, exist_ok=True)
    os.makedirs(avcc_dir, exist_ok=True)
    paths = sorted(p for ext in ("264", "jsv", "h264") for p in glob.glob(os.path.join(src, "*." + ext)))
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        with open(path, "rb") as f:
            data = f.read()
        with open(os.path.join(nal_dir, name + "_head"), "wb") as f:
            f.write(data[:2048])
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
            with open(os.path.join(nal_dir, "%s_%04d_type%d" % (name, i, t)), "wb") as f:
                f.write(b"\x00\x00\x00\x01" + u)
            if t == 7 and len(sps) < 31:
                sps.append(u)
            if t == 8 and len(pps) < 255:
                pps.append(u)
        if sps:
            with open(os.path.join(avcc_dir, name), "wb") as f:
                f.write(avcc_record(sps, pps))
    print("%d nal seeds, %d avcc seeds in %s" % (len(os.listdir(nal_dir)), len(os.listdir(avcc_dir)), out))


if __name__ == "__main__":
    main()
