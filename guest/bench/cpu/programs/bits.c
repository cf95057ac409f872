/* A bit-packed decoder with byte loads and shifts, as a game unpacks its
 * compressed assets and its save data: fields of 1 to 17 bits written by an
 * encoder, read back by a bit reader that loads a byte at a time; then
 * LEB128 varints and a run-length stream of bytes. */
#include <stdlib.h>

#include "prog.h"

struct Writer {
    uint8_t* out;
    unsigned at;
    uint32_t bits;
    unsigned count;
};

static void put_bits(struct Writer* w, uint32_t value, unsigned width) {
    w->bits |= value << w->count;
    w->count += width;
    while (w->count >= 8) {
        w->out[w->at++] = (uint8_t)w->bits;
        w->bits >>= 8;
        w->count -= 8;
    }
}

struct Reader {
    const uint8_t* in;
    unsigned at;
    uint32_t bits;
    unsigned count;
};

static uint32_t get_bits(struct Reader* r, unsigned width) {
    while (r->count < width) {
        r->bits |= (uint32_t)r->in[r->at++] << r->count;
        r->count += 8;
    }
    uint32_t v = r->bits & ((1u << width) - 1);
    r->bits >>= width;
    r->count -= width;
    return v;
}

static unsigned put_varint(uint8_t* out, uint32_t v) {
    unsigned n = 0;
    while (v >= 0x80) {
        out[n++] = (uint8_t)(v | 0x80);
        v >>= 7;
    }
    out[n++] = (uint8_t)v;
    return n;
}

int prog_main(unsigned scale) {
    enum { fields = 40000, buffer = 400000 };
    uint8_t* packed = malloc(buffer);
    uint8_t* widths = malloc(fields);
    uint32_t* values = malloc(fields * sizeof *values);
    if (!packed || !widths || !values) return 1;
    uint32_t seed = 0xB175u, sum = 0;
    for (unsigned round = 0; round < scale * 2; round++) {
        for (unsigned i = 0; i < fields; i++) {
            uint32_t x = prog_random(&seed);
            widths[i] = (uint8_t)(1 + x % 17);
            values[i] = (x >> 8) & ((1u << widths[i]) - 1);
        }
        struct Writer w = {packed, 0, 0, 0};
        for (unsigned i = 0; i < fields; i++) put_bits(&w, values[i], widths[i]);
        put_bits(&w, 0, 24);

        /* Each field read back, its width given by the previous field's
         * value where the encoder wrote it so. */
        struct Reader r = {packed, 0, 0, 0};
        uint32_t wrong = 0, total = 0;
        for (unsigned i = 0; i < fields; i++) {
            uint32_t v = get_bits(&r, widths[i]);
            wrong += v != values[i];
            total = total * 31 + v;
        }
        sum = prog_mix(sum, total + wrong * 0x10000000u);

        /* Varints: written, then decoded a byte at a time. */
        unsigned n = 0;
        for (unsigned i = 0; i < fields; i++) n += put_varint(packed + n, values[i] << (i & 15));
        uint32_t vsum = 0;
        for (unsigned at = 0; at < n;) {
            uint32_t v = 0;
            unsigned shift = 0;
            uint8_t b;
            do {
                b = packed[at++];
                v |= (uint32_t)(b & 0x7F) << shift;
                shift += 7;
            } while (b & 0x80);
            vsum = (vsum ^ v) * 0x01000193u;
        }
        sum = prog_mix(sum, vsum);

        /* Run lengths: a count byte (high bit: a run) and the bytes. */
        unsigned at = 0, out = 0;
        for (unsigned i = 0; i < fields / 4; i++) {
            uint32_t x = prog_random(&seed);
            unsigned len = 1 + (x & 31);
            if (x & 0x100) {
                packed[at++] = (uint8_t)(0x80 | len);
                packed[at++] = (uint8_t)(x >> 16);
            } else {
                packed[at++] = (uint8_t)len;
                for (unsigned k = 0; k < len; k++) packed[at++] = (uint8_t)(x >> (k & 7));
            }
        }
        uint32_t rsum = 0;
        for (unsigned p = 0; p < at;) {
            uint8_t c = packed[p++];
            unsigned len = c & 0x7F;
            if (c & 0x80) {
                uint8_t b = packed[p++];
                for (unsigned k = 0; k < len; k++) rsum = rsum * 33 + b;
            } else {
                for (unsigned k = 0; k < len; k++) rsum = rsum * 33 + packed[p++];
            }
            out += len;
        }
        sum = prog_mix(sum, rsum + out);
    }
    prog_report("bits", sum);
    return 0;
}
