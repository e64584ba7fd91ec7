// SEI messages (ITU-T H.264 7.3.2.3.1 and Annex D): each message is held as
// its payload type, its payload size and the raw payload bytes.
#ifndef NALSCOPE_H264_SEI_H
#define NALSCOPE_H264_SEI_H

#include "bs.h"

struct h264_stream_t;

// The messages of an SEI unit read into a stream state are kept in one
// allocation per unit: `seis` points at it, the pointer array first, then the
// records, then their payload bytes.  Such a record has _in_block set; it and
// its payload belong to that allocation, which the next SEI unit read or
// h264_free releases (free(seis) after sei_free on each entry, which leaves
// these records alone).  Their fields may be changed, but neither they nor
// their payloads are freed on their own (a buffer a caller puts in place of
// such a payload stays the caller's), and `seis` is not reallocated while
// they are in use.  Records for messages of a caller's own come from sei_new
// and own their payload; stored in `seis`, they are freed with the list.
struct sei_t {
    int payloadType;
    int payloadSize;
    uint8_t* payload;  // payloadSize bytes, or null; owned by a record from sei_new
    // Declared bytes that the unit did not hold: payload then holds only
    // payloadSize - _payload_missing bytes.  0 for every complete message.
    int _payload_missing;
    // Set in a record that lives in an SEI unit's allocation, 0 in one from
    // sei_new.
    int _in_block;
    // In such a record: the payload bytes reserved for it at payload, the
    // most that reading a payload into it may store.
    int _payload_room;
};

// A record with type 0, size 0 and no payload; null if it cannot be allocated.
sei_t* sei_new();
// Frees the payload, then the record; a record of an SEI unit's allocation
// (_in_block) is left to that allocation.  Accepts null.
void sei_free(sei_t* s);

void read_sei_payload(h264_stream_t* h, bs_t* b, int payloadType, int payloadSize);
void read_sei_end_bits(h264_stream_t* h, bs_t* b);
void write_sei_payload(h264_stream_t* h, bs_t* b, int payloadType, int payloadSize);

#endif
