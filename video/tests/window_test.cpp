// The video output's start in a window: the harness runs under xvfb-run (an
// X server of its own, 1280 x 720, on a free display) with SDL's X11 driver
// on Mesa's lavapipe (Vulkan) and llvmpipe (OpenGL); and without any display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The harness's exit status and its standard output and error, mixed in one text. A status of -1
// means that none could be read.
struct HarnessRun {
    int status;
    std::string out;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives each test a directory of its own, runs the harness in it under a private X server and
// hands back what it printed. The tests judge nearly everything by those printed lines, so a
// reworded log line in the video output breaks them.
class VideoWindow : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        // A skip here leaves out the test's body, but TearDown still runs.
        if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run here";
        std::random_device rd;
        dir = fs::temp_directory_path() / ("tdw-vwin-" + std::to_string(rd()) + std::to_string(rd()));
        // create_directories returns false for a directory that already exists, so one left by
        // another run fails the test instead of being shared and then deleted.
        ASSERT_TRUE(fs::create_directories(dir));
    }
    void TearDown() override {
        // dir is still empty when SetUp skipped, and then there is nothing to remove.
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Another Xvfb starting at the same moment may take the display number
    // first: such a run is made again on another one.
    HarnessRun run(const std::string& env, const std::string& args) {
        HarnessRun r = run_once(env, args);
        // At most four runs in all. Only xvfb-run's own error text causes another one: a harness
        // that fails is returned at once, and so is the last run if all four meet the error.
        for (int again = 0; again < 3 && has(r.out, "xvfb-run: error"); again++) r = run_once(env, args);
        return r;
    }
    HarnessRun run_once(const std::string& env, const std::string& args) {
        std::random_device rd;
        fs::path out = dir / "out.txt";
        // The shell line works inside dir, so files written to the working directory go away with
        // it. DISPLAY and WAYLAND_DISPLAY are removed to keep the run off the desktop of whoever
        // starts the tests. The test's env comes after the fixed variables and can therefore
        // replace them. Both env and args go in unquoted, so spaces separate their parts. The
        // server number starts at a random place from 100 to 20099, and -a moves on from there if
        // it is taken.
        std::string cmd = "cd " + dir.string() +
                          " && env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 ASAN_OPTIONS=detect_leaks=0 " +
                          "MESA_SHADER_CACHE_DIR=" + (dir / "mesa-cache").string() + " " + env + " xvfb-run -a -n " +
                          std::to_string(100 + int(rd() % 20000)) + " -s '-screen 0 1280x720x24 -nolisten tcp' " +
                          VIDEO_HARNESS_PATH + " " + args + " >" + out.string() + " 2>&1; echo $? >" +
                          (dir / "status.txt").string();
        // This is the status of the closing echo, not the harness's: a harness that fails does not
        // trip it, and its own status comes through status.txt.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        // Stays -1 when status.txt is missing or empty.
        int status = -1;
        std::ifstream(dir / "status.txt") >> status;
        return {status, s.str()};
    }
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on. It belongs right after the run, before the
// expectations that need a Vulkan device.
#define SKIP_WITHOUT_DEVICE(r)                                                            \
    if (has((r).out, "no Vulkan device can present") || has((r).out, "no Vulkan loader")) \
    GTEST_SKIP() << "no Vulkan device here: " << (r).out

// The stacked picture is 480 high at scale 1, so scale 3 (1440) and scale 2 (960) are both too
// high for the 720 lines of the screen.
TEST_F(VideoWindow, StackedAtScaleThreeFitsTheScreenAtScaleOne) {
    // The presenter's own layouts apply only with the original view (or this switch).
    HarnessRun r = run("VXN_DEBUG_LAYOUT=1", "layout=stacked scale=3");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "harness: init 0")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: window 400x480 \"Tidewell\", controllers' thread 1, opengl 0")) << r.out;
    EXPECT_TRUE(has(r.out, "video: presenting with Vulkan")) << r.out;
    EXPECT_TRUE(has(r.out, "video: display: the window windowed, 400x480")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: shut down")) << r.out;
}

// The height is 240 x 2 = 480 and the width 480 x 16 / 9 = 853.3, cut to 853.
TEST_F(VideoWindow, SingleAtScaleTwoFollowsTheWindowAspect) {
    // Input off: no controllers' thread.
    HarnessRun r = run("", "layout=single scale=2 input=none");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "harness: window 853x480 \"Tidewell\", controllers' thread 0, opengl 0")) << r.out;
}

// The option itself stays 0 for automatic and the scale is worked out beside it: 840 / 240 = 3.5,
// rounded down to 3. The line ends in the expected texts matter, since without them "scale 3"
// would also match "scale 30".
TEST_F(VideoWindow, TheAutomaticResolutionFollowsTheNewWindow) {
    // 1280 x 720 with the top screen 720 high: (720 + 120) / 240.
    HarnessRun r = run("", "resolution=0 scale=3");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "harness: window 1280x720 \"Tidewell\"")) << r.out;
    EXPECT_TRUE(has(r.out, ", resolution 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: automatic scale 3\n")) << r.out;
}

TEST_F(VideoWindow, FullscreenFromTheOptionsAndBackInItsKind) {
    // Leaving fullscreen sets the option to 0. Entering it again has to give 2, the exclusive kind
    // the run started with.
    HarnessRun r = run("", "fullscreen=exclusive scale=1 leave-fullscreen");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "video: display: the window exclusive fullscreen, ")) << r.out;
    // The window's size follows once the X server's events are read (not here).
    EXPECT_TRUE(has(r.out, ", option 0\n")) << r.out;
    // The display line again, as it was printed before.
    EXPECT_TRUE(has(r.out, "video: display: the window windowed, ")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: fullscreen again, option 2\n")) << r.out;
}

TEST_F(VideoWindow, TestDisplaysFollowTheRealOne) {
    // VXN_PAD_THREAD=0 is a second way to go without the controllers' thread, beside input=none.
    HarnessRun r = run("VXN_TEST_DISPLAYS=2 VXN_PAD_THREAD=0", "layout=single scale=1");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "controllers' thread 0")) << r.out;
    // The real display keeps index 0 and its name is left open here. Its size is that of the X
    // server's screen, and the two test displays follow as 1 and 2.
    EXPECT_TRUE(has(r.out, "harness: display 0 \"")) << r.out;
    EXPECT_TRUE(has(r.out, "\" 1280x720\n")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: display 1 \"Test display\" 1920x1080\n")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: display 2 \"Test display (2)\" 1920x1080\n")) << r.out;
    EXPECT_FALSE(has(r.out, "harness: display 3")) << r.out;
}

TEST_F(VideoWindow, AChosenDisplayThatIsNotConnectedGivesTheMainOne) {
    // A display that is not found is logged and is no failure: the harness still exits with 0. The
    // width is 240 x 16 / 9 = 426.7, rounded to 427.
    HarnessRun r = run("", "display=Elsewhere scale=1");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "video: the display chosen for the game, Elsewhere, is not connected: the main one\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "harness: window 427x240")) << r.out;
}

TEST_F(VideoWindow, AConnectedDisplayChosenByItsNameAndSteamsLayerLeftOut) {
    // "screen" is the name the display has under this X server, as the check of display 0
    // confirms.
    HarnessRun r = run("ENABLE_VK_LAYER_VALVE_steam_fossilize_1=1", "display=screen scale=1");
    SKIP_WITHOUT_DEVICE(r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(has(r.out, "is not connected")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: display 0 \"screen\"")) << r.out;
    EXPECT_TRUE(
        has(r.out, "video: Steam's shader pre-caching layer left out (the game keeps its own pipeline cache)\n"))
        << r.out;
    // With the layer's disabling variable already set there is nothing left to leave out, so the
    // line must not be printed.
    HarnessRun again =
        run("ENABLE_VK_LAYER_VALVE_steam_fossilize_1=1 DISABLE_VK_LAYER_VALVE_steam_fossilize_1=1", "scale=1");
    EXPECT_FALSE(has(again.out, "pre-caching")) << again.out;
}

// The text up to "Reason:", to which the tests add the reason they expect. VXN_NO_MESSAGE_BOX
// sends the message to the output, where they can read it.
const char* const no_driver =
    "video: (the message, left out: VXN_NO_MESSAGE_BOX) Tidewell could not open its window: it needs a graphics "
    "driver\nwith Vulkan or OpenGL 3.3, and this computer has none that can show one.\n\nUpdate the graphics driver "
    "from AMD, NVIDIA or Intel. Graphics older\nthan OpenGL 3.3 (Intel's before its 3rd-generation processors, for\n"
    "example) cannot run tidewell.\n\n";

// No skip here: Vulkan is turned off on purpose, so the result does not depend on the machine's
// devices. An attempt at OpenGL would show twice, as a "video: OpenGL" line and as a second part
// of the reason.
TEST_F(VideoWindow, VulkanChosenWithoutVulkanFailsWithoutTryingOpenGL) {
    HarnessRun r = run("VXN_NO_VULKAN=1 VXN_NO_MESSAGE_BOX=1", "renderer=vulkan scale=1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "harness: init -1")) << r.out;
    EXPECT_TRUE(has(r.out, std::string(no_driver) + "Reason: VXN_NO_VULKAN=1\nDetails: the harness's output\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "video: OpenGL")) << r.out;
    EXPECT_FALSE(has(r.out, "; OpenGL: ")) << r.out;
}

// The same switch as in the test above, but with the renderer left automatic: now the missing
// Vulkan leads to OpenGL and to a normal exit. The expected version strings are those of Mesa's
// software renderer, so another driver fails this test.
TEST_F(VideoWindow, AutomaticWithoutVulkanPresentsWithOpenGL) {
    HarnessRun r = run("VXN_NO_VULKAN=1 VXN_NO_MESSAGE_BOX=1", "scale=1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "video: OpenGL 4.5 (Core Profile) Mesa ")) << r.out;
    EXPECT_TRUE(has(r.out, "llvmpipe")) << r.out;
    EXPECT_TRUE(has(r.out, "), GLSL 4.50\n")) << r.out;
    EXPECT_TRUE(has(r.out, "video: presenting with OpenGL\n")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: window 427x240 \"Tidewell\", controllers' thread 1, opengl 1")) << r.out;
    EXPECT_FALSE(has(r.out, "no FSR")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: shut down")) << r.out;
}

TEST_F(VideoWindow, AutomaticWithoutVulkanOrOpenGL33NamesBothFailures) {
    // A driver below 3.3 makes no core context of 3.3 or later.
    HarnessRun r = run("VXN_NO_VULKAN=1 VXN_NO_MESSAGE_BOX=1 MESA_GL_VERSION_OVERRIDE=3.2", "scale=1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "video: OpenGL: OpenGL 3.3: ")) << r.out;
    EXPECT_TRUE(has(r.out, std::string(no_driver) + "Reason: VXN_NO_VULKAN=1; OpenGL: OpenGL 3.3: ")) << r.out;
    EXPECT_FALSE(has(r.out, "presenting with")) << r.out;
}

TEST_F(VideoWindow, OpenGLChosenNeverTriesVulkan) {
    HarnessRun r = run("VXN_NO_MESSAGE_BOX=1", "renderer=opengl scale=1");
    EXPECT_EQ(r.status, 0) << r.out;
    // Checks the whole output for the word, so a log line that merely mentions Vulkan in an OpenGL
    // run fails here.
    EXPECT_FALSE(has(r.out, "Vulkan")) << r.out;
    EXPECT_TRUE(has(r.out, "video: presenting with OpenGL\n")) << r.out;
    EXPECT_TRUE(has(r.out, ", opengl 1")) << r.out;
}

TEST_F(VideoWindow, OpenGLsDebugContextStartsWithoutAMessage) {
    HarnessRun r = run("VXN_GL_DEBUG=1", "renderer=opengl scale=1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "video: presenting with OpenGL\n")) << r.out;
    EXPECT_FALSE(has(r.out, "video: OpenGL says")) << r.out;
}

// The OpenGL counterpart of the Vulkan test above, with the same numbers. It needs no Vulkan
// device and so no skip.
TEST_F(VideoWindow, TheAutomaticResolutionFollowsTheOpenGLWindow) {
    HarnessRun r = run("", "renderer=opengl resolution=0 scale=3");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "harness: window 1280x720 \"Tidewell\"")) << r.out;
    EXPECT_TRUE(has(r.out, ", opengl 1, ")) << r.out;
    EXPECT_TRUE(has(r.out, "harness: automatic scale 3\n")) << r.out;
}

TEST_F(VideoWindow, OpenGL33PresentsWithoutFsr) {
    // The GLSL version is lowered together with the OpenGL version, and both are checked in the
    // line that names the driver.
    HarnessRun r = run("MESA_GL_VERSION_OVERRIDE=3.3 MESA_GLSL_VERSION_OVERRIDE=330", "renderer=opengl scale=1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "video: OpenGL 3.3 (Core Profile) Mesa ")) << r.out;
    EXPECT_TRUE(has(r.out, "), GLSL 3.30\n")) << r.out;
    const std::string line = "video: no FSR on this OpenGL: sharp bilinear instead\n";
    // Must be an ASSERT before the next check: with the line absent, find and rfind would both
    // return npos and compare equal. When it is present, equal positions prove that it was printed
    // only once.
    ASSERT_TRUE(has(r.out, line)) << r.out;
    EXPECT_EQ(r.out.find(line), r.out.rfind(line)) << r.out;
    EXPECT_TRUE(has(r.out, "video: presenting with OpenGL\n")) << r.out;
}

}  // namespace

// Without a display SDL would take its offscreen driver, which shows nothing:
// that is no window, unless SDL_VIDEODRIVER asks for that driver.
TEST(VideoNoDisplay, SdlsOffscreenDriverIsNoWindowUnlessAskedFor) {
    // Makes its own directory instead of using the fixture, which would skip the test where
    // xvfb-run is missing.
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("tdw-vnodisp-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(dir));
    // Runs the harness without any X server. SDL_VIDEODRIVER is removed first, and env may then
    // set it again. Both runs write the same out.txt, which the shell empties each time, so each
    // call returns only its own output.
    auto run = [&](const std::string& env) {
        const fs::path out = dir / "out.txt";
        const std::string cmd = "cd " + dir.string() +
                                " && env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER VXN_NO_MESSAGE_BOX=1 "
                                "ASAN_OPTIONS=detect_leaks=0 MESA_SHADER_CACHE_DIR=" +
                                (dir / "mesa-cache").string() + " " + env + " " + VIDEO_HARNESS_PATH +
                                " input=none renderer=opengl >" + out.string() + " 2>&1";
        // The status is ignored: the first run is meant to fail, and the tests below look only at
        // the text.
        std::system(cmd.c_str());
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string plain = run("");
    EXPECT_TRUE(has(plain, "video: no display to open a window on (SDL has only its offscreen driver)")) << plain;
    EXPECT_TRUE(has(plain, "harness: init -1")) << plain;
    EXPECT_TRUE(has(plain, "Reason: no display (SDL's offscreen driver only)")) << plain;
    const std::string asked = run("SDL_VIDEODRIVER=offscreen");
    // Only the choice of the driver is checked here. Whether OpenGL then starts on it is left
    // open.
    EXPECT_FALSE(has(asked, "no display to open a window on")) << asked;
    EXPECT_FALSE(has(asked, "SDL_Init:")) << asked;
    fs::remove_all(dir);
}
