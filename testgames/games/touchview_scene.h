/* The scene of the touchview test game: the top screen filled with the
   screens game's colour with one HUD piece at its top-left corner, and on
   the touch screen up to four textured quads
   a step, each over a box in touch-screen pixels (x 0..320 from the left,
   y 0..240 from the top) with an 8 x 8 RGBA8 texture whose signature the
   step names (the screens game's rule).

   The game builds its list with these functions; the host's tests include
   the same file (as C++) for the boxes' vertices. */
#ifndef TOUCHVIEW_SCENE_H
#define TOUCHVIEW_SCENE_H

#include <stdint.h>

#include "screens_scene.h"

#define TOUCHVIEW_ELEMENT_LIMIT 4u
#define TOUCHVIEW_HUD_SIGNATURE 0x5eed4d01u

typedef struct {
    uint32_t signature;
    uint32_t x0, y0, x1, y1; /* touch-screen pixels, x1 and y1 past the box */
} TouchviewElement;

/* A box's quad as a strip of four vertices in the touch screen's buffer
   (its x along the 240 side from the buffer's bottom, which is the touch
   screen's bottom edge; its y along the 320 side from the right edge). */
static inline void touchview_make_vertices(float* out, const TouchviewElement* e) {
    const float bx[4] = {240.0f - (float)e->y1, 240.0f - (float)e->y1, 240.0f - (float)e->y0, 240.0f - (float)e->y0};
    const float by[4] = {320.0f - (float)e->x1, 320.0f - (float)e->x0, 320.0f - (float)e->x1, 320.0f - (float)e->x0};
    const float u[4] = {1, 0, 1, 0}, v[4] = {0, 0, 1, 1};
    uint32_t i;
    for (i = 0; i < 4; i++) {
        float* o = out + 10 * i;
        o[0] = bx[i];
        o[1] = by[i];
        o[2] = 0.5f;
        o[3] = 1;
        o[4] = o[5] = o[6] = o[7] = 1;
        o[8] = u[i];
        o[9] = v[i];
    }
}

/* The top screen's HUD piece: a 32 x 32 quad at the picture's top-left
   corner, 8 in from both edges, in the top buffer's coordinates. */
static inline void touchview_make_hud_vertices(float* out) {
    const float bx[4] = {200, 200, 232, 232}, by[4] = {360, 392, 360, 392};
    const float u[4] = {1, 0, 1, 0}, v[4] = {0, 0, 1, 1};
    uint32_t i;
    for (i = 0; i < 4; i++) {
        float* o = out + 10 * i;
        o[0] = bx[i];
        o[1] = by[i];
        o[2] = 0.5f;
        o[3] = 1;
        o[4] = o[5] = o[6] = o[7] = 1;
        o[8] = u[i];
        o[9] = v[i];
    }
}

/* A screen's list into out (room for 1024 words): the touch screen's
   target (top 0) or the top screen's (top 1), the screens game's program
   and state, then one strip a box with its own texture (textures_pa +
   256 x i). Returns its size in bytes. */
static inline uint32_t touchview_build_list(uint32_t* out, int top, uint32_t vertices_pa, uint32_t textures_pa,
                                            uint32_t count) {
    TriList l = {out, 0};
    const uint32_t matrix[4][4] = {
        {TRI_F_1_120, 0, 0, TRI_F_MINUS_ONE},
        {0, top ? TRI_F_1_200 : SCREENS_F_1_160, 0, TRI_F_MINUS_ONE},
        {0, 0, TRI_F_MINUS_ONE, 0},
        {0, 0, 0, TRI_F_ONE},
    };
    const uint32_t height = top ? SCREENS_TOP_HEIGHT : SCREENS_BOTTOM_HEIGHT;
    uint32_t i;
    tri_put(&l, 0x117, 0x00000002);
    tri_put(&l, 0x116, 3);
    tri_put(&l, 0x11C, (SCREENS_DEPTH_VA - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11D, ((top ? SCREENS_TOP_VA : SCREENS_BOTTOM_VA) - TRI_VRAM_PA_OFFSET) / 8);
    tri_put(&l, 0x11E, TRI_WIDTH | (height - 1) << 12);
    tri_put(&l, 0x112, 0xF);
    tri_put(&l, 0x113, 0xF);
    tri_put(&l, 0x114, 0x3);
    tri_put(&l, 0x115, 0x3);
    tri_put(&l, 0x041, 0x45E000);
    tri_put(&l, 0x043, top ? 0x469000 : 0x464000);
    tri_put(&l, 0x068, 0);
    tri_put(&l, 0x04D, 0xBF0000);
    tri_put(&l, 0x04E, 0);
    tri_put(&l, 0x06D, 1);
    tri_put(&l, 0x040, 0);
    tri_put(&l, 0x065, 0);
    tri_put_program(&l, matrix);
    tri_put_vertex_buffer(&l, vertices_pa);
    tri_put(&l, 0x107, 0x0F00);
    tri_put(&l, 0x104, 0);
    tri_put(&l, 0x105, 0);
    tri_put(&l, 0x106, 0);
    tri_put(&l, 0x0E0, 0);
    tri_put(&l, 0x08F, 0);
    tri_put(&l, 0x1C6, 1);
    tri_put(&l, 0x100, 0x100);
    tri_put(&l, 0x103, 0);
    for (i = 0; i < count; i++) {
        tri_put(&l, 0x080, 1);
        tri_put(&l, 0x081, 0);
        tri_put(&l, 0x082, SCREENS_TEX_SIZE << 16 | SCREENS_TEX_SIZE);
        tri_put(&l, 0x083, 0x6);
        tri_put(&l, 0x084, 0);
        tri_put(&l, 0x085, (textures_pa + 256u * i) / 8);
        tri_put(&l, 0x08E, 0);
        tri_put_combiner(&l, 1);
        tri_put(&l, 0x101, 0x01010000u);
        tri_put(&l, 0x25E, tri_topology_strip << 8);
        tri_put(&l, 0x228, 4);
        tri_put(&l, 0x22A, 4 * i);
        tri_put(&l, 0x22E, 1);
    }
    tri_put(&l, 0x010, 0x12345678);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    return l.n * 4;
}

#endif
