// Text dumps of the parsed records, one syntax element per line.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <string>

#include "h264_syntax.h"

// Prints parsed units, parameter sets, slice headers, delimiters and SEI messages as readable
// text. Each debug_ function here opens a dump_scope and then adds its lines to the shared g_dump
// buffer through dbg_text, dbg_int, dbg or dump_put. Scopes nest, and the text goes to
// h264_dbgfile, or to stdout while that is null, when the outermost scope ends or the block has
// filled. debug_nal prints the header fields, then leaves the rest to the handler chosen by the
// unit's type. The name functions turn codes into fixed strings and touch no shared state.
FILE* h264_dbgfile = nullptr;

// The lines of a dump are gathered and written to the sink when the
// outermost dump call returns, or when they fill a block: a large capture
// makes millions of short lines.  The dumps run on one thread and the sink
// changes only between calls, so every line still goes to the sink as it is
// when the line is written.
namespace {

// The buffer is one block plus one line long, 65536 + 256 = 65792 bytes. The test len + kDumpLine
// > sizeof buf therefore fires only once len has passed 65536, and a line begun at exactly 65536
// still has its full 256 bytes.
constexpr size_t kDumpBlock = 1 << 16;
// Room for one more line of the dumps' own formats (names of at most 64
// characters and two numbers), so that a line is only checked once.
constexpr size_t kDumpLine = 256;

// Invariant: buf[0..len) is text not yet handed to the sink, and it is never null-terminated, so
// it must be written by length. depth counts the open dump_scope objects; at 0 the line helpers
// flush after their own line.
struct dump_text {
    char buf[kDumpBlock + kDumpLine];
    size_t len = 0;
    int depth = 0;
};
// Shared by all the dump functions without a lock, which is what lets a nested dump add its lines
// after those of its caller in the right order.
dump_text g_dump;

// Looked up at each write, so h264_dbgfile may be set or cleared between dumps. The stream is
// borrowed: nothing here opens or closes it.
FILE* dump_sink() { return h264_dbgfile ? h264_dbgfile : stdout; }

// Hands the bytes to stdio without calling fflush, so the stream's own buffering still applies.
// Setting len to 0 is what empties the buffer; without it the same text would go out again at the
// next flush.
void dump_flush()
{
    if (g_dump.len > 0) {
        fwrite(g_dump.buf, 1, g_dump.len, dump_sink());
        g_dump.len = 0;
    }
}

// Adds text of any length, such as a string argument or a line of hex, where the fixed room of one
// line can't be relied on. It does not look at depth, so the caller or its scope has to see to the
// final flush.
void dump_put(const char* s, size_t n)
{
    if (g_dump.len + n > sizeof g_dump.buf) {
        dump_flush();
        // Text larger than the whole buffer could not fit even after the flush, so it goes
        // straight to the sink. The flush above has to come first, or this text would overtake the
        // lines gathered before it.
        if (n > sizeof g_dump.buf) {
            fwrite(s, 1, n, dump_sink());
            return;
        }
    }
    memcpy(g_dump.buf + g_dump.len, s, n);
    g_dump.len += n;
}

// Ties flushing to the lifetime of a local object, so an early return, like the one in debug_nal,
// still delivers its lines. Declare it before the first line of a dump; otherwise that line is
// flushed on its own at depth 0.
struct dump_scope {
    dump_scope() { g_dump.depth++; }
    ~dump_scope()
    {
        // When debug_seis calls debug_bytes, depth goes from 2 back to 1 and the text stays
        // buffered unless it has reached 65536 bytes; the end of debug_seis then takes depth to 0
        // and writes it. This also keeps debug_sps in order with the direct printf lines of
        // debug_avcc when the sink is stdout, because the text is handed over before debug_sps
        // returns.
        if (--g_dump.depth == 0 || g_dump.len >= kDumpBlock) dump_flush();
    }
    // A copy would lower depth in its destructor without having raised it, and the count would no
    // longer match the open scopes.
    dump_scope(const dump_scope&) = delete;
    dump_scope& operator=(const dump_scope&) = delete;
};

// Whether fmt holds only the conversions dbg formats itself (%d, %s), in a
// line short enough for the room kept.
bool plain_format(const char* fmt)
{
    // n counts characters of the format, not of the output. Looking at f[1] stays within the
    // string, since after a final '%' it is the terminator, which is refused like any other
    // conversion. "%%", "%5d" and "%02X" are refused as well and so take the vfprintf route.
    size_t n = 0;
    for (const char* f = fmt; *f; f++, n++) {
        if (*f == '%' && f[1] != 'd' && f[1] != 's') return false;
    }
    return n < kDumpLine / 2;
}

}  // namespace

// The two shapes of almost every dump line: fixed text, and fixed text, a
// number, " " and a line end (" name : %d \n"), with the text's length
// known where it is written.
template <size_t N>
static void dbg_text(const char (&text)[N])
{
    // Room is made before the copy, so the memcpy needs no check of its own. N includes the
    // literal's terminator, which is why N - 1 bytes are copied and counted.
    if (g_dump.len + kDumpLine > sizeof g_dump.buf) dump_flush();
    static_assert(N < kDumpLine / 2, "a dump line fits the room kept");
    memcpy(g_dump.buf + g_dump.len, text, N - 1);
    g_dump.len += N - 1;
    if (g_dump.depth == 0) dump_flush();
}

// Taking the prefix as an array reference gives its length at compile time, so no format string is
// scanned at run time. For " profile_idc : " and 100 it copies 15 characters, adds 3 digits and
// then the space and line end, 20 bytes in all.
template <size_t N>
static void dbg_int(const char (&prefix)[N], int v)
{
    if (g_dump.len + kDumpLine > sizeof g_dump.buf) dump_flush();
    static_assert(N < kDumpLine / 2, "a dump line fits the room kept");
    char* out = g_dump.buf + g_dump.len;
    memcpy(out, prefix, N - 1);
    // The number gets 16 characters of room, and the longest int, -2147483648, needs 11, so
    // to_chars cannot fail here and its result needs no test. It writes no terminator; the
    // returned pointer is where the line end goes.
    out = std::to_chars(out + N - 1, out + N + 15, v).ptr;
    out[0] = ' ';
    out[1] = '\n';
    // len is set only once the whole line is in place, taken from the distance between the end of
    // the line and the start of the buffer.
    g_dump.len = static_cast<size_t>(out + 2 - g_dump.buf);
    if (g_dump.depth == 0) dump_flush();
}

// Every other line: the dumps' two conversions are formatted here, anything
// else goes to vfprintf after the lines gathered so far.
static void dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void dbg(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Decided before any argument is fetched, so vfprintf receives the list from its start. The
    // gathered lines are flushed first because vfprintf writes directly to the sink and would
    // otherwise print ahead of them.
    if (!plain_format(fmt)) {
        dump_flush();
        vfprintf(dump_sink(), fmt, ap);
        va_end(ap);
        return;
    }
    if (g_dump.len + kDumpLine > sizeof g_dump.buf) dump_flush();
    for (const char* f = fmt;;) {
        const char* pct = strchr(f, '%');
        size_t run = pct ? static_cast<size_t>(pct - f) : strlen(f);
        memcpy(g_dump.buf + g_dump.len, f, run);
        g_dump.len += run;
        // With no '%' left, the run just copied was the tail of the format and the line is
        // complete.
        if (!pct) break;
        if (pct[1] == 'd') {
            char* out = g_dump.buf + g_dump.len;
            g_dump.len = static_cast<size_t>(std::to_chars(out, out + 16, va_arg(ap, int)).ptr - g_dump.buf);
        } else {
            // plain_format let only %d and %s through, so anything that is not 'd' must be a
            // string. The argument has to be a non-null, terminated string, since strlen reads it.
            const char* str = va_arg(ap, const char*);
            dump_put(str, strlen(str));
            // A string can use up more than the room reserved at the start, so the room is checked
            // again for the rest of the line. The flush may split a line between two writes, but
            // the bytes stay in order.
            if (g_dump.len + kDumpLine > sizeof g_dump.buf) dump_flush();
        }
        // Skips the '%' and its letter, which is enough because the accepted conversions have no
        // width or flags.
        f = pct + 2;
    }
    va_end(ap);
    if (g_dump.depth == 0) dump_flush();
}

// Returns a string literal for every input, so the result is never null, can go straight to %s and
// must not be freed. Values without a case, such as 14 to 18 or a negative number, give "Unknown".
const char* h264_nal_unit_type_name(int nal_unit_type)
{
    switch (nal_unit_type) {
    case 0: return "Unspecified";
    case 1: return "Coded slice of a non-IDR picture";
    case 2: return "Coded slice data partition A";
    case 3: return "Coded slice data partition B";
    case 4: return "Coded slice data partition C";
    case 5: return "Coded slice of an IDR picture";
    case 6: return "Supplemental enhancement information (SEI)";
    case 7: return "Sequence parameter set";
    case 8: return "Picture parameter set";
    case 9: return "Access unit delimiter";
    case 10: return "End of sequence";
    case 11: return "End of stream";
    case 12: return "Filler data";
    case 13: return "Sequence parameter set extension";
    case 19: return "Coded slice of an auxiliary coded picture without partitioning";
    default: return "Unknown";
    }
}

// The three header fields are printed even for a unit that failed to parse, so a reader of the
// dump still sees which type was refused. nal_unit_type then selects the handler, and must still
// be the type the parsed record belongs to.
void debug_nal(h264_stream_t* h, nal_t* nal)
{
    dump_scope scope;
    dbg_text("==================== NAL ====================\n");
    dbg_int(" forbidden_zero_bit : ", nal->forbidden_zero_bit);
    dbg_int(" nal_ref_idc : ", nal->nal_ref_idc);
    dbg(" nal_unit_type : %d ( %s ) \n", nal->nal_unit_type, h264_nal_unit_type_name(nal->nal_unit_type));
    // A unit that was refused before it selected a record of its own, or
    // whose bytes were malformed, has nothing of its own to show: the
    // stream's record would be an earlier unit's.
    if (nal->parsed == nullptr) return;
    // The handler runs inside this function's scope, so whatever it adds through the dump helpers
    // joins the same buffered text as the header lines.
    _nal_handler_for(nal->nal_unit_type)->dump(h, nal);
}

// Each byte as "%02X ", a line end after every sixteenth and one at the end;
// written a line at a time.
void debug_bytes(uint8_t* buf, int len)
{
    dump_scope scope;
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    // Sixteen bytes at three characters each, plus the line end, make 49. There is no room for a
    // terminator and none is needed, as dump_put takes the length.
    char line[16 * 3 + 1];
    for (int i = 0; i < len; i += 16) {
        int count = len - i < 16 ? len - i : 16;
        size_t n = 0;
        // The high four bits come first, then the low four: 0x4F gives '4', 'F' and a space.
        for (int k = 0; k < count; k++) {
            line[n++] = hex_digits[buf[i + k] >> 4];
            line[n++] = hex_digits[buf[i + k] & 0x0F];
            line[n++] = ' ';
        }
        if (count == 16) line[n++] = '\n';
        dump_put(line, n);
    }
    dbg_text("\n");
}

// Prints fields without testing the flags that govern them, so a value under a flag of 0 is simply
// what the record holds, not something the stream carried. The extra indentation of a name marks
// such dependent fields. The scaling matrix appears only through its presence flag.
void debug_sps(sps_t* sps)
{
    dump_scope scope;
    dbg_text("======= SPS =======\n");
    dbg_int(" profile_idc : ", sps->profile_idc);
    dbg_int(" constraint_set0_flag : ", sps->constraint_set0_flag);
    dbg_int(" constraint_set1_flag : ", sps->constraint_set1_flag);
    dbg_int(" constraint_set2_flag : ", sps->constraint_set2_flag);
    dbg_int(" constraint_set3_flag : ", sps->constraint_set3_flag);
    dbg_int(" constraint_set4_flag : ", sps->constraint_set4_flag);
    dbg_int(" constraint_set5_flag : ", sps->constraint_set5_flag);
    dbg_int(" reserved_zero_2bits : ", sps->reserved_zero_2bits);
    dbg_int(" level_idc : ", sps->level_idc);
    dbg_int(" seq_parameter_set_id : ", sps->seq_parameter_set_id);
    dbg_int(" chroma_format_idc : ", sps->chroma_format_idc);
    dbg_int(" residual_colour_transform_flag : ", sps->residual_colour_transform_flag);
    dbg_int(" bit_depth_luma_minus8 : ", sps->bit_depth_luma_minus8);
    dbg_int(" bit_depth_chroma_minus8 : ", sps->bit_depth_chroma_minus8);
    dbg_int(" qpprime_y_zero_transform_bypass_flag : ", sps->qpprime_y_zero_transform_bypass_flag);
    dbg_int(" seq_scaling_matrix_present_flag : ", sps->seq_scaling_matrix_present_flag);
    dbg_int(" log2_max_frame_num_minus4 : ", sps->log2_max_frame_num_minus4);
    dbg_int(" pic_order_cnt_type : ", sps->pic_order_cnt_type);
    dbg_int("   log2_max_pic_order_cnt_lsb_minus4 : ", sps->log2_max_pic_order_cnt_lsb_minus4);
    dbg_int("   delta_pic_order_always_zero_flag : ", sps->delta_pic_order_always_zero_flag);
    dbg_int("   offset_for_non_ref_pic : ", sps->offset_for_non_ref_pic);
    dbg_int("   offset_for_top_to_bottom_field : ", sps->offset_for_top_to_bottom_field);
    dbg_int("   num_ref_frames_in_pic_order_cnt_cycle : ", sps->num_ref_frames_in_pic_order_cnt_cycle);
    dbg_int(" num_ref_frames : ", sps->num_ref_frames);
    dbg_int(" gaps_in_frame_num_value_allowed_flag : ", sps->gaps_in_frame_num_value_allowed_flag);
    dbg_int(" pic_width_in_mbs_minus1 : ", sps->pic_width_in_mbs_minus1);
    dbg_int(" pic_height_in_map_units_minus1 : ", sps->pic_height_in_map_units_minus1);
    dbg_int(" frame_mbs_only_flag : ", sps->frame_mbs_only_flag);
    dbg_int(" mb_adaptive_frame_field_flag : ", sps->mb_adaptive_frame_field_flag);
    dbg_int(" direct_8x8_inference_flag : ", sps->direct_8x8_inference_flag);
    dbg_int(" frame_cropping_flag : ", sps->frame_cropping_flag);
    dbg_int("   frame_crop_left_offset : ", sps->frame_crop_left_offset);
    dbg_int("   frame_crop_right_offset : ", sps->frame_crop_right_offset);
    dbg_int("   frame_crop_top_offset : ", sps->frame_crop_top_offset);
    dbg_int("   frame_crop_bottom_offset : ", sps->frame_crop_bottom_offset);
    dbg_int(" vui_parameters_present_flag : ", sps->vui_parameters_present_flag);

    // The VUI block is printed even when vui_parameters_present_flag is 0; it is part of the sps
    // record itself, so there is no pointer to test.
    const vui_t& vui = sps->vui;
    dbg_text("=== VUI ===\n");
    dbg_int(" aspect_ratio_info_present_flag : ", vui.aspect_ratio_info_present_flag);
    dbg_int("   aspect_ratio_idc : ", vui.aspect_ratio_idc);
    dbg_int("     sar_width : ", vui.sar_width);
    dbg_int("     sar_height : ", vui.sar_height);
    dbg_int(" overscan_info_present_flag : ", vui.overscan_info_present_flag);
    dbg_int("   overscan_appropriate_flag : ", vui.overscan_appropriate_flag);
    dbg_int(" video_signal_type_present_flag : ", vui.video_signal_type_present_flag);
    dbg_int("   video_format : ", vui.video_format);
    dbg_int("   video_full_range_flag : ", vui.video_full_range_flag);
    dbg_int("   colour_description_present_flag : ", vui.colour_description_present_flag);
    dbg_int("     colour_primaries : ", vui.colour_primaries);
    dbg_int("   transfer_characteristics : ", vui.transfer_characteristics);
    dbg_int("   matrix_coefficients : ", vui.matrix_coefficients);
    dbg_int(" chroma_loc_info_present_flag : ", vui.chroma_loc_info_present_flag);
    dbg_int("   chroma_sample_loc_type_top_field : ", vui.chroma_sample_loc_type_top_field);
    dbg_int("   chroma_sample_loc_type_bottom_field : ", vui.chroma_sample_loc_type_bottom_field);
    dbg_int(" timing_info_present_flag : ", vui.timing_info_present_flag);
    dbg_int("   num_units_in_tick : ", vui.num_units_in_tick);
    dbg_int("   time_scale : ", vui.time_scale);
    dbg_int("   fixed_frame_rate_flag : ", vui.fixed_frame_rate_flag);
    dbg_int(" nal_hrd_parameters_present_flag : ", vui.nal_hrd_parameters_present_flag);
    dbg_int(" vcl_hrd_parameters_present_flag : ", vui.vcl_hrd_parameters_present_flag);
    dbg_int("   low_delay_hrd_flag : ", vui.low_delay_hrd_flag);
    dbg_int(" pic_struct_present_flag : ", vui.pic_struct_present_flag);
    dbg_int(" bitstream_restriction_flag : ", vui.bitstream_restriction_flag);
    dbg_int("   motion_vectors_over_pic_boundaries_flag : ", vui.motion_vectors_over_pic_boundaries_flag);
    dbg_int("   max_bytes_per_pic_denom : ", vui.max_bytes_per_pic_denom);
    dbg_int("   max_bits_per_mb_denom : ", vui.max_bits_per_mb_denom);
    dbg_int("   log2_max_mv_length_horizontal : ", vui.log2_max_mv_length_horizontal);
    dbg_int("   log2_max_mv_length_vertical : ", vui.log2_max_mv_length_vertical);
    dbg_int("   num_reorder_frames : ", vui.num_reorder_frames);
    dbg_int("   max_dec_frame_buffering : ", vui.max_dec_frame_buffering);

    // The record has one hrd, printed once whichever of the nal and vcl presence flags is set.
    const hrd_t& hrd = sps->hrd;
    dbg_text("=== HRD ===\n");
    dbg_int(" cpb_cnt_minus1 : ", hrd.cpb_cnt_minus1);
    dbg_int(" bit_rate_scale : ", hrd.bit_rate_scale);
    dbg_int(" cpb_size_scale : ", hrd.cpb_size_scale);
    // A corrupt count never indexes past the schedules held.
    int last = hrd.cpb_cnt_minus1 < H264_MAX_CPB ? hrd.cpb_cnt_minus1 : H264_MAX_CPB - 1;
    // The bound is inclusive because the count is stored minus one: cpb_cnt_minus1 of 0 prints one
    // schedule, 2 prints indexes 0 to 2, and a negative value prints none. These lines hold two
    // numbers each, so they go through dbg rather than dbg_int.
    for (int SchedSelIdx = 0; SchedSelIdx <= last; SchedSelIdx++) {
        dbg("   bit_rate_value_minus1[%d] : %d \n", SchedSelIdx, hrd.bit_rate_value_minus1[SchedSelIdx]);
        dbg("   cpb_size_value_minus1[%d] : %d \n", SchedSelIdx, hrd.cpb_size_value_minus1[SchedSelIdx]);
        dbg("   cbr_flag[%d] : %d \n", SchedSelIdx, hrd.cbr_flag[SchedSelIdx]);
    }
    dbg_int(" initial_cpb_removal_delay_length_minus1 : ", hrd.initial_cpb_removal_delay_length_minus1);
    dbg_int(" cpb_removal_delay_length_minus1 : ", hrd.cpb_removal_delay_length_minus1);
    dbg_int(" dpb_output_delay_length_minus1 : ", hrd.dpb_output_delay_length_minus1);
    dbg_int(" time_offset_length : ", hrd.time_offset_length);
}

// As in debug_sps, fields are shown whatever their flags say. The slice group layout and the
// scaling matrices are represented only by the map type and the presence flag, so two sets that
// differ in those details can give the same dump.
void debug_pps(pps_t* pps)
{
    dump_scope scope;
    dbg_text("======= PPS =======\n");
    dbg_int(" pic_parameter_set_id : ", pps->pic_parameter_set_id);
    dbg_int(" seq_parameter_set_id : ", pps->seq_parameter_set_id);
    dbg_int(" entropy_coding_mode_flag : ", pps->entropy_coding_mode_flag);
    dbg_int(" pic_order_present_flag : ", pps->pic_order_present_flag);
    dbg_int(" num_slice_groups_minus1 : ", pps->num_slice_groups_minus1);
    dbg_int(" slice_group_map_type : ", pps->slice_group_map_type);
    dbg_int(" num_ref_idx_l0_active_minus1 : ", pps->num_ref_idx_l0_active_minus1);
    dbg_int(" num_ref_idx_l1_active_minus1 : ", pps->num_ref_idx_l1_active_minus1);
    dbg_int(" weighted_pred_flag : ", pps->weighted_pred_flag);
    dbg_int(" weighted_bipred_idc : ", pps->weighted_bipred_idc);
    dbg_int(" pic_init_qp_minus26 : ", pps->pic_init_qp_minus26);
    dbg_int(" pic_init_qs_minus26 : ", pps->pic_init_qs_minus26);
    dbg_int(" chroma_qp_index_offset : ", pps->chroma_qp_index_offset);
    dbg_int(" deblocking_filter_control_present_flag : ", pps->deblocking_filter_control_present_flag);
    dbg_int(" constrained_intra_pred_flag : ", pps->constrained_intra_pred_flag);
    dbg_int(" redundant_pic_cnt_present_flag : ", pps->redundant_pic_cnt_present_flag);
    dbg_int(" transform_8x8_mode_flag : ", pps->transform_8x8_mode_flag);
    dbg_int(" pic_scaling_matrix_present_flag : ", pps->pic_scaling_matrix_present_flag);
    dbg_int(" second_chroma_qp_index_offset : ", pps->second_chroma_qp_index_offset);
}

const char* h264_slice_type_name(int slice_type)
{
    switch (slice_type) {
    case 0: return "P slice";
    case 1: return "B slice";
    case 2: return "I slice";
    case 3: return "SP slice";
    case 4: return "SI slice";
    case 5: return "P slice only";
    case 6: return "B slice only";
    case 7: return "I slice only";
    case 8: return "SP slice only";
    case 9: return "SI slice only";
    default: return "Unknown";
    }
}

// Fields that the slice type or the parameter sets left out of the header are printed too, with
// whatever the record holds. The three nested tables are summarised by their denominators and
// flags; the individual weights, reordering commands and marking operations are not listed.
void debug_slice_header(slice_header_t* sh)
{
    dump_scope scope;
    dbg_text("======= Slice Header =======\n");
    dbg_int(" first_mb_in_slice : ", sh->first_mb_in_slice);
    dbg(" slice_type : %d ( %s ) \n", sh->slice_type, h264_slice_type_name(sh->slice_type));
    dbg_int(" pic_parameter_set_id : ", sh->pic_parameter_set_id);
    dbg_int(" frame_num : ", sh->frame_num);
    dbg_int(" field_pic_flag : ", sh->field_pic_flag);
    dbg_int(" bottom_field_flag : ", sh->bottom_field_flag);
    dbg_int(" idr_pic_id : ", sh->idr_pic_id);
    dbg_int(" pic_order_cnt_lsb : ", sh->pic_order_cnt_lsb);
    dbg_int(" delta_pic_order_cnt_bottom : ", sh->delta_pic_order_cnt_bottom);
    dbg_int(" redundant_pic_cnt : ", sh->redundant_pic_cnt);
    dbg_int(" direct_spatial_mv_pred_flag : ", sh->direct_spatial_mv_pred_flag);
    dbg_int(" num_ref_idx_active_override_flag : ", sh->num_ref_idx_active_override_flag);
    dbg_int(" num_ref_idx_l0_active_minus1 : ", sh->num_ref_idx_l0_active_minus1);
    dbg_int(" num_ref_idx_l1_active_minus1 : ", sh->num_ref_idx_l1_active_minus1);
    dbg_int(" cabac_init_idc : ", sh->cabac_init_idc);
    dbg_int(" slice_qp_delta : ", sh->slice_qp_delta);
    dbg_int(" sp_for_switch_flag : ", sh->sp_for_switch_flag);
    dbg_int(" slice_qs_delta : ", sh->slice_qs_delta);
    dbg_int(" disable_deblocking_filter_idc : ", sh->disable_deblocking_filter_idc);
    dbg_int(" slice_alpha_c0_offset_div2 : ", sh->slice_alpha_c0_offset_div2);
    dbg_int(" slice_beta_offset_div2 : ", sh->slice_beta_offset_div2);
    dbg_int(" slice_group_change_cycle : ", sh->slice_group_change_cycle);
    dbg_text("=== Prediction Weight Table ===\n");
    dbg_int(" luma_log2_weight_denom : ", sh->pwt.luma_log2_weight_denom);
    dbg_int(" chroma_log2_weight_denom : ", sh->pwt.chroma_log2_weight_denom);
    dbg_text("=== Ref Pic List Reordering ===\n");
    dbg_int(" ref_pic_list_reordering_flag_l0 : ", sh->rplr.ref_pic_list_reordering_flag_l0);
    dbg_int(" ref_pic_list_reordering_flag_l1 : ", sh->rplr.ref_pic_list_reordering_flag_l1);
    dbg_text("=== Decoded Ref Pic Marking ===\n");
    dbg_int(" no_output_of_prior_pics_flag : ", sh->drpm.no_output_of_prior_pics_flag);
    dbg_int(" long_term_reference_flag : ", sh->drpm.long_term_reference_flag);
    dbg_int(" adaptive_ref_pic_marking_mode_flag : ", sh->drpm.adaptive_ref_pic_marking_mode_flag);
}

// Table 7-5
const char* h264_primary_pic_type_name(int primary_pic_type)
{
    switch (primary_pic_type) {
    case 0: return "I";
    case 1: return "I, P";
    case 2: return "I, P, B";
    case 3: return "SI";
    case 4: return "SI, SP";
    case 5: return "I, SI";
    case 6: return "I, SI, P, SP";
    case 7: return "I, SI, P, SP, B";
    default: return "Unknown";
    }
}

// Goes through dbg because of the name in brackets; a value outside 0 to 7 is still printed as a
// number, next to "Unknown".
void debug_aud(aud_t* aud)
{
    dump_scope scope;
    dbg_text("======= Access Unit Delimiter =======\n");
    dbg(" primary_pic_type : %d ( %s ) \n", aud->primary_pic_type, h264_primary_pic_type_name(aud->primary_pic_type));
}

// Annex D payload types 0 to 21
const char* h264_sei_type_name(int payloadType)
{
    // The position in the list is the payload type, so the order must not change and a new name
    // can only go at the end. For example, index 5 gives "User data unregistered".
    static constexpr const char* names[] = {
        "Buffering period",
        "Pic timing",
        "Pan scan rect",
        "Filler payload",
        "User data registered ITU-T T35",
        "User data unregistered",
        "Recovery point",
        "Dec ref pic marking repetition",
        "Spare pic",
        "Scene info",
        "Sub seq info",
        "Sub seq layer characteristics",
        "Sub seq characteristics",
        "Full frame freeze",
        "Full frame freeze release",
        "Full frame snapshot",
        "Progressive refinement segment start",
        "Progressive refinement segment end",
        "Motion constrained slice group set",
        "Film grain characteristics",
        "Deblocking filter display preference",
        "Stereo video info",
    };
    // The limit is computed from the array, so it follows when a name is appended. With 22 names,
    // 21 is the last type accepted; the test for negative values keeps the index from falling
    // before the array.
    if (payloadType < 0 || payloadType >= static_cast<int>(sizeof names / sizeof names[0])) return "Unknown";
    return names[payloadType];
}

// Prints the messages in the order they are held in h->seis. Every entry below num_seis must be a
// valid pointer, since only its payload is tested for null.
void debug_seis(h264_stream_t* h)
{
    dump_scope scope;
    sei_t** seis = h->seis;
    int num_seis = h->num_seis;
    dbg_text("======= SEI =======\n");
    for (int i = 0; i < num_seis; i++) {
        sei_t* s = seis[i];
        dbg("=== %s ===\n", h264_sei_type_name(s->payloadType));
        dbg_int(" payloadType : ", s->payloadType);
        dbg_int(" payloadSize : ", s->payloadSize);
        // debug_bytes continues this line, so the first sixteen bytes follow the label. For a
        // declared size of 20 with 5 bytes missing, 15 are shown; a null payload gives a length of
        // 0 and just the line end.
        dbg_text(" payload : ");
        // The declared size, but only the bytes the unit held.
        debug_bytes(s->payload, s->payload ? s->payloadSize - s->_payload_missing : 0);
    }
}
