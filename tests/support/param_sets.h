// Builders of parameter set units for the tests: each structure as coded,
// written with testutil::Bits straight from the syntax tables of ITU-T H.264
// (7.3.2.1.1, 7.3.2.2, E.1.1, E.1.2), so that fixtures do not depend on the
// library's own writers; and the checks the parameter set and slice tests
// share.
#ifndef NALSCOPE_TEST_PARAM_SETS_H
#define NALSCOPE_TEST_PARAM_SETS_H

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nalscope/h264_stream.h>
#include "../test_util.h"

namespace testutil {

// Writes the stream's current record of `nal_unit_type` as a unit; *result
// gets the return value of write_nal_unit, and the bytes are returned on
// success.
inline std::vector<uint8_t> write_unit_of_type(h264_stream_t* h, int nal_unit_type, int nal_ref_idc,
                                               int* result = nullptr, int capacity = 16384)
{
    h->nal->forbidden_zero_bit = 0;
    h->nal->nal_ref_idc = nal_ref_idc;
    h->nal->nal_unit_type = nal_unit_type;
    std::vector<uint8_t> buf(static_cast<size_t>(capacity));
    int n = write_nal_unit(h, buf.data(), capacity);
    if (result) *result = n;
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// The current SPS or PPS as a unit with header 0x67 or 0x68.
inline std::vector<uint8_t> write_sps_unit(h264_stream_t* h, int* result = nullptr, int capacity = 16384)
{
    return write_unit_of_type(h, 7, 3, result, capacity);
}
inline std::vector<uint8_t> write_pps_unit(h264_stream_t* h, int* result = nullptr, int capacity = 16384)
{
    return write_unit_of_type(h, 8, 3, result, capacity);
}

// Records compared byte for byte: they are plain structs, cleared whole.
template <class T>
bool same_record(const T& a, const T& b)
{
    return memcmp(&a, &b, sizeof(T)) == 0;
}

// True when p is one of the stream's slots (not a scratch record).
inline bool is_slot(h264_stream_t* h, const sps_t* p)
{
    return std::find(h->sps_table, h->sps_table + H264_MAX_SPS, p) != h->sps_table + H264_MAX_SPS;
}
inline bool is_slot(h264_stream_t* h, const pps_t* p)
{
    return std::find(h->pps_table, h->pps_table + H264_MAX_PPS, p) != h->pps_table + H264_MAX_PPS;
}

// True when `line` holds `value` as a whole decimal number.
inline bool has_number(const std::string& line, const std::string& value)
{
    for (size_t pos = line.find(value); pos != std::string::npos; pos = line.find(value, pos + 1)) {
        bool digit_before = pos > 0 && (isdigit(static_cast<unsigned char>(line[pos - 1])) || line[pos - 1] == '-');
        size_t after = pos + value.size();
        bool digit_after = after < line.size() && isdigit(static_cast<unsigned char>(line[after]));
        if (!digit_before && !digit_after) return true;
    }
    return false;
}

// True when some line of `err` starts with "WARNING: " and names the element
// and (when given) its decimal value.
inline bool has_warning(const std::string& err, const std::string& element, const char* value)
{
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("WARNING: ", 0) != 0) continue;
        if (line.find(element) == std::string::npos) continue;
        if (value == nullptr || has_number(line, value)) return true;
    }
    return false;
}

// The delta_scale values of one coded scaling list; empty when the list is absent.
using List = std::vector<int64_t>;

inline List repeat(int64_t first, int64_t rest, int n)
{
    List l{first};
    l.insert(l.end(), static_cast<size_t>(n - 1), rest);
    return l;
}

// Default_4x4_Intra of Table 7-3 coded from lastScale 8, every entry
// explicit, so re-encoding reproduces the bits.
const List kIntra4x4Deltas = {-2, 7, 0, 7, 0, 0, 8, 0, 0, 0, 4, 0, 0, 5, 0, 5};
const int kIntra4x4[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
// An 8x8 list with entries 6, 7, ..., 69.
const List kRamp8x8Deltas = repeat(-2, 1, 64);
inline List ramp8x8Deltas() { return kRamp8x8Deltas; }
const List kUseDefault = {-8};

struct Sched {
    uint64_t bit_rate_value_minus1;
    uint64_t cpb_size_value_minus1;
    int cbr_flag;
};

// hrd_parameters() as coded; cpb_cnt_minus1 is sched.size() - 1.
struct HrdSyntax {
    int bit_rate_scale = 0;
    int cpb_size_scale = 0;
    std::vector<Sched> sched{{0, 0, 0}};
    int initial_cpb_removal_delay_length_minus1 = 0;
    int cpb_removal_delay_length_minus1 = 0;
    int dpb_output_delay_length_minus1 = 0;
    int time_offset_length = 0;
};

// vui_parameters() as coded.  Elements whose condition is false are not
// written and must be left 0 here, since they are expected to read 0.
struct VuiSyntax {
    int aspect_ratio_info_present_flag = 0;
    int aspect_ratio_idc = 0;
    int sar_width = 0, sar_height = 0;
    int overscan_info_present_flag = 0, overscan_appropriate_flag = 0;
    int video_signal_type_present_flag = 0, video_format = 0, video_full_range_flag = 0;
    int colour_description_present_flag = 0, colour_primaries = 0, transfer_characteristics = 0,
        matrix_coefficients = 0;
    int chroma_loc_info_present_flag = 0;
    uint64_t chroma_sample_loc_type_top_field = 0, chroma_sample_loc_type_bottom_field = 0;
    int timing_info_present_flag = 0;
    uint32_t num_units_in_tick = 0, time_scale = 0;
    int fixed_frame_rate_flag = 0;
    bool nal_hrd = false, vcl_hrd = false;
    HrdSyntax nal, vcl;
    int low_delay_hrd_flag = 0;
    int pic_struct_present_flag = 0;
    int bitstream_restriction_flag = 0;
    int motion_vectors_over_pic_boundaries_flag = 0;
    uint64_t max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0, log2_max_mv_length_horizontal = 0,
             log2_max_mv_length_vertical = 0, num_reorder_frames = 0, max_dec_frame_buffering = 0;
};

// seq_parameter_set_rbsp() as coded.
struct SpsSyntax {
    int profile_idc = 66;
    int constraint_flags = 0;  // constraint_set0_flag in bit 5 down to constraint_set5_flag in bit 0
    int reserved_zero_2bits = 0;
    int level_idc = 30;
    uint64_t seq_parameter_set_id = 0;
    bool high = false;  // the chroma, bit depth and scaling group is coded
    uint64_t chroma_format_idc = 1;
    int residual_colour_transform_flag = 0;  // coded with chroma_format_idc 3
    uint64_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
    int qpprime_y_zero_transform_bypass_flag = 0;
    int seq_scaling_matrix_present_flag = 0;
    std::vector<List> lists = std::vector<List>(8);  // coded when the matrix flag is 1
    uint64_t log2_max_frame_num_minus4 = 0;
    uint64_t pic_order_cnt_type = 2;
    uint64_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    int delta_pic_order_always_zero_flag = 0;
    int64_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
    std::vector<int64_t> offset_for_ref_frame;  // its size is num_ref_frames_in_pic_order_cnt_cycle
    uint64_t num_ref_frames = 1;
    int gaps_in_frame_num_value_allowed_flag = 0;
    uint64_t pic_width_in_mbs_minus1 = 19, pic_height_in_map_units_minus1 = 14;
    int frame_mbs_only_flag = 1, mb_adaptive_frame_field_flag = 0;
    int direct_8x8_inference_flag = 1;
    int frame_cropping_flag = 0;
    uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    bool vui_present = false;
    VuiSyntax vui;
};

inline void put_hrd(Bits& b, const HrdSyntax& s)
{
    b.ue(s.sched.size() - 1).u(4, s.bit_rate_scale).u(4, s.cpb_size_scale);
    for (const Sched& c : s.sched) b.ue(c.bit_rate_value_minus1).ue(c.cpb_size_value_minus1).u1(c.cbr_flag);
    b.u(5, s.initial_cpb_removal_delay_length_minus1).u(5, s.cpb_removal_delay_length_minus1);
    b.u(5, s.dpb_output_delay_length_minus1).u(5, s.time_offset_length);
}

inline void put_vui(Bits& b, const VuiSyntax& v)
{
    b.u1(v.aspect_ratio_info_present_flag);
    if (v.aspect_ratio_info_present_flag) {
        b.u(8, v.aspect_ratio_idc);
        if (v.aspect_ratio_idc == 255) b.u(16, v.sar_width).u(16, v.sar_height);
    }
    b.u1(v.overscan_info_present_flag);
    if (v.overscan_info_present_flag) b.u1(v.overscan_appropriate_flag);
    b.u1(v.video_signal_type_present_flag);
    if (v.video_signal_type_present_flag) {
        b.u(3, v.video_format).u1(v.video_full_range_flag).u1(v.colour_description_present_flag);
        if (v.colour_description_present_flag)
            b.u(8, v.colour_primaries).u(8, v.transfer_characteristics).u(8, v.matrix_coefficients);
    }
    b.u1(v.chroma_loc_info_present_flag);
    if (v.chroma_loc_info_present_flag)
        b.ue(v.chroma_sample_loc_type_top_field).ue(v.chroma_sample_loc_type_bottom_field);
    b.u1(v.timing_info_present_flag);
    if (v.timing_info_present_flag) b.u(32, v.num_units_in_tick).u(32, v.time_scale).u1(v.fixed_frame_rate_flag);
    b.u1(v.nal_hrd);
    if (v.nal_hrd) put_hrd(b, v.nal);
    b.u1(v.vcl_hrd);
    if (v.vcl_hrd) put_hrd(b, v.vcl);
    if (v.nal_hrd || v.vcl_hrd) b.u1(v.low_delay_hrd_flag);
    b.u1(v.pic_struct_present_flag);
    b.u1(v.bitstream_restriction_flag);
    if (v.bitstream_restriction_flag) {
        b.u1(v.motion_vectors_over_pic_boundaries_flag).ue(v.max_bytes_per_pic_denom).ue(v.max_bits_per_mb_denom);
        b.ue(v.log2_max_mv_length_horizontal).ue(v.log2_max_mv_length_vertical);
        b.ue(v.num_reorder_frames).ue(v.max_dec_frame_buffering);
    }
}

inline std::vector<uint8_t> sps_rbsp(const SpsSyntax& s)
{
    Bits b;
    b.u(8, s.profile_idc).u(6, s.constraint_flags).u(2, s.reserved_zero_2bits).u(8, s.level_idc);
    b.ue(s.seq_parameter_set_id);
    if (s.high) {
        b.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3) b.u1(s.residual_colour_transform_flag);
        b.ue(s.bit_depth_luma_minus8).ue(s.bit_depth_chroma_minus8);
        b.u1(s.qpprime_y_zero_transform_bypass_flag).u1(s.seq_scaling_matrix_present_flag);
        if (s.seq_scaling_matrix_present_flag) {
            for (const List& l : s.lists) {
                b.u1(l.empty() ? 0 : 1);
                for (int64_t d : l) b.se(d);
            }
        }
    }
    b.ue(s.log2_max_frame_num_minus4).ue(s.pic_order_cnt_type);
    if (s.pic_order_cnt_type == 0) {
        b.ue(s.log2_max_pic_order_cnt_lsb_minus4);
    } else if (s.pic_order_cnt_type == 1) {
        b.u1(s.delta_pic_order_always_zero_flag).se(s.offset_for_non_ref_pic).se(s.offset_for_top_to_bottom_field);
        b.ue(s.offset_for_ref_frame.size());
        for (int64_t o : s.offset_for_ref_frame) b.se(o);
    }
    b.ue(s.num_ref_frames).u1(s.gaps_in_frame_num_value_allowed_flag);
    b.ue(s.pic_width_in_mbs_minus1).ue(s.pic_height_in_map_units_minus1);
    b.u1(s.frame_mbs_only_flag);
    if (!s.frame_mbs_only_flag) b.u1(s.mb_adaptive_frame_field_flag);
    b.u1(s.direct_8x8_inference_flag).u1(s.frame_cropping_flag);
    if (s.frame_cropping_flag) b.ue(s.crop_left).ue(s.crop_right).ue(s.crop_top).ue(s.crop_bottom);
    b.u1(s.vui_present ? 1 : 0);
    if (s.vui_present) put_vui(b, s.vui);
    b.trailing();
    return b.data();
}

inline std::vector<uint8_t> sps_unit(const SpsSyntax& s) { return escape(0x67, sps_rbsp(s)); }

// pic_parameter_set_rbsp() as coded.
struct PpsSyntax {
    uint64_t pic_parameter_set_id = 0;
    uint64_t seq_parameter_set_id = 0;
    int entropy_coding_mode_flag = 0;
    int pic_order_present_flag = 0;
    uint64_t num_slice_groups_minus1 = 0;
    uint64_t slice_group_map_type = 0;  // coded when num_slice_groups_minus1 > 0
    std::vector<uint64_t> run_length_minus1;                        // type 0, all written
    std::vector<std::pair<uint64_t, uint64_t>> top_left_bottom_right;  // type 2, all written
    int slice_group_change_direction_flag = 0;                      // types 3 to 5
    uint64_t slice_group_change_rate_minus1 = 0;
    std::vector<int> slice_group_id;  // type 6; pic_size_in_map_units_minus1 is its size - 1
    int id_bits = 0;                  // width of each slice_group_id, by hand
    uint64_t num_ref_idx_l0_active_minus1 = 0, num_ref_idx_l1_active_minus1 = 0;
    int weighted_pred_flag = 0, weighted_bipred_idc = 0;
    int64_t pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0, chroma_qp_index_offset = 0;
    int deblocking_filter_control_present_flag = 0, constrained_intra_pred_flag = 0,
        redundant_pic_cnt_present_flag = 0;
    bool tail = false;
    int transform_8x8_mode_flag = 0, pic_scaling_matrix_present_flag = 0;
    std::vector<List> lists;  // all written when the matrix flag is 1; empty = absent
    int64_t second_chroma_qp_index_offset = 0;
};

inline std::vector<uint8_t> pps_rbsp(const PpsSyntax& s)
{
    Bits b;
    b.ue(s.pic_parameter_set_id).ue(s.seq_parameter_set_id);
    b.u1(s.entropy_coding_mode_flag).u1(s.pic_order_present_flag).ue(s.num_slice_groups_minus1);
    if (s.num_slice_groups_minus1 > 0) {
        b.ue(s.slice_group_map_type);
        switch (s.slice_group_map_type) {
        case 0:
            for (uint64_t r : s.run_length_minus1) b.ue(r);
            break;
        case 2:
            for (const auto& p : s.top_left_bottom_right) b.ue(p.first).ue(p.second);
            break;
        case 3:
        case 4:
        case 5:
            b.u1(s.slice_group_change_direction_flag).ue(s.slice_group_change_rate_minus1);
            break;
        case 6:
            b.ue(s.slice_group_id.size() - 1);
            for (int id : s.slice_group_id) b.u(s.id_bits, static_cast<uint64_t>(id));
            break;
        default:
            break;
        }
    }
    b.ue(s.num_ref_idx_l0_active_minus1).ue(s.num_ref_idx_l1_active_minus1);
    b.u1(s.weighted_pred_flag).u(2, s.weighted_bipred_idc);
    b.se(s.pic_init_qp_minus26).se(s.pic_init_qs_minus26).se(s.chroma_qp_index_offset);
    b.u1(s.deblocking_filter_control_present_flag).u1(s.constrained_intra_pred_flag);
    b.u1(s.redundant_pic_cnt_present_flag);
    if (s.tail) {
        b.u1(s.transform_8x8_mode_flag).u1(s.pic_scaling_matrix_present_flag);
        if (s.pic_scaling_matrix_present_flag) {
            for (const List& l : s.lists) {
                b.u1(l.empty() ? 0 : 1);
                for (int64_t d : l) b.se(d);
            }
        }
        b.se(s.second_chroma_qp_index_offset);
    }
    b.trailing();
    return b.data();
}

inline std::vector<uint8_t> pps_unit(const PpsSyntax& s) { return escape(0x68, pps_rbsp(s)); }


// A slice-data record attached to the stream, as a library caller keeps
// one: zero-filled, owned by the caller, detached and released when it goes.
// The stream frees each previous buffer when it reads the next slice; the
// last one is the caller's to free, with free().
class KeptData {
public:
    explicit KeptData(h264_stream_t* h) : h_(h) { h_->slice_data = &sd_; }
    ~KeptData()
    {
        h_->slice_data = nullptr;
        free(sd_.rbsp_buf);
    }
    KeptData(const KeptData&) = delete;
    KeptData& operator=(const KeptData&) = delete;
    slice_data_rbsp_t* operator->() { return &sd_; }
    const slice_data_rbsp_t& get() const { return sd_; }
    std::vector<uint8_t> bytes() const
    {
        if (sd_.rbsp_buf == nullptr || sd_.rbsp_size <= 0) return {};
        return std::vector<uint8_t>(sd_.rbsp_buf, sd_.rbsp_buf + sd_.rbsp_size);
    }

private:
    h264_stream_t* h_;
    slice_data_rbsp_t sd_{};
};

}  // namespace testutil

#endif
