// Sequence parameter set (ITU-T H.264 7.3.2.1.1), its scaling lists
// (7.3.2.1.1.1), VUI and HRD parameters (E.1.1, E.1.2) and the SPS dump.
//
// Fixtures are built with testutil::Bits from the syntax tables of the
// standard, read with read_nal_unit, checked field by field and written back
// with write_nal_unit.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "support/param_sets.h"
#include "test_util.h"

namespace {

using testutil::Bits;
using testutil::escape;
using testutil::hex;
using testutil::read_unit;
using testutil::Stream;
using namespace testutil;

// Builds sequence parameter set units from SpsSyntax descriptions or fixed bytes, reads them into
// a stream, and compares the resulting record, return value, table slots and dump text with what
// the description predicts. Most tests then write the current record back and compare bytes. The
// expect_ helpers carry those comparisons, while small builders such as baseline and with_hrd
// supply variations on one known unit. The shared state is the stream's table of SPS slots and its
// pointer to the current one, so the order of reads decides what a later write or dump sees;
// snapshot copies the table for before-and-after checks.
std::vector<sps_t> snapshot(h264_stream_t* h)
{
    std::vector<sps_t> v;
    // Pushes the struct itself, not the slot pointer. A later read that refills a slot therefore
    // cannot alter the saved copy.
    for (int i = 0; i < H264_MAX_SPS; i++) v.push_back(*h->sps_table[i]);
    return v;
}

// Compares one HRD set with the description it was built from. The coded count is the number of
// schedules less one, so the three schedules of nal_hrd_3 must give cpb_cnt_minus1 2. Array
// entries past the last described schedule are not looked at, because an earlier, longer set may
// have left values there.
void expect_hrd(const hrd_t& r, const HrdSyntax& s)
{
    EXPECT_EQ(r.cpb_cnt_minus1, static_cast<int>(s.sched.size()) - 1);
    EXPECT_EQ(r.bit_rate_scale, s.bit_rate_scale);
    EXPECT_EQ(r.cpb_size_scale, s.cpb_size_scale);
    // The second bound keeps the index inside the record's arrays even if a description holds more
    // schedules than a record can.
    for (size_t i = 0; i < s.sched.size() && i < static_cast<size_t>(H264_MAX_CPB); i++) {
        SCOPED_TRACE("SchedSelIdx " + std::to_string(i));
        EXPECT_EQ(r.bit_rate_value_minus1[i], static_cast<int>(s.sched[i].bit_rate_value_minus1));
        EXPECT_EQ(r.cpb_size_value_minus1[i], static_cast<int>(s.sched[i].cpb_size_value_minus1));
        EXPECT_EQ(r.cbr_flag[i], s.sched[i].cbr_flag);
    }
    EXPECT_EQ(r.initial_cpb_removal_delay_length_minus1, s.initial_cpb_removal_delay_length_minus1);
    EXPECT_EQ(r.cpb_removal_delay_length_minus1, s.cpb_removal_delay_length_minus1);
    EXPECT_EQ(r.dpb_output_delay_length_minus1, s.dpb_output_delay_length_minus1);
    EXPECT_EQ(r.time_offset_length, s.time_offset_length);
}

// Compares the VUI fields without looking at the flags that govern them. A description must
// therefore leave a dependent field at its default when its flag is off, or the test fails: a
// sar_width set beside an aspect_ratio_idc other than 255 would be expected but not read. The
// contents of the HRD sets are not covered here; callers pass them to expect_hrd.
void expect_vui(const vui_t& r, const VuiSyntax& v)
{
    EXPECT_EQ(r.aspect_ratio_info_present_flag, v.aspect_ratio_info_present_flag);
    EXPECT_EQ(r.aspect_ratio_idc, v.aspect_ratio_idc);
    EXPECT_EQ(r.sar_width, v.sar_width);
    EXPECT_EQ(r.sar_height, v.sar_height);
    EXPECT_EQ(r.overscan_info_present_flag, v.overscan_info_present_flag);
    EXPECT_EQ(r.overscan_appropriate_flag, v.overscan_appropriate_flag);
    EXPECT_EQ(r.video_signal_type_present_flag, v.video_signal_type_present_flag);
    EXPECT_EQ(r.video_format, v.video_format);
    EXPECT_EQ(r.video_full_range_flag, v.video_full_range_flag);
    EXPECT_EQ(r.colour_description_present_flag, v.colour_description_present_flag);
    EXPECT_EQ(r.colour_primaries, v.colour_primaries);
    EXPECT_EQ(r.transfer_characteristics, v.transfer_characteristics);
    EXPECT_EQ(r.matrix_coefficients, v.matrix_coefficients);
    EXPECT_EQ(r.chroma_loc_info_present_flag, v.chroma_loc_info_present_flag);
    EXPECT_EQ(r.chroma_sample_loc_type_top_field, static_cast<int>(v.chroma_sample_loc_type_top_field));
    EXPECT_EQ(r.chroma_sample_loc_type_bottom_field, static_cast<int>(v.chroma_sample_loc_type_bottom_field));
    EXPECT_EQ(r.timing_info_present_flag, v.timing_info_present_flag);
    // The record stores this 32-bit unsigned element in a signed field, so the expected value goes
    // through the same conversion: 0x80000000 becomes -2147483648 and 0xFFFFFFFF becomes -1.
    EXPECT_EQ(r.num_units_in_tick, static_cast<int32_t>(v.num_units_in_tick));
    EXPECT_EQ(r.time_scale, static_cast<int32_t>(v.time_scale));
    EXPECT_EQ(r.fixed_frame_rate_flag, v.fixed_frame_rate_flag);
    // The description uses a bool to say whether the set is coded, and the record keeps the flag
    // as an int.
    EXPECT_EQ(r.nal_hrd_parameters_present_flag, v.nal_hrd ? 1 : 0);
    EXPECT_EQ(r.vcl_hrd_parameters_present_flag, v.vcl_hrd ? 1 : 0);
    EXPECT_EQ(r.low_delay_hrd_flag, v.low_delay_hrd_flag);
    EXPECT_EQ(r.pic_struct_present_flag, v.pic_struct_present_flag);
    EXPECT_EQ(r.bitstream_restriction_flag, v.bitstream_restriction_flag);
    EXPECT_EQ(r.motion_vectors_over_pic_boundaries_flag, v.motion_vectors_over_pic_boundaries_flag);
    EXPECT_EQ(r.max_bytes_per_pic_denom, static_cast<int>(v.max_bytes_per_pic_denom));
    EXPECT_EQ(r.max_bits_per_mb_denom, static_cast<int>(v.max_bits_per_mb_denom));
    EXPECT_EQ(r.log2_max_mv_length_horizontal, static_cast<int>(v.log2_max_mv_length_horizontal));
    EXPECT_EQ(r.log2_max_mv_length_vertical, static_cast<int>(v.log2_max_mv_length_vertical));
    EXPECT_EQ(r.num_reorder_frames, static_cast<int>(v.num_reorder_frames));
    EXPECT_EQ(r.max_dec_frame_buffering, static_cast<int>(v.max_dec_frame_buffering));
}

// Every field except the scaling lists, which the tests state explicitly.
void expect_sps(const sps_t& r, const SpsSyntax& s)
{
    EXPECT_EQ(r.profile_idc, s.profile_idc);
    // constraint_flags packs the six flags with set 0 in bit 5 and set 5 in bit 0. The value 0x30
    // is 110000, so sets 0 and 1 are on; 0x03 turns on sets 4 and 5.
    EXPECT_EQ(r.constraint_set0_flag, (s.constraint_flags >> 5) & 1);
    EXPECT_EQ(r.constraint_set1_flag, (s.constraint_flags >> 4) & 1);
    EXPECT_EQ(r.constraint_set2_flag, (s.constraint_flags >> 3) & 1);
    EXPECT_EQ(r.constraint_set3_flag, (s.constraint_flags >> 2) & 1);
    EXPECT_EQ(r.constraint_set4_flag, (s.constraint_flags >> 1) & 1);
    EXPECT_EQ(r.constraint_set5_flag, s.constraint_flags & 1);
    EXPECT_EQ(r.reserved_zero_2bits, s.reserved_zero_2bits);
    EXPECT_EQ(r.level_idc, s.level_idc);
    EXPECT_EQ(r.seq_parameter_set_id, static_cast<int>(s.seq_parameter_set_id));
    // Without the group, chroma_format_idc reads its default 1 and the rest 0.
    EXPECT_EQ(r.chroma_format_idc, s.high ? static_cast<int>(s.chroma_format_idc) : 1);
    // A description may carry values for the group while high is false. They are then ignored and
    // 0 is expected, which lets one set of values serve both kinds of profile in
    // ChromaGroupByProfile.
    EXPECT_EQ(r.residual_colour_transform_flag, s.high ? s.residual_colour_transform_flag : 0);
    EXPECT_EQ(r.bit_depth_luma_minus8, s.high ? static_cast<int>(s.bit_depth_luma_minus8) : 0);
    EXPECT_EQ(r.bit_depth_chroma_minus8, s.high ? static_cast<int>(s.bit_depth_chroma_minus8) : 0);
    EXPECT_EQ(r.qpprime_y_zero_transform_bypass_flag, s.high ? s.qpprime_y_zero_transform_bypass_flag : 0);
    EXPECT_EQ(r.seq_scaling_matrix_present_flag, s.high ? s.seq_scaling_matrix_present_flag : 0);
    EXPECT_EQ(r.log2_max_frame_num_minus4, static_cast<int>(s.log2_max_frame_num_minus4));
    EXPECT_EQ(r.pic_order_cnt_type, static_cast<int>(s.pic_order_cnt_type));
    // Only the elements belonging to the coded pic_order_cnt_type are expected in the record.
    // Those of the other types must read 0 even if the description holds values for them; with
    // type 2 both conditions are false and the whole group must be 0.
    bool t0 = s.pic_order_cnt_type == 0, t1 = s.pic_order_cnt_type == 1;
    EXPECT_EQ(r.log2_max_pic_order_cnt_lsb_minus4, t0 ? static_cast<int>(s.log2_max_pic_order_cnt_lsb_minus4) : 0);
    EXPECT_EQ(r.delta_pic_order_always_zero_flag, t1 ? s.delta_pic_order_always_zero_flag : 0);
    EXPECT_EQ(r.offset_for_non_ref_pic, t1 ? s.offset_for_non_ref_pic : 0);
    EXPECT_EQ(r.offset_for_top_to_bottom_field, t1 ? s.offset_for_top_to_bottom_field : 0);
    EXPECT_EQ(r.num_ref_frames_in_pic_order_cnt_cycle, t1 ? static_cast<int>(s.offset_for_ref_frame.size()) : 0);
    for (int i = 0; i < H264_MAX_POC_CYCLE; i++) {
        // Walks the full array, not just the coded cycle. Entries past the end of the cycle must
        // be 0, so offsets left from an earlier SPS in the same slot would be noticed.
        int64_t want = t1 && static_cast<size_t>(i) < s.offset_for_ref_frame.size() ? s.offset_for_ref_frame[i] : 0;
        if (r.offset_for_ref_frame[i] != want) {
            ADD_FAILURE() << "offset_for_ref_frame[" << i << "] is " << r.offset_for_ref_frame[i] << ", want " << want;
            // One report is enough. Without the break, a shifted cycle could add a failure for
            // nearly every entry of the array.
            break;
        }
    }
    EXPECT_EQ(r.num_ref_frames, static_cast<int>(s.num_ref_frames));
    EXPECT_EQ(r.gaps_in_frame_num_value_allowed_flag, s.gaps_in_frame_num_value_allowed_flag);
    EXPECT_EQ(r.pic_width_in_mbs_minus1, static_cast<int>(s.pic_width_in_mbs_minus1));
    EXPECT_EQ(r.pic_height_in_map_units_minus1, static_cast<int>(s.pic_height_in_map_units_minus1));
    EXPECT_EQ(r.frame_mbs_only_flag, s.frame_mbs_only_flag);
    // mb_adaptive_frame_field_flag is coded only when frame_mbs_only_flag is 0, so a description
    // that sets both still expects 0.
    EXPECT_EQ(r.mb_adaptive_frame_field_flag, s.frame_mbs_only_flag ? 0 : s.mb_adaptive_frame_field_flag);
    EXPECT_EQ(r.direct_8x8_inference_flag, s.direct_8x8_inference_flag);
    EXPECT_EQ(r.frame_cropping_flag, s.frame_cropping_flag);
    // The crop offsets are compared whatever frame_cropping_flag says. A description without
    // cropping must keep them at 0.
    EXPECT_EQ(r.frame_crop_left_offset, static_cast<int>(s.crop_left));
    EXPECT_EQ(r.frame_crop_right_offset, static_cast<int>(s.crop_right));
    EXPECT_EQ(r.frame_crop_top_offset, static_cast<int>(s.crop_top));
    EXPECT_EQ(r.frame_crop_bottom_offset, static_cast<int>(s.crop_bottom));
    EXPECT_EQ(r.vui_parameters_present_flag, s.vui_present ? 1 : 0);
    // Without a VUI the record is held against a default VuiSyntax. This checks that no VUI value
    // from a previous unit survives in the slot.
    expect_vui(r.vui, s.vui_present ? s.vui : VuiSyntax{});
}

// Reads `unit` into a stream and checks that it was accepted as the SPS of its id.
void expect_read_ok(h264_stream_t* h, const std::vector<uint8_t>& unit, int id)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on. The return value must
    // equal the size of the whole unit, so a read that stops early does not pass as a success.
    ASSERT_EQ(read_unit(h, unit), static_cast<int>(unit.size()));
    EXPECT_EQ(h->nal->nal_unit_type, 7);
    EXPECT_EQ(h->nal->nal_ref_idc, 3);
    // The two range checks come before the table is indexed with id; a bad id from a test would
    // otherwise read outside sps_table.
    ASSERT_GE(id, 0);
    ASSERT_LT(id, H264_MAX_SPS);
    // The current SPS is the table slot itself and not a copy. Tests that change the record
    // through h->sps are therefore changing the slot.
    EXPECT_EQ(h->sps, h->sps_table[id]);
    EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->sps_table[id]));
    EXPECT_EQ(h->nal->sizeof_parsed, static_cast<int>(sizeof(sps_t)));
}

// Builds the unit of `s`, reads it, checks the record and writes it back
// byte for byte.
void expect_round_trip(const SpsSyntax& s)
{
    Stream h;
    std::vector<uint8_t> unit = sps_unit(s);
    // The narrowing cast suits ids that fit the table. Descriptions with ids beyond it go through
    // SpsLimits instead, where the read is expected to fail.
    expect_read_ok(h.get(), unit, static_cast<int>(s.seq_parameter_set_id));
    expect_sps(*h->sps, s);
    // Byte equality holds only for units the writer reproduces exactly. Descriptions with reserved
    // bits set, or with scaling lists that end early, need a separate expectation and do not
    // belong in this helper.
    EXPECT_EQ(hex(write_sps_unit(h.get())), hex(unit));
}

// A baseline SPS, checked against ffmpeg's trace_headers:
//   67           forbidden_zero_bit 0, nal_ref_idc 3, nal_unit_type 7
//   42           profile_idc 66
//   C0           constraint_set0_flag 1, constraint_set1_flag 1, others 0, reserved_zero_2bits 0
//   1E           level_idc 30
//   DA 05 07 E4  seq_parameter_set_id 0 (1), log2_max_frame_num_minus4 0 (1),
//                pic_order_cnt_type 2 (011), num_ref_frames 1 (010), gaps 0,
//                pic_width_in_mbs_minus1 19 (000010100),
//                pic_height_in_map_units_minus1 14 (0001111), frame_mbs_only_flag 1,
//                direct_8x8_inference_flag 1, frame_cropping_flag 0,
//                vui_parameters_present_flag 0, stop bit, two alignment zeros
const std::vector<uint8_t> kBaselineSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE4};

// Describes the same SPS as kBaselineSps when id is 0, relying on the defaults of SpsSyntax for
// profile 66, level 30 and the picture size. BaselineFixture checks that agreement byte for byte,
// so a change to those defaults shows up there first. The parameter is 64 bits wide so that ids
// such as 4294967294 can be passed without wrapping.
SpsSyntax baseline(uint64_t id = 0)
{
    SpsSyntax s;
    s.constraint_flags = 0x30;
    s.seq_parameter_set_id = id;
    return s;
}

// ---------------------------------------------------------------------------
// Reading and writing by profile

TEST(SpsRead, BaselineFixture)
{
    Stream h;
    // Reads the literal bytes and not the output of the builder. An error shared by the builder
    // and the reader would otherwise cancel out and pass unseen.
    expect_read_ok(h.get(), kBaselineSps, 0);
    expect_sps(*h->sps, baseline());
    EXPECT_EQ(hex(sps_unit(baseline())), hex(kBaselineSps));  // the builder agrees with ffmpeg
    EXPECT_EQ(hex(write_sps_unit(h.get())), hex(kBaselineSps));
}

// 7.3.2.1.1: the chroma / bit depth / scaling group is coded for the High
// profiles and every profile added after them (4:4:4 Predictive, CAVLC
// 4:4:4 Intra, the scalable, multiview and depth profiles), and for 144 (the
// High 4:4:4 of the first edition); the Baseline, Main and Extended
// profiles go straight from the id to log2_max_frame_num_minus4.
TEST(SpsRead, ChromaGroupByProfile)
{
    // Pairs a profile with whether the chroma group is in the unit. The list includes values on
    // both sides, such as 100 with the group and 101 without it, so a range test in place of an
    // exact list would fail.
    struct Case {
        int profile_idc;
        bool high;
    } cases[] = {{66, false},  {77, false},  {88, false},  {0, false},   {255, false}, {100, true},
                 {110, true},  {122, true},  {144, true},  {244, true},  {44, true},   {83, true},
                 {86, true},   {118, true},  {128, true},  {138, true},  {139, true},  {134, true},
                 {135, true},  {101, false}, {243, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("profile_idc " + std::to_string(c.profile_idc));
        SpsSyntax s;
        s.profile_idc = c.profile_idc;
        s.constraint_flags = 0x01;
        s.level_idc = 41;
        s.seq_parameter_set_id = 3;
        // The table, not profile_idc, tells the builder whether to code the group. The reader must
        // reach the same decision from profile_idc alone; a wrong choice shifts the elements that
        // follow and breaks the comparison.
        s.high = c.high;
        // The values differ from what is expected when the group is absent, chroma_format_idc 1
        // and zeros for the rest. A reader that invents or skips the group cannot match by
        // accident.
        s.chroma_format_idc = 2;
        s.bit_depth_luma_minus8 = 2;
        s.bit_depth_chroma_minus8 = 1;
        s.qpprime_y_zero_transform_bypass_flag = 1;
        s.log2_max_frame_num_minus4 = 5;
        s.pic_order_cnt_type = 0;
        s.log2_max_pic_order_cnt_lsb_minus4 = 3;
        s.num_ref_frames = 4;
        s.pic_width_in_mbs_minus1 = 79;
        s.pic_height_in_map_units_minus1 = 44;
        expect_round_trip(s);
    }
}

// chroma_format_idc 3: separate_colour_plane_flag (residual_colour_transform_flag
// in the record) is coded, and 12 list flags follow: the 4x4 lists 0 to 5 and
// the 8x8 lists 6 to 11 (Y, Cb and Cr, intra and inter).  With any other
// chroma format, 8.
TEST(SpsRead, ScalingListCountFollowsChromaFormat)
{
    // Combines each profile with both chroma formats, which shows that the number of list flags
    // depends on chroma_format_idc and not on the profile.
    for (int profile_idc : {100, 244}) {
        for (uint64_t chroma_format_idc : {1, 3}) {
            SCOPED_TRACE("profile_idc " + std::to_string(profile_idc) + ", chroma_format_idc " +
                         std::to_string(chroma_format_idc));
            SpsSyntax s;
            s.profile_idc = profile_idc;
            s.level_idc = 40;
            s.seq_parameter_set_id = 1;
            s.high = true;
            s.chroma_format_idc = chroma_format_idc;
            s.residual_colour_transform_flag = chroma_format_idc == 3 ? 1 : 0;
            s.bit_depth_luma_minus8 = 2;
            s.bit_depth_chroma_minus8 = 2;
            s.qpprime_y_zero_transform_bypass_flag = 1;
            s.seq_scaling_matrix_present_flag = 1;
            // An empty entry means the list flag is 0, and {-8} codes a list that selects the
            // default matrix. Entries 0 to 5 are 4x4 lists, and entries 6 and 7 are the first two
            // 8x8 lists.
            s.lists = {kIntra4x4Deltas, {}, {-8}, {}, {}, {}, ramp8x8Deltas(), {-8}};
            // Appends lists 8 to 11 for the 4:4:4 case: absent, use-default, the ramp, absent. The
            // pattern differs from lists 6 and 7, so reading a Cb or Cr list into the wrong place
            // is noticed.
            if (chroma_format_idc == 3) s.lists.insert(s.lists.end(), {{}, {-8}, ramp8x8Deltas(), {}});
            // The first bits after the lists: a wrong count of list flags
            // would take these as flags and shift every later field.
            s.log2_max_frame_num_minus4 = 0;
            s.pic_order_cnt_type = 0;
            s.log2_max_pic_order_cnt_lsb_minus4 = 0;
            s.num_ref_frames = 2;
            s.frame_mbs_only_flag = 0;
            s.mb_adaptive_frame_field_flag = 1;
            Stream h;
            std::vector<uint8_t> unit = sps_unit(s);
            expect_read_ok(h.get(), unit, 1);
            const sps_t& r = *h->sps;
            expect_sps(r, s);

            // The expected flags in coded order, matching the non-empty entries of s.lists. Only
            // the first count of them apply; with 8 lists, flags 8 to 11 must read 0 although this
            // array has ones at 9 and 10.
            const int present[12] = {1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 0};
            int count = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < H264_MAX_SCALING_LISTS; i++)
                EXPECT_EQ(r.seq_scaling_list_present_flag[i], i < count ? present[i] : 0) << "list " << i;
            for (int j = 0; j < 16; j++) {
                EXPECT_EQ(r.ScalingList4x4[0][j], kIntra4x4[j]) << j;
                EXPECT_EQ(r.ScalingList4x4[1][j], 0) << j;  // absent: no fall-back rule applied
                EXPECT_EQ(r.ScalingList4x4[2][j], 8) << j;  // use-default: 8 everywhere
            }
            for (int j = 0; j < 64; j++) {
                // ScalingList8x8[k] holds coded list 6 + k. Index 0 is thus list 6, whose ramp
                // runs from 6 at j 0 to 69 at j 63.
                EXPECT_EQ(r.ScalingList8x8[0][j], 6 + j) << j;
                EXPECT_EQ(r.ScalingList8x8[1][j], 8) << j;
                EXPECT_EQ(r.ScalingList8x8[2][j], 0) << j;
                // Coded list 9, present only with twelve flags. With eight flags its entries must
                // stay 0.
                EXPECT_EQ(r.ScalingList8x8[3][j], count == 12 ? 8 : 0) << j;
                EXPECT_EQ(r.ScalingList8x8[4][j], count == 12 ? 6 + j : 0) << j;
                EXPECT_EQ(r.ScalingList8x8[5][j], 0) << j;
            }
            const int use_default_4x4[6] = {0, 0, 1, 0, 0, 0};
            for (int i = 0; i < 6; i++) EXPECT_EQ(r.UseDefaultScalingMatrix4x4Flag[i], use_default_4x4[i]) << i;
            // Uses the same offset as the 8x8 arrays: index 1 is coded list 7 and index 3 is coded
            // list 9. An explicit list such as the ramp leaves its flag at 0.
            const int use_default_8x8[6] = {0, 1, 0, count == 12 ? 1 : 0, 0, 0};
            for (int i = 0; i < 6; i++) EXPECT_EQ(r.UseDefaultScalingMatrix8x8Flag[i], use_default_8x8[i]) << i;

            // Explicit and use-default lists re-encode to the same bits.
            EXPECT_EQ(hex(write_sps_unit(h.get())), hex(unit));
        }
    }
}

// ---------------------------------------------------------------------------
// Scaling lists (7.3.2.1.1.1)

struct ListCase {
    // Label shown in the trace when a case fails.
    const char* name;
    // Number of entries, 16 for a 4x4 list or 64 for an 8x8 one. The test also uses it to find
    // where the list must end in a larger array.
    int size;
    List coded;            // delta_scale values in the input
    std::vector<int> entries;  // the list read, in coded order
    // The flag the reader must store and the one handed back to the writer. With 1 the writer
    // emits the single delta -8 instead of the entries.
    int use_default;
    List written;          // delta_scale values the writer emits, each in -128..127
};

// Builds the cases by the rule of the scaling list syntax. The running value starts at 8, and each
// delta gives (last + delta + 256) % 256 as the next one. A result of 0 at the first entry selects
// the default matrix; a 0 later ends the coded deltas, and the remaining entries repeat the last
// value. The written column differs from the coded one where the writer spells out such a tail or
// brings a delta into range.
std::vector<ListCase> list_cases()
{
    std::vector<ListCase> v;
    // First delta -8 makes nextScale 0 at j 0: use-default, one se(v) consumed.
    v.push_back({"use-default 4x4", 16, {-8}, std::vector<int>(16, 8), 1, {-8}});
    // The 64-entry form of the same case. One delta still stands for the whole list, so the size
    // must not change how many bits are consumed.
    v.push_back({"use-default 8x8", 64, {-8}, std::vector<int>(64, 8), 1, {-8}});
    // nextScale 16, 16, then 0: the tail repeats 16; written out in full.
    v.push_back({"early end 4x4 (8, 0, -16)", 16, {8, 0, -16}, std::vector<int>(16, 16), 0, repeat(8, 0, 16)});
    // The first delta gives 8 + 4 = 12 and the second gives 12 - 12 = 0, which ends the list after
    // one entry. All 64 entries become 12, and the writer codes them as 4 followed by 63 zeros.
    v.push_back({"early end 8x8 at j 1", 64, {4, -12}, std::vector<int>(64, 12), 0, repeat(4, 0, 64)});
    // (8 + 250 + 256) % 256 = 2; written back as 2 - 8 = -6.
    v.push_back({"delta 250 wraps to 2", 16, repeat(250, 0, 16), std::vector<int>(16, 2), 0, repeat(-6, 0, 16)});
    {
        // Entries swinging between 1 and 255: the differences 254 and -254
        // lie outside -128..127 and are written as -2 and 2.
        ListCase c{"1 / 255 swings", 16, {-7}, {1}, 0, {-7}};
        // Starts at 1 because the initialiser already holds entry 0, where 8 - 7 = 1. Odd entries
        // take (1 - 2 + 256) % 256 = 255, and even ones take (255 + 2 + 256) % 256 = 1.
        for (int j = 1; j < 16; j++) {
            int d = (j % 2) ? -2 : 2;
            c.coded.push_back(d);
            c.entries.push_back((j % 2) ? 255 : 1);
            c.written.push_back(d);
        }
        v.push_back(c);
    }
    {
        // 8 -> 255 (247, written -9), 255 -> 128 -> 1 (-127 twice),
        // 1 -> 129 (128, written -128), 129 -> 1 (-128).
        ListCase c{"range ends", 16, {-9, -127, -127, -128, -128}, {255, 128, 1, 129, 1}, 0,
                   {-9, -127, -127, -128, -128}};
        // Fills entries 5 to 15 with delta 0, which repeats the last value 1. Since the next value
        // never becomes 0, the reader consumes all 16 deltas and the writer emits the same ones.
        for (int j = 5; j < 16; j++) {
            c.coded.push_back(0);
            c.entries.push_back(1);
            c.written.push_back(0);
        }
        v.push_back(c);
    }
    return v;
}

// Number of bits consumed or produced since bs_init. Whole bytes passed count 8 each, and the
// current byte adds the bits already taken from it. At the start this is 0 + 8 - 8 = 0; after the
// nine bits of the code for -8, p has moved one byte and bits_left is 7, giving 8 + 8 - 7 = 9.
int bits_used(const bs_t& b) { return static_cast<int>(b.p - b.start) * 8 + 8 - b.bits_left; }

// Codes the deltas one after another as se(v) with no header, list flag or trailing bits, since
// read_scaling_list starts directly at the first delta.
Bits deltas_bits(const List& l)
{
    Bits b;
    for (int64_t d : l) b.se(d);
    return b;
}

// Takes each case through three steps: read the coded deltas, write the list that came out, and
// read that output again. The second read must give the same entries even where the written bits
// differ from the input, as with delta 250 written as -6.
TEST(ScalingList, ReadWriteAndReadBack)
{
    for (const ListCase& c : list_cases()) {
        SCOPED_TRACE(c.name);
        // Read: entries, flag and exactly the coded se(v) values consumed.
        Bits coded = deltas_bits(c.coded);
        std::vector<uint8_t> in = coded.data();
        in.push_back(0xFF);  // bits beyond the list must not be consumed
        bs_t b;
        bs_init(&b, in.data(), in.size());
        int list[64];
        // Entries lie in 1 to 255, so -1 marks places the reader has not touched. The check after
        // the read relies on this for the part beyond c.size.
        std::fill(list, list + 64, -1);
        // Neither 0 nor 1, so the comparison also fails if the reader leaves the flag unset when
        // the list is an ordinary one.
        int flag = 5;
        read_scaling_list(&b, list, c.size, &flag);
        EXPECT_EQ(bits_used(b), static_cast<int>(coded.size_bits()));
        EXPECT_EQ(flag, c.use_default);
        EXPECT_EQ(std::vector<int>(list, list + c.size), c.entries);
        for (int j = c.size; j < 64; j++) ASSERT_EQ(list[j], -1) << "entry " << j << " written past the list";

        // Write: the expected deltas, all in -128..127.
        Bits expected = deltas_bits(c.written);
        // Larger than the longest list needs: 64 deltas in -128 to 127 take at most 17 bits each,
        // or 136 bytes. The zero fill gives the unused bits of the last byte a fixed value for the
        // comparison.
        std::vector<uint8_t> out(256, 0);
        bs_t w;
        bs_init(&w, out.data(), out.size());
        write_scaling_list(&w, list, c.size, c.use_default);
        // The length is checked before the buffer is cut to the expected size. After the resize,
        // surplus bits written past the end would no longer be visible.
        EXPECT_EQ(bits_used(w), static_cast<int>(expected.size_bits()));
        std::vector<uint8_t> want = expected.data();
        out.resize(want.size());
        EXPECT_EQ(hex(out), hex(want));

        // And the written list reads back to the same entries.
        bs_t r;
        // The extra byte must go in before bs_init takes the pointer, because push_back may move
        // the vector's storage.
        out.push_back(0xFF);
        bs_init(&r, out.data(), out.size());
        int back[64];
        int back_flag = 5;
        read_scaling_list(&r, back, c.size, &back_flag);
        EXPECT_EQ(back_flag, c.use_default);
        EXPECT_EQ(std::vector<int>(back, back + c.size), c.entries);
    }
}

// Through a whole SPS: lists that do not re-encode to the same bits give an
// SPS that reads back to the same record.
TEST(ScalingList, SpsReencodedReadsBackSame)
{
    SpsSyntax s;
    s.profile_idc = 100;
    s.high = true;
    s.seq_scaling_matrix_present_flag = 1;
    // Positions choose the list: 0 ends early at 16, 1 selects the default, 3 has the wrapping
    // delta 250, and 6 is an 8x8 list that ends early at 12. The empty entries are coded as
    // absent.
    s.lists = {{8, 0, -16}, {-8}, {}, repeat(250, 0, 16), {}, {}, {4, -12}, {}};
    Stream h;
    expect_read_ok(h.get(), sps_unit(s), 0);
    for (int j = 0; j < 16; j++) {
        EXPECT_EQ(h->sps->ScalingList4x4[0][j], 16);
        EXPECT_EQ(h->sps->ScalingList4x4[1][j], 8);
        EXPECT_EQ(h->sps->ScalingList4x4[3][j], 2);
    }
    EXPECT_EQ(h->sps->UseDefaultScalingMatrix4x4Flag[1], 1);
    // List 6 in the unit is index 0 among the 8x8 lists. Its value comes from 8 + 4 = 12, repeated
    // after the second delta brings the next value to 0.
    for (int j = 0; j < 64; j++) EXPECT_EQ(h->sps->ScalingList8x8[0][j], 12);
    // A copy, kept so the record read back in h2 is compared with the state before anything was
    // written.
    const sps_t first = *h->sps;

    SpsSyntax reencoded = s;
    // The form the writer is expected to choose: early-ending lists are written out to their full
    // length, and 250 becomes -6, which gives the same value 2. The use-default and absent lists
    // stay as they were.
    reencoded.lists = {repeat(8, 0, 16), {-8}, {}, repeat(-6, 0, 16), {}, {}, repeat(4, 0, 64), {}};
    std::vector<uint8_t> written = write_sps_unit(h.get());
    EXPECT_EQ(hex(written), hex(sps_unit(reencoded)));

    Stream h2;
    expect_read_ok(h2.get(), written, 0);
    // The written unit differs from the first one, so equality of the whole record is what shows
    // that no information was lost.
    EXPECT_TRUE(same_record(*h2->sps, first));
}

// ---------------------------------------------------------------------------
// Picture order count types, reserved bits, cropping

TEST(SpsRead, PicOrderCntTypes)
{
    // lsb matters only for type 0, and the fields after it only for type 1. The rows leave unused
    // values at 0. The empty cycle is included because a count of 0 must read no offsets and still
    // leave the following elements aligned.
    struct Case {
        const char* name;
        uint64_t type;
        uint64_t lsb;
        int always_zero;
        int64_t non_ref, t2b;
        std::vector<int64_t> offsets;
    } cases[] = {
        {"type 0", 0, 5, 0, 0, 0, {}},
        {"type 1 with a cycle of 3", 1, 0, 1, -5, 3, {2, -7, 0}},
        {"type 1 with an empty cycle", 1, 0, 0, 17, -1, {}},
        {"type 2 reads nothing more", 2, 0, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpsSyntax s = baseline(2);
        s.pic_order_cnt_type = c.type;
        s.log2_max_pic_order_cnt_lsb_minus4 = c.lsb;
        s.delta_pic_order_always_zero_flag = c.always_zero;
        s.offset_for_non_ref_pic = c.non_ref;
        s.offset_for_top_to_bottom_field = c.t2b;
        s.offset_for_ref_frame = c.offsets;
        s.num_ref_frames = 3;
        s.gaps_in_frame_num_value_allowed_flag = 1;
        s.frame_cropping_flag = 1;
        // Four different values, so offsets read or written in the wrong order cannot match.
        s.crop_left = 1;
        s.crop_right = 2;
        s.crop_top = 3;
        s.crop_bottom = 4;
        expect_round_trip(s);
    }
}

// The two reserved bits take part in reading but not in writing. The input has C3 as its third
// byte, the record shows 3, and the output has C0 again, which makes the written unit equal to
// kBaselineSps. A byte-for-byte round trip is therefore not expected here.
TEST(SpsRead, ReservedBitsKeptButWrittenAsZero)
{
    SpsSyntax s = baseline();
    s.reserved_zero_2bits = 3;
    Stream h;
    expect_read_ok(h.get(), sps_unit(s), 0);
    EXPECT_EQ(h->sps->reserved_zero_2bits, 3);
    EXPECT_EQ(hex(write_sps_unit(h.get())), hex(kBaselineSps));
}

// ---------------------------------------------------------------------------
// VUI and HRD (E.1.1, E.1.2)

TEST(SpsVui, FieldsAndRoundTrip)
{
    // One VUI description with a label. The rows cover the nested conditions of the syntax:
    // everything present, an outer flag on with its inner part off, and no flag on at all.
    struct Case {
        const char* name;
        VuiSyntax v;
    };
    std::vector<Case> cases;
    {
        VuiSyntax v;  // everything present; num_units_in_tick 2^31 stores as -2^31
        v.aspect_ratio_info_present_flag = 1;
        // 255 is the value that brings sar_width and sar_height into the bitstream; the next case
        // uses 254 to show that its neighbour does not.
        v.aspect_ratio_idc = 255;
        v.sar_width = 16;
        v.sar_height = 11;
        v.overscan_info_present_flag = 1;
        v.overscan_appropriate_flag = 1;
        v.video_signal_type_present_flag = 1;
        v.video_format = 5;
        v.video_full_range_flag = 1;
        v.colour_description_present_flag = 1;
        v.colour_primaries = 1;
        v.transfer_characteristics = 6;
        v.matrix_coefficients = 5;
        v.chroma_loc_info_present_flag = 1;
        v.chroma_sample_loc_type_top_field = 1;
        v.chroma_sample_loc_type_bottom_field = 2;
        v.timing_info_present_flag = 1;
        v.num_units_in_tick = 0x80000000u;  // RBSP bytes 80 00 00 00: the unit carries 80 00 00 03 00
        // Stored as -1 in the signed field. The write must turn it back into 32 one bits for the
        // round trip to hold.
        v.time_scale = 0xFFFFFFFFu;
        v.fixed_frame_rate_flag = 1;
        v.pic_struct_present_flag = 1;
        v.bitstream_restriction_flag = 1;
        v.motion_vectors_over_pic_boundaries_flag = 1;
        v.max_bytes_per_pic_denom = 2;
        v.max_bits_per_mb_denom = 1;
        v.log2_max_mv_length_horizontal = 16;
        v.log2_max_mv_length_vertical = 15;
        v.num_reorder_frames = 2;
        v.max_dec_frame_buffering = 4;
        cases.push_back({"all present", v});
    }
    {
        VuiSyntax v;  // aspect_ratio_idc 254 brings no SAR; no colour description
        v.aspect_ratio_info_present_flag = 1;
        v.aspect_ratio_idc = 254;
        v.video_signal_type_present_flag = 1;
        v.video_format = 2;
        v.timing_info_present_flag = 1;
        v.num_units_in_tick = 1001;
        v.time_scale = 60000;
        cases.push_back({"aspect 254, no colour description", v});
    }
    {
        VuiSyntax v;  // aspect_ratio_idc 1; everything else absent
        v.aspect_ratio_info_present_flag = 1;
        v.aspect_ratio_idc = 1;
        v.pic_struct_present_flag = 1;
        cases.push_back({"aspect 1 only", v});
    }
    // The VUI is present but codes nothing optional, which differs from having no VUI:
    // vui_parameters_present_flag is 1 and all the VUI flags are still read and written.
    cases.push_back({"all flags 0", VuiSyntax{}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpsSyntax s = baseline(4);
        s.vui_present = true;
        s.vui = c.v;
        expect_round_trip(s);
    }
}

// States the expected number outright. The round-trip test passes the same value through a cast in
// expect_vui, so this one shows independently that 2^31 is held as INT_MIN and written back
// unchanged.
TEST(SpsVui, NumUnitsInTick2To31)
{
    SpsSyntax s = baseline();
    s.vui_present = true;
    s.vui.timing_info_present_flag = 1;
    s.vui.num_units_in_tick = 0x80000000u;
    s.vui.time_scale = 50;
    Stream h;
    std::vector<uint8_t> unit = sps_unit(s);
    expect_read_ok(h.get(), unit, 0);
    EXPECT_EQ(h->sps->vui.num_units_in_tick, INT_MIN);
    EXPECT_EQ(h->sps->vui.time_scale, 50);
    EXPECT_EQ(hex(write_sps_unit(h.get())), hex(unit));
}

// A set of three schedules, each given as bit rate, buffer size and cbr_flag. Its scales, lengths
// and schedule values all differ from those of vcl_hrd_1, so a test can tell from any of those
// fields which set it is looking at.
HrdSyntax nal_hrd_3()
{
    HrdSyntax n;
    n.bit_rate_scale = 4;
    n.cpb_size_scale = 5;
    n.sched = {{1000, 4000, 0}, {2000, 5000, 1}, {3000, 6000, 0}};
    n.initial_cpb_removal_delay_length_minus1 = 23;
    n.cpb_removal_delay_length_minus1 = 22;
    n.dpb_output_delay_length_minus1 = 21;
    n.time_offset_length = 24;
    return n;
}

// A single schedule, fewer than in nal_hrd_3. When this set is read over the other, the record's
// count drops to one while array entries 1 and 2 keep the old values.
HrdSyntax vcl_hrd_1()
{
    HrdSyntax v;
    v.bit_rate_scale = 2;
    v.cpb_size_scale = 3;
    v.sched = {{700, 800, 1}};
    v.initial_cpb_removal_delay_length_minus1 = 15;
    v.cpb_removal_delay_length_minus1 = 16;
    v.dpb_output_delay_length_minus1 = 17;
    v.time_offset_length = 18;
    return v;
}

// A baseline SPS whose VUI carries the NAL set, the VCL set or both. Both descriptions are filled
// in whatever the flags are; the flags decide which ones are coded. Callers ask for at least one
// set, because low_delay_hrd_flag is coded only then and expect_vui would otherwise look for a 1
// that was not read.
SpsSyntax with_hrd(bool nal, bool vcl)
{
    SpsSyntax s = baseline();
    s.vui_present = true;
    s.vui.timing_info_present_flag = 1;
    s.vui.num_units_in_tick = 1;
    s.vui.time_scale = 50;
    s.vui.nal_hrd = nal;
    s.vui.vcl_hrd = vcl;
    s.vui.nal = nal_hrd_3();
    s.vui.vcl = vcl_hrd_1();
    s.vui.low_delay_hrd_flag = 1;
    s.vui.pic_struct_present_flag = 1;
    return s;
}

// With one set in the unit, the record's hrd holds that set whether it came from the NAL or the
// VCL part. The flags alone tell the writer which position to write it in.
TEST(SpsHrd, SingleSetReadAndWritten)
{
    for (bool nal : {true, false}) {
        SCOPED_TRACE(nal ? "NAL HRD only" : "VCL HRD only");
        SpsSyntax s = with_hrd(nal, !nal);
        Stream h;
        std::vector<uint8_t> unit = sps_unit(s);
        expect_read_ok(h.get(), unit, 0);
        expect_sps(*h->sps, s);
        expect_hrd(h->sps->hrd, nal ? s.vui.nal : s.vui.vcl);
        EXPECT_EQ(hex(write_sps_unit(h.get())), hex(unit));
    }
}

// hrd holds the VCL set read over the NAL one; the NAL set is kept as read in
// _nal_hrd, and writing the record emits each set as it was read.
TEST(SpsHrd, NalAndVclSetsBothSurviveWrite)
{
    SpsSyntax s = with_hrd(true, true);
    Stream h;
    std::vector<uint8_t> unit = sps_unit(s);
    expect_read_ok(h.get(), unit, 0);
    const sps_t& r = *h->sps;
    expect_sps(r, s);
    // The VCL set follows the NAL set in the syntax and is read into the same hrd, so hrd
    // describes the VCL set once the read is done.
    expect_hrd(r.hrd, s.vui.vcl);
    // NAL schedules beyond the VCL count stay in the arrays, outside the set.
    EXPECT_EQ(r.hrd.bit_rate_value_minus1[1], 2000);
    // cpb_cnt_minus1 is 0 after the VCL set, so these values are leftovers and not part of it.
    // Code that walks the arrays must stop at the count.
    EXPECT_EQ(r.hrd.cpb_size_value_minus1[2], 6000);
    EXPECT_EQ(r.hrd.cbr_flag[1], 1);
    // Marks _nal_hrd as the source for the NAL position on writing. Without it the NAL set would
    // be lost, because hrd has been overwritten.
    EXPECT_EQ(r._nal_hrd_kept, 1);
    expect_hrd(r._nal_hrd, s.vui.nal);

    EXPECT_EQ(hex(write_sps_unit(h.get())), hex(unit));
}

// A record whose _nal_hrd_kept is 0 has its one hrd set written after each
// present flag.
TEST(SpsHrd, RecordWithoutKeptNalSetWritesHrdTwice)
{
    // Each row reads a unit, then edits the record as a caller might. expected is whatever hrd
    // holds after that read: the NAL set if it was alone, the VCL set if both were coded.
    struct Case {
        const char* name;
        bool read_nal, read_vcl;  // the fixture read first
        HrdSyntax expected;       // the set then written after both flags
    } cases[] = {
        {"NAL set read, VCL flag set by the caller", true, false, nal_hrd_3()},
        {"both read, kept NAL set dropped by the caller", true, true, vcl_hrd_1()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        expect_read_ok(h.get(), sps_unit(with_hrd(c.read_nal, c.read_vcl)), 0);
        // Changes nothing in the second case, where the flag was already read as 1. In the first
        // it asks for a VCL set that no unit supplied, so the writer has only hrd to draw on.
        h->sps->vui.vcl_hrd_parameters_present_flag = 1;
        h->sps->_nal_hrd_kept = 0;
        // The one set after both flags; NAL schedules 1 and 2 left in the
        // arrays are outside the VCL set and must not be written.
        SpsSyntax want = with_hrd(true, true);
        // Both positions get the same description, which expresses the set being written twice.
        want.vui.nal = c.expected;
        want.vui.vcl = c.expected;
        EXPECT_EQ(hex(write_sps_unit(h.get())), hex(sps_unit(want)));
    }
}

// read_vui_parameters on its own, over a record that holds an SPS read with
// both sets, replaces the HRD state whole: a VUI with the NAL set alone is
// written back with that set, not with the NAL set kept from before.
TEST(SpsHrd, VuiReadAloneWritesBackTheSetItRead)
{
    Stream h;
    expect_read_ok(h.get(), sps_unit(with_hrd(true, true)), 0);
    // Precondition of the test. Without a kept NAL set from the first read there would be nothing
    // stale for the second read to clear.
    ASSERT_EQ(h->sps->_nal_hrd_kept, 1);
    VuiSyntax v = with_hrd(true, false).vui;
    // Using the one-schedule set in the NAL position makes the two possible outcomes differ: a
    // stale _nal_hrd would be written with three schedules.
    v.nal = vcl_hrd_1();  // another set than the one kept
    Bits bits;
    // Only the VUI elements, with no NAL header and no trailing bits, because read_vui_parameters
    // is called directly on the bit reader.
    put_vui(bits, v);
    std::vector<uint8_t> in = bits.data();
    bs_t b;
    bs_init(&b, in.data(), in.size());
    read_vui_parameters(h.get(), &b);
    ASSERT_FALSE(bs_overrun(&b));
    expect_vui(h->sps->vui, v);
    expect_hrd(h->sps->hrd, v.nal);

    // The 16 spare bytes leave room for a writer that emits too much. The bit count below then
    // reports the surplus before the buffer is cut to the input size.
    std::vector<uint8_t> out(in.size() + 16, 0);
    bs_t w;
    bs_init(&w, out.data(), out.size());
    write_vui_parameters(h.get(), &w);
    EXPECT_EQ((w.p - w.start) * 8 + 8 - w.bits_left, static_cast<long>(bits.size_bits()));
    out.resize(in.size());
    EXPECT_EQ(hex(out), hex(in));
}

// ---------------------------------------------------------------------------
// The SPS table

TEST(SpsTable, RefillClearsSlotAndLeavesOthers)
{
    // Descriptions a and c share id 0 and b uses id 1. The first fills cropping and VUI, while the
    // last has neither but brings the chroma group, so the second read of slot 0 must both clear
    // old fields and set new ones.
    Stream h;
    SpsSyntax a = baseline(0);
    a.frame_cropping_flag = 1;
    a.crop_left = 4;
    a.crop_right = 5;
    a.crop_top = 6;
    a.crop_bottom = 7;
    a.vui_present = true;
    a.vui.timing_info_present_flag = 1;
    a.vui.num_units_in_tick = 1;
    a.vui.time_scale = 60;
    SpsSyntax b = baseline(1);
    b.profile_idc = 77;
    b.num_ref_frames = 5;
    SpsSyntax c = baseline(0);
    c.profile_idc = 100;
    c.high = true;
    // 0 is neither the default 1 nor an omitted value, which shows that the coded number reached
    // the record.
    c.chroma_format_idc = 0;
    c.seq_scaling_matrix_present_flag = 1;
    c.lists[0] = {-8};

    expect_read_ok(h.get(), sps_unit(a), 0);
    expect_read_ok(h.get(), sps_unit(b), 1);
    EXPECT_EQ(h->sps, h->sps_table[1]);
    // Copied before slot 0 is read again, since the table pointer would only show the slot's later
    // state.
    const sps_t slot1 = *h->sps_table[1];
    std::vector<sps_t> before = snapshot(h.get());

    expect_read_ok(h.get(), sps_unit(c), 0);
    EXPECT_EQ(h->sps, h->sps_table[0]);
    expect_sps(*h->sps_table[0], c);  // cropping and VUI of the first read 0 now
    EXPECT_TRUE(same_record(*h->sps_table[1], slot1));
    // Starts at 1 because slot 0 is the one being replaced. The loop covers empty slots as well as
    // the filled one.
    for (int i = 1; i < H264_MAX_SPS; i++) EXPECT_TRUE(same_record(*h->sps_table[i], before[i])) << "slot " << i;

    // The refilled slot equals a slot filled once by the same unit.
    Stream fresh;
    expect_read_ok(fresh.get(), sps_unit(c), 0);
    // A stream that has seen only this unit gives the reference. A difference would be something
    // carried over from the first SPS with id 0.
    EXPECT_TRUE(same_record(*h->sps_table[0], *fresh->sps_table[0]));
}

// A truncated SPS after a good one with the same id: the unit fails, the
// slot and the current SPS keep the good one, and the unit's parsed record
// shows the elements read before the data ran out.
TEST(SpsTable, TruncatedUnitLeavesTheTableAsItWas)
{
    SpsSyntax full = baseline(3);
    full.profile_idc = 77;
    full.level_idc = 31;
    full.frame_cropping_flag = 1;
    full.crop_bottom = 8;
    full.vui_present = true;
    full.vui.aspect_ratio_info_present_flag = 1;
    full.vui.aspect_ratio_idc = 1;
    Stream h;
    // Fills another slot first, so the table comparison covers a used slot that the failing unit
    // does not name. Id 3 is read last and is therefore the current SPS when the cut unit arrives.
    expect_read_ok(h.get(), sps_unit(baseline(9)), 9);
    expect_read_ok(h.get(), sps_unit(full), 3);
    std::vector<sps_t> before = snapshot(h.get());

    // Header, profile_idc 66, flags, level_idc 30, then one byte:
    // seq_parameter_set_id 3 (00100), log2_max_frame_num_minus4 0 (1), 10 and the end.
    SpsSyntax cut = baseline(3);
    std::vector<uint8_t> unit = sps_unit(cut);
    // Keeps the NAL header and the next four bytes. The id is still complete, so the reader knows
    // which slot is meant and has to leave it alone when the data runs out.
    unit.resize(5);
    EXPECT_EQ(read_unit(h.get(), unit), -1);
    // The current pointer must still lead to the good SPS; the comparison with full then checks
    // its contents, for example profile 77 and not the 66 of the cut unit.
    EXPECT_EQ(h->sps, h->sps_table[3]);
    for (int i = 0; i < H264_MAX_SPS; i++) EXPECT_TRUE(same_record(*h->sps_table[i], before[i])) << "slot " << i;
    expect_sps(*h->sps, full);

    ASSERT_NE(h->nal->parsed, nullptr);
    // The partly read record lives outside the table. If parsed pointed at a slot, the failed unit
    // would have replaced an SPS that later units may refer to.
    EXPECT_FALSE(is_slot(h.get(), static_cast<sps_t*>(h->nal->parsed)));
    const sps_t& r = *static_cast<const sps_t*>(h->nal->parsed);
    EXPECT_EQ(r.profile_idc, 66);
    EXPECT_EQ(r.constraint_set1_flag, 1);
    EXPECT_EQ(r.level_idc, 30);
    EXPECT_EQ(r.seq_parameter_set_id, 3);
    // The cut unit has profile 66 and codes no chroma group, so even a partial record shows the
    // inferred value 1.
    EXPECT_EQ(r.chroma_format_idc, 1);
    EXPECT_EQ(r.frame_crop_bottom_offset, 0);  // nothing of the good SPS 3
    EXPECT_EQ(r.vui.aspect_ratio_idc, 0);

    // The dump of the unit is what it was read as.
    testutil::DumpCapture dump;
    debug_nal(h.get(), h->nal);
    std::string text = dump.text();
    EXPECT_NE(text.find(" profile_idc : 66 \n"), std::string::npos) << text;
    EXPECT_NE(text.find(" frame_crop_bottom_offset : 0 \n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Ids and counts beyond the record's arrays

struct LimitCase {
    // Label for the trace, naming the value under test.
    const char* name;
    const char* element;  // named in the WARNING line when refused
    const char* value;    // its decimal value there, or null to check the name only
    // When false the unit must read, match its description and round-trip. When true it must
    // return -1 and give a warning, with the table left as it was.
    bool refused;
    bool bad_id;          // the id itself is out of range: no slot is selected
    // Builds the description on demand. It is a plain function pointer, so the lambdas in the
    // table must not capture anything.
    SpsSyntax (*make)();
};

// The 64-bit parameter lets ids that do not fit the record's signed field reach the builder
// unchanged.
SpsSyntax with_id(uint64_t id) { return baseline(id); }

SpsSyntax with_cycle(size_t n)
{
    SpsSyntax s = baseline(7);
    s.pic_order_cnt_type = 1;
    // The offsets repeat from -3 to 3: i 0 gives -3, i 6 gives 3 and i 7 gives -3 again. The cast
    // comes before the subtraction, since an unsigned 0 - 3 would wrap to a huge value.
    for (size_t i = 0; i < n; i++) s.offset_for_ref_frame.push_back(static_cast<int64_t>(i % 7) - 3);
    return s;
}

// Makes n schedules with values that depend on the index. For i 2 they are 21, 42 and 0, so a
// schedule stored at the wrong index does not match.
HrdSyntax schedules(size_t n)
{
    HrdSyntax hs;
    // Drops the schedules a new HrdSyntax may start with, so the set holds exactly n.
    hs.sched.clear();
    for (size_t i = 0; i < n; i++) hs.sched.push_back({i * 10 + 1, i * 20 + 2, static_cast<int>(i & 1)});
    hs.initial_cpb_removal_delay_length_minus1 = 23;
    return hs;
}

// A count of 0 leaves that set out altogether. The coded element is the count less one, so 32
// schedules give the last accepted value 31 and 33 give the refused value 32.
SpsSyntax with_cpb(size_t nal_n, size_t vcl_n)
{
    SpsSyntax s = baseline(7);
    s.vui_present = true;
    s.vui.nal_hrd = nal_n > 0;
    s.vui.vcl_hrd = vcl_n > 0;
    if (nal_n) s.vui.nal = schedules(nal_n);
    if (vcl_n) s.vui.vcl = schedules(vcl_n);
    return s;
}

// The width in bits is this value plus 4: 12 gives a 16-bit frame_num, and 13 would give 17 bits.
SpsSyntax with_frame_num_bits(uint64_t log2_minus4)
{
    SpsSyntax s = baseline(7);
    s.log2_max_frame_num_minus4 = log2_minus4;
    return s;
}

SpsSyntax with_poc_lsb_bits(uint64_t log2_minus4)
{
    SpsSyntax s = baseline(7);
    // Needed because the baseline description uses type 2, for which
    // log2_max_pic_order_cnt_lsb_minus4 is not coded and the value under test would not reach the
    // reader.
    s.pic_order_cnt_type = 0;
    s.log2_max_pic_order_cnt_lsb_minus4 = log2_minus4;
    return s;
}

// Mostly sets the last accepted value beside the first refused one, such as 31 and 32 for the id
// or 256 and 257 for the cycle. The near 2^32 values check that a number which turns negative in a
// signed field is refused too. Refused units other than those with a bad id use id 7, a slot the
// test never fills.
const LimitCase kLimitCases[] = {
    {"seq_parameter_set_id 31 passes", "", nullptr, false, false, [] { return with_id(31); }},
    // 7.4.2.1.1: both widths lie in 0..12, so frame_num and
    // pic_order_cnt_lsb are at most 16 bits.
    {"log2_max_frame_num_minus4 12 passes", "", nullptr, false, false, [] { return with_frame_num_bits(12); }},
    {"log2_max_frame_num_minus4 13", "log2_max_frame_num_minus4", "13", true, false,
     [] { return with_frame_num_bits(13); }},
    {"log2_max_frame_num_minus4 2^32-2", "log2_max_frame_num_minus4", "4294967294", true, false,
     [] { return with_frame_num_bits(4294967294u); }},
    {"log2_max_pic_order_cnt_lsb_minus4 12 passes", "", nullptr, false, false, [] { return with_poc_lsb_bits(12); }},
    {"log2_max_pic_order_cnt_lsb_minus4 13", "log2_max_pic_order_cnt_lsb_minus4", "13", true, false,
     [] { return with_poc_lsb_bits(13); }},
    {"seq_parameter_set_id 32", "seq_parameter_set_id", "32", true, true, [] { return with_id(32); }},
    {"seq_parameter_set_id 2^32-2 (negative as a signed field)", "seq_parameter_set_id", nullptr, true, true,
     [] { return with_id(4294967294u); }},
    {"num_ref_frames_in_pic_order_cnt_cycle 256 passes", "", nullptr, false, false, [] { return with_cycle(256); }},
    {"num_ref_frames_in_pic_order_cnt_cycle 257", "num_ref_frames_in_pic_order_cnt_cycle", "257", true, false,
     [] { return with_cycle(257); }},
    {"cpb_cnt_minus1 31 in both sets passes", "", nullptr, false, false, [] { return with_cpb(32, 32); }},
    {"NAL cpb_cnt_minus1 32", "cpb_cnt_minus1", "32", true, false, [] { return with_cpb(33, 0); }},
    {"VCL cpb_cnt_minus1 32 after a valid NAL set", "cpb_cnt_minus1", "32", true, false,
     [] { return with_cpb(2, 33); }},
};

// The header part of a debug_nal dump for an SPS unit. It is the complete dump when the id was
// refused, and the opening part when a record follows.
const char kNalHeaderOnly[] =
    "==================== NAL ====================\n"
    " forbidden_zero_bit : 0 \n"
    " nal_ref_idc : 3 \n"
    " nal_unit_type : 7 ( Sequence parameter set ) \n";

// Every case starts from a stream with SPS 0 and SPS 5 filled and 5 current. The unit under test
// is then either accepted and checked in full, or refused with the state compared against that
// starting point.
TEST(SpsLimits, IdsAndCountsBeyondArraysAreRefused)
{
    for (const LimitCase& c : kLimitCases) {
        SCOPED_TRACE(c.name);
        SpsSyntax s = c.make();
        std::vector<uint8_t> unit = sps_unit(s);
        Stream h;
        expect_read_ok(h.get(), kBaselineSps, 0);
        expect_read_ok(h.get(), sps_unit(baseline(5)), 5);
        std::vector<sps_t> before = snapshot(h.get());
        // Keeps the pointer itself. A refused unit must leave the same slot selected, not merely
        // one with equal contents.
        sps_t* current = h->sps;

        // Capturing starts just before the read and ends just after it, so the two setup reads
        // cannot contribute a warning. The capture must be ended before any check that can leave
        // the test.
        testing::internal::CaptureStderr();
        int r = read_unit(h.get(), unit);
        std::string err = testing::internal::GetCapturedStderr();

        if (!c.refused) {
            EXPECT_EQ(r, static_cast<int>(unit.size()));
            EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
            // The cast loses nothing here, because the accepted rows have ids up to 31.
            int id = static_cast<int>(s.seq_parameter_set_id);
            ASSERT_EQ(h->sps, h->sps_table[id]);
            expect_sps(*h->sps, s);
            // The NAL set is in _nal_hrd when a VCL set was read over it, and in hrd when it was
            // the only one. The flag tells which of the two to compare.
            if (s.vui.nal_hrd) expect_hrd(h->sps->_nal_hrd_kept ? h->sps->_nal_hrd : h->sps->hrd, s.vui.nal);
            if (s.vui.vcl_hrd) expect_hrd(h->sps->hrd, s.vui.vcl);
            EXPECT_EQ(hex(write_sps_unit(h.get())), hex(unit));
            continue;
        }

        // A refused unit changes no slot and leaves SPS 5 current.
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(has_warning(err, c.element, c.value)) << "stderr: " << err;
        EXPECT_EQ(h->sps, current);
        for (int i = 0; i < H264_MAX_SPS; i++) EXPECT_TRUE(same_record(*h->sps_table[i], before[i])) << "slot " << i;
        // A new capture for the dump of the refused unit; it has to exist before debug_nal prints.
        testutil::DumpCapture dump;
        debug_nal(h.get(), h->nal);
        if (c.bad_id) {
            // The dump shows the header alone, not the SPS 5 still current.
            EXPECT_EQ(h->nal->parsed, nullptr);
            EXPECT_EQ(dump.text(), kNalHeaderOnly);
        } else {
            // The dump shows what the unit was read as, id 7.
            ASSERT_NE(h->nal->parsed, nullptr);
            // A record is shown although the unit was refused, but it is not one of the table's
            // slots.
            EXPECT_FALSE(is_slot(h.get(), static_cast<sps_t*>(h->nal->parsed)));
            EXPECT_NE(dump.text().find(" seq_parameter_set_id : 7 \n"), std::string::npos) << dump.text();
        }
    }
}

// The writer never reads past the arrays, whatever a caller put in the record.
TEST(SpsLimits, WriterRefusesCountsBeyondArrays)
{
    struct Case {
        const char* name;
        // Alters one record in place after a good read. These values cannot come from a successful
        // read, so only a caller's change puts them there.
        void (*spoil)(sps_t*);
    } cases[] = {
        {"log2_max_frame_num_minus4 13", [](sps_t* s) { s->log2_max_frame_num_minus4 = 13; }},
        {"log2_max_pic_order_cnt_lsb_minus4 -1",
         [](sps_t* s) {
             // The baseline record has type 2. Type 0 is set first because the writer codes the
             // lsb width only for that type.
             s->pic_order_cnt_type = 0;
             s->log2_max_pic_order_cnt_lsb_minus4 = -1;
         }},
        {"seq_parameter_set_id 32", [](sps_t* s) { s->seq_parameter_set_id = 32; }},
        {"num_ref_frames_in_pic_order_cnt_cycle 257",
         [](sps_t* s) {
             s->pic_order_cnt_type = 1;
             s->num_ref_frames_in_pic_order_cnt_cycle = 257;
         }},
        {"num_ref_frames_in_pic_order_cnt_cycle INT_MAX",
         [](sps_t* s) {
             s->pic_order_cnt_type = 1;
             // The largest count an int can hold. A check written as count + 1 would overflow on
             // it, so this covers more than the nearby value 257.
             s->num_ref_frames_in_pic_order_cnt_cycle = INT_MAX;
         }},
        {"hrd cpb_cnt_minus1 32",
         [](sps_t* s) {
             s->vui_parameters_present_flag = 1;
             s->vui.vcl_hrd_parameters_present_flag = 1;
             // The baseline has no VUI, so both present flags are switched on to bring the HRD set
             // into the written unit.
             s->hrd.cpb_cnt_minus1 = 32;
         }},
        {"hrd cpb_cnt_minus1 INT_MAX",
         [](sps_t* s) {
             s->vui_parameters_present_flag = 1;
             s->vui.nal_hrd_parameters_present_flag = 1;
             s->hrd.cpb_cnt_minus1 = INT_MAX;
         }},
        {"kept NAL set with cpb_cnt_minus1 32",
         [](sps_t* s) {
             s->vui_parameters_present_flag = 1;
             s->vui.nal_hrd_parameters_present_flag = 1;
             s->vui.vcl_hrd_parameters_present_flag = 1;
             s->_nal_hrd_kept = 1;
             // hrd still has the valid count 0 from the baseline. The refusal must therefore come
             // from checking the kept NAL set separately.
             s->_nal_hrd.cpb_cnt_minus1 = 32;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        expect_read_ok(h.get(), kBaselineSps, 0);
        c.spoil(h->sps);
        // Starts at 0 so that the -1 checked below can only have been stored by the call.
        int r = 0;
        write_sps_unit(h.get(), &r, 1 << 20);
        EXPECT_EQ(r, -1);
    }
}

// ---------------------------------------------------------------------------
// The dump

// The SPS dump, one format per line; the three schedule lines are repeated
// once per SchedSelIdx.
const char* const kSpsDumpFormats[] = {
    "======= SPS =======\n",
    " profile_idc : %d \n",
    " constraint_set0_flag : %d \n",
    " constraint_set1_flag : %d \n",
    " constraint_set2_flag : %d \n",
    " constraint_set3_flag : %d \n",
    " constraint_set4_flag : %d \n",
    " constraint_set5_flag : %d \n",
    " reserved_zero_2bits : %d \n",
    " level_idc : %d \n",
    " seq_parameter_set_id : %d \n",
    " chroma_format_idc : %d \n",
    " residual_colour_transform_flag : %d \n",
    " bit_depth_luma_minus8 : %d \n",
    " bit_depth_chroma_minus8 : %d \n",
    " qpprime_y_zero_transform_bypass_flag : %d \n",
    " seq_scaling_matrix_present_flag : %d \n",
    " log2_max_frame_num_minus4 : %d \n",
    " pic_order_cnt_type : %d \n",
    "   log2_max_pic_order_cnt_lsb_minus4 : %d \n",
    "   delta_pic_order_always_zero_flag : %d \n",
    "   offset_for_non_ref_pic : %d \n",
    "   offset_for_top_to_bottom_field : %d \n",
    "   num_ref_frames_in_pic_order_cnt_cycle : %d \n",
    " num_ref_frames : %d \n",
    " gaps_in_frame_num_value_allowed_flag : %d \n",
    " pic_width_in_mbs_minus1 : %d \n",
    " pic_height_in_map_units_minus1 : %d \n",
    " frame_mbs_only_flag : %d \n",
    " mb_adaptive_frame_field_flag : %d \n",
    " direct_8x8_inference_flag : %d \n",
    " frame_cropping_flag : %d \n",
    "   frame_crop_left_offset : %d \n",
    "   frame_crop_right_offset : %d \n",
    "   frame_crop_top_offset : %d \n",
    "   frame_crop_bottom_offset : %d \n",
    " vui_parameters_present_flag : %d \n",
    "=== VUI ===\n",
    " aspect_ratio_info_present_flag : %d \n",
    "   aspect_ratio_idc : %d \n",
    "     sar_width : %d \n",
    "     sar_height : %d \n",
    " overscan_info_present_flag : %d \n",
    "   overscan_appropriate_flag : %d \n",
    " video_signal_type_present_flag : %d \n",
    "   video_format : %d \n",
    "   video_full_range_flag : %d \n",
    "   colour_description_present_flag : %d \n",
    "     colour_primaries : %d \n",
    "   transfer_characteristics : %d \n",
    "   matrix_coefficients : %d \n",
    " chroma_loc_info_present_flag : %d \n",
    "   chroma_sample_loc_type_top_field : %d \n",
    "   chroma_sample_loc_type_bottom_field : %d \n",
    " timing_info_present_flag : %d \n",
    "   num_units_in_tick : %d \n",
    "   time_scale : %d \n",
    "   fixed_frame_rate_flag : %d \n",
    " nal_hrd_parameters_present_flag : %d \n",
    " vcl_hrd_parameters_present_flag : %d \n",
    "   low_delay_hrd_flag : %d \n",
    " pic_struct_present_flag : %d \n",
    " bitstream_restriction_flag : %d \n",
    "   motion_vectors_over_pic_boundaries_flag : %d \n",
    "   max_bytes_per_pic_denom : %d \n",
    "   max_bits_per_mb_denom : %d \n",
    "   log2_max_mv_length_horizontal : %d \n",
    "   log2_max_mv_length_vertical : %d \n",
    "   num_reorder_frames : %d \n",
    "   max_dec_frame_buffering : %d \n",
    "=== HRD ===\n",
    " cpb_cnt_minus1 : %d \n",
    " bit_rate_scale : %d \n",
    " cpb_size_scale : %d \n",
    "   bit_rate_value_minus1[%d] : %d \n",
    "   cpb_size_value_minus1[%d] : %d \n",
    "   cbr_flag[%d] : %d \n",
    " initial_cpb_removal_delay_length_minus1 : %d \n",
    " cpb_removal_delay_length_minus1 : %d \n",
    " dpb_output_delay_length_minus1 : %d \n",
    " time_offset_length : %d \n",
};
// Ties the table to the dump with one schedule group. 78 lines are printed once and 3 belong to a
// schedule, so n schedules give 78 + 3n lines: 78 for none, 81 for one and 87 for three.
static_assert(sizeof kSpsDumpFormats / sizeof kSpsDumpFormats[0] == 81, "81 lines");

// The name printed by a format: the text between the leading spaces and " :" or "[".
std::string format_name(const std::string& f)
{
    // Skips the indentation, which varies with nesting. For the format of cbr_flag, a is 3 and b
    // stops at the bracket, leaving cbr_flag without its index; for profile_idc the following
    // space ends the name.
    size_t a = f.find_first_not_of(' ');
    size_t b = f.find_first_of(" [", a);
    return f.substr(a, b - a);
}

// Expected dump text: `v` gives the value of each named line (absent names
// print 0); schedule lines take "name[i]" keys and are printed for
// SchedSelIdx 0 to `groups` - 1.
std::string sps_dump_text(const std::map<std::string, int>& v, int groups)
{
    auto value = [&](const std::string& k) {
        // Uses find because the map is const and a missing name has to count as 0. Expectations
        // can then list only the lines that are not zero, and a misspelt key shows up as a
        // mismatch in the dump.
        auto it = v.find(k);
        return it == v.end() ? 0 : it->second;
    };
    std::string out;
    char line[160];
    const int n = sizeof kSpsDumpFormats / sizeof kSpsDumpFormats[0];
    for (int i = 0; i < n; i++) {
        std::string f = kSpsDumpFormats[i];
        // Section titles have no conversion in them and are copied as they stand.
        if (f[0] == '=') {
            out += f;
        } else if (f.find('[') != std::string::npos) {
            // lines 75 to 77 as one group per schedule
            for (int k = 0; k < groups; k++) {
                // Prints the bit rate, buffer size and cbr lines of one schedule together before
                // going on to the next, so the three formats must stay adjacent and in this order
                // in the table.
                for (int j = i; j < i + 3; j++) {
                    std::string name = format_name(kSpsDumpFormats[j]);
                    snprintf(line, sizeof line, kSpsDumpFormats[j], k, value(name + "[" + std::to_string(k) + "]"));
                    out += line;
                }
            }
            // With the loop's own increment this passes the three schedule formats. It also runs
            // when groups is 0, in which case they are skipped without output.
            i += 2;
        } else {
            snprintf(line, sizeof line, f.c_str(), value(format_name(f)));
            out += line;
        }
    }
    return out;
}

// Captures what debug_sps prints for one record. The capture object must exist before the call and
// lives only within this function, so successive dumps do not mix.
std::string dump_of(sps_t* s)
{
    testutil::DumpCapture cap;
    debug_sps(s);
    return cap.text();
}

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(SpsDump, BaselineWithoutVuiPrints81Lines)
{
    Stream h;
    expect_read_ok(h.get(), kBaselineSps, 0);
    // One group is expected although the unit has no VUI: the count field is 0, which stands for
    // one schedule, and the dump does not depend on the present flags.
    std::string want = sps_dump_text({{"profile_idc", 66},
                                      {"constraint_set0_flag", 1},
                                      {"constraint_set1_flag", 1},
                                      {"level_idc", 30},
                                      {"chroma_format_idc", 1},
                                      {"pic_order_cnt_type", 2},
                                      {"num_ref_frames", 1},
                                      {"pic_width_in_mbs_minus1", 19},
                                      {"pic_height_in_map_units_minus1", 14},
                                      {"frame_mbs_only_flag", 1},
                                      {"direct_8x8_inference_flag", 1}},
                                     1);
    // Checks the expected text itself, so an error in sps_dump_text is not mistaken for one in the
    // dump.
    EXPECT_EQ(count_lines(want), 81u);
    EXPECT_EQ(dump_of(h->sps), want);

    // debug_nal: the four header lines, then the same SPS block.
    testutil::DumpCapture cap;
    debug_nal(h.get(), h->nal);
    EXPECT_EQ(cap.text(), std::string(kNalHeaderOnly) + want);
}

// Gives nearly every printed field a value other than 0, so a line that prints the wrong member is
// likely to show. Lists and the offsets of the cycle are set as well, to confirm that they add no
// lines.
TEST(SpsDump, FullRecordWithThreeSchedules)
{
    SpsSyntax s;
    s.profile_idc = 100;
    s.constraint_flags = 0x03;
    s.reserved_zero_2bits = 2;
    s.level_idc = 51;
    s.seq_parameter_set_id = 12;
    s.high = true;
    s.chroma_format_idc = 3;
    s.residual_colour_transform_flag = 1;
    s.bit_depth_luma_minus8 = 2;
    s.bit_depth_chroma_minus8 = 4;
    s.qpprime_y_zero_transform_bypass_flag = 1;
    s.seq_scaling_matrix_present_flag = 1;
    // The added entries are empty and so are coded as absent lists. The builder needs all twelve
    // because chroma_format_idc is 3.
    s.lists.resize(12);  // 4:4:4: twelve list flags
    s.lists[5] = {-8};   // lists are not printed
    s.log2_max_frame_num_minus4 = 12;
    s.pic_order_cnt_type = 1;
    s.delta_pic_order_always_zero_flag = 1;
    s.offset_for_non_ref_pic = -6;
    s.offset_for_top_to_bottom_field = -1;
    s.offset_for_ref_frame = {5, -5};  // only the count is printed
    s.num_ref_frames = 16;
    s.gaps_in_frame_num_value_allowed_flag = 1;
    s.pic_width_in_mbs_minus1 = 119;
    s.pic_height_in_map_units_minus1 = 33;
    // Must be 0 for mb_adaptive_frame_field_flag to be coded. It is missing from the expected map
    // below, which means the dump has to print 0 for it.
    s.frame_mbs_only_flag = 0;
    s.mb_adaptive_frame_field_flag = 1;
    s.direct_8x8_inference_flag = 1;
    s.frame_cropping_flag = 1;
    s.crop_left = 1;
    s.crop_right = 2;
    s.crop_top = 3;
    s.crop_bottom = 4;
    s.vui_present = true;
    // A reference into s, so the assignments below change the description that is built.
    VuiSyntax& v = s.vui;
    v.aspect_ratio_info_present_flag = 1;
    v.aspect_ratio_idc = 255;
    v.sar_width = 4;
    v.sar_height = 3;
    v.overscan_info_present_flag = 1;
    v.overscan_appropriate_flag = 1;
    v.video_signal_type_present_flag = 1;
    v.video_format = 1;
    v.video_full_range_flag = 1;
    v.colour_description_present_flag = 1;
    v.colour_primaries = 9;
    v.transfer_characteristics = 16;
    v.matrix_coefficients = 9;
    v.chroma_loc_info_present_flag = 1;
    v.chroma_sample_loc_type_top_field = 3;
    v.chroma_sample_loc_type_bottom_field = 5;
    v.timing_info_present_flag = 1;
    v.num_units_in_tick = 0x80000000u;
    // 2^32 - 2, which the signed field holds and prints as -2.
    v.time_scale = 0xFFFFFFFEu;
    v.fixed_frame_rate_flag = 1;
    v.nal_hrd = true;
    v.nal = nal_hrd_3();
    v.low_delay_hrd_flag = 1;
    v.pic_struct_present_flag = 1;
    v.bitstream_restriction_flag = 1;
    v.motion_vectors_over_pic_boundaries_flag = 1;
    v.max_bytes_per_pic_denom = 2;
    v.max_bits_per_mb_denom = 1;
    v.log2_max_mv_length_horizontal = 13;
    v.log2_max_mv_length_vertical = 11;
    v.num_reorder_frames = 3;
    v.max_dec_frame_buffering = 6;
    Stream h;
    expect_read_ok(h.get(), sps_unit(s), 12);

    // Two kinds of line are left out of this map on purpose: constraint sets 0 to 3 and the VCL
    // flag are 0 in the unit, and absent names are expected to print 0.
    std::string want = sps_dump_text({{"profile_idc", 100},
                                      {"constraint_set4_flag", 1},
                                      {"constraint_set5_flag", 1},
                                      {"reserved_zero_2bits", 2},
                                      {"level_idc", 51},
                                      {"seq_parameter_set_id", 12},
                                      {"chroma_format_idc", 3},
                                      {"residual_colour_transform_flag", 1},
                                      {"bit_depth_luma_minus8", 2},
                                      {"bit_depth_chroma_minus8", 4},
                                      {"qpprime_y_zero_transform_bypass_flag", 1},
                                      {"seq_scaling_matrix_present_flag", 1},
                                      {"log2_max_frame_num_minus4", 12},
                                      {"pic_order_cnt_type", 1},
                                      {"delta_pic_order_always_zero_flag", 1},
                                      {"offset_for_non_ref_pic", -6},
                                      {"offset_for_top_to_bottom_field", -1},
                                      {"num_ref_frames_in_pic_order_cnt_cycle", 2},
                                      {"num_ref_frames", 16},
                                      {"gaps_in_frame_num_value_allowed_flag", 1},
                                      {"pic_width_in_mbs_minus1", 119},
                                      {"pic_height_in_map_units_minus1", 33},
                                      {"mb_adaptive_frame_field_flag", 1},
                                      {"direct_8x8_inference_flag", 1},
                                      {"frame_cropping_flag", 1},
                                      {"frame_crop_left_offset", 1},
                                      {"frame_crop_right_offset", 2},
                                      {"frame_crop_top_offset", 3},
                                      {"frame_crop_bottom_offset", 4},
                                      {"vui_parameters_present_flag", 1},
                                      {"aspect_ratio_info_present_flag", 1},
                                      {"aspect_ratio_idc", 255},
                                      {"sar_width", 4},
                                      {"sar_height", 3},
                                      {"overscan_info_present_flag", 1},
                                      {"overscan_appropriate_flag", 1},
                                      {"video_signal_type_present_flag", 1},
                                      {"video_format", 1},
                                      {"video_full_range_flag", 1},
                                      {"colour_description_present_flag", 1},
                                      {"colour_primaries", 9},
                                      {"transfer_characteristics", 16},
                                      {"matrix_coefficients", 9},
                                      {"chroma_loc_info_present_flag", 1},
                                      {"chroma_sample_loc_type_top_field", 3},
                                      {"chroma_sample_loc_type_bottom_field", 5},
                                      {"timing_info_present_flag", 1},
                                      {"num_units_in_tick", INT_MIN},  // 2^31 prints negative
                                      {"time_scale", -2},
                                      {"fixed_frame_rate_flag", 1},
                                      {"nal_hrd_parameters_present_flag", 1},
                                      {"low_delay_hrd_flag", 1},
                                      {"pic_struct_present_flag", 1},
                                      {"bitstream_restriction_flag", 1},
                                      {"motion_vectors_over_pic_boundaries_flag", 1},
                                      {"max_bytes_per_pic_denom", 2},
                                      {"max_bits_per_mb_denom", 1},
                                      {"log2_max_mv_length_horizontal", 13},
                                      {"log2_max_mv_length_vertical", 11},
                                      {"num_reorder_frames", 3},
                                      {"max_dec_frame_buffering", 6},
                                      {"cpb_cnt_minus1", 2},
                                      {"bit_rate_scale", 4},
                                      {"cpb_size_scale", 5},
                                      {"bit_rate_value_minus1[0]", 1000},
                                      {"cpb_size_value_minus1[0]", 4000},
                                      {"cbr_flag[0]", 0},
                                      {"bit_rate_value_minus1[1]", 2000},
                                      {"cpb_size_value_minus1[1]", 5000},
                                      {"cbr_flag[1]", 1},
                                      {"bit_rate_value_minus1[2]", 3000},
                                      {"cpb_size_value_minus1[2]", 6000},
                                      {"cbr_flag[2]", 0},
                                      {"initial_cpb_removal_delay_length_minus1", 23},
                                      {"cpb_removal_delay_length_minus1", 22},
                                      {"dpb_output_delay_length_minus1", 21},
                                      {"time_offset_length", 24}},
                                     3);
    EXPECT_EQ(count_lines(want), 87u);  // HRD block of 17 lines
    EXPECT_EQ(dump_of(h->sps), want);
}

// With both sets, the one HRD block shows the VCL set: one schedule.
TEST(SpsDump, NalAndVclShowsVclSet)
{
    Stream h;
    expect_read_ok(h.get(), sps_unit(with_hrd(true, true)), 0);
    // cpb_cnt_minus1 is 0 from the VCL set, so one group is expected. Values of NAL schedules 1
    // and 2 are still in the arrays and must not be printed.
    std::string want = sps_dump_text({{"profile_idc", 66},
                                      {"constraint_set0_flag", 1},
                                      {"constraint_set1_flag", 1},
                                      {"level_idc", 30},
                                      {"chroma_format_idc", 1},
                                      {"pic_order_cnt_type", 2},
                                      {"num_ref_frames", 1},
                                      {"pic_width_in_mbs_minus1", 19},
                                      {"pic_height_in_map_units_minus1", 14},
                                      {"frame_mbs_only_flag", 1},
                                      {"direct_8x8_inference_flag", 1},
                                      {"vui_parameters_present_flag", 1},
                                      {"timing_info_present_flag", 1},
                                      {"num_units_in_tick", 1},
                                      {"time_scale", 50},
                                      {"nal_hrd_parameters_present_flag", 1},
                                      {"vcl_hrd_parameters_present_flag", 1},
                                      {"low_delay_hrd_flag", 1},
                                      {"pic_struct_present_flag", 1},
                                      {"cpb_cnt_minus1", 0},
                                      {"bit_rate_scale", 2},
                                      {"cpb_size_scale", 3},
                                      {"bit_rate_value_minus1[0]", 700},
                                      {"cpb_size_value_minus1[0]", 800},
                                      {"cbr_flag[0]", 1},
                                      {"initial_cpb_removal_delay_length_minus1", 15},
                                      {"cpb_removal_delay_length_minus1", 16},
                                      {"dpb_output_delay_length_minus1", 17},
                                      {"time_offset_length", 18}},
                                     1);
    EXPECT_EQ(dump_of(h->sps), want);
}

TEST(SpsDump, ScheduleCountFromRecord)
{
    // A caller's record: cpb_cnt_minus1 -1 prints no schedule group.
    auto rec = std::make_unique<sps_t>();
    *rec = sps_t{};
    // The count plus one is then 0. The HRD title and its other lines are still printed, which
    // leaves the 78 lines that do not belong to a schedule.
    rec->hrd.cpb_cnt_minus1 = -1;
    std::string want = sps_dump_text({{"cpb_cnt_minus1", -1}}, 0);
    EXPECT_EQ(count_lines(want), 78u);
    EXPECT_EQ(dump_of(rec.get()), want);

    // A never-filled slot prints zeros, with one group for index 0.
    Stream h;
    // The empty map also expects chroma_format_idc 0. The default of 1 is put in by reading an
    // SPS, so a slot that was never read does not have it.
    EXPECT_EQ(dump_of(h->sps_table[31]), sps_dump_text({}, 1));
}

// The dump trusts cpb_cnt_minus1 only as far as the 32 schedules held.
TEST(SpsDump, NeverPrintsScheduleBeyond32)
{
    // 32 is the first count beyond the arrays, and 40 lies further out. INT_MAX is included
    // because adding one to it overflows an int, which would defeat a limit applied after the
    // addition.
    for (int cnt : {32, 40, INT_MAX}) {
        SCOPED_TRACE("cpb_cnt_minus1 " + std::to_string(cnt));
        auto rec = std::make_unique<sps_t>();
        *rec = sps_t{};
        rec->hrd.cpb_cnt_minus1 = cnt;
        // Gives every schedule its own value, so the last one can be recognised: index 31 must
        // print 131.
        for (int i = 0; i < H264_MAX_CPB; i++) rec->hrd.bit_rate_value_minus1[i] = 100 + i;
        std::string text = dump_of(rec.get());
        size_t groups = 0;
        // Counts the groups by their first line. Each search resumes one character after the last
        // match, so no match is counted twice.
        for (size_t p = text.find("   bit_rate_value_minus1["); p != std::string::npos;
             p = text.find("   bit_rate_value_minus1[", p + 1))
            groups++;
        EXPECT_LE(groups, 32u);
        EXPECT_EQ(text.find("[32]"), std::string::npos);
        // The upper limit alone would be met by printing nothing. This line requires that the last
        // valid schedule is still shown.
        EXPECT_NE(text.find("   bit_rate_value_minus1[31] : 131 \n"), std::string::npos);
        EXPECT_NE(text.find(" time_offset_length : 0 \n"), std::string::npos);  // the dump runs to its end
    }
}

}  // namespace

namespace {

// Found by fuzzing: pic_order_cnt_type coded with 32 leading zeros reads as
// 2^32 - 1 (-1 in the record).  The written unit must read back to the same
// record, not to pic_order_cnt_type 0 with every later field shifted.
TEST(SpsRoundTrip, LargestUeCodeReadsBackTheSame)
{
    // The bytes include an emulation prevention 03 after two zeros, which the reader removes
    // before decoding. The return value still counts it, as the size check below shows.
    const std::vector<uint8_t> unit = {0x67, 0x88, 0x00, 0x80, 0x88, 0x00, 0x00, 0x03, 0x00,
                                       0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x94, 0x6E, 0x6B};
    Stream h;
    ASSERT_EQ(read_unit(h.get(), unit), static_cast<int>(unit.size()));
    EXPECT_EQ(h->sps->pic_order_cnt_type, -1);
    int r = 0;
    std::vector<uint8_t> written = write_sps_unit(h.get(), &r);
    // Stops the test if nothing was written, since reading an empty unit back would only hide the
    // real failure.
    ASSERT_GT(r, 0);
    Stream h2;
    // The second read must consume exactly the number of bytes the writer reported.
    ASSERT_EQ(read_unit(h2.get(), written), r);
    // Compares the records and not the units, because the requirement is that the same values come
    // back. memcmp covers the whole struct, including fields that no other check in this test
    // names.
    EXPECT_EQ(memcmp(h->sps, h2->sps, sizeof(sps_t)), 0);
}

}  // namespace
