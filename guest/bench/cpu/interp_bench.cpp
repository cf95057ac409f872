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
#include <iterator>
#include <string>
#include <vector>

#include "guest/bench/cpu/program_runner.h"

namespace {

constexpr int runs = 5;
const char* const games[] = {"integer", "thumb", "float"};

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
    std::string image = program_read_file(base + ".bin");
    if (image.size() < program_scale_offset + 4) {
        std::fprintf(stderr, "interp_bench: %s.bin is missing\n", base.c_str());
        return -1;
    }

    // The best of a few runs each, the two taking turns: the machine's other
    // work only ever adds time, and meets both alike.
    f64 qemu_seconds = 1e9, interp_seconds = 1e9;
    ProgramRun qemu, interp;
    for (int run = 0; run < (o.qemu ? runs : 1); run++) {
        if (o.qemu) {
            if (program_run_qemu("qemu-arm", base + ".elf", image, o.rounds, base + "_rounds", &qemu) != 0) return -1;
            qemu_seconds = std::min(qemu_seconds, qemu.seconds);
        }
        if (program_run(image, o.rounds, &interp) != 0) return -1;
        interp_seconds = std::min(interp_seconds, interp.seconds);
    }

    const u64 instructions = interp.instructions;
    f64 ns = instructions ? interp_seconds * 1e9 / f64(instructions) : 0;
    if (!o.qemu) {
        std::printf("interp_bench: %s: interpreter %.3f s, %llu guest instructions (%.2f ns each), printed %s",
                    name.c_str(), interp_seconds, static_cast<unsigned long long>(instructions), ns,
                    interp.output.c_str());
        return 0;
    }
    std::printf(
        "interp_bench: %s: qemu-arm %.3f s, interpreter %.3f s, ratio %.2f (%.1f million instructions, %.2f ns "
        "each)\n",
        name.c_str(), qemu_seconds, interp_seconds, interp_seconds / qemu_seconds, f64(instructions) / 1e6, ns);
    if (interp.output != qemu.output || interp.output.empty()) {
        std::printf("interp_bench: %s: the outputs differ: qemu-arm \"%s\", interpreter \"%s\"\n", name.c_str(),
                    qemu.output.c_str(), interp.output.c_str());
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
    if (program_runner_init(TDW_INTERP_BENCH_MODULE) != 0) return 1;
    int failed = 0;
    for (const std::string& g : o.games)
        if (bench_game(TDW_INTERP_BENCH_DIR, g, o) != 0) failed = 1;
    return failed;
}
