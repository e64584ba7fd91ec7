// Access unit delimiter (7.3.2.4), end of sequence (7.3.2.5), end of stream
// (7.3.2.6) and filler data (7.3.2.7).
#include "h264_syntax.h"

// A caller's primary_pic_type above 7 is written as its low three bits.
template <class RW>
static void access_unit_delimiter_syntax(RW& rw, aud_t* aud)
{
    rw.u("primary_pic_type", 3, aud->primary_pic_type);
}

void read_access_unit_delimiter_rbsp(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    access_unit_delimiter_syntax(r, h->aud);
    read_rbsp_trailing_bits(h, b);
}

void write_access_unit_delimiter_rbsp(h264_stream_t* h, bs_t* b)
{
    rbsp_writer w(h, b);
    access_unit_delimiter_syntax(w, h->aud);
    write_rbsp_trailing_bits(h, b);
}

// Both RBSPs are empty.
void read_end_of_seq_rbsp(h264_stream_t*, bs_t*) {}
void write_end_of_seq_rbsp(h264_stream_t*, bs_t*) {}
void read_end_of_stream_rbsp(h264_stream_t*, bs_t*) {}
void write_end_of_stream_rbsp(h264_stream_t*, bs_t*) {}

void read_filler_data_rbsp(h264_stream_t* h, bs_t* b)
{
    while (bs_next_bits(b, 8) == 0xFF) bs_read_f(b, 8);  // ff_byte
    read_rbsp_trailing_bits(h, b);
}

// Writes as many ff_byte as the destination already holds at the cursor.
void write_filler_data_rbsp(h264_stream_t* h, bs_t* b)
{
    const uint32_t ff_byte = 0xFF;
    while (bs_next_bits(b, 8) == 0xFF) bs_write_f(b, 8, ff_byte);
    write_rbsp_trailing_bits(h, b);
}
