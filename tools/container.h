// Container input: H.264 where it is usually stored, in MP4 and MOV (ISO
// BMFF), Matroska and WebM, MPEG-TS and FLV files.  The analyzer looks at
// the first bytes of its input before it scans it: an input that is
// recognisably a container is read through FFmpeg's libavformat when the
// program is built with it (NALSCOPE_CONTAINERS), and is named in a hint
// after the Annex B scan when it is not.  Every other input, an Annex B
// stream among them, takes the Annex B scan unchanged.
#ifndef NALSCOPE_TOOLS_CONTAINER_H
#define NALSCOPE_TOOLS_CONTAINER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include <nalscope/h264_stream.h>

#include "scan.h"

class analyzer;

// How many of the input's first bytes decide how it is read.
constexpr size_t kContainerHeadSize = 64 * 1024;

// The container format whose magic numbers an input's first `size` bytes
// begin with, or null: an ISO BMFF file (a FileTypeBox, 'ftyp', as its
// first box, ISO/IEC 14496-12 4.3), Matroska or WebM (the EBML header ID
// 1A 45 DF A3), an MPEG-TS (the sync byte 0x47 at the start of several
// 188-byte packets, ITU-T H.222.0 2.4.3) or FLV (the signature "FLV").
// An Annex B stream begins with zero bytes and a start code, and never
// matches.
const char* container_magic(const uint8_t* head, size_t size);

// Whether the first bytes are those of an Annex B byte stream: zero bytes
// and 00 00 01 (B.2: leading_zero_8bits, zero_byte, start_code_prefix_one_3bytes),
// then a NAL unit header whose forbidden_zero_bit is 0.  The start codes of
// an MPEG program stream's packs and packets (00 00 01 BA and up) are not.
bool begins_with_start_code(const uint8_t* head, size_t size);

// The first bytes of the input, read before the choice is made, and the
// input's place when it is a file that can be read again from there.
struct input_head {
    std::vector<uint8_t> bytes;
    long long start = -1;  // file offset of the first byte; -1 for a pipe or terminal
    int read_errno = 0;    // errno of a read that failed
    bool seekable() const { return start >= 0; }
};
// Reads up to kContainerHeadSize bytes of `f` (fewer at the end of the
// input or on a read error, which `f` keeps).
input_head read_input_head(FILE* f);

// The input for the Annex B scan: the head first, then the rest of the
// file, in reads of the sizes asked for, as if the head had never been
// taken out.
class head_source : public byte_source {
public:
    head_source(FILE* f, const input_head& head) : f_(f), head_(head) {}
    size_t read(uint8_t* dst, size_t n) override;
    bool error() const override { return ferror(f_) != 0; }

private:
    FILE* f_;
    const input_head& head_;
    size_t used_ = 0;
};

#if NALSCOPE_CONTAINERS
// The container the analyzer reads the input as: the format of its magic
// numbers, or one that libavformat's probe of the head names with a high
// score among the formats that carry H.264 video.  Null: the input is
// scanned as Annex B.
const char* detect_container(const uint8_t* head, size_t size);

// Reads the container `f` (whose first bytes are `head`, named `name` by
// detect_container): the first H.264 video track's decoder configuration,
// then every NAL unit of its packets in file order, each through
// `a.unit()`.  Diagnostics go to standard error, an error that ends the run
// as one "!! Error:" line.  Returns the exit status (0, or 1 when the
// container cannot be read at all or reading fails); `*input_size` is the
// number of bytes read.
int analyze_container(FILE* f, const input_head& head, const char* name, h264_stream_t* h, analyzer& a,
                      long long* input_size);
#endif

#endif
