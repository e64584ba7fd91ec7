// libFuzzer target for the NAL unit layer: framing, emulation prevention,
// every structure reader and writer reached through read_nal_unit and
// write_nal_unit, and the dumps.
//
// The input is an Annex B byte stream, split into units as the analyzer does
// (the last unit runs to the end of the input, empty units are skipped); an
// input without any start code is one unit.  All units go through one stream
// state, so later units see the parameter sets of earlier ones.
//
// Traps (reported by libFuzzer as crashes) mark broken guarantees only:
// - rbsp_to_nal then nal_to_rbsp must give any payload back exactly;
// - an SPS, PPS, SEI or access unit delimiter read without overrun must be
//   written again, and the written unit must read back successfully.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <nalscope/h264_stream.h>

namespace {

FILE* null_sink()
{
    static FILE* sink = fopen("/dev/null", "w");
    return sink;
}

bool must_round_trip(int nal_unit_type)
{
    switch (nal_unit_type) {
    case NAL_UNIT_TYPE_SPS:
    case NAL_UNIT_TYPE_PPS:
    case NAL_UNIT_TYPE_SEI:
    case NAL_UNIT_TYPE_AUD:
        return true;
    default:
        return false;
    }
}

// The whole input taken as an RBSP: escaping it and removing the escapes
// again gives the same bytes.
void check_escape_round_trip(const uint8_t* data, int size)
{
    // An all-zero payload grows by half (00 00 03 per two zeros), plus the
    // header byte at index 0.
    std::vector<uint8_t> nal(static_cast<size_t>(size) + static_cast<size_t>(size) / 2 + 4, 0);
    nal[0] = 0x06;
    int nal_size = static_cast<int>(nal.size());
    int rbsp_size = size;
    if (rbsp_to_nal(data, &rbsp_size, nal.data(), &nal_size) < 0) __builtin_trap();

    std::vector<uint8_t> back(static_cast<size_t>(size) + 1, 0);
    int back_size = static_cast<int>(back.size());
    int consumed = nal_size;
    int got = nal_to_rbsp(nal.data(), &consumed, back.data(), &back_size);
    if (got != size || back_size != size) __builtin_trap();
    if (size > 0 && memcmp(back.data(), data, static_cast<size_t>(size)) != 0) __builtin_trap();
}

void exercise_unit(h264_stream_t* h, h264_stream_t* h2, uint8_t* unit, int size, std::vector<uint8_t>& out)
{
    peek_nal_unit(h, unit, size);
    int rc = read_nal_unit(h, unit, size);
    int type = h->nal->nal_unit_type;

    debug_bytes(unit, size < 16 ? size : 16);
    debug_nal(h, h->nal);

    // write_nal_unit gives its structure writer three quarters of the
    // capacity; this is ample for anything the reader can have filled.
    out.assign(static_cast<size_t>(size) * 4 + 4096, 0);
    int written = write_nal_unit(h, out.data(), static_cast<int>(out.size()));

    if (rc <= 0) return;
    if (must_round_trip(type) && written <= 0) __builtin_trap();
    if (written <= 0) return;

    // Read back on a state of its own, so that the stream's records stay as
    // the input left them for the units that follow.  Of the earlier records
    // only a PPS reader consults one: the SPS it names, whose
    // chroma_format_idc sets the number of scaling lists (7.3.2.2).
    if (type == NAL_UNIT_TYPE_PPS) {
        int id = h->pps->seq_parameter_set_id;
        *h2->sps_table[id] = *h->sps_table[id];
    }
    int rc2 = read_nal_unit(h2, out.data(), written);
    if (must_round_trip(type) && (rc2 <= 0 || h2->nal->nal_unit_type != type)) __builtin_trap();
    debug_nal(h2, h2->nal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;  // keep sizes far from the int range
    h264_dbgfile = null_sink();
    if (h264_dbgfile == nullptr) return 0;

    const int n = static_cast<int>(size);
    check_escape_round_trip(data, n);

    // The library's readers take non-const buffers.
    std::vector<uint8_t> buf(data, data + size);
    std::vector<uint8_t> out;
    h264_stream_t* h = h264_new();
    h264_stream_t* h2 = h264_new();
    if (h == nullptr || h2 == nullptr) {
        h264_free(h);
        h264_free(h2);
        return 0;
    }

    int pos = 0;
    bool any_start_code = false;
    while (pos < n) {
        int nal_start = 0;
        int nal_end = 0;
        int r = find_nal_unit(buf.data() + pos, n - pos, &nal_start, &nal_end);
        if (r > 0) {
            any_start_code = true;
            exercise_unit(h, h2, buf.data() + pos + nal_start, r, out);
            pos += nal_end;
        } else if (r == 0 && nal_start > 0) {
            // empty unit: skip its start code
            any_start_code = true;
            pos += nal_start;
        } else if (r < 0) {
            // the last unit: up to the end, trailing zero bytes excluded
            any_start_code = true;
            int end = n - pos;
            while (end > nal_start && buf[static_cast<size_t>(pos + end - 1)] == 0) end--;
            if (end > nal_start) exercise_unit(h, h2, buf.data() + pos + nal_start, end - nal_start, out);
            break;
        } else {
            break;  // no further start code
        }
    }
    if (!any_start_code && n > 0) exercise_unit(h, h2, buf.data(), n, out);

    h264_free(h);
    h264_free(h2);
    return 0;
}
