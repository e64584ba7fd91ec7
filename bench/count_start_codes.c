/* The reference point of the analyzer's throughput: the plainest scan of an
 * Annex B file there is.  It reads the file in blocks into a page-aligned
 * buffer and counts the 00 00 01 triples, finding every zero byte with
 * memchr; nothing is parsed.  A four-byte start code 00 00 00 01 holds one
 * such triple, so the count is the number of start codes.
 *
 *   count_start_codes [-b BLOCK_KIB] FILE       prints "start_codes N bytes M"
 *       Reads of 1 MiB by default: the block stays in the caches between
 *       the kernel's copy and the scan, which much larger reads defeat.
 *   count_start_codes -a OFFSET FILE            prints the offset of the first
 *       start code at or after OFFSET that opens an access unit delimiter
 *       (nal_unit_type 9), or the file size when there is none; a cut there
 *       keeps whole access units.  Not part of the timed scan.
 *
 * Built by throughput.sh with cc -O2.  C99 and POSIX. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PAGE 4096

static void die(const char* what, const char* path)
{
    fprintf(stderr, "count_start_codes: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

/* Reads up to n bytes; short only at the end of the file. */
static size_t read_full(int fd, unsigned char* dst, size_t n, const char* path)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, dst + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            die("cannot read", path);
        }
        if (r == 0) break;
        got += (size_t)r;
    }
    return got;
}

int main(int argc, char** argv)
{
    size_t block = (size_t)1 << 20;
    long long aud_from = -1;
    int opt;
    while ((opt = getopt(argc, argv, "a:b:")) != -1) {
        if (opt == 'b') block = (size_t)strtoull(optarg, NULL, 10) << 10;
        else if (opt == 'a') aud_from = strtoll(optarg, NULL, 10);
        else return 2;
    }
    if (optind + 1 != argc || block == 0) {
        fprintf(stderr, "usage: count_start_codes [-b BLOCK_KIB | -a OFFSET] FILE\n");
        return 2;
    }
    const char* path = argv[optind];
    int fd = open(path, O_RDONLY);
    if (fd < 0) die("cannot open", path);

    /* The data of each read lands at buf + PAGE, page-aligned; the last
     * bytes of the block before are copied in front of it, so that a triple
     * across two blocks is seen whole.  The count tests every position but
     * the last two of a block; the cut every position but the last three,
     * and looks one byte back for the 00 of a four-byte start code. */
    const size_t untested = aud_from >= 0 ? 3 : 2;
    const size_t keep = aud_from >= 0 ? 4 : 2;
    void* mem = NULL;
    if (posix_memalign(&mem, PAGE, PAGE + block) != 0) die("no memory for", path);
    unsigned char* buf = mem;
    unsigned char* data = buf + PAGE;
    size_t kept = 0;          /* bytes of the block before, in front of data */
    long long offset = 0;     /* file offset of data[0] */
    unsigned long long count = 0;

    for (;;) {
        size_t n = read_full(fd, data, block, path);
        const unsigned char* first = data - kept;  /* the oldest byte held */
        const unsigned char* p = data - (kept < untested ? kept : untested);
        const unsigned char* end = data + n;
        if (aud_from >= 0) {
            /* The cut point: a plain byte loop, not timed. */
            for (; p + 3 < end; p++) {
                if (p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] & 0x1F) == 9) {
                    const unsigned char* sc = (p > first && p[-1] == 0) ? p - 1 : p;
                    long long at = offset + (sc - data);
                    if (at >= aud_from) {
                        printf("%lld\n", at);
                        return 0;
                    }
                }
            }
        } else {
            const unsigned char* last = end - 2;
            while (p < last && (p = memchr(p, 0, (size_t)(last - p))) != NULL) {
                if (p[1] == 0 && p[2] == 1) count++;
                p++;
            }
        }
        offset += (long long)n;
        if (n < block) break;
        kept = keep;
        memmove(data - kept, end - kept, kept);
    }
    if (aud_from >= 0) {
        printf("%lld\n", offset);
    } else {
        printf("start_codes %llu bytes %lld\n", count, offset);
    }
    free(buf);
    close(fd);
    return 0;
}
