// Diagnostics of the units being read: one route for everything the
// readers notice, to the stream's callback or to standard error.
#include <stdio.h>

#include "h264_syntax.h"

// Delivers each finding to the stream's callback, or prints its text to stderr when there is no
// stream or callback. Refusals and memory failures also mark the unit as refused, before the
// callback runs. _refuse_value words a range error and passes it through _h264_refuse, which
// reports it and then refuses the bit reader.
void _h264_diagnose(h264_stream_t* h, int kind, const char* element, bool has_value, long long value, long long limit,
                    long long unit_bit, const char* text)
{
    if (h != nullptr && (kind == H264_DIAG_REFUSED || kind == H264_DIAG_NO_MEMORY)) h->_unit_refused = 1;
    if (h == nullptr || h->diagnostic == nullptr) {
        if (text != nullptr) fputs(text, stderr);
        return;
    }
    h264_diagnostic_t d{};
    d.kind = kind;
    d.element = element;
    d.has_value = has_value ? 1 : 0;
    d.value = has_value ? value : 0;
    d.limit = has_value ? limit : 0;
    d.bit_position = unit_bit < 0 ? -1 : unit_bit;
    d.text = text;
    // The record and its text may be locals, so the callback must copy what it wants to keep.
    h->diagnostic(h->diagnostic_ctx, &d);
}

void _h264_refuse(h264_stream_t* h, bs_t* b, int kind, const char* element, bool has_value, long long value,
                  long long limit, long long unit_bit, const char* text)
{
    _h264_diagnose(h, kind, element, has_value, value, limit, unit_bit, text);
    _bs_refuse(b);
}

bool _refuse_value(h264_stream_t* h, bs_t* b, syntax_name n, long long pos, int value, int limit,
                   bool is_unsigned, const char* what)
{
    char text[256];
    long long v = is_unsigned ? static_cast<long long>(static_cast<uint32_t>(value)) : value;
    // An unsigned -1 is compared and shown as 4294967295, hence "more than" the limit.
    bool above = is_unsigned ? static_cast<uint32_t>(value) > static_cast<uint32_t>(limit) : value > limit;
    snprintf(text, sizeof text, "WARNING: %s%s%s is %lld, %s than %d: unit refused\n", what ? what : "",
             what ? " " : "", n.name, v, above ? "more" : "less", limit);
    _h264_refuse(h, b, H264_DIAG_REFUSED, n.name, true, v, limit, pos + 8, text);
    return false;
}

// Passes no text, so without a callback only the flag records it; h must not be null.
void _ran_out(h264_stream_t* h, syntax_name n, long long pos)
{
    h->_unit_ran_out = 1;
    _h264_diagnose(h, H264_DIAG_TRUNCATED, n.name, false, 0, 0, pos + 8, nullptr);
}
