// The stream state: every record a stream can need, allocated once.
#include <stdlib.h>

#include <nalscope/h264_stream.h>

// Builds and releases the stream state. h264_new allocates each record zeroed, so pointers not yet
// filled are null and h264_free can release a half-built state. The stream owns its records;
// h->sps and h->pps only point into the tables.
template <class T>
static T* alloc_zeroed()
{
    return static_cast<T*>(calloc(1, sizeof(T)));
}

h264_stream_t* h264_new()
{
    h264_stream_t* h = alloc_zeroed<h264_stream_t>();
    if (h == nullptr) return nullptr;
    // Once one allocation fails, ok stays false and the later ones are skipped.
    bool ok = (h->nal = alloc_zeroed<nal_t>()) != nullptr;
    for (int i = 0; ok && i < H264_MAX_SPS; i++) ok = (h->sps_table[i] = alloc_zeroed<sps_t>()) != nullptr;
    for (int i = 0; ok && i < H264_MAX_PPS; i++) ok = (h->pps_table[i] = alloc_zeroed<pps_t>()) != nullptr;
    ok = ok && (h->aud = alloc_zeroed<aud_t>()) != nullptr;
    ok = ok && (h->sh = alloc_zeroed<slice_header_t>()) != nullptr;
    ok = ok && (h->_sps_read = alloc_zeroed<sps_t>()) != nullptr;
    ok = ok && (h->_pps_read = alloc_zeroed<pps_t>()) != nullptr;
    if (!ok) {
        // A partly built state: h264_free releases what exists.
        h264_free(h);
        return nullptr;
    }
    h->sps = h->sps_table[0];
    h->pps = h->pps_table[0];
    h->num_seis = 0;
    h->seis = nullptr;
    h->sei = nullptr;
    h->slice_data = nullptr;
    return h;
}

void h264_free(h264_stream_t* h)
{
    if (h == nullptr) return;
    free(h->nal);
    for (int i = 0; i < H264_MAX_SPS; i++) free(h->sps_table[i]);
    for (int i = 0; i < H264_MAX_PPS; i++) free(h->pps_table[i]);
    free(h->aud);
    // The array is tested first because num_seis counts its entries; each SEI goes before the
    // array that holds its pointer.
    if (h->seis != nullptr) {
        for (int i = 0; i < h->num_seis; i++) sei_free(h->seis[i]);
        free(h->seis);
    }
    // h->sps and h->pps are not freed, as their records went with the tables.
    free(h->sh);
    free(h->_sps_read);
    free(h->_rbsp_scratch);
    free(h->_pps_read);
    free(h);
}
