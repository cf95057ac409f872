// Fragment lighting of the software rasteriser: per pixel the surface normal
// (and tangent) rotated by the interpolated quaternion, up to eight lights
// with the lighting tables' distribution, reflection, Fresnel, spot and
// distance terms, giving the primary (diffuse) and secondary (specular)
// colours that the texture combiner takes. Shadows are not drawn.
//
// The register fields are decoded once into a SwLightSetup (a draw's); the
// per-pixel work reads only that record and the tables it points at: the
// PICA's own, or copies the rasteriser keeps with draws that wait.
#pragma once
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/soft/sw_stage.h"
#include "platform/types.h"

constexpr int sw_light_limit = 8;

// One lookup table as a term of the model: its input, the sign rule and the
// scale, and the table (null where the term is 1: not in the configuration,
// or switched off).
struct SwLightLut {
    const u32* table;
    u8 input;  // 0 NH, 1 VH, 2 NV, 3 LN, 4 SP, 5 CP; 6 and 7 read 0
    bool is_signed;
    f32 scale;
};

// One slot's light.
struct SwLight {
    f32 specular0[3], specular1[3], diffuse[3], ambient[3];  // R, G, B in 0..1
    f32 position[3];
    f32 spot_dir[3];      // the spot direction / 2047
    SwLightLut spot;      // the light's spot table, or null with spot attenuation off
    const u32* distance;  // the light's distance table, or null with distance attenuation off
    f32 distance_bias, distance_scale;
    bool directional, two_sided, geometric0, geometric1;
};

struct SwLightSetup {
    bool on;
    int count;  // slots 0 .. count - 1 are lit
    SwLight light[sw_light_limit];
    f32 ambient[3];
    SwLightLut d0, d1, fr, rb, rg, rr;
    bool fresnel_primary, fresnel_secondary, clamp_highlights;
    bool reflect;      // any of RR, RG, RB is there
    bool needs_cp;     // some term reads CP, which costs a tangent and a projection
    u8 bump_mode;      // 0 none, 1 normal map, 2 and 3 tangent map
    u8 bump_unit;      // 0-2; 3 none
    bool bump_keep_z;  // a normal map's z is taken as it is
};

// Decodes the lighting registers of regs, the setup's tables pointing into
// tables (the 24 lighting tables, as PicaTables holds them).
void sw_light_setup(const PicaRegs& regs, const u32 (*tables)[pica_light_table_size], SwLightSetup* out);
// The same from the PICA's register file and tables as they are now.
void sw_light_setup(SwLightSetup* out);

// Lights one fragment: tex holds the fragment's texture colours as
// sw_tex_sample_units gives them (only the bump unit's is read, only with
// bump mapping on; it may be null otherwise). With lighting off both colours
// are (0, 0, 0, 0).
void sw_light_shade(const SwLightSetup& setup, const SwFragmentIn& in, const f32 (*tex)[4], f32 primary[4],
                    f32 secondary[4]);

// sw_light_fragment (sw_stage.h) is sw_light_shade with the setup of the
// registers as they are; with bump mapping on it samples the bump unit
// itself.
