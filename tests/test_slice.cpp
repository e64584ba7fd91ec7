// Slice layer (ITU-T H.264 7.3.2.8) and slice header (7.3.3) with its nested
// structures: reference picture list reordering (7.3.3.1), prediction weight
// table (7.3.3.2) and decoded reference picture marking (7.3.3.3).
//
// Fixtures are built with testutil::Bits straight from the syntax tables of
// 7.3.3, apart from the library's writer, against parameter sets built the
// same way (support/param_sets.h).  Each read is checked against the record
// the coded elements give, and written back with write_nal_unit.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "support/param_sets.h"
#include "test_util.h"

namespace {

using namespace testutil;

// ---------------------------------------------------------------------------
// The slice header as coded

// One reordering command: the operand that its idc carries (0 and 1:
// abs_diff_pic_num_minus1, 2: long_term_pic_num), the other left 0.
struct Cmd {
    uint64_t idc;
    uint64_t abs_diff_pic_num_minus1 = 0;
    uint64_t long_term_pic_num = 0;
};

// One memory management control operation with the operands it carries.
struct Mmco {
    uint64_t op;
    uint64_t difference_of_pic_nums_minus1 = 0;  // 1 and 3
    uint64_t long_term_pic_num = 0;              // 2
    uint64_t long_term_frame_idx = 0;            // 3 and 6
    uint64_t max_long_term_frame_idx_plus1 = 0;  // 4
};

// The weights of one reference index.
struct Weight {
    int luma_flag = 0;
    int64_t luma_weight = 0, luma_offset = 0;
    int chroma_flag = 0;
    int64_t chroma_weight[2] = {0, 0};
    int64_t chroma_offset[2] = {0, 0};
};

Weight luma(int64_t w, int64_t o)
{
    Weight x;
    x.luma_flag = 1;
    x.luma_weight = w;
    x.luma_offset = o;
    return x;
}

Weight both(int64_t w, int64_t o, int64_t cb_w, int64_t cb_o, int64_t cr_w, int64_t cr_o)
{
    Weight x = luma(w, o);
    x.chroma_flag = 1;
    x.chroma_weight[0] = cb_w;
    x.chroma_offset[0] = cb_o;
    x.chroma_weight[1] = cr_w;
    x.chroma_offset[1] = cr_o;
    return x;
}

// slice_header() as coded.  put_slice_header writes the elements that the
// syntax table carries for the given parameter sets and NAL header, and
// clears every other field, so that afterwards the record holds exactly what
// was coded.
struct SliceSyntax {
    uint64_t first_mb_in_slice = 0;
    uint64_t slice_type = 0;
    uint64_t pic_parameter_set_id = 0;
    uint64_t colour_plane_id = 0;
    uint64_t frame_num = 0;
    int field_pic_flag = 0, bottom_field_flag = 0;
    uint64_t idr_pic_id = 0;
    uint64_t pic_order_cnt_lsb = 0;
    int64_t delta_pic_order_cnt_bottom = 0;
    int64_t delta_pic_order_cnt[2] = {0, 0};
    uint64_t redundant_pic_cnt = 0;
    int direct_spatial_mv_pred_flag = 0;
    int num_ref_idx_active_override_flag = 0;
    uint64_t num_ref_idx_l0_active_minus1 = 0, num_ref_idx_l1_active_minus1 = 0;
    // ref_pic_list_reordering(): every command as coded, end marker included
    int ref_pic_list_reordering_flag_l0 = 0, ref_pic_list_reordering_flag_l1 = 0;
    std::vector<Cmd> l0, l1;
    // pred_weight_table(): one entry per reference index coded
    uint64_t luma_log2_weight_denom = 0, chroma_log2_weight_denom = 0;
    std::vector<Weight> w0, w1;
    // dec_ref_pic_marking(): every operation as coded, end marker included
    int no_output_of_prior_pics_flag = 0, long_term_reference_flag = 0;
    int adaptive_ref_pic_marking_mode_flag = 0;
    std::vector<Mmco> mmcos;
    uint64_t cabac_init_idc = 0;
    int64_t slice_qp_delta = 0;
    int sp_for_switch_flag = 0;
    int64_t slice_qs_delta = 0;
    uint64_t disable_deblocking_filter_idc = 0;
    int64_t slice_alpha_c0_offset_div2 = 0, slice_beta_offset_div2 = 0;
    uint64_t slice_group_change_cycle = 0;
    int cycle_bits = 0;  // the width of slice_group_change_cycle, given by each test
};

// The parameter sets a slice is read against.
struct Sets {
    SpsSyntax sps;
    PpsSyntax pps;
};

// Kinds by slice_type (7.4.3): 5 to 9 are the kinds of 0 to 4.  No kind is
// defined for 10 and above.
struct Kind {
    bool P, B, I, SP, SI;
};
Kind kind_of(uint64_t slice_type)
{
    int k = slice_type <= 9 ? static_cast<int>(slice_type % 5) : -1;
    return {k == 0, k == 1, k == 2, k == 3, k == 4};
}

uint64_t chroma_format_of(const SpsSyntax& sps) { return sps.high ? sps.chroma_format_idc : 1; }
bool separate_colour_planes(const SpsSyntax& sps)
{
    return chroma_format_of(sps) == 3 && sps.residual_colour_transform_flag;
}
// ChromaArrayType (7.4.2.1.1)
uint64_t chroma_array_type(const SpsSyntax& sps) { return separate_colour_planes(sps) ? 0 : chroma_format_of(sps); }

void put_weights(Bits& b, std::vector<Weight>& ws, bool chroma)
{
    for (Weight& w : ws) {
        b.u1(w.luma_flag);
        if (w.luma_flag)
            b.se(w.luma_weight).se(w.luma_offset);
        else
            w.luma_weight = w.luma_offset = 0;
        if (chroma) {
            b.u1(w.chroma_flag);
            if (w.chroma_flag) {
                for (int j = 0; j < 2; j++) b.se(w.chroma_weight[j]).se(w.chroma_offset[j]);
                continue;
            }
        }
        w.chroma_flag = 0;
        w.chroma_weight[0] = w.chroma_weight[1] = w.chroma_offset[0] = w.chroma_offset[1] = 0;
    }
}

void put_cmds(Bits& b, int flag, std::vector<Cmd>& cmds)
{
    b.u1(flag);
    if (!flag) {
        cmds.clear();
        return;
    }
    for (Cmd& c : cmds) {
        b.ue(c.idc);
        if (c.idc == 0 || c.idc == 1) b.ue(c.abs_diff_pic_num_minus1);
        else c.abs_diff_pic_num_minus1 = 0;
        if (c.idc == 2) b.ue(c.long_term_pic_num);
        else c.long_term_pic_num = 0;
    }
}

void put_mmcos(Bits& b, std::vector<Mmco>& ms)
{
    for (Mmco& m : ms) {
        b.ue(m.op);
        if (m.op == 1 || m.op == 3) b.ue(m.difference_of_pic_nums_minus1);
        else m.difference_of_pic_nums_minus1 = 0;
        if (m.op == 2) b.ue(m.long_term_pic_num);
        else m.long_term_pic_num = 0;
        if (m.op == 3 || m.op == 6) b.ue(m.long_term_frame_idx);
        else m.long_term_frame_idx = 0;
        if (m.op == 4) b.ue(m.max_long_term_frame_idx_plus1);
        else m.max_long_term_frame_idx_plus1 = 0;
    }
}

// slice_header() of 7.3.3 (without the MVC and SVC branches).
void put_slice_header(Bits& b, SliceSyntax& s, const Sets& sets, uint8_t nal_header)
{
    const SpsSyntax& sps = sets.sps;
    const PpsSyntax& pps = sets.pps;
    const int nal_unit_type = nal_header & 0x1F;
    const int nal_ref_idc = (nal_header >> 5) & 3;
    const Kind k = kind_of(s.slice_type);

    b.ue(s.first_mb_in_slice).ue(s.slice_type).ue(s.pic_parameter_set_id);
    if (separate_colour_planes(sps)) b.u(2, s.colour_plane_id);
    else s.colour_plane_id = 0;
    b.u(static_cast<int>(sps.log2_max_frame_num_minus4) + 4, s.frame_num);
    if (!sps.frame_mbs_only_flag) {
        b.u1(s.field_pic_flag);
        if (s.field_pic_flag) b.u1(s.bottom_field_flag);
        else s.bottom_field_flag = 0;
    } else {
        s.field_pic_flag = s.bottom_field_flag = 0;
    }
    if (nal_unit_type == 5) b.ue(s.idr_pic_id);
    else s.idr_pic_id = 0;
    if (sps.pic_order_cnt_type == 0) {
        b.u(static_cast<int>(sps.log2_max_pic_order_cnt_lsb_minus4) + 4, s.pic_order_cnt_lsb);
        if (pps.pic_order_present_flag && !s.field_pic_flag) b.se(s.delta_pic_order_cnt_bottom);
        else s.delta_pic_order_cnt_bottom = 0;
    } else {
        s.pic_order_cnt_lsb = 0;
        s.delta_pic_order_cnt_bottom = 0;
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        b.se(s.delta_pic_order_cnt[0]);
        if (pps.pic_order_present_flag && !s.field_pic_flag) b.se(s.delta_pic_order_cnt[1]);
        else s.delta_pic_order_cnt[1] = 0;
    } else {
        s.delta_pic_order_cnt[0] = s.delta_pic_order_cnt[1] = 0;
    }
    if (pps.redundant_pic_cnt_present_flag) b.ue(s.redundant_pic_cnt);
    else s.redundant_pic_cnt = 0;
    if (k.B) b.u1(s.direct_spatial_mv_pred_flag);
    else s.direct_spatial_mv_pred_flag = 0;
    if (k.P || k.SP || k.B) {
        b.u1(s.num_ref_idx_active_override_flag);
        if (s.num_ref_idx_active_override_flag) {
            b.ue(s.num_ref_idx_l0_active_minus1);
            if (k.B) b.ue(s.num_ref_idx_l1_active_minus1);
            else s.num_ref_idx_l1_active_minus1 = 0;
        } else {
            s.num_ref_idx_l0_active_minus1 = s.num_ref_idx_l1_active_minus1 = 0;
        }
    } else {
        s.num_ref_idx_active_override_flag = 0;
        s.num_ref_idx_l0_active_minus1 = s.num_ref_idx_l1_active_minus1 = 0;
    }

    // ref_pic_list_reordering()
    if (!k.I && !k.SI) {
        put_cmds(b, s.ref_pic_list_reordering_flag_l0, s.l0);
    } else {
        s.ref_pic_list_reordering_flag_l0 = 0;
        s.l0.clear();
    }
    if (k.B) {
        put_cmds(b, s.ref_pic_list_reordering_flag_l1, s.l1);
    } else {
        s.ref_pic_list_reordering_flag_l1 = 0;
        s.l1.clear();
    }

    // pred_weight_table(): the test gives one entry per active reference
    if ((pps.weighted_pred_flag && (k.P || k.SP)) || (pps.weighted_bipred_idc == 1 && k.B)) {
        bool chroma = chroma_array_type(sps) != 0;
        b.ue(s.luma_log2_weight_denom);
        if (chroma) b.ue(s.chroma_log2_weight_denom);
        else s.chroma_log2_weight_denom = 0;
        put_weights(b, s.w0, chroma);
        if (k.B) put_weights(b, s.w1, chroma);
        else s.w1.clear();
    } else {
        s.luma_log2_weight_denom = s.chroma_log2_weight_denom = 0;
        s.w0.clear();
        s.w1.clear();
    }

    // dec_ref_pic_marking()
    if (nal_ref_idc != 0 && nal_unit_type == 5) {
        b.u1(s.no_output_of_prior_pics_flag).u1(s.long_term_reference_flag);
        s.adaptive_ref_pic_marking_mode_flag = 0;
        s.mmcos.clear();
    } else if (nal_ref_idc != 0) {
        s.no_output_of_prior_pics_flag = s.long_term_reference_flag = 0;
        b.u1(s.adaptive_ref_pic_marking_mode_flag);
        if (s.adaptive_ref_pic_marking_mode_flag) put_mmcos(b, s.mmcos);
        else s.mmcos.clear();
    } else {
        s.no_output_of_prior_pics_flag = s.long_term_reference_flag = 0;
        s.adaptive_ref_pic_marking_mode_flag = 0;
        s.mmcos.clear();
    }

    if (pps.entropy_coding_mode_flag && !k.I && !k.SI) b.ue(s.cabac_init_idc);
    else s.cabac_init_idc = 0;
    b.se(s.slice_qp_delta);
    if (k.SP || k.SI) {
        if (k.SP) b.u1(s.sp_for_switch_flag);
        else s.sp_for_switch_flag = 0;
        b.se(s.slice_qs_delta);
    } else {
        s.sp_for_switch_flag = 0;
        s.slice_qs_delta = 0;
    }
    if (pps.deblocking_filter_control_present_flag) {
        b.ue(s.disable_deblocking_filter_idc);
        if (s.disable_deblocking_filter_idc != 1) {
            b.se(s.slice_alpha_c0_offset_div2).se(s.slice_beta_offset_div2);
        } else {
            s.slice_alpha_c0_offset_div2 = s.slice_beta_offset_div2 = 0;
        }
    } else {
        s.disable_deblocking_filter_idc = 0;
        s.slice_alpha_c0_offset_div2 = s.slice_beta_offset_div2 = 0;
    }
    if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 && pps.slice_group_map_type <= 5)
        b.u(s.cycle_bits, s.slice_group_change_cycle);
    else
        s.slice_group_change_cycle = 0;
}

// ue(v) values land in the signed fields as 32-bit patterns.
int i32(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }
int i32s(int64_t v) { return static_cast<int>(v); }

// The record a read of the coded header `s` leaves: every element in its
// field; the reordering and marking lists in full, and their scalar fields
// holding the last entry read and the last operand of each kind.
slice_header_t record_of(const SliceSyntax& s)
{
    slice_header_t r{};
    r.first_mb_in_slice = i32(s.first_mb_in_slice);
    r.slice_type = i32(s.slice_type);
    r.pic_parameter_set_id = i32(s.pic_parameter_set_id);
    r.colour_plane_id = i32(s.colour_plane_id);
    r.frame_num = i32(s.frame_num);
    r.field_pic_flag = s.field_pic_flag;
    r.bottom_field_flag = s.bottom_field_flag;
    r.idr_pic_id = i32(s.idr_pic_id);
    r.pic_order_cnt_lsb = i32(s.pic_order_cnt_lsb);
    r.delta_pic_order_cnt_bottom = i32s(s.delta_pic_order_cnt_bottom);
    r.delta_pic_order_cnt[0] = i32s(s.delta_pic_order_cnt[0]);
    r.delta_pic_order_cnt[1] = i32s(s.delta_pic_order_cnt[1]);
    r.redundant_pic_cnt = i32(s.redundant_pic_cnt);
    r.direct_spatial_mv_pred_flag = s.direct_spatial_mv_pred_flag;
    r.num_ref_idx_active_override_flag = s.num_ref_idx_active_override_flag;
    r.num_ref_idx_l0_active_minus1 = i32(s.num_ref_idx_l0_active_minus1);
    r.num_ref_idx_l1_active_minus1 = i32(s.num_ref_idx_l1_active_minus1);
    r.cabac_init_idc = i32(s.cabac_init_idc);
    r.slice_qp_delta = i32s(s.slice_qp_delta);
    r.sp_for_switch_flag = s.sp_for_switch_flag;
    r.slice_qs_delta = i32s(s.slice_qs_delta);
    r.disable_deblocking_filter_idc = i32(s.disable_deblocking_filter_idc);
    r.slice_alpha_c0_offset_div2 = i32s(s.slice_alpha_c0_offset_div2);
    r.slice_beta_offset_div2 = i32s(s.slice_beta_offset_div2);
    r.slice_group_change_cycle = i32(s.slice_group_change_cycle);

    pwt_t& w = r.pwt;
    w.luma_log2_weight_denom = i32(s.luma_log2_weight_denom);
    w.chroma_log2_weight_denom = i32(s.chroma_log2_weight_denom);
    for (size_t i = 0; i < s.w0.size() && i < H264_MAX_REF_IDX; i++) {
        const Weight& x = s.w0[i];
        w.luma_weight_l0_flag[i] = x.luma_flag;
        w.luma_weight_l0[i] = i32s(x.luma_weight);
        w.luma_offset_l0[i] = i32s(x.luma_offset);
        w.chroma_weight_l0_flag[i] = x.chroma_flag;
        for (int j = 0; j < 2; j++) {
            w.chroma_weight_l0[i][j] = i32s(x.chroma_weight[j]);
            w.chroma_offset_l0[i][j] = i32s(x.chroma_offset[j]);
        }
    }
    for (size_t i = 0; i < s.w1.size() && i < H264_MAX_REF_IDX; i++) {
        const Weight& x = s.w1[i];
        w.luma_weight_l1_flag[i] = x.luma_flag;
        w.luma_weight_l1[i] = i32s(x.luma_weight);
        w.luma_offset_l1[i] = i32s(x.luma_offset);
        w.chroma_weight_l1_flag[i] = x.chroma_flag;
        for (int j = 0; j < 2; j++) {
            w.chroma_weight_l1[i][j] = i32s(x.chroma_weight[j]);
            w.chroma_offset_l1[i][j] = i32s(x.chroma_offset[j]);
        }
    }

    rplr_t& rp = r.rplr;
    rp.ref_pic_list_reordering_flag_l0 = s.ref_pic_list_reordering_flag_l0;
    rp.ref_pic_list_reordering_flag_l1 = s.ref_pic_list_reordering_flag_l1;
    auto cmds = [&rp](const std::vector<Cmd>& list, int& count, rplr_cmd_t* out) {
        count = 0;
        for (const Cmd& c : list) {
            if (count == H264_MAX_REORDER_CMDS) break;
            out[count++] = {i32(c.idc), i32(c.abs_diff_pic_num_minus1), i32(c.long_term_pic_num)};
            rp.reordering_of_pic_nums_idc = i32(c.idc);
            if (c.idc == 0 || c.idc == 1) rp.abs_diff_pic_num_minus1 = i32(c.abs_diff_pic_num_minus1);
            if (c.idc == 2) rp.long_term_pic_num = i32(c.long_term_pic_num);
        }
    };
    cmds(s.l0, rp._num_cmds_l0, rp._cmds_l0);
    cmds(s.l1, rp._num_cmds_l1, rp._cmds_l1);

    drpm_t& d = r.drpm;
    d.no_output_of_prior_pics_flag = s.no_output_of_prior_pics_flag;
    d.long_term_reference_flag = s.long_term_reference_flag;
    d.adaptive_ref_pic_marking_mode_flag = s.adaptive_ref_pic_marking_mode_flag;
    for (const Mmco& m : s.mmcos) {
        if (d._num_mmcos == H264_MAX_MMCOS) break;
        d._mmcos[d._num_mmcos++] = {i32(m.op), i32(m.difference_of_pic_nums_minus1), i32(m.long_term_pic_num),
                                    i32(m.long_term_frame_idx), i32(m.max_long_term_frame_idx_plus1)};
        d.memory_management_control_operation = i32(m.op);
        if (m.op == 1 || m.op == 3) d.difference_of_pic_nums_minus1 = i32(m.difference_of_pic_nums_minus1);
        if (m.op == 2) d.long_term_pic_num = i32(m.long_term_pic_num);
        if (m.op == 3 || m.op == 6) d.long_term_frame_idx = i32(m.long_term_frame_idx);
        if (m.op == 4) d.max_long_term_frame_idx_plus1 = i32(m.max_long_term_frame_idx_plus1);
    }
    return r;
}

// Every field of a header record, one per line, array entries where not 0:
// a readable difference when two records disagree.
std::string describe(const slice_header_t& sh)
{
    std::ostringstream o;
    auto f = [&o](const char* name, int v) { o << name << " = " << v << "\n"; };
    auto a = [&o](const char* name, int i, int v) {
        if (v != 0) o << name << "[" << i << "] = " << v << "\n";
    };
    auto a2 = [&o](const char* name, int i, int j, int v) {
        if (v != 0) o << name << "[" << i << "][" << j << "] = " << v << "\n";
    };
    f("first_mb_in_slice", sh.first_mb_in_slice);
    f("slice_type", sh.slice_type);
    f("pic_parameter_set_id", sh.pic_parameter_set_id);
    f("colour_plane_id", sh.colour_plane_id);
    f("frame_num", sh.frame_num);
    f("field_pic_flag", sh.field_pic_flag);
    f("bottom_field_flag", sh.bottom_field_flag);
    f("idr_pic_id", sh.idr_pic_id);
    f("pic_order_cnt_lsb", sh.pic_order_cnt_lsb);
    f("delta_pic_order_cnt_bottom", sh.delta_pic_order_cnt_bottom);
    f("delta_pic_order_cnt[0]", sh.delta_pic_order_cnt[0]);
    f("delta_pic_order_cnt[1]", sh.delta_pic_order_cnt[1]);
    f("redundant_pic_cnt", sh.redundant_pic_cnt);
    f("direct_spatial_mv_pred_flag", sh.direct_spatial_mv_pred_flag);
    f("num_ref_idx_active_override_flag", sh.num_ref_idx_active_override_flag);
    f("num_ref_idx_l0_active_minus1", sh.num_ref_idx_l0_active_minus1);
    f("num_ref_idx_l1_active_minus1", sh.num_ref_idx_l1_active_minus1);
    f("cabac_init_idc", sh.cabac_init_idc);
    f("slice_qp_delta", sh.slice_qp_delta);
    f("sp_for_switch_flag", sh.sp_for_switch_flag);
    f("slice_qs_delta", sh.slice_qs_delta);
    f("disable_deblocking_filter_idc", sh.disable_deblocking_filter_idc);
    f("slice_alpha_c0_offset_div2", sh.slice_alpha_c0_offset_div2);
    f("slice_beta_offset_div2", sh.slice_beta_offset_div2);
    f("slice_group_change_cycle", sh.slice_group_change_cycle);
    const pwt_t& w = sh.pwt;
    f("luma_log2_weight_denom", w.luma_log2_weight_denom);
    f("chroma_log2_weight_denom", w.chroma_log2_weight_denom);
    for (int i = 0; i < H264_MAX_REF_IDX; i++) {
        a("luma_weight_l0_flag", i, w.luma_weight_l0_flag[i]);
        a("luma_weight_l0", i, w.luma_weight_l0[i]);
        a("luma_offset_l0", i, w.luma_offset_l0[i]);
        a("chroma_weight_l0_flag", i, w.chroma_weight_l0_flag[i]);
        a("luma_weight_l1_flag", i, w.luma_weight_l1_flag[i]);
        a("luma_weight_l1", i, w.luma_weight_l1[i]);
        a("luma_offset_l1", i, w.luma_offset_l1[i]);
        a("chroma_weight_l1_flag", i, w.chroma_weight_l1_flag[i]);
        for (int j = 0; j < 2; j++) {
            a2("chroma_weight_l0", i, j, w.chroma_weight_l0[i][j]);
            a2("chroma_offset_l0", i, j, w.chroma_offset_l0[i][j]);
            a2("chroma_weight_l1", i, j, w.chroma_weight_l1[i][j]);
            a2("chroma_offset_l1", i, j, w.chroma_offset_l1[i][j]);
        }
    }
    const rplr_t& r = sh.rplr;
    f("ref_pic_list_reordering_flag_l0", r.ref_pic_list_reordering_flag_l0);
    f("ref_pic_list_reordering_flag_l1", r.ref_pic_list_reordering_flag_l1);
    f("reordering_of_pic_nums_idc", r.reordering_of_pic_nums_idc);
    f("abs_diff_pic_num_minus1", r.abs_diff_pic_num_minus1);
    f("long_term_pic_num", r.long_term_pic_num);
    f("_num_cmds_l0", r._num_cmds_l0);
    f("_num_cmds_l1", r._num_cmds_l1);
    for (int i = 0; i < H264_MAX_REORDER_CMDS; i++) {
        a("_cmds_l0.reordering_of_pic_nums_idc", i, r._cmds_l0[i].reordering_of_pic_nums_idc);
        a("_cmds_l0.abs_diff_pic_num_minus1", i, r._cmds_l0[i].abs_diff_pic_num_minus1);
        a("_cmds_l0.long_term_pic_num", i, r._cmds_l0[i].long_term_pic_num);
        a("_cmds_l1.reordering_of_pic_nums_idc", i, r._cmds_l1[i].reordering_of_pic_nums_idc);
        a("_cmds_l1.abs_diff_pic_num_minus1", i, r._cmds_l1[i].abs_diff_pic_num_minus1);
        a("_cmds_l1.long_term_pic_num", i, r._cmds_l1[i].long_term_pic_num);
    }
    const drpm_t& d = sh.drpm;
    f("no_output_of_prior_pics_flag", d.no_output_of_prior_pics_flag);
    f("long_term_reference_flag", d.long_term_reference_flag);
    f("adaptive_ref_pic_marking_mode_flag", d.adaptive_ref_pic_marking_mode_flag);
    f("memory_management_control_operation", d.memory_management_control_operation);
    f("difference_of_pic_nums_minus1", d.difference_of_pic_nums_minus1);
    f("drpm.long_term_pic_num", d.long_term_pic_num);
    f("long_term_frame_idx", d.long_term_frame_idx);
    f("max_long_term_frame_idx_plus1", d.max_long_term_frame_idx_plus1);
    f("_num_mmcos", d._num_mmcos);
    for (int i = 0; i < H264_MAX_MMCOS; i++) {
        const mmco_t& m = d._mmcos[i];
        a("_mmcos.memory_management_control_operation", i, m.memory_management_control_operation);
        a("_mmcos.difference_of_pic_nums_minus1", i, m.difference_of_pic_nums_minus1);
        a("_mmcos.long_term_pic_num", i, m.long_term_pic_num);
        a("_mmcos.long_term_frame_idx", i, m.long_term_frame_idx);
        a("_mmcos.max_long_term_frame_idx_plus1", i, m.max_long_term_frame_idx_plus1);
    }
    return o.str();
}

void expect_record(const slice_header_t& got, const slice_header_t& want)
{
    EXPECT_EQ(describe(got), describe(want));
    EXPECT_TRUE(same_record(got, want));
}

// A coded slice: the header as coded, its length, the RBSP and the unit.
struct Slice {
    SliceSyntax coded;
    size_t header_bits = 0;
    std::vector<uint8_t> rbsp;
    std::vector<uint8_t> unit;
};

enum class Tail {
    Trailing,  // rbsp_slice_trailing_bits right after the header
    None,      // the data ends with the header
};

// A slice layer: the header, then `data` (slice data bits, up to the
// caller), then the trailing bits unless `tail` says otherwise.
Slice make_slice(const Sets& sets, uint8_t nal_header, SliceSyntax s, Tail tail = Tail::Trailing,
                 const std::function<void(Bits&)>& data = nullptr)
{
    Slice out;
    Bits b;
    put_slice_header(b, s, sets, nal_header);
    out.header_bits = b.size_bits();
    if (data) data(b);
    if (tail == Tail::Trailing) b.trailing();
    out.coded = s;
    out.rbsp = b.data();
    out.unit = escape(nal_header, out.rbsp);
    return out;
}

// Reads the SPS and the PPS into their slots.
void load(h264_stream_t* h, const Sets& sets)
{
    std::vector<uint8_t> sps = sps_unit(sets.sps);
    std::vector<uint8_t> pps = pps_unit(sets.pps);
    ASSERT_EQ(read_unit(h, sps), static_cast<int>(sps.size()));
    ASSERT_EQ(read_unit(h, pps), static_cast<int>(pps.size()));
}

// The stream's header record written back as a unit with `nal_header`.
std::vector<uint8_t> write_back(h264_stream_t* h, uint8_t nal_header, int* result = nullptr)
{
    return write_unit_of_type(h, nal_header & 0x1F, (nal_header >> 5) & 3, result);
}

// Reads `slice` into a stream holding `sets`, checks the record and the
// current sets, and writes it back: the same unit, bit for bit.
void expect_read_and_write_back(h264_stream_t* h, const Slice& slice)
{
    ASSERT_EQ(read_unit(h, slice.unit), static_cast<int>(slice.unit.size()));
    EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->sh));
    expect_record(*h->sh, record_of(slice.coded));
    int id = static_cast<int>(slice.coded.pic_parameter_set_id);
    EXPECT_EQ(h->pps, h->pps_table[id]);
    EXPECT_EQ(h->sps, h->sps_table[h->pps_table[id]->seq_parameter_set_id]);
    EXPECT_EQ(hex(write_back(h, slice.unit[0])), hex(slice.unit));
}

// An SPS with every field the slice header consults at a value that makes
// it carry an element: fields (frame_mbs_only_flag 0), pic_order_cnt_type 0
// with 6-bit lsb, 5-bit frame_num.
SpsSyntax fields_sps()
{
    SpsSyntax s;
    s.log2_max_frame_num_minus4 = 1;
    s.pic_order_cnt_type = 0;
    s.log2_max_pic_order_cnt_lsb_minus4 = 2;
    s.frame_mbs_only_flag = 0;
    s.mb_adaptive_frame_field_flag = 1;
    return s;
}

// A PPS with every flag that adds slice header elements.
PpsSyntax rich_pps(int cabac)
{
    PpsSyntax p;
    p.entropy_coding_mode_flag = cabac;
    p.pic_order_present_flag = 1;
    p.redundant_pic_cnt_present_flag = 1;
    p.weighted_pred_flag = 1;
    p.weighted_bipred_idc = 1;
    p.deblocking_filter_control_present_flag = 1;
    p.num_ref_idx_l0_active_minus1 = 1;
    p.num_ref_idx_l1_active_minus1 = 0;
    return p;
}

// Every element at a non-zero value, for the kind of `slice_type`; the
// builder keeps those the header carries.  Weight entries match the override
// (2 for list 0, 1 for list 1).
SliceSyntax full_slice(uint64_t slice_type)
{
    SliceSyntax s;
    s.first_mb_in_slice = 3;
    s.slice_type = slice_type;
    s.frame_num = 21;
    s.field_pic_flag = 0;
    s.idr_pic_id = 6;
    s.pic_order_cnt_lsb = 45;
    s.delta_pic_order_cnt_bottom = -3;
    s.redundant_pic_cnt = 2;
    s.direct_spatial_mv_pred_flag = 1;
    s.num_ref_idx_active_override_flag = 1;
    s.num_ref_idx_l0_active_minus1 = 1;
    s.num_ref_idx_l1_active_minus1 = 0;
    s.ref_pic_list_reordering_flag_l0 = 1;
    s.l0 = {{0, 2}, {3}};
    s.ref_pic_list_reordering_flag_l1 = 1;
    s.l1 = {{2, 0, 1}, {3}};
    s.luma_log2_weight_denom = 5;
    s.chroma_log2_weight_denom = 4;
    s.w0 = {luma(33, -2), both(30, 1, 14, -1, 18, 2)};
    s.w1 = {both(-4, 7, 16, 0, 15, -5)};
    s.adaptive_ref_pic_marking_mode_flag = 1;
    s.mmcos = {{1, 4}, {0}};
    s.cabac_init_idc = 2;
    s.slice_qp_delta = -4;
    s.sp_for_switch_flag = 1;
    s.slice_qs_delta = 3;
    s.disable_deblocking_filter_idc = 2;
    s.slice_alpha_c0_offset_div2 = -2;
    s.slice_beta_offset_div2 = 3;
    return s;
}

// A zero-filled sequence parameter set slot, as a syntax: 4-bit frame_num,
// fields, pic_order_cnt_type 0 with 4-bit lsb, chroma_format_idc 0.
SpsSyntax zero_sps()
{
    SpsSyntax s;
    s.high = true;
    s.chroma_format_idc = 0;
    s.pic_order_cnt_type = 0;
    s.frame_mbs_only_flag = 0;
    s.pic_width_in_mbs_minus1 = 0;
    s.pic_height_in_map_units_minus1 = 0;
    return s;
}

int read_capturing(h264_stream_t* h, const std::vector<uint8_t>& unit, std::string* err)
{
    testing::internal::CaptureStderr();
    int r = read_unit(h, unit);
    *err = testing::internal::GetCapturedStderr();
    return r;
}

// ---------------------------------------------------------------------------
// Reading and writing the header

// A small fixture by hand, against the baseline SPS and PPS of the builders
// (frame_num 4 bits, pic_order_cnt_type 2, CAVLC, no optional PPS flags),
// checked against ffmpeg's trace_headers:
//   65  forbidden_zero_bit 0, nal_ref_idc 3, nal_unit_type 5 (IDR)
//   88  first_mb_in_slice 0 (1), slice_type 7 (0001000)
//   84  pic_parameter_set_id 0 (1), frame_num 0000, idr_pic_id 0 (1),
//       no_output_of_prior_pics_flag 0, long_term_reference_flag 0
//   17  slice_qp_delta -5 (0001011), rbsp_stop_one_bit 1
const std::vector<uint8_t> kIdrSlice = {0x65, 0x88, 0x84, 0x17};

TEST(SliceRead, HandMadeIdrSlice)
{
    Stream h;
    load(h.get(), Sets{});
    ASSERT_EQ(read_unit(h.get(), kIdrSlice), 4);
    EXPECT_EQ(h->sh->slice_type, 7);
    EXPECT_EQ(h->sh->slice_qp_delta, -5);
    EXPECT_EQ(h->sh->idr_pic_id, 0);
    SliceSyntax s;
    s.slice_type = 7;
    s.slice_qp_delta = -5;
    Slice built = make_slice(Sets{}, 0x65, s);
    EXPECT_EQ(hex(built.unit), hex(kIdrSlice));
    expect_read_and_write_back(h.get(), built);
}

// A slice naming a PPS that never came is read against the zero-filled slot
// and the SPS in slot 0 it names: with that slot never filled either,
// frame_num has 4 bits, field_pic_flag is read (frame_mbs_only_flag 0) and
// pic_order_cnt_lsb has 4 bits (pic_order_cnt_type 0); no PPS flag adds
// anything.
TEST(SliceRead, NeverFilledParameterSets)
{
    struct Case {
        const char* name;
        bool load_sps0;  // SPS 0 received, PPS 7 not
        int field_pic_flag;
    } cases[] = {
        {"no sets, a frame", false, 0},
        {"no sets, a bottom field", false, 1},
        {"SPS 0 only", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        Sets sets{zero_sps(), PpsSyntax{}};
        if (c.load_sps0) {
            // 8-bit frame_num, frames only, no pic_order_cnt_lsb
            sets.sps = SpsSyntax{};
            sets.sps.log2_max_frame_num_minus4 = 4;
            std::vector<uint8_t> sps = sps_unit(sets.sps);
            ASSERT_EQ(read_unit(h.get(), sps), static_cast<int>(sps.size()));
        }
        SliceSyntax s;
        s.slice_type = 0;
        s.pic_parameter_set_id = 7;
        s.frame_num = c.load_sps0 ? 0xA5 : 9;
        s.field_pic_flag = c.field_pic_flag;
        s.bottom_field_flag = 1;
        s.pic_order_cnt_lsb = 0xA;
        s.delta_pic_order_cnt_bottom = 5;  // not coded: the zero PPS has no pic_order_present_flag
        s.redundant_pic_cnt = 3;           // not coded
        s.num_ref_idx_active_override_flag = 1;
        s.num_ref_idx_l0_active_minus1 = 3;
        s.w0 = {luma(1, 1)};  // not coded: no weighted_pred_flag
        s.cabac_init_idc = 1;  // not coded: CAVLC
        s.slice_qp_delta = -2;
        s.disable_deblocking_filter_idc = 1;  // not coded
        s.adaptive_ref_pic_marking_mode_flag = 0;
        Slice slice = make_slice(sets, 0x41, s);
        EXPECT_EQ(slice.coded.field_pic_flag, c.load_sps0 ? 0 : c.field_pic_flag);
        EXPECT_EQ(slice.coded.pic_order_cnt_lsb, c.load_sps0 ? 0u : 0xAu);
        expect_read_and_write_back(h.get(), slice);
        EXPECT_EQ(h->pps, h->pps_table[7]);
        EXPECT_EQ(h->sps, h->sps_table[0]);
    }
}

// slice_type 5 to 9 parse like 0 to 4; 10 and above name no kind.
TEST(SliceRead, SliceTypesFiveToNineParseLikeZeroToFour)
{
    for (int cabac = 0; cabac <= 1; cabac++) {
        Sets sets{fields_sps(), rich_pps(cabac)};
        for (uint64_t t = 0; t <= 4; t++) {
            SCOPED_TRACE("slice_type " + std::to_string(t) + (cabac ? ", CABAC" : ", CAVLC"));
            Stream h;
            load(h.get(), sets);
            Slice low = make_slice(sets, 0x41, full_slice(t));
            Slice high = make_slice(sets, 0x41, full_slice(t + 5));
            expect_read_and_write_back(h.get(), low);
            slice_header_t first = *h->sh;
            expect_read_and_write_back(h.get(), high);
            first.slice_type += 5;
            expect_record(*h->sh, first);
        }
    }
}

// A slice_type of 10 or more matches no kind: no direct_spatial_mv_pred_flag,
// no override, no weight table (although weighted_pred_flag and
// weighted_bipred_idc are set), no SP or SI elements; but the list-0
// reordering is read, and with CABAC cabac_init_idc, as the slice is neither
// I nor SI.
TEST(SliceRead, SliceTypeTenAndAboveMatchesNoKind)
{
    const uint64_t types[] = {10, 11, 14, 15, 30, 0x80000001u};
    for (uint64_t t : types) {
        SCOPED_TRACE("slice_type " + std::to_string(t));
        Sets sets{fields_sps(), rich_pps(1)};
        Stream h;
        load(h.get(), sets);
        Slice slice = make_slice(sets, 0x41, full_slice(t));
        expect_read_and_write_back(h.get(), slice);
        const slice_header_t& sh = *h->sh;
        EXPECT_EQ(sh.slice_type, i32(t));
        EXPECT_EQ(sh.direct_spatial_mv_pred_flag, 0);
        EXPECT_EQ(sh.num_ref_idx_active_override_flag, 0);
        EXPECT_EQ(sh.num_ref_idx_l0_active_minus1, 0);
        EXPECT_EQ(sh.pwt.luma_log2_weight_denom, 0);
        EXPECT_EQ(sh.pwt.luma_weight_l0_flag[0], 0);
        EXPECT_EQ(sh.sp_for_switch_flag, 0);
        EXPECT_EQ(sh.slice_qs_delta, 0);
        EXPECT_EQ(sh.rplr.ref_pic_list_reordering_flag_l0, 1);
        EXPECT_EQ(sh.rplr._num_cmds_l0, 2);
        EXPECT_EQ(sh.rplr.abs_diff_pic_num_minus1, 2);
        EXPECT_EQ(sh.rplr.ref_pic_list_reordering_flag_l1, 0);
        EXPECT_EQ(sh.cabac_init_idc, 2);
        EXPECT_EQ(sh.slice_qp_delta, -4);
    }
}

// Elements whose presence hangs on the NAL header, the SPS or other
// elements.
TEST(SliceRead, ConditionalElements)
{
    struct Case {
        const char* name;
        Sets sets;
        uint8_t nal_header;
        SliceSyntax slice;
        std::function<void(const slice_header_t&)> check;
    };
    std::vector<Case> cases;
    {
        // An IDR unit that is not a reference: idr_pic_id, no marking.
        SliceSyntax s;
        s.slice_type = 7;
        s.idr_pic_id = 13;
        s.no_output_of_prior_pics_flag = 1;
        s.long_term_reference_flag = 1;
        s.slice_qp_delta = 6;
        cases.push_back({"IDR with nal_ref_idc 0", Sets{}, 0x05, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.idr_pic_id, 13);
                             EXPECT_EQ(sh.drpm.no_output_of_prior_pics_flag, 0);
                             EXPECT_EQ(sh.drpm.long_term_reference_flag, 0);
                             EXPECT_EQ(sh.slice_qp_delta, 6);
                         }});
        s.slice_type = 2;
        cases.push_back({"IDR with nal_ref_idc 2: the two IDR flags", Sets{}, 0x45, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.idr_pic_id, 13);
                             EXPECT_EQ(sh.drpm.no_output_of_prior_pics_flag, 1);
                             EXPECT_EQ(sh.drpm.long_term_reference_flag, 1);
                             EXPECT_EQ(sh.drpm.adaptive_ref_pic_marking_mode_flag, 0);
                         }});
        s.slice_type = 2;
        s.adaptive_ref_pic_marking_mode_flag = 1;
        s.mmcos = {{5}, {0}};
        cases.push_back({"non-IDR non-reference: no idr_pic_id, no marking", Sets{}, 0x01, s,
                         [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.idr_pic_id, 0);
                             EXPECT_EQ(sh.drpm.adaptive_ref_pic_marking_mode_flag, 0);
                         }});
        cases.push_back({"auxiliary slice (type 19): no idr_pic_id, marking read", Sets{}, 0x33, s,
                         [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.idr_pic_id, 0);
                             EXPECT_EQ(sh.drpm.adaptive_ref_pic_marking_mode_flag, 1);
                             EXPECT_EQ(sh.drpm._num_mmcos, 2);
                         }});
    }
    {
        // Without the override, both counts stay 0 whatever the PPS holds.
        Sets sets;
        sets.pps.num_ref_idx_l0_active_minus1 = 2;
        sets.pps.num_ref_idx_l1_active_minus1 = 1;
        SliceSyntax s;
        s.slice_type = 1;
        s.num_ref_idx_active_override_flag = 0;
        s.num_ref_idx_l0_active_minus1 = 2;
        s.num_ref_idx_l1_active_minus1 = 1;
        s.direct_spatial_mv_pred_flag = 1;
        cases.push_back({"override flag 0", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.num_ref_idx_active_override_flag, 0);
                             EXPECT_EQ(sh.num_ref_idx_l0_active_minus1, 0);
                             EXPECT_EQ(sh.num_ref_idx_l1_active_minus1, 0);
                         }});
        s.num_ref_idx_active_override_flag = 1;
        s.num_ref_idx_l0_active_minus1 = 4;
        s.num_ref_idx_l1_active_minus1 = 3;
        cases.push_back({"override flag 1, B", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.num_ref_idx_l0_active_minus1, 4);
                             EXPECT_EQ(sh.num_ref_idx_l1_active_minus1, 3);
                         }});
        s.slice_type = 3;  // SP: list 0 only
        cases.push_back({"override flag 1, SP", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.num_ref_idx_l0_active_minus1, 4);
                             EXPECT_EQ(sh.num_ref_idx_l1_active_minus1, 0);
                         }});
    }
    {
        // Field and picture order elements.
        Sets sets{fields_sps(), PpsSyntax{}};
        sets.pps.pic_order_present_flag = 1;
        SliceSyntax s;
        s.slice_type = 2;
        s.field_pic_flag = 1;
        s.bottom_field_flag = 1;
        s.pic_order_cnt_lsb = 63;
        s.delta_pic_order_cnt_bottom = 4;
        cases.push_back({"a field: no delta_pic_order_cnt_bottom", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.bottom_field_flag, 1);
                             EXPECT_EQ(sh.pic_order_cnt_lsb, 63);
                             EXPECT_EQ(sh.delta_pic_order_cnt_bottom, 0);
                         }});
        s.field_pic_flag = 0;
        cases.push_back({"a frame: delta_pic_order_cnt_bottom", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.bottom_field_flag, 0);
                             EXPECT_EQ(sh.delta_pic_order_cnt_bottom, 4);
                         }});
        sets.sps.pic_order_cnt_type = 1;
        sets.sps.offset_for_ref_frame = {1, -1};
        s.delta_pic_order_cnt[0] = -7;
        s.delta_pic_order_cnt[1] = 9;
        cases.push_back({"pic_order_cnt_type 1, a frame", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.pic_order_cnt_lsb, 0);
                             EXPECT_EQ(sh.delta_pic_order_cnt[0], -7);
                             EXPECT_EQ(sh.delta_pic_order_cnt[1], 9);
                         }});
        s.field_pic_flag = 1;
        cases.push_back({"pic_order_cnt_type 1, a field", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.delta_pic_order_cnt[0], -7);
                             EXPECT_EQ(sh.delta_pic_order_cnt[1], 0);
                         }});
        sets.sps.delta_pic_order_always_zero_flag = 1;
        cases.push_back({"delta_pic_order_always_zero_flag", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.delta_pic_order_cnt[0], 0);
                         }});
    }
    {
        // Deblocking: disable_deblocking_filter_idc 1 carries no offsets.
        Sets sets;
        sets.pps.deblocking_filter_control_present_flag = 1;
        SliceSyntax s;
        s.slice_type = 4;  // SI: slice_qs_delta without sp_for_switch_flag
        s.sp_for_switch_flag = 1;
        s.slice_qs_delta = -9;
        s.disable_deblocking_filter_idc = 1;
        s.slice_alpha_c0_offset_div2 = 3;
        s.slice_beta_offset_div2 = -3;
        cases.push_back({"SI, deblocking off", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.sp_for_switch_flag, 0);
                             EXPECT_EQ(sh.slice_qs_delta, -9);
                             EXPECT_EQ(sh.disable_deblocking_filter_idc, 1);
                             EXPECT_EQ(sh.slice_alpha_c0_offset_div2, 0);
                         }});
        s.disable_deblocking_filter_idc = 0;
        cases.push_back({"SI, deblocking on", sets, 0x01, s, [](const slice_header_t& sh) {
                             EXPECT_EQ(sh.slice_alpha_c0_offset_div2, 3);
                             EXPECT_EQ(sh.slice_beta_offset_div2, -3);
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        load(h.get(), c.sets);
        Slice slice = make_slice(c.sets, c.nal_header, c.slice);
        expect_read_and_write_back(h.get(), slice);
        c.check(*h->sh);
    }
}

// Width of slice_group_change_cycle: Ceil(Log2(PicSizeInMapUnits ÷
// SliceGroupChangeRate + 1)) (7.4.3), for slice group map types 3 to 5 only.
TEST(SliceRead, SliceGroupChangeCycleWidth)
{
    struct Case {
        uint64_t width_mbs, height_map_units;
        uint64_t change_rate_minus1;
        uint64_t num_slice_groups_minus1, map_type;
        int bits;  // 0: not coded
    } cases[] = {
        {11, 9, 0, 1, 3, 7},     // 99 / 1 + 1 = 100
        {11, 9, 99, 1, 4, 1},    // 99 / 100 + 1 = 1.99
        {22, 18, 3, 2, 5, 7},    // 396 / 4 + 1 = 100
        {2, 2, 2, 1, 3, 2},      // 4 / 3 + 1 = 2.33: the quotient is not rounded down
        {2, 2, 1, 1, 4, 2},      // 4 / 2 + 1 = 3
        {127, 1, 0, 1, 5, 7},    // 128
        {16, 8, 0, 1, 3, 8},     // 129
        {11, 9, 0, 1, 1, 0},     // dispersed map: no cycle
        {11, 9, 0, 1, 6, 0},     // explicit map: no cycle
        {11, 9, 0, 0, 3, 0},     // one slice group: no cycle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width_mbs) + "x" + std::to_string(c.height_map_units) + " map units, rate " +
                     std::to_string(c.change_rate_minus1 + 1) + ", map type " + std::to_string(c.map_type));
        Sets sets;
        sets.sps.pic_width_in_mbs_minus1 = c.width_mbs - 1;
        sets.sps.pic_height_in_map_units_minus1 = c.height_map_units - 1;
        sets.pps.num_slice_groups_minus1 = c.num_slice_groups_minus1;
        sets.pps.slice_group_map_type = c.map_type;
        sets.pps.slice_group_change_direction_flag = 1;
        sets.pps.slice_group_change_rate_minus1 = c.change_rate_minus1;
        if (c.map_type == 6) {
            sets.pps.slice_group_id = {0, 1, 1, 0};
            sets.pps.id_bits = 1;
        }
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = 2;
        s.slice_qp_delta = 1;
        s.cycle_bits = c.bits;
        s.slice_group_change_cycle = c.bits ? (uint64_t{1} << c.bits) - 1 : 77;  // all ones
        Slice slice = make_slice(sets, 0x01, s);
        EXPECT_EQ(slice.coded.slice_group_change_cycle, c.bits ? (uint64_t{1} << c.bits) - 1 : 0);
        expect_read_and_write_back(h.get(), slice);
    }
}

// ref_pic_list_reordering(): the commands of both lists are kept as read;
// the scalar fields hold the last idc read (the end marker) and the last
// operand of each kind, from either list.
TEST(SliceRead, ReorderingLists)
{
    struct Case {
        const char* name;
        uint64_t slice_type;
        int flag_l0;
        std::vector<Cmd> l0;
        int flag_l1;
        std::vector<Cmd> l1;
        int idc, abs_diff_pic_num_minus1, long_term_pic_num;  // the scalar fields after the read
    } cases[] = {
        {"P, idc 0 then the end", 0, 1, {{0, 4}, {3}}, 0, {}, 3, 4, 0},
        {"P, not flagged", 0, 0, {}, 0, {}, 0, 0, 0},
        {"P, the end marker alone", 5, 1, {{3}}, 0, {}, 3, 0, 0},
        {"B, both lists", 1, 1, {{1, 2}, {2, 0, 5}, {3}}, 1, {{0, 7}, {3}}, 3, 7, 5},
        {"B, list 1 only", 6, 0, {}, 1, {{2, 0, 9}, {1, 11}, {3}}, 3, 11, 9},
        {"SP, one list", 3, 1, {{2, 0, 8}, {2, 0, 1}, {3}}, 0, {}, 3, 0, 1},
        {"idc 4 and more carry nothing and go on", 0, 1, {{4}, {5}, {0, 1}, {1000}, {3}}, 0, {}, 3, 1, 0},
        {"B, idc 4 in list 1", 1, 1, {{3}}, 1, {{4}, {3}}, 3, 0, 0},
    };
    Sets sets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = c.slice_type;
        s.ref_pic_list_reordering_flag_l0 = c.flag_l0;
        s.l0 = c.l0;
        s.ref_pic_list_reordering_flag_l1 = c.flag_l1;
        s.l1 = c.l1;
        s.slice_qp_delta = -1;
        Slice slice = make_slice(sets, 0x21, s);
        expect_read_and_write_back(h.get(), slice);
        const rplr_t& r = h->sh->rplr;
        EXPECT_EQ(r.reordering_of_pic_nums_idc, c.idc);
        EXPECT_EQ(r.abs_diff_pic_num_minus1, c.abs_diff_pic_num_minus1);
        EXPECT_EQ(r.long_term_pic_num, c.long_term_pic_num);
        EXPECT_EQ(r._num_cmds_l0, static_cast<int>(c.l0.size()));
        EXPECT_EQ(r._num_cmds_l1, static_cast<int>(c.l1.size()));
    }
}

// dec_ref_pic_marking(): the operations are kept as read; the scalar fields
// hold the last operation (the end marker) and the last operand of each kind.
TEST(SliceRead, MarkingOperations)
{
    struct Case {
        const char* name;
        std::vector<Mmco> mmcos;
        int op, difference_of_pic_nums_minus1, long_term_pic_num, long_term_frame_idx,
            max_long_term_frame_idx_plus1;
    } cases[] = {
        {"1 then 6", {{1, 0}, {6, 0, 0, 2}, {0}}, 0, 0, 0, 2, 0},
        {"every operation",
         {{1, 3}, {2, 0, 4}, {3, 5, 0, 6}, {4, 0, 0, 0, 7}, {5}, {6, 0, 0, 8}, {0}},
         0, 5, 4, 8, 7},
        {"3 after 1: both operands of 3", {{1, 9}, {3, 2, 0, 1}, {0}}, 0, 2, 0, 1, 0},
        {"the end marker alone", {{0}}, 0, 0, 0, 0, 0},
        {"7 and more carry nothing and go on", {{7}, {40}, {2, 0, 3}, {0}}, 0, 0, 3, 0, 0},
    };
    Sets sets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = 0;
        s.adaptive_ref_pic_marking_mode_flag = 1;
        s.mmcos = c.mmcos;
        s.slice_qp_delta = 2;
        Slice slice = make_slice(sets, 0x61, s);
        expect_read_and_write_back(h.get(), slice);
        const drpm_t& d = h->sh->drpm;
        EXPECT_EQ(d.adaptive_ref_pic_marking_mode_flag, 1);
        EXPECT_EQ(d.memory_management_control_operation, c.op);
        EXPECT_EQ(d.difference_of_pic_nums_minus1, c.difference_of_pic_nums_minus1);
        EXPECT_EQ(d.long_term_pic_num, c.long_term_pic_num);
        EXPECT_EQ(d.long_term_frame_idx, c.long_term_frame_idx);
        EXPECT_EQ(d.max_long_term_frame_idx_plus1, c.max_long_term_frame_idx_plus1);
        EXPECT_EQ(d._num_mmcos, static_cast<int>(c.mmcos.size()));
    }
}

SpsSyntax sps_with_chroma(uint64_t chroma_format_idc, int profile = 100)
{
    SpsSyntax s;
    s.profile_idc = profile;
    s.high = true;
    s.chroma_format_idc = chroma_format_idc;
    return s;
}

std::vector<Weight> ramp(int n)
{
    std::vector<Weight> ws;
    for (int i = 0; i < n; i++) ws.push_back(i % 3 == 0 ? luma(i - 20, 20 - i) : both(i, -i, 2 * i, 1, -2, i % 5));
    return ws;
}

// pred_weight_table(): one entry per active reference, from the PPS default
// or from the override; chroma entries only with a ChromaArrayType other
// than 0.
TEST(SliceRead, WeightTables)
{
    struct Case {
        const char* name;
        SpsSyntax sps;
        int weighted_pred_flag, weighted_bipred_idc;
        uint64_t pps_l0, pps_l1;  // the PPS defaults
        uint64_t slice_type;
        int override_flag;
        uint64_t l0, l1;  // the override
        std::vector<Weight> w0, w1;
        bool table;
    };
    const Weight a = luma(3, -2), b = both(-1, 0, 5, -5, 7, 8), c = both(0, 0, 0, 0, 0, 0), d = Weight{};
    Weight chroma_only;
    chroma_only.chroma_flag = 1;
    chroma_only.chroma_weight[1] = 12;
    std::vector<Case> cases = {
        {"P, PPS default 2: three entries", SpsSyntax{}, 1, 0, 2, 0, 0, 0, 0, 0, {a, b, chroma_only}, {}, true},
        {"P, override 0: one entry", SpsSyntax{}, 1, 0, 2, 0, 5, 1, 0, 0, {b}, {}, true},
        {"SP, override 3", SpsSyntax{}, 1, 0, 0, 0, 3, 1, 3, 0, {d, a, c, b}, {}, true},
        {"B, defaults 1 and 2", SpsSyntax{}, 0, 1, 1, 2, 1, 0, 0, 0, {a, b}, {b, d, a}, true},
        {"B, override 0 and 1", SpsSyntax{}, 0, 1, 1, 2, 6, 1, 0, 1, {chroma_only}, {a, b}, true},
        {"monochrome: no chroma", sps_with_chroma(0), 1, 0, 1, 0, 0, 0, 0, 0, {b, chroma_only}, {}, true},
        {"monochrome B", sps_with_chroma(0), 0, 1, 0, 0, 1, 0, 0, 0, {b}, {b}, true},
        {"4:2:2", sps_with_chroma(2, 122), 1, 0, 0, 0, 0, 0, 0, 0, {b}, {}, true},
        {"4:4:4 in one plane: chroma", sps_with_chroma(3, 244), 1, 0, 0, 0, 0, 0, 0, 0, {b}, {}, true},
        {"P, override 63: 64 entries", SpsSyntax{}, 1, 0, 0, 0, 0, 1, 63, 0, ramp(64), {}, true},
        {"B, defaults 63 and 63", SpsSyntax{}, 0, 1, 63, 63, 1, 0, 0, 0, ramp(64), ramp(64), true},
        {"P, list 1 default 64 is not used", SpsSyntax{}, 1, 0, 0, 64, 0, 0, 0, 0, {b}, {}, true},
        {"P without weighted_pred_flag", SpsSyntax{}, 0, 1, 0, 0, 0, 0, 0, 0, {b}, {}, false},
        {"B with weighted_bipred_idc 2 (implicit)", SpsSyntax{}, 1, 2, 0, 0, 1, 0, 0, 0, {b}, {b}, false},
        {"I", SpsSyntax{}, 1, 1, 0, 0, 7, 0, 0, 0, {b}, {}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sets sets;
        sets.sps = k.sps;
        sets.pps.weighted_pred_flag = k.weighted_pred_flag;
        sets.pps.weighted_bipred_idc = k.weighted_bipred_idc;
        sets.pps.num_ref_idx_l0_active_minus1 = k.pps_l0;
        sets.pps.num_ref_idx_l1_active_minus1 = k.pps_l1;
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = k.slice_type;
        s.num_ref_idx_active_override_flag = k.override_flag;
        s.num_ref_idx_l0_active_minus1 = k.l0;
        s.num_ref_idx_l1_active_minus1 = k.l1;
        s.luma_log2_weight_denom = 6;
        s.chroma_log2_weight_denom = 3;
        s.w0 = k.w0;
        s.w1 = k.w1;
        s.slice_qp_delta = 1;
        Slice slice = make_slice(sets, 0x01, s);
        expect_read_and_write_back(h.get(), slice);
        const pwt_t& w = h->sh->pwt;
        EXPECT_EQ(w.luma_log2_weight_denom, k.table ? 6 : 0);
        EXPECT_EQ(w.chroma_log2_weight_denom, k.table && chroma_array_type(k.sps) != 0 ? 3 : 0);
    }
}

// Two slices in turn: the record holds only the second, with zeros for
// everything only the first carried, list entries included: it equals the
// record of the second read in a fresh stream.
TEST(SliceRead, SecondSliceLeavesNothingOfTheFirst)
{
    Sets sets{fields_sps(), rich_pps(1)};
    sets.pps.num_ref_idx_l0_active_minus1 = 4;
    sets.pps.num_ref_idx_l1_active_minus1 = 4;

    SliceSyntax big = full_slice(1);
    big.num_ref_idx_active_override_flag = 0;  // five entries per list
    big.w0 = ramp(5);
    big.w1 = ramp(5);
    big.l0 = {{0, 1}, {1, 2}, {2, 0, 3}, {4}, {0, 5}, {3}};
    big.l1 = {{2, 0, 6}, {1, 7}, {3}};
    big.mmcos = {{1, 3}, {2, 0, 4}, {3, 5, 0, 6}, {4, 0, 0, 0, 7}, {5}, {6, 0, 0, 8}, {0}};

    SliceSyntax small_b = full_slice(1);  // B, two and one entries, shorter lists
    small_b.l0 = {{3}};
    small_b.l1 = {{0, 1}, {3}};
    small_b.mmcos = {{0}};

    SliceSyntax idr = full_slice(7);  // an I slice of an IDR picture
    idr.no_output_of_prior_pics_flag = 1;

    SliceSyntax too_long = full_slice(0);  // refused after filling all 66 commands
    too_long.l0.assign(70, Cmd{0, 9});
    too_long.l0.push_back({3});

    struct Case {
        const char* name;
        Slice first;
        bool first_refused;
        Slice second;
    } cases[] = {
        {"B with long lists, then B with short ones", make_slice(sets, 0x41, big), false,
         make_slice(sets, 0x41, small_b)},
        {"B with long lists, then an IDR I slice", make_slice(sets, 0x41, big), false, make_slice(sets, 0x65, idr)},
        {"IDR, then B", make_slice(sets, 0x65, idr), false, make_slice(sets, 0x41, big)},
        {"a refused list, then B", make_slice(sets, 0x41, too_long), true, make_slice(sets, 0x41, small_b)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream fresh;
        load(fresh.get(), sets);
        ASSERT_EQ(read_unit(fresh.get(), c.second.unit), static_cast<int>(c.second.unit.size()));

        Stream h;
        load(h.get(), sets);
        std::string err;
        EXPECT_EQ(read_capturing(h.get(), c.first.unit, &err), c.first_refused ? -1 : static_cast<int>(c.first.unit.size()));
        ASSERT_EQ(read_unit(h.get(), c.second.unit), static_cast<int>(c.second.unit.size()));
        expect_record(*h->sh, *fresh->sh);
        expect_record(*h->sh, record_of(c.second.coded));
    }
}

// A record filled by a caller in every entry and written: the next read
// leaves none of it.
TEST(SliceRead, ReadAfterWritingCallerRecordLeavesNothingOfIt)
{
    Sets sets{fields_sps(), rich_pps(0)};
    Stream h;
    load(h.get(), sets);
    Slice slice = make_slice(sets, 0x41, full_slice(1));
    ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
    // Every list entry non-zero; the counts such that the writer uses few.
    slice_header_t& sh = *h->sh;
    for (int i = 0; i < H264_MAX_REF_IDX; i++) {
        sh.pwt.luma_weight_l0[i] = sh.pwt.luma_weight_l1[i] = i + 1;
        sh.pwt.chroma_offset_l0[i][1] = sh.pwt.chroma_offset_l1[i][0] = -i - 1;
    }
    for (int i = 2; i < H264_MAX_REORDER_CMDS; i++) sh.rplr._cmds_l0[i] = sh.rplr._cmds_l1[i] = {0, i, i};
    for (int i = 2; i < H264_MAX_MMCOS; i++) sh.drpm._mmcos[i] = {1, i, i, i, i};
    int r = 0;
    write_back(h.get(), 0x41, &r);
    ASSERT_GT(r, 0);

    SliceSyntax plain;
    plain.slice_type = 0;
    plain.num_ref_idx_active_override_flag = 1;
    plain.w0 = {luma(1, 2)};
    Slice second = make_slice(sets, 0x01, plain);
    expect_read_and_write_back(h.get(), second);
}

// ---------------------------------------------------------------------------
// Refusals: nothing is looked up or stored outside the tables and arrays

struct Before {
    sps_t* sps;
    pps_t* pps;
};

// A stream with SPS 0 and 1, PPS 0 (SPS 0) and 3 (SPS 1), and PPS 3 current
// through a slice.
void two_sets(h264_stream_t* h, Before* before)
{
    Sets s0;
    Sets s1;
    s1.sps.seq_parameter_set_id = 1;
    s1.sps.log2_max_frame_num_minus4 = 2;
    s1.pps.pic_parameter_set_id = 3;
    s1.pps.seq_parameter_set_id = 1;
    load(h, s0);
    load(h, s1);
    SliceSyntax s;
    s.slice_type = 2;
    s.pic_parameter_set_id = 3;
    Slice slice = make_slice(s1, 0x01, s);
    ASSERT_EQ(read_unit(h, slice.unit), static_cast<int>(slice.unit.size()));
    ASSERT_EQ(h->pps, h->pps_table[3]);
    ASSERT_EQ(h->sps, h->sps_table[1]);
    *before = {h->sps, h->pps};
}

// A pic_parameter_set_id beyond the 256 slots, or a PPS record (a caller's)
// naming an SPS beyond the 32: the slice is refused with a WARNING line and
// the current sets stay the slots they were.
TEST(SliceRefusal, SetsBeyondTheTables)
{
    struct Case {
        const char* name;
        uint64_t pic_parameter_set_id;
        int seq_parameter_set_id;  // stored in PPS 4 by the test, or -2 for none
        const char* element;
        const char* value;
    } cases[] = {
        {"pic_parameter_set_id 256", 256, -2, "pic_parameter_set_id", "256"},
        {"pic_parameter_set_id 1000", 1000, -2, "pic_parameter_set_id", "1000"},
        {"pic_parameter_set_id 2^31", 0x80000000u, -2, "pic_parameter_set_id", nullptr},
        {"PPS naming SPS 32", 4, 32, "seq_parameter_set_id", "32"},
        {"PPS naming SPS 5000", 4, 5000, "seq_parameter_set_id", "5000"},
        {"PPS naming SPS -1", 4, -1, "seq_parameter_set_id", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        Before before{};
        two_sets(h.get(), &before);
        if (c.seq_parameter_set_id != -2) h->pps_table[4]->seq_parameter_set_id = c.seq_parameter_set_id;
        Bits b;
        b.ue(0).ue(2).ue(c.pic_parameter_set_id).u(8, 0).ue(0).trailing();
        std::vector<uint8_t> unit = escape(0x01, b.data());
        std::string err;
        EXPECT_EQ(read_capturing(h.get(), unit, &err), -1);
        EXPECT_TRUE(has_warning(err, c.element, c.value)) << "stderr: " << err;
        EXPECT_EQ(h->sps, before.sps);
        EXPECT_EQ(h->pps, before.pps);
        EXPECT_TRUE(is_slot(h.get(), h->sps));
        EXPECT_TRUE(is_slot(h.get(), h->pps));

        // The writer refuses the same record.
        int r = 0;
        write_back(h.get(), 0x01, &r);
        EXPECT_EQ(r, -1);

        // A good slice moves both together.
        Slice good = make_slice(Sets{}, 0x01, SliceSyntax{});
        ASSERT_EQ(read_unit(h.get(), good.unit), static_cast<int>(good.unit.size()));
        EXPECT_EQ(h->pps, h->pps_table[0]);
        EXPECT_EQ(h->sps, h->sps_table[0]);
    }
}

// An active reference count beyond the 64 entries of the weight table, from
// the PPS default or the override, is refused before any entry is read.
TEST(SliceRefusal, WeightCountsBeyondTheTable)
{
    struct Case {
        const char* name;
        uint64_t slice_type;
        uint64_t pps_l0, pps_l1;
        int override_flag;
        uint64_t l0, l1;
        size_t n0, n1;  // entries coded
        const char* element;
        const char* value;
    } cases[] = {
        {"P, PPS default 64", 0, 64, 0, 0, 0, 0, 65, 0, "num_ref_idx_l0_active_minus1", "64"},
        {"P, override 64", 0, 0, 0, 1, 64, 0, 65, 0, "num_ref_idx_l0_active_minus1", "64"},
        {"P, override 1000", 5, 0, 0, 1, 1000, 0, 70, 0, "num_ref_idx_l0_active_minus1", "1000"},
        {"P, override 2^31", 0, 0, 0, 1, 0x80000000u, 0, 70, 0, "num_ref_idx_l0_active_minus1", nullptr},
        {"B, PPS list 1 default 64", 1, 0, 64, 0, 0, 0, 1, 65, "num_ref_idx_l1_active_minus1", "64"},
        {"B, override list 1 64", 1, 0, 0, 1, 0, 64, 1, 65, "num_ref_idx_l1_active_minus1", "64"},
        {"B, override list 0 64", 6, 0, 0, 1, 64, 0, 65, 1, "num_ref_idx_l0_active_minus1", "64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets;
        sets.pps.weighted_pred_flag = 1;
        sets.pps.weighted_bipred_idc = 1;
        sets.pps.num_ref_idx_l0_active_minus1 = c.pps_l0;
        sets.pps.num_ref_idx_l1_active_minus1 = c.pps_l1;
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = c.slice_type;
        s.num_ref_idx_active_override_flag = c.override_flag;
        s.num_ref_idx_l0_active_minus1 = c.l0;
        s.num_ref_idx_l1_active_minus1 = c.l1;
        s.luma_log2_weight_denom = 7;
        s.chroma_log2_weight_denom = 2;
        s.w0 = ramp(static_cast<int>(c.n0));
        s.w1 = ramp(static_cast<int>(c.n1));
        Slice slice = make_slice(sets, 0x01, s);
        std::string err;
        EXPECT_EQ(read_capturing(h.get(), slice.unit, &err), -1);
        EXPECT_TRUE(has_warning(err, c.element, c.value)) << "stderr: " << err;
        EXPECT_TRUE(same_record(h->sh->pwt, pwt_t{})) << "weights were read";
        int r = 0;
        write_back(h.get(), 0x01, &r);
        EXPECT_EQ(r, -1);
    }
}

// The writer refuses a caller's counts beyond the table, whatever they are,
// without reading past the arrays.
TEST(SliceRefusal, WriterRefusesWeightCountsBeyondTheTable)
{
    struct Case {
        const char* name;
        uint64_t slice_type;
        int override_flag;
        int l0, l1;  // the header's counts, or the PPS record's without the override
    } cases[] = {
        {"override 64", 0, 1, 64, 0},
        {"override INT_MAX", 0, 1, INT_MAX, 0},
        {"override -1", 0, 1, -1, 0},
        {"PPS record 64", 0, 0, 64, 0},
        {"PPS record 1 << 20", 0, 0, 1 << 20, 0},
        {"B, override list 1 1 << 24", 1, 1, 0, 1 << 24},
        {"B, PPS record list 1 64", 1, 0, 0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets;
        sets.pps.weighted_pred_flag = 1;
        sets.pps.weighted_bipred_idc = 1;
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = c.slice_type;
        s.w0 = {luma(1, 1)};
        s.w1 = {luma(1, 1)};
        Slice slice = make_slice(sets, 0x01, s);
        ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
        if (c.override_flag) {
            h->sh->num_ref_idx_active_override_flag = 1;
            h->sh->num_ref_idx_l0_active_minus1 = c.l0;
            h->sh->num_ref_idx_l1_active_minus1 = c.l1;
        } else {
            h->pps->num_ref_idx_l0_active_minus1 = c.l0;
            h->pps->num_ref_idx_l1_active_minus1 = c.l1;
        }
        int r = 0;
        write_back(h.get(), 0x01, &r);
        EXPECT_EQ(r, -1);
    }
}

// Reordering and marking lists hold 66 entries, the end marker included; a
// longer list is refused, on reading and on writing.
TEST(SliceRefusal, ListsBeyondTheRecord)
{
    struct Case {
        const char* name;
        uint64_t slice_type;
        size_t l0, l1, mmcos;  // entries before the end marker
        bool refused;
        const char* element;
    } cases[] = {
        {"list 0 of 66 with the end", 0, 65, 0, 0, false, nullptr},
        {"list 0 of 67 with the end", 0, 66, 0, 0, true, "reordering_of_pic_nums_idc"},
        {"list 0 of 200", 0, 200, 0, 0, true, "reordering_of_pic_nums_idc"},
        {"list 1 of 66 with the end", 1, 3, 65, 0, false, nullptr},
        {"list 1 of 67 with the end", 1, 3, 66, 0, true, "reordering_of_pic_nums_idc"},
        {"marking of 66 with the end", 0, 0, 0, 65, false, nullptr},
        {"marking of 67 with the end", 0, 0, 0, 66, true, "memory_management_control_operation"},
        {"marking of 500", 0, 0, 0, 500, true, "memory_management_control_operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets;
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = c.slice_type;
        s.ref_pic_list_reordering_flag_l0 = c.l0 > 0;
        s.l0.assign(c.l0, Cmd{1, 2});
        if (c.l0 > 0) s.l0.push_back({3});
        s.ref_pic_list_reordering_flag_l1 = c.l1 > 0;
        s.l1.assign(c.l1, Cmd{2, 0, 5});
        if (c.l1 > 0) s.l1.push_back({3});
        s.adaptive_ref_pic_marking_mode_flag = c.mmcos > 0;
        s.mmcos.assign(c.mmcos, Mmco{3, 1, 0, 2});
        if (c.mmcos > 0) s.mmcos.push_back({0});
        Slice slice = make_slice(sets, 0x41, s);
        std::string err;
        int r = read_capturing(h.get(), slice.unit, &err);
        if (!c.refused) {
            EXPECT_EQ(r, static_cast<int>(slice.unit.size()));
            expect_record(*h->sh, record_of(slice.coded));
            EXPECT_EQ(hex(write_back(h.get(), 0x41)), hex(slice.unit));
            continue;
        }
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(has_warning(err, c.element, nullptr)) << "stderr: " << err;
    }
}

// A caller's list counts beyond the record, or a full list without its end
// marker, which would be written one entry longer than any record holds.
TEST(SliceRefusal, WriterRefusesListsBeyondTheRecord)
{
    struct Case {
        const char* name;
        uint64_t slice_type;
        void (*spoil)(slice_header_t*);
    } cases[] = {
        {"list 0 count 67", 0, [](slice_header_t* sh) { sh->rplr._num_cmds_l0 = H264_MAX_REORDER_CMDS + 1; }},
        {"list 0 count 1 << 24", 0, [](slice_header_t* sh) { sh->rplr._num_cmds_l0 = 1 << 24; }},
        {"list 1 count 1 << 24", 1, [](slice_header_t* sh) { sh->rplr._num_cmds_l1 = 1 << 24; }},
        {"list 0 full without the end",
         0,
         [](slice_header_t* sh) {
             sh->rplr._num_cmds_l0 = H264_MAX_REORDER_CMDS;
             for (rplr_cmd_t& c : sh->rplr._cmds_l0) c = {0, 1, 0};
         }},
        {"marking count 67", 0, [](slice_header_t* sh) { sh->drpm._num_mmcos = H264_MAX_MMCOS + 1; }},
        {"marking count INT_MAX", 0, [](slice_header_t* sh) { sh->drpm._num_mmcos = INT_MAX; }},
        {"marking full without the end",
         0,
         [](slice_header_t* sh) {
             sh->drpm._num_mmcos = H264_MAX_MMCOS;
             for (mmco_t& m : sh->drpm._mmcos) m = {1, 1, 0, 0, 0};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets;
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = c.slice_type;
        s.ref_pic_list_reordering_flag_l0 = 1;
        s.l0 = {{0, 1}, {3}};
        s.ref_pic_list_reordering_flag_l1 = 1;
        s.l1 = {{0, 1}, {3}};
        s.adaptive_ref_pic_marking_mode_flag = 1;
        s.mmcos = {{1, 1}, {0}};
        Slice slice = make_slice(sets, 0x41, s);
        ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
        c.spoil(h->sh);
        int r = 0;
        write_back(h.get(), 0x41, &r);
        EXPECT_EQ(r, -1);
    }
}

// A caller's list of 65 entries without the end marker is written with it:
// 66 entries, which read back.
TEST(SliceWrite, ListOneShortOfTheRecordIsEndedAndReadsBack)
{
    Sets sets;
    Stream h;
    load(h.get(), sets);
    *h->sh = slice_header_t{};
    slice_header_t& sh = *h->sh;
    sh.slice_type = 0;
    sh.rplr.ref_pic_list_reordering_flag_l0 = 1;
    sh.rplr._num_cmds_l0 = H264_MAX_REORDER_CMDS - 1;
    for (int i = 0; i < H264_MAX_REORDER_CMDS - 1; i++) sh.rplr._cmds_l0[i] = {1, i, 0};
    sh.drpm.adaptive_ref_pic_marking_mode_flag = 1;
    sh.drpm._num_mmcos = H264_MAX_MMCOS - 1;
    for (int i = 0; i < H264_MAX_MMCOS - 1; i++) sh.drpm._mmcos[i] = {2, 0, i, 0, 0};
    int r = 0;
    std::vector<uint8_t> unit = write_back(h.get(), 0x21, &r);
    ASSERT_GT(r, 0);
    ASSERT_EQ(read_unit(h.get(), unit), r);
    EXPECT_EQ(h->sh->rplr._num_cmds_l0, H264_MAX_REORDER_CMDS);
    EXPECT_EQ(h->sh->rplr._cmds_l0[H264_MAX_REORDER_CMDS - 1].reordering_of_pic_nums_idc, 3);
    EXPECT_EQ(h->sh->rplr._cmds_l0[64].abs_diff_pic_num_minus1, 64);
    EXPECT_EQ(h->sh->drpm._num_mmcos, H264_MAX_MMCOS);
    EXPECT_EQ(h->sh->drpm._mmcos[64].long_term_pic_num, 64);
}

// u(v) widths come from the SPS: a caller's record can make them exceed 32
// bits (or fall below 0); the slice is refused rather than read or written
// over billions of bits.
TEST(SliceRefusal, WidthsBeyond32Bits)
{
    struct Case {
        const char* name;
        void (*spoil)(sps_t*);
        const char* element;
    } cases[] = {
        {"log2_max_frame_num_minus4 29", [](sps_t* s) { s->log2_max_frame_num_minus4 = 29; }, "frame_num"},
        {"log2_max_frame_num_minus4 40", [](sps_t* s) { s->log2_max_frame_num_minus4 = 40; }, "frame_num"},
        {"log2_max_frame_num_minus4 INT_MAX", [](sps_t* s) { s->log2_max_frame_num_minus4 = INT_MAX; },
         "frame_num"},
        {"log2_max_frame_num_minus4 -5", [](sps_t* s) { s->log2_max_frame_num_minus4 = -5; }, "frame_num"},
        {"log2_max_pic_order_cnt_lsb_minus4 40",
         [](sps_t* s) {
             s->pic_order_cnt_type = 0;
             s->log2_max_pic_order_cnt_lsb_minus4 = 40;
         },
         "pic_order_cnt_lsb"},
        {"log2_max_pic_order_cnt_lsb_minus4 INT_MAX",
         [](sps_t* s) {
             s->pic_order_cnt_type = 0;
             s->log2_max_pic_order_cnt_lsb_minus4 = INT_MAX;
         },
         "pic_order_cnt_lsb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        load(h.get(), Sets{});
        Slice slice = make_slice(Sets{}, 0x01, SliceSyntax{});
        ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
        c.spoil(h->sps_table[0]);
        int r = 0;
        write_back(h.get(), 0x01, &r);
        EXPECT_EQ(r, -1);
        Bits b;
        b.ue(0).ue(2).ue(0);  // an I slice naming PPS 0, then frame_num of any width
        for (int i = 0; i < 4096; i++) b.u(8, 0x55);
        std::vector<uint8_t> long_unit = escape(0x01, b.data());
        std::string err;
        EXPECT_EQ(read_capturing(h.get(), long_unit, &err), -1);
        EXPECT_TRUE(has_warning(err, c.element, nullptr)) << "stderr: " << err;
    }
}

// 32 bits is the widest u(v): frame_num of 32 bits reads and writes back.
TEST(SliceRead, ThirtyTwoBitFrameNum)
{
    Stream h;
    load(h.get(), Sets{});
    h->sps_table[0]->log2_max_frame_num_minus4 = 28;
    Sets sets;
    sets.sps.log2_max_frame_num_minus4 = 28;  // as the record now holds
    SliceSyntax s;
    s.slice_type = 2;
    s.frame_num = 0xDEADBEEF;
    Slice slice = make_slice(sets, 0x01, s);
    expect_read_and_write_back(h.get(), slice);
    EXPECT_EQ(h->sh->frame_num, static_cast<int>(0xDEADBEEFu));
}

// The width of slice_group_change_cycle from picture sizes no stream of the
// standard has: beyond 32 bits the slice is refused.
TEST(SliceRefusal, SliceGroupChangeCycleBeyond32Bits)
{
    struct Case {
        const char* name;
        uint64_t width_minus1, height_minus1;  // coded in the SPS
        int record_width_minus1, record_height_minus1;  // then stored by the test, unless 0
    } cases[] = {
        // (2^31 + 1)^2 map units: a 63-bit cycle
        {"2^31 + 1 square, from the stream", 0x80000000u, 0x80000000u, 0, 0},
        // 2^32 x 2^32 map units: 2^64, a 65-bit cycle
        {"2^32 square, a caller's record", 0, 0, -1, -1},
        {"2^32 x 2^31, a caller's record", 0, 0, -1, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets;
        sets.sps.pic_width_in_mbs_minus1 = c.width_minus1;
        sets.sps.pic_height_in_map_units_minus1 = c.height_minus1;
        sets.pps.num_slice_groups_minus1 = 1;
        sets.pps.slice_group_map_type = 4;
        sets.pps.slice_group_change_rate_minus1 = 0;
        Stream h;
        load(h.get(), sets);
        if (c.record_width_minus1) h->sps_table[0]->pic_width_in_mbs_minus1 = c.record_width_minus1;
        if (c.record_height_minus1) h->sps_table[0]->pic_height_in_map_units_minus1 = c.record_height_minus1;
        Bits b;
        b.ue(0).ue(2).ue(0).u(4, 0).ue(0);  // I slice, frame_num, slice_qp_delta
        for (int i = 0; i < 64; i++) b.u(8, 0xA5);  // a cycle of any width, and more
        b.trailing();
        std::vector<uint8_t> unit = escape(0x01, b.data());
        std::string err;
        EXPECT_EQ(read_capturing(h.get(), unit, &err), -1);
        EXPECT_TRUE(has_warning(err, "slice_group_change_cycle", nullptr)) << "stderr: " << err;
        int r = 0;
        write_back(h.get(), 0x01, &r);
        EXPECT_EQ(r, -1);
    }
}

// ---------------------------------------------------------------------------
// Writing caller records

// A caller that fills only the scalar fields of the lists (counts 0) gets
// each flagged list written from its one stored entry, and always ended: a
// stored end marker is the whole list; any other entry is followed by one.
TEST(SliceWrite, ScalarEntriesOfCallerRecords)
{
    struct Case {
        const char* name;
        uint64_t slice_type;
        uint8_t nal_header;
        void (*fill)(slice_header_t*);
        SliceSyntax wire;  // what the written unit must carry
    };
    auto wire = [](uint64_t type, int f0, std::vector<Cmd> l0, int f1, std::vector<Cmd> l1, int adaptive,
                   std::vector<Mmco> mmcos) {
        SliceSyntax s;
        s.slice_type = type;
        s.ref_pic_list_reordering_flag_l0 = f0;
        s.l0 = std::move(l0);
        s.ref_pic_list_reordering_flag_l1 = f1;
        s.l1 = std::move(l1);
        s.adaptive_ref_pic_marking_mode_flag = adaptive;
        s.mmcos = std::move(mmcos);
        s.slice_qp_delta = 3;
        return s;
    };
    const Case cases[] = {
        {"P, the end marker stored (as a read leaves it)", 0, 0x01,
         [](slice_header_t* sh) {
             sh->rplr.ref_pic_list_reordering_flag_l0 = 1;
             sh->rplr.reordering_of_pic_nums_idc = 3;
             sh->rplr.abs_diff_pic_num_minus1 = 4;
         },
         wire(0, 1, {{3}}, 0, {}, 0, {})},
        {"P, idc 0 stored", 0, 0x01,
         [](slice_header_t* sh) {
             sh->rplr.ref_pic_list_reordering_flag_l0 = 1;
             sh->rplr.reordering_of_pic_nums_idc = 0;
             sh->rplr.abs_diff_pic_num_minus1 = 4;
             sh->rplr.long_term_pic_num = 8;
         },
         wire(0, 1, {{0, 4}, {3}}, 0, {}, 0, {})},
        {"P, idc 2 stored", 0, 0x01,
         [](slice_header_t* sh) {
             sh->rplr.ref_pic_list_reordering_flag_l0 = 1;
             sh->rplr.reordering_of_pic_nums_idc = 2;
             sh->rplr.abs_diff_pic_num_minus1 = 4;
             sh->rplr.long_term_pic_num = 8;
         },
         wire(0, 1, {{2, 0, 8}, {3}}, 0, {}, 0, {})},
        {"P, idc 5 stored", 0, 0x01,
         [](slice_header_t* sh) {
             sh->rplr.ref_pic_list_reordering_flag_l0 = 1;
             sh->rplr.reordering_of_pic_nums_idc = 5;
         },
         wire(0, 1, {{5}, {3}}, 0, {}, 0, {})},
        {"B, both flagged, the end marker stored", 1, 0x01,
         [](slice_header_t* sh) {
             sh->rplr.ref_pic_list_reordering_flag_l0 = 1;
             sh->rplr.ref_pic_list_reordering_flag_l1 = 1;
             sh->rplr.reordering_of_pic_nums_idc = 3;
             sh->rplr.abs_diff_pic_num_minus1 = 7;
             sh->rplr.long_term_pic_num = 5;
         },
         wire(1, 1, {{3}}, 1, {{3}}, 0, {})},
        {"B, both flagged, idc 1 stored", 1, 0x01,
         [](slice_header_t* sh) {
             sh->rplr.ref_pic_list_reordering_flag_l0 = 1;
             sh->rplr.ref_pic_list_reordering_flag_l1 = 1;
             sh->rplr.reordering_of_pic_nums_idc = 1;
             sh->rplr.abs_diff_pic_num_minus1 = 2;
         },
         wire(1, 1, {{1, 2}, {3}}, 1, {{1, 2}, {3}}, 0, {})},
        {"I, a flag the slice does not carry", 2, 0x01,
         [](slice_header_t* sh) {
             sh->rplr.ref_pic_list_reordering_flag_l0 = 1;
             sh->rplr.reordering_of_pic_nums_idc = 0;
         },
         wire(2, 0, {}, 0, {}, 0, {})},
        {"operation 0 stored", 0, 0x21,
         [](slice_header_t* sh) {
             sh->drpm.adaptive_ref_pic_marking_mode_flag = 1;
             sh->drpm.difference_of_pic_nums_minus1 = 6;
             sh->drpm.long_term_frame_idx = 2;
         },
         wire(0, 0, {}, 0, {}, 1, {{0}})},
        {"operation 3 stored", 0, 0x21,
         [](slice_header_t* sh) {
             sh->drpm.adaptive_ref_pic_marking_mode_flag = 1;
             sh->drpm.memory_management_control_operation = 3;
             sh->drpm.difference_of_pic_nums_minus1 = 2;
             sh->drpm.long_term_pic_num = 9;
             sh->drpm.long_term_frame_idx = 5;
             sh->drpm.max_long_term_frame_idx_plus1 = 9;
         },
         wire(0, 0, {}, 0, {}, 1, {{3, 2, 0, 5}, {0}})},
        {"operation 4 stored", 0, 0x21,
         [](slice_header_t* sh) {
             sh->drpm.adaptive_ref_pic_marking_mode_flag = 1;
             sh->drpm.memory_management_control_operation = 4;
             sh->drpm.max_long_term_frame_idx_plus1 = 3;
         },
         wire(0, 0, {}, 0, {}, 1, {{4, 0, 0, 0, 3}, {0}})},
        {"operation 5 stored", 0, 0x21,
         [](slice_header_t* sh) {
             sh->drpm.adaptive_ref_pic_marking_mode_flag = 1;
             sh->drpm.memory_management_control_operation = 5;
             sh->drpm.long_term_frame_idx = 5;
         },
         wire(0, 0, {}, 0, {}, 1, {{5}, {0}})},
        {"IDR: the two flags, no operations", 2, 0x25,
         [](slice_header_t* sh) {
             sh->drpm.adaptive_ref_pic_marking_mode_flag = 1;
             sh->drpm.memory_management_control_operation = 1;
             sh->drpm.long_term_reference_flag = 1;
         },
         [] {
             SliceSyntax s;
             s.slice_type = 2;
             s.long_term_reference_flag = 1;
             s.slice_qp_delta = 3;
             return s;
         }()},
        {"not a reference: no marking", 0, 0x01,
         [](slice_header_t* sh) {
             sh->drpm.adaptive_ref_pic_marking_mode_flag = 1;
             sh->drpm.memory_management_control_operation = 1;
         },
         wire(0, 0, {}, 0, {}, 0, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets;
        Stream h;
        load(h.get(), sets);
        *h->sh = slice_header_t{};
        h->sh->slice_type = static_cast<int>(c.slice_type);
        h->sh->slice_qp_delta = 3;
        c.fill(h->sh);
        Slice want = make_slice(sets, c.nal_header, c.wire);
        EXPECT_EQ(hex(write_back(h.get(), c.nal_header)), hex(want.unit));
    }
}

// Kept lists are written up to their end marker, and ended when they lack
// one.
TEST(SliceWrite, KeptListsAreEnded)
{
    Sets sets;
    Stream h;
    load(h.get(), sets);
    struct Case {
        const char* name;
        std::vector<rplr_cmd_t> cmds;
        std::vector<mmco_t> mmcos;
        std::vector<Cmd> wire_cmds;
        std::vector<Mmco> wire_mmcos;
    } cases[] = {
        {"no end markers", {{0, 4, 0}, {2, 0, 5}}, {{1, 3, 0, 0, 0}, {2, 0, 4, 0, 0}},
         {{0, 4}, {2, 0, 5}, {3}}, {{1, 3}, {2, 0, 4}, {0}}},
        {"end markers in the middle", {{0, 1, 0}, {3, 0, 0}, {0, 9, 0}}, {{1, 3, 0, 0, 0}, {0, 0, 0, 0, 0}, {6, 0, 0, 2, 0}},
         {{0, 1}, {3}}, {{1, 3}, {0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *h->sh = slice_header_t{};
        slice_header_t& sh = *h->sh;
        sh.slice_type = 5;
        sh.rplr.ref_pic_list_reordering_flag_l0 = 1;
        sh.rplr._num_cmds_l0 = static_cast<int>(c.cmds.size());
        for (size_t i = 0; i < c.cmds.size(); i++) sh.rplr._cmds_l0[i] = c.cmds[i];
        sh.drpm.adaptive_ref_pic_marking_mode_flag = 1;
        sh.drpm._num_mmcos = static_cast<int>(c.mmcos.size());
        for (size_t i = 0; i < c.mmcos.size(); i++) sh.drpm._mmcos[i] = c.mmcos[i];
        SliceSyntax s;
        s.slice_type = 5;
        s.ref_pic_list_reordering_flag_l0 = 1;
        s.l0 = c.wire_cmds;
        s.adaptive_ref_pic_marking_mode_flag = 1;
        s.mmcos = c.wire_mmcos;
        Slice want = make_slice(sets, 0x41, s);
        EXPECT_EQ(hex(write_back(h.get(), 0x41)), hex(want.unit));
    }
}

// ---------------------------------------------------------------------------
// Slice data kept by a caller

// A CAVLC set pair and a CABAC one; fields, so that field_pic_flag and
// bottom_field_flag let a test set the header's length bit by bit.
Sets data_sets(int cabac)
{
    Sets sets{fields_sps(), PpsSyntax{}};
    sets.pps.entropy_coding_mode_flag = cabac;
    return sets;
}

// A P slice header whose length is `residue` modulo 8, found by varying
// first_mb_in_slice (codes of 1, 3, 5, ... bits) and the field flags; its
// last element is slice_qp_delta.
SliceSyntax header_of_length(const Sets& sets, int residue, int64_t slice_qp_delta = -3)
{
    for (uint64_t first_mb : {0, 1, 3, 7, 15, 31, 63, 127}) {
        for (int field = 0; field <= 1; field++) {
            SliceSyntax s;
            s.first_mb_in_slice = first_mb;
            s.slice_type = 0;
            s.field_pic_flag = field;
            s.bottom_field_flag = field;
            s.frame_num = 5;
            s.pic_order_cnt_lsb = 33;
            s.num_ref_idx_active_override_flag = 1;
            s.num_ref_idx_l0_active_minus1 = 2;
            s.cabac_init_idc = 1;
            s.slice_qp_delta = slice_qp_delta;
            Bits b;
            SliceSyntax coded = s;
            put_slice_header(b, coded, sets, 0x01);
            if (static_cast<int>(b.size_bits() % 8) == residue) return s;
        }
    }
    ADD_FAILURE() << "no header of length " << residue << " mod 8";
    return SliceSyntax{};
}

// Slice data bits: macroblock layer stand-ins, with zero bytes that need
// emulation prevention.
void put_data(Bits& b, int nbits)
{
    static const uint8_t pattern[] = {0xB5, 0x00, 0x00, 0x01, 0x6C, 0xF0, 0x0D, 0x93};
    for (int i = 0; i < nbits; i++) b.u1((pattern[(i / 8) % 8] >> (7 - i % 8)) & 1);
}

// The RBSP bytes from the first byte boundary at or after bit `bits`.
std::vector<uint8_t> bytes_after(const std::vector<uint8_t>& rbsp, size_t bits)
{
    size_t from = (bits + 7) / 8;
    return std::vector<uint8_t>(rbsp.begin() + static_cast<long>(std::min(from, rbsp.size())), rbsp.end());
}

// With a record attached, reading keeps the bytes after the header and
// writing straight back gives the slice layer bit for bit: CABAC slices
// (alignment ones, data, trailing bits, cabac_zero_words) and CAVLC ones,
// whose data begins inside the header's last byte.
// 7.4.1: a unit whose RBSP ends in a zero byte (the last byte of a
// cabac_zero_word) ends in a final 03, without which a byte stream would
// take its last zeros for trailing_zero_8bits.
std::vector<uint8_t> with_final_03(std::vector<uint8_t> unit)
{
    if (unit.size() > 1 && unit.back() == 0x00) unit.push_back(0x03);
    return unit;
}

TEST(SliceData, KeptDataRoundTrips)
{
    struct Case {
        const char* name;
        int cabac;
        int residue;     // header length modulo 8
        int data_bits;   // CAVLC: slice data bits; CABAC: whole bytes of data
        int zero_words;  // CABAC: cabac_zero_words after the trailing bits
        bool trailing;   // false: the data ends with the header
    } cases[] = {
        {"CAVLC, header ends inside a byte", 0, 3, 29, 0, true},
        {"CAVLC, header ends inside a byte, data within that byte", 0, 3, 2, 0, true},
        {"CAVLC, header ends inside a byte, data ends with it", 0, 3, 4, 0, true},
        {"CAVLC, header ends inside a byte, no data", 0, 5, 0, 0, true},
        {"CAVLC, header ends on a byte boundary", 0, 0, 21, 0, true},
        {"CAVLC, header ends one bit before a boundary", 0, 7, 40, 0, true},
        {"CAVLC, header ends at the end of the data", 0, 0, 0, 0, false},
        {"CABAC, header ends inside a byte", 1, 3, 5, 0, true},
        {"CABAC, header ends inside a byte, cabac_zero_words", 1, 6, 4, 2, true},
        {"CABAC, header ends on a byte boundary", 1, 0, 6, 1, true},
        {"CABAC, header ends at the end of the data", 1, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets = data_sets(c.cabac);
        Stream h;
        load(h.get(), sets);
        KeptData kept(h.get());
        Slice slice = make_slice(sets, 0x01, header_of_length(sets, c.residue), Tail::None, [&c](Bits& b) {
            if (!c.trailing) return;
            if (!c.cabac) {
                put_data(b, c.data_bits);
                b.trailing();
                return;
            }
            while (b.size_bits() % 8) b.u1(1);  // cabac_alignment_one_bit
            put_data(b, 8 * c.data_bits);
            b.trailing();
            for (int i = 0; i < c.zero_words; i++) b.u(16, 0);  // cabac_zero_word
        });
        ASSERT_EQ(static_cast<int>(slice.header_bits % 8), c.residue);
        ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
        expect_record(*h->sh, record_of(slice.coded));
        std::vector<uint8_t> after = bytes_after(slice.rbsp, slice.header_bits);
        EXPECT_EQ(kept->rbsp_size, static_cast<int>(after.size()));
        EXPECT_EQ(hex(kept.bytes()), hex(after));
        if (after.empty()) {
            EXPECT_EQ(kept->rbsp_buf, nullptr);
        }
        std::vector<uint8_t> written = write_back(h.get(), 0x01);
        EXPECT_EQ(hex(written), hex(with_final_03(slice.unit)));
        // The final 03 is not part of the RBSP: the written unit reads back
        // to the same record and the same kept bytes.
        if (written != slice.unit) {
            ASSERT_EQ(read_unit(h.get(), written), static_cast<int>(written.size()) - 1);
            expect_record(*h->sh, record_of(slice.coded));
            EXPECT_EQ(hex(kept.bytes()), hex(after));
        }
    }
}

// In a byte stream the final 03 keeps the cabac_zero_words: the written
// unit, between two start codes, is found whole and reads back to the same
// kept bytes, zero words included.
TEST(SliceData, CabacZeroWordsSurviveAByteStream)
{
    Sets sets = data_sets(1);
    Stream h;
    load(h.get(), sets);
    KeptData kept(h.get());
    Slice slice = make_slice(sets, 0x01, header_of_length(sets, 5), Tail::None, [](Bits& b) {
        while (b.size_bits() % 8) b.u1(1);  // cabac_alignment_one_bit
        put_data(b, 24);
        b.trailing();
        b.u(16, 0).u(16, 0);  // two cabac_zero_words
    });
    ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
    std::vector<uint8_t> after = kept.bytes();
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(hex(std::vector<uint8_t>(after.end() - 4, after.end())), "00 00 00 00 ");
    std::vector<uint8_t> written = write_back(h.get(), 0x01);
    std::vector<uint8_t> stream = {0x00, 0x00, 0x00, 0x01};
    stream.insert(stream.end(), written.begin(), written.end());
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});
    int start = 0, end = 0;
    ASSERT_EQ(find_nal_unit(stream.data(), static_cast<int>(stream.size()), &start, &end),
              static_cast<int>(written.size()));
    std::vector<uint8_t> found(stream.begin() + start, stream.begin() + end);
    ASSERT_EQ(read_unit(h.get(), found), static_cast<int>(found.size()) - 1);
    EXPECT_EQ(hex(kept.bytes()), hex(after));
}

// Each slice read replaces the kept bytes; a header that ran past the end of
// its data keeps none (and the slice is refused).  The header ends with a
// one-bit code (see HeaderRunningOutOfDataIsRefused).
TEST(SliceData, HeaderPastTheEndKeepsNothing)
{
    Sets sets = data_sets(0);
    SliceSyntax s = header_of_length(sets, 4, 0);
    for (int cut_bits : {1, 4, 8, 9, 20}) {
        SCOPED_TRACE("header cut by " + std::to_string(cut_bits) + " bits");
        Stream h;
        load(h.get(), sets);
        KeptData kept(h.get());
        Slice good = make_slice(sets, 0x01, s, Tail::Trailing, [](Bits& b) { put_data(b, 50); });
        ASSERT_EQ(read_unit(h.get(), good.unit), static_cast<int>(good.unit.size()));
        ASSERT_GT(kept->rbsp_size, 0);

        // The header's first bits, in whole bytes: the unit ends cut_bits
        // bits or more before the header does.
        size_t bytes = (good.header_bits - static_cast<size_t>(cut_bits)) / 8;
        std::vector<uint8_t> rbsp(good.rbsp.begin(), good.rbsp.begin() + static_cast<long>(bytes));
        std::vector<uint8_t> cut = escape(0x01, rbsp);
        EXPECT_EQ(read_unit(h.get(), cut), -1);
        EXPECT_EQ(kept->rbsp_size, 0);
        EXPECT_EQ(kept->rbsp_buf, nullptr);
        EXPECT_EQ(kept->_lead_bits, 0);
    }
}

// An edited CAVLC header of another length: the kept data bits follow the
// new header directly, and the trailing bits are written afresh after them.
TEST(SliceData, EditedCavlcHeaderIsJoinedToItsData)
{
    struct Case {
        const char* name;
        int residue;
        int data_bits;
        int64_t new_qp_delta;  // from -3 (5 bits)
    } cases[] = {
        {"4 bits shorter", 3, 29, 0},
        {"2 bits shorter", 3, 29, 1},
        {"4 bits longer, crossing a byte", 6, 13, 12},
        {"8 bits longer: the same bit position", 2, 17, -40},
        {"data within the header's last byte, 4 bits longer", 3, 2, 12},
        {"data within the header's last byte, 4 bits shorter", 3, 3, 0},
        {"from a byte boundary", 0, 12, 0},
        {"to a byte boundary", 4, 12, 0},
        {"no data bits", 5, 0, 12},
        {"long data", 1, 300, 1},
    };
    Sets sets = data_sets(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        load(h.get(), sets);
        KeptData kept(h.get());
        SliceSyntax s = header_of_length(sets, c.residue);
        auto data = [&c](Bits& b) { put_data(b, c.data_bits); };
        Slice slice = make_slice(sets, 0x01, s, Tail::Trailing, data);
        ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
        h->sh->slice_qp_delta = static_cast<int>(c.new_qp_delta);
        s.slice_qp_delta = c.new_qp_delta;
        Slice want = make_slice(sets, 0x01, s, Tail::Trailing, data);
        ASSERT_NE(want.header_bits, slice.header_bits);
        EXPECT_EQ(hex(write_back(h.get(), 0x01)), hex(want.unit));
    }
}

// An edited CABAC header: alignment ones up to the boundary, then the kept
// bytes.
TEST(SliceData, EditedCabacHeaderIsAlignedBeforeItsData)
{
    Sets sets = data_sets(1);
    for (int64_t qp : {0, 1, 12, -40}) {
        SCOPED_TRACE("slice_qp_delta " + std::to_string(qp));
        Stream h;
        load(h.get(), sets);
        KeptData kept(h.get());
        auto data = [](Bits& b) {
            while (b.size_bits() % 8) b.u1(1);
            put_data(b, 48);
            b.trailing();
            b.u(16, 0);
        };
        SliceSyntax s = header_of_length(sets, 3);
        Slice slice = make_slice(sets, 0x01, s, Tail::None, data);
        ASSERT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
        h->sh->slice_qp_delta = static_cast<int>(qp);
        s.slice_qp_delta = qp;
        Slice want = make_slice(sets, 0x01, s, Tail::None, data);
        EXPECT_EQ(hex(write_back(h.get(), 0x01)), hex(with_final_03(want.unit)));
    }
}

// ---------------------------------------------------------------------------
// Skipping the slice data

// Without kept data a slice is accepted whenever its header lies within the
// data, whatever follows: a CABAC slice with an odd number of bytes after
// the header as well as an even one, with or without cabac_zero_words.
TEST(SliceSkip, CabacSlicesOfEveryRemainingLength)
{
    for (int residue : {0, 3}) {
        for (int bytes = 1; bytes <= 6; bytes++) {
            for (int zero_words = 0; zero_words <= 2; zero_words++) {
                SCOPED_TRACE("header length " + std::to_string(residue) + " mod 8, " + std::to_string(bytes) +
                             " bytes after it, " + std::to_string(zero_words) + " cabac_zero_words");
                Sets sets = data_sets(1);
                Stream h;
                load(h.get(), sets);
                Slice slice = make_slice(sets, 0x01, header_of_length(sets, residue), Tail::None, [&](Bits& b) {
                    while (b.size_bits() % 8) b.u1(1);
                    put_data(b, 8 * (bytes - 1));
                    b.u(8, 0x80);  // rbsp_stop_one_bit and alignment
                    for (int i = 0; i < zero_words; i++) b.u(16, 0);
                });
                EXPECT_EQ(read_unit(h.get(), slice.unit), static_cast<int>(slice.unit.size()));
                expect_record(*h->sh, record_of(slice.coded));
            }
        }
    }
}

// A header that ends exactly at the end of the data is accepted; one that
// runs out of data is refused, also when it read past the end by less than
// a byte, with or without kept data.
//
// The header ends with a one-bit code (slice_qp_delta 0).  An Exp-Golomb
// code whose leading zeros run into the end of the data ends its prefix
// there without reading on, so a cut inside the last code's leading zeros,
// at a byte boundary, reads as a header that ends with the data.
TEST(SliceSkip, HeaderRunningOutOfDataIsRefused)
{
    for (int cabac = 0; cabac <= 1; cabac++) {
        Sets sets = data_sets(cabac);
        for (int residue : {0, 1, 5}) {
            SliceSyntax s = header_of_length(sets, residue, 0);
            Slice whole = make_slice(sets, 0x01, s, Tail::None);
            for (size_t bytes = 0; bytes * 8 <= whole.header_bits; bytes++) {
                for (int keep = 0; keep <= 1; keep++) {
                    SCOPED_TRACE(std::string(cabac ? "CABAC" : "CAVLC") + ", header of " +
                                 std::to_string(whole.header_bits) + " bits, unit of " + std::to_string(bytes) +
                                 " bytes" + (keep ? ", kept data" : ""));
                    Stream h;
                    load(h.get(), sets);
                    std::unique_ptr<KeptData> kept;
                    if (keep) kept.reset(new KeptData(h.get()));
                    std::vector<uint8_t> rbsp(whole.rbsp.begin(), whole.rbsp.begin() + static_cast<long>(bytes));
                    std::vector<uint8_t> unit = escape(0x01, rbsp);
                    bool fits = bytes * 8 >= whole.header_bits;
                    EXPECT_EQ(read_unit(h.get(), unit), fits ? static_cast<int>(unit.size()) : -1);
                }
            }
        }
    }
}

// However little of a large slice is read, every byte of the unit is
// checked for the patterns 7.4.1 rules out inside a NAL unit: 00 00 00,
// 00 00 01 and 00 00 02, and an emulation_prevention_three_byte followed by
// a byte above 03.  The first is reported, at its first zero byte, wherever
// it lies (across the first 32 KiB of the unit too), with or without kept
// data; a unit with none is accepted whole.
TEST(SliceSkip, ForbiddenPatternsAnywhereInALargeSlice)
{
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* name;
        size_t size;                                  // bytes of the unit
        std::vector<std::pair<size_t, Bytes>> bytes;  // at offsets into the unit
        long long bad;                                // the first zero byte reported, -1 for none
    } cases[] = {
        {"00 00 01 ending before 32 KiB", 40000, {{32765, {0, 0, 1}}}, 32765},
        {"00 00 03 then 04 across 32 KiB", 40000, {{32765, {0, 0, 3, 4}}}, 32765},
        {"00 00 03 then 01 across 32 KiB", 40000, {{32765, {0, 0, 3, 1}}}, -1},
        {"00 00 00 across 32 KiB", 40000, {{32766, {0, 0, 0}}}, 32766},
        {"00 00 02 across 32 KiB", 40000, {{32767, {0, 0, 2}}}, 32767},
        {"00 00 03 then 04 ending the unit", 32769, {{32765, {0, 0, 3, 4}}}, 32765},
        {"00 00 01 after 32 KiB", 40000, {{39000, {0, 0, 1}}}, 39000},
        {"00 00 03 then FF early", 40000, {{200, {0, 0, 3, 0xFF}}}, 200},
        {"the first of two", 40000, {{200, {0, 0, 2}}, {39000, {0, 0, 1}}}, 200},
        {"escaped zeros on both sides of 32 KiB", 40000,
         {{200, {0, 0, 3, 0}}, {32764, {0, 0, 3, 0, 0, 3, 2}}, {39000, {0, 0, 3, 3}}}, -1},
    };
    struct Malformed {
        std::vector<long long> bits;
        static void on(void* ctx, const h264_diagnostic_t* d)
        {
            if (d->kind == H264_DIAG_MALFORMED) static_cast<Malformed*>(ctx)->bits.push_back(d->bit_position);
        }
    };
    Sets sets = data_sets(0);
    Slice slice = make_slice(sets, 0x01, header_of_length(sets, 0), Tail::None);
    ASSERT_LT(slice.unit.size(), 200u);
    for (const Case& c : cases) {
        Bytes unit = slice.unit;
        unit.resize(c.size, 0xAA);
        for (const auto& at : c.bytes)
            std::copy(at.second.begin(), at.second.end(), unit.begin() + static_cast<long>(at.first));
        ASSERT_EQ(unit.size(), c.size) << c.name;
        for (int keep = 0; keep <= 1; keep++) {
            SCOPED_TRACE(std::string(c.name) + (keep ? ", kept data" : ""));
            Stream h;
            load(h.get(), sets);
            std::unique_ptr<KeptData> kept;
            if (keep) kept.reset(new KeptData(h.get()));
            Malformed m;
            h->diagnostic = Malformed::on;
            h->diagnostic_ctx = &m;
            EXPECT_EQ(read_unit(h.get(), unit), c.bad < 0 ? static_cast<int>(c.size) : -1);
            EXPECT_EQ(m.bits, c.bad < 0 ? std::vector<long long>{} : std::vector<long long>{8 * c.bad});
        }
    }
}

// ---------------------------------------------------------------------------
// 4:4:4 coded as separate colour planes

// With separate_colour_plane_flag (residual_colour_transform_flag of the SPS
// record), colour_plane_id, u(2), follows pic_parameter_set_id, and the
// weight table carries no chroma (ChromaArrayType 0).
TEST(SliceRead, SeparateColourPlanes)
{
    for (int separate = 0; separate <= 1; separate++) {
        SCOPED_TRACE(separate ? "separate colour planes" : "4:4:4 in one plane");
        Sets sets;
        sets.sps = sps_with_chroma(3, 244);
        sets.sps.residual_colour_transform_flag = separate;
        sets.sps.log2_max_frame_num_minus4 = 3;
        sets.pps.weighted_pred_flag = 1;
        Stream h;
        load(h.get(), sets);
        SliceSyntax s;
        s.slice_type = 5;
        s.colour_plane_id = 2;
        s.frame_num = 0x55;
        s.luma_log2_weight_denom = 2;
        s.chroma_log2_weight_denom = 1;
        s.w0 = {both(4, -4, 3, 2, 1, 0)};
        s.slice_qp_delta = 7;
        Slice slice = make_slice(sets, 0x01, s);
        expect_read_and_write_back(h.get(), slice);
        const slice_header_t& sh = *h->sh;
        EXPECT_EQ(sh.colour_plane_id, separate ? 2 : 0);
        EXPECT_EQ(sh.frame_num, 0x55);
        EXPECT_EQ(sh.pwt.luma_weight_l0[0], 4);
        EXPECT_EQ(sh.pwt.chroma_log2_weight_denom, separate ? 0 : 1);
        EXPECT_EQ(sh.pwt.chroma_weight_l0_flag[0], separate ? 0 : 1);
        EXPECT_EQ(sh.slice_qp_delta, 7);

        // Not in the dump.
        DumpCapture dump;
        debug_slice_header(h->sh);
        EXPECT_EQ(dump.text().find("colour_plane"), std::string::npos);

        // A later slice of a 4:2:0 sequence carries no colour_plane_id.
        Sets other;
        other.sps.seq_parameter_set_id = 1;
        other.pps.pic_parameter_set_id = 1;
        other.pps.seq_parameter_set_id = 1;
        load(h.get(), other);
        SliceSyntax next;
        next.slice_type = 7;
        next.pic_parameter_set_id = 1;
        expect_read_and_write_back(h.get(), make_slice(other, 0x01, next));
        EXPECT_EQ(h->sh->colour_plane_id, 0);
    }
}

// ---------------------------------------------------------------------------
// Slice kinds and the dump

TEST(SliceKind, IsSliceType)
{
    struct Case {
        int slice_type, cmp_type, want;
    } cases[] = {
        {0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1},
        {5, 0, 1}, {6, 1, 1}, {7, 2, 1}, {8, 3, 1}, {9, 4, 1},
        {7, 7, 1}, {2, 7, 1}, {0, 1, 0}, {7, 1, 0}, {9, 3, 0},
        // 5 is taken off once: 10 is 5, which no kind is
        {10, 0, 0}, {10, 5, 0}, {10, 10, 1}, {11, 1, 0}, {14, 4, 0}, {14, 9, 0}, {15, 0, 0},
        {-1, 4, 0}, {-1, -1, 1}, {INT_MIN, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_slice_type(c.slice_type, c.cmp_type), c.want) << c.slice_type << " vs " << c.cmp_type;
}

// The 33 lines of the slice header dump with their format strings; each
// element line names its field.
struct DumpLine {
    const char* format;
    int (*field)(const slice_header_t&);  // null: fixed text
};
const DumpLine kSliceHeaderDump[] = {
    {"======= Slice Header =======\n", nullptr},
    {" first_mb_in_slice : %d \n", [](const slice_header_t& s) { return s.first_mb_in_slice; }},
    {" slice_type : %d ( %s ) \n", [](const slice_header_t& s) { return s.slice_type; }},
    {" pic_parameter_set_id : %d \n", [](const slice_header_t& s) { return s.pic_parameter_set_id; }},
    {" frame_num : %d \n", [](const slice_header_t& s) { return s.frame_num; }},
    {" field_pic_flag : %d \n", [](const slice_header_t& s) { return s.field_pic_flag; }},
    {" bottom_field_flag : %d \n", [](const slice_header_t& s) { return s.bottom_field_flag; }},
    {" idr_pic_id : %d \n", [](const slice_header_t& s) { return s.idr_pic_id; }},
    {" pic_order_cnt_lsb : %d \n", [](const slice_header_t& s) { return s.pic_order_cnt_lsb; }},
    {" delta_pic_order_cnt_bottom : %d \n", [](const slice_header_t& s) { return s.delta_pic_order_cnt_bottom; }},
    {" redundant_pic_cnt : %d \n", [](const slice_header_t& s) { return s.redundant_pic_cnt; }},
    {" direct_spatial_mv_pred_flag : %d \n", [](const slice_header_t& s) { return s.direct_spatial_mv_pred_flag; }},
    {" num_ref_idx_active_override_flag : %d \n",
     [](const slice_header_t& s) { return s.num_ref_idx_active_override_flag; }},
    {" num_ref_idx_l0_active_minus1 : %d \n", [](const slice_header_t& s) { return s.num_ref_idx_l0_active_minus1; }},
    {" num_ref_idx_l1_active_minus1 : %d \n", [](const slice_header_t& s) { return s.num_ref_idx_l1_active_minus1; }},
    {" cabac_init_idc : %d \n", [](const slice_header_t& s) { return s.cabac_init_idc; }},
    {" slice_qp_delta : %d \n", [](const slice_header_t& s) { return s.slice_qp_delta; }},
    {" sp_for_switch_flag : %d \n", [](const slice_header_t& s) { return s.sp_for_switch_flag; }},
    {" slice_qs_delta : %d \n", [](const slice_header_t& s) { return s.slice_qs_delta; }},
    {" disable_deblocking_filter_idc : %d \n",
     [](const slice_header_t& s) { return s.disable_deblocking_filter_idc; }},
    {" slice_alpha_c0_offset_div2 : %d \n", [](const slice_header_t& s) { return s.slice_alpha_c0_offset_div2; }},
    {" slice_beta_offset_div2 : %d \n", [](const slice_header_t& s) { return s.slice_beta_offset_div2; }},
    {" slice_group_change_cycle : %d \n", [](const slice_header_t& s) { return s.slice_group_change_cycle; }},
    {"=== Prediction Weight Table ===\n", nullptr},
    {" luma_log2_weight_denom : %d \n", [](const slice_header_t& s) { return s.pwt.luma_log2_weight_denom; }},
    {" chroma_log2_weight_denom : %d \n", [](const slice_header_t& s) { return s.pwt.chroma_log2_weight_denom; }},
    {"=== Ref Pic List Reordering ===\n", nullptr},
    {" ref_pic_list_reordering_flag_l0 : %d \n",
     [](const slice_header_t& s) { return s.rplr.ref_pic_list_reordering_flag_l0; }},
    {" ref_pic_list_reordering_flag_l1 : %d \n",
     [](const slice_header_t& s) { return s.rplr.ref_pic_list_reordering_flag_l1; }},
    {"=== Decoded Ref Pic Marking ===\n", nullptr},
    {" no_output_of_prior_pics_flag : %d \n",
     [](const slice_header_t& s) { return s.drpm.no_output_of_prior_pics_flag; }},
    {" long_term_reference_flag : %d \n", [](const slice_header_t& s) { return s.drpm.long_term_reference_flag; }},
    {" adaptive_ref_pic_marking_mode_flag : %d \n",
     [](const slice_header_t& s) { return s.drpm.adaptive_ref_pic_marking_mode_flag; }},
};
static_assert(sizeof kSliceHeaderDump / sizeof kSliceHeaderDump[0] == 33, "the dump has 33 lines");

const char* slice_type_name(int t)
{
    static const char* const names[] = {"P slice",      "B slice",      "I slice",      "SP slice",
                                        "SI slice",     "P slice only", "B slice only", "I slice only",
                                        "SP slice only", "SI slice only"};
    return t >= 0 && t <= 9 ? names[t] : "Unknown";
}

std::string expected_dump(const slice_header_t& sh)
{
    std::string out;
    char line[256];
    for (const DumpLine& l : kSliceHeaderDump) {
        if (l.field == nullptr) {
            out += l.format;
            continue;
        }
        if (strstr(l.format, "%s") != nullptr)
            snprintf(line, sizeof line, l.format, l.field(sh), slice_type_name(sh.slice_type));
        else
            snprintf(line, sizeof line, l.format, l.field(sh));
        out += line;
    }
    return out;
}

// Every field at a value of its own, the unprinted ones too.
slice_header_t numbered_record(int slice_type)
{
    slice_header_t sh{};
    int* const fields[] = {&sh.first_mb_in_slice,
                           &sh.pic_parameter_set_id,
                           &sh.frame_num,
                           &sh.field_pic_flag,
                           &sh.bottom_field_flag,
                           &sh.idr_pic_id,
                           &sh.pic_order_cnt_lsb,
                           &sh.delta_pic_order_cnt_bottom,
                           &sh.delta_pic_order_cnt[0],
                           &sh.delta_pic_order_cnt[1],
                           &sh.redundant_pic_cnt,
                           &sh.direct_spatial_mv_pred_flag,
                           &sh.num_ref_idx_active_override_flag,
                           &sh.num_ref_idx_l0_active_minus1,
                           &sh.num_ref_idx_l1_active_minus1,
                           &sh.cabac_init_idc,
                           &sh.slice_qp_delta,
                           &sh.sp_for_switch_flag,
                           &sh.slice_qs_delta,
                           &sh.disable_deblocking_filter_idc,
                           &sh.slice_alpha_c0_offset_div2,
                           &sh.slice_beta_offset_div2,
                           &sh.slice_group_change_cycle,
                           &sh.pwt.luma_log2_weight_denom,
                           &sh.pwt.chroma_log2_weight_denom,
                           &sh.pwt.luma_weight_l0[0],
                           &sh.rplr.ref_pic_list_reordering_flag_l0,
                           &sh.rplr.ref_pic_list_reordering_flag_l1,
                           &sh.rplr.reordering_of_pic_nums_idc,
                           &sh.rplr._cmds_l0[0].abs_diff_pic_num_minus1,
                           &sh.drpm.no_output_of_prior_pics_flag,
                           &sh.drpm.long_term_reference_flag,
                           &sh.drpm.adaptive_ref_pic_marking_mode_flag,
                           &sh.drpm.memory_management_control_operation,
                           &sh.drpm.long_term_frame_idx,
                           &sh.colour_plane_id};
    int v = -300;
    for (int* f : fields) *f = (v += 37);
    sh.slice_type = slice_type;
    sh.slice_qp_delta = INT_MIN;
    sh.pwt.chroma_log2_weight_denom = INT_MAX;
    return sh;
}

TEST(SliceDump, ThirtyThreeLines)
{
    for (int t : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, INT_MAX, INT_MIN}) {
        SCOPED_TRACE("slice_type " + std::to_string(t));
        slice_header_t sh = numbered_record(t);
        DumpCapture dump;
        debug_slice_header(&sh);
        EXPECT_EQ(dump.text(), expected_dump(sh));
    }
    slice_header_t zero{};
    DumpCapture dump;
    debug_slice_header(&zero);
    EXPECT_EQ(dump.text(), expected_dump(zero));
    EXPECT_NE(dump.text().find(" slice_type : 0 ( P slice ) \n"), std::string::npos);
}

// An IDR I slice read and dumped through debug_nal: the NAL header lines,
// then the 33 lines, the P and B lines with 0.
TEST(SliceDump, ThroughDebugNal)
{
    Stream h;
    load(h.get(), Sets{});
    ASSERT_EQ(read_unit(h.get(), kIdrSlice), 4);
    DumpCapture dump;
    debug_nal(h.get(), h->nal);
    EXPECT_EQ(dump.text(),
              "==================== NAL ====================\n"
              " forbidden_zero_bit : 0 \n"
              " nal_ref_idc : 3 \n"
              " nal_unit_type : 5 ( Coded slice of an IDR picture ) \n" +
                  expected_dump(*h->sh));
    EXPECT_NE(dump.text().find(" slice_type : 7 ( I slice only ) \n"), std::string::npos);
    EXPECT_NE(dump.text().find(" slice_qp_delta : -5 \n"), std::string::npos);
}

// Type 19, a slice of an auxiliary coded picture, is read as a slice but
// not dumped as one.
TEST(SliceDump, AuxiliarySliceReadNotDumped)
{
    Sets sets;
    Stream h;
    load(h.get(), sets);
    SliceSyntax s;
    s.slice_type = 2;
    s.frame_num = 3;
    s.slice_qp_delta = -8;
    Slice slice = make_slice(sets, 0x13, s);
    expect_read_and_write_back(h.get(), slice);
    EXPECT_EQ(h->sh->slice_qp_delta, -8);
    DumpCapture dump;
    debug_nal(h.get(), h->nal);
    EXPECT_EQ(dump.text(),
              "==================== NAL ====================\n"
              " forbidden_zero_bit : 0 \n"
              " nal_ref_idc : 0 \n"
              " nal_unit_type : 19 ( Coded slice of an auxiliary coded picture without partitioning ) \n");
}

}  // namespace
