/* The scene of the screens test game: the top screen filled with one
   colour, and on the touch screen one textured quad of 64 x 64 pixels whose
   8 x 8 RGBA8 texture carries the signature the game chooses.

   The game builds its list with these functions; the host's tests include
   the same file (as C++) for the colour and the signature's rule. */
#ifndef SCREENS_SCENE_H
#define SCREENS_SCENE_H

#include <stdint.h>

#include "triangle_scene.h"

/* The buffers in VRAM: the top screen's colour buffer (RGBA8, 240 x 400,
   tiled), the touch screen's (240 x 320) with a depth buffer, and the two
   frame buffers (RGB8, linear). */
#define SCREENS_TOP_VA 0x1F000000u
#define SCREENS_BOTTOM_VA 0x1F060000u
#define SCREENS_DEPTH_VA 0x1F0B0000u
#define SCREENS_TOP_FB_VA 0x1F100000u
#define SCREENS_BOTTOM_FB_VA 0x1F148000u
#define SCREENS_TOP_HEIGHT 400u
#define SCREENS_BOTTOM_HEIGHT 320u
#define SCREENS_TOP_BYTES (TRI_WIDTH * SCREENS_TOP_HEIGHT * 4u)
#define SCREENS_BOTTOM_BYTES (TRI_WIDTH * SCREENS_BOTTOM_HEIGHT * 4u)
#define SCREENS_LINEAR_PA_OFFSET 0x0C000000u

/* The top screen's colour (bytes A, B, G, R in memory) and the touch
   screen's background. */
#define SCREENS_TOP_R 0x3Cu
#define SCREENS_TOP_G 0x9Au
#define SCREENS_TOP_B 0xD2u
#define SCREENS_TOP_FILL (SCREENS_TOP_R << 24 | SCREENS_TOP_G << 16 | SCREENS_TOP_B << 8 | 0xFFu)
#define SCREENS_BOTTOM_FILL 0x202020FFu

/* The texture: 8 x 8 RGBA8 (format 0), 64 words. */
#define SCREENS_TEX_SIZE 8u
#define SCREENS_TEX_WORDS (SCREENS_TEX_SIZE * SCREENS_TEX_SIZE)
#define SCREENS_FNV_PRIME 0x01000193u
#define SCREENS_FNV_PRIME_INVERSE 0x359C449Bu /* its inverse modulo 2^32 */

/* Where the signature's FNV-1a starts: the texture's height, format and
   width folded into the offset basis. */
static inline uint32_t screens_signature_start(void) {
    return (SCREENS_TEX_SIZE << 8 | 0u | SCREENS_TEX_SIZE << 20) ^ 0x811C9DC5u;
}

/* The texture of a signature: a pattern, and the last word that makes the
   signature come out as wanted. */
static inline void screens_make_texture(uint32_t* words, uint32_t signature) {
    uint32_t hash = screens_signature_start(), i;
    for (i = 0; i + 1 < SCREENS_TEX_WORDS; i++) {
        words[i] = signature ^ (0x9E3779B9u * (i + 1));
        hash = (hash ^ words[i]) * SCREENS_FNV_PRIME;
    }
    words[SCREENS_TEX_WORDS - 1] = (signature * SCREENS_FNV_PRIME_INVERSE) ^ hash;
}

/* The quad in the touch screen's window coordinates (x from the left, y
   from the buffer's bottom), a strip of four vertices, white. */
#define SCREENS_VERTEX_COUNT 4u
static const TriVertex screens_vertices[SCREENS_VERTEX_COUNT] = {
    {80, 120, 0.5f, 1, 1, 1, 1, 1, 0, 0},
    {144, 120, 0.5f, 1, 1, 1, 1, 1, 1, 0},
    {80, 184, 0.5f, 1, 1, 1, 1, 1, 0, 1},
    {144, 184, 0.5f, 1, 1, 1, 1, 1, 1, 1},
};

static inline void screens_make_vertices(float* out) {
    uint32_t i;
    for (i = 0; i < SCREENS_VERTEX_COUNT; i++) {
        const TriVertex* v = &screens_vertices[i];
        float* o = out + 10 * i;
        o[0] = v->x;
        o[1] = v->y;
        o[2] = v->depth;
        o[3] = 1;
        o[4] = v->r;
        o[5] = v->g;
        o[6] = v->b;
        o[7] = v->a;
        o[8] = v->u;
        o[9] = v->v;
    }
}

#define SCREENS_F_1_160 0x3BCCCCCDu /* 1 / 160 */

/* The touch screen's list into out (room for 1024 words): its target, the
   triangle game's vertex program with a matrix for 240 x 320, the texture
   at texture_pa, and one strip. Returns its size in bytes. */
static inline uint32_t screens_build_list(uint32_t* out, uint32_t vertices_pa, uint32_t texture_pa) {
    TriList l = {out, 0};
    const uint32_t matrix[4][4] = {
        {TRI_F_1_120, 0, 0, TRI_F_MINUS_ONE},
        {0, SCREENS_F_1_160, 0, TRI_F_MINUS_ONE},
        {0, 0, TRI_F_MINUS_ONE, 0},
        {0, 0, 0, TRI_F_ONE},
    };
    tri_put(&l, 0x117, 0x00000002);
    tri_put(&l, 0x116, 3);
    tri_put(&l, 0x11C, (SCREENS_DEPTH_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11D, (SCREENS_BOTTOM_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11E, TRI_WIDTH | (SCREENS_BOTTOM_HEIGHT - 1) << 12);
    tri_put(&l, 0x112, 0xF);
    tri_put(&l, 0x113, 0xF);
    tri_put(&l, 0x114, 0x3);
    tri_put(&l, 0x115, 0x3);
    /* The viewport's half sizes 120 and 160 (float24). */
    tri_put(&l, 0x041, 0x45E000);
    tri_put(&l, 0x043, 0x464000);
    tri_put(&l, 0x068, 0);
    tri_put(&l, 0x04D, 0xBF0000);
    tri_put(&l, 0x04E, 0);
    tri_put(&l, 0x06D, 1);
    tri_put(&l, 0x040, 0);
    tri_put(&l, 0x065, 0);
    tri_put_program(&l, matrix);
    tri_put_vertex_buffer(&l, vertices_pa);
    /* No depth test; colour writes only; the source alone. */
    tri_put(&l, 0x107, 0x0F00);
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
    tri_put(&l, 0x082, SCREENS_TEX_SIZE << 16 | SCREENS_TEX_SIZE);
    tri_put(&l, 0x083, 0x6);
    tri_put(&l, 0x084, 0);
    tri_put(&l, 0x085, texture_pa / 8);
    tri_put(&l, 0x08E, 0);
    tri_put_combiner(&l, 1);
    tri_put(&l, 0x101, 0x01010000u);
    tri_put(&l, 0x25E, tri_topology_strip << 8);
    tri_put(&l, 0x228, SCREENS_VERTEX_COUNT);
    tri_put(&l, 0x22A, 0);
    tri_put(&l, 0x22E, 1);
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

#endif
