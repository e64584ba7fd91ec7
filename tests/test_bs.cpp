// Bit cursor (bs.h): fixed-width fields, whole bytes and the Exp-Golomb codes
// of ITU-T H.264 clause 9.1, and the never-failing end-of-buffer behaviour.
//
// Every buffer handed to a cursor is a heap block of exactly its size, so
// AddressSanitizer reports any access past the end; the suite also runs under
// UndefinedBehaviorSanitizer, which makes merely exercising the largest codes
// a test of their arithmetic.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <nalscope/bs.h>
#include "test_util.h"

namespace {

using testutil::Bits;

// A byte buffer of exactly the requested size on the heap.
struct Buffer {
    explicit Buffer(const std::vector<uint8_t>& bytes) : n(bytes.size()), mem(new uint8_t[bytes.size()])
    {
        for (size_t i = 0; i < n; i++) mem[i] = bytes[i];
    }
    Buffer(size_t size, uint8_t fill) : n(size), mem(new uint8_t[size])
    {
        for (size_t i = 0; i < n; i++) mem[i] = fill;
    }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(mem.get(), mem.get() + n); }
    size_t n;
    std::unique_ptr<uint8_t[]> mem;
};

// Bits from a string of '0' and '1'; any other character is a separator.
Bits pattern(const std::string& s)
{
    Bits b;
    for (char c : s)
        if (c == '0' || c == '1') b.u1(c - '0');
    return b;
}

// Reads and drops n bits, in fields of at most 8.
void skip(bs_t* b, int n)
{
    for (; n > 0; n -= 8) bs_read_u(b, n < 8 ? n : 8);
}

// Position of the cursor in bits from start.
long long bit_pos(const bs_t& b) { return (b.p - b.start) * 8LL + (8 - b.bits_left); }

// The bytes of `bits` written over a buffer of `size` bytes filled with
// `fill`: bits past the written ones keep the fill.
std::vector<uint8_t> overlay(const Bits& bits, size_t size, uint8_t fill)
{
    std::vector<uint8_t> out(size, fill);
    std::vector<uint8_t> d = bits.data();
    for (size_t i = 0; i < bits.size_bits() && i / 8 < size; i++) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
        if (d[i / 8] & mask) out[i / 8] |= mask;
        else out[i / 8] &= static_cast<uint8_t>(~mask);
    }
    return out;
}

// Number of bits of the ue(v) code of v, from its definition in 9.1:
// leadingZeroBits = Floor(Log2(v + 1)), code length 2 * leadingZeroBits + 1.
int ue_code_length(uint64_t v)
{
    int lz = 0;
    for (uint64_t w = v + 1; w > 1; w >>= 1) lz++;
    return 2 * lz + 1;
}

// ---------------------------------------------------------------------------
// Reading: a table of byte fixtures, each read by a sequence of operations.

enum class Rd { U, F, U1, U8, UE, SE, SE_ANY, PEEK };

struct ReadStep {
    Rd op;
    int n;          // width for U and F
    int64_t want;   // ignored for SE_ANY
};

struct ReadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<ReadStep> steps;
    long long want_bit_pos;  // bits from start, counting reads past the end
    int want_pos;            // bs_pos
    bool eof;
    bool overrun;
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

std::vector<uint8_t> P(const std::string& s) { return pattern(s).data(); }
std::vector<uint8_t> UE(uint64_t v) { return Bits().ue(v).data(); }
// 32 zero bits, written as a string fragment
const std::string Z32 = "00000000000000000000000000000000";
const std::string Z31 = "0000000000000000000000000000000";
const std::string O31 = "1111111111111111111111111111111";

const ReadCase kReadCases[] = {
    // 1010 0101 1111 1111: two nibbles, then a whole byte at the boundary
    {"nibbles_then_byte", {0xA5, 0xFF}, {{Rd::U, 4, 10}, {Rd::U, 4, 5}, {Rd::U8, 0, 255}}, 16, 2, true, false},
    // f(n) is the same read as u(n)
    {"f_reads_as_u", {0xA5}, {{Rd::F, 3, 5}, {Rd::F, 5, 5}}, 8, 1, true, false},
    // 0101 1010 1100 0011: u8 off the byte boundary takes bits 1..8
    {"u8_unaligned", {0x5A, 0xC3}, {{Rd::U1, 0, 0}, {Rd::U8, 0, 0xB5}, {Rd::U, 7, 0x43}}, 16, 2, true, false},
    {"u32_aligned", {0xDE, 0xAD, 0xBE, 0xEF}, {{Rd::U, 32, 0xDEADBEEF}}, 32, 4, true, false},
    // 0000 | DEADBEEF | 0000: a 32-bit field four bits into the buffer
    {"u32_unaligned", {0x0D, 0xEA, 0xDB, 0xEE, 0xF0}, {{Rd::U, 4, 0}, {Rd::U, 32, 0xDEADBEEF}, {Rd::U, 4, 0}}, 40, 5, true, false},
    // u(0) reads nothing
    {"u0_reads_nothing", {0xAB}, {{Rd::U, 0, 0}, {Rd::U8, 0, 0xAB}}, 8, 1, true, false},
    // 16 bits from one byte: the second byte reads as zeros and the cursor overruns
    {"u16_past_end", {0xAB}, {{Rd::U, 16, 0xAB00}}, 16, 1, true, true},
    // u8 at a boundary but at the end takes the bit path: zeros, overrun
    {"u8_at_end", {0x11}, {{Rd::U8, 0, 0x11}, {Rd::U8, 0, 0}}, 16, 1, true, true},
    // peek does not move; at the end it gives 0
    {"peek", {0xA5}, {{Rd::PEEK, 0, 1}, {Rd::U1, 0, 1}, {Rd::PEEK, 0, 0}, {Rd::U, 7, 0x25}, {Rd::PEEK, 0, 0}}, 8, 1, true, false},
    {"peek_empty", {}, {{Rd::PEEK, 0, 0}}, 0, 0, true, false},
    // ue(v): 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3, 00101 -> 4, 00111 -> 6
    {"ue_short_codes", P("1 010 011 00100 00101 00111"),
     {{Rd::UE, 0, 0}, {Rd::UE, 0, 1}, {Rd::UE, 0, 2}, {Rd::UE, 0, 3}, {Rd::UE, 0, 4}, {Rd::UE, 0, 6}}, 22, 2, false, false},
    // se(v): 1 -> 0, 010 -> 1, 011 -> -1, 00100 -> 2, 00101 -> -2 (Table 9-3)
    {"se_short_codes", P("1 010 011 00100 00101"),
     {{Rd::SE, 0, 0}, {Rd::SE, 0, 1}, {Rd::SE, 0, -1}, {Rd::SE, 0, 2}, {Rd::SE, 0, -2}}, 17, 2, false, false},
    // 16 leading zeros: 2^16 - 1 + suffix
    {"ue_16_zero_prefix", P("0000000000000000 1 0000000000000000 0000000000000000 1 1111111111111111"),
     {{Rd::UE, 0, 65535}, {Rd::UE, 0, 131070}}, 66, 8, false, false},
    // 31 leading zeros and an all-ones suffix: 2^31 - 1 + 2^31 - 1, the largest ue(v) of 9.1
    {"ue_31_zero_prefix", P(Z31 + "1" + O31 + "1"), {{Rd::UE, 0, 0xFFFFFFFE}, {Rd::U1, 0, 1}}, 64, 8, true, false},
    // 32 leading zeros: the value is the 32-bit suffix itself; the marker 1 shows
    // exactly 65 bits were taken (no shift by 32 on the way)
    {"ue_32_zero_prefix", P(Z32 + "1" + "00010010001101000101011001111000" + "1"),
     {{Rd::UE, 0, 0x12345678}, {Rd::U1, 0, 1}}, 66, 8, false, false},
    // the prefix stops after 33 bits even when the 33rd is a zero
    {"ue_33_zero_prefix", P(Z32 + "0" + "11001010111111101011101010111110" + "1"),
     {{Rd::UE, 0, 0xCAFEBABE}, {Rd::U1, 0, 1}}, 66, 8, false, false},
    // zero-byte buffer: one bit position consumed, value 0, not overrun
    {"ue_empty_buffer", {}, {{Rd::UE, 0, 0}}, 1, 0, true, false},
    // eight zeros then the end: the zero read at the end is not counted, so
    // i = 7 and the 7 suffix bits read as zeros past the end: 2^7 - 1
    {"ue_prefix_hits_end", {0x00}, {{Rd::UE, 0, 127}}, 15, 1, true, false},
    // sixteen zeros: i = 15 and 15 suffix bits past the end carry the cursor
    // beyond it
    {"ue_prefix_hits_end_overrun", {0x00, 0x00}, {{Rd::UE, 0, 32767}}, 31, 2, true, true},
    // Largest se(v) codes: the code number k is taken as signed 32 bits.
    // Values of k below 2^31 - 1 map as Table 9-3 does.
    {"se_large_positive", UE(0x7FFFFFFD), {{Rd::SE, 0, (1 << 30) - 1}}, 61, 7, false, false},
    {"se_large_negative", UE(0x7FFFFFFE), {{Rd::SE, 0, -((1 << 30) - 1)}}, 61, 7, false, false},
    // k + 1 leaves the 32-bit range for these; the suite checks only that no
    // undefined behaviour occurs and the 63- or 65-bit code is consumed whole
    {"se_k_2p31_minus1", UE(0x7FFFFFFF), {{Rd::SE_ANY, 0, 0}}, 63, 7, false, false},
    {"se_k_2p31", UE(0x80000000), {{Rd::SE_ANY, 0, 0}}, 63, 7, false, false},
    {"se_k_2p32_minus2", UE(0xFFFFFFFE), {{Rd::SE_ANY, 0, 0}}, 63, 7, false, false},
    {"se_k_2p32_minus1", UE(0xFFFFFFFF), {{Rd::SE_ANY, 0, 0}}, 65, 8, false, false},
};

class BsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BsRead, ReadsFixture)
{
    const ReadCase& c = GetParam();
    Buffer buf(c.bytes);
    bs_t b;
    bs_init(&b, buf.mem.get(), buf.n);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const ReadStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
        case Rd::U: EXPECT_EQ(bs_read_u(&b, s.n), static_cast<uint32_t>(s.want)); break;
        case Rd::F: EXPECT_EQ(bs_read_f(&b, s.n), static_cast<uint32_t>(s.want)); break;
        case Rd::U1: EXPECT_EQ(bs_read_u1(&b), static_cast<uint32_t>(s.want)); break;
        case Rd::U8: EXPECT_EQ(bs_read_u8(&b), static_cast<uint32_t>(s.want)); break;
        case Rd::UE: EXPECT_EQ(bs_read_ue(&b), static_cast<uint32_t>(s.want)); break;
        case Rd::SE: EXPECT_EQ(bs_read_se(&b), static_cast<int32_t>(s.want)); break;
        case Rd::SE_ANY: (void)bs_read_se(&b); break;
        case Rd::PEEK: {
            bs_t before = b;
            EXPECT_EQ(bs_peek_u1(&b), static_cast<uint32_t>(s.want));
            EXPECT_EQ(b.p, before.p);
            EXPECT_EQ(b.bits_left, before.bits_left);
            break;
        }
        }
    }
    EXPECT_EQ(bit_pos(b), c.want_bit_pos);
    EXPECT_EQ(bs_pos(&b), c.want_pos);
    EXPECT_EQ(bs_eof(&b), c.eof ? 1 : 0);
    EXPECT_EQ(bs_overrun(&b), c.overrun ? 1 : 0);
    EXPECT_EQ(b.start, buf.mem.get());
    EXPECT_EQ(b.end, buf.mem.get() + buf.n);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BsRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// A one-byte buffer read to its end and beyond: eof at the end, overrun only
// once a whole byte past it has been read.
TEST(BsRead, OneByteBufferEndStates)
{
    Buffer buf({0xFF});
    bs_t b;
    bs_init(&b, buf.mem.get(), 1);
    EXPECT_EQ(bs_eof(&b), 0);
    EXPECT_EQ(bs_read_u(&b, 8), 0xFFu);
    EXPECT_EQ(bs_eof(&b), 1);
    EXPECT_EQ(bs_overrun(&b), 0);
    EXPECT_EQ(bs_pos(&b), 1);
    for (int i = 0; i < 7; i++) EXPECT_EQ(bs_read_u1(&b), 0u) << "bit " << i << " past the end";
    EXPECT_EQ(bs_overrun(&b), 0);
    EXPECT_EQ(b.p, b.end);
    EXPECT_EQ(bs_read_u1(&b), 0u);
    EXPECT_EQ(bs_overrun(&b), 1);
    EXPECT_EQ(bs_eof(&b), 1);
    EXPECT_EQ(bs_pos(&b), 1);  // clipped to the buffer size
    EXPECT_EQ(bs_read_u(&b, 32), 0u);
    EXPECT_EQ(bs_pos(&b), 1);
}

TEST(BsCursor, InitNewAndAlignment)
{
    uint8_t data[3] = {0x80, 0x00, 0x01};
    bs_t b;
    EXPECT_EQ(bs_init(&b, data, 3), &b);
    EXPECT_EQ(b.start, data);
    EXPECT_EQ(b.p, data);
    EXPECT_EQ(b.end, data + 3);
    EXPECT_EQ(b.bits_left, 8);
    EXPECT_EQ(bs_byte_aligned(&b), 1u);
    bs_read_u1(&b);
    EXPECT_EQ(bs_byte_aligned(&b), 0u);
    bs_read_u(&b, 11);
    EXPECT_EQ(bs_byte_aligned(&b), 0u);
    EXPECT_EQ(bs_pos(&b), 1);  // a partly used byte is not counted
    bs_read_u(&b, 4);
    EXPECT_EQ(bs_byte_aligned(&b), 1u);
    EXPECT_EQ(bs_pos(&b), 2);

    bs_t* h = bs_new(data, 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->start, data);
    EXPECT_EQ(h->p, data);
    EXPECT_EQ(h->end, data + 3);
    EXPECT_EQ(h->bits_left, 8);
    EXPECT_EQ(bs_read_u(h, 24), 0x800001u);
    bs_free(h);  // leaves the buffer alone
    EXPECT_EQ(data[2], 0x01);
}

// A clone counts its positions from the clone point and leaves the source.
TEST(BsCursor, CloneCountsFromClonePoint)
{
    uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    bs_t src;
    bs_init(&src, data, 4);
    bs_read_u8(&src);
    bs_read_u(&src, 3);  // 001 of 0x22
    bs_t c;
    EXPECT_EQ(bs_clone(&c, &src), &c);
    EXPECT_EQ(c.start, data + 1);
    EXPECT_EQ(c.p, data + 1);
    EXPECT_EQ(c.end, data + 4);
    EXPECT_EQ(c.bits_left, 5);
    EXPECT_EQ(bs_pos(&c), 0);
    // 0 0010 | 001 = 0x11
    EXPECT_EQ(bs_read_u(&c, 8), 0x11u);
    EXPECT_EQ(bs_pos(&c), 1);
    EXPECT_EQ(src.p, data + 1);
    EXPECT_EQ(src.bits_left, 5);
    EXPECT_EQ(bs_pos(&src), 1);
}

// next_bits() reads from a clone: value as bs_read_u, cursor unchanged.
TEST(BsCursor, NextBitsDoesNotMove)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int skip;   // bits read before peeking
        int nbits;
        uint32_t want;
    } cases[] = {
        {{0xFF}, 0, 8, 255},
        {{0x0F, 0xF0}, 4, 8, 0xFF},                    // 0000 [1111 1111] 0000
        {{0xDE, 0xAD, 0xBE, 0xEF}, 0, 32, 0xDEADBEEF}, // a full 32-bit look-ahead
        {{0xAB}, 0, 16, 0xAB00},                       // past the end: zeros
        {{0xAB}, 8, 8, 0},                             // at the end
        {{0xAB}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Buffer buf(c.bytes);
        bs_t b;
        bs_init(&b, buf.mem.get(), buf.n);
        bs_read_u(&b, c.skip);
        bs_t before = b;
        EXPECT_EQ(bs_next_bits(&b, c.nbits), c.want) << "skip " << c.skip << " nbits " << c.nbits;
        EXPECT_EQ(b.start, before.start);
        EXPECT_EQ(b.p, before.p);
        EXPECT_EQ(b.end, before.end);
        EXPECT_EQ(b.bits_left, before.bits_left);
        EXPECT_EQ(bs_overrun(&b), 0);
    }
}

// ---------------------------------------------------------------------------
// Writing: every case runs over a zero-filled and an FF-filled buffer, so a
// write that only ORs bits in (or only clears them) shows up.

enum class Wr { U, F, U1, U8, UE, SE };

struct WriteStep {
    Wr op;
    int n;
    int64_t v;
};

struct WriteCase {
    const char* name;
    std::vector<WriteStep> steps;
    Bits want;
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }

const WriteCase kWriteCases[] = {
    {"ue_0_to_3", {{Wr::UE, 0, 0}, {Wr::UE, 0, 1}, {Wr::UE, 0, 2}, {Wr::UE, 0, 3}}, pattern("1 010 011 00100")},
    {"ue_254", {{Wr::UE, 0, 254}}, pattern("0000000 11111111")},
    {"ue_255", {{Wr::UE, 0, 255}}, pattern("00000000 100000000")},
    // 33 bits: the leading zero beyond bit 31 comes from the u(n) rule
    {"ue_65535", {{Wr::UE, 0, 65535}}, pattern("0000000000000000 1 0000000000000000")},
    {"ue_65536", {{Wr::UE, 0, 65536}}, pattern("0000000000000000 1 000000000000000 1")},
    {"ue_2p24_minus1", {{Wr::UE, 0, 0xFFFFFF}}, Bits().ue(0xFFFFFF)},
    {"ue_2p31_minus1", {{Wr::UE, 0, 0x7FFFFFFF}}, Bits().ue(0x7FFFFFFF)},
    // 63 bits: 31 zeros, then 32 ones
    {"ue_2p32_minus2", {{Wr::UE, 0, 0xFFFFFFFE}}, pattern(Z31 + "1" + O31)},
    {"se_small", {{Wr::SE, 0, 0}, {Wr::SE, 0, 1}, {Wr::SE, 0, -1}, {Wr::SE, 0, 2}, {Wr::SE, 0, -2}},
     pattern("1 010 011 00100 00101")},
    // Beyond +-2^30 the code number 2v - 1 or -2v no longer fits signed 32 bits,
    // but it does fit the unsigned ue(v) range and must be written exactly.
    {"se_2p30_minus1", {{Wr::SE, 0, (1 << 30) - 1}}, Bits().ue(0x7FFFFFFD)},
    {"se_2p30", {{Wr::SE, 0, 1 << 30}}, Bits().ue(0x7FFFFFFF)},
    {"se_int32_max", {{Wr::SE, 0, INT32_MAX}}, Bits().ue(0xFFFFFFFD)},
    {"se_minus_2p30", {{Wr::SE, 0, -(1 << 30)}}, Bits().ue(0x80000000)},
    {"se_minus_int32_max", {{Wr::SE, 0, -INT32_MAX}}, Bits().ue(0xFFFFFFFE)},
    {"u_nibbles", {{Wr::U, 4, 0xA}, {Wr::U, 4, 0x5}}, pattern("1010 0101")},
    {"u_higher_bits_of_v_ignored", {{Wr::U, 3, 0xFD}}, pattern("101")},
    {"f_writes_as_u", {{Wr::F, 5, 0x13}}, pattern("10011")},
    {"u32", {{Wr::U, 32, 0x80000001}}, pattern("10000000 00000000 00000000 00000001")},
    {"u32_unaligned", {{Wr::U1, 0, 1}, {Wr::U, 32, 0xDEADBEEF}}, Bits().u1(1).u(32, 0xDEADBEEF)},
    // positions 32 and above are written as 0
    {"u40", {{Wr::U, 40, 0xFFFFFFFF}}, pattern("00000000 11111111 11111111 11111111 11111111")},
    {"u0_writes_nothing", {{Wr::U, 0, 0xFF}, {Wr::U1, 0, 1}}, pattern("1")},
    // the lowest bit of v
    {"u1_lowest_bit", {{Wr::U1, 0, 2}, {Wr::U1, 0, 3}, {Wr::U1, 0, 0}, {Wr::U1, 0, 1}}, pattern("0 1 0 1")},
    {"u8_aligned_low_8_bits", {{Wr::U8, 0, 0x13C}, {Wr::U8, 0, 0x00}}, pattern("00111100 00000000")},
    {"u8_unaligned", {{Wr::U1, 0, 1}, {Wr::U8, 0, 0x3C}, {Wr::U, 7, 0}}, pattern("1 00111100 0000000")},
};

class BsWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BsWrite, WritesBitsOverAnyFill)
{
    const WriteCase& c = GetParam();
    const size_t size = 16;
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        SCOPED_TRACE("fill " + std::to_string(fill));
        Buffer buf(size, fill);
        bs_t b;
        bs_init(&b, buf.mem.get(), size);
        for (const WriteStep& s : c.steps) {
            switch (s.op) {
            case Wr::U: bs_write_u(&b, s.n, static_cast<uint32_t>(s.v)); break;
            case Wr::F: bs_write_f(&b, s.n, static_cast<uint32_t>(s.v)); break;
            case Wr::U1: bs_write_u1(&b, static_cast<uint32_t>(s.v)); break;
            case Wr::U8: bs_write_u8(&b, static_cast<uint32_t>(s.v)); break;
            case Wr::UE: bs_write_ue(&b, static_cast<uint32_t>(s.v)); break;
            case Wr::SE: bs_write_se(&b, static_cast<int32_t>(s.v)); break;
            }
        }
        EXPECT_EQ(bit_pos(b), static_cast<long long>(c.want.size_bits()));
        EXPECT_EQ(buf.bytes(), overlay(c.want, size, fill));
        EXPECT_EQ(bs_overrun(&b), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BsWrite, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// Codes outside the ue(v)/se(v) ranges of 9.1: the written form is the
// implementation's, but computing it must be free of undefined behaviour
// (UBSan aborts the test otherwise) and stay inside the buffer.
TEST(BsWrite, CodesBeyondRangeAreDefined)
{
    Buffer buf(32, 0);
    bs_t b;
    bs_init(&b, buf.mem.get(), buf.n);
    bs_write_ue(&b, 0xFFFFFFFFu);
    long long after_ue = bit_pos(b);
    EXPECT_GT(after_ue, 0);
    bs_write_se(&b, INT32_MIN);
    EXPECT_GT(bit_pos(b), after_ue);
    EXPECT_EQ(bs_overrun(&b), 0);

    // A field read from a 32-zero prefix holds 2^32 - 1 (the suffix itself,
    // as the reader takes it); written back, it must read back the same, or
    // a record read from such a unit would write a unit that reads as
    // something else.
    bs_t r;
    bs_init(&r, buf.mem.get(), buf.n);
    EXPECT_EQ(bs_read_ue(&r), 0xFFFFFFFFu);
    EXPECT_EQ(bit_pos(r), after_ue);
}

// Writes past the end are dropped (the exact-size heap buffer makes ASan
// catch a stray store), while the cursor advances and overruns.
TEST(BsWrite, PastTheEndIsDropped)
{
    {
        Buffer buf(2, 0xEE);
        bs_t b;
        bs_init(&b, buf.mem.get(), 2);
        bs_write_u8(&b, 0x11);
        bs_write_u8(&b, 0x22);
        EXPECT_EQ(bs_eof(&b), 1);
        EXPECT_EQ(bs_overrun(&b), 0);
        bs_write_u8(&b, 0x33);
        EXPECT_EQ(bs_overrun(&b), 1);
        EXPECT_EQ(bs_pos(&b), 2);
        EXPECT_EQ(buf.bytes(), (std::vector<uint8_t>{0x11, 0x22}));
    }
    {
        Buffer buf(1, 0x00);
        bs_t b;
        bs_init(&b, buf.mem.get(), 1);
        bs_write_u(&b, 8, 0xA5);
        bs_write_u(&b, 7, 0x7F);  // seven bits past the end: not yet an overrun
        EXPECT_EQ(bs_overrun(&b), 0);
        bs_write_u1(&b, 1);
        EXPECT_EQ(bs_overrun(&b), 1);
        bs_write_ue(&b, 65536);
        EXPECT_EQ(buf.bytes(), (std::vector<uint8_t>{0xA5}));
        EXPECT_EQ(bs_pos(&b), 1);
    }
}

// Round trip through the writer and the reader at the boundaries of the
// code lengths and of the len_table byte steps; the written bits are also
// compared with an independent encoder.
TEST(BsRoundTrip, UnsignedExpGolomb)
{
    const uint32_t values[] = {0,          1,          2,          3,          6,          7,          126,
                               127,        254,        255,        256,        257,        65534,      65535,
                               65536,      0xFFFFFE,   0xFFFFFF,   0x1000000,  0x1000001,  0x7FFFFFFE,
                               0x7FFFFFFF, 0x80000000, 0xFFFFFFFD, 0xFFFFFFFE};
    for (uint32_t v : values) {
        SCOPED_TRACE("ue " + std::to_string(v));
        Buffer buf(16, 0xFF);
        bs_t w;
        bs_init(&w, buf.mem.get(), buf.n);
        bs_write_ue(&w, v);
        ASSERT_EQ(bit_pos(w), ue_code_length(v));
        EXPECT_EQ(buf.bytes(), overlay(Bits().ue(v), 16, 0xFF));
        bs_write_u1(&w, 1);  // marker after the code
        bs_t r;
        bs_init(&r, buf.mem.get(), buf.n);
        EXPECT_EQ(bs_read_ue(&r), v);
        EXPECT_EQ(bit_pos(r), ue_code_length(v));
        EXPECT_EQ(bs_read_u1(&r), 1u);
    }
}

TEST(BsRoundTrip, SignedExpGolomb)
{
    const int32_t values[] = {0,     1,      -1,     2,        -2,        63,           -64,          127,
                              -128,  32767,  -32767, 32768,    -32768,    1 << 24,      -(1 << 24),
                              (1 << 30) - 1, -((1 << 30) - 1)};
    for (int32_t v : values) {
        SCOPED_TRACE("se " + std::to_string(v));
        Buffer buf(16, 0x00);
        bs_t w;
        bs_init(&w, buf.mem.get(), buf.n);
        bs_write_se(&w, v);
        EXPECT_EQ(buf.bytes(), overlay(Bits().se(v), 16, 0x00));
        bs_t r;
        bs_init(&r, buf.mem.get(), buf.n);
        EXPECT_EQ(bs_read_se(&r), v);
        EXPECT_EQ(bit_pos(r), bit_pos(w));
    }
}

// ---------------------------------------------------------------------------
// Whole-byte copies: min(len, bytes left) copied, p advanced by the full len.

TEST(BsBytes, ReadBytes)
{
    struct Case {
        const char* name;
        int skip_bits;  // read before the copy
        int len;
        int want_ret;
        std::vector<uint8_t> want_dst;  // first bytes of the destination
        long long want_p_minus_end;
    } cases[] = {
        // 5 bytes, 2 consumed: 3 left of the 10 asked for
        {"short_copy", 16, 10, 3, {0x33, 0x44, 0x55, 0xEE}, 7},
        {"exact_fit", 16, 3, 3, {0x33, 0x44, 0x55, 0xEE}, 0},
        {"zero_len", 16, 0, 0, {0xEE}, -3},
        {"negative_len", 16, -4, 0, {0xEE}, -3},
        // a partly used byte is read from its first bit
        {"ignores_bits_left", 4, 2, 2, {0x11, 0x22, 0xEE}, -3},
        // already past the end: nothing copied, still advances
        {"after_overrun", 48, 2, 0, {0xEE}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf({0x11, 0x22, 0x33, 0x44, 0x55});
        bs_t b;
        bs_init(&b, buf.mem.get(), buf.n);
        skip(&b, c.skip_bits);
        std::vector<uint8_t> dst(16, 0xEE);
        EXPECT_EQ(bs_read_bytes(&b, dst.data(), c.len), c.want_ret);
        EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + c.want_dst.size()), c.want_dst);
        EXPECT_EQ(b.p - b.end, c.want_p_minus_end);
        EXPECT_EQ(bs_overrun(&b), c.want_p_minus_end > 0 ? 1 : 0);
        EXPECT_EQ(buf.bytes(), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55}));
    }
}

TEST(BsBytes, WriteBytes)
{
    const std::vector<uint8_t> src = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    struct Case {
        const char* name;
        int len;
        int want_ret;
        std::vector<uint8_t> want_buf;
        long long want_p_minus_end;
    } cases[] = {
        // 4-byte buffer, one byte written first: 3 of 5 fit
        {"short_copy", 5, 3, {0x11, 0xAA, 0xBB, 0xCC}, 2},
        {"exact_fit", 3, 3, {0x11, 0xAA, 0xBB, 0xCC}, 0},
        {"partial", 2, 2, {0x11, 0xAA, 0xBB, 0xFF}, -1},
        {"zero_len", 0, 0, {0x11, 0xFF, 0xFF, 0xFF}, -3},
        {"negative_len", -1, 0, {0x11, 0xFF, 0xFF, 0xFF}, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buf(4, 0xFF);
        bs_t b;
        bs_init(&b, buf.mem.get(), buf.n);
        bs_write_u8(&b, 0x11);
        EXPECT_EQ(bs_write_bytes(&b, src.data(), c.len), c.want_ret);
        EXPECT_EQ(buf.bytes(), c.want_buf);
        EXPECT_EQ(b.p - b.end, c.want_p_minus_end);
        EXPECT_EQ(bs_overrun(&b), c.want_p_minus_end > 0 ? 1 : 0);
    }
}

}  // namespace
