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

}  // namespace

size_t memory_source::read(uint8_t* dst, size_t n)
{
    size_t left = size_ - pos_;
    if (n > left) n = left;
    if (n > 0) memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return n;
}

annexb_scan::annexb_scan(size_t block_size, size_t piece_size)
    : block_size_(block_size), piece_size_(piece_size > 0 ? piece_size : 1)
{
    // The block, the up to 4 bytes kept before it for the preview, and the
    // final start code after it.
    size_t bytes = (block_size + 4 + sizeof final_start_code + kAlignment - 1) / kAlignment * kAlignment;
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
        int escapes = -1;
        int n = find_nal_unit_escapes(p, static_cast<int>(sz_ + extra), &nal_start, &nal_end, &escapes);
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
        // Up to 4 bytes before the unit, within its block.
        const uint8_t* block_start = buf_ + (block_base_ > 0 ? block_base_ : 0);
        const uint8_t* from = (p - block_start >= 4) ? p - 4 : block_start;
        if (!sink.unit(unit_off, p, n, from, escapes)) return true;
        p += n;
        sz_ -= static_cast<size_t>(n);
    }
}

void annexb_scan::discard(uint8_t*& p, scan_sink& sink)
{
    long long from = off_ + (p - buf_);
    sink.discarded(from, from + static_cast<long long>(sz_));
    p += sz_;
    sz_ = 0;
}

// Moves the unconsumed bytes to the front of the buffer, with the (at most
// 4) bytes before them that are still in their block, for the preview.
void annexb_scan::compact(uint8_t*& p)
{
    long long before = (p - buf_) - block_base_;  // block bytes before p
    long long keep = before < 4 ? before : 4;
    uint8_t* from = p - keep;
    if (from == buf_) return;
    memmove(buf_, from, static_cast<size_t>(keep) + sz_);
    off_ += from - buf_;
    block_base_ -= from - buf_;
    p = buf_ + keep;
}

bool annexb_scan::run(byte_source& in, scan_sink& sink)
{
    sz_ = 0;
    off_ = 0;
    uint8_t* p = buf_;
    for (;;) {
        // A block is read in pieces, each scanned as it arrives, while it is
        // still in the caches.  Its consumed bytes are dropped from the
        // buffer as it goes, so that the bytes scanned stay in the same few
        // pieces of memory: the block, of up to block_size_ bytes (the
        // carried tail and what is read), exists as a count.  The units
        // found, their order, offsets and byte previews, and what is
        // dropped are those of a scan of the whole block at once.
        block_base_ = p - buf_;
        size_t block_fill = sz_;
        const long long block_start = off_ + block_base_;
        bool ended = false;
        do {
            // At least as much as is still unconsumed, so that a unit spread
            // over many pieces is searched a bounded number of times.
            size_t want = sz_ > piece_size_ ? sz_ : piece_size_;
            if (want > block_size_ - block_fill) want = block_size_ - block_fill;
            if (static_cast<size_t>(p - buf_) + sz_ + want > block_size_) compact(p);
            size_t rsz = in.read(p + sz_, want);
            if (rsz == 0) {
                ended = true;
                break;
            }
            block_fill += rsz;
            sz_ += rsz;
            if (pass(p, 0, sink)) return true;
            if (static_cast<size_t>(p - buf_) >= piece_size_) compact(p);
        } while (block_fill < block_size_);
        bool consumed = off_ + (p - buf_) > block_start;
        if (!ended) {
            // Nothing consumed: a full block holds no whole unit and is
            // dropped; otherwise the data waits for the next read, at the
            // start of the next block.
            if (!consumed) discard(p, sink);
            continue;
        }
        if (in.error()) return false;
        // The held bytes are scanned once more, ended by a start code of our
        // own, so that the last unit of the input is reported: a last block
        // of their own.
        if (sz_ == 0) return true;
        block_base_ = p - buf_;
        if (static_cast<size_t>(p - buf_) + sz_ + sizeof final_start_code > block_size_ + sizeof final_start_code)
            compact(p);
        memcpy(p + sz_, final_start_code, sizeof final_start_code);
        uint8_t* last_start = p;
        if (!pass(p, sizeof final_start_code, sink) && p == last_start) discard(p, sink);
        return true;
    }
}
