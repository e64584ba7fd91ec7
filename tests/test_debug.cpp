// Text dumps: the NAL header with the record of its unit type, raw bytes, the
// access unit delimiter and the SEI list, and the choice of the dump sink.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the four header lines exactly as debug_nal has to print them, spaces before the line ends
// included, because the tests compare whole dumps with ==. Tests that expect a record append its
// text to this string.
std::string nal_lines(int forbidden, int ref_idc, int type, const char* name)
{
    // With the longest name in kTypeNames the text stays below 200 characters. snprintf would cut
    // a longer one silently, and the comparison would then fail on the tail.
    char buf[256];
    snprintf(buf, sizeof buf,
             "==================== NAL ====================\n"
             " forbidden_zero_bit : %d \n"
             " nal_ref_idc : %d \n"
             " nal_unit_type : %d ( %s ) \n",
             forbidden, ref_idc, type, name);
    return buf;
}

// Baseline SPS and PPS made by x264 0.164.3095 (64x64, --profile baseline),
// as ffmpeg's trace_headers reads them: profile_idc 66, level_idc 10,
// pic_order_cnt_type 2, pic_width_in_mbs_minus1 3; the PPS has
// pic_init_qp_minus26 -3 and chroma_qp_index_offset -2.
const Bytes kSps{0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x04, 0x26, 0x84, 0x00, 0x00, 0x03,
                 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xCA, 0x3C, 0x48, 0x99, 0x20};
// The header byte 68 is 0 11 01000 in bits: nal_ref_idc 3 and nal_unit_type 8. The SPS header 67
// differs only in its type, 7.
const Bytes kPps{0x68, 0xCB, 0x83, 0xCB, 0x20};

// Gives each test a handle of its own, so parameter sets, SEI messages and the last unit header
// never carry over from another test.
class Debug : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use h without
    // checking it again.
    void SetUp() override { h = h264_new(); ASSERT_NE(h, nullptr); }
    void TearDown() override { h264_free(h); }

    // Takes the unit by value, so the const fixtures can be passed while read_nal_unit gets a
    // writable copy. That copy is gone once the call returns.
    int read(Bytes unit) { return read_nal_unit(h, unit.data(), static_cast<int>(unit.size())); }

    // The capture has to exist before debug_nal writes, and its text is taken while it is still
    // alive.
    std::string dump_nal(nal_t* nal)
    {
        testutil::DumpCapture cap;
        debug_nal(h, nal);
        return cap.text();
    }
    std::string dump_nal() { return dump_nal(h->nal); }

    h264_stream_t* h = nullptr;
};

// ---------------------------------------------------------------------------
// debug_nal

const char* const kTypeNames[32] = {
    "Unspecified",
    "Coded slice of a non-IDR picture",
    "Coded slice data partition A",
    "Coded slice data partition B",
    "Coded slice data partition C",
    "Coded slice of an IDR picture",
    "Supplemental enhancement information (SEI)",
    "Sequence parameter set",
    "Picture parameter set",
    "Access unit delimiter",
    "End of sequence",
    "End of stream",
    "Filler data",
    "Sequence parameter set extension",
    "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "Coded slice of an auxiliary coded picture without partitioning",
    "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
};

TEST_F(Debug, NalHeaderLinesNameEveryUnitType)
{
    // With no parsed record, every type prints its four header lines alone.
    for (int t = 0; t < 32; t++) {
        SCOPED_TRACE(t);
        h->nal->forbidden_zero_bit = 0;
        // Stays within the two-bit range 0..3 and differs from the type for t above 3, so swapped
        // fields would show: type 7 goes with nal_ref_idc 3.
        h->nal->nal_ref_idc = t % 4;
        h->nal->nal_unit_type = t;
        h->nal->parsed = nullptr;
        EXPECT_EQ(dump_nal(), nal_lines(0, t % 4, t, kTypeNames[t]));
    }
}

TEST_F(Debug, NalHeaderIsTakenFromTheRecordPassed)
{
    // Value initialisation leaves parsed null, so only the header lines are expected for this
    // record.
    nal_t other{};
    other.forbidden_zero_bit = 1;
    other.nal_ref_idc = 3;
    other.nal_unit_type = 13;
    // The handle's own header gets a different type. A dump that read h->nal instead of its
    // argument would name the access unit delimiter here.
    h->nal->nal_unit_type = 9;
    EXPECT_EQ(dump_nal(&other), nal_lines(1, 3, 13, "Sequence parameter set extension"));
}

TEST_F(Debug, TypesWithoutADumpPrintNothingMore)
{
    // Types 10, 11, 12, 15 and 19 (read as a slice, but not dumped as one)
    // add nothing after the header, whatever parsed holds.
    for (int t : {10, 11, 12, 15, 19}) {
        SCOPED_TRACE(t);
        h->nal->nal_ref_idc = 0;
        h->nal->nal_unit_type = t;
        // Points parsed at the handle's slice header, so that a dump of the header alone follows
        // from the type. With nullptr this would only repeat the test of all 32 types.
        h->nal->parsed = h->sh;
        EXPECT_EQ(dump_nal(), nal_lines(0, 0, t, kTypeNames[t]));
    }
}

// Lambdas without captures convert to this function pointer. The void* drops type checking, so
// each caller must pass the record type that its lambda casts back to.
std::string captured(void (*fn)(void*), void* arg)
{
    testutil::DumpCapture cap;
    fn(arg);
    return cap.text();
}

// The expected SPS and PPS text comes from debug_sps and debug_pps themselves, with a few fields
// checked by hand. What is tested is that debug_nal prints the header and then exactly that text.
TEST_F(Debug, ParsedUnitsPrintTheirRecordAfterTheHeader)
{
    ASSERT_EQ(read(kSps), 22);
    std::string sps = captured([](void* p) { debug_sps(static_cast<sps_t*>(p)); }, h->sps);
    // rfind with position 0 can match only at the start, so this is a prefix test; on failure the
    // whole dump is shown.
    EXPECT_EQ(sps.rfind("======= SPS =======\n profile_idc : 66 \n", 0), 0u) << sps;
    EXPECT_NE(sps.find(" level_idc : 10 \n"), std::string::npos);
    EXPECT_EQ(dump_nal(), nal_lines(0, 3, 7, "Sequence parameter set") + sps);

    ASSERT_EQ(read(kPps), 5);
    std::string pps = captured([](void* p) { debug_pps(static_cast<pps_t*>(p)); }, h->pps);
    EXPECT_EQ(pps.rfind("======= PPS =======\n", 0), 0u) << pps;
    EXPECT_NE(pps.find(" pic_init_qp_minus26 : -3 \n"), std::string::npos);
    EXPECT_NE(pps.find(" chroma_qp_index_offset : -2 \n"), std::string::npos);
    EXPECT_EQ(dump_nal(), nal_lines(0, 3, 8, "Picture parameter set") + pps);

    // F0: primary_pic_type 7
    ASSERT_EQ(read({0x09, 0xF0}), 2);
    // F0 is 111 1 0000 in bits: the type 7, the stop bit and the alignment zeros. Each dump must
    // come before the next read, which replaces the header in h->nal.
    EXPECT_EQ(dump_nal(), nal_lines(0, 0, 9, "Access unit delimiter") +
                              "======= Access Unit Delimiter =======\n"
                              " primary_pic_type : 7 ( I, SI, P, SP, B ) \n");

    // one user data message of three bytes
    ASSERT_EQ(read({0x06, 0x05, 0x03, 0x01, 0x02, 0x03, 0x80}), 7);
    EXPECT_EQ(dump_nal(), nal_lines(0, 0, 6, "Supplemental enhancement information (SEI)") +
                              "======= SEI =======\n"
                              "=== User data unregistered ===\n"
                              " payloadType : 5 \n"
                              " payloadSize : 3 \n"
                              " payload : 01 02 03 \n");
}

TEST_F(Debug, RefusedOrMalformedUnitShowsItsHeaderAlone)
{
    // A good SPS comes first, so parsed is set before the two failing reads; the checks for
    // nullptr below then show that a failed read clears it.
    ASSERT_EQ(read(kSps), 22);

    // 67 42 C0 00 00 01 ...: a start code inside the unit
    EXPECT_EQ(read({0x67, 0x42, 0xC0, 0x00, 0x00, 0x01, 0xFF}), -1);
    EXPECT_EQ(h->nal->parsed, nullptr);
    EXPECT_EQ(dump_nal(), nal_lines(0, 3, 7, "Sequence parameter set"));

    // seq_parameter_set_id 32 has no slot
    Bytes id32 = testutil::nal(0x67, testutil::Bits()
                                         .u(8, 66).u(8, 0xC0).u(8, 10)  // profile, flags, level
                                         .ue(32)                        // seq_parameter_set_id
                                         .ue(0).ue(2).ue(1).u1(0)       // frame_num, poc type 2, refs, gaps
                                         .ue(3).ue(3).u1(1).u1(1).u1(0).u1(0)
                                         .trailing()
                                         .data());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read(id32), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only the prefix, the field name and the value are checked, which leaves the rest of the
    // wording free to change.
    EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
    EXPECT_NE(err.find("seq_parameter_set_id"), std::string::npos) << err;
    EXPECT_NE(err.find("32"), std::string::npos) << err;
    EXPECT_EQ(h->nal->parsed, nullptr);
    EXPECT_EQ(dump_nal(), nal_lines(0, 3, 7, "Sequence parameter set"));
}

TEST_F(Debug, TruncatedUnitThatSelectedItsRecordStillPrintsIt)
{
    // the first eight bytes of the SPS: its id read, then overrun.  The dump
    // shows what the unit was read as, not the table's SPS.
    ASSERT_EQ(read(Bytes(kSps.begin(), kSps.begin() + 8)), -1);
    // Fatal on purpose, because the pointer is dereferenced below.
    ASSERT_NE(h->nal->parsed, nullptr);
    ASSERT_NE(h->nal->parsed, static_cast<void*>(h->sps));
    sps_t partial = *static_cast<sps_t*>(h->nal->parsed);
    // profile_idc 66 comes from the second byte, 42, well inside the truncated unit. No complete
    // SPS was read on this handle, so h->sps is expected not to hold that value.
    EXPECT_NE(partial.profile_idc, h->sps->profile_idc);
    std::string sps = captured([](void* p) { debug_sps(static_cast<sps_t*>(p)); }, &partial);
    EXPECT_EQ(dump_nal(), nal_lines(0, 3, 7, "Sequence parameter set") + sps);
}

// ---------------------------------------------------------------------------
// The sink: h264_dbgfile when set at the time of the write, else stdout.

std::string stdout_text()
{
    // stdio may still hold dump text in its buffer, while gtest captures at the level of the file
    // descriptor.
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST_F(Debug, SinkIsChosenAtEachDump)
{
    // The sink is a global shared with the other tests, so its value is kept and put back at the
    // end.
    FILE* saved = h264_dbgfile;
    h264_dbgfile = nullptr;
    aud_t aud{};
    aud.primary_pic_type = 1;
    const std::string aud_text =
        "======= Access Unit Delimiter =======\n"
        " primary_pic_type : 1 ( I, P ) \n";
    uint8_t bytes[2] = {0xAB, 0x01};

    ::testing::internal::CaptureStdout();
    debug_aud(&aud);  // to stdout
    std::string file_text;
    {
        // The inner block ends the capture before the next dump; that dump reaches stdout only if
        // the sink is null again by then.
        testutil::DumpCapture cap;  // sets h264_dbgfile between two dumps
        debug_bytes(bytes, 2);
        debug_seis(h);
        file_text = cap.text();
    }
    h->nal->nal_unit_type = 12;
    debug_nal(h, h->nal);  // back to stdout
    // The two stdout dumps must join without a gap, which also shows that nothing written during
    // the capture leaked to stdout.
    EXPECT_EQ(stdout_text(), aud_text + nal_lines(0, 0, 12, "Filler data"));
    EXPECT_EQ(file_text, "AB 01 \n======= SEI =======\n");
    // Reached even after a failed check, since the checks above are EXPECT macros, which do not
    // leave the function.
    h264_dbgfile = saved;
}

// ---------------------------------------------------------------------------
// debug_bytes: "%02X " per byte, a line end after every 16th and at the end.

TEST(DebugBytes, SixteenPerLineAndAFinalLineEnd)
{
    Bytes b17;
    // For i = 16 the sum is 0x100 and the cast keeps 00, so the byte that wraps to the second line
    // is easy to tell apart.
    for (int i = 0; i < 17; i++) b17.push_back(static_cast<uint8_t>(0xF0 + i));  // F0..FF, 00
    Bytes b5{0x00, 0x00, 0x00, 0x01, 0x67};
    // The final line end is added even when the 16th byte has just ended a line, so 16 bytes give
    // an empty line and 17 do not. A negative length prints the same as zero.
    struct {
        int len;
        uint8_t* buf;
        const char* text;
    } cases[] = {
        {0, b5.data(), "\n"},
        {-3, b5.data(), "\n"},
        {5, b5.data(), "00 00 00 01 67 \n"},
        {16, b17.data(), "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \n\n"},
        {17, b17.data(), "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \n00 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        testutil::DumpCapture cap;
        debug_bytes(c.buf, c.len);
        EXPECT_EQ(cap.text(), c.text);
    }
}

TEST(DebugBytes, ThirtyTwoBytesEndWithAnEmptyLine)
{
    Bytes b(32, 0x0A);
    std::string line;
    for (int i = 0; i < 16; i++) line += "0A ";
    line += "\n";
    testutil::DumpCapture cap;
    debug_bytes(b.data(), 32);
    // Line ends follow bytes 16 and 32, and the closing one makes the empty third line.
    EXPECT_EQ(cap.text(), line + line + "\n");
}

// ---------------------------------------------------------------------------
// debug_aud: primary_pic_type names of Table 7-5.

TEST(DebugAud, PrimaryPicTypeNames)
{
    // The field has three bits in a unit, so 8, -1 and 1000 can only be set directly in the
    // record. They print as they are, with the name Unknown.
    struct {
        int t;
        const char* name;
    } cases[] = {
        {0, "I"}, {1, "I, P"}, {2, "I, P, B"}, {3, "SI"}, {4, "SI, SP"}, {5, "I, SI"},
        {6, "I, SI, P, SP"}, {7, "I, SI, P, SP, B"}, {8, "Unknown"}, {-1, "Unknown"}, {1000, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        aud_t aud{};
        aud.primary_pic_type = c.t;
        testutil::DumpCapture cap;
        debug_aud(&aud);
        EXPECT_EQ(cap.text(), "======= Access Unit Delimiter =======\n"
                              " primary_pic_type : " + std::to_string(c.t) + " ( " + c.name + " ) \n");
    }
}

// ---------------------------------------------------------------------------
// debug_seis

TEST_F(Debug, SeiDumpWithoutAnySeiReadIsTheHeadingAlone)
{
    testutil::DumpCapture cap;
    debug_seis(h);
    EXPECT_EQ(cap.text(), "======= SEI =======\n");
}

TEST_F(Debug, SeiPayloadTypeNames)
{
    // The index is the payloadType, so the order matters and the loop below must run over exactly
    // these 22 entries.
    const char* names[22] = {
        "Buffering period", "Pic timing", "Pan scan rect", "Filler payload",
        "User data registered ITU-T T35", "User data unregistered", "Recovery point",
        "Dec ref pic marking repetition", "Spare pic", "Scene info", "Sub seq info",
        "Sub seq layer characteristics", "Sub seq characteristics", "Full frame freeze",
        "Full frame freeze release", "Full frame snapshot", "Progressive refinement segment start",
        "Progressive refinement segment end", "Motion constrained slice group set",
        "Film grain characteristics", "Deblocking filter display preference", "Stereo video info",
    };
    struct {
        Bytes type_bytes;  // ff-coded payloadType
        int type;
        // Each FF adds 255 and the first other byte ends the number: FE is 254, the largest in one
        // byte, and FF 00 is 255 + 0.
        const char* name;
    } extra[] = {{{22}, 22, "Unknown"}, {{0xFE}, 254, "Unknown"}, {{0xFF, 0x00}, 255, "Unknown"}};

    // A failed ASSERT returns from the lambda only, so the remaining types are still checked.
    auto check = [&](const Bytes& type_bytes, int type, const std::string& name) {
        SCOPED_TRACE(type);
        Bytes unit{0x06};
        unit.insert(unit.end(), type_bytes.begin(), type_bytes.end());
        unit.insert(unit.end(), {0x00, 0x80});  // size 0, trailing bits
        ASSERT_EQ(read(unit), static_cast<int>(unit.size()));
        testutil::DumpCapture cap;
        debug_seis(h);
        // All reads share one handle, yet one message is expected each time: a new SEI unit has to
        // replace the earlier list, not extend it.
        EXPECT_EQ(cap.text(), "======= SEI =======\n=== " + name + " ===\n payloadType : " + std::to_string(type) +
                                  " \n payloadSize : 0 \n payload : \n");
    };
    for (int t = 0; t < 22; t++) check({static_cast<uint8_t>(t)}, t, names[t]);
    for (const auto& e : extra) check(e.type_bytes, e.type, e.name);
}

TEST_F(Debug, SeiGroupsPerMessageWithPayloadBytes)
{
    // 05 03 01 02 03: user data, three bytes; 00 10 00..0F: buffering
    // period, sixteen bytes; 2A 00: type 42, no bytes; 80
    Bytes unit{0x06, 0x05, 0x03, 0x01, 0x02, 0x03, 0x00, 0x10};
    // The payload bytes are 10 to 1F. None is zero, so the unit needs no emulation prevention
    // bytes.
    for (int i = 0; i < 16; i++) unit.push_back(static_cast<uint8_t>(0x10 + i));
    unit.insert(unit.end(), {0x2A, 0x00, 0x80});
    ASSERT_EQ(read(unit), static_cast<int>(unit.size()));
    testutil::DumpCapture cap;
    debug_seis(h);
    // The sixteen payload bytes fill a whole line, so the closing line end leaves an empty line
    // before the next message. The messages with three and zero bytes have none. Type 42 lies past
    // the named types.
    EXPECT_EQ(cap.text(),
              "======= SEI =======\n"
              "=== User data unregistered ===\n"
              " payloadType : 5 \n"
              " payloadSize : 3 \n"
              " payload : 01 02 03 \n"
              "=== Buffering period ===\n"
              " payloadType : 0 \n"
              " payloadSize : 16 \n"
              " payload : 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F \n"
              "\n"
              "=== Unknown ===\n"
              " payloadType : 42 \n"
              " payloadSize : 0 \n"
              " payload : \n");
}

}  // namespace
