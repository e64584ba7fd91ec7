// End-to-end runs of the two programs: the nalscope analyzer (options, usage,
// the block-reading scan loop, byte preview, probe codec line, messages and
// exit statuses) and the greeting program.  Every input is built inside a
// fresh temporary directory, the programs run with fork/exec, and their
// standard output, standard error and exit status are checked separately.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dump_text.h"
#include "support/process.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define CLI_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLI_UNDER_ASAN 1
#endif
#endif
#ifndef CLI_UNDER_ASAN
#define CLI_UNDER_ASAN 0
#endif

namespace {

using testutil::discard_line;
using testutil::found_line;
using testutil::nal_header_text;
using testutil::preview_line;

using testutil::RunOptions;
using testutil::RunResult;
using testutil::run_program;

using Bytes = std::vector<uint8_t>;

// The analyzer reads its input in blocks of 32 MiB.
constexpr long long kBlock = 33554432;

// ---------------------------------------------------------------------------
// Running a program

RunResult nalscope(const std::vector<std::string>& args, const RunOptions& opt = {})
{
    return run_program(NALSCOPE_BIN, args, opt);
}

// The usage and open-failure exits release what they allocated, so the
// leak checker stays on for them as for every run.
RunResult nalscope_early_exit(const std::vector<std::string>& args) { return nalscope(args); }

// ---------------------------------------------------------------------------
// Temporary files

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Inputs longer than one 32 MiB block are written from pieces at test time,
// never committed.
struct Piece {
    Bytes bytes;          // written as is, when count is 0
    long long count = 0;  // else `count` copies of `fill`
    uint8_t fill = 0;
};

Piece lit(const Bytes& b) { return Piece{b, 0, 0}; }
Piece run_of(uint8_t fill, long long count) { return Piece{{}, count, fill}; }

bool write_pieces(const std::string& path, const std::vector<Piece>& pieces)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (const Piece& p : pieces) {
        if (p.count == 0) {
            ok = ok && fwrite(p.bytes.data(), 1, p.bytes.size(), f) == p.bytes.size();
            continue;
        }
        std::vector<uint8_t> chunk(1 << 20, p.fill);
        for (long long left = p.count; left > 0 && ok;) {
            size_t n = static_cast<size_t>(left < static_cast<long long>(chunk.size()) ? left : chunk.size());
            ok = fwrite(chunk.data(), 1, n, f) == n;
            left -= static_cast<long long>(n);
        }
    }
    return fclose(f) == 0 && ok;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.ok()) << "mkdtemp failed: " << strerror(errno); }

    // Writes a file of the temporary directory; its path.
    std::string write(const std::string& name, const Bytes& data) const
    {
        std::string p = tmp_.file(name);
        EXPECT_TRUE(testutil::write_file(p, data)) << p;
        return p;
    }

    testutil::TempDir tmp_;
};

// ---------------------------------------------------------------------------
// Byte fixtures

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

const Bytes kSc4{0x00, 0x00, 0x00, 0x01};  // 4-byte start code
const Bytes kSc3{0x00, 0x00, 0x01};        // 3-byte start code
// Access unit delimiter: 09 = nal_ref_idc 0, type 9; F0 = primary_pic_type
// 111 (7), rbsp_stop_one_bit, four alignment zeros.
const Bytes kAud{0x09, 0xF0};
// End of stream: header byte only (nal_ref_idc 0, type 11), empty payload.
const Bytes kEos{0x0B};

// Filler data unit of `size` bytes: 0C (type 12), ff_bytes, then 80
// (rbsp_trailing_bits).
Bytes filler(size_t size)
{
    Bytes v{0x0C};
    v.insert(v.end(), size - 2, 0xFF);
    v.push_back(0x80);
    return v;
}

// Sequence parameter set unit without a chroma group (profiles 66, 77):
// header 67 (nal_ref_idc 3, type 7), QCIF, pic_order_cnt_type 2.
// `flags` holds constraint_set0_flag .. constraint_set5_flag as six bits,
// constraint_set0_flag the highest.
Bytes sps_unit(int profile_idc, int flags, int reserved_zero_2bits, int level_idc)
{
    testutil::Bits b;
    b.u(8, profile_idc)
        .u(6, flags)
        .u(2, reserved_zero_2bits)
        .u(8, level_idc)
        .ue(0)    // seq_parameter_set_id
        .ue(0)    // log2_max_frame_num_minus4
        .ue(2)    // pic_order_cnt_type
        .ue(1)    // num_ref_frames
        .u1(0)    // gaps_in_frame_num_value_allowed_flag
        .ue(10)   // pic_width_in_mbs_minus1: 11 MBs, 176
        .ue(8)    // pic_height_in_map_units_minus1: 9 MBs, 144
        .u1(1)    // frame_mbs_only_flag
        .u1(1)    // direct_8x8_inference_flag
        .u1(0)    // frame_cropping_flag
        .u1(0)    // vui_parameters_present_flag
        .trailing();
    // None of the fixtures built from this holds 00 00 0x: no escaping needed.
    // (cat, not testutil::nal: g++ 12 -O3 takes the latter's vector insert,
    // once cloned for this file, for an out-of-bounds copy.)
    return cat({Bytes{0x67}, b.data()});
}

// The same SPS with seq_parameter_set_id 32, one past the 32 slots of
// 7.4.2.1.1: refused when read.
Bytes sps_unit_id32(int level_idc)
{
    testutil::Bits b;
    b.u(8, 66).u(8, 0xFC).u(8, level_idc)  // profile, six constraint flags, level
        .ue(32)                             // seq_parameter_set_id
        .ue(0).ue(2).ue(1).u1(0).ue(10).ue(8).u1(1).u1(1).u1(0).u1(0)
        .trailing();
    return cat({Bytes{0x67}, b.data()});
}

// ---------------------------------------------------------------------------
// Expected text, from the documented output formats

const std::string kAudDump = nal_header_text(0, 9, "Access unit delimiter") +
                             "======= Access Unit Delimiter =======\n"
                             " primary_pic_type : 7 ( I, SI, P, SP, B ) \n";
const std::string kEosDump = nal_header_text(0, 11, "End of stream");
const std::string kFillerDump = nal_header_text(0, 12, "Filler data");

const std::string kUsage =
    "nalscope, version 0.2.0\n"
    "Analyze H.264 bitstreams in Annex B format\n"
    "Usage: \n"
    "nalscope [options] <input bitstream>\n"
    "options:\n"
    "\t-o output file, defaults to test.264\n"
    "\t-p print information regarding this stream\n"
    "\t-v print more info\n"
    "\t-h print this message and exit\n"
    "\n";

const std::string kOpenError = "!! Error: could not open file: No such file or directory \n";

// One reported unit: its "Found NAL" line, the preview and the dump.
struct Report {
    long long offset;
    long long size;
    Bytes shown;  // the preview bytes
    std::string dump;
};

std::string reports_text(const std::vector<Report>& reports)
{
    std::string s;
    for (const Report& r : reports) s += found_line(r.offset, r.size) + preview_line(r.shown) + r.dump;
    return s;
}

// Previews of the two small units after a 4-byte start code.
const Bytes kAudPreview{0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
const Bytes kEosPreview{0x00, 0x00, 0x00, 0x01, 0x0B};

// AUD then end of stream, both after 4-byte start codes; the verbose output
// of this input is fixed byte for byte.
const Bytes kAudEos = cat({kSc4, kAud, kSc4, kEos});
const std::string kAudEosText = reports_text({{4, 2, kAudPreview, kAudDump}, {10, 1, kEosPreview, kEosDump}});

// ---------------------------------------------------------------------------
// Usage exits

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "IN" is replaced by a valid input, "OUT" by a path in the temp dir
    const char* complaint;          // null: stderr is the usage text alone; else the option parser
                                    // complains first, in one line mentioning this text
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }


class UsageExit : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageExit, PrintsUsageAndExitsOne)
{
    const UsageCase& c = GetParam();
    std::string in = write("in.264", kAudEos);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a == "OUT" ? tmp_.file("out.txt") : a);

    RunResult r = nalscope_early_exit(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (!c.complaint) {
        EXPECT_EQ(r.err, kUsage);
        return;
    }
    ASSERT_GT(r.err.size(), kUsage.size()) << r.err;
    std::string complaint = r.err.substr(0, r.err.size() - kUsage.size());
    EXPECT_EQ(r.err.substr(complaint.size()), kUsage);
    EXPECT_EQ(complaint.find('\n'), complaint.size() - 1) << "one complaint line expected: " << complaint;
    EXPECT_NE(complaint.find(c.complaint), std::string::npos) << complaint;
}

const UsageCase kUsageCases[] = {
    {"NoArguments", {}, nullptr},
    {"ShortHelp", {"-h"}, nullptr},
    {"LongHelp", {"--help"}, nullptr},
    {"HelpAfterPath", {"IN", "-h"}, nullptr},
    {"HelpBeforeOpening", {"-h", "/nonexistent/input.264"}, nullptr},
    {"NoInputPath", {"-v", "1"}, nullptr},
    {"OutputButNoInputPath", {"-o", "OUT"}, nullptr},
    {"VerboseTakesThePathAsItsArgument", {"-v", "IN"}, nullptr},
    {"UnknownShortOption", {"-x", "IN"}, ""},
    {"UnknownLongOption", {"--bogus", "IN"}, "bogus"},
    {"ProbeTakesNoArgument", {"--probe=1", "IN"}, "probe"},
    {"VerboseMissingArgument", {"IN", "-v"}, ""},
    {"OutputMissingArgument", {"IN", "-o"}, ""},
    {"LongVerboseMissingArgument", {"IN", "--verbose"}, "verbose"},
    {"LongOutputMissingArgument", {"IN", "--output"}, "output"},
    // Options act from left to right: help before --version wins.
    {"HelpBeforeVersion", {"-h", "--version"}, nullptr},
    {"RefusedOptionBeforeVersion", {"--bogus", "--version"}, "bogus"},
    // --version has no short form.
    {"NoShortVersion", {"-V"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Cli, UsageExit, ::testing::ValuesIn(kUsageCases),
                         [](const ::testing::TestParamInfo<UsageCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Verbosity and argument order

struct VerbosityCase {
    const char* name;
    std::vector<std::string> args;  // "IN" is replaced by the AUD + end-of-stream input
    bool verbose_output;            // stdout holds the per-unit output, else nothing
};
void PrintTo(const VerbosityCase& c, std::ostream* os) { *os << c.name; }


class Verbosity : public CliTest, public ::testing::WithParamInterface<VerbosityCase> {};

TEST_P(Verbosity, SelectsPerUnitOutput)
{
    const VerbosityCase& c = GetParam();
    std::string in = write("in.264", kAudEos);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a);

    RunResult r = nalscope(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.verbose_output ? kAudEosText : "");
}

const VerbosityCase kVerbosityCases[] = {
    {"Default", {"IN"}, true},
    {"Zero", {"-v", "0", "IN"}, false},
    {"NonNumeric", {"-v", "abc", "IN"}, false},
    {"Negative", {"-v", "-3", "IN"}, false},
    {"LongZero", {"--verbose", "0", "IN"}, false},
    {"LongZeroWithEquals", {"--verbose=0", "IN"}, false},
    {"Two", {"-v", "2", "IN"}, true},
    {"LeadingDigitsCount", {"-v", "7x", "IN"}, true},
    {"PathBeforeOptions", {"IN", "-v", "0"}, false},
    {"ProbeThenVerboseAddsUnitOutput", {"-p", "-v", "1", "IN"}, true},
    {"VerboseThenProbeIsQuiet", {"-v", "1", "-p", "IN"}, false},
    {"ExtraPathsIgnored", {"IN", "/nonexistent/second.264"}, true},
    // Abbreviations of the long options: --version, which the usage text
    // does not list, does not make --ver ambiguous.
    {"AbbreviatedVerbose", {"--ver", "0", "IN"}, false},
    {"AbbreviatedVerboseWithEquals", {"--v=0", "IN"}, false},
};

INSTANTIATE_TEST_SUITE_P(Cli, Verbosity, ::testing::ValuesIn(kVerbosityCases),
                         [](const ::testing::TestParamInfo<VerbosityCase>& i) { return std::string(i.param.name); });

TEST_F(CliTest, QuietRunStillReportsDiscardedBytes)
{
    std::string in = write("garbage.bin", Bytes(6, 0xFF));
    RunResult r = nalscope({"-v", "0", in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, discard_line(0, 6));
}

// ---------------------------------------------------------------------------
// --version: the name and version on standard output, status 0, whatever
// else the command line holds after it.

TEST_F(CliTest, VersionPrintsNameAndVersion)
{
    std::string in = write("in.264", kAudEos);
    const std::vector<std::string> arg_sets[] = {
        {"--version"},
        {"--version", in},
        {in, "--version"},
        {"-v", "1", "--version", "-h"},
        {"--version", "/nonexistent/input.264"},
        {"--vers"},  // an abbreviation
        {"-p", "--version", in},
    };
    for (const auto& args : arg_sets) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = nalscope(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "nalscope 0.2.0\n");
        EXPECT_EQ(r.err, "");
    }
}

// The argument of -o is not an option, even when it reads --version.
TEST_F(CliTest, VersionAsOptionArgumentIsNoOption)
{
    std::string in = write("in.264", kAudEos);
    RunResult r = nalscope({"--output=" + tmp_.file("--version"), in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::read_text(tmp_.file("--version")), kAudEosText);

    r = nalscope({"-v", "--version", in});  // -v takes "--version": atoi gives 0
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Standard input: an input named "-"

TEST_F(CliTest, DashReadsStandardInput)
{
    struct {
        const char* name;
        std::vector<std::string> args;
        Bytes input;
        std::string out;
    } cases[] = {
        {"dump", {"-"}, kAudEos, kAudEosText},
        {"probe", {"-p", "-"}, cat({kSc4, sps_unit(66, 0x3F, 0, 30)}), "codec: avc1.42FC1E\n"},
        {"path after options", {"-v", "1", "-", "-v", "0"}, kAudEos, ""},
    };
    for (const auto& c : cases) {
        for (bool through_pipe : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (through_pipe ? ", pipe" : ", redirected file"));
            RunOptions opt;
            opt.stdin_path = write("in.264", c.input);
            opt.stdin_pipe = through_pipe;
            RunResult r = nalscope(c.args, opt);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, c.out);
        }
    }
    // Only "-" itself: a file named "-" is read by any other path to it.
    write("-", kAudEos);
    RunResult r = nalscope({tmp_.file("-")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kAudEosText);
}

// ---------------------------------------------------------------------------
// Output file

TEST_F(CliTest, OutputOptionSendsDumpToFile)
{
    std::string in = write("in.264", kAudEos);
    struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"short", {"-o", tmp_.file("a.txt"), in}},
        {"long", {"--output", tmp_.file("a.txt"), in}},
        {"long with =", {"--output=" + tmp_.file("a.txt"), in}},
        {"path first", {in, "-o", tmp_.file("a.txt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A stale file is truncated.
        write("a.txt", Bytes(100, 'x'));
        RunResult r = nalscope(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testutil::read_text(tmp_.file("a.txt")), kAudEosText);
    }
}

TEST_F(CliTest, FirstSuccessfulOutputOptionWins)
{
    std::string in = write("in.264", kAudEos);
    RunResult r = nalscope({"-o", tmp_.file("first.txt"), "-o", tmp_.file("second.txt"), in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::read_text(tmp_.file("first.txt")), kAudEosText);
    EXPECT_FALSE(exists(tmp_.file("second.txt"))) << "a later -o must not even be opened";
}

TEST_F(CliTest, FailingOutputOptionIsSilent)
{
    std::string in = write("in.264", kAudEos);
    std::string bad = tmp_.file("no/such/dir/out.txt");

    // A later working -o still takes the dump.
    RunResult r = nalscope({"-o", bad, "-o", tmp_.file("good.txt"), in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testutil::read_text(tmp_.file("good.txt")), kAudEosText);

    // Without one the dump goes to standard output.
    r = nalscope({"-o", bad, in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kAudEosText);
}

TEST_F(CliTest, OutputFileIsCreatedBeforeInputOpenFails)
{
    RunResult r = nalscope_early_exit({"-o", tmp_.file("out.txt"), tmp_.file("missing.264")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kOpenError);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(exists(tmp_.file("out.txt")));
    EXPECT_EQ(testutil::read_text(tmp_.file("out.txt")), "");
}

// ---------------------------------------------------------------------------
// Input errors

TEST_F(CliTest, MissingInputIsAnOpenError)
{
    RunResult r = nalscope_early_exit({tmp_.file("missing.264")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kOpenError);
}

// fopen(..., "rb") of a directory succeeds on Linux; the first fread then
// fails with EISDIR and sets the error indicator.
TEST_F(CliTest, ReadErrorIsReportedAndFails)
{
    RunResult r = nalscope({tmp_.dir()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "!! Error: read failed: Is a directory \n");
}

// A dump that cannot be written is not a successful run.
TEST_F(CliTest, DumpWriteFailureFails)
{
    RunResult r = nalscope({"-o", "/dev/full", write("in.264", kAudEos)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "!! Error: write failed: No space left on device \n");
}

// A dump that fails stops the scan at its first failed write.  The input's
// second block holds no whole unit; a scan that went on would report its
// discard before failing.  Standard output is a pipe without a reader and
// SIGPIPE is ignored, so the writes fail with EPIPE.
TEST_F(CliTest, DumpWriteFailureStopsTheScan)
{
    std::vector<uint8_t> auds;
    for (int i = 0; i < 2000; i++) auds.insert(auds.end(), {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});
    std::string in = tmp_.file("long.264");
    ASSERT_TRUE(write_pieces(in, {lit(auds), lit(cat({kSc4, {0x0C}})), run_of(0xFF, kBlock), lit({0x80}),
                                  lit(cat({kSc4, kEos}))}));
    RunOptions opt;
    opt.stdout_closed = true;
    RunResult r = nalscope({in}, opt);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "!! Error: write failed: Broken pipe \n");
}

// -o naming the input, by any path: one error line, status 1, and the input
// keeps every byte.
TEST_F(CliTest, OutputFileThatIsTheInputIsRefused)
{
    const Bytes data = cat({kSc4, sps_unit(66, 0x3F, 0, 30), kAudEos});
    std::string in = write("in.264", data);
    ASSERT_EQ(link(in.c_str(), tmp_.file("hard.264").c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink(in.c_str(), tmp_.file("soft.264").c_str()), 0) << strerror(errno);
    struct {
        const char* name;
        std::vector<std::string> args;
        bool stdin_is_input;
    } cases[] = {
        {"same path", {"-o", in, in}, false},
        {"same path, probe", {"-p", "--output", in, in}, false},
        {"other spelling", {"-o", tmp_.dir() + "/./in.264", in}, false},
        {"hard link", {"-o", tmp_.file("hard.264"), in}, false},
        {"symbolic link", {in, "-o", tmp_.file("soft.264")}, false},
        {"standard input", {"-o", in, "-"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions opt;
        if (c.stdin_is_input) opt.stdin_path = in;
        RunResult r = nalscope(c.args, opt);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "!! Error: the output file is the input file \n");
        EXPECT_EQ(testutil::read_file(in), data);
    }
    // The same device as input and output is no file to destroy.
    RunResult r = nalscope({"-o", "/dev/null", "/dev/null"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, EmptyInputPrintsNothing)
{
    RunResult r = nalscope({write("empty.264", {})});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The 32 MiB buffer is allocated first thing; with the address space capped
// below that, the analyzer must fail with one "!! Error:" line.
TEST_F(CliTest, AllocationFailureIsReported)
{
    if (CLI_UNDER_ASAN) GTEST_SKIP() << "AddressSanitizer cannot start under an address-space limit";
    RunOptions opt;
    opt.address_space = 32u << 20;
    // The C++ runtime alone must fit into the limit, or the run shows nothing.
    RunResult greet = run_program(MAIN_BIN, {}, opt);
    if (greet.exit_code != 0 || greet.out != "Hello world!\n")
        GTEST_SKIP() << "a C++ program does not start within " << opt.address_space << " bytes of address space";

    std::string in = write("in.264", kAudEos);
    RunResult r = run_program(NALSCOPE_BIN, {in}, opt);
    EXPECT_EQ(r.term_signal, 0) << "killed by a signal instead of failing cleanly";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("!! Error:", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
}

// ---------------------------------------------------------------------------
// Scan loop on inputs that fit one block

struct ScanCase {
    const char* name;
    Bytes input;
    std::vector<Report> reports;
    std::string err;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }


class Scan : public CliTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Scan, ReportsEveryUnit)
{
    const ScanCase& c = GetParam();
    RunResult r = nalscope({write("in.264", c.input)});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, reports_text(c.reports));
    EXPECT_EQ(r.err, c.err);
}

const ScanCase kScanCases[] = {
    // The last unit has no start code after it and is still reported.
    {"LastUnitReported", kAudEos, {{4, 2, kAudPreview, kAudDump}, {10, 1, kEosPreview, kEosDump}}, ""},
    {"SingleUnit", cat({kSc4, kAud}), {{4, 2, kAudPreview, kAudDump}}, ""},
    // FF FF 00 12 before a 4-byte start code: skipped silently, but counted.
    {"LeadingGarbage", cat({{0xFF, 0xFF, 0x00, 0x12}, kSc4, kAud}), {{8, 2, kAudPreview, kAudDump}}, ""},
    // The preview of a 3-byte start code shows the byte before it (here EF).
    {"LeadingGarbageThreeByteStartCode",
     cat({{0xAB, 0xCD, 0xEF}, kSc3, kEos}),
     {{6, 1, {0xEF, 0x00, 0x00, 0x01, 0x0B}, kEosDump}},
     ""},
    // Fewer than 4 bytes before the header: the preview starts at the buffer.
    {"ThreeByteStartCodeAtStart", cat({kSc3, kAud}), {{3, 2, {0x00, 0x00, 0x01, 0x09, 0xF0}, kAudDump}}, ""},
    {"ThreeByteStartCodeAfterUnit",
     cat({kSc4, kAud, kSc3, kEos, kSc4, kAud}),
     {{4, 2, kAudPreview, kAudDump}, {9, 1, {0xF0, 0x00, 0x00, 0x01, 0x0B}, kEosDump}, {14, 2, kAudPreview, kAudDump}},
     ""},
    // The last unit is scanned after the held bytes moved to the front of the
    // buffer, so its 3-byte start code is then at the buffer's start.
    {"ThreeByteStartCodeBeforeLastUnit",
     cat({kSc4, kAud, kSc3, kEos}),
     {{4, 2, kAudPreview, kAudDump}, {9, 1, {0x00, 0x00, 0x01, 0x0B}, kEosDump}},
     ""},
    // The preview is the unit plus 4 bytes, capped at 16; a full 16 bytes
    // leave an empty line behind them.
    {"PreviewCappedAtSixteen",
     cat({kSc4, filler(11), kSc4, filler(12), kSc4, filler(13)}),
     {{4, 11, cat({kSc4, filler(11)}), kFillerDump},
      {19, 12, cat({kSc4, filler(12)}), kFillerDump},
      {35, 13, cat({kSc4, Bytes{0x0C}, Bytes(11, 0xFF)}), kFillerDump}},
     ""},
    // Zero bytes before the next start code are not part of a unit.
    {"TrailingZerosBeforeStartCodeExcluded",
     cat({kSc4, kAud, {0x00, 0x00}, kSc4, kEos}),
     {{4, 2, kAudPreview, kAudDump}, {12, 1, kEosPreview, kEosDump}},
     ""},
    // Nor are zero bytes at the end of the input.
    {"TrailingZerosOfLastUnitExcluded",
     cat({kSc4, filler(3), {0x00, 0x00, 0x00}}),
     {{4, 3, {0x00, 0x00, 0x00, 0x01, 0x0C, 0xFF, 0x80}, kFillerDump}},
     ""},
    // An empty unit (start code, then start code) is skipped; the scan goes on.
    {"EmptyUnitBeforeStartCode",
     cat({kSc4, kAud, kSc3, kSc3, kEos, kSc4, kAud}),
     {{4, 2, kAudPreview, kAudDump}, {12, 1, {0x01, 0x00, 0x00, 0x01, 0x0B}, kEosDump}, {17, 2, kAudPreview, kAudDump}},
     ""},
    // ... also when 00 00 00 follows the start code.
    {"EmptyUnitBeforeZeroRun",
     cat({kSc4, kAud, kSc3, kSc4, kEos}),
     {{4, 2, kAudPreview, kAudDump}, {13, 1, kEosPreview, kEosDump}},
     ""},
    {"EmptyUnitAtStart",
     cat({kSc3, kSc3, kAud, kSc4, kEos}),
     {{6, 2, {0x01, 0x00, 0x00, 0x01, 0x09, 0xF0}, kAudDump}, {12, 1, kEosPreview, kEosDump}},
     ""},
    // Bytes without any start code are discarded; the second number of the
    // message is the offset just past them.
    {"NoStartCodeDiscarded", Bytes(6, 0xFF), {}, discard_line(0, 6)},
    {"SingleByteDiscarded", {0x42}, {}, discard_line(0, 1)},
};

INSTANTIATE_TEST_SUITE_P(Cli, Scan, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST_F(CliTest, SpsUnitShowsItsHeaderLines)
{
    Bytes sps = sps_unit(66, 0x3F, 0, 30);
    RunResult r = nalscope({write("sps.264", cat({kSc4, sps, kSc4, kEos}))});
    EXPECT_EQ(r.exit_code, 0);
    Bytes shown = cat({kSc4, sps});
    if (shown.size() > 16) shown.resize(16);
    std::string head = found_line(4, static_cast<long long>(sps.size())) + preview_line(shown) +
                       nal_header_text(3, 7, "Sequence parameter set");
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // The end-of-stream unit after it is reported at its own offset.
    long long eos_off = 4 + static_cast<long long>(sps.size()) + 4;
    std::string tail = found_line(eos_off, 1) + preview_line({0x00, 0x00, 0x00, 0x01, 0x0B}) + kEosDump;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// ---------------------------------------------------------------------------
// Probe mode

struct ProbeCase {
    const char* name;
    Bytes input;
    std::string out;
    bool quiet_stderr;  // false: stderr is not checked (warnings of a broken unit)
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }


class Probe : public CliTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, PrintsCodecOfFirstSps)
{
    const ProbeCase& c = GetParam();
    RunResult r = nalscope({"-p", write("in.264", c.input)});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    if (c.quiet_stderr) {
        EXPECT_EQ(r.err, "");
    }
}

// Codec line: profile_idc, the six constraint flags as bits 7..2, level_idc.
const ProbeCase kProbeCases[] = {
    {"AllSixConstraintFlags", cat({kSc4, sps_unit(66, 0x3F, 0, 30)}), "codec: avc1.42FC1E\n", true},
    {"OnlyConstraintSet1", cat({kSc4, sps_unit(66, 0x10, 0, 30)}), "codec: avc1.42401E\n", true},
    {"ReservedBitsLeftOut", cat({kSc4, sps_unit(66, 0x20, 3, 30)}), "codec: avc1.42801E\n", true},
    {"TwoDigitLevel", cat({kSc4, sps_unit(66, 0x30, 0, 9)}), "codec: avc1.42C009\n", true},
    {"MainProfile", cat({kSc4, sps_unit(77, 0x10, 0, 40)}), "codec: avc1.4D4028\n", true},
    // A short input yields exactly one line, for its first SPS.
    {"FirstOfTwoSps",
     cat({kSc4, sps_unit(66, 0x3F, 0, 30), kSc4, sps_unit(66, 0x10, 0, 30), kSc4, kAud}),
     "codec: avc1.42FC1E\n",
     true},
    {"SpsAfterOtherUnits",
     cat({kSc4, kAud, kSc4, kAud, kSc3, sps_unit(66, 0x10, 0, 30), kSc4, sps_unit(66, 0x3F, 0, 30)}),
     "codec: avc1.42401E\n",
     true},
    {"NoSps", kAudEos, "", true},
    // 67 42 FC 1E 80: profile 66, all six flags, level 30, id 0, then the
    // payload ends; the unit fails to read but the line is still written.
    {"TruncatedSps", cat({kSc4, {0x67, 0x42, 0xFC, 0x1E, 0x80}}), "codec: avc1.42FC1E\n", false},
    // An SPS refused for its id has no record of its own: no line for it,
    // the next SPS gives the line.
    {"RefusedSpsIdSkipped", cat({kSc4, sps_unit_id32(11), kSc4, sps_unit(77, 0x10, 0, 40), kSc4, kAud}),
     "codec: avc1.4D4028\n", false},
};

INSTANTIATE_TEST_SUITE_P(Cli, Probe, ::testing::ValuesIn(kProbeCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.name); });

TEST_F(CliTest, ProbeWithVerboseReportsUnitsUpToTheCodecLine)
{
    Bytes sps = sps_unit(66, 0x10, 0, 30);
    const long long n = static_cast<long long>(sps.size());

    // SPS last: the AUD before it is dumped, the SPS gets its "Found" line
    // and the codec line instead of a preview and dump.
    RunResult r = nalscope({"-p", "-v", "1", write("a.264", cat({kSc4, kAud, kSc4, sps}))});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, reports_text({{4, 2, {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0}, kAudDump}}) + found_line(10, n) +
                         "codec: avc1.42401E\n");

    // SPS first: the run ends after the codec line, nothing after the SPS
    // of a short input is scanned.
    r = nalscope({"-p", "-v", "1", write("b.264", cat({kSc4, sps, kSc4, kAud, kSc4, kEos}))});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, found_line(4, n) + "codec: avc1.42401E\n");
}

TEST_F(CliTest, ProbeLineGoesToOutputFile)
{
    std::string in = write("in.264", cat({kSc4, sps_unit(66, 0x3F, 0, 30)}));
    RunResult r = nalscope({in, "-p", "-o", tmp_.file("probe.txt")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testutil::read_text(tmp_.file("probe.txt")), "codec: avc1.42FC1E\n");
}

// ---------------------------------------------------------------------------
// Inputs longer than one 32 MiB block

struct BigCase {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Report> reports;
    std::string err;
};
void PrintTo(const BigCase& c, std::ostream* os) { *os << c.name; }


class LongInput : public CliTest, public ::testing::WithParamInterface<BigCase> {};

TEST_P(LongInput, KeepsOffsetsAcrossBlocks)
{
    const BigCase& c = GetParam();
    std::string in = tmp_.file("long.264");
    ASSERT_TRUE(write_pieces(in, c.pieces)) << "cannot write " << in;
    RunResult r = nalscope({in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, reports_text(c.reports));
    EXPECT_EQ(r.err, c.err);
}

// A filler unit from offset 4 up to the AUD's start code at B - 5, so that
// the AUD's header byte is the last byte of the first block (B - 1) and its
// payload the first byte of the second.
const Bytes kFillerPreview = cat({kSc4, Bytes{0x0C}, Bytes(11, 0xFF)});

const BigCase kBigCases[] = {
    {"UnitStraddlesBlockBoundary",
     {lit(cat({kSc4, {0x0C}})), run_of(0xFF, kBlock - 11), lit({0x80}), lit(cat({kSc4, kAud})), lit(cat({kSc4, kEos}))},
     {{4, kBlock - 9, kFillerPreview, kFillerDump},
      {kBlock - 1, 2, kAudPreview, kAudDump},
      {kBlock + 5, 1, kEosPreview, kEosDump}},
     ""},
    // The last read delivers only the AUD's last byte: the unit is completed
    // and reported, nothing is discarded.
    {"LastUnitStraddlesBlockBoundary",
     {lit(cat({kSc4, {0x0C}})), run_of(0xFF, kBlock - 11), lit({0x80}), lit(cat({kSc4, kAud}))},
     {{4, kBlock - 9, kFillerPreview, kFillerDump}, {kBlock - 1, 2, kAudPreview, kAudDump}},
     ""},
    // AUD, then a filler unit of 2 B + 2 bytes from offset 10, then end of
    // stream.  The filler never fits the buffer: the full buffer from offset
    // 6 and the next one from B + 6 are discarded, and the filler's rest
    // counts as leading bytes before the end-of-stream unit at 2 B + 16.
    {"UnitLongerThanBlockDiscarded",
     {lit(cat({kSc4, kAud, kSc4, {0x0C}})), run_of(0xFF, 2 * kBlock), lit({0x80}), lit(cat({kSc4, kEos}))},
     {{4, 2, kAudPreview, kAudDump}, {2 * kBlock + 16, 1, kEosPreview, kEosDump}},
     discard_line(6, kBlock + 6) + discard_line(kBlock + 6, 2 * kBlock + 6)},
};

// The same through a pipe on standard input: reads of a pipe fill the blocks
// as reads of the file do.
TEST_P(LongInput, SameThroughPipe)
{
    const BigCase& c = GetParam();
    RunOptions opt;
    opt.stdin_path = tmp_.file("long.264");
    opt.stdin_pipe = true;
    ASSERT_TRUE(write_pieces(opt.stdin_path, c.pieces)) << "cannot write " << opt.stdin_path;
    RunResult r = nalscope({"-"}, opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, reports_text(c.reports));
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cli, LongInput, ::testing::ValuesIn(kBigCases),
                         [](const ::testing::TestParamInfo<BigCase>& i) { return std::string(i.param.name); });

// Probe mode ends the run at the first codec line, however long the input:
// the later SPS, in the third read, gives no second line.
TEST_F(CliTest, ProbeOnLongInputPrintsOneLine)
{
    Bytes sps_a = sps_unit(66, 0x3F, 0, 30);  // 8 bytes, offsets 4..11
    Bytes sps_b = sps_unit(66, 0x10, 0, 30);
    ASSERT_EQ(sps_a.size(), 8u);
    // Filler unit of B - 16 bytes from offset 16, so that it ends at B and
    // the second SPS (header at B + 4) lies in the third read.
    std::string in = tmp_.file("probe_long.264");
    ASSERT_TRUE(write_pieces(in, {lit(cat({kSc4, sps_a, kSc4, {0x0C}})), run_of(0xFF, kBlock - 18), lit({0x80}),
                                  lit(cat({kSc4, sps_b, kSc4, kAud}))}));
    RunResult r = nalscope({"-p", in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "codec: avc1.42FC1E\n");

    // With -v 1 after -p, the units up to the codec line are reported.
    r = nalscope({"-p", "-v", "1", in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, found_line(4, 8) + "codec: avc1.42FC1E\n");

    // The first SPS in a later block: the units before it are reported, then
    // the line, and nothing after it.
    in = tmp_.file("probe_late.264");
    ASSERT_TRUE(write_pieces(in, {lit(cat({kSc4, {0x0C}})), run_of(0xFF, kBlock - 11), lit({0x80}),
                                  lit(cat({kSc4, sps_b, kSc4, sps_a, kSc4, kAud}))}));
    r = nalscope({"-p", "-v", "1", in});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, reports_text({{4, kBlock - 9, kFillerPreview, kFillerDump}}) + found_line(kBlock - 1, 8) +
                         "codec: avc1.42401E\n");
}

// Probe mode reads no further than the block that holds the first SPS: fed
// through a pipe, an input of three blocks is taken up to the first block and
// what the pipe and the stdio buffer hold, not to its end.
TEST_F(CliTest, ProbeReadsNoFurtherThanNeeded)
{
    std::string in = tmp_.file("probe_pipe.264");
    ASSERT_TRUE(write_pieces(in, {lit(cat({kSc4, sps_unit(66, 0x3F, 0, 30), kSc4, {0x0C}})), run_of(0xFF, 3 * kBlock),
                                  lit({0x80}), lit(cat({kSc4, sps_unit(66, 0x10, 0, 30), kSc4, kAud}))}));
    RunOptions opt;
    opt.stdin_path = in;
    opt.stdin_pipe = true;
    RunResult r = nalscope({"-p", "-"}, opt);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "codec: avc1.42FC1E\n");
    // Beyond the block: what the pipe holds (64 KiB by default) and what
    // stdio reads ahead (a buffer of a few KiB).
    EXPECT_LE(r.stdin_taken, kBlock + (2 << 20));
}

// ---------------------------------------------------------------------------
// Real streams: every unit is reported (counts by type from ffmpeg
// trace_headers), and probe mode gives the first SPS's codec string.

struct StreamCase {
    const char* file;
    const char* codec;
    std::map<int, int> units_by_type;
};

TEST(CliStreams, ReportsAllUnitsAndCodec)
{
    const StreamCase cases[] = {
        {"BA_MW_D.264", "codec: avc1.42E00A\n", {{1, 96}, {5, 4}, {7, 1}, {8, 1}}},
        {"SVA_NL2_E.264", "codec: avc1.42E015\n", {{1, 16}, {5, 1}, {7, 1}, {8, 1}}},
        {"Cisco_Men_whisper_640x320_CABAC_Bframe_9.264", "codec: avc1.4D0034\n", {{1, 7}, {5, 2}, {7, 1}, {8, 1}}},
        {"test_scalinglist_jm.264", "codec: avc1.640028\n", {{1, 4}, {5, 1}, {7, 1}, {8, 3}}},
    };
    int ran = 0;
    for (const StreamCase& c : cases) {
        std::string path = testutil::streams_dir() + "/" + c.file;
        if (!testutil::file_exists(path)) continue;
        ran++;
        SCOPED_TRACE(c.file);

        RunResult r = nalscope({"-p", path});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.codec);

        r = nalscope({path});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err.find("!! "), std::string::npos) << r.err;
        std::map<int, int> seen;
        int found_lines = 0;
        size_t pos = 0;
        const std::string type_line = "\n nal_unit_type : ";
        while ((pos = r.out.find(type_line, pos)) != std::string::npos) {
            pos += type_line.size();
            seen[atoi(r.out.c_str() + pos)]++;
        }
        for (pos = 0; (pos = r.out.find("!! Found NAL at offset ", pos)) != std::string::npos; pos++) found_lines++;
        EXPECT_EQ(seen, c.units_by_type);
        int total = 0;
        for (const auto& kv : c.units_by_type) total += kv.second;
        EXPECT_EQ(found_lines, total);
    }
    if (ran == 0) GTEST_SKIP() << "no streams in " << testutil::streams_dir();
}

// ---------------------------------------------------------------------------
// Greeting program

TEST(CliMain, PrintsGreeting)
{
    const std::vector<std::string> arg_sets[] = {{}, {"-h"}, {"one", "two", "--three"}};
    for (const auto& args : arg_sets) {
        SCOPED_TRACE(args.size());
        RunResult r = run_program(MAIN_BIN, args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Hello world!\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
