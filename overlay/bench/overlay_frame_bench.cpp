// The main thread's processor time for one overlay frame as the game run
// draws it most of the time: the menu hidden, the frames-per-second readout
// on (Overlay::Frame and the backend's recording of the draw data, through
// RenderVulkan or RenderOpenGL). The driver's own drawing afterwards (the
// submission and its fence, the OpenGL finish) is left out.
//
//   vulkan [frames]  on the CPU Vulkan device (lavapipe) without a window,
//                    into an off-screen image inside a render pass or a
//                    dynamic-rendering scope (both are timed)
//   opengl [frames]  on an OpenGL 3.3 core context of a hidden SDL window
//                    (needs an X server)
//   ... menu         the settings menu open instead (the whole call is then
//                    the hook the presenter calls, overlay_render_vulkan or
//                    overlay_render_opengl)
//   ... display      the menu open at its DISPLAY tab, the longest page of
//                    rows
//   ... controls     the menu open at its CONTROLS tab (its 24 binding rows
//                    and the face-button diagram), the page the host builds
//                    from the input module's defaults
//
// Each prints the whole call and then its two parts timed apart (the frame,
// and the backend's recording of its draw data; on a software device the
// OpenGL recording includes the driver's vertex work on this thread).
//
// A timed tool: run it from a Release build (no sanitizers), for instance
// overlay/bench/overlay_frame_bench vulkan 3000.
#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_vulkan.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "overlay/tests/offscreen_overlay.h"
#include "platform/system.h"
#include "video/gl/gl.h"
#include "video/vk/kit.h"
#include "video/vk/tests/offscreen.h"

namespace {

constexpr int W = 1920, H = 1080;

struct Figures {
    std::vector<f64> ms;
    void print(const char* what) {
        std::sort(ms.begin(), ms.end());
        f64 sum = 0;
        for (f64 v : ms) sum += v;
        std::printf("%-28s %zu frames: mean %.4f ms, median %.4f ms, 95th %.4f ms, best %.4f ms\n", what, ms.size(),
                    sum / f64(ms.size()), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.front());
    }
};

bool menu_open = false;
bool display_tab = false;
bool controls_tab = false;

// The overlay as the game run has it after its start hint: hidden, the
// readout on, a picture counted every frame; or with the menu open.
EMBR::Overlay& game_overlay() {
    EMBR::Overlay& o = EMBR::Overlay::Get();
    EMBR::Settings s = EMBR::settings_defaults();
    s.show_fps = !menu_open;
    o.SetSettings(s);
    if (menu_open) o.SetVisible(true);
    if (display_tab) o.requested_tab = 1;
    if (controls_tab) {
        overlay_post_controls();
        o.requested_tab = 3;
    }
    return o;
}

const char* label(const char* what) {
    static std::string text;
    text = std::string(what) + (display_tab    ? ", DISPLAY tab"
                                : controls_tab ? ", CONTROLS tab"
                                : menu_open    ? ", menu open"
                                               : "");
    return text.c_str();
}

int run_vulkan(int frames, bool dynamic) {
    Offscreen gpu;
    gpu.validation = false;
    if (!gpu.start(offscreen_modes[dynamic ? 0 : 2])) {
        std::fprintf(stderr, "overlay_frame_bench: no Vulkan device: %s\n", gpu.skip.c_str());
        return 1;
    }
    PresentImage t = gpu.target(W, H);
    EMBR::Overlay& o = game_overlay();
    std::mutex queue_mutex;
    const EMBR::OverlayVulkanInit r =
        offscreen_overlay_init(offscreen_overlay_pass(dynamic, VK_ATTACHMENT_LOAD_OP_CLEAR), 3, &queue_mutex,
                               offscreen_overlay_gipa<std::abort>);
    o.InitVulkan(r);
    if (!o.backend_ready) return 1;
    // The whole of RenderVulkan, then its two parts apart.
    Figures whole, frame, record;
    for (int i = -100; i < 2 * frames; i++) {
        overlay_frame_counter++;
        gpu.begin();
        video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
        const f64 start = plat::thread_cpu_seconds();
        if (i < frames) {
            overlay_render_vulkan(video_vk.cmdbuf, W, H);
        } else {
            o.Frame(W, H, ImGui_ImplVulkan_NewFrame);
            const f64 framed = plat::thread_cpu_seconds();
            ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), video_vk.cmdbuf);
            frame.ms.push_back((framed - start) * 1000);
            record.ms.push_back((plat::thread_cpu_seconds() - framed) * 1000);
        }
        const f64 took = plat::thread_cpu_seconds() - start;
        video_end_target();
        video_image_drawn(&t);
        if (!gpu.submit()) return 1;
        if (i >= 0 && i < frames) whole.ms.push_back(took * 1000);
    }
    whole.print(label(dynamic ? "vulkan, dynamic rendering" : "vulkan, render pass"));
    frame.print("  Overlay::Frame");
    record.print("  recording the draw data");
    o.Shutdown();
    gpu.destroy(&t);
    gpu.stop();
    return 0;
}

int run_opengl(int frames) {
    using namespace glfn;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "overlay_frame_bench: no video: %s\n", SDL_GetError());
        return 1;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_Window* window = SDL_CreateWindow("overlay_frame_bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
    const char* missing = nullptr;
    if (!context || video_gl_load(&missing) != 1) {
        std::fprintf(stderr, "overlay_frame_bench: no OpenGL context: %s\n", SDL_GetError());
        return 1;
    }
    // An off-screen target of the game window's size.
    GLuint texture = 0, fbo = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    EMBR::Overlay& o = game_overlay();
    o.InitOpenGL();
    if (!o.backend_ready) return 1;
    Figures whole, frame, record;
    for (int i = -100; i < 2 * frames; i++) {
        overlay_frame_counter++;
        glViewport(0, 0, W, H);
        glClear(GL_COLOR_BUFFER_BIT);
        const f64 start = plat::thread_cpu_seconds();
        if (i < frames) {
            overlay_render_opengl(W, H);
        } else {
            o.Frame(W, H, ImGui_ImplOpenGL3_NewFrame);
            const f64 framed = plat::thread_cpu_seconds();
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            frame.ms.push_back((framed - start) * 1000);
            record.ms.push_back((plat::thread_cpu_seconds() - framed) * 1000);
        }
        const f64 took = plat::thread_cpu_seconds() - start;
        glFinish();
        if (i >= 0 && i < frames) whole.ms.push_back(took * 1000);
    }
    whole.print(label("opengl"));
    frame.print("  Overlay::Frame");
    record.print("  recording the draw data");
    o.Shutdown();
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    for (int i = 2; i < argc; i++) {
        display_tab |= std::strcmp(argv[i], "display") == 0;
        controls_tab |= std::strcmp(argv[i], "controls") == 0;
        menu_open |= display_tab || controls_tab || std::strcmp(argv[i], "menu") == 0;
    }
    if (what == "vulkan") return run_vulkan(frames, true) | run_vulkan(frames, false);
    if (what == "opengl") return run_opengl(frames);
    std::fprintf(stderr, "usage: overlay_frame_bench vulkan|opengl [frames] [menu|display|controls]\n");
    return 2;
}
