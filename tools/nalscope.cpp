// nalscope: walks an H.264 Annex B byte stream NAL unit by NAL unit and
// prints every syntax element of each unit.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include <nalscope/h264_stream.h>

namespace {

constexpr size_t BUFSIZE = 32 * 1024 * 1024;
// What the last read is scanned with, as if one more unit followed the input.
constexpr uint8_t final_start_code[4] = {0x00, 0x00, 0x00, 0x01};

const char* options =
    "\t-o output file, defaults to test.264\n"
    "\t-p print information regarding this stream\n"
    "\t-v print more info\n"
    "\t-h print this message and exit\n";

const char* short_options = "o:phv:";

const struct option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"probe", no_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Options with a long form only; the usage text does not list them.
enum { OPT_VERSION = 256 };
const struct option version_option = {"version", no_argument, nullptr, OPT_VERSION};

void usage()
{
    fprintf(stderr, "nalscope, version " NALSCOPE_VERSION "\n");
    fprintf(stderr, "Analyze H.264 bitstreams in Annex B format\n");
    fprintf(stderr, "Usage: \n");
    fprintf(stderr, "nalscope [options] <input bitstream>\noptions:\n%s\n", options);
}

// RFC 6381 codecs parameter: profile, compatibility byte (the constraint
// flags) and level, two hex digits each.
void print_codec(const sps_t* sps)
{
    int constraint_byte = (sps->constraint_set0_flag << 7) | (sps->constraint_set1_flag << 6) |
                          (sps->constraint_set2_flag << 5) | (sps->constraint_set3_flag << 4) |
                          (sps->constraint_set4_flag << 3) | (sps->constraint_set5_flag << 2);
    fprintf(h264_dbgfile, "codec: avc1.%02X%02X%02X\n", sps->profile_idc, constraint_byte, sps->level_idc);
}

struct scanner {
    h264_stream_t* h;
    uint8_t* buf;  // BUFSIZE bytes, and 4 more for final_start_code
    size_t sz = 0;   // valid, unconsumed bytes from p on
    int64_t off = 0; // input offset of buf[0]
    int opt_verbose = 1;
    bool opt_probe = false;

    // One pass over the data in buf.  `extra` bytes after the valid data
    // are scanned but never reported or counted.  Returns true when the run
    // ends here: after the codec line, or when the dump cannot be written.
    bool pass(uint8_t*& p, size_t extra)
    {
        for (;;) {
            int nal_start = 0;
            int nal_end = 0;
            int n = find_nal_unit(p, static_cast<int>(sz + extra), &nal_start, &nal_end);
            if (n == 0 && nal_start > 0) {
                // An empty unit: step over its start code and go on.
                p += nal_start;
                sz -= static_cast<size_t>(nal_start);
                continue;
            }
            if (n <= 0) return false;
            long long unit_size = nal_end - nal_start;
            if (opt_verbose > 0) {
                long long unit_off = off + (p - buf) + nal_start;
                fprintf(h264_dbgfile, "!! Found NAL at offset %lld (0x%04llX), size %lld (0x%04llX) \n", unit_off,
                        unit_off, unit_size, unit_size);
            }
            p += nal_start;
            sz -= static_cast<size_t>(nal_start);
            read_nal_unit(h, p, nal_end - nal_start);
            // A unit refused before it named its record has no SPS of its own.
            if (opt_probe && h->nal->nal_unit_type == NAL_UNIT_TYPE_SPS && h->nal->parsed != nullptr) {
                // The SPS the unit was read as: a unit that failed leaves
                // the current SPS at the last good one.
                print_codec(static_cast<const sps_t*>(h->nal->parsed));
                return true;
            }
            if (opt_verbose > 0) {
                fprintf(h264_dbgfile, "XX ");
                uint8_t* from = (p - buf >= 4) ? p - 4 : buf;
                long long count = unit_size + (p - from);
                debug_bytes(from, count < 16 ? static_cast<int>(count) : 16);
                debug_nal(h, h->nal);
                if (ferror(h264_dbgfile)) return true;
            }
            p += unit_size;
            sz -= static_cast<size_t>(unit_size);
        }
    }

    void discard(uint8_t*& p)
    {
        long long from = off;
        long long to = off + static_cast<long long>(sz);
        fprintf(stderr, "!! Did not find any NALs between offset %lld (0x%04llX), size %lld (0x%04llX), discarding \n",
                from, from, to, to);
        p += sz;
        sz = 0;
    }

    // Returns false on a read error.  Reads only forward, so the input may
    // be a pipe.
    bool run(FILE* infile)
    {
        for (;;) {
            uint8_t* p = buf;
            size_t rsz = fread(buf + sz, 1, BUFSIZE - sz, infile);
            if (rsz == 0) {
                if (ferror(infile)) return false;
                // The held bytes are scanned once more, ended by a start code
                // of our own, so that the last unit of the input is reported.
                if (sz == 0) return true;
                memcpy(buf + sz, final_start_code, sizeof final_start_code);
                if (!pass(p, sizeof final_start_code) && p == buf) discard(p);
                return true;
            }
            sz += rsz;
            if (pass(p, 0)) return true;
            // Nothing consumed: a full buffer holds no whole unit and is
            // dropped; otherwise the data waits for the next read.
            if (p == buf && sz == BUFSIZE) discard(p);
            memmove(buf, p, sz);
            off += p - buf;
        }
    }
};

// Whether --version comes before anything else that ends the run (-h or an
// option that getopt_long refuses).  Parses a copy of argv in silence, with
// the same short options, so that option arguments are passed over as the
// real parse passes over them; the real parse then starts afresh.  Only this
// parse knows "version", so that the abbreviations of long_options keep
// their meaning (--ver for --verbose).
bool wants_version(int argc, char* argv[])
{
    std::vector<char*> args(argv, argv + argc + 1);
    std::vector<struct option> table(std::begin(long_options), std::end(long_options) - 1);
    table.push_back(version_option);
    table.push_back({nullptr, 0, nullptr, 0});
    bool found = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, args.data(), short_options, table.data(), nullptr)) != -1) {
        if (c == OPT_VERSION) found = true;
        if (c == OPT_VERSION || c == 'h' || c == '?' || c == ':') break;
    }
    opterr = 1;
    optind = 0;
    return found;
}

// -o opens its file without truncating it, because it may name the input.
FILE* open_dump_file(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) close(fd);
    return f;
}

// Once the input is open: a dump file that is the input itself (same device
// and inode) is refused, any other regular file is emptied as "wt" would
// have done.  A terminal, pipe or device is left as it is; being input and
// output at once harms none of them.
bool claim_dump_file(FILE* infile)
{
    int fd = fileno(h264_dbgfile);
    struct stat out;
    struct stat in;
    if (fstat(fd, &out) != 0 || !S_ISREG(out.st_mode)) return true;
    if (fstat(fileno(infile), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        fprintf(stderr, "!! Error: the output file is the input file \n");
        return false;
    }
    if (ftruncate(fd, 0) != 0) {
        fprintf(stderr, "!! Error: write failed: %s \n", strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

// Ends a run before the scan: releases what was allocated.
static int fail(uint8_t* buf, h264_stream_t* h, bool show_usage)
{
    if (show_usage) usage();
    h264_free(h);
    free(buf);
    if (h264_dbgfile != nullptr) fclose(h264_dbgfile);
    return 1;
}

int main(int argc, char* argv[])
{
    uint8_t* buf = static_cast<uint8_t*>(malloc(BUFSIZE + sizeof final_start_code));
    h264_stream_t* h = h264_new();
    if (buf == nullptr || h == nullptr) {
        fprintf(stderr, "!! Error: out of memory \n");
        return fail(buf, h, false);
    }
    if (argc < 2) return fail(buf, h, true);
    if (wants_version(argc, argv)) {
        h264_free(h);
        free(buf);
        if (fputs("nalscope " NALSCOPE_VERSION "\n", stdout) < 0 || fflush(stdout) != 0) {
            fprintf(stderr, "!! Error: write failed: %s \n", strerror(errno));
            return 1;
        }
        return 0;
    }

    scanner s{h, buf};
    int c;
    int long_options_index;
    while ((c = getopt_long(argc, argv, short_options, long_options, &long_options_index)) != -1) {
        switch (c) {
        case 'o':
            if (h264_dbgfile == nullptr) h264_dbgfile = open_dump_file(optarg);
            break;
        case 'p':
            s.opt_probe = true;
            s.opt_verbose = 0;
            break;
        case 'v': s.opt_verbose = atoi(optarg); break;
        case 'h':
        default: return fail(buf, h, true);
        }
    }
    if (optind >= argc) return fail(buf, h, true);
    // "-" is standard input.
    FILE* infile = strcmp(argv[optind], "-") == 0 ? stdin : fopen(argv[optind], "rb");
    if (infile == nullptr) {
        fprintf(stderr, "!! Error: could not open file: %s \n", strerror(errno));
        return fail(buf, h, false);
    }
    if (h264_dbgfile != nullptr && !claim_dump_file(infile)) {
        fclose(infile);
        return fail(buf, h, false);
    }
    if (h264_dbgfile == nullptr) h264_dbgfile = stdout;

    int status = 0;
    if (!s.run(infile)) {
        fprintf(stderr, "!! Error: read failed: %s \n", strerror(errno));
        status = 1;
    }

    h264_free(h);
    free(buf);
    // A dump that could not be written in full is a failed run.
    bool write_failed = ferror(h264_dbgfile) != 0;
    if (fclose(h264_dbgfile) != 0) write_failed = true;
    if (write_failed) {
        fprintf(stderr, "!! Error: write failed: %s \n", strerror(errno));
        status = 1;
    }
    fclose(infile);
    return status;
}
