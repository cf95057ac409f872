// The fragment program's specialisation constants from the register file.
#include "render_gl/fragment_constants.h"

#include <cstring>

namespace {

// Builds the constants from masked register words. pica_gl_spec_constants clears the array, fills
// the stage, alpha and texture words, and calls lighting only when lighting is on. lighting first
// works out which tables and lights are in use, then keeps only their bits.
constexpr u32 stage_base[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr u32 tex_param[3] = {0x083, 0x093, 0x09B};

// The lighting tables each configuration provides, by sampler number (0 D0,
// 1 D1, 2 SP, 3 FR, 4 RB, 5 RG, 6 RR).
constexpr u32 cfg_tables[9] = {0x41, 0x48, 0x43, 0x0B, 0x73, 0x79, 0x4B, 0x4B, 0x7B};

// The tables a configuration can switch off: sampler number (also the
// table's nibble in the input, absolute and scale registers) and its
// disable bit in register 0x1C4.
struct Table {
    u32 sampler, disable;
};
constexpr Table tables[6] = {{0, 16}, {1, 17}, {3, 19}, {4, 22}, {5, 21}, {6, 20}};

void lighting(const u32* reg, u32* out) {
    const u32 c0 = reg[0x1C3], c1 = reg[0x1C4], n = reg[0x1C2] & 7, perm = reg[0x1D9];
    const u32 cfg = (c0 >> 4) & 15;
    const u32 provided = cfg <= 8 ? cfg_tables[cfg] : 0;
    u32 keep = 0, nibbles = 0;
    bool fr = false;
    for (const Table& t : tables) {
        if (!(provided & (1u << t.sampler))) continue;
        // The disable bit is kept even when it is set, since it tells the program that a provided
        // table is off; only an enabled table also keeps its nibble. Configuration 0 (0x41, D0 and
        // RR) with both enabled gives nibbles 0x0F00000F.
        keep |= 1u << t.disable;
        if (c1 & (1u << t.disable)) continue;
        nibbles |= 0xFu << (4 * t.sampler);
        if (t.sampler == 3) fr = true;
    }
    u32 lcfg = 0;
    for (u32 s = 0; s <= n; s++) {
        const u32 id = (perm >> (4 * s)) & 7;
        keep |= (1u << (8 + id)) | (1u << (24 + id));
        if (!(c1 & (1u << (8 + id)))) nibbles |= 0xF00;  // the spot table
        // Indexed by light id, not by slot s, so an id listed twice in perm ORs in the same bits.
        lcfg |= (reg[0x149 + 16 * id] & 15) << (4 * id);
    }
    // With n = 7 the shift would be 32, undefined for a u32. With n = 2 the mask is 0x777.
    const u32 perm_mask = n == 7 ? 0x77777777u : 0x77777777u & ((1u << (4 * (n + 1))) - 1);
    out[pica_gl_sc_lc0] = c0 & (((c0 & 0x30000000) ? 0x78C000F0u : 0x080000F0u) | (fr ? 0x0Cu : 0));
    out[pica_gl_sc_lc1] = c1 & keep;
    out[pica_gl_sc_lnum] = n;
    out[pica_gl_sc_lperm] = perm & perm_mask;
    out[pica_gl_sc_labs] = reg[0x1D0] & nibbles & 0x02222222;
    out[pica_gl_sc_lin] = reg[0x1D1] & nibbles & 0x07777777;
    out[pica_gl_sc_lscl] = reg[0x1D2] & nibbles & 0x07777777;
    out[pica_gl_sc_lcfg] = lcfg;
}

}  // namespace

void pica_gl_spec_constants(const u32* reg, u32 out[pica_gl_spec_count]) {
    // Leaves the light constants at 0 when lighting is off, so stale light registers do not make
    // another program.
    std::memset(out, 0, sizeof(u32) * pica_gl_spec_count);
    out[pica_gl_sc_on] = 1;
    for (u32 s = 0; s < 6; s++) {
        out[pica_gl_sc_src0 + s] = reg[stage_base[s]] & 0x0FFF0FFF;
        out[pica_gl_sc_ops0 + s] = reg[stage_base[s] + 1] & 0x00777FFF;
        out[pica_gl_sc_cmb0 + s] = reg[stage_base[s] + 2] & 0x000F000F;
        out[pica_gl_sc_scl0 + s] = reg[stage_base[s] + 4] & 0x00030003;
    }
    out[pica_gl_sc_bufcfg] = reg[0x0E0] & 0x0001FF07;
    out[pica_gl_sc_alpha] = reg[0x104] & 0x71;
    u32 texen = reg[0x080] & 0x2007;
    for (u32 u = 0; u < 3; u++) {
        if (!(reg[0x080] & (1u << u))) continue;
        // Unit 1 uses bits 18 and 19, for example.
        if (((reg[tex_param[u]] >> 12) & 7) == 1) texen |= 1u << (16 + 2 * u);
        if (((reg[tex_param[u]] >> 8) & 7) == 1) texen |= 1u << (17 + 2 * u);
    }
    out[pica_gl_sc_texen] = texen;
    const bool light = (reg[0x08F] & 1) && !(reg[0x1C6] & 1);
    out[pica_gl_sc_light] = light ? 1 : 0;
    out[pica_gl_sc_zbuf] = reg[0x06D] & 1;
    if (light) lighting(reg, out);
}
