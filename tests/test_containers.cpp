// Container input: MP4, fragmented MP4, MOV, Matroska, MPEG-TS and FLV files
// that ffmpeg makes at test time from Annex B streams (`-c copy`, so their
// NAL units are the source's), read by the analyzer.  What the units must
// be comes from the source stream (split by the tests' own Annex B
// framing), the decoder configuration record as ffprobe shows it, and the
// container formats themselves; never from the analyzer's own output.
//
// Also the choice of the input path from the first bytes (the magic numbers
// of ISO/IEC 14496-12, Matroska's EBML header, ITU-T H.222.0's sync byte
// and FLV's signature), in every build, and the hint of a build without
// libavformat.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "container.h"
#include "support/streams.h"

namespace {

using testutil::Bytes;
using testutil::CmdResult;
using testutil::have_ffmpeg_x264;
using testutil::quote;
using testutil::write_file;
using testutil::run_cmd;
using testutil::TempDir;
using testutil::Unit;

#if NALSCOPE_CONTAINERS
constexpr bool kContainers = true;
#else
constexpr bool kContainers = false;
#endif

#define SKIP_WITHOUT_CONTAINERS()                                                           \
    do {                                                                                    \
        if (!kContainers) {                                                                 \
            GTEST_SKIP() << "this build reads Annex B only (libavformat was not found)";    \
        }                                                                                   \
    } while (0)

std::vector<std::string> lines_of(const std::string& s)
{
    std::vector<std::string> lines;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------
// Running the analyzer

using testutil::AnalyzerRun;
using testutil::run_analyzer;

AnalyzerRun nalscope(const std::string& args, const TempDir& dir) { return run_analyzer(NALSCOPE_BIN, args, dir); }

// A unit as a JSON line or a "Found NAL" line reports it.
struct Reported {
    long long offset = -1;
    std::string kind;  // offset_kind
    long long size = -1;
    int type = -1;
    std::string status;
    std::string line;
};

// The first value of "key" in a JSON line: the unit's own members come
// before its diagnostics and elements.
bool json_member(const std::string& line, const std::string& key, std::string* value)
{
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return false;
    at += k.size();
    size_t end = at;
    if (line[at] == '"') {
        end = line.find('"', at + 1);
        *value = line.substr(at + 1, end - at - 1);
    } else {
        while (end < line.size() && (isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-')) end++;
        *value = line.substr(at, end - at);
    }
    return true;
}

long long json_int(const std::string& line, const std::string& key)
{
    std::string v;
    return json_member(line, key, &v) ? strtoll(v.c_str(), nullptr, 10) : -1;
}

std::string json_str(const std::string& line, const std::string& key)
{
    std::string v;
    return json_member(line, key, &v) ? v : "";
}

// The unit lines of --json output, and the container path's own lines.
struct JsonRun {
    std::vector<Reported> units;
    std::vector<std::string> other;
};

JsonRun parse_json(const std::string& out)
{
    JsonRun r;
    for (const std::string& line : lines_of(out)) {
        if (line.find("\"nal_unit_type\":") == std::string::npos) {
            r.other.push_back(line);
            continue;
        }
        Reported u;
        u.offset = json_int(line, "offset");
        u.kind = json_str(line, "offset_kind");
        u.size = json_int(line, "size");
        u.type = static_cast<int>(json_int(line, "nal_unit_type"));
        u.status = json_str(line, "status");
        u.line = line;
        r.units.push_back(u);
    }
    return r;
}

std::vector<Reported> of_kind(const std::vector<Reported>& units, bool configuration)
{
    std::vector<Reported> v;
    for (const Reported& u : units)
        if ((u.kind == "configuration") == configuration) v.push_back(u);
    return v;
}

// The text dump cut at its "Found NAL" lines: each unit's offset and size,
// and the lines of its dump after the byte preview.
struct TextUnit {
    long long offset = -1;
    long long size = -1;
    std::vector<std::string> dump;
};

std::vector<TextUnit> parse_text(const std::string& out)
{
    std::vector<TextUnit> units;
    bool in_preview = false;
    for (const std::string& line : lines_of(out)) {
        long long off;
        long long size;
        unsigned long long hex_off;
        unsigned long long hex_size;
        if (sscanf(line.c_str(), "!! Found NAL at offset %lld (0x%llX), size %lld (0x%llX)", &off, &hex_off, &size,
                   &hex_size) == 4) {
            units.push_back({off, size, {}});
            in_preview = true;
            continue;
        }
        if (units.empty()) continue;
        // The preview line, and the empty line after a full one.
        if (in_preview && (line.rfind("XX ", 0) == 0 || line.empty())) continue;
        in_preview = false;
        units.back().dump.push_back(line);
    }
    return units;
}

// ---------------------------------------------------------------------------
// The decoder configuration record, as ffprobe prints the track's extradata

Bytes ffprobe_extradata(const std::string& path)
{
    CmdResult r = run_cmd("ffprobe -v error -select_streams v:0 -show_streams -show_data " + quote(path));
    Bytes out;
    bool inside = false;
    for (const std::string& line : lines_of(r.out)) {
        if (line == "extradata=") {
            inside = true;
            continue;
        }
        if (!inside) continue;
        // "00000000: 01f4 000d ffe1 ...  text": eight groups of four digits.
        if (line.size() < 10 || line[8] != ':') break;
        std::string digits;
        for (size_t i = 10; i < line.size() && i < 10 + 39; i++)
            if (line[i] != ' ') digits += line[i];
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// The parameter set units of an avcC record (ISO/IEC 14496-15 5.3.3.1.1),
// with their offsets in it.
struct RecordUnit {
    size_t offset;
    Bytes bytes;
};

std::vector<RecordUnit> avcc_units(const Bytes& rec)
{
    std::vector<RecordUnit> units;
    if (rec.size() < 7 || rec[0] != 1) return units;
    size_t pos = 5;
    for (int list = 0; list < 2; list++) {
        if (pos >= rec.size()) break;
        int count = list == 0 ? rec[pos] & 0x1F : rec[pos];
        pos++;
        for (int i = 0; i < count && pos + 2 <= rec.size(); i++) {
            size_t len = static_cast<size_t>(rec[pos] << 8 | rec[pos + 1]);
            pos += 2;
            if (pos + len > rec.size()) break;
            units.push_back({pos, Bytes(rec.begin() + static_cast<long>(pos), rec.begin() + static_cast<long>(pos + len))});
            pos += len;
        }
    }
    return units;
}

// ---------------------------------------------------------------------------
// The unit sequence a container must give: the source's, in order, less
// any SPS or PPS that the muxer moved into the configuration record.
// `map[j]` is the source unit of reported unit j.

bool matches_source(const std::vector<Unit>& src, const std::vector<RecordUnit>& record,
                    const std::vector<Reported>& got, std::vector<size_t>* map, std::string* why)
{
    map->clear();
    size_t j = 0;
    for (size_t i = 0; i < src.size(); i++) {
        if (j < got.size() && got[j].type == src[i].type() &&
            got[j].size == static_cast<long long>(src[i].bytes.size())) {
            map->push_back(i);
            j++;
            continue;
        }
        bool moved = false;
        if (src[i].type() == 7 || src[i].type() == 8)
            for (const RecordUnit& r : record) moved = moved || r.bytes == src[i].bytes;
        if (!moved) {
            std::ostringstream s;
            s << "source unit " << i << " (type " << src[i].type() << ", " << src[i].bytes.size()
              << " bytes) is missing; reported unit " << j;
            if (j < got.size()) s << " is of type " << got[j].type << ", " << got[j].size << " bytes";
            *why = s.str();
            return false;
        }
    }
    if (j != got.size()) {
        *why = std::to_string(got.size() - j) + " units reported past the source's end";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Test files, made once

std::string ffmpeg_mux(const std::string& src, const std::string& opts, const std::string& out)
{
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -fflags +genpts -i " + quote(src) +
                      " -c copy " + opts + " " + quote(out) + " 2>&1";
    CmdResult r = run_cmd(cmd);
    if (r.status == 0 && testutil::file_exists(out)) return "";
    return "ffmpeg failed (" + cmd + "): " + r.out;
}

// Two Annex B streams of x264 with access unit delimiters (so that no muxer
// adds any): I and P pictures, which every muxer takes with the timestamps
// ffmpeg's raw H.264 reader makes up; and one with B pictures, for the ISO
// BMFF muxers, which take their decoding order as it is.
struct Sources {
    TempDir dir;
    std::string ip;
    std::string ipb;
    std::string error;

    Sources() : ip(dir.file("ip.264")), ipb(dir.file("ipb.264"))
    {
        const char* common = "-pix_fmt yuv420p -c:v libx264 -profile:v high -g 10 -x264-params aud=1";
        error = testutil::ffmpeg_encode("160x96", 24, std::string(common) + " -bf 0 -f h264", ip);
        if (error.empty()) error = testutil::ffmpeg_encode("160x96", 24, std::string(common) + " -bf 2 -f h264", ipb);
    }
};

// Made on first use; the folder goes at exit.
const Sources& sources()
{
    static Sources s;
    return s;
}

struct MuxCase {
    const char* name;
    bool b_frames;     // the source with B pictures
    const char* ext;
    const char* opts;  // the muxer's options
    bool contiguous;   // samples stored as they are: every offset is the unit's own
};

const MuxCase kMuxCases[] = {
    {"Mp4", false, "mp4", "", true},
    {"Mp4BFrames", true, "mp4", "", true},
    {"Mp4Fragmented", true, "mp4", "-movflags frag_keyframe+empty_moov", true},
    {"Mp4SetsInRecordOnly", false, "mp4", "-bsf:v 'filter_units=remove_types=7|8'", true},
    {"Mov", true, "mov", "", true},
    {"Mkv", false, "mkv", "", true},
    {"Ts", false, "ts", "", false},
    {"Flv", false, "flv", "", false},
};

void PrintTo(const MuxCase& c, std::ostream* os) { *os << c.name; }

class Muxed : public ::testing::TestWithParam<MuxCase> {};

// One file of the case, read three ways: the text dump, JSON, and through
// a pipe.
TEST_P(Muxed, UnitsAreTheSourcesAtTheirOffsets)
{
    SKIP_WITHOUT_CONTAINERS();
    SKIP_WITHOUT_FFPROBE();
    const MuxCase& c = GetParam();
    const Sources& s = sources();
    ASSERT_EQ(s.error, "");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string src_path = c.b_frames ? s.ipb : s.ip;
    std::string path = dir.file(std::string(c.name) + "." + c.ext);
    ASSERT_EQ(ffmpeg_mux(src_path, c.opts, path), "");
    Bytes src_bytes = testutil::read_file(src_path);
    Bytes file = testutil::read_file(path);
    std::vector<Unit> src = testutil::split_annexb(src_bytes);
    ASSERT_FALSE(src.empty());
    Bytes record = ffprobe_extradata(path);
    std::vector<RecordUnit> record_units = avcc_units(record);
    bool has_record = std::string(c.ext) != "ts";
    if (has_record) {
        ASSERT_FALSE(record_units.empty()) << "ffprobe shows no avcC record";
    }

    AnalyzerRun json = nalscope("--json " + quote(path), dir);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "") << "a clean file gives no diagnostics";
    JsonRun j = parse_json(json.out);
    std::vector<Reported> units = of_kind(j.units, false);
    std::vector<Reported> config = of_kind(j.units, true);
    std::vector<size_t> map;
    std::string why;
    ASSERT_TRUE(matches_source(src, record_units, units, &map, &why)) << why;
    if (std::string(c.name) == "Mp4SetsInRecordOnly") {
        for (const Reported& u : units) EXPECT_TRUE(u.type != 7 && u.type != 8) << u.line.substr(0, 120);
        for (const Reported& u : units) {
            // The slices know the sets from the record alone.
            EXPECT_EQ(u.status, "ok") << u.line.substr(0, 200);
            EXPECT_EQ(u.line.find("missing_parameter_set"), std::string::npos) << u.line.substr(0, 300);
        }
    }

    // The record's parameter sets, at their offsets in the record.
    ASSERT_EQ(config.size(), record_units.size());
    for (size_t i = 0; i < config.size(); i++) {
        EXPECT_EQ(config[i].offset, static_cast<long long>(record_units[i].offset));
        EXPECT_EQ(config[i].size, static_cast<long long>(record_units[i].bytes.size()));
        EXPECT_EQ(config[i].type, record_units[i].bytes[0] & 0x1F);
        EXPECT_EQ(config[i].status, "ok");
    }

    // Where the bytes are in the file.
    for (size_t k = 0; k < units.size(); k++) {
        const Reported& u = units[k];
        SCOPED_TRACE(u.line.substr(0, 120));
        if (c.contiguous) {
            EXPECT_EQ(u.kind, "file");
        }
        if (u.kind == "file") {
            const Bytes& want = src[map[k]].bytes;
            ASSERT_LE(u.offset + u.size, static_cast<long long>(file.size()));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + u.offset))
                << "the file at " << u.offset << " holds " << testutil::hex(file, static_cast<size_t>(u.offset), 16);
        } else {
            ASSERT_EQ(u.kind, "packet");
            ASSERT_GE(u.offset, 0);
            ASSERT_LT(u.offset, static_cast<long long>(file.size()));
            if (std::string(c.ext) == "ts") {
                // A packet starts in a transport packet (ITU-T H.222.0 2.4.3.2).
                EXPECT_EQ(u.offset % 188, 0);
                EXPECT_EQ(file[static_cast<size_t>(u.offset)], 0x47);
            } else if (std::string(c.ext) == "flv") {
                EXPECT_EQ(file[static_cast<size_t>(u.offset)], 9) << "not an FLV video tag";
            }
        }
    }

    // The text dump: the same units at the same offsets, each unit's dump as
    // the Annex B scan of the source prints it.
    AnalyzerRun text = nalscope(quote(path), dir);
    ASSERT_EQ(text.status, 0) << text.err;
    std::vector<TextUnit> dumped = parse_text(text.out);
    ASSERT_EQ(dumped.size(), units.size());
    AnalyzerRun annexb = nalscope(quote(src_path), dir);
    ASSERT_EQ(annexb.status, 0);
    std::vector<TextUnit> annexb_units = parse_text(annexb.out);
    ASSERT_EQ(annexb_units.size(), src.size());
    for (size_t k = 0; k < dumped.size(); k++) {
        EXPECT_EQ(dumped[k].offset, units[k].offset);
        EXPECT_EQ(dumped[k].size, units[k].size);
        EXPECT_EQ(dumped[k].dump, annexb_units[map[k]].dump) << "unit " << k << " at " << dumped[k].offset;
    }
    if (has_record) {
        EXPECT_NE(text.out.find("======= AVC Decoder Configuration Record ======="), std::string::npos);
        EXPECT_NE(text.out.find(" numOfSequenceParameterSets: " + std::to_string(record[5] & 0x1F) + "\n"),
                  std::string::npos);
    }

    // Through a pipe the demuxer cannot seek, and no offset can be checked
    // against the file; the units are the same.
    std::string ext = c.ext;
    if (std::string(c.opts).find("empty_moov") != std::string::npos || ext == "mkv" || ext == "ts" || ext == "flv") {
        AnalyzerRun piped = nalscope("--json - < " + quote(path), dir);
        ASSERT_EQ(piped.status, 0) << piped.err;
        std::vector<Reported> p = of_kind(parse_json(piped.out).units, false);
        ASSERT_EQ(p.size(), units.size());
        for (size_t k = 0; k < p.size(); k++) {
            EXPECT_EQ(p[k].type, units[k].type);
            EXPECT_EQ(p[k].size, units[k].size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Muxed, ::testing::ValuesIn(kMuxCases),
                         [](const ::testing::TestParamInfo<MuxCase>& i) { return std::string(i.param.name); });

// A made file, for the tests that change it.
struct Made {
    TempDir dir;
    std::string path;
    Bytes bytes;
    std::vector<Reported> units;  // its units, not the record's
};

void make(Made* m, const char* name, const char* opts)
{
    const Sources& s = sources();
    ASSERT_EQ(s.error, "");
    ASSERT_TRUE(m->dir.ok());
    m->path = m->dir.file(name);
    ASSERT_EQ(ffmpeg_mux(s.ip, opts, m->path), "");
    m->bytes = testutil::read_file(m->path);
    AnalyzerRun r = nalscope("--json " + quote(m->path), m->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    m->units = of_kind(parse_json(r.out).units, false);
    ASSERT_FALSE(m->units.empty());
}

// The codec line of -p comes from the record's SPS, the first SPS of the
// file: its profile, compatibility and level bytes (ISO/IEC 14496-15 says
// the record's three bytes are the SPS's own).
TEST(ContainerInput, ProbeGivesTheCodecOfTheRecordsSps)
{
    SKIP_WITHOUT_CONTAINERS();
    SKIP_WITHOUT_FFPROBE();
    Made m;
    make(&m, "probe.mkv", "");
    Bytes rec = ffprobe_extradata(m.path);
    ASSERT_GE(rec.size(), 7u);
    char want[64];
    snprintf(want, sizeof want, "codec: avc1.%02X%02X%02X\n", rec[1], rec[2], rec[3]);
    AnalyzerRun r = nalscope("-p " + quote(m.path), m.dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

// A file cut short: nothing to read without the MP4 index at its end; a
// unit cut by the end of a file whose packets can still be read.
TEST(ContainerInput, FileCutShort)
{
    SKIP_WITHOUT_CONTAINERS();
    SKIP_WITHOUT_FFPROBE();
    struct Case {
        const char* name;
        const char* opts;
        int status;
        const char* err;     // what standard error says
        bool cut_unit_last;  // the last unit is reported cut, up to the end of the file
        bool all_whole;      // every unit before the cut is reported
    };
    const Case cases[] = {
        {"index_at_end.mp4", "", 1, "!! Error: could not read the MP4/MOV (ISO BMFF) container: ", false, false},
        {"index_first.mp4", "-movflags +faststart", 0, " cut by its packet: its length field gives ", true, true},
        {"cut.flv", "", 0, " cut by its packet: its length field gives ", true, true},
        // libavformat's Matroska reader gives up the rest of a cluster that
        // the end of the file cut, and says so.
        {"cut.mkv", "", 0, "WARNING: container near offset ", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made m;
        make(&m, c.name, c.opts);
        // Cut inside the last big unit: 100 bytes after its start.
        const Reported* big = nullptr;
        for (const Reported& u : m.units)
            if (u.size > 300) big = &u;
        ASSERT_NE(big, nullptr);
        size_t cut_at = static_cast<size_t>(big->offset + 100);
        std::string cut = m.dir.file(std::string("short_") + c.name);
        ASSERT_TRUE(write_file(cut, Bytes(m.bytes.begin(), m.bytes.begin() + static_cast<long>(cut_at)))) << cut;

        AnalyzerRun r = nalscope("--json " + quote(cut), m.dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        std::vector<Reported> got = of_kind(parse_json(r.out).units, false);
        if (c.status != 0) {
            EXPECT_TRUE(got.empty());
            std::vector<std::string> err = lines_of(r.err);
            ASSERT_EQ(err.size(), 1u) << r.err;
            continue;
        }
        ASSERT_FALSE(got.empty());
        // The units before the cut: all there, or the first of them.
        size_t whole = 0;
        while (whole < m.units.size() && m.units[whole].offset + m.units[whole].size <= static_cast<long long>(cut_at))
            whole++;
        size_t cut_units = c.cut_unit_last ? 1 : 0;
        if (c.all_whole) {
            ASSERT_EQ(got.size(), whole + cut_units);
        } else {
            ASSERT_LE(got.size(), whole);
        }
        for (size_t k = 0; k < got.size() - cut_units; k++) {
            EXPECT_EQ(got[k].offset, m.units[k].offset) << k;
            EXPECT_EQ(got[k].size, m.units[k].size) << k;
        }
        if (c.cut_unit_last) {
            const Reported& last = got.back();
            EXPECT_EQ(last.offset, big->offset);
            EXPECT_EQ(last.offset + last.size, static_cast<long long>(cut_at));
            EXPECT_EQ(json_str(last.line, "kind"), "cut_by_container") << last.line.substr(0, 300);
            EXPECT_EQ(json_int(last.line, "value"), big->size);
        }
    }
}

// A length field that runs past its packet: the unit is reported with the
// bytes its packet holds and a diagnostic, and the packets after it are
// read as before.
TEST(ContainerInput, LengthPrefixPastItsPacket)
{
    SKIP_WITHOUT_CONTAINERS();
    SKIP_WITHOUT_FFPROBE();
    for (const char* name : {"length.mp4", "length.mkv"}) {
        SCOPED_TRACE(name);
        Made m;
        make(&m, name, "");
        // A P slice in the middle: the last unit of its sample, after its
        // 4-byte NALUnitLength.
        size_t k = m.units.size() / 2;
        while (k < m.units.size() && m.units[k].type != 1) k++;
        ASSERT_LT(k, m.units.size());
        const Reported& victim = m.units[k];
        ASSERT_EQ(victim.kind, "file");
        Bytes patched = m.bytes;
        size_t field = static_cast<size_t>(victim.offset - 4);
        ASSERT_EQ((patched[field + 2] << 8 | patched[field + 3]), victim.size & 0xFFFF);
        patched[field] = 0x01;
        long long declared = (1LL << 24) + victim.size;
        std::string path = m.dir.file(std::string("patched_") + name);
        ASSERT_TRUE(write_file(path, patched)) << path;

        AnalyzerRun r = nalscope("--json " + quote(path), m.dir);
        EXPECT_EQ(r.status, 0);
        std::vector<Reported> got = of_kind(parse_json(r.out).units, false);
        ASSERT_EQ(got.size(), m.units.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].offset, m.units[i].offset) << i;
            EXPECT_EQ(got[i].size, m.units[i].size) << i;
            bool cut = json_str(got[i].line, "kind") == "cut_by_container";
            EXPECT_EQ(cut, i == k) << got[i].line.substr(0, 300);
        }
        EXPECT_EQ(json_int(got[k].line, "value"), declared);
        char want[128];
        snprintf(want, sizeof want, "WARNING: NAL unit at offset %lld (0x%04llX) cut by its packet", victim.offset,
                 victim.offset);
        EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    }
}

// An in-band SPS unlike the record's SPS of its id is reported at its
// offset; the same SPS again is not.
TEST(ContainerInput, InBandSetUnlikeTheRecordsIsReported)
{
    SKIP_WITHOUT_CONTAINERS();
    SKIP_WITHOUT_FFPROBE();
    Made m;
    make(&m, "sets.mp4", "");
    std::vector<size_t> sps;
    for (size_t i = 0; i < m.units.size(); i++)
        if (m.units[i].type == 7) sps.push_back(i);
    ASSERT_GE(sps.size(), 2u) << "x264 repeats the SPS at every IDR picture";
    // level_idc, the third byte after the header byte (7.3.2.1.1).
    Bytes patched = m.bytes;
    size_t level = static_cast<size_t>(m.units[sps[1]].offset + 3);
    patched[level] = static_cast<uint8_t>(patched[level] == 51 ? 50 : 51);
    std::string path = m.dir.file("patched.mp4");
    ASSERT_TRUE(write_file(path, patched)) << path;

    AnalyzerRun r = nalscope("--json " + quote(path), m.dir);
    EXPECT_EQ(r.status, 0);
    std::vector<Reported> got = of_kind(parse_json(r.out).units, false);
    ASSERT_EQ(got.size(), m.units.size());
    for (size_t i = 0; i < got.size(); i++) {
        bool mismatch = json_str(got[i].line, "kind") == "configuration_mismatch";
        EXPECT_EQ(mismatch, i == sps[1]) << got[i].line.substr(0, 300);
    }
    EXPECT_EQ(json_int(got[sps[1]].line, "value"), 0);  // seq_parameter_set_id
    char want[128];
    snprintf(want, sizeof want, "WARNING: SPS 0 at offset %lld (0x%04llX) differs from", m.units[sps[1]].offset,
             m.units[sps[1]].offset);
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
}

// Files with nothing the analyzer can read: one clear error, status 1.
TEST(ContainerInput, UnreadableOrWithoutH264)
{
    SKIP_WITHOUT_CONTAINERS();
    SKIP_WITHOUT_FFPROBE();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char* name;
        const char* ffmpeg;  // ffmpeg's input and output options, or null
        const char* err;
    };
    const Case cases[] = {
        {"mpeg4.mp4", "-f lavfi -i testsrc=size=64x64:rate=25 -frames:v 3 -c:v mpeg4",
         "!! Error: no H.264 video track in the MP4/MOV (ISO BMFF) container (streams: #0 video mpeg4) \n"},
        {"audio.mkv", "-f lavfi -i sine=duration=0.2 -c:a pcm_s16le",
         "!! Error: no H.264 video track in the Matroska/WebM container (streams: #0 audio pcm_s16le) \n"},
        // An ISO BMFF file whose FileTypeBox is followed by no box at all.
        {"junk.mp4", nullptr, "!! Error: could not read the MP4/MOV (ISO BMFF) container: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        if (c.ffmpeg) {
            CmdResult made = run_cmd("ffmpeg -hide_banner -loglevel error -nostdin -y " + std::string(c.ffmpeg) + " " +
                                     quote(path) + " 2>&1");
            ASSERT_EQ(made.status, 0) << made.out;
        } else {
            Bytes junk = {0x00, 0x00, 0x00, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0x00, 0x00, 0x02, 0x00,
                          'i',  's',  'o',  'm'};
            for (int i = 0; i < 200; i++) junk.push_back(static_cast<uint8_t>(0xA5 ^ i));
            ASSERT_TRUE(write_file(path, junk)) << path;
        }
        for (const char* opts : {"", "--json ", "--summary "}) {
            AnalyzerRun r = nalscope(opts + quote(path), dir);
            EXPECT_EQ(r.status, 1) << opts;
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.out.find("Found NAL"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------
// Which path an input takes

TEST(ContainerMagic, FirstBytesOfEachFormat)
{
    auto bytes = [](std::initializer_list<int> v) {
        Bytes b;
        for (int x : v) b.push_back(static_cast<uint8_t>(x));
        return b;
    };
    Bytes ts(188 * 4, 0xFF);
    for (size_t i = 0; i < ts.size(); i += 188) ts[i] = 0x47;
    Bytes ts_broken = ts;
    ts_broken[188 * 3] = 0x46;
    Bytes ts_short(188 + 1, 0xFF);  // two packets' sync bytes
    ts_short[0] = ts_short[188] = 0x47;
    Bytes ts_one(188, 0x47);  // one packet is no stream
    struct Case {
        const char* what;
        Bytes head;
        const char* name;  // null: not a container
    };
    const Case cases[] = {
        // ISO/IEC 14496-12 4.3: size, 'ftyp', major_brand, minor_version.
        {"FileTypeBox", bytes({0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}), "MP4/MOV (ISO BMFF)"},
        {"QuickTime brand", bytes({0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'q', 't', ' ', ' '}), "MP4/MOV (ISO BMFF)"},
        {"box size below its header", bytes({0, 0, 0, 7, 'f', 't', 'y', 'p'}), nullptr},
        {"start code, then 'ftyp' as a unit", bytes({0, 0, 0, 1, 'f', 't', 'y', 'p', 0x80}), nullptr},
        {"'ftyp' cut short", bytes({0, 0, 0, 0x20, 'f', 't', 'y'}), nullptr},
        {"EBML header", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81}), "Matroska/WebM"},
        {"EBML ID cut short", bytes({0x1A, 0x45, 0xDF}), nullptr},
        {"FLV signature", bytes({'F', 'L', 'V', 1, 5, 0, 0, 0, 9}), "FLV"},
        {"transport packets", ts, "MPEG-TS"},
        {"two transport packets", ts_short, "MPEG-TS"},
        {"a sync byte lost", ts_broken, nullptr},
        {"one transport packet", ts_one, nullptr},
        {"4-byte start code and SPS", bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E}), nullptr},
        {"3-byte start code and AUD", bytes({0, 0, 1, 0x09, 0xF0}), nullptr},
        {"empty", Bytes(), nullptr},
    };
    for (const Case& c : cases) {
        const char* got = container_magic(c.head.data(), c.head.size());
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr) << c.what << " named " << got;
        else
            EXPECT_STREQ(got, c.name) << c.what;
    }
}

// Only an input that does not begin as Annex B is offered to libavformat's
// probe: zero bytes, 00 00 01 and a NAL unit header (B.2, 7.3.1).
TEST(ContainerMagic, StartCodeAtTheStart)
{
    struct Case {
        Bytes head;
        bool annexb;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x01, 0x09, 0xF0}, true},
        {{0x00, 0x00, 0x00, 0x01, 0x67, 0x42}, true},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06}, true},
        {{0x00, 0x00, 0x01, 0xBA, 0x44}, false},  // an MPEG-PS pack header (H.222.0 2.5.3.3)
        {{0x00, 0x00, 0x01, 0xE0, 0x00}, false},  // a PES packet
        {{0x00, 0x00, 0x01}, false},              // no header byte
        {{0x00, 0x01, 0x67}, false},              // one zero byte is no start code
        {{0x47, 0x40, 0x00, 0x10}, false},
        {{'R', 'I', 'F', 'F'}, false},
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(begins_with_start_code(c.head.data(), c.head.size()), c.annexb) << testutil::hex(c.head, 0);
}

// A container without magic numbers of its own here, AVI, is found by
// libavformat's probe and read like the others.
TEST(ContainerInput, FormatFoundByTheProbe)
{
    SKIP_WITHOUT_CONTAINERS();
    SKIP_WITHOUT_FFMPEG();
    const Sources& s = sources();
    ASSERT_EQ(s.error, "");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.file("in.avi");
    ASSERT_EQ(ffmpeg_mux(s.ip, "", path), "");
    Bytes file = testutil::read_file(path);
    ASSERT_EQ(memcmp(file.data(), "RIFF", 4), 0);
    Bytes head(file.begin(), file.begin() + static_cast<long>(std::min(file.size(), kContainerHeadSize)));
    EXPECT_EQ(container_magic(head.data(), head.size()), nullptr);
#if NALSCOPE_CONTAINERS
    const char* name = detect_container(head.data(), head.size());
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::string(name).find("AVI"), std::string::npos) << name;
#endif
    AnalyzerRun r = nalscope("--json " + quote(path), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Reported> units = of_kind(parse_json(r.out).units, false);
    std::vector<Unit> src = testutil::split_annexb(testutil::read_file(s.ip));
    ASSERT_EQ(units.size(), src.size());
    for (size_t k = 0; k < units.size(); k++) {
        EXPECT_EQ(units[k].type, src[k].type()) << k;
        EXPECT_EQ(units[k].size, static_cast<long long>(src[k].bytes.size())) << k;
    }
}

// No Annex B stream takes the container path: the conformance streams, the
// bundled sample and the x264 streams, with libavformat's probe too.
TEST(ContainerMagic, AnnexBStreamsAreNeverContainers)
{
    std::vector<std::string> files = testutil::conformance_streams();
    files.push_back(testutil::source_dir() + "/samples/sample.264");
    if (testutil::have_ffmpeg_x264() && sources().error.empty()) {
        files.push_back(sources().ip);
        files.push_back(sources().ipb);
    }
    for (const std::string& f : files) {
        Bytes all = testutil::read_file(f);
        ASSERT_FALSE(all.empty()) << f;
        Bytes head(all.begin(), all.begin() + static_cast<long>(std::min(all.size(), kContainerHeadSize)));
        EXPECT_EQ(container_magic(head.data(), head.size()), nullptr) << f;
#if NALSCOPE_CONTAINERS
        const char* probed = detect_container(head.data(), head.size());
        EXPECT_EQ(probed, nullptr) << f << " taken for " << probed;
#endif
    }
}

// A build without libavformat scans a container as Annex B, exactly as it
// scans anything else, and then names it in one line of its own.
TEST(ContainerMagic, AnnexBOnlyBuildNamesTheContainer)
{
    SKIP_WITHOUT_FFMPEG();
    const Sources& s = sources();
    ASSERT_EQ(s.error, "");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char* ext;
        const char* name;
    };
    const Case cases[] = {
        {"mp4", "MP4/MOV (ISO BMFF)"}, {"mov", "MP4/MOV (ISO BMFF)"}, {"mkv", "Matroska/WebM"},
        {"ts", "MPEG-TS"},             {"flv", "FLV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        std::string path = dir.file(std::string("in.") + c.ext);
        ASSERT_EQ(ffmpeg_mux(s.ip, "", path), "");
        AnalyzerRun r = run_analyzer(NALSCOPE_ANNEXB_ONLY_BIN, quote(path), dir);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(),
                  std::string("!! This build of nalscope reads Annex B only; the input is a container: ") + c.name + " ");
        for (size_t i = 0; i + 1 < err.size(); i++)
            EXPECT_EQ(err[i].find("container"), std::string::npos) << "the hint comes last: " << err[i];
        // No container header, no configuration record: the Annex B scan.
        EXPECT_EQ(r.out.find("container"), std::string::npos);
        EXPECT_EQ(r.out.find("AVC Decoder Configuration Record"), std::string::npos);
    }
    AnalyzerRun annexb = run_analyzer(NALSCOPE_ANNEXB_ONLY_BIN, quote(s.ip), dir);
    EXPECT_EQ(annexb.status, 0);
    EXPECT_EQ(annexb.err, "");
}

}  // namespace
