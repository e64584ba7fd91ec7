// What the analyzer does with each unit the scan finds: read it into the
// stream state and print it (the text dump, the codec line of probe mode,
// or JSON Lines), or feed the stream summary.
#ifndef NALSCOPE_TOOLS_ANALYZER_H
#define NALSCOPE_TOOLS_ANALYZER_H

#include <stdio.h>

#include <memory>
#include <string>

#include <nalscope/h264_stream.h>

#include "json_lines.h"
#include "out_buffer.h"
#include "scan.h"
#include "summary.h"

// A check of each unit after it is read and before it is printed, by a
// reader that knows more about the unit than its bytes do (the container
// path: a unit cut by its packet, a parameter set that differs from the
// decoder configuration record's).  What it reports through
// analyzer::diagnostic() lands with the unit.
class unit_check {
public:
    virtual ~unit_check() = default;
    // `rc` is read_nal_unit's result; h->nal holds what the unit was read as.
    virtual void unit_read(h264_stream_t* h, long long offset, int rc) = 0;
};

struct analyzer_options {
    int verbose = 1;       // per-unit output when above 0
    bool probe = false;    // the codec line of the first SPS, then the end
    bool json = false;     // per-unit output, and the summary, as JSON
    bool summary = false;  // the summary after the scan, and no per-unit output
};

class analyzer : public scan_sink {
public:
    // Prints to h264_dbgfile, which must be set; `h` is the caller's.
    analyzer(h264_stream_t* h, const analyzer_options& opt);
    ~analyzer() override;

    bool unit(long long offset, uint8_t* unit, int size, const uint8_t* preview_from, int escapes) override;
    void discarded(long long from, long long to) override;
    // After the scan: the summary, and the output flushed.  False when
    // output could not be written.
    bool finish(long long input_size);
    // Whether output could not be written; the scan stops at once then.
    bool write_failed() const;

    // A diagnostic of the unit being read: its text to standard error, the
    // diagnostic to the unit's JSON line and to the summary.  Public for
    // the container path's own checks of its units.
    void diagnostic(const h264_diagnostic_t* d);

    // For the container path.  Which output is on: the text dump, or the
    // units' JSON lines.
    bool text_dump() const { return text_; }
    bool json_units() const { return json_units_; }
    const analyzer_options& options() const { return opt_; }
    // A line of the JSON output of the container path's own.
    void put_json_line(const std::string& line) { out_.put(line); }
    // What the offsets of the units that follow are (JSON "offset_kind"),
    // null for none.
    void set_offset_kind(const char* kind) { json_.set_offset_kind(kind); }
    void set_check(unit_check* check) { check_ = check; }
    // The buffered output written out, before a dump that prints itself.
    void flush() { out_.flush(); }

private:
    h264_stream_t* h_;
    analyzer_options opt_;
    bool text_;      // the specified text dump, per unit
    bool json_units_;
    out_buffer out_;
    json_lines json_;
    std::unique_ptr<stream_summary> summary_;
    long long unit_offset_ = -1;
    unit_check* check_ = nullptr;
};

// RFC 6381 codecs parameter of an SPS: "avc1." and profile, compatibility
// byte (the constraint flags) and level, two hex digits each.
void print_codec(FILE* f, const sps_t* sps);

#endif
