// JSON Lines output of the units read.
#include "json_lines.h"

#include <string.h>

namespace {

// A row pairs the name the reader reports, matched by its text, with the name written out. Both
// are string literals, so a pointer taken from a row stays good for the whole run.
struct renamed {
    const char* record;
    const char* current;
};

// The elements and structures whose names changed after the 2005 edition.
constexpr renamed kRenamed[] = {
    {"residual_colour_transform_flag", "separate_colour_plane_flag"},
    {"num_ref_frames", "max_num_ref_frames"},
    {"num_reorder_frames", "max_num_reorder_frames"},
    {"pic_order_present_flag", "bottom_field_pic_order_in_frame_present_flag"},
    {"ref_pic_list_reordering", "ref_pic_list_modification"},
    {"ref_pic_list_reordering_flag_l0", "ref_pic_list_modification_flag_l0"},
    {"ref_pic_list_reordering_flag_l1", "ref_pic_list_modification_flag_l1"},
    {"reordering_of_pic_nums_idc", "modification_of_pic_nums_idc"},
};

// In a PPS, the counts that a slice header may override are defaults.
constexpr renamed kRenamedInPps[] = {
    {"num_ref_idx_l0_active_minus1", "num_ref_idx_l0_default_active_minus1"},
    {"num_ref_idx_l1_active_minus1", "num_ref_idx_l1_default_active_minus1"},
};

// The observer's callbacks are plain functions, so ctx carries the json_lines that the constructor
// put in observer_. The last argument has no place in the output and is dropped.
void h_element(void* ctx, const char* name, int i, int j, long long value, long long)
{
    static_cast<json_lines*>(ctx)->element(name, i, j, value);
}
void h_bytes(void* ctx, const char* name, const uint8_t* data, int size, long long)
{
    static_cast<json_lines*>(ctx)->bytes(name, data, size);
}
void h_begin(void* ctx, const char* name) { static_cast<json_lines*>(ctx)->begin(name, false); }
void h_begin_list(void* ctx, const char* name) { static_cast<json_lines*>(ctx)->begin(name, true); }
void h_begin_item(void* ctx, int index) { static_cast<json_lines*>(ctx)->begin_item(index); }
void h_end(void* ctx) { static_cast<json_lines*>(ctx)->end(); }

}  // namespace

// The PPS table is tried first, and only for a PPS: there num_ref_idx_l0_active_minus1 becomes
// num_ref_idx_l0_default_active_minus1, while in a slice header it passes through. A name in
// neither table comes back as the same pointer, so the result lives as long as the argument.
const char* current_element_name(int nal_unit_type, const char* name)
{
    if (nal_unit_type == NAL_UNIT_TYPE_PPS) {
        for (const renamed& r : kRenamedInPps)
            if (strcmp(r.record, name) == 0) return r.current;
    }
    for (const renamed& r : kRenamed)
        if (strcmp(r.record, name) == 0) return r.current;
    return name;
}

const char* diagnostic_kind_name(int kind)
{
    switch (kind) {
    case H264_DIAG_REFUSED: return "refused";
    case H264_DIAG_MALFORMED: return "malformed";
    case H264_DIAG_TRUNCATED: return "truncated";
    case H264_DIAG_FORBIDDEN_BIT: return "forbidden_zero_bit";
    case H264_DIAG_MISSING_SET: return "missing_parameter_set";
    case H264_DIAG_TRAILING_DATA: return "trailing_data";
    case H264_DIAG_ALIGNMENT: return "alignment";
    case H264_DIAG_NO_MEMORY: return "no_memory";
    case NALSCOPE_DIAG_CUT_UNIT: return "cut_by_container";
    case NALSCOPE_DIAG_CONFIG_MISMATCH: return "configuration_mismatch";
    default: return "unknown";
    }
}

std::string diagnostic_message(const h264_diagnostic_t* d)
{
    if (d->text != nullptr) {
        std::string t = d->text;
        // rfind from position 0 can match only at the very start, so the nine characters are
        // removed as a prefix and never from the middle of the text.
        if (t.rfind("WARNING: ", 0) == 0) t.erase(0, 9);
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
    }
    // A copy with a fallback, since element may be null and the messages below are built by
    // appending to it.
    std::string e = d->element ? d->element : "the unit";
    switch (d->kind) {
    case H264_DIAG_MALFORMED: return "00 00 00, 00 00 01, 00 00 02 or 00 00 03 before a byte above 03 inside the unit";
    case H264_DIAG_TRUNCATED: return d->element ? "the data ends inside " + e : "the syntax runs past the end of the data";
    case H264_DIAG_FORBIDDEN_BIT: return "forbidden_zero_bit is 1";
    case H264_DIAG_MISSING_SET:
        return e + " " + std::to_string(d->value) + " names a parameter set never received";
    case H264_DIAG_TRAILING_DATA: return "data after the rbsp_stop_one_bit, or alignment bits not zero";
    default: return e;
    }
}

void put_diagnostic_json(json::writer& w, long long offset, const char* kind, const h264_diagnostic_t* d,
                         bool has_limit, const std::string& message)
{
    w.begin_object();
    if (offset >= 0) w.num("offset", offset);
    w.str("kind", kind);
    if (d->element) w.str("element", d->element);
    if (d->has_value) {
        w.num("value", d->value);
        // The limit is nested under the value: a diagnostic without a value gets neither, even
        // when has_limit is true.
        if (has_limit) w.num("limit", d->limit);
    }
    if (d->bit_position >= 0) w.num("bit", d->bit_position);
    w.str("message", message.c_str());
    w.end_object();
}

json_lines::json_lines(out_buffer& out) : out_(out)
{
    // The observer holds this object's address, so the json_lines must stay in place while a
    // stream state uses it.
    observer_ = {this, h_element, h_bytes, h_begin, h_begin_list, h_begin_item, h_end};
}

h264_observer_t* json_lines::begin_unit()
{
    elements_.clear();
    diagnostics_.clear();
    num_diagnostics_ = 0;
    stack_.clear();
    // The bottom frame stands for the "elements" object, whose braces end_unit writes. It gives
    // top-level elements a frame to keep their comma and open array in.
    stack_.push_back({false, true, -1, nullptr});
    // -1 means the type is not yet known; element() fills it in when nal_unit_type arrives.
    nal_unit_type_ = -1;
    in_sei_message_ = false;
    return &observer_;
}

void json_lines::diagnostic(const h264_diagnostic_t* d)
{
    // The writer is new for each diagnostic, so the count tells it whether a comma must come
    // first.
    json::writer w(diagnostics_, num_diagnostics_++ == 0);
    // The element under the name the unit's elements give it.
    h264_diagnostic_t named = *d;
    if (named.element) named.element = current_element_name(nal_unit_type_, named.element);
    put_diagnostic_json(w, -1, diagnostic_kind_name(d->kind), &named, d->kind == H264_DIAG_REFUSED,
                        diagnostic_message(&named));
}

void json_lines::separate(frame& f)
{
    if (!f.first) elements_ += ',';
    f.first = false;
}

// An array of indexed elements has no end event of its own. It must be closed before anything else
// is written to the same frame, or the next key would land inside the brackets.
void json_lines::close_array(frame& f)
{
    if (f.open_array) {
        elements_ += ']';
        f.open_array = nullptr;
    }
}

// An element is a plain member of its object when it carries no indices,
// or exactly the indices of the entries it sits in (a weight of reference
// i in entry i); otherwise it is an entry of an array named after it.
bool json_lines::plain(int i, int j) const
{
    int n = (i >= 0) + (j >= 0);
    if (n == 0) return true;
    int idx[2] = {i, j};
    int k = n - 1;
    // Indices are matched from the innermost entry outwards, passing over frames that are not
    // entries. Inside entry 3, an element with i = 3 is plain, but one with i = 3, j = 1 compares
    // 1 with 3 and becomes an array entry. Inside entry 1 of entry 3, that same pair matches.
    for (size_t f = stack_.size(); f-- > 0 && k >= 0;) {
        if (stack_[f].item < 0) continue;
        if (stack_[f].item != idx[k]) return false;
        k--;
    }
    // Indices left over mean fewer enclosing entries than indices, so the element needs an array.
    return k < 0;
}

// A key seen for the first time, or again after another took its slot.
__attribute__((noinline)) const json_lines::key_slot& json_lines::new_key(key_slot& k, const char* name, bool pps)
{
    k.name = name;
    k.pps = pps;
    k.current = current_element_name(nal_unit_type_, name);
    k.text.clear();
    json::put_key(k.text, k.current);
    return k;
}

void json_lines::element(const char* name, int i, int j, long long value)
{
    // This comes before key_of, which picks the key by unit type. Only the first nal_unit_type of
    // a unit counts.
    if (nal_unit_type_ < 0 && strcmp(name, "nal_unit_type") == 0) nal_unit_type_ = static_cast<int>(value);
    frame& f = stack_.back();
    const key_slot& k = key_of(name);
    const char* key = k.current;
    if (f.list) {
        // An element straight in a list: an entry of it.
        separate(f);
        json::put_int(elements_, value);
    } else if (plain(i, j)) {
        close_array(f);
        separate(f);
        elements_ += k.text;
        json::put_int(elements_, value);
        if (in_sei_message_ && strcmp(name, "payloadType") == 0) {
            // The type's name follows as a second member. separate() has already cleared the
            // frame's first flag, so the comma is written directly.
            elements_ += ',';
            json::put_key(elements_, "name");
            json::put_string(elements_, h264_sei_type_name(static_cast<int>(value)));
        }
    } else if (f.open_array == key) {
        elements_ += ',';
        json::put_int(elements_, value);
    } else {
        close_array(f);
        separate(f);
        elements_ += k.text;
        elements_ += '[';
        json::put_int(elements_, value);
        f.open_array = key;
    }
}

void json_lines::bytes(const char* name, const uint8_t* data, int size)
{
    frame& f = stack_.back();
    close_array(f);
    separate(f);
    json::put_key(elements_, name);
    json::put_hex(elements_, data, size);
}

void json_lines::begin(const char* name, bool list)
{
    frame& f = stack_.back();
    close_array(f);
    // The comma and key belong to the parent, so they are written before the push, which may also
    // move the frames and leave f dangling.
    separate(f);
    elements_ += key_of(name).text;
    elements_ += list ? '[' : '{';
    stack_.push_back({list, true, -1, nullptr});
    in_sei_message_ = list && strcmp(name, "sei_message") == 0;
}

void json_lines::begin_item(int index)
{
    frame& f = stack_.back();
    close_array(f);
    separate(f);
    elements_ += '{';
    // The index is kept in the frame so that plain() can recognise elements that repeat it.
    stack_.push_back({false, true, index, nullptr});
}

void json_lines::end()
{
    if (stack_.size() <= 1) return;  // never past the unit's own object
    frame& f = stack_.back();
    close_array(f);
    elements_ += f.list ? ']' : '}';
    stack_.pop_back();
}

// The head of a line, up to its size, in a buffer kept from line to line.
inline text_buf& json_lines::begin_line(long long offset, long long size)
{
    // The buffer is shared by all lines, so a caller must write its line out before the next
    // begin_line.
    text_buf& line = line_;
    line.clear();
    line += "{\"offset\":";
    json::put_int(line, offset);
    line += ',';
    if (offset_kind_ != nullptr) {
        json::put_key(line, "offset_kind");
        json::put_string(line, offset_kind_);
        line += ',';
    }
    line += "\"size\":";
    json::put_int(line, size);
    return line;
}

// A read that stopped partway can leave structures open, so they are closed here first and the
// line stays balanced JSON. Must follow begin_unit, which sets up the bottom frame.
void json_lines::end_unit(long long offset, long long size, const nal_t* nal, int rc, bool refused)
{
    while (stack_.size() > 1) end();
    close_array(stack_.back());
    const char* status = rc > 0 ? "ok" : rc == 0 ? "not parsed" : refused ? "refused" : "malformed";
    text_buf& line = begin_line(offset, size);
    line += ",\"nal_ref_idc\":";
    json::put_int(line, nal->nal_ref_idc);
    line += ",\"nal_unit_type\":";
    json::put_int(line, nal->nal_unit_type);
    // ,"type":…,"status":…: the same few texts on every line, made once.
    int status_index = rc > 0 ? 0 : rc == 0 ? 1 : refused ? 2 : 3;
    // The mask keeps the index within the 32 rows, and status_index follows the same cases as
    // status. An empty string marks a text not made yet.
    std::string& type_status = type_status_[nal->nal_unit_type & 31][status_index];
    if (type_status.empty()) {
        type_status = ",\"type\":";
        json::put_string(type_status, h264_nal_unit_type_name(nal->nal_unit_type & 31));
        type_status += ",\"status\":";
        json::put_string(type_status, status);
    }
    line += type_status;
    line += ",\"diagnostics\":[";
    line += diagnostics_;
    line += "],\"elements\":{";
    // Three puts spare copying the elements into the line buffer. The last closes the elements
    // object, then the line's own.
    out_.put(line.data(), line.size());
    out_.put(elements_.data(), elements_.size());
    out_.put("}}\n", 3);
}

// Leaves the unit state alone, since a discarded span has neither elements nor diagnostics.
void json_lines::discarded(long long offset, long long size)
{
    text_buf& line = begin_line(offset, size);
    line += ",\"discarded\":true}\n";
    out_.put(line.data(), line.size());
}
