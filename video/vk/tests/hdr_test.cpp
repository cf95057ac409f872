// The HDR check against fake surface formats and fake displays, the
// composition's values and places, and the HDR dumps' switch (no GPU).
#include "video/vk/hdr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/system.h"
#include "video/vk/swapchain.h"

namespace {

// What the fake surface offers. Tests change it before check() to add or drop an HDR format.
std::vector<VkSurfaceFormatKHR> surface;
// Takes the array's room in *n and hands back the number written. With three formats and room for
// two, it copies the first two and sets *n to 2.
VkResult VKAPI_CALL formats(VkPhysicalDevice, VkSurfaceKHR, u32* n, VkSurfaceFormatKHR* out) {
    u32 k = *n < surface.size() ? *n : u32(surface.size());
    for (u32 i = 0; i < k; i++) out[i] = surface[i];
    *n = k;
    return VK_SUCCESS;
}

// The display the fake window is on.
struct FakeDisplay {
    bool hdr;
    f32 peak, white;  // 0: not reported
    int asked;
};
// Shared by the tests and display_info. `asked` counts the queries, which lets a test prove that
// none was made.
FakeDisplay display;
// A level of 0 leaves the caller's variable untouched, so whatever default the caller put there
// stands. The return value alone says whether the display is in HDR.
bool display_info(SDL_Window*, f32* peak, f32* white) {
    display.asked++;
    if (display.peak > 0) *peak = display.peak;
    if (display.white > 0) *white = display.white;
    return display.hdr;
}

struct OverlayCall {
    i32 state;
    f32 peak, white;
};
// Every report made to the overlay, in order. Its length shows whether an unchanged check stayed
// quiet.
std::vector<OverlayCall> overlay_calls;
void overlay_record(i32 state, f32 peak, f32 white) {
    overlay_calls.push_back({state, peak, white});
}

// Seconds on a clock that moves only when a test sets it. A negative value stands for a clock that
// has not started.
f64 fake_now = 0;
f64 clock_now() {
    return fake_now;
}
// Gives -1 before the clock starts, whatever `start` is. Otherwise it is the plain difference: 102
// from a start of 100 gives 2.
f64 clock_since(f64 start) {
    return fake_now < 0 ? -1 : fake_now - start;
}

// Formats are matched as a pair of pixel format and colour space. This one is the plain SDR pair,
// the other two the HDR ones.
const VkSurfaceFormatKHR sdr = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
const VkSurfaceFormatKHR hdr10 = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};
const VkSurfaceFormatKHR scrgb = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};

// Puts fakes in place of the surface query, the display query, the overlay and the clock. The
// module keeps its state in globals, so both ends of a test reset it.
class Hdr : public ::testing::Test {
protected:
    void SetUp() override {
        vkfn::vkGetPhysicalDeviceSurfaceFormatsKHR = formats;
        surface = {sdr, hdr10, scrgb};
        // An HDR display that reports no levels: a test that sets none sees the defaults of 1000
        // and 200 nits.
        display = FakeDisplay{true, 0, 0, 0};
        overlay_calls.clear();
        fake_now = 0;
        video_vk = VideoVk{};
        // Any pointer that is not null will do, because display_info never looks at the window.
        video_vk.window = reinterpret_cast<SDL_Window*>(uintptr_t(0x40));
        video_has_colorspace = 1;
        video_vk11_mode = 0;
        video_hdr_mode = 0;
        video_hdr_set_display_fn(display_info);
        video_hdr_set_calls({overlay_record, clock_now, clock_since, nullptr, nullptr});
        video_hdr_reset_for_test();
    }
    void TearDown() override {
        video_hdr_set_display_fn(nullptr);
        video_hdr_set_calls({});
        video_hdr_reset_for_test();
        video_vk = VideoVk{};
        video_has_colorspace = 0;
        video_hdr_mode = 0;
        // The settings are global and would carry over into the next test, so they go back to 0,
        // which means "use the display's level".
        embr_setting_hdr_peak.store(0);
        embr_setting_hdr_paper.store(0);
    }
    // Runs one check and returns what it logged. An empty string means that nothing was reported.
    std::string check() {
        testing::internal::CaptureStderr();
        video_check_hdr();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Hdr, StartsUncheckedWithTheDefaultLevels) {
    EXPECT_EQ(video_hdr_state(), 0);
    EXPECT_EQ(video_display_peak(), 1000.0f);
    EXPECT_EQ(video_display_sdr_white(), 200.0f);
}

TEST_F(Hdr, ThisPlatformsDisplaysAreOffAndLoggedOnce) {
    video_hdr_set_display_fn(nullptr);  // the platform's own answer
    EXPECT_EQ(check(),
              "video: HDR off on this display (display peak 1000 nits, SDR white 200 nits; swapchain HDR10 yes, "
              "scRGB yes)\n");
    EXPECT_EQ(video_hdr_state(), 1);
    ASSERT_EQ(overlay_calls.size(), 1u);
    EXPECT_EQ(overlay_calls[0].state, 1);
    EXPECT_EQ(overlay_calls[0].peak, 1000.0f);
    EXPECT_EQ(overlay_calls[0].white, 200.0f);
    // Unchanged facts: nothing logged, the overlay not told again.
    EXPECT_EQ(check(), "");
    EXPECT_EQ(overlay_calls.size(), 1u);
}

TEST_F(Hdr, ABrightDisplayIsLoggedAsReportedAndStoredCapped) {
    display.peak = 1500;
    display.white = 240;
    // The log carries the 1500 the display reported, while the stored peak and the overlay get
    // 1000. White, at 240, passes through unchanged.
    EXPECT_EQ(check(),
              "video: HDR possible (display peak 1500 nits, SDR white 240 nits; swapchain HDR10 yes, scRGB yes)\n");
    EXPECT_EQ(video_hdr_state(), 2);
    EXPECT_EQ(video_display_peak(), 1000.0f);
    EXPECT_EQ(video_display_sdr_white(), 240.0f);
    ASSERT_EQ(overlay_calls.size(), 1u);
    EXPECT_EQ(overlay_calls[0].state, 2);
    EXPECT_EQ(overlay_calls[0].peak, 1000.0f);
    // 1500 and 1200 both cap to 1000: no change to report.
    display.peak = 1200;
    EXPECT_EQ(check(), "");
    // Another display: a new line and the overlay told.
    display.hdr = false;
    // 600 is under the cap, so this time the logged and the stored peak agree.
    display.peak = 600;
    EXPECT_EQ(check(),
              "video: HDR off on this display (display peak 600 nits, SDR white 240 nits; swapchain HDR10 yes, scRGB "
              "yes)\n");
    EXPECT_EQ(video_display_peak(), 600.0f);
    EXPECT_EQ(overlay_calls.size(), 2u);
}

TEST_F(Hdr, OpenGLTellsTheOverlayNoneWithTheFactsLastKnown) {
    // No check has run yet, so the levels sent along with state 0 are the defaults.
    video_hdr_none();
    ASSERT_EQ(overlay_calls.size(), 1u);
    EXPECT_EQ(overlay_calls[0].state, 0);
    EXPECT_EQ(overlay_calls[0].peak, 1000.0f);
    EXPECT_EQ(overlay_calls[0].white, 200.0f);
    display.peak = 600;
    display.white = 240;
    check();
    video_hdr_none();
    // Three reports: the first none, the check, and the second none, which repeats the check's 600
    // and 240.
    ASSERT_EQ(overlay_calls.size(), 3u);
    EXPECT_EQ(overlay_calls[2].state, 0);
    EXPECT_EQ(overlay_calls[2].peak, 600.0f);
    EXPECT_EQ(overlay_calls[2].white, 240.0f);
}

TEST_F(Hdr, HdrIsOfferedOnlyWhereTheSwapchainCanShowIt) {
    struct Case {
        std::vector<VkSurfaceFormatKHR> formats;
        u32 colorspace, vk11;
        bool display_hdr;
        int state;
        const char* formats_text;
    };
    // State 2 needs all of these at once: an HDR display, the colour-space extension, a mode other
    // than Vulkan 1.1, and at least one HDR format pair. Each row that expects 1 lacks one of
    // them.
    const Case cases[] = {
        {{sdr, hdr10}, 1, 0, true, 2, "HDR10 yes, scRGB no"},
        {{sdr, scrgb}, 1, 0, true, 2, "HDR10 no, scRGB yes"},
        {{sdr}, 1, 0, true, 1, "HDR10 no, scRGB no"},
        {{sdr, hdr10, scrgb}, 0, 0, true, 1, "HDR10 yes, scRGB yes"},  // no colour-space extension
        {{sdr, hdr10, scrgb}, 1, 1, true, 1, "HDR10 yes, scRGB yes"},  // the Vulkan 1.1 mode never
        {{sdr, hdr10, scrgb}, 1, 0, false, 1, "HDR10 yes, scRGB yes"},
        // HDR10's colour space with another format is no HDR10 format.
        {{sdr, {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_HDR10_ST2084_EXT}}, 1, 0, true, 1, "HDR10 no, scRGB no"},
    };
    for (const Case& c : cases) {
        // Some neighbouring rows give the same state, levels and formats. Without the reset, the
        // later one would count as unchanged and log nothing to search.
        video_hdr_reset_for_test();
        surface = c.formats;
        video_has_colorspace = c.colorspace;
        video_vk11_mode = c.vk11;
        display.hdr = c.display_hdr;
        std::string log = check();
        EXPECT_EQ(video_hdr_state(), c.state) << c.formats_text;
        EXPECT_NE(log.find(std::string("swapchain ") + c.formats_text + ")"), std::string::npos) << log;
    }
    video_vk11_mode = 0;
}

TEST_F(Hdr, WithoutTheWindowTheDefaultsStand) {
    video_vk.window = nullptr;
    display.peak = 1500;
    check();
    // With no window the display is not even asked, so its 1500 goes unseen and the state stays at
    // off.
    EXPECT_EQ(display.asked, 0);
    EXPECT_EQ(video_hdr_state(), 1);
    EXPECT_EQ(video_display_peak(), 1000.0f);
}

TEST_F(Hdr, CompositionValuesTakeTheDisplaysWhereTheSettingsSayNothing) {
    display.peak = 800;
    display.white = 160;
    check();
    embr_setting_hdr_peak.store(0);
    embr_setting_hdr_paper.store(0);
    // Both settings are 0, so paper white and peak come from the display.
    VideoHdrValues v = video_hdr_values();
    EXPECT_EQ(v.paper, 160.0f);
    EXPECT_EQ(v.peak, 800.0f);
    EXPECT_EQ(v.knee, 0.75f);
    EXPECT_EQ(v.desat, 0.5f);
    embr_setting_hdr_peak.store(400);
    // A negative paper white counts as unset too and falls back to the display's 160, while the
    // peak setting of 400 replaces the display's 800.
    embr_setting_hdr_paper.store(-1);
    v = video_hdr_values();
    EXPECT_EQ(v.paper, 160.0f);
    EXPECT_EQ(v.peak, 400.0f);
    // The peak is never below paper white.
    embr_setting_hdr_peak.store(100);
    embr_setting_hdr_paper.store(250);
    v = video_hdr_values();
    EXPECT_EQ(v.paper, 250.0f);
    EXPECT_EQ(v.peak, 250.0f);
}

TEST_F(Hdr, KneeAndDesaturationSwitchesAreReadOnceAndRefusedOutOfRange) {
    struct Case {
        const char* knee;
        const char* desat;
        f32 want_knee, want_desat;
        bool refused;
    };
    // Each switch is judged alone: in the second row the knee is refused but 0.5 is taken for the
    // desaturation. `refused` is true if either one was turned down.
    const Case cases[] = {
        {"0.6", "0.25", 0.6f, 0.25f, false},
        {"1", "0.5", 0.75f, 0.5f, true},  // a knee of 1 would divide by zero
        {"0.5", "2", 0.5f, 0.5f, true},   // more than all the way to white
        {"abc", "-0.1", 0.75f, 0.5f, true},
    };
    for (const Case& c : cases) {
        plat::env_set("VXN_HDR_KNEE", c.knee);
        plat::env_set("VXN_HDR_DESAT", c.desat);
        // Forgets the values read for the previous row. It has to come before the first read
        // below, which takes in the new environment.
        video_hdr_reset_for_test();
        testing::internal::CaptureStderr();
        EXPECT_FLOAT_EQ(video_hdr_knee(), c.want_knee) << c.knee;
        EXPECT_FLOAT_EQ(video_hdr_desat(), c.want_desat) << c.desat;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("so it stays at its default") != std::string::npos, c.refused) << log;
        // Read once: a change now is not seen.
        plat::env_set("VXN_HDR_KNEE", "0.1");
        EXPECT_FLOAT_EQ(video_hdr_knee(), c.want_knee);
    }
    plat::env_unset("VXN_HDR_KNEE");
    plat::env_unset("VXN_HDR_DESAT");
}

// The rectangle is left, low y, right, high y, in coordinates from -1 to 1. In stereo each eye
// gets half the width, and `swap` exchanges the halves, so the right eye with swap lands on the
// left.
TEST(HdrCompose, EyesPlacedSideBySide) {
    struct Case {
        int stereo;
        bool right, swap;
        u32 eye_h, sc_h;
        f32 dst[4];
    };
    // Height follows eye_h over sc_h: 540 of 1080 is 0.5, so y runs from -0.5 to 0.5, centred.
    const Case cases[] = {
        {0, false, false, 1080, 1080, {-1, -1, 1, 1}},
        {0, false, true, 1080, 1080, {-1, -1, 1, 1}},  // no stereo: swap means nothing
        {1, false, false, 1080, 1080, {-1, -1, 0, 1}},
        {1, true, false, 1080, 1080, {0, -1, 1, 1}},
        {1, false, true, 1080, 1080, {0, -1, 1, 1}},
        {1, true, true, 1080, 1080, {-1, -1, 0, 1}},
        {2, false, false, 540, 1080, {-1, -0.5f, 0, 0.5f}},  // the eyes' height halved
        {2, true, false, 1080, 1080, {0, -1, 1, 1}},
    };
    for (const Case& c : cases) {
        f32 dst[4];
        video_compose_dst(c.stereo, c.right, c.swap, c.eye_h, c.sc_h, dst);
        for (int i = 0; i < 4; i++)
            EXPECT_FLOAT_EQ(dst[i], c.dst[i]) << "stereo " << c.stereo << " right " << c.right << " swap " << c.swap;
    }
}

// A bad item ends the list but keeps the numbers before it: "2,abc,5" gives only 2. Spaces around
// a number are allowed, an empty item is bad, and so is a value that is not finite, such as 1e999.
TEST(HdrDump, TimesParsedUpToTheFirstItemThatIsNoNumber) {
    struct Case {
        const char* value;
        std::vector<f64> times;
    };
    const Case cases[] = {
        {nullptr, {}},      {"", {}},
        {"5", {5}},         {"5,10,30", {5, 10, 30}},
        {"2,abc,5", {2}},   {"1.5, 2.25 ,4", {1.5, 2.25, 4}},
        {"3,,7", {3}},      {"3,", {3}},
        {",3", {}},         {"5x,10", {}},
        {"1e1,2", {10, 2}}, {"inf,2", {}},
        {"nan", {}},        {"0x10,2", {}},  // decimal only
        {"-1,2", {-1, 2}},  {"1e999", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(video_hdr_dump_times(c.value), c.times) << (c.value ? c.value : "(unset)");
    }
}

TEST(HdrDump, RandomMutationsOfTheValueParseSafely) {
    // A fixed seed makes every run try the same strings, so a failure can be repeated.
    std::mt19937 rng(50);
    const std::string seeds[] = {"5,10,30", "1.5, 2.25 ,4", "2,abc,5", "1e1,2,-3"};
    const char alphabet[] = "0123456789.,+-eE xa";
    for (int i = 0; i < 20000; i++) {
        std::string s = seeds[rng() % 4];
        const int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; e++) {
            // The position may equal the length. An insert then appends, while erasing and
            // overwriting are skipped because no character is there.
            const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            switch (rng() % 3) {
            // The size less one leaves out the string's closing zero.
            case 0: s.insert(s.begin() + long(at), alphabet[rng() % (sizeof alphabet - 1)]); break;
            case 1:
                if (at < s.size()) s.erase(at, 1);
                break;
            default:
                // Any byte may land here, even zero, which ends the string early once it is passed
                // as c_str().
                if (at < s.size()) s[at] = char(rng() % 256);
                break;
            }
        }
        // The content of the list is not predicted. What must hold is that parsing returns and
        // that every time in it is finite.
        for (f64 t : video_hdr_dump_times(s.c_str())) ASSERT_TRUE(std::isfinite(t)) << s;
    }
}

TEST_F(Hdr, DumpsAreDueAtTheirSecondsOnlyWhileTheSwapchainRunsHdr) {
    plat::env_set("VXN_HDR_DUMP", "2,abc,5");
    fake_now = 100;  // the first call notes the start
    video_hdr_mode = 1;
    EXPECT_FALSE(video_hdr_dump_due());
    fake_now = 101.5;
    // 1.5 seconds after the start at 100, short of the 2 asked for. At 102 it is due.
    EXPECT_FALSE(video_hdr_dump_due());
    fake_now = 102;
    EXPECT_TRUE(video_hdr_dump_due());
    EXPECT_FALSE(video_hdr_dump_due());  // each number once
    fake_now = 106;
    EXPECT_FALSE(video_hdr_dump_due());  // the list stopped at "abc"
    plat::env_unset("VXN_HDR_DUMP");

    video_hdr_reset_for_test();
    plat::env_set("VXN_HDR_DUMP", "1,2");
    fake_now = 0;
    video_hdr_mode = 0;
    // The start is noted in SDR as well. Otherwise the first call in HDR, at 3, would become the
    // start and nothing would be due.
    EXPECT_FALSE(video_hdr_dump_due());
    fake_now = 3;
    EXPECT_FALSE(video_hdr_dump_due());  // SDR: nothing due
    video_hdr_mode = 2;
    // Three seconds have passed, so both 1 and 2 are overdue. Each call hands out one, and the
    // third finds the list used up.
    EXPECT_TRUE(video_hdr_dump_due());  // then one at a time
    EXPECT_TRUE(video_hdr_dump_due());
    EXPECT_FALSE(video_hdr_dump_due());
    // Before the test clock starts nothing is due.
    video_hdr_reset_for_test();
    // The switch still holds "1,2" and the mode is still HDR, so only the clock keeps the dumps
    // back.
    fake_now = -1;
    EXPECT_FALSE(video_hdr_dump_due());
    EXPECT_FALSE(video_hdr_dump_due());
    plat::env_unset("VXN_HDR_DUMP");
}

TEST_F(Hdr, UnsetDumpSwitchIsNeverDue) {
    plat::env_unset("VXN_HDR_DUMP");
    video_hdr_mode = 1;
    fake_now = 1e6;
    EXPECT_FALSE(video_hdr_dump_due());
}

}  // namespace
