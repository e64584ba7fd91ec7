// SEI RBSP (7.3.2.3) and sei_message (7.3.2.3.1).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "h264_syntax.h"

int _read_ff_coded_number(bs_t* b)
{
    int64_t n = 0;
    uint32_t byte;
    do {
        byte = bs_read_u8(b);
        n += byte;
        if (n > INT32_MAX) {
            // A sum no record can hold; the run of 0xFF bytes ends here.
            fprintf(stderr, "WARNING: ff-coded number is more than %d: unit refused\n", INT32_MAX);
            _bs_refuse(b);
            return -1;
        }
    } while (byte == 0xFF);
    return static_cast<int>(n);
}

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
    s->payloadType = _read_ff_coded_number(b);
    s->payloadSize = _read_ff_coded_number(b);
    read_sei_payload(h, b, s->payloadType, s->payloadSize);
}

void write_sei_message(h264_stream_t* h, bs_t* b)
{
    sei_t* s = h->sei;
    _write_ff_coded_number(b, s->payloadType);
    _write_ff_coded_number(b, s->payloadSize);
    write_sei_payload(h, b, s->payloadType, s->payloadSize);
}

// Appends a new record to the list, growing the array in powers of two (its
// capacity is the smallest power of two not below num_seis).  False when an
// allocation fails; the list then still counts only live records.
static bool append_sei(h264_stream_t* h)
{
    int n = h->num_seis;
    if ((n & (n - 1)) == 0) {  // 0, 1, 2, 4, ...: the array is full
        size_t cap = n == 0 ? 1 : 2 * static_cast<size_t>(n);
        sei_t** seis = static_cast<sei_t**>(realloc(h->seis, cap * sizeof(sei_t*)));
        if (seis == nullptr) return false;
        h->seis = seis;
    }
    sei_t* s = sei_new();
    if (s == nullptr) return false;
    h->seis[n] = s;
    h->num_seis = n + 1;
    h->sei = s;
    return true;
}

void read_sei_rbsp(h264_stream_t* h, bs_t* b)
{
    for (int i = 0; i < h->num_seis; i++) sei_free(h->seis[i]);
    h->num_seis = 0;
    h->sei = nullptr;
    // The position of the rbsp_stop_one_bit, found once: the test after each
    // message is then a comparison, however long the unit's zero tail.
    int64_t stop_bit = _rbsp_stop_bit_offset(b);
    // Each message takes at least its two header bytes, and the stop bit
    // test is false once the data ends, so the loop ends with the unit.
    do {
        if (!append_sei(h)) {
            _bs_refuse(b);
            return;
        }
        read_sei_message(h, b);
    } while (_more_rbsp_data_at(b, stop_bit));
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
