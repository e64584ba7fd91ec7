// Real-world streams: the parameter sets, SEI units and access unit
// delimiters of conformance streams and of streams made by x264 at test time
// are read and written back; the SPS and PPS fields are cross-checked against
// FFmpeg's trace_headers bitstream filter, both as records and as printed by
// the analyzer; and the avcC record of an MP4 written by FFmpeg round-trips.
//
// FFmpeg serves only as a black box here: a stream generator and an
// independent reading of the same headers.  The tests that need it skip when
// `ffmpeg` (with libx264) is not on PATH.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nalscope/h264_avcc.h>
#include <nalscope/h264_sei.h>
#include <nalscope/h264_stream.h>
#include "support/streams.h"
#include "test_util.h"

namespace {

using namespace testutil;

// ---------------------------------------------------------------------------
// Field tables: FFmpeg's name (later editions of the standard), the record's
// name (also the name the analyzer prints), the field, and the value the
// record holds when the element is absent.

template <class Rec>
struct Scalar {
    // Name under which a TraceSection holds the element; the checks look it up with sec.has and
    // sec.get, so it must match FFmpeg's spelling exactly.
    const char* trace;
    // Name compared with the analyzer's printed lines and shown in failure messages. It differs
    // from the trace name where the record uses another term, for example num_ref_frames against
    // max_num_ref_frames.
    const char* ours;
    // Captureless lambdas convert to this plain function pointer, which lets the tables be
    // constant arrays. It takes a non-const record, so a caller holding a const record must first
    // make a copy.
    int* (*get)(Rec*);
    // Expected when the trace has no such element. It is 0 in these tables except for
    // chroma_format_idc, which is 1 because the standard infers 4:2:0 for profiles that do not
    // code it.
    int absent;
};

// Elements the trace prints with an index, such as cbr_flag[0]. They have no absent value here:
// the record check visits just the indices that occur in the trace.
template <class Rec>
struct Array {
    // Base name without the brackets, compared with what split_index returns for the trace
    // element.
    const char* trace;
    int* (*get)(Rec*);
    // Number of entries in the record's array. The check tests an index against it before reading,
    // so it must not exceed the real array length.
    int cap;
};

// The printed name and the member expression are separate arguments because VUI and HRD members
// are nested: sar_width is printed bare but reached as vui.sar_width. The member has to be an int,
// as the getter returns its address as int*.
#define SPS_F(tr, ours, expr, absent) {tr, #ours, [](sps_t* s) -> int* { return &s->expr; }, absent}

// Rows are matched by name, so their order has no effect on the result. An element that shows up
// in a trace without a row here, or in kSpsArrays, fails the record check, and a row whose printed
// name the analyzer does not emit fails the dump check.
const Scalar<sps_t> kSpsScalars[] = {
    SPS_F("profile_idc", profile_idc, profile_idc, 0),
    SPS_F("constraint_set0_flag", constraint_set0_flag, constraint_set0_flag, 0),
    SPS_F("constraint_set1_flag", constraint_set1_flag, constraint_set1_flag, 0),
    SPS_F("constraint_set2_flag", constraint_set2_flag, constraint_set2_flag, 0),
    SPS_F("constraint_set3_flag", constraint_set3_flag, constraint_set3_flag, 0),
    SPS_F("constraint_set4_flag", constraint_set4_flag, constraint_set4_flag, 0),
    SPS_F("constraint_set5_flag", constraint_set5_flag, constraint_set5_flag, 0),
    SPS_F("reserved_zero_2bits", reserved_zero_2bits, reserved_zero_2bits, 0),
    SPS_F("level_idc", level_idc, level_idc, 0),
    SPS_F("seq_parameter_set_id", seq_parameter_set_id, seq_parameter_set_id, 0),
    SPS_F("chroma_format_idc", chroma_format_idc, chroma_format_idc, 1),
    SPS_F("separate_colour_plane_flag", residual_colour_transform_flag, residual_colour_transform_flag, 0),
    SPS_F("bit_depth_luma_minus8", bit_depth_luma_minus8, bit_depth_luma_minus8, 0),
    SPS_F("bit_depth_chroma_minus8", bit_depth_chroma_minus8, bit_depth_chroma_minus8, 0),
    SPS_F("qpprime_y_zero_transform_bypass_flag", qpprime_y_zero_transform_bypass_flag,
          qpprime_y_zero_transform_bypass_flag, 0),
    SPS_F("seq_scaling_matrix_present_flag", seq_scaling_matrix_present_flag, seq_scaling_matrix_present_flag, 0),
    SPS_F("log2_max_frame_num_minus4", log2_max_frame_num_minus4, log2_max_frame_num_minus4, 0),
    SPS_F("pic_order_cnt_type", pic_order_cnt_type, pic_order_cnt_type, 0),
    SPS_F("log2_max_pic_order_cnt_lsb_minus4", log2_max_pic_order_cnt_lsb_minus4, log2_max_pic_order_cnt_lsb_minus4, 0),
    SPS_F("delta_pic_order_always_zero_flag", delta_pic_order_always_zero_flag, delta_pic_order_always_zero_flag, 0),
    SPS_F("offset_for_non_ref_pic", offset_for_non_ref_pic, offset_for_non_ref_pic, 0),
    SPS_F("offset_for_top_to_bottom_field", offset_for_top_to_bottom_field, offset_for_top_to_bottom_field, 0),
    SPS_F("num_ref_frames_in_pic_order_cnt_cycle", num_ref_frames_in_pic_order_cnt_cycle,
          num_ref_frames_in_pic_order_cnt_cycle, 0),
    SPS_F("max_num_ref_frames", num_ref_frames, num_ref_frames, 0),
    SPS_F("gaps_in_frame_num_allowed_flag", gaps_in_frame_num_value_allowed_flag, gaps_in_frame_num_value_allowed_flag, 0),
    SPS_F("pic_width_in_mbs_minus1", pic_width_in_mbs_minus1, pic_width_in_mbs_minus1, 0),
    SPS_F("pic_height_in_map_units_minus1", pic_height_in_map_units_minus1, pic_height_in_map_units_minus1, 0),
    SPS_F("frame_mbs_only_flag", frame_mbs_only_flag, frame_mbs_only_flag, 0),
    SPS_F("mb_adaptive_frame_field_flag", mb_adaptive_frame_field_flag, mb_adaptive_frame_field_flag, 0),
    SPS_F("direct_8x8_inference_flag", direct_8x8_inference_flag, direct_8x8_inference_flag, 0),
    SPS_F("frame_cropping_flag", frame_cropping_flag, frame_cropping_flag, 0),
    SPS_F("frame_crop_left_offset", frame_crop_left_offset, frame_crop_left_offset, 0),
    SPS_F("frame_crop_right_offset", frame_crop_right_offset, frame_crop_right_offset, 0),
    SPS_F("frame_crop_top_offset", frame_crop_top_offset, frame_crop_top_offset, 0),
    SPS_F("frame_crop_bottom_offset", frame_crop_bottom_offset, frame_crop_bottom_offset, 0),
    SPS_F("vui_parameters_present_flag", vui_parameters_present_flag, vui_parameters_present_flag, 0),
    SPS_F("aspect_ratio_info_present_flag", aspect_ratio_info_present_flag, vui.aspect_ratio_info_present_flag, 0),
    SPS_F("aspect_ratio_idc", aspect_ratio_idc, vui.aspect_ratio_idc, 0),
    SPS_F("sar_width", sar_width, vui.sar_width, 0),
    SPS_F("sar_height", sar_height, vui.sar_height, 0),
    SPS_F("overscan_info_present_flag", overscan_info_present_flag, vui.overscan_info_present_flag, 0),
    SPS_F("overscan_appropriate_flag", overscan_appropriate_flag, vui.overscan_appropriate_flag, 0),
    SPS_F("video_signal_type_present_flag", video_signal_type_present_flag, vui.video_signal_type_present_flag, 0),
    SPS_F("video_format", video_format, vui.video_format, 0),
    SPS_F("video_full_range_flag", video_full_range_flag, vui.video_full_range_flag, 0),
    SPS_F("colour_description_present_flag", colour_description_present_flag, vui.colour_description_present_flag, 0),
    SPS_F("colour_primaries", colour_primaries, vui.colour_primaries, 0),
    SPS_F("transfer_characteristics", transfer_characteristics, vui.transfer_characteristics, 0),
    SPS_F("matrix_coefficients", matrix_coefficients, vui.matrix_coefficients, 0),
    SPS_F("chroma_loc_info_present_flag", chroma_loc_info_present_flag, vui.chroma_loc_info_present_flag, 0),
    SPS_F("chroma_sample_loc_type_top_field", chroma_sample_loc_type_top_field, vui.chroma_sample_loc_type_top_field, 0),
    SPS_F("chroma_sample_loc_type_bottom_field", chroma_sample_loc_type_bottom_field,
          vui.chroma_sample_loc_type_bottom_field, 0),
    SPS_F("timing_info_present_flag", timing_info_present_flag, vui.timing_info_present_flag, 0),
    SPS_F("num_units_in_tick", num_units_in_tick, vui.num_units_in_tick, 0),
    SPS_F("time_scale", time_scale, vui.time_scale, 0),
    SPS_F("fixed_frame_rate_flag", fixed_frame_rate_flag, vui.fixed_frame_rate_flag, 0),
    SPS_F("nal_hrd_parameters_present_flag", nal_hrd_parameters_present_flag, vui.nal_hrd_parameters_present_flag, 0),
    SPS_F("vcl_hrd_parameters_present_flag", vcl_hrd_parameters_present_flag, vui.vcl_hrd_parameters_present_flag, 0),
    SPS_F("low_delay_hrd_flag", low_delay_hrd_flag, vui.low_delay_hrd_flag, 0),
    SPS_F("pic_struct_present_flag", pic_struct_present_flag, vui.pic_struct_present_flag, 0),
    SPS_F("bitstream_restriction_flag", bitstream_restriction_flag, vui.bitstream_restriction_flag, 0),
    SPS_F("motion_vectors_over_pic_boundaries_flag", motion_vectors_over_pic_boundaries_flag,
          vui.motion_vectors_over_pic_boundaries_flag, 0),
    SPS_F("max_bytes_per_pic_denom", max_bytes_per_pic_denom, vui.max_bytes_per_pic_denom, 0),
    SPS_F("max_bits_per_mb_denom", max_bits_per_mb_denom, vui.max_bits_per_mb_denom, 0),
    SPS_F("log2_max_mv_length_horizontal", log2_max_mv_length_horizontal, vui.log2_max_mv_length_horizontal, 0),
    SPS_F("log2_max_mv_length_vertical", log2_max_mv_length_vertical, vui.log2_max_mv_length_vertical, 0),
    SPS_F("max_num_reorder_frames", num_reorder_frames, vui.num_reorder_frames, 0),
    SPS_F("max_dec_frame_buffering", max_dec_frame_buffering, vui.max_dec_frame_buffering, 0),
    SPS_F("cpb_cnt_minus1", cpb_cnt_minus1, hrd.cpb_cnt_minus1, 0),
    SPS_F("bit_rate_scale", bit_rate_scale, hrd.bit_rate_scale, 0),
    SPS_F("cpb_size_scale", cpb_size_scale, hrd.cpb_size_scale, 0),
    SPS_F("initial_cpb_removal_delay_length_minus1", initial_cpb_removal_delay_length_minus1,
          hrd.initial_cpb_removal_delay_length_minus1, 0),
    SPS_F("cpb_removal_delay_length_minus1", cpb_removal_delay_length_minus1, hrd.cpb_removal_delay_length_minus1, 0),
    SPS_F("dpb_output_delay_length_minus1", dpb_output_delay_length_minus1, hrd.dpb_output_delay_length_minus1, 0),
    SPS_F("time_offset_length", time_offset_length, hrd.time_offset_length, 0),
};

// The caps are the library's own limits, so an index past them is reported as a failure instead of
// being read. The last three arrays are also checked in the analyzer's dump, by names built in
// expect_dump_matches_trace.
const Array<sps_t> kSpsArrays[] = {
    {"seq_scaling_list_present_flag", [](sps_t* s) -> int* { return s->seq_scaling_list_present_flag; },
     H264_MAX_SCALING_LISTS},
    {"offset_for_ref_frame", [](sps_t* s) -> int* { return s->offset_for_ref_frame; }, H264_MAX_POC_CYCLE},
    {"bit_rate_value_minus1", [](sps_t* s) -> int* { return s->hrd.bit_rate_value_minus1; }, H264_MAX_CPB},
    {"cpb_size_value_minus1", [](sps_t* s) -> int* { return s->hrd.cpb_size_value_minus1; }, H264_MAX_CPB},
    {"cbr_flag", [](sps_t* s) -> int* { return s->hrd.cbr_flag; }, H264_MAX_CPB},
};

// One argument serves as both printed name and member, since the PPS fields listed here are direct
// members of pps_t. The absent value is fixed at 0, which the dump check relies on when it writes
// 0 itself.
#define PPS_F(tr, ours) {tr, #ours, [](pps_t* p) -> int* { return &p->ours; }, 0}

// Three rows pair different names: bottom_field_pic_order_in_frame_present_flag with
// pic_order_present_flag, and the two num_ref_idx default counts with members that lack the word
// default. As with the SPS rows, a trace element without a row or array entry is a failure.
const Scalar<pps_t> kPpsScalars[] = {
    PPS_F("pic_parameter_set_id", pic_parameter_set_id),
    PPS_F("seq_parameter_set_id", seq_parameter_set_id),
    PPS_F("entropy_coding_mode_flag", entropy_coding_mode_flag),
    PPS_F("bottom_field_pic_order_in_frame_present_flag", pic_order_present_flag),
    PPS_F("num_slice_groups_minus1", num_slice_groups_minus1),
    PPS_F("slice_group_map_type", slice_group_map_type),
    PPS_F("slice_group_change_direction_flag", slice_group_change_direction_flag),
    PPS_F("slice_group_change_rate_minus1", slice_group_change_rate_minus1),
    PPS_F("pic_size_in_map_units_minus1", pic_size_in_map_units_minus1),
    PPS_F("num_ref_idx_l0_default_active_minus1", num_ref_idx_l0_active_minus1),
    PPS_F("num_ref_idx_l1_default_active_minus1", num_ref_idx_l1_active_minus1),
    PPS_F("weighted_pred_flag", weighted_pred_flag),
    PPS_F("weighted_bipred_idc", weighted_bipred_idc),
    PPS_F("pic_init_qp_minus26", pic_init_qp_minus26),
    PPS_F("pic_init_qs_minus26", pic_init_qs_minus26),
    PPS_F("chroma_qp_index_offset", chroma_qp_index_offset),
    PPS_F("deblocking_filter_control_present_flag", deblocking_filter_control_present_flag),
    PPS_F("constrained_intra_pred_flag", constrained_intra_pred_flag),
    PPS_F("redundant_pic_cnt_present_flag", redundant_pic_cnt_present_flag),
    PPS_F("transform_8x8_mode_flag", transform_8x8_mode_flag),
    PPS_F("pic_scaling_matrix_present_flag", pic_scaling_matrix_present_flag),
    // Absent with the optional tail; FFmpeg then infers it from
    // chroma_qp_index_offset without printing it, the record keeps 0.
    PPS_F("second_chroma_qp_index_offset", second_chroma_qp_index_offset),
};

// The scaling list flags can reach index 11 in 4:4:4 streams with the 8x8 transform. The run
// length and rectangle arrays are indexed by slice group, slice_group_id by map unit, hence the
// different caps.
const Array<pps_t> kPpsArrays[] = {
    {"run_length_minus1", [](pps_t* p) -> int* { return p->run_length_minus1; }, H264_MAX_SLICE_GROUPS},
    {"top_left", [](pps_t* p) -> int* { return p->top_left; }, H264_MAX_SLICE_GROUPS},
    {"bottom_right", [](pps_t* p) -> int* { return p->bottom_right; }, H264_MAX_SLICE_GROUPS},
    {"slice_group_id", [](pps_t* p) -> int* { return p->slice_group_id; }, H264_MAX_MAP_UNITS},
    {"pic_scaling_list_present_flag", [](pps_t* p) -> int* { return p->pic_scaling_list_present_flag; },
     H264_MAX_SCALING_LISTS},
};

// These elements belong to the unit header or the trailing bits and have no row in the tables.
// Without this exemption the completeness check would fail on ordinary units; the header fields
// are compared in read_and_write_unit instead.
bool ignorable_trace_element(const std::string& n)
{
    return n == "forbidden_zero_bit" || n == "nal_ref_idc" || n == "nal_unit_type" || n == "rbsp_stop_one_bit" ||
           n == "rbsp_alignment_zero_bit";
}

// Scaling lists rebuilt from the delta_scale values that the trace shows
// after each present flag set to 1, by the rule of 7.3.2.1.1.1 (entries kept
// in coded order; a list marked use-default holds 8 everywhere).
struct TraceList {
    // A 4x4 list fills the first 16 entries; the rest stay 0 because the structure is
    // value-initialized.
    int entries[64];
    // Set to 1 when the first delta brings the next scale to 0, which is how the syntax signals
    // the default matrix.
    int use_default;
};

// Returns the lists whose present flag is 1, keyed by list index (0 to 5 are 4x4, 6 to 11 are
// 8x8). A list without an entry in the map was not coded, and the caller then expects zeros. The
// flag name tells an SPS section from a PPS section, as their flags are named differently.
std::map<int, TraceList> trace_scaling_lists(const TraceSection& sec, const std::string& flag_name)
{
    std::map<int, TraceList> lists;
    const auto& el = sec.elems;
    for (size_t k = 0; k < el.size(); k++) {
        std::string base;
        int idx;
        // Passes over delta_scale elements and other names as well as flags equal to 0, so the
        // outer loop can simply step through the whole section even though the inner loop has
        // already looked ahead.
        if (!split_index(el[k].name, &base, &idx) || base != flag_name || el[k].value != 1) continue;
        int size = idx < 6 ? 16 : 64;
        TraceList tl{};
        // Decoding starts from 8 for both values, so the first delta is relative to 8.
        int last = 8, next = 8;
        // The deltas of a list directly follow its present flag in the trace, which makes the
        // element after the flag the first candidate.
        size_t d = k + 1;
        for (int j = 0; j < size; j++) {
            // Once next is 0, no further deltas are coded and the last value repeats to the end.
            // Deltas 8 and -16 give 8 + 8 = 16 for entry 0, then 16 - 16 = 0, so entries 1 to 15
            // of a 4x4 list repeat 16.
            if (next != 0) {
                std::string b2;
                int i2;
                long long delta = 0;
                // The name test keeps the cursor from running into the next list's flag. When the
                // element is something else, d stays put and delta stays 0, which repeats the
                // previous value.
                if (d < el.size() && split_index(el[d].name, &b2, &i2) && b2 == "delta_scale") delta = el[d++].value;
                // Adding 256 before the remainder keeps the result non-negative for negative
                // deltas. From 4, a delta of -5 gives 255 % 256 = 255; from 255, a delta of 10
                // gives 521 % 256 = 9.
                next = static_cast<int>((last + delta + 256) % 256);
                // A first delta of -8 makes next 0 at j == 0 and sets the flag. It then survives
                // the loop, because next remains 0 and this line is not reached again for the
                // list.
                tl.use_default = (j == 0 && next == 0);
            }
            // With next at 0 the previous value is stored. In the use-default case that is the
            // starting 8, which then spreads to all entries of the list.
            tl.entries[j] = next == 0 ? last : next;
            last = tl.entries[j];
        }
        lists[idx] = tl;
    }
    return lists;
}

// Compares an SPS or PPS record with FFmpeg's trace of the same unit: the
// first `nscalars` scalars of the table (an element absent from the unit
// must hold its absent value), then every indexed element of the trace, then
// the scaling lists.  Every element of the trace must have a counterpart, so
// that a name missing from the tables cannot go unchecked.
template <class Rec, size_t NS, size_t NA>
void expect_record_matches_trace(Rec r, const TraceSection& sec, const Scalar<Rec> (&scalars)[NS], size_t nscalars,
                                 const Array<Rec> (&arrays)[NA], const std::string& kind)
{
    // The record parameter is a copy, so the non-const getters can be called on it without
    // touching the caller's record.
    for (size_t i = 0; i < nscalars && i < NS; i++) {
        const Scalar<Rec>& f = scalars[i];
        // Absence is checked as strictly as presence: if the unit does not code sar_width, the
        // record must hold 0 there and not a value left over from an earlier unit.
        int expected = sec.has(f.trace) ? as_field(sec.get(f.trace)) : f.absent;
        EXPECT_EQ(*f.get(&r), expected) << kind << " " << f.ours << (sec.has(f.trace) ? "" : " (absent from the unit)");
    }
    if (nscalars < NS) return;

    std::set<std::string> known;
    // Collects the names that the scalar loop has already compared, so the pass over the trace
    // skips them and is left with indexed elements and names no table knows.
    for (const auto& f : scalars) known.insert(f.trace);
    for (const auto& e : sec.elems) {
        if (known.count(e.name) || ignorable_trace_element(e.name)) continue;
        std::string base;
        int idx;
        bool matched = false;
        // Splits a name such as cbr_flag[0] into cbr_flag and 0. A name without an index falls
        // through with matched still false and is reported below.
        if (split_index(e.name, &base, &idx)) {
            if (base == "delta_scale") continue;  // checked through the lists below
            for (const auto& a : arrays) {
                if (base != a.trace) continue;
                matched = true;
                // The range test has to come before the array access, since the index comes from
                // the trace and could exceed what the record can hold.
                if (idx >= 0 && idx < a.cap) {
                    EXPECT_EQ(a.get(&r)[idx], as_field(sec.get(e.name))) << kind << " " << e.name;
                } else {
                    ADD_FAILURE() << kind << " " << e.name << " beyond the record's " << a.cap << " entries";
                }
            }
        }
        if (!matched) ADD_FAILURE() << "trace element " << e.name << " has no counterpart in the " << kind << " check";
    }

    // Here kind is more than a message label: the exact string "SPS" selects the sequence flag,
    // and any other text selects the picture flag.
    auto lists = trace_scaling_lists(sec, kind == "SPS" ? "seq_scaling_list_present_flag" : "pic_scaling_list_present_flag");
    for (int i = 0; i < H264_MAX_SCALING_LISTS; i++) {
        // The record stores the two sizes in separate arrays, so the 8x8 lists restart at 0: list
        // 8 of the syntax is ScalingList8x8[2].
        const int* got = i < 6 ? r.ScalingList4x4[i] : r.ScalingList8x8[i - 6];
        int got_default = i < 6 ? r.UseDefaultScalingMatrix4x4Flag[i] : r.UseDefaultScalingMatrix8x8Flag[i - 6];
        int size = i < 6 ? 16 : 64;
        auto it = lists.find(i);
        for (int j = 0; j < size; j++) {
            int want = it == lists.end() ? 0 : it->second.entries[j];  // a list not present stays all 0
            if (got[j] != want) {
                ADD_FAILURE() << kind << " scaling list " << i << " entry " << j << ": got " << got[j] << ", expected "
                              << want;
                // Stops at the first wrong entry, so a misread list gives one failure instead of
                // up to 64.
                break;
            }
        }
        // The flag is compared apart from the entries, because a list coded with explicit eights
        // has the same entries as a use-default list.
        EXPECT_EQ(got_default, it == lists.end() ? 0 : it->second.use_default)
            << kind << " use-default flag of list " << i;
    }
}

// Takes the record by const reference; the shared check receives its own copy, which keeps
// StreamResult unchanged for the later dump and rewrite comparisons.
void expect_sps_matches_trace(const sps_t& s, const TraceSection& sec)
{
    expect_record_matches_trace(s, sec, kSpsScalars, std::size(kSpsScalars), kSpsArrays, "SPS");
}

// Besides the table check, this tests _more_rbsp_data_present, which is the record's own note and
// not a syntax element. FFmpeg does not print it, so the expected value is inferred from the trace
// showing the first element of the tail.
void expect_pps_matches_trace(const pps_t& p, const TraceSection& sec)
{
    expect_record_matches_trace(p, sec, kPpsScalars, std::size(kPpsScalars), kPpsArrays, "PPS");
    // The optional tail begins with transform_8x8_mode_flag.
    EXPECT_EQ(p._more_rbsp_data_present, sec.has("transform_8x8_mode_flag") ? 1 : 0) << "PPS _more_rbsp_data_present";
}

// ---------------------------------------------------------------------------
// Reading every unit of a stream and writing parameter sets, SEI and
// delimiters back.

struct StreamResult {
    std::vector<sps_t> sps;  // each SPS unit's record, in stream order
    // As with the SPS records, an entry is added even when reading failed. Entry k therefore still
    // belongs to the k-th unit of its type and can be paired with the k-th trace section.
    std::vector<pps_t> pps;
    // Payload types seen in the stream, with repeats collapsed; the sei=N items of the generated
    // cases are looked up here.
    std::set<int> sei_types;
    int seis = 0, auds = 0;
    // The stream again, with every unit that was written back replaced by
    // the written unit (4-byte start codes).
    Bytes rewritten;
};

// Reads the unit into a fresh stream state that holds the SPS table of `h`
// (a PPS is read against the SPS it names) and returns its SPS or PPS.
template <class T>
bool reread(const h264_stream_t* h, const Bytes& unit, T* rec)
{
    // A fresh state makes sure that the values come from the written bytes and not from what the
    // first read left in h.
    StreamPtr h2(h264_new());
    // Copies the contents of the entries, not the pointers, so each state keeps its own table. A
    // PPS needs this because the number of its 8x8 scaling lists depends on chroma_format_idc of
    // the SPS it names.
    for (int i = 0; i < H264_MAX_SPS; i++) *h2->sps_table[i] = *h->sps_table[i];
    // read_nal_unit is given a writable buffer, so it gets a copy and the caller's unit remains
    // usable for messages and comparisons.
    Bytes copy = unit;
    int rc = read_nal_unit(h2.get(), copy.data(), static_cast<int>(copy.size()));
    if (rc <= 0) return false;
    // The branch has to be chosen at compile time: for either T, the other assignment mixes sps_t
    // and pps_t and would not compile.
    if constexpr (std::is_same_v<T, sps_t>) *rec = *h2->sps;
    else *rec = *h2->pps;
    return true;
}

// Reads one unit into h, compares it with an independent reading of the bytes, writes it back and
// compares again. If nothing was written, or the type is not handled, written stays empty and the
// caller keeps the original bytes. The function returns void because the ASSERT macros leave it
// with a bare return; they end this unit's checks, not the test.
void read_and_write_unit(h264_stream_t* h, const Unit& u, StreamResult* res, Bytes* written)
{
    // The library works on this copy, while u.bytes stays as the reference for the comparisons
    // further down.
    Bytes buf = u.bytes;
    int size = static_cast<int>(buf.size());
    int type = u.type();
    // Attaches the unit's position and first bytes to any failure in this scope, which matters
    // because a stream can hold many units of one type.
    SCOPED_TRACE("unit at offset " + std::to_string(u.offset) + ", type " + std::to_string(type) + ": " +
                 hex(u.bytes, 0, 24));
    int rc = read_nal_unit(h, buf.data(), size);
    EXPECT_EQ(h->nal->nal_unit_type, type);
    // Bits 5 and 6 of the header byte hold nal_ref_idc. For a header byte of 0x67, the shift gives
    // 3 and the mask keeps 3.
    EXPECT_EQ(h->nal->nal_ref_idc, (u.bytes[0] >> 5) & 3);
    EXPECT_EQ(h->nal->forbidden_zero_bit, 0);
    Bytes rbsp = rbsp_of(u.bytes);

    if (type == NAL_UNIT_TYPE_SPS) {
        // Stored before the result is checked, so that a failed read does not shift the later
        // records against the trace sections.
        res->sps.push_back(*h->sps);
        // Reading must consume the whole unit; a positive but smaller result is a failure too.
        EXPECT_EQ(rc, size);
        if (rc <= 0) return;
        EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->sps));
        // Snapshot taken before write_unit works on h, so the comparison at the end does not
        // depend on what writing leaves in the record.
        sps_t orig = *h->sps;
        Bytes out = write_unit(h, buf.size());
        // Also guards the access to out[0] below. When it fails, written is still empty and the
        // original SPS goes into the rewritten stream.
        ASSERT_FALSE(out.empty()) << "write_nal_unit failed for the SPS";
        *written = out;
        EXPECT_EQ(out[0], u.bytes[0]);
        Bytes wr = rbsp_of(out);
        // Bits may differ only where the writer does not copy what it read:
        // reserved_zero_2bits (written as 0) and scaling lists (re-encoded
        // from their entries).
        bool may_differ = orig.reserved_zero_2bits != 0 || orig.seq_scaling_matrix_present_flag != 0;
        if (!may_differ) {
            // Compared as RBSP, without header and escapes, so that the reported byte offset
            // points at the parameter data.
            EXPECT_EQ(wr, rbsp) << "SPS written back differs from byte " << first_difference(wr, rbsp)
                                << "\n  read:    " << hex(rbsp) << "\n  written: " << hex(wr);
        }
        // Emulation prevention is fully determined by the RBSP.
        if (wr == rbsp) {
            EXPECT_EQ(out, u.bytes) << "SPS escaped differently: " << hex(out);
        }
        sps_t again;
        // Reading back is what checks the units exempt from the byte comparison: re-encoded
        // scaling lists may use other bits but must decode to the same entries.
        ASSERT_TRUE(reread(h, out, &again)) << "the written SPS does not read back: " << hex(out);
        sps_t want = orig;
        // The writer puts 0 in these bits, so the record read back has 0 there whatever the
        // original held.
        want.reserved_zero_2bits = 0;
        // Compares the structures whole, so members that no field table lists are covered as well.
        // This needs both reads to leave members the unit does not code at the same values.
        EXPECT_EQ(memcmp(&again, &want, sizeof(sps_t)), 0) << "the written SPS reads back as another record";
    } else if (type == NAL_UNIT_TYPE_PPS) {
        EXPECT_EQ(rc, size);
        // Added before the result check for the same reason as an SPS: the index must keep
        // matching the trace.
        res->pps.push_back(*h->pps);
        if (rc <= 0) return;
        EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->pps));
        pps_t orig = *h->pps;
        Bytes out = write_unit(h, buf.size());
        ASSERT_FALSE(out.empty()) << "write_nal_unit failed for the PPS";
        *written = out;
        EXPECT_EQ(out[0], u.bytes[0]);
        Bytes wr = rbsp_of(out);
        // A PPS has no reserved bits that the writer changes, so scaling lists are the one ground
        // for accepting different bits.
        if (!orig.pic_scaling_matrix_present_flag) {
            EXPECT_EQ(wr, rbsp) << "PPS written back differs from byte " << first_difference(wr, rbsp)
                                << "\n  read:    " << hex(rbsp) << "\n  written: " << hex(wr);
        }
        // Emulation prevention is fully determined by the RBSP.
        if (wr == rbsp) {
            EXPECT_EQ(out, u.bytes) << "PPS escaped differently: " << hex(out);
        }
        pps_t again;
        // Passes h so that the second read finds the SPS that this PPS refers to.
        ASSERT_TRUE(reread(h, out, &again)) << "the written PPS does not read back: " << hex(out);
        EXPECT_EQ(memcmp(&again, &orig, sizeof(pps_t)), 0) << "the written PPS reads back as another record";
    } else if (type == NAL_UNIT_TYPE_SEI) {
        res->seis++;
        EXPECT_EQ(rc, size);
        std::vector<SeiMsg> msgs;
        // The messages are parsed a second time by the test helper, which gives expected types,
        // sizes and payloads that do not come from the library.
        ASSERT_TRUE(parse_sei_rbsp(rbsp, &msgs)) << "not a well-formed SEI RBSP: " << hex(rbsp);
        for (const auto& m : msgs) res->sei_types.insert(m.type);
        // Has to stop on a mismatch, because the loop below indexes h->seis by the position in
        // msgs.
        ASSERT_EQ(h->num_seis, static_cast<int>(msgs.size()));
        for (size_t i = 0; i < msgs.size(); i++) {
            const sei_t* s = h->seis[i];
            EXPECT_EQ(s->payloadType, msgs[i].type) << "message " << i;
            // Fatal on purpose of the next comparison: memcmp reads as many bytes as the expected
            // payload has, so the library's payload must be of the same size.
            ASSERT_EQ(s->payloadSize, msgs[i].size) << "message " << i;
            // An empty payload is skipped, since memcmp may not be given a null pointer even with
            // a length of 0.
            if (msgs[i].size > 0) {
                EXPECT_EQ(memcmp(s->payload, msgs[i].payload.data(), msgs[i].payload.size()), 0)
                    << "payload of message " << i;
            }
        }
        if (rc <= 0) return;
        // A unit can carry several messages, each with its own record; parsed is expected to point
        // at the last one.
        EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->seis[h->num_seis - 1]));
        Bytes out = write_unit(h, buf.size());
        *written = out;
        // No field is exempt for SEI, so the complete units are compared, escapes and header
        // included.
        EXPECT_EQ(out, u.bytes) << "SEI written back differs from byte " << first_difference(out, u.bytes)
                                << "\n  read:    " << hex(u.bytes) << "\n  written: " << hex(out);
    } else if (type == NAL_UNIT_TYPE_AUD) {
        res->auds++;
        EXPECT_EQ(rc, size);
        ASSERT_FALSE(rbsp.empty());
        // The three-bit value sits at the top of the first payload byte. A byte of 0xF0 gives 7,
        // and the remaining 1 0000 is the stop bit with its padding.
        EXPECT_EQ(h->aud->primary_pic_type, rbsp[0] >> 5);  // u(3), then the trailing bits
        if (rc <= 0) return;
        EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->aud));
        Bytes out = write_unit(h, buf.size());
        *written = out;
        EXPECT_EQ(out, u.bytes) << "delimiter written back: " << hex(out);
    }
}

// Feeds the units in stream order through a single state, because a PPS is read against an SPS
// seen earlier. Returns an empty result with a recorded failure if the state cannot be created.
StreamResult read_and_round_trip(const std::vector<Unit>& units)
{
    StreamResult res;
    StreamPtr h(h264_new());
    if (!h) {
        ADD_FAILURE() << "h264_new failed";
        return res;
    }
    for (const Unit& u : units) {
        Bytes written;
        read_and_write_unit(h.get(), u, &res, &written);
        // Slices and other units that are not written back pass through unchanged, so the
        // rewritten stream remains complete and FFmpeg can read it.
        const Bytes& b = written.empty() ? u.bytes : written;
        // A four-byte start code goes before every unit, whatever length the source used. Offsets
        // in the rewritten stream can therefore differ from the original.
        res.rewritten.insert(res.rewritten.end(), {0, 0, 0, 1});
        res.rewritten.insert(res.rewritten.end(), b.begin(), b.end());
    }
    return res;
}

// ---------------------------------------------------------------------------
// The analyzer's dump: each "======= SPS =======" or "======= PPS ======="
// block with its " name : value " lines.

struct DumpBlock {
    // Keyed by the printed name, index included where there is one, as in cbr_flag[0]. A name
    // printed twice in a block keeps its last value.
    std::map<std::string, long long> fields;
};

struct Dump {
    std::vector<DumpBlock> sps, pps;
};

// Works line by line with one piece of state: the block being filled, or null between blocks. A
// heading opens a block, element lines add to it, and an unrelated line closes it, so similar
// lines printed for other units are not picked up.
Dump parse_dump(const std::string& text)
{
    Dump d;
    std::istringstream in(text);
    std::string line;
    DumpBlock* cur = nullptr;
    while (std::getline(in, line)) {
        if (line == "======= SPS =======") {
            // The pointer refers into the vector and would dangle once the vector grows. That is
            // harmless here because each growth of either vector replaces it at once.
            cur = &d.sps.emplace_back();
            continue;
        }
        if (line == "======= PPS =======") {
            cur = &d.pps.emplace_back();
            continue;
        }
        // These headings stand inside an SPS block. Treating them as foreign lines would close the
        // block and lose the VUI and HRD fields after them.
        if (line == "=== VUI ===" || line == "=== HRD ===") continue;
        // Anything else that is not an element line ends the block.
        size_t colon = line.find(" : ");
        // An element line starts with a space, contains " : " and ends with a space. The empty
        // test comes before line[0] and line.back(), which need at least one character.
        if (!cur || line.empty() || line[0] != ' ' || colon == std::string::npos || line.back() != ' ') {
            cur = nullptr;
            continue;
        }
        // For " profile_idc : 100 ", b is 1 and colon is 12, so the name is the 11 characters from
        // 1, and the number starts at 12 + 3 = 15.
        size_t b = line.find_first_not_of(' ');
        std::string name = line.substr(b, colon - b);
        cur->fields[name] = strtoll(line.c_str() + colon + 3, nullptr, 10);
    }
    return d;
}

// Runs the analyzer on a file and checks its SPS and PPS dumps against the
// trace.
void expect_dump_matches_trace(const std::string& path, const Trace& t)
{
    // Standard error is discarded, so just the printed dump reaches the parser. The path is quoted
    // because the command is a single string.
    CmdResult r = run_cmd(std::string(NALSCOPE_BIN) + " " + quote(path) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << "nalscope " << path;
    Dump d = parse_dump(r.out);
    // The counts must agree before the loop, as the same index k is used for the dump blocks and
    // the trace sections.
    ASSERT_EQ(d.sps.size(), t.sps.size()) << "SPS dumps of the analyzer vs SPS units in the trace";
    ASSERT_EQ(d.pps.size(), t.pps.size()) << "PPS dumps of the analyzer vs PPS units in the trace";
    for (size_t k = 0; k < d.sps.size(); k++) {
        SCOPED_TRACE("SPS dump " + std::to_string(k));
        const auto& f = d.sps[k].fields;
        const TraceSection& sec = t.sps[k];
        for (size_t i = 0; i < std::size(kSpsScalars); i++) {
            const Scalar<sps_t>& s = kSpsScalars[i];
            auto it = f.find(s.ours);
            // The analyzer is expected to print a line for each scalar in the table, even one the
            // unit does not code; a missing line is a failure and not an absent value.
            if (it == f.end()) {
                ADD_FAILURE() << "no line for " << s.ours;
                continue;
            }
            long long want = sec.has(s.trace) ? as_field(sec.get(s.trace)) : s.absent;
            EXPECT_EQ(it->second, want) << s.ours;
        }
        // One schedule group per SchedSelIdx up to cpb_cnt_minus1.
        int cpb = static_cast<int>(sec.get("cpb_cnt_minus1"));
        // The bound is inclusive because the element holds the count minus one: a value of 0
        // checks index 0, a value of 1 checks indices 0 and 1.
        for (int i = 0; i <= cpb; i++) {
            for (const char* a : {"bit_rate_value_minus1", "cpb_size_value_minus1", "cbr_flag"}) {
                std::string n2 = std::string(a) + "[" + std::to_string(i) + "]";
                auto it = f.find(n2);
                if (it == f.end()) ADD_FAILURE() << "no line for " << n2;
                else EXPECT_EQ(it->second, sec.has(n2) ? as_field(sec.get(n2)) : 0) << n2;
            }
        }
    }
    for (size_t k = 0; k < d.pps.size(); k++) {
        SCOPED_TRACE("PPS dump " + std::to_string(k));
        const auto& f = d.pps[k].fields;
        const TraceSection& sec = t.pps[k];
        for (const auto& p : kPpsScalars) {
            // Held as std::string so that the comparisons below compare text; on the const char*
            // member, == would compare addresses.
            std::string ours = p.ours;
            // The dump leaves out the slice group details.
            if (ours == "slice_group_change_direction_flag" || ours == "slice_group_change_rate_minus1" ||
                ours == "pic_size_in_map_units_minus1")
                continue;
            auto it = f.find(ours);
            if (it == f.end()) {
                ADD_FAILURE() << "no line for " << ours;
                continue;
            }
            EXPECT_EQ(it->second, sec.has(p.trace) ? as_field(sec.get(p.trace)) : 0) << ours;
        }
    }
}

// Records against the trace, unit by unit in stream order.
void expect_records_match_trace(const StreamResult& res, const Trace& t)
{
    // The later loops use one index for both sides, so unequal counts have to end the check here.
    ASSERT_EQ(res.sps.size(), t.sps.size()) << "SPS units in the stream vs in the trace";
    ASSERT_EQ(res.pps.size(), t.pps.size()) << "PPS units in the stream vs in the trace";
    for (size_t k = 0; k < res.sps.size(); k++) {
        SCOPED_TRACE("SPS unit " + std::to_string(k));
        expect_sps_matches_trace(res.sps[k], t.sps[k]);
    }
    for (size_t k = 0; k < res.pps.size(); k++) {
        SCOPED_TRACE("PPS unit " + std::to_string(k));
        expect_pps_matches_trace(res.pps[k], t.pps[k]);
    }
}

// The stream with its parameter sets, SEI and delimiters replaced by what
// the library wrote, read by FFmpeg: the same values as the records read
// from the original (reserved_zero_2bits is written as 0).  This also holds
// the re-encoded scaling lists to FFmpeg's range check of delta_scale
// (-128..127).
void expect_rewritten_stream_matches(const StreamResult& res, const TempDir& dir, const std::string& name)
{
    SCOPED_TRACE("stream as written back");
    std::string path = dir.file(name + ".rewritten.264");
    ASSERT_TRUE(write_file(path, res.rewritten)) << path;
    Trace t = run_trace(path);
    // Works on a copy, so the reserved bits can be cleared while the caller's records keep what
    // was read.
    StreamResult want = res;
    for (sps_t& s : want.sps) s.reserved_zero_2bits = 0;
    // Just the records are compared here; the analyzer is not run on the rewritten file.
    expect_records_match_trace(want, t);
}

// ---------------------------------------------------------------------------
// Conformance streams

TEST(ConformanceStreams, ParameterSetsSeiAndDelimitersRoundTrip)
{
    // This test compares the library with the bytes themselves and the helpers' parsing, so it
    // runs without FFmpeg. It skips when the stream directory holds nothing.
    std::vector<std::string> files = conformance_streams();
    if (files.empty()) GTEST_SKIP() << "no streams in " << testutil::streams_dir();
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        Bytes data = testutil::read_file(f);
        std::vector<Unit> units = split_annexb(data);
        ASSERT_FALSE(units.empty());
        StreamResult res = read_and_round_trip(units);
        // Every stream of the set starts with its parameter sets.
        EXPECT_GE(res.sps.size(), 1u);
        EXPECT_GE(res.pps.size(), 1u);
        // The first unit must be an SPS, which also means that a PPS met later in the walk has at
        // least one SPS before it.
        EXPECT_EQ(units.front().type(), NAL_UNIT_TYPE_SPS);
    }
}

// Checks each stream in three ways against FFmpeg: the records read by the library, the analyzer's
// printed fields, and the stream after the library has rewritten its units. The records are read
// once and serve for both the original and the rewritten trace.
TEST(ConformanceStreams, ParameterSetsMatchTraceHeadersDumpAndRewrite)
{
    SKIP_WITHOUT_FFMPEG();
    std::vector<std::string> files = conformance_streams();
    if (files.empty()) GTEST_SKIP() << "no streams in " << testutil::streams_dir();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        Bytes data = testutil::read_file(f);
        StreamResult res = read_and_round_trip(split_annexb(data));
        Trace t = run_trace(f);
        // An empty trace would otherwise surface as a mere count mismatch; showing the start of
        // the raw output, cut at 2000 characters, tells whether FFmpeg refused the file.
        ASSERT_FALSE(t.sps.empty()) << "no SPS in FFmpeg's trace:\n" << t.raw.substr(0, 2000);
        expect_records_match_trace(res, t);
        expect_dump_matches_trace(f, t);
        expect_rewritten_stream_matches(res, dir, std::filesystem::path(f).filename().string());
    }
}

// ---------------------------------------------------------------------------
// Streams made by x264

struct GenCase {
    // Used as the file name and as the suffix of the test name. GoogleTest requires such names to
    // be unique and made of letters, digits and underscores.
    const char* name;
    const char* size;
    int frames;
    // May hold the placeholder {CQMFILE}, which the test replaces with the path of the matrix
    // file. A null pointer selects the options built from kCqmOpts, a std::string made at run time
    // that this constant table cannot contain.
    const char* opts;    // ffmpeg encoder options
    // Items are separated by spaces and looked up in the first SPS, then the first PPS. An item
    // with value 0 still requires the element to be present in the stream.
    const char* expect;  // "element=value" items the trace must show, and
                         // "sei=N" payload types, so that each case keeps
                         // covering what it is there for
};

// Custom scaling matrices for x264 (given in raster order; coded zig-zag).
// The inter 4x4 luma list jumps between 4, 255 and 9, so its coded
// differences 251 and -246 must be folded into -128..127 (-5 and 10); the
// intra chroma list is flat 16, which x264 ends early (deltas 8, -16) and the
// library writes out in full.
const std::string kCqmOpts =
    "cqm4iy=6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42"
    ":cqm4py=4,255,4,255,9,9,9,9,9,9,9,9,9,9,9,9"
    ":cqm4ic=16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16"
    ":cqm8i=" + [] {
        std::string s;
        // Gives 6, 9, 12 and so on up to 6 + 3 * 63 = 195, joined by commas with none before the
        // first.
        for (int i = 0; i < 64; i++) s += (i ? "," : "") + std::to_string(std::min(255, 6 + 3 * i));
        return s;
    }() + ":cqm8p=" + [] {
        std::string s;
        // Gives 1, 38, 75 and so on, wrapping after 223 to 5. The values stay within 1 to 255,
        // avoiding 0, and all 64 differ, because 37 and 255 share no factor, so a misplaced entry
        // is noticed.
        for (int i = 0; i < 64; i++) s += (i ? "," : "") + std::to_string(1 + (37 * i) % 255);
        return s;
    }();

// An x264 matrix file with all twelve lists, each distinct, so that a list
// read into the wrong place shows.
const char kCqmFile[] =
    "INTRA4X4_LUMA =\n6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42\n"
    "INTRA4X4_CHROMAU =\n7,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42\n"
    "INTRA4X4_CHROMAV =\n8,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42\n"
    "INTER4X4_LUMA =\n10,14,20,24,14,20,24,27,20,24,27,30,24,27,30,34\n"
    "INTER4X4_CHROMAU =\n11,14,20,24,14,20,24,27,20,24,27,30,24,27,30,34\n"
    "INTER4X4_CHROMAV =\n12,14,20,24,14,20,24,27,20,24,27,30,24,27,30,34\n"
    "INTRA8X8_LUMA =\n6,10,13,16,18,23,25,27,10,11,16,18,23,25,27,29,13,16,18,23,25,27,29,31,16,18,23,25,27,"
    "29,31,33,18,23,25,27,29,31,33,36,23,25,27,29,31,33,36,38,25,27,29,31,33,36,38,40,27,29,31,33,36,38,40,42\n"
    "INTER8X8_LUMA =\n9,13,15,17,19,21,22,24,13,13,17,19,21,22,24,25,15,17,19,21,22,24,25,27,17,19,21,22,24,"
    "25,27,28,19,21,22,24,25,27,28,30,21,22,24,25,27,28,30,32,22,24,25,27,28,30,32,33,24,25,27,28,30,32,33,35\n"
    "INTRA8X8_CHROMAU =\n7,10,13,16,18,23,25,27,10,11,16,18,23,25,27,29,13,16,18,23,25,27,29,31,16,18,23,25,27,"
    "29,31,33,18,23,25,27,29,31,33,36,23,25,27,29,31,33,36,38,25,27,29,31,33,36,38,40,27,29,31,33,36,38,40,42\n"
    "INTER8X8_CHROMAU =\n10,13,15,17,19,21,22,24,13,13,17,19,21,22,24,25,15,17,19,21,22,24,25,27,17,19,21,22,24,"
    "25,27,28,19,21,22,24,25,27,28,30,21,22,24,25,27,28,30,32,22,24,25,27,28,30,32,33,24,25,27,28,30,32,33,35\n"
    "INTRA8X8_CHROMAV =\n8,10,13,16,18,23,25,27,10,11,16,18,23,25,27,29,13,16,18,23,25,27,29,31,16,18,23,25,27,"
    "29,31,33,18,23,25,27,29,31,33,36,23,25,27,29,31,33,36,38,25,27,29,31,33,36,38,40,27,29,31,33,36,38,40,42\n"
    "INTER8X8_CHROMAV =\n11,13,15,17,19,21,22,24,13,13,17,19,21,22,24,25,15,17,19,21,22,24,25,27,17,19,21,22,24,"
    "25,27,28,19,21,22,24,25,27,28,30,21,22,24,25,27,28,30,32,22,24,25,27,28,30,32,33,24,25,27,28,30,32,33,35\n";

// Each row is one encoder setup with the elements that prove it took effect. In the Cropping row,
// 66x50 is coded as 80x64 in whole macroblocks; 4:2:0 counts cropping in steps of two samples, so
// both offsets are 14 / 2 = 7. The rows with {CQMFILE} or a null opts get their final options
// inside the test.
const GenCase kGenCases[] = {
    {"Baseline", "64x64", 5, "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params constrained-intra=1:ref=1",
     "profile_idc=66 constraint_set0_flag=1 pic_order_cnt_type=2 entropy_coding_mode_flag=0 "
     "constrained_intra_pred_flag=1 sei=5"},
    {"Main", "64x64", 5, "-pix_fmt yuv420p -c:v libx264 -profile:v main",
     "profile_idc=77 pic_order_cnt_type=0 entropy_coding_mode_flag=1"},
    {"High", "64x64", 5, "-pix_fmt yuv420p -c:v libx264 -profile:v high",
     "profile_idc=100 transform_8x8_mode_flag=1 weighted_pred_flag=1 weighted_bipred_idc=2"},
    {"High10", "64x64", 5, "-pix_fmt yuv420p10le -c:v libx264 -profile:v high10",
     "profile_idc=110 bit_depth_luma_minus8=2 bit_depth_chroma_minus8=2"},
    // Intra-only High 10: constraint_set3_flag, and a VUI without
    // bitstream restriction.
    {"High10Intra", "64x64", 3, "-pix_fmt yuv420p10le -c:v libx264 -profile:v high10 -x264-params keyint=1",
     "profile_idc=110 constraint_set3_flag=1 bitstream_restriction_flag=0"},
    {"High422", "64x64", 5, "-pix_fmt yuv422p -c:v libx264 -profile:v high422", "profile_idc=122 chroma_format_idc=2"},
    // High 4:4:4 Predictive (profile_idc 244): the chroma group with
    // separate_colour_plane_flag; lossless coding sets the transform bypass.
    {"High444", "64x64", 5, "-pix_fmt yuv444p -c:v libx264 -profile:v high444",
     "profile_idc=244 chroma_format_idc=3 separate_colour_plane_flag=0 transform_8x8_mode_flag=1"},
    {"High444_10bit", "64x64", 5, "-pix_fmt yuv444p10le -c:v libx264 -profile:v high444",
     "profile_idc=244 chroma_format_idc=3 bit_depth_luma_minus8=2 bit_depth_chroma_minus8=2"},
    {"Lossless", "64x64", 5, "-pix_fmt yuv420p -c:v libx264 -qp 0",
     "profile_idc=244 chroma_format_idc=1 qpprime_y_zero_transform_bypass_flag=1"},
    {"High444No8x8", "64x64", 5, "-pix_fmt yuv444p -c:v libx264 -profile:v high444 -x264-params 8x8dct=0",
     "profile_idc=244 chroma_format_idc=3"},
    // A matrix file with all twelve lists: 4:4:4 with the 8x8 transform
    // carries the Cb and Cr 8x8 lists 8 to 11 in the PPS; without the 8x8
    // transform, six lists.
    {"High444Cqm", "64x64", 5, "-pix_fmt yuv444p -c:v libx264 -x264-params cqmfile={CQMFILE}",
     "profile_idc=244 pic_scaling_list_present_flag[8]=1 pic_scaling_list_present_flag[9]=1"},
    {"High444CqmNo8x8", "64x64", 5, "-pix_fmt yuv444p -c:v libx264 -x264-params cqmfile={CQMFILE}:8x8dct=0",
     "profile_idc=244 transform_8x8_mode_flag=0 pic_scaling_list_present_flag[1]=1"},
    {"FullVui", "64x64", 5,
     "-vf setsar=7/5 -pix_fmt yuv420p -c:v libx264 -profile:v high -color_primaries bt470bg -color_trc smpte170m "
     "-colorspace smpte170m -color_range pc -x264-params overscan=show:videoformat=pal:chromaloc=1:frame-packing=3",
     "aspect_ratio_idc=255 sar_width=7 sar_height=5 overscan_info_present_flag=1 video_full_range_flag=1 "
     "colour_primaries=5 chroma_loc_info_present_flag=1 sei=45"},
    {"HrdVbrPicStruct", "64x64", 5,
     "-pix_fmt yuv420p -c:v libx264 -profile:v main -x264-params nal-hrd=vbr:vbv-maxrate=300:vbv-bufsize=600:pic-struct=1",
     "nal_hrd_parameters_present_flag=1 cbr_flag[0]=0 pic_struct_present_flag=1 sei=0 sei=1"},
    {"HrdCbr", "64x64", 5,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -b:v 100k -x264-params nal-hrd=cbr:vbv-maxrate=100:vbv-bufsize=100",
     "nal_hrd_parameters_present_flag=1 cbr_flag[0]=1 sei=0 sei=1"},
    {"Cropping", "66x50", 5, "-pix_fmt yuv420p -c:v libx264 -profile:v high",
     "frame_cropping_flag=1 frame_crop_right_offset=7 frame_crop_bottom_offset=7"},
    {"Cavlc", "64x64", 5, "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params cabac=0:chroma-qp-offset=4",
     "profile_idc=100 entropy_coding_mode_flag=0 transform_8x8_mode_flag=1"},
    {"NoWeightedPrediction", "64x64", 5,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params weightp=0:weightb=0",
     "weighted_pred_flag=0 weighted_bipred_idc=0"},
    {"CqmJvt", "64x64", 5, "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params cqm=jvt",
     "pic_scaling_matrix_present_flag=1"},
    {"CqmCustom", "64x64", 5, nullptr /* kCqmOpts */,
     "pic_scaling_matrix_present_flag=1 pic_scaling_list_present_flag[3]=1 pic_scaling_list_present_flag[6]=1"},
    {"OpenGop", "64x64", 12,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params open-gop=1:keyint=4:min-keyint=1:bframes=2:scenecut=0",
     "sei=6"},
    {"IntraRefresh", "64x64", 8, "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params intra-refresh=1:keyint=4",
     "sei=6"},
    {"Interlaced", "64x64", 5, "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params interlaced=1",
     "frame_mbs_only_flag=0 mb_adaptive_frame_field_flag=1 sei=1"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GenCase& c, std::ostream* os) { *os << c.name; }

// The parameter is one row of kGenCases, so each encoder setup runs, fails and can be filtered as
// a test of its own.
class X264Stream : public ::testing::TestWithParam<GenCase> {};

// Encodes the case, confirms that the stream holds the features the case was written for, and then
// applies the same three comparisons as for the conformance streams. The feature check matters
// because an encoder that ignored an option would let the comparisons pass without covering it.
TEST_P(X264Stream, RoundTripsAndMatchesTraceHeaders)
{
    SKIP_WITHOUT_FFMPEG();
    const GenCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file(std::string(c.name) + ".264");
    std::string opts = c.opts ? c.opts : "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params " + kCqmOpts;
    // The path lies in a temporary directory known only at run time, hence the placeholder in the
    // table.
    size_t cqm = opts.find("{CQMFILE}");
    if (cqm != std::string::npos) {
        std::string file = dir.file("matrices.cfg");
        // strlen leaves out the terminating zero byte, which sizeof would have written into the
        // matrix file.
        ASSERT_TRUE(write_file(file, Bytes(kCqmFile, kCqmFile + strlen(kCqmFile)))) << file;
        // 9 is the length of "{CQMFILE}"; the rest of the option string, such as :8x8dct=0, stays
        // behind the path.
        opts.replace(cqm, 9, file);
    }
    // The appended -f h264 asks for a raw Annex B stream, the form that split_annexb takes apart.
    // An empty string returned means success, otherwise it is the message shown by the assertion.
    std::string err = ffmpeg_encode(c.size, c.frames, opts + " -f h264", path);
    ASSERT_EQ(err, "");

    Bytes data = testutil::read_file(path);
    std::vector<Unit> units = split_annexb(data);
    StreamResult res = read_and_round_trip(units);
    Trace t = run_trace(path);
    ASSERT_FALSE(t.sps.empty()) << "no SPS in FFmpeg's trace:\n" << t.raw.substr(0, 2000);
    // Together with the check above, this makes the accesses to element 0 of both vectors valid in
    // the loop.
    ASSERT_FALSE(t.pps.empty());

    // The case covers what it is meant to.
    std::istringstream items(c.expect);
    std::string item;
    while (items >> item) {
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        long long v = strtoll(item.c_str() + eq + 1, nullptr, 10);
        // SEI types come from the library's reading, checked against the test's own parser, while
        // the other names are looked up in the trace sections.
        if (name == "sei") {
            EXPECT_TRUE(res.sei_types.count(static_cast<int>(v))) << "no SEI message of type " << v;
        } else {
            // The SPS takes precedence for a name that occurs in both, such as
            // seq_parameter_set_id. If neither has the name, the PPS is chosen and has() then
            // fails the item.
            const TraceSection& sec = t.sps[0].has(name) ? t.sps[0] : t.pps[0];
            EXPECT_TRUE(sec.has(name) && sec.get(name) == v) << "the stream lacks " << item;
        }
    }

    expect_records_match_trace(res, t);
    expect_dump_matches_trace(path, t);
    expect_rewritten_stream_matches(res, dir, c.name);
}

// The generator names each test after its row instead of its index, so a failure shows the setup
// by name.
INSTANTIATE_TEST_SUITE_P(Generated, X264Stream, ::testing::ValuesIn(kGenCases),
                         [](const ::testing::TestParamInfo<GenCase>& i) { return std::string(i.param.name); });

// The committed sample that `make run` shows: present, small, and carrying
// the units it is described with.
TEST(SampleStream, HoldsParameterSetsDelimitersAndSei)
{
    // The path is taken from the source directory, so the test does not depend on the directory it
    // is started in.
    std::string path = testutil::source_dir() + "/samples/sample.264";
    Bytes data = testutil::read_file(path);
    ASSERT_FALSE(data.empty()) << path;
    // The bounds are wide on purpose of catching a truncated or swapped sample rather than fixing
    // its exact size: anything from 10000 to 40000 bytes passes.
    EXPECT_GE(data.size(), 10000u);
    EXPECT_LE(data.size(), 40000u);
    // Runs the complete read and write comparison on the sample too, not just the counts below.
    StreamResult res = read_and_round_trip(split_annexb(data));
    EXPECT_GE(res.sps.size(), 1u);
    EXPECT_GE(res.pps.size(), 1u);
    EXPECT_GE(res.auds, 1);
    EXPECT_TRUE(res.sei_types.count(5)) << "x264's user data SEI";
}

// ---------------------------------------------------------------------------
// avcC of an MP4 written by FFmpeg

// ISO/IEC 14496-12 boxes: 32-bit size (1: a 64-bit size follows the type;
// 0: to the end of the enclosing range) and a four-character type.
bool find_box(const Bytes& f, size_t begin, size_t end, const char* type, size_t* body, size_t* body_end)
{
    // Scans the sibling boxes in [begin, end) without descending into them, and returns the range
    // of the first match's body. The outputs are assigned only on success, and begin and end are
    // passed by value, so a caller may give the variables holding the range as the outputs too.
    size_t p = begin;
    // A box header takes 8 bytes; fewer left over at the end means that there are no more boxes.
    while (p + 8 <= end) {
        // The size is big-endian. The bytes are widened before the shift, because a first byte of
        // 128 or more shifted by 24 would not fit an int.
        uint64_t size = (uint64_t(f[p]) << 24) | (uint64_t(f[p + 1]) << 16) | (uint64_t(f[p + 2]) << 8) | f[p + 3];
        size_t hdr = 8;
        if (size == 1) {
            if (p + 16 > end) return false;
            size = 0;
            // The 64-bit size occupies bytes 8 to 15, after the type, which makes the header 16
            // bytes long.
            for (int i = 0; i < 8; i++) size = (size << 8) | f[p + 8 + static_cast<size_t>(i)];
            hdr = 16;
        } else if (size == 0) {
            size = end - p;
        }
        // The size counts the header, so a smaller value is malformed. Accepting a size of 0 from
        // the 64-bit field would also leave p where it is and repeat the loop forever.
        if (size < hdr || p + size > end) return false;
        if (memcmp(&f[p + 4], type, 4) == 0) {
            *body = p + hdr;
            *body_end = p + static_cast<size_t>(size);
            return true;
        }
        p += static_cast<size_t>(size);
    }
    return false;
}

// The avcC payload: moov/trak/mdia/minf/stbl/stsd, whose body is a version
// and flags word and an entry count before the sample entries, then the avc1
// entry, whose child boxes follow 78 bytes of visual sample entry fields.
Bytes extract_avcc(const Bytes& f)
{
    // b and e bound the current search range; each successful find_box narrows them to the body of
    // the box just found. Any box missing on the way gives an empty result, which the test reports
    // as no avcC box.
    size_t b = 0, e = f.size();
    for (const char* t : {"moov", "trak", "mdia", "minf", "stbl", "stsd"})
        if (!find_box(f, b, e, t, &b, &e)) return {};
    if (!find_box(f, b + 8, e, "avc1", &b, &e)) return {};
    if (!find_box(f, b + 78, e, "avcC", &b, &e)) return {};
    // The iterator offsets are signed, hence the casts. The result is the box body alone, starting
    // at configurationVersion.
    return Bytes(f.begin() + static_cast<long>(b), f.begin() + static_cast<long>(e));
}

// Where the last picture parameter set ends, walking the lengths of the
// record (ISO/IEC 14496-15 5.3.3.1); 0 if the record is cut short.
size_t avcc_parameter_sets_end(const Bytes& a)
{
    // Six bytes come before the first SPS: version, profile, compatibility, level, the length size
    // and the SPS count.
    if (a.size() < 6) return 0;
    size_t p = 6;
    // The count is in the low five bits; the upper three are reserved, so 0xE1 means one SPS.
    int nsps = a[5] & 0x1F;
    for (int i = 0; i < nsps; i++) {
        if (p + 2 > a.size()) return 0;
        // Skips the 16-bit length and the unit. For a single SPS of 25 bytes, p goes from 6 to 33,
        // where the PPS count is. A length that runs past the end is caught by the next bounds
        // test.
        p += 2 + ((size_t(a[p]) << 8) | a[p + 1]);
    }
    // Covers two cases at once: a last SPS that overruns the record, and a record that ends before
    // the PPS count.
    if (p + 1 > a.size()) return 0;
    int npps = a[p++];
    for (int i = 0; i < npps; i++) {
        if (p + 2 > a.size()) return 0;
        p += 2 + ((size_t(a[p]) << 8) | a[p + 1]);
    }
    // The length of the last PPS has not been checked inside the loop, so an overrun shows up
    // here.
    return p <= a.size() ? p : 0;
}

// Lets unique_ptr release the record through the library's avcc_free, including when an ASSERT
// leaves the test early.
struct AvccDeleter {
    void operator()(avcc_t* a) const { avcc_free(a); }
};
using AvccPtr = std::unique_ptr<avcc_t, AvccDeleter>;

struct Mp4Case {
    const char* name;
    const char* opts;
    bool exact;  // no scaling lists: the parameter sets are written back bit for bit
};

// The record taken from the file is read by the library, compared with the raw bytes, written, and
// read again into a fresh state. Both cases must give equal records; byte equality is asked just
// of the case without scaling lists.
TEST(Mp4Avcc, ReadWriteReadGivesTheSameRecord)
{
    SKIP_WITHOUT_FFMPEG();
    const Mp4Case cases[] = {
        {"high", "-pix_fmt yuv420p -c:v libx264 -profile:v high", true},
        {"high_cqm", "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params cqm4ic=16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16",
         false},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Mp4Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".mp4");
        ASSERT_EQ(ffmpeg_encode("64x64", 5, c.opts, path), "");
        Bytes avcc_bytes = extract_avcc(testutil::read_file(path));
        // Seven bytes are the least a record can have: the six fixed ones and the PPS count. It
        // also covers the direct accesses to bytes 0 to 5 below.
        ASSERT_GE(avcc_bytes.size(), 7u) << "no avcC box found";
        size_t ps_end = avcc_parameter_sets_end(avcc_bytes);
        ASSERT_GT(ps_end, 0u);

        StreamPtr h(h264_new());
        AvccPtr rec(avcc_new());
        // The reader gets a copy, so the expected values can be taken from avcc_bytes afterwards.
        Bytes in = avcc_bytes;
        bs_t b;
        bs_init(&b, in.data(), in.size());
        // The expected return value is the number of bytes consumed, computed separately by
        // avcc_parameter_sets_end.
        int rc = read_avcc(rec.get(), h.get(), &b);
        // The High profile extension after the last PPS is left unread.
        EXPECT_EQ(rc, static_cast<int>(ps_end));
        EXPECT_EQ(rec->configurationVersion, avcc_bytes[0]);
        EXPECT_EQ(rec->AVCProfileIndication, avcc_bytes[1]);
        EXPECT_EQ(rec->AVCProfileIndication, 100);
        EXPECT_EQ(rec->profile_compatibility, avcc_bytes[2]);
        EXPECT_EQ(rec->AVCLevelIndication, avcc_bytes[3]);
        EXPECT_EQ(rec->lengthSizeMinusOne, avcc_bytes[4] & 3);
        // Fatal because the count bounds the loops over sps_table; going on with a wrong count
        // would compare the wrong entries.
        ASSERT_EQ(rec->numOfSequenceParameterSets, avcc_bytes[5] & 0x1F);
        ASSERT_GE(rec->numOfSequenceParameterSets, 1);
        ASSERT_GE(rec->numOfPictureParameterSets, 1);
        // Checked in advance so that the later dereferences of these entries have a record behind
        // them.
        for (int i = 0; i < rec->numOfSequenceParameterSets; i++) ASSERT_NE(rec->sps_table[i], nullptr);
        for (int i = 0; i < rec->numOfPictureParameterSets; i++) ASSERT_NE(rec->pps_table[i], nullptr);
        // The SPS unit itself: profile_idc, the constraint byte and level_idc
        // follow its header byte at offset 8.
        EXPECT_EQ(rec->sps_table[0]->profile_idc, avcc_bytes[9]);
        // The offsets follow from the layout: 6 fixed bytes and a 2-byte length put the unit's
        // header at 8, profile_idc at 9, the constraint byte at 10 and level_idc at 11.
        EXPECT_EQ(rec->sps_table[0]->level_idc, avcc_bytes[11]);

        Bytes out(4096);
        bs_t w;
        bs_init(&w, out.data(), out.size());
        int wrc = write_avcc(rec.get(), h.get(), &w);
        ASSERT_GT(wrc, 0);
        // Trims the buffer to what was written, so the byte comparison and the second read see the
        // record and not the unused rest of the 4096 bytes.
        out.resize(static_cast<size_t>(wrc));
        EXPECT_EQ(out[0], 1);                 // configurationVersion
        EXPECT_EQ(out[4] & 0xFC, 0xFC);       // reserved '111111'b
        EXPECT_EQ(out[5] & 0xE0, 0xE0);       // reserved '111'b
        if (c.exact) {
            // The expected bytes stop at the last PPS, because the extension that may follow was
            // not read and so is not written.
            Bytes want(avcc_bytes.begin(), avcc_bytes.begin() + static_cast<long>(ps_end));
            want[0] = 1;
            // The writer sets the reserved bits to 1. A length size byte of 0x03 is therefore
            // expected as 0xFF, and on the next line a count byte of 0x01 as 0xE1.
            want[4] |= 0xFC;
            want[5] |= 0xE0;
            EXPECT_EQ(out, want) << "written: " << hex(out, 0, 80) << "\nread:    " << hex(want, 0, 80);
        }

        // A new state and record make sure that the second reading rests on the written bytes
        // alone.
        StreamPtr h2(h264_new());
        AvccPtr rec2(avcc_new());
        bs_t b2;
        bs_init(&b2, out.data(), out.size());
        // The second read must consume exactly what was written; a smaller result would mean that
        // the two disagree about the layout.
        EXPECT_EQ(read_avcc(rec2.get(), h2.get(), &b2), wrc);
        EXPECT_EQ(rec2->configurationVersion, 1);
        EXPECT_EQ(rec2->AVCProfileIndication, rec->AVCProfileIndication);
        EXPECT_EQ(rec2->profile_compatibility, rec->profile_compatibility);
        EXPECT_EQ(rec2->AVCLevelIndication, rec->AVCLevelIndication);
        EXPECT_EQ(rec2->lengthSizeMinusOne, rec->lengthSizeMinusOne);
        // Equal counts are required before the loops below, which take their bound from the first
        // record but index both.
        ASSERT_EQ(rec2->numOfSequenceParameterSets, rec->numOfSequenceParameterSets);
        ASSERT_EQ(rec2->numOfPictureParameterSets, rec->numOfPictureParameterSets);
        for (int i = 0; i < rec->numOfSequenceParameterSets; i++) {
            ASSERT_NE(rec2->sps_table[i], nullptr);
            // A copy with the reserved bits cleared, as the writer stores 0 there. For high_cqm
            // this comparison shows that the lists survive even though their coded form may
            // change.
            sps_t want = *rec->sps_table[i];
            want.reserved_zero_2bits = 0;
            EXPECT_EQ(memcmp(rec2->sps_table[i], &want, sizeof(sps_t)), 0) << "SPS " << i;
        }
        for (int i = 0; i < rec->numOfPictureParameterSets; i++) {
            ASSERT_NE(rec2->pps_table[i], nullptr);
            // No adjustment is needed for a PPS: nothing in its record is changed by writing, so
            // the two structures are compared as they are.
            EXPECT_EQ(memcmp(rec2->pps_table[i], rec->pps_table[i], sizeof(pps_t)), 0) << "PPS " << i;
        }
    }
}

}  // namespace
