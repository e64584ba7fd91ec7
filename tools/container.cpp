// Container input through libavformat: the demuxer finds the packets of
// the H.264 track, this file splits them into NAL units and hands each to
// the analyzer exactly as the Annex B scan does.
//
// The samples of MP4, MOV, Matroska and FLV are length-prefixed NAL units
// (ISO/IEC 14496-15 5.3.2: each unit after a NALUnitLength field of
// lengthSizeMinusOne + 1 bytes, given by the track's decoder configuration
// record); the PES payloads of an MPEG-TS are an Annex B byte stream.
#include "container.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

#include <nalscope/bs.h>
#include <nalscope/h264_avcc.h>

#include "analyzer.h"

namespace {

// libavformat, libavcodec and libavutil are loaded when an input is a
// container, not linked: with the codec libraries they bring, they are
// some hundred and thirty shared objects, which every run on an Annex B
// stream would map at start-up.  The functions are those of the headers
// the analyzer was built with, from the libraries of the same major
// versions.
#define NALSCOPE_LIBAV_FUNCTIONS(X) \
    X(avutil, av_free) \
    X(avutil, av_freep) \
    X(avutil, av_get_media_type_string) \
    X(avutil, av_log_format_line2) \
    X(avutil, av_log_set_callback) \
    X(avutil, av_malloc) \
    X(avutil, av_strerror) \
    X(avcodec, av_packet_alloc) \
    X(avcodec, av_packet_free) \
    X(avcodec, av_packet_get_side_data) \
    X(avcodec, av_packet_unref) \
    X(avcodec, avcodec_get_name) \
    X(avformat, av_probe_input_format3) \
    X(avformat, av_read_frame) \
    X(avformat, avformat_alloc_context) \
    X(avformat, avformat_close_input) \
    X(avformat, avformat_free_context) \
    X(avformat, avformat_open_input) \
    X(avformat, avio_alloc_context) \
    X(avformat, avio_context_free) \
    X(avformat, avio_feof) \
    X(avformat, avio_seek)

struct libav_api {
#define NALSCOPE_LIBAV_POINTER(lib, name) decltype(&::name) name = nullptr;
    NALSCOPE_LIBAV_FUNCTIONS(NALSCOPE_LIBAV_POINTER)
#undef NALSCOPE_LIBAV_POINTER
};
libav_api lav;

#define NALSCOPE_STR(x) #x
#define NALSCOPE_XSTR(x) NALSCOPE_STR(x)
#if defined(__APPLE__)
#define NALSCOPE_SONAME(lib, major) "lib" lib "." NALSCOPE_XSTR(major) ".dylib"
#else
#define NALSCOPE_SONAME(lib, major) "lib" lib ".so." NALSCOPE_XSTR(major)
#endif

// Loads the libraries once; false, with the reason, when they cannot be.
bool load_libav(std::string* why)
{
    static int state = 0;  // 0 not tried, 1 loaded, -1 failed
    static std::string failure;
    if (state == 0) {
        void* h_avutil = dlopen(NALSCOPE_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        void* h_avcodec = h_avutil ? dlopen(NALSCOPE_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL)
                                   : nullptr;
        void* h_avformat =
            h_avcodec ? dlopen(NALSCOPE_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (h_avformat == nullptr) failure = dlerror();
#define NALSCOPE_LIBAV_RESOLVE(lib, name)                                   \
    if (failure.empty()) {                                                  \
        void* sym = dlsym(h_##lib, #name);                                  \
        if (sym == nullptr) failure = dlerror();                            \
        memcpy(&lav.name, &sym, sizeof sym);                                \
    }
        NALSCOPE_LIBAV_FUNCTIONS(NALSCOPE_LIBAV_RESOLVE)
#undef NALSCOPE_LIBAV_RESOLVE
        // The libraries stay loaded until the program ends.
        state = failure.empty() ? 1 : -1;
    }
    if (state < 0 && why != nullptr) *why = failure;
    return state > 0;
}

// How far from a packet's file position its data may start and still be
// found: the headers a demuxer passes over between the two (a Matroska
// BlockGroup and Block header, an FLV tag and AVCVIDEOPACKET header) are a
// few tens of bytes.
constexpr long long kPacketSlack = 64;

constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};

// The formats libavformat's probe may choose for an input without one of
// the magic numbers: those that carry H.264 video.  Raw elementary stream
// formats (its "h264" among them) are never taken.
const char* const kProbedContainers[] = {
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "mpegts", "flv", "live_flv", "avi", "asf", "mpeg", "mxf", "nut",
};

bool is_probed_container(const AVInputFormat* fmt)
{
    for (const char* name : kProbedContainers)
        if (strcmp(fmt->name, name) == 0) return true;
    return false;
}

// libavformat's messages: kept, not printed, while the container is opened
// (the last one names the reason a file cannot be read); printed as
// warnings while its packets are read.
struct av_messages {
    bool reading = false;
    long long position = 0;  // the read position for the warnings
    std::string last_error;
};
av_messages g_messages;

void on_av_log(void* avcl, int level, const char* fmt, va_list vl)
{
    if (level > AV_LOG_ERROR) return;
    // What libavcodec's parser says about the H.264 data is the analyzer's
    // to say; only the container's own messages are kept.
    const AVClass* cls = avcl != nullptr ? *static_cast<const AVClass* const*>(avcl) : nullptr;
    if (cls != nullptr) {
        AVClassCategory category = cls->get_category != nullptr ? cls->get_category(avcl) : cls->category;
        if (category == AV_CLASS_CATEGORY_ENCODER || category == AV_CLASS_CATEGORY_DECODER ||
            category == AV_CLASS_CATEGORY_BITSTREAM_FILTER)
            return;
    }
    char line[512];
    int print_prefix = 0;
    lav.av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return;
    if (g_messages.reading)
        fprintf(stderr, "WARNING: container near offset %lld (0x%04llX): %s\n", g_messages.position,
                g_messages.position, text.c_str());
    else
        g_messages.last_error = text;
}

std::string av_error_text(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    lav.av_strerror(err, buf, sizeof buf);
    return buf;
}

// The input as libavformat reads it: the file from its start, by seeks and
// reads when it is a regular file, else the head again and then the rest.
struct input_io {
    FILE* f;
    const input_head* head;
    long long pos = 0;  // offset in the input of the next byte read
    size_t head_used = 0;
    long long bytes_read = 0;
    bool failed = false;  // a read error, not the end
    int saved_errno = 0;
};

int io_read(void* opaque, uint8_t* buf, int size)
{
    input_io* io = static_cast<input_io*>(opaque);
    size_t got = 0;
    size_t n = static_cast<size_t>(size);
    if (!io->head->seekable() && io->head_used < io->head->bytes.size()) {
        got = io->head->bytes.size() - io->head_used;
        if (got > n) got = n;
        memcpy(buf, io->head->bytes.data() + io->head_used, got);
        io->head_used += got;
    } else {
        got = fread(buf, 1, n, io->f);
        if (got == 0 && ferror(io->f)) {
            io->failed = true;
            io->saved_errno = errno;
            return AVERROR(EIO);
        }
    }
    io->pos += static_cast<long long>(got);
    io->bytes_read += static_cast<long long>(got);
    return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t io_seek(void* opaque, int64_t offset, int whence)
{
    input_io* io = static_cast<input_io*>(opaque);
    int fd = fileno(io->f);
    struct stat st;
    if (fstat(fd, &st) != 0) return AVERROR(errno);
    long long size = static_cast<long long>(st.st_size) - io->head->start;
    if (whence & AVSEEK_SIZE) return size;
    long long target;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = io->pos + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    if (fseeko(io->f, static_cast<off_t>(io->head->start + target), SEEK_SET) != 0) return AVERROR(errno);
    io->pos = target;
    return target;
}

// The nested inputs some formats name (external data references, playlists)
// are never opened: the analyzer reads the one file it was given.
int io_open_refused(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

bool is_h264_video(const AVStream* st)
{
    return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && st->codecpar->codec_id == AV_CODEC_ID_H264 &&
           (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

int first_h264_stream(const AVFormatContext* ctx)
{
    for (unsigned i = 0; i < ctx->nb_streams; i++)
        if (is_h264_video(ctx->streams[i])) return static_cast<int>(i);
    return -1;
}

std::string stream_list(const AVFormatContext* ctx)
{
    if (ctx->nb_streams == 0) return "no streams";
    std::string s = "streams:";
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        const char* type = lav.av_get_media_type_string(par->codec_type);
        s += " #" + std::to_string(i) + " " + (type ? type : "unknown") + " " + lav.avcodec_get_name(par->codec_id);
        if (i + 1 < ctx->nb_streams) s += ',';
    }
    return s;
}

template <class T>
struct av_deleter;
template <>
struct av_deleter<AVPacket> {
    void operator()(AVPacket* p) const { lav.av_packet_free(&p); }
};
template <>
struct av_deleter<AVIOContext> {
    void operator()(AVIOContext* io) const
    {
        lav.av_freep(&io->buffer);
        lav.avio_context_free(&io);
    }
};
template <>
struct av_deleter<AVFormatContext> {
    void operator()(AVFormatContext* c) const { lav.avformat_close_input(&c); }
};
template <class T>
using av_ptr = std::unique_ptr<T, av_deleter<T>>;

// A parameter set as the configuration record gave it, for the in-band sets
// of the same id.
template <class Record, int N>
struct record_table {
    static_assert(std::is_trivially_copyable<Record>::value, "records are compared byte for byte");
    std::unique_ptr<Record> slot[N];
    void keep(int id, const Record& r)
    {
        if (id < 0 || id >= N) return;
        if (!slot[id]) slot[id].reset(new Record);
        memcpy(slot[id].get(), &r, sizeof r);
    }
    // Whether the record gave a set of this id that `r` is not.
    bool differs(int id, const Record& r) const
    {
        return id >= 0 && id < N && slot[id] && memcmp(slot[id].get(), &r, sizeof r) != 0;
    }
};

class container_reader : public unit_check {
public:
    container_reader(FILE* f, const input_head& head, const char* name, h264_stream_t* h, analyzer& a)
        : head_(head), name_(name), h_(h), a_(a)
    {
        io_.f = f;
        io_.head = &head;
    }
    int run(long long* input_size);

    void unit_read(h264_stream_t* h, long long offset, int rc) override;

private:
    bool open();
    bool start_track(int index);
    bool configuration(const uint8_t* data, int size);
    bool read_avcc_dump(const uint8_t* data, int size);
    bool walk_avcc(const uint8_t* data, int size);
    bool packet(const AVPacket* pkt);
    bool length_prefixed(const uint8_t* data, int size, long long base, bool exact);
    bool annexb(const uint8_t* data, int size, long long base, bool exact, const char* kind);
    bool locate(const AVPacket* pkt, long long* data_pos);
    bool feed(long long offset, const uint8_t* unit, int size);
    void read_failed();

    const input_head& head_;
    const char* name_;
    h264_stream_t* h_;
    analyzer& a_;
    input_io io_;
    av_ptr<AVIOContext> avio_;
    av_ptr<AVFormatContext> ctx_;
    int track_ = -1;
    int length_size_ = 0;  // 0: the packets are Annex B
    // The unit being fed: its length field ran past its packet.
    bool cut_ = false;
    long long cut_declared_ = 0;
    long long cut_packet_pos_ = 0;
    int cut_avail_ = 0;
    bool in_configuration_ = false;
    bool framing_checked_ = false;
    record_table<sps_t, H264_MAX_SPS> config_sps_;
    record_table<pps_t, H264_MAX_PPS> config_pps_;
    std::vector<uint8_t> unit_buf_;
    std::vector<uint8_t> window_;
};

bool container_reader::open()
{
    io_.pos = 0;
    if (head_.seekable() && fseeko(io_.f, static_cast<off_t>(head_.start), SEEK_SET) != 0) {
        fprintf(stderr, "!! Error: read failed: %s \n", strerror(errno));
        return false;
    }
    constexpr int kIoBufferSize = 64 * 1024;
    uint8_t* buffer = static_cast<uint8_t*>(lav.av_malloc(kIoBufferSize));
    AVIOContext* avio = buffer ? lav.avio_alloc_context(buffer, kIoBufferSize, 0, &io_, io_read, nullptr,
                                                    head_.seekable() ? io_seek : nullptr)
                               : nullptr;
    AVFormatContext* ctx = lav.avformat_alloc_context();
    if (avio == nullptr || ctx == nullptr) {
        if (avio == nullptr) lav.av_free(buffer);
        avio_.reset(avio);
        lav.avformat_free_context(ctx);
        fprintf(stderr, "!! Error: out of memory \n");
        return false;
    }
    avio_.reset(avio);
    ctx->pb = avio;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = io_open_refused;

    // The format the probe of the head found, so that libavformat reads the
    // input as what it was taken for; its own probe when only the magic
    // numbers said so.
    std::vector<uint8_t> probe(head_.bytes);
    probe.resize(probe.size() + AVPROBE_PADDING_SIZE, 0);
    AVProbeData pd = {"", probe.data(), static_cast<int>(head_.bytes.size()), nullptr};
    int score = 0;
    const AVInputFormat* fmt = lav.av_probe_input_format3(&pd, 1, &score);
    if (fmt != nullptr && (score <= AVPROBE_SCORE_EXTENSION || !is_probed_container(fmt))) fmt = nullptr;

    g_messages.last_error.clear();
    int rc = lav.avformat_open_input(&ctx, nullptr, fmt, nullptr);
    if (rc < 0) {
        // avformat_open_input frees the context on failure.
        if (io_.failed) {
            fprintf(stderr, "!! Error: read failed: %s \n", strerror(io_.saved_errno));
        } else {
            std::string why = av_error_text(rc);
            if (!g_messages.last_error.empty()) why += " (" + g_messages.last_error + ")";
            fprintf(stderr, "!! Error: could not read the %s container: %s \n", name_, why.c_str());
        }
        return false;
    }
    ctx_.reset(ctx);
    return true;
}

// The track chosen: the analyzer told what it reads, the other streams
// discarded, the configuration record read.
bool container_reader::start_track(int index)
{
    track_ = index;
    for (unsigned i = 0; i < ctx_->nb_streams; i++)
        if (static_cast<int>(i) != index) ctx_->streams[i]->discard = AVDISCARD_ALL;
    const AVCodecParameters* par = ctx_->streams[index]->codecpar;
    bool avcc = par->extradata_size >= 7 && par->extradata[0] == 1;
    if (a_.text_dump())
        fprintf(h264_dbgfile, "!! %s container, H.264 video stream #%d \n", name_, index);
    if (a_.json_units()) {
        std::string line;
        json::writer(line).begin_object().str("container", ctx_->iformat->name).num("stream", index).end_object();
        line += '\n';
        a_.put_json_line(line);
    }
    if (!avcc) length_size_ = 0;
    return par->extradata_size > 0 ? configuration(par->extradata, par->extradata_size) : true;
}

// A decoder configuration: the track's extradata, or new extradata that a
// packet carries.  False ends the run.
bool container_reader::configuration(const uint8_t* data, int size)
{
    if (size >= 7 && data[0] == 1) {
        length_size_ = (data[4] & 0x03) + 1;
        // The text dump is the record's own; the other outputs see its
        // parameter sets as units.
        return a_.text_dump() ? read_avcc_dump(data, size) : walk_avcc(data, size);
    }
    int zeros = 0;
    while (zeros < size && data[zeros] == 0) zeros++;
    if (zeros >= 2 && zeros < size && data[zeros] == 1) {
        // Parameter sets in Annex B form, as some muxers store them.
        in_configuration_ = true;
        bool go = annexb(data, size, 0, true, "configuration");
        in_configuration_ = false;
        return go;
    }
    fprintf(stderr, "WARNING: the decoder configuration of stream #%d (%d bytes) is neither an avcC record nor Annex B; ignored\n",
            track_, size);
    return true;
}

bool container_reader::read_avcc_dump(const uint8_t* data, int size)
{
    std::vector<uint8_t> record(data, data + size);
    avcc_t* avcc = avcc_new();
    if (avcc == nullptr) {
        fprintf(stderr, "!! Error: out of memory \n");
        return false;
    }
    bs_t b;
    bs_init(&b, record.data(), record.size());
    int rc = read_avcc(avcc, h_, &b);
    a_.flush();
    fflush(h264_dbgfile);
    debug_avcc(avcc);
    fflush(stdout);
    if (rc < 0)
        fprintf(stderr, "WARNING: the decoder configuration record of stream #%d runs past its %d bytes\n", track_,
                size);
    const sps_t* first_sps = nullptr;
    for (int i = 0; i < avcc->numOfSequenceParameterSets; i++) {
        const sps_t* sps = avcc->sps_table ? avcc->sps_table[i] : nullptr;
        if (sps == nullptr) continue;
        if (first_sps == nullptr) first_sps = sps;
        config_sps_.keep(sps->seq_parameter_set_id, *sps);
    }
    for (int i = 0; i < avcc->numOfPictureParameterSets; i++) {
        const pps_t* pps = avcc->pps_table ? avcc->pps_table[i] : nullptr;
        if (pps != nullptr) config_pps_.keep(pps->pic_parameter_set_id, *pps);
    }
    length_size_ = avcc->lengthSizeMinusOne + 1;
    bool probe_done = false;
    if (a_.options().probe && first_sps != nullptr) {
        print_codec(h264_dbgfile, first_sps);
        probe_done = true;
    }
    avcc_free(avcc);
    return !probe_done && !a_.write_failed();
}

// The record's parameter sets, each to the analyzer as a unit at its offset
// in the record (ISO/IEC 14496-15 5.3.3.1.1): six bytes, the SPS count in
// the low five bits of the sixth, each SPS after its 16-bit length, the
// PPS count in a byte, each PPS likewise.
bool container_reader::walk_avcc(const uint8_t* data, int size)
{
    struct entry {
        int offset;
        int length;
    };
    std::vector<entry> units;
    int counts[2] = {data[5] & 0x1F, 0};
    int pos = 6;
    bool cut = false;
    for (int list = 0; list < 2 && !cut; list++) {
        if (list == 1) {
            if (pos >= size) {
                cut = true;
                break;
            }
            counts[1] = data[pos++];
        }
        for (int i = 0; i < counts[list]; i++) {
            if (size - pos < 2) {
                cut = true;
                break;
            }
            int length = (data[pos] << 8) | data[pos + 1];
            pos += 2;
            if (length > size - pos) {
                cut = true;
                length = size - pos;
            }
            units.push_back({pos, length});
            pos += length;
        }
    }
    if (a_.json_units()) {
        std::string line;
        json::writer w(line);
        w.begin_object().begin_object("configuration");
        const char* names[] = {"configurationVersion", "AVCProfileIndication", "profile_compatibility",
                               "AVCLevelIndication"};
        for (int i = 0; i < 4; i++) w.num(names[i], data[i]);
        w.num("lengthSizeMinusOne", data[4] & 0x03);
        w.num("numOfSequenceParameterSets", counts[0]);
        w.num("numOfPictureParameterSets", counts[1]);
        w.end_object().num("size", size).end_object();
        line += '\n';
        a_.put_json_line(line);
    }
    if (cut)
        fprintf(stderr, "WARNING: the decoder configuration record of stream #%d runs past its %d bytes\n", track_,
                size);
    a_.set_offset_kind("configuration");
    in_configuration_ = true;
    bool go = true;
    for (size_t i = 0; i < units.size() && go; i++)
        if (units[i].length > 0) go = feed(units[i].offset, data + units[i].offset, units[i].length);
    in_configuration_ = false;
    return go;
}

// The offset kind is the caller's; the unit is copied after a start code of
// our own, which the byte preview shows as the Annex B scan shows one.
bool container_reader::feed(long long offset, const uint8_t* unit, int size)
{
    if (unit_buf_.size() < static_cast<size_t>(size) + sizeof kStartCode)
        unit_buf_.resize(static_cast<size_t>(size) + sizeof kStartCode);
    memcpy(unit_buf_.data(), kStartCode, sizeof kStartCode);
    memcpy(unit_buf_.data() + sizeof kStartCode, unit, static_cast<size_t>(size));
    return a_.unit(offset, unit_buf_.data() + sizeof kStartCode, size, unit_buf_.data(), -1);
}

void container_reader::unit_read(h264_stream_t* h, long long offset, int rc)
{
    if (cut_) {
        cut_ = false;
        char text[320];
        snprintf(text, sizeof text,
                 "WARNING: NAL unit at offset %lld (0x%04llX) cut by its packet: its length field gives %lld bytes, "
                 "the packet at offset %lld holds %d of them\n",
                 offset, offset, cut_declared_, cut_packet_pos_, cut_avail_);
        h264_diagnostic_t d{};
        d.kind = NALSCOPE_DIAG_CUT_UNIT;
        d.element = "NALUnitLength";
        d.has_value = 1;
        d.value = cut_declared_;
        d.bit_position = -1;
        d.text = text;
        a_.diagnostic(&d);
    }
    if (rc <= 0 || h->nal->parsed == nullptr) return;
    int type = h->nal->nal_unit_type;
    if (type != NAL_UNIT_TYPE_SPS && type != NAL_UNIT_TYPE_PPS) return;
    const char* what = type == NAL_UNIT_TYPE_SPS ? "SPS" : "PPS";
    const char* element = type == NAL_UNIT_TYPE_SPS ? "seq_parameter_set_id" : "pic_parameter_set_id";
    int id;
    bool differs;
    if (type == NAL_UNIT_TYPE_SPS) {
        const sps_t* sps = static_cast<const sps_t*>(h->nal->parsed);
        id = sps->seq_parameter_set_id;
        if (in_configuration_) config_sps_.keep(id, *sps);
        differs = !in_configuration_ && config_sps_.differs(id, *sps);
    } else {
        const pps_t* pps = static_cast<const pps_t*>(h->nal->parsed);
        id = pps->pic_parameter_set_id;
        if (in_configuration_) config_pps_.keep(id, *pps);
        differs = !in_configuration_ && config_pps_.differs(id, *pps);
    }
    if (!differs) return;
    char text[256];
    snprintf(text, sizeof text,
             "WARNING: %s %d at offset %lld (0x%04llX) differs from the decoder configuration record's %s %d\n", what,
             id, offset, offset, what, id);
    h264_diagnostic_t d{};
    d.kind = NALSCOPE_DIAG_CONFIG_MISMATCH;
    d.element = element;
    d.has_value = 1;
    d.value = id;
    d.bit_position = -1;
    d.text = text;
    a_.diagnostic(&d);
}

// Whether the packet's bytes are stored as they are in the input, and
// where: the file is read again at the packet's position and the data
// looked for within a few header bytes of it.  Only a regular file can be.
bool container_reader::locate(const AVPacket* pkt, long long* data_pos)
{
    if (!head_.seekable() || pkt->pos < 0 || pkt->size <= 0) return false;
    size_t want = static_cast<size_t>(pkt->size) + static_cast<size_t>(kPacketSlack);
    if (window_.size() < want) window_.resize(want);
    ssize_t got = pread(fileno(io_.f), window_.data(), want, static_cast<off_t>(head_.start + pkt->pos));
    if (got < pkt->size) return false;
    long long last = static_cast<long long>(got) - pkt->size;
    if (last > kPacketSlack) last = kPacketSlack;
    for (long long k = 0; k <= last; k++) {
        if (window_[static_cast<size_t>(k)] == pkt->data[0] &&
            memcmp(window_.data() + k, pkt->data, static_cast<size_t>(pkt->size)) == 0) {
            *data_pos = pkt->pos + k;
            return true;
        }
    }
    return false;
}

bool container_reader::packet(const AVPacket* pkt)
{
    size_t extradata_size = 0;
    const uint8_t* extradata = lav.av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &extradata_size);
    if (extradata != nullptr && extradata_size > 0 && !configuration(extradata, static_cast<int>(extradata_size)))
        return false;
    if (pkt->size <= 0) return true;
    if (length_size_ == 0 && !framing_checked_) {
        // Without a configuration record a track's samples may still be
        // length-prefixed; the first packet tells.
        framing_checked_ = true;
        int zeros = 0;
        while (zeros < pkt->size && pkt->data[zeros] == 0) zeros++;
        if (!(zeros >= 2 && zeros < pkt->size && pkt->data[zeros] == 1)) {
            length_size_ = 4;
            fprintf(stderr,
                    "WARNING: stream #%d has no decoder configuration record and its first packet does not begin "
                    "with a start code: its packets are read as NAL units after 4-byte lengths\n",
                    track_);
        }
    }
    long long data_pos = pkt->pos;
    bool exact = locate(pkt, &data_pos);
    if (length_size_ > 0) return length_prefixed(pkt->data, pkt->size, exact ? data_pos : pkt->pos, exact);
    return annexb(pkt->data, pkt->size, exact ? data_pos : pkt->pos, exact, exact ? "file" : "packet");
}

// Units of a sample, each after its length field.  A length past the end of
// the packet gives the bytes that are there as a unit cut by the
// container; bytes too few for a length field, and a length of 0, hold no
// unit.
bool container_reader::length_prefixed(const uint8_t* data, int size, long long base, bool exact)
{
    a_.set_offset_kind(exact ? "file" : "packet");
    auto at = [&](int i) { return exact ? base + i : base; };
    int i = 0;
    while (i < size) {
        if (size - i < length_size_) {
            a_.discarded(at(i), at(i) + (size - i));
            break;
        }
        long long length = 0;
        for (int k = 0; k < length_size_; k++) length = (length << 8) | data[i + k];
        int start = i + length_size_;
        if (length == 0) {
            a_.discarded(at(i), at(i) + length_size_);
            i = start;
            continue;
        }
        int avail = size - start;
        int take = length > avail ? avail : static_cast<int>(length);
        if (length > avail) {
            cut_ = true;
            cut_declared_ = length;
            cut_packet_pos_ = base;
            cut_avail_ = avail;
        }
        bool go = take > 0 ? feed(at(start), data + start, take) : true;
        if (take == 0) {
            // Only the length field is there: no byte of the unit to read.
            cut_ = false;
            fprintf(stderr,
                    "WARNING: NAL unit at offset %lld (0x%04llX) cut by its packet: its length field gives %lld bytes, "
                    "the packet holds none of them\n",
                    at(start), at(start), length);
            a_.discarded(at(i), at(i) + length_size_);
        }
        if (!go) return false;
        i = start + take;
    }
    return true;
}

// Annex B bytes, split as the Annex B scan splits its input: every unit
// between two start codes, the last one ended by a start code of our own,
// each shown with the bytes before it in the packet.  Bytes before the
// first start code are the rest of a unit that the container split across
// packets.
bool container_reader::annexb(const uint8_t* data, int size, long long base, bool exact, const char* kind)
{
    a_.set_offset_kind(kind);
    auto at = [&](long long i) { return exact ? base + i : base; };
    size_t need = static_cast<size_t>(size) + sizeof kStartCode;
    if (unit_buf_.size() < need) unit_buf_.resize(need);
    uint8_t* buf = unit_buf_.data();
    memcpy(buf, data, static_cast<size_t>(size));
    memcpy(buf + size, kStartCode, sizeof kStartCode);

    int lead = 0;
    while (lead + 2 < size && !(buf[lead] == 0 && buf[lead + 1] == 0 && buf[lead + 2] == 1)) lead++;
    if (lead + 2 >= size) lead = size;
    int zeros = 0;
    while (zeros < lead && buf[zeros] == 0) zeros++;
    if (zeros < lead) {
        fprintf(stderr,
                "WARNING: %d bytes at offset %lld (0x%04llX) before the first start code of their packet: part of a "
                "NAL unit split by the container\n",
                lead, at(0), at(0));
        a_.discarded(at(0), at(lead));
    }

    int pos = 0;
    for (;;) {
        int nal_start = 0;
        int nal_end = 0;
        int left = size - pos;
        int n = find_nal_unit(buf + pos, left + static_cast<int>(sizeof kStartCode), &nal_start, &nal_end);
        if (nal_start > left) break;  // only our own start code is left
        if (n == 0 && nal_start > 0) {
            pos += nal_start;  // an empty unit
            continue;
        }
        if (n <= 0) break;
        int unit = pos + nal_start;
        const uint8_t* from = unit >= 4 ? buf + unit - 4 : buf;
        if (!a_.unit(at(unit), buf + unit, n, from, -1)) return false;
        pos = unit + n;
    }
    return true;
}

void container_reader::read_failed()
{
    fprintf(stderr, "!! Error: read failed: %s \n", strerror(io_.saved_errno));
}

int container_reader::run(long long* input_size)
{
    lav.av_log_set_callback(on_av_log);
    g_messages.reading = false;
    int status = 0;
    if (!open()) {
        *input_size = io_.bytes_read;
        return 1;
    }
    a_.set_check(this);
    av_ptr<AVPacket> pkt(lav.av_packet_alloc());
    if (!pkt) {
        fprintf(stderr, "!! Error: out of memory \n");
        a_.set_check(nullptr);
        return 1;
    }
    bool go = true;
    // Formats with a header name their streams in it; the others (FLV) as
    // their packets come.
    int index = first_h264_stream(ctx_.get());
    if (index >= 0) go = start_track(index);
    bool streams_later = (ctx_->ctx_flags & AVFMTCTX_NOHEADER) != 0;
    if (index < 0 && !streams_later) go = false;
    g_messages.reading = true;
    long long last_error_pos = -1;
    int retries = 0;
    while (go) {
        g_messages.position = lav.avio_seek(ctx_->pb, 0, SEEK_CUR);
        int rc = lav.av_read_frame(ctx_.get(), pkt.get());
        // A file never makes the demuxer wait for long.
        if (rc == AVERROR(EAGAIN) && ++retries < 1000) continue;
        retries = 0;
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            if (io_.failed) {
                read_failed();
                status = 1;
                break;
            }
            long long pos = lav.avio_seek(ctx_->pb, 0, SEEK_CUR);
            if (lav.avio_feof(ctx_->pb) || pos == last_error_pos) {
                fprintf(stderr, "WARNING: container near offset %lld (0x%04llX): %s; the rest cannot be read\n", pos,
                        pos, av_error_text(rc).c_str());
                break;
            }
            fprintf(stderr, "WARNING: container near offset %lld (0x%04llX): %s\n", pos, pos,
                    av_error_text(rc).c_str());
            last_error_pos = pos;
            continue;
        }
        last_error_pos = -1;
        if (track_ < 0) {
            index = first_h264_stream(ctx_.get());
            if (index >= 0) go = start_track(index);
        }
        if (go && pkt->stream_index == track_) go = packet(pkt.get());
        lav.av_packet_unref(pkt.get());
    }
    g_messages.reading = false;
    if (io_.failed && status == 0) {
        read_failed();
        status = 1;
    }
    if (track_ < 0 && status == 0 && !a_.write_failed()) {
        fprintf(stderr, "!! Error: no H.264 video track in the %s container (%s) \n", name_,
                stream_list(ctx_.get()).c_str());
        status = 1;
    }
    a_.set_check(nullptr);
    a_.set_offset_kind(nullptr);
    *input_size = io_.bytes_read;
    return status;
}

}  // namespace

const char* detect_container(const uint8_t* head, size_t size)
{
    const char* magic = container_magic(head, size);
    if (magic != nullptr) return magic;
    // An input that starts as Annex B is never offered to the probe.
    if (begins_with_start_code(head, size) || !load_libav(nullptr)) return nullptr;
    lav.av_log_set_callback(on_av_log);
    std::vector<uint8_t> probe(head, head + size);
    probe.resize(size + AVPROBE_PADDING_SIZE, 0);
    AVProbeData pd = {"", probe.data(), static_cast<int>(size), nullptr};
    int score = 0;
    const AVInputFormat* fmt = lav.av_probe_input_format3(&pd, 1, &score);
    if (fmt == nullptr || score <= AVPROBE_SCORE_EXTENSION || !is_probed_container(fmt)) return nullptr;
    return fmt->long_name ? fmt->long_name : fmt->name;
}

int analyze_container(FILE* f, const input_head& head, const char* name, h264_stream_t* h, analyzer& a,
                      long long* input_size)
{
    std::string why;
    if (!load_libav(&why)) {
        fprintf(stderr, "!! Error: could not read the %s container: %s \n", name, why.c_str());
        *input_size = 0;
        return 1;
    }
    container_reader reader(f, head, name, h, a);
    return reader.run(input_size);
}
