// The analyzer's scan of an Annex B byte stream: the input read forward in
// blocks into one buffer, every unit between two start codes reported with
// its input offset, units that straddle a block carried to the front of the
// buffer, and a block that holds no whole unit reported and dropped.
//
// The source of the bytes is a file, standard input or memory, so that the
// scan can also be driven from a test or a fuzzer.
#ifndef NALSCOPE_TOOLS_SCAN_H
#define NALSCOPE_TOOLS_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// A forward-only source of bytes.
class byte_source {
public:
    virtual ~byte_source() = default;
    // Up to n bytes into dst; 0 at the end of the input or on an error.
    virtual size_t read(uint8_t* dst, size_t n) = 0;
    virtual bool error() const = 0;
};

class file_source : public byte_source {
public:
    explicit file_source(FILE* f) : f_(f) {}
    size_t read(uint8_t* dst, size_t n) override { return fread(dst, 1, n, f_); }
    bool error() const override { return ferror(f_) != 0; }

private:
    FILE* f_;
};

class memory_source : public byte_source {
public:
    memory_source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t read(uint8_t* dst, size_t n) override;
    bool error() const override { return false; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// What a scan reports.
class scan_sink {
public:
    virtual ~scan_sink() = default;
    // A unit of `size` bytes from its header byte, at input offset `offset`.
    // The bytes before it in the buffer (at most 4, down to `preview_from`)
    // are there for the byte preview.  `escapes` is what the framing found
    // in the unit (find_nal_unit_escapes: a NAL_ESCAPES_ value), for
    // read_nal_unit_framed, or -1 when unknown.  False ends the run.
    virtual bool unit(long long offset, uint8_t* unit, int size, const uint8_t* preview_from, int escapes) = 0;
    // A pass that found no whole unit: the bytes from input offset `from`
    // up to `to` are dropped.
    virtual void discarded(long long from, long long to) = 0;
};

class annexb_scan {
public:
    static constexpr size_t kBlockSize = 32 * 1024 * 1024;
    // Small enough to be scanned from the caches the kernel's copy left it in.

    static constexpr size_t kPieceSize = 1 << 20;

    // One buffer of `block_size` bytes (and a few more), allocated once;
    // the block is read in pieces of `piece_size` bytes.
    explicit annexb_scan(size_t block_size = kBlockSize, size_t piece_size = kPieceSize);
    ~annexb_scan();
    annexb_scan(const annexb_scan&) = delete;
    annexb_scan& operator=(const annexb_scan&) = delete;
    bool ok() const { return buf_ != nullptr; }

    // Scans the whole input; false on a read error.  Bytes of the input
    // past the point where the sink ended the run are not read.
    bool run(byte_source& in, scan_sink& sink);

private:
    bool pass(uint8_t*& p, size_t extra, scan_sink& sink);
    void discard(uint8_t*& p, scan_sink& sink);
    void compact(uint8_t*& p);

    size_t block_size_;
    size_t piece_size_;
    uint8_t* buf_;
    size_t sz_ = 0;     // valid, unconsumed bytes from the scan position on
    int64_t off_ = 0;   // input offset of buf_[0]
    // Where the current block begins, from buf_[0]: negative once its first
    // bytes have been dropped from the buffer.
    long long block_base_ = 0;
};

#endif
