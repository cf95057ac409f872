/* The scene of the wideview test game: four draws into the top screen's
   240 x 400 colour buffer through a pass-through vertex program (the vertex
   buffer holds clip coordinates), whose float uniforms hold in rows 86, 87
   and 89 a projection of the form the game view looks for, its aspect the
   frame's own:
   - the backdrop, a copy of the screen: a 256 x 512 RGB565 texture read
     with u from 0 to 0.9375 and v from 0 to 0.78125 (one texel a pixel),
     over the whole viewport, no depth test;
   - the world: a depth-tested quad of vertex colours across the whole long
     side but only part of the short one (not a layer over the whole view);
   - the interface: a quad with a 32 x 32 RGBA8 texture from FCRAM at the
     picture's top-left corner, no depth test;
   - the dim: the game's 8 x 8 I4 texture (its signature 0xdc38d7a7), its
     coordinates repeating, over the whole viewport, blended at 0.4.

   The game builds its textures, vertices and list with these functions; the
   host's tests include the same file (as C++) and draw the same list with
   the game view's adjustments worked into the vertices.

   Clip space as the PICA has it: x along the buffer's 240-pixel rows (+1
   the picture's top edge), y along its 400 rows (+1 the picture's left
   edge); the depth is -z / w. */
#ifndef WIDEVIEW_SCENE_H
#define WIDEVIEW_SCENE_H

#include <stdint.h>

#include "triangle_scene.h"

/* The linear memory's parts (physical address: guest address + 0x0C000000). */
#define WV_LINEAR_PA_OFFSET 0x0C000000u
#define WV_VERTICES_AT 0x0000u
#define WV_LIST_AT 0x1000u
#define WV_LIST_ROOM 0x2000u /* two lists, one for even frames and one for odd ones */
#define WV_HUD_TEX_AT 0x5000u
#define WV_DIM_TEX_AT 0x6000u
#define WV_COPY_TEX_AT 0x10000u
#define WV_LINEAR_SIZE 0x50000u

/* The textures: size and PICA format. */
#define WV_COPY_W 256u
#define WV_COPY_H 512u
#define WV_COPY_FORMAT 3u /* RGB565 */
#define WV_HUD_SIZE 32u
#define WV_HUD_FORMAT 0u /* RGBA8 */
#define WV_DIM_SIZE 8u
#define WV_DIM_FORMAT 10u /* I4 */
#define WV_DIM_SIGNATURE 0xdc38d7a7u
#define WV_COPY_U 0.9375f  /* 240 / 256 */
#define WV_COPY_V 0.78125f /* 400 / 512 */
#define WV_DIM_ALPHA 0x66u /* 0.4 */
#define WV_CLEAR_COLOUR 0x101820FFu

/* The projection's rows and its aspect's denominator: row 86 (0, a, 0, 0),
   row 87 (-1000, 0, 0, 0), row 89 (0, 0, -1, 0) make an aspect of a / 1000;
   a = 0 leaves the rows zero (no projection). */
#define WV_PROJECTION_ROW 86u
#define WV_ASPECT_DENOMINATOR 1000u
#define WV_FRAME_LIMIT 8u
#define WV_FRAME_BYTES (TRI_WIDTH * TRI_HEIGHT * 3u)

enum {
    wv_draw_copy = 0,
    wv_draw_world = 1,
    wv_draw_hud = 2,
    wv_draw_dim = 3,
    wv_draw_count = 4,
    wv_vertices_a_draw = 4, /* each a strip of four */
};

/* A vertex: clip x, y, the depth, w; colour; texture coordinate. */
typedef struct {
    float x, y, depth, w;
    float r, g, b, a;
    float u, v;
} WvVertex;

/* The quads' corners in strip order (x0 y0, x1 y0, x0 y1, x1 y1), each
   with its colour and coordinate. The world's colours are a plane over x
   and y (no crease along the diagonal), the others white. */
static const WvVertex wv_vertices[wv_draw_count * wv_vertices_a_draw] = {
    {-1, -1, 0.5f, 1, 1, 1, 1, 1, 0, 0},
    {1, -1, 0.5f, 1, 1, 1, 1, 1, WV_COPY_U, 0},
    {-1, 1, 0.5f, 1, 1, 1, 1, 1, 0, WV_COPY_V},
    {1, 1, 0.5f, 1, 1, 1, 1, 1, WV_COPY_U, WV_COPY_V},

    {-0.8f, -1, 0.5f, 1, 0.75f, 0.30f, 0.20f, 1, 0, 0},
    {0.4f, -1, 0.5f, 1, 0.45f, 0.45f, 0.30f, 1, 0, 0},
    {-0.8f, 1, 0.5f, 1, 0.55f, 0.50f, 0.60f, 1, 0, 0},
    {0.4f, 1, 0.5f, 1, 0.25f, 0.65f, 0.70f, 1, 0, 0},

    {0.55f, 0.55f, 0.5f, 1, 1, 1, 1, 1, 0, 0},
    {0.95f, 0.55f, 0.5f, 1, 1, 1, 1, 1, 1, 0},
    {0.55f, 0.95f, 0.5f, 1, 1, 1, 1, 1, 0, 1},
    {0.95f, 0.95f, 0.5f, 1, 1, 1, 1, 1, 1, 1},

    {-1, -1, 0.5f, 1, 1, 1, 1, 1, 0, 0},
    {1, -1, 0.5f, 1, 1, 1, 1, 1, 1, 0},
    {-1, 1, 0.5f, 1, 1, 1, 1, 1, 0, 1},
    {1, 1, 0.5f, 1, 1, 1, 1, 1, 1, 1},
};

/* The vertex buffer: position (x, y, -depth, 1) times w, colour and
   coordinate, ten floats a vertex (TRI_VERTEX_BYTES). */
static inline void wv_make_vertices(float* out, const WvVertex* in) {
    uint32_t i;
    for (i = 0; i < wv_draw_count * wv_vertices_a_draw; i++) {
        const WvVertex* v = &in[i];
        float* o = out + 10 * i;
        o[0] = v->x * v->w;
        o[1] = v->y * v->w;
        o[2] = -v->depth * v->w;
        o[3] = v->w;
        o[4] = v->r;
        o[5] = v->g;
        o[6] = v->b;
        o[7] = v->a;
        o[8] = v->u;
        o[9] = v->v;
    }
}

/* ---- Textures */

#define WV_FNV_PRIME 0x01000193u
#define WV_FNV_PRIME_INVERSE 0x359C449Bu /* its inverse modulo 2^32 */

/* The bits a texel of each PICA format takes. */
static inline uint32_t wv_texel_bits(uint32_t format) {
    static const uint8_t bits[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    return format < 14 ? bits[format] : 0;
}

/* Sets the last of the texture's words so that the command processor's
   signature of it (FNV-1a word by word over at most 64 KiB, from a start
   made of its size and format) comes out as asked. */
static inline void wv_sign_texture(uint32_t* words, uint32_t width, uint32_t height, uint32_t format,
                                   uint32_t signature) {
    uint32_t bytes = width * height * wv_texel_bits(format) / 8;
    if (bytes > 0x10000u) bytes = 0x10000u;
    const uint32_t n = (bytes + 3) / 4;
    uint32_t hash = ((height << 8) | format | (width << 20)) ^ 0x811C9DC5u, i;
    for (i = 0; i + 1 < n; i++) hash = (hash ^ words[i]) * WV_FNV_PRIME;
    words[n - 1] = (signature * WV_FNV_PRIME_INVERSE) ^ hash;
}

/* The copy: a gentle gradient, column x and layout row y, as RGB565. */
static inline uint32_t wv_copy_texel(uint32_t x, uint32_t y) {
    const uint32_t r = (x / 8) & 31, g = (y / 8) & 63, b = 31 - ((x + y) / 24) % 32;
    return r << 11 | g << 5 | b;
}

static inline void wv_make_copy(uint16_t* out) {
    uint32_t x, y;
    for (y = 0; y < WV_COPY_H; y++)
        for (x = 0; x < WV_COPY_W; x++) out[tri_tile_index(WV_COPY_W, x, y)] = (uint16_t)wv_copy_texel(x, y);
}

/* The interface's texture: R and G gradients over B, opaque; bytes A, B,
   G, R as the PICA keeps RGBA8. */
static inline void wv_make_hud(uint8_t* out) {
    uint32_t x, y;
    for (y = 0; y < WV_HUD_SIZE; y++) {
        for (x = 0; x < WV_HUD_SIZE; x++) {
            uint8_t* p = out + 4 * tri_tile_index(WV_HUD_SIZE, x, y);
            p[0] = 255;
            p[1] = 160;
            p[2] = (uint8_t)(40 + 6 * y);
            p[3] = (uint8_t)(220 - 5 * x);
        }
    }
}

/* The dim's texture: intensities rising across one tile, two texels a byte
   (the even one in the low nibble), the last word chosen for the game's
   signature. */
static inline void wv_make_dim(uint32_t* words) {
    uint32_t i;
    for (i = 0; i < 8; i++) {
        const uint32_t lo = 4 + i, hi = 5 + i;
        words[i] = (lo | hi << 4) * 0x01010101u;
    }
    wv_sign_texture(words, WV_DIM_SIZE, WV_DIM_SIZE, WV_DIM_FORMAT, WV_DIM_SIGNATURE);
}

/* ---- The vertex program: MOV o0, v0; MOV o1, v1; MOV o2, v2; END */

static const uint32_t wv_program[4] = {
    TRI_ARITH(TRI_OP_MOV, 0, 0x00, 0, 0),
    TRI_ARITH(TRI_OP_MOV, 1, 0x01, 0, 0),
    TRI_ARITH(TRI_OP_MOV, 2, 0x02, 0, 0),
    TRI_OP_END << 26,
};
static const uint32_t wv_descriptors[1] = {TRI_DESC(15u)};

static inline uint32_t wv_f32_bits(float f) {
    union {
        float f;
        uint32_t u;
    } b;
    b.f = f;
    return b.u;
}

/* A float32 uniform row (sent w, z, y, x). */
static inline void wv_put_uniform(TriList* l, uint32_t row, float x, float y, float z, float w) {
    const uint32_t words[4] = {wv_f32_bits(w), wv_f32_bits(z), wv_f32_bits(y), wv_f32_bits(x)};
    tri_put(l, 0x2C0, 0x80000000u | row);
    tri_put_port(l, 0x2C1, words, 4);
}

/* The program, its uniforms (the projection of an aspect of thousandths /
   1000, none for 0) and its input and output mapping. */
static inline void wv_put_program(TriList* l, uint32_t thousandths) {
    const float a = (float)thousandths;
    tri_put(l, 0x2CB, 0);
    tri_put_port(l, 0x2CC, wv_program, sizeof wv_program / 4);
    tri_put(l, 0x2D5, 0);
    tri_put_port(l, 0x2D6, wv_descriptors, 1);
    wv_put_uniform(l, WV_PROJECTION_ROW, 0, a, 0, 0);
    wv_put_uniform(l, WV_PROJECTION_ROW + 1, thousandths ? -(float)WV_ASPECT_DENOMINATOR : 0, 0, 0, 0);
    wv_put_uniform(l, WV_PROJECTION_ROW + 3, 0, 0, thousandths ? -1.0f : 0, 0);
    tri_put(l, 0x2BA, 0x7FFF0000u);
    tri_put(l, 0x2BB, 0x76543210u);
    tri_put(l, 0x2BC, 0xFEDCBA98u);
    tri_put(l, 0x2BD, 0x7);
    tri_put(l, 0x04F, 3);
    tri_put(l, 0x050, 0x03020100u);
    tri_put(l, 0x051, 0x0B0A0908u);
    tri_put(l, 0x052, 0x1F1F0D0Cu);
}

/* Combiner stage 0: the texture's colour (or the vertex colour without
   one), alpha the vertex's or the constant's; stages 1 to 5 pass it on. */
static inline void wv_put_combiner(TriList* l, uint32_t textured, uint32_t constant_alpha) {
    static const uint32_t stage_base[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    uint32_t s;
    tri_put(l, 0x0C0, (textured ? 3u : 0u) | (constant_alpha ? 14u : 0u) << 16);
    tri_put(l, 0x0C1, 0);
    tri_put(l, 0x0C2, 0);
    tri_put(l, 0x0C3, constant_alpha << 24);
    tri_put(l, 0x0C4, 0);
    for (s = 1; s < 6; s++) {
        tri_put(l, stage_base[s], 0x000F000Fu);
        tri_put(l, stage_base[s] + 1, 0);
        tri_put(l, stage_base[s] + 2, 0);
        tri_put(l, stage_base[s] + 3, 0);
        tri_put(l, stage_base[s] + 4, 0);
    }
}

/* Texture unit 0 on a texture at that physical address, its parameter
   word (filters and wraps). */
static inline void wv_put_texture(TriList* l, uint32_t pa, uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t param) {
    tri_put(l, 0x080, 1);
    tri_put(l, 0x081, 0);
    tri_put(l, 0x082, width << 16 | height);
    tri_put(l, 0x083, param);
    tri_put(l, 0x084, 0);
    tri_put(l, 0x085, pa / 8);
    tri_put(l, 0x08E, format);
}

#define WV_PARAM_NEAREST_CLAMP 0x0u
#define WV_PARAM_LINEAR_CLAMP 0x6u
#define WV_PARAM_LINEAR_REPEAT (0x6u | 2u << 8 | 2u << 12)

/* The frame's list into out (room for WV_LIST_ROOM bytes): the target, the
   program with the frame's projection, the vertex buffer at vertices_pa,
   the four draws with the textures of the linear memory at linear_pa.
   Returns its size in bytes (a multiple of 16). */
static inline uint32_t wv_build_list(uint32_t* out, uint32_t vertices_pa, uint32_t linear_pa, uint32_t thousandths) {
    TriList l = {out, 0};
    uint32_t d;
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
    wv_put_program(&l, thousandths);
    tri_put_vertex_buffer(&l, vertices_pa);
    tri_put(&l, 0x104, 0);
    tri_put(&l, 0x105, 0);
    tri_put(&l, 0x106, 0);
    tri_put(&l, 0x0E0, 0);
    tri_put(&l, 0x08F, 0);
    tri_put(&l, 0x1C6, 1);
    tri_put(&l, 0x100, 0x100);
    tri_put(&l, 0x103, 0);
    for (d = 0; d < wv_draw_count; d++) {
        switch (d) {
        case wv_draw_copy:
            wv_put_texture(&l, linear_pa + WV_COPY_TEX_AT, WV_COPY_W, WV_COPY_H, WV_COPY_FORMAT,
                           WV_PARAM_NEAREST_CLAMP);
            break;
        case wv_draw_world: tri_put(&l, 0x080, 0); break;
        case wv_draw_hud:
            wv_put_texture(&l, linear_pa + WV_HUD_TEX_AT, WV_HUD_SIZE, WV_HUD_SIZE, WV_HUD_FORMAT,
                           WV_PARAM_LINEAR_CLAMP);
            break;
        default:
            wv_put_texture(&l, linear_pa + WV_DIM_TEX_AT, WV_DIM_SIZE, WV_DIM_SIZE, WV_DIM_FORMAT,
                           WV_PARAM_LINEAR_REPEAT);
            break;
        }
        wv_put_combiner(&l, d != wv_draw_world, d == wv_draw_dim ? WV_DIM_ALPHA : 0);
        /* The world tests and writes depth ("less"), the others neither. */
        tri_put(&l, 0x107, d == wv_draw_world ? 0x1F41u : 0x0F00u);
        tri_put(&l, 0x101, d == wv_draw_dim ? 0x76760000u : 0x01010000u);
        tri_put(&l, 0x25E, tri_topology_strip << 8);
        tri_put(&l, 0x228, wv_vertices_a_draw);
        tri_put(&l, 0x22A, d * wv_vertices_a_draw);
        tri_put(&l, 0x22E, 1);
    }
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

#endif
