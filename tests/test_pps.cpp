// Picture parameter set (ITU-T H.264 7.3.2.2): slice group maps, the
// optional tail with its scaling lists, the PPS table, limits on ids and
// counts, and the PPS dump.
//
// Fixtures are built with testutil::Bits from the syntax table of the
// standard, read with read_nal_unit, checked field by field and written back
// with write_nal_unit.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <utility>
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

// The entries a fixture list reads to (the lists above are the only ones used
// with this helper).
std::vector<int> entries_of(const List& l, int size)
{
    // A list whose present flag is 0 reads to zeros. The fall-back rules of the standard are not
    // applied, so an absent list does not take the entries of an earlier one.
    if (l.empty()) return std::vector<int>(static_cast<size_t>(size), 0);
    // The scan starts from a scale of 8, and a list that signals the default matrix keeps that 8
    // in its entries. Only the UseDefault flag, checked by the caller, tells such a list from a
    // real flat list of 8s.
    if (l == kUseDefault) return std::vector<int>(static_cast<size_t>(size), 8);
    // This branch and the ramp below ignore size, so a fixture must put these deltas in a 4x4 slot
    // and the ramp in an 8x8 slot. A list in the wrong slot fails the comparison on length.
    if (l == kIntra4x4Deltas) return std::vector<int>(kIntra4x4, kIntra4x4 + 16);
    if (l == kRamp8x8Deltas) {
        std::vector<int> v;
        // The 64 entries run from 6 to 69.
        for (int j = 0; j < 64; j++) v.push_back(6 + j);
        return v;
    }
    // ADD_FAILURE does not leave the function. The empty vector returned below then also fails the
    // caller's comparison with 16 or 64 entries.
    ADD_FAILURE() << "no entries known for this list";
    return {};
}

// Compares a whole record with the syntax it was built from. An element that the conditions of the
// syntax leave out is expected to be 0, even if the fixture gives it a value, so data left over
// from an earlier PPS or a misread branch shows up here.
void expect_pps(const pps_t& r, const PpsSyntax& s)
{
    EXPECT_EQ(r.pic_parameter_set_id, static_cast<int>(s.pic_parameter_set_id));
    EXPECT_EQ(r.seq_parameter_set_id, static_cast<int>(s.seq_parameter_set_id));
    EXPECT_EQ(r.entropy_coding_mode_flag, s.entropy_coding_mode_flag);
    EXPECT_EQ(r.pic_order_present_flag, s.pic_order_present_flag);
    EXPECT_EQ(r.num_slice_groups_minus1, static_cast<int>(s.num_slice_groups_minus1));
    // With one slice group the stream carries no map type and no map data, so type falls to 0 and
    // each map branch below is switched off through groups.
    bool groups = s.num_slice_groups_minus1 > 0;
    uint64_t type = groups ? s.slice_group_map_type : 0;
    EXPECT_EQ(r.slice_group_map_type, static_cast<int>(type));
    for (int i = 0; i < H264_MAX_SLICE_GROUPS; i++) {
        SCOPED_TRACE("slice group " + std::to_string(i));
        size_t k = static_cast<size_t>(i);
        // Type 0 alone is not enough to expect run lengths, because 0 is also what an absent map
        // type reads as. Array entries past the last coded run must be 0.
        int run = type == 0 && groups && k < s.run_length_minus1.size() ? static_cast<int>(s.run_length_minus1[k]) : 0;
        EXPECT_EQ(r.run_length_minus1[i], run);
        // Type 2 codes one pair fewer than there are groups, so with 4 groups the entries from
        // index 3 on must be 0.
        bool two = type == 2 && groups && k < s.top_left_bottom_right.size();
        EXPECT_EQ(r.top_left[i], two ? static_cast<int>(s.top_left_bottom_right[k].first) : 0);
        EXPECT_EQ(r.bottom_right[i], two ? static_cast<int>(s.top_left_bottom_right[k].second) : 0);
    }
    // Types 3, 4 and 5 share the same two elements, a direction flag and a change rate.
    bool changing = groups && type >= 3 && type <= 5;
    EXPECT_EQ(r.slice_group_change_direction_flag, changing ? s.slice_group_change_direction_flag : 0);
    EXPECT_EQ(r.slice_group_change_rate_minus1, changing ? static_cast<int>(s.slice_group_change_rate_minus1) : 0);
    bool explicit_map = groups && type == 6;
    // The count is taken from the id vector, so 99 ids give 98. A fixture of type 6 needs at least
    // one id.
    EXPECT_EQ(r.pic_size_in_map_units_minus1, explicit_map ? static_cast<int>(s.slice_group_id.size()) - 1 : 0);
    // The whole array is walked, not just the coded ids, to see that the rest stayed 0. The loop
    // stops at the first difference so that one shifted bit does not report hundreds of entries.
    for (int i = 0; i < H264_MAX_MAP_UNITS; i++) {
        int want = explicit_map && static_cast<size_t>(i) < s.slice_group_id.size() ? s.slice_group_id[i] : 0;
        if (r.slice_group_id[i] != want) {
            ADD_FAILURE() << "slice_group_id[" << i << "] is " << r.slice_group_id[i] << ", want " << want;
            break;
        }
    }
    EXPECT_EQ(r.num_ref_idx_l0_active_minus1, static_cast<int>(s.num_ref_idx_l0_active_minus1));
    EXPECT_EQ(r.num_ref_idx_l1_active_minus1, static_cast<int>(s.num_ref_idx_l1_active_minus1));
    EXPECT_EQ(r.weighted_pred_flag, s.weighted_pred_flag);
    EXPECT_EQ(r.weighted_bipred_idc, s.weighted_bipred_idc);
    EXPECT_EQ(r.pic_init_qp_minus26, s.pic_init_qp_minus26);
    EXPECT_EQ(r.pic_init_qs_minus26, s.pic_init_qs_minus26);
    EXPECT_EQ(r.chroma_qp_index_offset, s.chroma_qp_index_offset);
    EXPECT_EQ(r.deblocking_filter_control_present_flag, s.deblocking_filter_control_present_flag);
    EXPECT_EQ(r.constrained_intra_pred_flag, s.constrained_intra_pred_flag);
    EXPECT_EQ(r.redundant_pic_cnt_present_flag, s.redundant_pic_cnt_present_flag);
    // The reader records whether the tail was there at all. A tail of all zeros and a missing tail
    // differ only in this field, and the writer needs it to give back the same bytes.
    EXPECT_EQ(r._more_rbsp_data_present, s.tail ? 1 : 0);
    EXPECT_EQ(r.transform_8x8_mode_flag, s.tail ? s.transform_8x8_mode_flag : 0);
    EXPECT_EQ(r.pic_scaling_matrix_present_flag, s.tail ? s.pic_scaling_matrix_present_flag : 0);
    // No inference: absent, it stays 0 rather than taking chroma_qp_index_offset.
    EXPECT_EQ(r.second_chroma_qp_index_offset, s.tail ? s.second_chroma_qp_index_offset : 0);
    bool lists = s.tail && s.pic_scaling_matrix_present_flag;
    for (int i = 0; i < H264_MAX_SCALING_LISTS; i++) {
        SCOPED_TRACE("list " + std::to_string(i));
        // A list the fixture does not name counts as absent. With transform_8x8_mode_flag 0, where
        // only 6 lists are coded, the 8x8 slots must therefore be unset too.
        List l = lists && static_cast<size_t>(i) < s.lists.size() ? s.lists[i] : List{};
        EXPECT_EQ(r.pic_scaling_list_present_flag[i], l.empty() ? 0 : 1);
        // One index runs over all lists: 0 to 5 are the 4x4 lists and 6 onwards the 8x8 lists,
        // which have their own arrays. List 7, for example, is ScalingList8x8[1].
        if (i < 6) {
            EXPECT_EQ(std::vector<int>(r.ScalingList4x4[i], r.ScalingList4x4[i] + 16), entries_of(l, 16));
            EXPECT_EQ(r.UseDefaultScalingMatrix4x4Flag[i], l == kUseDefault ? 1 : 0);
        } else {
            EXPECT_EQ(std::vector<int>(r.ScalingList8x8[i - 6], r.ScalingList8x8[i - 6] + 64), entries_of(l, 64));
            EXPECT_EQ(r.UseDefaultScalingMatrix8x8Flag[i - 6], l == kUseDefault ? 1 : 0);
        }
    }
}

// Reads one PPS unit and checks that it was consumed whole, became the current PPS and was stored
// in slot id. A failed ASSERT here leaves only this helper, and the calling test carries on.
void expect_read_ok(h264_stream_t* h, const std::vector<uint8_t>& unit, int id)
{
    ASSERT_EQ(read_unit(h, unit), static_cast<int>(unit.size()));
    EXPECT_EQ(h->nal->nal_unit_type, 8);
    // The id indexes pps_table below, so its range is settled first.
    ASSERT_GE(id, 0);
    ASSERT_LT(id, H264_MAX_PPS);
    EXPECT_EQ(h->pps, h->pps_table[id]);
    // After a good read the parsed record is the table slot itself, not a copy. A refused or
    // truncated PPS behaves differently, as the table and limit tests check.
    EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->pps_table[id]));
    EXPECT_EQ(h->nal->sizeof_parsed, static_cast<int>(sizeof(pps_t)));
}

// A minimal PPS, checked against ffmpeg's trace_headers:
//   68  forbidden_zero_bit 0, nal_ref_idc 3, nal_unit_type 8
//   CE  pic_parameter_set_id 0 (1), seq_parameter_set_id 0 (1),
//       entropy_coding_mode_flag 0, pic_order_present_flag 0,
//       num_slice_groups_minus1 0 (1), num_ref_idx_l0/l1 0 (1, 1), weighted_pred_flag 0
//   38  weighted_bipred_idc 00, pic_init_qp/qs_minus26 0, chroma_qp_index_offset 0
//       (1, 1, 1), deblocking / constrained_intra / redundant_pic_cnt flags 0
//   80  stop bit and alignment: no optional tail
const std::vector<uint8_t> kMinimalPps = {0x68, 0xCE, 0x38, 0x80};

// The fields after the slice group map, non-zero where a misread would show.
PpsSyntax body(uint64_t id = 0)
{
    // The values are mostly distinct and partly negative, so that two swapped fields or a lost
    // sign cannot pass. Slice group map and optional tail are left for the caller to add.
    PpsSyntax s;
    s.pic_parameter_set_id = id;
    s.seq_parameter_set_id = 0;
    s.num_ref_idx_l0_active_minus1 = 2;
    s.num_ref_idx_l1_active_minus1 = 1;
    s.weighted_pred_flag = 1;
    s.weighted_bipred_idc = 2;
    s.pic_init_qp_minus26 = -3;
    s.pic_init_qs_minus26 = 4;
    s.chroma_qp_index_offset = -2;
    s.deblocking_filter_control_present_flag = 1;
    s.constrained_intra_pred_flag = 1;
    return s;
}

std::vector<int> ids(int count, int modulo)
{
    std::vector<int> v;
    // The step 7 shares no factor with the moduli used here (2, 3, 4, 5 and 8), so each group id
    // turns up and neighbours differ. Modulo 3 gives 1, 2, 0, 1 and so on, modulo 5 gives 1, 3, 0,
    // 2, 4.
    for (int i = 0; i < count; i++) v.push_back((i * 7 + 1) % modulo);
    return v;
}

TEST(PpsRead, MinimalFixture)
{
    Stream h;
    expect_read_ok(h.get(), kMinimalPps, 0);
    // A default PpsSyntax is the same PPS as the byte fixture, which ties the builder's defaults
    // to a unit that was not made by the builder.
    expect_pps(*h->pps, PpsSyntax{});
    EXPECT_EQ(hex(pps_unit(PpsSyntax{})), hex(kMinimalPps));  // the builder agrees with ffmpeg
    EXPECT_EQ(hex(write_pps_unit(h.get())), hex(kMinimalPps));
}

// ---------------------------------------------------------------------------
// Slice group maps

TEST(PpsRead, SliceGroupMapTypes)
{
    struct Case {
        const char* name;
        // Each case edits a ready-made body() and sets only what its map type needs. The lambdas
        // capture nothing, which is what lets them convert to a plain function pointer.
        void (*make)(PpsSyntax&);
    } cases[] = {
        {"one slice group: no map type", [](PpsSyntax&) {}},
        {"type 0, 4 groups: 4 run lengths",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 3;
             s.slice_group_map_type = 0;
             // Each value is a run length minus 1, so these are runs of 11, 1, 256 and 8 map
             // units. Here there is one per group, unlike the pairs of type 2.
             s.run_length_minus1 = {10, 0, 255, 7};
         }},
        {"type 2, 4 groups: 3 pairs in order",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 3;
             s.slice_group_map_type = 2;
             // Three pairs serve four groups: the last group takes the map units that no rectangle
             // covers, so it has no pair in the stream.
             s.top_left_bottom_right = {{0, 21}, {22, 43}, {44, 98}};
         }},
        {"type 3",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 1;
             s.slice_group_map_type = 3;
             s.slice_group_change_direction_flag = 1;
             s.slice_group_change_rate_minus1 = 12;
         }},
        {"type 4",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 1;
             s.slice_group_map_type = 4;
             s.slice_group_change_rate_minus1 = 99;
         }},
        {"type 5",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 1;
             s.slice_group_map_type = 5;
             s.slice_group_change_direction_flag = 1;
             // A rate of 0 is a single 1 bit in the stream. Together with the direction flag it
             // checks that the element is consumed even though its value looks like an absent one.
             s.slice_group_change_rate_minus1 = 0;
         }},
        {"type 6, 2 groups: 99 ids of 1 bit",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 1;
             s.slice_group_map_type = 6;
             s.slice_group_id = ids(99, 2);
             // The width of an id is Ceil(Log2(number of groups)), here Ceil(Log2(2)) = 1. The
             // fixture states it by hand, so the library's own computation is checked against an
             // independent number.
             s.id_bits = 1;
         }},
        {"type 6, 3 groups: 99 ids of 2 bits",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 2;
             s.slice_group_map_type = 6;
             s.slice_group_id = ids(99, 3);
             // Three groups already need 2 bits, since Log2(3) is about 1.58 and is rounded up.
             // Rounding down would read 1 bit per id and shift everything after the map.
             s.id_bits = 2;
         }},
        {"type 6, 4 groups: ids of 2 bits",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 3;
             s.slice_group_map_type = 6;
             s.slice_group_id = ids(20, 4);
             // Four groups still fit in 2 bits (ids 0 to 3). This case and the next, with 5 groups
             // and 3 bits, pin the place where the width grows.
             s.id_bits = 2;
         }},
        {"type 6, 5 groups: ids of 3 bits",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 4;
             s.slice_group_map_type = 6;
             s.slice_group_id = ids(21, 5);
             s.id_bits = 3;
         }},
        {"type 6, 8 groups: ids of 3 bits",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 7;
             s.slice_group_map_type = 6;
             s.slice_group_id = ids(30, 8);
             // Eight groups is the highest count, and its largest id, 7, just fits in 3 bits.
             s.id_bits = 3;
         }},
        {"type 6, 2 groups, a single map unit",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 1;
             s.slice_group_map_type = 6;
             // pic_size_in_map_units_minus1 is 0 here, yet one id follows. A loop that took the
             // element as the count itself would read none.
             s.slice_group_id = {1};
             s.id_bits = 1;
         }},
        {"type 1 reads nothing",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 3;
             // Type 1 computes its map from the picture size and group count alone, so
             // num_ref_idx_l0_active_minus1 follows the type directly.
             s.slice_group_map_type = 1;
         }},
        {"type 7 reads nothing",
         [](PpsSyntax& s) {
             s.num_slice_groups_minus1 = 3;
             // The standard defines types 0 to 6. The reader is expected to take 7 as a type
             // without map data, and the writer to give it back unchanged.
             s.slice_group_map_type = 7;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The id 17 takes 9 bits as ue(v), so the map does not start at the same bit position as
        // in a PPS with id 0.
        PpsSyntax s = body(17);
        s.seq_parameter_set_id = 2;
        s.entropy_coding_mode_flag = 1;
        c.make(s);
        // A fresh stream for each case keeps map arrays filled by one case from hiding a missing
        // read in the next.
        Stream h;
        std::vector<uint8_t> unit = pps_unit(s);
        expect_read_ok(h.get(), unit, 17);
        expect_pps(*h->pps, s);
        // Comparing bytes as well as fields catches a mistake that the reader and writer might
        // share with expect_pps, and shows that the unit has one written form.
        EXPECT_EQ(hex(write_pps_unit(h.get())), hex(unit));
    }
}

// ---------------------------------------------------------------------------
// The optional tail

TEST(PpsRead, OptionalTail)
{
    struct Case {
        const char* name;
        void (*make)(PpsSyntax&);
    } cases[] = {
        {"absent: trailing bits right after redundant_pic_cnt_present_flag", [](PpsSyntax&) {}},
        {"present, starting with transform_8x8_mode_flag 1",
         [](PpsSyntax& s) {
             s.tail = true;
             s.transform_8x8_mode_flag = 1;
             // This value differs from the chroma_qp_index_offset of -2 in body(), so a record
             // that copied the first offset would fail.
             s.second_chroma_qp_index_offset = -4;
         }},
        {"present, all zero",
         [](PpsSyntax& s) { s.tail = true; }},
        {"pic_scaling_matrix_present_flag 0 still reads second_chroma_qp_index_offset",
         [](PpsSyntax& s) {
             s.tail = true;
             s.second_chroma_qp_index_offset = 5;
         }},
        {"transform_8x8_mode_flag 0: 6 lists",
         [](PpsSyntax& s) {
             s.tail = true;
             s.pic_scaling_matrix_present_flag = 1;
             // Present and absent lists are mixed so that a reader which skips a present flag, or
             // reads deltas after a flag of 0, loses its place before
             // second_chroma_qp_index_offset.
             s.lists = {kIntra4x4Deltas, {}, kUseDefault, {}, {}, kIntra4x4Deltas};
             s.second_chroma_qp_index_offset = 3;
         }},
        {"transform_8x8_mode_flag 1: 8 lists",
         [](PpsSyntax& s) {
             s.tail = true;
             s.transform_8x8_mode_flag = 1;
             s.pic_scaling_matrix_present_flag = 1;
             // The last two entries are the 8x8 lists: index 6 carries 64 deltas and index 7 only
             // signals the default matrix.
             s.lists = {{}, kUseDefault, {}, {}, kIntra4x4Deltas, {}, kRamp8x8Deltas, kUseDefault};
             // -12 is the lowest value the standard allows for this offset.
             s.second_chroma_qp_index_offset = -12;
         }},
        {"transform_8x8_mode_flag 1: 8 lists, none present",
         [](PpsSyntax& s) {
             s.tail = true;
             s.transform_8x8_mode_flag = 1;
             s.pic_scaling_matrix_present_flag = 1;
             // Eight empty lists become eight present flags of 0. The matrix flag is 1 all the
             // same and must be kept apart from the flags of the single lists.
             s.lists = std::vector<List>(8);
             s.second_chroma_qp_index_offset = 1;
         }},
    };
    // The number of lists depends on the SPS the PPS names: with the 8x8
    // transform, 4:4:4 adds four 8x8 lists (Cb and Cr, 7.3.2.2), so 12.
    for (uint64_t chroma_format_idc : {1, 3}) {
        Bits sps;
        // Profile 100 is one of those that code chroma_format_idc, which is what allows an SPS
        // with 4:4:4 here.
        sps.u(8, 100).u(8, 0).u(8, 40).ue(0);  // profile_idc 100, flags 0, level_idc 40, id 0
        sps.ue(chroma_format_idc);
        // This flag is in the stream only when chroma_format_idc is 3. Left out for 3 or written
        // for 1, it would shift the rest of the SPS by one bit.
        if (chroma_format_idc == 3) sps.u1(0);     // separate_colour_plane_flag
        sps.ue(0).ue(0).u1(0).u1(0);               // depths 0, bypass 0, no matrix
        sps.ue(0).ue(2).ue(1).u1(0).ue(19).ue(14);  // frame num, poc type 2, 1 ref, no gaps, 320x240
        sps.u1(1).u1(1).u1(0).u1(0).trailing();    // frame_mbs_only, direct_8x8, no crop, no VUI
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", chroma_format_idc " + std::to_string(chroma_format_idc));
            PpsSyntax s = body(1);
            c.make(s);
            // The cases are written for 8 lists at most and grow to 12 here. The 8x8 transform
            // without a matrix has no lists to extend, hence the test for an empty vector.
            if (chroma_format_idc == 3 && s.transform_8x8_mode_flag && !s.lists.empty())
                s.lists.insert(s.lists.end(), {kUseDefault, {}, kRamp8x8Deltas, {}});
            Stream h;
            std::vector<uint8_t> sps_nal = escape(0x67, sps.data());
            // The SPS has to be read before the PPS, because the number of lists is looked up
            // while the PPS is parsed. It has id 0, which is the id body() names.
            ASSERT_EQ(read_unit(h.get(), sps_nal), static_cast<int>(sps_nal.size()));
            ASSERT_EQ(h->sps->chroma_format_idc, static_cast<int>(chroma_format_idc));
            std::vector<uint8_t> unit = pps_unit(s);
            expect_read_ok(h.get(), unit, 1);
            expect_pps(*h->pps, s);
            EXPECT_EQ(hex(write_pps_unit(h.get())), hex(unit));
        }
    }
}

// Lists that end early or wrap are re-encoded; the written PPS reads back to
// the same record.
TEST(PpsRead, ScalingListsReencodedReadBackSame)
{
    PpsSyntax s = body(4);
    s.tail = true;
    s.transform_8x8_mode_flag = 1;
    s.pic_scaling_matrix_present_flag = 1;
    // Decoding starts at 8 and a scale of 0 ends a list, the last scale filling the rest. List 0
    // goes 16, 16, 0 and is thus all 16. List 7 goes 12, 0 and is all 12. List 2 adds 250 once and
    // wraps past 256.
    s.lists = {{8, 0, -16}, {}, repeat(250, 0, 16), {}, {}, {}, {}, {4, -12}};
    s.second_chroma_qp_index_offset = -1;
    Stream h;
    expect_read_ok(h.get(), pps_unit(s), 4);
    for (int j = 0; j < 16; j++) {
        EXPECT_EQ(h->pps->ScalingList4x4[0][j], 16) << j;
        EXPECT_EQ(h->pps->ScalingList4x4[2][j], 2) << j;  // (8 + 250 + 256) % 256
    }
    for (int j = 0; j < 64; j++) EXPECT_EQ(h->pps->ScalingList8x8[1][j], 12) << j;
    EXPECT_EQ(h->pps->second_chroma_qp_index_offset, -1);
    // A copy is needed, since h->pps points into the table of a stream that is used again below.
    const pps_t first = *h->pps;

    PpsSyntax reencoded = s;
    // The writer codes each list in full and never uses the early end, so {8, 0, -16} comes back
    // as 8 and fifteen 0s. The delta 250 lies outside the standard's range of -128 to 127 and is
    // written as -6, which is the same step modulo 256.
    reencoded.lists = {repeat(8, 0, 16), {}, repeat(-6, 0, 16), {}, {}, {}, {}, repeat(4, 0, 64)};
    std::vector<uint8_t> written = write_pps_unit(h.get());
    EXPECT_EQ(hex(written), hex(pps_unit(reencoded)));

    Stream h2;
    expect_read_ok(h2.get(), written, 4);
    EXPECT_TRUE(same_record(*h2->pps, first));
}

// ---------------------------------------------------------------------------
// The PPS table

TEST(PpsTable, SameIdReplacesAndOthersStay)
{
    // The first PPS fills run lengths, tail and lists, none of which the second one with the same
    // id has. Whatever a merge of the two would leave behind then shows in expect_pps.
    PpsSyntax first = body(9);
    first.num_slice_groups_minus1 = 2;
    first.slice_group_map_type = 0;
    first.run_length_minus1 = {5, 6, 7};
    first.tail = true;
    first.transform_8x8_mode_flag = 1;
    first.pic_scaling_matrix_present_flag = 1;
    first.lists = {kUseDefault, {}, {}, {}, {}, {}, kRamp8x8Deltas, {}};
    first.second_chroma_qp_index_offset = 2;
    PpsSyntax other = body(8);
    other.pic_init_qp_minus26 = 7;
    PpsSyntax second;  // a bare PPS with the same id
    second.pic_parameter_set_id = 9;
    second.seq_parameter_set_id = 3;

    Stream h;
    expect_read_ok(h.get(), pps_unit(first), 9);
    expect_read_ok(h.get(), pps_unit(other), 8);
    // Taken before slot 9 is replaced, so that a write into the neighbouring slot can be seen.
    const pps_t slot8 = *h->pps_table[8];
    expect_read_ok(h.get(), pps_unit(second), 9);
    expect_pps(*h->pps_table[9], second);
    EXPECT_TRUE(same_record(*h->pps_table[8], slot8));
    for (int i = 0; i < H264_MAX_PPS; i++) {
        if (i == 8 || i == 9) continue;
        // Slots that no unit has named must still equal a zeroed record.
        EXPECT_TRUE(same_record(*h->pps_table[i], pps_t{})) << "slot " << i;
    }
}

TEST(PpsTable, DoesNotMoveCurrentSps)
{
    // SPS id 4: profile_idc 66, then the baseline fields of the SPS tests.
    Bits sps;
    // Profile 66 has no chroma_format_idc and bit depth elements, so log2_max_frame_num_minus4
    // comes right after the id 4. The two sizes are in macroblocks minus 1: 19 gives 320 pixels,
    // 14 gives 240.
    sps.u(8, 66).u(8, 0xC0).u(8, 30).ue(4).ue(0).ue(2).ue(1).u1(0).ue(19).ue(14).u1(1).u1(1).u1(0).u1(0).trailing();
    Stream h;
    std::vector<uint8_t> sps_nal = escape(0x67, sps.data());
    ASSERT_EQ(read_unit(h.get(), sps_nal), static_cast<int>(sps_nal.size()));
    ASSERT_EQ(h->sps, h->sps_table[4]);
    // A copy of the record, because the check at the end must also notice a change made inside the
    // slot, which comparing pointers alone would miss.
    const sps_t sps4 = *h->sps_table[4];

    PpsSyntax s = body(3);
    s.seq_parameter_set_id = 7;  // names an SPS never read: stored as is
    expect_read_ok(h.get(), pps_unit(s), 3);
    EXPECT_EQ(h->pps->seq_parameter_set_id, 7);
    EXPECT_EQ(h->sps, h->sps_table[4]);
    EXPECT_EQ(memcmp(h->sps_table[4], &sps4, sizeof(sps_t)), 0);
}

// A truncated PPS after a good one with the same id leaves the table and the
// current PPS as they were; the unit's parsed record holds what was read.
TEST(PpsTable, TruncatedUnitLeavesTheTableAsItWas)
{
    Stream h;
    PpsSyntax full = body(6);
    full.tail = true;
    // The good PPS has a 9 here so that the last check can tell a fresh record from one that began
    // as a copy of slot 6.
    full.second_chroma_qp_index_offset = 9;
    expect_read_ok(h.get(), pps_unit(full), 6);
    const pps_t good = *h->pps_table[6];

    // pic_parameter_set_id 6 (00111), seq_parameter_set_id 1 (010): one byte
    // 00111010, then the unit ends.
    PpsSyntax cut = body(6);
    cut.seq_parameter_set_id = 1;
    std::vector<uint8_t> unit = pps_unit(cut);
    // One byte is the NAL header and one the payload, so the data ends right where
    // entropy_coding_mode_flag should be.
    unit.resize(2);
    EXPECT_EQ(read_unit(h.get(), unit), -1);
    EXPECT_EQ(h->pps, h->pps_table[6]);
    EXPECT_EQ(memcmp(h->pps_table[6], &good, sizeof good), 0) << "the failed unit changed slot 6";
    ASSERT_NE(h->nal->parsed, nullptr);
    // The failed unit is parsed into a record of its own. Code that holds a pointer into the table
    // never sees a half-read PPS.
    EXPECT_NE(h->nal->parsed, static_cast<void*>(h->pps_table[6]));
    const pps_t& r = *static_cast<const pps_t*>(h->nal->parsed);
    EXPECT_EQ(r.pic_parameter_set_id, 6);
    EXPECT_EQ(r.seq_parameter_set_id, 1);
    // An element the truncated unit never reached is 0 and not the 9 of the stored PPS with the
    // same id.
    EXPECT_EQ(r.second_chroma_qp_index_offset, 0);
}

// ---------------------------------------------------------------------------
// Ids and counts beyond the record's arrays

struct LimitCase {
    const char* name;
    // The syntax element the warning on stderr must name. It is empty for cases that pass.
    const char* element;
    const char* value;
    bool refused;
    // Set where the id itself is out of range. Such a unit has no parsed record, while other
    // refusals leave one that can be dumped.
    bool bad_id;
    PpsSyntax (*make)();
};

PpsSyntax with_id(uint64_t id) { return body(id); }

PpsSyntax with_runs(uint64_t groups_minus1)
{
    // The builders from here on use id 7, which the limit test expects to find in the dump of a
    // refused unit.
    PpsSyntax s = body(7);
    s.num_slice_groups_minus1 = groups_minus1;
    s.slice_group_map_type = 0;
    // There is one run per group, so groups_minus1 8 gives nine runs, 1 to 9, and the unit is
    // complete apart from being too large. A refusal then comes from the count and not from
    // missing data.
    for (uint64_t i = 0; i <= groups_minus1; i++) s.run_length_minus1.push_back(i + 1);
    return s;
}

PpsSyntax with_boxes(uint64_t groups_minus1)
{
    PpsSyntax s = body(7);
    s.num_slice_groups_minus1 = groups_minus1;
    s.slice_group_map_type = 2;
    // One pair fewer than there are groups: for groups_minus1 8 the pairs are (0, 40) to (7, 47).
    for (uint64_t i = 0; i < groups_minus1; i++) s.top_left_bottom_right.push_back({i, i + 40});
    return s;
}

PpsSyntax with_map_units(int count)
{
    PpsSyntax s = body(7);
    s.num_slice_groups_minus1 = 1;
    s.slice_group_map_type = 6;
    // count is the real number of map units and the stream carries count - 1, so 256 is coded as
    // 255 and 257 as 256.
    s.slice_group_id = ids(count, 2);
    s.id_bits = 1;
    return s;
}

PpsSyntax with_sps_id(uint64_t id)
{
    PpsSyntax s = body(7);
    s.seq_parameter_set_id = id;
    return s;
}

// Map type 3 (box-out) brings no per-group array, so only the bound on the
// count itself (7.4.2.2: at most 8 slice groups) refuses these.
PpsSyntax with_changing_groups(uint64_t groups_minus1)
{
    PpsSyntax s = body(7);
    s.num_slice_groups_minus1 = groups_minus1;
    s.slice_group_map_type = 3;
    s.slice_group_change_rate_minus1 = 4;
    return s;
}

// Limits are tried from both sides: PPS ids 255 and 256, SPS ids 31 and 32, groups_minus1 7 and 8,
// and map units 256 and 257. The two huge values check that an unsigned code which turns negative
// in an int is still refused.
const LimitCase kLimitCases[] = {
    {"pic_parameter_set_id 255 passes", "", nullptr, false, false, [] { return with_id(255); }},
    {"seq_parameter_set_id 31 passes", "", nullptr, false, false, [] { return with_sps_id(31); }},
    {"seq_parameter_set_id 32", "seq_parameter_set_id", "32", true, false, [] { return with_sps_id(32); }},
    {"map type 3, num_slice_groups_minus1 7 passes", "", nullptr, false, false,
     [] { return with_changing_groups(7); }},
    {"map type 3, num_slice_groups_minus1 8", "num_slice_groups_minus1", "8", true, false,
     [] { return with_changing_groups(8); }},
    // A code of 2^31 is negative as a signed field, and must not pass as
    // "no slice groups".
    {"num_slice_groups_minus1 2^31", "num_slice_groups_minus1", "2147483648", true, false,
     [] { return with_changing_groups(2147483648u); }},
    {"pic_parameter_set_id 256", "pic_parameter_set_id", "256", true, true, [] { return with_id(256); }},
    {"pic_parameter_set_id 2^32-2 (negative as a signed field)", "pic_parameter_set_id", nullptr, true, true,
     [] { return with_id(4294967294u); }},
    {"map type 0, num_slice_groups_minus1 7 passes", "", nullptr, false, false, [] { return with_runs(7); }},
    {"map type 0, num_slice_groups_minus1 8", "num_slice_groups_minus1", "8", true, false,
     [] { return with_runs(8); }},
    {"map type 2, num_slice_groups_minus1 7 passes", "", nullptr, false, false, [] { return with_boxes(7); }},
    {"map type 2, num_slice_groups_minus1 8", "num_slice_groups_minus1", "8", true, false,
     [] { return with_boxes(8); }},
    {"map type 6, pic_size_in_map_units_minus1 255 passes", "", nullptr, false, false,
     [] { return with_map_units(256); }},
    {"map type 6, pic_size_in_map_units_minus1 256", "pic_size_in_map_units_minus1", "256", true, false,
     [] { return with_map_units(257); }},
};

// The dump of a unit without a parsed record. The blank before each line end belongs to the
// format, and the 3 and 8 come from the header byte 0x68.
const char kNalHeaderOnly[] =
    "==================== NAL ====================\n"
    " forbidden_zero_bit : 0 \n"
    " nal_ref_idc : 3 \n"
    " nal_unit_type : 8 ( Picture parameter set ) \n";

TEST(PpsLimits, IdsAndCountsBeyondArraysAreRefused)
{
    for (const LimitCase& c : kLimitCases) {
        SCOPED_TRACE(c.name);
        PpsSyntax s = c.make();
        std::vector<uint8_t> unit = pps_unit(s);
        Stream h;
        expect_read_ok(h.get(), kMinimalPps, 0);
        // A second PPS makes slot 5 current, so a refused unit that reset the current PPS to slot
        // 0 would be noticed.
        expect_read_ok(h.get(), pps_unit(body(5)), 5);
        std::vector<pps_t> before;
        // Records are copied by value for the whole table, since a count that is too large could
        // spill into some slot other than the one the unit names.
        for (int i = 0; i < H264_MAX_PPS; i++) before.push_back(*h->pps_table[i]);
        pps_t* current = h->pps;
        sps_t* current_sps = h->sps;

        // Each capture must be ended by GetCapturedStderr before the next case starts one, so
        // nothing that can leave the loop stands between the two calls.
        testing::internal::CaptureStderr();
        int r = read_unit(h.get(), unit);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h->sps, current_sps);

        if (!c.refused) {
            EXPECT_EQ(r, static_cast<int>(unit.size()));
            // A value exactly at its limit must be taken without a warning, not merely taken.
            EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
            int id = static_cast<int>(s.pic_parameter_set_id);
            ASSERT_EQ(h->pps, h->pps_table[id]);
            expect_pps(*h->pps, s);
            EXPECT_EQ(hex(write_pps_unit(h.get())), hex(unit));
            continue;
        }

        // A refused unit changes no slot and leaves PPS 5 current.
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(has_warning(err, c.element, c.value)) << "stderr: " << err;
        EXPECT_EQ(h->pps, current);
        for (int i = 0; i < H264_MAX_PPS; i++)
            EXPECT_TRUE(same_record(*h->pps_table[i], before[i])) << "slot " << i;
        // Capturing starts only now, so the text holds this dump alone.
        testutil::DumpCapture dump;
        debug_nal(h.get(), h->nal);
        if (c.bad_id) {
            // The dump shows the header alone, not PPS 5.
            EXPECT_EQ(h->nal->parsed, nullptr);
            EXPECT_EQ(dump.text(), kNalHeaderOnly);
        } else {
            // The dump shows what the unit was read as, id 7.
            ASSERT_NE(h->nal->parsed, nullptr);
            // The refused record lives outside the table, which is why it can be shown without
            // disturbing a stored PPS.
            EXPECT_FALSE(is_slot(h.get(), static_cast<pps_t*>(h->nal->parsed)));
            EXPECT_NE(dump.text().find(" pic_parameter_set_id : 7 \n"), std::string::npos) << dump.text();
        }
    }
}

// The writer never reads past the arrays, whatever a caller put in the record.
TEST(PpsLimits, WriterRefusesCountsBeyondArrays)
{
    struct Case {
        const char* name;
        // Changes the record in place, in slot 0, after a good read. This stands for a caller that
        // fills a pps_t by hand and so gets past the checks of the reader.
        void (*spoil)(pps_t*);
    } cases[] = {
        {"map type 0, num_slice_groups_minus1 8",
         [](pps_t* p) {
             // A count of 8 means nine run lengths, one more than the array holds.
             p->num_slice_groups_minus1 = 8;
             p->slice_group_map_type = 0;
         }},
        {"map type 0, num_slice_groups_minus1 INT_MAX",
         [](pps_t* p) {
             // INT_MAX + 1 overflows a signed int, so a bound computed as the count plus 1 could
             // not be relied on to refuse this value.
             p->num_slice_groups_minus1 = INT_MAX;
             p->slice_group_map_type = 0;
         }},
        {"map type 2, num_slice_groups_minus1 9",
         [](pps_t* p) {
             // Type 2 uses one pair fewer than there are groups, so it takes a value of 9 to ask
             // for a ninth pair.
             p->num_slice_groups_minus1 = 9;
             p->slice_group_map_type = 2;
         }},
        {"map type 6, pic_size_in_map_units_minus1 256",
         [](pps_t* p) {
             p->num_slice_groups_minus1 = 1;
             p->slice_group_map_type = 6;
             // 256 stands for 257 ids, one more than the array holds.
             p->pic_size_in_map_units_minus1 = 256;
         }},
        {"map type 6, pic_size_in_map_units_minus1 INT_MAX",
         [](pps_t* p) {
             p->num_slice_groups_minus1 = 3;
             p->slice_group_map_type = 6;
             p->pic_size_in_map_units_minus1 = INT_MAX;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h;
        expect_read_ok(h.get(), kMinimalPps, 0);
        c.spoil(h->pps);
        // Starts at 0, so the -1 checked below must have been set by the write.
        int r = 0;
        write_pps_unit(h.get(), &r, 1 << 20);
        EXPECT_EQ(r, -1);
    }
}

// ---------------------------------------------------------------------------
// The dump

// Expected text of the 20-line PPS dump, from the values of lines 2 to 20 in order.
std::string pps_dump_text(const std::vector<int>& v)
{
    // The order is that of the dump, and each format takes exactly one int. The formats and the
    // values passed in are matched by position alone.
    static const char* const formats[] = {
        " pic_parameter_set_id : %d \n",
        " seq_parameter_set_id : %d \n",
        " entropy_coding_mode_flag : %d \n",
        " pic_order_present_flag : %d \n",
        " num_slice_groups_minus1 : %d \n",
        " slice_group_map_type : %d \n",
        " num_ref_idx_l0_active_minus1 : %d \n",
        " num_ref_idx_l1_active_minus1 : %d \n",
        " weighted_pred_flag : %d \n",
        " weighted_bipred_idc : %d \n",
        " pic_init_qp_minus26 : %d \n",
        " pic_init_qs_minus26 : %d \n",
        " chroma_qp_index_offset : %d \n",
        " deblocking_filter_control_present_flag : %d \n",
        " constrained_intra_pred_flag : %d \n",
        " redundant_pic_cnt_present_flag : %d \n",
        " transform_8x8_mode_flag : %d \n",
        " pic_scaling_matrix_present_flag : %d \n",
        " second_chroma_qp_index_offset : %d \n",
    };
    // This does not stop on failure, so the loop below is bounded by both counts and a short
    // vector is not read past its end.
    EXPECT_EQ(v.size(), 19u);
    std::string out = "======= PPS =======\n";
    char line[128];
    for (size_t i = 0; i < 19 && i < v.size(); i++) {
        snprintf(line, sizeof line, formats[i], v[i]);
        out += line;
    }
    return out;
}

std::string dump_of(pps_t* p)
{
    // The capture has to exist before debug_pps prints and must be read before it goes out of
    // scope.
    testutil::DumpCapture cap;
    debug_pps(p);
    return cap.text();
}

// transform_8x8_mode_flag is one bit in the stream; a caller's record
// holding 2 or 3 is written as that bit, and the number of picture scaling
// lists follows the bit, so no list beyond the 8 held is touched.
TEST(PpsLimits, ScalingListCountFollowsTheWrittenFlagBit)
{
    // Both values are non-zero, but the low bit of 2 is 0 and that of 3 is 1. A count of 6 + 2 *
    // flag from the raw values would give 10 and 12 lists, while the written bit gives 6 and 8.
    for (int flag : {2, 3}) {
        SCOPED_TRACE(flag);
        Stream h;
        expect_read_ok(h.get(), kMinimalPps, 0);
        pps_t* pps = h->pps;
        // The minimal PPS was read without a tail, so the writer must be told to write one. The
        // present flags of the single lists are still 0, and each list is written as one 0 bit.
        pps->_more_rbsp_data_present = 1;
        pps->transform_8x8_mode_flag = flag;
        pps->pic_scaling_matrix_present_flag = 1;
        int r = 0;
        std::vector<uint8_t> unit = write_pps_unit(h.get(), &r);
        ASSERT_GT(r, 0);
        Stream h2;
        // If the number of lists did not match the flag bit, the reader would take list flags for
        // second_chroma_qp_index_offset or the other way round.
        ASSERT_EQ(read_unit(h2.get(), unit), r);
        EXPECT_EQ(h2->pps->transform_8x8_mode_flag, flag & 1);
        EXPECT_EQ(h2->pps->pic_scaling_matrix_present_flag, 1);
    }
}

TEST(PpsDump, MinimalThroughDebugNal)
{
    Stream h;
    expect_read_ok(h.get(), kMinimalPps, 0);
    std::string want = pps_dump_text(std::vector<int>(19, 0));
    EXPECT_EQ(dump_of(h->pps), want);
    testutil::DumpCapture cap;
    debug_nal(h.get(), h->nal);
    // debug_nal prints the NAL header and then the same text that debug_pps gives for the record.
    EXPECT_EQ(cap.text(), std::string(kNalHeaderOnly) + want);
}

TEST(PpsDump, NegativeValuesAndTail)
{
    // The fields not set below, such as weighted_bipred_idc 2 and num_ref_idx_l1_active_minus1 1,
    // come from body() and appear in the expected text as well.
    PpsSyntax s = body(200);
    s.seq_parameter_set_id = 31;
    s.entropy_coding_mode_flag = 1;
    s.pic_order_present_flag = 1;
    s.num_slice_groups_minus1 = 1;
    s.slice_group_map_type = 4;
    s.slice_group_change_rate_minus1 = 3;  // not printed
    s.num_ref_idx_l0_active_minus1 = 15;
    // -26 is the lowest value for 8-bit video and puts the initial QP at 0.
    s.pic_init_qp_minus26 = -26;
    s.pic_init_qs_minus26 = -1;
    s.chroma_qp_index_offset = -12;
    s.redundant_pic_cnt_present_flag = 1;
    s.tail = true;
    s.transform_8x8_mode_flag = 1;
    s.pic_scaling_matrix_present_flag = 1;
    s.lists = {kUseDefault, {}, {}, {}, {}, {}, {}, {}};  // not printed
    s.second_chroma_qp_index_offset = -7;
    Stream h;
    expect_read_ok(h.get(), pps_unit(s), 200);
    EXPECT_EQ(dump_of(h->pps),
              pps_dump_text({200, 31, 1, 1, 1, 4, 15, 1, 1, 2, -26, -1, -12, 1, 1, 1, 1, 1, -7}));
}

// Map type 6 prints its type but none of its ids; an absent tail prints 0s.
TEST(PpsDump, ExplicitMapWithoutTail)
{
    PpsSyntax s = body(2);
    s.num_slice_groups_minus1 = 2;
    s.slice_group_map_type = 6;
    s.slice_group_id = ids(12, 3);
    s.id_bits = 2;
    Stream h;
    expect_read_ok(h.get(), pps_unit(s), 2);
    // The last three zeros are the absent tail. second_chroma_qp_index_offset prints 0 although
    // chroma_qp_index_offset is -2, since the dump shows the record and infers nothing.
    EXPECT_EQ(dump_of(h->pps), pps_dump_text({2, 0, 0, 0, 2, 6, 2, 1, 1, 2, -3, 4, -2, 1, 1, 0, 0, 0, 0}));
}

}  // namespace
