/*
 * Decodes a draw's registers into an SwFragmentOps and applies those operations to coloured
 * fragments, one at a time or in batches. sw_fragment_setup comes first; its result is then passed
 * unchanged to each finish call. The finish functions test depth themselves only when stencil is
 * on, so otherwise the caller must already have dropped the fragments that fail
 * sw_fragment_early_depth. The batch code is included twice, in namespaces of its own, and uses
 * clamp01 and fog_factor from here; its stencil draws come back to sw_fragment_finish lane by
 * lane.
 */
#include "gpu/soft/sw_fragment.h"

#include <cmath>
#include <cstring>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_state.h"
#include "gpu/soft/sw_combiner.h"

namespace {

inline f32 clamp01(f32 v) {
    return sw_detail::clamp01(v);
}

// Equations 3 and 4 ignore both factors, and 5-7 add like 0. The result may lie outside 0..1;
// callers clamp it.
inline f32 blend_channel(u32 eq, f32 s, f32 d, f32 fs, f32 fd) {
    switch (eq) {
    case 1: return s * fs - d * fd;
    case 2: return d * fd - s * fs;
    case 3: return s < d ? s : d;
    case 4: return s > d ? s : d;
    default: return s * fs + d * fd;
    }
}

// The fog factor of a depth from the table: each entry holds the factor at
// its index (bits 13-23, / 2047) and the step to the next (bits 0-12,
// signed, / 2047).
f32 fog_factor(const SwFragmentOps& ops, f32 depth) {
    // For example, depth 0.3 unflipped gives u = 38.4: entry 38's factor plus 0.4 of its step.
    const f32 d = ops.fog_flip ? 1 - depth : depth;
    const f32 u = d * 128;
    f32 i = std::floor(u);
    // Written negated so that NaN also becomes 0; converting NaN or a negative value to u32 below
    // would be undefined.
    if (!(i >= 0)) i = 0;
    // Depth 1 gives u = 128, past the table: entry 127 is used with its whole step, as u - i is
    // then 1.
    if (i > 127) i = 127;
    const u32 e = ops.fog_table[u32(i)];
    const f32 base = f32((e >> 13) & 0x7FF) / 2047;
    // Moving bit 12 up to the sign bit and shifting back extends the sign: 0x1FFF becomes -1, a
    // step of -1/2047.
    const f32 step = f32(i32(e << 19) >> 19) / 2047;
    return clamp01(base + step * (u - i));
}

}  // namespace

void sw_fragment_setup(const PicaRegs& regs, const SwTarget& t, SwFragmentOps* out) {
    const u32* r = regs.reg;
    SwFragmentOps o{};
    o.alpha_test = r[0x104] & 1;
    o.alpha_func = (r[0x104] >> 4) & 7;
    o.alpha_ref = (r[0x104] >> 8) & 0xFF;

    o.fog = (r[pica_reg_fog_mode] & 7) == 5;
    o.fog_flip = (r[pica_reg_fog_mode] >> 16) & 1;
    for (int c = 0; c < 3; c++) o.fog_colour[c] = f32((r[pica_reg_fog_colour] >> (8 * c)) & 0xFF) / 255;
    // The table is pointed at, not copied, so its contents must hold until the draw's fragments
    // are finished.
    o.fog_table = pica_tables.fog;

    // A depth buffer outside guest memory is no depth buffer: the depth
    // and stencil steps then leave memory alone.
    o.depth_in_use = t.depth && ((r[0x114] & 3) || (r[0x115] & 3));
    const u32 depth = r[pica_reg_depth_colour_mask];
    o.depth_test = o.depth_in_use && (depth & 1);
    o.depth_func = (depth >> 4) & 7;
    o.depth_write = o.depth_in_use && ((depth >> 12) & 1);
    const u32 stencil = r[pica_reg_stencil_test];
    o.stencil = (stencil & 1) && o.depth_in_use && t.depth_format == sw_depth_d24s8;
    // With stencil on, the depth result also picks the stencil operation, so the test has to wait
    // for sw_fragment_finish.
    o.early_depth = o.depth_test && !o.stencil;
    o.stencil_func = (stencil >> 4) & 7;
    // With depth buffer writes off in 0x115, the stencil write mask is forced to 0 whatever the
    // register holds.
    o.stencil_write_mask = (r[0x115] & 3) ? (stencil >> 8) & 0xFF : 0;
    o.stencil_ref = (stencil >> 16) & 0xFF;
    o.stencil_input_mask = (stencil >> 24) & 0xFF;
    const u32 ops = r[pica_reg_stencil_op];
    o.stencil_fail_op = ops & 7;
    o.depth_fail_op = (ops >> 4) & 7;
    o.depth_pass_op = (ops >> 8) & 7;

    o.colour_write = r[0x113] & 15;
    o.blend = (r[0x100] >> 8) & 1;
    const u32 blend = r[0x101];
    o.colour_eq = blend & 7;
    o.alpha_eq = (blend >> 8) & 7;
    o.src_colour = (blend >> 16) & 15;
    o.dst_colour = (blend >> 20) & 15;
    o.src_alpha = (blend >> 24) & 15;
    o.dst_alpha = (blend >> 28) & 15;
    for (int c = 0; c < 4; c++) o.constant[c] = f32((r[0x103] >> (8 * c)) & 0xFF) / 255;
    o.write_mask = (depth >> 8) & 15;
    // With blending on, the logic op register is not looked at and logic_clear keeps its initial
    // false.
    if (!o.blend) {
        const u32 op = r[0x102] & 15;
        o.logic_clear = op == 0;
        if (op == 6) o.write_mask = 0;
        // Only the thread running the draw gets here, so the note's
        // once-per-op record is not raced.
        if (op != 0 && op != 3 && op != 6 && o.colour_write) pica_logic_op_note(op);
    }
    *out = o;
}

void sw_fragment_finish(const SwFragmentOps& ops, const SwTarget& t, u32 x, u32 y, f32 depth, const f32 colour[4],
                        SwFragmentCounts* counts) {
    if (ops.alpha_test) {
        // Rounds to the nearest 8-bit step, so the comparison is between integers: alpha 0.5 gives
        // 128.
        const u32 alpha = u32(clamp01(colour[3]) * 255 + 0.5f);
        if (!sw_compare(ops.alpha_func, alpha, ops.alpha_ref)) {
            counts->afail++;
            return;
        }
    }
    f32 c[4] = {colour[0], colour[1], colour[2], colour[3]};
    if (ops.fog) {
        const f32 f = fog_factor(ops, depth);
        // A factor of 1 keeps the fragment's colour and 0 gives the fog colour; alpha is left as
        // it was.
        for (int ch = 0; ch < 3; ch++) c[ch] = f * c[ch] + (1 - f) * ops.fog_colour[ch];
    }
    if (ops.stencil) {
        const u32 s = sw_fb_read_stencil(t, x, y);
        const u32 mask = ops.stencil_input_mask;
        // The input mask applies to both sides, and the reference is the left operand: function 4
        // passes when the reference is less than the stored value.
        if (!sw_compare(ops.stencil_func, ops.stencil_ref & mask, s & mask)) {
            sw_stencil_update(t, x, y, ops.stencil_fail_op, s, ops.stencil_ref, ops.stencil_write_mask);
            return;
        }
        // With the depth test off this counts as a pass, and depth_pass_op is applied.
        if (ops.depth_test &&
            !sw_compare(ops.depth_func, sw_depth_to_bits(t.depth_format, depth), sw_fb_read_depth_bits(t, x, y))) {
            sw_stencil_update(t, x, y, ops.depth_fail_op, s, ops.stencil_ref, ops.stencil_write_mask);
            counts->zfail++;
            return;
        }
        sw_stencil_update(t, x, y, ops.depth_pass_op, s, ops.stencil_ref, ops.stencil_write_mask);
    }
    if (ops.colour_write) {
        if (ops.blend) {
            f32 d[4];
            sw_fb_read_colour(t, x, y, d);
            f32 b[4];
            for (int ch = 0; ch < 3; ch++)
                b[ch] = clamp01(blend_channel(ops.colour_eq, c[ch], d[ch],
                                              sw_blend_factor(ops.src_colour, c, d, ops.constant, ch),
                                              sw_blend_factor(ops.dst_colour, c, d, ops.constant, ch)));
            b[3] =
                clamp01(blend_channel(ops.alpha_eq, c[3], d[3], sw_blend_factor(ops.src_alpha, c, d, ops.constant, 3),
                                      sw_blend_factor(ops.dst_alpha, c, d, ops.constant, 3)));
            for (int ch = 0; ch < 4; ch++) c[ch] = b[ch];
        } else if (ops.logic_clear) {
            c[0] = c[1] = c[2] = c[3] = 0;
        }
        // A full mask needs no read of the buffer; a partial one fills the masked channels from
        // it, so mask 7 writes R, G and B and puts the stored alpha back.
        if (ops.write_mask == 15) {
            sw_fb_write_colour(t, x, y, c);
        } else if (ops.write_mask != 0) {
            f32 d[4];
            sw_fb_read_colour(t, x, y, d);
            for (int ch = 0; ch < 4; ch++)
                if (!(ops.write_mask >> ch & 1)) c[ch] = d[ch];
            sw_fb_write_colour(t, x, y, c);
        }
        // Counted even when write_mask is 0 and no colour was stored, as with logic op 6.
        counts->written++;
    }
    // Reached with colour writes off too, so a depth-only draw still stores its depths.
    if (ops.depth_write) sw_fb_write_depth(t, x, y, depth);
}

// The batch for the baseline host, and for one with AVX2 (without fused
// multiply-adds: the caller checks that the host has it).
namespace {
namespace lanes4 {
#define SW_WIDE 0
#include "gpu/soft/sw_fragment_lanes.h"
#undef SW_WIDE
}  // namespace lanes4
}  // namespace

// Picks the batch kind again on each call; sw_fragment_batch_fn lets a draw pick it once.
void sw_fragment_finish_batch(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b,
                              const SwTevColours& colour, SwFragmentCounts* counts) {
    lanes4::finish_batch(ops, t, b, colour, counts);
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,no-fma")
namespace {
namespace lanes8 {
// The separate namespace keeps these AVX2 definitions from clashing with the 4-lane ones of the
// same names.
#define SW_WIDE 1
#include "gpu/soft/sw_fragment_lanes.h"
#undef SW_WIDE
}  // namespace lanes8
}  // namespace

void sw_fragment_finish_batch_wide(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b,
                                   const SwTevColours& colour, SwFragmentCounts* counts) {
    lanes8::finish_batch(ops, t, b, colour, counts);
}
#pragma GCC pop_options
#else
// Other architectures have no AVX2 build, so the wide entry runs the baseline batch, and the alias
// below lets sw_fragment_batch_fn name lanes8 here too.
void sw_fragment_finish_batch_wide(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b,
                                   const SwTevColours& colour, SwFragmentCounts* counts) {
    lanes4::finish_batch(ops, t, b, colour, counts);
}
namespace {
namespace lanes8 = lanes4;
}  // namespace
#endif

// Outside the AVX2 region: every host asks for its kind.
SwFragmentBatchFn sw_fragment_batch_fn(const SwFragmentOps& ops, const SwTarget& t, bool wide) {
    // The choice depends on both ops and the target's formats, so the pointer must be fetched
    // again when either changes.
    return wide ? lanes8::batch_fn(ops, t) : lanes4::batch_fn(ops, t);
}
