// The composition pass on lavapipe without a window: an eye picture and a
// UI layer composed into R16G16B16A16_SFLOAT (SDR and scRGB) and
// A2B10G10R10 (HDR10) images and read back, the expected light and PQ code
// values worked out here from the curves' own definitions; and the whole
// final pass of stereoscopic output placing both eyes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/settings.h"
#include "platform/system.h"
#include "video/vk/hdr.h"
#include "video/vk/swapchain.h"
#include "video/vk/tests/offscreen.h"

using namespace vkfn;

namespace {

struct Px {
    u8 r, g, b, a;
};

f64 half_to_double(u16 h) {
    const int sign = h >> 15, exp = (h >> 10) & 31, frac = h & 1023;
    f64 v = exp == 0 ? std::ldexp(f64(frac), -24) : std::ldexp(f64(frac | 1024), exp - 25);
    return sign ? -v : v;
}

// SMPTE ST 2084 from its published constants, of light in nits.
f64 pq(f64 nits) {
    const f64 m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const f64 c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    f64 y = std::fmin(std::fmax(nits / 10000.0, 0.0), 1.0);
    f64 p = std::pow(y, m1);
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}
int pq_code(f64 nits) {
    return int(std::lround(pq(nits) * 1023));
}

f64 gamma(u8 v) {
    return std::pow(v / 255.0, 2.2);
}

class Compose : public ::testing::TestWithParam<OffscreenMode> {
protected:
    Offscreen gpu;

    void SetUp() override {
        if (!gpu.start(GetParam())) {
            if (!gpu.skip.empty()) GTEST_SKIP() << gpu.skip;
            FAIL() << "no presenter";
        }
        video_hdr_reset_for_test();
    }
    void TearDown() override {
        video_sc = VideoSwapchain{};
        video_stereo.store(0);
        embr_setting_stereo_swap.store(false);
        gpu.stop();
        EXPECT_TRUE(gpu.messages.empty())
            << gpu.messages.size()
            << " validation messages, the first: " << (gpu.messages.empty() ? "" : gpu.messages[0]);
    }

    static std::vector<u8> bytes(const std::vector<Px>& px) {
        std::vector<u8> out(px.size() * 4);
        std::memcpy(out.data(), px.data(), out.size());
        return out;
    }

    // Composes one row of eye pixels under one row of UI pixels into a new
    // target of the format; the target's pixels as read back.
    std::vector<u8> compose(const std::vector<Px>& eye_px, const std::vector<Px>& ui_px, VkFormat format, int mode,
                            bool srgb, const VideoHdrValues& values) {
        const u32 w = u32(eye_px.size());
        PresentImage eye = gpu.target(w, 1), ui = gpu.target(w, 1), out = gpu.target(w, 1, format);
        VkPipeline pl = video_vk_compose_pipeline(format);
        EXPECT_NE(pl, VK_NULL_HANDLE);
        gpu.begin();
        gpu.upload(eye, bytes(eye_px), 0);
        gpu.upload(ui, bytes(ui_px), 4096);
        video_begin_image_target(&out, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
        const f32 all[4] = {-1, -1, 1, 1};
        video_compose_draw(pl, &eye, &ui, all, mode, srgb, values);
        video_end_target();
        video_image_drawn(&out);
        gpu.read_back(out);
        EXPECT_TRUE(gpu.submit());
        std::vector<u8> p = gpu.pixels(out);
        vkDestroyPipeline(video_vk.dev, pl, nullptr);
        gpu.destroy(&eye);
        gpu.destroy(&ui);
        gpu.destroy(&out);
        return p;
    }

    static f64 channel_f16(const std::vector<u8>& p, size_t pixel, int c) {
        u16 h;
        std::memcpy(&h, &p[pixel * 8 + size_t(c) * 2], 2);
        return half_to_double(h);
    }
    static int channel_10(const std::vector<u8>& p, size_t pixel, int c) {
        u32 v;
        std::memcpy(&v, &p[pixel * 4], 4);
        return c == 3 ? int(v >> 30) : int((v >> (10 * c)) & 1023);
    }
};

const Px clear_ui{0, 0, 0, 0};
const VideoHdrValues hdr_values{200, 1000, 0.75f, 0.5f};

TEST_P(Compose, SdrKeepsMidGreyAndPutsTheUiOver) {
    // Mid-grey, white under a half-covering premultiplied red, black.
    std::vector<u8> p =
        compose({{128, 128, 128, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}, {clear_ui, {64, 0, 0, 128}, clear_ui},
                VK_FORMAT_R16G16B16A16_SFLOAT, 0, false, hdr_values);
    for (int c = 0; c < 3; c++) EXPECT_NEAR(channel_f16(p, 0, c), 128 / 255.0, 1e-3) << c;
    EXPECT_NEAR(channel_f16(p, 0, 3), 1.0, 1e-3);
    const f64 a = 128 / 255.0;
    EXPECT_NEAR(channel_f16(p, 1, 0), 1 - a + 64 / 255.0, 2e-3);
    EXPECT_NEAR(channel_f16(p, 1, 1), 1 - a, 2e-3);
    EXPECT_NEAR(channel_f16(p, 2, 0), 0.0, 1e-4);
}

TEST_P(Compose, SdrToAnSrgbSwapchainIsDecodedToLinear) {
    // 128 / 255 decodes to 0.2158; 5 / 255 is on the straight part.
    std::vector<u8> p = compose({{128, 128, 128, 255}, {5, 5, 5, 255}, {255, 255, 255, 255}},
                                {clear_ui, clear_ui, clear_ui}, VK_FORMAT_R16G16B16A16_SFLOAT, 0, true, hdr_values);
    const f64 mid = std::pow((128 / 255.0 + 0.055) / 1.055, 2.4);
    EXPECT_NEAR(channel_f16(p, 0, 0), mid, 1e-3);
    EXPECT_NEAR(channel_f16(p, 1, 0), 5 / 255.0 / 12.92, 1e-4);
    EXPECT_NEAR(channel_f16(p, 2, 0), 1.0, 1e-3);
}

TEST_P(Compose, Hdr10WhiteReachesThePeakAndGreyBelowTheKneeStays) {
    // White; a grey of luminance 0.5 (186 gives 0.4995 after 2.2); black;
    // pure red at ratio 1 comes later.
    std::vector<u8> p =
        compose({{255, 255, 255, 255}, {186, 186, 186, 255}, {0, 0, 0, 255}}, {clear_ui, clear_ui, clear_ui},
                VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, false, hdr_values);
    // White: the rows of the BT.2020 matrix each sum to 1, so 1000 nits stay 1000.
    for (int c = 0; c < 3; c++) EXPECT_NEAR(channel_10(p, 0, c), pq_code(1000), 1) << c;
    EXPECT_EQ(channel_10(p, 0, 3), 3);
    const f64 grey_nits = gamma(186) * 200;
    ASSERT_LT(grey_nits, 100.0);
    for (int c = 0; c < 3; c++) EXPECT_NEAR(channel_10(p, 1, c), pq_code(grey_nits), 1) << c;
    for (int c = 0; c < 3; c++) EXPECT_EQ(channel_10(p, 2, c), 0) << c;
    // The same grey at 1000 nits would be far above: nothing was expanded.
    EXPECT_LT(channel_10(p, 1, 0), pq_code(grey_nits * 1.05));
}

TEST_P(Compose, Hdr10ConvertsToBt2020Primaries) {
    // Pure red, green and blue at ratio 1 (no expansion): 200 nits each of
    // BT.709's primaries give the columns of the conversion.
    std::vector<u8> p = compose({{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}, {clear_ui, clear_ui, clear_ui},
                                VK_FORMAT_A2B10G10R10_UNORM_PACK32, 1, false, VideoHdrValues{200, 200, 0.75f, 0.5f});
    const f64 to2020[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
    for (int primary = 0; primary < 3; primary++) {
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(channel_10(p, size_t(primary), c), pq_code(to2020[c][primary] * 200), 1)
                << "primary " << primary << " channel " << c;
    }
}

TEST_P(Compose, ScrgbExpandsOnlyAboveTheKneeAndNotUnderTheUi) {
    const std::vector<Px> eye = {
        {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {186, 186, 186, 255}};
    // Opaque grey UI; a UI of coverage 0.125 (half-way in the smoothstep);
    // none; none.
    const std::vector<Px> ui = {{128, 128, 128, 255}, {16, 16, 16, 32}, clear_ui, clear_ui};
    std::vector<u8> p = compose(eye, ui, VK_FORMAT_R16G16B16A16_SFLOAT, 2, false, hdr_values);
    // Under opaque UI only the UI's light is left: its colour at paper white.
    EXPECT_NEAR(channel_f16(p, 0, 0), gamma(128) * 200 / 80, 5e-3);
    // Coverage a = 32/255 gives smoothstep(0, 0.25, a) of the expansion back.
    const f64 a = 32 / 255.0, t = std::fmin(a / 0.25, 1.0), k = t * t * (3 - 2 * t);
    const f64 e = 5 + (1 - 5) * k;  // white expanded 5x (1000 / 200), then mixed back towards 1
    const f64 ui_light = std::pow(16 / 255.0 / a, 2.2) * 200;
    EXPECT_NEAR(channel_f16(p, 1, 0), (e * 200 * (1 - a) + ui_light * a) / 80, 0.02);
    // White with nothing over it: 1000 nits, 12.5 in scRGB.
    for (int c = 0; c < 3; c++) EXPECT_NEAR(channel_f16(p, 2, c), 12.5, 0.02) << c;
    EXPECT_NEAR(channel_f16(p, 3, 0), gamma(186) * 200 / 80, 2e-3);

    // Ratio 1 (peak at paper white): white stays at 200 nits.
    p = compose({{255, 255, 255, 255}}, {clear_ui}, VK_FORMAT_R16G16B16A16_SFLOAT, 2, false,
                VideoHdrValues{200, 200, 0.75f, 0.5f});
    for (int c = 0; c < 3; c++) EXPECT_NEAR(channel_f16(p, 0, c), 2.5, 2e-3) << c;
}

TEST_P(Compose, ExpandedColoursMoveTowardsWhite) {
    // A light orange above the knee: its luminance rises towards the peak
    // and, with desaturation 0.5 at full strength, half-way towards white.
    const Px orange{255, 230, 128, 255};
    const f64 g[3] = {gamma(255), gamma(230), gamma(128)};
    const f64 L = 0.2126 * g[0] + 0.7152 * g[1] + 0.0722 * g[2];
    ASSERT_GT(L, 0.75);
    const f64 s = std::fmin((L - 0.75) / 0.25, 1.0), L2 = L + 4 * s * s;
    std::vector<u8> p = compose({orange}, {clear_ui}, VK_FORMAT_R16G16B16A16_SFLOAT, 2, false, hdr_values);
    for (int c = 0; c < 3; c++) {
        const f64 want = (g[c] * L2 / L + (L2 - g[c] * L2 / L) * 0.5 * s) * 200 / 80;
        EXPECT_NEAR(channel_f16(p, 0, c), want, want * 2e-3 + 2e-3) << c;
    }
    // Without desaturation the colour keeps its proportions.
    p = compose({orange}, {clear_ui}, VK_FORMAT_R16G16B16A16_SFLOAT, 2, false, VideoHdrValues{200, 1000, 0.75f, 0});
    EXPECT_NEAR(channel_f16(p, 0, 2) / channel_f16(p, 0, 0), g[2] / g[0], 2e-3);
}

// The whole final pass in stereo: both eyes side by side, swapped, and the
// halved eyes of full-width stereo in the middle of a black image.
TEST_P(Compose, TheFinalPassPlacesBothEyes) {
    const u32 W = 8, H = 4;
    struct Case {
        int stereo;
        bool swap;
        u32 eye_w, eye_h;
    };
    const Case cases[] = {{1, false, W, H}, {1, true, W, H}, {2, false, W / 2, H / 2}};
    for (const Case& c : cases) {
        PresentImage out = gpu.target(W, H, VK_FORMAT_R16G16B16A16_SFLOAT);
        PresentImage left = gpu.target(c.eye_w, c.eye_h), right = gpu.target(c.eye_w, c.eye_h);
        PresentImage ui = gpu.target(c.eye_w, c.eye_h);
        const size_t n = size_t(c.eye_w) * c.eye_h;
        VideoSwapchain& sc = video_sc;
        sc.sc_count = 1;
        sc.sc_images[0] = out.image;
        sc.sc_views[0] = out.view;
        sc.width = W;
        sc.height = H;
        sc.format = out.format;
        sc.game_img = left;
        sc.right_img = right;
        sc.ui_img = ui;
        sc.pl_compose = video_vk_compose_pipeline(out.format);
        video_hdr_mode = 0;
        video_stereo.store(c.stereo);
        embr_setting_stereo_swap.store(c.swap);
        gpu.begin();
        gpu.upload(left, bytes(std::vector<Px>(n, Px{255, 0, 0, 255})), 0);
        gpu.upload(right, bytes(std::vector<Px>(n, Px{0, 0, 255, 255})), 4096);
        gpu.upload(ui, bytes(std::vector<Px>(n, clear_ui)), 8192);
        ASSERT_TRUE(video_compose_frame(0));
        video_image_drawn(&out);
        gpu.read_back(out);
        ASSERT_TRUE(gpu.submit());
        std::vector<u8> p = gpu.pixels(out);
        for (u32 y = 0; y < H; y++) {
            for (u32 x = 0; x < W; x++) {
                const size_t i = size_t(y) * W + x;
                const bool inside = c.stereo == 1 || (y >= H / 4 && y < H * 3 / 4);
                const bool left_half = x < W / 2;
                const bool red = inside && (left_half != c.swap);
                const bool blue = inside && !red;
                EXPECT_NEAR(channel_f16(p, i, 0), red ? 1.0 : 0.0, 1e-3) << x << "," << y << " stereo " << c.stereo;
                EXPECT_NEAR(channel_f16(p, i, 2), blue ? 1.0 : 0.0, 1e-3) << x << "," << y << " stereo " << c.stereo;
                EXPECT_NEAR(channel_f16(p, i, 3), 1.0, 1e-3);
            }
        }
        vkDestroyPipeline(video_vk.dev, sc.pl_compose, nullptr);
        video_sc = VideoSwapchain{};
        gpu.destroy(&out);
        gpu.destroy(&left);
        gpu.destroy(&right);
        gpu.destroy(&ui);
    }
}

TEST_P(Compose, NoFinalPassWithoutItsPipeline) {
    PresentImage out = gpu.target(4, 4);
    video_sc.sc_count = 1;
    video_sc.sc_images[0] = out.image;
    video_sc.sc_views[0] = out.view;
    video_sc.game_img = out;
    video_sc.ui_img = out;
    EXPECT_FALSE(video_compose_frame(0));  // no pl_compose
    video_sc.pl_compose = reinterpret_cast<VkPipeline>(uintptr_t(1));
    EXPECT_FALSE(video_compose_frame(1));  // no such image
    video_sc = VideoSwapchain{};
    gpu.destroy(&out);
}

INSTANTIATE_TEST_SUITE_P(Modes, Compose, ::testing::ValuesIn(offscreen_modes),
                         [](const ::testing::TestParamInfo<OffscreenMode>& info) { return info.param.name; });

std::string repeat(const char* pixel, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.append(pixel, 4);
    return s;
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The HDR dumps: the layers copied in the frame's command buffer, then the
// files after its fence, in the working folder.
class HdrDumpFiles : public Compose {
protected:
    std::filesystem::path old_dir, dir;
    void SetUp() override {
        Compose::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        old_dir = std::filesystem::current_path();
        // A folder of this process and test: the modes' tests run side by side.
        dir =
            std::filesystem::temp_directory_path() / ("tdw-hdr-dump-" + std::to_string(plat::process_id()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        video_hdr_mode = 1;
    }
    void TearDown() override {
        if (!dir.empty()) {
            std::filesystem::current_path(old_dir);
            std::filesystem::remove_all(dir);
        }
        plat::env_unset("VXN_HDR_DUMP_HOLD");
        video_hdr_mode = 0;
        video_hdr_reset_for_test();
        Compose::TearDown();
    }
    // One frame's dump of a game and a UI layer of w x h.
    std::string dump_frame(u32 w, u32 h, u8 shade) {
        PresentImage game = gpu.target(w, h), ui = gpu.target(w, h);
        video_sc.game_img = game;
        video_sc.ui_img = ui;
        gpu.begin();
        gpu.upload(game, bytes(std::vector<Px>(size_t(w) * h, Px{shade, 2, 3, 255})), 0);
        gpu.upload(ui, bytes(std::vector<Px>(size_t(w) * h, Px{9, 8, 7, 6})), 65536);
        EXPECT_TRUE(video_hdr_dump_record());
        EXPECT_TRUE(gpu.submit());
        testing::internal::CaptureStderr();
        video_hdr_dump(200, 1000, 0.75f, 0.5f);
        std::string log = testing::internal::GetCapturedStderr();
        video_sc = VideoSwapchain{};
        gpu.destroy(&game);
        gpu.destroy(&ui);
        return log;
    }
};

TEST_P(HdrDumpFiles, LayersAndTheirValuesAreWritten) {
    EXPECT_EQ(dump_frame(4, 2, 1), "video: HDR inputs written to hdr_dump_0_*\n");
    EXPECT_EQ(file_text("hdr_dump_0_game.rgba"), repeat("\x01\x02\x03\xff", 8));
    EXPECT_EQ(file_text("hdr_dump_0_ui.rgba"), repeat("\x09\x08\x07\x06", 8));
    EXPECT_EQ(file_text("hdr_dump_0.txt"),
              "width 4\nheight 2\nbgra 0\npaper 200.0\npeak 1000.0\nknee 0.750\ndesat 0.500\nmode 1\n");
    EXPECT_EQ(dump_frame(4, 2, 1), "video: HDR inputs written to hdr_dump_1_*\n");
    EXPECT_TRUE(std::filesystem::exists("hdr_dump_1.txt"));
}

TEST_P(HdrDumpFiles, HeldPicturesAreWrittenTogether) {
    plat::env_set("VXN_HDR_DUMP_HOLD", "2");
    EXPECT_EQ(dump_frame(4, 2, 10),
              "video: VXN_HDR_DUMP_HOLD: the first picture kept follows interpolated picture 0 (top-screen frame 0)\n");
    EXPECT_FALSE(std::filesystem::exists("hdr_dump_0_game.rgba"));
    EXPECT_EQ(dump_frame(2, 2, 20), "");  // another size: skipped
    EXPECT_EQ(dump_frame(4, 2, 30), "video: 2 pictures written to hdr_dump_*_game.rgba (4x2)\n");
    EXPECT_EQ(file_text("hdr_dump_0_game.rgba").substr(0, 4), std::string("\x0a\x02\x03\xff", 4));
    EXPECT_EQ(file_text("hdr_dump_1_game.rgba").substr(0, 4), std::string("\x1e\x02\x03\xff", 4));
    EXPECT_EQ(file_text("hdr_dump_1_game.rgba").size(), 32u);
    EXPECT_FALSE(std::filesystem::exists("hdr_dump_0.txt"));
    // Later dumps write nothing.
    EXPECT_EQ(dump_frame(4, 2, 40), "");
    EXPECT_FALSE(std::filesystem::exists("hdr_dump_2_game.rgba"));
}

TEST_P(HdrDumpFiles, AFolderInTheWaySkipsTheFileSilently) {
    std::filesystem::create_directory("hdr_dump_0_game.rgba");
    EXPECT_EQ(dump_frame(4, 2, 1), "video: HDR inputs written to hdr_dump_0_*\n");
    EXPECT_TRUE(std::filesystem::is_directory("hdr_dump_0_game.rgba"));
    EXPECT_TRUE(std::filesystem::exists("hdr_dump_0_ui.rgba"));
}

INSTANTIATE_TEST_SUITE_P(Modes, HdrDumpFiles, ::testing::ValuesIn(offscreen_modes),
                         [](const ::testing::TestParamInfo<OffscreenMode>& info) { return info.param.name; });

}  // namespace
