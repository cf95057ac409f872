// The interpreter's benchmark programs (guest/bench/cpu/programs: Lua 5.4
// running a script, zlib, and the C kernels, each built as ARM code with VFP
// and as Thumb code) run whole on the interpreter at their small scale: each
// must print what qemu-arm -cpu arm1176 printed for it when it was built,
// and end at the FPSCR it started at, a new guest thread's (round toward
// zero, flush-to-zero, default NaN), so that the VFP build computed its
// floating point in the game's mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "guest/bench/cpu/program_runner.h"
#include "guest/cpu/native.h"

namespace {

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

class InterpPrograms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_status = program_runner_init(TDW_INTERP_BENCH_MODULE); }
    static int init_status;
};
int InterpPrograms::init_status = -1;

TEST_F(InterpPrograms, EveryProgramPrintsWhatQemuPrinted) {
    const std::vector<std::string> programs = split(TDW_INTERP_PROGRAMS);
    if (programs.empty()) GTEST_SKIP() << "no benchmark programs were built (no arm-none-eabi-gcc)";
    if (std::string(TDW_QEMU_ARM).empty()) GTEST_SKIP() << "no qemu-arm to give the expected output";
    ASSERT_EQ(init_status, 0);
    for (const std::string& p : programs) {
        SCOPED_TRACE(p);
        const std::string base = std::string(TDW_INTERP_PROGRAMS_DIR) + "/" + p;
        const std::string image = program_read_file(base + ".bin");
        const std::string expected = program_read_file(base + ".expected");
        ASSERT_FALSE(image.empty());
        ASSERT_FALSE(expected.empty()) << "qemu-arm printed nothing for " << p;
        ProgramRun run;
        ASSERT_EQ(program_run(image, -1, &run), 0);
        EXPECT_EQ(run.output, expected);
        // The mode bits (length, stride, rounding, flush-to-zero, default
        // NaN); the flags are the last comparison's.
        EXPECT_EQ(run.fpscr & 0x03F70000u, native_fpscr_default);
        EXPECT_GT(run.instructions, 1000000u);
    }
}

// Lua and zlib come from Debian's source packages, which scripts/install-deps
// unpacks: a build set up without them leaves their programs out and says
// so here.
TEST_F(InterpPrograms, ProgramsFromSourcePackagesAreBuilt) {
    const std::vector<std::string> missing = split(TDW_INTERP_PROGRAMS_MISSING);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& m : missing) names += " " + m;
        GTEST_SKIP() << "left out, their source not unpacked when the build was set up (scripts/install-deps fetches "
                        "it):"
                     << names;
    }
    const std::vector<std::string> programs = split(TDW_INTERP_PROGRAMS);
    for (const char* p : {"lua-arm", "lua-thumb", "zlib-arm", "zlib-thumb"})
        EXPECT_NE(std::find(programs.begin(), programs.end(), p), programs.end()) << p;
}

}  // namespace
