// The presenter's start on a real device: the harness runs under xvfb-run
// (an X server of its own on a free display) with SDL's X11 driver on Mesa's
// lavapipe, with the Khronos validation layer writing every error and
// warning into a file that must stay empty.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "video/vk/tests/validation_layer.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so an empty validation text means only
// that no message was found. ValidationLayerReportsMisuse is the test that shows messages do
// arrive.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shell looks the name up, and the exit status is the answer. The name goes in unquoted, so
// pass a plain program name.
bool have_program(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Where xvfb-run starts looking for a free display: spread out, so that
// tests run side by side rarely race for the same number.
int first_display() {
    // The result lies between 100 and 20099: a draw of 45678 leaves 5678 and gives display 5778.
    // With -a, xvfb-run goes on from there if the number is taken.
    std::random_device rd;
    return 100 + int(rd() % 20000);
}

// Both texts are read after the harness has ended, so a test sees the whole run and can check the
// order and the number of lines.
struct HarnessRun {
    std::string out;         // the harness's standard output and error
    std::string validation;  // what the validation layer wrote
};

// Each test gets a directory of its own, so tests side by side can't mix their logs. Two runs
// within one test share it: the second writes out.txt anew, and the first run's text lives on in
// its HarnessRun.
class VkWindow : public ::testing::Test {
protected:
    // Stays empty when SetUp skips before naming it; TearDown relies on that to tell whether there
    // is anything to remove.
    fs::path dir;

    void SetUp() override {
        if (!have_program("xvfb-run")) GTEST_SKIP() << "no xvfb-run here";
        std::random_device rd;
        dir = fs::temp_directory_path() / ("tdw-vkwin-" + std::to_string(rd()) + std::to_string(rd()));
        // create_directories gives false for a directory that already exists, so a name clash
        // fails the test instead of sharing files with another one.
        ASSERT_TRUE(fs::create_directories(dir));
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Both strings are pasted into a shell command: env holds NAME=value words, and args may hold
    // several arguments, as in "hide-depth-compare prefer-opengl". The layer's text is joined
    // straight to env, so it must bring its own closing space.
    HarnessRun run(const std::string& env, const std::string& args) {
        fs::path settings = dir / "vk_layer_settings.txt";
        fs::path log = dir / "validation.txt";
        const std::string layer = validation_layer_env(settings, log);
        fs::path out = dir / "out.txt";
        // The desktop's display variables are removed so that the window can only open on the
        // private X server. Leak checking is off because a leak report would change the exit
        // status tested below.
        std::string cmd = "cd " + dir.string() +
                          " && env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 ASAN_OPTIONS=detect_leaks=0 " +
                          layer + env + " xvfb-run -a -n " + std::to_string(first_display()) +
                          " -s '-screen 0 1280x720x24 -nolisten tcp' " + VK_HARNESS_PATH + " " + args + " >" +
                          out.string() + " 2>&1";
        int status = std::system(cmd.c_str());
        HarnessRun r;
        r.out = read_file(out);
        r.validation = fs::exists(log) ? read_file(log) : "";
        // Even a start that fails must end with status 0, since the harness reports results in its
        // text; NoVulkanMakesNoWindow expects "start -1" and still passes here. It is EXPECT
        // because ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(status, 0) << r.out;
        return r;
    }

    // Skips where no Vulkan device exists at all.
    bool no_device(const HarnessRun& r) {
        return r.out.find("no Vulkan device can present") != std::string::npos ||
               r.out.find("no Vulkan loader") != std::string::npos;
    }
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper, and the test would go on to its expectations.
#define SKIP_WITHOUT_DEVICE(r) \
    if (no_device(r)) GTEST_SKIP() << "no Vulkan device here: " << (r).out

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(VkWindow, DynamicRenderingModeOnLavapipe) {
    HarnessRun r = run("", "render");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_TRUE(has(r.out, "video: Vulkan device llvmpipe")) << r.out;
    EXPECT_TRUE(has(r.out, "(software, ")) << r.out;
    EXPECT_TRUE(has(r.out, "GB of graphics memory, driver ")) << r.out;
    EXPECT_TRUE(has(r.out, "video: swapchain 800x480, ")) << r.out;
    EXPECT_TRUE(has(r.out, "video: presenting with Vulkan\n")) << r.out;
    // This platform reports no HDR display (and X11 offers no HDR format):
    // the check's line once, at the start.
    const std::string hdr_line =
        "video: HDR off on this display (display peak 1000 nits, SDR white 200 nits; swapchain HDR10 no, scRGB no)\n";
    EXPECT_TRUE(has(r.out, hdr_line)) << r.out;
    // The first and the last find agree only when the line occurs once. Both would also agree on
    // npos, which the expectation before this one rules out.
    EXPECT_EQ(r.out.find(hdr_line), r.out.rfind(hdr_line)) << r.out;
    EXPECT_TRUE(has(r.out, "harness: start 0, failure \"\", window made, modes dynamic 1, 1.1 0, gpu 1")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: render 0")) << r.out;
    // The GPU presenter comes up with its pipelines: no CPU scaling, so no staging buffer.
    EXPECT_FALSE(has(r.out, "GPU presenter unavailable")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: start 0, failure \"\", window made, modes dynamic 1, 1.1 0, gpu 1, presenter 1"))
        << r.out;
    EXPECT_TRUE(has(r.out, "staging 0 bytes")) << r.out;
    EXPECT_FALSE(has(r.out, "no push descriptors")) << r.out;
    // Lavapipe has neither diagnostics extension: no promise of a loss report.
    EXPECT_FALSE(has(r.out, "if the GPU is lost")) << r.out;
    EXPECT_FALSE(has(r.out, "video: the device has no")) << r.out;
    EXPECT_EQ(r.validation, "");
}

// The same "prefer-opengl" argument gives start 1 in
// NoGpuPathsOnTheFirstAutomaticAttemptTriesOpenGL; here the start must be 0, as the switch asks
// for this mode outright.
TEST_F(VkWindow, Vulkan11ModeWithItsSwitch) {
    HarnessRun r = run("VXN_VK11=1", "prefer-opengl");
    SKIP_WITHOUT_DEVICE(r);
    // The switch runs the 1.1 mode even on the automatic renderer's first attempt.
    EXPECT_TRUE(has(r.out,
                    "without 1.3's dynamic rendering (0) and demote to helper (0): the Vulkan 1.1 mode (render "
                    "passes; push descriptors yes)"))
        << r.out;
    EXPECT_TRUE(has(r.out, "harness: start 0, failure \"\", window made, modes dynamic 0, 1.1 1, gpu 1, presenter 1"))
        << r.out;
    EXPECT_TRUE(has(r.out, "video: presenting with Vulkan\n")) << r.out;
    EXPECT_EQ(r.validation, "");
}

TEST_F(VkWindow, NoPushSwitchLetsDescriptorSetsStandIn) {
    HarnessRun r = run("VXN_VK_NO_PUSH=1", "");
    SKIP_WITHOUT_DEVICE(r);
    const std::string line = "video: no push descriptors: descriptor sets stand in for them\n";
    size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Searching from at + 1 finds a second copy only. The ASSERT has to come first: npos + 1 wraps
    // to 0, and the search would begin at the start of the text.
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out, "modes dynamic 1, 1.1 0, gpu 1, presenter 1")) << r.out;
    EXPECT_EQ(r.validation, "");
}

// Follows the two Vulkan attempts video_init can make for the automatic renderer: start 1 hands
// over to OpenGL, and the run without "prefer-opengl" is the later attempt, which has to accept
// the device as it is.
TEST_F(VkWindow, NoGpuPathsOnTheFirstAutomaticAttemptTriesOpenGL) {
    HarnessRun r = run("VXN_NO_VULKAN=13", "prefer-opengl");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_TRUE(has(r.out, ": trying OpenGL")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: start 1, failure \"Vulkan 1.3, without 1.3\"")) << r.out;
    EXPECT_EQ(r.validation, "");
    // On the second attempt the device runs without the GPU paths.
    HarnessRun again = run("VXN_NO_VULKAN=13", "");
    EXPECT_TRUE(has(again.out,
                    "video: no Vulkan 1.3 dynamic rendering: hardware PICA renderer and GPU presenter "
                    "unavailable (Vulkan 1.3, dynamic rendering 1, demote to helper 1)"))
        << again.out;
    EXPECT_TRUE(has(again.out, "harness: start 0, failure \"\", window made, modes dynamic 0, 1.1 0, gpu 0"))
        << again.out;
    EXPECT_EQ(again.validation, "");
}

// With the command hidden, the device still starts, in the 1.1 mode. The second run differs from
// VXN_VK11=1: a mode fallen back to, not asked for, lets OpenGL go first.
TEST_F(VkWindow, MissingDynamicCommandRefusesTheMode) {
    HarnessRun r = run("", "hide-depth-compare");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_TRUE(has(r.out, "video: the device has no vkCmdSetDepthCompareOp\n")) << r.out;
    EXPECT_TRUE(has(r.out, "video: the dynamic-rendering mode needs vkCmdSetDepthCompareOp: not run on this device\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "the Vulkan 1.1 mode (render passes; push descriptors yes)")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: start 0, failure \"\", window made, modes dynamic 0, 1.1 1, gpu 1")) << r.out;
    EXPECT_EQ(r.validation, "");
    // On the automatic renderer's first attempt OpenGL goes first.
    HarnessRun first = run("", "hide-depth-compare prefer-opengl");
    EXPECT_TRUE(has(first.out, ": trying OpenGL\n")) << first.out;
    EXPECT_TRUE(has(first.out, "harness: start 1, failure \"Vulkan 1.3, without 1.3\"")) << first.out;
    EXPECT_EQ(first.validation, "");
}

TEST_F(VkWindow, OneDeviceIsNotListedAndTheSwitchFindsItByName) {
    // The switch is given in capitals while the device's own line says llvmpipe; the start must
    // succeed with that spelling.
    HarnessRun r = run("VXN_VK_DEVICE=LLVMPIPE", "");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_FALSE(has(r.out, "video: Vulkan device 0 of")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: start 0")) << r.out;
}

// Has no SKIP_WITHOUT_DEVICE: the refusal is expected before any device is named, so the test also
// holds where there is no Vulkan.
TEST_F(VkWindow, NoVulkanMakesNoWindow) {
    HarnessRun r = run("VXN_NO_VULKAN=1", "");
    EXPECT_TRUE(has(r.out, "harness: start -1, failure \"VXN_NO_VULKAN=1\", window none")) << r.out;
    EXPECT_FALSE(has(r.out, "video: Vulkan device")) << r.out;
}

// A lost surface is not a failure: the remake returns 0 with no swapchain and a count of 1, and
// the new surface brings the count back to 0. Compare the next test, where the remake returns -1.
TEST_F(VkWindow, LostSurfaceIsMadeAgain) {
    HarnessRun r = run("", "surface-lost");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_TRUE(has(r.out, "test: VXN_TEST_SURFACE_LOST: the swapchain refused (-1000000000)")) << r.out;
    EXPECT_TRUE(has(r.out, "video: vkCreateSwapchainKHR: the window's surface is lost (1 so far): a new one")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: remake 0, surface lost 1, swapchain none")) << r.out;
    EXPECT_TRUE(has(r.out, "video: the window's surface again (presentable 1, 1 so far)")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: new surface 0, surface lost 0, swapchain made")) << r.out;
    EXPECT_EQ(r.validation, "");
}

// The refusal must leave nothing behind that blocks a retry: the next remake succeeds with no new
// surface in between.
TEST_F(VkWindow, RefusedSwapchainFailsAndTheNextRemakeStartsAfresh) {
    HarnessRun r = run("", "swapchain-fail");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_TRUE(has(r.out, "video: vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-3)")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "harness: refused remake -1, failure \"vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed "
                    "(-3)\", swapchain none"))
        << r.out;
    EXPECT_TRUE(has(r.out, "harness: next remake 0, swapchain made")) << r.out;
    EXPECT_EQ(r.validation, "");
}

TEST_F(VkWindow, SimulatedDeviceLossPrintsFirstAndLastLines) {
    HarnessRun r = run("", "device-lost");
    SKIP_WITHOUT_DEVICE(r);
    const std::string first = "video: the GPU was lost (seen by a test (VXN_TEST_GPU_LOST)): what it was doing\n";
    const std::string last = "video: there is no way back from a lost GPU: the game ends\n";
    size_t at = r.out.find(first);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Compares at the very place where the first line ends, so any line printed between the two
    // fails the test.
    EXPECT_EQ(r.out.compare(at + first.size(), last.size(), last), 0) << r.out;
    EXPECT_FALSE(has(r.out, "seen by vkQueueSubmit")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: lost by a test (VXN_TEST_GPU_LOST)")) << r.out;
}

// The counterpart of the tests that want an empty validation text: a deliberate mistake must reach
// the log through the same run().
TEST_F(VkWindow, ValidationLayerReportsMisuse) {
    if (!have_validation_layer()) GTEST_SKIP() << "no validation layer installed";
    HarnessRun r = run("", "misuse");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_TRUE(has(r.validation, "VUID-VkBufferCreateInfo-size-00912")) << r.validation << r.out;
}

}  // namespace
