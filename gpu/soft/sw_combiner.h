// The texture combiner: six stages that turn a fragment's vertex colour, its
// texture samples and its lit colours into its colour, with the combiner
// buffer carried between them. The stages' registers are decoded once per
// draw into an SwTev, which the fragments then only read.
//
// Stage registers (stage n at 0xC0, 0xC8, 0xD0, 0xD8, 0xF0, 0xF8):
//   base + 0  sources: colour 0-3, 4-7, 8-11; alpha 16-19, 20-23, 24-27
//   base + 1  operands: colour 0-3, 4-7, 8-11; alpha 12-14, 16-18, 20-22
//   base + 2  operations: colour 0-3, alpha 16-19
//   base + 3  constant colour: R 0-7, G 8-15, B 16-23, A 24-31
//   base + 4  scales: colour 0-1, alpha 16-17 (times 1 << value)
//   0x0E0     bits 8-11: stage 0-3 writes its colour into the buffer;
//             bits 12-15: its alpha
//   0x0FD     the buffer's starting colour
#pragma once
#include "gpu/pica/pica_regs.h"
#include "platform/types.h"

constexpr int sw_tev_stages = 6;
constexpr u32 sw_tev_base[sw_tev_stages] = {0xC0, 0xC8, 0xD0, 0xD8, 0xF0, 0xF8};

// Where a combiner argument comes from: index into the fragment's inputs.
enum SwTevSource : u8 {
    sw_src_primary = 0,       // the vertex colour
    sw_src_frag_primary = 1,  // fragment lighting
    sw_src_frag_secondary = 2,
    sw_src_texture0 = 3,  // 4, 5: units 1 and 2
    sw_src_texture3 = 6,  // the procedural unit
    sw_src_buffer = 13,
    sw_src_constant = 14,
    sw_src_previous = 15,
};

// A stage as the fragments run it.
struct SwTevStage {
    u8 colour_src[3], alpha_src[3];
    // The components of its source that each colour argument takes for R, G
    // and B, and the one each alpha argument takes.
    u8 colour_pick[3][3];
    u8 alpha_pick[3];
    bool colour_invert[3], alpha_invert[3];  // 1 - v
    u8 colour_op, alpha_op;                  // with the operations that replace folded to 0
    bool alpha_dot;                          // colour operation 7: alpha takes the dot product
    f32 colour_scale, alpha_scale;
    f32 constant[4];
    bool writes_colour, writes_alpha;  // into the buffer, after this stage
    bool passes;                       // hands on the previous result as it is
};

struct SwTev {
    SwTevStage stage[sw_tev_stages];
    f32 buffer_start[4];
    // The stages from this one on all hand on the previous result: the
    // colour is the result of the stage before it.
    int passing_from;
    // Only stage 0 computes, replacing or modulating with plain arguments
    // (no inversion, each channel its own) from the vertex, lit or texture
    // colours or the constant: the batch takes a short way.
    bool single;
};

// The combiner runs on batches of fragments at once: each colour of a batch
// is four channel rows of sw_tev_batch fragments.
constexpr int sw_tev_batch = 8;
struct SwTevColours {
    alignas(32) f32 c[4][sw_tev_batch];  // R, G, B, A
};

// Decodes the combiner registers.
void sw_tev_setup(const PicaRegs& regs, SwTev* out);

// The colours (each channel 0..1) of a batch of fragments from their vertex
// colours, the texture units' colours (units 0-3; unit 3 the procedural
// one), and the lit primary and secondary colours. Every lane is computed;
// lanes past the batch's fragments only cost time.
void sw_tev_combine_batch(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                          const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out);
// The same on the host's 8-lane vectors (AVX2), giving the same bits; only
// for a host that has them (sw_lanes_wide_host).
void sw_tev_combine_batch_wide(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                               const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out);

// The batch function of this set-up, chosen once (a draw's batches then
// dispatch on nothing): the same bits as sw_tev_combine_batch, or with `wide`
// as sw_tev_combine_batch_wide (whose host condition holds).
using SwTevBatchFn = void (*)(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                              const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out);
SwTevBatchFn sw_tev_batch_fn(const SwTev& tev, bool wide);

// The same for one fragment.
void sw_tev_combine(const SwTev& tev, const f32 primary[4], const f32 texture[4][4], const f32 frag_primary[4],
                    const f32 frag_secondary[4], f32 out[4]);
