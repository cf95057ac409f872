// The game hooks under the program on the gamewords test game, whose code
// holds small functions at the game's first-release addresses with the
// words the installers check: the start-up lines in the installers' order,
// the camera's at the first frame, and what each of the game's functions
// received once the hooks ran before it, as the game prints it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "boot_run.h"
#include "platform/types.h"
#include "testgames/testgames.h"

namespace {

const char* const settings =
    "[General]\nlanguage = 5\nwidescreen = true\nultrawide = false\nfill_16_10 = false\ncamera_zoom = 1.0\n";

BootRun gamewords_run(const std::string& name, const std::string& env) {
    BootSetup setup;
    setup.game = "gamewords";
    setup.settings = settings;
    setup.env = env + " VXN_LOG_UNBUFFERED=1 MESA_SHADER_CACHE_DIR=mesa-cache";
    setup.limit_s = 120;
    return boot_run(name, setup);
}

f32 float_of(u32 bits) {
    f32 f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The values of every "game: gamewords: <what> <hex>..." line, in order.
std::vector<std::vector<u32>> game_lines(const BootRun& r, const std::string& what) {
    std::vector<std::vector<u32>> out;
    const std::string prefix = "game: gamewords: " + what + " ";
    for (const std::string& line : r.log) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream in(line.substr(prefix.size()));
        std::vector<u32> values;
        std::string word;
        while (in >> word) values.push_back(u32(std::strtoul(word.c_str(), nullptr, 16)));
        out.push_back(values);
    }
    return out;
}

int count(const BootRun& r, const std::string& text) {
    int n = 0;
    for (const std::string& line : r.log) n += line == text;
    return n;
}

int count_prefix(const BootRun& r, const std::string& text) {
    int n = 0;
    for (const std::string& line : r.log) n += line.rfind(text, 0) == 0;
    return n;
}

// The culling matrices as the game hands them (elements 1, 2, 4 and 6).
const f32 first_matrix[4] = {2.0f, 0.25f, -1.2f, 0.75f};
const f32 second_matrix[4] = {2.0f, 0.375f, -1.2f, 0.625f};

bool skip_reason(std::string* why) {
    if (!TDW_TESTGAMES_BUILT) {
        *why = "the ARM cross compiler was not found: no test games";
        return true;
    }
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
        *why = "no Xvfb here (xvfb)";
        return true;
    }
    return false;
}

TEST(GamewordsGame, TheHooksWidenTheGamesCameraAndCullingAndKeepItsStreamTogether) {
    std::string why;
    if (skip_reason(&why)) GTEST_SKIP() << why;
    const BootRun r = gamewords_run("gamewords-wide", "");
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"native: 2 of the extras' instructions: 2 functions (2 entry points) run on the interpreter",
            "embr: the game's culling set up for the view as it is (0x3FB1D0)",
            "embr: the world camera's frustum hooked for the camera zoom (0x494EAC, 0x57EFC0)",
            "embr: the world's camera set up for the whole view (0x265BC0)",
            "embr: the map objects drawn to 3000 from the camera (0x1C5994)", "game: gamewords: done"}));
    EXPECT_EQ(count(r, "[state] in play"), 1) << "the play key on the touch screen";
    EXPECT_EQ(count_prefix(r, "embr: the world camera's frustum hooked"), 1);
    EXPECT_EQ(count(r, "embr: the world camera's frustum hooked for the camera zoom (0x494EAC, 0x57EFC0)"), 1)
        << "no wide camera without its switch";

    // The camera set-up: the view's 16:9 and the field of view widened to it.
    const auto set_up = game_lines(r, "set-up");
    ASSERT_FALSE(set_up.empty()) << boot_log_text(r);
    ASSERT_EQ(set_up.back().size(), 2u);
    const f32 fov = float_of(set_up.back()[0]), aspect = float_of(set_up.back()[1]);
    EXPECT_EQ(aspect, 1.7777778f);
    EXPECT_NEAR(fov, 1.0552f, 1e-4);
    EXPECT_NEAR(fov * 57.295776f, 60.461f, 1e-3);
    // Its two read-backs see the game's own field of view.
    const auto back = game_lines(r, "read-back");
    ASSERT_FALSE(back.empty());
    for (u32 v : back.back()) EXPECT_NEAR(float_of(v), 57.296f, 1e-3);
    // The map objects drawn farther.
    const auto distances = game_lines(r, "near-far");
    ASSERT_FALSE(distances.empty());
    EXPECT_EQ(float_of(distances.back()[0]), 0.5f);
    EXPECT_EQ(float_of(distances.back()[1]), 3000.0f);

    // The culling: copies wider by 16:9 over 5:3 and the margin.
    const auto culling = game_lines(r, "culling copies");
    ASSERT_FALSE(culling.empty()) << boot_log_text(r);
    const std::vector<u32>& seen = culling.back();
    ASSERT_EQ(seen.size(), 8u);
    for (int m = 0; m < 2; m++) {
        const f32* own = m ? second_matrix : first_matrix;
        for (int e = 0; e < 4; e++) {
            const f32 scale = e >= 2 ? 0.9014423f : 1.0f;
            EXPECT_NEAR(float_of(seen[4 * m + e]), own[e] * scale, 1e-6) << "matrix " << m << " value " << e;
        }
    }
    EXPECT_EQ(count(r, "embr: the game culls for the whole view (1.07 times the 3DS's width)"), 1);

    // The stream: channel 0's finished slot held while channel 1 plays it,
    // handed back and refilled after channel 1 has finished it.
    ASSERT_TRUE(boot_lines_in_order(r, {"game: gamewords: stream update 0 slot 0 ch0 2:00000001 ch1 2:00000101",
                                        "game: gamewords: stream update 1 slot 0 ch0 1:00000005 ch1 1:00000105",
                                        "game: gamewords: stream update 2 slot 1 ch0 2:00000002 ch1 2:00000102"}));
    EXPECT_EQ(count_prefix(r, "embr: a sound stream's channels drifted apart"), 5);
    EXPECT_EQ(count(r,
                    "embr: a sound stream's channels drifted apart (channel 0 done with buffer 5, another still on "
                    "it): its slot waits for them all (no more of these)"),
              1);
}

TEST(GamewordsGame, WithoutTheWideCameraOrTheStreamHoldTheGameGetsItsOwn) {
    std::string why;
    if (skip_reason(&why)) GTEST_SKIP() << why;
    const BootRun r = gamewords_run("gamewords-own", "VXN_EMBR_WIDE_CAMERA=0 VXN_EMBR_NO_STREAM_HOLD=1");
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"embr: the game's culling set up for the view as it is (0x3FB1D0)",
            "embr: the world's camera kept at the 3DS's view (VXN_EMBR_WIDE_CAMERA=0)", "game: gamewords: done"}));
    const auto set_up = game_lines(r, "set-up");
    ASSERT_EQ(set_up.size(), 1u) << boot_log_text(r);
    EXPECT_EQ(float_of(set_up[0][0]), 1.0f);
    EXPECT_EQ(float_of(set_up[0][1]), 1.6666666f);
    EXPECT_EQ(count_prefix(r, "embr: the map objects drawn"), 0);
    const auto distances = game_lines(r, "near-far");
    ASSERT_EQ(distances.size(), 1u);
    EXPECT_EQ(float_of(distances[0][1]), 2500.0f);
    // The culling does not depend on the camera's switch.
    EXPECT_EQ(count(r, "embr: the game culls for the whole view (1.07 times the 3DS's width)"), 1);
    // The library refills channel 0's slot at once, under channel 1.
    EXPECT_EQ(count(r, "game: gamewords: stream update 0 slot 0 ch0 1:00000005 ch1 1:00000105"), 1) << boot_log_text(r);
    EXPECT_EQ(count_prefix(r, "embr: a sound stream's channels"), 0);
    EXPECT_EQ(count_prefix(r, "embr: the sound library's"), 0) << "the switch says nothing";
}

}  // namespace
