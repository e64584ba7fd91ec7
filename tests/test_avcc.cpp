// AVC decoder configuration record (ISO/IEC 14496-15 5.3.3.1): reading into
// a stream state's parameter set slots, writing from parameter set records,
// and the record's dump.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <nalscope/h264_avcc.h>
#include <nalscope/h264_stream.h>
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testutil::escape;

// A baseline SPS unit (nal_ref_idc 3) with pic_order_cnt_type 2.
Bytes sps_unit(int id, int level, int width_minus1)
{
    // The fields go in the order of the SPS syntax. With pic_order_cnt_type 2 no further
    // order-count fields stand between the type and num_ref_frames. A width_minus1 of 10 and the
    // fixed height value 8 give 11 x 9 macroblocks, that is 176x144.
    testutil::Bits b;
    b.u(8, 66).u(8, 0).u(8, static_cast<uint64_t>(level))  // profile, flags, level
        .ue(static_cast<uint64_t>(id))
        .ue(0)   // log2_max_frame_num_minus4
        .ue(2)   // pic_order_cnt_type
        .ue(1)   // num_ref_frames
        .u1(0)   // gaps_in_frame_num_value_allowed_flag
        .ue(static_cast<uint64_t>(width_minus1)).ue(8)
        .u1(1)   // frame_mbs_only_flag
        .u1(1)   // direct_8x8_inference_flag
        .u1(0)   // frame_cropping_flag
        .u1(0)   // vui_parameters_present_flag
        .trailing();
    // 0x67 is 0 11 00111 in binary: nal_ref_idc 3 and nal_unit_type 7.
    return escape(0x67, b.data());
}

// A PPS unit (nal_ref_idc 3) with CAVLC, one slice group and no tail.
Bytes pps_unit(int id, int sps_id, int qp_minus26)
{
    testutil::Bits b;
    // The three se values are pic_init_qp_minus26, pic_init_qs_minus26 and chroma_qp_index_offset.
    // The closing flags are deblocking_filter_control_present_flag, set to 1, then
    // constrained_intra_pred_flag and redundant_pic_cnt_present_flag.
    b.ue(static_cast<uint64_t>(id)).ue(static_cast<uint64_t>(sps_id))
        .u1(0).u1(0)   // entropy_coding_mode_flag, pic_order_present_flag
        .ue(0)         // num_slice_groups_minus1
        .ue(0).ue(0)   // num_ref_idx_l0/l1_active_minus1
        .u1(0).u(2, 0) // weighted_pred_flag, weighted_bipred_idc
        .se(qp_minus26).se(0).se(0)
        .u1(1).u1(0).u1(0)
        .trailing();
    // 0x68 is 0 11 01000 in binary: nal_ref_idc 3 and nal_unit_type 8.
    return escape(0x68, b.data());
}

// Appends a unit length as the record stores it, 16 bits with the high byte first: 22 becomes 00
// 16. Bits above the low 16 are dropped, so n must stay below 65536.
void put16(Bytes& v, size_t n)
{
    v.push_back(static_cast<uint8_t>(n >> 8));
    v.push_back(static_cast<uint8_t>(n));
}

// A record with profile 66, compatibility C0, level 30, 4-byte lengths.
Bytes record(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps)
{
    // The SPS count has five bits below three one bits, so two SPS give E2. The list must hold at
    // most 31: with 32, the OR would leave E0, a count of 0.
    Bytes v{0x01, 0x42, 0xC0, 0x1E, 0xFF, static_cast<uint8_t>(0xE0 | sps.size())};
    // An empty unit adds just its length 00 00, which is how a test makes a zero-length entry.
    for (const Bytes& u : sps) {
        put16(v, u.size());
        v.insert(v.end(), u.begin(), u.end());
    }
    // The PPS count has a whole byte to itself, with no reserved bits, so up to 255 units fit.
    v.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes& u : pps) {
        put16(v, u.size());
        v.insert(v.end(), u.begin(), u.end());
    }
    return v;
}

// Real records from MP4 files written by ffmpeg around x264 0.164.3095
// streams (64x64, 10 frames):
//   x264 --input-res 64x64 --fps 25 --profile baseline --keyint 5 -o bl.264 in.yuv
//   ffmpeg -f h264 -i bl.264 -c:v copy bl.mp4          (and --profile high for hi)
// The high-profile record ends in the 4-byte chroma/bit-depth extension
// FD F8 F8 00 that ffmpeg appends after the last PPS.
const Bytes kBaselineAvcc{0x01, 0x42, 0xC0, 0x0A, 0xFF, 0xE1, 0x00, 0x16, 0x67, 0x42, 0xC0, 0x0A, 0xD9,
                          0x04, 0x26, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xCA,
                          0x3C, 0x48, 0x99, 0x20, 0x01, 0x00, 0x05, 0x68, 0xCB, 0x83, 0xCB, 0x20};
// The SPS length 0x17 is 23 bytes, at offsets 8 to 30. The PPS count and length follow, then 6 PPS
// bytes at 34 to 39, so the part before the extension is 40 of the 44 bytes.
const Bytes kHighAvcc{0x01, 0x64, 0x00, 0x0A, 0xFF, 0xE1, 0x00, 0x17, 0x67, 0x64, 0x00, 0x0A, 0xAC, 0xD9, 0x44,
                      0x26, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xCA, 0x3C, 0x48, 0x96,
                      0x58, 0x01, 0x00, 0x06, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0, 0xFD, 0xF8, 0xF8, 0x00};

// Releases a record through the library. Several tests fill the tables with pointers to their own
// locals, so this relies on avcc_free leaving the parameter sets themselves alone.
struct AvccDeleter {
    void operator()(avcc_t* a) const { avcc_free(a); }
};
using AvccPtr = std::unique_ptr<avcc_t, AvccDeleter>;

// Gives each test its own stream state. After a read, the record's entries point into the slots of
// that state, so the record has to go first: an AvccPtr local to the test body is destroyed before
// TearDown frees h. Tests that make a second state keep the same order by hand.
class Avcc : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests use h without checking it.
    void SetUp() override { h = h264_new(); ASSERT_NE(h, nullptr); }
    void TearDown() override { h264_free(h); }

    // read_avcc over exactly the bytes given (a heap buffer of that size, so
    // that ASan sees any read beyond it).
    int read(const Bytes& data, avcc_t* a, h264_stream_t* s = nullptr)
    {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[data.size() ? data.size() : 1]);
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!data.empty()) memcpy(buf.get(), data.data(), data.size());
        bs_t b;
        bs_init(&b, buf.get(), data.size());
        // The buffer is freed on return. The tests can still look at the parameter sets afterwards
        // because the entries point into the stream state, not into the input. A null s selects
        // the fixture's h.
        return read_avcc(a, s ? s : h, &b);
    }

    // write_avcc into a buffer of `capacity` bytes pre-filled with 0xAA.
    int write(avcc_t* a, Bytes& out, size_t capacity = 8192, h264_stream_t* s = nullptr)
    {
        // The fill lets a test tell bytes that were written from bytes left alone. The vector
        // keeps its full capacity after the call, so callers compare a prefix or resize it to the
        // returned length.
        out.assign(capacity, 0xAA);
        bs_t b;
        bs_init(&b, out.data(), out.size());
        return write_avcc(a, s ? s : h, &b);
    }

    h264_stream_t* h = nullptr;
};

// Ends the capture begun by CaptureStdout and returns its text, so it is called once for each
// capture.
std::string stdout_text()
{
    // The capture works on the file descriptor, so text still held in the stdio buffer has to be
    // pushed out before the capture ends.
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// The fixed fields.

TEST_F(Avcc, SevenByteRecordReadWrittenAndDumped)
{
    // 01: version, 42: profile 66, C0: compatibility, 1E: level 30,
    // FF: 111111 + lengthSizeMinusOne 3, E0: 111 + no SPS, 00: no PPS
    const Bytes rec{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00};
    AvccPtr a(avcc_new());
    // The result is the number of bytes consumed: five fixed bytes and the two counts, which are
    // present even when both are zero.
    ASSERT_EQ(read(rec, a.get()), 7);
    EXPECT_EQ(a->configurationVersion, 1);
    EXPECT_EQ(a->AVCProfileIndication, 66);
    EXPECT_EQ(a->profile_compatibility, 192);
    EXPECT_EQ(a->AVCLevelIndication, 30);
    EXPECT_EQ(a->lengthSizeMinusOne, 3);
    EXPECT_EQ(a->numOfSequenceParameterSets, 0);
    EXPECT_EQ(a->numOfPictureParameterSets, 0);

    Bytes out;
    ASSERT_EQ(write(a.get(), out), 7);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), rec);
    EXPECT_EQ(out[7], 0xAA);  // nothing after the record

    testutil::DumpCapture cap;  // the record's own lines do not go here
    ::testing::internal::CaptureStdout();
    debug_avcc(a.get());
    EXPECT_EQ(stdout_text(),
              "======= AVC Decoder Configuration Record =======\n"
              " configurationVersion: 1\n"
              " AVCProfileIndication: 66\n"
              " profile_compatibility: 192\n"
              " AVCLevelIndication: 30\n"
              " lengthSizeMinusOne: 3\n"
              "\n"
              " numOfSequenceParameterSets: 0\n"
              "\n"
              " numOfPictureParameterSets: 0\n");
    // The sink stays empty because this record has no parameter sets to dump.
    EXPECT_EQ(cap.text(), "");
}

// Reads each header, checks the values kept in memory, then writes the same record and compares it
// with the canonical bytes. In the last case AC is 101011 00, so the length field is 0 and is
// written as FC, and 40 is 010 00000, an SPS count of 0 written as E0.
TEST_F(Avcc, ReservedBitsAndVersionAreAcceptedAndWrittenAsTheFormatFixes)
{
    struct {
        const char* what;
        Bytes in;
        int version;
        int length_size_minus1;
        Bytes out;
    } cases[] = {
        // reserved 000000 and 000: read without complaint, written as ones
        {"reserved bits 0", {0x01, 0x42, 0xC0, 0x1E, 0x03, 0x00, 0x00}, 1, 3,
         {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00}},
        // configurationVersion 2 is kept, and written as 1
        {"version 2", {0x02, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00}, 2, 3,
         {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00}},
        // FC: lengthSizeMinusOne 0; 6E: level 110 with mixed reserved bits
        {"length size 1", {0x01, 0x64, 0x00, 0x6E, 0xAC, 0x40, 0x00}, 1, 0,
         {0x01, 0x64, 0x00, 0x6E, 0xFC, 0xE0, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AvccPtr a(avcc_new());
        ::testing::internal::CaptureStderr();
        // The stderr capture around the read shows that odd reserved bits or another version bring
        // no message as well as no failure.
        EXPECT_EQ(read(c.in, a.get()), 7);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(a->configurationVersion, c.version);
        EXPECT_EQ(a->lengthSizeMinusOne, c.length_size_minus1);
        Bytes out;
        ASSERT_EQ(write(a.get(), out), 7);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), c.out);
    }
}

TEST_F(Avcc, WriterTakesTheLowTwoBitsOfLengthSizeMinusOne)
{
    // The counts and tables are left as avcc_new made them, and the E0 and 00 expected at the end
    // show that a new record lists no parameter sets.
    AvccPtr a(avcc_new());
    a->AVCProfileIndication = 77;
    a->AVCLevelIndication = 31;
    a->lengthSizeMinusOne = 5;  // 101: low bits 01
    Bytes out;
    ASSERT_EQ(write(a.get(), out), 7);
    // 4D is 77 and 1F is 31. The length byte is the reserved FC plus the low bits 01, hence FD.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0x01, 0x4D, 0x00, 0x1F, 0xFD, 0xE0, 0x00}));
}

// ---------------------------------------------------------------------------
// Parameter sets in the record.

TEST_F(Avcc, OneSpsAndTwoPpsPointIntoTheStreamSlotsAndWriteBack)
{
    // The ids differ from the list positions on purpose: the SPS is first in its list but has id
    // 2, so a slot chosen by position instead of by id would fail the checks below.
    const Bytes rec = record({sps_unit(2, 30, 10)}, {pps_unit(0, 2, -3), pps_unit(1, 2, 4)});
    AvccPtr a(avcc_new());
    ASSERT_EQ(read(rec, a.get()), static_cast<int>(rec.size()));
    ASSERT_EQ(a->numOfSequenceParameterSets, 1);
    ASSERT_EQ(a->numOfPictureParameterSets, 2);
    // These compare pointers, not contents: an entry is an alias of the slot, so a later change of
    // the slot is also seen through the record.
    EXPECT_EQ(a->sps_table[0], h->sps_table[2]);
    EXPECT_EQ(a->pps_table[0], h->pps_table[0]);
    EXPECT_EQ(a->pps_table[1], h->pps_table[1]);
    EXPECT_EQ(h->sps_table[2]->pic_width_in_mbs_minus1, 10);
    EXPECT_EQ(h->pps_table[0]->pic_init_qp_minus26, -3);
    EXPECT_EQ(h->pps_table[1]->pic_init_qp_minus26, 4);
    EXPECT_EQ(h->pps_table[1]->seq_parameter_set_id, 2);

    Bytes out;
    ASSERT_EQ(write(a.get(), out), static_cast<int>(rec.size()));
    // The bytes can match exactly because the helper units use nal_ref_idc 3, as the writer does,
    // and hold the same syntax elements that it generates.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(rec.size())), rec);
    // the stream state is left at the last unit generated
    EXPECT_EQ(h->nal->nal_ref_idc, 3);
    // PPS units are generated after the SPS units, so the last one made here is the second PPS.
    EXPECT_EQ(h->nal->nal_unit_type, 8);
    EXPECT_EQ(h->sps, a->sps_table[0]);
    EXPECT_EQ(h->pps, a->pps_table[1]);
}

TEST_F(Avcc, ZeroLengthSpsLeavesItsEntryNullAndReadingGoesOn)
{
    // The empty first unit keeps its place in the count, and the real SPS lands in entry 1 while
    // its id puts it in slot 0.
    Bytes rec = record({Bytes(), sps_unit(0, 30, 10)}, {pps_unit(0, 0, 0)});
    AvccPtr a(avcc_new());
    ASSERT_EQ(read(rec, a.get()), static_cast<int>(rec.size()));
    ASSERT_EQ(a->numOfSequenceParameterSets, 2);
    EXPECT_EQ(a->sps_table[0], nullptr);
    EXPECT_EQ(a->sps_table[1], h->sps_table[0]);
    ASSERT_EQ(a->numOfPictureParameterSets, 1);
    EXPECT_EQ(a->pps_table[0], h->pps_table[0]);
}

TEST_F(Avcc, PpsInTheSpsListIsParsedButNotListed)
{
    // The unit is parsed by its own nal_unit_type, whichever list holds it. It therefore fills PPS
    // slot 3 and becomes the current PPS, while the SPS entry of its list stays null.
    Bytes rec = record({pps_unit(3, 0, -7)}, {});
    AvccPtr a(avcc_new());
    ASSERT_EQ(read(rec, a.get()), static_cast<int>(rec.size()));
    ASSERT_EQ(a->numOfSequenceParameterSets, 1);
    EXPECT_EQ(a->sps_table[0], nullptr);
    EXPECT_EQ(h->pps_table[3]->pic_parameter_set_id, 3);
    EXPECT_EQ(h->pps_table[3]->pic_init_qp_minus26, -7);
    EXPECT_EQ(h->pps, h->pps_table[3]);
}

TEST_F(Avcc, TwoSpsWithOneIdShareTheSlotOfTheSecond)
{
    // The second SPS overwrites slot 5, and both entries point there. The level 30 and width value
    // 10 of the first can then no longer be reached through the record.
    Bytes rec = record({sps_unit(5, 30, 10), sps_unit(5, 40, 20)}, {});
    AvccPtr a(avcc_new());
    ASSERT_EQ(read(rec, a.get()), static_cast<int>(rec.size()));
    ASSERT_EQ(a->numOfSequenceParameterSets, 2);
    EXPECT_EQ(a->sps_table[0], h->sps_table[5]);
    EXPECT_EQ(a->sps_table[1], h->sps_table[5]);
    EXPECT_EQ(h->sps_table[5]->level_idc, 40);
    EXPECT_EQ(h->sps_table[5]->pic_width_in_mbs_minus1, 20);
}

TEST_F(Avcc, RecordCutShortInsideAnSps)
{
    Bytes rec = record({sps_unit(0, 30, 10)}, {pps_unit(0, 0, 0)});
    // keep the header, the length and the first four bytes of the SPS
    rec.resize(6 + 2 + 4);
    AvccPtr a(avcc_new());
    // The four bytes left are the header, profile, flags and level, so the SPS breaks off before
    // its id. The count had already been read and stays 1, though its entry is null.
    EXPECT_EQ(read(rec, a.get()), -1);
    ASSERT_EQ(a->numOfSequenceParameterSets, 1);
    EXPECT_EQ(a->sps_table[0], nullptr);
}

TEST_F(Avcc, DeclaredLengthPastTheDataParsesTheBytesThatAreThere)
{
    // a complete SPS unit whose length field claims 50 bytes more, and
    // nothing after it
    Bytes sps = sps_unit(1, 30, 10);
    Bytes rec{0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1};
    put16(rec, sps.size() + 50);
    rec.insert(rec.end(), sps.begin(), sps.end());
    AvccPtr a(avcc_new());
    // The call reports failure, yet the unit that was present is still parsed and listed, so a
    // result of -1 does not mean an empty record.
    EXPECT_EQ(read(rec, a.get()), -1);
    ASSERT_EQ(a->numOfSequenceParameterSets, 1);
    EXPECT_EQ(a->sps_table[0], h->sps_table[1]);
    EXPECT_EQ(h->sps_table[1]->pic_width_in_mbs_minus1, 10);
    EXPECT_EQ(a->numOfPictureParameterSets, 0);  // zero bits past the end

    // a PPS length of 0xFFFF with two bytes left
    Bytes rec2 = record({}, {});
    // The last byte of a record without units is its PPS count. Setting it to 1 and adding FF FF
    // announces a unit of 65535 bytes, of which 68 CE are there.
    rec2.back() = 1;
    rec2.insert(rec2.end(), {0xFF, 0xFF, 0x68, 0xCE});
    AvccPtr a2(avcc_new());
    EXPECT_EQ(read(rec2, a2.get()), -1);
    ASSERT_EQ(a2->numOfPictureParameterSets, 1);
}

// ---------------------------------------------------------------------------
// Records made by ffmpeg.

struct RealCase {
    // The length is kept apart from the vector's size because the two can differ: 38 of 38 bytes
    // for the baseline record, 40 of 44 for the high one.
    const char* name;
    const Bytes* rec;
    size_t length;  // up to the end of the last PPS
};

// gtest finds this by argument-dependent lookup and prints the case name in messages instead of
// the raw bytes of the struct.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's state and its read and write helpers with a parameter, so one test body runs
// for each real record.
class AvccReal : public Avcc, public ::testing::WithParamInterface<RealCase> {};

TEST_P(AvccReal, ReadWriteReadGivesTheSameRecords)
{
    const RealCase& c = GetParam();
    AvccPtr a(avcc_new());
    ASSERT_EQ(read(*c.rec, a.get()), static_cast<int>(c.length));
    ASSERT_EQ(a->numOfSequenceParameterSets, 1);
    ASSERT_EQ(a->numOfPictureParameterSets, 1);
    ASSERT_NE(a->sps_table[0], nullptr);
    ASSERT_NE(a->pps_table[0], nullptr);

    Bytes out;
    ASSERT_EQ(write(a.get(), out), static_cast<int>(c.length));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.length)),
              Bytes(c.rec->begin(), c.rec->begin() + static_cast<long>(c.length)));

    // The second read needs a state of its own. With h it would parse into the slots that a's
    // entries already point to, and the memcmp checks below would compare each struct with itself.
    h264_stream_t* h2 = h264_new();
    AvccPtr a2(avcc_new());
    out.resize(c.length);
    EXPECT_EQ(read(out, a2.get(), h2), static_cast<int>(c.length));
    EXPECT_EQ(a2->AVCProfileIndication, a->AVCProfileIndication);
    EXPECT_EQ(a2->profile_compatibility, a->profile_compatibility);
    EXPECT_EQ(a2->AVCLevelIndication, a->AVCLevelIndication);
    EXPECT_EQ(a2->lengthSizeMinusOne, a->lengthSizeMinusOne);
    ASSERT_EQ(a2->numOfSequenceParameterSets, 1);
    ASSERT_EQ(a2->numOfPictureParameterSets, 1);
    ASSERT_NE(a2->sps_table[0], nullptr);
    ASSERT_NE(a2->pps_table[0], nullptr);
    // Compares whole structs, so fields that are inferred rather than coded must also come out
    // equal in both states.
    EXPECT_EQ(memcmp(a2->sps_table[0], a->sps_table[0], sizeof(sps_t)), 0);
    EXPECT_EQ(memcmp(a2->pps_table[0], a->pps_table[0], sizeof(pps_t)), 0);
    // The record goes before the state its entries point into.
    a2.reset();
    h264_free(h2);
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, AvccReal,
                         ::testing::Values(RealCase{"Baseline", &kBaselineAvcc, 38}, RealCase{"High", &kHighAvcc, 40}),
                         [](const ::testing::TestParamInfo<RealCase>& i) { return std::string(i.param.name); });

TEST_F(Avcc, RealRecordsHoldTheValuesFfmpegReads)
{
    // values as ffmpeg's trace_headers prints them for bl.264 and hi.264
    AvccPtr bl(avcc_new());
    ASSERT_EQ(read(kBaselineAvcc, bl.get()), 38);
    EXPECT_EQ(bl->AVCProfileIndication, 66);
    EXPECT_EQ(bl->profile_compatibility, 0xC0);
    EXPECT_EQ(bl->AVCLevelIndication, 10);
    EXPECT_EQ(bl->lengthSizeMinusOne, 3);
    const sps_t* s = bl->sps_table[0];
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->profile_idc, 66);
    EXPECT_EQ(s->constraint_set0_flag, 1);
    EXPECT_EQ(s->constraint_set1_flag, 1);
    EXPECT_EQ(s->level_idc, 10);
    EXPECT_EQ(s->pic_order_cnt_type, 2);
    EXPECT_EQ(s->num_ref_frames, 3);
    // A value of 3 means 4 macroblocks of 16 pixels, the 64 of the encoder's 64x64 input.
    EXPECT_EQ(s->pic_width_in_mbs_minus1, 3);
    EXPECT_EQ(s->pic_height_in_map_units_minus1, 3);
    EXPECT_EQ(s->vui.time_scale, 50);
    EXPECT_EQ(s->vui.max_dec_frame_buffering, 3);
    const pps_t* p = bl->pps_table[0];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->num_ref_idx_l0_active_minus1, 2);
    // The initial QP is 26 - 3 = 23.
    EXPECT_EQ(p->pic_init_qp_minus26, -3);
    EXPECT_EQ(p->chroma_qp_index_offset, -2);

    // Both SPS units have id 0, so reading the second record into h would overwrite the slot that
    // bl still points to.
    h264_stream_t* h2 = h264_new();
    AvccPtr hi(avcc_new());
    ASSERT_EQ(read(kHighAvcc, hi.get(), h2), 40);  // the extension is not read
    EXPECT_EQ(hi->AVCProfileIndication, 100);
    s = hi->sps_table[0];
    ASSERT_NE(s, nullptr);
    // The byte after the level is AC, 1 010 1100 in binary: the leading 1 codes id 0, and 010
    // codes chroma_format_idc 1.
    EXPECT_EQ(s->chroma_format_idc, 1);
    EXPECT_EQ(s->pic_order_cnt_type, 0);
    EXPECT_EQ(s->log2_max_pic_order_cnt_lsb_minus4, 2);
    EXPECT_EQ(s->num_ref_frames, 4);
    EXPECT_EQ(s->vui.num_reorder_frames, 2);
    p = hi->pps_table[0];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->entropy_coding_mode_flag, 1);
    EXPECT_EQ(p->weighted_pred_flag, 1);
    EXPECT_EQ(p->weighted_bipred_idc, 2);
    EXPECT_EQ(p->transform_8x8_mode_flag, 1);
    EXPECT_EQ(p->second_chroma_qp_index_offset, -2);
    hi.reset();
    h264_free(h2);
}

// Builds the record from the first SPS and PPS of a conformance stream.
TEST_F(Avcc, ConformanceStreamParameterSetsRoundTrip)
{
    const std::string path = testutil::streams_dir() + "/MPS_MW_A.264";
    if (!testutil::file_exists(path)) GTEST_SKIP() << path << " not available";
    Bytes s = testutil::read_file(path);
    std::vector<Bytes> sps, pps;
    int start = 0, end = 0, off = 0;
    // Each search starts at off, and start and end are relative to it, hence the additions when
    // the unit is copied. The loop stops when no further unit is found, or once one SPS and two
    // PPS are collected.
    while (off < static_cast<int>(s.size())) {
        int n = find_nal_unit(s.data() + off, static_cast<int>(s.size()) - off, &start, &end);
        if (n <= 0) break;
        Bytes u(s.begin() + off + start, s.begin() + off + end);
        if ((u[0] & 0x1F) == 7 && sps.empty()) sps.push_back(u);
        if ((u[0] & 0x1F) == 8 && pps.size() < 2) pps.push_back(u);
        off += end;
        if (!sps.empty() && pps.size() == 2) break;
    }
    ASSERT_EQ(sps.size(), 1u);
    ASSERT_EQ(pps.size(), 2u);  // the stream's ids 0 and 1
    // The fixed header fields of record() need not agree with the stream's SPS, since the test
    // compares just the parameter sets.
    Bytes rec = record(sps, pps);
    AvccPtr a(avcc_new());
    ASSERT_EQ(read(rec, a.get()), static_cast<int>(rec.size()));
    ASSERT_NE(a->sps_table[0], nullptr);
    ASSERT_NE(a->pps_table[0], nullptr);
    ASSERT_NE(a->pps_table[1], nullptr);
    EXPECT_NE(a->pps_table[0], a->pps_table[1]);

    // Written back with the header bytes this record uses (nal_ref_idc 3).
    Bytes out;
    // The rewritten bytes are not compared with rec, whose units may have another nal_ref_idc.
    // They are read back instead and the parsed structs compared.
    int n = write(a.get(), out);
    ASSERT_GT(n, 0);
    h264_stream_t* h2 = h264_new();
    AvccPtr a2(avcc_new());
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(read(out, a2.get(), h2), n);
    ASSERT_EQ(a2->numOfPictureParameterSets, 2);
    ASSERT_NE(a2->sps_table[0], nullptr);
    EXPECT_EQ(memcmp(a2->sps_table[0], a->sps_table[0], sizeof(sps_t)), 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(a2->pps_table[i], nullptr);
        EXPECT_EQ(memcmp(a2->pps_table[i], a->pps_table[i], sizeof(pps_t)), 0);
    }
    a2.reset();
    h264_free(h2);
}

// ---------------------------------------------------------------------------
// Dump: the record's lines on stdout, nested parameter sets on the dump sink.

TEST_F(Avcc, DumpSplitsRecordLinesAndParameterSetDumps)
{
    // SPS list: a PPS unit (null entry), then the SPS;
    // PPS list: an SPS unit (null entry), then the PPS
    const Bytes sps(kBaselineAvcc.begin() + 8, kBaselineAvcc.begin() + 30);
    // In the baseline record, six header bytes and a length put the SPS at 8, and its 22 bytes end
    // at 30. The PPS count and length take three more, so the PPS starts at 33.
    const Bytes pps(kBaselineAvcc.begin() + 33, kBaselineAvcc.end());
    Bytes rec = record({pps, sps}, {sps, pps});
    // record() writes level 30. The byte is changed to the level of the real SPS, and the expected
    // text below prints it as 10.
    rec[3] = 0x0A;  // level 10
    AvccPtr a(avcc_new());
    ASSERT_EQ(read(rec, a.get()), static_cast<int>(rec.size()));
    ASSERT_EQ(a->sps_table[0], nullptr);
    ASSERT_EQ(a->pps_table[0], nullptr);
    ASSERT_NE(a->sps_table[1], nullptr);
    ASSERT_NE(a->pps_table[1], nullptr);

    std::string sps_dump, pps_dump;
    {
        // The expected nested text comes from the library's own dump functions, so this test
        // checks where the text goes and in what order, not its wording. The inner scope ends one
        // capture before the next begins.
        testutil::DumpCapture cap;
        debug_sps(a->sps_table[1]);
        sps_dump = cap.text();
    }
    {
        testutil::DumpCapture cap;
        debug_pps(a->pps_table[1]);
        pps_dump = cap.text();
    }
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(sps_dump.rfind("======= SPS =======\n", 0), 0u);
    ASSERT_EQ(pps_dump.rfind("======= PPS =======\n", 0), 0u);

    // The expected record lines are cut in two at the place where the SPS dump falls when both
    // kinds of output share stdout. A null entry prints its own line among the record's lines, not
    // on the dump sink.
    const std::string head =
        "======= AVC Decoder Configuration Record =======\n"
        " configurationVersion: 1\n"
        " AVCProfileIndication: 66\n"
        " profile_compatibility: 192\n"
        " AVCLevelIndication: 10\n"
        " lengthSizeMinusOne: 3\n"
        "\n"
        " numOfSequenceParameterSets: 2\n"
        " null sps\n";
    const std::string mid =
        "\n"
        " numOfPictureParameterSets: 2\n"
        " null pps\n";

    {
        testutil::DumpCapture cap;
        ::testing::internal::CaptureStdout();
        debug_avcc(a.get());
        EXPECT_EQ(stdout_text(), head + mid);
        EXPECT_EQ(cap.text(), sps_dump + pps_dump);
    }

    // with no dump file, everything on stdout in record order
    FILE* saved = h264_dbgfile;
    h264_dbgfile = nullptr;
    ::testing::internal::CaptureStdout();
    debug_avcc(a.get());
    EXPECT_EQ(stdout_text(), head + sps_dump + mid + pps_dump);
    // The dump file is a global, so it is put back for later tests. The check above is an EXPECT,
    // which does not leave the function when it fails, so this line is still reached.
    h264_dbgfile = saved;
}

// ---------------------------------------------------------------------------
// Writing records the format cannot carry, or whose units cannot be made.

// A baseline SPS record as a caller fills it.
void fill_sps(sps_t* s, int id)
{
    *s = sps_t{};
    // chroma_format_idc is 1 although profile 66 does not code it: 1 is the value inferred when it
    // is absent, so a record filled here can equal one read back.
    s->profile_idc = 66;
    s->level_idc = 30;
    s->seq_parameter_set_id = id;
    s->chroma_format_idc = 1;
    s->pic_order_cnt_type = 2;
    s->num_ref_frames = 1;
    s->pic_width_in_mbs_minus1 = 10;
    s->pic_height_in_map_units_minus1 = 8;
    s->frame_mbs_only_flag = 1;
    s->direct_8x8_inference_flag = 1;
}

void fill_pps(pps_t* p, int id)
{
    *p = pps_t{};
    p->pic_parameter_set_id = id;
    p->deblocking_filter_control_present_flag = 1;
}

// One record that must be refused. Each case has a single reason, either a count one past its
// field's limit or one entry that cannot be written.
struct Refusal {
    const char* name;
    int num_sps;
    int num_pps;
    int null_sps;     // index of a null SPS entry, or -1
    int null_pps;     // index of a null PPS entry, or -1
    int bad_sps;      // index of an SPS the writer cannot generate, or -1
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// The cases with a bad second SPS or last PPS have good entries before it, so they show that a
// late failure also leaves the output untouched.
const Refusal kRefusals[] = {
    {"ThirtyTwoSps", 32, 1, -1, -1, -1},
    {"TwoHundredFiftySixPps", 1, 256, -1, -1, -1},
    {"NullFirstSps", 1, 1, 0, -1, -1},
    {"NullSecondSps", 2, 1, 1, -1, -1},
    {"NullLastPps", 1, 3, -1, 2, -1},
    // num_ref_frames_in_pic_order_cnt_cycle 300 does not fit offset_for_ref_frame
    {"UngeneratableSps", 1, 1, -1, -1, 0},
    {"UngeneratableSecondSps", 2, 1, -1, -1, 1},
};

class AvccRefusal : public Avcc, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AvccRefusal, ReturnsMinusOneAndWritesNothing)
{
    const Refusal& c = GetParam();
    std::vector<sps_t> sps(2);
    fill_sps(&sps[0], 0);
    fill_sps(&sps[1], 1);
    sps[1].pic_order_cnt_type = 1;
    sps[1].num_ref_frames_in_pic_order_cnt_cycle = 300;
    std::vector<pps_t> pps(1);
    fill_pps(&pps[0], 0);

    AvccPtr a(avcc_new());
    a->AVCProfileIndication = 66;
    a->profile_compatibility = 0xC0;
    a->AVCLevelIndication = 30;
    a->lengthSizeMinusOne = 3;
    a->numOfSequenceParameterSets = c.num_sps;
    // The tables are allocated with calloc and not freed here: they go with the record through
    // avcc_free. The entries stay the property of the vectors, which are declared before a and so
    // outlive it.
    a->sps_table = static_cast<sps_t**>(calloc(static_cast<size_t>(c.num_sps), sizeof(sps_t*)));
    // All entries share one valid SPS, so even the case of 32 needs just one struct. The null or
    // bad entry of the case is then put over its place.
    for (int i = 0; i < c.num_sps; i++) a->sps_table[i] = &sps[0];
    if (c.null_sps >= 0) a->sps_table[c.null_sps] = nullptr;
    if (c.bad_sps >= 0) a->sps_table[c.bad_sps] = &sps[1];
    a->numOfPictureParameterSets = c.num_pps;
    a->pps_table = static_cast<pps_t**>(calloc(static_cast<size_t>(c.num_pps), sizeof(pps_t*)));
    for (int i = 0; i < c.num_pps; i++) a->pps_table[i] = &pps[0];
    if (c.null_pps >= 0) a->pps_table[c.null_pps] = nullptr;

    Bytes out;
    EXPECT_EQ(write(a.get(), out), -1);
    // Compares the whole buffer, so even the fixed header bytes must not have been written before
    // the refusal.
    EXPECT_EQ(out, Bytes(8192, 0xAA)) << "the refused record must not be written";
}

INSTANTIATE_TEST_SUITE_P(Cases, AvccRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(Avcc, LargestCountsAreWritten)
{
    // 31 SPS and 255 PPS entries are the most the fields carry
    sps_t sps;
    fill_sps(&sps, 0);
    pps_t pps;
    fill_pps(&pps, 0);
    AvccPtr a(avcc_new());
    a->lengthSizeMinusOne = 3;
    a->numOfSequenceParameterSets = 31;
    a->sps_table = static_cast<sps_t**>(calloc(31, sizeof(sps_t*)));
    for (int i = 0; i < 31; i++) a->sps_table[i] = &sps;
    a->numOfPictureParameterSets = 255;
    a->pps_table = static_cast<pps_t**>(calloc(255, sizeof(pps_t*)));
    for (int i = 0; i < 255; i++) a->pps_table[i] = &pps;

    Bytes out;
    int n = write(a.get(), out, 1 << 16);
    ASSERT_GT(n, 0);
    EXPECT_EQ(out[5], 0xFF);  // 111 + 31

    AvccPtr back(avcc_new());
    out.resize(static_cast<size_t>(n));
    ASSERT_EQ(read(out, back.get()), n);
    EXPECT_EQ(back->numOfSequenceParameterSets, 31);
    EXPECT_EQ(back->numOfPictureParameterSets, 255);
    // All 255 units have PPS id 0, so the last entry points to slot 0, as the others do.
    EXPECT_EQ(back->pps_table[254], h->pps_table[0]);
}

TEST_F(Avcc, OutputThatDoesNotFitIsMinusOne)
{
    AvccPtr a(avcc_new());
    Bytes out;
    // The smallest record takes 7 bytes, so a capacity of 6 is one short, at the PPS count.
    EXPECT_EQ(write(a.get(), out, 6), -1);

    // one SPS whose unit does not fit behind the header
    sps_t sps;
    fill_sps(&sps, 0);
    a->numOfSequenceParameterSets = 1;
    a->sps_table = static_cast<sps_t**>(calloc(1, sizeof(sps_t*)));
    a->sps_table[0] = &sps;
    // Six header bytes and the length leave 4 of the 12, just enough for the unit's header,
    // profile, flags and level.
    EXPECT_EQ(write(a.get(), out, 12), -1);
}

TEST_F(Avcc, SpsLargerThanAKilobyteIsWrittenWhole)
{
    // pic_order_cnt_type 1 with 255 offsets near +-10^9: each se(v) takes
    // 61 bits, some 1.9 KB in all, plus emulation prevention for the zero runs
    std::unique_ptr<sps_t> sps(new sps_t());
    fill_sps(sps.get(), 4);
    sps->pic_order_cnt_type = 1;
    sps->offset_for_non_ref_pic = -1000;
    sps->offset_for_top_to_bottom_field = 7;
    sps->num_ref_frames_in_pic_order_cnt_cycle = 255;
    // Signs alternate and magnitudes differ, so a lost sign or a shifted entry would show:
    // 1000000000, -999999999, 999999998 and so on. The first has code number 1999999999, whose
    // successor needs 31 bits, giving 30 + 31 = 61 bits. In all, 255 x 61 bits are about 1944
    // bytes.
    for (int i = 0; i < 255; i++) sps->offset_for_ref_frame[i] = (i % 2 ? -1 : 1) * (1000000000 - i);
    pps_t pps;
    fill_pps(&pps, 9);
    // Points the PPS at the SPS with id 4, since fill_pps leaves the reference at 0.
    pps.seq_parameter_set_id = 4;

    AvccPtr a(avcc_new());
    a->AVCProfileIndication = 66;
    a->AVCLevelIndication = 30;
    a->lengthSizeMinusOne = 3;
    a->numOfSequenceParameterSets = 1;
    a->sps_table = static_cast<sps_t**>(calloc(1, sizeof(sps_t*)));
    a->sps_table[0] = sps.get();
    a->numOfPictureParameterSets = 1;
    a->pps_table = static_cast<pps_t**>(calloc(1, sizeof(pps_t*)));
    a->pps_table[0] = &pps;

    Bytes out;
    int n = write(a.get(), out, 16384);
    ASSERT_GT(n, 0);
    // The SPS length follows the six fixed bytes, high byte first. Its value locates everything
    // after it, so a cut or miscounted SPS would put the PPS count below in the wrong place.
    int sps_len = out[6] << 8 | out[7];
    EXPECT_GT(sps_len, 1024);
    EXPECT_EQ(out[8], 0x67);
    EXPECT_EQ(out[8 + sps_len], 1);  // numOfPictureParameterSets after the whole SPS
    int pps_len = out[9 + sps_len] << 8 | out[10 + sps_len];
    // The 11 is six fixed bytes, two for the SPS length, one for the PPS count and two for the PPS
    // length.
    EXPECT_EQ(n, 11 + sps_len + pps_len);

    AvccPtr back(avcc_new());
    out.resize(static_cast<size_t>(n));
    ASSERT_EQ(read(out, back.get()), n);
    ASSERT_NE(back->sps_table[0], nullptr);
    EXPECT_EQ(back->sps_table[0]->num_ref_frames_in_pic_order_cnt_cycle, 255);
    // Index 254 is even, so the last offset is positive. It is the entry most likely to show a
    // list that ended early.
    EXPECT_EQ(back->sps_table[0]->offset_for_ref_frame[254], 1000000000 - 254);
    EXPECT_EQ(memcmp(back->sps_table[0], sps.get(), sizeof(sps_t)), 0);
    ASSERT_NE(back->pps_table[0], nullptr);
    EXPECT_EQ(memcmp(back->pps_table[0], &pps, sizeof(pps_t)), 0);
}

}  // namespace
