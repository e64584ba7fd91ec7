// SEI RBSP (ITU-T H.264 7.3.2.3, 7.3.2.3.1 and the payload framing of D.1):
// reading into the stream's message list, writing it back, ff-coded numbers,
// payload alignment warnings, and the limits on declared sizes.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <nalscope/h264_sei.h>
#include <nalscope/h264_stream.h>
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 2147483647 = 8421504 * 255 + 127: the longest run of 0xFF bytes whose
// ff-coded sum still fits a signed 32-bit number.
constexpr size_t kMaxFfRun = 8421504;

struct Msg {
    int type;
    int size;
    Bytes payload;
};

class Sei : public ::testing::Test {
protected:
    void SetUp() override { h = h264_new(); ASSERT_NE(h, nullptr); }
    void TearDown() override { h264_free(h); }

    int read(Bytes unit) { return read_nal_unit(h, unit.data(), static_cast<int>(unit.size())); }

    // Writes the stream's current records as a unit; empty on failure.
    Bytes write(int capacity = 4096)
    {
        Bytes out(static_cast<size_t>(capacity), 0);
        int n = write_nal_unit(h, out.data(), capacity);
        if (n <= 0) return Bytes();
        out.resize(static_cast<size_t>(n));
        return out;
    }

    std::string dump_seis()
    {
        testutil::DumpCapture cap;
        debug_seis(h);
        return cap.text();
    }

    h264_stream_t* h = nullptr;
};

Bytes iota_bytes(int n, uint8_t first)
{
    Bytes v;
    for (int i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(first + i));
    return v;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// ---------------------------------------------------------------------------
// Reading whole SEI units, and writing back what was read.

struct ReadCase {
    const char* name;
    Bytes unit;  // NAL unit, header byte first, emulation prevention applied
    int rc;      // read_nal_unit result
    std::vector<Msg> msgs;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const ReadCase kReadCases[] = {
    // 05: user data unregistered, 10: 16 bytes, 00..0F, 80: trailing bits
    {"OneMessageOf16Bytes", cat({{0x06, 0x05, 0x10}, iota_bytes(16, 0x00), {0x80}}), 20,
     {{5, 16, iota_bytes(16, 0x00)}}},
    // 06 01 AA: recovery point with one byte; 05 01 BB: user data; 80
    {"TwoMessagesInStreamOrder", {0x06, 0x06, 0x01, 0xAA, 0x05, 0x01, 0xBB, 0x80}, 8,
     {{6, 1, {0xAA}}, {5, 1, {0xBB}}}},
    // 00: buffering period, 00: no payload bytes, 80
    {"TypeZeroSizeZero", {0x06, 0x00, 0x00, 0x80}, 4, {{0, 0, {}}}},
    // header alone: the first message is read from no data at all
    {"EmptyRbspIsOverrun", {0x06}, -1, {{0, 0, {}}}},
    // FF 00: type 255
    {"TypeFF00Is255", {0x06, 0xFF, 0x00, 0x00, 0x80}, 5, {{255, 0, {}}}},
    // FF FF 03: type 513, then a one-byte payload EE
    {"TypeFFFF03Is513", {0x06, 0xFF, 0xFF, 0x03, 0x01, 0xEE, 0x80}, 7, {{513, 1, {0xEE}}}},
    // size FF 00: 255 payload bytes of 0x11
    {"SizeFF00Is255", cat({{0x06, 0x05, 0xFF, 0x00}, Bytes(255, 0x11), {0x80}}), 260,
     {{5, 255, Bytes(255, 0x11)}}},
    // size FF FF 00: 510 payload bytes of 0x22
    {"SizeFFFF00Is510", cat({{0x06, 0x05, 0xFF, 0xFF, 0x00}, Bytes(510, 0x22), {0x80}}), 516,
     {{5, 510, Bytes(510, 0x22)}}},
    // payload 00 00 01, escaped in the unit as 00 00 03 01
    {"EmulationPreventionRemovedFromPayload", {0x06, 0x05, 0x03, 0x00, 0x00, 0x03, 0x01, 0x80}, 8,
     {{5, 3, {0x00, 0x00, 0x01}}}},
    // three messages; the trailing 80 closes the last one
    {"ThreeMessages", {0x06, 0x01, 0x00, 0x04, 0x02, 0x12, 0x34, 0x2A, 0x00, 0x80}, 10,
     {{1, 0, {}}, {4, 2, {0x12, 0x34}}, {42, 0, {}}}},
    // 05 01 AA and no trailing bits: the stop bit is read past the end
    {"MissingTrailingBitsIsOverrun", {0x06, 0x05, 0x01, 0xAA}, -1, {{5, 1, {0xAA}}}},
    // FF FF and nothing more: the ff-coded type runs off the end
    {"FfRunOffTheEndIsOverrun", {0x06, 0xFF, 0xFF}, -1, {{510, 0, {}}}},
};

class SeiRead : public Sei, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SeiRead, RecordsAndByteExactWriteBack)
{
    const ReadCase& c = GetParam();
    EXPECT_EQ(read(c.unit), c.rc);
    EXPECT_EQ(h->nal->nal_unit_type, 6);
    ASSERT_EQ(h->num_seis, static_cast<int>(c.msgs.size()));
    ASSERT_NE(h->seis, nullptr);
    for (size_t i = 0; i < c.msgs.size(); i++) {
        SCOPED_TRACE("message " + std::to_string(i));
        const sei_t* s = h->seis[i];
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->payloadType, c.msgs[i].type);
        EXPECT_EQ(s->payloadSize, c.msgs[i].size);
        if (c.msgs[i].size > 0) {
            ASSERT_NE(s->payload, nullptr);
            EXPECT_EQ(Bytes(s->payload, s->payload + s->payloadSize), c.msgs[i].payload);
        }
    }
    // sei and the unit's parsed record are the last message, also for a
    // unit rejected as overrun
    EXPECT_EQ(h->sei, h->seis[h->num_seis - 1]);
    EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->sei));

    if (c.rc < 0) return;
    // A list read without overrun is written back byte for byte; writing
    // leaves sei null and the list as it was.
    int n = h->num_seis;
    EXPECT_EQ(write(), c.unit);
    EXPECT_EQ(h->sei, nullptr);
    EXPECT_EQ(h->num_seis, n);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SeiRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// Two SEI units made by x264 0.164.3095:
//   ffmpeg -f lavfi -i testsrc=size=64x64:rate=25 -frames:v 10 -pix_fmt yuv420p -f rawvideo in.yuv
//   x264 --input-res 64x64 --fps 25 --intra-refresh --keyint 5 --bframes 0 -o ir.264 in.yuv
// ffmpeg's trace_headers reads the first as payload type 5 with the size
// bytes FF FF 69 (615), the second as type 6 (recovery point) of size 1.
const uint8_t kX264Uuid[16] = {0xDC, 0x45, 0xE9, 0xBD, 0xE6, 0xD9, 0x48, 0xB7,
                               0x96, 0x2C, 0xD8, 0x20, 0xD9, 0x23, 0xEE, 0xEF};
const char kX264Text[] =
    "x264 - core 164 r3095 baee400 - H.264/MPEG-4 AVC codec - Copyleft 2003-2"
    "022 - http://www.videolan.org/x264.html - options: cabac=1 ref=1 deblock"
    "=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref"
    "=0 me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_"
    "pskip=1 chroma_qp_offset=-2 threads=2 lookahead_threads=1 sliced_threads"
    "=0 nr=0 decimate=1 interlaced=0 bluray_compat=0 constrained_intra=0 bfra"
    "mes=0 weightp=2 keyint=5 keyint_min=1 scenecut=40 intra_refresh=1 rc_loo"
    "kahead=5 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=0 qpmax=69 qpstep=4 i"
    "p_ratio=1.40 aq=1:1.00";

Bytes x264_user_data_payload()
{
    Bytes p(kX264Uuid, kX264Uuid + 16);
    p.insert(p.end(), kX264Text, kX264Text + sizeof kX264Text);  // NUL included
    return p;
}

TEST_F(Sei, X264UserDataUnregisteredReadDumpedAndWrittenBack)
{
    Bytes payload = x264_user_data_payload();
    ASSERT_EQ(payload.size(), 615u);
    // 06: SEI, 05: type, FF FF 69: size 615, payload, 80
    Bytes unit = cat({{0x06, 0x05, 0xFF, 0xFF, 0x69}, payload, {0x80}});
    ASSERT_EQ(unit.size(), 621u);

    EXPECT_EQ(read(unit), 621);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->sei->payloadType, 5);
    EXPECT_EQ(h->sei->payloadSize, 615);
    EXPECT_EQ(Bytes(h->sei->payload, h->sei->payload + 615), payload);

    std::string d = dump_seis();
    EXPECT_EQ(d.rfind("======= SEI =======\n"
                      "=== User data unregistered ===\n"
                      " payloadType : 5 \n"
                      " payloadSize : 615 \n"
                      " payload : DC 45 E9 BD E6 D9 48 B7 96 2C D8 20 D9 23 EE EF \n"
                      "78 32 36 34 20 2D 20 ",  // "x264 - "
                      0),
              0u)
        << d;
    // 615 bytes: 38 full lines, then "1:1.00" and the NUL on the last one
    const std::string tail = "\n31 3A 31 2E 30 30 00 \n";
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail);

    EXPECT_EQ(write(), unit);
}

TEST_F(Sei, X264RecoveryPointReadDumpedAndWrittenBack)
{
    // 06 01: recovery point of one byte; 71 = recovery_frame_cnt 2 (011),
    // exact_match_flag 1, broken_link_flag 0, changing_slice_group_idc 00,
    // bit_equal_to_one 1; 80: trailing bits
    Bytes unit{0x06, 0x06, 0x01, 0x71, 0x80};
    EXPECT_EQ(read(unit), 5);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(dump_seis(),
              "======= SEI =======\n"
              "=== Recovery point ===\n"
              " payloadType : 6 \n"
              " payloadSize : 1 \n"
              " payload : 71 \n");
    EXPECT_EQ(write(), unit);
}

// ---------------------------------------------------------------------------
// The list belongs to the most recent SEI unit.

TEST_F(Sei, NextSeiUnitReplacesTheListAndOtherUnitsLeaveItAlone)
{
    // three messages with payloads, so that the first unit's records and
    // buffers would leak (LSan) if not freed by the second read
    ASSERT_EQ(read({0x06, 0x05, 0x02, 0x01, 0x02, 0x06, 0x01, 0x03, 0x04, 0x03, 0x05, 0x06, 0x07, 0x80}), 14);
    ASSERT_EQ(h->num_seis, 3);

    ASSERT_EQ(read({0x06, 0x01, 0x01, 0x99, 0x80}), 5);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->seis[0]->payloadType, 1);
    ASSERT_EQ(h->seis[0]->payloadSize, 1);
    EXPECT_EQ(h->seis[0]->payload[0], 0x99);
    EXPECT_EQ(h->sei, h->seis[0]);

    // an access unit delimiter does not touch the list
    ASSERT_EQ(read({0x09, 0x50}), 2);
    EXPECT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->seis[0]->payloadType, 1);
    EXPECT_EQ(h->seis[0]->payload[0], 0x99);
}

// ---------------------------------------------------------------------------
// Writing lists built by the caller.

TEST_F(Sei, EmptyListWritesTrailingBitsAlone)
{
    h->nal->nal_unit_type = 6;
    h->nal->nal_ref_idc = 0;
    EXPECT_EQ(write(), (Bytes{0x06, 0x80}));
    EXPECT_EQ(h->sei, nullptr);
    EXPECT_EQ(h->num_seis, 0);
}

sei_t* make_sei(int type, const Bytes& payload)
{
    sei_t* s = sei_new();
    s->payloadType = type;
    s->payloadSize = static_cast<int>(payload.size());
    if (!payload.empty()) {
        s->payload = static_cast<uint8_t*>(malloc(payload.size()));
        memcpy(s->payload, payload.data(), payload.size());
    }
    return s;
}

// Replaces the stream's list with records of the caller's own, releasing the
// current one as h264_free would.
void set_list(h264_stream_t* h, std::vector<sei_t*> records)
{
    for (int i = 0; i < h->num_seis; i++) sei_free(h->seis[i]);
    free(h->seis);
    h->seis = static_cast<sei_t**>(malloc(records.size() * sizeof(sei_t*)));
    for (size_t i = 0; i < records.size(); i++) h->seis[i] = records[i];
    h->num_seis = static_cast<int>(records.size());
    h->sei = records.empty() ? nullptr : records.back();
}

TEST_F(Sei, CallerBuiltListIsWrittenWithFfCodingAndEmulationPrevention)
{
    // the stream state takes ownership of the array and the records
    h->seis = static_cast<sei_t**>(malloc(3 * sizeof(sei_t*)));
    h->seis[0] = make_sei(5, {0x00, 0x00, 0x02});
    h->seis[1] = make_sei(255, {});
    h->seis[2] = make_sei(4, Bytes(256, 0x44));
    h->num_seis = 3;
    h->sei = h->seis[0];
    h->nal->nal_unit_type = 6;

    Bytes expected = cat({{0x06},
                          {0x05, 0x03, 0x00, 0x00, 0x03, 0x02},  // 00 00 02 escaped
                          {0xFF, 0x00, 0x00},                    // type 255, size 0
                          {0x04, 0xFF, 0x01},                    // type 4, size 256
                          Bytes(256, 0x44),
                          {0x80}});
    EXPECT_EQ(write(), expected);
    EXPECT_EQ(h->sei, nullptr);
    EXPECT_EQ(h->num_seis, 3);
}

// ---------------------------------------------------------------------------
// ff-coded numbers on their own.

struct FfCase {
    Bytes coded;
    int value;
};

const FfCase kFfCases[] = {
    {{0x00}, 0},
    {{0x05}, 5},
    {{0xFE}, 254},
    {{0xFF, 0x00}, 255},
    {{0xFF, 0x01}, 256},
    {{0xFF, 0xFE}, 509},
    {{0xFF, 0xFF, 0x00}, 510},
    {{0xFF, 0xFF, 0x03}, 513},
    {{0xFF, 0xFF, 0xFF, 0x00}, 765},
};

TEST(SeiFfCodedNumber, ReadStopsAtTheFirstByteBelowFF)
{
    for (const FfCase& c : kFfCases) {
        SCOPED_TRACE(c.value);
        Bytes buf = c.coded;
        buf.push_back(0xAA);  // not part of the number
        bs_t b;
        bs_init(&b, buf.data(), buf.size());
        EXPECT_EQ(_read_ff_coded_number(&b), c.value);
        EXPECT_EQ(bs_pos(&b), static_cast<int>(c.coded.size()));
    }
}

TEST(SeiFfCodedNumber, WriteGivesTheOneCodingOfEachValue)
{
    for (const FfCase& c : kFfCases) {
        SCOPED_TRACE(c.value);
        Bytes buf(8, 0xEE);
        bs_t b;
        bs_init(&b, buf.data(), buf.size());
        _write_ff_coded_number(&b, c.value);
        ASSERT_EQ(bs_pos(&b), static_cast<int>(c.coded.size()));
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + bs_pos(&b)), c.coded);
        EXPECT_EQ(buf[c.coded.size()], 0xEE);  // nothing written beyond
    }
}

// ---------------------------------------------------------------------------
// Payload alignment bits (D.1: bit_equal_to_one, bit_equal_to_zero).

struct EndBitsCase {
    uint8_t byte;
    int bits_before;  // bits of the byte already read
    const char* warnings;
    int pos_after;
};

const EndBitsCase kEndBitsCases[] = {
    // aligned cursor: nothing read, no warning
    {0x00, 0, "", 0},
    // 000 | 1 0000: one bit 1, four zero bits
    {0x10, 3, "", 1},
    // 000 | 0 0000: the one bit is 0
    {0x00, 3, "WARNING: bit_equal_to_one is 0!!!!\n", 1},
    // 000 | 1 0101: two of the zero bits are 1
    {0x15, 3, "WARNING: bit_equal_to_zero is 1!!!!\n"
              "WARNING: bit_equal_to_zero is 1!!!!\n", 1},
    // 000 | 0 1000: both kinds, in bit order
    {0x08, 3, "WARNING: bit_equal_to_one is 0!!!!\n"
              "WARNING: bit_equal_to_zero is 1!!!!\n", 1},
    // 0000000 | 1: the one bit alone completes the byte
    {0x01, 7, "", 1},
    // 0000000 | 0
    {0x00, 7, "WARNING: bit_equal_to_one is 0!!!!\n", 1},
    // 0 | 1 111111: six zero bits that are all 1
    {0x7F, 1, "WARNING: bit_equal_to_zero is 1!!!!\nWARNING: bit_equal_to_zero is 1!!!!\n"
              "WARNING: bit_equal_to_zero is 1!!!!\nWARNING: bit_equal_to_zero is 1!!!!\n"
              "WARNING: bit_equal_to_zero is 1!!!!\nWARNING: bit_equal_to_zero is 1!!!!\n", 1},
};

TEST_F(Sei, EndBitsAlignTheCursorAndWarnOnWrongValues)
{
    for (const EndBitsCase& c : kEndBitsCases) {
        SCOPED_TRACE(::testing::Message() << "byte " << int(c.byte) << " after " << c.bits_before << " bits");
        Bytes buf{c.byte, 0xFF};
        bs_t b;
        bs_init(&b, buf.data(), buf.size());
        bs_read_u(&b, c.bits_before);
        ::testing::internal::CaptureStderr();
        read_sei_end_bits(h, &b);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
        EXPECT_EQ(bs_pos(&b), c.pos_after);
        EXPECT_TRUE(bs_byte_aligned(&b));
    }
}

// ---------------------------------------------------------------------------
// Declared sizes and ff-coded sums beyond what the unit or an int can hold.

TEST_F(Sei, PayloadSizeBeyondTheUnitKeepsTheDeclaredSizeAndOnlyTheHeldBytes)
{
    // 05: type, FF FF 5A: size 600, then only 01 02 03 80 left in the unit
    Bytes unit{0x06, 0x05, 0xFF, 0xFF, 0x5A, 0x01, 0x02, 0x03, 0x80};
    EXPECT_EQ(read(unit), -1);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->sei->payloadType, 5);
    EXPECT_EQ(h->sei->payloadSize, 600);
    EXPECT_EQ(dump_seis(),
              "======= SEI =======\n"
              "=== User data unregistered ===\n"
              " payloadType : 5 \n"
              " payloadSize : 600 \n"
              " payload : 01 02 03 80 \n");
    // Writing the short record must stay within the bytes held (ASan); its
    // result is not asserted.
    Bytes out(4096, 0);
    write_nal_unit(h, out.data(), static_cast<int>(out.size()));
}

TEST_F(Sei, HugeDeclaredPayloadSizeDoesNotAllocateIt)
{
    // type 5, then a size of 0x7FFFFFFE (kMaxFfRun times FF, then 7E) and
    // just 01 02 80 after it: the record may hold three bytes, not 2 GiB
    Bytes unit{0x06, 0x05};
    unit.insert(unit.end(), kMaxFfRun, 0xFF);
    unit.insert(unit.end(), {0x7E, 0x01, 0x02, 0x80});
    EXPECT_EQ(read(unit), -1);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->sei->payloadSize, 0x7FFFFFFE);
    EXPECT_EQ(dump_seis(),
              "======= SEI =======\n"
              "=== User data unregistered ===\n"
              " payloadType : 5 \n"
              " payloadSize : 2147483646 \n"
              " payload : 01 02 80 \n");
}

TEST_F(Sei, ReadSeiPayloadWithHugeSizeOverFourBytes)
{
    // the record as read_sei_message leaves it before the payload
    h->seis = static_cast<sei_t**>(malloc(sizeof(sei_t*)));
    h->seis[0] = sei_new();
    h->num_seis = 1;
    h->sei = h->seis[0];
    h->sei->payloadType = 5;
    h->sei->payloadSize = 0x7FFFFFFE;

    Bytes data{0x01, 0x02, 0x03, 0x04};
    bs_t b;
    bs_init(&b, data.data(), data.size());
    read_sei_payload(h, &b, 5, 0x7FFFFFFE);
    EXPECT_TRUE(bs_overrun(&b));
    EXPECT_EQ(dump_seis(),
              "======= SEI =======\n"
              "=== User data unregistered ===\n"
              " payloadType : 5 \n"
              " payloadSize : 2147483646 \n"
              " payload : 01 02 03 04 \n");
}

struct FfLimitCase {
    const char* name;
    Bytes before;  // after the header byte, before the run
    size_t run;    // number of FF bytes
    Bytes after;
    int rc;        // -1, or 0 for "the unit's size"
};

void PrintTo(const FfLimitCase& c, std::ostream* os) { *os << c.name; }

const FfLimitCase kFfLimitCases[] = {
    // type = 8421504 * 255 + 127 = 2147483647, size 0, 80: still fits
    {"TypeAtInt32MaxIsAccepted", {}, kMaxFfRun, {0x7F, 0x00, 0x80}, 0},
    // type 2147483648: one too many
    {"TypeOneBeyondInt32MaxIsRejected", {}, kMaxFfRun, {0x80, 0x00, 0x80}, -1},
    // size: one more FF than fits, whatever follows
    {"SizeRunBeyondInt32MaxIsRejected", {0x05}, kMaxFfRun + 1, {0x00, 0x80}, -1},
};

class SeiFfLimit : public Sei, public ::testing::WithParamInterface<FfLimitCase> {};

TEST_P(SeiFfLimit, SumMustFitSigned32Bits)
{
    const FfLimitCase& c = GetParam();
    Bytes unit{0x06};
    unit.insert(unit.end(), c.before.begin(), c.before.end());
    unit.insert(unit.end(), c.run, 0xFF);
    unit.insert(unit.end(), c.after.begin(), c.after.end());
    int expected = c.rc < 0 ? -1 : static_cast<int>(unit.size());
    EXPECT_EQ(read(unit), expected);
    if (expected < 0) return;
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->sei->payloadType, INT_MAX);
    EXPECT_EQ(h->sei->payloadSize, 0);
    // the largest value is written back with the same run
    EXPECT_EQ(write(static_cast<int>(unit.size()) * 2), unit);
}

INSTANTIATE_TEST_SUITE_P(Limits, SeiFfLimit, ::testing::ValuesIn(kFfLimitCases),
                         [](const ::testing::TestParamInfo<FfLimitCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A caller's list that no ff-coding or payload can represent is refused:
// write_nal_unit returns -1 rather than emitting a stream that reads back
// as something else.
TEST_F(Sei, WriterRefusesMessagesItCannotRepresent)
{
    struct Case {
        const char* name;
        int payloadType;
        int payloadSize;
        bool with_payload;
    } cases[] = {
        {"negative payloadType", -1, 1, true},
        {"negative payloadSize", 5, -3, false},
        {"payloadSize without payload bytes", 5, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sei_t* s = make_sei(c.payloadType, c.with_payload ? Bytes{0xAA} : Bytes{});
        s->payloadSize = c.payloadSize;
        set_list(h, {s});
        h->nal->nal_unit_type = 6;
        h->nal->nal_ref_idc = 0;
        uint8_t buf[64];
        EXPECT_EQ(write_nal_unit(h, buf, sizeof buf), -1);
    }
}

// A message whose declared size ran past its unit is not written back as if
// whole.
TEST_F(Sei, MessageReadShortIsNotWritten)
{
    ASSERT_EQ(read({0x06, 0x05, 0x10, 0x01, 0x02}), -1);  // 16 bytes declared, 2 held
    h->nal->nal_unit_type = 6;
    uint8_t buf[64];
    EXPECT_EQ(write_nal_unit(h, buf, sizeof buf), -1);
}

// ---------------------------------------------------------------------------
// Units of many messages, long zero tails and large payloads, built here.  A
// reader that rescans the zero tail after each message takes hours over the
// largest and is stopped by the test timeout.

// Appends `copies` copies of `bytes` to v.
void append_copies(Bytes& v, const Bytes& bytes, size_t copies)
{
    if (bytes.empty() || copies == 0) return;
    size_t from = v.size();
    size_t total = bytes.size() * copies;
    v.resize(from + total);
    memcpy(&v[from], bytes.data(), bytes.size());
    // double the copies made so far until all are there
    for (size_t done = bytes.size(); done < total;) {
        size_t n = done < total - done ? done : total - done;
        memcpy(&v[from + done], &v[from], n);
        done += n;
    }
}

// A unit: the header byte 06, `count` copies of `message`, the stop byte 80,
// then `tail_reps` copies of `tail` (bytes of the unit as they stand, so
// 00 00 03 is two escaped zero bytes of the RBSP).
Bytes repeated_unit(const Bytes& message, size_t count, const Bytes& tail = {}, size_t tail_reps = 0)
{
    Bytes unit{0x06};
    append_copies(unit, message, count);
    unit.push_back(0x80);
    append_copies(unit, tail, tail_reps);
    return unit;
}

// Every message of a case is the same, with a type and a size below 255:
// its bytes are the type, the size, then the payload.
struct ManyCase {
    const char* name;
    Bytes message;
    size_t count;
    Bytes tail;
    size_t tail_reps;
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

const ManyCase kManyCases[] = {
    {"ThreeMessages", {0x05, 0x01, 0xAA}, 3, {}, 0},
    // 7.2: the stop bit is the last 1 bit; zero bytes after it are no data
    {"ZeroByteAfterTheStopByte", {0x05, 0x00}, 2, {0x00}, 1},
    {"EscapedZerosAfterTheStopByte", {0x05, 0x01, 0xAA}, 2, {0x00, 0x00, 0x03}, 2},
    // payload zero bytes before the stop byte are data
    {"PayloadsEndingInZeroBytes", {0x05, 0x02, 0x00, 0x00}, 2, {}, 0},
    // far more messages than a real SEI unit has, still held whole
    {"TenThousandOneByteMessages", {0x05, 0x01, 0xAA}, 10000, {}, 0},
    // a million messages, then sixteen million zero bytes escaped as 00 00 03
    {"MillionMessagesBeforeSixteenMillionZeros", {0x05, 0x00}, 1000000, {0x00, 0x00, 0x03}, 8000000},
};

class SeiMany : public Sei, public ::testing::WithParamInterface<ManyCase> {};

TEST_P(SeiMany, EveryMessageIsRead)
{
    const ManyCase& c = GetParam();
    Bytes unit = repeated_unit(c.message, c.count, c.tail, c.tail_reps);
    const int type = c.message[0];
    const int size = c.message[1];
    const Bytes payload(c.message.begin() + 2, c.message.end());
    // the whole unit, less a final emulation prevention byte
    bool ends_in_epb = unit.size() >= 3 && unit[unit.size() - 3] == 0 && unit[unit.size() - 2] == 0 &&
                       unit[unit.size() - 1] == 0x03;
    EXPECT_EQ(read(unit), static_cast<int>(unit.size()) - (ends_in_epb ? 1 : 0));
    ASSERT_EQ(h->num_seis, static_cast<int>(c.count));
    size_t wrong = 0;
    for (int i = 0; i < h->num_seis; i++) {
        const sei_t* s = h->seis[i];
        if (s->payloadType != type || s->payloadSize != size || s->_payload_missing != 0 ||
            (size > 0 && Bytes(s->payload, s->payload + size) != payload))
            wrong++;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(h->sei, h->seis[h->num_seis - 1]);
    EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->sei));
    if (c.tail_reps == 0) {
        EXPECT_EQ(write(static_cast<int>(unit.size()) * 2), unit);
    }
}

INSTANTIATE_TEST_SUITE_P(Units, SeiMany, ::testing::ValuesIn(kManyCases),
                         [](const ::testing::TestParamInfo<ManyCase>& i) { return std::string(i.param.name); });

TEST_F(Sei, PayloadOfMegabytesIsHeldWhole)
{
    // type 5, size 8 MiB = 32896 * 255 + 128: 32896 bytes FF, then 80
    const int size = 8 << 20;
    Bytes unit{0x06, 0x05};
    unit.insert(unit.end(), size / 255, 0xFF);
    unit.push_back(static_cast<uint8_t>(size % 255));
    Bytes payload(static_cast<size_t>(size));
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(0x10 + i % 0xE0);
    unit.insert(unit.end(), payload.begin(), payload.end());
    unit.push_back(0x80);

    EXPECT_EQ(read(unit), static_cast<int>(unit.size()));
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->sei->payloadSize, size);
    EXPECT_TRUE(Bytes(h->sei->payload, h->sei->payload + size) == payload);
    EXPECT_TRUE(write(static_cast<int>(unit.size()) * 2) == unit);
}

// Units whose message records would take more than four times their size:
// refused whole, with one line, rather than read in part or at any cost.
struct RefusedCase {
    const char* name;
    Bytes message;
    size_t count;
    Bytes tail;
    size_t tail_reps;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefusedCases[] = {
    // 32 MB: four million empty messages, then sixteen million escaped zeros
    {"FourMillionEmptyMessagesBeforeSixteenMillionZeros", {0x05, 0x00}, 4000000, {0x00, 0x00, 0x03}, 8000000},
    // 30 MB: ten million messages of one byte
    {"TenMillionOneByteMessages", {0x05, 0x01, 0xAA}, 10000000, {}, 0},
};

class SeiRefused : public Sei, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SeiRefused, UnitFailsWithOneLineAndNoMessages)
{
    const RefusedCase& c = GetParam();
    // a list from an earlier unit, which the refused one replaces
    ASSERT_EQ(read({0x06, 0x05, 0x01, 0xAA, 0x06, 0x01, 0xBB, 0x80}), 8);
    ASSERT_EQ(h->num_seis, 2);

    Bytes unit = repeated_unit(c.message, c.count, c.tail, c.tail_reps);
    ::testing::internal::CaptureStderr();
    int rc = read(unit);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    const std::string refused = ": unit refused\n";
    ASSERT_GE(err.size(), refused.size());
    EXPECT_EQ(err.substr(err.size() - refused.size()), refused);
    EXPECT_EQ(h->num_seis, 0);
    EXPECT_EQ(h->sei, nullptr);
    EXPECT_EQ(h->nal->parsed, nullptr);
    EXPECT_EQ(h->nal->sizeof_parsed, 0);
    EXPECT_EQ(dump_seis(), "======= SEI =======\n");

    // the stream state reads on
    ASSERT_EQ(read({0x06, 0x01, 0x01, 0x99, 0x80}), 5);
    ASSERT_EQ(h->num_seis, 1);
    EXPECT_EQ(h->seis[0]->payload[0], 0x99);
}

INSTANTIATE_TEST_SUITE_P(Units, SeiRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// A read list's records belong to the stream state; a caller may still put
// records of its own into it, which are then written like the others and
// released with the list.
TEST_F(Sei, CallerRecordInAReadListIsWrittenAndReleased)
{
    ASSERT_EQ(read({0x06, 0x05, 0x01, 0xAA, 0x06, 0x01, 0xBB, 0x01, 0x01, 0xCC, 0x80}), 11);
    ASSERT_EQ(h->num_seis, 3);
    sei_free(h->seis[1]);  // a read record: left to the list
    h->seis[1] = make_sei(4, {0x12, 0x34});
    h->seis[2]->payload[0] = 0xDD;
    h->nal->nal_unit_type = 6;
    EXPECT_EQ(write(), (Bytes{0x06, 0x05, 0x01, 0xAA, 0x04, 0x02, 0x12, 0x34, 0x01, 0x01, 0xDD, 0x80}));

    // the next unit releases the caller's record with the list (LeakSanitizer)
    ASSERT_EQ(read({0x06, 0x01, 0x01, 0x99, 0x80}), 5);
    EXPECT_EQ(h->num_seis, 1);
    // and h264_free the one put into this list
    h->seis[0] = make_sei(5, {0x01});
}

}  // namespace
