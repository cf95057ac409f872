#include "game/formats/yaz0.h"

#include <cstring>

namespace {

constexpr u64 header_bytes = 16;
// The longest run one code makes (a 3-byte code: its third byte plus 0x12),
// so n bytes of codes never make more than n / 3 * 273 = 91 n bytes.
constexpr u64 most_bytes_per_code_byte = 273 / 3;

u32 be32(const u8* p) {
    return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

}  // namespace

std::vector<u8> yaz0_decompress(const u8* in, u64 size) {
    std::vector<u8> out;
    if (size < header_bytes || std::memcmp(in, "Yaz0", 4) != 0) return out;
    const u64 want = be32(in + 4);
    // A size past what the codes could make is a damaged or made-up stream:
    // refused before anything is allocated for it.
    if (want == 0 || want > (size - header_bytes) * most_bytes_per_code_byte) return out;
    out.resize(want);
    u8* o = out.data();
    u64 n = 0, p = header_bytes;
    while (p < size) {
        const u8 group = in[p++];
        for (int bit = 7; bit >= 0; bit--) {
            if (n >= want || p >= size) {
                out.resize(n);
                return out;
            }
            if (group >> bit & 1) {
                o[n++] = in[p++];
                continue;
            }
            const u8 b1 = in[p];
            if (p + 1 >= size) return {};
            const u8 b2 = in[p + 1];
            u64 length;
            if (b1 >> 4) {
                length = u64(b1 >> 4) + 2;
                p += 2;
            } else {
                if (p + 2 >= size) return {};
                length = u64(in[p + 2]) + 0x12;
                p += 3;
            }
            const u64 distance = (u64(b1 & 0x0F) << 8 | b2) + 1;
            if (distance > n) return {};
            if (length > want - n) length = want - n;
            const u8* from = o + n - distance;
            u8* to = o + n;
            if (distance >= length) {
                std::memcpy(to, from, length);
            } else {
                for (u64 i = 0; i < length; i++) to[i] = from[i];  // an overlapping run repeats
            }
            n += length;
        }
    }
    out.resize(n);
    return out;
}
