// The analyzer's stream summary (--summary, --summary --json): pictures and
// their kinds, GOPs, picture order counts and the reordering they imply,
// frame_num gaps, parameter sets and located diagnostics.
//
// Expected values come from how a stream was made (x264 with a fixed GOP
// structure), from FFmpeg decoding the same stream (ffprobe: the frames in
// presentation order, each with the byte position of its access unit), or,
// for the hand-built fixtures, from the derivations of ITU-T H.264 written
// out beside each case.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/param_sets.h"
#include "support/streams.h"
#include "test_util.h"

using namespace testutil;
using testjson::Value;

namespace {

// ---------------------------------------------------------------------------
// Running the analyzer and FFmpeg

struct Summary {
    int status = -1;
    std::string raw;
    Value v;
    std::string error;  // why the output is not JSON, if it is not
};

Summary summarize(const std::string& path)
{
    Summary s;
    CmdResult r = run_cmd(std::string(NALSCOPE_BIN) + " --summary --json " + quote(path) + " 2>/dev/null");
    s.status = r.status;
    s.raw = r.out;
    if (!testjson::parse(r.out, &s.v, &s.error)) s.v = Value();
    return s;
}

#define ASSERT_SUMMARY(s)                                                  \
    do {                                                                   \
        ASSERT_EQ((s).status, 0) << (s).raw;                               \
        ASSERT_TRUE((s).v.is_object()) << (s).error << "\n" << (s).raw;    \
        ASSERT_EQ((s).raw.back(), '\n');                                   \
        ASSERT_EQ((s).raw.find('\n'), (s).raw.size() - 1) << "one line";   \
    } while (0)

long long num(const Value& v)
{
    if (v.is_int()) return v.integer;
    if (v.is_string()) return atoll(v.string.c_str());
    return -999999;
}

// A frame as FFmpeg's decoder outputs it: in presentation order, with the
// byte position of the access unit it came from.
struct ProbeFrame {
    long long pkt_pos;
    std::string pict_type;
    bool interlaced;
};

std::vector<ProbeFrame> probe_frames(const std::string& path)
{
    std::vector<ProbeFrame> frames;
    CmdResult r = run_cmd("ffprobe -v error -f h264 -show_frames -show_entries "
                          "frame=pict_type,pkt_pos,interlaced_frame -of json " +
                          quote(path));
    Value v;
    if (r.status != 0 || !testjson::parse(r.out, &v)) return frames;
    for (const Value& f : v["frames"].items)
        frames.push_back({num(f["pkt_pos"]), f["pict_type"].string, num(f["interlaced_frame"]) == 1});
    return frames;
}

Value probe_stream(const std::string& path)
{
    CmdResult r = run_cmd("ffprobe -v error -f h264 -show_streams -select_streams v:0 -of json " + quote(path));
    Value v;
    if (r.status != 0 || !testjson::parse(r.out, &v)) return Value();
    return v["streams"][0];
}

// The listed pictures in output order: IDR and mmco 5 pictures start a new
// period, output after everything before it (C.4.4); within a period by
// PicOrderCnt, an mmco 5 picture counting as 0 (8.2.1).  Frames only.
std::vector<const Value*> output_order(const Value& summary)
{
    std::vector<const Value*> pics;
    for (const Value& p : summary["picture_list"].items) pics.push_back(&p);
    std::stable_sort(pics.begin(), pics.end(), [](const Value* a, const Value* b) {
        long long pa = num((*a)["period"]), pb = num((*b)["period"]);
        if (pa != pb) return pa < pb;
        long long ca = (*a)["mmco5"].boolean ? 0 : num((*a)["poc"]);
        long long cb = (*b)["mmco5"].boolean ? 0 : num((*b)["poc"]);
        return ca < cb;
    });
    return pics;
}

// The pictures in presentation order must be FFmpeg's frames: the same
// access unit (its first unit after the start code FFmpeg's position
// points at) and the same kind.
void expect_output_order_matches(const Value& summary, const std::vector<ProbeFrame>& frames)
{
    std::vector<const Value*> pics = output_order(summary);
    ASSERT_EQ(pics.size(), frames.size());
    for (size_t i = 0; i < pics.size(); i++) {
        long long start_code = num((*pics[i])["offset"]) - frames[i].pkt_pos;
        EXPECT_TRUE(start_code == 3 || start_code == 4)
            << "output position " << i << ": picture at " << num((*pics[i])["offset"]) << ", FFmpeg's frame at "
            << frames[i].pkt_pos;
        EXPECT_EQ((*pics[i])["kind"].string, frames[i].pict_type) << "output position " << i;
    }
}

// FFmpeg's frames in decoding order (by access unit position) split at each
// I frame into GOP patterns.
std::vector<std::string> probe_patterns(std::vector<ProbeFrame> frames)
{
    std::sort(frames.begin(), frames.end(),
              [](const ProbeFrame& a, const ProbeFrame& b) { return a.pkt_pos < b.pkt_pos; });
    std::vector<std::string> gops;
    for (const ProbeFrame& f : frames) {
        char letter = f.pict_type == "B" ? 'B' : f.pict_type == "I" || f.pict_type == "SI" ? 'I' : 'P';
        if (letter == 'I' || gops.empty()) gops.emplace_back();
        gops.back() += letter;
    }
    return gops;
}

// The largest number of frames before one in decoding order that follow it
// in presentation order (E.2.1, max_num_reorder_frames), from FFmpeg's two
// orders.
long long probe_reorder_depth(const std::vector<ProbeFrame>& frames)
{
    long long depth = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        long long n = 0;
        for (size_t j = i + 1; j < frames.size(); j++)
            if (frames[j].pkt_pos < frames[i].pkt_pos) n++;  // after it in output, before it in decoding
        depth = std::max(depth, n);
    }
    return depth;
}

std::vector<std::string> summary_patterns(const Value& s)
{
    std::vector<std::string> r;
    for (const Value& g : s["gops"].items) r.push_back(g["pattern"].string);
    return r;
}

long long kind_count(const Value& s, const char* k) { return num(s["picture_kinds"][k]); }

// ---------------------------------------------------------------------------
// Hand-built streams: parameter sets from the builders of param_sets.h, and
// slice headers (7.3.3) written here for a CAVLC PPS without weighted
// prediction, deblocking control or redundant_pic_cnt.

struct Pic {
    int ref;         // nal_ref_idc
    bool idr;
    int kind;        // slice_type % 5: 0 P, 1 B, 2 I
    int frame_num;
    int field;       // 0 frame, 1 top field, 2 bottom field
    int lsb;         // pic_order_cnt_lsb (pic_order_cnt_type 0)
    int delta0;      // delta_pic_order_cnt[0] (pic_order_cnt_type 1)
    bool mmco5;
    int idr_pic_id;
};

Pic frame(int ref, int kind, int frame_num, int lsb = 0, int delta0 = 0)
{
    return {ref, false, kind, frame_num, 0, lsb, delta0, false, 0};
}
Pic idr(int idr_pic_id = 0, int field = 0) { return {3, true, 2, 0, field, 0, 0, false, idr_pic_id}; }

// A slice unit; *frame_num_bit gets the position of frame_num in it,
// counted from the NAL header's first bit.
Bytes slice_unit(const SpsSyntax& sps, const PpsSyntax& pps, const Pic& p, long long* frame_num_bit = nullptr)
{
    Bits b;
    b.u(8, (p.ref << 5) | (p.idr ? 5 : 1));
    b.ue(0).ue(static_cast<uint64_t>(p.kind + 5)).ue(pps.pic_parameter_set_id);
    if (frame_num_bit) *frame_num_bit = static_cast<long long>(b.size_bits());
    b.u(static_cast<int>(sps.log2_max_frame_num_minus4 + 4), static_cast<uint64_t>(p.frame_num));
    if (!sps.frame_mbs_only_flag) {
        b.u1(p.field != 0);
        if (p.field) b.u1(p.field == 2);
    }
    if (p.idr) b.ue(static_cast<uint64_t>(p.idr_pic_id));
    if (sps.pic_order_cnt_type == 0) {
        b.u(static_cast<int>(sps.log2_max_pic_order_cnt_lsb_minus4 + 4), static_cast<uint64_t>(p.lsb));
        if (pps.pic_order_present_flag && !p.field) b.se(0);
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        b.se(p.delta0);
        if (pps.pic_order_present_flag && !p.field) b.se(0);
    }
    if (p.kind == 1) b.u1(1);           // direct_spatial_mv_pred_flag
    if (p.kind == 0 || p.kind == 1) b.u1(0);  // num_ref_idx_active_override_flag
    if (p.kind != 2) b.u1(0);           // ref_pic_list_modification_flag_l0
    if (p.kind == 1) b.u1(0);           // ref_pic_list_modification_flag_l1
    if (p.ref) {
        if (p.idr) {
            b.u1(0).u1(0);  // no_output_of_prior_pics_flag, long_term_reference_flag
        } else if (p.mmco5) {
            b.u1(1).ue(5).ue(0);  // adaptive marking: operation 5, then the end
        } else {
            b.u1(0);
        }
    }
    b.se(0);  // slice_qp_delta
    b.trailing();
    Bytes data = b.data();
    return escape(data[0], Bytes(data.begin() + 1, data.end()));
}

struct Built {
    Bytes stream;
    std::vector<long long> offsets;  // of each unit's header byte
};

void append_unit(Built& s, const Bytes& unit)
{
    static const uint8_t start[4] = {0, 0, 0, 1};
    s.stream.insert(s.stream.end(), start, start + 4);
    s.offsets.push_back(static_cast<long long>(s.stream.size()));
    s.stream.insert(s.stream.end(), unit.begin(), unit.end());
}

// SPS, PPS, then one slice per picture: unit k + 2 is picture k.
Built build(const SpsSyntax& sps, const PpsSyntax& pps, const std::vector<Pic>& pics,
            std::vector<long long>* frame_num_bits = nullptr)
{
    Built s;
    append_unit(s, sps_unit(sps));
    append_unit(s, pps_unit(pps));
    for (const Pic& p : pics) {
        long long bit = 0;
        append_unit(s, slice_unit(sps, pps, p, &bit));
        if (frame_num_bits) frame_num_bits->push_back(bit);
    }
    return s;
}

Summary summarize_bytes(const Bytes& stream, const TempDir& dir, const std::string& name = "fixture.264")
{
    std::string path = dir.file(name);
    EXPECT_TRUE(write_file(path, stream)) << path;
    return summarize(path);
}

std::vector<long long> list_of(const Value& s, const char* key)
{
    std::vector<long long> r;
    for (const Value& p : s["picture_list"].items) r.push_back(num(p[key]));
    return r;
}

SpsSyntax poc_sps(int type)
{
    SpsSyntax s;
    s.profile_idc = 77;
    s.pic_order_cnt_type = static_cast<uint64_t>(type);
    s.log2_max_frame_num_minus4 = 0;          // MaxFrameNum 16
    s.log2_max_pic_order_cnt_lsb_minus4 = 0;  // MaxPicOrderCntLsb 16
    s.num_ref_frames = 4;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// x264 streams of known structure, against FFmpeg's decoding of them

struct X264Case {
    const char* name;
    const char* params;
    int frames;
    int keyint;   // every GOP this long but the last; 0 when not fixed
    int slices;   // per picture
    bool open_gop;
    bool intra_refresh;
    bool mbaff;
    int bframes;
    long long reorder_depth;  // -1: not known from the parameters alone
};

void PrintTo(const X264Case& c, std::ostream* os) { *os << c.name << ": " << c.params; }

class SummaryX264 : public ::testing::TestWithParam<X264Case> {};

TEST_P(SummaryX264, PicturesGopsAndOrderMatchHowTheStreamWasMade)
{
    SKIP_WITHOUT_FFPROBE();
    const X264Case& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file(std::string(c.name) + ".264");
    // 318x236: the coded size is whole macroblocks (and, with MBAFF, whole
    // macroblock pairs), so the SPS crops it.
    std::string err = ffmpeg_encode("318x236", c.frames,
                                    std::string("-pix_fmt yuv420p -c:v libx264 -x264-params ") + c.params + " -f h264",
                                    path);
    ASSERT_EQ(err, "");
    Summary s = summarize(path);
    ASSERT_SUMMARY(s);
    const Value& v = s.v;

    EXPECT_EQ(num(v["pictures"]), c.frames);
    EXPECT_EQ(num(v["picture_structure"]["frames"]), c.frames);
    EXPECT_EQ(num(v["picture_structure"]["top_fields"]) + num(v["picture_structure"]["bottom_fields"]), 0);
    EXPECT_EQ(num(v["slices"]["count"]), static_cast<long long>(c.frames) * c.slices);
    EXPECT_EQ(num(v["slices"]["min_per_picture"]), c.slices);
    EXPECT_EQ(num(v["slices"]["max_per_picture"]), c.slices);
    EXPECT_EQ(kind_count(v, "I") + kind_count(v, "P") + kind_count(v, "B") + kind_count(v, "SP") +
                  kind_count(v, "SI"),
              c.frames);
    EXPECT_EQ(num(v["diagnostic_count"]), 0) << s.raw;
    EXPECT_EQ(num(v["frame_num_gaps"]), 0);

    // GOPs as the encoder was told to make them.
    const Value& gops = v["gops"];
    ASSERT_GE(gops.size(), 1u);
    EXPECT_EQ(num(v["gop_count"]), static_cast<long long>(gops.size()));
    long long total = 0;
    for (const Value& g : gops.items) total += num(g["length"]);
    EXPECT_EQ(total, c.frames);
    EXPECT_EQ(num(gops[0]["offset"]), 4) << "the first access unit starts with the SPS after a 4-byte start code";
    if (c.keyint && !c.open_gop) {
        size_t n = static_cast<size_t>((c.frames + c.keyint - 1) / c.keyint);
        ASSERT_EQ(gops.size(), n);
        for (size_t i = 0; i < n; i++) {
            long long expected = i + 1 < n ? c.keyint : c.frames - c.keyint * static_cast<long long>(n - 1);
            EXPECT_EQ(num(gops[i]["length"]), expected) << "GOP " << i;
            EXPECT_TRUE(gops[i]["idr"].boolean) << "GOP " << i;
            EXPECT_EQ(num(gops[i]["leading"]), 0) << "GOP " << i;
        }
        EXPECT_EQ(kind_count(v, "IDR"), static_cast<long long>(n));
        EXPECT_EQ(kind_count(v, "I"), static_cast<long long>(n));
    }
    if (c.open_gop) {
        // Only the first I frame is IDR; each later one is coded before the
        // B frames shown ahead of it, which refer across it.
        EXPECT_EQ(kind_count(v, "IDR"), 1);
        EXPECT_TRUE(gops[0]["idr"].boolean);
        ASSERT_GE(gops.size(), 2u);
        for (size_t i = 1; i < gops.size(); i++) {
            EXPECT_FALSE(gops[i]["idr"].boolean) << "GOP " << i;
            EXPECT_EQ(num(gops[i]["leading"]), c.bframes) << "GOP " << i;
            EXPECT_EQ(gops[i]["pattern"].string.substr(0, 3), "IBB") << "GOP " << i;
        }
    }
    if (c.intra_refresh) {
        // One IDR picture, then the refresh sweeps through P pictures.
        ASSERT_EQ(gops.size(), 1u);
        EXPECT_EQ(gops[0]["pattern"].string, "I" + std::string(static_cast<size_t>(c.frames - 1), 'P'));
        EXPECT_EQ(kind_count(v, "I"), 1);
        EXPECT_EQ(kind_count(v, "IDR"), 1);
    }
    if (c.reorder_depth >= 0) {
        EXPECT_EQ(num(v["reorder_depth"]), c.reorder_depth);
    }

    const Value& sps = v["parameter_sets"]["sps"][0];
    EXPECT_EQ(num(sps["width"]), 318);
    EXPECT_EQ(num(sps["height"]), 236);
    EXPECT_EQ(num(sps["coded_width"]), 320);
    EXPECT_EQ(num(sps["coded_height"]), c.mbaff ? 256 : 240);
    EXPECT_EQ(sps["mbaff"].boolean, c.mbaff);
    EXPECT_EQ(sps["frame_mbs_only"].boolean, !c.mbaff);
    EXPECT_EQ(sps["chroma_format"].string, "4:2:0");
    EXPECT_EQ(sps["timing"]["frame_rate"].real, 25.0) << "made at 25 frames/s";
    EXPECT_EQ(v["parameter_sets"]["pps"][0]["entropy_coding"].string, "CABAC");

    // FFmpeg's reading of the same stream.
    std::vector<ProbeFrame> frames = probe_frames(path);
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
    expect_output_order_matches(v, frames);
    EXPECT_EQ(summary_patterns(v), probe_patterns(frames));
    EXPECT_EQ(num(v["reorder_depth"]), probe_reorder_depth(frames));
    for (const ProbeFrame& f : frames) EXPECT_EQ(f.interlaced, c.mbaff);
    Value st = probe_stream(path);
    EXPECT_EQ(num(st["width"]), num(sps["width"]));
    EXPECT_EQ(num(st["height"]), num(sps["height"]));
    EXPECT_EQ(st["profile"].string, sps["profile"].string);
    EXPECT_EQ(num(st["level"]), num(sps["level_idc"]));
    EXPECT_EQ(st["sample_aspect_ratio"].string,
              std::to_string(num(sps["sar"]["width"])) + ":" + std::to_string(num(sps["sar"]["height"])));
}

const X264Case kX264Cases[] = {
    // Closed GOPs of 12 with two B frames between references: the frame
    // before each IDR has nothing later in its GOP to refer to and is coded
    // as P, so the GOP in decoding order is I P BB P BB P BB P B.
    {"fixed", "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0:b-pyramid=none", 36, 12, 1, false, false, false,
     2, 1},
    {"open_gop", "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0:b-pyramid=none:open-gop=1", 40, 12, 1, true,
     false, false, 2, 1},
    {"intra_refresh", "keyint=12:intra-refresh=1:bframes=0", 30, 0, 1, false, true, false, 0, 0},
    {"mbaff", "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0:b-pyramid=none:interlaced=1:tff=1", 30, 12, 1,
     false, false, true, 2, 1},
    // Three B frames with the middle one a reference: two frames (the P
    // and the reference B) come before the first B and after it.
    {"slices_pyramid", "keyint=16:min-keyint=16:scenecut=0:bframes=3:b-adapt=0:b-pyramid=normal:slices=4", 40, 16, 4,
     false, false, false, 3, 2},
};

INSTANTIATE_TEST_SUITE_P(Streams, SummaryX264, ::testing::ValuesIn(kX264Cases),
                         [](const ::testing::TestParamInfo<X264Case>& i) { return std::string(i.param.name); });

TEST(SummaryX264Fixed, PatternIsTheClosedGopOfTwoBFrames)
{
    SKIP_WITHOUT_FFMPEG();
    TempDir dir;
    std::string path = dir.file("fixed.264");
    ASSERT_EQ(ffmpeg_encode("320x240", 24,
                            "-pix_fmt yuv420p -c:v libx264 -x264-params "
                            "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0:b-pyramid=none -f h264",
                            path),
              "");
    Summary s = summarize(path);
    ASSERT_SUMMARY(s);
    EXPECT_EQ(summary_patterns(s.v), (std::vector<std::string>{"IPBBPBBPBBPB", "IPBBPBBPBBPB"}));
    EXPECT_EQ(kind_count(s.v, "B"), 14);
    EXPECT_EQ(kind_count(s.v, "P"), 8);
}

// ---------------------------------------------------------------------------
// The conformance streams, against FFmpeg

TEST(SummaryConformance, PicturesAndOrderMatchFfmpeg)
{
    std::vector<std::string> files = conformance_streams();
    if (files.empty()) GTEST_SKIP() << "no conformance streams in " << streams_dir();
    SKIP_WITHOUT_FFPROBE();
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        Summary s = summarize(path);
        ASSERT_SUMMARY(s);
        std::vector<ProbeFrame> frames = probe_frames(path);
        if (frames.empty()) continue;  // FFmpeg does not decode it
        EXPECT_EQ(num(s.v["pictures"]), static_cast<long long>(frames.size()));
        EXPECT_EQ(num(s.v["picture_structure"]["frames_to_show"]), static_cast<long long>(frames.size()));
        expect_output_order_matches(s.v, frames);
        EXPECT_EQ(summary_patterns(s.v), probe_patterns(frames));
        EXPECT_EQ(num(s.v["reorder_depth"]), probe_reorder_depth(frames));

        Value st = probe_stream(path);
        const Value& sps = s.v["parameter_sets"]["sps"][0];
        EXPECT_EQ(num(st["width"]), num(sps["width"]));
        EXPECT_EQ(num(st["height"]), num(sps["height"]));
        EXPECT_EQ(num(st["level"]), num(sps["level_idc"]));
        const std::string profile = st["profile"].string;
        if (profile == "Baseline" || profile == "Constrained Baseline" || profile == "Main" || profile == "High") {
            EXPECT_EQ(profile, sps["profile"].string);
        }
    }
}

// Every parameter set entry is the unit at its offset, as FFmpeg's
// trace_headers reads that unit.
TEST(SummaryConformance, ParameterSetEntriesAreTheUnitsAtTheirOffsets)
{
    std::vector<std::string> files = conformance_streams();
    if (files.empty()) GTEST_SKIP() << "no conformance streams in " << streams_dir();
    SKIP_WITHOUT_FFMPEG();
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        Summary s = summarize(path);
        ASSERT_SUMMARY(s);
        Trace t = run_trace(path);
        std::vector<Unit> units = split_annexb(read_file(path));
        // The k-th SPS and PPS units of the stream, by offset.
        std::map<long long, size_t> sps_index, pps_index;
        for (const Unit& u : units) {
            if (u.type() == 7) sps_index.emplace(static_cast<long long>(u.offset), sps_index.size());
            if (u.type() == 8) pps_index.emplace(static_cast<long long>(u.offset), pps_index.size());
        }
        ASSERT_EQ(t.sps.size(), sps_index.size());
        ASSERT_EQ(t.pps.size(), pps_index.size());
        const Value& spss = s.v["parameter_sets"]["sps"];
        ASSERT_GE(spss.size(), 1u);
        for (const Value& e : spss.items) {
            auto it = sps_index.find(num(e["offset"]));
            ASSERT_NE(it, sps_index.end()) << "no SPS unit at " << num(e["offset"]);
            const TraceSection& tr = t.sps[it->second];
            EXPECT_EQ(num(e["id"]), tr.get("seq_parameter_set_id"));
            EXPECT_EQ(num(e["profile_idc"]), tr.get("profile_idc"));
            EXPECT_EQ(num(e["level_idc"]), tr.get("level_idc"));
            for (int i = 0; i < 6; i++)
                EXPECT_EQ(num(e["constraint_set_flags"][static_cast<size_t>(i)]),
                          tr.get("constraint_set" + std::to_string(i) + "_flag"));
            EXPECT_EQ(num(e["chroma_format_idc"]), tr.has("chroma_format_idc") ? tr.get("chroma_format_idc") : 1);
            EXPECT_EQ(num(e["bit_depth_luma"]), 8 + tr.get("bit_depth_luma_minus8"));
            EXPECT_EQ(e["frame_mbs_only"].boolean, tr.get("frame_mbs_only_flag") == 1);
            EXPECT_EQ(num(e["pic_order_cnt_type"]), tr.get("pic_order_cnt_type"));
            EXPECT_EQ(num(e["max_num_ref_frames"]), tr.get("max_num_ref_frames"));
            EXPECT_EQ(num(e["log2_max_frame_num"]), 4 + tr.get("log2_max_frame_num_minus4"));
            if (tr.get("aspect_ratio_info_present_flag")) {
                EXPECT_EQ(num(e["sar"]["aspect_ratio_idc"]), tr.get("aspect_ratio_idc"));
            } else {
                EXPECT_TRUE(e["sar"].is_null());
            }
            if (tr.get("aspect_ratio_idc") == 255) {
                EXPECT_EQ(num(e["sar"]["width"]), tr.get("sar_width"));
                EXPECT_EQ(num(e["sar"]["height"]), tr.get("sar_height"));
            }
            if (tr.get("timing_info_present_flag")) {
                EXPECT_EQ(num(e["timing"]["time_scale"]), tr.get("time_scale"));
                EXPECT_EQ(num(e["timing"]["num_units_in_tick"]), tr.get("num_units_in_tick"));
            }
        }
        const Value& ppss = s.v["parameter_sets"]["pps"];
        ASSERT_GE(ppss.size(), 1u);
        for (const Value& e : ppss.items) {
            auto it = pps_index.find(num(e["offset"]));
            ASSERT_NE(it, pps_index.end()) << "no PPS unit at " << num(e["offset"]);
            const TraceSection& tr = t.pps[it->second];
            EXPECT_EQ(num(e["id"]), tr.get("pic_parameter_set_id"));
            EXPECT_EQ(num(e["seq_parameter_set_id"]), tr.get("seq_parameter_set_id"));
            EXPECT_EQ(e["entropy_coding"].string, tr.get("entropy_coding_mode_flag") ? "CABAC" : "CAVLC");
            EXPECT_EQ(e["weighted_pred"].boolean, tr.get("weighted_pred_flag") == 1);
            EXPECT_EQ(num(e["weighted_bipred_idc"]), tr.get("weighted_bipred_idc"));
            EXPECT_EQ(e["transform_8x8"].boolean, tr.get("transform_8x8_mode_flag") == 1);
            EXPECT_EQ(num(e["slice_groups"]), 1 + tr.get("num_slice_groups_minus1"));
        }
    }
}

// ---------------------------------------------------------------------------
// Picture order counts of hand-built streams (8.2.1)

struct PocCase {
    const char* name;
    SpsSyntax sps;
    PpsSyntax pps;
    std::vector<Pic> pics;
    std::vector<long long> poc;  // PicOrderCnt of each picture, as 8.2.1 derives it
    std::vector<long long> period;
    long long reorder_depth;
    std::string pattern;  // the one GOP
};

std::vector<PocCase> poc_cases()
{
    std::vector<PocCase> cases;
    {
        // pic_order_cnt_type 2 (8.2.1.3): tempPicOrderCnt is
        // 2 * (FrameNumOffset + frame_num), one less for a non-reference
        // picture; FrameNumOffset grows by MaxFrameNum (16) when frame_num
        // wraps.
        PocCase c{"type2_wrap", poc_sps(2), PpsSyntax(), {}, {}, {}, 0, ""};
        c.pics.push_back(idr());
        for (int fn = 1; fn < 16; fn++) c.pics.push_back(frame(2, 0, fn));
        c.pics.push_back(frame(2, 0, 0));  // FrameNumOffset 16
        c.pics.push_back(frame(2, 0, 1));
        c.pics.push_back(frame(0, 0, 2));  // non-reference: 2 * (16 + 2) - 1
        c.poc = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 35};
        c.period.assign(c.poc.size(), 0);
        c.pattern = "I" + std::string(18, 'P');
        cases.push_back(c);
    }
    {
        // pic_order_cnt_type 1 (8.2.1.2) with offset_for_ref_frame {4, 6}
        // (ExpectedDeltaPerPicOrderCntCycle 10), offset_for_non_ref_pic -2,
        // offset_for_top_to_bottom_field 1; frames, so PicOrderCnt is
        // TopFieldOrderCnt = expectedPicOrderCnt + delta_pic_order_cnt[0]:
        //   IDR      absFrameNum 0                          -> 0
        //   P  fn 1  abs 1: cycle 0, in-cycle 0: 4          -> 4
        //   B  fn 2  non-ref, abs 2 - 1 = 1: 4, -2          -> 2
        //   P  fn 2  abs 2: cycle 0, in-cycle 1: 4 + 6      -> 10
        //   B  fn 3  non-ref, abs 2: 10, -2, delta 1        -> 9
        //   P  fn 3  abs 3: cycle 1, in-cycle 0: 10 + 4     -> 14
        //   P  fn 4  abs 4: cycle 1, in-cycle 1: 10 + 10, delta -3 -> 17
        SpsSyntax sps = poc_sps(1);
        sps.offset_for_non_ref_pic = -2;
        sps.offset_for_top_to_bottom_field = 1;
        sps.offset_for_ref_frame = {4, 6};
        PocCase c{"type1_cycle", sps, PpsSyntax(), {}, {}, {}, 1, "IPBPBPP"};
        c.pics = {idr(), frame(2, 0, 1), frame(0, 1, 2), frame(2, 0, 2), frame(0, 1, 3, 0, 1), frame(2, 0, 3),
                  frame(2, 0, 4, 0, -3)};
        c.poc = {0, 4, 2, 10, 9, 14, 17};
        c.period.assign(c.poc.size(), 0);
        cases.push_back(c);
    }
    {
        // pic_order_cnt_type 0 (8.2.1.1), MaxPicOrderCntLsb 16, with the
        // PicOrderCntMsb wrap and memory_management_control_operation 5:
        //   IDR lsb 0                                       -> 0
        //   P fn 1 lsb 6, B fn 2 lsb 2 (non-ref), P fn 2 lsb 12 -> 6, 2, 12
        //   P fn 3 lsb 2: 12 - 2 >= 8, Msb 16               -> 18
        //   P fn 4 lsb 8 with mmco 5: Msb 16                -> 24
        //     after it, prevPicOrderCntMsb 0 and prevPicOrderCntLsb the
        //     TopFieldOrderCnt less tempPicOrderCnt: 0; frame_num counts
        //     from 0 again (7.4.3), and the picture starts a new period
        //   B fn 1 lsb 14 (non-ref): 14 - 0 > 8, Msb -16    -> -2
        //   P fn 1 lsb 4                                    -> 4
        // The B of period 1 is output before the mmco 5 picture coded
        // before it: a reordering depth of 1, as for the first B.
        PocCase c{"type0_mmco5", poc_sps(0), PpsSyntax(), {}, {}, {}, 1, "IPBPPPBP"};
        Pic m = frame(2, 0, 4, 8);
        m.mmco5 = true;
        c.pics = {idr(),        frame(2, 0, 1, 6), frame(0, 1, 2, 2), frame(2, 0, 2, 12), frame(2, 0, 3, 2), m,
                  frame(0, 1, 1, 14), frame(2, 0, 1, 4)};
        c.poc = {0, 6, 2, 12, 18, 24, -2, 4};
        c.period = {0, 0, 0, 0, 0, 1, 1, 1};
        cases.push_back(c);
    }
    return cases;
}

TEST(SummaryPoc, OrderCountsOfEachTypeAsTheStandardDerivesThem)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const PocCase& c : poc_cases()) {
        SCOPED_TRACE(c.name);
        Built b = build(c.sps, c.pps, c.pics);
        Summary s = summarize_bytes(b.stream, dir);
        ASSERT_SUMMARY(s);
        EXPECT_EQ(num(s.v["pictures"]), static_cast<long long>(c.pics.size()));
        EXPECT_EQ(list_of(s.v, "poc"), c.poc);
        EXPECT_EQ(list_of(s.v, "period"), c.period);
        EXPECT_EQ(num(s.v["reorder_depth"]), c.reorder_depth);
        EXPECT_EQ(summary_patterns(s.v), std::vector<std::string>{c.pattern});
        // frame_num restarts after mmco 5 (7.4.3): that is no gap.
        EXPECT_EQ(num(s.v["frame_num_gaps"]), 0);
        EXPECT_EQ(num(s.v["diagnostic_count"]), 0) << s.raw;
        // Each picture's offset is its slice unit's: no other unit starts
        // its access unit, but the first, which starts with the SPS.
        std::vector<long long> offsets = list_of(s.v, "offset");
        ASSERT_EQ(offsets.size(), c.pics.size());
        EXPECT_EQ(offsets[0], b.offsets[0]);
        for (size_t i = 1; i < offsets.size(); i++) EXPECT_EQ(offsets[i], b.offsets[i + 2]);
    }
}

// Fields (PAFF): each field is a picture; two of opposite parity with one
// frame_num make a frame, and the second field of an I frame does not start
// a GOP.  pic_order_cnt_type 0: a field's count is PicOrderCntMsb plus its
// own pic_order_cnt_lsb.
TEST(SummaryPoc, FieldPairsOfAFieldCodedStream)
{
    TempDir dir;
    SpsSyntax sps = poc_sps(0);
    sps.frame_mbs_only_flag = 0;
    sps.pic_height_in_map_units_minus1 = 7;  // 8 map units of 2 macroblock rows
    auto field = [](int ref, int kind, int fn, int parity, int lsb) {
        Pic p = frame(ref, kind, fn, lsb);
        p.field = parity;
        return p;
    };
    Pic idr_top = idr(0, 1);
    std::vector<Pic> pics = {
        idr_top,                 field(2, 0, 0, 2, 1),   // IDR frame: I top field, P bottom field
        field(2, 0, 1, 1, 8),    field(2, 0, 1, 2, 9),   // P frame
        field(0, 1, 2, 1, 4),    field(0, 1, 2, 2, 5),   // non-reference B frame
        field(2, 2, 2, 2, 12),   field(2, 2, 2, 1, 13),  // I frame, bottom field first
        field(2, 0, 3, 1, 16 % 16),                      // a P field alone (Msb 16)
        field(0, 1, 4, 2, 14),                           // a B field of the other parity, another frame_num
    };
    Built b = build(sps, PpsSyntax(), pics);
    Summary s = summarize_bytes(b.stream, dir);
    ASSERT_SUMMARY(s);
    const Value& ps = s.v["picture_structure"];
    EXPECT_EQ(num(s.v["pictures"]), 10);
    EXPECT_EQ(num(ps["frames"]), 0);
    EXPECT_EQ(num(ps["top_fields"]), 5);
    EXPECT_EQ(num(ps["bottom_fields"]), 5);
    EXPECT_EQ(num(ps["field_pairs"]), 4);
    EXPECT_EQ(num(ps["unpaired_fields"]), 2);
    EXPECT_EQ(num(ps["frames_to_show"]), 6);
    EXPECT_EQ(list_of(s.v, "poc"), (std::vector<long long>{0, 1, 8, 9, 4, 5, 12, 13, 16, 14}));
    std::vector<std::string> structure;
    for (const Value& p : s.v["picture_list"].items) structure.push_back(p["structure"].string);
    EXPECT_EQ(structure, (std::vector<std::string>{"top", "bottom", "top", "bottom", "top", "bottom", "bottom", "top",
                                                   "top", "bottom"}));
    EXPECT_EQ(summary_patterns(s.v), (std::vector<std::string>{"IPPPBB", "IIPB"}));
    EXPECT_EQ(kind_count(s.v, "I"), 3);
    EXPECT_EQ(kind_count(s.v, "IDR"), 1);
    // Frames in output order 0, 4, 8, 12, 14, 16; the B pair (4) follows
    // the P pair (8), the lone B field (14) the lone P field (16).
    EXPECT_EQ(num(s.v["reorder_depth"]), 1);
    EXPECT_EQ(num(s.v["diagnostic_count"]), 0) << s.raw;
}

// ---------------------------------------------------------------------------
// frame_num gaps (7.4.3, 8.2.5.2)

TEST(SummaryFrameNum, GapIsADiagnosticOnlyWhereTheSpsForbidsIt)
{
    TempDir dir;
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed ? "gaps allowed" : "gaps not allowed");
        SpsSyntax sps = poc_sps(2);
        sps.gaps_in_frame_num_value_allowed_flag = allowed;
        // frame_num 1, then 4: frames 2 and 3 are missing.  A non-reference
        // picture takes the number after the last reference one and is no
        // gap.
        std::vector<Pic> pics = {idr(), frame(2, 0, 1), frame(0, 0, 2), frame(2, 0, 4), frame(2, 0, 5)};
        std::vector<long long> bits;
        Built b = build(sps, PpsSyntax(), pics, &bits);
        Summary s = summarize_bytes(b.stream, dir);
        ASSERT_SUMMARY(s);
        EXPECT_EQ(num(s.v["pictures"]), 5);
        EXPECT_EQ(num(s.v["frame_num_gaps"]), allowed ? 0 : 1);
        EXPECT_EQ(num(s.v["frame_num_gaps_allowed"]), allowed ? 1 : 0);
        // 8.2.1.3 goes on from the frame_num read: 2 * (0 + 4).
        EXPECT_EQ(list_of(s.v, "poc"), (std::vector<long long>{0, 2, 3, 8, 10}));
        if (allowed) {
            EXPECT_EQ(s.v["diagnostics"].size(), 0u) << s.raw;
            continue;
        }
        ASSERT_EQ(s.v["diagnostics"].size(), 1u) << s.raw;
        const Value& d = s.v["diagnostics"][0];
        EXPECT_EQ(num(d["offset"]), b.offsets[2 + 3]);
        EXPECT_EQ(d["kind"].string, "frame_num_gap");
        EXPECT_EQ(d["element"].string, "frame_num");
        EXPECT_EQ(num(d["value"]), 4);
        EXPECT_EQ(num(d["bit"]), bits[3]);
        EXPECT_TRUE(d["message"].is_string());
        EXPECT_EQ(num(s.v["diagnostic_kinds"]["frame_num_gap"]), 1);
    }
}

// The first slice rules of 7.4.1.2.4, one at a time: two slices that differ
// only in the one element make two pictures; slices alike make one.
TEST(SummaryPictures, EachFirstSliceRuleStartsAPicture)
{
    TempDir dir;
    struct Rule {
        const char* name;
        int poc_type;
        bool fields;
        Pic first, second;
        long long pictures;
    };
    Pic p0 = frame(2, 0, 1, 4, 2);
    auto with = [&](auto change) {
        Pic p = p0;
        change(p);
        return p;
    };
    const std::vector<Rule> rules = {
        {"same picture", 0, false, p0, p0, 1},
        {"frame_num", 0, false, p0, with([](Pic& p) { p.frame_num = 2; }), 2},
        {"nal_ref_idc zero and non-zero", 0, false, p0, with([](Pic& p) { p.ref = 0; }), 2},
        {"nal_ref_idc both non-zero", 0, false, p0, with([](Pic& p) { p.ref = 1; }), 1},
        {"pic_order_cnt_lsb", 0, false, p0, with([](Pic& p) { p.lsb = 6; }), 2},
        {"delta_pic_order_cnt[0]", 1, false, p0, with([](Pic& p) { p.delta0 = 3; }), 2},
        {"slice kind alone", 0, false, p0, with([](Pic& p) { p.kind = 2; }), 1},
        {"field_pic_flag", 0, true, p0, with([](Pic& p) { p.field = 1; }), 2},
        {"bottom_field_flag", 0, true, with([](Pic& p) { p.field = 1; }), with([](Pic& p) { p.field = 2; }), 2},
        {"idr_pic_id", 0, false, idr(0), idr(1), 2},
        {"IdrPicFlag", 0, false, with([](Pic& p) { p.frame_num = 0; p.lsb = 0; p.kind = 2; }), idr(0), 2},
    };
    for (const Rule& r : rules) {
        SCOPED_TRACE(r.name);
        SpsSyntax sps = poc_sps(r.poc_type);
        sps.gaps_in_frame_num_value_allowed_flag = 1;
        if (r.fields) {
            sps.frame_mbs_only_flag = 0;
            sps.pic_height_in_map_units_minus1 = 7;
        }
        Built b = build(sps, PpsSyntax(), {idr(7), r.first, r.second});
        Summary s = summarize_bytes(b.stream, dir);
        ASSERT_SUMMARY(s);
        EXPECT_EQ(num(s.v["pictures"]), 1 + r.pictures);
        EXPECT_EQ(num(s.v["slices"]["count"]), 3);
    }
    // Another PPS id: the same set content under a second id.
    {
        SCOPED_TRACE("pic_parameter_set_id");
        SpsSyntax sps = poc_sps(0);
        PpsSyntax pps1;
        pps1.pic_parameter_set_id = 1;
        Built b;
        append_unit(b, sps_unit(sps));
        append_unit(b, pps_unit(PpsSyntax()));
        append_unit(b, pps_unit(pps1));
        append_unit(b, slice_unit(sps, PpsSyntax(), idr()));
        append_unit(b, slice_unit(sps, PpsSyntax(), p0));
        append_unit(b, slice_unit(sps, pps1, p0));
        Summary s = summarize_bytes(b.stream, dir);
        ASSERT_SUMMARY(s);
        EXPECT_EQ(num(s.v["pictures"]), 3);
    }
    // An access unit delimiter between two slices alike starts an access
    // unit (7.4.1.2.3), and the picture's offset is the delimiter's.
    {
        SCOPED_TRACE("access unit delimiter");
        SpsSyntax sps = poc_sps(0);
        Built b;
        append_unit(b, sps_unit(sps));
        append_unit(b, pps_unit(PpsSyntax()));
        append_unit(b, slice_unit(sps, PpsSyntax(), idr()));
        append_unit(b, slice_unit(sps, PpsSyntax(), p0));
        append_unit(b, Bytes{0x09, 0x30});  // primary_pic_type 1, then the stop bit
        append_unit(b, slice_unit(sps, PpsSyntax(), p0));
        Summary s = summarize_bytes(b.stream, dir);
        ASSERT_SUMMARY(s);
        EXPECT_EQ(list_of(s.v, "offset"), (std::vector<long long>{b.offsets[0], b.offsets[3], b.offsets[4]}));
    }
    // Slices of a redundant coded picture (redundant_pic_cnt > 0) belong
    // to no primary one.
    {
        SCOPED_TRACE("redundant_pic_cnt");
        SpsSyntax sps = poc_sps(2);
        PpsSyntax pps;
        pps.redundant_pic_cnt_present_flag = 1;
        auto unit = [&](int ref, int kind, int frame_num, bool is_idr, int redundant_pic_cnt) {
            Bits bb;
            bb.u(8, (ref << 5) | (is_idr ? 5 : 1)).ue(0).ue(static_cast<uint64_t>(kind + 5)).ue(0);
            bb.u(4, static_cast<uint64_t>(frame_num));
            if (is_idr) bb.ue(0);
            bb.ue(static_cast<uint64_t>(redundant_pic_cnt));
            if (kind == 0) bb.u1(0).u1(0);
            if (ref && is_idr) bb.u1(0).u1(0);  // no_output_of_prior_pics_flag, long_term_reference_flag
            if (ref && !is_idr) bb.u1(0);       // adaptive_ref_pic_marking_mode_flag
            bb.se(0).trailing();
            Bytes d = bb.data();
            return escape(d[0], Bytes(d.begin() + 1, d.end()));
        };
        Built b;
        append_unit(b, sps_unit(sps));
        append_unit(b, pps_unit(pps));
        append_unit(b, unit(3, 2, 0, true, 0));
        append_unit(b, unit(3, 2, 0, true, 1));  // its redundant copy
        append_unit(b, unit(2, 0, 1, false, 0));
        Summary s = summarize_bytes(b.stream, dir);
        ASSERT_SUMMARY(s);
        EXPECT_EQ(num(s.v["pictures"]), 2);
        EXPECT_EQ(num(s.v["slices"]["redundant"]), 1);
    }
}

// ---------------------------------------------------------------------------
// Parameter sets

struct SpsCase {
    const char* name;
    SpsSyntax sps;
    const char* profile;
    const char* level;
    long long coded_width, coded_height, width, height;
    long long crop_left, crop_right, crop_top, crop_bottom;
    const char* coding;
};

SpsSyntax sized(int profile, uint64_t chroma, int frame_mbs_only, uint64_t w_mbs, uint64_t h_units)
{
    SpsSyntax s;
    s.profile_idc = profile;
    s.high = profile >= 100;
    s.chroma_format_idc = chroma;
    s.frame_mbs_only_flag = frame_mbs_only;
    s.pic_width_in_mbs_minus1 = w_mbs - 1;
    s.pic_height_in_map_units_minus1 = h_units - 1;
    return s;
}

SpsSyntax cropped(SpsSyntax s, uint64_t l, uint64_t r, uint64_t t, uint64_t b)
{
    s.frame_cropping_flag = 1;
    s.crop_left = l;
    s.crop_right = r;
    s.crop_top = t;
    s.crop_bottom = b;
    return s;
}

// 7.4.2.1.1: PicWidthInMbs * 16 by FrameHeightInMbs * 16, with
// FrameHeightInMbs = (2 - frame_mbs_only_flag) * PicHeightInMapUnits; the
// offsets count CropUnitX = SubWidthC and CropUnitY = SubHeightC *
// (2 - frame_mbs_only_flag) luma samples (Table 6-1), or 1 and
// 2 - frame_mbs_only_flag when ChromaArrayType is 0.  Profiles of A.2 and
// levels of Table A-1.
std::vector<SpsCase> sps_cases()
{
    std::vector<SpsCase> c;
    SpsSyntax s = cropped(sized(66, 1, 1, 20, 15), 0, 3, 0, 4);
    s.constraint_flags = 0x14;  // constraint_set1_flag and constraint_set3_flag
    s.level_idc = 11;
    c.push_back({"4:2:0 frames, level 1b", s, "Constrained Baseline", "1b", 320, 240, 314, 232, 0, 6, 0, 8, "frames"});
    s = cropped(sized(77, 1, 0, 20, 8), 1, 0, 0, 5);
    s.mb_adaptive_frame_field_flag = 1;
    s.level_idc = 30;
    c.push_back({"4:2:0 MBAFF", s, "Main", "3", 320, 256, 318, 236, 2, 0, 0, 20, "frames, fields and MBAFF frames"});
    s = cropped(sized(122, 2, 1, 20, 15), 0, 1, 0, 1);
    s.level_idc = 31;
    s.bit_depth_luma_minus8 = 2;
    s.bit_depth_chroma_minus8 = 2;
    c.push_back({"4:2:2", s, "High 4:2:2", "3.1", 320, 240, 318, 239, 0, 2, 0, 1, "frames"});
    s = cropped(sized(244, 3, 1, 20, 15), 1, 1, 1, 1);
    c.push_back({"4:4:4", s, "High 4:4:4 Predictive", "3", 320, 240, 318, 238, 1, 1, 1, 1, "frames"});
    s = cropped(sized(244, 3, 1, 20, 15), 0, 2, 0, 2);
    s.residual_colour_transform_flag = 1;  // separate_colour_plane_flag: ChromaArrayType 0
    s.constraint_flags = 0x04;             // constraint_set3_flag
    c.push_back({"4:4:4 separate planes", s, "High 4:4:4 Intra", "3", 320, 240, 318, 238, 0, 2, 0, 2, "frames"});
    s = cropped(sized(100, 0, 0, 20, 8), 0, 3, 1, 3);
    s.level_idc = 9;
    c.push_back({"4:0:0 fields", s, "High", "1b", 320, 256, 317, 248, 0, 3, 2, 6, "frames and fields"});
    s = sized(100, 1, 1, 120, 68);
    s.constraint_flags = 0x03;  // constraint_set4_flag and constraint_set5_flag
    s.level_idc = 42;
    c.push_back({"1080 lines uncropped", s, "Constrained High", "4.2", 1920, 1088, 1920, 1088, 0, 0, 0, 0, "frames"});
    return c;
}

TEST(SummaryParameterSets, SizesProfilesAndLevels)
{
    TempDir dir;
    for (const SpsCase& c : sps_cases()) {
        SCOPED_TRACE(c.name);
        Built b;
        append_unit(b, sps_unit(c.sps));
        Summary s = summarize_bytes(b.stream, dir);
        ASSERT_SUMMARY(s);
        const Value& e = s.v["parameter_sets"]["sps"][0];
        EXPECT_EQ(num(e["offset"]), 4);
        EXPECT_EQ(e["profile"].string, c.profile);
        EXPECT_EQ(e["level"].string, c.level);
        EXPECT_EQ(num(e["coded_width"]), c.coded_width);
        EXPECT_EQ(num(e["coded_height"]), c.coded_height);
        EXPECT_EQ(num(e["width"]), c.width);
        EXPECT_EQ(num(e["height"]), c.height);
        EXPECT_EQ(num(e["crop"]["left"]), c.crop_left);
        EXPECT_EQ(num(e["crop"]["right"]), c.crop_right);
        EXPECT_EQ(num(e["crop"]["top"]), c.crop_top);
        EXPECT_EQ(num(e["crop"]["bottom"]), c.crop_bottom);
        EXPECT_EQ(e["coding"].string, c.coding);
        EXPECT_EQ(num(e["bit_depth_luma"]), 8 + static_cast<long long>(c.sps.bit_depth_luma_minus8));
        EXPECT_EQ(num(s.v["diagnostic_count"]), 0) << s.raw;
    }
}

TEST(SummaryParameterSets, VuiAspectRatioTimingColourAndHrd)
{
    TempDir dir;
    SpsSyntax s = sized(100, 1, 1, 45, 36);
    s.vui_present = true;
    VuiSyntax& v = s.vui;
    v.aspect_ratio_info_present_flag = 1;
    v.aspect_ratio_idc = 2;  // Table E-1: 12:11
    v.timing_info_present_flag = 1;
    v.num_units_in_tick = 1001;
    v.time_scale = 60000;  // 60000 / (2 * 1001) frames per second
    v.fixed_frame_rate_flag = 1;
    v.video_signal_type_present_flag = 1;
    v.video_format = 2;
    v.video_full_range_flag = 1;
    v.colour_description_present_flag = 1;
    v.colour_primaries = 6;
    v.transfer_characteristics = 6;
    v.matrix_coefficients = 6;
    v.nal_hrd = true;
    v.nal.bit_rate_scale = 2;
    v.nal.cpb_size_scale = 3;
    v.nal.sched = {{1249, 999, 1}};
    v.vcl_hrd = true;
    v.vcl.sched = {{99, 49, 0}, {199, 99, 0}};
    v.bitstream_restriction_flag = 1;
    v.num_reorder_frames = 3;
    v.max_dec_frame_buffering = 4;
    Built b;
    append_unit(b, sps_unit(s));
    SpsSyntax ext = s;
    ext.seq_parameter_set_id = 1;
    ext.vui.aspect_ratio_idc = 255;  // Extended_SAR
    ext.vui.sar_width = 4;
    ext.vui.sar_height = 3;
    ext.vui.num_units_in_tick = 1;
    ext.vui.time_scale = 50;
    ext.vui.video_signal_type_present_flag = 0;
    ext.vui.colour_description_present_flag = 0;
    ext.vui.colour_primaries = ext.vui.transfer_characteristics = ext.vui.matrix_coefficients = 0;
    ext.vui.video_format = ext.vui.video_full_range_flag = 0;
    ext.vui.nal_hrd = false;
    append_unit(b, sps_unit(ext));
    SpsSyntax reserved = ext;
    reserved.seq_parameter_set_id = 2;
    reserved.vui.aspect_ratio_idc = 17;  // reserved in Table E-1
    reserved.vui.timing_info_present_flag = 0;
    reserved.vui.num_units_in_tick = reserved.vui.time_scale = 0;
    reserved.vui.fixed_frame_rate_flag = 0;
    reserved.vui.vcl_hrd = false;
    append_unit(b, sps_unit(reserved));

    Summary sum = summarize_bytes(b.stream, dir);
    ASSERT_SUMMARY(sum);
    const Value& sets = sum.v["parameter_sets"]["sps"];
    ASSERT_EQ(sets.size(), 3u);
    const Value& e = sets[0];
    EXPECT_EQ(num(e["sar"]["width"]), 12);
    EXPECT_EQ(num(e["sar"]["height"]), 11);
    EXPECT_NEAR(e["timing"]["frame_rate"].real, 60000.0 / 2002.0, 1e-4);
    EXPECT_TRUE(e["timing"]["fixed_frame_rate"].boolean);
    EXPECT_EQ(num(e["colour"]["video_format"]), 2);
    EXPECT_TRUE(e["colour"]["full_range"].boolean);
    EXPECT_EQ(num(e["colour"]["colour_primaries"]), 6);
    EXPECT_EQ(num(e["colour"]["transfer_characteristics"]), 6);
    EXPECT_EQ(num(e["colour"]["matrix_coefficients"]), 6);
    // E.2.2: (bit_rate_value_minus1 + 1) * 2^(6 + bit_rate_scale) and
    // (cpb_size_value_minus1 + 1) * 2^(4 + cpb_size_scale).
    ASSERT_EQ(e["nal_hrd"].size(), 1u);
    EXPECT_EQ(num(e["nal_hrd"][0]["bit_rate"]), 1250 * 256);
    EXPECT_EQ(num(e["nal_hrd"][0]["cpb_size"]), 1000 * 128);
    EXPECT_TRUE(e["nal_hrd"][0]["cbr"].boolean);
    ASSERT_EQ(e["vcl_hrd"].size(), 2u);
    EXPECT_EQ(num(e["vcl_hrd"][0]["bit_rate"]), 100 * 64);
    EXPECT_EQ(num(e["vcl_hrd"][0]["cpb_size"]), 50 * 16);
    EXPECT_EQ(num(e["vcl_hrd"][1]["bit_rate"]), 200 * 64);
    EXPECT_EQ(num(e["vcl_hrd"][1]["cpb_size"]), 100 * 16);
    EXPECT_FALSE(e["vcl_hrd"][1]["cbr"].boolean);
    EXPECT_EQ(num(e["max_num_reorder_frames"]), 3);
    EXPECT_EQ(num(e["max_dec_frame_buffering"]), 4);

    const Value& x = sets[1];
    EXPECT_EQ(num(x["sar"]["aspect_ratio_idc"]), 255);
    EXPECT_EQ(num(x["sar"]["width"]), 4);
    EXPECT_EQ(num(x["sar"]["height"]), 3);
    EXPECT_EQ(x["timing"]["frame_rate"].real, 25.0);
    EXPECT_TRUE(x["colour"].is_null());
    EXPECT_FALSE(x.has("nal_hrd"));
    ASSERT_EQ(x["vcl_hrd"].size(), 2u);
    EXPECT_EQ(num(x["vcl_hrd"][0]["bit_rate"]), 100 * 64);

    const Value& r = sets[2];
    EXPECT_EQ(num(r["sar"]["aspect_ratio_idc"]), 17);
    EXPECT_FALSE(r["sar"].has("width"));
    EXPECT_TRUE(r["timing"].is_null());
    EXPECT_FALSE(r.has("nal_hrd"));
    EXPECT_FALSE(r.has("vcl_hrd"));
}

// A set given new content under its id is listed again, with the offset of
// the one it replaces; a repeat of the same content is counted.
TEST(SummaryParameterSets, RedefinitionListsBothOffsets)
{
    TempDir dir;
    SpsSyntax a = sized(77, 1, 1, 20, 15), bigger = sized(77, 1, 1, 40, 30);
    PpsSyntax cavlc, cabac;
    cabac.entropy_coding_mode_flag = 1;
    Built b;
    append_unit(b, sps_unit(a));        // 0
    append_unit(b, pps_unit(cavlc));    // 1
    append_unit(b, sps_unit(a));        // 2: a repeat
    append_unit(b, sps_unit(bigger));   // 3: redefines 0
    append_unit(b, pps_unit(cabac));    // 4: redefines 1
    append_unit(b, pps_unit(cabac));    // 5: a repeat
    append_unit(b, sps_unit(a));        // 6: redefines 3
    Summary s = summarize_bytes(b.stream, dir);
    ASSERT_SUMMARY(s);
    const Value& sps = s.v["parameter_sets"]["sps"];
    ASSERT_EQ(sps.size(), 3u);
    EXPECT_EQ(num(sps[0]["offset"]), b.offsets[0]);
    EXPECT_FALSE(sps[0].has("redefines"));
    EXPECT_EQ(num(sps[0]["repeats"]), 1);
    EXPECT_EQ(num(sps[1]["offset"]), b.offsets[3]);
    EXPECT_EQ(num(sps[1]["redefines"]), b.offsets[0]);
    EXPECT_EQ(num(sps[1]["width"]), 640);
    EXPECT_EQ(num(sps[2]["offset"]), b.offsets[6]);
    EXPECT_EQ(num(sps[2]["redefines"]), b.offsets[3]);
    const Value& pps = s.v["parameter_sets"]["pps"];
    ASSERT_EQ(pps.size(), 2u);
    EXPECT_EQ(pps[0]["entropy_coding"].string, "CAVLC");
    EXPECT_EQ(num(pps[1]["offset"]), b.offsets[4]);
    EXPECT_EQ(num(pps[1]["redefines"]), b.offsets[1]);
    EXPECT_EQ(num(pps[1]["repeats"]), 1);
    EXPECT_EQ(pps[1]["entropy_coding"].string, "CABAC");
}

// ---------------------------------------------------------------------------
// Diagnostics, accounting and bounds

// The library's diagnostics come with the offset of their unit.
TEST(SummaryDiagnostics, LibraryDiagnosticsAreLocated)
{
    TempDir dir;
    SpsSyntax sps = poc_sps(2);
    PpsSyntax pps5;
    pps5.pic_parameter_set_id = 5;
    Built b;
    append_unit(b, sps_unit(sps));
    append_unit(b, pps_unit(PpsSyntax()));
    append_unit(b, slice_unit(sps, PpsSyntax(), idr()));
    append_unit(b, slice_unit(sps, pps5, frame(2, 0, 1)));  // PPS 5 never received
    append_unit(b, Bytes{0x89, 0x10});                       // forbidden_zero_bit set
    append_unit(b, Bytes{0x67, 0x42});                       // an SPS that ends inside its first elements
    Summary s = summarize_bytes(b.stream, dir);
    ASSERT_SUMMARY(s);
    std::map<std::string, long long> at;
    for (const Value& d : s.v["diagnostics"].items) {
        ASSERT_TRUE(d["offset"].is_int());
        ASSERT_TRUE(d["kind"].is_string());
        ASSERT_TRUE(d["message"].is_string());
        at.emplace(d["kind"].string, num(d["offset"]));
    }
    EXPECT_EQ(at["missing_parameter_set"], b.offsets[3]);
    EXPECT_EQ(at["forbidden_zero_bit"], b.offsets[4]);
    EXPECT_EQ(at["truncated"], b.offsets[5]);
    EXPECT_EQ(num(s.v["diagnostic_count"]), static_cast<long long>(s.v["diagnostics"].size()));
    long long failed = 0;
    for (const Value& t : s.v["unit_types"].items)
        if (num(t["nal_unit_type"]) == 7) failed = num(t["failed"]);
    EXPECT_EQ(failed, 1);
}

// Units and bytes add up: every byte of the input is in a unit, a start
// code or zero byte, or a discarded span.
TEST(SummaryUnits, BytesAreAccountedFor)
{
    SKIP_WITHOUT_FFMPEG();
    TempDir dir;
    std::string path = dir.file("s.264");
    ASSERT_EQ(ffmpeg_encode("160x96", 10, "-pix_fmt yuv420p -c:v libx264 -x264-params aud=1:slices=2 -f h264", path),
              "");
    Bytes data = read_file(path);
    std::vector<Unit> units = split_annexb(data);
    Summary s = summarize(path);
    ASSERT_SUMMARY(s);
    EXPECT_EQ(num(s.v["input_size"]), static_cast<long long>(data.size()));
    EXPECT_EQ(num(s.v["units"]), static_cast<long long>(units.size()));
    std::map<long long, std::pair<long long, long long>> by_type;  // count, bytes
    long long unit_bytes = 0;
    for (const Unit& u : units) {
        by_type[u.type()].first++;
        by_type[u.type()].second += static_cast<long long>(u.bytes.size());
        unit_bytes += static_cast<long long>(u.bytes.size());
    }
    for (const Value& t : s.v["unit_types"].items) {
        long long type = num(t["nal_unit_type"]);
        EXPECT_EQ(num(t["count"]), by_type[type].first) << "type " << type;
        EXPECT_EQ(num(t["bytes"]), by_type[type].second) << "type " << type;
    }
    EXPECT_EQ(s.v["unit_types"].size(), by_type.size());
    EXPECT_EQ(num(s.v["unit_bytes"]), unit_bytes);
    EXPECT_EQ(num(s.v["unit_bytes"]) + num(s.v["other_bytes"]) + num(s.v["discarded_bytes"]),
              static_cast<long long>(data.size()));
    // With an access unit delimiter before each picture, each picture's
    // offset is its delimiter's.
    std::vector<long long> aud;
    for (const Unit& u : units)
        if (u.type() == 9) aud.push_back(static_cast<long long>(u.offset));
    EXPECT_EQ(list_of(s.v, "offset"), aud);
}

// What is kept is capped: the lists stop, the counts go on, and the report
// says how much was left out.
TEST(SummaryBounds, ListsAreCappedAndCountsAreNot)
{
    TempDir dir;
    SpsSyntax sps = poc_sps(2);
    Built b;
    append_unit(b, sps_unit(sps));
    append_unit(b, pps_unit(PpsSyntax()));
    // A GOP of an IDR picture and 1100 P pictures, each two frame_num
    // values on from the last: each is a gap where none is allowed.  Then
    // 1099 GOPs of one IDR picture.
    const int kGaps = 1100;
    const int kIdrs = 1100;
    append_unit(b, slice_unit(sps, PpsSyntax(), idr(0)));
    for (int i = 1; i <= kGaps; i++) append_unit(b, slice_unit(sps, PpsSyntax(), frame(2, 0, (2 * i) % 16)));
    for (int i = 1; i < kIdrs; i++) append_unit(b, slice_unit(sps, PpsSyntax(), idr(i % 2)));
    Summary s = summarize_bytes(b.stream, dir);
    ASSERT_SUMMARY(s);
    const long long pictures = kIdrs + kGaps;
    EXPECT_EQ(num(s.v["pictures"]), pictures);
    EXPECT_EQ(num(s.v["gop_count"]), kIdrs);
    EXPECT_EQ(num(s.v["gops_left_out"]) + static_cast<long long>(s.v["gops"].size()), kIdrs);
    EXPECT_LT(s.v["gops"].size(), static_cast<size_t>(kIdrs));
    const Value& first = s.v["gops"][0];
    EXPECT_EQ(num(first["length"]), 1 + kGaps);
    EXPECT_LT(first["pattern"].string.size(), static_cast<size_t>(1 + kGaps));
    EXPECT_EQ(static_cast<long long>(first["pattern"].string.size()) + num(first["pattern_left_out"]), 1 + kGaps);
    EXPECT_EQ(first["pattern"].string.substr(0, 4), "IPPP");
    EXPECT_EQ(num(s.v["pictures_left_out"]) + static_cast<long long>(s.v["picture_list"].size()), pictures);
    EXPECT_LT(s.v["picture_list"].size(), static_cast<size_t>(pictures));
    EXPECT_EQ(num(s.v["frame_num_gaps"]), kGaps);
    EXPECT_EQ(num(s.v["diagnostic_count"]), kGaps);
    EXPECT_EQ(num(s.v["diagnostic_kinds"]["frame_num_gap"]), kGaps);
    EXPECT_EQ(num(s.v["diagnostics_left_out"]) + static_cast<long long>(s.v["diagnostics"].size()), kGaps);
    EXPECT_LT(s.v["diagnostics"].size(), static_cast<size_t>(kGaps));

    // The text report says the same.
    CmdResult text = run_cmd(std::string(NALSCOPE_BIN) + " --summary " + quote(dir.file("fixture.264")));
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("more GOPs left out"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("more left out"), std::string::npos);
    // The first GOP's pattern as far as it is kept (the IDR picture and
    // 1023 of its P pictures, README: 1024 letters), whole, then "...".
    const std::string capped = "  IDR    I" + std::string(1023, 'P') + "...\n";
    EXPECT_NE(text.out.find(capped), std::string::npos) << text.out.substr(0, 2000);
}

// Damaged input: the run completes, the report is one JSON object, and
// every diagnostic is located inside the input.
TEST(SummaryHostile, DamagedStreamsGiveValidLocatedReports)
{
    SKIP_WITHOUT_FFMPEG();
    TempDir dir;
    std::string path = dir.file("clean.264");
    ASSERT_EQ(ffmpeg_encode("160x96", 20,
                            "-pix_fmt yuv420p -c:v libx264 -x264-params keyint=6:bframes=2:slices=3:interlaced=1 -f h264",
                            path),
              "");
    const Bytes clean = read_file(path);
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int variant = 0; variant < 24; variant++) {
        SCOPED_TRACE("variant " + std::to_string(variant));
        Bytes data = clean;
        // Damage the headers most: the first bytes of units.
        int flips = 1 + variant * 3;
        for (int k = 0; k < flips; k++) {
            size_t at = next() % data.size();
            if (variant % 2 == 0) {
                for (size_t i = at; i + 3 < data.size(); i++)
                    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                        at = i + 3 + next() % 6;
                        break;
                    }
            }
            if (at < data.size()) data[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        }
        if (variant % 3 == 0) data.resize(data.size() - next() % (data.size() / 2));
        Summary s = summarize_bytes(data, dir, "damaged.264");
        ASSERT_SUMMARY(s);
        for (const Value& d : s.v["diagnostics"].items) {
            ASSERT_TRUE(d["offset"].is_int());
            EXPECT_GE(num(d["offset"]), 0);
            EXPECT_LT(num(d["offset"]), static_cast<long long>(data.size()));
            EXPECT_TRUE(d["kind"].is_string());
            EXPECT_TRUE(d["message"].is_string());
        }
        EXPECT_EQ(num(s.v["input_size"]), static_cast<long long>(data.size()));
        CmdResult text = run_cmd(std::string(NALSCOPE_BIN) + " --summary " + quote(dir.file("damaged.264")) +
                                 " 2>/dev/null");
        EXPECT_EQ(text.status, 0);
    }
}

// Elements at the ends of their codes: derived values are exact, and a
// cropping rectangle larger than the picture is a diagnostic of its own.
TEST(SummaryHostile, ExtremeElementValues)
{
    TempDir dir;
    SpsSyntax sps = sized(100, 1, 1, 20, 15);
    sps.bit_depth_luma_minus8 = 2147483647;
    sps = cropped(sps, 0, 1000, 0, 0);  // 2000 luma columns of 320
    PpsSyntax pps;
    pps.pic_init_qp_minus26 = 1 << 30;  // the largest se(v) whose codeNum a signed 32-bit number holds
    pps.num_ref_idx_l0_active_minus1 = 2147483647;
    Built b;
    append_unit(b, sps_unit(sps));
    append_unit(b, pps_unit(pps));
    Summary s = summarize_bytes(b.stream, dir);
    ASSERT_SUMMARY(s);
    const Value& e = s.v["parameter_sets"]["sps"][0];
    EXPECT_EQ(num(e["bit_depth_luma"]), 2147483655LL);
    EXPECT_EQ(num(e["width"]), 320 - 2000);
    const Value& p = s.v["parameter_sets"]["pps"][0];
    EXPECT_EQ(num(p["pic_init_qp"]), 1073741850LL);
    EXPECT_EQ(num(p["num_ref_idx_l0_default_active"]), 2147483648LL);
    ASSERT_EQ(s.v["diagnostics"].size(), 1u) << s.raw;
    EXPECT_EQ(s.v["diagnostics"][0]["kind"].string, "cropping");
    EXPECT_EQ(num(s.v["diagnostics"][0]["offset"]), b.offsets[0]);
}
