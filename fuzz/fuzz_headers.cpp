// Structure-aware libFuzzer target for the parameter sets and the slice
// header: the input is not a bitstream but the choices of a generator that
// fills sps_t, pps_t and slice_header_t records (reordering commands,
// prediction weights and marking operations included) the way a stream can
// set them, following the syntax of 7.3.2.1.1, E.1, 7.3.2.2 and 7.3.3.
// The records are written with write_nal_unit into one Annex B stream (one
// or two SPS, one or two PPS, one to four slices), which is then split at its
// start codes and read back on a stream state of its own.
//
// Traps (reported by libFuzzer as crashes) mark broken guarantees:
// - a record the generator made cannot be written (the one refusal it
//   expects: a slice_group_change_cycle wider than 32 bits);
// - the stream does not split into the units written, a unit does not read
//   back whole, or reading it reports a diagnostic;
// - a record read back differs from the one written, byte for byte, except
//   for what reading adds by design: the scalar reordering and marking
//   fields hold the last entry read, a record written from its scalar entry
//   alone reads back as a kept list, an SPS written with one HRD record
//   for both HRD flags reads back with the NAL set kept apart, and NAL HRD
//   schedules beyond the VCL set's count stay in the one HRD record;
// - slice data kept by a caller does not read back: CABAC data byte for
//   byte after the alignment ones, CAVLC data as the same bits up to its
//   rbsp_stop_one_bit (the bytes themselves when the header ends where the
//   data's lead bits say).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <nalscope/h264_stream.h>

namespace {

// The generator's choices, taken from the input bit by bit; zeros once it
// runs out, so that every input makes a complete stream.
class choices {
public:
    choices(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}

    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            uint32_t bit = 0;
            if (pos_ < bits_) bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
            pos_++;
            v = (v << 1) | bit;
        }
        return v;
    }
    int flag() { return static_cast<int>(u(1)); }
    // 0 to n - 1, for n of 1 or more.
    int below(uint32_t n)
    {
        int bits = 0;
        while (bits < 32 && (uint64_t{1} << bits) < n) bits++;
        return static_cast<int>(u(bits) % n);
    }
    int range(int lo, int hi) { return lo + below(static_cast<uint32_t>(hi - lo + 1)); }
    // A ue(v) value as a record holds it: mostly small, at times any code of
    // the 32-bit range (0 to 2^32 - 2, the largest read back as negative).
    int ue()
    {
        switch (u(2)) {
        case 0: return static_cast<int>(u(2));
        case 1: return static_cast<int>(u(6));
        case 2: return static_cast<int>(u(16));
        default: {
            uint32_t v = u(32);
            return static_cast<int>(v == 0xFFFFFFFFu ? v - 1 : v);
        }
        }
    }
    // An se(v) value whose code k is below 2^31: -(2^30 - 1) to 2^30.  The
    // cursor takes a ue(v) code as a signed 32-bit number before mapping it
    // (k odd: (k + 1) / 2, even: -(k / 2)), so larger codes do not read back
    // as the value written.
    int se()
    {
        switch (u(2)) {
        case 0: return static_cast<int>(u(2)) - 2;
        case 1: return static_cast<int>(u(8)) - 128;
        case 2: return static_cast<int>(u(17)) - 65536;
        default: {
            int v = static_cast<int>(u(31)) - (1 << 30);
            return v == -(1 << 30) ? v + 1 : v;
        }
        }
    }
    // A count of list entries, mostly short.
    int count(int max) { return flag() ? below(static_cast<uint32_t>(max < 4 ? max + 1 : 4)) : range(0, max); }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
};

// Ceil(Log2(x)) of a positive integer: the bits that tell x values apart.
int ceil_log2(uint64_t x)
{
    int bits = 0;
    while (bits < 64 && (uint64_t{1} << bits) < x) bits++;
    return bits;
}

// ---------------------------------------------------------------------------
// Sequence parameter set (7.3.2.1.1, E.1.1, E.1.2)

// 7.3.2.1.1: the profiles whose SPS carries chroma_format_idc and what
// follows it; 144 is the High 4:4:4 profile of the 2005 edition.
bool has_chroma_group(int profile_idc)
{
    static const int kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
    for (int p : kProfiles)
        if (p == profile_idc) return true;
    return false;
}

// One scaling list as a read leaves it (7.3.2.1.1.1): entries of 1 to 255;
// an early end of the delta_scale chain repeats the last entry; a chain that
// ends at once selects the default matrix and holds 8 throughout.
void make_scaling_list(choices& c, int* list, int size, int* use_default)
{
    int mode = c.u(2);
    if (mode == 0) {
        *use_default = 1;
        for (int j = 0; j < size; j++) list[j] = 8;
        return;
    }
    int repeat_from = mode == 1 ? c.range(1, size) : size;
    for (int j = 0; j < size; j++) list[j] = j < repeat_from ? c.range(1, 255) : list[j - 1];
}

template <class ParameterSet>
void make_scaling_lists(choices& c, ParameterSet& ps, int* present_flag, int count)
{
    for (int i = 0; i < count; i++) {
        present_flag[i] = c.flag();
        if (!present_flag[i]) continue;
        if (i < 6)
            make_scaling_list(c, ps.ScalingList4x4[i], 16, &ps.UseDefaultScalingMatrix4x4Flag[i]);
        else
            make_scaling_list(c, ps.ScalingList8x8[i - 6], 64, &ps.UseDefaultScalingMatrix8x8Flag[i - 6]);
    }
}

void make_hrd(choices& c, hrd_t& hrd)
{
    hrd.cpb_cnt_minus1 = c.count(H264_MAX_CPB - 1);
    hrd.bit_rate_scale = static_cast<int>(c.u(4));
    hrd.cpb_size_scale = static_cast<int>(c.u(4));
    for (int i = 0; i <= hrd.cpb_cnt_minus1; i++) {
        hrd.bit_rate_value_minus1[i] = c.ue();
        hrd.cpb_size_value_minus1[i] = c.ue();
        hrd.cbr_flag[i] = c.flag();
    }
    hrd.initial_cpb_removal_delay_length_minus1 = static_cast<int>(c.u(5));
    hrd.cpb_removal_delay_length_minus1 = static_cast<int>(c.u(5));
    hrd.dpb_output_delay_length_minus1 = static_cast<int>(c.u(5));
    hrd.time_offset_length = static_cast<int>(c.u(5));
}

// The VUI of the record to write, and what reading it back gives: with both
// HRD flags set, a reader keeps the NAL set apart from the VCL one; a
// record may hold one set for both (_nal_hrd_kept 0), which reads back as
// two equal sets.
void make_vui(choices& c, sps_t& w, sps_t& e)
{
    vui_t& v = w.vui;
    v.aspect_ratio_info_present_flag = c.flag();
    if (v.aspect_ratio_info_present_flag) {
        v.aspect_ratio_idc = c.flag() ? 255 : static_cast<int>(c.u(8));
        if (v.aspect_ratio_idc == 255) {
            v.sar_width = static_cast<int>(c.u(16));
            v.sar_height = static_cast<int>(c.u(16));
        }
    }
    v.overscan_info_present_flag = c.flag();
    if (v.overscan_info_present_flag) v.overscan_appropriate_flag = c.flag();
    v.video_signal_type_present_flag = c.flag();
    if (v.video_signal_type_present_flag) {
        v.video_format = static_cast<int>(c.u(3));
        v.video_full_range_flag = c.flag();
        v.colour_description_present_flag = c.flag();
        if (v.colour_description_present_flag) {
            v.colour_primaries = static_cast<int>(c.u(8));
            v.transfer_characteristics = static_cast<int>(c.u(8));
            v.matrix_coefficients = static_cast<int>(c.u(8));
        }
    }
    v.chroma_loc_info_present_flag = c.flag();
    if (v.chroma_loc_info_present_flag) {
        v.chroma_sample_loc_type_top_field = c.ue();
        v.chroma_sample_loc_type_bottom_field = c.ue();
    }
    v.timing_info_present_flag = c.flag();
    if (v.timing_info_present_flag) {
        v.num_units_in_tick = static_cast<int>(c.u(32));
        v.time_scale = static_cast<int>(c.u(32));
        v.fixed_frame_rate_flag = c.flag();
    }
    v.nal_hrd_parameters_present_flag = c.flag();
    v.vcl_hrd_parameters_present_flag = c.flag();
    bool one_set_for_both = false;
    if (v.nal_hrd_parameters_present_flag && v.vcl_hrd_parameters_present_flag) {
        one_set_for_both = c.u(2) == 0;
        if (!one_set_for_both) {
            make_hrd(c, w._nal_hrd);
            w._nal_hrd_kept = 1;
        }
    }
    if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag) {
        make_hrd(c, w.hrd);
        v.low_delay_hrd_flag = c.flag();
    }
    v.pic_struct_present_flag = c.flag();
    v.bitstream_restriction_flag = c.flag();
    if (v.bitstream_restriction_flag) {
        v.motion_vectors_over_pic_boundaries_flag = c.flag();
        v.max_bytes_per_pic_denom = c.ue();
        v.max_bits_per_mb_denom = c.ue();
        v.log2_max_mv_length_horizontal = c.ue();
        v.log2_max_mv_length_vertical = c.ue();
        v.num_reorder_frames = c.ue();
        v.max_dec_frame_buffering = c.ue();
    }
    e = w;
    if (one_set_for_both) {
        e._nal_hrd = w.hrd;
        e._nal_hrd_kept = 1;
    } else if (w._nal_hrd_kept) {
        // The VCL set is read over the NAL one without clearing it: NAL
        // schedules beyond the VCL count stay in the arrays.
        for (int i = w.hrd.cpb_cnt_minus1 + 1; i <= w._nal_hrd.cpb_cnt_minus1; i++) {
            e.hrd.bit_rate_value_minus1[i] = w._nal_hrd.bit_rate_value_minus1[i];
            e.hrd.cpb_size_value_minus1[i] = w._nal_hrd.cpb_size_value_minus1[i];
            e.hrd.cbr_flag[i] = w._nal_hrd.cbr_flag[i];
        }
    }
}

// `w` is the record to write, `e` what reading it back must give.
void make_sps(choices& c, sps_t& w, sps_t& e)
{
    w = sps_t{};
    static const int kProfiles[] = {66, 77, 88, 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
    w.profile_idc = c.flag() ? kProfiles[c.below(sizeof kProfiles / sizeof kProfiles[0])] : static_cast<int>(c.u(8));
    w.constraint_set0_flag = c.flag();
    w.constraint_set1_flag = c.flag();
    w.constraint_set2_flag = c.flag();
    w.constraint_set3_flag = c.flag();
    w.constraint_set4_flag = c.flag();
    w.constraint_set5_flag = c.flag();
    w.level_idc = static_cast<int>(c.u(8));
    w.seq_parameter_set_id = c.flag() ? 0 : c.below(H264_MAX_SPS);
    // 7.4.2.1.1: inferred 1 when not present
    w.chroma_format_idc = 1;
    if (has_chroma_group(w.profile_idc)) {
        w.chroma_format_idc = static_cast<int>(c.u(2));
        if (w.chroma_format_idc == 3) w.residual_colour_transform_flag = c.flag();
        w.bit_depth_luma_minus8 = c.ue();
        w.bit_depth_chroma_minus8 = c.ue();
        w.qpprime_y_zero_transform_bypass_flag = c.flag();
        w.seq_scaling_matrix_present_flag = c.flag();
        if (w.seq_scaling_matrix_present_flag)
            make_scaling_lists(c, w, w.seq_scaling_list_present_flag, w.chroma_format_idc != 3 ? 8 : 12);
    }
    w.log2_max_frame_num_minus4 = c.range(0, 12);
    w.pic_order_cnt_type = c.u(2) != 3 ? c.range(0, 2) : c.ue();
    if (w.pic_order_cnt_type == 0) {
        w.log2_max_pic_order_cnt_lsb_minus4 = c.range(0, 12);
    } else if (w.pic_order_cnt_type == 1) {
        w.delta_pic_order_always_zero_flag = c.flag();
        w.offset_for_non_ref_pic = c.se();
        w.offset_for_top_to_bottom_field = c.se();
        w.num_ref_frames_in_pic_order_cnt_cycle = c.count(H264_MAX_POC_CYCLE);
        for (int i = 0; i < w.num_ref_frames_in_pic_order_cnt_cycle; i++) w.offset_for_ref_frame[i] = c.se();
    }
    w.num_ref_frames = c.ue();
    w.gaps_in_frame_num_value_allowed_flag = c.flag();
    w.pic_width_in_mbs_minus1 = c.ue();
    w.pic_height_in_map_units_minus1 = c.ue();
    w.frame_mbs_only_flag = c.flag();
    if (!w.frame_mbs_only_flag) w.mb_adaptive_frame_field_flag = c.flag();
    w.direct_8x8_inference_flag = c.flag();
    w.frame_cropping_flag = c.flag();
    if (w.frame_cropping_flag) {
        w.frame_crop_left_offset = c.ue();
        w.frame_crop_right_offset = c.ue();
        w.frame_crop_top_offset = c.ue();
        w.frame_crop_bottom_offset = c.ue();
    }
    w.vui_parameters_present_flag = c.flag();
    if (w.vui_parameters_present_flag)
        make_vui(c, w, e);
    else
        e = w;
}

// ---------------------------------------------------------------------------
// Picture parameter set (7.3.2.2)

void make_pps(choices& c, pps_t& p, const std::vector<int>& sps_ids, const sps_t* const* sps_table)
{
    p = pps_t{};
    p.pic_parameter_set_id = c.flag() ? 0 : c.below(H264_MAX_PPS);
    p.seq_parameter_set_id = sps_ids[c.below(static_cast<uint32_t>(sps_ids.size()))];
    p.entropy_coding_mode_flag = c.flag();
    p.pic_order_present_flag = c.flag();
    p.num_slice_groups_minus1 = c.flag() ? 0 : c.below(H264_MAX_SLICE_GROUPS);
    if (p.num_slice_groups_minus1 > 0) {
        p.slice_group_map_type = c.u(3) != 7 ? c.range(0, 6) : c.ue();
        if (p.slice_group_map_type == 0) {
            for (int i = 0; i <= p.num_slice_groups_minus1; i++) p.run_length_minus1[i] = c.ue();
        } else if (p.slice_group_map_type == 2) {
            for (int i = 0; i < p.num_slice_groups_minus1; i++) {
                p.top_left[i] = c.ue();
                p.bottom_right[i] = c.ue();
            }
        } else if (p.slice_group_map_type >= 3 && p.slice_group_map_type <= 5) {
            p.slice_group_change_direction_flag = c.flag();
            p.slice_group_change_rate_minus1 = c.ue();
        } else if (p.slice_group_map_type == 6) {
            p.pic_size_in_map_units_minus1 = c.count(H264_MAX_MAP_UNITS - 1);
            // 7.4.2.2: Ceil(Log2(num_slice_groups_minus1 + 1)) bits each
            int bits = ceil_log2(static_cast<uint64_t>(p.num_slice_groups_minus1) + 1);
            for (int i = 0; i <= p.pic_size_in_map_units_minus1; i++) p.slice_group_id[i] = static_cast<int>(c.u(bits));
        }
    }
    p.num_ref_idx_l0_active_minus1 = c.u(3) != 0 ? c.below(32) : c.ue();
    p.num_ref_idx_l1_active_minus1 = c.u(3) != 0 ? c.below(32) : c.ue();
    p.weighted_pred_flag = c.flag();
    p.weighted_bipred_idc = static_cast<int>(c.u(2));
    p.pic_init_qp_minus26 = c.se();
    p.pic_init_qs_minus26 = c.se();
    p.chroma_qp_index_offset = c.se();
    p.deblocking_filter_control_present_flag = c.flag();
    p.constrained_intra_pred_flag = c.flag();
    p.redundant_pic_cnt_present_flag = c.flag();
    p._more_rbsp_data_present = c.flag();
    if (p._more_rbsp_data_present) {
        p.transform_8x8_mode_flag = c.flag();
        p.pic_scaling_matrix_present_flag = c.flag();
        if (p.pic_scaling_matrix_present_flag) {
            // 6 lists, and with the 8x8 transform 2 more, or 6 more for 4:4:4
            int chroma_format_idc = sps_table[p.seq_parameter_set_id]->chroma_format_idc;
            int lists = 6 + (chroma_format_idc != 3 ? 2 : 6) * p.transform_8x8_mode_flag;
            make_scaling_lists(c, p, p.pic_scaling_list_present_flag, lists);
        }
        p.second_chroma_qp_index_offset = c.se();
    }
}

// ---------------------------------------------------------------------------
// Slice header (7.3.3)

struct kind {
    bool P, B, I, SP, SI;
    explicit kind(int slice_type)
        : P(slice_type % 5 == 0), B(slice_type % 5 == 1), I(slice_type % 5 == 2), SP(slice_type % 5 == 3),
          SI(slice_type % 5 == 4)
    {
    }
};

// One reordering list (7.3.3.1), ended by reordering_of_pic_nums_idc 3,
// at most 66 entries with it.
int make_reordering_list(choices& c, rplr_cmd_t* cmds)
{
    int n = c.count(H264_MAX_REORDER_CMDS - 1);
    for (int i = 0; i < n; i++) {
        rplr_cmd_t& cmd = cmds[i];
        int idc = c.u(3) != 0 ? c.range(0, 2) : c.ue();
        if (idc == 3) idc = 4;  // not the end yet
        cmd.reordering_of_pic_nums_idc = idc;
        if (idc == 0 || idc == 1) cmd.abs_diff_pic_num_minus1 = c.ue();
        else if (idc == 2) cmd.long_term_pic_num = c.ue();
    }
    cmds[n] = {3, 0, 0};
    return n + 1;
}

// What a read leaves in the scalar fields: the last idc read over list 0
// then list 1, and the last operand of each kind.
void read_scalars(rplr_t& r)
{
    r.reordering_of_pic_nums_idc = 0;
    r.abs_diff_pic_num_minus1 = 0;
    r.long_term_pic_num = 0;
    const rplr_cmd_t* lists[2] = {r._cmds_l0, r._cmds_l1};
    const int counts[2] = {r._num_cmds_l0, r._num_cmds_l1};
    for (int l = 0; l < 2; l++) {
        for (int i = 0; i < counts[l]; i++) {
            const rplr_cmd_t& cmd = lists[l][i];
            r.reordering_of_pic_nums_idc = cmd.reordering_of_pic_nums_idc;
            if (cmd.reordering_of_pic_nums_idc == 0 || cmd.reordering_of_pic_nums_idc == 1)
                r.abs_diff_pic_num_minus1 = cmd.abs_diff_pic_num_minus1;
            else if (cmd.reordering_of_pic_nums_idc == 2)
                r.long_term_pic_num = cmd.long_term_pic_num;
        }
    }
}

void make_reordering(choices& c, const kind& k, rplr_t& w, rplr_t& e)
{
    if (!k.I && !k.SI) w.ref_pic_list_reordering_flag_l0 = c.flag();
    if (k.B) w.ref_pic_list_reordering_flag_l1 = c.flag();
    if (c.u(3) == 0) {
        // A caller's record: one command in the scalar fields, written for
        // each list as that command (operands as its idc selects) and the
        // end marker.
        w.reordering_of_pic_nums_idc = c.u(2) != 0 ? c.range(0, 3) : c.ue();
        w.abs_diff_pic_num_minus1 = c.ue();
        w.long_term_pic_num = c.ue();
        e = w;
        rplr_cmd_t cmd = {w.reordering_of_pic_nums_idc, 0, 0};
        if (cmd.reordering_of_pic_nums_idc == 0 || cmd.reordering_of_pic_nums_idc == 1)
            cmd.abs_diff_pic_num_minus1 = w.abs_diff_pic_num_minus1;
        else if (cmd.reordering_of_pic_nums_idc == 2)
            cmd.long_term_pic_num = w.long_term_pic_num;
        auto as_read = [&](int flag, int& count, rplr_cmd_t* cmds) {
            if (!flag) return;
            count = 0;
            cmds[count++] = cmd;
            if (cmd.reordering_of_pic_nums_idc != 3) cmds[count++] = {3, 0, 0};
        };
        as_read(e.ref_pic_list_reordering_flag_l0, e._num_cmds_l0, e._cmds_l0);
        as_read(e.ref_pic_list_reordering_flag_l1, e._num_cmds_l1, e._cmds_l1);
    } else {
        if (w.ref_pic_list_reordering_flag_l0) w._num_cmds_l0 = make_reordering_list(c, w._cmds_l0);
        if (w.ref_pic_list_reordering_flag_l1) w._num_cmds_l1 = make_reordering_list(c, w._cmds_l1);
        // The writer takes the lists and leaves the scalar fields alone.
        w.reordering_of_pic_nums_idc = c.ue();
        w.abs_diff_pic_num_minus1 = c.ue();
        w.long_term_pic_num = c.ue();
        e = w;
    }
    read_scalars(e);
}

void make_weights(choices& c, int count_minus1, bool chroma, int* luma_flag, int* luma_weight, int* luma_offset,
                  int* chroma_flag, int (*chroma_weight)[2], int (*chroma_offset)[2])
{
    for (int i = 0; i <= count_minus1; i++) {
        luma_flag[i] = c.flag();
        if (luma_flag[i]) {
            luma_weight[i] = c.se();
            luma_offset[i] = c.se();
        }
        if (chroma) {
            chroma_flag[i] = c.flag();
            if (chroma_flag[i]) {
                for (int j = 0; j < 2; j++) {
                    chroma_weight[i][j] = c.se();
                    chroma_offset[i][j] = c.se();
                }
            }
        }
    }
}

// One operation's operands (7.3.3.3), as its number selects.
void make_mmco_operands(choices& c, mmco_t& m)
{
    int op = m.memory_management_control_operation;
    if (op == 1 || op == 3) m.difference_of_pic_nums_minus1 = c.ue();
    if (op == 2) m.long_term_pic_num = c.ue();
    if (op == 3 || op == 6) m.long_term_frame_idx = c.ue();
    if (op == 4) m.max_long_term_frame_idx_plus1 = c.ue();
}

// The scalar fields after a read: the last operation and the last operand
// of each kind.
void marking_scalars(drpm_t& d)
{
    d.memory_management_control_operation = 0;
    d.difference_of_pic_nums_minus1 = 0;
    d.long_term_pic_num = 0;
    d.long_term_frame_idx = 0;
    d.max_long_term_frame_idx_plus1 = 0;
    for (int i = 0; i < d._num_mmcos; i++) {
        const mmco_t& m = d._mmcos[i];
        int op = m.memory_management_control_operation;
        d.memory_management_control_operation = op;
        if (op == 1 || op == 3) d.difference_of_pic_nums_minus1 = m.difference_of_pic_nums_minus1;
        if (op == 2) d.long_term_pic_num = m.long_term_pic_num;
        if (op == 3 || op == 6) d.long_term_frame_idx = m.long_term_frame_idx;
        if (op == 4) d.max_long_term_frame_idx_plus1 = m.max_long_term_frame_idx_plus1;
    }
}

void make_marking(choices& c, int nal_unit_type, drpm_t& w, drpm_t& e)
{
    if (nal_unit_type == NAL_UNIT_TYPE_CODED_SLICE_IDR) {
        w.no_output_of_prior_pics_flag = c.flag();
        w.long_term_reference_flag = c.flag();
        e = w;
        return;
    }
    w.adaptive_ref_pic_marking_mode_flag = c.flag();
    if (!w.adaptive_ref_pic_marking_mode_flag) {
        e = w;
        return;
    }
    if (c.u(3) == 0) {
        // A caller's record: the one operation of the scalar fields, written
        // with the end marker after it.
        mmco_t m{};
        m.memory_management_control_operation = c.u(2) != 0 ? c.range(0, 6) : c.ue();
        make_mmco_operands(c, m);
        w.memory_management_control_operation = m.memory_management_control_operation;
        w.difference_of_pic_nums_minus1 = m.difference_of_pic_nums_minus1;
        w.long_term_pic_num = m.long_term_pic_num;
        w.long_term_frame_idx = m.long_term_frame_idx;
        w.max_long_term_frame_idx_plus1 = m.max_long_term_frame_idx_plus1;
        e = w;
        e._mmcos[e._num_mmcos++] = m;
        if (m.memory_management_control_operation != 0) e._mmcos[e._num_mmcos++] = mmco_t{};
    } else {
        int n = c.count(H264_MAX_MMCOS - 1);
        for (int i = 0; i < n; i++) {
            mmco_t& m = w._mmcos[i];
            int op = c.u(3) != 0 ? c.range(1, 6) : c.ue();
            m.memory_management_control_operation = op == 0 ? 7 : op;  // not the end yet
            make_mmco_operands(c, m);
        }
        w._mmcos[n] = mmco_t{};
        w._num_mmcos = n + 1;
        // The writer takes the list and leaves the scalar fields alone.
        w.memory_management_control_operation = c.ue();
        w.difference_of_pic_nums_minus1 = c.ue();
        e = w;
    }
    marking_scalars(e);
}

// The header to write and its reading; false when it cannot be written
// (a slice_group_change_cycle of more than 32 bits).
bool make_slice_header(choices& c, int nal_unit_type, int nal_ref_idc, const std::vector<int>& pps_ids,
                       const pps_t* const* pps_table, const sps_t* const* sps_table, slice_header_t& w,
                       slice_header_t& e)
{
    w = slice_header_t{};
    w.first_mb_in_slice = c.ue();
    w.slice_type = c.below(10);
    w.pic_parameter_set_id = pps_ids[c.below(static_cast<uint32_t>(pps_ids.size()))];
    const pps_t& pps = *pps_table[w.pic_parameter_set_id];
    const sps_t& sps = *sps_table[pps.seq_parameter_set_id];
    kind k(w.slice_type);

    if (sps.residual_colour_transform_flag) w.colour_plane_id = static_cast<int>(c.u(2));
    w.frame_num = static_cast<int>(c.u(sps.log2_max_frame_num_minus4 + 4));
    if (!sps.frame_mbs_only_flag) {
        w.field_pic_flag = c.flag();
        if (w.field_pic_flag) w.bottom_field_flag = c.flag();
    }
    if (nal_unit_type == NAL_UNIT_TYPE_CODED_SLICE_IDR) w.idr_pic_id = c.ue();
    if (sps.pic_order_cnt_type == 0) {
        w.pic_order_cnt_lsb = static_cast<int>(c.u(sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
        if (pps.pic_order_present_flag && !w.field_pic_flag) w.delta_pic_order_cnt_bottom = c.se();
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        w.delta_pic_order_cnt[0] = c.se();
        if (pps.pic_order_present_flag && !w.field_pic_flag) w.delta_pic_order_cnt[1] = c.se();
    }
    if (pps.redundant_pic_cnt_present_flag) w.redundant_pic_cnt = c.ue();
    if (k.B) w.direct_spatial_mv_pred_flag = c.flag();

    // The prediction weight table holds 64 entries per list: a slice that
    // has one overrides counts beyond that.
    bool weights = (pps.weighted_pred_flag && (k.P || k.SP)) || (pps.weighted_bipred_idc == 1 && k.B);
    if (k.P || k.SP || k.B) {
        w.num_ref_idx_active_override_flag = c.flag();
        auto too_many = [](int minus1) { return static_cast<uint32_t>(minus1) >= H264_MAX_REF_IDX; };
        if (weights && (too_many(pps.num_ref_idx_l0_active_minus1) || (k.B && too_many(pps.num_ref_idx_l1_active_minus1))))
            w.num_ref_idx_active_override_flag = 1;
        if (w.num_ref_idx_active_override_flag) {
            w.num_ref_idx_l0_active_minus1 = weights ? c.count(H264_MAX_REF_IDX - 1) : c.ue();
            if (k.B) w.num_ref_idx_l1_active_minus1 = weights ? c.count(H264_MAX_REF_IDX - 1) : c.ue();
        }
    }
    // Filled into `w` and copied into `e` with the reordering and marking
    // below, which differ between the two.
    if (weights) {
        pwt_t& t = w.pwt;
        bool chroma = !sps.residual_colour_transform_flag && sps.chroma_format_idc != 0;  // ChromaArrayType != 0
        int l0 = w.num_ref_idx_active_override_flag ? w.num_ref_idx_l0_active_minus1 : pps.num_ref_idx_l0_active_minus1;
        int l1 = w.num_ref_idx_active_override_flag ? w.num_ref_idx_l1_active_minus1 : pps.num_ref_idx_l1_active_minus1;
        t.luma_log2_weight_denom = c.ue();
        if (chroma) t.chroma_log2_weight_denom = c.ue();
        make_weights(c, l0, chroma, t.luma_weight_l0_flag, t.luma_weight_l0, t.luma_offset_l0, t.chroma_weight_l0_flag,
                     t.chroma_weight_l0, t.chroma_offset_l0);
        if (k.B)
            make_weights(c, l1, chroma, t.luma_weight_l1_flag, t.luma_weight_l1, t.luma_offset_l1,
                         t.chroma_weight_l1_flag, t.chroma_weight_l1, t.chroma_offset_l1);
    }
    if (pps.entropy_coding_mode_flag && !k.I && !k.SI) w.cabac_init_idc = c.ue();
    w.slice_qp_delta = c.se();
    if (k.SP || k.SI) {
        if (k.SP) w.sp_for_switch_flag = c.flag();
        w.slice_qs_delta = c.se();
    }
    if (pps.deblocking_filter_control_present_flag) {
        w.disable_deblocking_filter_idc = c.u(2) != 0 ? c.range(0, 2) : c.ue();
        if (w.disable_deblocking_filter_idc != 1) {
            w.slice_alpha_c0_offset_div2 = c.se();
            w.slice_beta_offset_div2 = c.se();
        }
    }
    bool writable = true;
    if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 && pps.slice_group_map_type <= 5) {
        // 7.4.3: Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1))
        // bits, PicSizeInMapUnits = PicWidthInMbs * PicHeightInMapUnits
        uint64_t pic_size = (uint64_t{static_cast<uint32_t>(sps.pic_width_in_mbs_minus1)} + 1) *
                            (uint64_t{static_cast<uint32_t>(sps.pic_height_in_map_units_minus1)} + 1);
        uint64_t rate = uint64_t{static_cast<uint32_t>(pps.slice_group_change_rate_minus1)} + 1;
        int bits = ceil_log2((pic_size + rate - 1) / rate + 1);
        if (bits > 32)
            writable = false;
        else
            w.slice_group_change_cycle = static_cast<int>(c.u(bits));
    }
    e = w;
    make_reordering(c, k, w.rplr, e.rplr);
    if (nal_ref_idc != 0) make_marking(c, nal_unit_type, w.drpm, e.drpm);
    return writable;
}

// ---------------------------------------------------------------------------
// Slice data kept by a caller

// Bits of a byte string after `lead` bits of value `lead_value`, as 0 and 1.
std::vector<uint8_t> bits_of(int lead, int lead_value, const uint8_t* bytes, int size)
{
    std::vector<uint8_t> v;
    for (int i = lead - 1; i >= 0; i--) v.push_back(static_cast<uint8_t>((lead_value >> i) & 1));
    for (int i = 0; i < size; i++)
        for (int j = 7; j >= 0; j--) v.push_back(static_cast<uint8_t>((bytes[i] >> j) & 1));
    return v;
}

// The bits before the last 1 bit (the rbsp_stop_one_bit).
std::vector<uint8_t> before_stop_bit(std::vector<uint8_t> v)
{
    while (!v.empty() && v.back() == 0) v.pop_back();
    if (!v.empty()) v.pop_back();
    return v;
}

// ---------------------------------------------------------------------------
// The stream

struct written_unit {
    int nal_unit_type;
    int nal_ref_idc;
    std::vector<uint8_t> bytes;  // header byte and payload
    sps_t sps;                   // as read back, for an SPS
    pps_t pps;
    slice_header_t sh;
    bool keeps_data = false;     // a slice written with slice data
    bool cabac = false;
    std::vector<uint8_t> data;   // the slice data
    int lead_bits = 0;
    int lead_bits_value = 0;
};

void diagnosed(void*, const h264_diagnostic_t* d)
{
    fprintf(stderr, "unexpected diagnostic of kind %d (%s)\n", d->kind, d->element ? d->element : "-");
    __builtin_trap();
}

template <class T>
void expect_same(const char* what, int unit, const T& expected, const T& got, void (*dump)(T*))
{
    if (memcmp(&expected, &got, sizeof(T)) == 0) return;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&expected);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&got);
    size_t at = 0;
    while (a[at] == b[at]) at++;
    size_t field = at & ~size_t{3};
    int written_value, read_value;
    memcpy(&written_value, a + field, sizeof(int));
    memcpy(&read_value, b + field, sizeof(int));
    fprintf(stderr, "unit %d: the %s read back differs in the field at byte %zu: %d written, %d read\nwritten:\n",
            unit, what, field, written_value, read_value);
    FILE* saved = h264_dbgfile;
    h264_dbgfile = stderr;
    T e = expected;
    T g = got;
    dump(&e);
    fprintf(stderr, "read:\n");
    dump(&g);
    h264_dbgfile = saved;
    __builtin_trap();
}

void check_slice_data(const written_unit& u, const slice_data_rbsp_t& got)
{
    if (got._lead_bits < 0 || got._lead_bits > 7 || got.rbsp_size < 0) __builtin_trap();
    const uint8_t* bytes = got.rbsp_size > 0 ? got.rbsp_buf : nullptr;
    if (got.rbsp_size > 0 && bytes == nullptr) __builtin_trap();
    if (u.cabac) {
        // The bits after the header up to the byte boundary are
        // cabac_alignment_one_bit (7.3.4), then the data itself.
        if (got._lead_bits_value != (1 << got._lead_bits) - 1) __builtin_trap();
        if (got.rbsp_size != static_cast<int>(u.data.size()) ||
            memcmp(bytes, u.data.data(), u.data.size()) != 0)
            __builtin_trap();
        return;
    }
    if (got._lead_bits == u.lead_bits) {
        if (got._lead_bits_value != u.lead_bits_value || got.rbsp_size != static_cast<int>(u.data.size()) ||
            memcmp(bytes, u.data.data(), u.data.size()) != 0)
            __builtin_trap();
        return;
    }
    std::vector<uint8_t> sent = bits_of(u.lead_bits, u.lead_bits_value, u.data.data(), static_cast<int>(u.data.size()));
    std::vector<uint8_t> kept = bits_of(got._lead_bits, got._lead_bits_value, bytes, got.rbsp_size);
    if (before_stop_bit(sent) != before_stop_bit(kept)) __builtin_trap();
}

void debug_sps_record(sps_t* s) { debug_sps(s); }
void debug_pps_record(pps_t* p) { debug_pps(p); }
void debug_slice_record(slice_header_t* sh) { debug_slice_header(sh); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* const sink = fopen("/dev/null", "w");
    if (sink == nullptr) return 0;
    h264_dbgfile = sink;
    if (size > 65536) return 0;  // the choices of any stream this makes
    choices c(data, size);

    h264_stream_t* hw = h264_new();
    h264_stream_t* hr = h264_new();
    if (hw == nullptr || hr == nullptr) {
        h264_free(hw);
        h264_free(hr);
        return 0;
    }
    std::vector<written_unit> units;
    std::vector<uint8_t> out(1 << 16);
    auto write_unit = [&](written_unit& u) {
        hw->nal->forbidden_zero_bit = 0;
        hw->nal->nal_ref_idc = u.nal_ref_idc;
        hw->nal->nal_unit_type = u.nal_unit_type;
        int n = write_nal_unit(hw, out.data(), static_cast<int>(out.size()));
        if (n <= 1) __builtin_trap();
        u.bytes.assign(out.begin(), out.begin() + n);
        units.push_back(u);
    };

    std::vector<int> sps_ids;
    int num_sps = 1 + c.flag();
    for (int i = 0; i < num_sps; i++) {
        written_unit u{};
        u.nal_unit_type = NAL_UNIT_TYPE_SPS;
        u.nal_ref_idc = static_cast<int>(c.u(2));
        sps_t w;
        make_sps(c, w, u.sps);
        sps_t* slot = hw->sps_table[w.seq_parameter_set_id];
        *slot = w;
        hw->sps = slot;
        write_unit(u);
        sps_ids.push_back(w.seq_parameter_set_id);
    }
    std::vector<int> pps_ids;
    int num_pps = 1 + c.flag();
    for (int i = 0; i < num_pps; i++) {
        written_unit u{};
        u.nal_unit_type = NAL_UNIT_TYPE_PPS;
        u.nal_ref_idc = static_cast<int>(c.u(2));
        make_pps(c, u.pps, sps_ids, hw->sps_table);
        pps_t* slot = hw->pps_table[u.pps.pic_parameter_set_id];
        *slot = u.pps;
        hw->pps = slot;
        write_unit(u);
        pps_ids.push_back(u.pps.pic_parameter_set_id);
    }
    slice_data_rbsp_t wdata{};
    int num_slices = 1 + static_cast<int>(c.u(2));
    for (int i = 0; i < num_slices; i++) {
        written_unit u{};
        u.nal_unit_type = c.flag() ? NAL_UNIT_TYPE_CODED_SLICE_IDR : NAL_UNIT_TYPE_CODED_SLICE_NON_IDR;
        u.nal_ref_idc = static_cast<int>(c.u(2));
        slice_header_t w;
        bool writable = make_slice_header(c, u.nal_unit_type, u.nal_ref_idc, pps_ids, hw->pps_table, hw->sps_table,
                                          w, u.sh);
        u.keeps_data = c.flag();
        if (u.keeps_data) {
            u.cabac = hw->pps_table[w.pic_parameter_set_id]->entropy_coding_mode_flag != 0;
            // A non-empty RBSP tail whose last byte holds a 1 bit, as a
            // unit's last byte does (7.4.1).
            int n = 1 + c.below(48);
            u.data.resize(static_cast<size_t>(n));
            for (int j = 0; j < n; j++) u.data[static_cast<size_t>(j)] = static_cast<uint8_t>(c.u(8));
            if (u.data.back() == 0) u.data.back() = 0x80;
            if (!u.cabac) {
                u.lead_bits = c.below(8);
                u.lead_bits_value = static_cast<int>(c.u(u.lead_bits));
            }
            wdata.rbsp_buf = u.data.data();
            wdata.rbsp_size = n;
            wdata._lead_bits = u.lead_bits;
            wdata._lead_bits_value = u.lead_bits_value;
            hw->slice_data = &wdata;
        } else {
            hw->slice_data = nullptr;
        }
        *hw->sh = w;
        if (!writable) {
            hw->nal->nal_ref_idc = u.nal_ref_idc;
            hw->nal->nal_unit_type = u.nal_unit_type;
            if (write_nal_unit(hw, out.data(), static_cast<int>(out.size())) != -1) __builtin_trap();
            continue;
        }
        write_unit(u);
    }
    hw->slice_data = nullptr;

    // One Annex B stream: each unit after a start code of three or four
    // bytes.
    std::vector<uint8_t> stream;
    for (const written_unit& u : units) {
        if (c.flag()) stream.push_back(0x00);
        stream.insert(stream.end(), {0x00, 0x00, 0x01});
        stream.insert(stream.end(), u.bytes.begin(), u.bytes.end());
    }

    hr->diagnostic = diagnosed;
    slice_data_rbsp_t rdata{};
    size_t k = 0;
    int pos = 0;
    const int n = static_cast<int>(stream.size());
    while (pos < n) {
        int nal_start = 0;
        int nal_end = 0;
        int r = find_nal_unit(stream.data() + pos, n - pos, &nal_start, &nal_end);
        // every unit is non-empty and the last one runs to the end
        if (r == 0) __builtin_trap();
        int len = r > 0 ? r : nal_end - nal_start;
        if (k >= units.size()) __builtin_trap();
        const written_unit& u = units[k];
        if (len != static_cast<int>(u.bytes.size()) ||
            memcmp(stream.data() + pos + nal_start, u.bytes.data(), u.bytes.size()) != 0)
            __builtin_trap();
        hr->slice_data = u.keeps_data ? &rdata : nullptr;
        int rc = read_nal_unit(hr, stream.data() + pos + nal_start, len);
        if (rc != len) __builtin_trap();
        if (hr->nal->nal_unit_type != u.nal_unit_type || hr->nal->nal_ref_idc != u.nal_ref_idc) __builtin_trap();
        const int unit = static_cast<int>(k);
        switch (u.nal_unit_type) {
        case NAL_UNIT_TYPE_SPS:
            expect_same("SPS", unit, u.sps, *hr->sps_table[u.sps.seq_parameter_set_id], debug_sps_record);
            break;
        case NAL_UNIT_TYPE_PPS:
            expect_same("PPS", unit, u.pps, *hr->pps_table[u.pps.pic_parameter_set_id], debug_pps_record);
            break;
        default:
            expect_same("slice header", unit, u.sh, *hr->sh, debug_slice_record);
            if (u.keeps_data) check_slice_data(u, rdata);
            break;
        }
        k++;
        if (r < 0) break;
        pos += nal_end;
    }
    if (k != units.size()) __builtin_trap();

    free(rdata.rbsp_buf);
    hr->slice_data = nullptr;
    h264_free(hw);
    h264_free(hr);
    return 0;
}
