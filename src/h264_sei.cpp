// SEI message records and their payloads (D.1).
#include <stdio.h>
#include <stdlib.h>

#include <nalscope/h264_sei.h>
#include "h264_syntax.h"

sei_t* sei_new()
{
    return static_cast<sei_t*>(calloc(1, sizeof(sei_t)));
}

void sei_free(sei_t* s)
{
    // A record of an SEI unit's allocation goes with that allocation.
    if (s == nullptr || s->_in_block) return;
    free(s->payload);
    free(s);
}

void read_sei_payload(h264_stream_t* h, bs_t* b, int, int payloadSize)
{
    sei_t* s = h->sei;
    long long pos = _unit_bit(b);
    // Never allocate more than the unit still holds: a declared size beyond
    // it is kept in the record, the missing bytes are not, and the cursor
    // runs past the end so the unit is rejected.
    int declared = payloadSize > 0 ? payloadSize : 0;
    int left = b->p < b->end ? static_cast<int>(b->end - b->p) : 0;
    int held = declared < left ? declared : left;
    uint8_t* room = s->_in_block ? s->payload : nullptr;
    s->payload = nullptr;
    s->_payload_missing = declared - held;
    if (s->_in_block) {
        // The bytes go into the room the SEI reader reserved for them in the
        // unit's allocation; it was sized by the same walk over the unit, so
        // only a caller's reading into such a record can find it too small.
        if (held > s->_payload_room) {
            s->_payload_room = 0;
            s->_payload_missing = declared;
            _bs_refuse(b);
            return;
        }
        s->_payload_room = held;
        if (held > 0) s->payload = room;
    } else if (held > 0) {
        s->payload = static_cast<uint8_t*>(malloc(static_cast<size_t>(held)));
        if (s->payload == nullptr) {
            s->_payload_missing = declared;
            _h264_refuse(h, b, H264_DIAG_NO_MEMORY, "payload", true, held, 0, pos,
                         "WARNING: no memory for an SEI payload: unit refused\n");
            return;
        }
    }
    // A payload declared longer than the data left is where the data ran out.
    if (s->_payload_missing > 0 && !h->_unit_ran_out && !h->_unit_refused) _ran_out(h, "payload", pos - 8);
    if (bs_byte_aligned(b)) {
        bs_read_bytes(b, s->payload, declared);
    } else {
        for (int i = 0; i < held; i++) s->payload[i] = static_cast<uint8_t>(bs_read_u8(b));
        b->p += declared - held;
    }
    h264_observer_t* obs = h->observer;
    if (obs && obs->bytes) obs->bytes(obs->ctx, "payload", s->payload, s->payload ? held : 0, pos);
    read_sei_end_bits(h, b);
}

void read_sei_end_bits(h264_stream_t* h, bs_t* b)
{
    if (bs_byte_aligned(b)) return;
    long long pos = _unit_bit(b);
    if (bs_read_u1(b) != 1)
        _h264_diagnose(h, H264_DIAG_ALIGNMENT, "bit_equal_to_one", true, 0, 1, pos, "WARNING: bit_equal_to_one is 0!!!!\n");
    while (!bs_byte_aligned(b)) {
        pos = _unit_bit(b);
        if (bs_read_u1(b) != 0)
            _h264_diagnose(h, H264_DIAG_ALIGNMENT, "bit_equal_to_zero", true, 1, 0, pos,
                           "WARNING: bit_equal_to_zero is 1!!!!\n");
    }
}

void write_sei_payload(h264_stream_t* h, bs_t* b, int, int payloadSize)
{
    sei_t* s = h->sei;
    if (payloadSize <= 0) return;
    // A message read short cannot be written whole; nor can one whose
    // payload is missing.
    if (s->_payload_missing != 0 || s->payload == nullptr) {
        _bs_refuse(b);
        return;
    }
    if (bs_byte_aligned(b)) {
        bs_write_bytes(b, s->payload, payloadSize);
    } else {
        for (int i = 0; i < payloadSize; i++) bs_write_u8(b, s->payload[i]);
    }
}
