// Sequence parameter set RBSP (7.3.2.1.1), scaling lists (7.3.2.1.1.1),
// VUI parameters (E.1.1) and HRD parameters (E.1.2).
#include <type_traits>

#include "h264_syntax.h"

// Describes the SPS, its VUI and its HRD sets once each, as templates run with rbsp_reader to fill
// a record or with rbsp_writer to emit it. A whole SPS is read into the stream's scratch record,
// then copied to the table slot of its id and made current. Writing an SPS, and reading or writing
// a VUI or HRD on its own, works on the current h->sps in place, so one must be set first. A
// refused value runs the cursor past its end, and the overrun test after the read then keeps the
// table unchanged. Records are copied whole by assignment, hence the assertion.
static_assert(std::is_trivially_copyable_v<sps_t>, "sps_t is a plain record");

void read_scaling_list(bs_t* b, int* scalingList, int sizeOfScalingList, int* useDefaultScalingMatrixFlag)
{
    // Without a stream there is no observer, and running out of data is not reported here; the
    // cursor still shows it. The -1 stands for "no list index" in the element name.
    rbsp_reader r(nullptr, b);
    scaling_list_syntax(r, -1, scalingList, sizeOfScalingList, useDefaultScalingMatrixFlag);
}

// The flag is a by-value copy whose address is passed on; the writer only reads it. When set,
// nextScale is 0 from the first entry, so a single delta_scale of 0 - 8 = -8 is written and the
// entries are not.
void write_scaling_list(bs_t* b, int* scalingList, int sizeOfScalingList, int useDefaultScalingMatrixFlag)
{
    rbsp_writer w(nullptr, b);
    scaling_list_syntax(w, -1, scalingList, sizeOfScalingList, &useDefaultScalingMatrixFlag);
}

// The count is tested before it bounds the loop over the schedule arrays. On a refusal the rest is
// skipped, but a reader has already stored the refused count in the record.
template <class RW>
static void hrd_parameters_syntax(RW& rw, hrd_t& hrd)
{
    // E.2.2: cpb_cnt_minus1 lies in 0..31, the schedules the record holds.
    if (!rw.ue("cpb_cnt_minus1", hrd.cpb_cnt_minus1, 0, H264_MAX_CPB - 1)) return;
    rw.u("bit_rate_scale", 4, hrd.bit_rate_scale);
    rw.u("cpb_size_scale", 4, hrd.cpb_size_scale);
    rw.begin_list("schedules");
    // The bound is inclusive because the field holds the count less one: 0 gives one schedule, 31
    // gives 32.
    for (int SchedSelIdx = 0; SchedSelIdx <= hrd.cpb_cnt_minus1; SchedSelIdx++) {
        rw.begin_item(SchedSelIdx);
        rw.ue({"bit_rate_value_minus1", SchedSelIdx}, hrd.bit_rate_value_minus1[SchedSelIdx]);
        rw.ue({"cpb_size_value_minus1", SchedSelIdx}, hrd.cpb_size_value_minus1[SchedSelIdx]);
        rw.u1({"cbr_flag", SchedSelIdx}, hrd.cbr_flag[SchedSelIdx]);
        rw.end();
    }
    rw.end();
    rw.u("initial_cpb_removal_delay_length_minus1", 5, hrd.initial_cpb_removal_delay_length_minus1);
    rw.u("cpb_removal_delay_length_minus1", 5, hrd.cpb_removal_delay_length_minus1);
    rw.u("dpb_output_delay_length_minus1", 5, hrd.dpb_output_delay_length_minus1);
    rw.u("time_offset_length", 5, hrd.time_offset_length);
}

// Takes the whole SPS because the HRD sets lie beside the VUI in it, not inside. An element whose
// present flag is clear is not touched on reading: it is zero after a full SPS read, which clears
// the record first, but keeps its earlier value when a VUI is read on its own.
template <class RW>
static void vui_parameters_syntax(RW& rw, sps_t* sps)
{
    vui_t& vui = sps->vui;
    rw.begin("vui");
    rw.u1("aspect_ratio_info_present_flag", vui.aspect_ratio_info_present_flag);
    if (vui.aspect_ratio_info_present_flag) {
        rw.u("aspect_ratio_idc", 8, vui.aspect_ratio_idc);
        if (vui.aspect_ratio_idc == 255) {  // Extended_SAR
            rw.u("sar_width", 16, vui.sar_width);
            rw.u("sar_height", 16, vui.sar_height);
        }
    }
    rw.u1("overscan_info_present_flag", vui.overscan_info_present_flag);
    if (vui.overscan_info_present_flag) rw.u1("overscan_appropriate_flag", vui.overscan_appropriate_flag);
    rw.u1("video_signal_type_present_flag", vui.video_signal_type_present_flag);
    if (vui.video_signal_type_present_flag) {
        rw.u("video_format", 3, vui.video_format);
        rw.u1("video_full_range_flag", vui.video_full_range_flag);
        rw.u1("colour_description_present_flag", vui.colour_description_present_flag);
        if (vui.colour_description_present_flag) {
            rw.u("colour_primaries", 8, vui.colour_primaries);
            rw.u("transfer_characteristics", 8, vui.transfer_characteristics);
            rw.u("matrix_coefficients", 8, vui.matrix_coefficients);
        }
    }
    rw.u1("chroma_loc_info_present_flag", vui.chroma_loc_info_present_flag);
    if (vui.chroma_loc_info_present_flag) {
        rw.ue("chroma_sample_loc_type_top_field", vui.chroma_sample_loc_type_top_field);
        rw.ue("chroma_sample_loc_type_bottom_field", vui.chroma_sample_loc_type_bottom_field);
    }
    rw.u1("timing_info_present_flag", vui.timing_info_present_flag);
    if (vui.timing_info_present_flag) {
        // A full 32-bit value lands in an int, so 2^31 and above shows as negative: 4294967295 is
        // held as -1. The writer casts back to unsigned and emits the same bits, but arithmetic on
        // the field needs that cast too.
        rw.u("num_units_in_tick", 32, vui.num_units_in_tick);
        rw.u("time_scale", 32, vui.time_scale);
        rw.u1("fixed_frame_rate_flag", vui.fixed_frame_rate_flag);
    }
    // One record holds the HRD set, the VCL one read over the NAL one.  The
    // NAL set is also kept on its own when both are present, so that a
    // written SPS carries each set as it was read.  A VUI read on its own
    // over an earlier record drops the NAL set that record kept.
    if constexpr (RW::reading) sps->_nal_hrd_kept = 0;
    rw.u1("nal_hrd_parameters_present_flag", vui.nal_hrd_parameters_present_flag);
    if (vui.nal_hrd_parameters_present_flag) {
        rw.begin("nal_hrd");
        // Reading fills the shared hrd, which stays the NAL set if no VCL set follows. Writing
        // takes the kept copy when there is one, since hrd then holds the VCL set.
        if constexpr (RW::reading)
            hrd_parameters_syntax(rw, sps->hrd);
        else
            hrd_parameters_syntax(rw, sps->_nal_hrd_kept ? sps->_nal_hrd : sps->hrd);
        rw.end();
    }
    rw.u1("vcl_hrd_parameters_present_flag", vui.vcl_hrd_parameters_present_flag);
    if (vui.vcl_hrd_parameters_present_flag) {
        if constexpr (RW::reading) {
            // The copy must be made before the VCL set is parsed into the same hrd. Parsing
            // overwrites only the schedules the VCL set has: after a NAL set of two and a VCL set
            // of one, entry 1 in hrd is still the NAL one, so cpb_cnt_minus1 must bound every use.
            if (vui.nal_hrd_parameters_present_flag) {
                sps->_nal_hrd = sps->hrd;
                sps->_nal_hrd_kept = 1;
            }
        }
        rw.begin("vcl_hrd");
        hrd_parameters_syntax(rw, sps->hrd);
        rw.end();
    }
    // One flag serves both sets, and it is in the stream only when at least one of them is.
    if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag)
        rw.u1("low_delay_hrd_flag", vui.low_delay_hrd_flag);
    rw.u1("pic_struct_present_flag", vui.pic_struct_present_flag);
    rw.u1("bitstream_restriction_flag", vui.bitstream_restriction_flag);
    if (vui.bitstream_restriction_flag) {
        rw.u1("motion_vectors_over_pic_boundaries_flag", vui.motion_vectors_over_pic_boundaries_flag);
        rw.ue("max_bytes_per_pic_denom", vui.max_bytes_per_pic_denom);
        rw.ue("max_bits_per_mb_denom", vui.max_bits_per_mb_denom);
        rw.ue("log2_max_mv_length_horizontal", vui.log2_max_mv_length_horizontal);
        rw.ue("log2_max_mv_length_vertical", vui.log2_max_mv_length_vertical);
        rw.ue("num_reorder_frames", vui.num_reorder_frames);
        rw.ue("max_dec_frame_buffering", vui.max_dec_frame_buffering);
    }
    rw.end();
}

// The elements up to seq_parameter_set_id, read before the slot is known.
template <class RW>
static void sps_head_syntax(RW& rw, sps_t& sps)
{
    rw.u("profile_idc", 8, sps.profile_idc);
    rw.u1("constraint_set0_flag", sps.constraint_set0_flag);
    rw.u1("constraint_set1_flag", sps.constraint_set1_flag);
    rw.u1("constraint_set2_flag", sps.constraint_set2_flag);
    rw.u1("constraint_set3_flag", sps.constraint_set3_flag);
    rw.u1("constraint_set4_flag", sps.constraint_set4_flag);
    rw.u1("constraint_set5_flag", sps.constraint_set5_flag);
    // Reading keeps the two bits as found, so an SPS in which they are not zero is not written
    // back bit for bit.
    if constexpr (RW::reading) {
        rw.u("reserved_zero_2bits", 2, sps.reserved_zero_2bits);
    } else {
        rw.u("reserved_zero_2bits", 2, 0);  // whatever the record holds
    }
    rw.u("level_idc", 8, sps.level_idc);
    // 7.4.2.1.1: seq_parameter_set_id lies in 0..31, one slot each
    if (!rw.ue("seq_parameter_set_id", sps.seq_parameter_set_id, 0, H264_MAX_SPS - 1)) rw.has_record = false;
}

// 7.3.2.1.1: the profiles whose SPS carries chroma_format_idc, the bit
// depths, the transform bypass flag and the scaling matrix.
static bool has_chroma_group(int profile_idc)
{
    // The profile alone decides, in both directions: a record with profile_idc 77 is written
    // without the group, whatever its chroma fields hold, while 100 carries it.
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: case 144:
        return true;
    default:
        return false;
    }
}

template <class RW>
static void seq_parameter_set_syntax(h264_stream_t* h, RW& rw, sps_t* sps)
{
    // The head goes to a local first, so a refused id leaves the destination record untouched.
    // Assigning it then zeroes the remaining fields, so nothing of the previous SPS shows through
    // where an element is absent.
    if constexpr (RW::reading) {
        sps_t head{};
        sps_head_syntax(rw, head);
        if (!rw.has_record) return;
        *sps = head;  // cleared, holding the ten elements just read
        // The value implied for profiles that do not carry the element (4:2:0). The others
        // overwrite it just below.
        sps->chroma_format_idc = 1;
    } else {
        sps_head_syntax(rw, *sps);
    }

    if (has_chroma_group(sps->profile_idc)) {
        rw.ue("chroma_format_idc", sps->chroma_format_idc);
        // separate_colour_plane_flag in later editions
        if (sps->chroma_format_idc == 3) rw.u1("residual_colour_transform_flag", sps->residual_colour_transform_flag);
        rw.ue("bit_depth_luma_minus8", sps->bit_depth_luma_minus8);
        rw.ue("bit_depth_chroma_minus8", sps->bit_depth_chroma_minus8);
        rw.u1("qpprime_y_zero_transform_bypass_flag", sps->qpprime_y_zero_transform_bypass_flag);
        // Eight lists are six 4x4 and two 8x8, twelve are six of each; lists from 6 on are stored
        // at index i - 6 of the 8x8 array.
        rw.u1("seq_scaling_matrix_present_flag", sps->seq_scaling_matrix_present_flag);
        // 4:4:4 adds four 8x8 lists (Cb and Cr, intra and inter).
        if (sps->seq_scaling_matrix_present_flag)
            scaling_lists_syntax(rw, *sps, "seq_scaling_list_present_flag", sps->seq_scaling_list_present_flag,
                                 sps->chroma_format_idc != 3 ? 8 : 12);
    }
    // 7.4.2.1.1: both lie in 0..12, so frame_num and pic_order_cnt_lsb are
    // at most 16 bits wide.
    rw.ue("log2_max_frame_num_minus4", sps->log2_max_frame_num_minus4, 0, 12);
    rw.ue("pic_order_cnt_type", sps->pic_order_cnt_type);
    // Types other than 0 and 1 carry no further elements, so both branches are passed over.
    if (sps->pic_order_cnt_type == 0) {
        // The result is not tested: the value sizes no array here, and after a refusal the
        // remaining reads yield zeros and the remaining writes are dropped.
        rw.ue("log2_max_pic_order_cnt_lsb_minus4", sps->log2_max_pic_order_cnt_lsb_minus4, 0, 12);
    } else if (sps->pic_order_cnt_type == 1) {
        rw.u1("delta_pic_order_always_zero_flag", sps->delta_pic_order_always_zero_flag);
        rw.se("offset_for_non_ref_pic", sps->offset_for_non_ref_pic);
        rw.se("offset_for_top_to_bottom_field", sps->offset_for_top_to_bottom_field);
        // offset_for_ref_frame holds 256 entries
        if (!rw.ue("num_ref_frames_in_pic_order_cnt_cycle", sps->num_ref_frames_in_pic_order_cnt_cycle, 0,
                   H264_MAX_POC_CYCLE))
            return;
        // Here the count indexes an array, so a refusal has already returned above; a count of 0
        // reads no offsets.
        for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; i++)
            rw.se({"offset_for_ref_frame", i}, sps->offset_for_ref_frame[i]);
    }
    rw.ue("num_ref_frames", sps->num_ref_frames);
    rw.u1("gaps_in_frame_num_value_allowed_flag", sps->gaps_in_frame_num_value_allowed_flag);
    rw.ue("pic_width_in_mbs_minus1", sps->pic_width_in_mbs_minus1);
    rw.ue("pic_height_in_map_units_minus1", sps->pic_height_in_map_units_minus1);
    rw.u1("frame_mbs_only_flag", sps->frame_mbs_only_flag);
    if (!sps->frame_mbs_only_flag) rw.u1("mb_adaptive_frame_field_flag", sps->mb_adaptive_frame_field_flag);
    rw.u1("direct_8x8_inference_flag", sps->direct_8x8_inference_flag);
    rw.u1("frame_cropping_flag", sps->frame_cropping_flag);
    if (sps->frame_cropping_flag) {
        rw.ue("frame_crop_left_offset", sps->frame_crop_left_offset);
        rw.ue("frame_crop_right_offset", sps->frame_crop_right_offset);
        rw.ue("frame_crop_top_offset", sps->frame_crop_top_offset);
        rw.ue("frame_crop_bottom_offset", sps->frame_crop_bottom_offset);
    }
    rw.u1("vui_parameters_present_flag", sps->vui_parameters_present_flag);
    if (sps->vui_parameters_present_flag) vui_parameters_syntax(rw, sps);
    if constexpr (RW::reading)
        read_rbsp_trailing_bits(h, rw.b);
    else
        write_rbsp_trailing_bits(h, rw.b);
}

// The unit is read into the stream's scratch record and lands in the slot
// of its id only when it was read within its data: a truncated or refused
// SPS leaves the table and the current SPS as they were, and the scratch
// record then holds what it was read as.
void* _read_seq_parameter_set(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    sps_t* sps = h->_sps_read;
    seq_parameter_set_syntax(h, r, sps);
    // Null tells the NAL layer that the id has no slot. Past this test the id is in 0..31, which
    // the table index and the shift below rely on.
    if (!r.has_record) return nullptr;
    // This must come before the copy to the slot, as a truncated SPS has an id but incomplete
    // fields.
    if (bs_overrun(b)) return sps;
    sps_t* slot = h->sps_table[sps->seq_parameter_set_id];
    *slot = *sps;
    // The current SPS is a pointer into the table, not a copy: reading the same id again changes
    // what h->sps shows.
    h->sps = slot;
    // One bit for each id: id 3 sets 8, and id 31 sets the top bit, which needs the unsigned 1u.
    h->_sps_received |= 1u << sps->seq_parameter_set_id;
    return slot;
}

// Drops the returned record, so a caller learns of a refused or truncated SPS from the cursor's
// overrun.
void read_seq_parameter_set_rbsp(h264_stream_t* h, bs_t* b) { _read_seq_parameter_set(h, b); }

void write_seq_parameter_set_rbsp(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    seq_parameter_set_syntax(h, w, h->sps);
}

// Reads over the current SPS with no scratch record, so a truncated VUI leaves it partly
// overwritten.
void read_vui_parameters(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    vui_parameters_syntax(r, h->sps);
}

void write_vui_parameters(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    vui_parameters_syntax(w, h->sps);
}

// Fills the shared hrd only; a NAL set kept apart stays as it was and is still the one a VUI write
// emits.
void read_hrd_parameters(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    hrd_parameters_syntax(r, h->sps->hrd);
}

// When both sets were read, this writes the VCL one.
void write_hrd_parameters(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    hrd_parameters_syntax(w, h->sps->hrd);
}
