// Allocation failures inside the library.  The library's calls to malloc,
// calloc and realloc are routed through the wrappers below (the link uses
// --wrap), which fail the call chosen by the test; every path must leave the
// stream state consistent and release what it took (LeakSanitizer checks
// that in the sanitizer build).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include <nalscope/h264_stream.h>

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t n);

// Allocations left before the one that fails; negative: none fails.
static long fail_after = -1;

static bool should_fail()
{
    if (fail_after < 0) return false;
    return fail_after-- == 0;
}

void* __wrap_malloc(size_t n) { return should_fail() ? nullptr : __real_malloc(n); }
void* __wrap_calloc(size_t n, size_t size) { return should_fail() ? nullptr : __real_calloc(n, size); }
void* __wrap_realloc(void* p, size_t n) { return should_fail() ? nullptr : __real_realloc(p, n); }
}

namespace {

// Fails the allocation after `allowed` successful ones, until reset.
struct FailAfter {
    explicit FailAfter(long allowed) { fail_after = allowed; }
    ~FailAfter() { fail_after = -1; }
    bool fired() const { return fail_after < 0; }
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

TEST(AllocationFailure, SeiListCountsOnlyLiveMessages)
{
    bool completed = false;
    for (long allowed = 0; allowed < 64 && !completed; allowed++) {
        h264_stream_t* h = h264_new();
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> unit = kSei;
        int r;
        bool fired;
        {
            FailAfter f(allowed);
            r = read_nal_unit(h, unit.data(), static_cast<int>(unit.size()));
            fired = f.fired();
        }
        if (!fired) {
            EXPECT_EQ(r, static_cast<int>(unit.size()));
            EXPECT_EQ(h->num_seis, 3);
            completed = true;
        } else {
            EXPECT_EQ(r, -1) << "allowed " << allowed;
            ASSERT_LE(h->num_seis, 3);
            for (int i = 0; i < h->num_seis; i++) {
                ASSERT_NE(h->seis[i], nullptr);
                sei_t* s = h->seis[i];
                // a record holds its payload, or none with the bytes counted missing
                EXPECT_TRUE(s->payload != nullptr || s->_payload_missing == s->payloadSize) << "message " << i;
            }
        }
        // The list stays usable: dumped, read over, and freed.
        FILE* sink = fopen("/dev/null", "w");
        h264_dbgfile = sink;
        debug_seis(h);
        h264_dbgfile = nullptr;
        fclose(sink);
        EXPECT_EQ(read_nal_unit(h, unit.data(), static_cast<int>(unit.size())), static_cast<int>(unit.size()));
        EXPECT_EQ(h->num_seis, 3);
        h264_free(h);
    }
    EXPECT_TRUE(completed);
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
