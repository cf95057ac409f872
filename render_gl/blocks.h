// The OpenGL renderer's two per-draw uniform blocks as the programs read
// them (std140): "Draw" for the fragment program at binding 0, "VsDraw" for
// GPU vertex shading at binding 1.
#pragma once
#include "platform/types.h"

struct PicaGlDrawBlock {
    u32 r[104][4];    // registers 0x040 to 0x1DF: register i is r[(i - 0x40) >> 2][(i - 0x40) & 3]
    f32 lpos[8][4];   // per light: the position (float16 x, y, z), w 0
    f32 lspot[8][4];  // per light: the spot direction (13-bit / 2047), w 0
    f32 latt[8][4];   // per light: x the distance-attenuation bias, y its scale (float20), z, w 0
    f32 misc[4];      // x the depth-map scale, y its offset (float24), z, w 0
};
static_assert(sizeof(PicaGlDrawBlock) == 2064, "the fragment program's block");

struct PicaGlVsDrawBlock {
    f32 c[96][4];     // the float uniforms
    u32 ib[4];        // bool uniforms, entry point, output mask, output count
    u32 iu[4];        // the integer uniforms
    u32 perm[4];      // the input permutation (two words), attribute count, first attribute texel
    u32 omap[2][4];   // the output map (registers 0x050 to 0x056) and a zero
    u32 fa[12][4];    // translated programs' attribute fetch: offset, stride, format word, 0
    f32 fdef[12][4];  // translated programs' values of inputs not fetched
    f32 xf[4];        // the view adjustment: x scale, y scale, x offset, y offset
};
static_assert(sizeof(PicaGlVsDrawBlock) == 2016, "the vertex programs' block");
