// The presenter showing a screen transfer the Vulkan renderer kept on the
// GPU: the screen harness runs under xvfb-run (an X server of its own) with
// SDL's X11 driver on lavapipe and the Khronos validation layer writing its
// errors and warnings to a file, which must stay empty.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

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

TEST(PicaVkPresented, TheTopScreensTransferIsShownFromTheGpuWithoutReadingGuestMemory) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xwd >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xvfb-run or xwd here (xvfb, x11-apps)";
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("tdw-vkscreen-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(dir));
    const fs::path settings = dir / "vk_layer_settings.txt", log = dir / "validation.txt", out = dir / "out.txt";
    std::string text;
    // Another Xvfb starting at the same moment may take the display number
    // first: such a run is made again on another one.
    for (int tries = 0; tries < 3 && (tries == 0 || has(text, "xvfb-run: error")); tries++) {
        const std::string cmd =
            "cd " + dir.string() +
            " && env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 ASAN_OPTIONS=detect_leaks=0 " +
            validation_layer_env(settings, log) + " xvfb-run -a -n " + std::to_string(100 + int(rd() % 20000)) +
            " -s '-screen 0 1280x720x24 -nolisten tcp' " + SCREEN_HARNESS_PATH + " >" + out.string() + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        text = read_file(out);
    }
    const std::string validation = fs::exists(log) ? read_file(log) : "";
    fs::remove_all(dir);
    if (has(text, "no Vulkan device can present") || has(text, "no Vulkan loader"))
        GTEST_SKIP() << "no Vulkan device here: " << text;
    // Kept on the GPU (the frame buffer's guest bytes made as well), and the
    // presenter showed the picture without reading guest memory, which
    // holds grey.
    EXPECT_TRUE(has(text, "harness: kept 1 frame buffer converted 1")) << text;
    EXPECT_TRUE(has(text, "harness: gpu top reads 0 differences 0 grey 0")) << text;
    // Once guest memory over it is written, the grey frame buffer is read
    // (every pass) and shown.
    EXPECT_TRUE(has(text, "harness: guest top reads 4 differences 60 grey 60")) << text;
    EXPECT_TRUE(has(text, "harness: shut down")) << text;
    EXPECT_EQ(validation, "");
}

}  // namespace
