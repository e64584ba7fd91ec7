// The analyzer's memory is bounded by construction: the release program runs
// under an address-space limit (RLIMIT_AS) of 64 MiB plus four times the
// largest unit of its input, over inputs made to cost memory: SEI units of
// millions of messages, 64 MiB of tiny units, a unit larger than the 32 MiB
// block buffer, and a few hundred MiB of real units.  Each run must end as
// the scan loop and the unit reader specify, with its messages, its exit
// status and no signal.
//
// The inputs are made at test time in a temporary folder and removed after.
// AddressSanitizer reserves far more address space than any such limit, so
// the tests skip in a sanitizer build, whose analyzer is instrumented too.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/dump_text.h"
#include "support/param_sets.h"
#include "support/process.h"
#include "support/streams.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_UNDER_ASAN 1
#endif
#endif
#ifndef MEMORY_UNDER_ASAN
#define MEMORY_UNDER_ASAN 0
#endif

namespace {

using testutil::Bytes;
using testutil::discard_line;
using testutil::found_line;
using testutil::nal_header_text;
using testutil::preview_line;
using testutil::have_ffmpeg_x264;

constexpr long long kMiB = 1 << 20;
// The analyzer's block buffer.
constexpr long long kBlock = 32 * kMiB;

// 64 MiB plus four times the largest unit.
rlim_t address_limit(long long largest_unit) { return static_cast<rlim_t>(64 * kMiB + 4 * largest_unit); }

// ---------------------------------------------------------------------------
// Running the analyzer under the limit

struct FoundNal {
    long long offset;
    long long size;
    bool operator==(const FoundNal& o) const { return offset == o.offset && size == o.size; }
};

struct LimitedRun {
    int exit_code = -1;  // -1 when the process did not exit normally
    int term_signal = 0;
    std::string err;
    std::string out;               // all of standard output, when kept
    std::vector<FoundNal> found;   // the "!! Found NAL" lines, in order
};

// Standard output is read as it comes, line by line, so that an output of
// any size is checked without being held.
class LineReader {
public:
    LineReader(LimitedRun& r, bool keep) : r_(r), keep_(keep) {}
    void feed(const char* data, size_t n)
    {
        if (keep_) r_.out.append(data, n);
        for (size_t i = 0; i < n; i++) {
            if (data[i] != '\n') {
                if (line_.size() < 256) line_ += data[i];
                continue;
            }
            long long off, off_hex, size, size_hex;
            if (line_.compare(0, 23, "!! Found NAL at offset ") == 0 &&
                sscanf(line_.c_str(), "!! Found NAL at offset %lld (0x%llX), size %lld (0x%llX)", &off, &off_hex,
                       &size, &size_hex) == 4)
                r_.found.push_back({off, size});
            line_.clear();
        }
    }

private:
    LimitedRun& r_;
    bool keep_;
    std::string line_;
};

LimitedRun run_limited(const std::vector<std::string>& args, rlim_t limit, bool keep_out)
{
    LimitedRun r;
    LineReader lines(r, keep_out);
    testutil::RunOptions opt;
    opt.address_space = limit;
    opt.on_stdout = [&lines](const char* data, size_t n) { lines.feed(data, n); };
    testutil::RunResult run = testutil::run_program(NALSCOPE_BIN, args, opt);
    r.exit_code = run.exit_code;
    r.term_signal = run.term_signal;
    r.err = run.err;
    return r;
}

// ---------------------------------------------------------------------------
// The expected output, from the formats of the scan loop and the dumps

const Bytes kAud = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};  // primary_pic_type 7
const std::string kAudText = preview_line(kAud) + nal_header_text(0, 9, "Access unit delimiter") +
                             "======= Access Unit Delimiter =======\n primary_pic_type : 7 ( I, SI, P, SP, B ) \n";

// One line, "WARNING: ... : unit refused".
void expect_one_refusal_line(const std::string& err)
{
    const std::string refused = ": unit refused\n";
    EXPECT_EQ(err.rfind("WARNING: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line expected: " << err;
    ASSERT_GE(err.size(), refused.size()) << err;
    EXPECT_EQ(err.substr(err.size() - refused.size()), refused) << err;
}

void expect_clean_exit(const LimitedRun& r)
{
    EXPECT_EQ(r.term_signal, 0) << "killed by signal " << r.term_signal << "; standard error: " << r.err.substr(0, 500);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 500);
}

// ---------------------------------------------------------------------------
// Writing the inputs

// Appends `reps` copies of `piece` to the file, a block at a time.
void put_repeated(FILE* f, const Bytes& piece, size_t reps)
{
    if (piece.empty() || reps == 0) return;
    const size_t per_block = std::max<size_t>(1, (1u << 20) / piece.size());
    Bytes block;
    block.reserve(per_block * piece.size());
    for (size_t i = 0; i < per_block; i++) block.insert(block.end(), piece.begin(), piece.end());
    while (reps > 0) {
        size_t n = std::min(reps, per_block);
        ASSERT_EQ(fwrite(block.data(), 1, n * piece.size(), f), n * piece.size());
        reps -= n;
    }
}

struct Piece {
    Bytes bytes;
    size_t reps;
};

// Writes the pieces in order; the file's size.
long long write_pieces(const std::string& path, const std::vector<Piece>& pieces)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot create " << path;
        return 0;
    }
    long long size = 0;
    for (const Piece& p : pieces) {
        put_repeated(f, p.bytes, p.reps);
        size += static_cast<long long>(p.bytes.size() * p.reps);
    }
    EXPECT_EQ(fclose(f), 0);
    return size;
}

class MemoryBound : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (MEMORY_UNDER_ASAN) GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
        ASSERT_TRUE(tmp_.ok());
    }
    testutil::TempDir tmp_;
};

// ---------------------------------------------------------------------------
// SEI units whose message records would take far more than four times the
// unit: each is refused whole with one line, and the unit is dumped with its
// NAL header only.

struct SeiCase {
    const char* name;
    Bytes message;  // type, size, payload
    size_t count;
    Bytes tail;     // after the stop byte 80
    size_t tail_reps;
};

void PrintTo(const SeiCase& c, std::ostream* os) { *os << c.name; }

const SeiCase kSeiCases[] = {
    // 32 MB: four million empty messages, the stop byte, then sixteen
    // million zero bytes escaped as 00 00 03
    {"FourMillionEmptyMessagesBeforeSixteenMillionEscapedZeros", {0x05, 0x00}, 4000000, {0x00, 0x00, 0x03}, 8000000},
    // 30 MB: ten million messages of one byte
    {"TenMillionOneByteMessages", {0x05, 0x01, 0xAA}, 10000000, {}, 0},
};

class MemoryBoundSei : public MemoryBound, public ::testing::WithParamInterface<SeiCase> {};

TEST_P(MemoryBoundSei, UnitIsRefusedWithOneLine)
{
    const SeiCase& c = GetParam();
    std::string path = tmp_.file("sei.264");
    long long size = write_pieces(path, {{{0x00, 0x00, 0x00, 0x01, 0x06}, 1},
                                         {c.message, c.count},
                                         {{0x80}, 1},
                                         {c.tail, c.tail_reps}});
    const long long unit = size - 4;
    Bytes head = {0x00, 0x00, 0x00, 0x01, 0x06};
    while (head.size() < 16) head.insert(head.end(), c.message.begin(), c.message.end());

    LimitedRun r = run_limited({path}, address_limit(unit), true);
    expect_clean_exit(r);
    EXPECT_EQ(r.out, found_line(4, unit) + preview_line(head) +
                         nal_header_text(0, 6, "Supplemental enhancement information (SEI)"));
    expect_one_refusal_line(r.err);
}

INSTANTIATE_TEST_SUITE_P(Crafted, MemoryBoundSei, ::testing::ValuesIn(kSeiCases),
                         [](const ::testing::TestParamInfo<SeiCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// 64 MiB of access unit delimiters (two bytes each after a four-byte start
// code) and, to fill the 64 MiB exactly, two end of sequence units (one byte
// each): every unit is read, in the summary and in JSON Lines, whose
// per-unit work holds the most.

TEST_F(MemoryBound, SixtyFourMebibytesOfTinyUnits)
{
    std::string path = tmp_.file("tiny.264");
    const Bytes eos = {0x00, 0x00, 0x00, 0x01, 0x0A};
    const long long auds = (64 * kMiB - 2 * 5) / 6;
    const long long units = auds + 2;
    long long size = write_pieces(path, {{kAud, static_cast<size_t>(auds)}, {eos, 2}});
    ASSERT_EQ(size, 64 * kMiB);

    LimitedRun summary = run_limited({"--summary", path}, address_limit(2), true);
    expect_clean_exit(summary);
    EXPECT_EQ(summary.err, "");
    EXPECT_TRUE(testutil::has_number(summary.out, std::to_string(units))) << summary.out;

    LimitedRun json = run_limited({"--json", "-o", "/dev/null", path}, address_limit(2), false);
    expect_clean_exit(json);
    EXPECT_EQ(json.err, "");
}

// ---------------------------------------------------------------------------
// A filler unit of 40 MiB between two delimiters.  The first block of 32 MiB
// reports the first delimiter and carries the filler's start; the second,
// full and without a whole unit, is dropped with the discard message; the
// rest of the filler is passed over on the way to the last delimiter, which
// the end of the input completes.

TEST_F(MemoryBound, UnitLargerThanTheBufferIsDropped)
{
    std::string path = tmp_.file("large.264");
    const long long filler = 40 * kMiB;  // header, FF bytes, 80
    long long size = write_pieces(path, {{kAud, 1},
                                         {{0x00, 0x00, 0x00, 0x01, 0x0C}, 1},
                                         {{0xFF}, static_cast<size_t>(filler - 2)},
                                         {{0x80}, 1},
                                         {kAud, 1}});
    ASSERT_EQ(size, 6 + 4 + filler + 6);

    LimitedRun r = run_limited({path}, address_limit(filler), true);
    expect_clean_exit(r);
    EXPECT_EQ(r.out, found_line(4, 2) + kAudText + found_line(14 + filler, 2) + kAudText);
    // The second pass holds the block from the filler's start code on.
    EXPECT_EQ(r.err, discard_line(6, 6 + kBlock));
}

// ---------------------------------------------------------------------------
// A few hundred MiB of real units: an x264 stream of noise at 1280x720 (a
// few units of more than a megabyte, which straddle the block boundaries)
// repeated.  Every unit is reported where the stream's start codes put it,
// in the text dump, the summary and JSON Lines.

TEST_F(MemoryBound, HundredsOfMebibytesOfRealUnits)
{
    SKIP_WITHOUT_FFMPEG();
    std::string one = tmp_.file("noise.264");
    testutil::CmdResult enc = testutil::run_cmd(
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
        "\"nullsrc=s=1280x720:r=25,geq=lum='random(1)*255':cb=128:cr=128\" -frames:v 12 -threads 1 "
        "-c:v libx264 -preset ultrafast -qp 8 -g 6 -f h264 " +
        testutil::quote(one) + " 2>&1");
    ASSERT_EQ(enc.status, 0) << enc.out;
    Bytes stream = testutil::read_file(one);
    ASSERT_GT(stream.size(), 1000000u);
    std::vector<testutil::Unit> units = testutil::split_annexb(stream);
    ASSERT_FALSE(units.empty());
    long long largest = 0;
    for (const testutil::Unit& u : units) largest = std::max<long long>(largest, static_cast<long long>(u.bytes.size()));

    const long long copy = static_cast<long long>(stream.size());
    const long long copies = 300 * kMiB / copy + 1;
    std::string path = tmp_.file("repeated.264");
    ASSERT_EQ(write_pieces(path, {{stream, static_cast<size_t>(copies)}}), copies * copy);
    std::vector<FoundNal> expected;
    for (long long k = 0; k < copies; k++)
        for (const testutil::Unit& u : units)
            expected.push_back({k * copy + static_cast<long long>(u.offset), static_cast<long long>(u.bytes.size())});
    stream.clear();
    stream.shrink_to_fit();

    LimitedRun text = run_limited({path}, address_limit(largest), false);
    expect_clean_exit(text);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.found.size(), expected.size());
    size_t same = 0;
    while (same < text.found.size() && same < expected.size() && text.found[same] == expected[same]) same++;
    if (same < std::min(text.found.size(), expected.size()))
        ADD_FAILURE() << "unit " << same << " reported at offset " << text.found[same].offset << ", size "
                      << text.found[same].size << "; expected offset " << expected[same].offset << ", size "
                      << expected[same].size;

    LimitedRun summary = run_limited({"--summary", path}, address_limit(largest), true);
    expect_clean_exit(summary);
    EXPECT_EQ(summary.err, "");
    EXPECT_TRUE(testutil::has_number(summary.out, std::to_string(expected.size()))) << summary.out;

    LimitedRun json = run_limited({"--json", "-o", "/dev/null", path}, address_limit(largest), false);
    expect_clean_exit(json);
    EXPECT_EQ(json.err, "");
}

}  // namespace
