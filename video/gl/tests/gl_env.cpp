/*
 * Starts one window and one presenter for the whole test program and reads textures back for its
 * tests. A GoogleTest environment, registered before main runs, prepares the variables, the
 * display, SDL and the window, and then calls video_gl_init. What happened is left in gl_test,
 * whose up flag is set last, so tests check it before they use OpenGL. The end undoes these steps
 * in reverse order.
 */
#include "video/gl/tests/gl_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/system.h"
#include "video/gl/gl.h"
#include "video/gl/present.h"

using namespace glfn;

GlTestWindow gl_test{};

namespace {

namespace fs = std::filesystem;

class GlEnvironment : public ::testing::Environment {
public:
    // SDL and Mesa read these variables as they start, so they must be set before SDL_Init and the
    // first context.
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("tdw-gl-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_ / "mesa-cache");
        plat::env_set("MESA_SHADER_CACHE_DIR", (dir_ / "mesa-cache").c_str());
        plat::env_set("SDL_VIDEODRIVER", "x11");
        plat::env_unset("WAYLAND_DISPLAY");
        if (!std::getenv("DISPLAY")) start_x_server();
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        SDL_GL_ResetAttributes();
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
        gl_test.window = SDL_CreateWindow("Tidewell", 0, 0, 400, 480, SDL_WINDOW_OPENGL);
        ASSERT_NE(gl_test.window, nullptr) << SDL_GetError();
        char error[256] = {};
        testing::internal::CaptureStderr();
        const int r = video_gl_init(gl_test.window, error, sizeof error);
        std::fflush(stderr);
        gl_test.log = testing::internal::GetCapturedStderr();
        // The captured text is printed again, so it still shows in the test's output.
        std::fputs(gl_test.log.c_str(), stderr);
        ASSERT_EQ(r, 0) << error;
        gl_test.up = true;
    }

    void TearDown() override {
        // The presenter goes first, while its window still exists, and the window goes before SDL.
        video_gl_shutdown();
        if (gl_test.window) SDL_DestroyWindow(gl_test.window);
        gl_test.window = nullptr;
        SDL_Quit();
        // Empty when a display was already there; that server is not ours to stop.
        if (!pid_.empty()) std::system(("kill " + pid_ + " 2>/dev/null").c_str());
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
    std::string pid_;

    // Xvfb picks a free display and writes its number; it ends when this
    // program, its only client, goes (however it ends).
    void start_x_server() {
        const fs::path number = dir_ / "display", pid = dir_ / "pid";
        std::string cmd = "Xvfb -displayfd 3 -terminate -screen 0 1280x720x24 -nolisten tcp 3>" + number.string() +
                          " 2>/dev/null & echo $! >" + pid.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream(pid) >> pid_;
        std::string n;
        // Waits at most 200 * 50 ms, or 10 seconds, for the number.
        for (int i = 0; i < 200 && n.empty(); i++) {
            std::ifstream(number) >> n;
            if (n.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(n.empty()) << "Xvfb did not start";
        plat::env_set("DISPLAY", (":" + n).c_str());
    }
};

// GoogleTest owns the environment from here on and deletes it itself.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new GlEnvironment);

}  // namespace

std::vector<u8> gl_test_read(const GlTexture& t) {
    std::vector<u8> out(size_t(t.width) * t.height * 4);
    // A texture that was never made gives an empty vector.
    if (!t.texture) return {};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, video_gl_kit.read_fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.texture, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, t.width, t.height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return out;
}
