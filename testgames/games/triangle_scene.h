/* The scene of the triangle test game: four draws into the top screen's
   240 x 400 colour buffer with a depth buffer, two of them textured (a
   16 x 16 RGBA8 texture and a 16 x 16 ETC1 one, both tiled as the PICA
   keeps them), one blended, one a strip, and the PICA command list that
   draws them with a hand-assembled vertex program.

   The game builds its command list and its textures with these functions;
   the host's tests and benchmark include the same file (as C++) so that
   they draw the very same list, and the OpenGL reference draws the same
   vertices.

   Window coordinates as the PICA has them: x from the left, y from the
   bottom of the buffer (the buffer's last memory row), depth 0 near to 1
   far. */
#ifndef TRIANGLE_SCENE_H
#define TRIANGLE_SCENE_H

#include <stdint.h>

/* The top screen's buffers as the PICA sees them. */
#define TRI_WIDTH 240u
#define TRI_HEIGHT 400u
#define TRI_TEX_SIZE 16u

/* Guest addresses in VRAM, and their PICA physical addresses. */
#define TRI_VRAM_PA_OFFSET 0x07000000u
#define TRI_COLOUR_VA 0x1F000000u    /* RGBA8, 240 x 400, tiled */
#define TRI_DEPTH_VA 0x1F060000u     /* D24S8, 240 x 400, tiled */
#define TRI_TEX_RGBA8_VA 0x1F0C0000u /* 16 x 16 RGBA8 */
#define TRI_TEX_ETC1_VA 0x1F0C1000u  /* 16 x 16 ETC1 */
#define TRI_TOP_FB_VA 0x1F100000u    /* the top screen's frame buffer: RGB8, 240 x 400, linear */
#define TRI_BOTTOM_FB_VA 0x1F148000u /* the bottom screen's: RGB8, 240 x 320 */
#define TRI_BUFFER_BYTES (TRI_WIDTH * TRI_HEIGHT * 4u)
#define TRI_TOP_FB_BYTES (TRI_WIDTH * TRI_HEIGHT * 3u)
#define TRI_TEX_RGBA8_BYTES (TRI_TEX_SIZE * TRI_TEX_SIZE * 4u)
#define TRI_TEX_ETC1_BYTES (TRI_TEX_SIZE * TRI_TEX_SIZE / 2u)
/* The colour buffer's clear (bytes A, B, G, R in memory: R 0x20, G 0x30,
   B 0x40) and the depth buffer's (depth 1, stencil 0). */
#define TRI_CLEAR_COLOUR 0x203040FFu
#define TRI_CLEAR_DEPTH 0x00FFFFFFu

/* A vertex as the scene gives it: window x and y, depth, w (the
   perspective's divisor), colour, texture coordinate. The vertex buffer holds
   position (x, y, depth, 1) times w, the colour and the coordinate: ten
   floats. */
typedef struct {
    float x, y, depth, w;
    float r, g, b, a;
    float u, v;
} TriVertex;

#define TRI_VERTEX_COUNT 13u
#define TRI_VERTEX_BYTES 40u

static const TriVertex tri_vertices[TRI_VERTEX_COUNT] = {
    /* 0-2: the RGBA8 texture times the vertex colour, near. */
    {12, 24, 0.3f, 1, 1, 1, 1, 1, 0, 0},
    {228, 70, 0.3f, 1, 1, 0.9f, 0.5f, 1, 1, 0},
    {50, 370, 0.3f, 1, 0.6f, 1, 1, 1, 0, 1},
    /* 3-5: the ETC1 texture in perspective, behind the first: drawn after
       it, it loses where they overlap. */
    {36, 140, 0.6f, 1, 1, 1, 1, 1, 0, 0},
    {236, 190, 0.6f, 2, 1, 1, 1, 1, 1, 0},
    {190, 396, 0.6f, 1.5f, 1, 1, 1, 1, 0.5f, 1},
    /* 6-8: vertex colours at half alpha, blended over both, nearest. */
    {110, 90, 0.1f, 1, 1, 0, 0, 0.5f, 0, 0},
    {210, 140, 0.1f, 1, 0, 1, 0, 0.5f, 0, 0},
    {140, 260, 0.1f, 1, 0, 0, 1, 0.5f, 0, 0},
    /* 9-12: a strip of two triangles behind everything. */
    {0, 300, 0.8f, 1, 1, 0.5f, 0, 1, 0, 0},
    {240, 300, 0.8f, 1, 0.5f, 0, 1, 1, 0, 0},
    {0, 340, 0.8f, 1, 0, 1, 0.5f, 1, 0, 0},
    {240, 340, 0.8f, 1, 1, 1, 0, 1, 0, 0},
};

enum {
    tri_texture_none = 0,
    tri_texture_rgba8 = 1,
    tri_texture_etc1 = 2,
    tri_topology_list = 0,
    tri_topology_strip = 1,
};

typedef struct {
    uint32_t first, count, topology, texture;
    uint32_t blended; /* source alpha over the buffer, else the source alone */
} TriDraw;

#define TRI_DRAW_COUNT 4u

static const TriDraw tri_draws[TRI_DRAW_COUNT] = {
    {0, 3, tri_topology_list, tri_texture_rgba8, 0},
    {3, 3, tri_topology_list, tri_texture_etc1, 0},
    {6, 3, tri_topology_list, tri_texture_none, 1},
    {9, 4, tri_topology_strip, tri_texture_none, 0},
};

/* The RGBA8 texture's texel at column x and layout row y (row 0 is the top
   of the picture, the texture coordinate v = 1): a checker of 4 x 4 cells
   with a gradient, as R | G << 8 | B << 16 | A << 24. */
static inline uint32_t tri_texel(uint32_t x, uint32_t y) {
    const uint32_t cell = ((x / 4) + (y / 4)) & 1;
    const uint32_t r = cell ? 255 - 8 * x : 16 * x;
    const uint32_t g = 15 * y + 10;
    const uint32_t b = cell ? 200 : 60;
    return r | g << 8 | b << 16 | 255u << 24;
}

/* The ETC1 texture's sixteen blocks, each the 64-bit word of the ETC1
   standard (the header in the high half), by block column and block row of
   the layout (row 0 the top). */
static const uint64_t tri_etc1_blocks[16] = {
    0x824F0C045A5AA5A5ull, 0xFC0380EB12345678ull, 0xF0F0F001F0F00F0Full, 0x070707028001FF00ull,
    0x848484130000FFFFull, 0x123456E05A5AA5A5ull, 0x9ABCDE1C12345678ull, 0xFF00FF82FFFF0000ull,
    0x5A5A5A24F0F00F0Full, 0xA5A5A5488001FF00ull, 0x0F0F0F6C5A5AA5A5ull, 0x3C3C3CB512345678ull,
    0xC3C3C3D90000FFFFull, 0x81818190F0F00F0Full, 0x181818008001FF00ull, 0xE7E7E7FF12345678ull,
};

/* The index of texel (x, layout row y) in a tiled texture `width` wide: 8 x 8
   tiles row by row, the texels of a tile in Z-order. */
static inline uint32_t tri_tile_index(uint32_t width, uint32_t x, uint32_t y) {
    uint32_t m = 0;
    uint32_t b;
    for (b = 0; b < 3; b++) m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return (y / 8) * 8 * width + (x / 8) * 64 + m;
}

/* The RGBA8 texture as the PICA keeps it: each texel's bytes A, B, G, R. */
static inline void tri_make_rgba8(uint8_t* out) {
    uint32_t x, y;
    for (y = 0; y < TRI_TEX_SIZE; y++) {
        for (x = 0; x < TRI_TEX_SIZE; x++) {
            const uint32_t c = tri_texel(x, y);
            uint8_t* p = out + 4 * tri_tile_index(TRI_TEX_SIZE, x, y);
            p[0] = (uint8_t)(c >> 24);
            p[1] = (uint8_t)(c >> 16);
            p[2] = (uint8_t)(c >> 8);
            p[3] = (uint8_t)c;
        }
    }
}

/* The ETC1 texture as the PICA keeps it: four blocks to a tile (the top
   left, top right, bottom left, bottom right one), each word little-endian. */
static inline void tri_make_etc1(uint8_t* out) {
    uint32_t bx, by, i;
    for (by = 0; by < TRI_TEX_SIZE / 4; by++) {
        for (bx = 0; bx < TRI_TEX_SIZE / 4; bx++) {
            const uint64_t w = tri_etc1_blocks[by * (TRI_TEX_SIZE / 4) + bx];
            const uint32_t n = ((by / 2) * (TRI_TEX_SIZE / 8) + bx / 2) * 4 + (by % 2) * 2 + bx % 2;
            for (i = 0; i < 8; i++) out[8 * n + i] = (uint8_t)(w >> (8 * i));
        }
    }
}

/* The vertex buffer: each vertex's position (x, y, depth, 1) times w, its
   colour and its texture coordinate. */
static inline void tri_make_vertices(float* out) {
    uint32_t i;
    for (i = 0; i < TRI_VERTEX_COUNT; i++) {
        const TriVertex* v = &tri_vertices[i];
        float* o = out + 10 * i;
        o[0] = v->x * v->w;
        o[1] = v->y * v->w;
        o[2] = v->depth * v->w;
        o[3] = v->w;
        o[4] = v->r;
        o[5] = v->g;
        o[6] = v->b;
        o[7] = v->a;
        o[8] = v->u;
        o[9] = v->v;
    }
}

/* The vertex program's uniforms c0-c3 (float bits, rows of the matrix that
   takes the buffer's position to clip space): x / 120 - 1, y / 200 - 1,
   -depth, w; each times w. */
#define TRI_F_ONE 0x3F800000u
#define TRI_F_MINUS_ONE 0xBF800000u
#define TRI_F_1_120 0x3C088889u /* 1 / 120 */
#define TRI_F_1_200 0x3BA3D70Au /* 1 / 200 */
static const uint32_t tri_matrix[4][4] = {
    {TRI_F_1_120, 0, 0, TRI_F_MINUS_ONE},
    {0, TRI_F_1_200, 0, TRI_F_MINUS_ONE},
    {0, 0, TRI_F_MINUS_ONE, 0},
    {0, 0, 0, TRI_F_ONE},
};

/* The vertex program, by hand:
     0  DP4 o0.x, c0, v0
     1  DP4 o0.y, c1, v0
     2  DP4 o0.z, c2, v0
     3  DP4 o0.w, c3, v0
     4  MOV o1, v1          the colour
     5  MOV o2, v2          the texture coordinate
     6  END
   An arithmetic word: opcode << 26 | destination << 21 | source 1 (v0-v15,
   r0-r15 0x10-0x1F, c0-c95 0x20-0x7F) << 12 | source 2 << 7 | descriptor.
   A descriptor: the write mask (x 8, y 4, z 2, w 1) and each source's
   swizzle (xyzw: 0x1B) at bits 5 and 14. */
#define TRI_SWIZZLE_XYZW 0x1Bu
#define TRI_DESC(mask) ((mask) | TRI_SWIZZLE_XYZW << 5 | TRI_SWIZZLE_XYZW << 14)
#define TRI_OP_DP4 0x02u
#define TRI_OP_MOV 0x13u
#define TRI_OP_END 0x22u
#define TRI_ARITH(op, dest, src1, src2, desc) ((op) << 26 | (dest) << 21 | (src1) << 12 | (src2) << 7 | (desc))
static const uint32_t tri_program[7] = {
    TRI_ARITH(TRI_OP_DP4, 0, 0x20, 0, 0),
    TRI_ARITH(TRI_OP_DP4, 0, 0x21, 0, 1),
    TRI_ARITH(TRI_OP_DP4, 0, 0x22, 0, 2),
    TRI_ARITH(TRI_OP_DP4, 0, 0x23, 0, 3),
    TRI_ARITH(TRI_OP_MOV, 1, 0x01, 0, 4),
    TRI_ARITH(TRI_OP_MOV, 2, 0x02, 0, 4),
    TRI_OP_END << 26,
};
static const uint32_t tri_descriptors[5] = {TRI_DESC(8u), TRI_DESC(4u), TRI_DESC(2u), TRI_DESC(1u), TRI_DESC(15u)};

/* ---- The command list */

typedef struct {
    uint32_t* words;
    uint32_t n;
} TriList;

/* One register write with every byte enabled. */
static inline void tri_put(TriList* l, uint32_t reg, uint32_t value) {
    l->words[l->n++] = value;
    l->words[l->n++] = reg | 0xFu << 16;
}

/* Several values to one register (a data port), padded to whole commands. */
static inline void tri_put_port(TriList* l, uint32_t reg, const uint32_t* values, uint32_t count) {
    uint32_t i;
    l->words[l->n++] = values[0];
    l->words[l->n++] = reg | 0xFu << 16 | (count - 1) << 20;
    for (i = 1; i < count; i++) l->words[l->n++] = values[i];
    if ((count - 1) & 1) l->words[l->n++] = 0;
}

/* Texture combiner stage 0: texture 0 times the vertex colour, or the vertex
   colour alone; the other five stages pass the previous stage on. */
static inline void tri_put_combiner(TriList* l, uint32_t textured) {
    static const uint32_t stage_base[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    uint32_t s;
    /* Sources: 0 the vertex colour, 3 texture 0, 15 the previous stage;
       operation 0 the first source, 1 the first times the second. */
    tri_put(l, 0x0C0, textured ? 0x00030003u : 0);
    tri_put(l, 0x0C1, 0);
    tri_put(l, 0x0C2, textured ? 0x00010001u : 0);
    tri_put(l, 0x0C3, 0);
    tri_put(l, 0x0C4, 0);
    for (s = 1; s < 6; s++) {
        tri_put(l, stage_base[s], 0x000F000Fu);
        tri_put(l, stage_base[s] + 1, 0);
        tri_put(l, stage_base[s] + 2, 0);
        tri_put(l, stage_base[s] + 3, 0);
        tri_put(l, stage_base[s] + 4, 0);
    }
}

/* The vertex program with its descriptors, the matrix as its uniforms
   c0-c3 (float32), its entry point and the mapping of its inputs and
   outputs (o0 position, o1 colour, o2 texture coordinate 0). */
static inline void tri_put_program(TriList* l, const uint32_t matrix[4][4]) {
    uint32_t i;
    tri_put(l, 0x2CB, 0);
    tri_put_port(l, 0x2CC, tri_program, sizeof tri_program / 4);
    tri_put(l, 0x2D5, 0);
    tri_put_port(l, 0x2D6, tri_descriptors, sizeof tri_descriptors / 4);
    for (i = 0; i < 4; i++) {
        /* A float32 vector is sent w, z, y, x. */
        const uint32_t words[4] = {matrix[i][3], matrix[i][2], matrix[i][1], matrix[i][0]};
        tri_put(l, 0x2C0, 0x80000000u | i);
        tri_put_port(l, 0x2C1, words, 4);
    }
    tri_put(l, 0x2BA, 0x7FFF0000u); /* entry point 0 */
    tri_put(l, 0x2BB, 0x76543210u); /* attribute i to input register i */
    tri_put(l, 0x2BC, 0xFEDCBA98u);
    tri_put(l, 0x2BD, 0x7); /* o0-o2 */
    tri_put(l, 0x04F, 3);
    tri_put(l, 0x050, 0x03020100u); /* o0: position */
    tri_put(l, 0x051, 0x0B0A0908u); /* o1: colour */
    tri_put(l, 0x052, 0x1F1F0D0Cu); /* o2: texture coordinate 0 */
}

/* The attributes of a vertex buffer at that physical address: position and
   colour four floats, the coordinate two, all from loader 0, 40 bytes a
   vertex. */
static inline void tri_put_vertex_buffer(TriList* l, uint32_t vertices_pa) {
    tri_put(l, 0x200, vertices_pa / 8);
    tri_put(l, 0x201, 0x7FF);
    tri_put(l, 0x202, 2u << 28);
    tri_put(l, 0x203, 0);
    tri_put(l, 0x204, 0x210);
    tri_put(l, 0x205, TRI_VERTEX_BYTES << 16 | 3u << 28);
}

/* The whole list into out (room for 1024 words): the buffers, the vertex
   program with its uniforms, the attribute layout of the vertex buffer at
   that physical address, the fragment state and the four draws, ended as a
   list ends. Returns its size in bytes (a multiple of 16). */
static inline uint32_t tri_build_list(uint32_t* out, uint32_t vertices_pa) {
    TriList l = {out, 0};
    uint32_t i;
    /* The target: colour RGBA8, depth D24S8, 240 x 400. */
    tri_put(&l, 0x117, 0x00000002);
    tri_put(&l, 0x116, 3);
    tri_put(&l, 0x11C, (TRI_DEPTH_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11D, (TRI_COLOUR_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11E, TRI_WIDTH | (TRI_HEIGHT - 1) << 12);
    tri_put(&l, 0x112, 0xF);
    tri_put(&l, 0x113, 0xF);
    tri_put(&l, 0x114, 0x3);
    tri_put(&l, 0x115, 0x3);
    /* The viewport (half sizes 120 and 200 as float24, no offset), the depth
       map (depth = -z / w: scale -1, offset 0, z linear in the window). */
    tri_put(&l, 0x041, 0x45E000);
    tri_put(&l, 0x043, 0x469000);
    tri_put(&l, 0x068, 0);
    tri_put(&l, 0x04D, 0xBF0000);
    tri_put(&l, 0x04E, 0);
    tri_put(&l, 0x06D, 1);
    tri_put(&l, 0x040, 0); /* no culling */
    tri_put(&l, 0x065, 0); /* no scissor */
    tri_put_program(&l, tri_matrix);
    tri_put_vertex_buffer(&l, vertices_pa);
    /* Fragment state: depth test "less" with depth and colour writes, no
       alpha or stencil test, no fog, no lighting. */
    tri_put(&l, 0x107, 0x1F41);
    tri_put(&l, 0x104, 0);
    tri_put(&l, 0x105, 0);
    tri_put(&l, 0x106, 0);
    tri_put(&l, 0x0E0, 0);
    tri_put(&l, 0x08F, 0);
    tri_put(&l, 0x1C6, 1);
    tri_put(&l, 0x100, 0x100); /* blending */
    tri_put(&l, 0x103, 0);
    for (i = 0; i < TRI_DRAW_COUNT; i++) {
        const TriDraw* d = &tri_draws[i];
        if (d->texture != tri_texture_none) {
            const int etc1 = d->texture == tri_texture_etc1;
            tri_put(&l, 0x080, 1);
            tri_put(&l, 0x081, 0);
            tri_put(&l, 0x082, TRI_TEX_SIZE << 16 | TRI_TEX_SIZE);
            tri_put(&l, 0x083, 0x6); /* linear filters, clamp to the edge */
            tri_put(&l, 0x084, 0);
            tri_put(&l, 0x085, ((etc1 ? TRI_TEX_ETC1_VA : TRI_TEX_RGBA8_VA) - TRI_VRAM_PA_OFFSET) / 8);
            tri_put(&l, 0x08E, etc1 ? 12 : 0);
        } else {
            tri_put(&l, 0x080, 0);
        }
        tri_put_combiner(&l, d->texture != tri_texture_none);
        /* Equation add; the source times its alpha and the buffer times one
           minus it, or the source times one and the buffer times zero. */
        tri_put(&l, 0x101, d->blended ? 0x76760000u : 0x01010000u);
        tri_put(&l, 0x25E, d->topology << 8);
        tri_put(&l, 0x228, d->count);
        tri_put(&l, 0x22A, d->first);
        tri_put(&l, 0x22E, 1);
    }
    /* The end of a list, twice, and padding to 16 bytes. */
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

#endif
