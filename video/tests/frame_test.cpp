// The presenter's pass in a window: the frame harness runs under xvfb-run
// (an X server of its own, 1280 x 720) with SDL's X11 driver on lavapipe and
// the Khronos validation layer writing every error and warning to a file,
// which must stay empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "video/vk/tests/validation_layer.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct HarnessRun {
    std::string out;
    std::string validation;
    std::vector<std::string> lines;  // the harness's own lines and the log's, in order
};

class VideoFrame : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run here";
        std::random_device rd;
        dir = fs::temp_directory_path() / ("tdw-vframe-" + std::to_string(rd()) + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directories(dir));
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    HarnessRun run(const std::string& env, const std::string& args) {
        HarnessRun r = run_once(env, args);
        // Another Xvfb starting at the same moment may take the display
        // number first: such a run is made again on another one.
        for (int again = 0; again < 3 && has(r.out, "xvfb-run: error"); again++) r = run_once(env, args);
        return r;
    }
    HarnessRun run_once(const std::string& env, const std::string& args) {
        const fs::path settings = dir / "vk_layer_settings.txt", log = dir / "validation.txt", out = dir / "out.txt";
        const std::string layer = validation_layer_env(settings, log);
        std::random_device rd;
        const std::string cmd =
            "cd " + dir.string() +
            " && env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 ASAN_OPTIONS=detect_leaks=0 " + layer + env +
            " xvfb-run -a -n " + std::to_string(100 + int(rd() % 20000)) +
            " -s '-screen 0 1280x720x24 -nolisten tcp' " + FRAME_HARNESS_PATH + " " + args + " >" + out.string() +
            " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        HarnessRun r;
        r.out = read_file(out);
        r.validation = fs::exists(log) ? read_file(log) : "";
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) r.lines.push_back(line);
        return r;
    }

    // The index of the first line holding text (the count when none does).
    static size_t find(const HarnessRun& r, const std::string& text) {
        for (size_t i = 0; i < r.lines.size(); i++)
            if (has(r.lines[i], text)) return i;
        return r.lines.size();
    }
};

#define SKIP_WITHOUT_DEVICE(r)                                                            \
    if (has((r).out, "no Vulkan device can present") || has((r).out, "no Vulkan loader")) \
    GTEST_SKIP() << "no Vulkan device here: " << (r).out

TEST_F(VideoFrame, AnUnchangedPictureIsShownAgainOnlyAfterATenthOfASecond) {
    HarnessRun r = run("", "idle");
    SKIP_WITHOUT_DEVICE(r);
    const char* expected[] = {
        "harness: first go_on 1 presented 1 failures 0",
        "harness: same after 50 ms go_on 1 presented 0 failures 0",
        "harness: same after 99 ms go_on 1 presented 0 failures 0",
        "harness: same after 101 ms go_on 1 presented 1 failures 0",
        // The single layout shows no bottom screen: its new frame alone changes nothing.
        "harness: bottom frame alone go_on 1 presented 0 failures 0",
        "harness: status appears go_on 1 presented 1 failures 0",
        "harness: status unchanged go_on 1 presented 0 failures 0",
        "harness: status over go_on 1 presented 1 failures 0",
        "harness: new top frame go_on 1 presented 1 failures 0",
        "harness: shut down",
    };
    size_t at = 0;
    for (const char* line : expected) {
        const size_t found = find(r, line);
        ASSERT_LT(found, r.lines.size()) << "missing: " << line << "\n" << r.out;
        EXPECT_GT(found + 1, at) << "out of order: " << line << "\n" << r.out;
        at = found;
    }
    EXPECT_EQ(r.validation, "");
}

TEST_F(VideoFrame, ASuboptimalPresentCountsAsShownAndRemakesTheSwapchain) {
    HarnessRun r = run("", "suboptimal");
    SKIP_WITHOUT_DEVICE(r);
    for (int i = 1; i <= 5; i++)
        EXPECT_LT(find(r, "harness: frame " + std::to_string(i) + " go_on 1 presented 1 failures 0 "), r.lines.size())
            << r.out;
    // The swapchain is made at the start and again after the third present.
    const size_t first = find(r, "video: swapchain 853x480");
    const size_t third = find(r, "harness: frame 3 ");
    ASSERT_LT(first, r.lines.size()) << r.out;
    ASSERT_LT(third, r.lines.size()) << r.out;
    size_t again = r.lines.size();
    for (size_t i = first + 1; i < r.lines.size(); i++)
        if (has(r.lines[i], "video: swapchain 853x480")) {
            again = i;
            break;
        }
    EXPECT_LT(again, third) << r.out;
    EXPECT_GT(again, find(r, "harness: frame 2 ")) << r.out;
    EXPECT_EQ(r.validation, "");
}

TEST_F(VideoFrame, ARefusedSubmissionSkipsItsFrameAndTheNextOnesAreShown) {
    HarnessRun r = run("", "submit-fails");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_LT(find(r, "harness: frame 2 go_on 1 presented 1 failures 0 "), r.lines.size()) << r.out;
    const size_t line = find(r, "video: vkQueueSubmit failed (-2): the frame is not shown");
    ASSERT_LT(line, r.lines.size()) << r.out;
    EXPECT_LT(line, find(r, "harness: frame 3 go_on 1 presented 0 failures 1 ")) << r.out;
    // Its fence was signalled all the same: the next frames wait for it and go on.
    EXPECT_LT(find(r, "harness: frame 4 go_on 1 presented 1 failures 1 "), r.lines.size()) << r.out;
    EXPECT_LT(find(r, "harness: frame 5 go_on 1 presented 1 failures 1 "), r.lines.size()) << r.out;
    EXPECT_EQ(r.validation, "");
}

TEST_F(VideoFrame, ALostSurfaceIsMadeAgainAndPresentingGoesOn) {
    HarnessRun r = run("VXN_TEST_SURFACE_LOST=0.04", "frames 8");
    SKIP_WITHOUT_DEVICE(r);
    const size_t refused = find(r, "test: VXN_TEST_SURFACE_LOST: the swapchain refused (-1000000000)");
    ASSERT_LT(refused, r.lines.size()) << r.out;
    // 0.04 s after the first pass: at the fourth of passes 1/60 s apart.
    EXPECT_GT(refused, find(r, "harness: frame 3 ")) << r.out;
    EXPECT_LT(refused, find(r, "harness: frame 4 ")) << r.out;
    EXPECT_GT(find(r, "video: the window's surface again (presentable 1, 1 so far)"), refused) << r.out;
    for (int i = 1; i <= 8; i++)
        EXPECT_LT(find(r, "harness: frame " + std::to_string(i) + " go_on 1 presented 1 failures 0 "), r.lines.size())
            << r.out;
    EXPECT_FALSE(has(r.out, "cannot be shown")) << r.out;
    EXPECT_EQ(r.validation, "");
}

TEST_F(VideoFrame, ARefusedRemakeAfterALostSurfaceLosesThePicture) {
    HarnessRun r = run("VXN_TEST_SURFACE_LOST=0.04,fail", "frames 6");
    SKIP_WITHOUT_DEVICE(r);
    const std::string why =
        "a swapchain (VXN_TEST_SURFACE_LOST): vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-3)";
    const size_t line = find(r, "video: the picture cannot be shown any more (" + why + ")");
    ASSERT_LT(line, r.lines.size()) << r.out;
    EXPECT_LT(line, find(r, "harness: frame 4 go_on 0 presented 0")) << r.out;
    // Once lost, it stays lost.
    EXPECT_LT(find(r, "harness: frame 6 go_on 0 presented 0"), r.lines.size()) << r.out;
    EXPECT_LT(find(r, "harness: lost \"" + why + "\""), r.lines.size()) << r.out;
    EXPECT_EQ(r.validation, "");
}

TEST_F(VideoFrame, ALostGpuEndsThePassWithItsReason) {
    HarnessRun r = run("VXN_TEST_GPU_LOST=0.03", "frames 5");
    SKIP_WITHOUT_DEVICE(r);
    const std::string why = "the GPU was lost: seen by a test (VXN_TEST_GPU_LOST)";
    const size_t line = find(r, "video: the picture cannot be shown any more (" + why + ")");
    ASSERT_LT(line, r.lines.size()) << r.out;
    // 0.03 s after the first check: at the third of passes 1/60 s apart.
    EXPECT_GT(line, find(r, "harness: frame 2 go_on 1 presented 1 ")) << r.out;
    EXPECT_LT(line, find(r, "harness: frame 3 go_on 0 presented 0 ")) << r.out;
    EXPECT_LT(find(r, "harness: frame 5 go_on 0 presented 0 "), r.lines.size()) << r.out;
    EXPECT_LT(find(r, "harness: lost \"" + why + "\""), r.lines.size()) << r.out;
}

TEST_F(VideoFrame, TheStallSwitchHoldsTheMainThreadAtItsTimes) {
    // From 0.02 s after the first pass, then 0.04 s after each stall, on the harness's clock.
    HarnessRun r = run("VXN_TEST_STALL=0.02,0.04,3", "frames 8");
    SKIP_WITHOUT_DEVICE(r);
    std::vector<size_t> stalls;
    for (size_t i = 0; i < r.lines.size(); i++)
        if (r.lines[i] == "test: the main thread held 3 ms") stalls.push_back(i);
    ASSERT_EQ(stalls.size(), 2u) << r.out;
    EXPECT_GT(stalls[0], find(r, "harness: frame 2 ")) << r.out;
    EXPECT_LT(stalls[0], find(r, "harness: frame 3 ")) << r.out;
    EXPECT_GT(stalls[1], find(r, "harness: frame 5 ")) << r.out;
    EXPECT_LT(stalls[1], find(r, "harness: frame 6 ")) << r.out;
    EXPECT_EQ(r.validation, "");
}

TEST_F(VideoFrame, HoldingTheQueueFiveMillisecondsParksAtTheTenthPresent) {
    HarnessRun r = run("VXN_PRESENT_HOLD_MS=5", "hold 12");
    SKIP_WITHOUT_DEVICE(r);
    const size_t note =
        find(r, "video: presenting holds the queue 2.0 ms a frame: the GX thread's submissions are kept meanwhile");
    ASSERT_LT(note, r.lines.size()) << r.out;
    EXPECT_GT(note, find(r, "harness: frame 9 ")) << r.out;
    EXPECT_LT(note, find(r, "harness: frame 10 ")) << r.out;
    // The first note of the run, and no other.
    EXPECT_EQ(find(r, "video: presenting holds the queue"), note) << r.out;
    EXPECT_EQ(r.validation, "");
}

}  // namespace
