// The choice between the Annex B scan and a container, from the input's
// first bytes; built with and without libavformat.
#include "container.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace {

uint32_t be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr size_t kTsPacketSize = 188;
// Sync bytes that make an MPEG-TS: four packets' worth, or every packet of
// a shorter input, but at least two.
constexpr size_t kTsSyncs = 4;

bool is_ts(const uint8_t* head, size_t size)
{
    size_t packets = size == 0 ? 0 : (size - 1) / kTsPacketSize + 1;
    size_t need = packets < kTsSyncs ? packets : kTsSyncs;
    if (need < 2) return false;
    for (size_t i = 0; i < need; i++)
        if (head[i * kTsPacketSize] != 0x47) return false;
    return true;
}

}  // namespace

const char* container_magic(const uint8_t* head, size_t size)
{
    // A box starts with its size, which counts its own 8 header bytes; 0
    // (to the end of the file) and 1 (a 64-bit size follows) are not those
    // of a FileTypeBox, and 00 00 00 01 is a start code.
    if (size >= 8 && memcmp(head + 4, "ftyp", 4) == 0 && be32(head) >= 8) return "MP4/MOV (ISO BMFF)";
    if (size >= 4 && head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3)
        return "Matroska/WebM";
    if (size >= 3 && memcmp(head, "FLV", 3) == 0) return "FLV";
    if (is_ts(head, size)) return "MPEG-TS";
    return nullptr;
}

bool begins_with_start_code(const uint8_t* head, size_t size)
{
    size_t zeros = 0;
    while (zeros < size && head[zeros] == 0) zeros++;
    return zeros >= 2 && zeros + 1 < size && head[zeros] == 1 && (head[zeros + 1] & 0x80) == 0;
}

input_head read_input_head(FILE* f)
{
    input_head head;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) head.start = ftello(f);
    head.bytes.resize(kContainerHeadSize);
    errno = 0;
    head.bytes.resize(fread(head.bytes.data(), 1, head.bytes.size(), f));
    if (ferror(f)) head.read_errno = errno;
    return head;
}

size_t head_source::read(uint8_t* dst, size_t n)
{
    size_t from_head = 0;
    if (used_ < head_.bytes.size()) {
        from_head = head_.bytes.size() - used_;
        if (from_head > n) from_head = n;
        memcpy(dst, head_.bytes.data() + used_, from_head);
        used_ += from_head;
    }
    // A short head is the end of the input or an error: the file says
    // which, as it would have to the reads of the scan, and errno is the
    // failed read's again.
    if (from_head == n || feof(f_)) return from_head;
    if (ferror(f_)) {
        errno = head_.read_errno;
        return from_head;
    }
    return from_head + fread(dst + from_head, 1, n - from_head, f_);
}
