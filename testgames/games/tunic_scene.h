/* The scene of the tunic test game: one quad over the middle of the top
   screen's 240 x 400 colour buffer, textured with a 64 x 64 RGBA4 texture
   of saturated greens with grey stripes whose signature (FNV-1a over its
   32-bit words, as the presentation extras recognise the hero's tunics) is
   the green tunic's 0xdb26ccea: the texture's last word is chosen to make
   it so. The colour buffer, depth buffer and frame buffers are the
   triangle game's (triangle_scene.h), and so is the list's set-up.

   The game builds its list and its texture with these functions; the
   host's tests include the same file (as C++) to know the texture. */
#ifndef TUNIC_SCENE_H
#define TUNIC_SCENE_H

#include <stdint.h>

#include "triangle_scene.h"

#define TUNIC_TEX_SIZE 64u
#define TUNIC_TEX_FORMAT 4u /* RGBA4 */
#define TUNIC_TEX_BYTES (TUNIC_TEX_SIZE * TUNIC_TEX_SIZE * 2u)
#define TUNIC_TEX_VA TRI_TEX_RGBA8_VA
#define TUNIC_SIGNATURE 0xdb26cceau
/* The quad: 192 x 192 pixels (three per texel), nearest filtering. */
#define TUNIC_QUAD_X 24.0f
#define TUNIC_QUAD_Y 104.0f
#define TUNIC_QUAD_SIZE 192.0f

#define TUNIC_FNV_BASIS 2166136261u
#define TUNIC_FNV_PRIME 16777619u

/* The texel at column x and layout row y as R | G << 8 | B << 16 | A << 24
   (each a multiple of 17, as four bits keep it): grey stripes (every
   eighth column and row), else greens of several shades. */
static inline uint32_t tunic_texel(uint32_t x, uint32_t y) {
    uint32_t r, g, b;
    if (x % 8 == 3 || y % 16 == 5) {
        const uint32_t v = 4 + (x + y) % 8; /* grey, equal channels */
        r = g = b = v;
    } else {
        g = 9 + (x / 4 + y / 8) % 6; /* 9 to 14 */
        r = 1 + (x / 8) % 3;         /* 1 to 3 */
        b = 2 + (y / 8) % 4;         /* 2 to 5 */
    }
    return r * 17 | (g * 17) << 8 | (b * 17) << 16 | 255u << 24;
}

/* The multiplicative inverse of the FNV prime modulo 2^32 (Newton steps). */
static inline uint32_t tunic_fnv_inverse(void) {
    uint32_t x = TUNIC_FNV_PRIME;
    int i;
    for (i = 0; i < 5; i++) x *= 2u - TUNIC_FNV_PRIME * x;
    return x;
}

/* The FNV-1a signature of a texture's words as the extras compute it: the
   size and format folded into the start. */
static inline uint32_t tunic_fnv(const uint8_t* bytes, uint32_t count, uint32_t start) {
    uint32_t h = start, i;
    for (i = 0; i + 4 <= count; i += 4)
        h = (h ^ ((uint32_t)bytes[i] | (uint32_t)bytes[i + 1] << 8 | (uint32_t)bytes[i + 2] << 16 |
                  (uint32_t)bytes[i + 3] << 24)) *
            TUNIC_FNV_PRIME;
    return h;
}

static inline uint32_t tunic_fnv_start(uint32_t width, uint32_t height, uint32_t format) {
    return (width << 20 | height << 8 | format) ^ TUNIC_FNV_BASIS;
}

/* Sets the last word of count bytes so that their signature is target:
   each FNV step can be undone, so the last word decides the result. */
static inline void tunic_forge(uint8_t* bytes, uint32_t count, uint32_t start, uint32_t target) {
    const uint32_t before = tunic_fnv(bytes, count - 4, start);
    const uint32_t word = (target * tunic_fnv_inverse()) ^ before;
    bytes[count - 4] = (uint8_t)word;
    bytes[count - 3] = (uint8_t)(word >> 8);
    bytes[count - 2] = (uint8_t)(word >> 16);
    bytes[count - 1] = (uint8_t)(word >> 24);
}

/* The texture as the PICA keeps it: 8 x 8 tiles, each texel a
   little-endian R << 12 | G << 8 | B << 4 | A; then forged. */
static inline void tunic_make_texture(uint8_t* out) {
    uint32_t x, y;
    for (y = 0; y < TUNIC_TEX_SIZE; y++)
        for (x = 0; x < TUNIC_TEX_SIZE; x++) {
            const uint32_t c = tunic_texel(x, y);
            const uint32_t v =
                ((c & 255) / 17) << 12 | (((c >> 8) & 255) / 17) << 8 | (((c >> 16) & 255) / 17) << 4 | (c >> 24) / 17;
            uint8_t* p = out + 2 * tri_tile_index(TUNIC_TEX_SIZE, x, y);
            p[0] = (uint8_t)v;
            p[1] = (uint8_t)(v >> 8);
        }
    tunic_forge(out, TUNIC_TEX_BYTES, tunic_fnv_start(TUNIC_TEX_SIZE, TUNIC_TEX_SIZE, TUNIC_TEX_FORMAT),
                TUNIC_SIGNATURE);
}

#define TUNIC_VERTEX_COUNT 4u

/* The quad's strip as the triangle game's vertex buffer holds it: window
   position (x, y, depth 0.5, 1), white, the texture coordinate. */
static inline void tunic_make_vertices(float* out) {
    static const float corners[4][4] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0, 1}, {1, 1, 1, 1}};
    uint32_t i, k;
    for (i = 0; i < TUNIC_VERTEX_COUNT; i++) {
        float* o = out + 10 * i;
        o[0] = TUNIC_QUAD_X + corners[i][0] * TUNIC_QUAD_SIZE;
        o[1] = TUNIC_QUAD_Y + corners[i][1] * TUNIC_QUAD_SIZE;
        o[2] = 0.5f;
        o[3] = 1;
        for (k = 4; k < 8; k++) o[k] = 1;
        o[8] = corners[i][2];
        o[9] = corners[i][3];
    }
}

/* The list: the triangle game's target, program and fragment state, then
   the one textured strip. Returns its size in bytes. */
static inline uint32_t tunic_build_list(uint32_t* out, uint32_t vertices_pa) {
    TriList l = {out, 0};
    tri_put(&l, 0x117, 0x00000002);
    tri_put(&l, 0x116, 3);
    tri_put(&l, 0x11C, (TRI_DEPTH_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11D, (TRI_COLOUR_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11E, TRI_WIDTH | (TRI_HEIGHT - 1) << 12);
    tri_put(&l, 0x112, 0xF);
    tri_put(&l, 0x113, 0xF);
    tri_put(&l, 0x114, 0x3);
    tri_put(&l, 0x115, 0x3);
    tri_put(&l, 0x041, 0x45E000);
    tri_put(&l, 0x043, 0x469000);
    tri_put(&l, 0x068, 0);
    tri_put(&l, 0x04D, 0xBF0000);
    tri_put(&l, 0x04E, 0);
    tri_put(&l, 0x06D, 1);
    tri_put(&l, 0x040, 0);
    tri_put(&l, 0x065, 0);
    tri_put_program(&l, tri_matrix);
    tri_put_vertex_buffer(&l, vertices_pa);
    tri_put(&l, 0x107, 0x1F41);
    tri_put(&l, 0x104, 0);
    tri_put(&l, 0x105, 0);
    tri_put(&l, 0x106, 0);
    tri_put(&l, 0x0E0, 0);
    tri_put(&l, 0x08F, 0);
    tri_put(&l, 0x1C6, 1);
    tri_put(&l, 0x100, 0x100);
    tri_put(&l, 0x103, 0);
    tri_put(&l, 0x080, 1);
    tri_put(&l, 0x081, 0);
    tri_put(&l, 0x082, TUNIC_TEX_SIZE << 16 | TUNIC_TEX_SIZE);
    tri_put(&l, 0x083, 0); /* nearest filters, clamp to the edge */
    tri_put(&l, 0x084, 0);
    tri_put(&l, 0x085, (TUNIC_TEX_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x08E, TUNIC_TEX_FORMAT);
    tri_put_combiner(&l, 1);
    tri_put(&l, 0x101, 0x01010000u);
    tri_put(&l, 0x25E, tri_topology_strip << 8);
    tri_put(&l, 0x228, TUNIC_VERTEX_COUNT);
    tri_put(&l, 0x22A, 0);
    tri_put(&l, 0x22E, 1);
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

#endif
