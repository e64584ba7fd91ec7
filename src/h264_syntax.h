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

// The cursor's position in bits from its start.
static inline long long _bs_bit_pos(const bs_t* b)
{
    return static_cast<long long>(b->p - b->start) * 8 + 8 - b->bits_left;
}

// Whether the cursor has read past the last bit of the data, by a single bit
// or more: bs_overrun() shows it only from a whole byte on.
static inline bool _bs_past_data(const bs_t* b)
{
    return b->p >= b->end && (b->p > b->end || b->bits_left < 8);
}

// Reports a diagnostic about the unit being read: to the stream's callback,
// or, without one (or without a stream), its text to standard error.  A
// refusal also marks the unit as refused.  `unit_bit` counts from the NAL
// header's first bit (an RBSP cursor's position + 8), -1 when unknown.
void _h264_diagnose(h264_stream_t* h, int kind, const char* element, bool has_value, long long value, long long limit,
                    long long unit_bit, const char* text);

// Refuses the unit at the cursor, with its diagnostic.
void _h264_refuse(h264_stream_t* h, bs_t* b, int kind, const char* element, bool has_value, long long value,
                  long long limit, long long unit_bit, const char* text);

// The unit bit position of an RBSP cursor.
static inline long long _unit_bit(const bs_t* b) { return _bs_bit_pos(b) + 8; }

// The name of a syntax element as a description line gives it: the name of
// its record field, and its indices when it is an array entry.
struct syntax_name {
    const char* name;
    int i = -1;
    int j = -1;
    syntax_name(const char* n) : name(n) {}
    syntax_name(const char* n, int i_) : name(n), i(i_) {}
    syntax_name(const char* n, int i_, int j_) : name(n), i(i_), j(j_) {}
};

// What both directions share: the cursor, and the refusal of a value that
// lies outside the range a description line gives (an id that has no slot,
// a count beyond an array, a width the cursor cannot take).  A refusal
// leaves the cursor run past its end, so the unit is rejected.
struct rbsp_direction {
    h264_stream_t* h;
    bs_t* b;
    // Cleared when the unit names no record of the stream state (an id with
    // no slot), so that the NAL layer reports nothing as parsed.
    bool has_record = true;

    rbsp_direction(h264_stream_t* hs, bs_t* bs) : h(hs), b(bs) {}

    // ue(v) values are unsigned: a code of 2^31 or more, held as a negative
    // field, is beyond any maximum.
    static bool in_range(int value, int min, int max, bool is_unsigned)
    {
        if (is_unsigned) return static_cast<uint32_t>(value) >= static_cast<uint32_t>(min) &&
                                static_cast<uint32_t>(value) <= static_cast<uint32_t>(max);
        return value >= min && value <= max;
    }
    // The end of min..max that a value outside it lies beyond.
    static int passed_limit(int value, int min, int max, bool is_unsigned)
    {
        bool above = is_unsigned ? static_cast<uint32_t>(value) > static_cast<uint32_t>(max) : value > max;
        return above ? max : min;
    }
};

// Refuses the unit at the cursor for a value outside min..max: the
// diagnostic and its "WARNING: <element> is <value>, more than <limit>:
// unit refused" line.  Always false.
bool _refuse_value(h264_stream_t* h, bs_t* b, syntax_name n, long long pos, int value, int limit,
                   bool is_unsigned, const char* what);
// The diagnostic of a unit that ran out of data inside element n.
void _ran_out(h264_stream_t* h, syntax_name n, long long pos);

// Reads each element from the cursor into its record field, shows it to the
// stream's observer and notes where the data first ran out, with bit
// positions.  The hot path of a scan, a slice read with no observer, takes
// the cached reader below instead.
struct rbsp_reader : rbsp_direction {
    static constexpr bool reading = true;
    h264_observer_t* obs;

    rbsp_reader(h264_stream_t* hs, bs_t* bs) : rbsp_direction(hs, bs), obs(hs ? hs->observer : nullptr) {}

    // A structure begun once the cursor is past the data (it ran out, or
    // the unit was refused) is not in the unit either; `unseen` counts those
    // still open, whose ends come first.
    void begin(const char* name)
    {
        if (past_data()) {
            unseen++;
            return;
        }
        if (obs && obs->begin) obs->begin(obs->ctx, name);
    }
    void begin_list(const char* name)
    {
        if (past_data()) {
            unseen++;
            return;
        }
        if (obs && obs->begin_list) obs->begin_list(obs->ctx, name);
    }
    void begin_item(int i)
    {
        if (past_data()) {
            unseen++;
            return;
        }
        if (obs && obs->begin_item) obs->begin_item(obs->ctx, i);
    }
    void end()
    {
        if (unseen > 0) {
            unseen--;
            return;
        }
        if (obs && obs->end) obs->end(obs->ctx);
    }
    int unseen = 0;
    bool past_data() const { return _bs_past_data(b); }

    long long pos() const { return _bs_bit_pos(b); }
    bool eof() const { return bs_eof(b) != 0; }
    void sync() {}
    long long unit_bit() const { return _unit_bit(b); }
    bool past_end() const { return false; }  // the reads note it as they go

    // After each element: one that ends past the unit's data is not in the
    // unit, nor is any after a refusal (which leaves the cursor past the
    // end).  The first that ran past the data is where it ran out; the
    // observer sees none of them.
    __attribute__((always_inline)) void read(const syntax_name& n, long long pos, long long value)
    {
        if (__builtin_expect(b->p >= b->end, 0) && past_data()) {
            if (h && !h->_unit_ran_out && !h->_unit_refused) _ran_out(h, n, pos);
            return;
        }
        if (obs && obs->element) obs->element(obs->ctx, n.name, n.i, n.j, value, pos + 8);
    }

    __attribute__((always_inline)) void u1(const syntax_name& n, int& v)
    {
        long long p = pos();
        v = static_cast<int>(bs_read_u1(b));
        read(n, p, v);
    }
    // u(n); a width outside 0..32 (one the stream controls) refuses the unit
    // rather than reading a field no record can hold.
    __attribute__((always_inline)) void u(const syntax_name& n, int bits, int& v)
    {
        long long p = pos();
        if (bits < 0 || bits > 32) {
            v = 0;
            refuse(n, p, bits, bits < 0 ? 0 : 32, false, "width of");
            return;
        }
        uint32_t x = bs_read_u(b, bits);
        v = static_cast<int>(x);
        read(n, p, x);
    }
    __attribute__((always_inline)) void ue(const syntax_name& n, int& v)
    {
        long long p = pos();
        uint32_t x = bs_read_ue(b);
        v = static_cast<int>(x);
        read(n, p, x);
    }
    __attribute__((always_inline)) void se(const syntax_name& n, int& v)
    {
        long long p = pos();
        v = bs_read_se(b);
        read(n, p, v);
    }
    // The bounded forms: false when the value read lies outside min..max.
    __attribute__((always_inline)) bool ue(const syntax_name& n, int& v, int min, int max)
    {
        long long p = pos();
        uint32_t x = bs_read_ue(b);
        v = static_cast<int>(x);
        read(n, p, x);
        return in_range(v, min, max, true) || refuse(n, p, v, passed_limit(v, min, max, true), true);
    }
    __attribute__((always_inline)) bool se(const syntax_name& n, int& v, int min, int max)
    {
        long long p = pos();
        v = bs_read_se(b);
        read(n, p, v);
        return in_range(v, min, max, false) || refuse(n, p, v, passed_limit(v, min, max, false), false);
    }
    // A value the description derives (a count taken from another record)
    // that indexes an array.
    bool check(const syntax_name& n, int v, int min, int max)
    {
        if (in_range(v, min, max, true)) return true;
        return refuse(n, _bs_bit_pos(b), v, passed_limit(v, min, max, true), true);
    }

    bool refuse(const syntax_name& n, long long pos, int value, int limit, bool is_unsigned,
                const char* what = nullptr)
    {
        return _refuse_value(h, b, n, pos, value, limit, is_unsigned, what);
    }
};

// What the cached reader below keeps beside its cache: the cursor and the
// buffer's bounds.  It lives apart from the reader, so that the cache
// itself, two scalars, can live in registers: the out-of-line steps take
// this part by reference and the cache by value, and nothing takes the
// reader's address.
struct rbsp_cache_frame {
    bs_t* b;
    long long size = 0;    // bytes in the buffer
    long long loaded = 0;  // bytes from the start taken into the cache
    bool direct = false;   // reading through the cursor
    explicit rbsp_cache_frame(bs_t* bs) : b(bs) {}
};

// The cache after an out-of-line step, and the value the step read.
struct rbsp_cache_step {
    uint64_t bits;  // the next bits, first at the top; zeros below count
    int count;      // how many of them
    uint32_t value;
};

// The count of a cache not in use: below any read's width, so that every
// read takes the out-of-line way, where reading through the cursor is
// tested.
constexpr int kCacheDirect = -(1 << 20);

// At least 56 bits in the cache, or every bit left in the buffer: the cache
// holds only the buffer's bits, and a read that needs more than it holds
// near the end of the buffer goes through the cursor, which reads zeros
// past the end.
static inline void _cache_refill(rbsp_cache_frame& f, uint64_t& bits, int& count)
{
    const uint8_t* start = f.b->start;
    if (f.loaded + 8 <= f.size) {
        uint64_t v;
        memcpy(&v, start + f.loaded, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        int bytes = (63 - count) >> 3;
        bits |= v >> count;
        f.loaded += bytes;
        count += 8 * bytes;
        return;
    }
    while (count <= 56 && f.loaded < f.size) {
        bits |= uint64_t{start[f.loaded]} << (56 - count);
        f.loaded++;
        count += 8;
    }
}

// The cache from the cursor's position.
inline __attribute__((noinline)) rbsp_cache_step _cache_load(rbsp_cache_frame& f)
{
    f.size = f.b->end - f.b->start;
    long long pos = _bs_bit_pos(f.b);
    f.loaded = pos >> 3;
    uint64_t bits = 0;
    int count = 0;
    _cache_refill(f, bits, count);
    int skip = static_cast<int>(pos & 7);
    bits <<= skip;
    count -= skip;  // below 0 when the cursor is past the end
    return {bits, count, 0};
}

// The cursor at the cache's next bit, and reading through it.
static inline void _cache_sync(rbsp_cache_frame& f, int count)
{
    long long pos = 8 * f.loaded - count;
    f.b->p = f.b->start + (pos >> 3);
    f.b->bits_left = 8 - static_cast<int>(pos & 7);
    f.direct = true;
}

// n bits (1 to 32) that the cache does not hold: after a refill, or through
// the cursor into or past the end of the buffer, or when reading through it.
inline __attribute__((noinline)) rbsp_cache_step _cache_take_slow(rbsp_cache_frame& f, uint64_t bits, int count,
                                                                  int n)
{
    if (f.direct) return {bits, count, bs_read_u(f.b, n)};
    if (count >= 0) _cache_refill(f, bits, count);
    if (count >= n) {
        uint32_t v = static_cast<uint32_t>(bits >> (64 - n));
        return {bits << n, count - n, v};
    }
    _cache_sync(f, count);
    uint32_t v = bs_read_u(f.b, n);
    f.direct = false;
    rbsp_cache_step s = _cache_load(f);
    s.value = v;
    return s;
}

// An ue(v) code that is not wholly in the cache: after a refill, or as the
// cursor reads it.
inline __attribute__((noinline)) rbsp_cache_step _cache_ue_slow(rbsp_cache_frame& f, uint64_t bits, int count)
{
    if (f.direct) return {bits, count, bs_read_ue(f.b)};
    if (count >= 0 && count < 57) _cache_refill(f, bits, count);
    int len = 2 * __builtin_clzll(bits | 1) + 1;
    if (len <= count) {
        uint32_t v = static_cast<uint32_t>((bits >> (64 - len)) - 1);
        return {bits << len, count - len, v};
    }
    _cache_sync(f, count);
    uint32_t v = bs_read_ue(f.b);
    f.direct = false;
    rbsp_cache_step s = _cache_load(f);
    s.value = v;
    return s;
}

// The unobserved reader of the hot path (slice headers): the cursor's next
// bits are kept in a 64-bit register, refilled eight bytes at a time, and
// every element is a shift or a count of leading zeros.  Each read gives
// what the bit cursor's own read gives, bits past the end of the buffer
// reading as zeros; the few codes that run into the end of the buffer, and
// everything after a refusal, go through the cursor itself.  The cursor is
// brought up to date by sync(), and when the reader goes.
//
// A read tests its width against the count alone: the cache holds only the
// buffer's bits, and reading through the cursor leaves a count no read can
// take from.  Refills, codes running into the end and reads through the
// cursor go out of line.
template <bool Diagnosed>
struct rbsp_cached_reader_t : rbsp_direction {
    static constexpr bool reading = true;

    rbsp_cached_reader_t(h264_stream_t* hs, rbsp_cache_frame& frame) : rbsp_direction(hs, frame.b), f_(frame)
    {
        set(_cache_load(f_));
    }
    ~rbsp_cached_reader_t() { sync(); }
    rbsp_cached_reader_t(const rbsp_cached_reader_t&) = delete;
    rbsp_cached_reader_t& operator=(const rbsp_cached_reader_t&) = delete;

    void begin(const char*) {}
    void begin_list(const char*) {}
    void begin_item(int) {}
    void end() {}

    // The cursor at the next bit to read, and the reads after through it.
    void sync()
    {
        if (f_.direct) return;
        _cache_sync(f_, count_);
        count_ = kCacheDirect;
    }
    __attribute__((always_inline)) bool eof() const { return f_.direct ? bs_eof(b) != 0 : consumed() >= 8 * f_.size; }

    // The bit position from the unit's first bit, and whether the data has
    // run out by now: for the diagnostics of a slice.
    long long unit_bit() const { return f_.direct ? _unit_bit(b) : consumed() + 8; }
    bool past_end() const { return f_.direct ? _bs_past_data(b) : consumed() > 8 * f_.size; }

    // Diagnosed, where the data first ran out is reported, as the observed
    // reader does.
    __attribute__((always_inline)) long long before() const { return Diagnosed ? consumed() : 0; }
    __attribute__((always_inline)) void after(const syntax_name& n, long long pos)
    {
        if constexpr (Diagnosed) {
            if (__builtin_expect(!f_.direct && consumed() > 8 * f_.size, 0) && !h->_unit_ran_out &&
                !h->_unit_refused)
                _ran_out(h, n, pos);
        } else {
            (void)n;
            (void)pos;
        }
    }

    __attribute__((always_inline)) void u1(const syntax_name& n, int& v)
    {
        long long pos = before();
        v = static_cast<int>(take(1));
        after(n, pos);
    }
    __attribute__((always_inline)) void u(const syntax_name& n, int bits, int& v)
    {
        if (__builtin_expect(bits <= 0 || bits > 32, 0)) {
            v = 0;
            if (bits != 0) refuse(n, bits, bits < 0 ? 0 : 32, false, "width of");
            return;
        }
        long long pos = before();
        v = static_cast<int>(take(bits));
        after(n, pos);
    }
    __attribute__((always_inline)) void ue(const syntax_name& n, int& v)
    {
        long long pos = before();
        v = static_cast<int>(ue_value());
        after(n, pos);
    }
    __attribute__((always_inline)) void se(const syntax_name& n, int& v)
    {
        long long pos = before();
        // As bs_read_se: k odd gives (k + 1) / 2, k even -(k / 2), k taken
        // as a signed 32-bit value; below 2^31 that is k / 2 rounded up,
        // negated for k even.
        uint32_t k = ue_value();
        if (__builtin_expect(k < 0x80000000u, 1)) {
            int half = static_cast<int>(k >> 1);
            v = (k & 1) ? half + 1 : -half;
        } else {
            int32_t ks = static_cast<int32_t>(k);
            v = (ks & 1) ? static_cast<int32_t>((static_cast<int64_t>(ks) + 1) / 2) : -(ks / 2);
        }
        after(n, pos);
    }
    // A refused element is reported where it starts, as the observed reader
    // does; a refused derived value where the cursor is.
    __attribute__((always_inline)) bool ue(const syntax_name& n, int& v, int min, int max)
    {
        long long start = unit_bit() - 8;
        ue(n, v);
        if (__builtin_expect(in_range(v, min, max, true), 1)) return true;
        return refuse_at(n, start, v, passed_limit(v, min, max, true), true);
    }
    __attribute__((always_inline)) bool se(const syntax_name& n, int& v, int min, int max)
    {
        long long start = unit_bit() - 8;
        se(n, v);
        if (__builtin_expect(in_range(v, min, max, false), 1)) return true;
        return refuse_at(n, start, v, passed_limit(v, min, max, false), false);
    }
    __attribute__((always_inline)) bool check(const syntax_name& n, int v, int min, int max)
    {
        if (__builtin_expect(in_range(v, min, max, true), 1)) return true;
        return refuse(n, v, passed_limit(v, min, max, true), true);
    }
    bool refuse(syntax_name n, int value, int limit, bool is_unsigned, const char* what = nullptr)
    {
        return refuse_at(n, unit_bit() - 8, value, limit, is_unsigned, what);
    }
    bool refuse_at(syntax_name n, long long pos, int value, int limit, bool is_unsigned,
                   const char* what = nullptr)
    {
        sync();  // the cursor is past its end now: read through it
        return _refuse_value(h, b, n, pos, value, limit, is_unsigned, what);
    }

private:
    long long consumed() const { return 8 * f_.loaded - count_; }

    __attribute__((always_inline)) uint32_t set(const rbsp_cache_step& s)
    {
        bits_ = s.bits;
        count_ = s.count;
        return s.value;
    }
    // n bits, 1 to 32.
    __attribute__((always_inline)) uint32_t take(int n)
    {
        if (__builtin_expect(count_ < n, 0)) return set(_cache_take_slow(f_, bits_, count_, n));
        uint32_t v = static_cast<uint32_t>(bits_ >> (64 - n));
        bits_ <<= n;
        count_ -= n;
        return v;
    }
    // With at most 64 bits in the cache, a code wholly in it has at most 31
    // leading zeros, and the window gives what the cursor's bit-by-bit read
    // gives for such a code.
    __attribute__((always_inline)) uint32_t ue_value()
    {
        int len = 2 * __builtin_clzll(bits_ | 1) + 1;
        if (__builtin_expect(len <= count_, 1)) {
            uint32_t v = static_cast<uint32_t>((bits_ >> (64 - len)) - 1);
            bits_ <<= len;
            count_ -= len;
            return v;
        }
        return set(_cache_ue_slow(f_, bits_, count_));
    }

    rbsp_cache_frame& f_;
    uint64_t bits_ = 0;  // the next bits, first at the top; zeros below count_
    int count_ = 0;      // how many of them; kCacheDirect reading through the cursor
};

using rbsp_cached_reader = rbsp_cached_reader_t<false>;
using rbsp_diagnosed_reader = rbsp_cached_reader_t<true>;

// Whether a stream's readers must be observed: an observer is set.
static inline bool _observed(const h264_stream_t* h) { return h->observer != nullptr; }

// Writes each record field to the cursor as its element.  A caller's record
// holding a value outside a line's range is refused quietly through the
// cursor: write_nal_unit then returns -1.
struct rbsp_writer : rbsp_direction {
    static constexpr bool reading = false;
    using rbsp_direction::rbsp_direction;

    void begin(const char*) {}
    void begin_list(const char*) {}
    void begin_item(int) {}
    void end() {}

    bool refuse()
    {
        _bs_refuse(b);
        return false;
    }
    void u1(const syntax_name&, const int& v) { bs_write_u1(b, static_cast<uint32_t>(v)); }
    void u(const syntax_name&, int bits, const int& v)
    {
        if (bits < 0 || bits > 32) {
            refuse();
            return;
        }
        bs_write_u(b, bits, static_cast<uint32_t>(v));
    }
    void ue(const syntax_name&, const int& v) { bs_write_ue(b, static_cast<uint32_t>(v)); }
    void se(const syntax_name&, const int& v) { bs_write_se(b, v); }
    bool ue(const syntax_name&, const int& v, int min, int max)
    {
        if (!in_range(v, min, max, true)) return refuse();
        bs_write_ue(b, static_cast<uint32_t>(v));
        return true;
    }
    bool se(const syntax_name&, const int& v, int min, int max)
    {
        if (!in_range(v, min, max, false)) return refuse();
        bs_write_se(b, v);
        return true;
    }
    bool check(const syntax_name&, int v, int min, int max) { return in_range(v, min, max, true) || refuse(); }
};

// One scaling list (7.3.2.1.1.1), entries in coded order.  Reading follows
// the delta_scale chain; writing re-encodes the entries, so the bits written
// need not be those read (a list that ended early is written out in full).
template <class RW>
static void scaling_list_syntax(RW& rw, int list, int* scalingList, int sizeOfScalingList,
                                int* useDefaultScalingMatrixFlag)
{
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < sizeOfScalingList; j++) {
        if (nextScale != 0) {
            int delta_scale;
            if constexpr (RW::reading) {
                rw.se({"delta_scale", list, j}, delta_scale);
                // 64-bit sum: delta_scale may be any se(v) value; the
                // remainder truncates toward zero as in C.
                nextScale = static_cast<int>((static_cast<int64_t>(lastScale) + delta_scale + 256) % 256);
                *useDefaultScalingMatrixFlag = (j == 0 && nextScale == 0);
            } else {
                nextScale = *useDefaultScalingMatrixFlag ? 0 : scalingList[j];
                // 7.4.2.1.1.1: delta_scale lies in -128..127; the difference
                // is taken modulo 256 into that range, which the reader's
                // (lastScale + delta_scale + 256) % 256 undoes.
                uint32_t diff = static_cast<uint32_t>(nextScale) - static_cast<uint32_t>(lastScale);
                delta_scale = static_cast<int>((diff + 128u) & 0xFFu) - 128;
                rw.se({"delta_scale", list, j}, delta_scale);
            }
        }
        if constexpr (RW::reading) scalingList[j] = (nextScale == 0) ? lastScale : nextScale;
        lastScale = scalingList[j];
    }
}

// The scaling lists of an SPS or a PPS: `count` present flags, each
// followed by its list when set.  Lists 0 to 5 are 4x4, the rest 8x8.
template <class RW, class ParameterSet>
static void scaling_lists_syntax(RW& rw, ParameterSet& ps, const char* flag_name, int* present_flag, int count)
{
    rw.begin_list("scaling_lists");
    for (int i = 0; i < count; i++) {
        rw.begin_item(i);
        rw.u1({flag_name, i}, present_flag[i]);
        if (present_flag[i]) {
            if (i < 6)
                scaling_list_syntax(rw, i, ps.ScalingList4x4[i], 16, &ps.UseDefaultScalingMatrix4x4Flag[i]);
            else
                scaling_list_syntax(rw, i, ps.ScalingList8x8[i - 6], 64, &ps.UseDefaultScalingMatrix8x8Flag[i - 6]);
        }
        rw.end();
    }
    rw.end();
}

// One entry of the dispatch by nal_unit_type (Table 7-1), shared by
// reading, writing and the dump.
struct nal_handler {
    // The record the payload was read into (a failed parameter set's is the
    // stream's scratch record), or null when the unit named no record.
    void* (*read)(h264_stream_t*, bs_t*);
    void (*write)(h264_stream_t*, bs_t*);
    int sizeof_record;
    void (*dump)(h264_stream_t*, nal_t*);  // the record's dump after the NAL header
};
// Never null: types without a reader have a handler whose read is null.
const nal_handler* _nal_handler_for(int nal_unit_type);

// Parameter set readers as the NAL layer calls them.
void* _read_seq_parameter_set(h264_stream_t* h, bs_t* b);
void* _read_pic_parameter_set(h264_stream_t* h, bs_t* b);
// The slice layer reader: the header record, also for a refused slice.
void* _read_slice_layer(h264_stream_t* h, bs_t* b);

// The rbsp_stop_one_bit (7.2) as a bit offset from b->start: the lowest set
// bit of the last non-zero byte, or -1 when no byte holds a 1 bit.  A loop
// that tests more_rbsp_data() after each element finds it once per unit and
// then tests with _more_rbsp_data_at(), instead of walking back over the
// unit's zero tail each time.
static inline int64_t _rbsp_stop_bit_offset(const bs_t* b)
{
    const uint8_t* q = b->end;
    while (q > b->start && q[-1] == 0) q--;
    if (q == b->start) return -1;
    return static_cast<int64_t>(q - 1 - b->start) * 8 + 7 - __builtin_ctz(q[-1]);
}

// more_rbsp_data(): the cursor's next bit lies before the stop bit.
static inline bool _more_rbsp_data_at(const bs_t* b, int64_t stop_bit)
{
    return static_cast<int64_t>(b->p - b->start) * 8 + (8 - b->bits_left) < stop_bit;
}

#endif
