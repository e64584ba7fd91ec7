// A program built against an installed nalscope: every public header, an
// inline cursor function, a reader, a writer and a dump.
#include <nalscope/bs.h>
#include <nalscope/h264_avcc.h>
#include <nalscope/h264_sei.h>
#include <nalscope/h264_stream.h>

#include <stdio.h>
#include <string.h>

int main()
{
    int failures = 0;
    auto check = [&failures](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "consumer: %s\n", what);
            failures++;
        }
    };

    // ue(v) codeNum 4 is 00101 (9.1).
    uint8_t bits[] = {0x28};
    bs_t b;
    bs_init(&b, bits, sizeof bits);
    check(bs_read_ue(&b) == 4, "ue(v) 00101 is not 4");

    // Access unit delimiter (7.3.2.4): header 09 (nal_ref_idc 0, type 9),
    // then primary_pic_type 111 and the rbsp_stop_one_bit.
    uint8_t aud[] = {0x09, 0xF0};
    h264_stream_t* h = h264_new();
    check(h != nullptr, "h264_new failed");
    if (h == nullptr) return 1;
    check(read_nal_unit(h, aud, sizeof aud) > 0, "the delimiter did not read");
    check(h->nal->nal_unit_type == 9, "nal_unit_type is not 9");
    check(h->aud->primary_pic_type == 7, "primary_pic_type is not 7");

    uint8_t out[16];
    int n = write_nal_unit(h, out, sizeof out);
    check(n == 2 && memcmp(out, aud, 2) == 0, "the delimiter does not write back as 09 F0");

    h264_dbgfile = tmpfile();
    check(h264_dbgfile != nullptr, "no temporary file");
    if (h264_dbgfile != nullptr) {
        debug_nal(h, h->nal);
        check(ftell(h264_dbgfile) > 0, "the dump is empty");
        fclose(h264_dbgfile);
        h264_dbgfile = nullptr;
    }

    avcc_free(avcc_new());
    h264_free(h);
    if (failures == 0) puts("consumer: ok");
    return failures == 0 ? 0 : 1;
}
