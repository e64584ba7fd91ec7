// libFuzzer target for the AVC decoder configuration record: read_avcc on
// the input, debug_avcc, write_avcc, and a second read of what was written.
//
// Trap (reported as a crash) only for a broken guarantee: a record read
// without overrun whose every table entry is set consists of parameter sets
// that were all read successfully, so it must be written again, and the
// written record must read back whole with every entry set.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <nalscope/h264_avcc.h>
#include <nalscope/h264_stream.h>

namespace {

bool silence_output()
{
    // debug_avcc prints its own lines on standard output, the nested
    // parameter set dumps on h264_dbgfile.
    if (freopen("/dev/null", "w", stdout) == nullptr) return false;
    h264_dbgfile = fopen("/dev/null", "w");
    return h264_dbgfile != nullptr;
}

bool all_entries_set(const avcc_t* a)
{
    for (int i = 0; i < a->numOfSequenceParameterSets; i++)
        if (a->sps_table == nullptr || a->sps_table[i] == nullptr) return false;
    for (int i = 0; i < a->numOfPictureParameterSets; i++)
        if (a->pps_table == nullptr || a->pps_table[i] == nullptr) return false;
    return true;
}

void read_back(const uint8_t* data, int size, bool must_succeed)
{
    std::vector<uint8_t> buf(data, data + size);
    h264_stream_t* h = h264_new();
    avcc_t* a = avcc_new();
    if (h != nullptr && a != nullptr) {
        bs_t b;
        bs_init(&b, buf.data(), buf.size());
        int rc = read_avcc(a, h, &b);
        debug_avcc(a);
        if (must_succeed && (rc != size || !all_entries_set(a))) __builtin_trap();
    }
    if (a != nullptr) avcc_free(a);
    if (h != nullptr) h264_free(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool silenced = silence_output();
    if (!silenced) return 0;
    if (size > (1u << 20)) return 0;

    // One spare byte keeps the buffer non-null for an empty input: the cursor
    // moves its pointer past the end as it reads.
    std::vector<uint8_t> in(size + 1, 0);
    if (size > 0) memcpy(in.data(), data, size);
    h264_stream_t* h = h264_new();
    avcc_t* a = avcc_new();
    if (h == nullptr || a == nullptr) {
        if (a != nullptr) avcc_free(a);
        if (h != nullptr) h264_free(h);
        return 0;
    }

    bs_t b;
    bs_init(&b, in.data(), size);
    int rc = read_avcc(a, h, &b);
    debug_avcc(a);
    const bool complete = rc > 0 && all_entries_set(a);

    // Each unit is generated from a record the input filled, so a few times
    // the input is room enough; write_avcc refuses what does not fit.
    std::vector<uint8_t> out(size * 4 + 4096, 0);
    bs_t w;
    bs_init(&w, out.data(), out.size());
    int written = write_avcc(a, h, &w);
    if (complete && written <= 0) __builtin_trap();
    if (written > 0) read_back(out.data(), written, complete);

    avcc_free(a);
    h264_free(h);
    return 0;
}
