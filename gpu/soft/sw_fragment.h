// The fragment operations of the software rasteriser, after the texture
// combiner has coloured a fragment: alpha test, fog, stencil and depth tests,
// blending or a logic op, the colour write mask, and the writes of colour,
// depth and stencil. Their registers are decoded once per draw into an
// SwFragmentOps.
//
// The depth tests compare the fragment's depth as the buffer would store it
// (16 or 24 bits, rounded) with the stored value, so that a second pass over
// the same triangle with "equal" or "less or equal" passes everywhere.
//
// Registers read:
//   0x0E0  bits 0-2 fog mode (5: fog), bit 16 fog index from 1 - depth
//   0x0E1  fog colour R, G, B
//   0x100  bit 8: blending (else a logic op)
//   0x101  colour and alpha equations (0-2, 8-10), source and destination
//          factors of colour and alpha (16-19, 20-23, 24-27, 28-31)
//   0x102  logic op (0-3)
//   0x103  constant colour
//   0x104  alpha test: on (0), function (4-6), reference (8-15)
//   0x105  stencil test: on (0), function (4-6), write mask (8-15),
//          reference (16-23), input mask (24-31)
//   0x106  stencil operations on stencil fail, depth fail, depth pass
//   0x107  depth test on (0), function (4-6), colour write mask (8-11),
//          depth write (12)
//   0x113  colour writes allowed (0-3 non-zero)
//   0x114, 0x115  depth buffer read, write (0-1; in use when either is set)
#pragma once
#include "gpu/pica/pica_regs.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_combiner.h"
#include "platform/types.h"

// Compare functions 0-7: never, always, ==, !=, <, <=, >, >=; the left
// operand is the fragment's.
template <typename T>
inline bool sw_compare(u32 func, T fragment, T stored) {
    switch (func & 7) {
    case 0: return false;
    case 1: return true;
    case 2: return fragment == stored;
    case 3: return fragment != stored;
    case 4: return fragment < stored;
    case 5: return fragment <= stored;
    case 6: return fragment > stored;
    default: return fragment >= stored;
    }
}

struct SwFragmentOps {
    bool alpha_test;
    u32 alpha_func, alpha_ref;

    bool fog, fog_flip;
    f32 fog_colour[3];
    const u32* fog_table;  // 128 entries

    bool depth_in_use;  // enabled and the target has a depth buffer
    bool depth_test;    // and in use
    u32 depth_func;
    bool depth_write;
    // The depth test runs before shading: it is on and no stencil is
    // involved.
    bool early_depth;
    // Stencil test on, depth buffer in use and D24S8.
    bool stencil;
    u32 stencil_func, stencil_ref, stencil_input_mask, stencil_write_mask;
    u32 stencil_fail_op, depth_fail_op, depth_pass_op;

    bool colour_write;  // register 0x113
    bool blend;
    u32 colour_eq, alpha_eq;
    u32 src_colour, dst_colour, src_alpha, dst_alpha;
    f32 constant[4];
    bool logic_clear;  // logic op 0; the others are copies (6 writes nothing)
    u32 write_mask;    // bit 0 R .. bit 3 A
};

// Decodes the registers for a draw into target. Logic ops other than
// clear, copy and no-op are drawn as copies, and said once each.
void sw_fragment_setup(const PicaRegs& regs, const SwTarget& target, SwFragmentOps* out);

// A blend factor 0-15 for channel 0-2 (R, G, B) or 3 (A); inline, as
// blending takes eight of them a fragment.
inline f32 sw_blend_factor(u32 factor, const f32 src[4], const f32 dst[4], const f32 constant[4], int channel) {
    if (channel == 3) {
        // Every colour term reads as the matching alpha; factor 14 is 1.
        switch (factor) {
        case 0: return 0;
        case 2:
        case 6: return src[3];
        case 3:
        case 7: return 1 - src[3];
        case 4:
        case 8: return dst[3];
        case 5:
        case 9: return 1 - dst[3];
        case 10:
        case 12: return constant[3];
        case 11:
        case 13: return 1 - constant[3];
        default: return 1;
        }
    }
    switch (factor) {
    case 0: return 0;
    case 2: return src[channel];
    case 3: return 1 - src[channel];
    case 4: return dst[channel];
    case 5: return 1 - dst[channel];
    case 6: return src[3];
    case 7: return 1 - src[3];
    case 8: return dst[3];
    case 9: return 1 - dst[3];
    case 10: return constant[channel];
    case 11: return 1 - constant[channel];
    case 12: return constant[3];
    case 13: return 1 - constant[3];
    case 14: return (src[3] < 1 - dst[3] ? src[3] : 1 - dst[3]);
    default: return 1;
    }
}

// Counts of what became of the fragments of one triangle.
struct SwFragmentCounts {
    u64 covered, zfail, afail, written;
};

// The early depth test of the fragment at pixel index `index` with this
// depth: whether it goes on (a failure is counted).
inline bool sw_fragment_early_depth(const SwFragmentOps& ops, const SwTarget& t, u32 index, f32 depth,
                                    SwFragmentCounts* counts) {
    if (!ops.early_depth) return true;
    if (sw_compare(ops.depth_func, sw_depth_to_bits(t.depth_format, depth), sw_fb_read_depth_bits_at(t, index)))
        return true;
    counts->zfail++;
    return false;
}
// The same given the depth as the buffer stores it (sw_depth_to_bits).
inline bool sw_fragment_early_depth_bits(const SwFragmentOps& ops, const SwTarget& t, u32 index, u32 bits,
                                         SwFragmentCounts* counts) {
    if (!ops.early_depth) return true;
    if (sw_compare(ops.depth_func, bits, sw_fb_read_depth_bits_at(t, index))) return true;
    counts->zfail++;
    return false;
}

// The operations after the combiner, for the fragment at (x, y) with this
// depth (0..1) and colour.
void sw_fragment_finish(const SwFragmentOps& ops, const SwTarget& t, u32 x, u32 y, f32 depth, const f32 colour[4],
                        SwFragmentCounts* counts);

// Fragments of one triangle that reach the combiner together (at most
// sw_tev_batch of them): their places, pixel indices and depths, and the
// depths as the depth buffer stores them (sw_depth_to_bits, set when the
// draw's depth buffer is in use).
struct SwFragmentBatch {
    int n;
    i32 x[sw_tev_batch], y[sw_tev_batch];
    u32 index[sw_tev_batch];
    f32 z[sw_tev_batch];
    u32 z_bits[sw_tev_batch];
};

// The same operations for a batch of fragments, given their colours; each
// choice of the draw is made once for the batch.
void sw_fragment_finish_batch(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b,
                              const SwTevColours& colour, SwFragmentCounts* counts);
// The same on the host's 8-lane vectors (AVX2), giving the same bytes; only
// for a host that has them (sw_lanes_wide_host).
void sw_fragment_finish_batch_wide(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b,
                                   const SwTevColours& colour, SwFragmentCounts* counts);

// The batch function of a draw's operations into its target, chosen once
// (its batches then decide nothing the draw decides): the same bytes as
// sw_fragment_finish_batch, or with `wide` as sw_fragment_finish_batch_wide
// (whose host condition holds).
using SwFragmentBatchFn = void (*)(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b,
                                   const SwTevColours& colour, SwFragmentCounts* counts);
SwFragmentBatchFn sw_fragment_batch_fn(const SwFragmentOps& ops, const SwTarget& t, bool wide);
