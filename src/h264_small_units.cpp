// Access unit delimiter (7.3.2.4), end of sequence (7.3.2.5), end of stream
// (7.3.2.6) and filler data (7.3.2.7).
#include "h264_syntax.h"

void read_access_unit_delimiter_rbsp(h264_stream_t* h, bs_t* b)
{
    rbsp_reader r(h, b);
    r.u("primary_pic_type", 3, h->aud->primary_pic_type);
    read_rbsp_trailing_bits(h, b);
}

void write_access_unit_delimiter_rbsp(h264_stream_t* h, bs_t* b)
{
    bs_write_u(b, 3, static_cast<uint32_t>(h->aud->primary_pic_type) & 0x07u);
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
