// A shared object with the syntax library inside: the library's functions
// and its dump sink, a global, are reached from position-independent code.
#include <nalscope/h264_stream.h>

extern "C" int consumer_plugin_unit_type(uint8_t* unit, int size)
{
    h264_stream_t* h = h264_new();
    if (h == nullptr) return -1;
    FILE* saved = h264_dbgfile;
    h264_dbgfile = stderr;
    int type = read_nal_unit(h, unit, size) < 0 ? -1 : h->nal->nal_unit_type;
    h264_dbgfile = saved;
    h264_free(h);
    return type;
}
