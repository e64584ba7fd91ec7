// Bit cursor over a caller-owned byte buffer, for reading and writing the
// fixed-width fields and Exp-Golomb codes of ITU-T H.264 (clause 9.1).
//
// The cursor never fails: reads past the end yield 0 bits, writes past the
// end are dropped, and the cursor keeps advancing in both cases.  bs_overrun()
// is the one failure signal, tested once per structure by the caller.
#ifndef NALSCOPE_BS_H
#define NALSCOPE_BS_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct bs_t {
    uint8_t* start;
    uint8_t* p;
    uint8_t* end;
    int bits_left;
};

// Number of significant bits of x; entry 0 is 1.
static constexpr int len_table[256] = {
    1, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

static inline bs_t* bs_init(bs_t* b, uint8_t* buf, size_t size)
{
    b->start = buf;
    b->p = buf;
    b->end = buf + size;
    b->bits_left = 8;
    return b;
}

static inline bs_t* bs_new(uint8_t* buf, size_t size)
{
    bs_t* b = static_cast<bs_t*>(malloc(sizeof(bs_t)));
    if (b == nullptr) return nullptr;
    return bs_init(b, buf, size);
}

static inline void bs_free(bs_t* b) { free(b); }

static inline bs_t* bs_clone(bs_t* dest, const bs_t* src)
{
    dest->start = src->p;
    dest->p = src->p;
    dest->end = src->end;
    dest->bits_left = src->bits_left;
    return dest;
}

static inline uint32_t bs_byte_aligned(bs_t* b) { return b->bits_left == 8 ? 1 : 0; }
static inline int bs_eof(bs_t* b) { return b->p >= b->end ? 1 : 0; }
static inline int bs_overrun(bs_t* b) { return b->p > b->end ? 1 : 0; }

static inline int bs_pos(bs_t* b)
{
    if (b->p > b->end) return static_cast<int>(b->end - b->start);
    return static_cast<int>(b->p - b->start);
}

static inline uint32_t bs_read_u1(bs_t* b)
{
    uint32_t r = 0;
    b->bits_left--;
    if (!bs_eof(b)) r = (*b->p >> b->bits_left) & 0x01;
    if (b->bits_left == 0) {
        b->p++;
        b->bits_left = 8;
    }
    return r;
}

static inline uint32_t bs_peek_u1(bs_t* b)
{
    if (bs_eof(b)) return 0;
    return (*b->p >> (b->bits_left - 1)) & 0x01;
}

// The 64 bits from the cursor on, first bit most significant, with zero
// bits past the end of the buffer (what reading them yields).
static inline uint64_t _bs_window(const bs_t* b)
{
    uint64_t v = 0;
    ptrdiff_t left = b->end - b->p;
    if (left >= 8) {
        memcpy(&v, b->p, sizeof v);
    } else if (b->end - b->start >= 8 && left > 0) {
        // The last 8 bytes of the buffer, moved up to the cursor's byte.
        memcpy(&v, b->end - 8, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        return (v << (8 * (8 - left))) << (8 - b->bits_left);
    } else {
        for (ptrdiff_t i = 0; i < left; i++) v = (v << 8) | b->p[i];
        if (left > 0) v <<= 8 * (8 - left);
        return v << (8 - b->bits_left);
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v << (8 - b->bits_left);
}

// Moves the cursor on by n bits, n at most 56 + bits_left, as reading them
// one by one would (past the end too).
static inline void _bs_skip_bits(bs_t* b, int n)
{
    int used = 8 - b->bits_left + n;
    b->p += used >> 3;
    b->bits_left = 8 - (used & 7);
}

// Bits from the cursor to the end of the buffer (0 once past it).
static inline long long _bs_bits_to_end(const bs_t* b)
{
    ptrdiff_t left = b->end - b->p;
    return left > 0 ? static_cast<long long>(left) * 8 - (8 - b->bits_left) : 0;
}

static inline uint32_t bs_read_u(bs_t* b, int n)
{
    // A field is taken from a 64-bit window at once: bits past the end read
    // as zeros there as they do one by one, and the cursor ends where it
    // would.
    if (n > 0 && n <= 32 && b->p <= b->end) {
        uint32_t r = static_cast<uint32_t>(_bs_window(b) >> (64 - n));
        _bs_skip_bits(b, n);
        return r;
    }
    uint32_t r = 0;
    // Whole bytes at a boundary are taken at once; the result is the same as
    // bit by bit, shifting left one place per bit so that n = 32 is defined.
    while (n >= 8 && b->bits_left == 8 && b->p < b->end) {
        r = (r << 8) | *b->p++;
        n -= 8;
    }
    for (int i = 0; i < n; i++) r = (r << 1) | bs_read_u1(b);
    return r;
}

static inline uint32_t bs_read_f(bs_t* b, int n) { return bs_read_u(b, n); }

static inline uint32_t bs_read_u8(bs_t* b)
{
    if (b->bits_left == 8 && !bs_eof(b)) return *b->p++;
    return bs_read_u(b, 8);
}

static inline uint32_t bs_read_ue(bs_t* b)
{
    // A code of up to 28 leading zeros that lies wholly within the buffer
    // is decoded from a 64-bit window: its 2i + 1 bits are 2^i + x, the
    // value 2^i - 1 + x.  A code that runs into the end is read bit by bit,
    // whose rule for a prefix cut by the end this does not follow.
    if (b->p < b->end) {
        uint64_t w = _bs_window(b);
        int zeros = w ? __builtin_clzll(w) : 64;
        int len = 2 * zeros + 1;
        if (zeros <= 28 && len <= _bs_bits_to_end(b)) {
            _bs_skip_bits(b, len);
            return static_cast<uint32_t>((w >> (64 - len)) - 1);
        }
    }
    int i = 0;
    for (;;) {
        if (bs_read_u1(b)) break;
        if (i == 32) break;
        if (bs_eof(b)) break;
        i++;
    }
    uint32_t x = bs_read_u(b, i);
    if (i == 32) return x;
    return ((1u << i) - 1u) + x;
}

static inline int32_t bs_read_se(bs_t* b)
{
    int32_t k = static_cast<int32_t>(bs_read_ue(b));
    // 64-bit arithmetic: k + 1 overflows 32 bits for the largest code.
    if (k & 0x01) return static_cast<int32_t>((static_cast<int64_t>(k) + 1) / 2);
    return -(k / 2);
}

static inline void bs_write_u1(bs_t* b, uint32_t v)
{
    // Locals: a store through the byte pointer could alias the cursor itself.
    uint8_t* p = b->p;
    int bits_left = --b->bits_left;
    if (p < b->end) {
        uint8_t bit = static_cast<uint8_t>(0x01u << bits_left);
        *p = static_cast<uint8_t>((*p & ~bit) | ((v & 0x01u) << bits_left));
    }
    if (bits_left == 0) {
        b->p = p + 1;
        b->bits_left = 8;
    }
}

static inline void bs_write_u(bs_t* b, int n, uint32_t v)
{
    for (int i = n - 1; i >= 0; i--) {
        // bit positions 32 and above are written as 0
        if (i >= 32) bs_write_u1(b, 0);
        else bs_write_u1(b, (v >> i) & 0x01u);
    }
}

static inline void bs_write_f(bs_t* b, int n, uint32_t v) { bs_write_u(b, n, v); }

static inline void bs_write_u8(bs_t* b, uint32_t v)
{
    if (b->bits_left == 8 && !bs_eof(b)) {
        *b->p++ = static_cast<uint8_t>(v);
        return;
    }
    bs_write_u(b, 8, v);
}

static inline void bs_write_ue(bs_t* b, uint32_t v)
{
    if (v == 0) {
        bs_write_u1(b, 1);
        return;
    }
    // The one value beyond the 32-bit code range: 2^32 - 1 needs a 33-bit
    // prefix.  It is written as 32 zeros, a 1 and the 32 bits of v, which is
    // what bs_read_ue gives back for a 32-zero prefix (x itself).
    if (v == 0xFFFFFFFFu) {
        bs_write_u(b, 32, 0);
        bs_write_u1(b, 1);
        bs_write_u(b, 32, v);
        return;
    }
    uint32_t w = v + 1;
    int len;
    if (w >= 0x01000000u) len = len_table[w >> 24] + 24;
    else if (w >= 0x00010000u) len = len_table[w >> 16] + 16;
    else if (w >= 0x00000100u) len = len_table[w >> 8] + 8;
    else len = len_table[w];
    bs_write_u(b, 2 * len - 1, w);
}

static inline void bs_write_se(bs_t* b, int32_t v)
{
    // Unsigned arithmetic: 2v overflows for |v| of 2^30 and more.
    uint32_t u = static_cast<uint32_t>(v);
    if (v > 0) bs_write_ue(b, u * 2u - 1u);
    else bs_write_ue(b, 0u - u * 2u);
}

static inline int bs_read_bytes(bs_t* b, uint8_t* buf, int len)
{
    int actual_len = len;
    if (b->end - b->p < actual_len) actual_len = static_cast<int>(b->end - b->p);
    if (actual_len < 0) actual_len = 0;
    if (actual_len > 0) memcpy(buf, b->p, static_cast<size_t>(actual_len));
    if (len < 0) len = 0;
    b->p += len;
    return actual_len;
}

static inline int bs_write_bytes(bs_t* b, const uint8_t* buf, int len)
{
    int actual_len = len;
    if (b->end - b->p < actual_len) actual_len = static_cast<int>(b->end - b->p);
    if (actual_len < 0) actual_len = 0;
    if (actual_len > 0) memcpy(b->p, buf, static_cast<size_t>(actual_len));
    if (len < 0) len = 0;
    b->p += len;
    return actual_len;
}

static inline uint32_t bs_next_bits(bs_t* b, int nbits)
{
    bs_t b2;
    bs_clone(&b2, b);
    return bs_read_u(&b2, nbits);
}

#endif
