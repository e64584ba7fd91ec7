// The analyzer's work on each unit found.
#include "analyzer.h"

#include <stdio.h>

namespace {

// Reads each unit the scan hands over into the caller's stream state, then passes the result to
// the text dump, the JSON lines or the summary. Diagnostics raised during a read come back through
// this callback and are filed under the offset stored just before it. The caller runs finish()
// after the scan, which prints the summary and flushes the buffer.
void on_diagnostic(void* ctx, const h264_diagnostic_t* d) { static_cast<analyzer*>(ctx)->diagnostic(d); }

}  // namespace

void print_codec(FILE* f, const sps_t* sps)
{
    // Flags 0 to 5 fill bits 7 down to 2, and the low two bits stay zero. With profile 66, flags 0
    // and 1 set and level 30, the line reads avc1.42C01E.
    int constraint_byte = (sps->constraint_set0_flag << 7) | (sps->constraint_set1_flag << 6) |
                          (sps->constraint_set2_flag << 5) | (sps->constraint_set3_flag << 4) |
                          (sps->constraint_set4_flag << 3) | (sps->constraint_set5_flag << 2);
    fprintf(f, "codec: avc1.%02X%02X%02X\n", sps->profile_idc, constraint_byte, sps->level_idc);
}

analyzer::analyzer(h264_stream_t* h, const analyzer_options& opt)
    : h_(h),
      opt_(opt),
      text_(opt.verbose > 0 && !opt.summary && !opt.json),
      json_units_(opt.verbose > 0 && !opt.summary && opt.json),
      out_(h264_dbgfile),
      json_(out_)
{
    if (opt.summary) summary_ = std::make_unique<stream_summary>();
    // The text dump keeps the library's own WARNING lines; the other
    // outputs also collect the diagnostics.
    if (json_units_ || summary_) {
        h_->diagnostic = on_diagnostic;
        h_->diagnostic_ctx = this;
    }
}

analyzer::~analyzer()
{
    // The stream belongs to the caller and can outlive this object, so no hook may keep pointing
    // here.
    h_->diagnostic = nullptr;
    h_->diagnostic_ctx = nullptr;
    h_->observer = nullptr;
}

void analyzer::diagnostic(const h264_diagnostic_t* d)
{
    if (d->text != nullptr) fputs(d->text, stderr);
    if (json_units_) json_.diagnostic(d);
    if (summary_) summary_->diagnostic(unit_offset_, d);
}

// Both are checked because the text dump writes to the file directly, while JSON goes through the
// buffer.
bool analyzer::write_failed() const { return out_.failed() || ferror(h264_dbgfile); }

bool analyzer::unit(long long offset, uint8_t* unit, int size, const uint8_t* preview_from, int escapes)
{
    long long unit_size = size;
    if (text_)
        fprintf(h264_dbgfile, "!! Found NAL at offset %lld (0x%04llX), size %lld (0x%04llX) \n", offset, offset,
                unit_size, unit_size);
    // Must be set before the read, since diagnostic() passes it to the summary.
    unit_offset_ = offset;
    h_->observer = json_units_ ? json_.begin_unit() : nullptr;
    int rc = read_nal_unit_framed(h_, unit, size, escapes);
    h_->observer = nullptr;
    // Runs before end_unit() so that what the check reports still lands in this unit's JSON line.
    if (check_ != nullptr) check_->unit_read(h_, offset, rc);
    // A unit refused before it named its record has no SPS of its own; a
    // unit that failed later was read as the SPS its parsed record holds.
    if (opt_.probe && h_->nal->nal_unit_type == NAL_UNIT_TYPE_SPS && h_->nal->parsed != nullptr) {
        // print_codec bypasses the buffer, so earlier buffered output has to go out first to keep
        // its order.
        out_.flush();
        print_codec(h264_dbgfile, static_cast<const sps_t*>(h_->nal->parsed));
        return false;
    }
    if (text_) {
        fprintf(h264_dbgfile, "XX ");
        // Counts from preview_from to the unit's end: 4 bytes ahead of a 10-byte unit gives 14,
        // and the dump stops at 16.
        long long count = unit_size + (unit - preview_from);
        debug_bytes(const_cast<uint8_t*>(preview_from), count < 16 ? static_cast<int>(count) : 16);
        debug_nal(h_, h_->nal);
    } else if (json_units_) {
        json_.end_unit(offset, unit_size, h_->nal, rc, h_->_unit_refused != 0);
    }
    if (summary_) summary_->unit(offset, unit_size, h_, rc);
    // Only the dumps write as they go.
    return !(text_ || json_units_) || !write_failed();
}

void analyzer::discarded(long long from, long long to)
{
    fprintf(stderr, "!! Did not find any NALs between offset %lld (0x%04llX), size %lld (0x%04llX), discarding \n",
            from, from, to, to);
    // JSON takes a length, the summary an end offset: 100 to 130 passes 30 here.
    if (json_units_) json_.discarded(from, to - from);
    if (summary_) summary_->discarded(from, to);
}

bool analyzer::finish(long long input_size)
{
    if (summary_) {
        summary_->finish(input_size);
        if (opt_.json)
            summary_->print_json(out_);
        else
            summary_->print_text(out_);
    }
    // Flushed before the check so that a failure in this last write is reported too.
    out_.flush();
    return !write_failed();
}
