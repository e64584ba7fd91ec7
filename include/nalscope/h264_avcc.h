// AVC decoder configuration record (ISO/IEC 14496-15 5.3.3.1), the payload
// of an MP4 avcC box.  The parameter set tables point at the records of a
// stream state, which must outlive the record.
#ifndef NALSCOPE_H264_AVCC_H
#define NALSCOPE_H264_AVCC_H

#include "bs.h"
#include "h264_stream.h"

struct avcc_t {
    int configurationVersion;
    int AVCProfileIndication;
    int profile_compatibility;
    int AVCLevelIndication;
    int lengthSizeMinusOne;
    int numOfSequenceParameterSets;
    sps_t** sps_table;  // owned array of borrowed pointers
    int numOfPictureParameterSets;
    pps_t** pps_table;  // owned array of borrowed pointers
};

avcc_t* avcc_new();
void avcc_free(avcc_t* avcc);
// Both return the cursor position after the record, or -1 when the record
// ran past the end of the data (read) or does not fit or cannot be
// generated (write).
int read_avcc(avcc_t* avcc, h264_stream_t* h, bs_t* b);
int write_avcc(avcc_t* avcc, h264_stream_t* h, bs_t* b);
void debug_avcc(avcc_t* avcc);

#endif
