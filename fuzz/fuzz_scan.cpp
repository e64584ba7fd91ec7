// libFuzzer target for the analyzer's scan loop: the block scan of an Annex
// B byte stream (annexb_scan) over the input held in memory, at the
// program's block size of 32 MiB and at a small one taken from the input
// (1 to 4096 bytes), so that units straddle blocks and blocks without a
// whole unit are dropped; then the analyzer's per-unit work on the units it
// finds, in each of its outputs: the text dump, JSON Lines, the summary (as
// text and as JSON) and probe mode, all written to /dev/null.
//
// Traps (reported by libFuzzer as crashes) mark broken guarantees of the
// scan, checked against the input itself:
// - a reported unit is the input's bytes at its offset, preceded by a start
//   code 00 00 01, ended by 00 00 00, 00 00 01 or the end of the input
//   (trailing zero bytes excluded), holding no such triple, and after the
//   units and dropped spans reported before it; its preview bytes are the
//   up to four input bytes before it;
// - a dropped span is non-empty and lies after what was reported before;
// - a scan that dropped nothing reports exactly the units between the
//   start codes of the input (7.4.1 framing, B.2), found here on their own;
//   one that dropped something reports some of them.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include <nalscope/h264_stream.h>

#include "analyzer.h"
#include "scan.h"

namespace {

FILE* null_sink()
{
    static FILE* sink = fopen("/dev/null", "w");
    return sink;
}

struct unit_span {
    long long offset;
    long long size;
    bool operator==(const unit_span& o) const { return offset == o.offset && size == o.size; }
};

// The input as the scan's last pass sees it: followed by a start code of
// its own (00 00 00 01).
class extended_input {
public:
    extended_input(const uint8_t* data, size_t size) : data_(data), size_(static_cast<long long>(size)) {}
    long long size() const { return size_; }
    uint8_t at(long long i) const
    {
        if (i < size_) return data_[i];
        return i == size_ + 3 ? 0x01 : 0x00;
    }
    // 00 00 00 or 00 00 01 at i: what ends a unit.
    bool end_marker_at(long long i) const { return at(i) == 0 && at(i + 1) == 0 && at(i + 2) <= 1; }
    bool start_code_at(long long i) const { return at(i) == 0 && at(i + 1) == 0 && at(i + 2) == 1; }

private:
    const uint8_t* data_;
    long long size_;
};

// Every non-empty unit of the input: after each 00 00 01 whose next byte is
// an input byte, up to the first end marker from that byte on.  A start code
// cannot lie inside a unit, since its 00 00 01 would end the unit.
std::vector<unit_span> units_between_start_codes(const extended_input& in)
{
    std::vector<unit_span> units;
    for (long long s = 0; s + 3 < in.size(); s++) {
        if (!in.start_code_at(s)) continue;
        long long begin = s + 3;
        long long end = begin;
        while (!in.end_marker_at(end)) end++;
        if (end > begin) units.push_back({begin, end - begin});
        s = end - 1;  // the next start code is at the end marker or later
    }
    return units;
}

// Checks each report of a scan against the input as it goes.
class checking_sink : public scan_sink {
public:
    checking_sink(const uint8_t* data, size_t size) : data_(data), in_(data, size) {}

    bool unit(long long offset, uint8_t* unit, int size, const uint8_t* preview_from, int escapes) override
    {
        if (size <= 0 || offset < 3 || offset + size > in_.size() || offset < reported_to_) __builtin_trap();
        if (memcmp(unit, data_ + offset, static_cast<size_t>(size)) != 0) __builtin_trap();
        if (!in_.start_code_at(offset - 3)) __builtin_trap();
        if (!in_.end_marker_at(offset + size)) __builtin_trap();
        for (long long i = offset; i < offset + size; i++)
            if (in_.end_marker_at(i)) __builtin_trap();
        long long before = unit - preview_from;
        if (before < 0 || before > 4 || before > offset) __builtin_trap();
        if (memcmp(preview_from, data_ + offset - before, static_cast<size_t>(before)) != 0) __builtin_trap();
        // Whether a zero pair after the header byte is followed by a byte of
        // 03 or less, all three bytes inside the unit, and whether unescaping
        // then finds a forbidden pattern.
        bool special = false;
        for (int i = 1; i + 2 < size && !special; i++) special = unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] <= 3;
        int expected = NAL_ESCAPES_NONE;
        if (special) {
            std::vector<uint8_t> rbsp(static_cast<size_t>(size));
            int nal_size = size, rbsp_size = size;
            expected = nal_to_rbsp(unit, &nal_size, rbsp.data(), &rbsp_size) < 0 ? NAL_ESCAPES_FORBIDDEN
                                                                                   : NAL_ESCAPES_CLEAN;
        }
        if (escapes != expected) __builtin_trap();
        units.push_back({offset, size});
        reported_to_ = offset + size;
        return true;
    }

    void discarded(long long from, long long to) override
    {
        if (from < reported_to_ || to <= from || to > in_.size()) __builtin_trap();
        reported_to_ = to;
        discards++;
    }

    std::vector<unit_span> units;
    int discards = 0;

private:
    const uint8_t* data_;
    extended_input in_;
    long long reported_to_ = 0;
};

void check_scan(annexb_scan& scan, const uint8_t* data, size_t size, const std::vector<unit_span>& expected)
{
    checking_sink sink(data, size);
    memory_source in(data, size);
    if (!scan.run(in, sink)) __builtin_trap();  // memory does not fail
    if (sink.discards == 0) {
        if (sink.units != expected) __builtin_trap();
        return;
    }
    // Whatever was reported is among the units of the input.
    size_t k = 0;
    for (const unit_span& u : sink.units) {
        while (k < expected.size() && expected[k].offset < u.offset) k++;
        if (k == expected.size() || !(expected[k] == u)) __builtin_trap();
    }
}

void run_analyzer(annexb_scan& scan, const uint8_t* data, size_t size, const analyzer_options& opt)
{
    h264_stream_t* h = h264_new();
    if (h == nullptr) return;
    {
        analyzer a(h, opt);
        memory_source in(data, size);
        scan.run(in, a);
        a.finish(static_cast<long long>(size));
    }
    h264_free(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Offsets and sizes stay far from the int range of find_nal_unit.
    if (size > (64u << 20)) return 0;
    h264_dbgfile = null_sink();
    if (h264_dbgfile == nullptr) return 0;

    // The program's scan, allocated once: 32 MiB.
    static annexb_scan* const full = new annexb_scan();
    if (!full->ok()) return 0;
    // A small block from the last byte and the size: 1 to 4096 bytes.
    size_t block = 1 + ((size > 0 ? static_cast<size_t>(data[size - 1]) << 4 : 0) | (size & 15));
    annexb_scan small(block);
    if (!small.ok()) return 0;

    extended_input in(data, size);
    const std::vector<unit_span> expected = units_between_start_codes(in);
    check_scan(*full, data, size, expected);
    check_scan(small, data, size, expected);

    analyzer_options text;
    run_analyzer(small, data, size, text);

    analyzer_options json;
    json.json = true;
    run_analyzer(*full, data, size, json);

    analyzer_options summary;
    summary.summary = true;
    summary.json = (size & 1) != 0;
    run_analyzer(small, data, size, summary);

    // -p, and -p -v 1 (the codec line in the middle of the dump).
    analyzer_options probe;
    probe.probe = true;
    probe.verbose = (size & 2) != 0 ? 1 : 0;
    run_analyzer(*full, data, size, probe);
    return 0;
}
