// H.264 (ITU-T H.264 | ISO/IEC 14496-10) syntax: the stream state, the NAL
// unit layer, the RBSP syntax structures and their text dumps.
//
// Every record holds one signed 32-bit field per syntax element, named as the
// element.  Readers clear their record first, so an absent element reads 0
// (the one default: chroma_format_idc 1).  Structure readers and writers do
// not fail on their own; the NAL layer rejects a unit whose cursor ran past
// its end.
#ifndef NALSCOPE_H264_STREAM_H
#define NALSCOPE_H264_STREAM_H

#include <stdint.h>
#include <stdio.h>

#include "bs.h"
#include "h264_sei.h"

static_assert(sizeof(int) == 4, "records hold signed 32-bit fields");

// Capacities of the records' arrays and tables.
constexpr int H264_MAX_SPS = 32;                 // 7.4.2.1.1: seq_parameter_set_id 0..31
constexpr int H264_MAX_PPS = 256;                // 7.4.2.2: pic_parameter_set_id 0..255
constexpr int H264_MAX_CPB = 32;                 // E.2.2: cpb_cnt_minus1 0..31
constexpr int H264_MAX_POC_CYCLE = 256;          // offset_for_ref_frame entries
constexpr int H264_MAX_SLICE_GROUPS = 8;         // num_slice_groups_minus1 0..7
constexpr int H264_MAX_MAP_UNITS = 256;          // slice_group_id entries held
constexpr int H264_MAX_REF_IDX = 64;             // prediction weight entries per list
constexpr int H264_MAX_SCALING_LISTS = 12;       // 7.3.2.1.1: 6 of 4x4, 6 of 8x8 for 4:4:4
constexpr int H264_MAX_REORDER_CMDS = 66;        // reordering commands per list, end marker included
constexpr int H264_MAX_MMCOS = 66;               // marking operations, end marker included

// NAL unit types (Table 7-1)
enum {
    NAL_UNIT_TYPE_UNSPECIFIED = 0,
    NAL_UNIT_TYPE_CODED_SLICE_NON_IDR = 1,
    NAL_UNIT_TYPE_CODED_SLICE_DATA_PARTITION_A = 2,
    NAL_UNIT_TYPE_CODED_SLICE_DATA_PARTITION_B = 3,
    NAL_UNIT_TYPE_CODED_SLICE_DATA_PARTITION_C = 4,
    NAL_UNIT_TYPE_CODED_SLICE_IDR = 5,
    NAL_UNIT_TYPE_SEI = 6,
    NAL_UNIT_TYPE_SPS = 7,
    NAL_UNIT_TYPE_PPS = 8,
    NAL_UNIT_TYPE_AUD = 9,
    NAL_UNIT_TYPE_END_OF_SEQUENCE = 10,
    NAL_UNIT_TYPE_END_OF_STREAM = 11,
    NAL_UNIT_TYPE_FILLER = 12,
    NAL_UNIT_TYPE_SPS_EXT = 13,
    NAL_UNIT_TYPE_CODED_SLICE_AUX = 19,
};

struct nal_t {
    int forbidden_zero_bit;
    int nal_ref_idc;
    int nal_unit_type;
    void* parsed;  // the stream record the payload was read into, not owned
    int sizeof_parsed;
};

// E.1.2
struct hrd_t {
    int cpb_cnt_minus1;
    int bit_rate_scale;
    int cpb_size_scale;
    int bit_rate_value_minus1[H264_MAX_CPB];
    int cpb_size_value_minus1[H264_MAX_CPB];
    int cbr_flag[H264_MAX_CPB];
    int initial_cpb_removal_delay_length_minus1;
    int cpb_removal_delay_length_minus1;
    int dpb_output_delay_length_minus1;
    int time_offset_length;
};

// E.1.1
struct vui_t {
    int aspect_ratio_info_present_flag;
    int aspect_ratio_idc;
    int sar_width;
    int sar_height;
    int overscan_info_present_flag;
    int overscan_appropriate_flag;
    int video_signal_type_present_flag;
    int video_format;
    int video_full_range_flag;
    int colour_description_present_flag;
    int colour_primaries;
    int transfer_characteristics;
    int matrix_coefficients;
    int chroma_loc_info_present_flag;
    int chroma_sample_loc_type_top_field;
    int chroma_sample_loc_type_bottom_field;
    int timing_info_present_flag;
    int num_units_in_tick;  // u(32): values from 2^31 up read as negative
    int time_scale;
    int fixed_frame_rate_flag;
    int nal_hrd_parameters_present_flag;
    int vcl_hrd_parameters_present_flag;
    int low_delay_hrd_flag;
    int pic_struct_present_flag;
    int bitstream_restriction_flag;
    int motion_vectors_over_pic_boundaries_flag;
    int max_bytes_per_pic_denom;
    int max_bits_per_mb_denom;
    int log2_max_mv_length_horizontal;
    int log2_max_mv_length_vertical;
    int num_reorder_frames;
    int max_dec_frame_buffering;
};

// 7.3.2.1.1
struct sps_t {
    int profile_idc;
    int constraint_set0_flag;
    int constraint_set1_flag;
    int constraint_set2_flag;
    int constraint_set3_flag;
    int constraint_set4_flag;
    int constraint_set5_flag;
    int reserved_zero_2bits;
    int level_idc;
    int seq_parameter_set_id;
    int chroma_format_idc;
    int residual_colour_transform_flag;  // separate_colour_plane_flag
    int bit_depth_luma_minus8;
    int bit_depth_chroma_minus8;
    int qpprime_y_zero_transform_bypass_flag;
    int seq_scaling_matrix_present_flag;
    // 12 lists with chroma_format_idc 3, else 8: lists 0 to 5 are 4x4, the
    // rest 8x8 (ScalingList8x8[i - 6]).
    int seq_scaling_list_present_flag[H264_MAX_SCALING_LISTS];
    int ScalingList4x4[6][16];
    int UseDefaultScalingMatrix4x4Flag[6];
    int ScalingList8x8[6][64];
    int UseDefaultScalingMatrix8x8Flag[6];
    int log2_max_frame_num_minus4;
    int pic_order_cnt_type;
    int log2_max_pic_order_cnt_lsb_minus4;
    int delta_pic_order_always_zero_flag;
    int offset_for_non_ref_pic;
    int offset_for_top_to_bottom_field;
    int num_ref_frames_in_pic_order_cnt_cycle;
    int offset_for_ref_frame[H264_MAX_POC_CYCLE];
    int num_ref_frames;
    int gaps_in_frame_num_value_allowed_flag;
    int pic_width_in_mbs_minus1;
    int pic_height_in_map_units_minus1;
    int frame_mbs_only_flag;
    int mb_adaptive_frame_field_flag;
    int direct_8x8_inference_flag;
    int frame_cropping_flag;
    int frame_crop_left_offset;
    int frame_crop_right_offset;
    int frame_crop_top_offset;
    int frame_crop_bottom_offset;
    int vui_parameters_present_flag;
    vui_t vui;
    // The one HRD set: with both NAL and VCL parameters present, the VCL set
    // read over the NAL one.
    hrd_t hrd;
    // The NAL HRD set as read, when the VCL set replaced it in hrd; the writer
    // then emits it after nal_hrd_parameters_present_flag.  A record filled
    // by a caller leaves _nal_hrd_kept 0 and has hrd written after each flag.
    hrd_t _nal_hrd;
    int _nal_hrd_kept;
};

// 7.3.2.2
struct pps_t {
    int pic_parameter_set_id;
    int seq_parameter_set_id;
    int entropy_coding_mode_flag;
    int pic_order_present_flag;  // bottom_field_pic_order_in_frame_present_flag
    int num_slice_groups_minus1;
    int slice_group_map_type;
    int run_length_minus1[H264_MAX_SLICE_GROUPS];
    int top_left[H264_MAX_SLICE_GROUPS];
    int bottom_right[H264_MAX_SLICE_GROUPS];
    int slice_group_change_direction_flag;
    int slice_group_change_rate_minus1;
    int pic_size_in_map_units_minus1;
    int slice_group_id[H264_MAX_MAP_UNITS];
    int num_ref_idx_l0_active_minus1;  // num_ref_idx_l0_default_active_minus1
    int num_ref_idx_l1_active_minus1;  // num_ref_idx_l1_default_active_minus1
    int weighted_pred_flag;
    int weighted_bipred_idc;
    int pic_init_qp_minus26;
    int pic_init_qs_minus26;
    int chroma_qp_index_offset;
    int deblocking_filter_control_present_flag;
    int constrained_intra_pred_flag;
    int redundant_pic_cnt_present_flag;
    int _more_rbsp_data_present;  // the tail below was present
    int transform_8x8_mode_flag;
    int pic_scaling_matrix_present_flag;
    // 6 lists, 8 with transform_8x8_mode_flag, 12 when the SPS it refers to
    // has chroma_format_idc 3; laid out as in sps_t.
    int pic_scaling_list_present_flag[H264_MAX_SCALING_LISTS];
    int ScalingList4x4[6][16];
    int UseDefaultScalingMatrix4x4Flag[6];
    int ScalingList8x8[6][64];
    int UseDefaultScalingMatrix8x8Flag[6];
    int second_chroma_qp_index_offset;
};

// 7.3.3.2
struct pwt_t {
    int luma_log2_weight_denom;
    int chroma_log2_weight_denom;
    int luma_weight_l0_flag[H264_MAX_REF_IDX];
    int luma_weight_l0[H264_MAX_REF_IDX];
    int luma_offset_l0[H264_MAX_REF_IDX];
    int chroma_weight_l0_flag[H264_MAX_REF_IDX];
    int chroma_weight_l0[H264_MAX_REF_IDX][2];
    int chroma_offset_l0[H264_MAX_REF_IDX][2];
    int luma_weight_l1_flag[H264_MAX_REF_IDX];
    int luma_weight_l1[H264_MAX_REF_IDX];
    int luma_offset_l1[H264_MAX_REF_IDX];
    int chroma_weight_l1_flag[H264_MAX_REF_IDX];
    int chroma_weight_l1[H264_MAX_REF_IDX][2];
    int chroma_offset_l1[H264_MAX_REF_IDX][2];
};

// One command of a reference picture list reordering (7.3.3.1).
struct rplr_cmd_t {
    int reordering_of_pic_nums_idc;
    int abs_diff_pic_num_minus1;  // idc 0 and 1
    int long_term_pic_num;        // idc 2
};

// 7.3.3.1.  The scalar fields keep one entry: the last idc read in either
// list (3, the end marker, after a complete read) and the last operand of
// each kind.  The lists themselves are kept too, end marker included, so
// that a header read and written back keeps every command; a record whose
// caller fills only the scalar fields leaves the counts 0 and is written
// from the scalar entry.
struct rplr_t {
    int ref_pic_list_reordering_flag_l0;
    int ref_pic_list_reordering_flag_l1;
    int reordering_of_pic_nums_idc;
    int abs_diff_pic_num_minus1;
    int long_term_pic_num;
    int _num_cmds_l0;
    int _num_cmds_l1;
    rplr_cmd_t _cmds_l0[H264_MAX_REORDER_CMDS];
    rplr_cmd_t _cmds_l1[H264_MAX_REORDER_CMDS];
};

// One memory management control operation (7.3.3.3).
struct mmco_t {
    int memory_management_control_operation;
    int difference_of_pic_nums_minus1;  // operations 1 and 3
    int long_term_pic_num;              // operation 2
    int long_term_frame_idx;            // operations 3 and 6
    int max_long_term_frame_idx_plus1;  // operation 4
};

// 7.3.3.3.  As for rplr_t: the scalar fields keep the last operation (0, the
// end marker, after a complete read) and the last operand of each kind; the
// list of operations as read, end marker included, is kept as well.
struct drpm_t {
    int no_output_of_prior_pics_flag;
    int long_term_reference_flag;
    int adaptive_ref_pic_marking_mode_flag;
    int memory_management_control_operation;
    int difference_of_pic_nums_minus1;
    int long_term_pic_num;
    int long_term_frame_idx;
    int max_long_term_frame_idx_plus1;
    int _num_mmcos;
    mmco_t _mmcos[H264_MAX_MMCOS];
};

// 7.3.3
struct slice_header_t {
    int first_mb_in_slice;
    int slice_type;  // as read, 0 to 9
    int pic_parameter_set_id;
    int frame_num;
    int field_pic_flag;
    int bottom_field_flag;
    int idr_pic_id;
    int pic_order_cnt_lsb;
    int delta_pic_order_cnt_bottom;
    int delta_pic_order_cnt[2];
    int redundant_pic_cnt;
    int direct_spatial_mv_pred_flag;
    int num_ref_idx_active_override_flag;
    int num_ref_idx_l0_active_minus1;  // 0 without the override: not taken from the PPS
    int num_ref_idx_l1_active_minus1;
    int cabac_init_idc;
    int slice_qp_delta;
    int sp_for_switch_flag;
    int slice_qs_delta;
    int disable_deblocking_filter_idc;
    int slice_alpha_c0_offset_div2;
    int slice_beta_offset_div2;
    int slice_group_change_cycle;
    pwt_t pwt;
    rplr_t rplr;
    drpm_t drpm;
    // Present when the SPS has separate_colour_plane_flag set, right after
    // pic_parameter_set_id.
    int colour_plane_id;
};

// The bytes after a slice header, kept when a caller attaches a record to
// h264_stream_t::slice_data.  rbsp_buf holds the RBSP from the first byte
// boundary after the header to its end (trailing bits and any
// cabac_zero_word included); it comes from malloc, each slice read frees the
// previous one, and the caller frees the last (free(rbsp_buf)) and the
// record.  A header that ran past the end of its data keeps nothing
// (rbsp_size 0, rbsp_buf null).
struct slice_data_rbsp_t {
    int rbsp_size;
    uint8_t* rbsp_buf;
    // The slice data bits that share the header's last byte (CAVLC slice
    // data starts right after the header, not at a byte boundary): their
    // count, 0 to 7, and their value.  The writer puts them back before
    // rbsp_buf.  With CABAC these are the cabac_alignment_one_bits.
    int _lead_bits;
    int _lead_bits_value;
};

// 7.3.2.4
struct aud_t {
    int primary_pic_type;
};

// What the library notices about a unit while reading it.
enum {
    H264_DIAG_REFUSED = 1,        // a value no record can hold, or outside the standard's range: unit refused
    H264_DIAG_MALFORMED = 2,      // 00 00 00, 00 00 01 or 00 00 02 inside the unit, or 00 00 03 then a byte above 03
    H264_DIAG_TRUNCATED = 3,      // the syntax ran past the end of the unit's data
    H264_DIAG_FORBIDDEN_BIT = 4,  // forbidden_zero_bit is 1
    H264_DIAG_MISSING_SET = 5,    // a slice names a PPS, or a PPS names an SPS, never received
    H264_DIAG_TRAILING_DATA = 6,  // data after rbsp_trailing_bits
    H264_DIAG_ALIGNMENT = 7,      // an SEI payload's alignment bits of the wrong value
    H264_DIAG_NO_MEMORY = 8,      // storage for the unit could not be allocated: unit refused
};

struct h264_diagnostic_t {
    int kind;             // H264_DIAG_*
    const char* element;  // the syntax element concerned, as the record names it, or null
    int has_value;        // value and limit hold something
    long long value;
    long long limit;
    // Bits from the unit's first bit (its NAL header), counted over the RBSP;
    // for a malformed byte pattern, over the unit's bytes as they stand.
    // -1 when unknown.
    long long bit_position;
    // The line written to standard error when no callback is set, or null
    // when nothing is written then.
    const char* text;
};

// Called for every diagnostic of a unit being read; the reading goes on.
typedef void (*h264_diagnostic_fn)(void* ctx, const h264_diagnostic_t* d);

// Sees every syntax element as it is read, in bitstream order, with the
// nesting of the syntax: a structure, a list of entries, one entry.  An
// element that runs past the end of the unit's data, and anything read
// after that or after a refusal, is not in the unit and is not shown.  Names
// are those of the record fields; i and j are an array entry's indices (-1
// when not an array entry); ue(v) and u(n) values are unsigned, se(v) values
// signed; bit positions as for diagnostics.
struct h264_observer_t {
    void* ctx;
    void (*element)(void* ctx, const char* name, int i, int j, long long value, long long bit_position);
    void (*bytes)(void* ctx, const char* name, const uint8_t* data, int size, long long bit_position);
    void (*begin)(void* ctx, const char* name);
    void (*begin_list)(void* ctx, const char* name);
    void (*begin_item)(void* ctx, int index);
    void (*end)(void* ctx);
};

struct h264_stream_t {
    nal_t* nal;
    sps_t* sps;                      // current SPS, a slot of sps_table
    pps_t* pps;                      // current PPS, a slot of pps_table
    aud_t* aud;
    sei_t* sei;                      // message being read or written, in seis
    int num_seis;
    slice_header_t* sh;
    slice_data_rbsp_t* slice_data;   // attached and owned by a caller
    sps_t* sps_table[H264_MAX_SPS];
    pps_t* pps_table[H264_MAX_PPS];
    sei_t** seis;
    // Where an SPS or PPS unit is read before it lands in its slot: a unit
    // that fails leaves the tables as they were, and nal->parsed then points
    // here, at what the unit was read as.
    sps_t* _sps_read;
    pps_t* _pps_read;
    // How many entries of the lists in sh may be non-zero: what the last
    // slice read filled, or every entry after a slice write (whose record a
    // caller may have filled).  The next slice read clears sh up to there
    // rather than all of it; a caller who stores into sh's lists itself and
    // then reads a slice without writing one clears them first.
    int _sh_weights_used[2];
    int _sh_cmds_used[2];
    int _sh_mmcos_used;
    // Set by a caller, null at creation: where diagnostics go (null: their
    // text, if any, to standard error, as the WARNING lines always were),
    // and who sees the elements read (null: nobody).
    h264_diagnostic_fn diagnostic;
    void* diagnostic_ctx;
    h264_observer_t* observer;
    // Which ids have been read into the tables, for the diagnostic of a
    // slice that names a set never received.
    uint32_t _sps_received;
    uint32_t _pps_received[H264_MAX_PPS / 32];
    // The unit being read: whether it was refused, and where it first ran
    // past its data.
    int _unit_refused;
    int _unit_ran_out;
    // The RBSP scratch of read_nal_unit, kept from unit to unit up to a
    // size (larger units get a block of their own for the call).
    uint8_t* _rbsp_scratch;
    int _rbsp_scratch_size;
};

// Stream state.  h264_new returns null when an allocation fails.
h264_stream_t* h264_new();
void h264_free(h264_stream_t* h);

// Annex B framing and emulation prevention (7.4.1).
int find_nal_unit(uint8_t* buf, int size, int* nal_start, int* nal_end);
// What find_nal_unit_escapes found in a unit's bytes after its header byte.
enum {
    // No zero pair followed by a byte of 03 or less: no emulation
    // prevention byte and no forbidden pattern; the RBSP is the bytes as
    // they stand.
    NAL_ESCAPES_NONE = 0,
    // Emulation prevention bytes (00 00 03, then a byte of 03 or less or
    // the unit's end), and no forbidden pattern.
    NAL_ESCAPES_CLEAN = 1,
    // A forbidden pattern: 00 00 02, or 00 00 03 then a byte above 03.
    NAL_ESCAPES_FORBIDDEN = 2,
};
// As find_nal_unit; for a unit found (a return above 0) *escapes also gets
// what the unit holds, one of the NAL_ESCAPES_ values.  A caller that tests
// it for non-zero learns whether the unit needs unescaping or checking.
int find_nal_unit_escapes(uint8_t* buf, int size, int* nal_start, int* nal_end, int* escapes);
int nal_to_rbsp(const uint8_t* nal_buf, int* nal_size, uint8_t* rbsp_buf, int* rbsp_size);
int rbsp_to_nal(const uint8_t* rbsp_buf, const int* rbsp_size, uint8_t* nal_buf, int* nal_size);

// NAL units: a byte count on success, 0 for a type that is not handled,
// -1 for malformed input or output that does not fit.
int read_nal_unit(h264_stream_t* h, uint8_t* buf, int size);
// As read_nal_unit, for a unit of which find_nal_unit_escapes gave
// *escapes 0: the RBSP is read where it lies, without a copy or a search.
int read_nal_unit_unescaped(h264_stream_t* h, uint8_t* buf, int size);
// As read_nal_unit, for a unit of which find_nal_unit_escapes gave
// `escapes`: NAL_ESCAPES_NONE reads it as read_nal_unit_unescaped does;
// NAL_ESCAPES_CLEAN unescapes no more of a large slice than its header can
// take and does not search the rest for forbidden patterns, which the
// framing found none of; any other value reads it as read_nal_unit does.
int read_nal_unit_framed(h264_stream_t* h, uint8_t* buf, int size, int escapes);
int peek_nal_unit(h264_stream_t* h, uint8_t* buf, int size);
int write_nal_unit(h264_stream_t* h, uint8_t* buf, int size);

// 7.2 and 7.3.2.10 to 7.3.2.11
int more_rbsp_data(h264_stream_t* h, bs_t* b);
int more_rbsp_trailing_data(h264_stream_t* h, bs_t* b);
void read_rbsp_trailing_bits(h264_stream_t* h, bs_t* b);
void write_rbsp_trailing_bits(h264_stream_t* h, bs_t* b);
void read_rbsp_slice_trailing_bits(h264_stream_t* h, bs_t* b);
void write_rbsp_slice_trailing_bits(h264_stream_t* h, bs_t* b);

// Ceil(Log2(x)) for x >= 1, 0 for x <= 0.
int intlog2(int x);

// Sequence parameter set, with VUI and HRD parameters.
void read_seq_parameter_set_rbsp(h264_stream_t* h, bs_t* b);
void write_seq_parameter_set_rbsp(h264_stream_t* h, bs_t* b);
void read_scaling_list(bs_t* b, int* scalingList, int sizeOfScalingList, int* useDefaultScalingMatrixFlag);
void write_scaling_list(bs_t* b, int* scalingList, int sizeOfScalingList, int useDefaultScalingMatrixFlag);
void read_vui_parameters(h264_stream_t* h, bs_t* b);
void write_vui_parameters(h264_stream_t* h, bs_t* b);
void read_hrd_parameters(h264_stream_t* h, bs_t* b);
void write_hrd_parameters(h264_stream_t* h, bs_t* b);

// Picture parameter set.
void read_pic_parameter_set_rbsp(h264_stream_t* h, bs_t* b);
void write_pic_parameter_set_rbsp(h264_stream_t* h, bs_t* b);

// SEI RBSP and messages.
void read_sei_rbsp(h264_stream_t* h, bs_t* b);
void read_sei_message(h264_stream_t* h, bs_t* b);
void write_sei_rbsp(h264_stream_t* h, bs_t* b);
void write_sei_message(h264_stream_t* h, bs_t* b);
int _read_ff_coded_number(bs_t* b);
void _write_ff_coded_number(bs_t* b, int n);

// Slice layer (7.3.2.8) and slice header (7.3.3) with its nested structures.
// slice_type values 0 to 4 and 5 to 9 name the kinds P, B, I, SP and SI.
enum {
    SH_SLICE_TYPE_P = 0,
    SH_SLICE_TYPE_B = 1,
    SH_SLICE_TYPE_I = 2,
    SH_SLICE_TYPE_SP = 3,
    SH_SLICE_TYPE_SI = 4,
};
int is_slice_type(int slice_type, int cmp_type);
void read_slice_layer_rbsp(h264_stream_t* h, bs_t* b);
void read_slice_header(h264_stream_t* h, bs_t* b);
void write_slice_layer_rbsp(h264_stream_t* h, bs_t* b);
void write_slice_header(h264_stream_t* h, bs_t* b);
void read_ref_pic_list_reordering(h264_stream_t* h, bs_t* b);
void write_ref_pic_list_reordering(h264_stream_t* h, bs_t* b);
void read_pred_weight_table(h264_stream_t* h, bs_t* b);
void write_pred_weight_table(h264_stream_t* h, bs_t* b);
void read_dec_ref_pic_marking(h264_stream_t* h, bs_t* b);
void write_dec_ref_pic_marking(h264_stream_t* h, bs_t* b);

// Access unit delimiter, end of sequence, end of stream, filler data.
void read_access_unit_delimiter_rbsp(h264_stream_t* h, bs_t* b);
void write_access_unit_delimiter_rbsp(h264_stream_t* h, bs_t* b);
void read_end_of_seq_rbsp(h264_stream_t* h, bs_t* b);
void write_end_of_seq_rbsp(h264_stream_t* h, bs_t* b);
void read_end_of_stream_rbsp(h264_stream_t* h, bs_t* b);
void write_end_of_stream_rbsp(h264_stream_t* h, bs_t* b);
void read_filler_data_rbsp(h264_stream_t* h, bs_t* b);
void write_filler_data_rbsp(h264_stream_t* h, bs_t* b);

// Dumps, to h264_dbgfile (standard output while it is null).
extern FILE* h264_dbgfile;
void debug_nal(h264_stream_t* h, nal_t* nal);
void debug_bytes(uint8_t* buf, int len);
void debug_sps(sps_t* sps);
void debug_pps(pps_t* pps);
void debug_slice_header(slice_header_t* sh);
// The names the dumps print: of nal_unit_type (Table 7-1), slice_type,
// primary_pic_type (Table 7-5) and an SEI payloadType (Annex D); "Unknown"
// for values they do not name.
const char* h264_nal_unit_type_name(int nal_unit_type);
const char* h264_slice_type_name(int slice_type);
const char* h264_primary_pic_type_name(int primary_pic_type);
const char* h264_sei_type_name(int payloadType);
void debug_aud(aud_t* aud);
void debug_seis(h264_stream_t* h);

#endif
