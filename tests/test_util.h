// Shared helpers of the test suite: an independent bit writer for building
// byte fixtures, capture of the dump sink, and locations of test inputs.
#ifndef NALSCOPE_TEST_UTIL_H
#define NALSCOPE_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "h264_stream.h"

namespace testutil {

// Builds a bit string MSB first; deliberately separate from bs_t so that
// fixtures do not depend on the code under test.
class Bits {
public:
    Bits& u(int n, uint64_t v)
    {
        for (int i = n - 1; i >= 0; i--) bit((v >> i) & 1);
        return *this;
    }
    Bits& u1(int v) { return u(1, static_cast<uint64_t>(v & 1)); }
    Bits& ue(uint64_t v)
    {
        uint64_t w = v + 1;
        int len = 0;
        for (uint64_t t = w; t; t >>= 1) len++;
        u(len - 1, 0);
        return u(len, w);
    }
    Bits& se(int64_t v) { return ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
    Bits& bytes(const std::vector<uint8_t>& bs)
    {
        for (uint8_t c : bs) u(8, c);
        return *this;
    }
    // rbsp_trailing_bits: a 1 then zeros to the byte boundary
    Bits& trailing()
    {
        bit(1);
        while (nbits_ % 8) bit(0);
        return *this;
    }
    size_t size_bits() const { return nbits_; }
    // The bytes written so far, a partial last byte padded with zeros.
    std::vector<uint8_t> data() const { return buf_; }

private:
    void bit(int b)
    {
        if (nbits_ % 8 == 0) buf_.push_back(0);
        if (b) buf_.back() |= static_cast<uint8_t>(0x80 >> (nbits_ % 8));
        nbits_++;
    }
    std::vector<uint8_t> buf_;
    size_t nbits_ = 0;
};

// A NAL unit: header byte then payload bytes (no emulation prevention added).
inline std::vector<uint8_t> nal(uint8_t header, const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> v{header};
    v.insert(v.end(), rbsp.begin(), rbsp.end());
    return v;
}

// Redirects h264_dbgfile to a temporary file while alive; text() returns
// everything dumped so far.
class DumpCapture {
public:
    DumpCapture() : f_(tmpfile()), saved_(h264_dbgfile) { h264_dbgfile = f_; }
    ~DumpCapture()
    {
        h264_dbgfile = saved_;
        if (f_) fclose(f_);
    }
    std::string text()
    {
        fflush(f_);
        long n = ftell(f_);
        std::string s(static_cast<size_t>(n), '\0');
        rewind(f_);
        size_t got = fread(&s[0], 1, s.size(), f_);
        s.resize(got);
        fseek(f_, 0, SEEK_END);
        return s;
    }
    DumpCapture(const DumpCapture&) = delete;
    DumpCapture& operator=(const DumpCapture&) = delete;

private:
    FILE* f_;
    FILE* saved_;
};

inline std::string streams_dir() { return NALSCOPE_STREAMS_DIR; }
inline std::string source_dir() { return NALSCOPE_SOURCE_DIR; }

inline bool file_exists(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::vector<uint8_t> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return v;
    uint8_t tmp[65536];
    size_t n;
    while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) v.insert(v.end(), tmp, tmp + n);
    fclose(f);
    return v;
}

}  // namespace testutil

#endif
