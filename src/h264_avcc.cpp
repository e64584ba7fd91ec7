// AVC decoder configuration record (ISO/IEC 14496-15 5.3.3.1).
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include <nalscope/h264_avcc.h>
#include "h264_syntax.h"

avcc_t* avcc_new()
{
    return static_cast<avcc_t*>(calloc(1, sizeof(avcc_t)));
}

void avcc_free(avcc_t* avcc)
{
    if (avcc == nullptr) return;
    free(avcc->sps_table);
    free(avcc->pps_table);
    free(avcc);
}

namespace {

// Reads a list of parameter set units: each a 16-bit length and the unit.
// Entry i becomes the stream's current record of `type` after the unit, when
// the unit was of that type and read without failure.
template <class Record>
bool read_parameter_sets(h264_stream_t* h, bs_t* b, int count, Record** table, int type,
                         Record* h264_stream_t::*current)
{
    for (int i = 0; i < count; i++) {
        int declared = static_cast<int>(bs_read_u(b, 16));
        // Never allocate more than the record holds: a length running past
        // the data is cut to the bytes that are there.
        int left = b->p < b->end ? static_cast<int>(b->end - b->p) : 0;
        int held = declared < left ? declared : left;
        scratch_t unit(static_cast<uint8_t*>(malloc(held > 0 ? held : 1)));
        if (!unit) return false;
        int length = bs_read_bytes(b, unit.get(), declared);
        int rc = read_nal_unit(h, unit.get(), length);
        if (h->nal->nal_unit_type == type && rc >= 0) table[i] = h->*current;
    }
    return true;
}

// Generates the unit of each entry, checking that it can be carried.
template <class Record>
bool generate_parameter_sets(h264_stream_t* h, int count, Record** table, int type, Record* h264_stream_t::*current,
                             std::vector<std::vector<uint8_t>>& units)
{
    for (int i = 0; i < count; i++) {
        if (table[i] == nullptr) return false;
        // Room for the largest unit the record can give: at most 65 bits an
        // element (an ue(v) of 2^32 - 1) and one element a field, plus the
        // emulation prevention bytes and the NAL layer's three-quarter rule.
        size_t max_len = 5 * sizeof(Record) + 64;
        std::vector<uint8_t> buf(max_len);
        h->nal->nal_ref_idc = 3;
        h->nal->nal_unit_type = type;
        h->*current = table[i];
        int len = write_nal_unit(h, buf.data(), static_cast<int>(max_len));
        if (len <= 0 || len > 0xFFFF) return false;  // 16-bit length field
        buf.resize(static_cast<size_t>(len));
        units.push_back(std::move(buf));
    }
    return true;
}

void write_units(bs_t* b, const std::vector<std::vector<uint8_t>>& units, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++) {
        bs_write_u(b, 16, static_cast<uint32_t>(units[i].size()));
        bs_write_bytes(b, units[i].data(), static_cast<int>(units[i].size()));
    }
}

}  // namespace

int read_avcc(avcc_t* avcc, h264_stream_t* h, bs_t* b)
{
    avcc->configurationVersion = static_cast<int>(bs_read_u8(b));
    avcc->AVCProfileIndication = static_cast<int>(bs_read_u8(b));
    avcc->profile_compatibility = static_cast<int>(bs_read_u8(b));
    avcc->AVCLevelIndication = static_cast<int>(bs_read_u8(b));
    bs_read_u(b, 6);  // reserved, '111111'b
    avcc->lengthSizeMinusOne = static_cast<int>(bs_read_u(b, 2));
    bs_read_u(b, 3);  // reserved, '111'b
    avcc->numOfSequenceParameterSets = static_cast<int>(bs_read_u(b, 5));
    free(avcc->sps_table);
    avcc->sps_table = static_cast<sps_t**>(calloc(avcc->numOfSequenceParameterSets + 1, sizeof(sps_t*)));
    if (avcc->sps_table == nullptr) return -1;
    if (!read_parameter_sets(h, b, avcc->numOfSequenceParameterSets, avcc->sps_table, NAL_UNIT_TYPE_SPS,
                             &h264_stream_t::sps))
        return -1;

    avcc->numOfPictureParameterSets = static_cast<int>(bs_read_u8(b));
    free(avcc->pps_table);
    avcc->pps_table = static_cast<pps_t**>(calloc(avcc->numOfPictureParameterSets + 1, sizeof(pps_t*)));
    if (avcc->pps_table == nullptr) return -1;
    if (!read_parameter_sets(h, b, avcc->numOfPictureParameterSets, avcc->pps_table, NAL_UNIT_TYPE_PPS,
                             &h264_stream_t::pps))
        return -1;

    if (bs_overrun(b)) return -1;
    return bs_pos(b);
}

int write_avcc(avcc_t* avcc, h264_stream_t* h, bs_t* b)
{
    // Everything is checked and generated before the first byte is written,
    // so the counts always agree with the entries that follow them.
    int num_sps = avcc->numOfSequenceParameterSets;
    int num_pps = avcc->numOfPictureParameterSets;
    if (num_sps < 0 || num_sps > 31 || num_pps < 0 || num_pps > 255) return -1;
    if ((num_sps > 0 && avcc->sps_table == nullptr) || (num_pps > 0 && avcc->pps_table == nullptr)) return -1;
    std::vector<std::vector<uint8_t>> units;
    units.reserve(static_cast<size_t>(num_sps + num_pps));
    if (!generate_parameter_sets(h, num_sps, avcc->sps_table, NAL_UNIT_TYPE_SPS, &h264_stream_t::sps, units))
        return -1;
    if (!generate_parameter_sets(h, num_pps, avcc->pps_table, NAL_UNIT_TYPE_PPS, &h264_stream_t::pps, units))
        return -1;

    bs_write_u8(b, 1);  // configurationVersion
    bs_write_u8(b, static_cast<uint32_t>(avcc->AVCProfileIndication));
    bs_write_u8(b, static_cast<uint32_t>(avcc->profile_compatibility));
    bs_write_u8(b, static_cast<uint32_t>(avcc->AVCLevelIndication));
    bs_write_u(b, 6, 0x3F);
    bs_write_u(b, 2, static_cast<uint32_t>(avcc->lengthSizeMinusOne));
    bs_write_u(b, 3, 0x07);
    bs_write_u(b, 5, static_cast<uint32_t>(num_sps));
    write_units(b, units, 0, static_cast<size_t>(num_sps));
    bs_write_u8(b, static_cast<uint32_t>(num_pps));
    write_units(b, units, static_cast<size_t>(num_sps), units.size());

    if (bs_overrun(b)) return -1;
    return bs_pos(b);
}

void debug_avcc(avcc_t* avcc)
{
    printf("======= AVC Decoder Configuration Record =======\n");
    printf(" configurationVersion: %d\n", avcc->configurationVersion);
    printf(" AVCProfileIndication: %d\n", avcc->AVCProfileIndication);
    printf(" profile_compatibility: %d\n", avcc->profile_compatibility);
    printf(" AVCLevelIndication: %d\n", avcc->AVCLevelIndication);
    printf(" lengthSizeMinusOne: %d\n", avcc->lengthSizeMinusOne);
    printf("\n");
    printf(" numOfSequenceParameterSets: %d\n", avcc->numOfSequenceParameterSets);
    for (int i = 0; i < avcc->numOfSequenceParameterSets; i++) {
        if (avcc->sps_table != nullptr && avcc->sps_table[i] != nullptr)
            debug_sps(avcc->sps_table[i]);
        else
            printf(" null sps\n");
    }
    printf("\n");
    printf(" numOfPictureParameterSets: %d\n", avcc->numOfPictureParameterSets);
    for (int i = 0; i < avcc->numOfPictureParameterSets; i++) {
        if (avcc->pps_table != nullptr && avcc->pps_table[i] != nullptr)
            debug_pps(avcc->pps_table[i]);
        else
            printf(" null pps\n");
    }
}
