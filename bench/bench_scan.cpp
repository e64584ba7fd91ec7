// Throughput of the syntax library on the analyzer's hot paths: framing a
// large Annex B buffer, emulation prevention in both directions, reading and
// writing single NAL units of each kind, and the analyzer's per-unit work
// and outputs over a buffer.  All inputs are made in memory; see README.md
// beside this file for what each benchmark measures.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nalscope/h264_stream.h>

#include "analyzer.h"
#include "scan.h"
#include "x264_units.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Real parameter sets and SEI units written by x264 0.164.3095 for
//   ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10
//     -pix_fmt yuv420p -c:v libx264 -profile:v high -x264-params
//     aud=1:nal-hrd=vbr:vbv-maxrate=800:vbv-bufsize=1600:keyint=5:
//     colorprim=bt709:transfer=bt709:colormatrix=bt709 -f h264 out.264
// ffmpeg's trace_headers shows for the SPS: profile_idc 100, level_idc 13,
// VUI with colour description, timing info and NAL HRD (cpb_cnt_minus1 0,
// bit_rate_value_minus1 3124), bitstream restriction; one emulation
// prevention byte at offset 17.
const Bytes kSpsVuiHrd = {
    0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41, 0xfb, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x80, 0x00,
    0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x19, 0x32, 0x50, 0x01, 0x86, 0xa0, 0x03, 0x0d, 0x53, 0x31,
    0x80, 0x3c, 0x50, 0xa6, 0x58,
};
// CABAC, weighted prediction, with the optional tail (transform_8x8_mode_flag 1).
const Bytes kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
// buffering_period (payloadType 0), 6 payload bytes
const Bytes kSeiBufferingPeriod = {0x06, 0x00, 0x06, 0x93, 0xc6, 0x78, 0x23, 0x28, 0xc0, 0x80};
// pic_timing (payloadType 1), 2 payload bytes
const Bytes kSeiPicTiming = {0x06, 0x01, 0x02, 0x00, 0x12, 0x80};
// primary_pic_type 0
const Bytes kAud = {0x09, 0x10};

// Appends a NAL unit: the header byte, then the RBSP with an emulation
// prevention byte inserted before any byte 00..03 that follows two zeros
// (7.4.1).  Written here rather than taken from the library so that the
// inputs do not depend on the code being measured.
void append_unit(Bytes& out, uint8_t header, const Bytes& rbsp)
{
    out.push_back(header);
    int zeros = 0;
    for (uint8_t c : rbsp) {
        if (zeros >= 2 && c <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
}

Bytes make_unit(uint8_t header, const Bytes& rbsp)
{
    Bytes u;
    append_unit(u, header, rbsp);
    return u;
}

// Uniform random bytes standing for entropy-coded slice data; the last byte
// is non-zero, as rbsp_slice_trailing_bits leaves it.
Bytes random_rbsp(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    if (n > 0) b.back() |= 0x01;
    return b;
}

// A slice of `size` payload bytes: the first bytes of a real x264 slice of
// the stream kSpsVuiHrd and kPps come from (its whole slice header and the
// start of its data), then random bytes.  The header is taken back to RBSP
// first, so that escaping the whole payload here cannot leave a zero pair
// unescaped where the two parts meet.
Bytes make_slice(std::mt19937& rng, const uint8_t* head, size_t head_size, size_t size)
{
    Bytes rbsp;
    int zeros = 0;
    for (size_t i = 1; i < head_size; i++) {
        if (zeros >= 2 && head[i] == 0x03) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(head[i]);
        zeros = head[i] == 0 ? zeros + 1 : 0;
    }
    Bytes data = random_rbsp(rng, size > rbsp.size() ? size - rbsp.size() : 1);
    rbsp.insert(rbsp.end(), data.begin(), data.end());
    return make_unit(head[0], rbsp);
}

Bytes idr_slice(std::mt19937& rng, size_t size)
{
    return make_slice(rng, x264_units::hrd320_idr_head, sizeof x264_units::hrd320_idr_head, size);
}

Bytes p_slice(std::mt19937& rng, size_t size)
{
    return make_slice(rng, x264_units::hrd320_p_head, sizeof x264_units::hrd320_p_head, size);
}

// user_data_unregistered (payloadType 5) carrying an encoder's option string,
// the size of the one x264 puts before the first IDR picture.
Bytes make_sei_user_data()
{
    Bytes rbsp = {0x05};
    std::string text = "nalscope benchmark - options:";
    while (text.size() < 727) text += " key=value";
    text.resize(727);
    Bytes payload = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                     0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};  // uuid_iso_iec_11578
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0x00);
    int size = static_cast<int>(payload.size());  // 744, ff-coded as FF FF EA
    while (size >= 255) {
        rbsp.push_back(0xff);
        size -= 255;
    }
    rbsp.push_back(static_cast<uint8_t>(size));
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);  // rbsp_trailing_bits
    return make_unit(0x06, rbsp);
}

void append_annexb(Bytes& out, const Bytes& unit, bool long_start_code)
{
    if (long_start_code) out.push_back(0x00);
    out.insert(out.end(), {0x00, 0x00, 0x01});
    out.insert(out.end(), unit.begin(), unit.end());
}

// About 64 MiB of Annex B stream shaped like an encoder's output: groups of
// 30 pictures, each group opening with delimiter, SPS, PPS, buffering period
// and user data SEI and an IDR slice of 24 to 48 KiB; every other picture is
// a delimiter, a picture timing SEI and a P slice of 1 to 8 KiB.  The slices
// carry real headers (see make_slice).
const Bytes& scan_stream()
{
    static const Bytes stream = [] {
        const size_t target = size_t{64} << 20;
        std::mt19937 rng(20240601u);
        std::uniform_int_distribution<size_t> idr_size(24u << 10, 48u << 10);
        std::uniform_int_distribution<size_t> p_size(1u << 10, 8u << 10);
        const Bytes user_data = make_sei_user_data();
        Bytes s;
        s.reserve(target + (1u << 20));
        for (int pic = 0; s.size() < target; pic++) {
            append_annexb(s, kAud, true);
            if (pic % 30 == 0) {
                append_annexb(s, kSpsVuiHrd, true);
                append_annexb(s, kPps, true);
                append_annexb(s, kSeiBufferingPeriod, false);
                append_annexb(s, user_data, false);
                append_annexb(s, kSeiPicTiming, false);
                append_annexb(s, idr_slice(rng, idr_size(rng)), false);
            } else {
                append_annexb(s, kSeiPicTiming, false);
                append_annexb(s, p_slice(rng, p_size(rng)), false);
            }
        }
        // A closing delimiter ends the last slice, so that every unit above is
        // framed by a following start code.
        append_annexb(s, kAud, true);
        return s;
    }();
    return stream;
}

FILE* null_sink()
{
    static FILE* sink = fopen("/dev/null", "w");
    return sink;
}

// About 16 MiB of x264's stream of tiny units (160x96, 10 slices a
// picture, delimiters; about 80 bytes a unit), its 12 pictures over and over.
const Bytes& tiny_stream()
{
    static const Bytes stream = [] {
        const size_t target = size_t{16} << 20;
        Bytes s;
        s.reserve(target + sizeof x264_units::tiny_stream);
        while (s.size() < target) s.insert(s.end(), std::begin(x264_units::tiny_stream), std::end(x264_units::tiny_stream));
        return s;
    }();
    return stream;
}

enum class Input { EncoderLike, TinyUnits };

const Bytes& input_of(Input in) { return in == Input::EncoderLike ? scan_stream() : tiny_stream(); }

enum class ScanWork { FindOnly, Read, ReadAndDump };

// The analyzer's unit loop over one buffer.
void run_scan(benchmark::State& state, Input in, ScanWork work)
{
    Bytes buf = input_of(in);  // a private copy: readers take non-const bytes
    h264_stream_t* h = h264_new();
    if (h == nullptr) {
        state.SkipWithError("h264_new failed");
        return;
    }
    FILE* saved_sink = h264_dbgfile;
    if (work == ScanWork::ReadAndDump) {
        if (null_sink() == nullptr) {
            h264_free(h);
            state.SkipWithError("cannot open /dev/null");
            return;
        }
        h264_dbgfile = null_sink();
    }
    int64_t units = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        uint8_t* p = buf.data();
        int sz = static_cast<int>(buf.size());
        units = 0;
        failed = 0;
        for (;;) {
            int nal_start = 0;
            int nal_end = 0;
            int r = find_nal_unit(p, sz, &nal_start, &nal_end);
            if (r <= 0) {
                if (r == 0 && nal_start > 0) {  // empty unit
                    p += nal_start;
                    sz -= nal_start;
                    continue;
                }
                break;
            }
            units++;
            if (work != ScanWork::FindOnly) {
                if (read_nal_unit(h, p + nal_start, r) < 0) failed++;
                if (work == ScanWork::ReadAndDump) debug_nal(h, h->nal);
            }
            p += nal_end;
            sz -= nal_end;
        }
        benchmark::DoNotOptimize(units);
        benchmark::ClobberMemory();
    }
    h264_dbgfile = saved_sink;
    h264_free(h);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
    state.SetItemsProcessed(state.iterations() * units);
    state.counters["units"] = static_cast<double>(units);
    if (work != ScanWork::FindOnly) state.counters["failed"] = static_cast<double>(failed);
}

void BM_ScanFindNalUnit(benchmark::State& state, Input in) { run_scan(state, in, ScanWork::FindOnly); }
void BM_ScanReadNalUnit(benchmark::State& state, Input in) { run_scan(state, in, ScanWork::Read); }
void BM_ScanReadAndDump(benchmark::State& state, Input in) { run_scan(state, in, ScanWork::ReadAndDump); }
BENCHMARK_CAPTURE(BM_ScanFindNalUnit, encoder_like, Input::EncoderLike)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanFindNalUnit, tiny_units, Input::TinyUnits)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanReadNalUnit, encoder_like, Input::EncoderLike)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanReadNalUnit, tiny_units, Input::TinyUnits)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanReadAndDump, encoder_like, Input::EncoderLike)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanReadAndDump, tiny_units, Input::TinyUnits)->Unit(benchmark::kMillisecond);

// The analyzer as the program runs it: annexb_scan over the input (here a
// memory_source; the block copy stands for the file read), the analyzer's
// per-unit work and one of its outputs into /dev/null.
enum class Output { Quiet, Text, Json, Summary };

// Counts the units a scan finds.
class counting_sink : public scan_sink {
public:
    bool unit(long long, uint8_t*, int, const uint8_t*, int) override
    {
        units++;
        return true;
    }
    void discarded(long long, long long) override {}
    int64_t units = 0;
};

void BM_Analyzer(benchmark::State& state, Input in, Output output)
{
    const Bytes& input = input_of(in);
    annexb_scan scan;  // one 32 MiB block, as the program has
    if (!scan.ok() || null_sink() == nullptr) {
        state.SkipWithError("no memory for the block, or cannot open /dev/null");
        return;
    }
    analyzer_options opt;
    switch (output) {
    case Output::Quiet: opt.verbose = 0; break;  // -v 0
    case Output::Text: break;                     // the default dump
    case Output::Json: opt.json = true; break;    // --json
    case Output::Summary: opt.summary = true; break;  // --summary
    }
    counting_sink counter;
    memory_source counted(input.data(), input.size());
    scan.run(counted, counter);
    FILE* saved_sink = h264_dbgfile;
    h264_dbgfile = null_sink();
    bool ok = true;
    for (auto _ : state) {
        h264_stream_t* h = h264_new();
        if (h == nullptr) {
            ok = false;
            break;
        }
        {
            analyzer a(h, opt);
            memory_source src(input.data(), input.size());
            ok = scan.run(src, a) && a.finish(static_cast<long long>(input.size())) && ok;
        }
        h264_free(h);
    }
    fflush(h264_dbgfile);
    h264_dbgfile = saved_sink;
    if (!ok) state.SkipWithError("the scan or its output failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
    state.SetItemsProcessed(state.iterations() * counter.units);
    state.counters["units"] = static_cast<double>(counter.units);
}

BENCHMARK_CAPTURE(BM_Analyzer, encoder_like_quiet, Input::EncoderLike, Output::Quiet)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, encoder_like_text, Input::EncoderLike, Output::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, encoder_like_json, Input::EncoderLike, Output::Json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, encoder_like_summary, Input::EncoderLike, Output::Summary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, tiny_units_quiet, Input::TinyUnits, Output::Quiet)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, tiny_units_text, Input::TinyUnits, Output::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, tiny_units_json, Input::TinyUnits, Output::Json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Analyzer, tiny_units_summary, Input::TinyUnits, Output::Summary)->Unit(benchmark::kMillisecond);

// Payload shapes for the emulation prevention benchmarks.
enum EpbDensity { kNoEpb, kEpbPer16, kEpbPer4, kAllZero, kNumDensities };
const char* const kDensityNames[kNumDensities] = {"no_epb", "epb_per_16", "epb_per_4", "all_zero"};

Bytes make_payload(int density, size_t n)
{
    std::mt19937 rng(7u);
    Bytes b;
    b.reserve(n);
    switch (density) {
    case kNoEpb:  // random bytes without two zeros in a row
        while (b.size() < n) {
            uint8_t c = static_cast<uint8_t>(rng());
            if (c == 0 && !b.empty() && b.back() == 0) c = 0x5a;
            b.push_back(c);
        }
        break;
    case kEpbPer16:  // 00 00 01 then 13 non-zero bytes: one escape per 16 payload bytes
        while (b.size() < n) {
            b.insert(b.end(), {0x00, 0x00, 0x01});
            for (int i = 0; i < 13; i++) b.push_back(static_cast<uint8_t>(rng() | 0x10));
        }
        break;
    case kEpbPer4:  // 00 00 01 repeated: escaped as 00 00 03 01, one escape per 4 unit bytes
        while (b.size() < n) b.insert(b.end(), {0x00, 0x00, 0x01});
        break;
    case kAllZero:  // 00 00 03 per two zeros, the densest escaping there is
        b.assign(n, 0x00);
        break;
    }
    b.resize(n);
    return b;
}

void BM_NalToRbsp(benchmark::State& state)
{
    const int density = static_cast<int>(state.range(0));
    const Bytes nal = make_unit(0x65, make_payload(density, static_cast<size_t>(state.range(1))));
    Bytes rbsp(nal.size());
    for (auto _ : state) {
        int nal_size = static_cast<int>(nal.size());
        int rbsp_size = static_cast<int>(rbsp.size());
        int r = nal_to_rbsp(nal.data(), &nal_size, rbsp.data(), &rbsp_size);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    int nal_size = static_cast<int>(nal.size());
    int rbsp_size = static_cast<int>(rbsp.size());
    if (nal_to_rbsp(nal.data(), &nal_size, rbsp.data(), &rbsp_size) < 0) state.SkipWithError("nal_to_rbsp failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(nal.size()));
    state.counters["epb"] = static_cast<double>(nal.size()) - 1 - rbsp_size;
    state.SetLabel(kDensityNames[density]);
}

void BM_RbspToNal(benchmark::State& state)
{
    const int density = static_cast<int>(state.range(0));
    const Bytes rbsp = make_payload(density, static_cast<size_t>(state.range(1)));
    Bytes nal(rbsp.size() + rbsp.size() / 2 + 4);
    nal[0] = 0x65;
    const int rbsp_size = static_cast<int>(rbsp.size());
    int r = 0;
    for (auto _ : state) {
        int nal_size = static_cast<int>(nal.size());
        r = rbsp_to_nal(rbsp.data(), &rbsp_size, nal.data(), &nal_size);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    if (r <= 0) state.SkipWithError("rbsp_to_nal failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rbsp.size()));
    state.SetLabel(kDensityNames[density]);
}

BENCHMARK(BM_NalToRbsp)->ArgsProduct({{kNoEpb, kEpbPer16, kEpbPer4, kAllZero}, {4 << 10, 1 << 20}});
BENCHMARK(BM_RbspToNal)->ArgsProduct({{kNoEpb, kEpbPer16, kEpbPer4, kAllZero}, {4 << 10, 1 << 20}});

// Single units, read and written through the NAL layer.
enum class UnitKind { SpsVuiHrd, Pps, SeiBufferingPeriod, SeiUserData, Aud, IdrSlice, NonIdrSlice };

Bytes unit_of(UnitKind kind)
{
    std::mt19937 rng(11u);
    switch (kind) {
    case UnitKind::SpsVuiHrd: return kSpsVuiHrd;
    case UnitKind::Pps: return kPps;
    case UnitKind::SeiBufferingPeriod: return kSeiBufferingPeriod;
    case UnitKind::SeiUserData: return make_sei_user_data();
    case UnitKind::Aud: return kAud;
    case UnitKind::IdrSlice: return idr_slice(rng, 32u << 10);
    case UnitKind::NonIdrSlice: return p_slice(rng, 4u << 10);
    }
    return {};
}

// Parameter sets go in first, so that a slice finds the sets it names.
h264_stream_t* primed_stream()
{
    h264_stream_t* h = h264_new();
    if (h == nullptr) return nullptr;
    Bytes sps = kSpsVuiHrd;
    Bytes pps = kPps;
    read_nal_unit(h, sps.data(), static_cast<int>(sps.size()));
    read_nal_unit(h, pps.data(), static_cast<int>(pps.size()));
    return h;
}

void BM_ReadNalUnit(benchmark::State& state, UnitKind kind)
{
    Bytes unit = unit_of(kind);
    h264_stream_t* h = primed_stream();
    if (h == nullptr) {
        state.SkipWithError("h264_new failed");
        return;
    }
    const int size = static_cast<int>(unit.size());
    const int first = read_nal_unit(h, unit.data(), size);
    if (first <= 0) {
        h264_free(h);
        state.SkipWithError("read_nal_unit did not accept the unit");
        return;
    }
    for (auto _ : state) {
        int r = read_nal_unit(h, unit.data(), size);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    h264_free(h);
    state.SetBytesProcessed(state.iterations() * size);
    state.SetItemsProcessed(state.iterations());
    state.counters["unit_bytes"] = size;
    state.counters["result"] = first;
}

void BM_WriteNalUnit(benchmark::State& state, UnitKind kind)
{
    Bytes unit = unit_of(kind);
    h264_stream_t* h = primed_stream();
    if (h == nullptr) {
        state.SkipWithError("h264_new failed");
        return;
    }
    Bytes out(unit.size() * 4 + 64);
    const int cap = static_cast<int>(out.size());
    if (read_nal_unit(h, unit.data(), static_cast<int>(unit.size())) <= 0 || write_nal_unit(h, out.data(), cap) <= 0) {
        h264_free(h);
        state.SkipWithError("unit not read or not written");
        return;
    }
    int written = 0;
    for (auto _ : state) {
        written = write_nal_unit(h, out.data(), cap);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    h264_free(h);
    state.SetBytesProcessed(state.iterations() * written);
    state.SetItemsProcessed(state.iterations());
    state.counters["unit_bytes"] = written;
}

BENCHMARK_CAPTURE(BM_ReadNalUnit, sps_vui_hrd, UnitKind::SpsVuiHrd);
BENCHMARK_CAPTURE(BM_ReadNalUnit, pps, UnitKind::Pps);
BENCHMARK_CAPTURE(BM_ReadNalUnit, sei_buffering_period, UnitKind::SeiBufferingPeriod);
BENCHMARK_CAPTURE(BM_ReadNalUnit, sei_user_data_744, UnitKind::SeiUserData);
BENCHMARK_CAPTURE(BM_ReadNalUnit, aud, UnitKind::Aud);
BENCHMARK_CAPTURE(BM_ReadNalUnit, idr_slice_32k, UnitKind::IdrSlice);
BENCHMARK_CAPTURE(BM_ReadNalUnit, non_idr_slice_4k, UnitKind::NonIdrSlice);

BENCHMARK_CAPTURE(BM_WriteNalUnit, sps_vui_hrd, UnitKind::SpsVuiHrd);
BENCHMARK_CAPTURE(BM_WriteNalUnit, pps, UnitKind::Pps);
BENCHMARK_CAPTURE(BM_WriteNalUnit, sei_buffering_period, UnitKind::SeiBufferingPeriod);
BENCHMARK_CAPTURE(BM_WriteNalUnit, sei_user_data_744, UnitKind::SeiUserData);
BENCHMARK_CAPTURE(BM_WriteNalUnit, aud, UnitKind::Aud);

}  // namespace

BENCHMARK_MAIN();
