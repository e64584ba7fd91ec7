// Allocation failures inside the library.  The library's calls to malloc,
// calloc and realloc are routed through the wrappers below (the link uses
// --wrap), which fail the call chosen by the test; every path must leave the
// stream state consistent and release what it took (LeakSanitizer checks
// that in the sanitizer build).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);

// Allocations left before the one that fails; negative: none fails.
static long fail_after = -1;
// Every allocation of at least this many bytes fails.
static size_t fail_from_size = SIZE_MAX;

static bool should_fail(size_t n)
{
    if (n >= fail_from_size) return true;
    if (fail_after < 0) return false;
    return fail_after-- == 0;
}

void* __wrap_malloc(size_t n) { return should_fail(n) ? nullptr : __real_malloc(n); }
void* __wrap_calloc(size_t n, size_t size)
{
    return should_fail(n * size) ? nullptr : __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t n) { return should_fail(n) ? nullptr : __real_realloc(p, n); }
}

namespace {

// Fails the allocation after `allowed` successful ones, until reset.
struct FailAfter {
    explicit FailAfter(long allowed) { fail_after = allowed; }
    ~FailAfter() { fail_after = -1; }
    bool fired() const { return fail_after < 0; }
};

// Fails every allocation of `size` bytes or more, until reset.
struct FailFromSize {
    explicit FailFromSize(size_t size) { fail_from_size = size; }
    ~FailFromSize() { fail_from_size = SIZE_MAX; }
};

TEST(AllocationFailure, StreamStateIsAllOrNothing)
{
    // 1 state + 1 header + 32 SPS + 256 PPS + delimiter + slice header
    // + the SPS and PPS records units are read into
    for (long allowed = 0; allowed < 300; allowed++) {
        h264_stream_t* h;
        {
            FailAfter f(allowed);
            h = h264_new();
        }
        if (allowed < 294) {
            EXPECT_EQ(h, nullptr) << "allowed " << allowed;
        } else {
            ASSERT_NE(h, nullptr);
        }
        h264_free(h);  // a null state is accepted
    }
}

// An SEI unit of three messages (type 5, 6 and 1, one payload byte each).
const std::vector<uint8_t> kSei = {0x06, 0x05, 0x01, 0xAA, 0x06, 0x01, 0xBB, 0x01, 0x01, 0xCC, 0x80};

// A failed unit names no record and leaves none of its messages: the list
// is empty, or still the earlier unit's single message of type 4 when the
// failure came before the SEI reader.  The state reads the unit whole
// afterwards.
void expect_failed_unit_and_recovery(h264_stream_t* h)
{
    EXPECT_EQ(h->nal->parsed, nullptr);
    if (h->num_seis != 0) {
        ASSERT_EQ(h->num_seis, 1);
        EXPECT_EQ(h->seis[0]->payloadType, 4);
    }
    FILE* sink = fopen("/dev/null", "w");
    h264_dbgfile = sink;
    debug_seis(h);
    h264_dbgfile = nullptr;
    fclose(sink);
    std::vector<uint8_t> unit = kSei;
    EXPECT_EQ(read_nal_unit(h, unit.data(), static_cast<int>(unit.size())), static_cast<int>(unit.size()));
    ASSERT_EQ(h->num_seis, 3);
    EXPECT_EQ(h->seis[2]->payload[0], 0xCC);
}

TEST(AllocationFailure, SeiUnitFailsWholeWhicheverAllocationFails)
{
    bool completed = false;
    for (long allowed = 0; allowed < 64 && !completed; allowed++) {
        SCOPED_TRACE("allowed " + std::to_string(allowed));
        h264_stream_t* h = h264_new();
        ASSERT_NE(h, nullptr);
        // a list of the previous unit, which a failed read must not leave
        // in part or in whole
        std::vector<uint8_t> before = {0x06, 0x04, 0x00, 0x80};
        ASSERT_EQ(read_nal_unit(h, before.data(), 4), 4);
        std::vector<uint8_t> unit = kSei;
        int r;
        bool fired;
        testing::internal::CaptureStderr();
        {
            FailAfter f(allowed);
            r = read_nal_unit(h, unit.data(), static_cast<int>(unit.size()));
            fired = f.fired();
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (!fired) {
            EXPECT_EQ(r, static_cast<int>(kSei.size()));
            EXPECT_EQ(h->num_seis, 3);
            EXPECT_EQ(err, "");
            completed = true;
        } else {
            EXPECT_EQ(r, -1);
            // at most one line: the NAL layer's scratch fails silently
            EXPECT_TRUE(err.empty() || (err.rfind("WARNING: ", 0) == 0 && err.find('\n') == err.size() - 1))
                << err;
            expect_failed_unit_and_recovery(h);
        }
        h264_free(h);
    }
    EXPECT_TRUE(completed);
}

TEST(AllocationFailure, SeiStorageFailureIsOneLine)
{
    h264_stream_t* h = h264_new();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> unit = kSei;
    ASSERT_EQ(read_nal_unit(h, unit.data(), static_cast<int>(unit.size())), static_cast<int>(unit.size()));
    int r;
    testing::internal::CaptureStderr();
    {
        // the unit is 11 bytes: only the storage of its three records is as large
        FailFromSize f(3 * sizeof(sei_t));
        r = read_nal_unit(h, unit.data(), static_cast<int>(unit.size()));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
    const std::string refused = ": unit refused\n";
    ASSERT_GE(err.size(), refused.size());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.substr(err.size() - refused.size()), refused);
    // the earlier unit's list is gone, and nothing of this one is left
    EXPECT_EQ(h->num_seis, 0);
    EXPECT_EQ(h->sei, nullptr);
    expect_failed_unit_and_recovery(h);
    h264_free(h);
}

// A Baseline SPS (7.3.2.1.1): profile 66, level 30, id 0,
// log2_max_frame_num_minus4 1, pic_order_cnt_type 2, one reference frame,
// 11 by 9 macroblocks, frames only, direct_8x8_inference, no cropping, no
// VUI.  A PPS (7.3.2.2) of ids 0, CAVLC, one slice group, no weighted
// prediction, zero offsets.
const std::vector<uint8_t> kSps = {0x67, 0x42, 0x00, 0x1E, 0xA6, 0x82, 0xC4, 0xE4};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x38, 0x80};

// An IDR slice (7.3.3) whose 24-bit header (first_mb_in_slice 0, slice_type
// 7, pic_parameter_set_id 0, frame_num 0, idr_pic_id 3, both marking flags
// 0, slice_qp_delta 1) ends on a byte boundary, so that the data kept is
// `data` itself; `data` holds no zero byte, so it needs no escaping.
std::vector<uint8_t> idr_slice_unit(const std::vector<uint8_t>& data)
{
    static const uint8_t header[4] = {0x65, 0x88, 0x80, 0x82};
    std::vector<uint8_t> unit(header, header + 4);
    unit.resize(4 + data.size());
    std::copy(data.begin(), data.end(), unit.begin() + 4);
    return unit;
}

// A slice read with slice data kept: whichever allocation fails, the unit
// fails (-1) with one line, and the kept data is either the earlier slice's,
// whole (a failure before the slice reader), or nothing at all; never a
// part.  The state keeps this slice's data when read again.
TEST(AllocationFailure, SliceWithKeptDataFailsWholeWhicheverAllocationFails)
{
    const std::vector<uint8_t> earlier_data = {0x11, 0x22, 0x33, 0x80};
    std::vector<uint8_t> data(4000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(0x40 + i % 0x80);
    data.back() = 0x80;
    const std::vector<uint8_t> earlier = idr_slice_unit(earlier_data);
    const std::vector<uint8_t> slice = idr_slice_unit(data);
    bool completed = false;
    bool kept_nothing = false;
    for (long allowed = 0; allowed < 64 && !completed; allowed++) {
        SCOPED_TRACE("allowed " + std::to_string(allowed));
        h264_stream_t* h = h264_new();
        ASSERT_NE(h, nullptr);
        slice_data_rbsp_t sd{};
        h->slice_data = &sd;
        std::vector<uint8_t> sps = kSps, pps = kPps, first = earlier;
        ASSERT_EQ(read_nal_unit(h, sps.data(), static_cast<int>(sps.size())), static_cast<int>(sps.size()));
        ASSERT_EQ(read_nal_unit(h, pps.data(), static_cast<int>(pps.size())), static_cast<int>(pps.size()));
        ASSERT_EQ(read_nal_unit(h, first.data(), static_cast<int>(first.size())), static_cast<int>(first.size()));
        ASSERT_EQ(std::vector<uint8_t>(sd.rbsp_buf, sd.rbsp_buf + sd.rbsp_size), earlier_data);

        std::vector<uint8_t> unit = slice;
        int r;
        bool fired;
        testing::internal::CaptureStderr();
        {
            FailAfter f(allowed);
            r = read_nal_unit(h, unit.data(), static_cast<int>(unit.size()));
            fired = f.fired();
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (!fired) {
            EXPECT_EQ(r, static_cast<int>(unit.size()));
            EXPECT_EQ(err, "");
            completed = true;
        } else {
            EXPECT_EQ(r, -1);
            const std::string refused = ": unit refused\n";
            EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line expected: " << err;
            ASSERT_GE(err.size(), refused.size()) << err;
            EXPECT_EQ(err.substr(err.size() - refused.size()), refused);
            if (sd.rbsp_buf == nullptr) {
                kept_nothing = true;
                EXPECT_EQ(sd.rbsp_size, 0);
                EXPECT_EQ(sd._lead_bits, 0);
                EXPECT_EQ(sd._lead_bits_value, 0);
            } else {
                EXPECT_EQ(std::vector<uint8_t>(sd.rbsp_buf, sd.rbsp_buf + sd.rbsp_size), earlier_data);
            }
            unit = slice;
            EXPECT_EQ(read_nal_unit(h, unit.data(), static_cast<int>(unit.size())), static_cast<int>(unit.size()));
        }
        EXPECT_EQ(h->nal->parsed, static_cast<void*>(h->sh));
        EXPECT_EQ(h->sh->slice_type, 7);
        ASSERT_NE(sd.rbsp_buf, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(sd.rbsp_buf, sd.rbsp_buf + sd.rbsp_size), data);
        free(sd.rbsp_buf);
        h->slice_data = nullptr;
        h264_free(h);
    }
    EXPECT_TRUE(completed);
    // The kept data's own allocation was among those that failed.
    EXPECT_TRUE(kept_nothing);
}

TEST(AllocationFailure, NalUnitScratchFailsTheUnit)
{
    h264_stream_t* h = h264_new();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> aud = {0x09, 0xF0};
    {
        FailAfter f(0);
        EXPECT_EQ(read_nal_unit(h, aud.data(), 2), -1);
    }
    uint8_t out[8];
    {
        FailAfter f(0);
        EXPECT_EQ(write_nal_unit(h, out, sizeof out), -1);
    }
    EXPECT_EQ(read_nal_unit(h, aud.data(), 2), 2);
    h264_free(h);
}

}  // namespace
