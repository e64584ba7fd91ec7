// The analyzer's scan reads each block in pieces and drops consumed bytes
// from its buffer as it goes.  What it reports must be what a scan of each
// whole block at once reports: the same units at the same offsets with the
// same byte previews, and the same dropped spans.  The reference below is
// that scan, written from the description of the scan loop: a block filled
// by one read behind the carried tail, every unit up to the last complete
// one reported, the tail carried to the front, a full block without a unit
// dropped, and the held bytes scanned once more at the end of the input,
// ended by a start code of the scan's own.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "scan.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
    bool unit;  // else a dropped span
    long long a, b;  // offset and size, or from and to
    Bytes preview;   // the bytes from the preview's start to the unit's end
    bool operator==(const Event& o) const { return unit == o.unit && a == o.a && b == o.b && preview == o.preview; }
};

std::string describe(const Event& e)
{
    return (e.unit ? "unit at " : "dropped ") + std::to_string(e.a) + (e.unit ? " size " : " to ") +
           std::to_string(e.b) + " preview " + testutil::hex(e.preview);
}

class recorder : public scan_sink {
public:
    bool unit(long long offset, uint8_t* u, int size, const uint8_t* preview_from, int) override
    {
        events.push_back({true, offset, size, Bytes(preview_from, static_cast<const uint8_t*>(u) + size)});
        return true;
    }
    void discarded(long long from, long long to) override { events.push_back({false, from, to, {}}); }
    std::vector<Event> events;
};

std::vector<Event> reference_scan(const Bytes& input, size_t block)
{
    static const uint8_t final_start_code[4] = {0, 0, 0, 1};
    std::vector<Event> ev;
    Bytes buf(block + 4);
    size_t sz = 0, pos = 0;
    long long off = 0;
    auto scan = [&](size_t& p, size_t extra) {
        for (;;) {
            int s = 0, e = 0;
            int n = find_nal_unit(buf.data() + p, static_cast<int>(sz + extra), &s, &e);
            if (n == 0 && s > 0) {
                p += static_cast<size_t>(s);
                sz -= static_cast<size_t>(s);
                continue;
            }
            if (n <= 0) return;
            p += static_cast<size_t>(s);
            sz -= static_cast<size_t>(s);
            size_t from = p >= 4 ? p - 4 : 0;
            ev.push_back({true, off + static_cast<long long>(p), n,
                          Bytes(buf.begin() + static_cast<long>(from), buf.begin() + static_cast<long>(p) + n)});
            p += static_cast<size_t>(n);
            sz -= static_cast<size_t>(n);
        }
    };
    for (;;) {
        size_t p = 0;
        size_t rsz = std::min(block - sz, input.size() - pos);
        if (rsz > 0) memcpy(buf.data() + sz, input.data() + pos, rsz);
        pos += rsz;
        if (rsz == 0) {
            if (sz == 0) return ev;
            memcpy(buf.data() + sz, final_start_code, 4);
            scan(p, 4);
            if (p == 0) ev.push_back({false, off, off + static_cast<long long>(sz), {}});
            return ev;
        }
        sz += rsz;
        scan(p, 0);
        if (p == 0 && sz == block) {
            ev.push_back({false, off, off + static_cast<long long>(sz), {}});
            p += sz;
            sz = 0;
        }
        memmove(buf.data(), buf.data() + p, sz);
        off += static_cast<long long>(p);
    }
}

// Units of every length among runs of coded-looking bytes, start codes of 3
// and 4 bytes, zero runs, empty units, and now and then a long stretch with
// no start code at all.
Bytes random_stream(std::mt19937& rng, size_t size)
{
    Bytes v;
    while (v.size() < size) {
        switch (rng() % 8) {
        case 0: v.insert(v.end(), {0, 0, 1}); break;
        case 1: v.insert(v.end(), {0, 0, 0, 1}); break;
        case 2: v.insert(v.end(), static_cast<size_t>(rng() % 5), 0); break;
        case 3: v.insert(v.end(), {0, 0, 1, 0, 0, 1}); break;  // an empty unit
        case 4:
            for (size_t k = rng() % 3000; k > 0; k--) v.push_back(static_cast<uint8_t>(1 + rng() % 255));
            break;
        default:
            for (size_t k = rng() % 40; k > 0; k--) v.push_back(static_cast<uint8_t>(rng() % 4 ? rng() : 0));
            break;
        }
    }
    v.resize(size);
    return v;
}

TEST(Scan, PiecesReportWhatWholeBlocksReport)
{
    std::mt19937 rng(2026);
    const size_t blocks[] = {8, 13, 64, 257, 1000, 4096};
    const size_t pieces[] = {1, 3, 16, 100, 1 << 20};
    for (int iter = 0; iter < 400; iter++) {
        size_t block = blocks[iter % 6];
        size_t piece = pieces[(iter / 6) % 5];
        Bytes input = random_stream(rng, rng() % (4 * block + 50));
        std::vector<Event> want = reference_scan(input, block);
        annexb_scan scan(block, piece);
        ASSERT_TRUE(scan.ok());
        memory_source src(input.data(), input.size());
        recorder rec;
        ASSERT_TRUE(scan.run(src, rec));
        SCOPED_TRACE("block " + std::to_string(block) + ", pieces of " + std::to_string(piece) + ", input " +
                     std::to_string(input.size()) + " bytes, iteration " + std::to_string(iter));
        ASSERT_EQ(rec.events.size(), want.size());
        for (size_t i = 0; i < want.size(); i++)
            ASSERT_TRUE(rec.events[i] == want[i]) << "event " << i << ": " << describe(rec.events[i]) << ", want "
                                                  << describe(want[i]);
    }
}

}  // namespace
