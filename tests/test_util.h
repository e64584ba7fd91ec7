// Shared helpers of the test suite: an independent bit writer for building
// byte fixtures, capture of the dump sink, locations of test inputs, and
// files and temporary directories.
#ifndef NALSCOPE_TEST_UTIL_H
#define NALSCOPE_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>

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

// Emulation prevention (7.4.1): a 03 after two zero bytes whenever the next
// byte is 00 to 03.  Written apart from the library's own.
inline std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t c : rbsp) {
        if (zeros == 2 && c <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
}

// A NAL unit: the header byte, then the escaped payload.
inline std::vector<uint8_t> escape(uint8_t header, const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> v{header};
    std::vector<uint8_t> e = escape(rbsp);
    v.insert(v.end(), e.begin(), e.end());
    return v;
}

inline std::string hex(const std::vector<uint8_t>& v)
{
    std::string s;
    char tmp[4];
    for (uint8_t c : v) {
        snprintf(tmp, sizeof tmp, "%02X ", c);
        s += tmp;
    }
    return s;
}

// A stream state released with the scope.
class Stream {
public:
    Stream() : h_(h264_new()) {}
    ~Stream() { h264_free(h_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    h264_stream_t* get() const { return h_; }
    h264_stream_t* operator->() const { return h_; }

private:
    h264_stream_t* h_;
};

// Reads a unit held in a heap block of exactly its size, so that a read past
// its end is caught by AddressSanitizer.
inline int read_unit(h264_stream_t* h, const std::vector<uint8_t>& unit)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[unit.size() + (unit.empty() ? 1 : 0)]);
    if (!unit.empty()) memcpy(buf.get(), unit.data(), unit.size());
    return read_nal_unit(h, buf.get(), static_cast<int>(unit.size()));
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

inline std::string read_text(const std::string& path)
{
    std::vector<uint8_t> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Writes `data` as the whole file; false when it cannot be written.
inline bool write_file(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// A fresh directory under the temporary directory (TMPDIR), removed with
// everything in it at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        std::string tmpl = ((ec ? std::filesystem::path("/tmp") : base) / "nalscope-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& dir() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testutil

#endif
