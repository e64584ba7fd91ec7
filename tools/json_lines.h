// JSON Lines output: one object per unit found, in input order, with the
// unit's place, header, status, diagnostics and every syntax element read,
// nested as the syntax nests and named as in the current edition of ITU-T
// H.264.  The elements come from the syntax description itself, through
// the stream state's observer, so they are exactly what was read.
#ifndef NALSCOPE_TOOLS_JSON_LINES_H
#define NALSCOPE_TOOLS_JSON_LINES_H

#include <stdint.h>

#include <string>
#include <vector>

#include <nalscope/h264_stream.h>

#include "out_buffer.h"

// The name the current edition gives an element or structure that the
// records name after the 2005 edition; the name itself otherwise.  Some
// names differ by structure (a PPS's reference counts are its defaults).
const char* current_element_name(int nal_unit_type, const char* name);

// Diagnostics of the analyzer's container path, numbered after the
// library's H264_DIAG_* kinds.
enum {
    NALSCOPE_DIAG_CUT_UNIT = 100,         // a unit whose length runs past its packet
    NALSCOPE_DIAG_CONFIG_MISMATCH = 101,  // an SPS or PPS unlike the configuration record's of its id
};

// The name of a diagnostic kind, as JSON output gives it.
const char* diagnostic_kind_name(int kind);

// A diagnostic's description: its text without the "WARNING: " and the
// line end, or one made from its fields.
std::string diagnostic_message(const h264_diagnostic_t* d);

// Writes a diagnostic as a JSON object, an array entry: "offset" first
// when >= 0, `kind` the name of its kind, "limit" after "value" when
// `has_limit`, and `message` last.
void put_diagnostic_json(json::writer& w, long long offset, const char* kind, const h264_diagnostic_t* d,
                         bool has_limit, const std::string& message);

class json_lines {
public:
    explicit json_lines(out_buffer& out);

    // Before reading a unit: the observer to set on the stream state.
    h264_observer_t* begin_unit();
    void diagnostic(const h264_diagnostic_t* d);
    // After reading it: writes its line.  `rc` is read_nal_unit's result,
    // `refused` whether the unit was refused rather than malformed.
    void end_unit(long long offset, long long size, const nal_t* nal, int rc, bool refused);
    // A span of the input that held no unit.
    void discarded(long long offset, long long size);
    // What the offsets of the lines that follow are ("offset_kind"), or
    // null: then the lines say nothing about it.  A static string.
    void set_offset_kind(const char* kind) { offset_kind_ = kind; }

    // What the observer calls.
    void element(const char* name, int i, int j, long long value);
    void bytes(const char* name, const uint8_t* data, int size);
    void begin(const char* name, bool list);
    void begin_item(int index);
    void end();

private:
    struct frame {
        bool list;
        bool first;
        int item;                // the index of an item object, -1 otherwise
        const char* open_array;  // the key of an array of entries being written
    };
    text_buf& begin_line(long long offset, long long size);
    void separate(frame& f);
    void close_array(frame& f);
    bool plain(int i, int j) const;
    // The key of an element or structure: "name": under the current
    // edition's name, rendered once for each name met.  The names are the
    // library's string literals, so their addresses find them; a slot taken
    // by another name is rendered afresh.
    struct key_slot {
        const char* name = nullptr;
        bool pps = false;
        const char* current = nullptr;  // what current_element_name gives
        std::string text;
    };
    // The slot of an element's key, by the address of its name.
    const key_slot& key_of(const char* name)
    {
        bool pps = nal_unit_type_ == NAL_UNIT_TYPE_PPS;
        uintptr_t a = reinterpret_cast<uintptr_t>(name);
        key_slot& k = keys_[((a * 0x9E3779B97F4A7C15ull) >> 54 ^ (pps ? 1 : 0)) & (kKeySlots - 1)];
        if (k.name == name && k.pps == pps) return k;
        return new_key(k, name, pps);
    }
    const key_slot& new_key(key_slot& k, const char* name, bool pps);

    out_buffer& out_;
    h264_observer_t observer_;
    int nal_unit_type_ = 0;
    text_buf elements_;
    std::string diagnostics_;
    int num_diagnostics_ = 0;
    std::vector<frame> stack_;
    bool in_sei_message_ = false;
    const char* offset_kind_ = nullptr;
    // The keys of the elements seen, by the address of their name.
    static constexpr size_t kKeySlots = 1024;
    key_slot keys_[kKeySlots];
    text_buf line_;
    std::string type_status_[32][4];
};

#endif
