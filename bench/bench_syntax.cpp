// The syntax library element by element and unit by unit: Exp-Golomb and
// fixed-width reads and writes of the bit cursor, and the reading, dumping
// and writing of real units that x264 made (x264_units.h, written by
// make_units.py).  See README.md beside this file.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nalscope/h264_stream.h>

#include "x264_units.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Exp-Golomb codes (9.1) and fixed-width fields

// A bit writer of its own, so that the codes read do not come from the code
// measured.
class bit_writer {
public:
    void put(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
            bits_++;
        }
    }
    void ue(uint32_t v)
    {
        uint64_t w = uint64_t{v} + 1;
        int len = 64 - __builtin_clzll(w);
        put(0, len - 1);
        put(w, len);
    }
    Bytes finish()
    {
        // Room past the last code, as a unit's trailing bits and the next
        // bytes would give.
        Bytes b = bytes_;
        b.resize(b.size() + 16, 0x80);
        return b;
    }

private:
    Bytes bytes_;
    long long bits_ = 0;
};

uint32_t ue_of_se(int32_t v) { return v > 0 ? 2u * static_cast<uint32_t>(v) - 1u : 0u - 2u * static_cast<uint32_t>(v); }

// Value mixes.  The code lengths are what matter: a k-bit value takes a
// (2k - 1)-bit code.
enum Mix { kSmall, kHeader, kWide, kLarge, kNumMixes };
const char* const kMixNames[kNumMixes] = {"small_0_to_3", "header_mix", "wide_0_to_65535", "large_2e16_to_2e31"};
constexpr int kCodes = 4096;

// ue(v) values; signed mixes map them to se(v) values of the same code.
std::vector<uint32_t> make_values(int mix)
{
    std::mt19937 rng(1234u + static_cast<unsigned>(mix));
    std::vector<uint32_t> v(kCodes);
    for (auto& x : v) {
        switch (mix) {
        case kSmall: x = rng() & 3; break;  // flags, ids and counts: codes of 1 to 5 bits
        case kHeader: {
            // Mostly short codes with a tail, as in slice headers: 0 half
            // the time, then each further code length half as often.
            int len = 1;
            while (len < 16 && (rng() & 1)) len++;
            x = (1u << (len - 1)) - 1 + (rng() & ((1u << (len - 1)) - 1));
            break;
        }
        case kWide: x = rng() & 0xFFFF; break;
        case kLarge: x = (1u << 16) + (rng() % ((1u << 31) - (1u << 16))); break;
        }
    }
    return v;
}

int32_t se_of_ue(uint32_t k)
{
    return (k & 1) ? static_cast<int32_t>((static_cast<int64_t>(k) + 1) / 2) : -static_cast<int32_t>(k / 2);
}

// The two Exp-Golomb mappings, ue(v) and se(v) of the same code numbers:
// each value, its code number for the benchmark's writer, and the cursor's
// read and write of it.
struct Ue {
    using value = uint32_t;
    static value of_code(uint32_t k) { return k; }
    static uint32_t code_of(value v) { return v; }
    static value read(bs_t* b) { return bs_read_ue(b); }
    static void write(bs_t* b, value v) { bs_write_ue(b, v); }
    static constexpr const char* kMisread = "bs_read_ue read another value";
    static constexpr const char* kMiswritten = "bs_write_ue wrote other bits";
};

struct Se {
    using value = int32_t;
    static value of_code(uint32_t k) { return se_of_ue(k); }
    static uint32_t code_of(value v) { return ue_of_se(v); }
    static value read(bs_t* b) { return bs_read_se(b); }
    static void write(bs_t* b, value v) { bs_write_se(b, v); }
    static constexpr const char* kMisread = "bs_read_se read another value";
    static constexpr const char* kMiswritten = "bs_write_se wrote other bits";
};

// The values of a mix under the mapping, and their codes as the benchmark's
// writer puts them.
template <class Code>
std::vector<typename Code::value> values_of(int mix, Bytes* coded)
{
    std::vector<typename Code::value> values;
    for (uint32_t k : make_values(mix)) values.push_back(Code::of_code(k));
    bit_writer w;
    for (typename Code::value v : values) w.ue(Code::code_of(v));
    *coded = w.finish();
    return values;
}

template <class Code>
void read_codes(benchmark::State& state)
{
    const int mix = static_cast<int>(state.range(0));
    Bytes buf;
    const std::vector<typename Code::value> values = values_of<Code>(mix, &buf);
    bs_t b;
    bs_init(&b, buf.data(), buf.size());
    for (typename Code::value v : values)
        if (Code::read(&b) != v) {
            state.SkipWithError(Code::kMisread);
            return;
        }
    for (auto _ : state) {
        bs_init(&b, buf.data(), buf.size());
        typename Code::value sum = 0;
        for (int i = 0; i < kCodes; i++) sum += Code::read(&b);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kCodes);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size() - 16));
    state.SetLabel(kMixNames[mix]);
}

template <class Code>
void write_codes(benchmark::State& state)
{
    const int mix = static_cast<int>(state.range(0));
    Bytes expected;
    const std::vector<typename Code::value> values = values_of<Code>(mix, &expected);
    Bytes buf(expected.size(), 0);
    bs_t b;
    bs_init(&b, buf.data(), buf.size());
    for (auto _ : state) {
        bs_init(&b, buf.data(), buf.size());
        for (int i = 0; i < kCodes; i++) Code::write(&b, values[static_cast<size_t>(i)]);
        benchmark::ClobberMemory();
    }
    if (memcmp(buf.data(), expected.data(), static_cast<size_t>(bs_pos(&b))) != 0)
        state.SkipWithError(Code::kMiswritten);
    state.SetItemsProcessed(state.iterations() * kCodes);
    state.SetLabel(kMixNames[mix]);
}

void BM_ReadUe(benchmark::State& state) { read_codes<Ue>(state); }
void BM_ReadSe(benchmark::State& state) { read_codes<Se>(state); }
void BM_WriteUe(benchmark::State& state) { write_codes<Ue>(state); }
void BM_WriteSe(benchmark::State& state) { write_codes<Se>(state); }

BENCHMARK(BM_ReadUe)->DenseRange(0, kNumMixes - 1);
BENCHMARK(BM_ReadSe)->DenseRange(0, kNumMixes - 1);
BENCHMARK(BM_WriteUe)->DenseRange(0, kNumMixes - 1);
BENCHMARK(BM_WriteSe)->DenseRange(0, kNumMixes - 1);

// u(n) fields one after the other, n bits each, off byte boundaries but for
// n = 8 (which then reads whole bytes).
void BM_ReadU(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(99u);
    std::vector<uint32_t> values(kCodes);
    bit_writer w;
    for (auto& v : values) {
        v = n == 32 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng()) & ((1u << n) - 1);
        w.put(v, n);
    }
    Bytes buf = w.finish();
    bs_t b;
    bs_init(&b, buf.data(), buf.size());
    for (uint32_t v : values)
        if (bs_read_u(&b, n) != v) {
            state.SkipWithError("bs_read_u read another value");
            return;
        }
    for (auto _ : state) {
        bs_init(&b, buf.data(), buf.size());
        uint32_t sum = 0;
        for (int i = 0; i < kCodes; i++) sum += bs_read_u(&b, n);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kCodes);
}

void BM_ReadU1(benchmark::State& state)
{
    std::mt19937 rng(98u);
    Bytes buf(kCodes / 8 + 16);
    for (auto& c : buf) c = static_cast<uint8_t>(rng());
    bs_t b;
    for (auto _ : state) {
        bs_init(&b, buf.data(), buf.size());
        uint32_t sum = 0;
        for (int i = 0; i < kCodes; i++) sum += bs_read_u1(&b);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kCodes);
}

void BM_WriteU(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(97u);
    std::vector<uint32_t> values(kCodes);
    for (auto& v : values) v = n == 32 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng()) & ((1u << n) - 1);
    Bytes buf(static_cast<size_t>(kCodes) * 4 + 16);
    bs_t b;
    for (auto _ : state) {
        bs_init(&b, buf.data(), buf.size());
        for (int i = 0; i < kCodes; i++) bs_write_u(&b, n, values[static_cast<size_t>(i)]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kCodes);
}

BENCHMARK(BM_ReadU1);
BENCHMARK(BM_ReadU)->Arg(3)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_WriteU)->Arg(1)->Arg(3)->Arg(8)->Arg(16)->Arg(32);

// ---------------------------------------------------------------------------
// Real units: read, dumped and written on a stream state that holds the
// parameter sets of the stream they came from.

const x264_units::unit* find_unit(const std::string& name)
{
    for (const auto& u : x264_units::units)
        if (name == u.name) return &u;
    return nullptr;
}

FILE* null_sink()
{
    static FILE* sink = fopen("/dev/null", "w");
    return sink;
}

// A stream state holding the SPS and PPS of the unit's stream, the unit
// read once; null (and the benchmark skipped) when any of them fails.
h264_stream_t* primed(benchmark::State& state, const x264_units::unit& u, Bytes& bytes, int* first)
{
    h264_stream_t* h = h264_new();
    if (h == nullptr) {
        state.SkipWithError("h264_new failed");
        return nullptr;
    }
    for (const char* set : {"_sps", "_pps"}) {
        const x264_units::unit* ps = find_unit(std::string(u.stream) + set);
        if (ps == nullptr) continue;
        Bytes b(ps->data, ps->data + ps->size);
        if (read_nal_unit(h, b.data(), static_cast<int>(b.size())) <= 0) {
            h264_free(h);
            state.SkipWithError("a parameter set of the unit's stream was not read");
            return nullptr;
        }
    }
    bytes.assign(u.data, u.data + u.size);
    *first = read_nal_unit(h, bytes.data(), static_cast<int>(bytes.size()));
    if (*first <= 0) {
        h264_free(h);
        state.SkipWithError("read_nal_unit did not accept the unit");
        return nullptr;
    }
    return h;
}

void BM_ReadX264Unit(benchmark::State& state, const x264_units::unit* u)
{
    Bytes bytes;
    int first = 0;
    h264_stream_t* h = primed(state, *u, bytes, &first);
    if (h == nullptr) return;
    const int size = static_cast<int>(bytes.size());
    for (auto _ : state) {
        int r = read_nal_unit(h, bytes.data(), size);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    h264_free(h);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["unit_bytes"] = size;
    state.SetLabel(u->description);
}

// The text dump of the record read, as the analyzer writes it after the
// unit's "Found NAL" line and byte preview, into /dev/null.
void BM_DumpX264Unit(benchmark::State& state, const x264_units::unit* u)
{
    Bytes bytes;
    int first = 0;
    h264_stream_t* h = primed(state, *u, bytes, &first);
    if (h == nullptr) return;
    if (null_sink() == nullptr) {
        h264_free(h);
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    FILE* saved = h264_dbgfile;
    h264_dbgfile = null_sink();
    for (auto _ : state) debug_nal(h, h->nal);
    fflush(h264_dbgfile);
    h264_dbgfile = saved;
    h264_free(h);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(u->description);
}

// The record read written again: for a slice, its header and trailing bits
// (no slice data is kept).
void BM_WriteX264Unit(benchmark::State& state, const x264_units::unit* u)
{
    Bytes bytes;
    int first = 0;
    h264_stream_t* h = primed(state, *u, bytes, &first);
    if (h == nullptr) return;
    Bytes out(bytes.size() * 2 + 64);
    const int cap = static_cast<int>(out.size());
    int written = write_nal_unit(h, out.data(), cap);
    if (written <= 0) {
        h264_free(h);
        state.SkipWithError("write_nal_unit failed");
        return;
    }
    for (auto _ : state) {
        written = write_nal_unit(h, out.data(), cap);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    h264_free(h);
    state.SetItemsProcessed(state.iterations());
    state.counters["written_bytes"] = written;
    state.SetLabel(u->description);
}

// The analyzer's byte preview: the start code and the unit's first bytes.
void BM_DebugBytes16(benchmark::State& state)
{
    if (null_sink() == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    Bytes preview = {0x00, 0x00, 0x00, 0x01};
    preview.insert(preview.end(), x264_units::tiny_p, x264_units::tiny_p + 12);
    FILE* saved = h264_dbgfile;
    h264_dbgfile = null_sink();
    for (auto _ : state) debug_bytes(preview.data(), 16);
    fflush(h264_dbgfile);
    h264_dbgfile = saved;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugBytes16);

}  // namespace

int main(int argc, char** argv)
{
    for (const auto& u : x264_units::units) {
        benchmark::RegisterBenchmark((std::string("BM_ReadX264Unit/") + u.name).c_str(), BM_ReadX264Unit, &u);
        benchmark::RegisterBenchmark((std::string("BM_DumpX264Unit/") + u.name).c_str(), BM_DumpX264Unit, &u);
        benchmark::RegisterBenchmark((std::string("BM_WriteX264Unit/") + u.name).c_str(), BM_WriteX264Unit, &u);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
