// Frame interpolation's cost a game frame: recording a frame of 500 draws
// (its command list and jumps copied, each draw's uniforms kept and its
// vertex and index data copied into the record's area) and closing it,
// which matches its draws against the frame before; the match alone; and an
// in-between picture's blend of the same 500 draws.
// The draws are 100 objects of five parts each, in the same order every
// frame, each moving a little in a few of its vectors.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/fi/fi.h"
#include "gpu/fi/fi_internal.h"
#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 fcram = 0x14000000;  // guest address of physical 0x20000000
constexpr u32 list_at = 0x14100000;
constexpr u32 list_bytes = 0x4000;
constexpr u32 jump_bytes = 0x100;
constexpr int draws = 500;
constexpr int jumps = 50;
constexpr u32 top_size = 240 | 400u << 16;
constexpr u32 bottom_size = 240 | 320u << 16;

f64 g_now = 0;
f64 bench_clock() {
    return g_now;
}

GxCommand gx(u32 id, u32 w1, u32 w2, u32 w3 = 0, u32 w4 = 0) {
    GxCommand c{};
    c.words[0] = id;
    c.words[1] = w1;
    c.words[2] = w2;
    c.words[3] = w3;
    c.words[4] = w4;
    return c;
}

void ready() {
    static const bool done = [] {
        guest_mem_reserve();
        guest_mem_commit(fcram, 0x200000);
        u8* m = guest_mem_range(fcram, 0x200000);
        for (u32 i = 0; i < 0x200000; i++) m[i] = u8(i * 2654435761u >> 24);
        // Sixteen-bit indices below 24 at + 0x10000 for every draw.
        for (u32 i = 0; i < 36; i++) {
            const u16 v = u16(i % 24);
            std::memcpy(m + 0x10000 + 2 * i, &v, 2);
        }
        fi_set_clock(bench_clock);
        fi_set_enabled(true);
        return true;
    }();
    (void)done;
}

// Draw d of a frame: its registers and uniforms.
void set_draw(int d, int frame) {
    u32* r = pica_regs.reg;
    r[pica_reg_attr_base] = (fcram + 0x0C000000) / 8;
    r[pica_reg_fb_size] = 240 | 399u << 12;
    r[pica_reg_colour_buffer] = 0x18000000 / 8;
    r[pica_reg_depth_buffer] = 0x18100000 / 8;
    r[pica_reg_index_buffer] = 0x80000000 | 0x10000;
    r[pica_reg_vertex_count] = 36;
    r[pica_reg_depth_colour_mask] = 0x1F41;  // depth test and writes
    const int object = d / 5, part = d % 5;
    r[pica_reg_vs_entry] = u32(part);
    r[pica_reg_loader_first] = u32(object) * 0x400;  // buffer 0: 24 vertices of 20 bytes
    r[pica_reg_loader_first + 2] = 3u << 28 | 20u << 16;
    r[pica_reg_loader_first + 3] = u32(object) * 0x400 + 0x200;  // buffer 1: 24 of 8
    r[pica_reg_loader_first + 5] = 2u << 28 | 8u << 16;
    r[0x085] = 0x18300000 / 8 + u32(object);
    // The object's place and its part's table: a few vectors each draw.
    for (u32 v = 0; v < 4; v++) pica_shader.uniforms[v].c[0] = f32(object) + f32(frame) * 0.01f + f32(v);
    pica_shader.uniforms[8 + part].c[1] = f32(part) * 0.5f + f32(frame) * 0.001f;
}

// One game frame as the GX thread reports it: the bottom screen's transfer
// starts the record, a command list with its jumps and draws, the top
// screen's transfer closes it.
void one_frame(int frame) {
    const GxCommand bottom = gx(gx_cmd_transfer, 0x1F100000, 0x1F48F000, bottom_size, bottom_size);
    fi_record_gx(&bottom, nullptr);
    fi_frame_close(bottom_size, 0);
    const GxCommand list = gx(gx_cmd_list, list_at, list_bytes);
    fi_record_gx(&list, guest_mem_range(list_at, list_bytes));
    for (int d = 0; d < draws; d++) {
        if (d % (draws / jumps) == 0) fi_record_jump(list_at + u32(d) * 16, jump_bytes);
        set_draw(d, frame);
        fi_record_draw(1);
    }
    const GxCommand top = gx(gx_cmd_transfer, 0x1F000000, 0x1F1E6000, top_size, top_size);
    fi_record_gx(&top, nullptr);
    g_now += 1.0 / 60;
    fi_frame_close(top_size, 0);
}

void BM_RecordAndCloseAFrameOf500Draws(benchmark::State& state) {
    ready();
    int frame = 0;
    one_frame(frame++);
    for (auto _ : state) one_frame(frame++);
    const FiFrame& f = fi_frames[fi_last_closed.load()];
    state.counters["draws"] = f.draw_count;
    int matched = 0;
    for (i32 j = 0; j < f.draw_count; j++) matched += f.match[j] >= 0;
    state.counters["matched"] = matched;
    state.counters["copied_KB"] = f.vcopy_used / 1024.0;
    state.SetItemsProcessed(i64(state.iterations()) * draws);
}

void BM_MatchAFrameOf500Draws(benchmark::State& state) {
    ready();
    one_frame(0);
    one_frame(1);
    FiFrame* n = &fi_frames[fi_last_closed.load()];
    FiFrame* before = &fi_frames[fi_previous_closed.load()];
    for (auto _ : state) benchmark::DoNotOptimize(fi_match_frames(n, before));
    state.SetItemsProcessed(i64(state.iterations()) * draws);
}

// An in-between picture's side of the same frame: each of its 500 draws run
// again is pointed at its copied buffers and has its uniforms blended towards
// its partner's, then given back (the draws themselves are not drawn).
void BM_BlendAPictureOf500Draws(benchmark::State& state) {
    ready();
    one_frame(0);
    one_frame(1);
    one_frame(2);
    const u8* copies;
    const FiGxRecord* records;
    int count;
    const StateBuffer* picture_state;
    for (auto _ : state) {
        if (!fi_picture_begin(0.5, &copies, &records, &count, &picture_state)) {
            state.SkipWithError("no picture begun");
            break;
        }
        for (int d = 0; d < draws; d++) {
            set_draw(d, 2);
            fi_blend_draw(1);
            benchmark::DoNotOptimize(pica_shader.uniforms[0].c[0]);
            fi_restore_uniforms();
        }
        fi_picture_end();
    }
    state.SetItemsProcessed(i64(state.iterations()) * draws);
}

}  // namespace

BENCHMARK(BM_BlendAPictureOf500Draws)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordAndCloseAFrameOf500Draws)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchAFrameOf500Draws)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
