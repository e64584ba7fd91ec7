// Access unit delimiter (7.3.2.4), end of sequence (7.3.2.5), end of stream
// (7.3.2.6) and filler data (7.3.2.7): through the NAL layer and directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SmallUnits : public ::testing::Test {
protected:
    void SetUp() override { h = h264_new(); ASSERT_NE(h, nullptr); }
    void TearDown() override { h264_free(h); }

    int read(Bytes unit) { return read_nal_unit(h, unit.data(), static_cast<int>(unit.size())); }

    // write_nal_unit into a buffer of `capacity` bytes pre-filled with 0xEE;
    // returns the result and leaves the buffer in `out`.
    int write(Bytes& out, int capacity = 16)
    {
        out.assign(static_cast<size_t>(capacity), 0xEE);
        return write_nal_unit(h, out.data(), capacity);
    }

    h264_stream_t* h = nullptr;
};

// ---------------------------------------------------------------------------
// Access unit delimiter: primary_pic_type u(3), then the bits 1 0000.

TEST_F(SmallUnits, DelimiterReadsEveryPrimaryPicType)
{
    for (int t = 0; t < 8; t++) {
        SCOPED_TRACE(t);
        // 09: nal_ref_idc 0, type 9; then ttt1 0000
        uint8_t rbsp = static_cast<uint8_t>(t << 5 | 0x10);
        h->aud->primary_pic_type = -5;
        EXPECT_EQ(read({0x09, rbsp}), 2);
        EXPECT_EQ(h->nal->nal_unit_type, 9);
        EXPECT_EQ(h->aud->primary_pic_type, t);
        EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->aud));
    }
}

TEST_F(SmallUnits, DelimiterFixturesEndExactlyAtTheData)
{
    // 50 = 010 1 0000: type 2; F0 = 111 1 0000: type 7
    Bytes b50{0x50}, bF0{0xF0};
    bs_t b;
    bs_init(&b, b50.data(), b50.size());
    read_access_unit_delimiter_rbsp(h, &b);
    EXPECT_EQ(h->aud->primary_pic_type, 2);
    EXPECT_EQ(b.p, b.end);
    EXPECT_FALSE(bs_overrun(&b));

    bs_init(&b, bF0.data(), bF0.size());
    read_access_unit_delimiter_rbsp(h, &b);
    EXPECT_EQ(h->aud->primary_pic_type, 7);
    EXPECT_EQ(b.p, b.end);
}

TEST_F(SmallUnits, DelimiterWithEmptyRbspIsRejected)
{
    h->aud->primary_pic_type = 5;
    EXPECT_EQ(read({0x09}), -1);
    EXPECT_EQ(h->aud->primary_pic_type, 0);  // zero bits past the end
}

TEST_F(SmallUnits, DelimiterWritesLowThreeBitsOfPrimaryPicType)
{
    struct {
        int primary_pic_type;
        uint8_t rbsp;
    } cases[] = {
        {0, 0x10}, {2, 0x50}, {5, 0xB0}, {7, 0xF0},
        {8, 0x10},   // 1000: low bits 000
        {13, 0xB0},  // 1101: low bits 101
        {-1, 0xF0},  // all ones: low bits 111
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary_pic_type);
        h->nal->nal_ref_idc = 0;
        h->nal->nal_unit_type = 9;
        h->aud->primary_pic_type = c.primary_pic_type;
        Bytes out;
        ASSERT_EQ(write(out, 8), 2);
        EXPECT_EQ(out[0], 0x09);
        EXPECT_EQ(out[1], c.rbsp);
        EXPECT_EQ(h->aud->primary_pic_type, c.primary_pic_type);  // record not changed

        // and directly, into a buffer of one byte
        Bytes one{0xEE};
        bs_t b;
        bs_init(&b, one.data(), one.size());
        write_access_unit_delimiter_rbsp(h, &b);
        EXPECT_EQ(one[0], c.rbsp);
        EXPECT_EQ(b.p, b.end);
        EXPECT_FALSE(bs_overrun(&b));
    }
}

// ---------------------------------------------------------------------------
// End of sequence and end of stream: an empty RBSP, the unit is its header.

TEST_F(SmallUnits, EndOfSequenceAndStreamAreTheHeaderByteAlone)
{
    struct {
        uint8_t header;
        int type;
    } cases[] = {{0x0A, 10}, {0x0B, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(read({c.header}), 1);
        EXPECT_EQ(h->nal->nal_unit_type, c.type);
        EXPECT_EQ(h->nal->nal_ref_idc, 0);
        EXPECT_EQ(h->nal->parsed, nullptr);
        EXPECT_EQ(h->nal->sizeof_parsed, 0);

        h->nal->nal_ref_idc = 0;
        h->nal->nal_unit_type = c.type;
        Bytes out;
        ASSERT_EQ(write(out), 1);
        EXPECT_EQ(out[0], c.header);
        EXPECT_EQ(out[1], 0xEE);  // nothing after the header
    }
}

TEST_F(SmallUnits, EndOfSequenceAndStreamReadersAndWritersTouchNoBits)
{
    Bytes buf{0xA5};
    bs_t b;
    for (auto fn : {read_end_of_seq_rbsp, read_end_of_stream_rbsp, write_end_of_seq_rbsp, write_end_of_stream_rbsp}) {
        bs_init(&b, buf.data(), buf.size());
        fn(h, &b);
        EXPECT_EQ(b.p, buf.data());
        EXPECT_EQ(b.bits_left, 8);
        EXPECT_EQ(buf[0], 0xA5);
    }
}

// ---------------------------------------------------------------------------
// Filler data: 0xFF bytes, then the trailing bits.

TEST_F(SmallUnits, FillerReaderConsumesFFBytesAndTrailingBits)
{
    struct {
        Bytes rbsp;
        int pos;
        bool overrun;
    } cases[] = {
        {{0xFF, 0xFF, 0x80}, 3, false},  // two ff_bytes, trailing bits
        {{0x80}, 1, false},              // trailing bits alone
        {{0xFF, 0xFF, 0x80, 0x55}, 3, false},  // stops after the trailing byte
        {{0xFF, 0xFF}, 2, true},         // trailing bits missing
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rbsp.size());
        bs_t b;
        bs_init(&b, c.rbsp.data(), c.rbsp.size());
        read_filler_data_rbsp(h, &b);
        EXPECT_EQ(bs_overrun(&b) != 0, c.overrun);
        if (!c.overrun) {
            EXPECT_EQ(bs_pos(&b), c.pos);
        }
    }
}

TEST_F(SmallUnits, FillerWriterOverwritesTheFFBytesAlreadyThere)
{
    struct {
        Bytes dest;
        Bytes result;
        int pos;
    } cases[] = {
        {{0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0x80}, 3},
        {{0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, 1},        // zero-filled: 80 alone
        {{0xFF, 0x7F, 0xFF}, {0xFF, 0x80, 0xFF}, 2},        // first byte that is not FF ends the run
    };
    for (auto& c : cases) {
        bs_t b;
        bs_init(&b, c.dest.data(), c.dest.size());
        write_filler_data_rbsp(h, &b);
        EXPECT_EQ(c.dest, c.result);
        EXPECT_EQ(bs_pos(&b), c.pos);
        EXPECT_FALSE(bs_overrun(&b));
    }
}

TEST_F(SmallUnits, FillerUnitIsNotParsedOrWrittenByTheNalLayer)
{
    // 0C: filler data; FF FF 80
    EXPECT_EQ(read({0x0C, 0xFF, 0xFF, 0x80}), 0);
    EXPECT_EQ(h->nal->nal_unit_type, 12);
    EXPECT_EQ(h->nal->parsed, nullptr);

    h->nal->nal_unit_type = 12;
    Bytes out;
    EXPECT_EQ(write(out), 0);
    EXPECT_EQ(out[0], 0x0C);  // the header byte is written all the same
}

}  // namespace
