// Internal to the syntax library: the two directions of a syntax description.
//
// Each RBSP structure is described once, as a template over a "direction"
// that either reads an element from the cursor into a record field or writes
// the field to the cursor.  `if constexpr (RW::reading)` marks the few places
// where reading and writing really differ.
#ifndef NALSCOPE_H264_SYNTAX_H
#define NALSCOPE_H264_SYNTAX_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include <nalscope/bs.h>
#include <nalscope/h264_stream.h>

// Scratch memory of one call, from malloc, released on every path.
struct free_deleter {
    void operator()(void* p) const { free(p); }
};
using scratch_t = std::unique_ptr<uint8_t, free_deleter>;

// Leaves the cursor run past its end, so that the NAL layer's one overrun
// test rejects the unit.  Further reads yield zeros, further writes drop.
static inline void _bs_refuse(bs_t* b)
{
    if (b->p <= b->end) b->p = b->end + 1;
    b->bits_left = 8;
}

// Shared by both directions: a count or id read from the stream, or taken
// from a caller's record, that indexes an array or table of `max` + 1
// entries.  A larger value (an ue(v) code of 2^31 or more counts as larger)
// refuses the unit.
struct rbsp_limits {
    bs_t* b;
    bool within(const char* element, int value, int max, bool warn)
    {
        if (static_cast<uint32_t>(value) <= static_cast<uint32_t>(max)) return true;
        if (warn)
            fprintf(stderr, "WARNING: %s is %u, more than %d: unit refused\n", element,
                    static_cast<uint32_t>(value), max);
        _bs_refuse(b);
        return false;
    }
};

struct rbsp_reader : rbsp_limits {
    static constexpr bool reading = true;
    // Cleared when the unit names no record of the stream state (an id with
    // no slot), so that the NAL layer reports nothing as parsed.
    bool has_record = true;

    explicit rbsp_reader(bs_t* bs) : rbsp_limits{bs} {}
    void u1(int& v) { v = static_cast<int>(bs_read_u1(b)); }
    void u(int n, int& v) { v = static_cast<int>(bs_read_u(b, n)); }
    void u8(int& v) { v = static_cast<int>(bs_read_u8(b)); }
    void ue(int& v) { v = static_cast<int>(bs_read_ue(b)); }
    void se(int& v) { v = bs_read_se(b); }
    bool within(const char* element, int value, int max) { return rbsp_limits::within(element, value, max, true); }
};

struct rbsp_writer : rbsp_limits {
    static constexpr bool reading = false;
    bool has_record = true;

    explicit rbsp_writer(bs_t* bs) : rbsp_limits{bs} {}
    void u1(const int& v) { bs_write_u1(b, static_cast<uint32_t>(v)); }
    void u(int n, const int& v) { bs_write_u(b, n, static_cast<uint32_t>(v)); }
    void u8(const int& v) { bs_write_u8(b, static_cast<uint32_t>(v)); }
    void ue(const int& v) { bs_write_ue(b, static_cast<uint32_t>(v)); }
    void se(const int& v) { bs_write_se(b, v); }
    // A caller's record that would index past an array is refused quietly:
    // write_nal_unit then returns -1.
    bool within(const char* element, int value, int max) { return rbsp_limits::within(element, value, max, false); }
};

// The scaling lists of an SPS or a PPS (7.3.2.1.1.1): `count` present flags
// (at most 8), each followed by its list when set.  Lists 0 to 5 are 4x4,
// 6 and 7 are 8x8.  The writer re-encodes each list from its entries.
template <class RW, class ParameterSet>
static void scaling_lists_syntax(RW& rw, ParameterSet& ps, int* present_flag, int count)
{
    for (int i = 0; i < count; i++) {
        rw.u1(present_flag[i]);
        if (!present_flag[i]) continue;
        int* list = i < 6 ? ps.ScalingList4x4[i] : ps.ScalingList8x8[i - 6];
        int size = i < 6 ? 16 : 64;
        int* flag = i < 6 ? &ps.UseDefaultScalingMatrix4x4Flag[i] : &ps.UseDefaultScalingMatrix8x8Flag[i - 6];
        if constexpr (RW::reading)
            read_scaling_list(rw.b, list, size, flag);
        else
            write_scaling_list(rw.b, list, size, *flag);
    }
}

// Readers as the NAL layer calls them.  They return false when the unit
// named no record of its own, so that nothing is reported as parsed.
bool _read_seq_parameter_set(h264_stream_t* h, bs_t* b);
bool _read_pic_parameter_set(h264_stream_t* h, bs_t* b);

#endif
