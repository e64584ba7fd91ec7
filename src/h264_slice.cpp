// Slice layer without partitioning (7.3.2.8), slice header (7.3.3),
// reference picture list reordering (7.3.3.1), prediction weight table
// (7.3.3.2) and decoded reference picture marking (7.3.3.3).
//
// A slice is read against the PPS it names and the SPS that PPS names; the
// two are resolved once, bounded to their tables, and passed down to every
// nested structure, in both directions.
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "h264_syntax.h"

static_assert(std::is_trivially_copyable_v<slice_header_t>, "slice_header_t is a plain record");

int is_slice_type(int slice_type, int cmp_type)
{
    if (slice_type > 4) slice_type -= 5;
    if (cmp_type > 4) cmp_type -= 5;
    return slice_type == cmp_type ? 1 : 0;
}

namespace {

// The slice description is inlined whole into each reading and writing
// function: the cached reader's cache then lives in registers, as nothing
// takes the reader's address.
#define SYNTAX_INLINE __attribute__((always_inline)) inline

// The two parameter sets a slice is read or written against.
struct slice_sets {
    const pps_t* pps;
    const sps_t* sps;
};

// The kinds is_slice_type tells apart, found at once: 5 subtracted once from
// a slice_type above 4, so that 10 and more match no kind.
struct slice_kind {
    bool P, B, I, SP, SI;
    explicit slice_kind(int slice_type)
    {
        int t = slice_type > 4 ? slice_type - 5 : slice_type;
        P = t == SH_SLICE_TYPE_P;
        B = t == SH_SLICE_TYPE_B;
        I = t == SH_SLICE_TYPE_I;
        SP = t == SH_SLICE_TYPE_SP;
        SI = t == SH_SLICE_TYPE_SI;
    }
};

// ChromaArrayType (7.4.2.1.1): 0 for monochrome and for 4:4:4 coded as
// separate colour planes, else chroma_format_idc.
int chroma_array_type(const sps_t* sps)
{
    return sps->residual_colour_transform_flag ? 0 : sps->chroma_format_idc;
}

// The width of frame_num or pic_order_cnt_lsb, log2_max_..._minus4 + 4,
// saturated rather than overflowing: a caller's record may hold any value,
// and every width above 32 is refused.
int log2_max_width(int minus4)
{
    return minus4 > INT_MAX - 4 ? INT_MAX : minus4 + 4;
}

// Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)) (7.4.3), in 64
// bits: the picture size is a product of two stream values.  Only 2^32 by
// 2^32 map units overflow; that takes more than 32 bits at any rate.
int slice_group_change_cycle_bits(const sps_t* sps, const pps_t* pps)
{
    uint64_t pic_size;
    if (__builtin_mul_overflow(uint64_t{static_cast<uint32_t>(sps->pic_width_in_mbs_minus1)} + 1,
                               uint64_t{static_cast<uint32_t>(sps->pic_height_in_map_units_minus1)} + 1, &pic_size))
        return 64;
    uint64_t rate = uint64_t{static_cast<uint32_t>(pps->slice_group_change_rate_minus1)} + 1;
    uint64_t x = (pic_size + rate - 1) / rate + 1;
    int bits = 0;
    while (bits < 64 && (uint64_t{1} << bits) < x) bits++;
    return bits;
}

// The lists of the header record that a read has filled: the next read
// clears them up to there (see clear_slice_header).
void note_used(int& used, int n)
{
    if (n > used) used = n;
}

// After a write, any entry may be the caller's.
void note_slice_header_written(h264_stream_t* h)
{
    h->_sh_weights_used[0] = h->_sh_weights_used[1] = H264_MAX_REF_IDX;
    h->_sh_cmds_used[0] = h->_sh_cmds_used[1] = H264_MAX_REORDER_CMDS;
    h->_sh_mmcos_used = H264_MAX_MMCOS;
}

// ---------------------------------------------------------------------------
// Reference picture list reordering

// One list: its flag, then the commands up to the end marker.  Reading keeps
// every command (end marker included) and leaves the scalar fields at the
// last entry; the loop ends at the end marker, at the end of the data, or
// at the record's capacity, which refuses the unit.
template <class RW>
SYNTAX_INLINE void reordering_list_syntax(RW& rw, rplr_t& r, const char* flag_name, const char* list_name, int& flag,
                                          int& count, rplr_cmd_t* cmds, int& used)
{
    rw.u1(flag_name, flag);
    if (!flag) return;
    rw.begin_list(list_name);
    if constexpr (RW::reading) {
        count = 0;
        for (;;) {
            if (!rw.check("reordering_of_pic_nums_idc", count, 0, H264_MAX_REORDER_CMDS - 1)) break;
            rplr_cmd_t& c = cmds[count];
            rw.begin_item(count);
            rw.ue("reordering_of_pic_nums_idc", c.reordering_of_pic_nums_idc);
            r.reordering_of_pic_nums_idc = c.reordering_of_pic_nums_idc;
            if (c.reordering_of_pic_nums_idc == 0 || c.reordering_of_pic_nums_idc == 1) {
                rw.ue("abs_diff_pic_num_minus1", c.abs_diff_pic_num_minus1);
                r.abs_diff_pic_num_minus1 = c.abs_diff_pic_num_minus1;
            } else if (c.reordering_of_pic_nums_idc == 2) {
                rw.ue("long_term_pic_num", c.long_term_pic_num);
                r.long_term_pic_num = c.long_term_pic_num;
            }
            rw.end();
            count++;
            note_used(used, count);
            if (c.reordering_of_pic_nums_idc == 3 || rw.eof()) break;
        }
    } else {
        // The kept list, or the one scalar entry of a record filled by a
        // caller; either way the list ends with the end marker.
        rplr_cmd_t scalar = {r.reordering_of_pic_nums_idc, r.abs_diff_pic_num_minus1, r.long_term_pic_num};
        const rplr_cmd_t* list = count > 0 ? cmds : &scalar;
        int n = count > 0 ? count : 1;
        if (!rw.check("reordering_of_pic_nums_idc", n, 1, H264_MAX_REORDER_CMDS)) return;
        int idc = -1;
        for (int i = 0; i < n && idc != 3; i++) {
            const rplr_cmd_t& c = list[i];
            idc = c.reordering_of_pic_nums_idc;
            rw.ue("reordering_of_pic_nums_idc", c.reordering_of_pic_nums_idc);
            if (idc == 0 || idc == 1) rw.ue("abs_diff_pic_num_minus1", c.abs_diff_pic_num_minus1);
            else if (idc == 2) rw.ue("long_term_pic_num", c.long_term_pic_num);
        }
        // The end marker the list lacks counts against the record's
        // capacity too, so that the written list reads back.
        if (idc != 3 && rw.check("reordering_of_pic_nums_idc", n, 1, H264_MAX_REORDER_CMDS - 1))
            rw.ue("reordering_of_pic_nums_idc", 3);
    }
    rw.end();
}

template <class RW>
SYNTAX_INLINE void ref_pic_list_reordering_syntax(RW& rw, h264_stream_t* h, slice_header_t* sh)
{
    rplr_t& r = sh->rplr;
    slice_kind k(sh->slice_type);
    rw.begin("ref_pic_list_reordering");
    if (!k.I && !k.SI)
        reordering_list_syntax(rw, r, "ref_pic_list_reordering_flag_l0", "l0", r.ref_pic_list_reordering_flag_l0,
                               r._num_cmds_l0, r._cmds_l0, h->_sh_cmds_used[0]);
    if (k.B)
        reordering_list_syntax(rw, r, "ref_pic_list_reordering_flag_l1", "l1", r.ref_pic_list_reordering_flag_l1,
                               r._num_cmds_l1, r._cmds_l1, h->_sh_cmds_used[1]);
    rw.end();
}

// ---------------------------------------------------------------------------
// Prediction weight table

template <class RW>
SYNTAX_INLINE void weights_syntax(RW& rw, int count_minus1, int chroma, const char* list_name, int* luma_flag,
                                  int* luma_weight, int* luma_offset, int* chroma_flag, int (*chroma_weight)[2],
                                  int (*chroma_offset)[2], const char* const names[6])
{
    rw.begin_list(list_name);
    for (int i = 0; i <= count_minus1; i++) {
        rw.begin_item(i);
        rw.u1({names[0], i}, luma_flag[i]);
        if (luma_flag[i]) {
            rw.se({names[1], i}, luma_weight[i]);
            rw.se({names[2], i}, luma_offset[i]);
        }
        if (chroma) {
            rw.u1({names[3], i}, chroma_flag[i]);
            if (chroma_flag[i]) {
                rw.begin_list("chroma");
                for (int j = 0; j < 2; j++) {
                    rw.begin_item(j);
                    rw.se({names[4], i, j}, chroma_weight[i][j]);
                    rw.se({names[5], i, j}, chroma_offset[i][j]);
                    rw.end();
                }
                rw.end();
            }
        }
        rw.end();
    }
    rw.end();
}

constexpr const char* kWeightNamesL0[6] = {"luma_weight_l0_flag",   "luma_weight_l0",   "luma_offset_l0",
                                           "chroma_weight_l0_flag", "chroma_weight_l0", "chroma_offset_l0"};
constexpr const char* kWeightNamesL1[6] = {"luma_weight_l1_flag",   "luma_weight_l1",   "luma_offset_l1",
                                           "chroma_weight_l1_flag", "chroma_weight_l1", "chroma_offset_l1"};

template <class RW>
SYNTAX_INLINE void pred_weight_table_syntax(RW& rw, h264_stream_t* h, slice_header_t* sh, slice_sets sets)
{
    pwt_t& w = sh->pwt;
    slice_kind k(sh->slice_type);
    int chroma = chroma_array_type(sets.sps) != 0;
    // The active counts: the header's override, else the PPS defaults.  The
    // table holds 64 entries per list; a larger count (the standard allows
    // 32) is refused before any entry.
    int l0 = sh->num_ref_idx_active_override_flag ? sh->num_ref_idx_l0_active_minus1
                                                  : sets.pps->num_ref_idx_l0_active_minus1;
    int l1 = sh->num_ref_idx_active_override_flag ? sh->num_ref_idx_l1_active_minus1
                                                  : sets.pps->num_ref_idx_l1_active_minus1;
    if (!rw.check("num_ref_idx_l0_active_minus1", l0, 0, H264_MAX_REF_IDX - 1)) return;
    if (k.B && !rw.check("num_ref_idx_l1_active_minus1", l1, 0, H264_MAX_REF_IDX - 1)) return;
    note_used(h->_sh_weights_used[0], l0 + 1);
    if (k.B) note_used(h->_sh_weights_used[1], l1 + 1);
    rw.begin("pred_weight_table");
    rw.ue("luma_log2_weight_denom", w.luma_log2_weight_denom);
    if (chroma) rw.ue("chroma_log2_weight_denom", w.chroma_log2_weight_denom);
    weights_syntax(rw, l0, chroma, "l0", w.luma_weight_l0_flag, w.luma_weight_l0, w.luma_offset_l0,
                   w.chroma_weight_l0_flag, w.chroma_weight_l0, w.chroma_offset_l0, kWeightNamesL0);
    if (k.B)
        weights_syntax(rw, l1, chroma, "l1", w.luma_weight_l1_flag, w.luma_weight_l1, w.luma_offset_l1,
                       w.chroma_weight_l1_flag, w.chroma_weight_l1, w.chroma_offset_l1, kWeightNamesL1);
    rw.end();
}

// ---------------------------------------------------------------------------
// Decoded reference picture marking

// One operation: mmco_t when reading, const mmco_t when writing.
template <class RW, class Mmco>
SYNTAX_INLINE void mmco_syntax(RW& rw, Mmco& m)
{
    rw.ue("memory_management_control_operation", m.memory_management_control_operation);
    const int op = m.memory_management_control_operation;
    if (op == 1 || op == 3) rw.ue("difference_of_pic_nums_minus1", m.difference_of_pic_nums_minus1);
    if (op == 2) rw.ue("long_term_pic_num", m.long_term_pic_num);
    if (op == 3 || op == 6) rw.ue("long_term_frame_idx", m.long_term_frame_idx);
    if (op == 4) rw.ue("max_long_term_frame_idx_plus1", m.max_long_term_frame_idx_plus1);
}

template <class RW>
SYNTAX_INLINE void dec_ref_pic_marking_syntax(RW& rw, h264_stream_t* h, slice_header_t* sh, const nal_t* nal)
{
    drpm_t& d = sh->drpm;
    rw.begin("dec_ref_pic_marking");
    if (nal->nal_unit_type == NAL_UNIT_TYPE_CODED_SLICE_IDR) {
        rw.u1("no_output_of_prior_pics_flag", d.no_output_of_prior_pics_flag);
        rw.u1("long_term_reference_flag", d.long_term_reference_flag);
        rw.end();
        return;
    }
    rw.u1("adaptive_ref_pic_marking_mode_flag", d.adaptive_ref_pic_marking_mode_flag);
    if (!d.adaptive_ref_pic_marking_mode_flag) {
        rw.end();
        return;
    }
    rw.begin_list("mmcos");
    if constexpr (RW::reading) {
        d._num_mmcos = 0;
        for (;;) {
            if (!rw.check("memory_management_control_operation", d._num_mmcos, 0, H264_MAX_MMCOS - 1)) break;
            mmco_t& m = d._mmcos[d._num_mmcos];
            rw.begin_item(d._num_mmcos);
            mmco_syntax(rw, m);
            rw.end();
            d._num_mmcos++;
            note_used(h->_sh_mmcos_used, d._num_mmcos);
            // The scalar fields: the last operation and the last operand of
            // each kind.
            int op = m.memory_management_control_operation;
            d.memory_management_control_operation = op;
            if (op == 1 || op == 3) d.difference_of_pic_nums_minus1 = m.difference_of_pic_nums_minus1;
            if (op == 2) d.long_term_pic_num = m.long_term_pic_num;
            if (op == 3 || op == 6) d.long_term_frame_idx = m.long_term_frame_idx;
            if (op == 4) d.max_long_term_frame_idx_plus1 = m.max_long_term_frame_idx_plus1;
            if (op == 0 || rw.eof()) break;
        }
    } else {
        mmco_t scalar = {d.memory_management_control_operation, d.difference_of_pic_nums_minus1, d.long_term_pic_num,
                         d.long_term_frame_idx, d.max_long_term_frame_idx_plus1};
        const mmco_t* list = d._num_mmcos > 0 ? d._mmcos : &scalar;
        int n = d._num_mmcos > 0 ? d._num_mmcos : 1;
        if (rw.check("memory_management_control_operation", n, 1, H264_MAX_MMCOS)) {
            int op = -1;
            for (int i = 0; i < n && op != 0; i++) {
                op = list[i].memory_management_control_operation;
                mmco_syntax(rw, list[i]);
            }
            if (op != 0 && rw.check("memory_management_control_operation", n, 1, H264_MAX_MMCOS - 1))
                rw.ue("memory_management_control_operation", 0);
        }
    }
    rw.end();
    rw.end();
}

// ---------------------------------------------------------------------------
// Slice header

// Resolves the PPS the slice names and the SPS that PPS names.  A
// pic_parameter_set_id beyond the table, or a PPS record (a caller's) whose
// seq_parameter_set_id is, refuses the slice; nothing outside the tables is
// read.
template <class RW>
SYNTAX_INLINE bool resolve_sets(RW& rw, h264_stream_t* h, slice_header_t* sh, slice_sets* sets)
{
    // Where pic_parameter_set_id starts: a set it names that was never
    // received is reported there.
    long long pps_id_bit = -1;
    if constexpr (RW::reading && !std::is_same_v<RW, rbsp_cached_reader>) pps_id_bit = rw.unit_bit();
    if (!rw.ue("pic_parameter_set_id", sh->pic_parameter_set_id, 0, H264_MAX_PPS - 1)) return false;
    int pps_id = sh->pic_parameter_set_id;
    const pps_t* pps = h->pps_table[pps_id];
    if (!rw.check("seq_parameter_set_id", pps->seq_parameter_set_id, 0, H264_MAX_SPS - 1)) return false;
    int sps_id = pps->seq_parameter_set_id;
    sets->pps = pps;
    sets->sps = h->sps_table[sps_id];
    if constexpr (RW::reading && !std::is_same_v<RW, rbsp_cached_reader>) {
        // The slice is read against the zero-filled slots all the same.  An
        // id read past the data is none of the unit's.
        bool past = h->_unit_ran_out || rw.past_end();
        if (!past && !(h->_pps_received[pps_id >> 5] >> (pps_id & 31) & 1))
            _h264_diagnose(h, H264_DIAG_MISSING_SET, "pic_parameter_set_id", true, pps_id, 0, pps_id_bit, nullptr);
        else if (!past && !(h->_sps_received >> sps_id & 1))
            _h264_diagnose(h, H264_DIAG_MISSING_SET, "seq_parameter_set_id", true, sps_id, 0, pps_id_bit, nullptr);
    }
    return true;
}

// Zeros the first N bytes at p with plain stores, for a prefix of a record
// too short to be worth a call to memset.
template <size_t N>
inline void zero_prefix(void* p)
{
    static_assert(N % sizeof(int) == 0, "fields of int");
    const uint64_t zero = 0;
    auto* q = static_cast<unsigned char*>(p);
    size_t i = 0;
    for (; i + sizeof zero <= N; i += sizeof zero) memcpy(q + i, &zero, sizeof zero);
    if (i < N) memcpy(q + i, &zero, sizeof(int));
}

// Clears the header record before a read.  The record is mostly list
// entries (weights for 64 references per list, reordering commands, marking
// operations) of which a slice uses a few, so only the entries that may be
// non-zero are cleared, as the stream state tracks them.  The loops clear a
// few entries each: GCC would make them calls to memset, one per array,
// which cost more than the stores.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void clear_slice_header(h264_stream_t* h, slice_header_t* sh)
{
    zero_prefix<offsetof(slice_header_t, pwt)>(sh);
    pwt_t& w = sh->pwt;
    w.luma_log2_weight_denom = 0;
    w.chroma_log2_weight_denom = 0;
    for (int i = 0, n = h->_sh_weights_used[0]; i < n; i++) {
        w.luma_weight_l0_flag[i] = w.luma_weight_l0[i] = w.luma_offset_l0[i] = w.chroma_weight_l0_flag[i] = 0;
        w.chroma_weight_l0[i][0] = w.chroma_weight_l0[i][1] = w.chroma_offset_l0[i][0] = w.chroma_offset_l0[i][1] = 0;
    }
    for (int i = 0, n = h->_sh_weights_used[1]; i < n; i++) {
        w.luma_weight_l1_flag[i] = w.luma_weight_l1[i] = w.luma_offset_l1[i] = w.chroma_weight_l1_flag[i] = 0;
        w.chroma_weight_l1[i][0] = w.chroma_weight_l1[i][1] = w.chroma_offset_l1[i][0] = w.chroma_offset_l1[i][1] = 0;
    }
    rplr_t& r = sh->rplr;
    zero_prefix<offsetof(rplr_t, _cmds_l0)>(&r);
    // A few entries each, cleared in place (a call to memset costs more).
    for (int i = 0, n = h->_sh_cmds_used[0]; i < n; i++) r._cmds_l0[i] = rplr_cmd_t{};
    for (int i = 0, n = h->_sh_cmds_used[1]; i < n; i++) r._cmds_l1[i] = rplr_cmd_t{};
    drpm_t& d = sh->drpm;
    zero_prefix<offsetof(drpm_t, _mmcos)>(&d);
    for (int i = 0, n = h->_sh_mmcos_used; i < n; i++) d._mmcos[i] = mmco_t{};
    sh->colour_plane_id = 0;
    h->_sh_weights_used[0] = h->_sh_weights_used[1] = 0;
    h->_sh_cmds_used[0] = h->_sh_cmds_used[1] = 0;
    h->_sh_mmcos_used = 0;
}


template <class RW>
SYNTAX_INLINE bool slice_header_syntax(RW& rw, h264_stream_t* h, slice_header_t* sh, const nal_t* nal,
                                       slice_sets* sets)
{
    if constexpr (RW::reading)
        clear_slice_header(h, sh);
    else
        note_slice_header_written(h);
    rw.ue("first_mb_in_slice", sh->first_mb_in_slice);
    rw.ue("slice_type", sh->slice_type);
    if (!resolve_sets(rw, h, sh, sets)) return false;
    if constexpr (RW::reading) {
        // Both current sets move together, once the slice names them.
        h->pps = h->pps_table[sh->pic_parameter_set_id];
        h->sps = h->sps_table[sets->pps->seq_parameter_set_id];
    }
    const sps_t* sps = sets->sps;
    const pps_t* pps = sets->pps;
    slice_kind k(sh->slice_type);

    if (sps->residual_colour_transform_flag) rw.u("colour_plane_id", 2, sh->colour_plane_id);
    // The widths come from the SPS: at most 16 bits for a set read from a
    // stream, refused above 32 for a caller's record.
    rw.u("frame_num", log2_max_width(sps->log2_max_frame_num_minus4), sh->frame_num);
    if (!sps->frame_mbs_only_flag) {
        rw.u1("field_pic_flag", sh->field_pic_flag);
        if (sh->field_pic_flag) rw.u1("bottom_field_flag", sh->bottom_field_flag);
    }
    if (nal->nal_unit_type == NAL_UNIT_TYPE_CODED_SLICE_IDR) rw.ue("idr_pic_id", sh->idr_pic_id);
    if (sps->pic_order_cnt_type == 0) {
        rw.u("pic_order_cnt_lsb", log2_max_width(sps->log2_max_pic_order_cnt_lsb_minus4), sh->pic_order_cnt_lsb);
        if (pps->pic_order_present_flag && !sh->field_pic_flag)
            rw.se("delta_pic_order_cnt_bottom", sh->delta_pic_order_cnt_bottom);
    }
    if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        rw.se({"delta_pic_order_cnt", 0}, sh->delta_pic_order_cnt[0]);
        if (pps->pic_order_present_flag && !sh->field_pic_flag) rw.se({"delta_pic_order_cnt", 1}, sh->delta_pic_order_cnt[1]);
    }
    if (pps->redundant_pic_cnt_present_flag) rw.ue("redundant_pic_cnt", sh->redundant_pic_cnt);
    if (k.B) rw.u1("direct_spatial_mv_pred_flag", sh->direct_spatial_mv_pred_flag);
    if (k.P || k.SP || k.B) {
        rw.u1("num_ref_idx_active_override_flag", sh->num_ref_idx_active_override_flag);
        if (sh->num_ref_idx_active_override_flag) {
            rw.ue("num_ref_idx_l0_active_minus1", sh->num_ref_idx_l0_active_minus1);
            if (k.B) rw.ue("num_ref_idx_l1_active_minus1", sh->num_ref_idx_l1_active_minus1);
        }
    }
    ref_pic_list_reordering_syntax(rw, h, sh);
    if ((pps->weighted_pred_flag && (k.P || k.SP)) || (pps->weighted_bipred_idc == 1 && k.B))
        pred_weight_table_syntax(rw, h, sh, *sets);
    if (nal->nal_ref_idc != 0) dec_ref_pic_marking_syntax(rw, h, sh, nal);
    if (pps->entropy_coding_mode_flag && !k.I && !k.SI) rw.ue("cabac_init_idc", sh->cabac_init_idc);
    rw.se("slice_qp_delta", sh->slice_qp_delta);
    if (k.SP || k.SI) {
        if (k.SP) rw.u1("sp_for_switch_flag", sh->sp_for_switch_flag);
        rw.se("slice_qs_delta", sh->slice_qs_delta);
    }
    if (pps->deblocking_filter_control_present_flag) {
        rw.ue("disable_deblocking_filter_idc", sh->disable_deblocking_filter_idc);
        if (sh->disable_deblocking_filter_idc != 1) {
            rw.se("slice_alpha_c0_offset_div2", sh->slice_alpha_c0_offset_div2);
            rw.se("slice_beta_offset_div2", sh->slice_beta_offset_div2);
        }
    }
    if (pps->num_slice_groups_minus1 > 0 && pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5)
        rw.u("slice_group_change_cycle", slice_group_change_cycle_bits(sps, pps), sh->slice_group_change_cycle);
    return true;
}

// ---------------------------------------------------------------------------
// Slice data kept by a caller

// The bytes after the header: from the byte after the header's last one
// when the header ends inside a byte (whose remaining bits are kept as lead
// bits), else from the cursor's byte.  A header that ran past its data
// keeps nothing.  False when the block cannot be allocated.
bool keep_slice_data(slice_data_rbsp_t* sd, bs_t* b)
{
    free(sd->rbsp_buf);
    sd->rbsp_buf = nullptr;
    sd->rbsp_size = 0;
    sd->_lead_bits = 0;
    sd->_lead_bits_value = 0;
    if (bs_overrun(b)) return true;
    const uint8_t* from = b->p;
    if (!bs_byte_aligned(b) && b->p < b->end) {
        sd->_lead_bits = b->bits_left;
        sd->_lead_bits_value = *b->p & ((1 << b->bits_left) - 1);
        from = b->p + 1;
    }
    long size = b->end - from;
    if (size <= 0) return true;
    sd->rbsp_buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    if (sd->rbsp_buf == nullptr) return false;
    memcpy(sd->rbsp_buf, from, static_cast<size_t>(size));
    sd->rbsp_size = static_cast<int>(size);
    return true;
}

// Writes kept CAVLC slice data after a header: the lead bits, then the
// bytes.  When the written header ends at the bit position the read one
// did, that is the data as read, bit for bit.  Otherwise (an edited header
// of another length) the data bits up to the rbsp_stop_one_bit are moved to
// where the header now ends and the trailing bits are written afresh.
void write_cavlc_slice_data(const slice_data_rbsp_t* sd, bs_t* b)
{
    const uint8_t* buf = sd->rbsp_buf;
    int size = buf ? sd->rbsp_size : 0;
    int lead = sd->_lead_bits >= 0 && sd->_lead_bits <= 7 ? sd->_lead_bits : 0;
    if (bs_byte_aligned(b) ? lead == 0 : b->bits_left == lead) {
        bs_write_u(b, lead, static_cast<uint32_t>(sd->_lead_bits_value));
        bs_write_bytes(b, buf, size);
        return;
    }
    int last = size - 1;
    while (last >= 0 && buf[last] == 0) last--;
    if (last < 0 && (sd->_lead_bits_value & ((1 << lead) - 1)) == 0) {
        // No stop bit anywhere: the bits as they are.
        bs_write_u(b, lead, static_cast<uint32_t>(sd->_lead_bits_value));
        for (int i = 0; i < size; i++) bs_write_u8(b, buf[i]);
        return;
    }
    if (last < 0) {
        int stop = __builtin_ctz(static_cast<unsigned>(sd->_lead_bits_value));  // bit number in the lead bits
        bs_write_u(b, lead - 1 - stop, static_cast<uint32_t>(sd->_lead_bits_value) >> (stop + 1));
    } else {
        bs_write_u(b, lead, static_cast<uint32_t>(sd->_lead_bits_value));
        for (int i = 0; i < last; i++) bs_write_u8(b, buf[i]);
        int stop = __builtin_ctz(buf[last]);
        bs_write_u(b, 7 - stop, static_cast<uint32_t>(buf[last]) >> (stop + 1));
    }
    write_rbsp_trailing_bits(nullptr, b);
}

// Reads the header, then keeps the slice data or skips it; writes the
// header, then the kept data or the trailing bits, unless the header was
// refused before it named its sets.
template <class RW>
SYNTAX_INLINE void slice_layer_syntax(RW& rw, h264_stream_t* h)
{
    slice_sets sets{};
    bool named = slice_header_syntax(rw, h, h->sh, h->nal, &sets);
    if constexpr (RW::reading) {
        rw.sync();
        // A header that read past the end of its data, by a single bit or
        // more, refuses the unit: the elements read past the end take as
        // little as one bit each.
        const bool ran_out = _bs_past_data(rw.b);
        if (h->slice_data != nullptr) {
            // The cursor stays where the header ended.
            if (!keep_slice_data(h->slice_data, rw.b)) {
                char text[128];
                long long n = rw.b->end - rw.b->p;
                snprintf(text, sizeof text, "WARNING: slice data of %lld bytes could not be kept: unit refused\n", n);
                _h264_refuse(h, rw.b, H264_DIAG_NO_MEMORY, "slice_data", true, n, 0, _unit_bit(rw.b), text);
            }
            if (ran_out) _bs_refuse(rw.b);
            return;
        }
        // The macroblock data is not parsed: the unit is accepted when its
        // header lay within the data, whatever follows (cabac_zero_words
        // included), and skipped at once.
        if (ran_out) {
            _bs_refuse(rw.b);
        } else {
            rw.b->p = rw.b->end;
            rw.b->bits_left = 8;
        }
    } else {
        if (!named) return;
        const slice_data_rbsp_t* sd = h->slice_data;
        if (sd == nullptr) {
            write_rbsp_slice_trailing_bits(h, rw.b);
        } else if (sets.pps->entropy_coding_mode_flag) {
            while (!bs_byte_aligned(rw.b)) bs_write_u1(rw.b, 1);  // cabac_alignment_one_bit
            bs_write_bytes(rw.b, sd->rbsp_buf, sd->rbsp_buf ? sd->rbsp_size : 0);
        } else {
            write_cavlc_slice_data(sd, rw.b);
        }
    }
}

// Whether the PPS a slice read names, and that PPS's SPS, were received.
bool sets_received(const h264_stream_t* h, const slice_header_t* sh)
{
    int pps_id = sh->pic_parameter_set_id;
    if (pps_id < 0 || pps_id >= H264_MAX_PPS || !(h->_pps_received[pps_id >> 5] >> (pps_id & 31) & 1)) return false;
    int sps_id = h->pps_table[pps_id]->seq_parameter_set_id;
    return sps_id >= 0 && sps_id < H264_MAX_SPS && (h->_sps_received >> sps_id & 1);
}

// A slice read by the cached reader, one function for each kind.  On
// x86-64 with glibc each also comes compiled for the processors of
// x86-64-v3 (AVX2, BMI2, LZCNT), whose shifts by a register count and
// leading-zero count take fewer instructions; the loader picks the one the
// processor runs (an IFUNC).
#if defined(__x86_64__) && defined(__GLIBC__) && !defined(NALSCOPE_NO_TARGET_CLONES)
#define SLICE_READ_VERSIONS __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define SLICE_READ_VERSIONS __attribute__((noinline))
#endif

template <bool Diagnosed>
SYNTAX_INLINE void read_slice_cached(h264_stream_t* h, bs_t* b)
{
    rbsp_cache_frame frame(b);
    rbsp_cached_reader_t<Diagnosed> r(h, frame);
    slice_layer_syntax(r, h);
}

SLICE_READ_VERSIONS void read_slice_fast(h264_stream_t* h, bs_t* b) { read_slice_cached<false>(h, b); }
SLICE_READ_VERSIONS void read_slice_diagnosed(h264_stream_t* h, bs_t* b) { read_slice_cached<true>(h, b); }

}  // namespace

void* _read_slice_layer(h264_stream_t* h, bs_t* b)
{
    // Most units of a stream are slices: read unobserved when nobody looks.
    if (_observed(h)) {
        rbsp_reader r(h, b);
        slice_layer_syntax(r, h);
    } else if (h->diagnostic != nullptr) {
        // Nearly every slice reads cleanly, and then the two readers give
        // the same record and no diagnostic.  So the slice is read by the
        // faster one with its diagnostics held back, and read again by the
        // one that locates them only when it ran out, had something to
        // report or names a set never received.
        const bs_t start = *b;
        const int refused = h->_unit_refused, ran_out = h->_unit_ran_out;
        h264_diagnostic_fn diagnostic = h->diagnostic;
        void* ctx = h->diagnostic_ctx;
        int noticed = 0;
        h->diagnostic = [](void* c, const h264_diagnostic_t*) { ++*static_cast<int*>(c); };
        h->diagnostic_ctx = &noticed;
        read_slice_fast(h, b);
        h->diagnostic = diagnostic;
        h->diagnostic_ctx = ctx;
        if (noticed > 0 || bs_overrun(b) || !sets_received(h, h->sh)) {
            *b = start;
            h->_unit_refused = refused;
            h->_unit_ran_out = ran_out;
            read_slice_diagnosed(h, b);
        }
    } else {
        read_slice_fast(h, b);
    }
    return h->sh;
}

void read_slice_layer_rbsp(h264_stream_t* h, bs_t* b) { _read_slice_layer(h, b); }

void write_slice_layer_rbsp(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    slice_layer_syntax(w, h);
}

void read_slice_header(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    slice_sets sets{};
    slice_header_syntax(r, h, h->sh, h->nal, &sets);
}

void write_slice_header(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    slice_sets sets{};
    slice_header_syntax(w, h, h->sh, h->nal, &sets);
}

// The nested structures on their own, against the stream's current sets.
// The current SPS and PPS are always table slots or a caller's records;
// the table bounds apply to the slice header's own look-up.
void read_ref_pic_list_reordering(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    ref_pic_list_reordering_syntax(r, h, h->sh);
}

void write_ref_pic_list_reordering(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    note_slice_header_written(h);
    ref_pic_list_reordering_syntax(w, h, h->sh);
}

void read_pred_weight_table(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    pred_weight_table_syntax(r, h, h->sh, slice_sets{h->pps, h->sps});
}

void write_pred_weight_table(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    note_slice_header_written(h);
    pred_weight_table_syntax(w, h, h->sh, slice_sets{h->pps, h->sps});
}

void read_dec_ref_pic_marking(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    dec_ref_pic_marking_syntax(r, h, h->sh, h->nal);
}

void write_dec_ref_pic_marking(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    note_slice_header_written(h);
    dec_ref_pic_marking_syntax(w, h, h->sh, h->nal);
}
