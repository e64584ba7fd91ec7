// SEI messages (ITU-T H.264 7.3.2.3.1 and Annex D): each message is held as
// its payload type, its payload size and the raw payload bytes.
#ifndef NALSCOPE_H264_SEI_H
#define NALSCOPE_H264_SEI_H

#include "bs.h"

struct h264_stream_t;

struct sei_t {
    int payloadType;
    int payloadSize;
    uint8_t* payload;  // owned; payloadSize bytes, or null
    // Declared bytes that the unit did not hold: payload then holds only
    // payloadSize - _payload_missing bytes.  0 for every complete message.
    int _payload_missing;
};

// A record with type 0, size 0 and no payload; null if it cannot be allocated.
sei_t* sei_new();
// Frees the payload, then the record.  Accepts null.
void sei_free(sei_t* s);

void read_sei_payload(h264_stream_t* h, bs_t* b, int payloadType, int payloadSize);
void read_sei_end_bits(h264_stream_t* h, bs_t* b);
void write_sei_payload(h264_stream_t* h, bs_t* b, int payloadType, int payloadSize);

#endif
