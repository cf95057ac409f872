// The interpreter's speed against qemu-arm on real compiled programs (the
// benchmark programs of programs/: Lua 5.4 running a script, zlib deflating
// and inflating a megabyte, and the kernels: a sort over structs, string
// hashing and matching, fixed-point matrix and vector work, a bit-packed
// decoder), each as ARM code with VFP and as Thumb code, and interp_bench's
// three games. Each round runs every program once under qemu-arm -cpu
// arm1176 and once through the interpreter (the order swapped from round to
// round, on no pinned core), and prints the ratio of the two times; at the
// end each program's median ratio, and the median of those in each group:
// ARM code (the programs' ARM builds and interp_bench's integer game),
// Thumb code, and VFP code (interp_bench's float game). Both runs of every
// program must print the same line. Run it from a Release build.
//
//   interp_programs_bench [--rounds=N] [--program=NAME]... [--scale=N] [--no-qemu]
//
// NAME is a program as "lua-arm" or "interp_bench-thumb"; --scale replaces
// every program's own (interp_bench's games take it as their rounds);
// --no-qemu runs each program once on the interpreter and prints its
// instruction count and time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "guest/bench/cpu/program_runner.h"

namespace {

struct Program {
    std::string name;   // as the options name it
    std::string base;   // its .elf and .bin without the suffix
    std::string group;  // ARM, Thumb or VFP
    long scale;         // at which it runs here (-1: as built)
    ProgramRun qemu_last, interp_last;
    std::vector<double> ratios;
    std::string image;
};

// The work each program does here: about a third of a second under
// qemu-arm on the machine the scales were set on.
long bench_scale(const std::string& program) {
    static const struct {
        const char* name;
        long scale;
    } scales[] = {{"lua", 8}, {"zlib", 16}, {"sort", 24}, {"strings", 16}, {"fixed", 32}, {"bits", 24}};
    for (const auto& s : scales)
        if (program.rfind(s.name, 0) == 0 && program[std::string(s.name).size()] == '-') return s.scale;
    return -1;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
    std::string s = program_read_file("/proc/loadavg");
    size_t cut = 0;
    for (int fields = 0; cut < s.size() && fields < 3; cut++)
        if (s[cut] == ' ') fields++;
    return cut ? s.substr(0, cut - 1) : std::string("unknown");
}

struct Options {
    int rounds = 5;
    std::vector<std::string> only;
    long scale = -2;  // -2: each program's own
    bool qemu = true;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        char* end = nullptr;
        if (a.rfind("--rounds=", 0) == 0) {
            o->rounds = int(std::strtol(a.c_str() + 9, &end, 10));
            if (*end || o->rounds < 1) return false;
        } else if (a.rfind("--scale=", 0) == 0) {
            o->scale = std::strtol(a.c_str() + 8, &end, 10);
            if (*end || o->scale < 0) return false;
        } else if (a.rfind("--program=", 0) == 0) {
            o->only.push_back(a.substr(10));
        } else if (a == "--no-qemu") {
            o->qemu = false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: interp_programs_bench [--rounds=N] [--program=NAME]... [--scale=N] [--no-qemu]\n");
        return 2;
    }
    std::vector<Program> programs;
    for (const std::string& p : split(TDW_INTERP_PROGRAMS)) {
        const bool thumb = p.size() > 6 && p.compare(p.size() - 6, 6, "-thumb") == 0;
        programs.push_back({p,
                            std::string(TDW_INTERP_PROGRAMS_DIR) + "/" + p,
                            thumb ? "Thumb" : "ARM",
                            bench_scale(p),
                            {},
                            {},
                            {},
                            {}});
    }
    for (const char* g : {"integer", "thumb", "float"}) {
        const std::string group = g[0] == 'i' ? "ARM" : g[0] == 't' ? "Thumb" : "VFP";
        programs.push_back({std::string("interp_bench-") + g,
                            std::string(TDW_INTERP_BENCH_DIR) + "/interp_bench_" + g,
                            group,
                            -1,
                            {},
                            {},
                            {},
                            {}});
    }
    for (const std::string& m : split(TDW_INTERP_PROGRAMS_MISSING))
        std::printf("interp_programs_bench: %s is left out: its source was not unpacked when the build was set up\n",
                    m.c_str());
    if (!o.only.empty()) {
        std::vector<Program> kept;
        for (const Program& p : programs)
            if (std::find(o.only.begin(), o.only.end(), p.name) != o.only.end()) kept.push_back(p);
        if (kept.size() != o.only.size()) {
            std::fprintf(stderr, "interp_programs_bench: no such program among those built\n");
            return 2;
        }
        programs = kept;
    }
    for (Program& p : programs) {
        if (o.scale >= -1) p.scale = o.scale;
        p.image = program_read_file(p.base + ".bin");
        if (p.image.empty()) {
            std::fprintf(stderr, "interp_programs_bench: %s.bin is missing\n", p.base.c_str());
            return 1;
        }
    }
    if (program_runner_init(TDW_INTERP_BENCH_MODULE) != 0) return 1;

    std::printf("interp_programs_bench: load average at the start %s\n", load_average().c_str());
    if (!o.qemu) {
        for (Program& p : programs) {
            if (program_run(p.image, p.scale, &p.interp_last) != 0) return 1;
            std::printf(
                "interp_programs_bench: %s: interpreter %.3f s, %llu guest instructions (%.2f ns each), "
                "printed %s",
                p.name.c_str(), p.interp_last.seconds, static_cast<unsigned long long>(p.interp_last.instructions),
                p.interp_last.seconds * 1e9 / double(std::max<u64>(1, p.interp_last.instructions)),
                p.interp_last.output.c_str());
        }
        return 0;
    }
    int failed = 0;
    for (int round = 0; round < o.rounds; round++) {
        for (Program& p : programs) {
            const std::string scratch = p.base + "_bench";
            // The two take turns at going first.
            for (int turn = 0; turn < 2; turn++) {
                if ((turn == 0) == (round % 2 == 0)) {
                    if (program_run_qemu("qemu-arm", p.base + ".elf", p.image, p.scale, scratch, &p.qemu_last) != 0)
                        return 1;
                } else if (program_run(p.image, p.scale, &p.interp_last) != 0) {
                    return 1;
                }
            }
            if (p.qemu_last.output != p.interp_last.output || p.interp_last.output.empty()) {
                std::printf("interp_programs_bench: %s: the outputs differ: qemu-arm \"%s\", interpreter \"%s\"\n",
                            p.name.c_str(), p.qemu_last.output.c_str(), p.interp_last.output.c_str());
                failed = 1;
            }
            const double ratio = p.interp_last.seconds / p.qemu_last.seconds;
            p.ratios.push_back(ratio);
            std::printf(
                "interp_programs_bench: round %d %s: qemu-arm %.3f s, interpreter %.3f s, ratio %.2f (%.1f "
                "million instructions, %.2f ns each)\n",
                round + 1, p.name.c_str(), p.qemu_last.seconds, p.interp_last.seconds, ratio,
                double(p.interp_last.instructions) / 1e6,
                p.interp_last.seconds * 1e9 / double(std::max<u64>(1, p.interp_last.instructions)));
            std::fflush(stdout);
        }
    }
    for (const char* group : {"ARM", "Thumb", "VFP"}) {
        std::vector<double> medians;
        for (const Program& p : programs) {
            if (p.group != group) continue;
            medians.push_back(median(p.ratios));
            std::printf("interp_programs_bench: %s: median ratio %.2f over %d rounds\n", p.name.c_str(),
                        median(p.ratios), o.rounds);
        }
        if (!medians.empty())
            std::printf("interp_programs_bench: %s code: median of the programs' medians %.2f (%zu programs)\n", group,
                        median(medians), medians.size());
    }
    std::printf("interp_programs_bench: load average at the end %s\n", load_average().c_str());
    return failed;
}
