// Slice headers of real streams: every slice of the conformance streams and
// of streams made by x264 at test time is read, written back and read again,
// and checked against FFmpeg's trace_headers reading of the same unit, both
// as a record (every element the trace shows, the reordering commands and
// marking operations in order, every prediction weight entry) and as printed
// by the analyzer.
//
// x264 never codes field pictures, long-term references, explicitly weighted
// bi-prediction, separate colour planes, slice groups, POC type 1, SP or SI
// slices.  Those headers are made by editing the records of x264 streams and
// writing them with the library (the slice data as read); FFmpeg's trace of
// the edited stream must then show what the records say.  Edits that do not
// change the meaning of a header (the slice QP offset moved into the PPS, a
// reference count given explicitly instead of by default, another
// idr_pic_id) change its length, so the slice data after it moves: FFmpeg
// must decode the same pictures from the edited stream.
//
// FFmpeg serves only as a black box: a stream generator, an independent
// reading of the headers and a decoder.  The tests that need it skip when
// `ffmpeg` (with libx264) is not on PATH.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "support/param_sets.h"
#include "support/streams.h"
#include "test_util.h"

namespace {

using namespace testutil;

// ---------------------------------------------------------------------------
// The header fields: FFmpeg's name (later editions of the standard), the
// record's name (which the analyzer prints) and the field.

struct ShField {
    const char* trace;  // null for a heading line of the dump
    const char* ours;   // the dump's name, or the heading line
    int* (*get)(slice_header_t*);
};

#define SH_F(tr, ours, expr) {tr, ours, [](slice_header_t* s) -> int* { return &s->expr; }}
#define SH_HEADING(text) {nullptr, text, nullptr}

// The analyzer's dump of a slice header, line by line, after its title.
const ShField kDumpLines[] = {
    SH_F("first_mb_in_slice", "first_mb_in_slice", first_mb_in_slice),
    SH_F("slice_type", "slice_type", slice_type),
    SH_F("pic_parameter_set_id", "pic_parameter_set_id", pic_parameter_set_id),
    SH_F("frame_num", "frame_num", frame_num),
    SH_F("field_pic_flag", "field_pic_flag", field_pic_flag),
    SH_F("bottom_field_flag", "bottom_field_flag", bottom_field_flag),
    SH_F("idr_pic_id", "idr_pic_id", idr_pic_id),
    SH_F("pic_order_cnt_lsb", "pic_order_cnt_lsb", pic_order_cnt_lsb),
    SH_F("delta_pic_order_cnt_bottom", "delta_pic_order_cnt_bottom", delta_pic_order_cnt_bottom),
    SH_F("redundant_pic_cnt", "redundant_pic_cnt", redundant_pic_cnt),
    SH_F("direct_spatial_mv_pred_flag", "direct_spatial_mv_pred_flag", direct_spatial_mv_pred_flag),
    SH_F("num_ref_idx_active_override_flag", "num_ref_idx_active_override_flag", num_ref_idx_active_override_flag),
    SH_F("num_ref_idx_l0_active_minus1", "num_ref_idx_l0_active_minus1", num_ref_idx_l0_active_minus1),
    SH_F("num_ref_idx_l1_active_minus1", "num_ref_idx_l1_active_minus1", num_ref_idx_l1_active_minus1),
    SH_F("cabac_init_idc", "cabac_init_idc", cabac_init_idc),
    SH_F("slice_qp_delta", "slice_qp_delta", slice_qp_delta),
    SH_F("sp_for_switch_flag", "sp_for_switch_flag", sp_for_switch_flag),
    SH_F("slice_qs_delta", "slice_qs_delta", slice_qs_delta),
    SH_F("disable_deblocking_filter_idc", "disable_deblocking_filter_idc", disable_deblocking_filter_idc),
    SH_F("slice_alpha_c0_offset_div2", "slice_alpha_c0_offset_div2", slice_alpha_c0_offset_div2),
    SH_F("slice_beta_offset_div2", "slice_beta_offset_div2", slice_beta_offset_div2),
    SH_F("slice_group_change_cycle", "slice_group_change_cycle", slice_group_change_cycle),
    SH_HEADING("=== Prediction Weight Table ==="),
    SH_F("luma_log2_weight_denom", "luma_log2_weight_denom", pwt.luma_log2_weight_denom),
    SH_F("chroma_log2_weight_denom", "chroma_log2_weight_denom", pwt.chroma_log2_weight_denom),
    SH_HEADING("=== Ref Pic List Reordering ==="),
    SH_F("ref_pic_list_modification_flag_l0", "ref_pic_list_reordering_flag_l0", rplr.ref_pic_list_reordering_flag_l0),
    SH_F("ref_pic_list_modification_flag_l1", "ref_pic_list_reordering_flag_l1", rplr.ref_pic_list_reordering_flag_l1),
    SH_HEADING("=== Decoded Ref Pic Marking ==="),
    SH_F("no_output_of_prior_pics_flag", "no_output_of_prior_pics_flag", drpm.no_output_of_prior_pics_flag),
    SH_F("long_term_reference_flag", "long_term_reference_flag", drpm.long_term_reference_flag),
    SH_F("adaptive_ref_pic_marking_mode_flag", "adaptive_ref_pic_marking_mode_flag",
         drpm.adaptive_ref_pic_marking_mode_flag),
};

// Header elements the dump leaves out.
const ShField kUndumped[] = {
    SH_F("delta_pic_order_cnt[0]", "delta_pic_order_cnt[0]", delta_pic_order_cnt[0]),
    SH_F("delta_pic_order_cnt[1]", "delta_pic_order_cnt[1]", delta_pic_order_cnt[1]),
    SH_F("colour_plane_id", "colour_plane_id", colour_plane_id),
};

const ShField* scalar_field(const std::string& trace_name)
{
    for (const ShField& f : kDumpLines)
        if (f.trace && trace_name == f.trace) return &f;
    for (const ShField& f : kUndumped)
        if (trace_name == f.trace) return &f;
    return nullptr;
}

// Table 7-6, as the dump names the raw value.
const char* slice_type_name(int t)
{
    static const char* const names[] = {"P slice",      "B slice",      "I slice",      "SP slice",
                                        "SI slice",     "P slice only", "B slice only", "I slice only",
                                        "SP slice only", "SI slice only"};
    return t >= 0 && t <= 9 ? names[t] : "Unknown";
}

// "name[i]" or "name[i][j]": the name and up to two indices (-1 when absent).
bool split_indices(const std::string& s, std::string* base, int* i, int* j)
{
    size_t lb = s.find('[');
    if (lb == std::string::npos || s.back() != ']') return false;
    *base = s.substr(0, lb);
    *i = atoi(s.c_str() + lb + 1);
    size_t lb2 = s.find('[', lb + 1);
    *j = lb2 == std::string::npos ? -1 : atoi(s.c_str() + lb2 + 1);
    return true;
}

// ---------------------------------------------------------------------------
// FFmpeg's trace of one slice header, as the record the library must read

struct TracedSlice {
    slice_header_t want;  // what the trace shows; everything else 0
    int nal_ref_idc = -1;
    int nal_unit_type = -1;
    std::vector<std::string> unmatched;  // trace elements without a counterpart
};

// The weight table entry named by an indexed element of the trace, or null.
int* pwt_entry(pwt_t& w, const std::string& base, int i, int j)
{
    if (i < 0 || i >= H264_MAX_REF_IDX || j > 1) return nullptr;
    struct Entry {
        const char* name;
        int* flat;
        int (*pair)[2];
    };
    const Entry entries[] = {
        {"luma_weight_l0_flag", w.luma_weight_l0_flag, nullptr},
        {"luma_weight_l0", w.luma_weight_l0, nullptr},
        {"luma_offset_l0", w.luma_offset_l0, nullptr},
        {"chroma_weight_l0_flag", w.chroma_weight_l0_flag, nullptr},
        {"chroma_weight_l0", nullptr, w.chroma_weight_l0},
        {"chroma_offset_l0", nullptr, w.chroma_offset_l0},
        {"luma_weight_l1_flag", w.luma_weight_l1_flag, nullptr},
        {"luma_weight_l1", w.luma_weight_l1, nullptr},
        {"luma_offset_l1", w.luma_offset_l1, nullptr},
        {"chroma_weight_l1_flag", w.chroma_weight_l1_flag, nullptr},
        {"chroma_weight_l1", nullptr, w.chroma_weight_l1},
        {"chroma_offset_l1", nullptr, w.chroma_offset_l1},
    };
    for (const Entry& e : entries) {
        if (base != e.name) continue;
        if (e.flat) return j < 0 ? &e.flat[i] : nullptr;
        return j >= 0 ? &e.pair[i][j] : nullptr;
    }
    return nullptr;
}

// Builds the record from the trace.  The reordering commands and marking
// operations come as unindexed lines in the order coded: each idc or
// operation starts an entry and the operand lines after it belong to it.
// The record's single entry fields keep the last idc or operation of the
// header and the last operand of each kind (7.3.3.1, 7.3.3.3 as the record
// describes them); its lists keep every entry, end marker included.
TracedSlice traced_slice(const TraceSection& sec)
{
    TracedSlice t;
    memset(&t.want, 0, sizeof t.want);
    slice_header_t& w = t.want;
    rplr_t& r = w.rplr;
    drpm_t& d = w.drpm;
    enum { NONE, L0, L1, MMCO } list = NONE;
    for (const TraceElem& e : sec.elems) {
        const std::string& n = e.name;
        int v = as_field(e.value);
        if (n == "forbidden_zero_bit" || n == "cabac_alignment_one_bit") continue;
        if (n == "nal_ref_idc") {
            t.nal_ref_idc = v;
            continue;
        }
        if (n == "nal_unit_type") {
            t.nal_unit_type = v;
            continue;
        }
        if (const ShField* f = scalar_field(n)) {
            *f->get(&w) = v;
            list = NONE;
            if (v && n == "ref_pic_list_modification_flag_l0") list = L0;
            if (v && n == "ref_pic_list_modification_flag_l1") list = L1;
            if (v && n == "adaptive_ref_pic_marking_mode_flag") list = MMCO;
            continue;
        }
        if (list == L0 || list == L1) {
            int& count = list == L0 ? r._num_cmds_l0 : r._num_cmds_l1;
            rplr_cmd_t* cmds = list == L0 ? r._cmds_l0 : r._cmds_l1;
            if (n == "modification_of_pic_nums_idc") {
                if (count == H264_MAX_REORDER_CMDS) {
                    t.unmatched.push_back(n + " beyond the record's capacity");
                    continue;
                }
                cmds[count++].reordering_of_pic_nums_idc = v;
                r.reordering_of_pic_nums_idc = v;
                continue;
            }
            if (count > 0 && n == "abs_diff_pic_num_minus1") {
                cmds[count - 1].abs_diff_pic_num_minus1 = r.abs_diff_pic_num_minus1 = v;
                continue;
            }
            if (count > 0 && n == "long_term_pic_num") {
                cmds[count - 1].long_term_pic_num = r.long_term_pic_num = v;
                continue;
            }
        }
        if (list == MMCO) {
            if (n == "memory_management_control_operation") {
                if (d._num_mmcos == H264_MAX_MMCOS) {
                    t.unmatched.push_back(n + " beyond the record's capacity");
                    continue;
                }
                d._mmcos[d._num_mmcos++].memory_management_control_operation = v;
                d.memory_management_control_operation = v;
                continue;
            }
            mmco_t* m = d._num_mmcos > 0 ? &d._mmcos[d._num_mmcos - 1] : nullptr;
            if (m && n == "difference_of_pic_nums_minus1") {
                m->difference_of_pic_nums_minus1 = d.difference_of_pic_nums_minus1 = v;
                continue;
            }
            if (m && n == "long_term_pic_num") {
                m->long_term_pic_num = d.long_term_pic_num = v;
                continue;
            }
            if (m && n == "long_term_frame_idx") {
                m->long_term_frame_idx = d.long_term_frame_idx = v;
                continue;
            }
            if (m && n == "max_long_term_frame_idx_plus1") {
                m->max_long_term_frame_idx_plus1 = d.max_long_term_frame_idx_plus1 = v;
                continue;
            }
        }
        std::string base;
        int i, j;
        if (split_indices(n, &base, &i, &j)) {
            if (int* p = pwt_entry(w.pwt, base, i, j)) {
                *p = v;
                continue;
            }
        }
        t.unmatched.push_back(n);
    }
    return t;
}

// For every slice of the trace, in order: the RBSP bits of its header (the
// NAL header byte and any cabac_alignment_one_bit excluded), from where its
// elements start (counted from the unit's first bit) and their lengths.
std::vector<long long> traced_header_bits(const Trace& t)
{
    std::vector<long long> ends;
    for (const TraceSection& sec : t.slices) {
        long long end = 0;
        for (const TraceElem& e : sec.elems)
            if (e.name != "cabac_alignment_one_bit") end = std::max(end, e.bit + e.length - 8);
        ends.push_back(end);
    }
    return ends;
}

// ---------------------------------------------------------------------------
// Comparing records

// Field by field with names, then the whole record, so that nothing outside
// the named fields differs either.
void expect_same_header(const slice_header_t& got_in, const slice_header_t& want_in)
{
    slice_header_t got = got_in, want = want_in;
    for (const ShField& f : kDumpLines) {
        if (!f.get) continue;
        EXPECT_EQ(*f.get(&got), *f.get(&want)) << f.ours;
    }
    for (const ShField& f : kUndumped) EXPECT_EQ(*f.get(&got), *f.get(&want)) << f.ours;

    const rplr_t& gr = got.rplr;
    const rplr_t& wr = want.rplr;
    EXPECT_EQ(gr.reordering_of_pic_nums_idc, wr.reordering_of_pic_nums_idc) << "rplr.reordering_of_pic_nums_idc";
    EXPECT_EQ(gr.abs_diff_pic_num_minus1, wr.abs_diff_pic_num_minus1) << "rplr.abs_diff_pic_num_minus1";
    EXPECT_EQ(gr.long_term_pic_num, wr.long_term_pic_num) << "rplr.long_term_pic_num";
    for (int l = 0; l < 2; l++) {
        int gn = l ? gr._num_cmds_l1 : gr._num_cmds_l0;
        int wn = l ? wr._num_cmds_l1 : wr._num_cmds_l0;
        EXPECT_EQ(gn, wn) << "reordering commands in list " << l;
        const rplr_cmd_t* gc = l ? gr._cmds_l1 : gr._cmds_l0;
        const rplr_cmd_t* wc = l ? wr._cmds_l1 : wr._cmds_l0;
        for (int i = 0; i < H264_MAX_REORDER_CMDS; i++) {
            std::string at = "list " + std::to_string(l) + " command " + std::to_string(i);
            EXPECT_EQ(gc[i].reordering_of_pic_nums_idc, wc[i].reordering_of_pic_nums_idc) << at;
            EXPECT_EQ(gc[i].abs_diff_pic_num_minus1, wc[i].abs_diff_pic_num_minus1) << at;
            EXPECT_EQ(gc[i].long_term_pic_num, wc[i].long_term_pic_num) << at;
        }
    }

    const drpm_t& gd = got.drpm;
    const drpm_t& wd = want.drpm;
    EXPECT_EQ(gd.memory_management_control_operation, wd.memory_management_control_operation)
        << "drpm.memory_management_control_operation";
    EXPECT_EQ(gd.difference_of_pic_nums_minus1, wd.difference_of_pic_nums_minus1)
        << "drpm.difference_of_pic_nums_minus1";
    EXPECT_EQ(gd.long_term_pic_num, wd.long_term_pic_num) << "drpm.long_term_pic_num";
    EXPECT_EQ(gd.long_term_frame_idx, wd.long_term_frame_idx) << "drpm.long_term_frame_idx";
    EXPECT_EQ(gd.max_long_term_frame_idx_plus1, wd.max_long_term_frame_idx_plus1)
        << "drpm.max_long_term_frame_idx_plus1";
    EXPECT_EQ(gd._num_mmcos, wd._num_mmcos) << "marking operations";
    for (int i = 0; i < H264_MAX_MMCOS; i++) {
        const mmco_t& g = gd._mmcos[i];
        const mmco_t& m = wd._mmcos[i];
        EXPECT_TRUE(g.memory_management_control_operation == m.memory_management_control_operation &&
                    g.difference_of_pic_nums_minus1 == m.difference_of_pic_nums_minus1 &&
                    g.long_term_pic_num == m.long_term_pic_num && g.long_term_frame_idx == m.long_term_frame_idx &&
                    g.max_long_term_frame_idx_plus1 == m.max_long_term_frame_idx_plus1)
            << "operation " << i << ": got " << g.memory_management_control_operation << " ("
            << g.difference_of_pic_nums_minus1 << ", " << g.long_term_pic_num << ", " << g.long_term_frame_idx << ", "
            << g.max_long_term_frame_idx_plus1 << "), expected " << m.memory_management_control_operation << " ("
            << m.difference_of_pic_nums_minus1 << ", " << m.long_term_pic_num << ", " << m.long_term_frame_idx << ", "
            << m.max_long_term_frame_idx_plus1 << ")";
    }

    const pwt_t& gw = got.pwt;
    const pwt_t& ww = want.pwt;
    for (int l = 0; l < 2; l++) {
        for (int i = 0; i < H264_MAX_REF_IDX; i++) {
            std::string at = "[" + std::to_string(i) + "] of list " + std::to_string(l);
            EXPECT_EQ((l ? gw.luma_weight_l1_flag : gw.luma_weight_l0_flag)[i],
                      (l ? ww.luma_weight_l1_flag : ww.luma_weight_l0_flag)[i]) << "luma_weight_flag" << at;
            EXPECT_EQ((l ? gw.luma_weight_l1 : gw.luma_weight_l0)[i], (l ? ww.luma_weight_l1 : ww.luma_weight_l0)[i])
                << "luma_weight" << at;
            EXPECT_EQ((l ? gw.luma_offset_l1 : gw.luma_offset_l0)[i], (l ? ww.luma_offset_l1 : ww.luma_offset_l0)[i])
                << "luma_offset" << at;
            EXPECT_EQ((l ? gw.chroma_weight_l1_flag : gw.chroma_weight_l0_flag)[i],
                      (l ? ww.chroma_weight_l1_flag : ww.chroma_weight_l0_flag)[i]) << "chroma_weight_flag" << at;
            for (int j = 0; j < 2; j++) {
                EXPECT_EQ((l ? gw.chroma_weight_l1 : gw.chroma_weight_l0)[i][j],
                          (l ? ww.chroma_weight_l1 : ww.chroma_weight_l0)[i][j])
                    << "chroma_weight" << at << " [" << j << "]";
                EXPECT_EQ((l ? gw.chroma_offset_l1 : gw.chroma_offset_l0)[i][j],
                          (l ? ww.chroma_offset_l1 : ww.chroma_offset_l0)[i][j])
                    << "chroma_offset" << at << " [" << j << "]";
            }
        }
    }
    EXPECT_TRUE(same_record(got, want)) << "the records differ outside the fields compared above";
}

// The 33 lines the analyzer prints for the record (ITU-T H.264 names where
// the record keeps the older edition's).
std::string dump_text(const slice_header_t& sh_in)
{
    slice_header_t sh = sh_in;
    std::string s = "======= Slice Header =======\n";
    for (const ShField& f : kDumpLines) {
        if (!f.get) {
            s += std::string(f.ours) + "\n";
            continue;
        }
        int v = *f.get(&sh);
        s += " " + std::string(f.ours) + " : " + std::to_string(v);
        if (strcmp(f.ours, "slice_type") == 0) s += std::string(" ( ") + slice_type_name(v) + " )";
        s += " \n";
    }
    return s;
}

// The slice header blocks of the analyzer's output: the title line and the
// 32 lines after it.
std::vector<std::string> dump_blocks(const std::string& out)
{
    std::vector<std::string> blocks;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line != "======= Slice Header =======") continue;
        std::string b = line + "\n";
        for (int i = 0; i < 32 && std::getline(in, line); i++) b += line + "\n";
        blocks.push_back(b);
    }
    return blocks;
}

// ---------------------------------------------------------------------------
// One stream: every slice read, checked against the trace, written back and
// read again

bool is_slice_unit(int type)
{
    return type == NAL_UNIT_TYPE_CODED_SLICE_NON_IDR || type == NAL_UNIT_TYPE_CODED_SLICE_IDR;
}

int failures_so_far() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// What read_nal_unit counts as consumed of a unit: all of it, but for the
// final emulation prevention byte of a unit whose RBSP ends in a
// cabac_zero_word (00 00 03 at its end).
int consumed_size(const Bytes& u)
{
    size_t n = u.size();
    bool final_03 = n >= 3 && u[n - 1] == 3 && u[n - 2] == 0 && u[n - 3] == 0;
    return static_cast<int>(final_03 ? n - 1 : n);
}

int bit_at(const Bytes& b, long long i) { return (b[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1; }

struct StreamSlices {
    std::vector<slice_header_t> records;  // each slice as read, in stream order
    int cavlc_mid_byte = 0;               // CAVLC slices whose header ends inside a byte
    int non_idr_intra = 0;                // I slices of non-IDR pictures
};

// One slice unit, read with the slice data kept (`kept`) and without
// (`plain`, as the analyzer reads).
void check_slice(h264_stream_t* plain, h264_stream_t* kept, const slice_data_rbsp_t& sd, const Unit& u,
                 const TraceSection& sec, long long header_bits, StreamSlices* res)
{
    TracedSlice t = traced_slice(sec);
    for (const std::string& n : t.unmatched)
        ADD_FAILURE() << "trace element " << n << " has no counterpart in the record";
    EXPECT_EQ(t.nal_unit_type, u.type());
    EXPECT_EQ(t.nal_ref_idc, (u.bytes[0] >> 5) & 3);
    const Bytes rbsp = rbsp_of(u.bytes);
    const int size = static_cast<int>(u.bytes.size());
    ASSERT_GT(header_bits, 0);
    ASSERT_LE(header_bits, 8LL * static_cast<long long>(rbsp.size()));

    const int consumed = consumed_size(u.bytes);

    // Read as the analyzer reads it: accepted whole (a valid CABAC slice
    // too, whatever the parity of its remaining bytes), with the header the
    // trace shows, and the named sets current.
    ASSERT_EQ(read_unit(plain, u.bytes), consumed) << "slice refused when read without its data";
    EXPECT_EQ(plain->nal->parsed, static_cast<void*>(plain->sh));
    {
        SCOPED_TRACE("read without kept data");
        expect_same_header(*plain->sh, t.want);
    }
    EXPECT_EQ(plain->pps, plain->pps_table[t.want.pic_parameter_set_id]);
    EXPECT_EQ(plain->sps, plain->sps_table[plain->pps->seq_parameter_set_id]);
    res->records.push_back(*plain->sh);

    // Read with the data kept: the same header, and the RBSP after it.
    ASSERT_EQ(read_unit(kept, u.bytes), consumed) << "slice refused when read with its data kept";
    EXPECT_TRUE(same_record(*kept->sh, *plain->sh)) << "keeping the slice data changes the header read";
    const bool cabac = kept->pps->entropy_coding_mode_flag != 0;
    const int lead = static_cast<int>((8 - header_bits % 8) % 8);
    const size_t from = static_cast<size_t>((header_bits + 7) / 8);
    EXPECT_EQ(sd._lead_bits, lead) << "bits of the header's last byte after the header";
    if (lead > 0) {
        EXPECT_EQ(sd._lead_bits_value, rbsp[from - 1] & ((1 << lead) - 1));
        if (cabac) {
            EXPECT_EQ(sd._lead_bits_value, (1 << lead) - 1) << "cabac_alignment_one_bits";
        }
    }
    if (!cabac && lead > 0) res->cavlc_mid_byte++;
    if ((t.want.slice_type % 5) == SH_SLICE_TYPE_I && u.type() == NAL_UNIT_TYPE_CODED_SLICE_NON_IDR)
        res->non_idr_intra++;
    ASSERT_EQ(sd.rbsp_size, static_cast<int>(rbsp.size() - from)) << "kept bytes";
    if (sd.rbsp_size > 0) {
        ASSERT_NE(sd.rbsp_buf, nullptr);
        EXPECT_EQ(memcmp(sd.rbsp_buf, rbsp.data() + from, static_cast<size_t>(sd.rbsp_size)), 0)
            << "kept bytes differ from the RBSP after the header";
    }

    // Written back with the data: the unit as it was, emulation prevention
    // included; read again: the same record.  The writer leaves out the
    // final 03 that 7.4.1 appends to a payload ending in a zero byte, so a
    // unit ending in a cabac_zero_word is compared by its payload.
    const slice_header_t read = *kept->sh;
    Bytes out = write_unit(kept, u.bytes.size());
    ASSERT_FALSE(out.empty()) << "write_nal_unit failed";
    if (consumed == size) {
        EXPECT_EQ(out, u.bytes) << "written back, the unit differs from byte " << first_difference(out, u.bytes)
                                << "\n  read:    " << hex(u.bytes, 0) << "\n  written: " << hex(out, 0);
    } else {
        EXPECT_EQ(out[0], u.bytes[0]);
        EXPECT_EQ(rbsp_of(out), rbsp) << "written back, the payload differs";
    }
    ASSERT_EQ(read_unit(kept, out), consumed_size(out));
    {
        SCOPED_TRACE("written with its data and read again");
        expect_same_header(*kept->sh, read);
    }

    // Written without data: the header's bits, then rbsp_slice_trailing_bits;
    // that unit reads as the same header too.
    Bytes header_only = write_unit(plain, u.bytes.size());
    ASSERT_FALSE(header_only.empty()) << "write_nal_unit failed without slice data";
    Bits want_rbsp;
    for (long long i = 0; i < header_bits; i++) want_rbsp.u1(bit_at(rbsp, i));
    want_rbsp.trailing();
    EXPECT_EQ(header_only, escape(u.bytes[0], want_rbsp.data())) << "the header written alone";
    ASSERT_EQ(read_unit(plain, header_only), consumed_size(header_only));
    {
        SCOPED_TRACE("written without data and read again");
        expect_same_header(*plain->sh, read);
    }
}

// Every unit of the stream read in turn (two states: one keeping slice
// data); each slice checked against the trace's slice of the same rank.
// Other units are read so that the parameter sets are current.  A stream
// whose slices go wrong reports its first few such slices.
StreamSlices check_slices(const std::vector<Unit>& units, const Trace& t)
{
    StreamSlices res;
    StreamPtr plain(h264_new()), kept(h264_new());
    if (!plain || !kept) {
        ADD_FAILURE() << "h264_new failed";
        return res;
    }
    KeptData sd(kept.get());
    std::vector<long long> header_bits = traced_header_bits(t);
    if (header_bits.size() != t.slices.size()) {
        ADD_FAILURE() << "slice sections of the trace read apart: " << header_bits.size() << " vs " << t.slices.size();
        return res;
    }
    size_t k = 0;
    int failing = 0;
    for (const Unit& u : units) {
        if (!is_slice_unit(u.type())) {
            read_unit(plain.get(), u.bytes);
            read_unit(kept.get(), u.bytes);
            continue;
        }
        if (k >= t.slices.size()) {
            ADD_FAILURE() << "more slice units than the trace shows";
            return res;
        }
        SCOPED_TRACE("slice " + std::to_string(k) + " at offset " + std::to_string(u.offset) + ": " +
                     hex(u.bytes, 0, 24));
        int before = failures_so_far();
        check_slice(plain.get(), kept.get(), sd.get(), u, t.slices[k], header_bits[k], &res);
        k++;
        if (failures_so_far() > before && ++failing == 5) {
            ADD_FAILURE() << "further slices of the stream not checked";
            return res;
        }
    }
    EXPECT_EQ(k, t.slices.size()) << "slice units in the stream vs in the trace";
    return res;
}

// The analyzer's slice header dumps against the trace, slice by slice.
void expect_dump_matches(const std::string& path, const Trace& t)
{
    CmdResult r = run_cmd(std::string(NALSCOPE_BIN) + " " + quote(path) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << "nalscope " << path;
    std::vector<std::string> blocks = dump_blocks(r.out);
    ASSERT_EQ(blocks.size(), t.slices.size()) << "slice header dumps of the analyzer vs slices in the trace";
    int failing = 0;
    for (size_t k = 0; k < blocks.size() && failing < 5; k++) {
        std::string want = dump_text(traced_slice(t.slices[k]).want);
        EXPECT_EQ(blocks[k], want) << "dump of slice " << k;
        if (blocks[k] != want) failing++;
    }
}

// The items a case must cover, in the stream's trace: "name=value" (some
// unit shows the element with that value), "name" (some unit shows it),
// "!name" (no slice shows it); and, from the library's reading,
// "cavlc_mid_byte" and "non_idr_intra".
void expect_covers(const std::string& items, const Trace& t, const StreamSlices& res)
{
    std::istringstream in(items);
    std::string item;
    while (in >> item) {
        if (item == "cavlc_mid_byte") {
            EXPECT_GT(res.cavlc_mid_byte, 0) << "no CAVLC slice header ends inside a byte";
            continue;
        }
        if (item == "non_idr_intra") {
            EXPECT_GT(res.non_idr_intra, 0) << "no I slice in a non-IDR picture";
            continue;
        }
        bool absent = item[0] == '!';
        std::string name = absent ? item.substr(1) : item;
        size_t eq = name.find('=');
        bool with_value = eq != std::string::npos;
        long long value = with_value ? strtoll(name.c_str() + eq + 1, nullptr, 10) : 0;
        if (with_value) name.resize(eq);
        bool found = false;
        for (const auto* secs : {&t.sps, &t.pps, &t.slices}) {
            if (absent && secs != &t.slices) continue;
            for (const TraceSection& s : *secs)
                for (const TraceElem& e : s.elems)
                    if (e.name == name && (!with_value || e.value == value)) found = true;
        }
        EXPECT_EQ(found, !absent) << "the stream does not cover " << item;
    }
}

// All checks of one stream file; returns the slices as read.
StreamSlices check_stream(const std::string& path, const std::string& covers = "")
{
    Trace t = run_trace(path);
    StreamSlices res;
    if (t.slices.empty()) {
        ADD_FAILURE() << "no slice in FFmpeg's trace of " << path << ":\n" << t.raw.substr(0, 2000);
        return res;
    }
    res = check_slices(split_annexb(read_file(path)), t);
    expect_dump_matches(path, t);
    expect_covers(covers, t, res);
    return res;
}

// ---------------------------------------------------------------------------
// Conformance streams

TEST(ConformanceSliceHeaders, MatchTraceHeadersAndRoundTrip)
{
    SKIP_WITHOUT_FFMPEG();
    std::vector<std::string> files = conformance_streams();
    if (files.empty()) GTEST_SKIP() << "no streams in " << testutil::streams_dir();
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        check_stream(f);
    }
}

// ---------------------------------------------------------------------------
// Streams made by x264

struct GenCase {
    const char* name;
    const char* size;
    int frames;
    const char* opts;    // ffmpeg input filter and encoder options
    const char* covers;  // what the stream must show (see expect_covers)
};

// A fade makes x264 code real luma and chroma weights (and, over every
// picture, P pictures only).
#define FADE "-vf fade=in:0:8 "

const GenCase kGenCases[] = {
    {"BaselineCavlc", "64x64", 8, "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params ref=2",
     "entropy_coding_mode_flag=0 pic_order_cnt_type=2 slice_type=5 slice_type=7 cavlc_mid_byte"},
    // Reference B pictures marked unused by operation 1, list 1 counts.
    {"CabacBPyramid", "64x64", 12,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params bframes=3:b-pyramid=normal:ref=3",
     "entropy_coding_mode_flag=1 slice_type=6 direct_spatial_mv_pred_flag=1 nal_ref_idc=0 "
     "num_ref_idx_l1_active_minus1=1 adaptive_ref_pic_marking_mode_flag=1 memory_management_control_operation=1 "
     "difference_of_pic_nums_minus1"},
    // weightp=2 also duplicates references, reordered into list 0.  x264's
    // B weights are implicit (weighted_bipred_idc 2, no table in the
    // header); explicit ones are made by editing, below.
    {"WeightedPB", "64x64", 10,
     "-vf fade=in:0:4 -pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params "
     "weightp=2:weightb=1:ref=3:bframes=2:b-adapt=0",
     "weighted_pred_flag=1 weighted_bipred_idc=2 slice_type=6 luma_weight_l0_flag[0]=1 chroma_weight_l0_flag[0]=1 "
     "chroma_offset_l0[0][1] luma_weight_l0_flag[1]=1 modification_of_pic_nums_idc=0 modification_of_pic_nums_idc=3"},
    // Several references with CAVLC: reordering with idc 1, temporal
    // direct, deblocking offsets.
    {"CavlcManyRefs", "64x64", 12,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params "
     "cabac=0:ref=6:bframes=2:b-pyramid=none:direct=temporal:deblock=-2,3:weightp=2",
     "entropy_coding_mode_flag=0 num_ref_idx_l0_active_minus1=4 direct_spatial_mv_pred_flag=0 "
     "slice_alpha_c0_offset_div2=-2 slice_beta_offset_div2=3 modification_of_pic_nums_idc=0 cavlc_mid_byte"},
    {"NoDeblockMmco", "64x64", 12, "-pix_fmt yuv420p -c:v libx264 -x264-params no-deblock=1:bframes=2",
     "disable_deblocking_filter_idc=1 !slice_alpha_c0_offset_div2 modification_of_pic_nums_idc=1 "
     "memory_management_control_operation=1 num_ref_idx_active_override_flag=0"},
    {"FourSlicesCabac", "160x96", 4, "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params slices=4:bframes=1",
     "first_mb_in_slice=50 slice_type=6"},
    {"FourSlicesCavlc", "64x64", 4, "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params slices=4",
     "first_mb_in_slice=12 entropy_coding_mode_flag=0 cavlc_mid_byte"},
    // MBAFF: field_pic_flag coded (0), delta_pic_order_cnt_bottom present,
    // first_mb_in_slice counting macroblock pairs.
    {"Mbaff", "64x64", 8, "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params interlaced=1:bframes=2",
     "frame_mbs_only_flag=0 mb_adaptive_frame_field_flag=1 field_pic_flag=0 delta_pic_order_cnt_bottom=-1"},
    {"MbaffCavlcSlices", "64x64", 6, "-pix_fmt yuv420p -c:v libx264 -x264-params interlaced=1:cabac=0:slices=2",
     "mb_adaptive_frame_field_flag=1 entropy_coding_mode_flag=0 first_mb_in_slice=4 field_pic_flag=0 cavlc_mid_byte"},
    // Interlaced coding without MBAFF: x264 codes frame pictures only (the
    // field pictures are made by editing, below).
    {"FakeInterlaced", "64x64", 6, "-pix_fmt yuv420p -c:v libx264 -x264-params fake-interlaced=1",
     "frame_mbs_only_flag=0 mb_adaptive_frame_field_flag=0 field_pic_flag=0"},
    {"High444Weighted", "64x64", 8, FADE "-pix_fmt yuv444p -c:v libx264 -profile:v high444 -x264-params weightp=2",
     "chroma_format_idc=3 chroma_weight_l0_flag[0]=1 chroma_log2_weight_denom"},
    {"MonochromeWeighted", "64x64", 8, FADE "-pix_fmt gray -c:v libx264 -x264-params weightp=2",
     "chroma_format_idc=0 luma_weight_l0_flag[0]=1 !chroma_log2_weight_denom !chroma_weight_l0_flag[0]"},
    {"OpenGop", "64x64", 12,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params open-gop=1:keyint=4:min-keyint=1:bframes=2:scenecut=0",
     "non_idr_intra slice_type=6"},
};

void PrintTo(const GenCase& c, std::ostream* os) { *os << c.name; }

class X264SliceHeaders : public ::testing::TestWithParam<GenCase> {};

TEST_P(X264SliceHeaders, MatchTraceHeadersAndRoundTrip)
{
    SKIP_WITHOUT_FFMPEG();
    const GenCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file(std::string(c.name) + ".264");
    ASSERT_EQ(ffmpeg_encode(c.size, c.frames, std::string(c.opts) + " -f h264", path), "");
    check_stream(path, c.covers);
}

INSTANTIATE_TEST_SUITE_P(Generated, X264SliceHeaders, ::testing::ValuesIn(kGenCases),
                         [](const ::testing::TestParamInfo<GenCase>& i) { return std::string(i.param.name); });

// CABAC slices ending in cabac_zero_words (7.3.2.10), which x264 does not
// write: one to three words after the data of each slice, so that the
// payload ends in 00 00 and its unit in the emulation prevention byte after
// them (7.4.1).  Read, kept and written back like any other slice.
TEST(X264SliceHeadersWithCabacZeroWords, MatchTraceHeadersAndRoundTrip)
{
    SKIP_WITHOUT_FFMPEG();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string source = dir.file("cabac.264");
    ASSERT_EQ(ffmpeg_encode("64x64", 8, "-pix_fmt yuv420p -c:v libx264 -x264-params bframes=2 -f h264", source), "");
    Bytes padded;
    int k = 0, padded_slices = 0;
    for (const Unit& u : split_annexb(read_file(source))) {
        padded.insert(padded.end(), {0, 0, 0, 1});
        padded.insert(padded.end(), u.bytes.begin(), u.bytes.end());
        if (!is_slice_unit(u.type())) continue;
        // A word after the stop bit's byte needs no escape before it; each
        // later one follows a zero pair, and the last gets the final 03.
        int words = 1 + k++ % 3;
        for (int w = 0; w < words; w++) {
            if (w > 0) padded.push_back(3);
            padded.insert(padded.end(), {0, 0});
        }
        padded.push_back(3);
        padded_slices++;
    }
    ASSERT_GT(padded_slices, 2);
    std::string path = dir.file("cabac_zero_words.264");
    ASSERT_TRUE(write_file(path, padded));
    check_stream(path, "entropy_coding_mode_flag=1 slice_type=6");
}

// ---------------------------------------------------------------------------
// Edited streams

// What an edit sees of one slice read from the source stream.
struct SliceIn {
    const slice_header_t& sh;
    const nal_t& nal;
    int k;                   // the slice's rank in the stream
    const pps_t& pps_read;   // its PPS as read
    const sps_t& sps;        // its sets as edited
    const pps_t& pps;
};

// A slice unit to write.
struct OutSlice {
    slice_header_t sh;
    int nal_ref_idc;
    int nal_unit_type;
};

struct EditCase {
    const char* name;
    const char* size;
    int frames;
    const char* opts;  // of the source stream
    void (*sps)(sps_t*);
    void (*pps)(pps_t*);
    // The slices written for one slice read, each with that slice's data.
    // The headers must be as a read leaves them: absent elements 0, the
    // single entry fields of the lists as the lists end.
    void (*slice)(const SliceIn& in, std::vector<OutSlice>* out);
    // What FFmpeg does with the edited stream besides tracing it: decode it
    // to the same pictures as the source (the edit keeps the meaning of
    // every header), or nothing, or (its decoder refusing the edited sets)
    // learn the picture size from the source's first picture, put first.
    enum { TRACE, SAME_PICTURES, PROBE_PREFIX } ffmpeg;
    const char* covers;
};

int slice_kind(const slice_header_t& sh) { return sh.slice_type % 5; }
bool predicted(const slice_header_t& sh) { return slice_kind(sh) == 0 || slice_kind(sh) == 1 || slice_kind(sh) == 3; }

// The single entry fields after a read of the lists (the last idc and the
// last operand of each kind, list 0 then list 1).
void end_reordering(rplr_t& r)
{
    r.reordering_of_pic_nums_idc = r.abs_diff_pic_num_minus1 = r.long_term_pic_num = 0;
    for (int l = 0; l < 2; l++) {
        const rplr_cmd_t* c = l ? r._cmds_l1 : r._cmds_l0;
        for (int i = 0; i < (l ? r._num_cmds_l1 : r._num_cmds_l0); i++) {
            r.reordering_of_pic_nums_idc = c[i].reordering_of_pic_nums_idc;
            if (c[i].reordering_of_pic_nums_idc <= 1) r.abs_diff_pic_num_minus1 = c[i].abs_diff_pic_num_minus1;
            if (c[i].reordering_of_pic_nums_idc == 2) r.long_term_pic_num = c[i].long_term_pic_num;
        }
    }
}

// A flagged list of commands, end marker added.
void set_reordering(rplr_t& r, int list, std::vector<rplr_cmd_t> cmds)
{
    cmds.push_back({3, 0, 0});
    (list ? r.ref_pic_list_reordering_flag_l1 : r.ref_pic_list_reordering_flag_l0) = 1;
    (list ? r._num_cmds_l1 : r._num_cmds_l0) = static_cast<int>(cmds.size());
    rplr_cmd_t* to = list ? r._cmds_l1 : r._cmds_l0;
    for (int i = 0; i < H264_MAX_REORDER_CMDS; i++) to[i] = i < static_cast<int>(cmds.size()) ? cmds[i] : rplr_cmd_t{};
    end_reordering(r);
}

// Adaptive marking with these operations, end marker added.
void set_marking(drpm_t& d, std::vector<mmco_t> ops)
{
    ops.push_back({});
    d.adaptive_ref_pic_marking_mode_flag = 1;
    d._num_mmcos = static_cast<int>(ops.size());
    d.difference_of_pic_nums_minus1 = d.long_term_pic_num = d.long_term_frame_idx = d.max_long_term_frame_idx_plus1 = 0;
    for (int i = 0; i < H264_MAX_MMCOS; i++) d._mmcos[i] = i < d._num_mmcos ? ops[static_cast<size_t>(i)] : mmco_t{};
    for (const mmco_t& m : ops) {
        int op = m.memory_management_control_operation;
        if (op == 1 || op == 3) d.difference_of_pic_nums_minus1 = m.difference_of_pic_nums_minus1;
        if (op == 2) d.long_term_pic_num = m.long_term_pic_num;
        if (op == 3 || op == 6) d.long_term_frame_idx = m.long_term_frame_idx;
        if (op == 4) d.max_long_term_frame_idx_plus1 = m.max_long_term_frame_idx_plus1;
    }
    d.memory_management_control_operation = 0;
}

OutSlice as_read(const SliceIn& in) { return {in.sh, in.nal.nal_ref_idc, in.nal.nal_unit_type}; }

// The active reference counts of a slice against its PPS (7.4.3).
void active_counts(const slice_header_t& sh, const pps_t& pps, int* l0, int* l1)
{
    *l0 = sh.num_ref_idx_active_override_flag ? sh.num_ref_idx_l0_active_minus1 : pps.num_ref_idx_l0_active_minus1;
    *l1 = sh.num_ref_idx_active_override_flag ? sh.num_ref_idx_l1_active_minus1 : pps.num_ref_idx_l1_active_minus1;
}

// Edits that keep what every header means but change its length: the
// slice QP moved from the slice to the PPS, the reference counts given
// explicitly where they were the PPS defaults and left to new defaults (one
// reference each) where they match them, another idr_pic_id.
constexpr int kQpMove = 13;
void neutral_pps(pps_t* p)
{
    p->pic_init_qp_minus26 += kQpMove;
    p->num_ref_idx_l0_active_minus1 = 0;
    p->num_ref_idx_l1_active_minus1 = 0;
}
void neutral_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    slice_header_t& sh = o.sh;
    sh.slice_qp_delta -= kQpMove;
    if (predicted(sh)) {
        bool b = slice_kind(sh) == 1;
        int l0, l1;
        active_counts(sh, in.pps_read, &l0, &l1);
        if (!b) l1 = 0;
        bool defaults = l0 == in.pps.num_ref_idx_l0_active_minus1 && (!b || l1 == in.pps.num_ref_idx_l1_active_minus1);
        sh.num_ref_idx_active_override_flag = defaults ? 0 : 1;
        sh.num_ref_idx_l0_active_minus1 = defaults ? 0 : l0;
        sh.num_ref_idx_l1_active_minus1 = defaults ? 0 : l1;
    }
    if (o.nal_unit_type == NAL_UNIT_TYPE_CODED_SLICE_IDR) sh.idr_pic_id += 37;
    out->push_back(o);
}

// Field pictures: two slices, top and bottom field, for two source slices
// in three, the third left a frame with delta_pic_order_cnt_bottom.
void fields_pps(pps_t* p) { p->pic_order_present_flag = 1; }
void fields_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    if (in.k % 3 == 2) {
        o.sh.delta_pic_order_cnt_bottom = in.k % 2 ? -1 : 2;
        out->push_back(o);
        return;
    }
    o.sh.field_pic_flag = 1;
    o.sh.delta_pic_order_cnt_bottom = 0;
    out->push_back(o);
    o.sh.bottom_field_flag = 1;
    o.sh.pic_order_cnt_lsb = (o.sh.pic_order_cnt_lsb + 1) % (1 << (in.sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
    out->push_back(o);
}

// POC type 1 with both deltas, redundant_pic_cnt, SP and SI slices.
void poc1_sps(sps_t* s)
{
    s->pic_order_cnt_type = 1;
    s->log2_max_pic_order_cnt_lsb_minus4 = 0;
    s->delta_pic_order_always_zero_flag = 0;
    s->offset_for_non_ref_pic = -2;
    s->offset_for_top_to_bottom_field = 1;
    s->num_ref_frames_in_pic_order_cnt_cycle = 2;
    s->offset_for_ref_frame[0] = 2;
    s->offset_for_ref_frame[1] = 4;
}
void poc1_pps(pps_t* p)
{
    p->pic_order_present_flag = 1;
    p->redundant_pic_cnt_present_flag = 1;
}
void poc1_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    slice_header_t& sh = o.sh;
    sh.pic_order_cnt_lsb = 0;
    sh.delta_pic_order_cnt[0] = in.k % 5 - 2;
    sh.delta_pic_order_cnt[1] = 3 - in.k % 7;
    sh.redundant_pic_cnt = in.k % 3;
    if (slice_kind(sh) == SH_SLICE_TYPE_P) {
        sh.slice_type += 3;  // SP
        sh.sp_for_switch_flag = in.k & 1;
        sh.slice_qs_delta = in.k % 4 - 2;
    } else if (slice_kind(sh) == SH_SLICE_TYPE_I) {
        sh.slice_type += 2;  // SI
        sh.slice_qs_delta = 1;
    }
    out->push_back(o);
}

// Long-term marking and reordering: the IDR picture marked long-term, every
// operation 1 to 6, reordering commands with every idc in both lists.
void long_term_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    slice_header_t& sh = o.sh;
    if (o.nal_unit_type == NAL_UNIT_TYPE_CODED_SLICE_IDR) {
        sh.drpm.no_output_of_prior_pics_flag = 1;
        sh.drpm.long_term_reference_flag = 1;
    } else if (o.nal_ref_idc != 0) {
        switch (sh.frame_num % 3) {
        case 0: set_marking(sh.drpm, {{4, 0, 0, 0, 2}, {3, 0, 0, 1, 0}}); break;
        case 1: set_marking(sh.drpm, {{2, 0, 0, 0, 0}, {6, 0, 0, 0, 0}}); break;
        default: set_marking(sh.drpm, {{1, 1, 0, 0, 0}, {5, 0, 0, 0, 0}}); break;
        }
    }
    if (predicted(sh)) set_reordering(sh.rplr, 0, {{2, 0, 0}, {0, 0, 0}, {1, 1, 0}});
    if (slice_kind(sh) == SH_SLICE_TYPE_B) set_reordering(sh.rplr, 1, {{1, 0, 0}, {2, 0, 1}});
    out->push_back(o);
}

// Explicit weights for B slices (weighted_bipred_idc 1), in both lists,
// with and without chroma entries, counted by the override; and
// cabac_init_idc 0 to 2.
void bipred_pps(pps_t* p) { p->weighted_bipred_idc = 1; }
void bipred_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    slice_header_t& sh = o.sh;
    if (predicted(sh)) sh.cabac_init_idc = in.k % 3;
    if (slice_kind(sh) == SH_SLICE_TYPE_B) {
        // Two list 1 entries, given by the override.
        pwt_t& w = sh.pwt;
        int n[2];
        active_counts(sh, in.pps, &n[0], &n[1]);
        n[1] = 1;
        sh.num_ref_idx_active_override_flag = 1;
        sh.num_ref_idx_l0_active_minus1 = n[0];
        sh.num_ref_idx_l1_active_minus1 = n[1];
        w.luma_log2_weight_denom = 5;
        w.chroma_log2_weight_denom = 4;
        for (int l = 0; l < 2; l++) {
            for (int i = 0; i <= n[l]; i++) {
                int s = i + in.k + l;
                if (s % 2 == 0) {
                    (l ? w.luma_weight_l1_flag : w.luma_weight_l0_flag)[i] = 1;
                    (l ? w.luma_weight_l1 : w.luma_weight_l0)[i] = 32 - s % 3;
                    (l ? w.luma_offset_l1 : w.luma_offset_l0)[i] = i - 2;
                }
                if (s % 3 != 1) {
                    (l ? w.chroma_weight_l1_flag : w.chroma_weight_l0_flag)[i] = 1;
                    int (*cw)[2] = l ? w.chroma_weight_l1 : w.chroma_weight_l0;
                    int (*co)[2] = l ? w.chroma_offset_l1 : w.chroma_offset_l0;
                    cw[i][0] = 16 + i;
                    cw[i][1] = 15 - l;
                    co[i][0] = -i - l;
                    co[i][1] = i + 1;
                }
            }
        }
    }
    out->push_back(o);
}

// 4:4:4 coded as three colour planes: a slice per plane, and no chroma in
// the weight table (ChromaArrayType 0).
void planes_sps(sps_t* s) { s->residual_colour_transform_flag = 1; }
void planes_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    pwt_t& w = o.sh.pwt;
    w.chroma_log2_weight_denom = 0;
    memset(w.chroma_weight_l0_flag, 0, sizeof w.chroma_weight_l0_flag);
    memset(w.chroma_weight_l0, 0, sizeof w.chroma_weight_l0);
    memset(w.chroma_offset_l0, 0, sizeof w.chroma_offset_l0);
    memset(w.chroma_weight_l1_flag, 0, sizeof w.chroma_weight_l1_flag);
    memset(w.chroma_weight_l1, 0, sizeof w.chroma_weight_l1);
    memset(w.chroma_offset_l1, 0, sizeof w.chroma_offset_l1);
    for (int plane = 0; plane < 3; plane++) {
        o.sh.colour_plane_id = plane;
        out->push_back(o);
    }
}

// Two slice groups of map type 4 (raster scan) or 3 (box-out) on 160x96
// (60 map units).  slice_group_change_cycle is Ceil(Log2(60 / rate + 1))
// bits with exact division: rate 8 gives 4 bits (7.5 rounds up to 8), rate 1
// gives 6; values up to Ceil(60 / rate).
void raster_groups_pps(pps_t* p)
{
    p->num_slice_groups_minus1 = 1;
    p->slice_group_map_type = 4;
    p->slice_group_change_direction_flag = 1;
    p->slice_group_change_rate_minus1 = 7;
}
void raster_groups_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    o.sh.slice_group_change_cycle = 8 - in.k % 9;
    out->push_back(o);
}
void box_out_groups_pps(pps_t* p)
{
    p->num_slice_groups_minus1 = 1;
    p->slice_group_map_type = 3;
    p->slice_group_change_rate_minus1 = 0;
}
void box_out_groups_slice(const SliceIn& in, std::vector<OutSlice>* out)
{
    OutSlice o = as_read(in);
    o.sh.slice_group_change_cycle = 60 - 3 * in.k % 61;
    out->push_back(o);
}

const EditCase kEditCases[] = {
    {"NeutralCavlcSlices", "64x64", 10,
     "-vf fade=in:0:4 -pix_fmt yuv420p -c:v libx264 -x264-params cabac=0:slices=3:bframes=2:b-adapt=0:weightp=2:ref=3",
     nullptr, neutral_pps, neutral_slice, EditCase::SAME_PICTURES,
     "entropy_coding_mode_flag=0 chroma_weight_l0_flag[0]=1 num_ref_idx_active_override_flag=0 slice_type=6"},
    {"NeutralCabacBPyramid", "64x64", 10,
     "-pix_fmt yuv420p -c:v libx264 -x264-params bframes=3:b-pyramid=normal:ref=3", nullptr, neutral_pps,
     neutral_slice, EditCase::SAME_PICTURES,
     "entropy_coding_mode_flag=1 num_ref_idx_active_override_flag=0 num_ref_idx_active_override_flag=1"},
    {"NeutralMbaffCavlc", "64x64", 6, "-pix_fmt yuv420p -c:v libx264 -x264-params interlaced=1:cabac=0:bframes=1",
     nullptr, neutral_pps, neutral_slice, EditCase::SAME_PICTURES,
     "mb_adaptive_frame_field_flag=1 entropy_coding_mode_flag=0"},
    {"FieldPictures", "64x64", 8, "-pix_fmt yuv420p -c:v libx264 -x264-params fake-interlaced=1:bframes=2", nullptr,
     fields_pps, fields_slice, EditCase::TRACE,
     "pic_order_cnt_type=0 field_pic_flag=1 bottom_field_flag=1 field_pic_flag=0 delta_pic_order_cnt_bottom=-1"},
    {"PocType1SpSiRedundant", "64x64", 6, "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params slices=2",
     poc1_sps, poc1_pps, poc1_slice, EditCase::TRACE,
     "pic_order_cnt_type=1 delta_pic_order_cnt[0]=-2 delta_pic_order_cnt[1]=3 redundant_pic_cnt=2 slice_type=8 "
     "sp_for_switch_flag=1 slice_qs_delta=-2 slice_type=9"},
    {"LongTermMarkingAndReordering", "64x64", 10,
     "-pix_fmt yuv420p -c:v libx264 -x264-params bframes=2:b-pyramid=none:ref=3", nullptr, nullptr, long_term_slice,
     EditCase::TRACE,
     "long_term_reference_flag=1 no_output_of_prior_pics_flag=1 memory_management_control_operation=2 "
     "memory_management_control_operation=3 memory_management_control_operation=4 "
     "memory_management_control_operation=5 memory_management_control_operation=6 long_term_frame_idx=1 "
     "max_long_term_frame_idx_plus1=2 modification_of_pic_nums_idc=2 long_term_pic_num=1 "
     "ref_pic_list_modification_flag_l1=1"},
    {"ExplicitBiPredWeights", "64x64", 8,
     "-pix_fmt yuv420p -c:v libx264 -x264-params bframes=2:b-adapt=0:b-pyramid=normal:weightp=2:ref=2", nullptr,
     bipred_pps, bipred_slice, EditCase::TRACE,
     "weighted_bipred_idc=1 luma_weight_l1_flag[0]=1 luma_weight_l1[1] chroma_weight_l1_flag[0]=1 "
     "chroma_offset_l1[0][1] luma_weight_l0_flag[1]=1 cabac_init_idc=2"},
    {"SeparateColourPlanes", "64x64", 6, FADE "-pix_fmt yuv444p -c:v libx264 -profile:v high444 -x264-params weightp=2",
     planes_sps, nullptr, planes_slice, EditCase::PROBE_PREFIX,
     "separate_colour_plane_flag=1 colour_plane_id=2 luma_weight_l0_flag[0]=1 !chroma_log2_weight_denom"},
    {"RasterScanSliceGroups", "160x96", 6, "-pix_fmt yuv420p -c:v libx264 -profile:v baseline", nullptr,
     raster_groups_pps, raster_groups_slice, EditCase::PROBE_PREFIX,
     "slice_group_map_type=4 slice_group_change_cycle=8"},
    {"BoxOutSliceGroups", "160x96", 6, "-pix_fmt yuv420p -c:v libx264 -profile:v baseline", nullptr,
     box_out_groups_pps, box_out_groups_slice, EditCase::PROBE_PREFIX,
     "slice_group_map_type=3 slice_group_change_cycle=60"},
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// The stream again with its parameter sets and slice headers edited and
// written by the library, each slice's data as read; the headers written,
// in order, go to *headers.  Units not edited are copied.
Bytes rewrite_stream(const std::vector<Unit>& units, const EditCase& e, std::vector<slice_header_t>* headers)
{
    Bytes s;
    StreamPtr src(h264_new()), dst(h264_new());
    if (!src || !dst) {
        ADD_FAILURE() << "h264_new failed";
        return s;
    }
    KeptData sd(src.get());
    auto append = [&](const Bytes& unit) {
        s.insert(s.end(), {0, 0, 0, 1});
        s.insert(s.end(), unit.begin(), unit.end());
    };
    // Writes the unit the state describes; a parameter set is read back into
    // the state, so that its tables hold the edited sets.
    auto write_and_keep = [&](int type, int ref_idc) {
        int rc = 0;
        Bytes out = write_unit_of_type(dst.get(), type, ref_idc, &rc, 65536);
        EXPECT_GT(rc, 0) << "write_nal_unit of an edited unit of type " << type;
        if (type == NAL_UNIT_TYPE_SPS || type == NAL_UNIT_TYPE_PPS) {
            EXPECT_EQ(read_unit(dst.get(), out), static_cast<int>(out.size()));
        }
        append(out);
    };
    if (e.ffmpeg == EditCase::PROBE_PREFIX) {
        for (const Unit& u : units) {
            read_unit(dst.get(), u.bytes);
            append(u.bytes);
            if (is_slice_unit(u.type())) {
                headers->push_back(*dst->sh);
                break;
            }
        }
    }
    int k = 0;
    for (const Unit& u : units) {
        const int type = u.type();
        const int ref_idc = (u.bytes[0] >> 5) & 3;
        const int rc = read_unit(src.get(), u.bytes);
        if (type == NAL_UNIT_TYPE_SPS && e.sps) {
            EXPECT_EQ(rc, static_cast<int>(u.bytes.size()));
            dst->sps = dst->sps_table[src->sps->seq_parameter_set_id];
            *dst->sps = *src->sps;
            e.sps(dst->sps);
            write_and_keep(type, ref_idc);
        } else if (type == NAL_UNIT_TYPE_PPS && e.pps) {
            EXPECT_EQ(rc, static_cast<int>(u.bytes.size()));
            dst->pps = dst->pps_table[src->pps->pic_parameter_set_id];
            *dst->pps = *src->pps;
            e.pps(dst->pps);
            write_and_keep(type, ref_idc);
        } else if (is_slice_unit(type) && e.slice) {
            EXPECT_EQ(rc, static_cast<int>(u.bytes.size()));
            const pps_t& pps = *dst->pps_table[src->sh->pic_parameter_set_id];
            std::vector<OutSlice> outs;
            e.slice({*src->sh, *src->nal, k++, *src->pps, *dst->sps_table[pps.seq_parameter_set_id], pps}, &outs);
            for (const OutSlice& o : outs) {
                *dst->sh = o.sh;
                dst->pps = dst->pps_table[o.sh.pic_parameter_set_id];
                dst->sps = dst->sps_table[dst->pps->seq_parameter_set_id];
                dst->slice_data = const_cast<slice_data_rbsp_t*>(&sd.get());
                write_and_keep(o.nal_unit_type, o.nal_ref_idc);
                dst->slice_data = nullptr;
                headers->push_back(o.sh);
            }
        } else {
            read_unit(dst.get(), u.bytes);
            append(u.bytes);
        }
    }
    return s;
}

// The pictures FFmpeg decodes from a stream, one checksum line each.
std::string decoded_pictures(const std::string& path)
{
    CmdResult r = run_cmd("ffmpeg -hide_banner -loglevel error -nostdin -i " + quote(path) + " -f framemd5 - 2>&1");
    std::istringstream in(r.out);
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines += line + "\n";
    return lines;
}

class EditedSliceHeaders : public ::testing::TestWithParam<EditCase> {};

// The edited stream passes every check of a real one (its trace against the
// records and the dump, its slices written back), and the library reads the
// headers as they were written.  Where the edit keeps their meaning, FFmpeg
// decodes the same pictures from it, so the slice data followed each header
// to where it now ends.
TEST_P(EditedSliceHeaders, ReadByFfmpegAsWritten)
{
    SKIP_WITHOUT_FFMPEG();
    const EditCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string source = dir.file(std::string(c.name) + ".264");
    ASSERT_EQ(ffmpeg_encode(c.size, c.frames, std::string(c.opts) + " -f h264", source), "");
    std::vector<slice_header_t> headers;
    Bytes edited = rewrite_stream(split_annexb(read_file(source)), c, &headers);
    ASSERT_FALSE(HasFailure());
    std::string path = dir.file(std::string(c.name) + ".edited.264");
    ASSERT_TRUE(write_file(path, edited));

    StreamSlices res = check_stream(path, c.covers);
    ASSERT_EQ(res.records.size(), headers.size()) << "slices of the edited stream";
    for (size_t i = 0; i < headers.size(); i++) {
        SCOPED_TRACE("edited slice " + std::to_string(i));
        expect_same_header(res.records[i], headers[i]);
        if (HasFailure()) break;
    }

    if (c.ffmpeg == EditCase::SAME_PICTURES) {
        std::string want = decoded_pictures(source);
        ASSERT_NE(want, "") << "FFmpeg decodes nothing from the source stream";
        EXPECT_EQ(decoded_pictures(path), want) << "FFmpeg decodes other pictures from the edited stream";
        // The edits moved the slice data: some headers changed length, by
        // other than whole bytes where the data is CAVLC.
        std::vector<long long> before = traced_header_bits(run_trace(source));
        std::vector<long long> after = traced_header_bits(run_trace(path));
        ASSERT_EQ(before.size(), after.size());
        int moved = 0, moved_in_byte = 0;
        for (size_t i = 0; i < before.size(); i++) {
            moved += before[i] != after[i];
            moved_in_byte += (before[i] - after[i]) % 8 != 0;
        }
        EXPECT_GT(moved, 0);
        EXPECT_GT(moved_in_byte, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Edited, EditedSliceHeaders, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& i) { return std::string(i.param.name); });

}  // namespace
