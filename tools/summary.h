// The stream at a glance: what the units are, which parameter sets the
// stream carries, how its pictures and GOPs are built, their picture order
// counts, and every diagnostic with the offset of its unit.  Fed one unit
// at a time while the scan runs, printed once after it; it keeps a few
// numbers per picture, not the units.
#ifndef NALSCOPE_TOOLS_SUMMARY_H
#define NALSCOPE_TOOLS_SUMMARY_H

#include <memory>

#include <nalscope/h264_stream.h>

#include "out_buffer.h"

class stream_summary {
public:
    stream_summary();
    ~stream_summary();
    stream_summary(const stream_summary&) = delete;
    stream_summary& operator=(const stream_summary&) = delete;

    // After read_nal_unit() of each unit found: `h` holds what the unit was
    // read as (h->nal, and h->nal->parsed, h->sh, h->sps, h->pps), `rc` is
    // the result.
    void unit(long long offset, long long size, const h264_stream_t* h, int rc);
    // A diagnostic of the unit at `offset`, as the stream state's callback
    // receives it (the pointers live only for the call).
    void diagnostic(long long offset, const h264_diagnostic_t* d);
    // Bytes from `from` up to `to` that held no unit.
    void discarded(long long from, long long to);
    // After the scan: the input's size in bytes.
    void finish(long long input_size);

    void print_text(out_buffer& out) const;
    // One JSON object and a line end.
    void print_json(out_buffer& out) const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

#endif
