// Every SPIR-V module built into the program passes spirv-val for Vulkan
// 1.1 (SPIR-V 1.3), checked on the very words the program carries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "video/vk/kit.h"

namespace {

// Checks the built-in shaders and the rounding of the rectangle that the FSR path draws to. The
// first test writes each module to a temporary directory and has the external spirv-val program
// judge it, then feeds it a truncated module to show that a bad one is noticed. It is skipped
// where the tool is not installed. The second test needs no tool and compares rounded rectangles
// with a table.
TEST(Shaders, EveryModuleIsValidSpirv13) {
    if (std::system("command -v spirv-val >/dev/null 2>&1") != 0) GTEST_SKIP() << "no spirv-val here";
    namespace fs = std::filesystem;
    std::random_device rd;
    // Two random numbers keep runs at the same time apart. The assertion below depends on a new
    // name, since create_directories returns false for a directory that already exists.
    fs::path dir = fs::temp_directory_path() / ("tdw-spv-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(dir));
    size_t count = 0;
    const VideoShader* shaders = video_vk_shaders(&count);
    ASSERT_EQ(count, 5u);
    for (size_t i = 0; i < count; i++) {
        const VideoShader& s = shaders[i];
        // A SPIR-V header is five 32-bit words, so 20 bytes is the least that makes the reads of
        // words[0] and words[1] valid. The size is in bytes, hence the check that it divides by 4.
        ASSERT_GE(s.size, 20u) << s.name;
        ASSERT_EQ(s.size % 4, 0u) << s.name;
        EXPECT_EQ(s.words[0], 0x07230203u) << s.name;  // the magic number
        EXPECT_EQ(s.words[1], 0x00010300u) << s.name;  // version 1.3
        fs::path file = dir / (std::string(s.name) + ".spv");
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(s.words, 1, s.size, f), s.size);
        std::fclose(f);
        std::string cmd = "spirv-val --target-env vulkan1.1 " + file.string() + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << s.name;
    }
    // A damaged module is refused (the check can fail).
    fs::path bad = dir / "bad.spv";
    FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(shaders[0].words, 1, shaders[0].size / 2, f);
    std::fclose(f);
    std::string cmd = "spirv-val --target-env vulkan1.1 " + bad.string() + " >/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    fs::remove_all(dir);
}

TEST(Shaders, FsrRoundsItsRectangle) {
    struct Case {
        ScreenRect in, out;
    };
    // Halves go up: 10.5 becomes 11 and 2.5 becomes 3, where rounding to even would give 2. A side
    // that rounds to 0, such as 0.49, also clears shown.
    const Case cases[] = {
        {{340.4f, 0.6f, 599.5f, 359.5f, 1}, {340, 1, 600, 360, 1}},
        {{0.49f, 10.5f, 1.5f, 0.5f, 1}, {0, 11, 2, 1, 1}},
        {{5, 5, 0.49f, 100, 1}, {5, 5, 0, 100, 0}},
        {{5, 5, 100, 0.2f, 1}, {5, 5, 100, 0, 0}},
        {{-3.6f, 2.5f, 10, 10, 1}, {-4, 3, 10, 10, 1}},
    };
    for (const Case& c : cases) {
        ScreenRect r = c.in;
        video_fsr_round(&r);
        EXPECT_EQ(r.x, c.out.x);
        EXPECT_EQ(r.y, c.out.y);
        EXPECT_EQ(r.w, c.out.w);
        EXPECT_EQ(r.h, c.out.h);
        EXPECT_EQ(r.shown, c.out.shown) << c.in.w << " x " << c.in.h;
    }
}

}  // namespace
