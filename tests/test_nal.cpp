// Stream state (h264_new, h264_free) and the NAL unit layer: read_nal_unit,
// peek_nal_unit, write_nal_unit, the RBSP tests more_rbsp_data and
// more_rbsp_trailing_data, the trailing-bits syntax (7.3.2.10, 7.3.2.11) and
// intlog2.
//
// The handled-type cases use units whose structure readers are small and
// fixed: the access unit delimiter, end of sequence/stream, SEI messages and
// one baseline SPS.  Slice units are not used here.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct StreamDeleter {
    void operator()(h264_stream_t* h) const { h264_free(h); }
};
using Stream = std::unique_ptr<h264_stream_t, StreamDeleter>;

Stream make_stream()
{
    Stream h(h264_new());
    EXPECT_NE(h.get(), nullptr);
    return h;
}

// The unit handed to read_nal_unit lives in a heap block of exactly its
// size, so a read past `size` is caught by AddressSanitizer.
int read_unit(h264_stream_t* h, const Bytes& unit)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[unit.size()]);
    if (!unit.empty()) memcpy(buf.get(), unit.data(), unit.size());
    return read_nal_unit(h, buf.get(), static_cast<int>(unit.size()));
}

int peek_unit(h264_stream_t* h, const Bytes& unit)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[unit.size()]);
    memcpy(buf.get(), unit.data(), unit.size());
    return peek_nal_unit(h, buf.get(), static_cast<int>(unit.size()));
}

template <class T>
bool all_zero(const T& rec)
{
    static const T zero{};
    return memcmp(&rec, &zero, sizeof(T)) == 0;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Baseline SPS, made for these tests and cross-checked with
//   ffmpeg -f h264 -i s.264 -c:v copy -bsf:v trace_headers -f null -
// 67: forbidden_zero_bit 0, nal_ref_idc 3, nal_unit_type 7
// 42: profile_idc 66
// C0: constraint_set0_flag 1, constraint_set1_flag 1, others and reserved 0
// 1E: level_idc 30
// 25 A0 50 7E 40: seq_parameter_set_id 3 (00100), log2_max_frame_num_minus4 0,
//   pic_order_cnt_type 2, num_ref_frames 1, gaps_in_frame_num_allowed 0,
//   pic_width_in_mbs_minus1 19, pic_height_in_map_units_minus1 14,
//   frame_mbs_only_flag 1, direct_8x8_inference_flag 1, frame_cropping_flag 0,
//   vui_parameters_present_flag 0, rbsp_trailing_bits
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0x25, 0xA0, 0x50, 0x7E, 0x40};
// The same SPS cut after seq_parameter_set_id and the first bits that follow.
const Bytes kSpsTruncated = {0x67, 0x42, 0xC0, 0x1E, 0x25};

// SEI: payloadType 5, payloadSize 16, sixteen bytes 10..1F, trailing bits 80
Bytes sei_16_bytes()
{
    Bytes u = {0x06, 0x05, 0x10};
    for (uint8_t i = 0; i < 16; i++) u.push_back(static_cast<uint8_t>(0x10 + i));
    u.push_back(0x80);
    return u;
}

// SEI: payloadType 5, payloadSize 20, twenty zero bytes, 80, with the
// emulation prevention bytes a conforming unit carries: 00 00 03 00 00 03 ...
Bytes sei_20_zeros_escaped()
{
    Bytes u = {0x06, 0x05, 0x14};
    for (int pair = 0; pair < 10; pair++) {
        if (pair > 0) u.push_back(0x03);
        u.push_back(0x00);
        u.push_back(0x00);
    }
    u.push_back(0x80);
    return u;
}

// ---------------------------------------------------------------------------
// Stream state

TEST(StreamState, FreshStateHoldsAllRecordsZeroed)
{
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    ASSERT_NE(h->nal, nullptr);
    EXPECT_EQ(h->nal->forbidden_zero_bit, 0);
    EXPECT_EQ(h->nal->nal_ref_idc, 0);
    EXPECT_EQ(h->nal->nal_unit_type, 0);
    EXPECT_EQ(h->nal->parsed, nullptr);
    EXPECT_EQ(h->nal->sizeof_parsed, 0);

    std::set<const void*> seen;
    for (int i = 0; i < H264_MAX_SPS; i++) {
        ASSERT_NE(h->sps_table[i], nullptr) << "sps slot " << i;
        EXPECT_TRUE(all_zero(*h->sps_table[i])) << "sps slot " << i;
        EXPECT_TRUE(seen.insert(h->sps_table[i]).second) << "sps slot " << i << " shared";
    }
    for (int i = 0; i < H264_MAX_PPS; i++) {
        ASSERT_NE(h->pps_table[i], nullptr) << "pps slot " << i;
        EXPECT_TRUE(all_zero(*h->pps_table[i])) << "pps slot " << i;
        EXPECT_TRUE(seen.insert(h->pps_table[i]).second) << "pps slot " << i << " shared";
    }
    EXPECT_EQ(h->sps, h->sps_table[0]);
    EXPECT_EQ(h->pps, h->pps_table[0]);
    ASSERT_NE(h->aud, nullptr);
    EXPECT_EQ(h->aud->primary_pic_type, 0);
    ASSERT_NE(h->sh, nullptr);
    EXPECT_TRUE(all_zero(*h->sh));
    EXPECT_EQ(h->sei, nullptr);
    EXPECT_EQ(h->seis, nullptr);
    EXPECT_EQ(h->num_seis, 0);
    EXPECT_EQ(h->slice_data, nullptr);
}

// Each SEI unit replaces the list; h264_free releases what is left.  The
// leak checker fails the run if any message or payload is not released.
TEST(StreamState, SeiMessagesAreReplacedAndReleased)
{
    h264_stream_t* h = h264_new();
    ASSERT_NE(h, nullptr);
    // 06 | 06 01 AA | 05 01 BB | 04 00 | 80: three messages
    const Bytes three = {0x06, 0x06, 0x01, 0xAA, 0x05, 0x01, 0xBB, 0x04, 0x00, 0x80};
    EXPECT_EQ(read_unit(h, three), 10);
    ASSERT_EQ(h->num_seis, 3);
    EXPECT_EQ(h->seis[0]->payloadType, 6);
    EXPECT_EQ(h->seis[1]->payloadType, 5);
    EXPECT_EQ(h->seis[2]->payloadType, 4);
    EXPECT_EQ(h->seis[2]->payloadSize, 0);
    EXPECT_EQ(h->sei, h->seis[2]);
    EXPECT_EQ(h->nal->parsed, h->seis[2]);

    // a non-SEI unit leaves the list alone
    EXPECT_EQ(read_unit(h, {0x09, 0xF0}), 2);
    EXPECT_EQ(h->num_seis, 3);

    // 06 | 05 01 CC | 80
    EXPECT_EQ(read_unit(h, {0x06, 0x05, 0x01, 0xCC, 0x80}), 5);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->seis[0]->payloadType, 5);
    ASSERT_EQ(h->seis[0]->payloadSize, 1);
    EXPECT_EQ(h->seis[0]->payload[0], 0xCC);
    EXPECT_EQ(h->sei, h->seis[0]);

    // declared payloadSize 8 with one byte present: rejected, record kept
    EXPECT_EQ(read_unit(h, {0x06, 0x05, 0x08, 0xAA}), -1);
    EXPECT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->nal->parsed, h->sei);
    h264_free(h);
}

// A slice data holder attached by the caller is not the stream's to free:
// using it afterwards (and freeing it here) must be clean under ASan.
TEST(StreamState, CallerSliceDataSurvivesFree)
{
    h264_stream_t* h = h264_new();
    ASSERT_NE(h, nullptr);
    auto* sd = static_cast<slice_data_rbsp_t*>(malloc(sizeof(slice_data_rbsp_t)));
    sd->rbsp_size = 4;
    sd->rbsp_buf = static_cast<uint8_t*>(malloc(4));
    memset(sd->rbsp_buf, 0x5A, 4);
    h->slice_data = sd;
    h264_free(h);
    EXPECT_EQ(sd->rbsp_size, 4);
    EXPECT_EQ(sd->rbsp_buf[3], 0x5A);
    free(sd->rbsp_buf);
    free(sd);
}

// ---------------------------------------------------------------------------
// read_nal_unit

// SpsRead: the failed unit's own record, apart from the SPS table.
enum class Rec { None, Aud, Sps3, SpsRead, Sei };

struct ReadCase {
    const char* name;
    Bytes unit;
    int ret;
    int forbidden_zero_bit, nal_ref_idc, nal_unit_type;
    Rec parsed;
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

const ReadCase kReadCases[] = {
    {"sps", kSps, 9, 0, 3, 7, Rec::Sps3},
    // a unit ending in an emulation prevention byte: one byte less consumed
    {"sps_ending_in_ep_byte", cat(kSps, {0x00, 0x00, 0x03}), 11, 0, 3, 7, Rec::Sps3},
    {"sps_truncated", kSpsTruncated, -1, 0, 3, 7, Rec::SpsRead},
    // AUD: primary_pic_type 7, then 1 0000
    {"aud", {0x09, 0xF0}, 2, 0, 0, 9, Rec::Aud},
    // the delimiter reads one byte; the zeros after it are left unread
    {"aud_ending_in_ep_byte", {0x09, 0xF0, 0x00, 0x00, 0x03}, 4, 0, 0, 9, Rec::Aud},
    // empty RBSP: primary_pic_type and trailing bits read past the end
    {"aud_empty", {0x09}, -1, 0, 0, 9, Rec::Aud},
    // the header is taken as it stands: no check of the forbidden bit here
    {"header_all_bits", {0xE9, 0xF0}, 2, 1, 3, 9, Rec::Aud},
    {"end_of_seq", {0x0A}, 1, 0, 0, 10, Rec::None},
    {"end_of_seq_ending_in_ep_byte", {0x0A, 0x00, 0x00, 0x03}, 3, 0, 0, 10, Rec::None},
    {"end_of_stream", {0x0B}, 1, 0, 0, 11, Rec::None},
    {"sei_one_message", sei_16_bytes(), 20, 0, 0, 6, Rec::Sei},
    {"sei_two_messages", {0x06, 0x06, 0x01, 0xAA, 0x05, 0x01, 0xBB, 0x80}, 8, 0, 0, 6, Rec::Sei},
    {"sei_escaped_payload", sei_20_zeros_escaped(), 33, 0, 0, 6, Rec::Sei},
    // types without a reader: header parsed, nothing else
    {"filler_data", {0x0C, 0xFF, 0xFF, 0x80}, 0, 0, 0, 12, Rec::None},
    {"type_0", {0x00, 0xAA}, 0, 0, 0, 0, Rec::None},
    {"partition_a", {0x22, 0xAA}, 0, 0, 1, 2, Rec::None},
    {"partition_c", {0x44, 0xAA}, 0, 0, 2, 4, Rec::None},
    {"sps_extension", {0x6D, 0xAA}, 0, 0, 3, 13, Rec::None},
    {"type_20", {0x74, 0xAA, 0xBB}, 0, 0, 3, 20, Rec::None},
    {"type_31", {0x1F}, 0, 0, 0, 31, Rec::None},
    // malformed emulation prevention: rejected before any reader runs
    {"ep_000001", {0x09, 0xF0, 0x00, 0x00, 0x01}, -1, 0, 0, 9, Rec::None},
    {"ep_000000", {0x67, 0x42, 0x00, 0x00, 0x00}, -1, 0, 3, 7, Rec::None},
    {"ep_000002", {0x06, 0x05, 0x00, 0x00, 0x02, 0x80}, -1, 0, 0, 6, Rec::None},
    {"ep_03_then_04", {0x09, 0xF0, 0x00, 0x00, 0x03, 0x04}, -1, 0, 0, 9, Rec::None},
    // even a type that is not parsed goes through emulation prevention first
    {"ep_in_unhandled_type", {0x0C, 0xFF, 0x00, 0x00, 0x01}, -1, 0, 0, 12, Rec::None},
};

class ReadNalUnit : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadNalUnit, ParsesHeaderAndDispatches)
{
    const ReadCase& c = GetParam();
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    // stale values that every read must replace
    int stale = 0;
    h->nal->parsed = &stale;
    h->nal->sizeof_parsed = 99;
    h->aud->primary_pic_type = 5;

    EXPECT_EQ(read_unit(h.get(), c.unit), c.ret);
    EXPECT_EQ(h->nal->forbidden_zero_bit, c.forbidden_zero_bit);
    EXPECT_EQ(h->nal->nal_ref_idc, c.nal_ref_idc);
    EXPECT_EQ(h->nal->nal_unit_type, c.nal_unit_type);
    switch (c.parsed) {
    case Rec::None:
        EXPECT_EQ(h->nal->parsed, nullptr);
        EXPECT_EQ(h->nal->sizeof_parsed, 0);
        EXPECT_EQ(h->aud->primary_pic_type, 5) << "delimiter record touched";
        EXPECT_EQ(h->sps, h->sps_table[0]);
        EXPECT_TRUE(all_zero(*h->sps_table[0]));
        break;
    case Rec::Aud:
        EXPECT_EQ(h->nal->parsed, h->aud);
        EXPECT_EQ(h->nal->sizeof_parsed, static_cast<int>(sizeof(aud_t)));
        break;
    case Rec::Sps3:
        EXPECT_EQ(h->nal->parsed, h->sps_table[3]);
        EXPECT_EQ(h->nal->sizeof_parsed, static_cast<int>(sizeof(sps_t)));
        EXPECT_EQ(h->sps, h->sps_table[3]);
        break;
    case Rec::SpsRead:
        EXPECT_EQ(h->nal->parsed, h->_sps_read);
        EXPECT_EQ(h->nal->sizeof_parsed, static_cast<int>(sizeof(sps_t)));
        EXPECT_EQ(h->sps, h->sps_table[0]);
        EXPECT_EQ(h->sps_table[3]->profile_idc, 0) << "a failed SPS filled its slot";
        break;
    case Rec::Sei:
        ASSERT_NE(h->sei, nullptr);
        ASSERT_GT(h->num_seis, 0);
        EXPECT_EQ(h->sei, h->seis[h->num_seis - 1]);
        EXPECT_EQ(h->nal->parsed, h->sei);
        EXPECT_EQ(h->nal->sizeof_parsed, static_cast<int>(sizeof(sei_t)));
        break;
    }
    if (c.parsed != Rec::Sei) {
        EXPECT_EQ(h->num_seis, 0);
        EXPECT_EQ(h->sei, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadNalUnit, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// What the handled readers stored, for the units of the table above.
TEST(ReadNalUnit, RecordsHoldTheUnitsFields)
{
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    ASSERT_EQ(read_unit(h.get(), {0x09, 0xF0, 0x00, 0x00, 0x03}), 4);
    EXPECT_EQ(h->aud->primary_pic_type, 7);

    ASSERT_EQ(read_unit(h.get(), kSps), 9);
    const sps_t* s = h->sps_table[3];
    EXPECT_EQ(s->profile_idc, 66);
    EXPECT_EQ(s->constraint_set0_flag, 1);
    EXPECT_EQ(s->constraint_set1_flag, 1);
    EXPECT_EQ(s->level_idc, 30);
    EXPECT_EQ(s->seq_parameter_set_id, 3);
    EXPECT_EQ(s->pic_order_cnt_type, 2);
    EXPECT_EQ(s->num_ref_frames, 1);
    EXPECT_EQ(s->pic_width_in_mbs_minus1, 19);
    EXPECT_EQ(s->pic_height_in_map_units_minus1, 14);
    EXPECT_EQ(s->frame_mbs_only_flag, 1);
    EXPECT_EQ(s->direct_8x8_inference_flag, 1);
    EXPECT_TRUE(all_zero(*h->sps_table[0]));

    // SEI payload bytes as they stand in the RBSP, after EP removal
    ASSERT_EQ(read_unit(h.get(), sei_20_zeros_escaped()), 33);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->sei->payloadType, 5);
    ASSERT_EQ(h->sei->payloadSize, 20);
    EXPECT_EQ(Bytes(h->sei->payload, h->sei->payload + 20), Bytes(20, 0x00));
}

// A truncated SPS after a good one is rejected: the good SPS stays in its
// slot and current, and the unit's parsed record holds what was read before
// the data ran out.
TEST(ReadNalUnit, TruncatedSpsKeepsElementsReadApartFromTheTable)
{
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    ASSERT_EQ(read_unit(h.get(), kSps), 9);
    const sps_t good = *h->sps_table[3];
    ASSERT_EQ(read_unit(h.get(), kSpsTruncated), -1);
    EXPECT_EQ(memcmp(h->sps_table[3], &good, sizeof good), 0) << "the failed unit changed slot 3";
    EXPECT_EQ(h->sps, h->sps_table[3]);
    const sps_t* s = static_cast<const sps_t*>(h->nal->parsed);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, h->sps_table[3]);
    EXPECT_EQ(s->profile_idc, 66);
    EXPECT_EQ(s->constraint_set0_flag, 1);
    EXPECT_EQ(s->constraint_set1_flag, 1);
    EXPECT_EQ(s->level_idc, 30);
    EXPECT_EQ(s->seq_parameter_set_id, 3);
}

// Malformed emulation prevention after a good unit: parsed is cleared, the
// records and the current parameter sets stay as they were.
TEST(ReadNalUnit, MalformedUnitLeavesRecords)
{
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    ASSERT_EQ(read_unit(h.get(), kSps), 9);
    ASSERT_EQ(read_unit(h.get(), {0x09, 0xF0}), 2);
    ASSERT_EQ(h->nal->parsed, h->aud);
    sps_t before = *h->sps_table[3];

    // SPS header, then 00 00 01 inside the unit
    EXPECT_EQ(read_unit(h.get(), {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00, 0x01, 0x25}), -1);
    EXPECT_EQ(h->nal->nal_unit_type, 7);
    EXPECT_EQ(h->nal->nal_ref_idc, 3);
    EXPECT_EQ(h->nal->parsed, nullptr);
    EXPECT_EQ(h->nal->sizeof_parsed, 0);
    EXPECT_EQ(h->sps, h->sps_table[3]);
    EXPECT_EQ(memcmp(&before, h->sps_table[3], sizeof(sps_t)), 0);
    EXPECT_EQ(h->aud->primary_pic_type, 7);

    // a filler unit after it: not parsed, parsed stays null
    EXPECT_EQ(read_unit(h.get(), {0x0C, 0xFF, 0x80}), 0);
    EXPECT_EQ(h->nal->nal_unit_type, 12);
    EXPECT_EQ(h->nal->parsed, nullptr);
}

// ---------------------------------------------------------------------------
// peek_nal_unit

TEST(PeekNalUnit, ValidatesHeader)
{
    const struct {
        uint8_t header;
        int want;
    } cases[] = {
        {0x65, 5},   // IDR slice, nal_ref_idc 3
        {0x25, 5},   // IDR slice, nal_ref_idc 1
        {0x05, -1},  // IDR slice with nal_ref_idc 0
        {0x01, 1},   // non-IDR slice may be a non-reference
        {0x41, 1},
        {0x06, 6},
        {0x26, -1},  // SEI with nal_ref_idc 1
        {0x67, 7},
        {0x07, 7},
        {0x68, 8},
        {0x09, 9},
        {0x29, -1},  // delimiter with nal_ref_idc 1
        {0x0A, 10},
        {0x6A, -1},  // end of sequence with nal_ref_idc 3
        {0x0B, 11},
        {0x4B, -1},
        {0x0C, 12},
        {0x2C, -1},  // filler with nal_ref_idc 1
        {0x0D, 13},
        {0x0F, 15},
        {0x70, -1},  // type 16, reserved
        {0x71, -1},  // type 17, reserved
        {0x72, -1},  // type 18, reserved
        {0x73, 19},
        {0x74, 20},
        {0x75, -1},  // type 21
        {0x7F, -1},  // type 31
        {0x00, -1},  // type 0
        {0x80, -1},  // forbidden_zero_bit set, type 0
        {0xE7, -1},  // forbidden_zero_bit set on an otherwise valid SPS header
        {0x85, -1},  // forbidden bit set and IDR with nal_ref_idc 0
    };
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    for (const auto& c : cases) {
        EXPECT_EQ(peek_unit(h.get(), {c.header}), c.want) << "header " << std::hex << int{c.header};
        EXPECT_EQ(h->nal->forbidden_zero_bit, c.header >> 7) << std::hex << int{c.header};
        EXPECT_EQ(h->nal->nal_ref_idc, (c.header >> 5) & 3) << std::hex << int{c.header};
        EXPECT_EQ(h->nal->nal_unit_type, c.header & 0x1F) << std::hex << int{c.header};
    }
}

TEST(PeekNalUnit, LeavesParsedAlone)
{
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    ASSERT_EQ(read_unit(h.get(), {0x09, 0xF0}), 2);
    EXPECT_EQ(peek_unit(h.get(), kSps), 7);
    EXPECT_EQ(h->nal->nal_unit_type, 7);
    EXPECT_EQ(h->nal->nal_ref_idc, 3);
    EXPECT_EQ(h->nal->parsed, h->aud);
    EXPECT_EQ(h->nal->sizeof_parsed, static_cast<int>(sizeof(aud_t)));
    // the payload is not read
    EXPECT_TRUE(all_zero(*h->sps_table[3]));
}

// ---------------------------------------------------------------------------
// write_nal_unit

struct WriteCase {
    const char* name;
    int forbidden_zero_bit, nal_ref_idc, nal_unit_type;
    int primary_pic_type;
    int capacity;
    int ret;
    Bytes out;  // the first bytes of the output (the header byte at least)
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }

const WriteCase kWriteCases[] = {
    // primary_pic_type 2: 010, stop bit, 0000
    {"aud_type_2", 0, 0, 9, 2, 8, 2, {0x09, 0x50}},
    {"aud_type_7", 0, 0, 9, 7, 8, 2, {0x09, 0xF0}},
    {"aud_type_0", 0, 0, 9, 0, 8, 2, {0x09, 0x10}},
    // end of sequence and end of stream: the header byte alone
    {"end_of_seq", 0, 0, 10, 0, 8, 1, {0x0A}},
    {"end_of_seq_ref_idc_3", 0, 3, 10, 0, 8, 1, {0x6A}},
    {"end_of_stream", 0, 0, 11, 0, 8, 1, {0x0B}},
    {"forbidden_bit_written", 1, 0, 11, 0, 8, 1, {0x8B}},
    // 3 * 2 / 4 = 1 byte of scratch: enough for the delimiter's one byte
    {"aud_capacity_2", 0, 0, 9, 2, 2, 2, {0x09, 0x50}},
    // 3 * 1 / 4 = 0 bytes of scratch
    {"aud_capacity_1", 0, 0, 9, 2, 1, -1, {0x09}},
    {"end_of_seq_capacity_1", 0, 0, 10, 0, 1, 1, {0x0A}},
    // not handled: header byte only, result 0
    {"filler_not_written", 0, 0, 12, 0, 8, 0, {0x0C}},
    {"type_0_not_written", 0, 0, 0, 0, 8, 0, {0x00}},
    {"partition_b_not_written", 0, 2, 3, 0, 8, 0, {0x43}},
    {"type_20_not_written", 0, 3, 20, 0, 8, 0, {0x74}},
    // a caller's type outside 0..31 has no handler, whatever its low five
    // bits name in the header byte (37: 5, an IDR slice; -1: 31)
    {"type_37_not_written", 0, 3, 37, 0, 8, 0, {0x65}},
    {"type_minus_1_not_written", 0, 0, -1, 0, 8, 0, {0x1F}},
};

class WriteNalUnit : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteNalUnit, Writes)
{
    const WriteCase& c = GetParam();
    Stream h = make_stream();
    ASSERT_NE(h.get(), nullptr);
    h->nal->forbidden_zero_bit = c.forbidden_zero_bit;
    h->nal->nal_ref_idc = c.nal_ref_idc;
    h->nal->nal_unit_type = c.nal_unit_type;
    h->aud->primary_pic_type = c.primary_pic_type;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.capacity]);
    memset(buf.get(), 0xEE, static_cast<size_t>(c.capacity));
    EXPECT_EQ(write_nal_unit(h.get(), buf.get(), c.capacity), c.ret);
    EXPECT_EQ(Bytes(buf.get(), buf.get() + c.out.size()), c.out);
    EXPECT_EQ(h->aud->primary_pic_type, c.primary_pic_type);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WriteNalUnit, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// A unit read and written back comes out byte for byte, as long as the
// capacity gives the RBSP scratch (3/4 of the capacity) room for the payload
// and the output room for the escaped unit.
TEST(WriteNalUnit, RoundTripAndCapacityRules)
{
    const struct {
        const char* name;
        Bytes unit;
        int capacity;
        int ret;
    } cases[] = {
        {"sps", kSps, 64, 9},
        {"sps_exact", kSps, 11, 9},       // scratch 8 = the 8-byte payload
        {"sps_scratch_short", kSps, 10, -1},  // scratch 7: the payload overruns it
        {"aud", {0x09, 0xF0}, 64, 2},
        {"sei_16_bytes", sei_16_bytes(), 64, 20},
        // 05 01 AA 80: a 4-byte payload; capacity 5 would hold the unit, but
        // its scratch of 3 bytes does not hold the payload
        {"sei_4_byte_payload_cap_6", {0x06, 0x05, 0x01, 0xAA, 0x80}, 6, 5},
        {"sei_4_byte_payload_cap_5", {0x06, 0x05, 0x01, 0xAA, 0x80}, 5, -1},
        // 00 00 80: type 0, size 0
        {"sei_3_byte_payload_cap_4", {0x06, 0x00, 0x00, 0x80}, 4, 4},
        {"sei_3_byte_payload_cap_3", {0x06, 0x00, 0x00, 0x80}, 3, -1},
        {"sei_3_byte_payload_cap_2", {0x06, 0x00, 0x00, 0x80}, 2, -1},
        // 23-byte payload, 33-byte unit after 9 emulation prevention bytes
        {"sei_escaped_exact", sei_20_zeros_escaped(), 33, 33},
        // scratch of 24 holds the payload, the escaped unit does not fit
        {"sei_escaped_output_short", sei_20_zeros_escaped(), 32, -1},
        // scratch of 22 does not hold the payload
        {"sei_escaped_scratch_short", sei_20_zeros_escaped(), 30, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream h = make_stream();
        ASSERT_NE(h.get(), nullptr);
        ASSERT_EQ(read_unit(h.get(), c.unit), static_cast<int>(c.unit.size()));
        const int num_seis = h->num_seis;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.capacity]);
        memset(buf.get(), 0xEE, static_cast<size_t>(c.capacity));
        EXPECT_EQ(write_nal_unit(h.get(), buf.get(), c.capacity), c.ret);
        EXPECT_EQ(buf[0], c.unit[0]) << "header byte";
        if (c.ret > 0) {
            EXPECT_EQ(Bytes(buf.get(), buf.get() + c.ret), c.unit);
        }
        // writing SEI leaves the list as it was and sei null
        EXPECT_EQ(h->num_seis, num_seis);
        if (c.unit[0] == 0x06) {
            EXPECT_EQ(h->sei, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------
// more_rbsp_data, more_rbsp_trailing_data

struct Cursor {
    explicit Cursor(const Bytes& bytes, int skip_bits = 0) : mem(new uint8_t[bytes.size()])
    {
        if (!bytes.empty()) memcpy(mem.get(), bytes.data(), bytes.size());
        bs_init(&b, mem.get(), bytes.size());
        for (int n = skip_bits; n > 0; n -= 8) bs_read_u(&b, n < 8 ? n : 8);
    }
    long long bit_pos() const { return (b.p - b.start) * 8LL + (8 - b.bits_left); }
    std::unique_ptr<uint8_t[]> mem;
    bs_t b;
};

TEST(MoreRbspData, FindsTheStopBit)
{
    const struct {
        Bytes bytes;
        int skip;
        int want;
    } cases[] = {
        {{0x80}, 0, 0},              // at the rbsp_stop_one_bit
        {{0xA0}, 0, 1},              // 1 | 0 | stop: data before the stop bit
        {{0xA0}, 1, 1},
        {{0xA0}, 2, 0},              // at the stop bit
        {{0xA0}, 3, 0},              // among the alignment zeros
        {{0x80, 0x00, 0x00}, 0, 0},  // zero bytes after the trailing bits
        {{0xC0, 0x80}, 7, 1},        // the stop bit is in the last non-zero byte
        {{0xC0, 0x80}, 8, 0},
        {{0x01, 0x80}, 7, 1},        // a data 1 in the last bit of a byte
        {{0x03}, 6, 1},              // the stop bit is the lowest set bit
        {{0x03}, 7, 0},
        {{0x00, 0x00}, 0, 0},        // no 1 bit at all
        {{}, 0, 0},
        {{0x80}, 8, 0},              // at the end
        {{0xA0}, 16, 0},             // past the end
        // transform_8x8_mode_flag 1, pic_scaling_matrix_present_flag 0,
        // second_chroma_qp_index_offset 0 (1), then the trailing bits
        {{0xB0}, 0, 1},
    };
    for (const auto& c : cases) {
        Cursor cur(c.bytes, c.skip);
        bs_t before = cur.b;
        EXPECT_EQ(more_rbsp_data(nullptr, &cur.b), c.want)
            << "bytes " << ::testing::PrintToString(c.bytes) << " after " << c.skip << " bits";
        EXPECT_EQ(cur.b.p, before.p);
        EXPECT_EQ(cur.b.bits_left, before.bits_left);
    }
}

TEST(MoreRbspData, TrailingDataUntilTheEnd)
{
    const struct {
        Bytes bytes;
        int skip;
        int want;
    } cases[] = {
        {{0xAB}, 0, 1}, {{0xAB}, 4, 1}, {{0xAB}, 8, 0}, {{}, 0, 0}, {{0x00, 0x00}, 8, 1}, {{0xAB}, 16, 0},
    };
    for (const auto& c : cases) {
        Cursor cur(c.bytes, c.skip);
        EXPECT_EQ(more_rbsp_trailing_data(nullptr, &cur.b), c.want) << "after " << c.skip << " bits";
    }
}

// ---------------------------------------------------------------------------
// Trailing bits

TEST(TrailingBits, ReadStopsOnTheByteBoundary)
{
    const struct {
        Bytes bytes;
        int skip;
        long long want_pos;
    } cases[] = {
        {{0x80}, 0, 8},        // stop bit and seven alignment bits
        {{0xAA, 0x80}, 8, 16},
        {{0xB0}, 3, 8},        // 101 | 1 0000
        {{0x01}, 7, 8},        // stop bit alone
        {{0x00}, 0, 8},        // values are not checked
    };
    for (const auto& c : cases) {
        Cursor cur(c.bytes, c.skip);
        read_rbsp_trailing_bits(nullptr, &cur.b);
        EXPECT_EQ(cur.bit_pos(), c.want_pos) << "after " << c.skip << " bits";
        EXPECT_EQ(bs_overrun(&cur.b), 0);
    }
}

TEST(TrailingBits, WriteOneThenZerosToTheBoundary)
{
    const struct {
        int prefix_bits;
        uint32_t prefix;
        Bytes want;
    } cases[] = {
        {0, 0, {0x80, 0xFF}},     // a whole byte 80
        {3, 0x5, {0xB0, 0xFF}},   // 101 | 1 0000
        {3, 0x0, {0x10, 0xFF}},   // over FF bits: zeros really written
        {7, 0x0, {0x01, 0xFF}},   // the stop bit alone
        {8, 0xAA, {0xAA, 0x80}},
    };
    for (const auto& c : cases) {
        Cursor cur({0xFF, 0xFF});
        bs_write_u(&cur.b, c.prefix_bits, c.prefix);
        write_rbsp_trailing_bits(nullptr, &cur.b);
        EXPECT_EQ(Bytes(cur.mem.get(), cur.mem.get() + 2), c.want) << "after " << c.prefix_bits << " bits";
        EXPECT_EQ(bs_byte_aligned(&cur.b), 1u);
        EXPECT_EQ(cur.bit_pos(), c.prefix_bits <= 7 ? 8 : 16);
    }
}

// With CABAC the slice trailing bits may be followed by cabac_zero_words,
// read 16 bits at a time while data remains (7.3.2.10).
TEST(TrailingBits, SliceTrailingBitsAndCabacZeroWords)
{
    const struct {
        int entropy_coding_mode_flag;
        Bytes bytes;
        long long want_pos;
        bool overrun;
    } cases[] = {
        {0, {0x80, 0x00, 0x00}, 8, false},              // CAVLC: trailing bits only
        {1, {0x80}, 8, false},
        {1, {0x80, 0x00, 0x00}, 24, false},             // one cabac_zero_word
        {1, {0x80, 0x00, 0x00, 0x00, 0x00}, 40, false}, // two
        // a single byte left is read as 16 bits: one byte past the end
        {1, {0x80, 0x00, 0x00, 0x00}, 40, true},
    };
    for (const auto& c : cases) {
        Stream h = make_stream();
        ASSERT_NE(h.get(), nullptr);
        h->pps->entropy_coding_mode_flag = c.entropy_coding_mode_flag;
        Cursor cur(c.bytes);
        read_rbsp_slice_trailing_bits(h.get(), &cur.b);
        EXPECT_EQ(cur.bit_pos(), c.want_pos) << c.bytes.size() << " bytes, cabac " << c.entropy_coding_mode_flag;
        EXPECT_EQ(bs_overrun(&cur.b), c.overrun ? 1 : 0);
    }
}

TEST(TrailingBits, SliceTrailingBitsWriteNoCabacZeroWord)
{
    for (int cabac : {0, 1}) {
        Stream h = make_stream();
        ASSERT_NE(h.get(), nullptr);
        h->pps->entropy_coding_mode_flag = cabac;
        Cursor cur({0xFF, 0xFF, 0xFF});
        bs_write_u(&cur.b, 2, 0x3);
        write_rbsp_slice_trailing_bits(h.get(), &cur.b);
        EXPECT_EQ(Bytes(cur.mem.get(), cur.mem.get() + 3), (Bytes{0xE0, 0xFF, 0xFF})) << "cabac " << cabac;
        EXPECT_EQ(cur.bit_pos(), 8);
    }
}

// ---------------------------------------------------------------------------
// intlog2: Ceil(Log2(x)), 0 for x <= 0

TEST(IntLog2, Table)
{
    const struct {
        int x, want;
    } cases[] = {
        {INT32_MIN, 0}, {-1, 0},  {0, 0},          {1, 0},          {2, 1},           {3, 2},
        {4, 2},         {5, 3},   {8, 3},          {9, 4},          {16, 4},          {17, 5},
        {255, 8},       {256, 8}, {257, 9},        {65536, 16},     {65537, 17},      {1 << 30, 30},
        {(1 << 30) + 1, 31},      {INT32_MAX, 31},
    };
    for (const auto& c : cases) EXPECT_EQ(intlog2(c.x), c.want) << "x = " << c.x;
}

}  // namespace

namespace {

// Sizes no unit can have: nothing is read or written outside the buffer.
TEST(NalUnitSizes, NegativeAndZeroSizesAreRefused)
{
    testutil::Stream h;
    uint8_t unit[2] = {0x09, 0xF0};
    h->aud->primary_pic_type = 5;
    EXPECT_EQ(read_nal_unit(h.get(), unit, -1), -1);
    EXPECT_EQ(h->aud->primary_pic_type, 5);
    EXPECT_EQ(h->nal->nal_unit_type, 0);  // the header was not taken either

    // Not even the header byte fits a capacity of 0: the unit is not
    // written and its length is not reported as 1.
    uint8_t out[1] = {0xEE};
    h->nal->nal_unit_type = 10;  // end of sequence, an empty payload
    EXPECT_EQ(write_nal_unit(h.get(), out, 0), -1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(write_nal_unit(h.get(), out, 1), 1);
    EXPECT_EQ(out[0], 0x0A);
}

}  // namespace
