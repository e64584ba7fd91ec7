// The NAL unit layer: Annex B framing, emulation prevention (7.4.1), the
// reading, peeking and writing of whole NAL units, and the RBSP trailing
// bits shared by every structure.
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "h264_syntax.h"

// ---------------------------------------------------------------------------
// Framing

// A start code 00 00 01 or 00 00 00 01 at i, wholly within size; its length
// or 0.
static inline int start_code_at(const uint8_t* buf, int size, int i)
{
    if (i + 3 <= size && buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) return 3;
    if (i + 4 <= size && buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0 && buf[i + 3] == 1) return 4;
    return 0;
}

// 0x80 in each byte of v that is zero, 0 elsewhere (exact: no carries
// cross bytes).
static inline uint64_t zero_bytes(uint64_t v)
{
    const uint64_t lo7 = 0x7F7F7F7F7F7F7F7Full;
    uint64_t t = (v & lo7) + lo7;
    return ~(t | v | lo7);
}

// Scans for the first position k in [from, limit) with buf[k] == 0,
// buf[k + 1] == 0 and buf[k + 2] <= max; returns it, or -1.  The caller
// guarantees that limit + 2 bytes are readable.
//
// Every special pattern of the byte stream (start codes, end markers,
// emulation prevention) begins with a zero pair, which is rare in coded
// data, so the scan looks for zero pairs eight bytes at a time.
__attribute__((always_inline)) static inline int find_zero_pair(const uint8_t* buf, int from, int limit, uint8_t max)
{
    int k = from;
#if defined(__SSE2__)
    // Sixty-four positions at a time.  Coded data holds a zero byte in about
    // one block in five, so a block is first tested for any zero byte (four
    // loads, their bytewise minimum, one compare); only then are its pairs
    // formed from the byte mask, the pair that crosses into the next block
    // included.  The loads reach byte k + 64, within the readable limit + 2
    // while k + 64 < limit + 2.
    const __m128i zero = _mm_setzero_si128();
    while (k + 64 < limit + 2) {
        // The blocks without a zero byte, in a loop of their own.
        const uint8_t* p = buf + k;
        const uint8_t* last = buf + (limit + 2 - 64);  // past k: the block at p may be loaded while p < last
        __m128i v0, v1, v2, v3;
        for (;;) {
            const __m128i* q = reinterpret_cast<const __m128i*>(p);
            v0 = _mm_loadu_si128(q);
            v1 = _mm_loadu_si128(q + 1);
            v2 = _mm_loadu_si128(q + 2);
            v3 = _mm_loadu_si128(q + 3);
            __m128i low = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)) != 0) break;
            p += 64;
            if (p >= last) break;
        }
        k = static_cast<int>(p - buf);
        if (p >= last) break;
        __m128i z0 = _mm_cmpeq_epi8(v0, zero);
        __m128i z1 = _mm_cmpeq_epi8(v1, zero);
        __m128i z2 = _mm_cmpeq_epi8(v2, zero);
        __m128i z3 = _mm_cmpeq_epi8(v3, zero);
        uint64_t z = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(z0))) |
                     static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(z1))) << 16 |
                     static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(z2))) << 32 |
                     static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(z3))) << 48;
        // Bit m: bytes k + m and k + m + 1 are zero.
        uint64_t pairs = z & (z >> 1);
        if (buf[k + 64] == 0) pairs |= z & (uint64_t{1} << 63);
        for (; pairs != 0; pairs &= pairs - 1) {
            int m = k + __builtin_ctzll(pairs);
            if (m >= limit) return -1;
            if (buf[m + 2] <= max) return m;
        }
        k += 64;
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (k + 8 <= limit + 2) {
        uint64_t v;
        memcpy(&v, buf + k, sizeof v);
        uint64_t z = zero_bytes(v);
        uint64_t pairs = z & (z >> 8);  // byte m and byte m + 1 of the word are zero
        if (pairs == 0) {
            k += 7;  // a pair starting at the last byte is seen by the next word
            continue;
        }
        int m = k + (__builtin_ctzll(pairs) >> 3);
        if (m >= limit) return -1;
        if (buf[m + 2] <= max) return m;
        k = m + 1;
    }
#endif
    // A third byte above `max` rules out a match at k, k + 1 and k + 2 at
    // once; a non-zero second byte rules out k and k + 1.
    while (k < limit) {
        if (buf[k + 2] > max) {
            k += 3;
        } else if (buf[k + 1] != 0) {
            k += 2;
        } else if (buf[k] != 0) {
            k += 1;
        } else {
            return k;
        }
    }
    return -1;
}

// The framing; with `escapes`, the end search also stops at the zero pairs
// followed by 02 or 03 (which only emulation prevention or a forbidden
// pattern gives inside a unit), until it meets a forbidden one.
__attribute__((always_inline)) static inline int find_unit(uint8_t* buf, int size, int* nal_start, int* nal_end,
                                                           int* escapes)
{
    *nal_start = 0;
    *nal_end = 0;
    if (escapes) *escapes = 1;

    // Start code: position 0 always, later positions while i + 4 < size.
    // Every start code begins 00 00 followed by 00 or 01.
    int len = start_code_at(buf, size, 0);
    int i = 0;
    for (int from = 1; len == 0;) {
        i = find_zero_pair(buf, from, size - 4, 0x01);
        if (i < 0) return 0;
        len = start_code_at(buf, size, i);
        from = i + 1;
    }
    int start = i + len;
    *nal_start = start;

    // End marker 00 00 00 or 00 00 01: at the unit's first position when its
    // three bytes are there (an empty unit), later only while j + 3 < size.
    if (start + 3 <= size && buf[start] == 0 && buf[start + 1] == 0 && buf[start + 2] <= 1) {
        *nal_end = start;
        return 0;
    }
    // A pair followed by 02 or 03 at k lies inside the unit with its third
    // byte: the end marker is a zero pair, so it starts at k + 3 or later,
    // and the byte at k + 3 is the unit's or the end marker's first.  An 03
    // may end the unit (unescaping drops it); before a byte of 03 or less
    // it is an emulation prevention byte.
    int from = start + 1;
    int max = escapes ? 0x03 : 0x01;
    int found = NAL_ESCAPES_NONE;
    int j;
    for (;;) {
        j = find_zero_pair(buf, from, size - 3, static_cast<uint8_t>(max));
        if (j < 0 || buf[j + 2] <= 0x01) break;
        if (buf[j + 2] == 0x02 || buf[j + 3] > 0x03) {
            found = NAL_ESCAPES_FORBIDDEN;
            max = 0x01;  // on to the unit's end
        } else {
            found = NAL_ESCAPES_CLEAN;
        }
        from = j + 1;
    }
    if (j >= 0) {
        *nal_end = j;
        if (escapes) *escapes = found;
        return j - start;
    }
    *nal_end = size;
    return -1;
}

int find_nal_unit(uint8_t* buf, int size, int* nal_start, int* nal_end)
{
    return find_unit(buf, size, nal_start, nal_end, nullptr);
}

// The analyzer's framing, also compiled for x86-64-v3 processors (three-
// operand vector instructions, tzcnt), as the slice reading is: a function
// of the library's own, which the exported one calls.
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(NALSCOPE_NO_TARGET_CLONES)
__attribute__((target_clones("default", "arch=x86-64-v3")))
#else
__attribute__((noinline))
#endif
static int find_unit_escapes(uint8_t* buf, int size, int* nal_start, int* nal_end, int* escapes)
{
    return find_unit(buf, size, nal_start, nal_end, escapes);
}

int find_nal_unit_escapes(uint8_t* buf, int size, int* nal_start, int* nal_end, int* escapes)
{
    return find_unit_escapes(buf, size, nal_start, nal_end, escapes);
}

// Removes emulation prevention bytes from nal[from .. len) into out (when
// Copy) and checks for the patterns that may not occur inside a unit.
// Returns the payload length or -1; *consumed gets the bytes of the unit
// used.
//
// Only a zero pair followed by a byte of 03 or less is special (00 00 00,
// 00 00 01, 00 00 02 are forbidden, 00 00 03 is an emulation prevention
// byte); everything up to the first such triple is copied unchanged.  The
// check of a zero pair depends on its own bytes and the two after only, so
// a check may start anywhere: the pairs before `from` are not looked at.
template <bool Copy>
static int unescape(const uint8_t* nal, int len, uint8_t* out, int cap, int* consumed, int* bad = nullptr,
                    int from = 1)
{
    int i = from;
    int j = 0;
    while (i < len) {
        int k = find_zero_pair(nal, i, len - 2, 0x03);
        int end = k < 0 ? len : k + 2;  // copy through the zero pair
        int run = end - i;
        if (run > cap - j) return -1;
        if constexpr (Copy) memcpy(out + j, nal + i, static_cast<size_t>(run));
        j += run;
        i = end;
        if (k < 0) break;
        if (nal[i] != 0x03 || (i + 1 < len && nal[i + 1] > 0x03)) {
            // 00 00 00, 00 00 01, 00 00 02, or 00 00 03 before a byte above 03
            if (bad) *bad = k;
            return -1;
        }
        if (i + 1 == len) break;  // a final 03 after a cabac_zero_word is dropped, not consumed
        // Skip the 03: the byte after it starts afresh, as if no zero
        // preceded it.
        i++;
    }
    *consumed = i;
    return j;
}
int nal_to_rbsp(const uint8_t* nal_buf, int* nal_size, uint8_t* rbsp_buf, int* rbsp_size)
{
    int consumed = 0;
    int rc = unescape<true>(nal_buf, *nal_size, rbsp_buf, *rbsp_size, &consumed);
    if (rc < 0) return -1;
    *nal_size = consumed;
    *rbsp_size = rc;
    return rc;
}

int rbsp_to_nal(const uint8_t* rbsp_buf, const int* rbsp_size, uint8_t* nal_buf, int* nal_size)
{
    int cap = *nal_size;
    int len = *rbsp_size;
    int j = 1;  // index 0 is the caller's header byte
    // A zero pair followed by a byte of 03 or less gets an
    // emulation_prevention_three_byte between them; the byte after it starts
    // afresh.  Nothing is added after the last byte.
    for (int i = 0; i < len;) {
        int k = find_zero_pair(rbsp_buf, i, len - 2, 0x03);
        int end = k < 0 ? len : k + 2;
        int run = end - i;
        if (run > cap - j) return -1;
        memcpy(nal_buf + j, rbsp_buf + i, static_cast<size_t>(run));
        j += run;
        i = end;
        if (k < 0) break;
        if (j >= cap) return -1;
        nal_buf[j++] = 0x03;
    }
    *nal_size = j;
    return j;
}

// ---------------------------------------------------------------------------
// RBSP helpers

int more_rbsp_data(h264_stream_t*, bs_t* b)
{
    if (bs_eof(b)) return 0;
    // The rbsp_stop_one_bit is the lowest set bit of the last non-zero byte.
    const uint8_t* q = b->end - 1;
    while (q > b->p && *q == 0) q--;
    if (*q == 0) return 0;  // no 1 bit from the cursor on
    if (q > b->p) return 1;
    int stop_bit = __builtin_ctz(*q);  // bit number, 0 = least significant
    return (b->bits_left - 1) > stop_bit ? 1 : 0;
}

int more_rbsp_trailing_data(h264_stream_t*, bs_t* b) { return !bs_eof(b); }

// rbsp_trailing_bits(); with `last`, nothing may follow them.
static void trailing_bits(h264_stream_t* h, bs_t* b, bool last)
{
    long long pos = _unit_bit(b);
    bool wrong = bs_read_u1(b) != 1;  // rbsp_stop_one_bit
    while (!bs_byte_aligned(b)) wrong |= bs_read_u1(b) != 0;  // rbsp_alignment_zero_bit
    if (h == nullptr) return;
    if (bs_overrun(b)) {
        // The data ended before its stop bit.
        if (!h->_unit_ran_out && !h->_unit_refused) _ran_out(h, "rbsp_trailing_bits", pos - 8);
    } else if (wrong || (last && b->p < b->end)) {
        _h264_diagnose(h, H264_DIAG_TRAILING_DATA, "rbsp_trailing_bits", false, 0, 0, pos, nullptr);
    }
}

void read_rbsp_trailing_bits(h264_stream_t* h, bs_t* b) { trailing_bits(h, b, true); }

void write_rbsp_trailing_bits(h264_stream_t*, bs_t* b)
{
    bs_write_u1(b, 1);
    while (!bs_byte_aligned(b)) bs_write_u1(b, 0);
}

void read_rbsp_slice_trailing_bits(h264_stream_t* h, bs_t* b)
{
    trailing_bits(h, b, !h->pps->entropy_coding_mode_flag);
    if (h->pps->entropy_coding_mode_flag) {
        while (more_rbsp_trailing_data(h, b)) bs_read_u(b, 16);  // cabac_zero_word
    }
}

void write_rbsp_slice_trailing_bits(h264_stream_t* h, bs_t* b) { write_rbsp_trailing_bits(h, b); }

int intlog2(int x)
{
    if (x <= 0) return 0;
    uint32_t u = static_cast<uint32_t>(x);
    int bits = 32 - __builtin_clz(u);
    return (u & (u - 1)) == 0 ? bits - 1 : bits;
}

// ---------------------------------------------------------------------------
// Dispatch by nal_unit_type (Table 7-1)

namespace {

// A reader that always reads into the record `Record` returns.
template <void (*Read)(h264_stream_t*, bs_t*), void* (*Record)(h264_stream_t*)>
void* read_into(h264_stream_t* h, bs_t* b)
{
    Read(h, b);
    return Record(h);
}

void* no_record(h264_stream_t*) { return nullptr; }
void* sei_record(h264_stream_t* h) { return h->sei; }
void* aud_record(h264_stream_t* h) { return h->aud; }
void no_dump(h264_stream_t*, nal_t*) {}

// A parameter set unit that failed was read into the stream's scratch
// record, which then shows what it held; otherwise the current set.
void dump_sps(h264_stream_t* h, nal_t* nal)
{
    debug_sps(nal->parsed == h->_sps_read ? h->_sps_read : h->sps);
}
void dump_pps(h264_stream_t* h, nal_t* nal)
{
    debug_pps(nal->parsed == h->_pps_read ? h->_pps_read : h->pps);
}
void dump_seis(h264_stream_t* h, nal_t*) { debug_seis(h); }
void dump_slice(h264_stream_t* h, nal_t*) { debug_slice_header(h->sh); }
void dump_aud(h264_stream_t* h, nal_t*) { debug_aud(h->aud); }

const nal_handler not_handled = {nullptr, nullptr, 0, no_dump};

}  // namespace

const nal_handler* _nal_handler_for(int nal_unit_type)
{
    static const nal_handler sps = {_read_seq_parameter_set, write_seq_parameter_set_rbsp, sizeof(sps_t), dump_sps};
    static const nal_handler pps = {_read_pic_parameter_set, write_pic_parameter_set_rbsp, sizeof(pps_t), dump_pps};
    static const nal_handler sei = {read_into<read_sei_rbsp, sei_record>, write_sei_rbsp, sizeof(sei_t), dump_seis};
    static const nal_handler aud = {read_into<read_access_unit_delimiter_rbsp, aud_record>,
                                    write_access_unit_delimiter_rbsp, sizeof(aud_t), dump_aud};
    static const nal_handler slice = {_read_slice_layer, write_slice_layer_rbsp, sizeof(slice_header_t), dump_slice};
    // An auxiliary coded picture's slice is read as a slice, but not dumped.
    static const nal_handler aux_slice = {_read_slice_layer, write_slice_layer_rbsp, sizeof(slice_header_t), no_dump};
    static const nal_handler eoseq = {read_into<read_end_of_seq_rbsp, no_record>, write_end_of_seq_rbsp, 0, no_dump};
    static const nal_handler eostream = {read_into<read_end_of_stream_rbsp, no_record>, write_end_of_stream_rbsp, 0,
                                         no_dump};
    switch (nal_unit_type) {
    case NAL_UNIT_TYPE_CODED_SLICE_NON_IDR:
    case NAL_UNIT_TYPE_CODED_SLICE_IDR: return &slice;
    case NAL_UNIT_TYPE_CODED_SLICE_AUX: return &aux_slice;
    case NAL_UNIT_TYPE_SEI: return &sei;
    case NAL_UNIT_TYPE_SPS: return &sps;
    case NAL_UNIT_TYPE_PPS: return &pps;
    case NAL_UNIT_TYPE_AUD: return &aud;
    case NAL_UNIT_TYPE_END_OF_SEQUENCE: return &eoseq;
    case NAL_UNIT_TYPE_END_OF_STREAM: return &eostream;
    default: return &not_handled;  // partitions, filler, extensions, reserved
    }
}

namespace {

void read_nal_header(nal_t* nal, const uint8_t* buf, int size)
{
    uint8_t c = size > 0 ? buf[0] : 0;
    nal->forbidden_zero_bit = c >> 7;
    nal->nal_ref_idc = (c >> 5) & 0x03;
    nal->nal_unit_type = c & 0x1F;
}

}  // namespace

namespace {

void observe_header(h264_observer_t* obs, const nal_t* nal)
{
    if (obs == nullptr || obs->element == nullptr) return;
    obs->element(obs->ctx, "forbidden_zero_bit", -1, -1, nal->forbidden_zero_bit, 0);
    obs->element(obs->ctx, "nal_ref_idc", -1, -1, nal->nal_ref_idc, 1);
    obs->element(obs->ctx, "nal_unit_type", -1, -1, nal->nal_unit_type, 3);
}

// The RBSP scratch for a unit of `size` bytes: the stream's own, grown to
// fit, for units up to 1 MiB; a block of its own (the caller frees it) for a
// larger one, so that one huge unit does not keep its memory for the rest of
// the stream.  Null when it cannot be had.
uint8_t* scratch_for(h264_stream_t* h, int size)
{
    constexpr int kKept = 1 << 20;
    size_t need = size > 0 ? static_cast<size_t>(size) : 1;
    if (size > kKept) return static_cast<uint8_t*>(malloc(need));
    if (h->_rbsp_scratch_size < size || h->_rbsp_scratch == nullptr) {
        // Grows in steps, so that a stream of units slowly growing in size
        // does not reallocate for each.
        int grown = size < 4096 ? 4096 : size;
        if (grown < kKept && grown < 2 * h->_rbsp_scratch_size) grown = 2 * h->_rbsp_scratch_size;
        if (grown > kKept) grown = kKept;
        uint8_t* p = static_cast<uint8_t*>(malloc(static_cast<size_t>(grown)));
        if (p == nullptr) return nullptr;
        free(h->_rbsp_scratch);
        h->_rbsp_scratch = p;
        h->_rbsp_scratch_size = grown;
    }
    return h->_rbsp_scratch;
}

// A byte pattern that may not occur inside a unit, at byte index `at`.
int malformed(h264_stream_t* h, int at)
{
    _h264_diagnose(h, H264_DIAG_MALFORMED, "emulation_prevention_three_byte", false, 0, 0,
                   at >= 0 ? 8LL * at : -1, nullptr);
    return -1;
}

// The unit's record read from its RBSP; the unit's byte count, or -1.
int read_rbsp(h264_stream_t* h, const nal_handler* handler, uint8_t* rbsp, int rbsp_size, int nal_size)
{
    nal_t* nal = h->nal;
    bs_t b;
    bs_init(&b, rbsp, static_cast<size_t>(rbsp_size));
    nal->parsed = handler->read(h, &b);
    nal->sizeof_parsed = nal->parsed ? handler->sizeof_record : 0;
    if (bs_overrun(&b)) {
        // Ran past its data somewhere no element line saw it (payload
        // bytes, trailing bits).
        if (!h->_unit_refused && !h->_unit_ran_out)
            _h264_diagnose(h, H264_DIAG_TRUNCATED, nullptr, false, 0, 0, 8LL * (rbsp_size + 1), nullptr);
        return -1;
    }
    return nal_size;
}

}  // namespace

// Reads a unit; `escapes` what its framing found in it (NAL_ESCAPES_NONE:
// its RBSP is its bytes as they stand; NAL_ESCAPES_CLEAN: it holds no
// forbidden pattern), or -1 when unknown.
static int read_unit(h264_stream_t* h, uint8_t* buf, int size, int escapes)
{
    const bool in_place = escapes == NAL_ESCAPES_NONE;
    if (size < 0) return -1;
    nal_t* nal = h->nal;
    read_nal_header(nal, buf, size);
    nal->parsed = nullptr;
    nal->sizeof_parsed = 0;
    h->_unit_refused = 0;
    h->_unit_ran_out = 0;
    observe_header(h->observer, nal);
    if (nal->forbidden_zero_bit)
        _h264_diagnose(h, H264_DIAG_FORBIDDEN_BIT, "forbidden_zero_bit", true, 1, 0, 0, nullptr);

    const nal_handler* handler = _nal_handler_for(nal->nal_unit_type);
    if (in_place) {
        if (handler->read == nullptr) return 0;
        // As unescape gives it for such a unit.
        int rbsp_size = size > 1 ? size - 1 : 0;
        return read_rbsp(h, handler, buf + 1, rbsp_size, size > 1 ? size : 1);
    }
    int bad = -1;
    if (handler->read == nullptr) {
        // Not parsed, but a unit with a forbidden byte pattern is still
        // malformed; checking needs no copy.
        int consumed = 0;
        return unescape<false>(buf, size, nullptr, size, &consumed, &bad) < 0 ? malformed(h, bad) : 0;
    }

    // A slice whose data is not kept is read up to the end of its header
    // only: the rest of the unit is checked for forbidden patterns without
    // being copied.  No slice header, with every list at its longest and
    // every code at 65 bits, takes more than about 13 KB of RBSP, which
    // 32 KiB of the unit always hold.
    constexpr int kSliceHeaderBytes = 32 * 1024;
    bool header_only = handler->read == _read_slice_layer && h->slice_data == nullptr && size > kSliceHeaderBytes;
    int copied = header_only ? kSliceHeaderBytes : size;
    int nal_size = 0;
    uint8_t* rbsp = scratch_for(h, copied);
    scratch_t own(rbsp == h->_rbsp_scratch ? nullptr : rbsp);
    if (rbsp == nullptr) {
        // A large slice with a forbidden pattern is reported as malformed
        // first, with or without memory for its header.
        if (header_only && unescape<false>(buf, size, nullptr, size, &nal_size, &bad) < 0) return malformed(h, bad);
        _h264_diagnose(h, H264_DIAG_NO_MEMORY, nullptr, true, size, 0, -1,
                       "WARNING: no memory for the unit's payload: unit refused\n");
        return -1;
    }
    int rbsp_size = unescape<true>(buf, copied, rbsp, copied, &nal_size, &bad);
    if (rbsp_size < 0) return malformed(h, bad);
    // The copy checked in full each zero pair whose two bytes after lie in
    // it; the rest of the unit is checked without a copy, from the first
    // pair it may have cut short (at copied - 3, whose byte after an 03 lies
    // past the copy).  Either way the unit's first forbidden pattern is the
    // one reported.  When the framing found none, only the unit's last pair
    // is looked at, for the bytes consumed: a final 03 after a zero pair is
    // dropped.
    if (header_only) {
        int from = escapes == NAL_ESCAPES_CLEAN ? size - 3 : copied - 3;
        if (unescape<false>(buf, size, nullptr, size, &nal_size, &bad, from) < 0) return malformed(h, bad);
    }

    return read_rbsp(h, handler, rbsp, rbsp_size, nal_size);
}

int read_nal_unit(h264_stream_t* h, uint8_t* buf, int size) { return read_unit(h, buf, size, -1); }

int read_nal_unit_unescaped(h264_stream_t* h, uint8_t* buf, int size)
{
    return read_unit(h, buf, size, NAL_ESCAPES_NONE);
}

int read_nal_unit_framed(h264_stream_t* h, uint8_t* buf, int size, int escapes)
{
    bool known = escapes == NAL_ESCAPES_NONE || escapes == NAL_ESCAPES_CLEAN;
    return read_unit(h, buf, size, known ? escapes : -1);
}

int peek_nal_unit(h264_stream_t* h, uint8_t* buf, int size)
{
    nal_t* nal = h->nal;
    read_nal_header(nal, buf, size < 0 ? 0 : size);
    int type = nal->nal_unit_type;
    if (nal->forbidden_zero_bit != 0) return -1;
    if (type == 0 || type > 20) return -1;
    if (type >= 16 && type <= 18) return -1;  // reserved
    if (nal->nal_ref_idc == 0 && type == NAL_UNIT_TYPE_CODED_SLICE_IDR) return -1;
    if (nal->nal_ref_idc != 0 &&
        (type == NAL_UNIT_TYPE_SEI || type == NAL_UNIT_TYPE_AUD || type == NAL_UNIT_TYPE_END_OF_SEQUENCE ||
         type == NAL_UNIT_TYPE_END_OF_STREAM || type == NAL_UNIT_TYPE_FILLER))
        return -1;
    return type;
}

int write_nal_unit(h264_stream_t* h, uint8_t* buf, int size)
{
    // Not even the header byte fits.
    if (size < 1) return -1;
    nal_t* nal = h->nal;
    buf[0] = static_cast<uint8_t>(((nal->forbidden_zero_bit & 0x01) << 7) | ((nal->nal_ref_idc & 0x03) << 5) |
                                  (nal->nal_unit_type & 0x1F));

    // Any other value, a caller's, is a type without a handler too.
    const nal_handler* handler = _nal_handler_for(nal->nal_unit_type);
    if (handler->write == nullptr) return 0;

    // The payload may take three quarters of the capacity: room for the
    // emulation prevention bytes that escaping can add.
    int rbsp_cap = static_cast<int>(3 * static_cast<int64_t>(size) / 4);
    scratch_t rbsp(static_cast<uint8_t*>(calloc(rbsp_cap > 0 ? static_cast<size_t>(rbsp_cap) : 1, 1)));
    if (!rbsp) return -1;
    bs_t b;
    bs_init(&b, rbsp.get(), static_cast<size_t>(rbsp_cap));
    handler->write(h, &b);
    if (bs_overrun(&b)) return -1;

    int rbsp_size = bs_pos(&b);
    int nal_size = size;
    if (rbsp_to_nal(rbsp.get(), &rbsp_size, buf, &nal_size) < 0) return -1;
    // 7.4.1: an RBSP that ends in a zero byte (a slice's cabac_zero_word)
    // gets a final 03, or in a byte stream its last zeros would be taken
    // for trailing_zero_8bits and lost.  read_nal_unit drops it again.
    if (rbsp_size > 0 && rbsp.get()[rbsp_size - 1] == 0x00) {
        if (nal_size >= size) return -1;
        buf[nal_size++] = 0x03;
    }
    return nal_size;
}
