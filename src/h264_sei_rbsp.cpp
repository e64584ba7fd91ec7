// SEI RBSP (7.3.2.3) and sei_message (7.3.2.3.1).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "h264_syntax.h"

// Adds up an ff-coded number; false, with the cursor at the byte that made
// the sum leave the signed 32-bit range and that sum in *reached, when it
// does.
static bool ff_coded_sum(bs_t* b, int* value, int64_t* reached = nullptr)
{
    int64_t n = 0;
    uint32_t byte;
    do {
        byte = bs_read_u8(b);
        n += byte;
        if (n > INT32_MAX) {
            if (reached) *reached = n;
            return false;
        }
    } while (byte == 0xFF);
    *value = static_cast<int>(n);
    return true;
}

// An ff-coded number of the message being read, shown to the observer.
static int ff_coded_number(h264_stream_t* h, bs_t* b, const char* name)
{
    long long pos = _unit_bit(b);
    int n;
    int64_t reached = 0;
    if (!ff_coded_sum(b, &n, &reached)) {
        // A sum no record can hold; the run of 0xFF bytes ends here.
        char text[96];
        snprintf(text, sizeof text, "WARNING: ff-coded number is more than %d: unit refused\n", INT32_MAX);
        _h264_refuse(h, b, H264_DIAG_REFUSED, name, true, reached, INT32_MAX, pos, text);
        return -1;
    }
    if (h != nullptr && bs_overrun(b)) {
        // Not in the unit: where its data ran out.
        if (!h->_unit_ran_out && !h->_unit_refused) _ran_out(h, name, pos - 8);
        return n;
    }
    h264_observer_t* obs = h ? h->observer : nullptr;
    if (obs && obs->element) obs->element(obs->ctx, name, -1, -1, n, pos);
    return n;
}

int _read_ff_coded_number(bs_t* b) { return ff_coded_number(nullptr, b, "ff_coded_number"); }

void _write_ff_coded_number(bs_t* b, int n)
{
    if (n < 0) {
        // No ff-coding exists for a negative number.
        _bs_refuse(b);
        return;
    }
    while (n >= 0xFF) {
        bs_write_u8(b, 0xFF);
        n -= 0xFF;
    }
    bs_write_u8(b, static_cast<uint32_t>(n));
}

void read_sei_message(h264_stream_t* h, bs_t* b)
{
    sei_t* s = h->sei;
    s->payloadType = ff_coded_number(h, b, "payloadType");
    s->payloadSize = ff_coded_number(h, b, "payloadSize");
    read_sei_payload(h, b, s->payloadType, s->payloadSize);
}

void write_sei_message(h264_stream_t* h, bs_t* b)
{
    sei_t* s = h->sei;
    _write_ff_coded_number(b, s->payloadType);
    _write_ff_coded_number(b, s->payloadSize);
    write_sei_payload(h, b, s->payloadType, s->payloadSize);
}

namespace {

// A unit's messages are kept in one allocation: the pointer array, the
// records and the payload bytes.  It may take three times the RBSP, which
// with the NAL layer's copy of the RBSP keeps a unit within four times its
// size, plus a fixed allowance that any real stream's SEI units (a few
// messages of a few bytes each) stay far below.
constexpr uint64_t kSeiStorageAllowance = 1u << 20;

struct sei_census {
    uint64_t messages = 0;
    uint64_t payload_bytes = 0;  // the bytes the unit holds, not the declared sizes
};

// Counts the messages and payload bytes that read_sei_rbsp() will store:
// the same walk over the message headers, on a copy of the cursor, with the
// payloads skipped.  Linear in the unit.
sei_census count_sei_messages(bs_t b, int64_t stop_bit)
{
    sei_census c;
    do {
        c.messages++;
        int type, size;
        // read_sei_message() refuses the unit at such a sum, so the message
        // is the last and its payload holds nothing.
        if (!ff_coded_sum(&b, &type) || !ff_coded_sum(&b, &size)) break;
        // As read_sei_payload(): payload bytes up to the end of the unit,
        // then the cursor past the declared size.
        int64_t declared = size;
        int64_t left = b.p < b.end ? b.end - b.p : 0;
        if (declared > left) {
            c.payload_bytes += static_cast<uint64_t>(left);
            break;  // the cursor runs past the end: no more messages
        }
        c.payload_bytes += static_cast<uint64_t>(declared);
        b.p += declared;
        if (!bs_byte_aligned(&b)) {  // read_sei_end_bits() ends the byte
            b.p++;
            b.bits_left = 8;
        }
    } while (_more_rbsp_data_at(&b, stop_bit));
    return c;
}

// Releases the current list: records from sei_new one by one, then the array
// (for a list read here, the allocation that holds the records too).
void release_seis(h264_stream_t* h)
{
    for (int i = 0; i < h->num_seis; i++) sei_free(h->seis[i]);
    free(h->seis);
    h->seis = nullptr;
    h->num_seis = 0;
    h->sei = nullptr;
}

}  // namespace

void read_sei_rbsp(h264_stream_t* h, bs_t* b)
{
    release_seis(h);
    // The position of the rbsp_stop_one_bit, found once: the test after each
    // message is then a comparison, however long the unit's zero tail.
    int64_t stop_bit = _rbsp_stop_bit_offset(b);

    sei_census c = count_sei_messages(*b, stop_bit);
    uint64_t rbsp_size = static_cast<uint64_t>(b->end - b->start);
    uint64_t need = c.messages * (sizeof(sei_t*) + sizeof(sei_t)) + c.payload_bytes;
    uint64_t limit = 3 * rbsp_size + kSeiStorageAllowance;
    char text[128];
    if (need > limit || c.messages > static_cast<uint64_t>(INT32_MAX)) {
        snprintf(text, sizeof text, "WARNING: SEI message storage is %llu bytes, more than %llu: unit refused\n",
                 static_cast<unsigned long long>(need), static_cast<unsigned long long>(limit));
        _h264_refuse(h, b, H264_DIAG_REFUSED, "sei_message", true, static_cast<long long>(need),
                     static_cast<long long>(limit), _unit_bit(b), text);
        return;
    }
    void* block = malloc(static_cast<size_t>(need));
    if (block == nullptr) {
        snprintf(text, sizeof text, "WARNING: SEI message storage of %llu bytes could not be allocated: unit refused\n",
                 static_cast<unsigned long long>(need));
        _h264_refuse(h, b, H264_DIAG_NO_MEMORY, "sei_message", true, static_cast<long long>(need), 0, _unit_bit(b),
                     text);
        return;
    }
    int n = static_cast<int>(c.messages);
    sei_t** seis = static_cast<sei_t**>(block);
    sei_t* records = reinterpret_cast<sei_t*>(seis + n);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(records + n);
    uint64_t room = c.payload_bytes;
    h->seis = seis;

    // Each message takes at least its two header bytes, and the stop bit
    // test is false once the data ends, so the loop ends with the unit.
    rbsp_reader r(h, b);  // the observer's view of the nesting
    r.begin_list("sei_message");
    do {
        int i = h->num_seis;
        if (i == n) {  // more messages than counted: never, the walk is the same
            _bs_refuse(b);
            return;
        }
        sei_t* s = &records[i];
        *s = sei_t{};
        s->_in_block = 1;
        s->payload = bytes;
        s->_payload_room = static_cast<int>(room < INT32_MAX ? room : INT32_MAX);
        seis[i] = s;
        h->num_seis = i + 1;
        h->sei = s;
        r.begin_item(i);
        read_sei_message(h, b);
        r.end();
        bytes += s->_payload_room;  // what the payload took of its room
        room -= static_cast<uint64_t>(s->_payload_room);
    } while (_more_rbsp_data_at(b, stop_bit));
    r.end();
    read_rbsp_trailing_bits(h, b);
}

void write_sei_rbsp(h264_stream_t* h, bs_t* b)
{
    for (int i = 0; i < h->num_seis; i++) {
        h->sei = h->seis[i];
        write_sei_message(h, b);
    }
    h->sei = nullptr;
    write_rbsp_trailing_bits(h, b);
}
