// The analyzer's JSON Lines output (--json) and the located diagnostics of
// the library.
//
// - The diagnostics callback and the element observer of the stream state,
//   called directly: each kind of diagnostic with its element, value, limit
//   and bit position, on units built bit by bit from the syntax tables of
//   ITU-T H.264; what is printed when no callback is set.
// - --json on small streams built the same way: the status and the
//   diagnostics of each line, and what the elements hold.
// - --json on real streams (the conformance streams and streams x264 makes
//   here): every line parses, the places are those of the text dump, the
//   header fields are those of the bytes, SEI messages are those of an
//   independent reading, and every element of every SPS, PPS and slice
//   header is what FFmpeg's trace_headers shows, under the same name and at
//   the same bit position.
// - --json on hostile input (seeded mutations of real units, units of every
//   type, random bytes): every line is valid JSON, statuses agree with the
//   diagnostics, and every diagnostic is located.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nalscope/bs.h>
#include <nalscope/h264_sei.h>
#include <nalscope/h264_stream.h>

#include "support/json.h"
#include "support/param_sets.h"
#include "support/streams.h"
#include "test_util.h"

namespace {

using testjson::Value;
using testutil::Bits;
using testutil::Bytes;
using testutil::TempDir;
using testutil::have_ffmpeg_x264;
using testutil::read_text;
using testutil::write_file;

// ---------------------------------------------------------------------------
// The test's JSON reader

TEST(JsonReader, AcceptsValidTextAndRefusesTheRest)
{
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,false,null],"c":{"d":-12}})", true},
        {R"( [ 0 , -0 , 1.5e3 , "x" ] )", true},
        {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", true},
        {"\"\xc3\xa9\"", true},         // é in UTF-8
        {R"({"a":1,})", false},         // trailing comma
        {R"([1,])", false},
        {R"([01])", false},             // leading zero
        {R"({"a":1}{"b":2})", false},   // two values
        {R"({"a":1,"a":2})", false},    // one name twice
        {R"({a:1})", false},
        {"\"\x01\"", false},            // raw control character
        {"\"\xff\"", false},            // not UTF-8
        {"\"\xc0\x80\"", false},        // overlong
        {R"("\x")", false},
        {R"("\ud800")", false},         // lone surrogate
        {R"("abc)", false},
        {R"([1 2])", false},
        {"", false},
        {"tru", false},
        {"-", false},
        {"1.", false},
    };
    for (const Case& c : cases) {
        Value v;
        std::string err;
        EXPECT_EQ(testjson::parse(c.text, &v, &err), c.valid) << c.text << ": " << err;
    }
    Value v;
    ASSERT_TRUE(testjson::parse(R"({"n":-9223372036854775808,"s":"a\u00e9","l":[{"x":2}]})", &v));
    EXPECT_TRUE(v["n"].is_int());
    EXPECT_EQ(v["n"].integer, INT64_MIN);
    EXPECT_EQ(v["s"].string, "a\xc3\xa9");
    EXPECT_EQ(v["l"][0]["x"].integer, 2);
    EXPECT_TRUE(v["missing"].is_null());
}

// ---------------------------------------------------------------------------
// Diagnostics and elements seen through the library

struct Diag {
    int kind;
    std::string element;  // empty when none
    bool has_value;
    long long value;
    long long limit;
    long long bit;
    bool has_text;
};

std::ostream& operator<<(std::ostream& os, const Diag& d)
{
    return os << "{kind " << d.kind << ", element \"" << d.element << "\", value " << (d.has_value ? "" : "(none) ")
              << d.value << ", limit " << d.limit << ", bit " << d.bit << "}";
}

struct Seen {
    std::string name;
    int i, j;
    long long value;
    long long bit;
};

// A stream state whose diagnostics and elements are collected.
class Observed {
public:
    Observed()
    {
        s_->diagnostic = on_diagnostic;
        s_->diagnostic_ctx = this;
        obs_ = {this, on_element, nullptr, nullptr, nullptr, nullptr, nullptr};
        s_->observer = &obs_;
    }
    // read_nal_unit on a copy of exactly the unit's size; what it saw
    // replaces what the previous unit's read saw.
    int read(const Bytes& unit)
    {
        diags.clear();
        seen.clear();
        return testutil::read_unit(s_.get(), unit);
    }
    h264_stream_t* get() { return s_.get(); }

    std::vector<Diag> diags;
    std::vector<Seen> seen;

private:
    static void on_diagnostic(void* ctx, const h264_diagnostic_t* d)
    {
        static_cast<Observed*>(ctx)->diags.push_back({d->kind, d->element ? d->element : "", d->has_value != 0,
                                                      d->value, d->limit, d->bit_position, d->text != nullptr});
    }
    static void on_element(void* ctx, const char* name, int i, int j, long long value, long long bit)
    {
        static_cast<Observed*>(ctx)->seen.push_back({name, i, j, value, bit});
    }
    testutil::Stream s_;
    h264_observer_t obs_;
};

// The unit bit position of the next bit a builder writes: the NAL header
// byte comes first.
long long at(const Bits& b) { return 8 + static_cast<long long>(b.size_bits()); }

// A baseline SPS (7.3.2.1.1) with frame_num of 4 bits and
// pic_order_cnt_type 2, up to and with its trailing bits.
Bits baseline_sps_bits(uint64_t id)
{
    Bits b;
    b.u(8, 66).u(8, 0).u(8, 30).ue(id);
    b.ue(0).ue(2).ue(1).u1(0).ue(1).ue(1).u1(1).u1(1).u1(0).u1(0);
    return b;
}
Bytes baseline_sps(uint64_t id) { return testutil::escape(0x67, baseline_sps_bits(id).trailing().data()); }

// A CAVLC PPS (7.3.2.2) without weighted prediction or the tail.
Bytes cavlc_pps(uint64_t id, uint64_t sps_id)
{
    Bits b;
    b.ue(id).ue(sps_id).u1(0).u1(0).ue(0).ue(0).ue(0).u1(0).u(2, 0).se(0).se(0).se(0).u1(0).u1(0).u1(0);
    return testutil::escape(0x68, b.trailing().data());
}

// An IDR I slice header (7.3.3) against baseline_sps and cavlc_pps, with a
// stop bit for its data.
Bits idr_slice_bits(uint64_t pps_id, long long* pps_id_at = nullptr)
{
    Bits b;
    b.ue(0).ue(7);
    if (pps_id_at) *pps_id_at = at(b);
    b.ue(pps_id).u(4, 0).ue(0);  // pic_parameter_set_id, frame_num, idr_pic_id
    b.u1(0).u1(0);               // dec_ref_pic_marking
    b.se(0);                     // slice_qp_delta
    return b;
}

// What one unit of a fixture should give.
struct Expected {
    int kind;
    const char* element;
    std::optional<long long> value;
    std::optional<long long> limit;
    long long bit;
};

struct Fixture {
    std::string name;
    std::vector<Bytes> before;  // read first, each without diagnostics
    Bytes unit;
    int result;                 // the sign of read_nal_unit's result
    std::vector<Expected> diags;
    // The last element the observer sees (record name) and its value.
    std::string last;
    long long last_value;
};

int sign(int v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// Every kind of diagnostic, where the library notices it.
std::vector<Fixture> fixtures()
{
    std::vector<Fixture> f;
    const Bytes sps0 = baseline_sps(0);
    const Bytes pps0 = cavlc_pps(0, 0);
    {
        // 7.4.2.1.1: seq_parameter_set_id lies in 0..31.
        Bits b;
        b.u(8, 66).u(8, 0).u(8, 30);
        long long id_at = at(b);
        b.ue(32).ue(0).ue(2).ue(1).u1(0).ue(1).ue(1).u1(1).u1(1).u1(0).u1(0).trailing();
        f.push_back({"RefusedId", {}, testutil::escape(0x67, b.data()), -1,
                     {{H264_DIAG_REFUSED, "seq_parameter_set_id", 32, 31, id_at}}, "seq_parameter_set_id", 32});
    }
    {
        // 7.4.2.1.1: log2_max_frame_num_minus4 lies in 0..12; nothing read
        // after the refusal is in the unit.
        Bits b;
        b.u(8, 66).u(8, 0).u(8, 30).ue(0);
        long long log2_at = at(b);
        b.ue(13).ue(2).ue(1).u1(0).ue(1).ue(1).u1(1).u1(1).u1(0).u1(0).trailing();
        f.push_back({"RefusedLog2MaxFrameNum", {}, testutil::escape(0x67, b.data()), -1,
                     {{H264_DIAG_REFUSED, "log2_max_frame_num_minus4", 13, 12, log2_at}}, "log2_max_frame_num_minus4",
                     13});
    }
    {
        // A pic_order_cnt_type 1 cycle longer than the 256 offsets a record
        // holds.
        Bits b;
        b.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(1).u1(0).se(0).se(0);
        long long n_at = at(b);
        b.ue(257);
        for (int i = 0; i < 257; i++) b.se(1);
        b.ue(1).u1(0).ue(1).ue(1).u1(1).u1(1).u1(0).u1(0).trailing();
        f.push_back({"RefusedPocCycle", {}, testutil::escape(0x67, b.data()), -1,
                     {{H264_DIAG_REFUSED, "num_ref_frames_in_pic_order_cnt_cycle", 257, 256, n_at}},
                     "num_ref_frames_in_pic_order_cnt_cycle", 257});
    }
    {
        // E.2.2: cpb_cnt_minus1 lies in 0..31.
        Bits b;
        b.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(2).ue(1).u1(0).ue(1).ue(1).u1(1).u1(1).u1(0);
        b.u1(1);                                // vui_parameters_present_flag
        b.u1(0).u1(0).u1(0).u1(0).u1(0).u1(1);  // up to nal_hrd_parameters_present_flag
        long long cpb_at = at(b);
        b.ue(32).u(4, 0).u(4, 0).trailing();
        f.push_back({"RefusedCpbCount", {}, testutil::escape(0x67, b.data()), -1,
                     {{H264_DIAG_REFUSED, "cpb_cnt_minus1", 32, 31, cpb_at}}, "cpb_cnt_minus1", 32});
    }
    {
        // 7.4.2.2: at most 8 slice groups.
        Bits b;
        b.ue(0).ue(0).u1(0).u1(0);
        long long n_at = at(b);
        b.ue(8).ue(0).trailing();
        f.push_back({"RefusedSliceGroups", {sps0}, testutil::escape(0x68, b.data()), -1,
                     {{H264_DIAG_REFUSED, "num_slice_groups_minus1", 8, 7, n_at}}, "num_slice_groups_minus1", 8});
    }
    {
        // More reordering commands than a list holds (66, end marker
        // included): the 67th is refused where it would start.
        Bits b;
        b.ue(0).ue(5).ue(0).u(4, 1);  // first_mb_in_slice, P, pps 0, frame_num 1
        b.u1(0);                      // num_ref_idx_active_override_flag
        b.u1(1);                      // ref_pic_list_reordering_flag_l0
        for (int i = 0; i < 66; i++) b.ue(0).ue(0);
        long long cmd_at = at(b);
        b.ue(3).u1(0).se(0).trailing();
        f.push_back({"RefusedCommandCount", {sps0, pps0}, testutil::escape(0x41, b.data()), -1,
                     {{H264_DIAG_REFUSED, "reordering_of_pic_nums_idc", 66, 65, cmd_at}}, "abs_diff_pic_num_minus1",
                     0});
    }
    {
        // The data ends inside a reordering command: its ue(v) code has six
        // leading zeros, then the rbsp_stop_one_bit as its marker bit, and
        // its six info bits run past the alignment zeros.
        Bits b;
        b.ue(0).ue(5).ue(0).u(4, 1);  // first_mb_in_slice, P, pps 0, frame_num 1
        b.u1(0);                      // num_ref_idx_active_override_flag
        b.u1(1);                      // ref_pic_list_reordering_flag_l0
        long long cmd_at = at(b);
        b.u(6, 0).trailing();
        f.push_back({"TruncatedReorderingCommand", {sps0, pps0}, testutil::escape(0x41, b.data()), -1,
                     {{H264_DIAG_TRUNCATED, "reordering_of_pic_nums_idc", {}, {}, cmd_at}},
                     "ref_pic_list_reordering_flag_l0", 1});
    }
    // Byte patterns that may not occur inside a unit (7.4.1), at the first
    // byte of the pattern, counted over the unit as it stands.
    f.push_back({"MalformedZeroZeroTwo", {}, {0x67, 0x42, 0x00, 0x00, 0x02, 0x80}, -1,
                 {{H264_DIAG_MALFORMED, "emulation_prevention_three_byte", {}, {}, 16}}, "nal_unit_type", 7});
    f.push_back({"MalformedZeroZeroZero", {}, {0x67, 0x42, 0x11, 0x22, 0x00, 0x00, 0x00, 0x80}, -1,
                 {{H264_DIAG_MALFORMED, "emulation_prevention_three_byte", {}, {}, 32}}, "nal_unit_type", 7});
    f.push_back({"MalformedThreeThenFour", {}, {0x68, 0xCE, 0x00, 0x00, 0x03, 0x04, 0x80}, -1,
                 {{H264_DIAG_MALFORMED, "emulation_prevention_three_byte", {}, {}, 16}}, "nal_unit_type", 8});
    // After an emulation prevention byte the count of zeros starts afresh:
    // in 00 00 03 00 00 02 the forbidden pattern is the second, at byte 5.
    f.push_back({"MalformedAfterEscape", {}, {0x06, 0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x02, 0x80}, -1,
                 {{H264_DIAG_MALFORMED, "emulation_prevention_three_byte", {}, {}, 40}}, "nal_unit_type", 6});
    // A type the library does not parse is still checked.
    f.push_back({"MalformedFiller", {}, {0x0C, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0xFF, 0x80}, -1,
                 {{H264_DIAG_MALFORMED, "emulation_prevention_three_byte", {}, {}, 24}}, "nal_unit_type", 12});
    {
        // The data ends after level_idc: seq_parameter_set_id is the first
        // element that is not there, and nothing from it on is seen.
        Bits b;
        b.u(8, 66).u(8, 0).u(8, 30);
        long long id_at = at(b);
        f.push_back({"TruncatedAfterLevel", {}, testutil::escape(0x67, b.data()), -1,
                     {{H264_DIAG_TRUNCATED, "seq_parameter_set_id", {}, {}, id_at}}, "level_idc", 30});
    }
    {
        // The data ends inside pic_width_in_mbs_minus1 (a 13-bit code).
        Bits b;
        b.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(2).ue(1).u1(0);
        long long width_at = at(b);
        b.ue(100).ue(1).u1(1).u1(1).u1(0).u1(0).trailing();
        Bytes rbsp = b.data();
        rbsp.resize(static_cast<size_t>(width_at - 8 + 7) / 8);  // the byte the code starts in, and no more
        f.push_back({"TruncatedInsideElement", {}, testutil::escape(0x67, rbsp), -1,
                     {{H264_DIAG_TRUNCATED, "pic_width_in_mbs_minus1", {}, {}, width_at}},
                     "gaps_in_frame_num_value_allowed_flag", 0});
    }
    {
        // A slice header cut after slice_type.
        Bits b;
        b.ue(0).ue(7);
        long long pps_at = at(b);
        f.push_back({"TruncatedSliceHeader", {sps0, pps0}, testutil::escape(0x65, b.data()), -1,
                     {{H264_DIAG_TRUNCATED, "pic_parameter_set_id", {}, {}, pps_at}}, "slice_type", 7});
    }
    // forbidden_zero_bit 1: noticed, and the unit is read all the same.
    {
        Bytes unit = baseline_sps(0);
        unit[0] |= 0x80;
        f.push_back({"ForbiddenZeroBit", {}, unit, 1, {{H264_DIAG_FORBIDDEN_BIT, "forbidden_zero_bit", 1, {}, 0}},
                     "vui_parameters_present_flag", 0});
    }
    {
        // A PPS naming an SPS never received: at its seq_parameter_set_id.
        Bits b;
        b.ue(0);
        long long sps_at = at(b);
        b.ue(3).u1(0).u1(0).ue(0).ue(0).ue(0).u1(0).u(2, 0).se(0).se(0).se(0).u1(0).u1(0).u1(0).trailing();
        f.push_back({"PpsNamesMissingSps", {}, testutil::escape(0x68, b.data()), 1,
                     {{H264_DIAG_MISSING_SET, "seq_parameter_set_id", 3, {}, sps_at}}, "redundant_pic_cnt_present_flag",
                     0});
    }
    {
        // A slice naming a PPS never received: at its pic_parameter_set_id.
        long long pps_at = 0;
        Bits b = idr_slice_bits(5, &pps_at);
        f.push_back({"SliceNamesMissingPps", {sps0, pps0}, testutil::escape(0x65, b.trailing().data()), 1,
                     {{H264_DIAG_MISSING_SET, "pic_parameter_set_id", 5, {}, pps_at}}, "slice_qp_delta", 0});
    }
    {
        // A slice naming a PPS whose SPS never came, read against the empty
        // SPS slot: frame_num of 4 bits, field_pic_flag, and a
        // pic_order_cnt_lsb of 4 bits.
        Bits b;
        b.ue(0).ue(7);
        long long pps_at = at(b);
        b.ue(1).u(4, 0).u1(0).ue(0).u(4, 0).u1(0).u1(0).se(0).trailing();
        f.push_back({"SliceNamesPpsOfMissingSps", {sps0, cavlc_pps(1, 4)}, testutil::escape(0x65, b.data()), 1,
                     {{H264_DIAG_MISSING_SET, "seq_parameter_set_id", 4, {}, pps_at}}, "slice_qp_delta", 0});
    }
    {
        // A byte after the rbsp_trailing_bits of an SPS.
        Bits b = baseline_sps_bits(0);
        long long stop_at = at(b);
        b.trailing().u(8, 0x80);
        f.push_back({"DataAfterTrailingBits", {}, testutil::escape(0x67, b.data()), 1,
                     {{H264_DIAG_TRAILING_DATA, "rbsp_trailing_bits", {}, {}, stop_at}}, "vui_parameters_present_flag",
                     0});
    }
    {
        // An rbsp_alignment_zero_bit of 1.
        Bits b = baseline_sps_bits(0);
        long long stop_at = at(b);
        b.u1(1);
        while (b.size_bits() % 8 != 7) b.u1(0);
        b.u1(1);
        f.push_back({"AlignmentZeroBitSet", {}, testutil::escape(0x67, b.data()), 1,
                     {{H264_DIAG_TRAILING_DATA, "rbsp_trailing_bits", {}, {}, stop_at}}, "vui_parameters_present_flag",
                     0});
    }
    return f;
}

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class DiagnosticFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(DiagnosticFixture, ReportsKindElementValueLimitAndBit)
{
    const Fixture& f = GetParam();
    Observed o;
    for (const Bytes& u : f.before) EXPECT_GT(o.read(u), 0) << testutil::hex(u);
    int rc = o.read(f.unit);
    EXPECT_EQ(sign(rc), f.result) << "read_nal_unit returned " << rc;
    ASSERT_EQ(o.diags.size(), f.diags.size()) << (o.diags.empty() ? Diag{} : o.diags[0]);
    for (size_t k = 0; k < f.diags.size(); k++) {
        const Diag& d = o.diags[k];
        const Expected& e = f.diags[k];
        SCOPED_TRACE(::testing::Message() << "diagnostic " << k << ": " << d);
        EXPECT_EQ(d.kind, e.kind);
        EXPECT_EQ(d.element, e.element);
        EXPECT_EQ(d.has_value, e.value.has_value());
        if (e.value) {
            EXPECT_EQ(d.value, *e.value);
        }
        if (e.limit) {
            EXPECT_EQ(d.limit, *e.limit);
        }
        EXPECT_EQ(d.bit, e.bit);
    }
    // The elements the observer saw end where the unit's data ended or was
    // refused; each lies within the unit.
    ASSERT_FALSE(o.seen.empty());
    EXPECT_EQ(o.seen.back().name, f.last);
    EXPECT_EQ(o.seen.back().value, f.last_value);
    EXPECT_EQ(o.seen[0].name, "forbidden_zero_bit");
    for (const Seen& s : o.seen) {
        EXPECT_GE(s.bit, 0) << s.name;
        EXPECT_LT(s.bit, 8 * static_cast<long long>(f.unit.size())) << s.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiagnosticFixture, ::testing::ValuesIn(fixtures()),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return i.param.name; });

// Standard error of this process while alive.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        if (file_) dup2(fileno(file_), 2);
    }
    ~StderrCapture()
    {
        restore();
        if (file_) fclose(file_);
    }
    std::string text()
    {
        restore();
        std::string s;
        if (!file_) return s;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        return s;
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

private:
    void restore()
    {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

// Without a callback: a refusal prints its one WARNING line as it always
// did, and the kinds that had no line print nothing.
TEST_P(DiagnosticFixture, WithoutCallbackPrintsOnlyTheWarningLines)
{
    const Fixture& f = GetParam();
    testutil::Stream s;
    for (const Bytes& u : f.before) testutil::read_unit(s.get(), u);
    std::string err;
    {
        StderrCapture cap;
        testutil::read_unit(s.get(), f.unit);
        err = cap.text();
    }
    if (f.diags[0].kind == H264_DIAG_REFUSED) {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(testutil::has_warning(err, f.diags[0].element, std::to_string(*f.diags[0].value).c_str())) << err;
    } else {
        EXPECT_EQ(err, "");
    }
}

// The payload alignment of D.1: bit_equal_to_one, then bit_equal_to_zero
// up to the byte boundary.  Only a caller's read of a payload that does not
// end on a byte boundary meets them.
TEST(SeiAlignment, EachWrongBitIsReportedAtItsPosition)
{
    // Three payload bits, then bit_equal_to_one 0 and bit_equal_to_zero
    // 1 0 1 0.
    uint8_t byte = 0b10101010;
    Observed o;
    bs_t b;
    bs_init(&b, &byte, 1);
    bs_read_u(&b, 3);
    read_sei_end_bits(o.get(), &b);
    EXPECT_TRUE(bs_byte_aligned(&b));
    ASSERT_EQ(o.diags.size(), 3u);
    const long long bits[] = {11, 12, 14};
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(o.diags[k].kind, H264_DIAG_ALIGNMENT);
        EXPECT_EQ(o.diags[k].element, k == 0 ? "bit_equal_to_one" : "bit_equal_to_zero");
        EXPECT_TRUE(o.diags[k].has_value);
        EXPECT_EQ(o.diags[k].value, k == 0 ? 0 : 1);
        EXPECT_EQ(o.diags[k].bit, bits[k]);
    }

    // Without a callback, the two lines of D.1's reading, one per wrong bit.
    testutil::Stream s;
    bs_init(&b, &byte, 1);
    bs_read_u(&b, 3);
    std::string err;
    {
        StderrCapture cap;
        read_sei_end_bits(s.get(), &b);
        err = cap.text();
    }
    EXPECT_EQ(err, "WARNING: bit_equal_to_one is 0!!!!\nWARNING: bit_equal_to_zero is 1!!!!\n"
                   "WARNING: bit_equal_to_zero is 1!!!!\n");

    // Right bits: nothing.
    uint8_t good = 0b10110000;
    bs_init(&b, &good, 1);
    bs_read_u(&b, 3);
    o.diags.clear();
    read_sei_end_bits(o.get(), &b);
    EXPECT_TRUE(o.diags.empty());
}

// An ff-coded number whose sum leaves the signed 32-bit range (7.3.2.3.1):
// a refused value with its limit, where the number starts.
TEST(SeiRefusal, FfCodedNumberBeyondRangeHasValueAndLimit)
{
    // payloadType 5, then a payloadSize of 8,421,505 0xFF bytes and more.
    Bytes unit{0x06, 0x05};
    unit.insert(unit.end(), 8421505, 0xFF);
    unit.push_back(0x10);
    unit.push_back(0x80);
    Observed o;
    EXPECT_LT(o.read(unit), 0);
    ASSERT_EQ(o.diags.size(), 1u);
    const Diag& d = o.diags[0];
    EXPECT_EQ(d.kind, H264_DIAG_REFUSED);
    EXPECT_EQ(d.element, "payloadSize");
    EXPECT_TRUE(d.has_value);
    EXPECT_GT(d.value, INT32_MAX);
    EXPECT_EQ(d.limit, INT32_MAX);
    EXPECT_EQ(d.bit, 16);
}

// ---------------------------------------------------------------------------
// Running the analyzer

using testutil::AnalyzerRun;

AnalyzerRun analyze(const TempDir& dir, const std::string& args)
{
    return testutil::run_analyzer(NALSCOPE_BIN, args, dir);
}

// Every line of the output, parsed; a failure for each that does not parse.
std::vector<Value> parse_lines(const std::string& out)
{
    std::vector<Value> lines;
    if (!out.empty()) {
        EXPECT_EQ(out.back(), '\n') << "the output does not end with a line end";
    }
    size_t from = 0;
    for (size_t n = 1; from < out.size(); n++) {
        size_t nl = out.find('\n', from);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(from, nl - from);
        from = nl + 1;
        Value v;
        std::string err;
        if (!testjson::parse(line, &v, &err)) {
            ADD_FAILURE() << "line " << n << " is not valid JSON (" << err << "): " << line.substr(0, 400);
            continue;
        }
        EXPECT_TRUE(v.is_object()) << "line " << n;
        lines.push_back(std::move(v));
    }
    return lines;
}

// The units of the text dump: offset, size and the type's name.
struct DumpUnit {
    long long offset;
    long long size;
    std::string type;
};

std::vector<DumpUnit> dump_units(const std::string& dump)
{
    std::vector<DumpUnit> units;
    size_t from = 0;
    while (from < dump.size()) {
        size_t nl = dump.find('\n', from);
        if (nl == std::string::npos) nl = dump.size();
        std::string line = dump.substr(from, nl - from);
        from = nl + 1;
        long long off, off_hex, size, size_hex;
        if (sscanf(line.c_str(), "!! Found NAL at offset %lld (0x%llX), size %lld (0x%llX)", &off, &off_hex, &size,
                   &size_hex) == 4) {
            units.push_back({off, size, ""});
            continue;
        }
        const std::string key = " nal_unit_type : ";
        if (!units.empty() && units.back().type.empty() && line.rfind(key, 0) == 0) {
            size_t open = line.find("( ");
            size_t close = line.rfind(" )");
            if (open != std::string::npos && close != std::string::npos && close > open)
                units.back().type = line.substr(open + 2, close - open - 2);
        }
    }
    return units;
}

bool is_discarded(const Value& v) { return v.has("discarded"); }

// The types whose payload the library reads (Table 7-1 as the library
// handles it): slices, SEI, SPS, PPS, delimiter, end of sequence and of
// stream, auxiliary slices.
bool parsed_type(int t)
{
    return t == 1 || t == 5 || t == 6 || t == 7 || t == 8 || t == 9 || t == 10 || t == 11 || t == 19;
}

// The first forbidden three-byte pattern of a unit (7.4.1): 00 00 00,
// 00 00 01 or 00 00 02, or 00 00 03 followed by a byte above 03, walked from
// the first byte after the header; the index of its first byte, or -1.
long long forbidden_pattern(const uint8_t* u, size_t n)
{
    int zeros = 0;
    for (size_t i = 1; i < n; i++) {
        if (zeros >= 2 && u[i] <= 3) {
            if (u[i] < 3 || (i + 1 < n && u[i + 1] > 3)) return static_cast<long long>(i) - 2;
            zeros = 0;  // an emulation_prevention_three_byte: the count starts afresh after it
            continue;
        }
        zeros = u[i] == 0 ? zeros + 1 : 0;
    }
    return -1;
}

const std::set<std::string> kStatuses = {"ok", "malformed", "refused", "not parsed"};
const std::set<std::string> kKinds = {"refused",        "malformed",     "truncated", "forbidden_zero_bit",
                                      "missing_parameter_set", "trailing_data", "alignment", "no_memory"};

int count_kind(const Value& unit, const std::string& kind)
{
    int n = 0;
    for (const Value& d : unit["diagnostics"].items) n += d["kind"].string == kind;
    return n;
}

// What holds for every line of any input: the shape of each object, the
// places against the text dump, the header against the bytes, the status
// against the diagnostics, and every diagnostic located.  `text` and
// `json` are the two runs on `input`.
std::vector<Value> check_lines(const Bytes& input, const AnalyzerRun& text, const AnalyzerRun& json)
{
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, text.err) << "standard error differs from the text dump's";
    std::vector<Value> lines = parse_lines(json.out);
    std::vector<DumpUnit> dumped = dump_units(text.out);
    std::vector<const Value*> units;
    long long last_end = 0;
    for (const Value& v : lines) {
        SCOPED_TRACE("line at offset " + std::to_string(v["offset"].integer));
        EXPECT_TRUE(v["offset"].is_int());
        EXPECT_TRUE(v["size"].is_int());
        long long off = v["offset"].integer;
        long long size = v["size"].integer;
        EXPECT_GE(off, last_end) << "lines out of input order";
        EXPECT_GT(size, 0);
        last_end = off + size;
        if (is_discarded(v)) {
            EXPECT_EQ(v.size(), 3u);
            EXPECT_TRUE(v["discarded"].is_bool() && v["discarded"].boolean);
            continue;
        }
        units.push_back(&v);
        if (off < 0 || off + size > static_cast<long long>(input.size())) {
            ADD_FAILURE() << "a unit outside the input";
            continue;
        }
        const uint8_t* u = input.data() + off;
        EXPECT_EQ(v["nal_ref_idc"].integer, (u[0] >> 5) & 3);
        EXPECT_EQ(v["nal_unit_type"].integer, u[0] & 31);
        EXPECT_TRUE(v["type"].is_string());
        EXPECT_TRUE(kStatuses.count(v["status"].string)) << v["status"].string;
        // The header's three elements come first, as the byte holds them.
        const Value& e = v["elements"];
        if (!v["diagnostics"].is_array() || !e.is_object() || e.members.size() < 3) {
            ADD_FAILURE() << "no diagnostics list, or no elements with the header's";
            continue;
        }
        EXPECT_EQ(e.members[0].first, "forbidden_zero_bit");
        EXPECT_EQ(e.members[0].second.integer, u[0] >> 7);
        EXPECT_EQ(e.members[1].first, "nal_ref_idc");
        EXPECT_EQ(e.members[1].second.integer, (u[0] >> 5) & 3);
        EXPECT_EQ(e.members[2].first, "nal_unit_type");
        EXPECT_EQ(e.members[2].second.integer, u[0] & 31);

        // Every diagnostic is located: a kind, a message, and a bit within
        // the unit (the storage refusals aside).
        for (const Value& d : v["diagnostics"].items) {
            EXPECT_TRUE(kKinds.count(d["kind"].string)) << d["kind"].string;
            EXPECT_TRUE(d["message"].is_string() && !d["message"].string.empty());
            if (d.has("element")) {
                EXPECT_TRUE(d["element"].is_string());
            }
            if (d["kind"].string == "no_memory") continue;
            EXPECT_TRUE(d["bit"].is_int()) << d["kind"].string;
            EXPECT_GE(d["bit"].integer, 0);
            EXPECT_LE(d["bit"].integer, 8 * size) << d["kind"].string;
            if (d["kind"].string == "refused") {
                EXPECT_TRUE(d["element"].is_string());
                EXPECT_TRUE(d["value"].is_int());
                EXPECT_TRUE(d["limit"].is_int());
            }
        }

        const std::string& status = v["status"].string;
        int refused = count_kind(v, "refused") + count_kind(v, "no_memory");
        int malformed = count_kind(v, "malformed");
        int truncated = count_kind(v, "truncated");
        EXPECT_EQ(status == "refused", refused > 0) << status;
        if (status == "malformed") {
            EXPECT_GT(malformed + truncated, 0);
        }
        if (status == "ok" || status == "not parsed") {
            EXPECT_EQ(malformed + truncated, 0) << status;
        }
        EXPECT_LE(malformed, 1);
        EXPECT_LE(truncated, 1) << "the data ends once";

        // forbidden_zero_bit, noticed whatever else the unit holds.
        EXPECT_EQ(count_kind(v, "forbidden_zero_bit"), u[0] >> 7);
        for (const Value& d : v["diagnostics"].items)
            if (d["kind"].string == "forbidden_zero_bit") {
                EXPECT_EQ(d["bit"].integer, 0);
            }

        // A forbidden pattern, at its first byte; such a unit is not read.
        long long bad = forbidden_pattern(u, static_cast<size_t>(size));
        EXPECT_EQ(malformed, bad >= 0 ? 1 : 0);
        for (const Value& d : v["diagnostics"].items)
            if (d["kind"].string == "malformed") {
                EXPECT_EQ(d["bit"].integer, 8 * bad);
            }
        if (bad >= 0) {
            EXPECT_EQ(status, "malformed");
            EXPECT_EQ(e.members.size(), 3u) << "elements of a unit not read";
        }
        // The types not parsed give their header alone.
        int type = u[0] & 31;
        if (!parsed_type(type)) {
            EXPECT_EQ(status, bad >= 0 ? "malformed" : "not parsed");
            EXPECT_EQ(e.members.size(), 3u);
        } else {
            EXPECT_NE(status, "not parsed");
        }
    }
    // Every unit of the text dump, in order, and its type's name.
    EXPECT_EQ(units.size(), dumped.size()) << "units in --json vs in the text dump";
    for (size_t k = 0; k < std::min(units.size(), dumped.size()); k++) {
        const Value& v = *units[k];
        EXPECT_EQ(v["offset"].integer, dumped[k].offset) << "unit " << k;
        EXPECT_EQ(v["size"].integer, dumped[k].size) << "unit " << k;
        EXPECT_EQ(v["type"].string, dumped[k].type) << "unit " << k;
    }
    return lines;
}

// The two runs on a file.
struct Runs {
    AnalyzerRun text;
    AnalyzerRun json;
};

Runs analyze_both(const TempDir& dir, const std::string& path)
{
    return {analyze(dir, testutil::quote(path)), analyze(dir, "--json " + testutil::quote(path))};
}

// ---------------------------------------------------------------------------
// --json on the fixtures

// The fixtures as one stream, in order, each unit after its start code:
// the line of each unit holds what the library reported for it.
TEST(JsonFixtures, EachLineHoldsItsUnitsStatusAndDiagnostics)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The kinds as JSON names them, and the elements under the current
    // edition's names.
    const std::map<int, std::string> kind_names = {
        {H264_DIAG_REFUSED, "refused"},           {H264_DIAG_MALFORMED, "malformed"},
        {H264_DIAG_TRUNCATED, "truncated"},       {H264_DIAG_FORBIDDEN_BIT, "forbidden_zero_bit"},
        {H264_DIAG_MISSING_SET, "missing_parameter_set"}, {H264_DIAG_TRAILING_DATA, "trailing_data"},
    };
    const std::map<std::string, std::string> current = {
        {"reordering_of_pic_nums_idc", "modification_of_pic_nums_idc"},
    };
    for (const Fixture& f : fixtures()) {
        // 00 00 00 would end the unit in a byte stream.
        if (f.name == "MalformedZeroZeroZero") continue;
        SCOPED_TRACE(f.name);
        Bytes stream;
        for (const Bytes& u : f.before) {
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), u.begin(), u.end());
        }
        size_t unit_at = stream.size() + 4;
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), f.unit.begin(), f.unit.end());
        std::string path = dir.file(f.name + ".264");
        ASSERT_TRUE(write_file(path, stream)) << path;
        Runs r = analyze_both(dir, path);
        EXPECT_EQ(r.json.status, 0);
        std::vector<Value> lines = check_lines(stream, r.text, r.json);
        ASSERT_EQ(lines.size(), f.before.size() + 1);
        const Value& v = lines.back();
        EXPECT_EQ(v["offset"].integer, static_cast<long long>(unit_at));
        EXPECT_EQ(v["size"].integer, static_cast<long long>(f.unit.size()));
        const char* status = f.result > 0 ? "ok"
                             : f.diags[0].kind == H264_DIAG_REFUSED ? "refused"
                                                                    : "malformed";
        EXPECT_EQ(v["status"].string, status);
        const Value& diags = v["diagnostics"];
        ASSERT_EQ(diags.size(), f.diags.size());
        for (size_t k = 0; k < f.diags.size(); k++) {
            const Value& d = diags[k];
            const Expected& e = f.diags[k];
            SCOPED_TRACE("diagnostic " + std::to_string(k));
            EXPECT_EQ(d["kind"].string, kind_names.at(e.kind));
            auto renamed = current.find(e.element);
            EXPECT_EQ(d["element"].string, renamed == current.end() ? e.element : renamed->second);
            EXPECT_EQ(d.has("value"), e.value.has_value());
            if (e.value) {
                EXPECT_EQ(d["value"].integer, *e.value);
            }
            EXPECT_EQ(d.has("limit"), e.kind == H264_DIAG_REFUSED);
            if (e.kind == H264_DIAG_REFUSED) {
                EXPECT_EQ(d["limit"].integer, *e.limit);
            }
            EXPECT_EQ(d["bit"].integer, e.bit);
            // A message of our own names the element as the line does.
            if (e.kind == H264_DIAG_TRUNCATED || e.kind == H264_DIAG_MISSING_SET) {
                EXPECT_NE(d["message"].string.find(d["element"].string), std::string::npos) << d["message"].string;
            }
        }
    }
}

// What a refused or truncated unit's line holds: the elements up to the
// refused one, or up to where the data ended, and nothing after them.
TEST(JsonFixtures, ElementsStopWhereTheDataEndsOrIsRefused)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char* fixture;
        std::vector<std::pair<const char*, long long>> tail;  // the last elements, in order
    };
    const Case cases[] = {
        {"RefusedId", {{"level_idc", 30}, {"seq_parameter_set_id", 32}}},
        {"RefusedLog2MaxFrameNum", {{"seq_parameter_set_id", 0}, {"log2_max_frame_num_minus4", 13}}},
        {"TruncatedAfterLevel", {{"reserved_zero_2bits", 0}, {"level_idc", 30}}},
        {"TruncatedInsideElement", {{"max_num_ref_frames", 1}, {"gaps_in_frame_num_value_allowed_flag", 0}}},
        {"TruncatedSliceHeader", {{"first_mb_in_slice", 0}, {"slice_type", 7}}},
    };
    std::vector<Fixture> all = fixtures();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto f = std::find_if(all.begin(), all.end(), [&](const Fixture& x) { return x.name == c.fixture; });
        ASSERT_NE(f, all.end());
        Bytes stream;
        for (const Bytes& u : f->before) {
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), u.begin(), u.end());
        }
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), f->unit.begin(), f->unit.end());
        std::string path = dir.file(std::string(c.fixture) + ".264");
        ASSERT_TRUE(write_file(path, stream)) << path;
        AnalyzerRun r = analyze(dir, "--json " + testutil::quote(path));
        std::vector<Value> lines = parse_lines(r.out);
        ASSERT_FALSE(lines.empty());
        const auto& m = lines.back()["elements"].members;
        ASSERT_GE(m.size(), c.tail.size());
        for (size_t k = 0; k < c.tail.size(); k++) {
            const auto& got = m[m.size() - c.tail.size() + k];
            EXPECT_EQ(got.first, c.tail[k].first);
            EXPECT_EQ(got.second.integer, c.tail[k].second) << got.first;
        }
    }
}

// A span that holds no unit is a line of its own, with the discard message
// on standard error as in the text dump.
TEST(JsonFixtures, DiscardedSpanIsALineOfItsOwn)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    Bytes junk(100);
    for (size_t i = 0; i < junk.size(); i++) junk[i] = static_cast<uint8_t>(0x10 + i);
    std::string path = dir.file("junk.bin");
    ASSERT_TRUE(write_file(path, junk)) << path;
    Runs r = analyze_both(dir, path);
    EXPECT_EQ(r.json.status, 0);
    EXPECT_NE(r.json.err.find("Did not find any NALs"), std::string::npos) << r.json.err;
    std::vector<Value> lines = check_lines(junk, r.text, r.json);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["offset"].integer, 0);
    EXPECT_EQ(lines[0]["size"].integer, 100);
    EXPECT_TRUE(lines[0]["discarded"].boolean);
}

// The analyzer's messages and exit statuses stay those of the text mode.
TEST(JsonCommandLine, MessagesAndExitStatusesAsInTextMode)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string missing = testutil::quote(dir.file("no-such-file.264"));
    AnalyzerRun text = analyze(dir, missing);
    AnalyzerRun json = analyze(dir, "--json " + missing);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.err, text.err);
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(json.err.rfind("!! Error: could not open file: ", 0), 0u) << json.err;

    // A refusal's WARNING line reaches standard error in both modes.
    std::string path = dir.file("refused.264");
    Bytes stream{0, 0, 0, 1};
    std::vector<Fixture> all = fixtures();
    const Bytes& refused = all[0].unit;
    stream.insert(stream.end(), refused.begin(), refused.end());
    ASSERT_TRUE(write_file(path, stream)) << path;
    Runs r = analyze_both(dir, path);
    EXPECT_EQ(r.text.status, 0);
    EXPECT_EQ(r.json.err, r.text.err);
    EXPECT_TRUE(testutil::has_warning(r.json.err, "seq_parameter_set_id", "32")) << r.json.err;

    // The JSON goes to the -o file as the dump does.
    std::string out = dir.file("out.jsonl");
    AnalyzerRun o = analyze(dir, "--json -o " + testutil::quote(out) + " " + testutil::quote(path));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(read_text(out), r.json.out);
}

// ---------------------------------------------------------------------------
// Real streams against FFmpeg's trace_headers

struct Elem {
    std::string name;
    long long value;
};

// The elements of a line as the trace names them: an element in an entry
// of a list gets the entry's index, one per level (name[i], name[i][j]), and
// an entry of an array of values its place.
void flatten(const Value& obj, const std::string& index, std::vector<Elem>* out)
{
    for (const auto& m : obj.members) {
        const Value& v = m.second;
        if (v.is_object()) {
            flatten(v, index, out);
        } else if (v.is_array()) {
            for (size_t n = 0; n < v.items.size(); n++) {
                std::string at_n = index + "[" + std::to_string(n) + "]";
                const Value& e = v.items[n];
                if (e.is_object()) flatten(e, at_n, out);
                else if (e.is_int()) out->push_back({m.first + at_n, e.integer});
                else ADD_FAILURE() << m.first << at_n << " is neither an entry nor an integer";
            }
        } else if (v.is_int()) {
            out->push_back({m.first + index, v.integer});
        } else {
            ADD_FAILURE() << m.first << " is not an integer";
        }
    }
}

// Where the trace spells an element otherwise.
enum class Spelling { Renamed, NoIndex, LastIndexOnly };
struct TraceSpelling {
    const char* name;
    Spelling how;
    const char* trace;
};
const TraceSpelling kTraceSpellings[] = {
    {"gaps_in_frame_num_value_allowed_flag", Spelling::Renamed, "gaps_in_frame_num_allowed_flag"},
    // The reordering and marking commands carry no index in the trace.
    {"modification_of_pic_nums_idc", Spelling::NoIndex, nullptr},
    {"abs_diff_pic_num_minus1", Spelling::NoIndex, nullptr},
    {"long_term_pic_num", Spelling::NoIndex, nullptr},
    {"memory_management_control_operation", Spelling::NoIndex, nullptr},
    {"difference_of_pic_nums_minus1", Spelling::NoIndex, nullptr},
    {"long_term_frame_idx", Spelling::NoIndex, nullptr},
    {"max_long_term_frame_idx_plus1", Spelling::NoIndex, nullptr},
    // A scaling list's delta_scale carries its place in the list only.
    {"delta_scale", Spelling::LastIndexOnly, nullptr},
};

std::string trace_spelling(const std::string& flat)
{
    size_t lb = flat.find('[');
    std::string base = flat.substr(0, lb);
    std::string index = lb == std::string::npos ? "" : flat.substr(lb);
    for (const TraceSpelling& s : kTraceSpellings) {
        if (base != s.name) continue;
        switch (s.how) {
        case Spelling::Renamed: return s.trace + index;
        case Spelling::NoIndex: return base;
        case Spelling::LastIndexOnly: return base + index.substr(std::min(index.size(), index.rfind('[')));
        }
    }
    return flat;
}

// The trace's bookkeeping of bits that are no syntax element of a
// structure: the RBSP's trailing bits and CABAC's alignment of slice data.
bool trace_bookkeeping(const std::string& name)
{
    return name == "rbsp_stop_one_bit" || name == "rbsp_alignment_zero_bit" || name == "cabac_alignment_one_bit";
}

std::vector<testutil::TraceElem> syntax_of(const testutil::TraceSection& s)
{
    std::vector<testutil::TraceElem> v;
    for (const auto& e : s.elems)
        if (!trace_bookkeeping(e.name)) v.push_back(e);
    return v;
}

// The SPS, PPS and slice units, in order, against the trace's sections.
void expect_elements_match_trace(const std::vector<Value>& lines, const testutil::Trace& t)
{
    std::vector<const Value*> sps, pps, slices;
    for (const Value& v : lines) {
        if (is_discarded(v)) continue;
        int type = static_cast<int>(v["nal_unit_type"].integer);
        if (type == 7) sps.push_back(&v);
        if (type == 8) pps.push_back(&v);
        if (type == 1 || type == 5) slices.push_back(&v);
    }
    struct Kind {
        const char* name;
        const std::vector<const Value*>& units;
        const std::vector<testutil::TraceSection>& trace;
    };
    const Kind kinds[] = {{"SPS", sps, t.sps}, {"PPS", pps, t.pps}, {"slice", slices, t.slices}};
    for (const Kind& k : kinds) {
        ASSERT_EQ(k.units.size(), k.trace.size()) << k.name << " units in --json vs in the trace";
        int failures = 0;
        for (size_t n = 0; n < k.units.size() && failures < 3; n++) {
            std::vector<Elem> flat;
            flatten((*k.units[n])["elements"], "", &flat);
            std::vector<testutil::TraceElem> want = syntax_of(k.trace[n]);
            size_t m = 0;
            for (; m < std::min(flat.size(), want.size()); m++) {
                std::string name = trace_spelling(flat[m].name);
                if (name != want[m].name || flat[m].value != want[m].value) break;
            }
            if (m == flat.size() && m == want.size()) continue;
            failures++;
            std::string got_s = m < flat.size() ? trace_spelling(flat[m].name) + " = " + std::to_string(flat[m].value)
                                                : "(nothing more)";
            std::string want_s = m < want.size() ? want[m].name + " = " + std::to_string(want[m].value)
                                                 : "(nothing more)";
            ADD_FAILURE() << k.name << " " << n << " at offset " << (*k.units[n])["offset"].integer << ", element "
                          << m << ": --json has " << got_s << ", the trace " << want_s;
        }
    }
}

// The observer's bit positions: those the trace gives each element, unit by
// unit, read through the library with the stream's own framing.
void expect_positions_match_trace(const Bytes& data, const testutil::Trace& t)
{
    struct Recorder {
        std::vector<std::pair<long long, long long>> seen;  // value, bit
        static void element(void* ctx, const char*, int, int, long long value, long long bit)
        {
            static_cast<Recorder*>(ctx)->seen.push_back({value, bit});
        }
    } rec;
    h264_observer_t obs{&rec, Recorder::element, nullptr, nullptr, nullptr, nullptr, nullptr};
    testutil::Stream s;
    s->observer = &obs;
    size_t counts[3] = {0, 0, 0};
    const std::vector<testutil::TraceSection>* sections[3] = {&t.sps, &t.pps, &t.slices};
    int failures = 0;
    for (const testutil::Unit& u : testutil::split_annexb(data)) {
        int type = u.type();
        int kind = type == 7 ? 0 : type == 8 ? 1 : (type == 1 || type == 5) ? 2 : -1;
        rec.seen.clear();
        testutil::read_unit(s.get(), u.bytes);
        if (kind < 0) continue;
        size_t n = counts[kind]++;
        ASSERT_LT(n, sections[kind]->size()) << "more units of type " << type << " than the trace shows";
        std::vector<testutil::TraceElem> want = syntax_of((*sections[kind])[n]);
        std::vector<std::pair<long long, long long>> want_pairs;
        for (const auto& e : want) want_pairs.push_back({e.value, e.bit});
        if (rec.seen == want_pairs || failures >= 3) continue;
        failures++;
        size_t m = 0;
        while (m < rec.seen.size() && m < want_pairs.size() && rec.seen[m] == want_pairs[m]) m++;
        ADD_FAILURE() << "unit at offset " << u.offset << " (type " << type << "), element " << m << " ("
                      << (m < want.size() ? want[m].name : "past the trace's last") << "): observer value "
                      << (m < rec.seen.size() ? std::to_string(rec.seen[m].first) + " at bit " +
                                                    std::to_string(rec.seen[m].second)
                                              : "none")
                      << ", trace "
                      << (m < want_pairs.size() ? std::to_string(want_pairs[m].first) + " at bit " +
                                                      std::to_string(want_pairs[m].second)
                                                : "none");
    }
}

// SEI lines against the messages of an independent reading of the RBSP.
void expect_sei_matches_bytes(const std::vector<Value>& lines, const Bytes& data)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const Value& v : lines) {
        if (is_discarded(v) || v["nal_unit_type"].integer != 6) continue;
        long long off = v["offset"].integer;
        Bytes rbsp = testutil::rbsp_of(data.data() + off, static_cast<size_t>(v["size"].integer));
        std::vector<testutil::SeiMsg> msgs;
        ASSERT_TRUE(testutil::parse_sei_rbsp(rbsp, &msgs)) << "SEI at " << off;
        const Value& list = v["elements"]["sei_message"];
        ASSERT_EQ(list.size(), msgs.size()) << "SEI at " << off;
        for (size_t k = 0; k < msgs.size(); k++) {
            const Value& m = list[k];
            std::string want;
            for (uint8_t c : msgs[k].payload) {
                want += hex[c >> 4];
                want += hex[c & 15];
            }
            EXPECT_EQ(m["payloadType"].integer, msgs[k].type) << "SEI at " << off;
            EXPECT_EQ(m["payloadSize"].integer, msgs[k].size) << "SEI at " << off;
            EXPECT_EQ(m["payload"].string, want) << "SEI at " << off;
            EXPECT_TRUE(m["name"].is_string());
        }
    }
}

// Everything a real stream's output must show.
void check_real_stream(const TempDir& dir, const std::string& path)
{
    Bytes data = testutil::read_file(path);
    Runs r = analyze_both(dir, path);
    ASSERT_EQ(r.json.status, 0);
    std::vector<Value> lines = check_lines(data, r.text, r.json);
    ASSERT_FALSE(lines.empty());
    for (const Value& v : lines) {
        EXPECT_FALSE(is_discarded(v)) << "at " << v["offset"].integer;
        EXPECT_EQ(v["status"].string, "ok") << "at " << v["offset"].integer;
        EXPECT_EQ(v["diagnostics"].size(), 0u) << "at " << v["offset"].integer;
    }
    expect_sei_matches_bytes(lines, data);
    if (!testutil::have_ffmpeg_x264()) return;
    testutil::Trace t = testutil::run_trace(path);
    ASSERT_FALSE(t.sps.empty()) << "no SPS in FFmpeg's trace:\n" << t.raw.substr(0, 2000);
    expect_elements_match_trace(lines, t);
    expect_positions_match_trace(data, t);
}

TEST(JsonConformanceStreams, EveryElementAsTraceHeadersShowsIt)
{
    std::vector<std::string> files = testutil::conformance_streams();
    if (files.empty()) GTEST_SKIP() << "no streams in " << testutil::streams_dir();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        check_real_stream(dir, f);
    }
}

TEST(JsonSampleStream, LinesParseAndMatchTheDump)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    check_real_stream(dir, testutil::source_dir() + "/samples/sample.264");
}

struct X264Case {
    const char* name;
    const char* size;
    int frames;
    const char* opts;
};

// x264's twelve-list matrix file, each list distinct: 4:4:4 with the 8x8
// transform carries all twelve in the PPS.
std::string cqm_file()
{
    const char* names[] = {"INTRA4X4_LUMA",    "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV", "INTER4X4_LUMA",
                           "INTER4X4_CHROMAU", "INTER4X4_CHROMAV", "INTRA8X8_LUMA",    "INTER8X8_LUMA",
                           "INTRA8X8_CHROMAU", "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV"};
    std::string s;
    for (int k = 0; k < 12; k++) {
        int n = k < 6 ? 16 : 64;
        s += std::string(names[k]) + " =\n";
        for (int i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(std::min(255, 4 + k + (k % 3 + 1) * i));
        s += "\n";
    }
    return s;
}

const X264Case kX264Cases[] = {
    {"BaselineCavlc", "64x64", 10, "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params ref=3"},
    // CABAC, B pyramids and weighted prediction: reordering commands,
    // marking operations and weight tables with entries per reference.
    {"CabacBFramesWeighted", "64x64", 30,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high "
     "-x264-params ref=4:bframes=3:b-pyramid=normal:weightp=2:weightb=1:keyint=10"},
    {"ManyReferencesSlices", "96x64", 16,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params ref=8:bframes=2:slices=3:keyint=8"},
    {"Interlaced", "64x64", 10, "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params interlaced=1:ref=3"},
    {"FakeInterlaced", "64x64", 6,
     "-pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params fake-interlaced=1:pic-struct=1"},
    {"High444TwelveLists", "64x64", 5, "-pix_fmt yuv444p -c:v libx264 -x264-params cqmfile={CQMFILE}"},
    {"High422Cavlc", "64x64", 5, "-pix_fmt yuv422p10le -c:v libx264 -profile:v high422 -x264-params cabac=0"},
    {"HrdCbr", "64x64", 8,
     "-pix_fmt yuv420p -c:v libx264 -profile:v main -b:v 100k "
     "-x264-params nal-hrd=cbr:vbv-maxrate=100:vbv-bufsize=100:pic-struct=1"},
    {"FullVui", "66x50", 5,
     "-vf setsar=7/5 -pix_fmt yuv420p -c:v libx264 -profile:v high -color_primaries bt470bg -color_trc smpte170m "
     "-colorspace smpte170m -color_range pc -x264-params overscan=show:videoformat=pal:chromaloc=1"},
};

void PrintTo(const X264Case& c, std::ostream* os) { *os << c.name; }

class JsonX264Stream : public ::testing::TestWithParam<X264Case> {};

TEST_P(JsonX264Stream, EveryElementAsTraceHeadersShowsIt)
{
    SKIP_WITHOUT_FFMPEG();
    const X264Case& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string opts = c.opts;
    size_t cqm = opts.find("{CQMFILE}");
    if (cqm != std::string::npos) {
        std::string file = dir.file("matrices.cfg");
        std::string text = cqm_file();
        ASSERT_TRUE(write_file(file, Bytes(text.begin(), text.end()))) << file;
        opts.replace(cqm, 9, file);
    }
    std::string path = dir.file(std::string(c.name) + ".264");
    ASSERT_EQ(testutil::ffmpeg_encode(c.size, c.frames, opts + " -f h264", path), "");
    check_real_stream(dir, path);
}

INSTANTIATE_TEST_SUITE_P(Generated, JsonX264Stream, ::testing::ValuesIn(kX264Cases),
                         [](const ::testing::TestParamInfo<X264Case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Hostile input

// Units to start from: the sample stream's, the fixtures', and one of each
// type with a payload of random bytes.
std::vector<Bytes> seed_units(std::mt19937& rng)
{
    std::vector<Bytes> pool;
    Bytes sample = testutil::read_file(testutil::source_dir() + "/samples/sample.264");
    for (const testutil::Unit& u : testutil::split_annexb(sample)) pool.push_back(u.bytes);
    for (const Fixture& f : fixtures()) {
        pool.insert(pool.end(), f.before.begin(), f.before.end());
        pool.push_back(f.unit);
    }
    for (int type = 0; type < 32; type++) {
        Bytes u{static_cast<uint8_t>((rng() % 4) << 5 | type)};
        int n = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < n; i++) u.push_back(static_cast<uint8_t>(rng()));
        pool.push_back(u);
    }
    return pool;
}

Bytes mutate(const std::vector<Bytes>& pool, std::mt19937& rng)
{
    auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
    Bytes u = pool[pick(pool.size())];
    int rounds = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < rounds && !u.empty(); r++) {
        switch (rng() % 8) {
        case 0:  // flip bits
            for (int k = 1 + static_cast<int>(rng() % 6); k > 0; k--) {
                size_t bit = pick(u.size() * 8);
                u[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
            break;
        case 1:  // truncate
            u.resize(1 + pick(u.size()));
            break;
        case 2: {  // splice with another unit
            const Bytes& v = pool[pick(pool.size())];
            size_t a = 1 + pick(u.size()), b = pick(v.size());
            u.resize(std::min(a, u.size()));
            u.insert(u.end(), v.begin() + static_cast<long>(b), v.end());
            break;
        }
        case 3: {  // 00 00 0x inside
            size_t a = 1 + pick(u.size());
            u.insert(u.begin() + static_cast<long>(std::min(a, u.size())),
                     {0x00, 0x00, static_cast<uint8_t>(rng() % 4)});
            break;
        }
        case 4: {  // a huge Exp-Golomb code: a long run of zero bits, then 1
            size_t a = 1 + pick(u.size());
            Bytes code(3 + pick(3), 0x00);
            code.push_back(static_cast<uint8_t>(0x01 | (rng() & 0xF0)));
            u.insert(u.begin() + static_cast<long>(std::min(a, u.size())), code.begin(), code.end());
            break;
        }
        case 5:  // another type, another nal_ref_idc, perhaps forbidden_zero_bit
            u[0] = static_cast<uint8_t>(rng());
            break;
        case 6:  // all ones: the largest values of every field
            for (size_t i = 1 + pick(u.size()); i < u.size(); i++) u[i] = 0xFF;
            break;
        default:  // random bytes
            for (size_t i = 1; i < u.size(); i++)
                if (rng() % 4 == 0) u[i] = static_cast<uint8_t>(rng());
            break;
        }
    }
    if (u.empty()) u.push_back(static_cast<uint8_t>(rng()));
    return u;
}

TEST(JsonHostile, EveryLineIsValidAndEveryDiagnosticLocated)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::map<std::string, int> statuses;
    std::set<std::string> kinds;
    for (uint32_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::vector<Bytes> pool = seed_units(rng);
        Bytes stream;
        if (seed % 4 == 0) {
            // Bytes before the first start code.
            for (int i = 0; i < 40; i++) stream.push_back(static_cast<uint8_t>(rng() | 0x04));
        }
        for (int n = 0; n < 300; n++) {
            if (rng() % 2) stream.push_back(0);
            stream.insert(stream.end(), {0, 0, 1});
            Bytes u = rng() % 4 == 0 ? pool[rng() % pool.size()] : mutate(pool, rng);
            stream.insert(stream.end(), u.begin(), u.end());
            if (rng() % 30 == 0)
                for (int i = 0; i < 20; i++) stream.push_back(static_cast<uint8_t>(rng()));
        }
        if (seed % 3 == 0) stream.resize(stream.size() - rng() % 16);
        std::string path = dir.file("hostile-" + std::to_string(seed) + ".264");
        ASSERT_TRUE(write_file(path, stream)) << path;
        Runs r = analyze_both(dir, path);
        EXPECT_EQ(r.json.status, 0);
        std::vector<Value> lines = check_lines(stream, r.text, r.json);
        for (const Value& v : lines) {
            if (is_discarded(v)) continue;
            statuses[v["status"].string]++;
            for (const Value& d : v["diagnostics"].items) kinds.insert(d["kind"].string);
        }
    }
    // The inputs reach every status and the kinds the byte stream can show.
    for (const char* s : {"ok", "malformed", "refused", "not parsed"}) EXPECT_GT(statuses[s], 0) << s;
    for (const char* k : {"refused", "malformed", "truncated", "forbidden_zero_bit", "missing_parameter_set",
                          "trailing_data"})
        EXPECT_TRUE(kinds.count(k)) << k;
}

// Whatever bytes a file holds, from none to random runs with start codes
// in them.
TEST(JsonHostile, RandomFiles)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::mt19937 rng(99);
    for (int n = 0; n < 24; n++) {
        SCOPED_TRACE("file " + std::to_string(n));
        Bytes data(static_cast<size_t>(rng() % (n < 5 ? 8 : 4000)));
        for (auto& c : data) {
            uint32_t r = rng();
            // Mostly zeros and small bytes, so that start codes and
            // forbidden patterns occur.
            c = static_cast<uint8_t>(r % 3 == 0 ? 0 : r % 3 == 1 ? (r >> 8) % 4 : r >> 8);
        }
        std::string path = dir.file("random.bin");
        ASSERT_TRUE(write_file(path, data)) << path;
        Runs r = analyze_both(dir, path);
        EXPECT_EQ(r.json.status, 0);
        check_lines(data, r.text, r.json);
    }
}

}  // namespace
