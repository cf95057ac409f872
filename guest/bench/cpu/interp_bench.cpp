// The interpreter's speed against qemu-arm: one CPU-bound ARM program (the
// benchmark game, built with arm-none-eabi-gcc -O2 for ARMv6K) run under
// qemu-arm and through native_run with a module that has no functions, so
// that every instruction is interpreted. Prints both times (the best of three
// runs each) and their ratio; both runs must print the same checksum. Run it
// from a build without the sanitizers (TDW_TEST_PLAIN=1 scripts/test, or a
// Release build).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "platform/clock.h"

namespace {

constexpr u32 game_base = 0x100000;
constexpr u32 stack_top = 0x08000000;
constexpr u32 linux_exit = 1, linux_write = 4;
constexpr int runs = 3;

std::string g_output;
u64 g_instructions = 0;

}  // namespace

// The benchmark game's two Linux calls, as the kernel of this tool: write
// collects the text, exit ends the run at the stop marker.
void kernel_svc(CpuContext* ctx, u32, u32) {
    if (ctx->r[7] == linux_write) {
        const u8* p = guest_mem_range(ctx->r[1], ctx->r[2]);
        if (p) g_output.append(reinterpret_cast<const char*>(p), ctx->r[2]);
        ctx->r[0] = ctx->r[2];
    } else if (ctx->r[7] == linux_exit) {
        ctx->r[15] = native_stop_marker;
        ctx->thumb = 0;
    }
}

void kernel_account_ticks(u64 ticks) {
    g_instructions += ticks;
}

// One thread that is never asked to stop or to give way: the run loop's
// other questions to the kernel get the plain answers.
void kernel_native_depth(i32) {}
i32 kernel_stop_requested() {
    return 0;
}
i32 kernel_take_preempt() {
    return 0;
}
void kernel_yield() {}

int main() {
    const std::string dir = TDW_INTERP_BENCH_DIR;
    std::ifstream in(dir + "/interp_bench_game.bin", std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.empty()) {
        std::fprintf(stderr, "interp_bench: %s/interp_bench_game.bin is missing\n", dir.c_str());
        return 1;
    }

    // The best of a few runs each: the machine's other work only ever adds time.
    f64 qemu_seconds = 1e9, interp_seconds = 1e9;
    std::string qemu_out_path = dir + "/interp_bench_qemu.txt";
    std::string cmd = "qemu-arm -cpu arm1176 " + dir + "/interp_bench_game.elf > " + qemu_out_path;
    for (int run = 0; run < runs; run++) {
        f64 t0 = plat::monotonic_seconds();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "interp_bench: \"%s\" failed\n", cmd.c_str());
            return 1;
        }
        qemu_seconds = std::min(qemu_seconds, plat::monotonic_seconds() - t0);
    }
    std::ifstream qin(qemu_out_path);
    std::string qemu_output((std::istreambuf_iterator<char>(qin)), std::istreambuf_iterator<char>());

    if (guest_mem_reserve() != 0) return 1;
    guest_mem_commit(game_base, image.size());
    u8 no_hash[32] = {};
    if (native_load((dir + "/interp_bench_module.so").c_str(), no_hash) != 0) return 1;
    for (int run = 0; run < runs; run++) {
        std::copy(image.begin(), image.end(), reinterpret_cast<char*>(guest_mem_base + game_base));
        g_output.clear();
        g_instructions = 0;
        CpuContext ctx;
        native_context_init(&ctx, game_base);
        ctx.r[13] = stack_top;
        ctx.r[14] = native_stop_marker;
        f64 t0 = plat::monotonic_seconds();
        native_run(&ctx);
        interp_seconds = std::min(interp_seconds, plat::monotonic_seconds() - t0);
        g_instructions += ctx.slice_ticks;
    }

    std::printf("interp_bench: qemu-arm %.3f s, interpreter %.3f s (%.1f million instructions, %.1f ns each)\n",
                qemu_seconds, interp_seconds, f64(g_instructions) / 1e6, interp_seconds * 1e9 / f64(g_instructions));
    std::printf("interp_bench: ratio %.2f (the interpreter's time over qemu-arm's)\n", interp_seconds / qemu_seconds);
    if (g_output != qemu_output || g_output.empty()) {
        std::printf("interp_bench: the outputs differ: qemu-arm \"%s\", interpreter \"%s\"\n", qemu_output.c_str(),
                    g_output.c_str());
        return 1;
    }
    std::printf("interp_bench: both printed %s", g_output.c_str());
    return 0;
}
