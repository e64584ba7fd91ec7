// Picture parameter set RBSP (7.3.2.2).
#include <type_traits>

#include "h264_syntax.h"

static_assert(std::is_trivially_copyable_v<pps_t>, "pps_t is a plain record");

template <class RW>
static void pic_parameter_set_syntax(h264_stream_t* h, RW& rw, pps_t* pps)
{
    if constexpr (RW::reading) {
        int pic_parameter_set_id = 0;
        // 7.4.2.2: pic_parameter_set_id lies in 0..255, one slot each
        if (!rw.ue("pic_parameter_set_id", pic_parameter_set_id, 0, H264_MAX_PPS - 1)) {
            rw.has_record = false;
            return;
        }
        *pps = pps_t{};
        pps->pic_parameter_set_id = pic_parameter_set_id;
    } else {
        if (!rw.ue("pic_parameter_set_id", pps->pic_parameter_set_id, 0, H264_MAX_PPS - 1)) return;
    }

    // 7.4.2.2: the SPS it refers to is one of the 32 slots
    [[maybe_unused]] long long sps_id_bit = _unit_bit(rw.b);
    if (!rw.ue("seq_parameter_set_id", pps->seq_parameter_set_id, 0, H264_MAX_SPS - 1)) return;
    if constexpr (RW::reading) {
        // Read all the same: only the 4:4:4 scaling lists depend on the SPS.
        // An id read past the data is none of the unit's.
        if (!h->_unit_ran_out && !(h->_sps_received >> pps->seq_parameter_set_id & 1))
            _h264_diagnose(h, H264_DIAG_MISSING_SET, "seq_parameter_set_id", true, pps->seq_parameter_set_id, 0,
                           sps_id_bit, nullptr);
    }
    rw.u1("entropy_coding_mode_flag", pps->entropy_coding_mode_flag);
    rw.u1("pic_order_present_flag", pps->pic_order_present_flag);
    // 7.4.2.2: at most 8 slice groups
    if (!rw.ue("num_slice_groups_minus1", pps->num_slice_groups_minus1, 0, H264_MAX_SLICE_GROUPS - 1)) return;
    if (pps->num_slice_groups_minus1 > 0) {
        rw.ue("slice_group_map_type", pps->slice_group_map_type);
        if (pps->slice_group_map_type == 0) {
            for (int i = 0; i <= pps->num_slice_groups_minus1; i++)
                rw.ue({"run_length_minus1", i}, pps->run_length_minus1[i]);
        } else if (pps->slice_group_map_type == 2) {
            rw.begin_list("slice_groups");
            for (int i = 0; i < pps->num_slice_groups_minus1; i++) {
                rw.begin_item(i);
                rw.ue({"top_left", i}, pps->top_left[i]);
                rw.ue({"bottom_right", i}, pps->bottom_right[i]);
                rw.end();
            }
            rw.end();
        } else if (pps->slice_group_map_type == 3 || pps->slice_group_map_type == 4 ||
                   pps->slice_group_map_type == 5) {
            rw.u1("slice_group_change_direction_flag", pps->slice_group_change_direction_flag);
            rw.ue("slice_group_change_rate_minus1", pps->slice_group_change_rate_minus1);
        } else if (pps->slice_group_map_type == 6) {
            // slice_group_id holds 256 entries
            if (!rw.ue("pic_size_in_map_units_minus1", pps->pic_size_in_map_units_minus1, 0, H264_MAX_MAP_UNITS - 1))
                return;
            int bits = intlog2(pps->num_slice_groups_minus1 + 1);
            for (int i = 0; i <= pps->pic_size_in_map_units_minus1; i++)
                rw.u({"slice_group_id", i}, bits, pps->slice_group_id[i]);
        }
    }
    rw.ue("num_ref_idx_l0_active_minus1", pps->num_ref_idx_l0_active_minus1);
    rw.ue("num_ref_idx_l1_active_minus1", pps->num_ref_idx_l1_active_minus1);
    rw.u1("weighted_pred_flag", pps->weighted_pred_flag);
    rw.u("weighted_bipred_idc", 2, pps->weighted_bipred_idc);
    rw.se("pic_init_qp_minus26", pps->pic_init_qp_minus26);
    rw.se("pic_init_qs_minus26", pps->pic_init_qs_minus26);
    rw.se("chroma_qp_index_offset", pps->chroma_qp_index_offset);
    rw.u1("deblocking_filter_control_present_flag", pps->deblocking_filter_control_present_flag);
    rw.u1("constrained_intra_pred_flag", pps->constrained_intra_pred_flag);
    rw.u1("redundant_pic_cnt_present_flag", pps->redundant_pic_cnt_present_flag);

    // The optional tail: read when more_rbsp_data() says so, written when the
    // record says it was present.
    if constexpr (RW::reading) pps->_more_rbsp_data_present = more_rbsp_data(h, rw.b);
    if (pps->_more_rbsp_data_present) {
        rw.u1("transform_8x8_mode_flag", pps->transform_8x8_mode_flag);
        rw.u1("pic_scaling_matrix_present_flag", pps->pic_scaling_matrix_present_flag);
        if (pps->pic_scaling_matrix_present_flag) {
            // 6 lists, and with the 8x8 transform 2 more, or 6 more for the
            // 4:4:4 of the SPS the PPS refers to.  The flag is one bit in the
            // stream; a caller's record is taken by that bit too.
            const sps_t* sps = h->sps_table[pps->seq_parameter_set_id];
            int lists = 6 + (sps->chroma_format_idc != 3 ? 2 : 6) * (pps->transform_8x8_mode_flag & 1);
            scaling_lists_syntax(rw, *pps, "pic_scaling_list_present_flag", pps->pic_scaling_list_present_flag, lists);
        }
        rw.se("second_chroma_qp_index_offset", pps->second_chroma_qp_index_offset);
    }
    if constexpr (RW::reading)
        read_rbsp_trailing_bits(h, rw.b);
    else
        write_rbsp_trailing_bits(h, rw.b);
}

// As for the SPS: the unit lands in its slot only when it was read within
// its data, and otherwise stays in the scratch record.
void* _read_pic_parameter_set(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    pps_t* pps = h->_pps_read;
    pic_parameter_set_syntax(h, r, pps);
    if (!r.has_record) return nullptr;
    if (bs_overrun(b)) return pps;
    pps_t* slot = h->pps_table[pps->pic_parameter_set_id];
    *slot = *pps;
    h->pps = slot;
    h->_pps_received[pps->pic_parameter_set_id >> 5] |= 1u << (pps->pic_parameter_set_id & 31);
    return slot;
}

void read_pic_parameter_set_rbsp(h264_stream_t* h, bs_t* b) { _read_pic_parameter_set(h, b); }

void write_pic_parameter_set_rbsp(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    pic_parameter_set_syntax(h, w, h->pps);
}
