// The analyzer's own lines as its output formats give them, for the tests
// that run the program: the "Found NAL" and discard lines, the byte
// preview, and the head of a unit's dump.
#ifndef NALSCOPE_TEST_DUMP_TEXT_H
#define NALSCOPE_TEST_DUMP_TEXT_H

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testutil {

inline std::string found_line(long long off, long long size)
{
    char line[160];
    snprintf(line, sizeof line, "!! Found NAL at offset %lld (0x%04llX), size %lld (0x%04llX) \n", off, off, size,
             size);
    return line;
}

// The second pair is where the span ends, though the line calls it a size.
inline std::string discard_line(long long from, long long to)
{
    char line[200];
    snprintf(line, sizeof line,
             "!! Did not find any NALs between offset %lld (0x%04llX), size %lld (0x%04llX), discarding \n", from,
             from, to, to);
    return line;
}

// "XX ", then up to 16 bytes as "%02X " with a line end after the sixteenth
// and one after the last.
inline std::string preview_line(const std::vector<uint8_t>& bytes)
{
    std::string s = "XX ";
    size_t n = std::min<size_t>(bytes.size(), 16);
    char hex[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(hex, sizeof hex, "%02X ", bytes[i]);
        s += hex;
    }
    if (n == 16) s += "\n";
    return s + "\n";
}

inline std::string nal_header_text(int nal_ref_idc, int nal_unit_type, const char* name)
{
    return "==================== NAL ====================\n forbidden_zero_bit : 0 \n nal_ref_idc : " +
           std::to_string(nal_ref_idc) + " \n nal_unit_type : " + std::to_string(nal_unit_type) + " ( " + name +
           " ) \n";
}

}  // namespace testutil

#endif
