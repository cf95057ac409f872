/* zlib (Debian's source package, built for the handheld's CPU) deflating
 * and inflating mixed data made from a seed: text of words, runs, tables of
 * small numbers and noise, 64 KiB at scale 1 (the benchmark runs a
 * megabyte). The checksum covers the compressed stream and the data
 * inflated from it, which must equal what was deflated. */
#include <stdlib.h>
#include <string.h>

#include "prog.h"
#include "zlib.h"

static void make_data(uint8_t* p, unsigned size, uint32_t* seed) {
    static const char* const words[] = {"the ",   "castle ", "of ",    "rain ",   "sword ", "and ",
                                        "water ", "level ",  "score ", "player ", "enemy ", "door "};
    unsigned n = 0;
    while (n < size) {
        uint32_t x = prog_random(seed);
        unsigned len = 64 + (x & 1023);
        if (len > size - n) len = size - n;
        switch ((x >> 10) & 3) {
        case 0:  // text
            for (unsigned k = 0; k < len;) {
                const char* w = words[prog_random(seed) % 12];
                while (*w && k < len) p[n + k++] = (uint8_t)*w++;
            }
            break;
        case 1:  // runs
            for (unsigned k = 0; k < len; k++) p[n + k] = (uint8_t)((x >> 16) + k / 37);
            break;
        case 2:  // a table of small numbers
            for (unsigned k = 0; k < len; k++) p[n + k] = (uint8_t)((k * 7 + (x >> 20)) % 23);
            break;
        default:  // noise
            for (unsigned k = 0; k < len; k++) p[n + k] = (uint8_t)prog_random(seed);
            break;
        }
        n += len;
    }
}

int prog_main(unsigned scale) {
    const unsigned size = scale * 65536u;
    const uLong bound = compressBound(size);
    uint8_t* data = malloc(size);
    uint8_t* packed = malloc(bound);
    uint8_t* back = malloc(size);
    if (!data || !packed || !back) return 1;
    uint32_t seed = 0x2A11Bu, sum = 0;
    make_data(data, size, &seed);
    for (int level = 1; level <= 9; level += 4) {
        uLongf packed_size = bound;
        if (compress2(packed, &packed_size, data, size, level) != Z_OK) return 2;
        uLongf back_size = size;
        if (uncompress(back, &back_size, packed, packed_size) != Z_OK) return 3;
        sum = prog_mix(sum, (uint32_t)packed_size);
        sum = prog_mix(sum, (uint32_t)crc32(0, packed, packed_size));
        sum = prog_mix(sum, (uint32_t)adler32(1, back, back_size));
        sum = prog_mix(sum, back_size == size && memcmp(back, data, size) == 0);
    }
    prog_report("zlib", sum);
    return 0;
}
