/*
 * Expands the compressed tail of a buffer in place. The footer gives the tail's length, the
 * footer's own share of it and the growth; the loop then reads flag bytes and tokens downwards
 * from the footer while it writes downwards from the grown end.
 */
#include "core/code_lz.h"

namespace {

u32 le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

}  // namespace

int code_lz_decompress(u8* buffer, size_t size, size_t capacity, size_t* new_size) {
    if (size < code_lz_footer_bytes || size > capacity) return -1;
    u32 word0 = le32(buffer + size - 8);
    u32 grow = le32(buffer + size - 4);
    size_t region = word0 & 0xFFFFFF;  // the compressed part, counted back from the end
    size_t head = word0 >> 24;         // the footer's part of it, counted back from the end
    size_t out_size = size + grow;
    if (out_size > capacity) return -1;
    if (head >= region) {
        // Nothing is compressed; the code only grows.
        *new_size = out_size;
        return 0;
    }
    if (region > size) return -1;
    size_t src = size - head;
    size_t limit = size - region;
    size_t dst = out_size;
    while (src > limit) {
        u8 flags = buffer[--src];
        for (int bit = 0; bit < 8 && src > limit; bit++, flags <<= 1) {
            if (!(flags & 0x80)) {
                if (dst == 0) return -1;
                buffer[--dst] = buffer[--src];
                continue;
            }
            if (src < 2) return -1;
            u8 high = buffer[src - 1];
            u8 low = buffer[src - 2];
            src -= 2;
            size_t length = (high >> 4) + 3;
            // Lengths run from 3 to 18 and distances from 3 to 4098: high 0x21 with low 0x05
            // copies 5 bytes from 264 above.
            size_t distance = (size_t(high & 0x0F) << 8 | low) + 3;
            if (length > dst || dst + distance > out_size) return -1;
            // Copied byte by byte, since a distance shorter than the length reads bytes this same
            // copy has just written.
            for (size_t i = 0; i < length; i++) {
                dst--;
                buffer[dst] = buffer[dst + distance];
            }
        }
    }
    *new_size = out_size;
    return 0;
}
