// The stream summary.
#include "summary.h"

struct stream_summary::state {
    long long input_size = 0;
    long long units = 0;
};

stream_summary::stream_summary() : s_(new state) {}
stream_summary::~stream_summary() = default;

void stream_summary::unit(long long, long long, const h264_stream_t*, int) { s_->units++; }
void stream_summary::diagnostic(long long, const h264_diagnostic_t*) {}
void stream_summary::discarded(long long, long long) {}
void stream_summary::finish(long long input_size) { s_->input_size = input_size; }

void stream_summary::print_text(out_buffer& out) const
{
    out.put("input_size ");
    out.put_int(s_->input_size);
    out.put("\nunits ");
    out.put_int(s_->units);
    out.put('\n');
}

void stream_summary::print_json(out_buffer& out) const
{
    out.put("{\"input_size\":");
    out.put_int(s_->input_size);
    out.put(",\"units\":");
    out.put_int(s_->units);
    out.put("}\n");
}
