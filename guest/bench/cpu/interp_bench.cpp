// The interpreter's speed against qemu-arm: CPU-bound ARM programs (the
// benchmark games, built with arm-none-eabi-gcc -O2 for ARMv6K) run under
// qemu-arm -cpu arm1176 and through native_run with a module that has no
// functions, so that every instruction is interpreted. Three games: integer
// code (a CRC-32, a sort and mixing) as ARM code, the same as Thumb code,
// and VFP code (matrix multiplies in single and double precision). For each
// it prints both times (the best of five runs each, taking turns), their
// ratio and the interpreter's time per guest instruction; both runs must
// print the same checksum. Run it from a Release build (no sanitizers).
//
//   interp_bench [--game=integer|thumb|float] [--rounds=N] [--no-qemu]
//
// --rounds replaces the game's own number of rounds; --no-qemu runs only the
// interpreter, once, and prints the guest instruction count: under
// valgrind --tool=callgrind, the difference of the host instructions of a
// run and of a run with --rounds=0, over the difference of the two guest
// counts, is the interpreter's cost per guest instruction.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "platform/clock.h"

namespace {

constexpr u32 game_base = 0x100000;
constexpr u32 rounds_offset = 4;  // the games' start file keeps the number of rounds there
constexpr u32 stack_top = 0x08000000;
constexpr u32 stack_size = 0x100000;
constexpr u32 game_data = 0x100000;  // the games' data after their code, at most
constexpr u32 linux_exit = 1, linux_write = 4;
constexpr int runs = 5;
const char* const games[] = {"integer", "thumb", "float"};

std::string g_output;
u64 g_instructions = 0;

// The benchmark games' two Linux calls, as the kernel of this tool: write
// collects the text, exit ends the run at the stop marker.
void bench_svc(CpuContext* ctx, u32, u32) {
    if (ctx->r[7] == linux_write) {
        const u8* p = guest_mem_range(ctx->r[1], ctx->r[2]);
        if (p) g_output.append(reinterpret_cast<const char*>(p), ctx->r[2]);
        ctx->r[0] = ctx->r[2];
    } else if (ctx->r[7] == linux_exit) {
        ctx->r[15] = native_stop_marker;
        ctx->thumb = 0;
    }
}

void bench_account_ticks(u64 ticks) {
    g_instructions += ticks;
}

// One thread that is never asked to stop or to give way: the run loop's
// other questions to the kernel get the plain answers.
void bench_native_depth(i32) {}
i32 bench_stop_requested() {
    return 0;
}
i32 bench_take_preempt() {
    return 0;
}
void bench_yield() {}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Options {
    std::vector<std::string> games;
    long rounds = -1;  // the game's own
    bool qemu = true;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--game=", 0) == 0) {
            std::string g = a.substr(7);
            if (std::find(std::begin(games), std::end(games), g) == std::end(games)) return false;
            o->games.push_back(g);
        } else if (a.rfind("--rounds=", 0) == 0) {
            char* end = nullptr;
            o->rounds = std::strtol(a.c_str() + 9, &end, 10);
            if (*end || o->rounds < 0) return false;
        } else if (a == "--no-qemu") {
            o->qemu = false;
        } else {
            return false;
        }
    }
    if (o->games.empty()) o->games.assign(std::begin(games), std::end(games));
    return true;
}

// One game: qemu-arm's best time and the interpreter's, or -1 after saying why.
int bench_game(const std::string& dir, const std::string& name, const Options& o) {
    std::string base = dir + "/interp_bench_" + name;
    std::string image = read_file(base + ".bin");
    if (image.size() < rounds_offset + 4) {
        std::fprintf(stderr, "interp_bench: %s.bin is missing\n", base.c_str());
        return -1;
    }
    if (o.rounds >= 0) {
        u32 r = u32(o.rounds);
        std::memcpy(&image[rounds_offset], &r, 4);
    }

    std::string elf = base + ".elf";
    if (o.qemu && o.rounds >= 0) {
        // qemu-arm runs the ELF: the changed rounds go into a copy of it.
        std::string elf_bytes = read_file(elf);
        std::string marker = read_file(base + ".bin").substr(0, rounds_offset + 4);
        size_t at = elf_bytes.find(marker);
        if (at == std::string::npos) {
            std::fprintf(stderr, "interp_bench: the code of %s is not in %s\n", name.c_str(), elf.c_str());
            return -1;
        }
        std::memcpy(&elf_bytes[at + rounds_offset], &image[rounds_offset], 4);
        elf = base + "_rounds.elf";
        std::ofstream(elf, std::ios::binary) << elf_bytes;
    }
    std::string qemu_out_path = base + "_qemu.txt";
    std::string cmd = "qemu-arm -cpu arm1176 " + elf + " > " + qemu_out_path;

    // The code, its data and its stack, committed beforehand: the runs
    // measure the interpreter, not first touches of memory (which tools
    // such as callgrind do not resume exactly).
    guest_mem_commit(game_base, image.size() + game_data);
    guest_mem_commit(stack_top - stack_size, stack_size);

    // The best of a few runs each, the two taking turns: the machine's other
    // work only ever adds time, and meets both alike.
    f64 qemu_seconds = 1e9, interp_seconds = 1e9;
    for (int run = 0; run < (o.qemu ? runs : 1); run++) {
        if (o.qemu) {
            f64 t0 = plat::monotonic_seconds();
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "interp_bench: \"%s\" failed\n", cmd.c_str());
                return -1;
            }
            qemu_seconds = std::min(qemu_seconds, plat::monotonic_seconds() - t0);
        }
        std::memcpy(guest_mem_base + game_base, image.data(), image.size());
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
    std::string qemu_output = o.qemu ? read_file(qemu_out_path) : std::string();

    f64 ns = g_instructions ? interp_seconds * 1e9 / f64(g_instructions) : 0;
    if (!o.qemu) {
        std::printf("interp_bench: %s: interpreter %.3f s, %llu guest instructions (%.2f ns each), printed %s",
                    name.c_str(), interp_seconds, static_cast<unsigned long long>(g_instructions), ns,
                    g_output.c_str());
        return 0;
    }
    std::printf(
        "interp_bench: %s: qemu-arm %.3f s, interpreter %.3f s, ratio %.2f (%.1f million instructions, %.2f ns "
        "each)\n",
        name.c_str(), qemu_seconds, interp_seconds, interp_seconds / qemu_seconds, f64(g_instructions) / 1e6, ns);
    if (g_output != qemu_output || g_output.empty()) {
        std::printf("interp_bench: %s: the outputs differ: qemu-arm \"%s\", interpreter \"%s\"\n", name.c_str(),
                    qemu_output.c_str(), g_output.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: interp_bench [--game=integer|thumb|float]... [--rounds=N] [--no-qemu]\n");
        return 2;
    }
    native_set_kernel_calls(
        {bench_native_depth, bench_stop_requested, bench_account_ticks, bench_take_preempt, bench_yield, bench_svc});
    if (guest_mem_reserve() != 0) return 1;
    const std::string dir = TDW_INTERP_BENCH_DIR;
    u8 no_hash[32] = {};
    if (native_load((dir + "/interp_bench_module.so").c_str(), no_hash) != 0) return 1;
    int failed = 0;
    for (const std::string& g : o.games)
        if (bench_game(dir, g, o) != 0) failed = 1;
    return failed;
}
