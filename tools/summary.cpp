// The stream summary.
//
// Pictures are found as a decoder finds them: a primary coded picture starts
// at the first VCL NAL unit that differs from the previous one in one of the
// ways clause 7.4.1.2.4 lists, or that follows one of the non-VCL units
// which clause 7.4.1.2.3 lets start an access unit.  Each picture's order
// count is derived from its first slice as clause 8.2.1 says, with the state
// the clause keeps from the previous (reference) picture; the reordering
// depth counts, for each frame, complementary field pair or unpaired field,
// the ones before it in decoding order that come after it in output order,
// as max_num_reorder_frames (E.2.1) does.
#include "summary.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "json_lines.h"

namespace {

// What is kept in full is capped, so that the summary of a capture of any
// length stays small; the counts always cover everything.
constexpr size_t kMaxSetEntries = 256;       // parameter set entries of each kind
// GOPs past this number still count in gop_count and in the shortest, longest and total length;
// close_gop just keeps them off the list and adds one to gops_left_out.
constexpr size_t kMaxGops = 1000;            // GOPs listed
constexpr size_t kMaxPatternLetters = 1024;  // letters of a GOP's pattern
// The first pictures in decoding order are the ones listed. There is no counter for the rest:
// json() takes the size of the list from the picture count.
constexpr size_t kMaxPictures = 1000;        // pictures listed in the JSON report
// Kinds are tallied before this limit is tested, so the totals by kind go on growing after the
// list is full.
constexpr size_t kMaxDiagnostics = 1000;     // diagnostics listed
// Frames (or pairs, or unpaired fields) looked back over for the reordering
// depth and for repeated order counts; the DPB holds at most 16 frames
// (A.3.1), so a conforming stream never reorders across more.  A power of 2.
constexpr unsigned kReorderWindow = 32;

// Slice kinds, as slice_type % 5 gives them (Table 7-6).
enum { KIND_P = 0, KIND_B = 1, KIND_I = 2, KIND_SP = 3, KIND_SI = 4, NUM_KINDS = 5 };
// Indexed by the KIND_ values, so the order has to follow the enum. The strings are also the keys
// and values of the JSON report, where a change would be seen by its readers.
const char* const kKindNames[NUM_KINDS] = {"P", "B", "I", "SP", "SI"};
// The letter of a picture in a GOP pattern: SP counts as P, SI as I.
const char kKindLetters[NUM_KINDS] = {'P', 'B', 'I', 'P', 'I'};

// A picture's kind from the kinds of its slices: B if any slice is B, else
// P, SP, I and SI in that order.
int picture_kind(unsigned mask)
{
    static const int order[NUM_KINDS] = {KIND_B, KIND_P, KIND_SP, KIND_I, KIND_SI};
    for (int k : order)
        if (mask & (1u << k)) return k;
    // Reached with an empty mask, when no slice of the picture had a slice_type from 0 to 9. The
    // result must be a valid index, as callers use it on the kind tables directly.
    return KIND_I;
}

// Arithmetic of derived counts that hostile streams could drive past 64 bits:
// it wraps instead.
long long wrap_add(long long a, long long b)
{
    // Signed overflow is undefined in C++, unsigned arithmetic is taken modulo 2^64. The detour
    // through unsigned gives the same sum whenever the true one fits.
    return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}
// The product counterpart of wrap_add, used for the order count of types 1 and 2. 2^62 times 4
// comes out as 0.
long long wrap_mul(long long a, long long b)
{
    return static_cast<long long>(static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b));
}

// Length in bits of ue(v) coding the value.
int ue_bits(uint32_t v)
{
    // Widened before the addition: in 32 bits the value 0xFFFFFFFF plus one would be 0, for which
    // __builtin_clzll has no defined result.
    uint64_t w = static_cast<uint64_t>(v) + 1;
    // An Exp-Golomb code has as many leading zeros as value + 1 has bits after its top one, then
    // those bits themselves. For 7, w is 8 with 60 leading zeros in 64 bits, so 2 * 3 + 1 = 7
    // bits; for 0 it is 1 bit.
    return 2 * (63 - __builtin_clzll(w)) + 1;
}

// An element plus the constant its semantics add (bit_depth_luma_minus8 +
// 8): the records keep any 32-bit value a stream codes.
long long plus(int v, int k) { return static_cast<long long>(v) + k; }

// The attribute makes GCC and Clang check the arguments against the format string. It sits on a
// declaration of its own because GCC does not accept it there on a function definition.
void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...)
{
    // Most lines fit the buffer; a longer one (a GOP pattern of a thousand
    // letters) is formatted again into the string itself.
    char buf[512];
    // Formatting uses up an argument list, so the possible second attempt needs a copy taken
    // before the first one runs. Both lists have to be ended.
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length without the terminating zero, even when it had to cut. So
    // 511 characters fit the buffer and 512 do not. A negative result, a formatting error, appends
    // nothing.
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        s.append(buf, static_cast<size_t>(n));
    } else if (n >= 0) {
        size_t at = s.size();
        // vsnprintf writes a terminating zero after the text, so the string is first grown by one
        // byte more than needed and then cut back to the text.
        s.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&s[at], static_cast<size_t>(n) + 1, fmt, again);
        s.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// ---------------------------------------------------------------------------
// Names of parameter set values

// A.2 and its later profiles; the constraint flags select the subsets that
// share a profile_idc.
const char* profile_name(const sps_t* s)
{
    // One flag can mean different things under different profiles, so the flags are only looked at
    // within the cases below that use them; where a case ignores a flag, its value does not change
    // the name.
    bool c1 = s->constraint_set1_flag, c3 = s->constraint_set3_flag, c4 = s->constraint_set4_flag,
         c5 = s->constraint_set5_flag;
    switch (s->profile_idc) {
    case 66: return c1 ? "Constrained Baseline" : "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    // The pair of flags is tested before the single one, since a stream with both set would
    // otherwise be called Progressive High.
    case 100: return c4 && c5 ? "Constrained High" : c4 ? "Progressive High" : "High";
    // Here constraint_set3_flag is tested first: with both flags set, the intra name wins over the
    // progressive one.
    case 110: return c3 ? "High 10 Intra" : c4 ? "Progressive High 10" : "High 10";
    case 122: return c3 ? "High 4:2:2 Intra" : "High 4:2:2";
    case 244: return c3 ? "High 4:4:4 Intra" : "High 4:4:4 Predictive";
    case 44: return "CAVLC 4:4:4 Intra";
    case 83: return c5 ? "Scalable Constrained Baseline" : "Scalable Baseline";
    case 86: return c3 ? "Scalable High Intra" : c5 ? "Scalable Constrained High" : "Scalable High";
    case 118: return "Multiview High";
    case 128: return "Stereo High";
    case 134: return "MFC High";
    case 135: return "MFC Depth High";
    case 138: return "Multiview Depth High";
    case 139: return "Enhanced Multiview Depth High";
    default: return "unknown";
    }
}

// The level number of Table A-1: level_idc / 10, and "1b" for level_idc 9,
// or 11 with constraint_set3_flag in the Baseline, Main and Extended
// profiles (A.3.1, A.3.2).
std::string level_name(const sps_t* s)
{
    int l = s->level_idc;
    // For other profiles, level_idc 11 with constraint_set3_flag set stays "1.1", because there
    // the flag has another use, such as the intra subsets named above.
    bool low_profile = s->profile_idc == 66 || s->profile_idc == 77 || s->profile_idc == 88;
    if (l == 9 || (l == 11 && s->constraint_set3_flag && low_profile)) return "1b";
    // The tenths are added only when they are not zero: 31 gives "3.1" and 40 gives "4".
    std::string r = std::to_string(l / 10);
    if (l % 10) r += "." + std::to_string(l % 10);
    return r;
}

// Names the coded chroma_format_idc, not ChromaArrayType. A stream with separately coded colour
// planes is therefore still 4:4:4 here, and the reports state the separate planes next to it.
const char* chroma_format_name(int chroma_format_idc)
{
    switch (chroma_format_idc) {
    case 0: return "4:0:0";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    case 3: return "4:4:4";
    default: return "unknown";
    }
}

// Table E-1
bool sample_aspect_ratio(const vui_t& v, int* w, int* h)
{
    // Indexed by aspect_ratio_idc. Row 0 stands for the unspecified ratio and just keeps the index
    // aligned; the range test below rejects 0 before the table is read.
    static const int table[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                     {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                     {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
    // 255 is Extended_SAR: the ratio is coded in the stream itself. It is passed on as coded,
    // without reducing it or testing for zero.
    if (v.aspect_ratio_idc == 255) {
        *w = v.sar_width;
        *h = v.sar_height;
        return true;
    }
    // For 0 and for 17 to 254 the outputs are left unwritten, so a caller must look at the result
    // before it reads them. The test also keeps the index inside the table.
    if (v.aspect_ratio_idc < 1 || v.aspect_ratio_idc > 16) return false;
    *w = table[v.aspect_ratio_idc][0];
    *h = table[v.aspect_ratio_idc][1];
    return true;
}

// Table E-2
const char* video_format_name(int v)
{
    static const char* const names[] = {"component", "PAL", "NTSC", "SECAM", "MAC", "unspecified"};
    // The bounds are those of the array above; a new name needs the 5 changed as well.
    return v >= 0 && v <= 5 ? names[v] : "reserved";
}

// Tables E-3, E-4 and E-5, short names.
const char* colour_primaries_name(int v)
{
    // Numbers without a case, such as 0 and 3, share one name. The reports print the number beside
    // the name, so it is still clear which one was coded.
    switch (v) {
    case 1: return "bt709";
    case 2: return "unspecified";
    case 4: return "bt470m";
    case 5: return "bt470bg";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case 8: return "film";
    case 9: return "bt2020";
    case 10: return "smpte428";
    case 11: return "smpte431";
    case 12: return "smpte432";
    case 22: return "ebu3213";
    default: return "reserved";
    }
}

// The three colour tables cannot stand in for each other, though many names recur: 4 is "gamma22"
// here, "bt470m" among the primaries and "fcc" among the matrices.
const char* transfer_characteristics_name(int v)
{
    switch (v) {
    case 1: return "bt709";
    case 2: return "unspecified";
    case 4: return "gamma22";
    case 5: return "gamma28";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case 8: return "linear";
    case 9: return "log100";
    case 10: return "log316";
    case 11: return "iec61966-2-4";
    case 12: return "bt1361e";
    case 13: return "iec61966-2-1";
    case 14: return "bt2020-10";
    case 15: return "bt2020-12";
    case 16: return "smpte2084";
    case 17: return "smpte428";
    case 18: return "arib-std-b67";
    default: return "reserved";
    }
}

const char* matrix_coefficients_name(int v)
{
    // Unlike in the two tables before, 0 is a value with a meaning here: the samples are coded as
    // G, B and R without a matrix.
    switch (v) {
    case 0: return "gbr";
    case 1: return "bt709";
    case 2: return "unspecified";
    case 4: return "fcc";
    case 5: return "bt470bg";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case 8: return "ycgco";
    case 9: return "bt2020nc";
    case 10: return "bt2020c";
    case 11: return "smpte2085";
    case 12: return "chroma-derived-nc";
    case 13: return "chroma-derived-c";
    case 14: return "ictcp";
    default: return "reserved";
    }
}

// ---------------------------------------------------------------------------
// Values derived from a sequence parameter set

struct sps_geometry {
    // 64 bits because the inputs can be any 32-bit value. The cropped size can be zero or negative
    // when the offsets exceed the coded size; geometry() does not clamp it, and sps_unit() reports
    // it.
    long long coded_width, coded_height;
    long long crop_left, crop_right, crop_top, crop_bottom;  // in luma samples
    long long width, height;                                  // after cropping
};

// 7.4.2.1.1: the frame size in macroblocks, and the cropping rectangle in
// units of CropUnitX and CropUnitY, which depend on ChromaArrayType and on
// whether fields may be coded.
sps_geometry geometry(const sps_t* s)
{
    sps_geometry g{};
    // The cast makes a record value with its top bit set a large positive number, and the addition
    // is done in 64 bits, so the result is at least 1 and does not wrap.
    long long width_mbs = static_cast<long long>(static_cast<uint32_t>(s->pic_width_in_mbs_minus1)) + 1;
    long long height_map_units = static_cast<long long>(static_cast<uint32_t>(s->pic_height_in_map_units_minus1)) + 1;
    // A map unit is one macroblock row in a stream of frames only and two rows otherwise. 34 map
    // units with frame_mbs_only_flag 0 make 68 rows, so a coded height of 1088.
    long long frame_height_mbs = (2 - (s->frame_mbs_only_flag ? 1 : 0)) * height_map_units;
    g.coded_width = width_mbs * 16;
    g.coded_height = frame_height_mbs * 16;
    // With separate colour planes each plane is coded like a monochrome picture, so
    // ChromaArrayType is 0 although chroma_format_idc says 4:4:4.
    int chroma_array_type = s->residual_colour_transform_flag ? 0 : s->chroma_format_idc;
    long long sub_width = 1, sub_height = 1;  // Table 6-1
    // Types 0 and 3 match neither test and keep the factors of 1.
    if (chroma_array_type == 1) sub_width = sub_height = 2;
    if (chroma_array_type == 2) sub_width = 2;
    long long field_factor = 2 - (s->frame_mbs_only_flag ? 1 : 0);
    long long unit_x = chroma_array_type == 0 ? 1 : sub_width;
    // Cropping has to keep chroma samples whole, and lines of both fields where fields are
    // allowed. For 4:2:0 with fields the unit is 2 * 2 = 4 lines, so a bottom offset of 2 takes 8
    // lines off 1088 and leaves 1080; with frames only, the same crop needs an offset of 4.
    long long unit_y = chroma_array_type == 0 ? field_factor : sub_height * field_factor;
    // Without the flag the crop values stay at the zeros of the initialisation above, so the
    // subtraction below needs no case of its own.
    if (s->frame_cropping_flag) {
        g.crop_left = unit_x * static_cast<uint32_t>(s->frame_crop_left_offset);
        g.crop_right = unit_x * static_cast<uint32_t>(s->frame_crop_right_offset);
        g.crop_top = unit_y * static_cast<uint32_t>(s->frame_crop_top_offset);
        g.crop_bottom = unit_y * static_cast<uint32_t>(s->frame_crop_bottom_offset);
    }
    g.width = g.coded_width - g.crop_left - g.crop_right;
    g.height = g.coded_height - g.crop_top - g.crop_bottom;
    return g;
}

const char* coding_name(const sps_t* s)
{
    // mb_adaptive_frame_field_flag is coded only when frame_mbs_only_flag is 0, so it is consulted
    // only after this test.
    if (s->frame_mbs_only_flag) return "frames";
    return s->mb_adaptive_frame_field_flag ? "frames, fields and MBAFF frames" : "frames and fields";
}

struct hrd_schedule {
    unsigned long long bit_rate;  // bits per second
    unsigned long long cpb_size;  // bits
    bool cbr;
};

// E.2.2: BitRate = (bit_rate_value_minus1 + 1) * 2^(6 + bit_rate_scale),
// CpbSize = (cpb_size_value_minus1 + 1) * 2^(4 + cpb_size_scale).
hrd_schedule schedule(const hrd_t& h, int i)
{
    hrd_schedule r;
    // The mask keeps the scale within its 4 coded bits, which bounds the shift at 21. The largest
    // result is 2^32 << 21 = 2^53, within 64 bits. As an example, 15624 with scale 0 gives 15625 *
    // 64 = 1000000 bits per second.
    r.bit_rate = (static_cast<unsigned long long>(static_cast<uint32_t>(h.bit_rate_value_minus1[i])) + 1)
                 << (6 + (h.bit_rate_scale & 15));
    r.cpb_size = (static_cast<unsigned long long>(static_cast<uint32_t>(h.cpb_size_value_minus1[i])) + 1)
                 << (4 + (h.cpb_size_scale & 15));
    r.cbr = h.cbr_flag[i] != 0;
    return r;
}

int schedule_count(const hrd_t& h)
{
    // The callers use the result as the bound of their index into the arrays of the record, so it
    // is held between 1 and H264_MAX_CPB whatever the stream coded.
    int n = h.cpb_cnt_minus1 + 1;
    return n < 1 ? 1 : n > H264_MAX_CPB ? H264_MAX_CPB : n;
}

// The NAL and VCL HRD parameters as read: with both present, the record
// keeps the NAL set apart.
const hrd_t* nal_hrd(const sps_t* s)
{
    // A null result means there is nothing to report; both reports skip the set then. Without the
    // VUI the flags inside it are not consulted.
    if (!s->vui_parameters_present_flag || !s->vui.nal_hrd_parameters_present_flag) return nullptr;
    // With both sets present, s->hrd is the VCL one, as vcl_hrd() returns it. The NAL set must
    // come from the copy kept apart, and if none was kept it is left out rather than reported with
    // the VCL values.
    if (s->vui.vcl_hrd_parameters_present_flag) return s->_nal_hrd_kept ? &s->_nal_hrd : nullptr;
    return &s->hrd;
}
const hrd_t* vcl_hrd(const sps_t* s)
{
    if (!s->vui_parameters_present_flag || !s->vui.vcl_hrd_parameters_present_flag) return nullptr;
    return &s->hrd;
}

// time_scale / (2 * num_units_in_tick): a frame lasts two ticks (E.2.1).
bool frame_rate(const sps_t* s, double* fps)
{
    if (!s->vui_parameters_present_flag || !s->vui.timing_info_present_flag) return false;
    // Both elements are 32 bits wide. Taken as unsigned, a value with the top bit set does not
    // turn the rate negative.
    uint32_t ticks = static_cast<uint32_t>(s->vui.num_units_in_tick);
    uint32_t scale = static_cast<uint32_t>(s->vui.time_scale);
    // Guards the division. A time_scale of 50 with 1 unit per tick gives 50 / 2 = 25 frames per
    // second, and 60000 with 1001 gives about 29.97.
    if (ticks == 0) return false;
    *fps = static_cast<double>(scale) / (2.0 * ticks);
    return true;
}

// A rate for the text report, and one for JSON that keeps what a double
// holds.
std::string number(double v, int digits = 6)
{
    // The digits are significant ones, not decimals: 30000/1001 prints as 29.97 with the default
    // 6. The 17 that sps_json() asks for are enough to read the same double back.
    char buf[64];
    snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

std::string bits_per_second(unsigned long long v)
{
    // The larger unit is chosen only when the remainder is zero: 1500000 becomes "1.5 Mbit/s",
    // 1234500 becomes "1234.5 kbit/s" as it is no multiple of 1000, and 1234 stays "1234 bit/s".
    char buf[64];
    if (v >= 1000000 && v % 1000 == 0)
        snprintf(buf, sizeof buf, "%g Mbit/s", static_cast<double>(v) / 1e6);
    else if (v >= 1000 && v % 10 == 0)
        snprintf(buf, sizeof buf, "%g kbit/s", static_cast<double>(v) / 1e3);
    else
        snprintf(buf, sizeof buf, "%llu bit/s", v);
    return buf;
}

// What the 7.4.1.2.4 comparisons look at in a slice header.
struct slice_key {
    // These are copies, so that a slice can be compared with the one before it after the parser
    // has moved on. An element added to the comparison must also be filled in by slice().
    int frame_num;
    int pic_parameter_set_id;
    int field_pic_flag;
    int bottom_field_flag;
    int nal_ref_idc;
    int pic_order_cnt_type;
    int pic_order_cnt_lsb;
    int delta_pic_order_cnt_bottom;
    int delta_pic_order_cnt[2];
    int idr;
    int idr_pic_id;
};

// 7.4.1.2.4: whether `cur` is the first VCL NAL unit of a new primary coded
// picture, `prev` being the previous one of the primary coded picture.
bool starts_new_picture(const slice_key& prev, const slice_key& cur)
{
    if (cur.frame_num != prev.frame_num) return true;
    if (cur.pic_parameter_set_id != prev.pic_parameter_set_id) return true;
    if (cur.field_pic_flag != prev.field_pic_flag) return true;
    // bottom_field_flag means something only in field slices. The test before has already made
    // sure that both slices agree on being fields or not.
    if (cur.field_pic_flag && cur.bottom_field_flag != prev.bottom_field_flag) return true;
    // Only the change between reference and non-reference counts: going from 1 to 2 stays in the
    // same picture, going from 1 to 0 starts a new one.
    if ((cur.nal_ref_idc == 0) != (prev.nal_ref_idc == 0)) return true;
    // The order count elements are compared only when both slices use the type that codes them.
    // For type 0, the element for the bottom field counts as well as the low bits.
    if (cur.pic_order_cnt_type == 0 && prev.pic_order_cnt_type == 0 &&
        (cur.pic_order_cnt_lsb != prev.pic_order_cnt_lsb ||
         cur.delta_pic_order_cnt_bottom != prev.delta_pic_order_cnt_bottom))
        return true;
    if (cur.pic_order_cnt_type == 1 && prev.pic_order_cnt_type == 1 &&
        (cur.delta_pic_order_cnt[0] != prev.delta_pic_order_cnt[0] ||
         cur.delta_pic_order_cnt[1] != prev.delta_pic_order_cnt[1]))
        return true;
    if (cur.idr != prev.idr) return true;
    // Two IDR pictures in a row can agree in everything compared so far, as frame_num and the
    // order count can be the same in both; idr_pic_id is what tells them apart.
    if (cur.idr && prev.idr && cur.idr_pic_id != prev.idr_pic_id) return true;
    return false;
}

// The summary's own diagnostic kinds, numbered apart from the library's and
// the analyzer's.
enum {
    // The values after this one count up from 200. They share the kind field of a diagnostic with
    // the library's kinds, so the ranges must not meet, or kind_name() would give the wrong name.
    DIAG_FRAME_NUM_GAP = 200,    // frame_num skips values the SPS does not allow to skip
    DIAG_DUPLICATE_POC,          // two frames of one period with the same order count
    DIAG_REORDER_OVER_LIMIT,     // more reordering than max_num_reorder_frames allows
    DIAG_CROPPING,               // the cropping rectangle leaves no picture
};

const char* kind_name(int kind)
{
    switch (kind) {
    case DIAG_FRAME_NUM_GAP: return "frame_num_gap";
    case DIAG_DUPLICATE_POC: return "duplicate_poc";
    case DIAG_REORDER_OVER_LIMIT: return "reorder_over_limit";
    case DIAG_CROPPING: return "cropping";
    // Kinds that come in through stream_summary::diagnostic() are not from the enum above and get
    // their name here.
    default: return diagnostic_kind_name(kind);
    }
}

}  // namespace

// The running state of one summary. unit() sorts units into here; slice() groups slices into
// pictures, start_picture() derives the numbering and order count from the first slice, and
// finish_picture() does what needs the slices of the whole picture: its kind, its list entry and
// its place in a GOP. Work therefore lags behind the input by one picture, one GOP and one output
// unit, which finish_all() settles. The reports only read it.
struct stream_summary::state {
    // Units
    long long input_size = 0;
    long long units = 0;
    long long unit_bytes = 0;
    // The three arrays are indexed by nal_unit_type, which unit() masks to 0 to 31.
    long long type_count[32] = {};
    long long type_bytes[32] = {};
    // Counts units with a negative return code; a code of 0 is not counted here.
    long long type_failed[32] = {};
    long long discarded_bytes = 0;
    long long discarded_spans = 0;

    // Parameter sets: an entry for each unit that gave its id new content.
    // One entry per distinct content of a set: where it came, which entry
    // of the same id it replaced, and how many units repeated it.
    template <class Set>
    struct set_entry {
        long long offset;
        long long redefines;  // offset of the entry it replaced, or -1
        long long repeats;    // later units of the same id and content
        Set set;
    };
    // The sets of one kind seen so far, the last content of each id, and
    // the entries listed (at most kMaxSetEntries).
    template <class Set, int Ids>
    struct set_table {
        // The entries are held by pointer, so a growing vector moves pointers and not whole
        // parameter set records. An entry keeps its index for good, which last_entry depends on.
        std::vector<std::unique_ptr<set_entry<Set>>> entries;
        long long left_out = 0;
        // The last content of an id is kept apart from the listed entries: repeats and
        // redefinitions must still be told apart once the list is full.
        std::unique_ptr<Set> last[Ids];
        long long last_offset[Ids] = {};
        // The index in entries of an id's current content, or -1 while the id is unseen or when
        // its current content did not fit in the list.
        int last_entry[Ids];
        set_table()
        {
            for (int& e : last_entry) e = -1;
        }
        // A unit of set `id` at `offset`: true when its content is new for
        // that id (the first, or a redefinition).
        bool add(int id, long long offset, const Set* s)
        {
            // Other ids would index past the arrays. Such a unit is not recorded, and the caller
            // is told that there is nothing new.
            if (id < 0 || id >= Ids) return false;
            // The whole record is compared byte for byte, and only with the last content of the
            // id. Content A, then B, then A again gives three entries, the third redefining the
            // second; it is not a repeat of the first.
            if (last[id] && memcmp(last[id].get(), s, sizeof(Set)) == 0) {
                if (last_entry[id] >= 0) entries[static_cast<size_t>(last_entry[id])]->repeats++;
                return false;
            }
            // Must be read before last and last_offset are overwritten below. The result points to
            // the unit that introduced the replaced content, not to a later repeat of it.
            long long redefines = last[id] ? last_offset[id] : -1;
            if (!last[id]) last[id].reset(new Set);
            memcpy(last[id].get(), s, sizeof(Set));
            last_offset[id] = offset;
            // The last content is already updated at this point, so comparison goes on correctly
            // with a full list. The index is set to -1 so that repeats of the unlisted content are
            // not credited to an older entry.
            if (entries.size() >= kMaxSetEntries) {
                left_out++;
                last_entry[id] = -1;
                return true;
            }
            std::unique_ptr<set_entry<Set>> e(new set_entry<Set>);
            e->offset = offset;
            e->redefines = redefines;
            e->repeats = 0;
            memcpy(&e->set, s, sizeof(Set));
            last_entry[id] = static_cast<int>(entries.size());
            entries.push_back(std::move(e));
            return true;
        }
    };
    // One table per kind, with as many ids as the library has for it. sps_unit() and pps_unit()
    // fill them, and both reports walk the entries in input order.
    set_table<sps_t, H264_MAX_SPS> sps_sets;
    set_table<pps_t, H264_MAX_PPS> pps_sets;

    // Slices
    long long slices = 0;
    // A part of slices: coded slice units whose parsing failed or gave no record. They do not take
    // part in finding pictures.
    long long slices_not_read = 0;
    long long redundant_slices = 0;
    long long auxiliary_slices = 0;
    long long min_slices = 0, max_slices = 0;

    // The picture being gathered.
    struct picture {
        long long offset;        // of the first unit of its access unit
        long long slice_offset;  // of its first slice
        int slices;
        unsigned kinds;  // a bit per slice kind
        bool idr, ref, field, bottom, mmco5, second_field;
        int frame_num;
        long long top_poc, bottom_poc, poc;
        long long period;
        int max_num_reorder_frames;  // of its SPS, -1 when not given
    };
    // While true, cur is a picture whose slices are still arriving. slice() opens it, and
    // finish_picture() closes it when the next picture begins or the input ends.
    bool in_picture = false;
    picture cur{};
    // The previous primary slice's key and the current one's, alternately.
    slice_key keys[2] = {};
    // Index of the previous primary slice's key. The other element is free for the slice being
    // read, so switching between them needs no copy.
    int last_key = 0;
    // A unit that starts an access unit after the last VCL unit (7.4.1.2.3)
    // has been seen: the next primary slice starts a picture.  Its offset is
    // the access unit's.
    long long au_start = -1;

    // Raised when a picture starts, while its kind is counted when it ends. The two totals agree
    // only after finish_all().
    long long pictures = 0;
    long long kind_count[NUM_KINDS] = {};
    long long idr_count = 0;
    long long frames = 0, top_fields = 0, bottom_fields = 0, field_pairs = 0;

    struct picture_entry {
        long long offset;
        int slices;
        int kind;
        bool idr, ref, mmco5;
        int structure;  // 0 frame, 1 top field, 2 bottom field
        int frame_num;
        long long poc, top_poc, bottom_poc, period;
    };
    std::vector<picture_entry> picture_list;

    // Picture order count state (8.2.1)
    long long prev_poc_msb = 0, prev_poc_lsb = 0;        // of the previous reference picture
    // The part of the order count of types 1 and 2 that grows by MaxFrameNum each time frame_num
    // wraps; type 0 goes by the two values above instead.
    long long prev_frame_num_offset = 0;
    int prev_frame_num = 0;                              // of the previous picture
    // Stays false until the first IDR or reference picture, so that an input cut out of the middle
    // of a stream does not begin with a false report of missing frames.
    bool have_prev_ref = false;
    int prev_ref_frame_num = 0;                          // PrevRefFrameNum (7.4.3)
    long long period = -1;                               // IDR and mmco 5 pictures start one
    long long frame_num_gaps = 0;
    long long frame_num_gaps_allowed = 0;

    // Output units for the reordering depth: a frame, a complementary field
    // pair or a field, in decoding order, the last kReorderWindow of them.
    struct out_unit {
        long long period;
        long long poc;
        long long offset;
        int frame_num;
        bool single_field, bottom;
        int max_num_reorder_frames;
        int poc_element;  // 0 pic_order_cnt_lsb, 1 delta_pic_order_cnt[0], 2 none
        long long poc_bit;
        // No unit before it in its period has a greater count than this
        // (the counts of pairs can only have become less since).
        long long max_before;
    };
    // A ring: output unit number n is at n & (kReorderWindow - 1), which works because the size is
    // a power of 2. A new unit overwrites the one 32 before it.
    out_unit window[kReorderWindow];
    // The total since the start, not the filling of the window. The last unit is number out_units
    // - 1, and it may still change while it is a single field.
    unsigned long long out_units = 0;
    unsigned long long period_first_unit = 0;  // the first output unit of the period
    long long period_max_poc = 0;              // the greatest count of the period so far
    long long reorder_depth = 0;
    long long duplicate_pocs = 0;
    long long reorder_over_limit = 0;

    // GOPs
    struct gop {
        long long offset;
        long long length;
        std::string pattern;
        long long letters_left_out;
        bool idr;
        bool starts_with_i;  // false for the pictures before the first I picture
        long long leading;   // after the I picture in decoding order, before it in output order
        long long period, poc;
    };
    bool in_gop = false;
    // Valid while in_gop is set. The object is reused for the next GOP, so finish_picture() must
    // set each of its fields when it starts one.
    gop cur_gop{};
    std::vector<gop> gops;
    long long gop_count = 0, gops_left_out = 0;
    long long min_gop = 0, max_gop = 0, total_gop = 0;

    // Diagnostics
    // A diagnostic as kept for the report.
    struct diag_entry {
        long long offset;
        int kind;
        bool has_element, has_value, has_limit;
        std::string element;
        long long value, limit, bit;
        std::string message;
    };
    std::vector<diag_entry> diags;
    long long diag_count = 0, diags_left_out = 0;
    struct kind_tally {
        int kind;
        long long count;
    };
    // In the order in which the kinds first occurred, which is also the order in the reports. The
    // list is searched from the front, which is cheap with so few kinds.
    std::vector<kind_tally> diag_kinds;

    void add_diagnostic(long long offset, int kind, const char* element, bool has_value, long long value,
                        bool has_limit, long long limit, long long bit, const std::string& message);
    void sps_unit(long long offset, const sps_t* s);
    void pps_unit(long long offset, const pps_t* p);
    void slice(long long offset, const h264_stream_t* h);
    void start_picture(long long offset, const h264_stream_t* h, const slice_key& key);
    void finish_picture();
    void push_output_unit(const out_unit& u);
    void evaluate_last_output_unit();
    void close_gop();
    void finish_all();

    void text(std::string& s) const;
    void json(std::string& s) const;
};

// The single way in for the diagnostics of the library and of the summary itself. A bit of -1
// means that no position is known. The has_ flags say whether value and limit may be shown, so 0
// can be a real value. The element name is copied, so the caller's string need not outlive the
// call.
void stream_summary::state::add_diagnostic(long long offset, int kind, const char* element, bool has_value,
                                           long long value, bool has_limit, long long limit, long long bit,
                                           const std::string& message)
{
    diag_count++;
    bool found = false;
    for (kind_tally& t : diag_kinds)
        if (t.kind == kind) {
            t.count++;
            found = true;
        }
    if (!found) diag_kinds.push_back({kind, 1});
    // Comes after the tallies on purpose: a diagnostic that is not listed has still been counted
    // in total and by kind.
    if (diags.size() >= kMaxDiagnostics) {
        diags_left_out++;
        return;
    }
    diag_entry e;
    e.offset = offset;
    e.kind = kind;
    e.has_element = element != nullptr;
    if (element) e.element = element;
    e.has_value = has_value;
    e.has_limit = has_limit;
    e.value = value;
    e.limit = limit;
    e.bit = bit;
    e.message = message;
    diags.push_back(std::move(e));
}

void stream_summary::state::sps_unit(long long offset, const sps_t* s)
{
    // Returning on repeated content means that a set sent again before each IDR picture has its
    // cropping reported once and not each time.
    if (!sps_sets.add(s->seq_parameter_set_id, offset, s)) return;
    sps_geometry g = geometry(s);
    if (g.width <= 0 || g.height <= 0)
        add_diagnostic(offset, DIAG_CROPPING, g.width <= 0 ? "frame_crop_right_offset" : "frame_crop_bottom_offset",
                       false, 0, false, 0, -1,
                       "the cropping rectangle leaves no picture: " + std::to_string(g.width) + "x" +
                           std::to_string(g.height) + " of " + std::to_string(g.coded_width) + "x" +
                           std::to_string(g.coded_height));
}

void stream_summary::state::pps_unit(long long offset, const pps_t* p)
{
    // The result is not needed, as no values derived from a picture parameter set are checked
    // here.
    pps_sets.add(p->pic_parameter_set_id, offset, p);
}

void stream_summary::state::slice(long long offset, const h264_stream_t* h)
{
    const slice_header_t* sh = h->sh;
    const sps_t* sps = h->sps;
    if (sh->redundant_pic_cnt > 0) {
        // A redundant coded picture repeats parts of the primary one.
        redundant_slices++;
        return;
    }
    // The slot that does not hold the previous slice. The previous key has to stay intact for
    // starts_new_picture() below.
    slice_key& key = keys[last_key ^ 1];
    key.frame_num = sh->frame_num;
    key.pic_parameter_set_id = sh->pic_parameter_set_id;
    key.field_pic_flag = sh->field_pic_flag;
    key.bottom_field_flag = sh->bottom_field_flag;
    key.nal_ref_idc = h->nal->nal_ref_idc;
    key.pic_order_cnt_type = sps->pic_order_cnt_type;
    key.pic_order_cnt_lsb = sh->pic_order_cnt_lsb;
    key.delta_pic_order_cnt_bottom = sh->delta_pic_order_cnt_bottom;
    key.delta_pic_order_cnt[0] = sh->delta_pic_order_cnt[0];
    key.delta_pic_order_cnt[1] = sh->delta_pic_order_cnt[1];
    // Stored as 0 or 1, so comparing two keys compares whether the units are IDR and nothing else
    // about their types.
    key.idr = h->nal->nal_unit_type == NAL_UNIT_TYPE_CODED_SLICE_IDR;
    key.idr_pic_id = sh->idr_pic_id;
    // Three ways to a new picture: there is none yet, a unit that opens an access unit came since
    // the last slice, or the headers differ. The first test also keeps the empty initial key from
    // being compared.
    if (!in_picture || au_start >= 0 || starts_new_picture(keys[last_key], key)) {
        // The old picture has to be finished first, since start_picture() overwrites cur and moves
        // on the state that belongs to it.
        if (in_picture) finish_picture();
        start_picture(offset, h, key);
    }
    // Switched for each primary slice, also within a picture, so the next one is compared with its
    // direct predecessor and not with the first slice of the picture.
    last_key ^= 1;
    cur.slices++;
    // The bit of each slice_type's kind (Table 7-6).
    static const unsigned kind_bits[10] = {1u << KIND_P, 1u << KIND_B, 1u << KIND_I, 1u << KIND_SP, 1u << KIND_SI,
                                           1u << KIND_P, 1u << KIND_B, 1u << KIND_I, 1u << KIND_SP, 1u << KIND_SI};
    // The cast turns a negative slice_type into a large number, so one comparison covers both ends
    // of the table. A slice outside it is still counted in the picture but adds no kind.
    if (static_cast<unsigned>(sh->slice_type) < 10) cur.kinds |= kind_bits[sh->slice_type];
}

void stream_summary::state::start_picture(long long offset, const h264_stream_t* h, const slice_key& key)
{
    const slice_header_t* sh = h->sh;
    const sps_t* sps = h->sps;
    picture p{};
    // When an access unit delimiter, parameter set or similar unit came first, the picture is
    // placed at that unit; slice_offset keeps the place of the slice itself for the diagnostics.
    // Clearing au_start afterwards stops it from splitting the next slice off into another
    // picture.
    p.offset = au_start >= 0 ? au_start : offset;
    au_start = -1;
    p.slice_offset = offset;
    p.idr = key.idr != 0;
    p.ref = key.nal_ref_idc != 0;
    p.field = key.field_pic_flag != 0;
    p.bottom = p.field && key.bottom_field_flag != 0;
    p.frame_num = key.frame_num;
    p.max_num_reorder_frames = sps->vui_parameters_present_flag && sps->vui.bitstream_restriction_flag
                                   ? sps->vui.num_reorder_frames
                                   : -1;
    // Only reference pictures other than IDR pictures can carry these commands. Operation 5 drops
    // the reference pictures and restarts the numbering, so it affects frame_num, order count and
    // period below.
    if (p.ref && !p.idr && sh->drpm.adaptive_ref_pic_marking_mode_flag) {
        int n = sh->drpm._num_mmcos;
        if (n > H264_MAX_MMCOS) n = H264_MAX_MMCOS;
        for (int i = 0; i < n; i++)
            if (sh->drpm._mmcos[i].memory_management_control_operation == 5) p.mmco5 = true;
    }
    pictures++;

    // Where the frame_num and the order count elements sit in the unit
    // (7.3.3), counted from the NAL header, for the diagnostics.
    long long frame_num_bit = 8 + ue_bits(static_cast<uint32_t>(sh->first_mb_in_slice)) +
                              ue_bits(static_cast<uint32_t>(sh->slice_type)) +
                              ue_bits(static_cast<uint32_t>(sh->pic_parameter_set_id)) +
                              (sps->residual_colour_transform_flag ? 2 : 0);
    int frame_num_bits = sps->log2_max_frame_num_minus4 + 4;
    long long poc_bit = frame_num_bit + frame_num_bits + (sps->frame_mbs_only_flag ? 0 : 1 + (p.field ? 1 : 0)) +
                        (p.idr ? ue_bits(static_cast<uint32_t>(sh->idr_pic_id)) : 0);

    // frame_num gaps (7.4.3, 8.2.5.2): a reference picture's frame_num is
    // the previous reference picture's or the one after it.
    long long max_frame_num = 1LL << (frame_num_bits < 4 ? 4 : frame_num_bits > 16 ? 16 : frame_num_bits);
    // An IDR picture starts its numbering afresh, so it has nothing to be compared with.
    if (!p.idr && have_prev_ref) {
        long long expected = (prev_ref_frame_num + 1) % max_frame_num;
        // The same frame_num is also allowed, as for the second field of a reference frame. The
        // one after it is due for the next frame, wrapping from max_frame_num - 1 to 0.
        if (p.frame_num != prev_ref_frame_num && p.frame_num != expected) {
            // The remainder of a negative number is negative in C++, hence the second addition and
            // remainder. From 14 to 1 with a maximum of 16: (1 - 14 - 1) % 16 = -14, plus 16 is 2,
            // the missing frames being 15 and 0.
            long long missing = ((p.frame_num - prev_ref_frame_num - 1) % max_frame_num + max_frame_num) % max_frame_num;
            if (sps->gaps_in_frame_num_value_allowed_flag) {
                // The stream has declared that it may skip values, so this is counted for the
                // report but raises no diagnostic.
                frame_num_gaps_allowed++;
            } else {
                frame_num_gaps++;
                add_diagnostic(p.slice_offset, DIAG_FRAME_NUM_GAP, "frame_num", true, p.frame_num, false, 0,
                               frame_num_bit,
                               "frame_num " + std::to_string(p.frame_num) + " after " +
                                   std::to_string(prev_ref_frame_num) + " where " + std::to_string(expected) +
                                   " was due: " + std::to_string(missing) +
                                   " frames missing, and gaps_in_frame_num_value_allowed_flag is 0");
            }
            // As after the frames that 8.2.5.2 infers.
            prev_ref_frame_num = static_cast<int>((p.frame_num + max_frame_num - 1) % max_frame_num);
        }
    }

    // Picture order count (8.2.1).
    bool top = !p.field || !p.bottom;     // the picture has a top field
    bool bottom = !p.field || p.bottom;   // and a bottom field
    long long frame_num_offset = 0;
    if (!p.idr) {
        // A frame_num lower than that of the picture before means that it wrapped. With a maximum
        // of 16, going from 15 to 0 raises the offset by 16, so offset plus frame_num goes on from
        // 15 to 16. An IDR picture keeps the 0 set above.
        frame_num_offset = prev_frame_num > p.frame_num ? prev_frame_num_offset + max_frame_num : prev_frame_num_offset;
    }
    switch (sps->pic_order_cnt_type) {
    case 0: {  // 8.2.1.1
        // Must happen before the comparison below, or the low bits of an IDR picture would be
        // measured against the sequence before it.
        if (p.idr) prev_poc_msb = prev_poc_lsb = 0;
        int lsb_bits = sps->log2_max_pic_order_cnt_lsb_minus4 + 4;
        long long max_lsb = 1LL << (lsb_bits < 4 ? 4 : lsb_bits > 16 ? 16 : lsb_bits);
        long long lsb = sh->pic_order_cnt_lsb;
        long long msb;
        // Only the low bits are coded; a jump of half the range or more is read as a wrap. With
        // max_lsb 16, previous low bits 14 and now 2, the difference of 12 is at least 8, so msb
        // grows by 16 and the count is 18 rather than 2. From 2 to 14 it is a step back, to -2.
        if (lsb < prev_poc_lsb && prev_poc_lsb - lsb >= max_lsb / 2)
            msb = prev_poc_msb + max_lsb;
        else if (lsb > prev_poc_lsb && lsb - prev_poc_lsb > max_lsb / 2)
            msb = prev_poc_msb - max_lsb;
        else
            msb = prev_poc_msb;
        if (top) p.top_poc = msb + lsb;
        // In a frame the bottom field is coded as a difference from the top one; a bottom field
        // picture has low bits of its own.
        if (!p.field)
            p.bottom_poc = p.top_poc + sh->delta_pic_order_cnt_bottom;
        else if (bottom)
            p.bottom_poc = msb + lsb;
        // Only a reference picture becomes the base of the next one's comparison. A non-reference
        // picture leaves both values alone, as a decoder may not have received it.
        if (p.ref) {
            if (p.mmco5) {
                // After an mmco 5 picture, its order count is taken as 0
                // (tempPicOrderCnt subtracted): the top field's remains.
                long long temp = !p.field ? (p.top_poc < p.bottom_poc ? p.top_poc : p.bottom_poc)
                                          : (p.bottom ? p.bottom_poc : p.top_poc);
                prev_poc_msb = 0;
                // A frame with top 10 and bottom 8 has temp 8, so the base of the next picture is
                // 10 - 8 = 2; if the top is the lesser of the two, it is 0.
                prev_poc_lsb = p.bottom ? 0 : p.top_poc - temp;
            } else {
                prev_poc_msb = msb;
                prev_poc_lsb = lsb;
            }
        }
        break;
    }
    case 1: {  // 8.2.1.2
        // The count bounds the index into offset_for_ref_frame, so it is held to the size of that
        // array.
        int n = sps->num_ref_frames_in_pic_order_cnt_cycle;
        if (n < 0) n = 0;
        if (n > H264_MAX_POC_CYCLE) n = H264_MAX_POC_CYCLE;
        // With an empty cycle this stays 0, and the branch that divides by n is then not entered.
        long long abs_frame_num = n != 0 ? wrap_add(frame_num_offset, p.frame_num) : 0;
        if (!p.ref && abs_frame_num > 0) abs_frame_num--;
        long long expected = 0;
        if (abs_frame_num > 0) {
            long long delta_per_cycle = 0;
            for (int i = 0; i < n; i++) delta_per_cycle += sps->offset_for_ref_frame[i];
            // Whole cycles passed and the position in the current one. With offsets 2 and 4 and
            // abs_frame_num 5, that is 4 / 2 = 2 cycles and position 0, so the expected count is 2
            // * 6 + 2 = 14.
            long long cycle = (abs_frame_num - 1) / n;
            long long in_cycle = (abs_frame_num - 1) % n;
            expected = wrap_mul(cycle, delta_per_cycle);
            for (long long i = 0; i <= in_cycle; i++) expected = wrap_add(expected, sps->offset_for_ref_frame[i]);
        }
        if (!p.ref) expected = wrap_add(expected, sps->offset_for_non_ref_pic);
        if (!p.field) {
            p.top_poc = wrap_add(expected, sh->delta_pic_order_cnt[0]);
            p.bottom_poc = wrap_add(wrap_add(p.top_poc, sps->offset_for_top_to_bottom_field), sh->delta_pic_order_cnt[1]);
        } else if (!p.bottom) {
            p.top_poc = wrap_add(expected, sh->delta_pic_order_cnt[0]);
        } else {
            p.bottom_poc = wrap_add(wrap_add(expected, sps->offset_for_top_to_bottom_field), sh->delta_pic_order_cnt[0]);
        }
        break;
    }
    default: {  // 8.2.1.3; the library refuses other types
        long long temp = 0;
        if (!p.idr) {
            // Output order is decoding order for this type. A reference picture gets twice its
            // running frame number and a non-reference picture one less: for 3 these are 6 and 5,
            // so the non-reference one still follows the 4 of the frame before.
            temp = wrap_mul(2, wrap_add(frame_num_offset, p.frame_num));
            if (!p.ref) temp = wrap_add(temp, -1);
        }
        if (top) p.top_poc = temp;
        if (bottom) p.bottom_poc = temp;
        break;
    }
    }
    // PicOrderCnt() of 8.2.1: the lesser of a frame's two.
    p.poc = !p.field ? (p.top_poc < p.bottom_poc ? p.top_poc : p.bottom_poc) : p.bottom ? p.bottom_poc : p.top_poc;
    // After operation 5 the following picture counts on from frame_num 0 and offset 0, as it would
    // after an IDR picture.
    prev_frame_num_offset = p.mmco5 ? 0 : frame_num_offset;
    prev_frame_num = p.mmco5 ? 0 : p.frame_num;
    // Only IDR and reference pictures move the base of the gap test. A non-reference picture
    // leaves it, so the picture after it may use the same frame_num again.
    if (p.idr) {
        prev_ref_frame_num = 0;
        have_prev_ref = true;
    } else if (p.ref) {
        prev_ref_frame_num = p.mmco5 ? 0 : p.frame_num;
        have_prev_ref = true;
    }

    // The output unit: a field joins the one before it when the two make a
    // complementary field pair (opposite parity, consecutive in decoding
    // order, one frame_num, the second neither IDR nor with mmco 5).  An IDR
    // or mmco 5 picture starts a new period of order counts; every picture
    // before it is output before it (C.4.4), and an mmco 5 picture's own
    // count is 0 after its decoding (8.2.1).
    if (p.idr || p.mmco5 || period < 0) period++;
    p.period = period;
    // The reordering works with this value, while the picture keeps its own count in poc for the
    // reports.
    long long output_poc = p.mmco5 ? 0 : p.poc;
    out_unit* last = out_units > 0 ? &window[(out_units - 1) & (kReorderWindow - 1)] : nullptr;
    // The period has been raised before this test if needed, so comparing it also keeps a field
    // from joining one of the sequence before. Once a pair is made, single_field is false and a
    // third field cannot join it.
    if (p.field && !p.idr && !p.mmco5 && last != nullptr && last->single_field && last->period == period &&
        last->bottom != p.bottom && last->frame_num == p.frame_num) {
        last->single_field = false;
        // A pair is output at the earlier of its two fields. The unit can be altered here because
        // it is not evaluated until the next one is pushed.
        if (output_poc < last->poc) last->poc = output_poc;
        p.second_field = true;
        field_pairs++;
    } else {
        out_unit u;
        u.period = period;
        u.poc = output_poc;
        u.offset = p.slice_offset;
        u.frame_num = p.frame_num;
        u.single_field = p.field;
        u.bottom = p.bottom;
        u.max_num_reorder_frames = p.max_num_reorder_frames;
        // Which element a duplicate order count is blamed on. It is 2, for none, when the type
        // codes no such element or the SPS says that the differences are absent and taken as zero.
        u.poc_element = sps->pic_order_cnt_type == 0                                          ? 0
                        : sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag ? 1
                                                                                               : 2;
        u.poc_bit = poc_bit;
        // Also evaluates the unit before this one, which can no longer gain a second field.
        push_output_unit(u);
    }
    if (!p.field)
        frames++;
    else if (p.bottom)
        bottom_fields++;
    else
        top_fields++;
    // The slice count and the kinds in p are still zero; slice() adds the first slice right after
    // this returns.
    cur = p;
    in_picture = true;
}

void stream_summary::state::push_output_unit(const out_unit& u)
{
    // Has to come first: the last unit is final now, and its evaluation needs period_first_unit as
    // it was before a new period changes it.
    evaluate_last_output_unit();
    out_unit& w = window[out_units & (kReorderWindow - 1)];
    w = u;
    // The slot of the previous unit is not the one just written, so its period can still be read.
    // In a new period the earlier units are out of the comparison, as they are all output before
    // it.
    if (out_units == 0 || window[(out_units - 1) & (kReorderWindow - 1)].period != u.period) {
        period_first_unit = out_units;
        period_max_poc = u.poc;
        // One less than its own count, so the first unit of a period passes the shortcut in
        // evaluate_last_output_unit() without a search. A second field can only lower that count,
        // and then the search range is empty anyway.
        w.max_before = u.poc - 1;
    } else {
        // Taken before the maximum includes this unit, since it must cover only the units before
        // it.
        w.max_before = period_max_poc;
        if (u.poc > period_max_poc) period_max_poc = u.poc;
    }
    out_units++;
}

// The units before the last one in decoding order, in its period, that
// follow it in output order.
void stream_summary::state::evaluate_last_output_unit()
{
    if (out_units == 0) return;
    unsigned long long n = out_units - 1;
    const out_unit& u = window[n & (kReorderWindow - 1)];
    long long depth = 0;
    long long same_poc_offset = -1;
    // Most frames come after everything before them: nothing to count.
    unsigned long long back = u.poc > u.max_before ? 0 : n - period_first_unit;
    // Older units have been overwritten in the ring, and the slot 32 back would be that of the
    // unit itself.
    if (back > kReorderWindow - 1) back = kReorderWindow - 1;
    for (unsigned long long k = 1; k <= back; k++) {
        const out_unit& e = window[(n - k) & (kReorderWindow - 1)];
        // For frames decoded with the counts 0, 8, 4 and 2, evaluating the last one finds 4 and 8
        // greater, so its depth is 2. The stream's reorder depth is the greatest value found this
        // way.
        depth += e.poc > u.poc;
        // The search runs backwards, so the offset kept is that of the nearest earlier unit with
        // the same count. One diagnostic is given even when there are more.
        if (e.poc == u.poc && same_poc_offset < 0) same_poc_offset = e.offset;
    }
    if (depth > reorder_depth) reorder_depth = depth;
    static const char* const poc_elements[] = {"pic_order_cnt_lsb", "delta_pic_order_cnt[0]", nullptr};
    if (same_poc_offset >= 0) {
        duplicate_pocs++;
        add_diagnostic(u.offset, DIAG_DUPLICATE_POC, poc_elements[u.poc_element], true, u.poc, false, 0,
                       u.poc_element < 2 ? u.poc_bit : -1,
                       "PicOrderCnt " + std::to_string(u.poc) + " is also that of the picture at offset " +
                           std::to_string(same_poc_offset));
    }
    // The limit is -1 when the SPS gives none, which turns this test off; a limit of 0 is a real
    // one and forbids any reordering.
    if (u.max_num_reorder_frames >= 0 && depth > u.max_num_reorder_frames) {
        reorder_over_limit++;
        add_diagnostic(u.offset, DIAG_REORDER_OVER_LIMIT, "max_num_reorder_frames", true, depth, true,
                       u.max_num_reorder_frames, -1,
                       std::to_string(depth) + " frames before this one in decoding order follow it in output order; "
                       "the SPS allows " + std::to_string(u.max_num_reorder_frames));
    }
}

void stream_summary::state::finish_picture()
{
    in_picture = false;
    const picture& p = cur;
    int kind = picture_kind(p.kinds);
    kind_count[kind]++;
    if (p.idr) idr_count++;
    // A finished picture has at least one slice, so 0 can stand for not set yet.
    if (p.slices < min_slices || min_slices == 0) min_slices = p.slices;
    if (p.slices > max_slices) max_slices = p.slices;

    if (picture_list.size() < kMaxPictures) {
        picture_entry e;
        e.offset = p.offset;
        e.slices = p.slices;
        e.kind = kind;
        e.idr = p.idr;
        e.ref = p.ref;
        e.mmco5 = p.mmco5;
        e.structure = !p.field ? 0 : p.bottom ? 2 : 1;
        e.frame_num = p.frame_num;
        e.poc = p.poc;
        e.top_poc = p.top_poc;
        e.bottom_poc = p.bottom_poc;
        e.period = p.period;
        picture_list.push_back(e);
    }

    // A GOP starts at every I picture, unless it is the second field of a
    // frame.
    bool intra = kind == KIND_I || kind == KIND_SI;
    long long output_poc = p.mmco5 ? 0 : p.poc;
    if ((intra && !p.second_field) || !in_gop) {
        if (in_gop) close_gop();
        in_gop = true;
        cur_gop.offset = p.offset;
        cur_gop.length = 0;
        cur_gop.pattern.clear();
        cur_gop.letters_left_out = 0;
        cur_gop.idr = p.idr;
        cur_gop.starts_with_i = intra;
        cur_gop.leading = 0;
        cur_gop.period = p.period;
        cur_gop.poc = output_poc;
    } else if (cur_gop.starts_with_i && p.period == cur_gop.period && output_poc < cur_gop.poc) {
        cur_gop.leading++;
    }
    cur_gop.length++;
    if (cur_gop.pattern.size() < kMaxPatternLetters)
        cur_gop.pattern += kKindLetters[kind];
    else
        cur_gop.letters_left_out++;
}

void stream_summary::state::close_gop()
{
    in_gop = false;
    gop_count++;
    long long len = cur_gop.length;
    // Tested by the count and not by a zero minimum, and before the list limit, so GOPs that are
    // not listed still enter the figures.
    if (gop_count == 1 || len < min_gop) min_gop = len;
    if (len > max_gop) max_gop = len;
    total_gop += len;
    if (gops.size() < kMaxGops) {
        gops.push_back(cur_gop);
        cur_gop.pattern.reserve(64);
    } else {
        gops_left_out++;
    }
}

void stream_summary::state::finish_all()
{
    // The order matters: finishing the last picture can close one GOP and open another, which the
    // next line then closes. The last output unit waits for a second field that can no longer
    // come, so it is evaluated here.
    if (in_picture) finish_picture();
    if (in_gop) close_gop();
    evaluate_last_output_unit();
}

// ---------------------------------------------------------------------------
// Reports

namespace {

std::string constraint_flags(const sps_t* s)
{
    std::string r;
    const int f[6] = {s->constraint_set0_flag, s->constraint_set1_flag, s->constraint_set2_flag,
                      s->constraint_set3_flag, s->constraint_set4_flag, s->constraint_set5_flag};
    // The flags are written in the order 0 to 5: a string of "110000" means that sets 0 and 1 are
    // claimed.
    for (int v : f) r += v ? '1' : '0';
    return r;
}

void sps_text(std::string& t, const sps_t* s)
{
    // The names are interpretations, so the coded numbers and flags they were taken from are
    // printed with them.
    appendf(t, "    profile %s, level %s (profile_idc %d, level_idc %d, constraint_set0..5 %s)\n", profile_name(s),
            level_name(s).c_str(), s->profile_idc, s->level_idc, constraint_flags(s).c_str());
    appendf(t, "    %s%s, %lld-bit luma, %lld-bit chroma\n", chroma_format_name(s->chroma_format_idc),
            s->residual_colour_transform_flag ? " (separate planes)" : "", plus(s->bit_depth_luma_minus8, 8),
            plus(s->bit_depth_chroma_minus8, 8));
    sps_geometry g = geometry(s);
    appendf(t, "    %lldx%lld coded, %lldx%lld shown", g.coded_width, g.coded_height, g.width, g.height);
    if (s->frame_cropping_flag)
        appendf(t, " (cropped left %lld, right %lld, top %lld, bottom %lld)", g.crop_left, g.crop_right, g.crop_top,
                g.crop_bottom);
    appendf(t, "; %s\n", coding_name(s));
    const vui_t& v = s->vui;
    bool vui = s->vui_parameters_present_flag != 0;
    t += "    ";
    int sw, shh;
    // The order of the tests matters: sw and shh are written only when sample_aspect_ratio()
    // returns true, and this is the one branch that prints them.
    if (vui && v.aspect_ratio_info_present_flag && sample_aspect_ratio(v, &sw, &shh))
        appendf(t, "SAR %d:%d", sw, shh);
    else if (vui && v.aspect_ratio_info_present_flag)
        appendf(t, "SAR unspecified (aspect_ratio_idc %d)", v.aspect_ratio_idc);
    else
        t += "SAR not given";
    double fps;
    if (frame_rate(s, &fps))
        appendf(t, "; %s frames/s (time_scale %u, num_units_in_tick %u%s)", number(fps).c_str(),
                static_cast<uint32_t>(v.time_scale), static_cast<uint32_t>(v.num_units_in_tick),
                v.fixed_frame_rate_flag ? ", fixed" : "");
    else
        t += "; frame rate not given";
    t += '\n';
    if (vui && v.video_signal_type_present_flag) {
        appendf(t, "    colour: %s, %s range", video_format_name(v.video_format),
                v.video_full_range_flag ? "full" : "limited");
        if (v.colour_description_present_flag)
            appendf(t, ", primaries %s (%d), transfer %s (%d), matrix %s (%d)",
                    colour_primaries_name(v.colour_primaries), v.colour_primaries,
                    transfer_characteristics_name(v.transfer_characteristics), v.transfer_characteristics,
                    matrix_coefficients_name(v.matrix_coefficients), v.matrix_coefficients);
        t += '\n';
    }
    // Either pointer can be null. The order here has to match the names in hrd_names.
    const hrd_t* hrds[2] = {nal_hrd(s), vcl_hrd(s)};
    static const char* const hrd_names[2] = {"NAL", "VCL"};
    for (int k = 0; k < 2; k++) {
        if (!hrds[k]) continue;
        appendf(t, "    %s HRD:", hrd_names[k]);
        int n = schedule_count(*hrds[k]);
        for (int i = 0; i < n; i++) {
            hrd_schedule c = schedule(*hrds[k], i);
            appendf(t, "%s %s, CPB %llu bits, %s", i ? ";" : "", bits_per_second(c.bit_rate).c_str(), c.cpb_size,
                    c.cbr ? "CBR" : "VBR");
        }
        t += '\n';
    }
    appendf(t, "    max_num_ref_frames %d, frame_num %d bits%s, pic_order_cnt_type %d", s->num_ref_frames,
            s->log2_max_frame_num_minus4 + 4, s->gaps_in_frame_num_value_allowed_flag ? " (gaps allowed)" : "",
            s->pic_order_cnt_type);
    if (vui && v.bitstream_restriction_flag)
        appendf(t, ", max_num_reorder_frames %d, max_dec_frame_buffering %d", v.num_reorder_frames,
                v.max_dec_frame_buffering);
    t += '\n';
}

void sps_json(json::writer& w, const sps_t* s)
{
    w.num("profile_idc", s->profile_idc);
    w.str("profile", profile_name(s));
    w.num("level_idc", s->level_idc);
    w.str("level", level_name(s).c_str());
    w.begin_array("constraint_set_flags");
    const int f[6] = {s->constraint_set0_flag, s->constraint_set1_flag, s->constraint_set2_flag,
                      s->constraint_set3_flag, s->constraint_set4_flag, s->constraint_set5_flag};
    // Elements of an array have no key, hence the null name.
    for (int v : f) w.num(nullptr, v);
    w.end_array();
    w.num("chroma_format_idc", s->chroma_format_idc);
    w.str("chroma_format", chroma_format_name(s->chroma_format_idc));
    w.boolean("separate_colour_plane", s->residual_colour_transform_flag != 0);
    w.num("bit_depth_luma", plus(s->bit_depth_luma_minus8, 8));
    w.num("bit_depth_chroma", plus(s->bit_depth_chroma_minus8, 8));
    sps_geometry g = geometry(s);
    w.num("coded_width", g.coded_width);
    w.num("coded_height", g.coded_height);
    w.num("width", g.width);
    w.num("height", g.height);
    w.begin_object("crop");
    w.num("left", g.crop_left);
    w.num("right", g.crop_right);
    w.num("top", g.crop_top);
    w.num("bottom", g.crop_bottom);
    w.end_object();
    w.boolean("frame_mbs_only", s->frame_mbs_only_flag != 0);
    // Combined with frame_mbs_only_flag, so that the result is false for a stream of frames only.
    w.boolean("mbaff", !s->frame_mbs_only_flag && s->mb_adaptive_frame_field_flag);
    w.str("coding", coding_name(s));
    const vui_t& v = s->vui;
    bool vui = s->vui_parameters_present_flag != 0;
    if (vui && v.aspect_ratio_info_present_flag) {
        w.begin_object("sar");
        w.num("aspect_ratio_idc", v.aspect_ratio_idc);
        int sw, shh;
        // An unspecified or reserved aspect_ratio_idc gives an object that holds the number alone,
        // unlike the null of a stream that has no such element.
        if (sample_aspect_ratio(v, &sw, &shh)) {
            w.num("width", sw);
            w.num("height", shh);
        }
        w.end_object();
    } else {
        w.raw("sar", "null");
    }
    if (vui && v.timing_info_present_flag) {
        w.begin_object("timing");
        w.num("num_units_in_tick", static_cast<uint32_t>(v.num_units_in_tick));
        w.num("time_scale", static_cast<uint32_t>(v.time_scale));
        w.boolean("fixed_frame_rate", v.fixed_frame_rate_flag != 0);
        double fps;
        // Absent when num_units_in_tick is 0; the coded numbers above are still given then.
        if (frame_rate(s, &fps)) w.raw("frame_rate", number(fps, 17));
        w.end_object();
    } else {
        w.raw("timing", "null");
    }
    if (vui && v.video_signal_type_present_flag) {
        w.begin_object("colour");
        w.num("video_format", v.video_format);
        w.boolean("full_range", v.video_full_range_flag != 0);
        if (v.colour_description_present_flag) {
            w.num("colour_primaries", v.colour_primaries);
            w.str("primaries", colour_primaries_name(v.colour_primaries));
            w.num("transfer_characteristics", v.transfer_characteristics);
            w.str("transfer", transfer_characteristics_name(v.transfer_characteristics));
            w.num("matrix_coefficients", v.matrix_coefficients);
            w.str("matrix", matrix_coefficients_name(v.matrix_coefficients));
        }
        w.end_object();
    } else {
        w.raw("colour", "null");
    }
    const hrd_t* hrds[2] = {nal_hrd(s), vcl_hrd(s)};
    static const char* const hrd_keys[2] = {"nal_hrd", "vcl_hrd"};
    for (int k = 0; k < 2; k++) {
        // An absent set leaves its key out, unlike "sar", "timing" and "colour", which are written
        // as null.
        if (!hrds[k]) continue;
        w.begin_array(hrd_keys[k]);
        int n = schedule_count(*hrds[k]);
        for (int i = 0; i < n; i++) {
            hrd_schedule c = schedule(*hrds[k], i);
            w.begin_object();
            // schedule() yields at most 2^53, so the conversion to a signed type keeps the value.
            w.num("bit_rate", static_cast<long long>(c.bit_rate));
            w.num("cpb_size", static_cast<long long>(c.cpb_size));
            w.boolean("cbr", c.cbr);
            w.end_object();
        }
        w.end_array();
    }
    w.num("max_num_ref_frames", s->num_ref_frames);
    w.num("log2_max_frame_num", s->log2_max_frame_num_minus4 + 4);
    w.boolean("gaps_in_frame_num_allowed", s->gaps_in_frame_num_value_allowed_flag != 0);
    w.num("pic_order_cnt_type", s->pic_order_cnt_type);
    if (vui && v.bitstream_restriction_flag) {
        w.num("max_num_reorder_frames", v.num_reorder_frames);
        w.num("max_dec_frame_buffering", v.max_dec_frame_buffering);
    }
}

const char* bipred_name(int idc)
{
    switch (idc) {
    case 0: return "default";
    case 1: return "explicit";
    case 2: return "implicit";
    default: return "reserved";
    }
}

void pps_text(std::string& t, const pps_t* p)
{
    appendf(t, "    SPS %d, %s, weighted P %s, weighted B %s (%d), 8x8 transform %s, %lld slice group%s",
            p->seq_parameter_set_id, p->entropy_coding_mode_flag ? "CABAC" : "CAVLC",
            p->weighted_pred_flag ? "on" : "off", bipred_name(p->weighted_bipred_idc), p->weighted_bipred_idc,
            p->transform_8x8_mode_flag ? "on" : "off", plus(p->num_slice_groups_minus1, 1),
            p->num_slice_groups_minus1 ? "s" : "");
    // The map type is coded only with more than one slice group, so it is not shown otherwise.
    if (p->num_slice_groups_minus1 > 0) appendf(t, " (slice_group_map_type %d)", p->slice_group_map_type);
    t += '\n';
    appendf(t, "    references %lld/%lld by default, pic_init_qp %lld%s%s%s%s%s\n",
            plus(p->num_ref_idx_l0_active_minus1, 1), plus(p->num_ref_idx_l1_active_minus1, 1),
            plus(p->pic_init_qp_minus26, 26),
            p->pic_order_present_flag ? ", bottom field order count in frame" : "",
            p->deblocking_filter_control_present_flag ? ", deblocking control" : "",
            p->constrained_intra_pred_flag ? ", constrained intra" : "",
            p->redundant_pic_cnt_present_flag ? ", redundant_pic_cnt" : "",
            p->pic_scaling_matrix_present_flag ? ", scaling matrix" : "");
}

void pps_json(json::writer& w, const pps_t* p)
{
    w.num("seq_parameter_set_id", p->seq_parameter_set_id);
    w.str("entropy_coding", p->entropy_coding_mode_flag ? "CABAC" : "CAVLC");
    w.boolean("weighted_pred", p->weighted_pred_flag != 0);
    w.num("weighted_bipred_idc", p->weighted_bipred_idc);
    w.boolean("transform_8x8", p->transform_8x8_mode_flag != 0);
    w.num("slice_groups", plus(p->num_slice_groups_minus1, 1));
    if (p->num_slice_groups_minus1 > 0) w.num("slice_group_map_type", p->slice_group_map_type);
    w.num("num_ref_idx_l0_default_active", plus(p->num_ref_idx_l0_active_minus1, 1));
    w.num("num_ref_idx_l1_default_active", plus(p->num_ref_idx_l1_active_minus1, 1));
    w.num("pic_init_qp", plus(p->pic_init_qp_minus26, 26));
    w.boolean("bottom_field_pic_order_in_frame_present", p->pic_order_present_flag != 0);
    w.boolean("deblocking_filter_control_present", p->deblocking_filter_control_present_flag != 0);
    w.boolean("constrained_intra_pred", p->constrained_intra_pred_flag != 0);
    w.boolean("redundant_pic_cnt_present", p->redundant_pic_cnt_present_flag != 0);
    w.boolean("scaling_matrix", p->pic_scaling_matrix_present_flag != 0);
}

const char* const kStructureNames[3] = {"frame", "top", "bottom"};

}  // namespace

void stream_summary::state::text(std::string& t) const
{
    // What is neither in a unit nor discarded. The figure is held at 0 when printed, for an input
    // size smaller than the bytes reported.
    long long other = input_size - unit_bytes - discarded_bytes;
    appendf(t, "input: %lld bytes, %lld units in %lld bytes, %lld bytes of start codes and zero bytes", input_size,
            units, unit_bytes, other < 0 ? 0 : other);
    appendf(t, ", %lld discarded", discarded_bytes);
    if (discarded_spans) appendf(t, " in %lld spans", discarded_spans);
    t += '\n';
    if (units) {
        t += "units:\n  type      count          bytes  failed  name\n";
        for (int i = 0; i < 32; i++) {
            if (!type_count[i]) continue;
            appendf(t, "  %4d %10lld %14lld %7lld  %s\n", i, type_count[i], type_bytes[i], type_failed[i],
                    h264_nal_unit_type_name(i));
        }
    }

    // Shared by both kinds of parameter sets. It captures the output string by reference, so it
    // must not outlive this function.
    auto entry_line = [&t](const char* kind, int id, long long offset, long long redefines, long long repeats) {
        appendf(t, "%s %d at %lld", kind, id, offset);
        if (redefines >= 0) appendf(t, ", redefining the one at %lld", redefines);
        if (repeats == 1) t += ", repeated once";
        if (repeats > 1) appendf(t, ", repeated %lld times", repeats);
        t += '\n';
    };
    for (const auto& e : sps_sets.entries) {
        entry_line("SPS", e->set.seq_parameter_set_id, e->offset, e->redefines, e->repeats);
        sps_text(t, &e->set);
    }
    if (sps_sets.left_out) appendf(t, "SPS: %lld more left out\n", sps_sets.left_out);
    for (const auto& e : pps_sets.entries) {
        entry_line("PPS", e->set.pic_parameter_set_id, e->offset, e->redefines, e->repeats);
        pps_text(t, &e->set);
    }
    if (pps_sets.left_out) appendf(t, "PPS: %lld more left out\n", pps_sets.left_out);

    appendf(t, "pictures: %lld (I %lld, P %lld, B %lld, SP %lld, SI %lld; IDR %lld of them)\n", pictures,
            kind_count[KIND_I], kind_count[KIND_P], kind_count[KIND_B], kind_count[KIND_SP], kind_count[KIND_SI],
            idr_count);
    // field_pairs counts pairs but the field totals count single fields, so two are taken off per
    // pair for the unpaired ones. With 3 frames, 5 fields and 2 pairs, 1 field is unpaired and 3 +
    // 5 - 2 = 6 frames are shown.
    long long fields = top_fields + bottom_fields;
    appendf(t, "  %lld frames, %lld fields (%lld top, %lld bottom): %lld complementary field pairs, %lld unpaired; "
               "%lld frames to show, a pair counting as one\n",
            frames, fields, top_fields, bottom_fields, field_pairs, fields - 2 * field_pairs,
            frames + fields - field_pairs);
    appendf(t, "  %lld slices", slices);
    if (pictures) {
        if (min_slices == max_slices)
            appendf(t, ", %lld per picture", min_slices);
        else
            appendf(t, ", %lld to %lld per picture", min_slices, max_slices);
    }
    if (redundant_slices) appendf(t, ", %lld redundant", redundant_slices);
    if (auxiliary_slices) appendf(t, ", %lld of auxiliary pictures", auxiliary_slices);
    if (slices_not_read) appendf(t, ", %lld not read", slices_not_read);
    t += '\n';
    appendf(t, "  reorder depth %lld (frames or field pairs before one in decoding order and after it in output "
               "order)\n",
            reorder_depth);
    appendf(t, "  frame_num gaps: %lld not allowed, %lld allowed\n", frame_num_gaps, frame_num_gaps_allowed);

    appendf(t, "GOPs: %lld", gop_count);
    // The test also guards the division for a stream without pictures.
    if (gop_count) appendf(t, ", %lld to %lld pictures, %.1f on average", min_gop, max_gop,
                           static_cast<double>(total_gop) / static_cast<double>(gop_count));
    t += '\n';
    if (!gops.empty()) t += "        offset  length  leading  start  pattern\n";
    // GOPs alike in a row share a line.
    for (size_t i = 0; i < gops.size();) {
        const gop& g = gops[i];
        // k runs to the first GOP that differs from number i, and the loop goes on from there, so
        // each GOP is printed once. Offsets are not compared, as they always differ; the line
        // shows the first and, for a run, the last.
        size_t k = i + 1;
        while (k < gops.size() && gops[k].length == g.length && gops[k].pattern == g.pattern &&
               gops[k].idr == g.idr && gops[k].leading == g.leading && gops[k].starts_with_i == g.starts_with_i)
            k++;
        appendf(t, "  %12lld %7lld %8lld  %-5s  %s%s", g.offset, g.length, g.leading,
                g.idr ? "IDR" : g.starts_with_i ? "I" : "none", g.pattern.c_str(),
                g.letters_left_out ? "..." : "");
        if (k - i > 1) appendf(t, "  (x%zu, the last at %lld)", k - i, gops[k - 1].offset);
        t += '\n';
        i = k;
    }
    if (gops_left_out) appendf(t, "  %lld more GOPs left out\n", gops_left_out);

    appendf(t, "diagnostics: %lld", diag_count);
    for (size_t i = 0; i < diag_kinds.size(); i++)
        appendf(t, "%s%s %lld", i ? ", " : " (", kind_name(diag_kinds[i].kind), diag_kinds[i].count);
    if (!diag_kinds.empty()) t += ')';
    t += '\n';
    for (const diag_entry& d : diags) {
        appendf(t, "  at %lld: %s", d.offset, kind_name(d.kind));
        // The value belongs to the element and the limit to the value, so neither is printed
        // without what it refers to.
        if (d.has_element) {
            t += ", ";
            t += d.element;
            if (d.has_value) appendf(t, " %lld", d.value);
            if (d.has_value && d.has_limit) appendf(t, " (limit %lld)", d.limit);
        }
        if (d.bit >= 0) appendf(t, ", bit %lld", d.bit);
        t += ": ";
        // Keep the text a single printable line whatever the message held.
        for (char c : d.message) t += (c >= 0x20 && c < 0x7F) ? c : '?';
        t += '\n';
    }
    if (diags_left_out) appendf(t, "  %lld more left out\n", diags_left_out);
}

void stream_summary::state::json(std::string& j) const
{
    json::writer w(j);
    w.begin_object();
    w.num("input_size", input_size);
    w.num("units", units);
    w.num("unit_bytes", unit_bytes);
    // Worked out as in text(), so that both reports give the same figure.
    long long other = input_size - unit_bytes - discarded_bytes;
    w.num("other_bytes", other < 0 ? 0 : other);
    w.num("discarded_bytes", discarded_bytes);
    w.num("discarded_spans", discarded_spans);
    w.begin_array("unit_types");
    for (int i = 0; i < 32; i++) {
        if (!type_count[i]) continue;
        w.begin_object();
        w.num("nal_unit_type", i);
        w.str("name", h264_nal_unit_type_name(i));
        w.num("count", type_count[i]);
        w.num("bytes", type_bytes[i]);
        w.num("failed", type_failed[i]);
        w.end_object();
    }
    w.end_array();

    w.begin_object("parameter_sets");
    // The entries of one kind of set, then how many were left out.
    auto entries_json = [&w](const char* key, const auto& table, auto id_of, auto set_json) {
        // id_of and set_json hide what differs between the two kinds, as the id has another name
        // in each record and the content other fields.
        w.begin_array(key);
        for (const auto& entry : table.entries) {
            const auto& e = *entry;
            w.begin_object();
            w.num("id", id_of(e.set));
            w.num("offset", e.offset);
            // Left out for the first content of an id, where the value is -1.
            if (e.redefines >= 0) w.num("redefines", e.redefines);
            w.num("repeats", e.repeats);
            set_json(w, &e.set);
            w.end_object();
        }
        w.end_array();
        w.num((std::string(key) + "_left_out").c_str(), table.left_out);
    };
    entries_json("sps", sps_sets, [](const sps_t& x) { return x.seq_parameter_set_id; }, sps_json);
    entries_json("pps", pps_sets, [](const pps_t& x) { return x.pic_parameter_set_id; }, pps_json);
    w.end_object();

    w.num("pictures", pictures);
    w.begin_object("picture_kinds");
    // The same order as in the text report, which is not the order of the enum.
    for (int k : {KIND_I, KIND_P, KIND_B, KIND_SP, KIND_SI}) w.num(kKindNames[k], kind_count[k]);
    w.num("IDR", idr_count);
    w.end_object();
    w.begin_object("picture_structure");
    w.num("frames", frames);
    w.num("top_fields", top_fields);
    w.num("bottom_fields", bottom_fields);
    w.num("field_pairs", field_pairs);
    // Two fields are taken off for each pair here but only one below, where a pair still counts as
    // one frame to show.
    w.num("unpaired_fields", top_fields + bottom_fields - 2 * field_pairs);
    w.num("frames_to_show", frames + top_fields + bottom_fields - field_pairs);
    w.end_object();
    w.begin_object("slices");
    w.num("count", slices);
    w.num("min_per_picture", min_slices);
    w.num("max_per_picture", max_slices);
    w.num("redundant", redundant_slices);
    w.num("auxiliary", auxiliary_slices);
    w.num("not_read", slices_not_read);
    w.end_object();
    w.num("reorder_depth", reorder_depth);
    w.num("frame_num_gaps", frame_num_gaps);
    w.num("frame_num_gaps_allowed", frame_num_gaps_allowed);

    w.num("gop_count", gop_count);
    w.begin_array("gops");
    for (const gop& g : gops) {
        w.begin_object();
        w.num("offset", g.offset);
        w.num("length", g.length);
        w.str("pattern", g.pattern.c_str());
        if (g.letters_left_out) w.num("pattern_left_out", g.letters_left_out);
        w.boolean("idr", g.idr);
        w.boolean("starts_with_i", g.starts_with_i);
        w.num("leading", g.leading);
        w.end_object();
    }
    w.end_array();
    w.num("gops_left_out", gops_left_out);

    w.begin_array("picture_list");
    for (const picture_entry& p : picture_list) {
        w.begin_object();
        w.num("offset", p.offset);
        w.str("kind", kKindNames[p.kind]);
        w.boolean("idr", p.idr);
        w.boolean("ref", p.ref);
        w.str("structure", kStructureNames[p.structure]);
        w.num("slices", p.slices);
        w.num("frame_num", p.frame_num);
        w.num("poc", p.poc);
        // A field picture has one order count of its own; the other is still zero from the
        // initialisation and would mislead, so it is omitted. A frame, structure 0, gives both.
        if (p.structure != 2) w.num("top_poc", p.top_poc);
        if (p.structure != 1) w.num("bottom_poc", p.bottom_poc);
        w.num("period", p.period);
        if (p.mmco5) w.boolean("mmco5", true);
        w.end_object();
    }
    w.end_array();
    // The list is filled when pictures are finished, so this is right only after finish().
    w.num("pictures_left_out", pictures - static_cast<long long>(picture_list.size()));

    w.num("diagnostic_count", diag_count);
    w.begin_object("diagnostic_kinds");
    for (const kind_tally& t : diag_kinds) w.num(kind_name(t.kind), t.count);
    w.end_object();
    w.begin_array("diagnostics");
    for (const diag_entry& e : diags) {
        // The kept entry is put back into the library's form so that the shared writer can print
        // it. The element pointer refers to the string in e, which lives through the call.
        h264_diagnostic_t d{};
        d.kind = e.kind;
        d.element = e.has_element ? e.element.c_str() : nullptr;
        d.has_value = e.has_value;
        d.value = e.value;
        d.limit = e.limit;
        d.bit_position = e.bit;
        put_diagnostic_json(w, e.offset, kind_name(e.kind), &d, e.has_limit, e.message);
    }
    w.end_array();
    w.num("diagnostics_left_out", diags_left_out);
    w.end_object();
    // The report is ended by a line break, as the writer's object alone would leave the last line
    // open.
    j += '\n';
}

// ---------------------------------------------------------------------------

stream_summary::stream_summary() : s_(new state)
{
}

stream_summary::~stream_summary() = default;

// Takes the units in input order, as the picture and order count state builds on what came before.
// Size and type are counted for each unit whatever rc says; its content is used only when rc is
// positive and a parsed record exists.
void stream_summary::unit(long long offset, long long size, const h264_stream_t* h, int rc)
{
    state& s = *s_;
    const nal_t* nal = h->nal;
    int type = nal->nal_unit_type & 31;
    s.units++;
    s.unit_bytes += size;
    s.type_count[type]++;
    s.type_bytes[type] += size;
    bool ok = rc > 0;
    if (rc < 0) s.type_failed[type]++;
    // Cases that break go on to the note of an access unit start at the end, and cases that return
    // skip it. A new unit type has to be put on the right side of this, or pictures would be split
    // or joined wrongly.
    switch (type) {
    case NAL_UNIT_TYPE_CODED_SLICE_NON_IDR:
    case NAL_UNIT_TYPE_CODED_SLICE_IDR:
        s.slices++;
        if (!ok || nal->parsed == nullptr)
            s.slices_not_read++;
        else
            s.slice(offset, h);
        return;
    // Slices of auxiliary pictures are only counted: they belong to the access unit of a primary
    // picture and must not open one of their own.
    case NAL_UNIT_TYPE_CODED_SLICE_AUX: s.auxiliary_slices++; return;
    case NAL_UNIT_TYPE_SPS:
        // A set that could not be read is not entered in the table, but it still marks the start
        // of an access unit, for which its type is enough.
        if (ok && nal->parsed) s.sps_unit(offset, static_cast<const sps_t*>(nal->parsed));
        break;
    case NAL_UNIT_TYPE_PPS:
        if (ok && nal->parsed) s.pps_unit(offset, static_cast<const pps_t*>(nal->parsed));
        break;
    case NAL_UNIT_TYPE_SEI:
    case NAL_UNIT_TYPE_AUD:
    case NAL_UNIT_TYPE_END_OF_SEQUENCE:
    case NAL_UNIT_TYPE_END_OF_STREAM:
    // Types 15 to 18 are treated like the named ones above; a subset SPS (15) is not entered in
    // the SPS table.
    case 15:
    case 16:
    case 17:
    case 18: break;
    // Partitions, filler data, SPS extensions, prefix units (14, which
    // precede every slice of the base view in Annex G and H streams) and
    // slice extensions: no access unit boundary.
    default: return;
    }
    // 7.4.1.2.3: after the last VCL unit of a primary coded picture, the
    // first of these units starts the next access unit.
    if (s.au_start < 0) s.au_start = offset;
}

void stream_summary::diagnostic(long long offset, const h264_diagnostic_t* d)
{
    const char* element = d->element;
    // The limit is marked as valid for refused values only; for the other kinds it is stored but
    // not printed. The message is formed now and kept as a string, so d is not needed afterwards.
    s_->add_diagnostic(offset, d->kind, element, d->has_value != 0, d->value, d->kind == H264_DIAG_REFUSED, d->limit,
                       d->bit_position, diagnostic_message(d));
}

void stream_summary::discarded(long long from, long long to)
{
    // An empty span adds no bytes but is still counted as a span.
    if (to > from) s_->discarded_bytes += to - from;
    s_->discarded_spans++;
}

// Has to be called once, after the last unit and before a report is printed: until then the last
// picture, its GOP and the last output unit are missing from the figures, and the input size is 0.
void stream_summary::finish(long long input_size)
{
    s_->input_size = input_size;
    s_->finish_all();
}

void stream_summary::print_text(out_buffer& out) const
{
    // The report is built whole in memory and handed over in one piece; the limits on the lists
    // keep it small.
    std::string t;
    s_->text(t);
    out.put(t);
}

void stream_summary::print_json(out_buffer& out) const
{
    std::string j;
    s_->json(j);
    out.put(j);
}
