// The fragment operations of a batch (both the 4-lane and the 8-lane kind,
// through the batch call and through the function a draw chooses once)
// against the same operations one fragment at a time, on the 64x64 target:
// random colours (some past 0..1, some not a number) over random stored
// pixels, for each kind of draw the batch treats on its own, batches of
// every size, and whole batches over one run of pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/soft/sw_fragment.h"
#include "gpu/soft/sw_raster.h"
#include "sw_test_support.h"

using namespace sw_test;

namespace {

struct Case {
    const char* name;
    void (*edit)(SwFragmentOps*);
};

void source_alpha_over(SwFragmentOps* o) {
    o->blend = true;
    o->colour_eq = o->alpha_eq = 0;
    o->src_colour = o->src_alpha = 6;
    o->dst_colour = o->dst_alpha = 7;
}

const Case cases[] = {
    {"copy", [](SwFragmentOps*) {}},
    {"copy without depth", [](SwFragmentOps* o) { o->depth_write = false; }},
    {"source alpha over", source_alpha_over},
    {"source alpha over without depth",
     [](SwFragmentOps* o) {
         source_alpha_over(o);
         o->depth_write = false;
     }},
    {"logic clear", [](SwFragmentOps* o) { o->logic_clear = true; }},
    {"additive blend",
     [](SwFragmentOps* o) {
         source_alpha_over(o);
         o->dst_colour = o->dst_alpha = 1;
     }},
    {"alpha over, red and alpha masked",
     [](SwFragmentOps* o) {
         source_alpha_over(o);
         o->write_mask = 6;
     }},
    {"alpha test",
     [](SwFragmentOps* o) {
         source_alpha_over(o);
         o->alpha_test = true;
         o->alpha_func = 6;  // greater
         o->alpha_ref = 100;
     }},
    {"no colour write", [](SwFragmentOps* o) { o->colour_write = false; }},
};

u32 g_seed = 99;
u32 next_random() {
    g_seed = g_seed * 1664525u + 1013904223u;
    return g_seed;
}
f32 random_channel() {
    const u32 r = next_random() >> 8;
    if (r % 17 == 0) return std::nanf("");
    return f32(r % 1400) / 1000.0f - 0.2f;  // -0.2 .. 1.2
}

// Random stored pixels in both buffers.
void scramble() {
    u8* c = colour_bytes();
    u8* z = depth_bytes();
    for (u32 i = 0; i < bytes; i++) {
        c[i] = u8(next_random() >> 24);
        z[i] = u8(next_random() >> 24);
    }
}

class SwFragmentBatchTest : public SwTest {};

TEST_F(SwFragmentBatchTest, ABatchFinishesEachFragmentAsItsOwnFinishDoes) {
    SwTarget target;
    ASSERT_TRUE(sw_target_from_regs(pica_regs, &target));
    SwFragmentOps base;
    sw_fragment_setup(pica_regs, target, &base);
    base.depth_test = false;  // the batch's depths were tested before shading
    base.depth_write = true;
    base.early_depth = false;
    ASSERT_TRUE(base.depth_in_use);
    for (const Case& c : cases) {
        SwFragmentOps ops = base;
        c.edit(&ops);
        for (int form = 0; form < 4; form++) {
            const bool wide = form & 1, chosen = form & 2;
            // Batches of every size over distinct pixels in no order, and
            // (n past the lanes) a whole batch over one run of pixels: a
            // block of four columns by two memory rows, lane k at the
            // block's first pixel index + k.
            for (int n = 1; n <= sw_tev_batch + 1; n++) {
                const bool run = n > sw_tev_batch;
                const std::string where = std::string(c.name) + (wide ? ", 8 lanes" : ", 4 lanes") +
                                          (chosen ? ", the draw's function" : "") +
                                          (run ? ", a run of pixels" : ", batch of " + std::to_string(n));
                scramble();
                SwFragmentBatch b{};
                SwTevColours colour{};
                b.n = run ? sw_tev_batch : n;
                const u32 block_x = 4 * ((next_random() >> 8) % (size / 4));
                const u32 block_m = 2 * ((next_random() >> 8) % (size / 2));  // memory row
                for (int k = 0; k < b.n; k++) {
                    if (run) {
                        b.x[k] = i32(block_x + (k & 1) + (k >> 2 & 1) * 2);
                        b.y[k] = i32(size - 1 - (block_m + (k >> 1 & 1)));
                    } else {
                        b.x[k] = i32((next_random() >> 8) % size);
                        b.y[k] = i32(k * 8 + (next_random() >> 8) % 8);
                    }
                    b.index[k] = sw_pixel_index(u32(b.x[k]), u32(b.y[k]), size, size);
                    if (run) {
                        ASSERT_EQ(b.index[k], b.index[0] + u32(k)) << where;
                    }
                    b.z[k] = f32((next_random() >> 8) % 1000) / 999.0f;
                    b.z_bits[k] = sw_depth_to_bits(target.depth_format, b.z[k]);
                    for (int ch = 0; ch < 4; ch++) colour.c[ch][k] = random_channel();
                }
                for (int k = b.n; k < sw_tev_batch; k++)
                    for (int ch = 0; ch < 4; ch++) colour.c[ch][k] = random_channel();
                const std::vector<u8> before_colour(colour_bytes(), colour_bytes() + bytes);
                const std::vector<u8> before_depth(depth_bytes(), depth_bytes() + bytes);
                SwFragmentCounts one{};
                for (int k = 0; k < b.n; k++) {
                    const f32 px[4] = {colour.c[0][k], colour.c[1][k], colour.c[2][k], colour.c[3][k]};
                    sw_fragment_finish(ops, target, u32(b.x[k]), u32(b.y[k]), b.z[k], px, &one);
                }
                const std::vector<u8> want_colour(colour_bytes(), colour_bytes() + bytes);
                const std::vector<u8> want_depth(depth_bytes(), depth_bytes() + bytes);
                std::memcpy(colour_bytes(), before_colour.data(), bytes);
                std::memcpy(depth_bytes(), before_depth.data(), bytes);
                SwFragmentCounts batch{};
                const bool on_wide = wide && sw_lanes_wide_host();
                if (chosen)
                    sw_fragment_batch_fn(ops, target, on_wide)(ops, target, b, colour, &batch);
                else if (on_wide)
                    sw_fragment_finish_batch_wide(ops, target, b, colour, &batch);
                else
                    sw_fragment_finish_batch(ops, target, b, colour, &batch);
                EXPECT_EQ(std::memcmp(colour_bytes(), want_colour.data(), bytes), 0) << where;
                EXPECT_EQ(std::memcmp(depth_bytes(), want_depth.data(), bytes), 0) << where;
                EXPECT_EQ(batch.written, one.written) << where;
                EXPECT_EQ(batch.afail, one.afail) << where;
            }
        }
    }
}

}  // namespace
