// Support for the tests that run programs and read real streams: commands,
// FFmpeg as a stream generator and as an independent reading of the same
// headers (its trace_headers bitstream filter), and an Annex B framing
// written apart from the library's own.
//
// FFmpeg serves only as a black box: the tests that need it skip when
// `ffmpeg` (with libx264) is not on PATH.
#ifndef NALSCOPE_TEST_STREAMS_H
#define NALSCOPE_TEST_STREAMS_H

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nalscope/h264_stream.h>
#include "../test_util.h"

namespace testutil {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Commands

struct CmdResult {
    int status = -1;  // exit status, or -1 when the command did not exit normally
    std::string out;  // standard output
};

inline CmdResult run_cmd(const std::string& cmd)
{
    CmdResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

inline std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// A run of the analyzer (or another program) through the shell: its exit
// status, standard output, and standard error, which goes to a file of
// `dir`.  `args` are shell words, quoted as need be.
struct AnalyzerRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline AnalyzerRun run_analyzer(const std::string& bin, const std::string& args, const TempDir& dir)
{
    std::string err = dir.file("stderr.txt");
    CmdResult r = run_cmd(quote(bin) + " " + args + " 2>" + quote(err));
    return {r.status, r.out, read_text(err)};
}

// ffmpeg on PATH with the libx264 encoder; asked once.
inline bool have_ffmpeg_x264()
{
    static const bool have = [] {
        if (run_cmd("command -v ffmpeg >/dev/null 2>&1").status != 0) return false;
        CmdResult r = run_cmd("ffmpeg -hide_banner -encoders 2>/dev/null");
        return r.status == 0 && r.out.find(" libx264 ") != std::string::npos;
    }();
    return have;
}

#define SKIP_WITHOUT_FFMPEG()                                                           \
    do {                                                                                \
        if (!have_ffmpeg_x264()) GTEST_SKIP() << "ffmpeg with libx264 is not on PATH"; \
    } while (0)

// ffprobe on PATH; asked once.
inline bool have_ffprobe()
{
    static const bool have = run_cmd("command -v ffprobe >/dev/null 2>&1").status == 0;
    return have;
}

#define SKIP_WITHOUT_FFPROBE()                                                      \
    do {                                                                            \
        SKIP_WITHOUT_FFMPEG();                                                      \
        if (!testutil::have_ffprobe()) GTEST_SKIP() << "ffprobe is not on PATH";    \
    } while (0)

// Runs ffmpeg on the lavfi test pattern; `out_opts` are the encoder and
// output options placed before the output path.  Empty string on success,
// else ffmpeg's complaint.
inline std::string ffmpeg_encode(const std::string& size, int frames, const std::string& out_opts,
                          const std::string& path)
{
    std::ostringstream cmd;
    cmd << "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=" << size
        << ":rate=25 -frames:v " << frames << " -threads 1 " << out_opts << " " << quote(path) << " 2>&1";
    CmdResult r = run_cmd(cmd.str());
    if (r.status == 0 && testutil::file_exists(path)) return "";
    return "ffmpeg failed (" + cmd.str() + "): " + r.out;
}

// ---------------------------------------------------------------------------
// Annex B framing and emulation prevention, done here independently of the
// library's own routines so that the two cross-check each other.

struct Unit {
    size_t offset;  // of the header byte in the stream
    Bytes bytes;    // header byte and payload, emulation prevention kept
    int type() const { return bytes.empty() ? -1 : bytes[0] & 0x1F; }
};

// Every unit between start codes 00 00 01 (a 4-byte start code is a zero
// byte and a 3-byte one).  A unit never ends in a zero byte (7.4.1: its last
// byte holds the stop bit, or is the 03 of a cabac_zero_word), so trailing
// zeros belong to the next start code or to trailing_zero_8bits.
inline std::vector<Unit> split_annexb(const Bytes& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Unit> units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t begin = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > begin && s[end - 1] == 0) end--;
        if (end > begin) units.push_back({begin, Bytes(s.begin() + begin, s.begin() + end)});
    }
    return units;
}

// The RBSP of a unit (7.4.1.1): the payload after the header byte with every
// emulation_prevention_three_byte (an 03 after two zero bytes) removed.
inline Bytes rbsp_of(const uint8_t* nal, size_t size)
{
    Bytes out;
    int zeros = 0;
    for (size_t i = 1; i < size; i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(nal[i]);
        zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}
inline Bytes rbsp_of(const Bytes& nal) { return rbsp_of(nal.data(), nal.size()); }

// Writes the unit the stream state describes into a buffer of ample size
// for a unit of about `hint` bytes; empty when the writer refuses it.
inline Bytes write_unit(h264_stream_t* h, size_t hint)
{
    Bytes out(4 * hint + 4096);
    int n = write_nal_unit(h, out.data(), static_cast<int>(out.size()));
    if (n <= 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::string hex(const Bytes& b, size_t from, size_t max = 48)
{
    std::string s;
    char tmp[4];
    for (size_t i = from; i < b.size() && i < from + max; i++) {
        snprintf(tmp, sizeof tmp, "%02X ", b[i]);
        s += tmp;
    }
    if (b.size() > from + max) s += "...";
    return s;
}

// First index at which two byte strings differ (their common length when one
// is a prefix of the other).
inline size_t first_difference(const Bytes& a, const Bytes& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return i;
    return n;
}

// SEI messages of an RBSP (7.3.2.3.1), parsed here: ff-coded type and size,
// then the payload bytes; the RBSP ends with the trailing byte 80.
struct SeiMsg {
    int type;
    int size;
    Bytes payload;
};

inline bool parse_sei_rbsp(const Bytes& r, std::vector<SeiMsg>* msgs)
{
    size_t i = 0;
    auto ff = [&](int* v) {
        *v = 0;
        while (i < r.size() && r[i] == 0xFF) {
            *v += 255;
            i++;
        }
        if (i >= r.size()) return false;
        *v += r[i++];
        return true;
    };
    do {
        SeiMsg m;
        if (!ff(&m.type) || !ff(&m.size)) return false;
        if (i + static_cast<size_t>(m.size) > r.size()) return false;
        m.payload.assign(r.begin() + static_cast<long>(i), r.begin() + static_cast<long>(i) + m.size);
        i += static_cast<size_t>(m.size);
        msgs->push_back(m);
    } while (i + 1 < r.size());  // more_rbsp_data: anything before the final 80
    return i + 1 == r.size() && r[i] == 0x80;
}

// ---------------------------------------------------------------------------
// FFmpeg trace_headers

struct TraceElem {
    std::string name;  // as printed, with any [i] index
    long long value;
    long long bit = -1;  // where it starts: bits from the unit's first bit, over the RBSP
    int length = 0;      // the bits of its code
};

struct TraceSection {
    std::vector<TraceElem> elems;  // in stream order

    bool has(const std::string& n) const
    {
        for (const auto& e : elems)
            if (e.name == n) return true;
        return false;
    }
    // The last occurrence: with both NAL and VCL HRD parameters present, the
    // HRD element names occur twice and the VCL set comes last.
    long long get(const std::string& n) const
    {
        long long v = 0;
        for (const auto& e : elems)
            if (e.name == n) v = e.value;
        return v;
    }
};

struct Trace {
    // Units of the stream, in order, by kind.
    std::vector<TraceSection> sps, pps, slices;
    std::string raw;
};

// The element lines look like
//   [trace_headers @ 0x55d0c8a0e040] 182  bit_rate_value_minus1[0]   0000000000001111010000100 = 7811
// (bit position, name, the bits of the code, value), and each unit opens
// with a title line such as "Sequence Parameter Set".
// The parameter sets that FFmpeg reports from the stream's extradata (the
// "Extradata" block before the first "Packet:" line) repeat units of the
// stream and are left out.
inline Trace run_trace(const std::string& path)
{
    Trace t;
    CmdResult r = run_cmd("ffmpeg -hide_banner -nostdin -f h264 -i " + quote(path) +
                          " -c:v copy -bsf:v trace_headers -f null - 2>&1");
    t.raw = r.out;
    std::istringstream in(r.out);
    std::string line;
    bool extradata = false;
    TraceSection scratch;
    TraceSection* cur = nullptr;
    while (std::getline(in, line)) {
        size_t tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos) continue;
        size_t close = line.find("] ", tag);
        if (close == std::string::npos) continue;
        std::string rest = line.substr(close + 2);
        if (rest.empty()) continue;
        if (isdigit(static_cast<unsigned char>(rest[0]))) {
            if (!cur) continue;
            std::istringstream ls(rest);
            std::string pos, name, bits;
            ls >> pos >> name >> bits;
            size_t eq = rest.rfind(" = ");
            if (name.empty() || eq == std::string::npos) continue;
            cur->elems.push_back({name, strtoll(rest.c_str() + eq + 3, nullptr, 10), strtoll(pos.c_str(), nullptr, 10),
                                  static_cast<int>(bits.size())});
            continue;
        }
        if (rest.compare(0, 9, "Extradata") == 0) extradata = true;
        if (rest.compare(0, 7, "Packet:") == 0) extradata = false;
        cur = nullptr;
        bool is_sps = rest.compare(0, 22, "Sequence Parameter Set") == 0;
        bool is_pps = rest.compare(0, 21, "Picture Parameter Set") == 0;
        bool is_slice = rest.compare(0, 12, "Slice Header") == 0;
        if ((is_sps || is_pps) && extradata) {
            scratch.elems.clear();
            cur = &scratch;
        } else if (is_sps) {
            cur = &t.sps.emplace_back();
        } else if (is_pps) {
            cur = &t.pps.emplace_back();
        } else if (is_slice) {
            cur = &t.slices.emplace_back();
        }
    }
    return t;
}

// Splits "name[i]" into name and i; false for a plain name.
inline bool split_index(const std::string& s, std::string* base, int* idx)
{
    size_t lb = s.find('[');
    if (lb == std::string::npos || s.back() != ']') return false;
    *base = s.substr(0, lb);
    *idx = atoi(s.c_str() + lb + 1);
    return s.find('[', lb + 1) == std::string::npos;
}

// The trace prints u(32) values unsigned; the records hold them as signed
// 32-bit fields.
inline int as_field(long long v) { return static_cast<int>(static_cast<uint32_t>(v)); }

struct H264Deleter {
    void operator()(h264_stream_t* h) const { h264_free(h); }
};
using StreamPtr = std::unique_ptr<h264_stream_t, H264Deleter>;

// The conformance streams of the streams folder, sorted; empty without it.
inline std::vector<std::string> conformance_streams()
{
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(testutil::streams_dir(), ec)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".264" || ext == ".jsv" || ext == ".h264" || ext == ".26l"))
            files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace testutil

#endif
