// Slices are read through one of several readers: the observed one, which
// shows every element to an observer and tracks bit positions, and the
// cached one of the common case, which keeps the next bits in a register;
// with only a diagnostic callback, the cached one, and again one that
// locates what it reports where there is something to report.  All must
// give the same records and results for every unit, and the same located
// diagnostics where a callback is set: whole streams, and every unit cut at
// every length and with bits flipped, so that the ends of the buffer and
// refusals are met at every element.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "support/streams.h"
#include "test_util.h"

namespace {

using namespace testutil;

// An observer that looks at nothing: its presence selects the observed reader.
void no_element(void*, const char*, int, int, long long, long long) {}

struct Reading {
    int rc;
    slice_header_t sh;
    int pps_id, sps_id;  // the current sets after the read
    std::string diagnostics;  // one line each, where a callback was set
};

enum class Path { fast, diagnosed, observed };

void note_diagnostic(void* ctx, const h264_diagnostic_t* d)
{
    *static_cast<std::string*>(ctx) += std::to_string(d->kind) + " " + (d->element ? d->element : "-") + " " +
                                       std::to_string(d->value) + " " + std::to_string(d->limit) + " at " +
                                       std::to_string(d->bit_position) + "\n";
}

Reading read_with(h264_stream_t* h, const Bytes& unit, Path path)
{
    h264_observer_t obs{};
    obs.element = no_element;
    Reading r{};
    h->observer = path == Path::observed ? &obs : nullptr;
    h->diagnostic = path == Path::fast ? nullptr : note_diagnostic;
    h->diagnostic_ctx = &r.diagnostics;
    r.rc = read_unit(h, unit);
    h->observer = nullptr;
    h->diagnostic = nullptr;
    h->diagnostic_ctx = nullptr;
    r.sh = *h->sh;
    r.pps_id = static_cast<int>(std::find(h->pps_table, h->pps_table + H264_MAX_PPS, h->pps) - h->pps_table);
    r.sps_id = static_cast<int>(std::find(h->sps_table, h->sps_table + H264_MAX_SPS, h->sps) - h->sps_table);
    return r;
}

void expect_same(const Reading& a, const Reading& b, const std::string& what)
{
    EXPECT_EQ(a.rc, b.rc) << what;
    EXPECT_EQ(memcmp(&a.sh, &b.sh, sizeof a.sh), 0) << what << ": the slice header records differ";
    EXPECT_EQ(a.pps_id, b.pps_id) << what;
    EXPECT_EQ(a.sps_id, b.sps_id) << what;
}

// The unit read along the three paths, each on its own state: the same
// records, and the same diagnostics with and without an observer.
void expect_paths_agree(h264_stream_t* fast, h264_stream_t* diagnosed, h264_stream_t* observed, const Bytes& unit,
                        const std::string& what)
{
    Reading f = read_with(fast, unit, Path::fast);
    Reading d = read_with(diagnosed, unit, Path::diagnosed);
    Reading o = read_with(observed, unit, Path::observed);
    expect_same(f, o, what + " (fast)");
    expect_same(d, o, what + " (diagnosed)");
    EXPECT_EQ(d.diagnostics, o.diagnostics) << what;
}

// Reads a stream's units into two stream states in step, slices once each
// way; with `mangle`, every slice is also read cut short and with bits
// flipped (both ways, from the same state).
void compare_stream(const Bytes& data, const std::string& name, bool mangle)
{
    std::vector<Unit> units = split_annexb(data);
    Stream fast, diagnosed, observed;
    std::mt19937 rng(12345);
    int slices = 0;
    for (const Unit& u : units) {
        int type = u.type();
        bool slice = type == 1 || type == 5 || type == 19;
        if (!slice) {
            read_unit(fast.get(), u.bytes);
            read_unit(diagnosed.get(), u.bytes);
            read_unit(observed.get(), u.bytes);
            continue;
        }
        slices++;
        std::string where = name + " unit at " + std::to_string(u.offset);
        if (mangle) {
            for (size_t len = 1; len < u.bytes.size() && len < 48; len++) {
                Bytes cut(u.bytes.begin(), u.bytes.begin() + static_cast<long>(len));
                expect_paths_agree(fast.get(), diagnosed.get(), observed.get(), cut,
                                   where + " cut to " + std::to_string(len));
            }
            for (int k = 0; k < 8; k++) {
                Bytes flipped = u.bytes;
                size_t bit = 8 + rng() % (8 * std::min<size_t>(flipped.size() - 1, 24));
                flipped[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
                expect_paths_agree(fast.get(), diagnosed.get(), observed.get(), flipped,
                                   where + " with bit " + std::to_string(bit) + " flipped");
            }
        }
        expect_paths_agree(fast.get(), diagnosed.get(), observed.get(), u.bytes, where);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(slices, 0) << name;
}

TEST(SliceReadingPaths, ConformanceStreamsReadAlike)
{
    std::vector<std::string> files = conformance_streams();
    if (files.empty()) GTEST_SKIP() << "no streams in " << streams_dir();
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        compare_stream(read_file(f), f, true);
    }
}

TEST(SliceReadingPaths, X264StreamsReadAlike)
{
    SKIP_WITHOUT_FFMPEG();
    struct Case {
        const char* name;
        const char* opts;
    } cases[] = {
        {"weighted_bframes", "-pix_fmt yuv420p -c:v libx264 -x264-params ref=4:bframes=3:b-pyramid=normal:weightp=2"},
        {"cavlc_slices", "-pix_fmt yuv420p -c:v libx264 -x264-params cabac=0:slices=4:ref=3"},
        {"interlaced", "-pix_fmt yuv420p -c:v libx264 -x264-params interlaced=1:ref=3"},
        {"yuv444", "-pix_fmt yuv444p -c:v libx264 -profile:v high444"},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".264");
        ASSERT_EQ(ffmpeg_encode("64x64", 12, std::string(c.opts) + " -f h264", path), "");
        compare_stream(read_file(path), c.name, true);
    }
}

// A unit whose framing found nothing to unescape is read in place
// (read_nal_unit_unescaped): for every such unit of a stream, whole and cut
// short, the result and the dump equal those of read_nal_unit, on two states
// fed the same units.
void compare_in_place(const Bytes& data, const std::string& name)
{
    Stream copied, in_place;
    std::vector<uint8_t> buf(data);
    int pos = 0, clean = 0, total = 0;
    for (;;) {
        int start = 0, end = 0, escapes = -1;
        int n = find_nal_unit_escapes(buf.data() + pos, static_cast<int>(buf.size()) - pos, &start, &end, &escapes);
        if (n <= 0) break;
        Bytes unit(buf.begin() + pos + start, buf.begin() + pos + start + n);
        pos += start + n;
        total++;
        std::vector<size_t> lengths = {unit.size()};
        if (escapes == 0) {
            clean++;
            for (size_t len = 1; len < unit.size() && len < 40; len += 3) lengths.push_back(len);
        }
        for (size_t len : lengths) {
            Bytes u(unit.begin(), unit.begin() + static_cast<long>(len));
            std::string what = name + " unit at " + std::to_string(pos - n) + " cut to " + std::to_string(len);
            int r1, r2;
            std::string d1, d2;
            {
                DumpCapture dump;
                r1 = read_unit(copied.get(), u);
                debug_nal(copied.get(), copied->nal);
                d1 = dump.text();
            }
            {
                DumpCapture dump;
                std::unique_ptr<uint8_t[]> exact(new uint8_t[u.size()]);
                memcpy(exact.get(), u.data(), u.size());
                r2 = escapes == 0 ? read_nal_unit_unescaped(in_place.get(), exact.get(), static_cast<int>(u.size()))
                                  : read_nal_unit(in_place.get(), exact.get(), static_cast<int>(u.size()));
                debug_nal(in_place.get(), in_place->nal);
                d2 = dump.text();
            }
            ASSERT_EQ(r1, r2) << what;
            ASSERT_EQ(d1, d2) << what;
        }
    }
    EXPECT_GT(clean, 0) << name << ": no unit read in place of " << total;
}

TEST(SliceReadingPaths, UnitsWithoutEscapesReadInPlaceAlike)
{
    std::vector<std::string> files = conformance_streams();
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        compare_in_place(read_file(f), f);
    }
    if (!have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is not on PATH (conformance streams only)";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("in_place.264");
    ASSERT_EQ(ffmpeg_encode("64x64", 12,
                            "-pix_fmt yuv420p -c:v libx264 -x264-params ref=3:bframes=2:weightp=2:slices=2 -f h264",
                            path),
              "");
    compare_in_place(read_file(path), "x264");
}

// Fixture-sized slices at every length from empty up: the cached reader's
// refills near the end of a buffer shorter than its eight-byte loads.
TEST(SliceReadingPaths, ShortBuffersReadAlike)
{
    std::mt19937 rng(777);
    Stream fast, diagnosed, observed;
    for (int iter = 0; iter < 4000; iter++) {
        int len = 1 + static_cast<int>(rng() % 20);
        Bytes unit(static_cast<size_t>(len));
        unit[0] = static_cast<uint8_t>(iter % 2 ? 0x65 : 0x41);  // IDR or non-IDR slice
        for (int i = 1; i < len; i++) unit[static_cast<size_t>(i)] = static_cast<uint8_t>(rng() % 3 ? rng() : 0x80);
        expect_paths_agree(fast.get(), diagnosed.get(), observed.get(), unit,
                           "random slice " + std::to_string(iter) + ": " + hex(unit));
        if (::testing::Test::HasFailure()) return;
    }
}

// Exp-Golomb codes of 26 to 34 leading zeros, after 0 to 23 one-bit codes
// so that they meet every element and every alignment, whole and cut at
// every length: the cached reader's window ends at 64 bits, and beyond it,
// or where a code runs into the end, the cursor's rule holds.
TEST(SliceReadingPaths, LongCodesReadAlike)
{
    std::mt19937 rng(4242);
    Stream fast, diagnosed, observed;
    for (int zeros = 26; zeros <= 34; zeros++) {
        for (int lead = 0; lead < 24; lead++) {
            std::vector<int> bits(static_cast<size_t>(lead), 1);
            bits.insert(bits.end(), static_cast<size_t>(zeros), 0);
            bits.push_back(1);
            while (bits.size() < 8 * 20) bits.push_back(static_cast<int>(rng() & 1));
            Bytes unit(1 + bits.size() / 8);
            unit[0] = static_cast<uint8_t>(lead % 2 ? 0x65 : 0x41);
            for (size_t i = 0; i < bits.size(); i++)
                if (bits[i]) unit[1 + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            for (size_t len = 2; len <= unit.size(); len++) {
                Bytes cut(unit.begin(), unit.begin() + static_cast<long>(len));
                expect_paths_agree(fast.get(), diagnosed.get(), observed.get(), cut,
                                   std::to_string(zeros) + " zeros after " + std::to_string(lead) + " ones: " +
                                       hex(cut));
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Slices larger than the part unescaped for their header, with escapes and
// forbidden patterns before, across and after that part's end: the framing
// tells them apart, and read_nal_unit_framed, which trusts it, gives the
// result, the dump and the diagnostics of read_nal_unit.
TEST(SliceReadingPaths, LargeSlicesReadAlikeWhateverTheFramingFound)
{
    constexpr size_t kSize = 100000;
    constexpr size_t kCopied = 32 * 1024;  // what the header is unescaped from
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, Bytes>> patterns;  // at a unit byte index
        int escapes;
        bool malformed;
    };
    const Case cases[] = {
        {"none", {}, NAL_ESCAPES_NONE, false},
        {"escape_in_the_header_part", {{1000, {0, 0, 3, 1}}}, NAL_ESCAPES_CLEAN, false},
        {"escape_after_it", {{40000, {0, 0, 3, 2}}}, NAL_ESCAPES_CLEAN, false},
        {"escapes_before_and_after", {{5, {0, 0, 3, 0, 0, 3, 3}}, {60000, {0, 0, 3, 0}}}, NAL_ESCAPES_CLEAN, false},
        {"escape_across_its_end", {{kCopied - 2, {0, 0, 3, 1}}}, NAL_ESCAPES_CLEAN, false},
        {"final_03", {{kSize - 3, {0, 0, 3}}}, NAL_ESCAPES_CLEAN, false},
        {"02_after_it", {{50000, {0, 0, 2}}}, NAL_ESCAPES_FORBIDDEN, true},
        {"03_then_04_after_it", {{50000, {0, 0, 3, 4}}}, NAL_ESCAPES_FORBIDDEN, true},
        {"escape_then_02_after_it", {{2000, {0, 0, 3, 1}}, {70000, {0, 0, 2}}}, NAL_ESCAPES_FORBIDDEN, true},
        {"03_then_05_in_the_header_part", {{10000, {0, 0, 3, 5}}}, NAL_ESCAPES_FORBIDDEN, true},
        {"03_then_09_across_its_end", {{kCopied - 3, {0, 0, 3, 9}}}, NAL_ESCAPES_FORBIDDEN, true},
    };
    std::mt19937 rng(2718);
    Bytes base(kSize);
    base[0] = 0x65;  // IDR slice
    base[1] = 0x88;  // first_mb_in_slice 0, slice_type 7 (I), ...
    for (size_t i = 2; i < kSize; i++) base[i] = static_cast<uint8_t>(1 + rng() % 255);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes unit = base;
        for (const auto& [at, bytes] : c.patterns)
            std::copy(bytes.begin(), bytes.end(), unit.begin() + static_cast<long>(at));
        Bytes framed = {0, 0, 0, 1};
        framed.insert(framed.end(), unit.begin(), unit.end());
        framed.insert(framed.end(), {0, 0, 1, 0x09, 0xF0});
        int start = 0, end = 0, escapes = -1;
        int n = find_nal_unit_escapes(framed.data(), static_cast<int>(framed.size()), &start, &end, &escapes);
        ASSERT_EQ(n, static_cast<int>(kSize));
        EXPECT_EQ(escapes, c.escapes);

        Stream full, trusting;
        std::string diagnostics_full, diagnostics_trusting;
        full->diagnostic = note_diagnostic;
        full->diagnostic_ctx = &diagnostics_full;
        trusting->diagnostic = note_diagnostic;
        trusting->diagnostic_ctx = &diagnostics_trusting;
        int r1, r2;
        std::string d1, d2;
        {
            DumpCapture dump;
            Bytes copy = unit;
            r1 = read_nal_unit(full.get(), copy.data(), n);
            debug_nal(full.get(), full->nal);
            d1 = dump.text();
        }
        {
            DumpCapture dump;
            r2 = read_nal_unit_framed(trusting.get(), framed.data() + start, n, escapes);
            debug_nal(trusting.get(), trusting->nal);
            d2 = dump.text();
        }
        EXPECT_EQ(r2, r1);
        EXPECT_EQ(d2, d1);
        EXPECT_EQ(diagnostics_trusting, diagnostics_full);
        EXPECT_EQ(r1 < 0 && diagnostics_full.find(std::to_string(H264_DIAG_MALFORMED) + " ") == 0, c.malformed)
            << diagnostics_full;
        if (c.patterns.size() == 1 && c.patterns[0].first == kSize - 3) {
            EXPECT_EQ(r1, n - 1) << "the final 03 dropped";
        }
    }
}

}  // namespace
