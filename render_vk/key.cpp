// The pipeline key of a draw, from the register file.
#include <atomic>
#include <cstring>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "platform/system.h"
#include "render_vk/device/modes.h"
#include "render_vk/draw.h"
#include "render_vk/targets/record.h"

namespace {

// Turns the register file into the fixed row of words that identifies a draw's pipeline.
// pica_vk_pipeline_key zeroes the key, fills the module, blend and depth words, then, unless
// no_spec says otherwise, the words that describe the fragment stage, calling lighting_words when
// lighting is on. The masks drop register bits that are not to count, so draws that differ only in
// those bits get equal keys. A bit that starts to matter to the pipeline must therefore be let
// through here, or two different draws would share one pipeline.
constexpr u32 dbg_nolight = 5, dbg_notex = 6, dbg_nofragdepth = 7;
constexpr u32 stage_base[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
constexpr u32 tex_param[3] = {0x083, 0x093, 0x09B};

// LUT bits: D0 0, D1 1, FR 3, RB 4, RG 5, RR 6 (the fragment shader's
// numbering); each configuration's set.
constexpr u32 lut_d0 = 1u << 0, lut_d1 = 1u << 1, lut_fr = 1u << 3, lut_rb = 1u << 4, lut_rg = 1u << 5,
              lut_rr = 1u << 6;
// Indexed by bits 4-7 of register 0x1C3. Values above 8 have no row, and lighting_words gives them
// an empty set.
constexpr u32 cfg_luts[9] = {
    lut_d0 | lut_rr,
    lut_fr | lut_rr,
    lut_d0 | lut_d1 | lut_rr,
    lut_d0 | lut_d1 | lut_fr,
    lut_d0 | lut_d1 | lut_rb | lut_rg | lut_rr,
    lut_d0 | lut_fr | lut_rb | lut_rg | lut_rr,
    lut_d0 | lut_d1 | lut_fr | lut_rr,
    lut_d0 | lut_d1 | lut_fr | lut_rr,
    lut_d0 | lut_d1 | lut_fr | lut_rb | lut_rg | lut_rr,
};
struct LutBits {
    u32 lut;      // bit in cfg_luts
    u32 disable;  // bit in register 0x1C4
    u32 shift;    // input field in registers 0x1D0-0x1D2
};
// The nibble at shift 8 has no row here, because it depends on the lights and is added in the
// light loop of lighting_words.
constexpr LutBits luts[6] = {
    {lut_d0, 16, 0}, {lut_d1, 17, 4}, {lut_fr, 19, 12}, {lut_rr, 20, 24}, {lut_rg, 21, 20}, {lut_rb, 22, 16},
};

std::atomic<int> nospec{-1};

// -1 means not read yet. The variable's mere presence counts, whatever its value, and two threads
// that both find -1 just store the same answer.
bool no_spec() {
    int v = nospec.load(std::memory_order_relaxed);
    if (v < 0) {
        v = plat::env_get("VXN_VK_NOSPEC") != nullptr;
        nospec.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

u32 reg(u32 id) {
    return pica_regs.reg[id];
}

void lighting_words(PicaPipelineKey* k) {
    const u32 c = reg(0x1C3), g = reg(0x1C4), n = reg(0x1C2) & 7, p = reg(0x1D9);
    const u32 cfg = (c >> 4) & 0xF;
    const u32 provided = cfg <= 8 ? cfg_luts[cfg] : 0;
    u32 keep = 0, inputs = 0;
    // A table the configuration lacks adds nothing, so its disable bit cannot split keys. One that
    // is provided but disabled keeps its disable bit and leaves its input nibble out.
    for (const LutBits& l : luts) {
        if (!(provided & l.lut)) continue;
        keep |= 1u << l.disable;
        if (!(g & (1u << l.disable))) inputs |= 0xFu << l.shift;
    }
    u32 lcfg = 0;
    // n is the number of lights less one, so n = 0 still visits one light. Each nibble of 0x1D9
    // names a light id; id 2 reads register 0x169 and puts its low four bits in bits 8-11 of lcfg.
    for (u32 k2 = 0; k2 <= n; k2++) {
        const u32 id = (p >> (4 * k2)) & 7;
        keep |= (1u << (8 + id)) | (1u << (24 + id));
        if (!(g & (1u << (8 + id)))) inputs |= 0xF00;
        lcfg |= (reg(0x149 + 0x10 * id) & 0xF) << (4 * id);
    }
    const bool fr_in_use = (provided & lut_fr) && !(g & (1u << 19));
    // Keeps the nibbles of the lights in use: n = 2 gives 0x777. n = 7 is apart because shifting a
    // 32-bit 1 by 32 is undefined.
    const u32 perm_mask = n == 7 ? 0x77777777u : (0x77777777u & ((1u << (4 * (n + 1))) - 1));
    // Bits 2-3 count only while the FR table is in use. With c = 0x1C the configuration is 1,
    // which provides FR, so the word is 0x1C; with bit 19 of 0x1C4 set it is 0x10.
    k->w[35] = c & (((c & 0x30000000) ? 0x78C000F0u : 0x080000F0u) | (fr_in_use ? 0x0Cu : 0));
    k->w[36] = g & keep;
    k->w[37] = n;
    k->w[38] = p & perm_mask;
    k->w[39] = reg(0x1D0) & inputs & 0x2222222;
    k->w[40] = reg(0x1D1) & inputs & 0x7777777;
    k->w[41] = reg(0x1D2) & inputs & 0x7777777;
    k->w[42] = lcfg;
}

}  // namespace

void pica_vk_key_forget_for_test() {
    nospec.store(-1, std::memory_order_relaxed);
}

u32 pica_vk_pipeline_key(PicaPipelineKey* key, VkShaderModule vertex_module, u32 variant) {
    PicaPipelineKey& k = *key;
    // Words not written below stay 0, so with no_spec words 5 to 42 are all 0 and word 5 tells the
    // two kinds of key apart.
    std::memset(&k, 0, sizeof k);
    u64 module = 0;
    static_assert(sizeof(VkShaderModule) <= sizeof module, "a module handle fits two words");
    std::memcpy(&module, &vertex_module, sizeof vertex_module);
    k.w[0] = u32(module);
    k.w[1] = u32(module >> 32);
    const bool blend = reg(0x100) & (1u << 8);
    k.w[2] = blend ? reg(0x101) : 0;
    u32 mask = (reg(0x113) & 0xF) ? (reg(0x107) >> 8) & 0xF : 0;
    // The logic op counts only with blending off. Op 6 clears the write mask; ops other than 0, 3
    // and 6 are noted and leave the key as it is.
    if (!blend) {
        const u32 op = reg(0x102) & 0xF;
        if (op == 6) {
            mask = 0;
        } else if (op != 3 && op != 0) {
            pica_logic_op_note(op);
        }
    }
    const u32 depth_bound = pica_vk_depth_target_bound() ? 1 : 0;
    // Blending on, mask 0xF, a depth target bound and variant 1 give 0x01010F01.
    k.w[3] = (blend ? 1u : 0u) | mask << 8 | depth_bound << 16 | (variant & 0xFF) << 24;
    const bool plain = pica_vk_dbg_mode == int(dbg_nofragdepth) ||
                       ((reg(0x06D) & 1) && (reg(0x04D) & 0xFFFFFF) == 0xBF0000 && (reg(0x04E) & 0x7FFFFF) == 0);
    k.w[4] = plain ? 1 : 0;

    if (!no_spec()) {
        k.w[5] = 1;
        for (u32 s = 0; s < 6; s++) {
            k.w[6 + s] = reg(stage_base[s]) & 0xFFF0FFF;
            k.w[12 + s] = reg(stage_base[s] + 1) & 0x777FFF;
            k.w[18 + s] = reg(stage_base[s] + 2) & 0xF000F;
            k.w[24 + s] = reg(stage_base[s] + 4) & 0x30003;
        }
        k.w[30] = reg(0x0E0) & 0x1FF07;
        k.w[31] = reg(0x104) & 0x71;
        u32 tex = reg(0x080) & 0x2007;
        // A unit that is off adds no bits, so its leftover parameters do not matter. Unit 1 uses
        // bits 18 and 19.
        for (u32 u = 0; u < 3; u++) {
            if (!(reg(0x080) & (1u << u))) continue;
            const u32 param = reg(tex_param[u]);
            if (((param >> 12) & 7) == 1) tex |= 1u << (16 + 2 * u);
            if (((param >> 8) & 7) == 1) tex |= 1u << (17 + 2 * u);
        }
        k.w[32] = tex;
        const bool light = (reg(0x08F) & 1) && !(reg(0x1C6) & 1);
        k.w[33] = light ? 1 : 0;
        k.w[34] = reg(0x06D) & 1;
        if (light && pica_vk_light_spec) {
            lighting_words(&k);
        } else if (light) {
            // lighting_words never writes more than 7 here, so this value keeps unspecialised
            // lighting apart from every specialised key.
            k.w[37] = 0x80000000u;
        }
        // Has to follow the lighting words, since it clears whatever they or the marker in word 37
        // left.
        if (pica_vk_dbg_mode == int(dbg_nolight)) {
            k.w[33] = 0;
            for (u32 i = 35; i <= 42; i++) k.w[i] = 0;
        }
        if (pica_vk_dbg_mode == int(dbg_notex)) k.w[32] = 0;
    }
    if (pica_vk_static_ds) k.w[pica_vk_key_static_word] = pica_vk_static_state_word();
    return k.w[pica_vk_key_static_word];
}
