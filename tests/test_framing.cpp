// Annex B framing (find_nal_unit) and emulation prevention (nal_to_rbsp,
// rbsp_to_nal; ITU-T H.264 7.4.1 and Annex B).
//
// Inputs are copied into heap blocks of exactly their size, so that
// AddressSanitizer reports any read beyond `size` and any write beyond the
// stated capacity.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct Block {
    explicit Block(const Bytes& b) : n(b.size()), mem(new uint8_t[b.size()])
    {
        for (size_t i = 0; i < n; i++) mem[i] = b[i];
    }
    Block(size_t size, uint8_t fill) : n(size), mem(new uint8_t[size])
    {
        for (size_t i = 0; i < n; i++) mem[i] = fill;
    }
    uint8_t* get() { return mem.get(); }
    Bytes bytes(size_t from, size_t to) const { return Bytes(mem.get() + from, mem.get() + to); }
    size_t n;
    std::unique_ptr<uint8_t[]> mem;
};

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------
// find_nal_unit

struct FindCase {
    const char* name;
    Bytes buf;
    int ret;
    int start;
    int end;
};

std::ostream& operator<<(std::ostream& os, const FindCase& c) { return os << c.name; }

const FindCase kFindCases[] = {
    // 3-byte start, unit 65 88, ended by the next 3-byte start code
    {"three_byte_start", {0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x01, 0x41}, 2, 3, 5},
    // the ending start code fills the last three bytes: not examined
    {"end_marker_in_last_three_bytes", {0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x01}, -1, 3, 8},
    // 4-byte start codes on both sides: the unit stops at the leading zero
    {"four_byte_start", {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68}, 2, 4, 6},
    // leading garbage FF is skipped
    {"leading_garbage", {0xFF, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x67}, 2, 4, 6},
    // a run of zeros before 01: the match is at the last 00 00 00 01
    {"long_zero_run_before_start", {0x00, 0x00, 0x00, 0x00, 0x01, 0x65, 0x80, 0x00, 0x00, 0x01, 0x41}, 2, 5, 7},
    // start code directly followed by another start code: empty unit
    {"empty_unit_before_start_code", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x41}, 0, 3, 3},
    // start code followed by 00 00 00
    {"empty_unit_before_zero_run", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}, 0, 3, 3},
    // a marker right at nal_start needs only its own three bytes in the buffer
    {"empty_unit_at_buffer_end", {0x00, 0x00, 0x01, 0x00, 0x00, 0x01}, 0, 3, 3},
    // unit 65 80 00: its trailing zero falls into the 00 00 00 01 that follows
    {"trailing_zero_lost", {0x00, 0x00, 0x01, 0x65, 0x80, 0x00, 0x00, 0x00, 0x01, 0x41}, 2, 3, 5},
    // trailing_zero_8bits between units
    {"trailing_zero_bytes", {0x00, 0x00, 0x01, 0x65, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41}, 2, 3, 5},
    // 00 00 02 and 00 00 03 do not end a unit
    {"no_end_at_02_or_03", {0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x41}, 7, 3, 10},
    {"no_start_code", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0, 0, 0},
    {"empty_buffer", {}, 0, 0, 0},
    // a start code at position size - 5 is the last one examined ...
    {"start_at_size_minus_5", {0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x01, 0x65, 0x41}, -1, 6, 8},
    // ... one that begins in the last four bytes (and not at 0) is not
    {"start_in_last_four_bytes", {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x01, 0x65}, 0, 0, 0},
    {"start_in_last_four_bytes_short", {0xAA, 0x00, 0x00, 0x01, 0x65}, 0, 0, 0},
    // position 0 is always examined, however short the buffer
    {"bare_three_byte_start", {0x00, 0x00, 0x01}, -1, 3, 3},
    {"bare_four_byte_start", {0x00, 0x00, 0x00, 0x01}, -1, 4, 4},
    {"start_and_header_only", {0x00, 0x00, 0x01, 0x65}, -1, 3, 4},
    // an end marker beginning at size - 4 still has a byte after it
    {"end_marker_at_size_minus_4", {0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x01, 0x41}, 1, 3, 4},
    // at size - 3 it does not: no end within size
    {"end_marker_at_size_minus_3", {0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x01}, -1, 3, 7},
    // the same limits deep inside a longer buffer: 00 00 01 65, 16 x AA,
    // then the next start code with and without a byte after it
    {"long_unit", cat(cat({0x00, 0x00, 0x01, 0x65}, Bytes(16, 0xAA)), {0x00, 0x00, 0x01, 0x41}), 17, 3, 20},
    {"long_unit_end_marker_at_size_minus_3", cat(cat({0x00, 0x00, 0x01, 0x65}, Bytes(16, 0xAA)), {0x00, 0x00, 0x01}),
     -1, 3, 23},
    // 20 bytes of garbage, then a start code at size - 5
    {"long_garbage_start_at_size_minus_5", cat(Bytes(20, 0xFF), {0x00, 0x00, 0x01, 0x65, 0x41}), -1, 23, 25},
    {"long_garbage_start_at_size_minus_4", cat(Bytes(20, 0xFF), {0x00, 0x00, 0x01, 0x65}), 0, 0, 0},
};

class FindNalUnit : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindNalUnit, Finds)
{
    const FindCase& c = GetParam();
    Block buf(c.buf);
    int start = -7, end = -7;
    EXPECT_EQ(find_nal_unit(buf.get(), static_cast<int>(buf.n), &start, &end), c.ret);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FindNalUnit, ::testing::ValuesIn(kFindCases),
                         [](const ::testing::TestParamInfo<FindCase>& i) { return std::string(i.param.name); });

// Scanning a byte stream unit by unit, each search starting where the
// previous unit ended, as the analyzer does.
TEST(FindNalUnit, ScansConsecutiveUnits)
{
    const Bytes stream = {
        0x00, 0x00, 0x00, 0x01, 0x67, 0xAA,        // SPS-like unit, 4-byte start code
        0x00, 0x00, 0x01, 0x68, 0xBB, 0xCC,        // 3-byte start code
        0x00,                                      // trailing_zero_8bits
        0x00, 0x00, 0x00, 0x01, 0x65, 0x00, 0x01,  // unit 65 00 01 (00 01 is not a start code)
        0x00, 0x00, 0x01, 0x09, 0xF0,              // last unit: no end follows
    };
    Block buf(stream);
    const struct {
        int ret, start, end;
    } want[] = {{2, 4, 6}, {3, 9, 12}, {3, 17, 20}, {-1, 23, 25}};
    int offset = 0;
    for (const auto& w : want) {
        int start = 0, end = 0;
        int r = find_nal_unit(buf.get() + offset, static_cast<int>(buf.n) - offset, &start, &end);
        EXPECT_EQ(r, w.ret);
        EXPECT_EQ(offset + start, w.start);
        EXPECT_EQ(offset + end, w.end);
        offset += end;
    }
}

// ---------------------------------------------------------------------------
// nal_to_rbsp

struct ToRbspCase {
    const char* name;
    Bytes nal;
    int capacity;     // -1: the unit's length
    int ret;          // payload length, or -1
    Bytes payload;
    int consumed;
};

std::ostream& operator<<(std::ostream& os, const ToRbspCase& c) { return os << c.name; }

const ToRbspCase kToRbspCases[] = {
    // 00 00 [03] 01: the emulation prevention byte is removed
    {"removes_ep_byte", {0x65, 0x00, 0x00, 0x03, 0x01, 0xFF}, -1, 4, {0x00, 0x00, 0x01, 0xFF}, 6},
    // a unit ending in 00 00 03 (cabac_zero_word): the 03 is dropped and not consumed
    {"ep_byte_last", {0x65, 0x00, 0x00, 0x03}, -1, 2, {0x00, 0x00}, 3},
    {"ep_byte_last_after_escape", {0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, -1, 4, {0x00, 0x00, 0x00, 0x00}, 6},
    // 00 00 [03] 00 00 [03] 00
    {"two_ep_bytes", {0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, -1, 5, {0x00, 0x00, 0x00, 0x00, 0x00}, 8},
    // the byte after an EP byte is copied as is, even 03
    {"ep_byte_then_03", {0x65, 0x00, 0x00, 0x03, 0x03}, -1, 3, {0x00, 0x00, 0x03}, 5},
    // the byte after an EP byte counts toward the next zero run
    {"zero_after_ep_starts_run", {0x65, 0x00, 0x00, 0x03, 0x00, 0x00}, -1, 4, {0x00, 0x00, 0x00, 0x00}, 6},
    {"zero_after_ep_then_01", {0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01}, -1, -1, {}, 0},
    {"forbidden_000000", {0x65, 0x00, 0x00, 0x00}, -1, -1, {}, 0},
    {"forbidden_000001", {0x65, 0x00, 0x00, 0x01}, -1, -1, {}, 0},
    {"forbidden_000002", {0x65, 0x00, 0x00, 0x02}, -1, -1, {}, 0},
    {"forbidden_later_in_unit", {0x65, 0xAA, 0xBB, 0x00, 0x00, 0x02, 0xCC}, -1, -1, {}, 0},
    // 00 00 03 must be followed by 00..03
    {"ep_byte_then_04", {0x65, 0x00, 0x00, 0x03, 0x04}, -1, -1, {}, 0},
    // 00 00 04 and above are ordinary payload
    {"zero_run_then_04", {0x65, 0x00, 0x00, 0x04}, -1, 3, {0x00, 0x00, 0x04}, 4},
    // one zero then 03: not an EP byte
    {"single_zero_then_03", {0x65, 0x00, 0x03}, -1, 2, {0x00, 0x03}, 3},
    // a non-zero byte resets the run
    {"run_reset_by_nonzero", {0x65, 0x00, 0x05, 0x00, 0x00, 0x05}, -1, 5, {0x00, 0x05, 0x00, 0x00, 0x05}, 6},
    // trailing zeros in a unit are payload
    {"trailing_zeros_kept", {0x65, 0xAA, 0x00, 0x00}, -1, 3, {0xAA, 0x00, 0x00}, 4},
    // the header byte is neither copied nor counted: 00 | 00 01 is allowed
    {"header_not_counted", {0x00, 0x00, 0x01}, -1, 2, {0x00, 0x01}, 3},
    {"header_only", {0x65}, -1, 0, {}, 1},
    {"empty_input", {}, 0, 0, {}, 1},
    // capacity: exactly enough, and one short
    {"capacity_exact", {0x65, 0xAA, 0xBB}, 2, 2, {0xAA, 0xBB}, 3},
    {"capacity_short", {0x65, 0xAA, 0xBB}, 1, -1, {}, 0},
    {"capacity_zero", {0x65, 0xAA}, 0, -1, {}, 0},
    // past the first eight bytes: 65, 10 x AA, 00 00 [03] 01, 9 x BB, 00 00 [03]
    {"long_unit_with_ep_bytes",
     cat(cat(cat({0x65}, Bytes(10, 0xAA)), cat({0x00, 0x00, 0x03, 0x01}, Bytes(9, 0xBB))), {0x00, 0x00, 0x03}), -1, 24,
     cat(cat(Bytes(10, 0xAA), cat({0x00, 0x00, 0x01}, Bytes(9, 0xBB))), {0x00, 0x00}), 26},
    {"long_unit_forbidden_late", cat(cat({0x65}, Bytes(17, 0xAA)), {0x00, 0x00, 0x02, 0xAA}), -1, -1, {}, 0},
    // the dropped EP byte needs no room
    {"capacity_after_ep", {0x65, 0x00, 0x00, 0x03, 0x01}, 3, 3, {0x00, 0x00, 0x01}, 5},
};

class NalToRbsp : public ::testing::TestWithParam<ToRbspCase> {};

TEST_P(NalToRbsp, Converts)
{
    const ToRbspCase& c = GetParam();
    Block nal(c.nal);
    const int cap = c.capacity < 0 ? static_cast<int>(c.nal.size()) : c.capacity;
    Block rbsp(static_cast<size_t>(cap), 0xEE);
    int nal_size = static_cast<int>(c.nal.size());
    int rbsp_size = cap;
    EXPECT_EQ(nal_to_rbsp(nal.get(), &nal_size, rbsp.get(), &rbsp_size), c.ret);
    if (c.ret < 0) {
        // on failure both sizes keep their input values
        EXPECT_EQ(nal_size, static_cast<int>(c.nal.size()));
        EXPECT_EQ(rbsp_size, cap);
        return;
    }
    EXPECT_EQ(rbsp_size, c.ret);
    EXPECT_EQ(nal_size, c.consumed);
    EXPECT_EQ(rbsp.bytes(0, static_cast<size_t>(c.ret)), c.payload);
    EXPECT_EQ(nal.bytes(0, nal.n), c.nal);  // input untouched
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NalToRbsp, ::testing::ValuesIn(kToRbspCases),
                         [](const ::testing::TestParamInfo<ToRbspCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// rbsp_to_nal

struct ToNalCase {
    const char* name;
    Bytes payload;
    int capacity;
    int ret;          // unit length including the header byte, or -1
    Bytes escaped;    // bytes from index 1
};

std::ostream& operator<<(std::ostream& os, const ToNalCase& c) { return os << c.name; }

const ToNalCase kToNalCases[] = {
    {"escapes_01", {0x00, 0x00, 0x01, 0xFF}, 16, 6, {0x00, 0x00, 0x03, 0x01, 0xFF}},
    {"escapes_00", {0x00, 0x00, 0x00}, 16, 5, {0x00, 0x00, 0x03, 0x00}},
    {"escapes_02", {0x00, 0x00, 0x02}, 16, 5, {0x00, 0x00, 0x03, 0x02}},
    // a payload 00 00 03 must be escaped too, or it would read as an EP byte
    {"escapes_03", {0x00, 0x00, 0x03}, 16, 5, {0x00, 0x00, 0x03, 0x03}},
    {"no_escape_before_04", {0x00, 0x00, 0x04}, 16, 4, {0x00, 0x00, 0x04}},
    // the run restarts after each inserted byte: 00 00 [03] 00 00 [03] 00
    {"zero_run", {0x00, 0x00, 0x00, 0x00, 0x00}, 16, 8, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
    {"run_reset_by_nonzero", {0x00, 0x05, 0x00, 0x00, 0x05, 0x00}, 16, 7, {0x00, 0x05, 0x00, 0x00, 0x05, 0x00}},
    // nothing is appended after trailing zeros
    {"trailing_zeros", {0xAA, 0x00, 0x00}, 16, 4, {0xAA, 0x00, 0x00}},
    {"empty_payload", {}, 16, 1, {}},
    {"capacity_exact", {0xAA, 0xBB}, 3, 3, {0xAA, 0xBB}},
    {"capacity_short", {0xAA, 0xBB}, 2, -1, {}},
    // no room even for the inserted 03
    {"no_room_for_ep_byte", {0x00, 0x00, 0x01}, 3, -1, {}},
    // the inserted 03 takes the last place and the 01 has no room
    {"no_room_after_ep_byte", {0x00, 0x00, 0x01}, 4, -1, {}},
    {"room_after_ep_byte", {0x00, 0x00, 0x01}, 5, 5, {0x00, 0x00, 0x03, 0x01}},
};

class RbspToNal : public ::testing::TestWithParam<ToNalCase> {};

TEST_P(RbspToNal, Converts)
{
    const ToNalCase& c = GetParam();
    Block rbsp(c.payload);
    Block nal(static_cast<size_t>(c.capacity), 0xEE);
    const int rbsp_size = static_cast<int>(c.payload.size());
    int nal_size = c.capacity;
    EXPECT_EQ(rbsp_to_nal(rbsp.get(), &rbsp_size, nal.get(), &nal_size), c.ret);
    EXPECT_EQ(nal.mem[0], 0xEE) << "index 0 belongs to the caller's header byte";
    if (c.ret < 0) {
        EXPECT_EQ(nal_size, c.capacity);
        return;
    }
    EXPECT_EQ(nal_size, c.ret);
    EXPECT_EQ(nal.bytes(1, static_cast<size_t>(c.ret)), c.escaped);
    for (size_t i = static_cast<size_t>(c.ret); i < nal.n; i++) EXPECT_EQ(nal.mem[i], 0xEE) << "index " << i;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RbspToNal, ::testing::ValuesIn(kToNalCases),
                         [](const ::testing::TestParamInfo<ToNalCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Round trip over generated payloads, heavy in zeros and in the bytes 01..03
// so that emulation prevention is exercised.  For each payload:
//  - the escaped unit holds no 00 00 00/01/02 and every 00 00 03 in it is
//    followed by 00..03 (7.4.1);
//  - nal_to_rbsp gives the payload back exactly, consuming the whole unit;
//  - framed between start codes, find_nal_unit returns the unit minus its
//    trailing zero bytes.

// 00 00 0x with x <= 2 anywhere, or 00 00 03 followed by a byte above 03.
bool has_forbidden_pattern(const Bytes& unit)
{
    for (size_t i = 1; i + 2 < unit.size(); i++) {
        if (unit[i] != 0 || unit[i + 1] != 0) continue;
        if (unit[i + 2] <= 2) return true;
        if (unit[i + 2] == 3 && i + 3 < unit.size() && unit[i + 3] > 3) return true;
    }
    return false;
}

TEST(EmulationPrevention, RoundTripOverGeneratedPayloads)
{
    std::mt19937 rng(20240611u);  // fixed seed: the same payloads on every run
    int escaped_units = 0;
    for (int iter = 0; iter < 2000; iter++) {
        const size_t len = rng() % 48;
        Bytes payload(len);
        for (uint8_t& byte : payload) {
            uint32_t r = rng() % 10;
            if (r < 5) byte = 0x00;
            else if (r < 8) byte = static_cast<uint8_t>(1 + rng() % 3);
            else byte = static_cast<uint8_t>(rng());
        }
        SCOPED_TRACE("iteration " + std::to_string(iter));

        // at most one inserted byte for every two payload bytes
        const int cap = 1 + static_cast<int>(len + len / 2);
        Block rbsp(payload);
        Block out(static_cast<size_t>(cap), 0xEE);
        const int rbsp_size = static_cast<int>(len);
        int nal_size = cap;
        const int n = rbsp_to_nal(rbsp.get(), &rbsp_size, out.get(), &nal_size);
        ASSERT_GE(n, 1);
        ASSERT_EQ(nal_size, n);
        out.mem[0] = 0x65;
        const Bytes unit = out.bytes(0, static_cast<size_t>(n));
        if (static_cast<size_t>(n) > len + 1) escaped_units++;
        ASSERT_FALSE(has_forbidden_pattern(unit));

        Block in(unit);
        Block back(static_cast<size_t>(n), 0xEE);
        int in_size = n;
        int back_size = n;
        ASSERT_EQ(nal_to_rbsp(in.get(), &in_size, back.get(), &back_size), static_cast<int>(len));
        EXPECT_EQ(in_size, n);
        EXPECT_EQ(back.bytes(0, len), payload);

        size_t trailing_zeros = 0;
        while (trailing_zeros + 1 < unit.size() && unit[unit.size() - 1 - trailing_zeros] == 0) trailing_zeros++;
        Block framed(cat(cat({0x00, 0x00, 0x00, 0x01}, unit), {0x00, 0x00, 0x01, 0x41}));
        int start = 0, end = 0;
        EXPECT_EQ(find_nal_unit(framed.get(), static_cast<int>(framed.n), &start, &end),
                  static_cast<int>(unit.size() - trailing_zeros));
        EXPECT_EQ(start, 4);
    }
    // the generator must actually produce escapes
    EXPECT_GT(escaped_units, 500);
}

}  // namespace
