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
#include <memory>
#include <vector>

#include <nalscope/h264_stream.h>

#include "analyzer.h"
#include "container.h"
#include "scan.h"

namespace {

const char* options =
    "\t-o output file, defaults to test.264\n"
    "\t-p print information regarding this stream\n"
    "\t-v print more info\n"
    "\t-h print this message and exit\n";

const char* short_options = "o:phv:";

// Options with a long form only; the usage text does not list them.
enum { OPT_VERSION = 256, OPT_JSON, OPT_SUMMARY };

const struct option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"probe", no_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", required_argument, nullptr, 'v'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"summary", no_argument, nullptr, OPT_SUMMARY},
    {nullptr, 0, nullptr, 0},
};

const struct option version_option = {"version", no_argument, nullptr, OPT_VERSION};

void usage()
{
    fprintf(stderr, "nalscope, version " NALSCOPE_VERSION "\n");
    fprintf(stderr, "Analyze H.264 bitstreams in Annex B format\n");
    fprintf(stderr, "Usage: \n");
    fprintf(stderr, "nalscope [options] <input bitstream>\noptions:\n%s\n", options);
}

// Counts the bytes the scan reads, for the summary.
class counting_source : public byte_source {
public:
    explicit counting_source(byte_source& in) : in_(in) {}
    size_t read(uint8_t* dst, size_t n) override
    {
        size_t got = in_.read(dst, n);
        count += static_cast<long long>(got);
        return got;
    }
    bool error() const override { return in_.error(); }
    long long count = 0;

private:
    byte_source& in_;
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
static int fail(h264_stream_t* h, bool show_usage)
{
    if (show_usage) usage();
    h264_free(h);
    if (h264_dbgfile != nullptr) fclose(h264_dbgfile);
    return 1;
}

int main(int argc, char* argv[])
{
    std::unique_ptr<annexb_scan> scan(new annexb_scan());
    h264_stream_t* h = h264_new();
    if (!scan->ok() || h == nullptr) {
        fprintf(stderr, "!! Error: out of memory \n");
        return fail(h, false);
    }
    if (argc < 2) return fail(h, true);
    if (wants_version(argc, argv)) {
        h264_free(h);
        if (fputs("nalscope " NALSCOPE_VERSION "\n", stdout) < 0 || fflush(stdout) != 0) {
            fprintf(stderr, "!! Error: write failed: %s \n", strerror(errno));
            return 1;
        }
        return 0;
    }

    analyzer_options opt;
    int c;
    int long_options_index;
    while ((c = getopt_long(argc, argv, short_options, long_options, &long_options_index)) != -1) {
        switch (c) {
        case 'o':
            if (h264_dbgfile == nullptr) h264_dbgfile = open_dump_file(optarg);
            break;
        case 'p':
            opt.probe = true;
            opt.verbose = 0;
            break;
        case 'v': opt.verbose = atoi(optarg); break;
        case OPT_JSON: opt.json = true; break;
        case OPT_SUMMARY: opt.summary = true; break;
        case 'h':
        default: return fail(h, true);
        }
    }
    if (optind >= argc) return fail(h, true);
    // "-" is standard input.
    FILE* infile = strcmp(argv[optind], "-") == 0 ? stdin : fopen(argv[optind], "rb");
    if (infile == nullptr) {
        fprintf(stderr, "!! Error: could not open file: %s \n", strerror(errno));
        return fail(h, false);
    }
    if (h264_dbgfile != nullptr && !claim_dump_file(infile)) {
        fclose(infile);
        return fail(h, false);
    }
    if (h264_dbgfile == nullptr) h264_dbgfile = stdout;

    int status = 0;
    bool write_failed;
    // The first bytes choose between the Annex B scan and a container.
    input_head head = read_input_head(infile);
#if NALSCOPE_CONTAINERS
    const char* container = detect_container(head.bytes.data(), head.bytes.size());
    if (container != nullptr) {
        analyzer a(h, opt);
        long long input_size = 0;
        status = analyze_container(infile, head, container, h, a, &input_size);
        write_failed = !a.finish(input_size);
    } else
#else
    // Named after the scan, in a build that cannot read it.
    const char* container = container_magic(head.bytes.data(), head.bytes.size());
#endif
    {
        analyzer a(h, opt);
        head_source file(infile, head);
        counting_source in(file);
        if (!scan->run(in, a)) {
            fprintf(stderr, "!! Error: read failed: %s \n", strerror(errno));
            status = 1;
        }
        write_failed = !a.finish(in.count);
    }

    h264_free(h);
    scan.reset();
    // A dump that could not be written in full is a failed run.
    if (ferror(h264_dbgfile) != 0) write_failed = true;
    if (fclose(h264_dbgfile) != 0) write_failed = true;
    if (write_failed) {
        fprintf(stderr, "!! Error: write failed: %s \n", strerror(errno));
        status = 1;
    }
    fclose(infile);
#if !NALSCOPE_CONTAINERS
    if (container != nullptr)
        fprintf(stderr, "!! This build of nalscope reads Annex B only; the input is a container: %s \n", container);
#endif
    return status;
}
