// The block scan of an Annex B byte stream.
#include "scan.h"

#include <stdlib.h>
#include <string.h>

#include <nalscope/h264_stream.h>

namespace {

// What the last read is scanned with, as if one more unit followed the input.
constexpr uint8_t final_start_code[4] = {0x00, 0x00, 0x00, 0x01};

// Block reads go to a page-aligned buffer: the kernel copies into one at
// several times the speed of a buffer that starts a few bytes past a page.
constexpr size_t kAlignment = 4096;

// The pieces a block is read in: small enough to be scanned from the caches
// the kernel's copy left them in.
constexpr size_t kPiece = 1 << 20;

}  // namespace

size_t memory_source::read(uint8_t* dst, size_t n)
{
    size_t left = size_ - pos_;
    if (n > left) n = left;
    if (n > 0) memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return n;
}

annexb_scan::annexb_scan(size_t block_size) : block_size_(block_size)
{
    size_t bytes = (block_size + sizeof final_start_code + kAlignment - 1) / kAlignment * kAlignment;
    buf_ = static_cast<uint8_t*>(aligned_alloc(kAlignment, bytes));
}

annexb_scan::~annexb_scan() { free(buf_); }

// One pass over the data in the buffer.  `extra` bytes after the valid data
// are scanned but never reported or counted.  True when the sink ended the
// run.
bool annexb_scan::pass(uint8_t*& p, size_t extra, scan_sink& sink)
{
    for (;;) {
        int nal_start = 0;
        int nal_end = 0;
        int n = find_nal_unit(p, static_cast<int>(sz_ + extra), &nal_start, &nal_end);
        if (n == 0 && nal_start > 0) {
            // An empty unit: step over its start code and go on.
            p += nal_start;
            sz_ -= static_cast<size_t>(nal_start);
            continue;
        }
        if (n <= 0) return false;
        long long unit_off = off_ + (p - buf_) + nal_start;
        p += nal_start;
        sz_ -= static_cast<size_t>(nal_start);
        const uint8_t* from = (p - buf_ >= 4) ? p - 4 : buf_;
        if (!sink.unit(unit_off, p, n, from)) return true;
        p += n;
        sz_ -= static_cast<size_t>(n);
    }
}

void annexb_scan::discard(uint8_t*& p, scan_sink& sink)
{
    sink.discarded(off_, off_ + static_cast<long long>(sz_));
    p += sz_;
    sz_ = 0;
}

bool annexb_scan::run(byte_source& in, scan_sink& sink)
{
    sz_ = 0;
    off_ = 0;
    for (;;) {
        // A block is read in pieces, each scanned as it arrives, while it is
        // still in the caches; the units found, their order and offsets, and
        // what is dropped are those of a scan of the whole block at once.
        uint8_t* p = buf_;
        size_t filled = sz_;  // the carried tail, then each piece
        bool ended = false;
        do {
            // At least as much as is still unconsumed, so that a unit spread
            // over many pieces is searched a bounded number of times.
            size_t want = sz_ > kPiece ? sz_ : kPiece;
            if (want > block_size_ - filled) want = block_size_ - filled;
            size_t rsz = in.read(buf_ + filled, want);
            if (rsz == 0) {
                ended = true;
                break;
            }
            filled += rsz;
            sz_ += rsz;
            if (pass(p, 0, sink)) return true;
        } while (filled < block_size_);
        if (!ended) {
            // Nothing consumed: a full buffer holds no whole unit and is
            // dropped; otherwise the data waits for the next read.
            if (p == buf_) discard(p, sink);
            memmove(buf_, p, sz_);
            off_ += p - buf_;
            continue;
        }
        if (in.error()) return false;
        memmove(buf_, p, sz_);
        off_ += p - buf_;
        p = buf_;
        // The held bytes are scanned once more, ended by a start code of our
        // own, so that the last unit of the input is reported.
        if (sz_ == 0) return true;
        memcpy(buf_ + sz_, final_start_code, sizeof final_start_code);
        if (!pass(p, sizeof final_start_code, sink) && p == buf_) discard(p, sink);
        return true;
    }
}
