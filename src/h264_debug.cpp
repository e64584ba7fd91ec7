// Text dumps of the parsed records, one syntax element per line.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <string>

#include "h264_syntax.h"

FILE* h264_dbgfile = nullptr;

// Formats the conversions the dumps use (%d and %s) into `line`; false for
// anything else or a line that does not fit.
static bool format_line(char* line, size_t cap, size_t* len, const char* fmt, va_list ap)
{
    size_t n = 0;
    for (const char* f = fmt; *f != '\0'; f++) {
        if (n + 16 > cap) return false;  // room for one more conversion
        if (*f != '%') {
            line[n++] = *f;
        } else if (f[1] == 'd') {
            n = static_cast<size_t>(std::to_chars(line + n, line + cap, va_arg(ap, int)).ptr - line);
            f += 1;
        } else if (f[1] == 's') {
            const char* str = va_arg(ap, const char*);
            size_t str_len = strlen(str);
            if (n + str_len + 16 > cap) return false;
            memcpy(line + n, str, str_len);
            n += str_len;
            f += 1;
        } else {
            return false;
        }
    }
    *len = n;
    return true;
}

// The lines of a dump are gathered and written to the sink when the
// outermost dump call returns, or when they fill a block: a large capture
// makes millions of short lines.  There is one thread and the sink changes
// only between calls, so every line still goes to the sink as it is when
// the line is written.
namespace {

struct dump_text {
    std::string buf;
    int depth = 0;
};
thread_local dump_text g_dump;

constexpr size_t kDumpBlock = 1 << 16;

FILE* dump_sink() { return h264_dbgfile ? h264_dbgfile : stdout; }

void dump_flush()
{
    if (!g_dump.buf.empty()) {
        fwrite(g_dump.buf.data(), 1, g_dump.buf.size(), dump_sink());
        g_dump.buf.clear();
    }
}

struct dump_scope {
    dump_scope() { g_dump.depth++; }
    ~dump_scope()
    {
        if (--g_dump.depth == 0 || g_dump.buf.size() >= kDumpBlock) dump_flush();
    }
    dump_scope(const dump_scope&) = delete;
    dump_scope& operator=(const dump_scope&) = delete;
};

}  // namespace

// The dumps' two conversions are formatted here; anything else goes to
// vfprintf, after the lines gathered so far.
static void dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void dbg(const char* fmt, ...)
{
    char line[512];
    size_t len = 0;
    va_list ap;
    va_list ap_again;
    va_start(ap, fmt);
    va_copy(ap_again, ap);
    if (format_line(line, sizeof line, &len, fmt, ap)) {
        g_dump.buf.append(line, len);
        if (g_dump.depth == 0 || g_dump.buf.size() >= kDumpBlock) dump_flush();
    } else {
        dump_flush();
        vfprintf(dump_sink(), fmt, ap_again);
    }
    va_end(ap_again);
    va_end(ap);
}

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

void debug_nal(h264_stream_t* h, nal_t* nal)
{
    dump_scope scope;
    dbg("==================== NAL ====================\n");
    dbg(" forbidden_zero_bit : %d \n", nal->forbidden_zero_bit);
    dbg(" nal_ref_idc : %d \n", nal->nal_ref_idc);
    dbg(" nal_unit_type : %d ( %s ) \n", nal->nal_unit_type, h264_nal_unit_type_name(nal->nal_unit_type));
    // A unit that was refused before it selected a record of its own, or
    // whose bytes were malformed, has nothing of its own to show: the
    // stream's record would be an earlier unit's.
    if (nal->parsed == nullptr) return;
    _nal_handler_for(nal->nal_unit_type)->dump(h, nal);
}

// Each byte as "%02X ", a line end after every sixteenth and one at the end;
// written a line at a time.
void debug_bytes(uint8_t* buf, int len)
{
    dump_scope scope;
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    char line[16 * 3 + 1];
    for (int i = 0; i < len; i += 16) {
        int count = len - i < 16 ? len - i : 16;
        size_t n = 0;
        for (int k = 0; k < count; k++) {
            line[n++] = hex_digits[buf[i + k] >> 4];
            line[n++] = hex_digits[buf[i + k] & 0x0F];
            line[n++] = ' ';
        }
        if (count == 16) line[n++] = '\n';
        g_dump.buf.append(line, n);
        if (g_dump.buf.size() >= kDumpBlock) dump_flush();
    }
    dbg("\n");
}

void debug_sps(sps_t* sps)
{
    dump_scope scope;
    dbg("======= SPS =======\n");
    dbg(" profile_idc : %d \n", sps->profile_idc);
    dbg(" constraint_set0_flag : %d \n", sps->constraint_set0_flag);
    dbg(" constraint_set1_flag : %d \n", sps->constraint_set1_flag);
    dbg(" constraint_set2_flag : %d \n", sps->constraint_set2_flag);
    dbg(" constraint_set3_flag : %d \n", sps->constraint_set3_flag);
    dbg(" constraint_set4_flag : %d \n", sps->constraint_set4_flag);
    dbg(" constraint_set5_flag : %d \n", sps->constraint_set5_flag);
    dbg(" reserved_zero_2bits : %d \n", sps->reserved_zero_2bits);
    dbg(" level_idc : %d \n", sps->level_idc);
    dbg(" seq_parameter_set_id : %d \n", sps->seq_parameter_set_id);
    dbg(" chroma_format_idc : %d \n", sps->chroma_format_idc);
    dbg(" residual_colour_transform_flag : %d \n", sps->residual_colour_transform_flag);
    dbg(" bit_depth_luma_minus8 : %d \n", sps->bit_depth_luma_minus8);
    dbg(" bit_depth_chroma_minus8 : %d \n", sps->bit_depth_chroma_minus8);
    dbg(" qpprime_y_zero_transform_bypass_flag : %d \n", sps->qpprime_y_zero_transform_bypass_flag);
    dbg(" seq_scaling_matrix_present_flag : %d \n", sps->seq_scaling_matrix_present_flag);
    dbg(" log2_max_frame_num_minus4 : %d \n", sps->log2_max_frame_num_minus4);
    dbg(" pic_order_cnt_type : %d \n", sps->pic_order_cnt_type);
    dbg("   log2_max_pic_order_cnt_lsb_minus4 : %d \n", sps->log2_max_pic_order_cnt_lsb_minus4);
    dbg("   delta_pic_order_always_zero_flag : %d \n", sps->delta_pic_order_always_zero_flag);
    dbg("   offset_for_non_ref_pic : %d \n", sps->offset_for_non_ref_pic);
    dbg("   offset_for_top_to_bottom_field : %d \n", sps->offset_for_top_to_bottom_field);
    dbg("   num_ref_frames_in_pic_order_cnt_cycle : %d \n", sps->num_ref_frames_in_pic_order_cnt_cycle);
    dbg(" num_ref_frames : %d \n", sps->num_ref_frames);
    dbg(" gaps_in_frame_num_value_allowed_flag : %d \n", sps->gaps_in_frame_num_value_allowed_flag);
    dbg(" pic_width_in_mbs_minus1 : %d \n", sps->pic_width_in_mbs_minus1);
    dbg(" pic_height_in_map_units_minus1 : %d \n", sps->pic_height_in_map_units_minus1);
    dbg(" frame_mbs_only_flag : %d \n", sps->frame_mbs_only_flag);
    dbg(" mb_adaptive_frame_field_flag : %d \n", sps->mb_adaptive_frame_field_flag);
    dbg(" direct_8x8_inference_flag : %d \n", sps->direct_8x8_inference_flag);
    dbg(" frame_cropping_flag : %d \n", sps->frame_cropping_flag);
    dbg("   frame_crop_left_offset : %d \n", sps->frame_crop_left_offset);
    dbg("   frame_crop_right_offset : %d \n", sps->frame_crop_right_offset);
    dbg("   frame_crop_top_offset : %d \n", sps->frame_crop_top_offset);
    dbg("   frame_crop_bottom_offset : %d \n", sps->frame_crop_bottom_offset);
    dbg(" vui_parameters_present_flag : %d \n", sps->vui_parameters_present_flag);

    const vui_t& vui = sps->vui;
    dbg("=== VUI ===\n");
    dbg(" aspect_ratio_info_present_flag : %d \n", vui.aspect_ratio_info_present_flag);
    dbg("   aspect_ratio_idc : %d \n", vui.aspect_ratio_idc);
    dbg("     sar_width : %d \n", vui.sar_width);
    dbg("     sar_height : %d \n", vui.sar_height);
    dbg(" overscan_info_present_flag : %d \n", vui.overscan_info_present_flag);
    dbg("   overscan_appropriate_flag : %d \n", vui.overscan_appropriate_flag);
    dbg(" video_signal_type_present_flag : %d \n", vui.video_signal_type_present_flag);
    dbg("   video_format : %d \n", vui.video_format);
    dbg("   video_full_range_flag : %d \n", vui.video_full_range_flag);
    dbg("   colour_description_present_flag : %d \n", vui.colour_description_present_flag);
    dbg("     colour_primaries : %d \n", vui.colour_primaries);
    dbg("   transfer_characteristics : %d \n", vui.transfer_characteristics);
    dbg("   matrix_coefficients : %d \n", vui.matrix_coefficients);
    dbg(" chroma_loc_info_present_flag : %d \n", vui.chroma_loc_info_present_flag);
    dbg("   chroma_sample_loc_type_top_field : %d \n", vui.chroma_sample_loc_type_top_field);
    dbg("   chroma_sample_loc_type_bottom_field : %d \n", vui.chroma_sample_loc_type_bottom_field);
    dbg(" timing_info_present_flag : %d \n", vui.timing_info_present_flag);
    dbg("   num_units_in_tick : %d \n", vui.num_units_in_tick);
    dbg("   time_scale : %d \n", vui.time_scale);
    dbg("   fixed_frame_rate_flag : %d \n", vui.fixed_frame_rate_flag);
    dbg(" nal_hrd_parameters_present_flag : %d \n", vui.nal_hrd_parameters_present_flag);
    dbg(" vcl_hrd_parameters_present_flag : %d \n", vui.vcl_hrd_parameters_present_flag);
    dbg("   low_delay_hrd_flag : %d \n", vui.low_delay_hrd_flag);
    dbg(" pic_struct_present_flag : %d \n", vui.pic_struct_present_flag);
    dbg(" bitstream_restriction_flag : %d \n", vui.bitstream_restriction_flag);
    dbg("   motion_vectors_over_pic_boundaries_flag : %d \n", vui.motion_vectors_over_pic_boundaries_flag);
    dbg("   max_bytes_per_pic_denom : %d \n", vui.max_bytes_per_pic_denom);
    dbg("   max_bits_per_mb_denom : %d \n", vui.max_bits_per_mb_denom);
    dbg("   log2_max_mv_length_horizontal : %d \n", vui.log2_max_mv_length_horizontal);
    dbg("   log2_max_mv_length_vertical : %d \n", vui.log2_max_mv_length_vertical);
    dbg("   num_reorder_frames : %d \n", vui.num_reorder_frames);
    dbg("   max_dec_frame_buffering : %d \n", vui.max_dec_frame_buffering);

    const hrd_t& hrd = sps->hrd;
    dbg("=== HRD ===\n");
    dbg(" cpb_cnt_minus1 : %d \n", hrd.cpb_cnt_minus1);
    dbg(" bit_rate_scale : %d \n", hrd.bit_rate_scale);
    dbg(" cpb_size_scale : %d \n", hrd.cpb_size_scale);
    // A corrupt count never indexes past the schedules held.
    int last = hrd.cpb_cnt_minus1 < H264_MAX_CPB ? hrd.cpb_cnt_minus1 : H264_MAX_CPB - 1;
    for (int SchedSelIdx = 0; SchedSelIdx <= last; SchedSelIdx++) {
        dbg("   bit_rate_value_minus1[%d] : %d \n", SchedSelIdx, hrd.bit_rate_value_minus1[SchedSelIdx]);
        dbg("   cpb_size_value_minus1[%d] : %d \n", SchedSelIdx, hrd.cpb_size_value_minus1[SchedSelIdx]);
        dbg("   cbr_flag[%d] : %d \n", SchedSelIdx, hrd.cbr_flag[SchedSelIdx]);
    }
    dbg(" initial_cpb_removal_delay_length_minus1 : %d \n", hrd.initial_cpb_removal_delay_length_minus1);
    dbg(" cpb_removal_delay_length_minus1 : %d \n", hrd.cpb_removal_delay_length_minus1);
    dbg(" dpb_output_delay_length_minus1 : %d \n", hrd.dpb_output_delay_length_minus1);
    dbg(" time_offset_length : %d \n", hrd.time_offset_length);
}

void debug_pps(pps_t* pps)
{
    dump_scope scope;
    dbg("======= PPS =======\n");
    dbg(" pic_parameter_set_id : %d \n", pps->pic_parameter_set_id);
    dbg(" seq_parameter_set_id : %d \n", pps->seq_parameter_set_id);
    dbg(" entropy_coding_mode_flag : %d \n", pps->entropy_coding_mode_flag);
    dbg(" pic_order_present_flag : %d \n", pps->pic_order_present_flag);
    dbg(" num_slice_groups_minus1 : %d \n", pps->num_slice_groups_minus1);
    dbg(" slice_group_map_type : %d \n", pps->slice_group_map_type);
    dbg(" num_ref_idx_l0_active_minus1 : %d \n", pps->num_ref_idx_l0_active_minus1);
    dbg(" num_ref_idx_l1_active_minus1 : %d \n", pps->num_ref_idx_l1_active_minus1);
    dbg(" weighted_pred_flag : %d \n", pps->weighted_pred_flag);
    dbg(" weighted_bipred_idc : %d \n", pps->weighted_bipred_idc);
    dbg(" pic_init_qp_minus26 : %d \n", pps->pic_init_qp_minus26);
    dbg(" pic_init_qs_minus26 : %d \n", pps->pic_init_qs_minus26);
    dbg(" chroma_qp_index_offset : %d \n", pps->chroma_qp_index_offset);
    dbg(" deblocking_filter_control_present_flag : %d \n", pps->deblocking_filter_control_present_flag);
    dbg(" constrained_intra_pred_flag : %d \n", pps->constrained_intra_pred_flag);
    dbg(" redundant_pic_cnt_present_flag : %d \n", pps->redundant_pic_cnt_present_flag);
    dbg(" transform_8x8_mode_flag : %d \n", pps->transform_8x8_mode_flag);
    dbg(" pic_scaling_matrix_present_flag : %d \n", pps->pic_scaling_matrix_present_flag);
    dbg(" second_chroma_qp_index_offset : %d \n", pps->second_chroma_qp_index_offset);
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

void debug_slice_header(slice_header_t* sh)
{
    dump_scope scope;
    dbg("======= Slice Header =======\n");
    dbg(" first_mb_in_slice : %d \n", sh->first_mb_in_slice);
    dbg(" slice_type : %d ( %s ) \n", sh->slice_type, h264_slice_type_name(sh->slice_type));
    dbg(" pic_parameter_set_id : %d \n", sh->pic_parameter_set_id);
    dbg(" frame_num : %d \n", sh->frame_num);
    dbg(" field_pic_flag : %d \n", sh->field_pic_flag);
    dbg(" bottom_field_flag : %d \n", sh->bottom_field_flag);
    dbg(" idr_pic_id : %d \n", sh->idr_pic_id);
    dbg(" pic_order_cnt_lsb : %d \n", sh->pic_order_cnt_lsb);
    dbg(" delta_pic_order_cnt_bottom : %d \n", sh->delta_pic_order_cnt_bottom);
    dbg(" redundant_pic_cnt : %d \n", sh->redundant_pic_cnt);
    dbg(" direct_spatial_mv_pred_flag : %d \n", sh->direct_spatial_mv_pred_flag);
    dbg(" num_ref_idx_active_override_flag : %d \n", sh->num_ref_idx_active_override_flag);
    dbg(" num_ref_idx_l0_active_minus1 : %d \n", sh->num_ref_idx_l0_active_minus1);
    dbg(" num_ref_idx_l1_active_minus1 : %d \n", sh->num_ref_idx_l1_active_minus1);
    dbg(" cabac_init_idc : %d \n", sh->cabac_init_idc);
    dbg(" slice_qp_delta : %d \n", sh->slice_qp_delta);
    dbg(" sp_for_switch_flag : %d \n", sh->sp_for_switch_flag);
    dbg(" slice_qs_delta : %d \n", sh->slice_qs_delta);
    dbg(" disable_deblocking_filter_idc : %d \n", sh->disable_deblocking_filter_idc);
    dbg(" slice_alpha_c0_offset_div2 : %d \n", sh->slice_alpha_c0_offset_div2);
    dbg(" slice_beta_offset_div2 : %d \n", sh->slice_beta_offset_div2);
    dbg(" slice_group_change_cycle : %d \n", sh->slice_group_change_cycle);
    dbg("=== Prediction Weight Table ===\n");
    dbg(" luma_log2_weight_denom : %d \n", sh->pwt.luma_log2_weight_denom);
    dbg(" chroma_log2_weight_denom : %d \n", sh->pwt.chroma_log2_weight_denom);
    dbg("=== Ref Pic List Reordering ===\n");
    dbg(" ref_pic_list_reordering_flag_l0 : %d \n", sh->rplr.ref_pic_list_reordering_flag_l0);
    dbg(" ref_pic_list_reordering_flag_l1 : %d \n", sh->rplr.ref_pic_list_reordering_flag_l1);
    dbg("=== Decoded Ref Pic Marking ===\n");
    dbg(" no_output_of_prior_pics_flag : %d \n", sh->drpm.no_output_of_prior_pics_flag);
    dbg(" long_term_reference_flag : %d \n", sh->drpm.long_term_reference_flag);
    dbg(" adaptive_ref_pic_marking_mode_flag : %d \n", sh->drpm.adaptive_ref_pic_marking_mode_flag);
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

void debug_aud(aud_t* aud)
{
    dump_scope scope;
    dbg("======= Access Unit Delimiter =======\n");
    dbg(" primary_pic_type : %d ( %s ) \n", aud->primary_pic_type, h264_primary_pic_type_name(aud->primary_pic_type));
}

// Annex D payload types 0 to 21
const char* h264_sei_type_name(int payloadType)
{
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
    if (payloadType < 0 || payloadType >= static_cast<int>(sizeof names / sizeof names[0])) return "Unknown";
    return names[payloadType];
}

void debug_seis(h264_stream_t* h)
{
    dump_scope scope;
    sei_t** seis = h->seis;
    int num_seis = h->num_seis;
    dbg("======= SEI =======\n");
    for (int i = 0; i < num_seis; i++) {
        sei_t* s = seis[i];
        dbg("=== %s ===\n", h264_sei_type_name(s->payloadType));
        dbg(" payloadType : %d \n", s->payloadType);
        dbg(" payloadSize : %d \n", s->payloadSize);
        dbg(" payload : ");
        // The declared size, but only the bytes the unit held.
        debug_bytes(s->payload, s->payload ? s->payloadSize - s->_payload_missing : 0);
    }
}
