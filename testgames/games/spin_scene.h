/* The scene of the spin test game: one triangle in one colour, drawn into
   the top screen's 240 x 400 colour buffer of the triangle game's layout
   (triangle_scene.h) and moved from frame to frame by the vertex program's
   uniforms c0 and c1 alone: in frame k it lies SPIN_STEP_X x k pixels right
   and SPIN_STEP_Y x k pixels up (window y) of where frame 0 has it.

   The game builds its lists with these functions; the host's tests include
   the same file (as C++) for the triangle's places and the frames' count. */
#ifndef SPIN_SCENE_H
#define SPIN_SCENE_H

#include <stdint.h>

#include "triangle_scene.h"

#define SPIN_FRAMES 12u
#define SPIN_IDLE_VBLANKS 60u
#define SPIN_STEP_X 6
#define SPIN_STEP_Y 4
#define SPIN_VERTEX_COUNT 3u

/* The top screen's two frame buffers (RGB8, 240 x 400, linear; frame k goes
   to A when k is even) and the bottom screen's (RGB8, 240 x 320). */
#define SPIN_TOP_FB_A_VA 0x1F100000u
#define SPIN_TOP_FB_B_VA 0x1F180000u
#define SPIN_BOTTOM_FB_VA 0x1F200000u
#define SPIN_BOTTOM_HEIGHT 320u

/* Its colour in the colour buffer, opaque. */
#define SPIN_R 1.0f
#define SPIN_G 0.75f
#define SPIN_B 0.25f

/* Frame 0's triangle in window coordinates (x from the left, y from the
   buffer's bottom), all at one depth. */
static const TriVertex spin_vertices[SPIN_VERTEX_COUNT] = {
    {40, 60, 0.5f, 1, SPIN_R, SPIN_G, SPIN_B, 1, 0, 0},
    {130, 75, 0.5f, 1, SPIN_R, SPIN_G, SPIN_B, 1, 0, 0},
    {70, 180, 0.5f, 1, SPIN_R, SPIN_G, SPIN_B, 1, 0, 0},
};

/* The vertex buffer, as the triangle game's: position times w, colour,
   texture coordinate. */
static inline void spin_make_vertices(float* out) {
    uint32_t i;
    for (i = 0; i < SPIN_VERTEX_COUNT; i++) {
        const TriVertex* v = &spin_vertices[i];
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

static inline uint32_t spin_float_bits(float f) {
    union {
        float f;
        uint32_t u;
    } b;
    b.f = f;
    return b.u;
}

/* Frame k's list into out (room for 1024 words): the triangle game's target,
   viewport, vertex program and attribute layout, with the program's matrix
   moved by the frame's offset, and one draw of the triangle. Returns its size
   in bytes (a multiple of 16). */
static inline uint32_t spin_build_list(uint32_t* out, uint32_t vertices_pa, uint32_t frame) {
    TriList l = {out, 0};
    const float dx = (float)(SPIN_STEP_X * (int)frame), dy = (float)(SPIN_STEP_Y * (int)frame);
    /* x / 120 - 1 + dx / 120 and y / 200 - 1 + dy / 200, each times w. */
    const uint32_t matrix[4][4] = {
        {TRI_F_1_120, 0, 0, spin_float_bits(-1.0f + dx / 120.0f)},
        {0, TRI_F_1_200, 0, spin_float_bits(-1.0f + dy / 200.0f)},
        {0, 0, TRI_F_MINUS_ONE, 0},
        {0, 0, 0, TRI_F_ONE},
    };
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
    tri_put_program(&l, matrix);
    tri_put_vertex_buffer(&l, vertices_pa);
    /* Depth test "less" with depth and colour writes; the source alone. */
    tri_put(&l, 0x107, 0x1F41);
    tri_put(&l, 0x104, 0);
    tri_put(&l, 0x105, 0);
    tri_put(&l, 0x106, 0);
    tri_put(&l, 0x0E0, 0);
    tri_put(&l, 0x08F, 0);
    tri_put(&l, 0x1C6, 1);
    tri_put(&l, 0x100, 0x100);
    tri_put(&l, 0x103, 0);
    tri_put(&l, 0x080, 0);
    tri_put_combiner(&l, 0);
    tri_put(&l, 0x101, 0x01010000u);
    tri_put(&l, 0x25E, tri_topology_list << 8);
    tri_put(&l, 0x228, SPIN_VERTEX_COUNT);
    tri_put(&l, 0x22A, 0);
    tri_put(&l, 0x22E, 1);
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

#endif
