// The framing routines scan many bytes at a time; here they are checked
// against plain byte-by-byte versions of the same rules (Annex B start codes
// and end markers, the emulation prevention of 7.4.1) on random inputs dense
// in the patterns that matter: zero runs, 01, 02, 03 and 04 bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <nalscope/h264_stream.h>

namespace {

// One position at a time: a start code at 0 or while i + 4 < size, then an
// end marker (00 00 00 or 00 00 01) at the first position, or while
// j + 3 < size.
int ref_find_nal_unit(const uint8_t* buf, int size, int* nal_start, int* nal_end)
{
    *nal_start = 0;
    *nal_end = 0;
    int i = 0;
    int len = 0;
    for (;; i++) {
        if (i > 0 && !(i + 4 < size)) return 0;
        if (i + 3 <= size && buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            len = 3;
            break;
        }
        if (i + 4 <= size && buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0 && buf[i + 3] == 1) {
            len = 4;
            break;
        }
    }
    *nal_start = i + len;
    for (int j = *nal_start;; j++) {
        bool examined = (j == *nal_start) ? (j + 3 <= size) : (j + 3 < size);
        if (!examined) break;
        if (buf[j] == 0 && buf[j + 1] == 0 && buf[j + 2] <= 1) {
            *nal_end = j;
            return j - *nal_start;
        }
    }
    *nal_end = size;
    return -1;
}

// A zero-run counter over the bytes copied, as 7.4.1 describes the syntax.
int ref_nal_to_rbsp(const uint8_t* nal, int* nal_size, uint8_t* rbsp, int* rbsp_size)
{
    int count = 0;
    int i = 1;
    int j = 0;
    while (i < *nal_size) {
        if (count == 2 && nal[i] < 0x03) return -1;
        if (count == 2 && nal[i] == 0x03) {
            if (i + 1 < *nal_size && nal[i + 1] > 0x03) return -1;
            if (i == *nal_size - 1) break;
            i++;
            count = 0;
        }
        if (j >= *rbsp_size) return -1;
        rbsp[j] = nal[i];
        count = nal[i] == 0 ? count + 1 : 0;
        j++;
        i++;
    }
    *nal_size = i;
    *rbsp_size = j;
    return j;
}

int ref_rbsp_to_nal(const uint8_t* rbsp, int rbsp_size, uint8_t* nal, int* nal_size)
{
    int count = 0;
    int j = 1;
    for (int i = 0; i < rbsp_size; i++) {
        if (j >= *nal_size) return -1;
        if (count == 2 && rbsp[i] <= 0x03) {
            nal[j++] = 0x03;
            count = 0;
            if (j >= *nal_size) return -1;
        }
        nal[j++] = rbsp[i];
        count = rbsp[i] == 0 ? count + 1 : 0;
    }
    *nal_size = j;
    return j;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, int n)
{
    // Mostly the bytes that make patterns, some ordinary ones.
    static const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x03, 0x04, 0x65, 0xFF};
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<int> any(0, 255);
    std::vector<uint8_t> v(static_cast<size_t>(n));
    int mode = static_cast<int>(rng() % 3);
    if (mode < 2) {
        bool dense = mode == 0;
        for (auto& c : v) c = dense ? alphabet[pick(rng)] : static_cast<uint8_t>(any(rng) < 40 ? 0 : any(rng));
        return v;
    }
    // Coded data: no zero pair for long stretches, then a few patterns at
    // any position, so that the searches that take many bytes at a time
    // meet them at every offset within a step.
    for (auto& c : v) c = static_cast<uint8_t>(1 + any(rng) % 255);
    for (int k = static_cast<int>(rng() % 4); k > 0 && n >= 3; k--) {
        size_t at = rng() % static_cast<size_t>(n - 2);
        v[at] = 0;
        v[at + 1] = 0;
        v[at + 2] = alphabet[pick(rng)];
    }
    return v;
}

TEST(FramingReference, FindNalUnitAgreesOnRandomBuffers)
{
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 20000; iter++) {
        int n = static_cast<int>(iter % 2 ? rng() % 40 : rng() % 300);
        auto buf = random_bytes(rng, n);
        int s1, e1, s2, e2;
        int r1 = find_nal_unit(buf.data(), n, &s1, &e1);
        int r2 = ref_find_nal_unit(buf.data(), n, &s2, &e2);
        ASSERT_EQ(r1, r2) << "iteration " << iter;
        ASSERT_EQ(s1, s2) << "iteration " << iter;
        ASSERT_EQ(e1, e2) << "iteration " << iter;

        // The same unit with what it holds: a zero pair after its header
        // byte followed by 03 or less, all three bytes in it, is what the
        // reference unescaping stops at, and it refuses the unit when that
        // is a forbidden pattern.
        int s3, e3, escapes = -1;
        int r3 = find_nal_unit_escapes(buf.data(), n, &s3, &e3, &escapes);
        ASSERT_EQ(r3, r1) << "iteration " << iter;
        ASSERT_EQ(s3, s1) << "iteration " << iter;
        ASSERT_EQ(e3, e1) << "iteration " << iter;
        if (r1 > 0) {
            bool special = false;
            for (int i = s1 + 1; i + 2 < e1; i++)
                if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] <= 3) special = true;
            int expected = NAL_ESCAPES_NONE;
            if (special) {
                int len = e1 - s1, cap = len;
                std::vector<uint8_t> rbsp(static_cast<size_t>(len));
                bool forbidden = ref_nal_to_rbsp(buf.data() + s1, &len, rbsp.data(), &cap) < 0;
                expected = forbidden ? NAL_ESCAPES_FORBIDDEN : NAL_ESCAPES_CLEAN;
            }
            ASSERT_EQ(escapes, expected) << "iteration " << iter;
        }
    }
}

TEST(FramingReference, NalToRbspAgreesOnRandomUnits)
{
    std::mt19937 rng(99);
    for (int iter = 0; iter < 20000; iter++) {
        int n = static_cast<int>(iter % 2 ? rng() % 48 : rng() % 300);
        auto unit = random_bytes(rng, n);
        int cap = static_cast<int>(rng() % 2 ? n : rng() % (n + 1));
        std::vector<uint8_t> out1(static_cast<size_t>(cap) + 1), out2(static_cast<size_t>(cap) + 1);
        int ns1 = n, rs1 = cap, ns2 = n, rs2 = cap;
        int r1 = nal_to_rbsp(unit.data(), &ns1, out1.data(), &rs1);
        int r2 = ref_nal_to_rbsp(unit.data(), &ns2, out2.data(), &rs2);
        ASSERT_EQ(r1, r2) << "iteration " << iter;
        ASSERT_EQ(ns1, ns2) << "iteration " << iter;
        ASSERT_EQ(rs1, rs2) << "iteration " << iter;
        if (r1 >= 0) {
            ASSERT_TRUE(std::equal(out1.begin(), out1.begin() + r1, out2.begin())) << "iteration " << iter;
        }
    }
}

TEST(FramingReference, RbspToNalAgreesAndRoundTrips)
{
    std::mt19937 rng(7);
    for (int iter = 0; iter < 20000; iter++) {
        int n = static_cast<int>(iter % 2 ? rng() % 48 : rng() % 300);
        auto payload = random_bytes(rng, n);
        int cap = static_cast<int>(rng() % 2 ? 2 * n + 2 : rng() % (3 * n / 2 + 2));
        std::vector<uint8_t> out1(static_cast<size_t>(cap) + 1), out2(static_cast<size_t>(cap) + 1);
        int ns1 = cap, ns2 = cap;
        int r1 = rbsp_to_nal(payload.data(), &n, out1.data(), &ns1);
        int r2 = ref_rbsp_to_nal(payload.data(), n, out2.data(), &ns2);
        ASSERT_EQ(r1, r2) << "iteration " << iter;
        ASSERT_EQ(ns1, ns2) << "iteration " << iter;
        if (r1 < 0) continue;
        ASSERT_TRUE(std::equal(out1.begin() + 1, out1.begin() + r1, out2.begin() + 1)) << "iteration " << iter;
        // and back: the payload exactly
        std::vector<uint8_t> back(static_cast<size_t>(r1) + 1);
        int unit_size = r1, back_size = r1;
        ASSERT_EQ(nal_to_rbsp(out1.data(), &unit_size, back.data(), &back_size), n) << "iteration " << iter;
        ASSERT_TRUE(std::equal(payload.begin(), payload.end(), back.begin())) << "iteration " << iter;
    }
}

}  // namespace
