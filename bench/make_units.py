#!/usr/bin/env python3
"""Writes bench/x264_units.h: real units for the micro-benchmarks, cut from
small streams that FFmpeg's libx264 makes here (one thread, so that a build
of the same versions makes the same bytes).

    bench/make_units.py [--nalscope build/bench/nalscope] [--out bench/x264_units.h]

The streams are split into units at their start codes by this script; the
analyzer's JSON output only tells which unit is which (slice kind, weights,
marking operations, reordering), so that each benchmark case gets the first
unit of its kind.  Run it again after a change of FFmpeg or x264 and review
the difference before committing it.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
TESTSRC_160 = ["-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25"]
FADE_160 = ["-f", "lavfi", "-i", "testsrc2=size=160x96:rate=25,fade=in:0:24"]
X264 = ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "high", "-threads", "1"]
PYRAMID = "keyint=24:bframes=3:b-pyramid=normal:ref=3"

# name, ffmpeg arguments (input to output format), what the set is
STREAMS = [
    ("cabac", TESTSRC_160 + ["-frames:v", "24"] + X264 + ["-x264-params", PYRAMID + ":weightp=0"],
     "CABAC, no weighted prediction, B pyramid"),
    ("cabac_weighted", FADE_160 + ["-frames:v", "24"] + X264 + ["-x264-params", PYRAMID + ":weightp=2"],
     "CABAC, a fade in, explicit weighted prediction of P slices"),
    ("cavlc", TESTSRC_160 + ["-frames:v", "24"] + X264 + ["-x264-params", PYRAMID + ":weightp=0:cabac=0"],
     "CAVLC, no weighted prediction, B pyramid"),
    ("cavlc_weighted", FADE_160 + ["-frames:v", "24"] + X264 + ["-x264-params", PYRAMID + ":weightp=2:cabac=0"],
     "CAVLC, a fade in, explicit weighted prediction of P slices"),
    # The stream bench_scan's parameter sets come from; its slices lend
    # their headers to the synthetic scan buffer.
    ("hrd320", ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "10", "-pix_fmt", "yuv420p",
                "-c:v", "libx264", "-profile:v", "high", "-threads", "1", "-x264-params",
                "aud=1:nal-hrd=vbr:vbv-maxrate=800:vbv-bufsize=1600:keyint=5:"
                "colorprim=bt709:transfer=bt709:colormatrix=bt709"],
     "320x240 with VUI and NAL HRD, the parameter sets of bench_scan"),
    # The throughput script's stream of tiny units, one GOP of it.
    ("tiny", TESTSRC_160 + ["-frames:v", "12", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-threads", "1",
                            "-x264-params", "keyint=12:slices=10:slice-max-mbs=6:aud=1"],
     "160x96, 10 slices a picture, delimiters: the throughput script's tiny units"),
]


def split_units(data):
    """(offset, bytes) of each unit between start codes."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    units = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        while end > s and data[end - 1] == 0:  # the 00 of a four-byte start code, trailing zeros
            end -= 1
        units.append((s, data[s:end]))
    return units


def describe(o):
    e = o["elements"]
    kinds = {0: "P", 1: "B", 2: "I", 3: "SP", 4: "SI"}
    t = o["nal_unit_type"]
    if t not in (1, 5):
        return o["type"]
    what = "%s slice%s, nal_ref_idc %d" % (kinds[e["slice_type"] % 5], " of an IDR picture" if t == 5 else "",
                                          o["nal_ref_idc"])
    notes = []
    text = json.dumps(e)
    if "pred_weight_table" in e:
        n = text.count('"luma_weight_l0_flag": 1') + text.count('"chroma_weight_l0_flag": 1')
        notes.append("pred_weight_table, %d weight flags set" % n if n else "pred_weight_table, no weights")
    rplm = e.get("ref_pic_list_modification", {})
    if rplm.get("l0"):
        notes.append("%d reordering commands in list 0" % (len(rplm["l0"]) - 1))
    drpm = e.get("dec_ref_pic_marking", {})
    if drpm.get("mmcos"):
        notes.append("%d marking operations" % (len(drpm["mmcos"]) - 1))
    return what + (": " + ", ".join(notes) if notes else "")


def has(o, needle):
    return needle in json.dumps(o["elements"])


def slice_kind(o):
    return o["elements"]["slice_type"] % 5 if o["nal_unit_type"] in (1, 5) else -1


# benchmark case, stream, predicate on the unit's JSON line
CASES = [
    ("cabac_sps", "cabac", lambda o: o["nal_unit_type"] == 7),
    ("cabac_pps", "cabac", lambda o: o["nal_unit_type"] == 8),
    ("cabac_idr", "cabac", lambda o: o["nal_unit_type"] == 5),
    ("cabac_p", "cabac", lambda o: slice_kind(o) == 0 and o["nal_unit_type"] == 1),
    ("cabac_b_ref_mmco", "cabac", lambda o: slice_kind(o) == 1 and has(o, "mmcos")),
    ("cabac_b", "cabac", lambda o: slice_kind(o) == 1 and o["nal_ref_idc"] == 0),
    ("cabac_weighted_sps", "cabac_weighted", lambda o: o["nal_unit_type"] == 7),
    ("cabac_weighted_pps", "cabac_weighted", lambda o: o["nal_unit_type"] == 8),
    ("cabac_p_weights", "cabac_weighted",
     lambda o: slice_kind(o) == 0 and has(o, '"chroma_weight_l0_flag": 1') and has(o, '"l0": [')),
    ("cavlc_sps", "cavlc", lambda o: o["nal_unit_type"] == 7),
    ("cavlc_pps", "cavlc", lambda o: o["nal_unit_type"] == 8),
    ("cavlc_idr", "cavlc", lambda o: o["nal_unit_type"] == 5),
    ("cavlc_p", "cavlc", lambda o: slice_kind(o) == 0 and o["nal_unit_type"] == 1),
    ("cavlc_b_ref_mmco", "cavlc", lambda o: slice_kind(o) == 1 and has(o, "mmcos")),
    ("cavlc_b", "cavlc", lambda o: slice_kind(o) == 1 and o["nal_ref_idc"] == 0),
    ("cavlc_weighted_sps", "cavlc_weighted", lambda o: o["nal_unit_type"] == 7),
    ("cavlc_weighted_pps", "cavlc_weighted", lambda o: o["nal_unit_type"] == 8),
    ("cavlc_p_weights", "cavlc_weighted",
     lambda o: slice_kind(o) == 0 and has(o, '"chroma_weight_l0_flag": 1') and has(o, '"l0": [')),
    ("tiny_sps", "tiny", lambda o: o["nal_unit_type"] == 7),
    ("tiny_pps", "tiny", lambda o: o["nal_unit_type"] == 8),
    ("tiny_idr", "tiny", lambda o: o["nal_unit_type"] == 5),
    ("tiny_p", "tiny", lambda o: slice_kind(o) == 0 and o["nal_unit_type"] == 1),
    ("tiny_b", "tiny", lambda o: slice_kind(o) == 1),
]


# bench_scan's parameter sets, and the first bytes of two slices of theirs,
# which hold the whole slice header: bench_scan puts them before the random
# bytes of its synthetic slices.
HEADS = [
    ("hrd320_sps", "hrd320", lambda o: o["nal_unit_type"] == 7),
    ("hrd320_pps", "hrd320", lambda o: o["nal_unit_type"] == 8),
    ("hrd320_idr_head", "hrd320", lambda o: o["nal_unit_type"] == 5),
    ("hrd320_p_head", "hrd320", lambda o: slice_kind(o) == 0 and o["nal_unit_type"] == 1),
]
HEAD_SIZE = 24


def c_bytes(data, indent="    "):
    lines = []
    for i in range(0, len(data), 16):
        lines.append(indent + " ".join("0x%02x," % c for c in data[i:i + 16]))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nalscope", default=os.path.join(ROOT, "build", "bench", "nalscope"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "x264_units.h"))
    args = ap.parse_args()

    versions = " ".join(subprocess.run(["ffmpeg", "-hide_banner", "-version"], capture_output=True, text=True,
                                       check=True).stdout.split()[:3])
    streams = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, ff_args, _ in STREAMS:
            path = os.path.join(tmp, name + ".264")
            subprocess.run(FFMPEG + ff_args + ["-f", "h264", path], check=True)
            data = open(path, "rb").read()
            lines = subprocess.run([args.nalscope, "--json", path], capture_output=True, text=True,
                                   check=True).stdout.splitlines()
            info = {o["offset"]: o for o in map(json.loads, lines)}
            units = split_units(data)
            for off, u in units:
                if off not in info or info[off]["size"] != len(u):
                    sys.exit("make_units.py: %s: the unit at %d is not the analyzer's" % (name, off))
            streams[name] = (data, [(u, info[off]) for off, u in units])

    out = []
    out.append("// Real units for the micro-benchmarks, written by bench/make_units.py; do not edit.")
    out.append("// Made by %s with libx264 0.164.3095 (Debian 12)" % versions)
    out.append("// from ffmpeg's testsrc2 pattern, one encoder thread:")
    out.append("//")
    for name, ff_args, what in STREAMS:
        out.append("//   %s: %s" % (name, what))
        out.append("//     ffmpeg %s -f h264 %s.264" % (" ".join(ff_args), name))
    out.append("#ifndef NALSCOPE_BENCH_X264_UNITS_H")
    out.append("#define NALSCOPE_BENCH_X264_UNITS_H")
    out.append("")
    out.append("#include <stddef.h>")
    out.append("#include <stdint.h>")
    out.append("")
    out.append("namespace x264_units {")
    out.append("")
    out.append("struct unit {")
    out.append("    const char* name;")
    out.append("    const char* stream;       // the set it was cut from")
    out.append("    const char* description;")
    out.append("    const uint8_t* data;      // from the NAL header byte, no start code")
    out.append("    size_t size;")
    out.append("};")
    out.append("")
    table = []
    for case, stream, pred in CASES:
        found = [(u, o) for u, o in streams[stream][1] if pred(o)]
        if not found:
            sys.exit("make_units.py: no unit for %s in %s" % (case, stream))
        u, o = found[0]
        desc = describe(o)
        out.append("// %s: %s, %d bytes at offset %d" % (case, desc, len(u), o["offset"]))
        out.append("inline const uint8_t %s[] = {" % case)
        out.append(c_bytes(u))
        out.append("};")
        table.append('    {"%s", "%s", "%s", %s, sizeof %s},' % (case, stream, desc, case, case))
    out.append("")
    out.append("inline const unit units[] = {")
    out.extend(table)
    out.append("};")
    out.append("")
    for case, stream, pred in HEADS:
        u, o = [(u, o) for u, o in streams[stream][1] if pred(o)][0]
        if o["nal_unit_type"] in (1, 5):
            out.append("// %s: the first %d of the %d bytes of the %s at offset %d" %
                       (case, HEAD_SIZE, len(u), describe(o), o["offset"]))
            u = u[:HEAD_SIZE]
        else:
            out.append("// %s: %s, %d bytes at offset %d" % (case, describe(o), len(u), o["offset"]))
        out.append("inline const uint8_t %s[] = {" % case)
        out.append(c_bytes(u))
        out.append("};")
    out.append("")
    data = streams["tiny"][0]
    out.append("// The whole tiny stream: %d units in %d bytes, 12 pictures." %
               (len(streams["tiny"][1]), len(data)))
    out.append("inline const uint8_t tiny_stream[] = {")
    out.append(c_bytes(data))
    out.append("};")
    out.append("")
    out.append("}  // namespace x264_units")
    out.append("")
    out.append("#endif")
    with open(args.out, "w") as f:
        f.write("\n".join(out) + "\n")
    print("wrote %s: %d units, tiny stream of %d bytes" % (args.out, len(CASES), len(data)))


if __name__ == "__main__":
    main()
