// Texture sampling of the software rasteriser: the colour of texture unit 0,
// 1 or 2 at a fragment's texture coordinates, with the unit's wrap modes and
// its magnification filter. Every texel is decoded from the texture's guest
// bytes at every sample, with no cache, so a texture the game rewrites
// samples its new bytes at once. Mipmaps, the minification filter, the
// texture type (cube, shadow and projected textures sample as a plain 2D one
// at the first address), the fourth coordinate and the procedural unit are
// not sampled.
#pragma once
#include <memory>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tex.h"
#include "gpu/soft/sw_combiner.h"
#include "gpu/soft/sw_stage.h"
#include "platform/types.h"

constexpr int sw_tex_unit_count = 3;

// A unit's wrap mode as the sampler takes it: the parameter register's 0
// clamp to the edge, 1 the border colour, 3 mirrored repeat; 2 and 4 to 7
// repeat.
enum SwTexWrap : u8 { sw_wrap_clamp, sw_wrap_border, sw_wrap_repeat, sw_wrap_mirror };

struct SwTexUnit;
// A unit's samples for a batch of fragments: fragment k (below n) at
// coordinates (s[k], t[k]) into out->c[0..3][k], the lanes from n on 0.
// Chosen when the unit is read, by its format and filter, so that the
// common formats decode their texels inline rather than through a function
// a texel; every texel is still read from the guest bytes at every sample.
using SwTexBatchFn = void (*)(const SwTexUnit& unit, const f32* s, const f32* t, int n, SwTevColours* out);

// A texture unit as its registers set it up, read once for a run of samples
// (a triangle, or one sample). The texture's bytes have been checked against
// guest memory as a whole, so a texel is fetched without a further check.
struct SwTexUnit {
    const u8* data;      // the texture's first byte; null: the unit samples opaque white
    PicaTexelFn texel;   // the format's texel function
    SwTexBatchFn batch;  // the unit's batch sampler (never null once read)
    u32 width, height;
    u32 address;  // the texture's guest address and the bytes its texels may lie in (with data)
    u64 span;
    f32 border[4];  // R, G, B, A in 0..255, as the texels are summed
    SwTexWrap wrap_s, wrap_t;
    bool linear;  // the magnification filter, for every size
    // A texture pack's replacement sampled in place of the guest texture
    // (data, texel, width and height are then the replacement's; address
    // and span stay the guest texture's): its pixels, held while any draw
    // that samples them waits.
    std::shared_ptr<const void> replacement;
};

// A texture pack's replacement of a texture: RGBA8 pixels (bytes R, G, B,
// A), row 0 the picture's top (the texture's last layout row), and what
// keeps them alive.
struct SwTexReplacement {
    const u8* rgba = nullptr;
    u32 width = 0, height = 0;
    std::shared_ptr<const void> keep;
};
// Asked for every texture a unit reads while set: true with *out filled
// when a replacement is to be sampled. guest_bytes are the texture's
// pica_tex_span bytes, its sides multiples of 8 or not.
using SwTexReplaceFn = bool (*)(const u8* guest_bytes, u32 width, u32 height, u32 format, SwTexReplacement* out);
// Null (the start) asks nothing: a unit's read then costs one load more.
void sw_tex_set_replace(SwTexReplaceFn fn);

// Reads unit 0, 1 or 2's registers from regs. A texture whose address lies
// outside VRAM and FCRAM, with a side of 0 or a format above 13, samples (1,
// 1, 1, 1).
void sw_tex_unit(const PicaRegs& regs, int unit, SwTexUnit* out);
// The same from the PICA's register file as it is now.
void sw_tex_unit(int unit, SwTexUnit* out);

// The unit's colour at texture coordinates (s, t), 0..1 spanning the texture
// once; t = 0 is the texture's last layout row.
void sw_tex_sample_at(const SwTexUnit& unit, f32 s, f32 t, f32 out[4]);
// The same for a batch of fragments, through the unit's batch sampler:
// each lane exactly as sw_tex_sample_at gives it.
inline void sw_tex_sample_batch(const SwTexUnit& unit, const f32* s, const f32* t, int n, SwTevColours* out) {
    unit.batch(unit, s, t, n, out);
}

// The texture units of a draw, read once from its registers: the rasteriser
// keeps them with the draw's other state, so a draw's units stay as they
// were when it was handed over however the registers change afterwards.
struct SwTexUnits {
    SwTexUnit unit[sw_tex_unit_count];
    u32 on;                  // bit n: unit n is on (register 0x080)
    bool unit2_second_pair;  // unit 2 takes the fragment's second pair of coordinates
};
void sw_tex_units(const PicaRegs& regs, SwTexUnits* out);
// Gives the units the batch samplers of the host's 8-lane vectors (AVX2)
// where there are such: the same samples. Only for a host that has them
// (sw_lanes_wide_host).
void sw_tex_units_wide(SwTexUnits* units);

// The colours of one fragment's units: out[0..2] units 0-2, (0, 0, 0, 1) for
// a unit that is off, and out[3] the procedural unit, which is not sampled
// and reads as a unit that is off.
void sw_tex_sample_fragment(const SwTexUnits& units, const SwFragmentIn& in, f32 out[4][4]);

// The forms that read the PICA's register file as it is now, for one sample
// (the rasteriser sets its units up once a draw instead):
// unit 0, 1 or 2 at (s, t);
void sw_tex_sample(f32 out[4], int unit, f32 s, f32 t);
// the colour unit 0, 1 or 2 gives one fragment.
void sw_tex_sample_unit(const SwFragmentIn& in, int unit, f32 out[4]);
