// The triangle test game's scene drawn 1,000 times by the software path, as
// the game has it drawn: the colour and depth buffers cleared, then its
// command list run through the command processor, the draw front end (CPU
// shading, primitive assembly) and the software rasteriser into VRAM.
// Prints the frames a second with 1 and 8 workers, and the time of a frame
// of many small draws (the list 25 times over, shrunk) with the draws queued
// until the list ends against each rasterised as it is made.
//
// Each worker count runs in a process of its own, as the pool's size is
// fixed once it is made: without arguments the tool runs itself for both;
// `triangle_bench <workers> [frames]` runs one. Run it from a build without
// the sanitizers (a Release build).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pool.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "triangle_scene.h"

namespace {

constexpr u32 linear_va = 0x14000000, linear_pa = 0x20000000;
constexpr u32 list_va = linear_va + 0x3000;
constexpr int warm_up = 10;
constexpr u32 small_vertices_va = linear_va + 0x1000;
constexpr u32 copies_per_list = 25;

u8* guest(u32 address, u32 length) {
    guest_mem_commit(address, length);
    return guest_mem_range(address, length);
}

void fill_words(u32 address, u32 bytes, u32 value) {
    u32* p = reinterpret_cast<u32*>(guest(address, bytes));
    std::fill(p, p + bytes / 4, value);
}

int run(int workers, int frames) {
    if (guest_mem_reserve() != 0) {
        std::fprintf(stderr, "triangle_bench: no guest memory\n");
        return 1;
    }
    const int parts = gpu_pool_start(workers);
    tri_make_rgba8(guest(TRI_TEX_RGBA8_VA, TRI_TEX_RGBA8_BYTES));
    tri_make_etc1(guest(TRI_TEX_ETC1_VA, TRI_TEX_ETC1_BYTES));
    tri_make_vertices(reinterpret_cast<f32*>(guest(linear_va, TRI_VERTEX_COUNT * TRI_VERTEX_BYTES)));
    std::vector<u32> list(1024);
    const u32 bytes = tri_build_list(list.data(), linear_pa);
    std::memcpy(guest(list_va, bytes), list.data(), bytes);

    PicaCalls calls{};
    calls.draw = pica_draw;
    calls.draw_flush = pica_draw_flush;
    calls.hw_select = pica_hw_select;
    pica_set_calls(calls);

    auto frame = [&] {
        fill_words(TRI_COLOUR_VA, TRI_BUFFER_BYTES, TRI_CLEAR_COLOUR);
        fill_words(TRI_DEPTH_VA, TRI_BUFFER_BYTES, TRI_CLEAR_DEPTH);
        pica_run_list(nullptr, list_va, bytes);
    };
    for (int i = 0; i < warm_up; i++) frame();
    const f64 start = plat::monotonic_seconds();
    for (int i = 0; i < frames; i++) frame();
    const f64 took = plat::monotonic_seconds() - start;
    u32 lists = 0, draws = 0;
    pica_list_counts(&lists, &draws);
    std::printf("triangle_bench: %d worker%s: %d frames in %.3f s, %.0f frames a second (%.3f ms a frame; %u draws)\n",
                parts, parts == 1 ? "" : "s", frames, took, f64(frames) / took, took * 1e3 / f64(frames), draws);

    // Many small draws: the scene's list copies_per_list times in one list,
    // its vertices shrunk to a tenth (the scene's window x and y), its draws
    // queued until the list ends and, for comparison, each rasterised as it
    // is made.
    f32* small = reinterpret_cast<f32*>(guest(small_vertices_va, TRI_VERTEX_COUNT * TRI_VERTEX_BYTES));
    tri_make_vertices(small);
    for (u32 v = 0; v < TRI_VERTEX_COUNT; v++) {
        small[10 * v] *= 0.1f;
        small[10 * v + 1] *= 0.1f;
    }
    std::vector<u32> one(1024);
    const u32 one_bytes = tri_build_list(one.data(), linear_pa + (small_vertices_va - linear_va));
    std::vector<u8> many;
    for (u32 c = 0; c < copies_per_list; c++)
        many.insert(many.end(), reinterpret_cast<const u8*>(one.data()),
                    reinterpret_cast<const u8*>(one.data()) + one_bytes);
    const u32 many_bytes = u32(many.size());
    std::memcpy(guest(list_va, many_bytes), many.data(), many_bytes);
    auto many_frames = [&](void (*draw)(int)) {
        calls.draw = draw;
        pica_set_calls(calls);
        auto frame_of_many = [&] {
            fill_words(TRI_COLOUR_VA, TRI_BUFFER_BYTES, TRI_CLEAR_COLOUR);
            fill_words(TRI_DEPTH_VA, TRI_BUFFER_BYTES, TRI_CLEAR_DEPTH);
            pica_run_list(nullptr, list_va, many_bytes);
        };
        for (int i = 0; i < warm_up; i++) frame_of_many();
        const f64 from = plat::monotonic_seconds();
        for (int i = 0; i < frames / 4; i++) frame_of_many();
        return (plat::monotonic_seconds() - from) * 1e3 / f64(frames / 4);
    };
    const f64 queued_ms = many_frames(pica_draw);
    const f64 at_once_ms = many_frames([](int indexed) {
        pica_draw(indexed);
        pica_draw_flush();
    });
    std::printf(
        "triangle_bench: %d worker%s: %u small draws a list: %.3f ms a frame queued, %.3f ms drawn one by one\n", parts,
        parts == 1 ? "" : "s", copies_per_list * TRI_DRAW_COUNT, queued_ms, at_once_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) return run(std::atoi(argv[1]), argc >= 3 ? std::atoi(argv[2]) : 1000);
    int rc = 0;
    for (int workers : {1, 8}) {
        const std::string cmd = std::string("'") + argv[0] + "' " + std::to_string(workers);
        rc |= std::system(cmd.c_str());
    }
    return rc ? 1 : 0;
}
