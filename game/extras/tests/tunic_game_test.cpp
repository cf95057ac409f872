// Tunic colours under the program: `tdw` on the tunic test game, whose one
// frame shows a 64 x 64 RGBA4 texture that the extras take for the green
// tunic, through the Vulkan and the OpenGL renderer. With the green tunic
// set to Blue in settings.ini the frame's saturated greens take Blue's hue
// and its greys stay; with Default the frame is the one of a run without
// the key; the two renderers' frames agree with each other, and their
// frames without a colour with the software rasteriser's, which draws the
// game's texture as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/settings.h"
#include "boot_run.h"
#include "extras_fixture.h"
#include "game/extras/tunic.h"
#include "golden_support.h"
#include "testgames/testgames.h"
#include "tunic_scene.h"

namespace {

constexpr u32 W = TRI_WIDTH, H = TRI_HEIGHT;

// The top frame buffer (RGB8: B, G, R in memory) as RGBA8 words.
std::vector<u32> frame_of(const std::string& bytes) {
    std::vector<u32> out(size_t(W) * H);
    for (size_t i = 0; i < out.size(); i++) out[i] = rgba(u8(bytes[3 * i + 2]), u8(bytes[3 * i + 1]), u8(bytes[3 * i]));
    return out;
}

float hue_of(u32 p) {
    const float r = channel(p, 0), g = channel(p, 1), b = channel(p, 2);
    const float hi = std::max({r, g, b}), lo = std::min({r, g, b}), d = hi - lo;
    if (d == 0) return -1;
    float h = hi == r ? (g - b) / d : hi == g ? (b - r) / d + 2 : (r - g) / d + 4;
    h *= 60;
    return h < 0 ? h + 360 : h;
}

float hue_distance(float a, float b) {
    const float d = std::fabs(a - b);
    return std::min(d, 360 - d);
}

int step(u32 a, u32 b) {
    int d = 0;
    for (int k = 0; k < 3; k++) d = std::max(d, std::abs(int(channel(a, k)) - int(channel(b, k))));
    return d;
}

// Where two renderers' frames differ by more than a few steps away from
// the quad's edges: "" when nowhere.
std::string near_frames(const std::vector<u32>& a, const std::vector<u32>& b) {
    u32 bad = 0;
    std::string first;
    for (u32 y = 1; y + 1 < H; y++)
        for (u32 x = 1; x + 1 < W; x++) {
            bool edge = false;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const size_t j = size_t(y + dy) * W + x + dx, i = size_t(y) * W + x;
                    edge |= step(a[i], a[j]) > 40 || step(b[i], b[j]) > 40;
                }
            const size_t i = size_t(y) * W + x;
            if (edge || step(a[i], b[i]) <= 4) continue;
            if (bad++ == 0) {
                char t[96];
                std::snprintf(t, sizeof t, "(%u, row %u): %08x against %08x", x, y, a[i], b[i]);
                first = t;
            }
        }
    return bad ? std::to_string(bad) + " pixels differ by more than 4, the first at " + first : "";
}

struct Renderer {
    const char* name;
    const char* arg;
    const char* line;
};
const Renderer renderers[] = {
    {"Vulkan", "--renderer=vulkan", "pica_vk: hardware renderer on"},
    {"OpenGL", "--renderer=opengl", "pica_gl: hardware renderer on"},
};

// One run of the game with the General section's extra lines; its frame.
std::vector<u32> run(const std::string& name, const Renderer* r, const std::string& general, BootRun* out = nullptr) {
    BootSetup setup;
    setup.game = "tunic";
    // The handheld's own view: the frames compare with the unadapted scene.
    setup.settings = "[General]\nlanguage = 5\noriginal_3ds = true\n" + general;
    setup.env = "VXN_TEXPACK_TRACE=1 VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1 VXN_GL_CPU_VS=1";
    if (r)
        setup.args.push_back(r->arg);
    else
        setup.env += " VXN_RENDERER=sw";
    BootRun b = boot_run(name, setup);
    EXPECT_EQ(b.rc, 0) << boot_log_text(b);
    EXPECT_TRUE(
        boot_lines_in_order(b, {"game: tunic: signature db26ccea", "game: tunic: saved 00046500", "game: tunic: done"}))
        << boot_log_text(b);
    if (r) {
        EXPECT_LT(boot_find(b, r->line), b.log.size()) << boot_log_text(b);
    }
    const std::string bytes = boot_save(b, "top.bin");
    EXPECT_EQ(bytes.size(), size_t(TRI_TOP_FB_BYTES));
    if (out) *out = b;
    if (bytes.size() != size_t(TRI_TOP_FB_BYTES)) return {};
    return frame_of(bytes);
}

}  // namespace

TEST(TunicGame, BlueTakesTheGreensAndLeavesTheGreysThroughBothRenderers) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const std::vector<u32> software = run("tunic-software", nullptr, "");
    ASSERT_FALSE(software.empty());
    std::vector<std::vector<u32>> blues;
    for (const Renderer& r : renderers) {
        SCOPED_TRACE(r.name);
        BootRun plain_run, blue_run;
        const std::vector<u32> plain = run(std::string("tunic-plain-") + r.name, &r, "", &plain_run);
        const std::vector<u32> blue = run(std::string("tunic-blue-") + r.name, &r, "tunic_green = Blue\n", &blue_run);
        const std::vector<u32> same = run(std::string("tunic-default-") + r.name, &r, "tunic_green = Default\n");
        ASSERT_FALSE(plain.empty());
        ASSERT_FALSE(blue.empty());
        ASSERT_FALSE(same.empty());
        EXPECT_EQ(boot_find(plain_run, ") colored in "), plain_run.log.size()) << "no colour, no recolouring";
        EXPECT_LT(boot_find(blue_run, "tunic: 64x64 (of 64x64, tunic 1) colored in "), blue_run.log.size())
            << boot_log_text(blue_run);

        EXPECT_EQ(same, plain) << "Default is the game's own colours";
        EXPECT_EQ(near_frames(plain, software), "") << "the game's texture as the software rasteriser draws it";

        const float want = hue_of(rgba(0x1A, 0x5F, 0xE0));
        u32 saturated = 0, greys = 0;
        float worst = 0;
        for (size_t i = 0; i < plain.size(); i++) {
            const u32 p = plain[i], b = blue[i];
            if (channel(p, 0) == channel(p, 1) && channel(p, 1) == channel(p, 2)) {
                ASSERT_EQ(b, p) << "a grey at " << i % W << ", row " << i / W;
                greys++;
            } else if (embr_tunic_hue_weight(1, p) == 1) {
                const float d = hue_distance(hue_of(b), want);
                worst = std::max(worst, d);
                EXPECT_LE(d, 10.0f) << std::hex << p << " became " << b << " at " << std::dec << i % W << ", row "
                                    << i / W;
                saturated++;
            }
        }
        std::printf("%s: %u saturated pixels within %.1f degrees of Blue's hue, %u greys kept\n", r.name, saturated,
                    worst, greys);
        // The quad is 192 x 192 pixels, mostly green; the clear colour and
        // the grey stripes are the greys.
        EXPECT_GT(saturated, 192u * 192u / 2);
        EXPECT_GT(greys, 192u * 192u / 8);
        blues.push_back(blue);
        if (HasFailure()) {
            golden_write_png((blue_run.dir / "blue.png").string(), blue, W, H);
            golden_write_png((plain_run.dir / "plain.png").string(), plain, W, H);
        }
    }
    EXPECT_EQ(near_frames(blues[0], blues[1]), "") << "Vulkan's blue against OpenGL's";
    // The Vulkan frame against its golden (within the renderers' steps).
    const std::string golden = std::string(TDW_GOLDEN_DIR) + "/tunic-game-blue.png";
    const char* record = std::getenv("TDW_RECORD_GOLDEN");
    if (record && std::string(record) == "1") {
        ASSERT_TRUE(golden_write_png(golden, blues[0], W, H));
    }
    std::vector<u32> want;
    ASSERT_TRUE(golden_read_png(golden, &want, W, H)) << golden << " (TDW_RECORD_GOLDEN=1 records it)";
    EXPECT_EQ(near_frames(blues[0], want), "") << golden;
    EXPECT_EQ(near_frames(blues[1], want), "") << golden;
}
