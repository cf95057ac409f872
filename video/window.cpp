/*
 * Opens the game's window, hands it to a Vulkan or an OpenGL presenter, and later moves, resizes,
 * hides and closes it. video_init starts SDL and the controllers' thread, works out the window's
 * size, copies the options into video_vk_settings and then tries the presenters in turn. Vulkan
 * makes its own window and calls back through hooks during set-up, while the OpenGL attempt makes
 * the window here. The result is shared in video_window and g_opengl, which the later calls read
 * to find the window and the API behind it. video_shutdown undoes the start and must come last, as
 * it ends SDL.
 */
#include "video/window.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/activity.h"
#include "base/log.h"
#include "platform/system.h"
#include "video/video.h"
#include "video/vk/hdr.h"
#include "video/vk/kit.h"
#include "video/vk/queue.h"
#include "video/vk/setup.h"

static_assert(int(filter_nearest) == video_gl_filter_nearest && int(filter_linear) == video_gl_filter_linear &&
                  int(filter_sharp) == video_gl_filter_sharp && int(filter_fsr) == video_gl_filter_fsr &&
                  int(filter_fxaa) == video_gl_filter_fxaa,
              "the OpenGL frame carries the filter option's values");

SDL_Window* video_window = nullptr;
// Read while video_init runs, so it must be set before: true leaves out SDL's joystick systems and
// the controllers' thread.
bool video_input_off = false;

namespace {

// Window sizes at scale 1, indexed by the layout. A new layout needs an entry in both tables, as a
// missing one would silently be 0. layout_single never gets here: video_window_size works it out
// from the aspect.
constexpr int layout_widths[layout_count] = {400, 720, 560, 400, 320, 0, 400};
constexpr int layout_heights[layout_count] = {480, 240, 240, 240, 240, 240, 480};
constexpr size_t error_limit = 256;

bool g_opengl = false;
// Kept for video_no_driver_message, which runs after the attempts are over; while it is empty, the
// message leaves its OpenGL part out.
char g_gl_error[error_limit] = {};
// Null means no thread, whether switched off or failed to start; video_controllers_thread_running
// passes this on.
SDL_Thread* g_controllers = nullptr;
SDL_atomic_t g_controllers_stop;
int g_display_misses = 0;

bool has_env(const char* name) {
    return std::getenv(name) != nullptr;
}

int test_displays() {
    const char* v = std::getenv("VXN_TEST_DISPLAYS");
    if (!v) return 0;
    long n = std::strtol(v, nullptr, 10);
    // Only 1 to 64 counts: "3" gives 3, while "0", "-1", "65" and "abc" all give 0.
    return n > 0 && n <= 64 ? int(n) : 0;
}

int connected_displays() {
    int n = SDL_GetNumVideoDisplays();
    // SDL's error value and a count of 0 both become 1, so the loops over displays look at index 0
    // at least.
    return n < 1 ? 1 : n;
}

// Slow updates are a device scan: the game goes on meanwhile.
int controllers_body(void*) {
    // COM is Windows's alone; on POSIX the thread needs nothing of its own.
    int slow_lines = 0;
    // The flag is looked at once per round, so a stop waits for the update in progress and the 2
    // ms pause after it.
    while (!SDL_AtomicGet(&g_controllers_stop)) {
        Uint64 t0 = SDL_GetPerformanceCounter();
        SDL_JoystickUpdate();
        // Counter ticks to milliseconds: 600000 ticks at 10000000 a second are 60 ms, enough for a
        // log line. After the twentieth line the thread stays quiet.
        double ms = double(SDL_GetPerformanceCounter() - t0) * 1000.0 / double(SDL_GetPerformanceFrequency());
        if (ms >= 50.0 && slow_lines < 20) {
            slow_lines++;
            log_printf(
                "[input] a look for controllers took %.0f ms (at the start, or a device came or went; on the "
                "controllers' thread: the game went on)%s\n",
                ms, slow_lines == 20 ? "; no more of these" : "");
        }
        SDL_Delay(2);
    }
    return 0;
}

void start_controllers() {
    const char* pad = std::getenv("VXN_PAD_THREAD");
    if (video_input_off || (pad && std::strcmp(pad, "0") == 0)) return;
    // Cleared before the thread exists: a 1 left by an earlier shutdown would end the new thread
    // at once.
    SDL_AtomicSet(&g_controllers_stop, 0);
    g_controllers = SDL_CreateThread(controllers_body, "controllers", nullptr);
    if (!g_controllers)
        log_printf("video: the controllers' thread: %s (they are updated each frame instead)\n", SDL_GetError());
}

bool display_logged() {
    return video_display_logged;
}

// The presenter's set-up logs the line once its window is up.
void log_display_from_vulkan() {
    // The hook runs while video_vk_init is still at work, before vulkan_attempt stores the window,
    // so it has to be stored here first. The next hook does the same.
    video_window = video_vk.window;
    video_log_display();
}

// The automatic internal resolution from the new window's drawable.
void auto_resolution_from_vulkan(int, int) {
    video_window = video_vk.window;
    video_set_resolution(0);
}

void log_display_again() {
    // Repeats the line after a change of screen, but holds back until it has been logged once, so
    // a start in fullscreen doesn't print it early.
    if (video_display_logged) video_log_display();
}

// The Vulkan presenter's window becomes the video output's.
int vulkan_attempt(int width, int height, bool allow_opengl) {
    // Gives 0 when the window is up and 1 when Vulkan wants OpenGL tried first; other values are
    // failures.
    int r = video_vk_init(width, height, allow_opengl);
    native_activity_at(0, nullptr);
    if (r == 0) {
        video_window = video_vk.window;
        return 0;
    }
    // An empty text leaves the earlier reason standing. The teardown also runs for result 1, so
    // the OpenGL attempt doesn't start with Vulkan's window still open.
    if (video_vk_fail_text[0]) video_fail_text = video_vk_fail_text;
    video_vk_teardown();
    return r;
}

int opengl_attempt(int width, int height) {
    // SDL keeps these attributes from one window to the next and uses them when the window is
    // made, so they are reset and set before SDL_CreateWindow.
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    if (has_env("VXN_GL_DEBUG")) SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_DEBUG_FLAG);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    int fullscreen = video_options.fullscreen.load();
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    // Hidden until the switch to fullscreen below is done, so the player doesn't see a small
    // window first.
    if (fullscreen != 0) flags |= SDL_WINDOW_HIDDEN;
    int pos = video_display_position();
    video_window = SDL_CreateWindow("Tidewell", pos, pos, width, height, flags);
    if (!video_window) {
        std::snprintf(g_gl_error, sizeof g_gl_error, "%s", SDL_GetError());
        log_printf("video: OpenGL window: %s\n", g_gl_error);
        return -1;
    }
    SDL_SetWindowMinimumSize(video_window, 320, 240);
    if (fullscreen == 1 || fullscreen == 2) {
        SDL_SetWindowFullscreen(video_window, fullscreen == 1 ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_FULLSCREEN);
        log_display_again();
        SDL_ShowWindow(video_window);
        SDL_RaiseWindow(video_window);
    }
    if (video_gl_init(video_window, g_gl_error, sizeof g_gl_error) == 0) {
        // Must be set before the calls below: video_apply_swap_interval returns at once while it
        // is false, and video_drawable_size would ask the Vulkan side.
        g_opengl = true;
        video_apply_swap_interval();
        video_hdr_none();
        if (video_options.resolution_auto.load()) video_set_resolution(0);
        log_printf("video: presenting with OpenGL\n");
        video_log_display();
        return 0;
    }
    log_printf("video: OpenGL: %s\n", g_gl_error);
    // OpenGL goes before the window it draws to. The pointer is cleared because video_init may go
    // on to a second Vulkan attempt.
    video_gl_shutdown();
    SDL_DestroyWindow(video_window);
    video_window = nullptr;
    g_opengl = false;
    return -1;
}

}  // namespace

// Gives 0 by 0 without a window. The size is in pixels, which on a high-density display can exceed
// the window's own size.
void video_drawable_size(int* width, int* height) {
    *width = *height = 0;
    if (!video_window) return;
    if (g_opengl)
        SDL_GL_GetDrawableSize(video_window, width, height);
    else
        SDL_Vulkan_GetDrawableSize(video_window, width, height);
}

bool video_controllers_thread_running() {
    return g_controllers != nullptr;
}

void video_window_size(int layout, int scale, f32 window_aspect, int usable_w, int usable_h, int* width, int* height) {
    if (scale < 1) scale = 1;
    // The width follows the aspect: scale 2 at 1.6 gives 768 by 480. This layout returns before
    // the fit to the display below.
    if (layout == layout_single) {
        *width = int(std::lroundf(f32(scale) * 240.0f * window_aspect));
        *height = scale * 240;
        return;
    }
    if (layout < 0 || layout >= layout_count) layout = layout_stacked;
    const int w = layout_widths[layout], h = layout_heights[layout];
    // Lowers the scale until the window fits with a twentieth of the height to spare. A 400 by 480
    // layout at scale 3 on 1920 by 1040 needs 1440 + 52 rows, too many; scale 2 needs 960 + 52 and
    // stays. Scale 1 is kept even if it doesn't fit, and unknown bounds (0) skip the fit.
    if (usable_w > 0 && usable_h > 0) {
        while (scale > 1 && (w * scale > usable_w || h * scale + usable_h / 20 > usable_h)) scale--;
    }
    *width = w * scale;
    *height = h * scale;
}

std::string video_no_driver_text(const char* failure, const char* gl_error, const char* details) {
    char text[1536];
    const bool gl = gl_error && *gl_error;
    std::snprintf(text, sizeof text,
                  "Tidewell could not open its window: it needs a graphics driver\n"
                  "with Vulkan or OpenGL 3.3, and this computer has none that can show one.\n\n"
                  "Update the graphics driver from AMD, NVIDIA or Intel. Graphics older\n"
                  "than OpenGL 3.3 (Intel's before its 3rd-generation processors, for\n"
                  "example) cannot run tidewell.\n\n"
                  "Reason: %s%s%s\nDetails: %s",
                  failure && *failure ? failure : "unknown", gl ? "; OpenGL: " : "", gl ? gl_error : "",
                  details && *details ? details : "the log");
    return text;
}

// Displays are chosen by name, so equal names are numbered: with 0 earlier ones the name stays
// plain, with 1 it becomes "Display (2)".
std::string video_display_name_counted(const char* name, int earlier_same) {
    std::string base = name && *name ? name : "Display";
    if (earlier_same >= 1) base += " (" + std::to_string(earlier_same + 1) + ")";
    return base;
}

std::string video_test_display_name(int number) {
    char text[48];
    // The precision of 0 makes %.0d print nothing for the value 0, so number 0 gives "Test
    // display" and number 1 gives "Test display (2)".
    std::snprintf(text, sizeof text, "Test display%s%.0d%s", number > 0 ? " (" : "", number > 0 ? number + 1 : 0,
                  number > 0 ? ")" : "");
    return text;
}

int video_init(int scale) {
    // Has to happen before the first Vulkan attempt, as layers are picked when the instance is
    // made. A value the user has already set is left alone.
    if (has_env("ENABLE_VK_LAYER_VALVE_steam_fossilize_1") && !has_env("DISABLE_VK_LAYER_VALVE_steam_fossilize_1")) {
        plat::env_set("DISABLE_VK_LAYER_VALVE_steam_fossilize_1", "1");
        log_printf("video: Steam's shader pre-caching layer left out (the game keeps its own pipeline cache)\n");
    }
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    // Keeps SDL's event handling from updating the controllers itself, which could hold up a frame
    // during a device scan; controllers_body does it instead. These hints are set before SDL_Init
    // so that the joystick start sees them.
    SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "1");
    Uint32 systems = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
    if (!video_input_off) systems |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
    if (SDL_Init(systems) != 0) {
        log_printf("video: SDL_Init: %s\n", SDL_GetError());
        video_fail_text = std::string("SDL_Init: ") + SDL_GetError();
        return -1;
    }
    // Without a display SDL falls back on a driver that shows nothing: a
    // window there is one no player can see or close, so it counts as none
    // unless SDL_VIDEODRIVER asked for it.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    // The hint may be a list such as "x11,dummy", so the driver's name is searched for within it.
    if (driver && (!std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy")) &&
        !(asked && std::strstr(asked, driver))) {
        log_printf("video: no display to open a window on (SDL has only its %s driver)\n", driver);
        video_fail_text = std::string("no display (SDL's ") + driver + " driver only)";
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return -1;
    }
    // Comes after SDL_Init, whose joystick system the thread uses, and after the early returns, so
    // those leave no thread running.
    start_controllers();

    int usable_w = 0, usable_h = 0;
    SDL_Rect bounds;
    if (SDL_GetDisplayUsableBounds(0, &bounds) == 0) {
        usable_w = bounds.w;
        usable_h = bounds.h;
    }
    int width = 0, height = 0;
    video_window_size(video_options.layout.load(), scale, video_options.window_aspect.load(), usable_w, usable_h,
                      &width, &height);

    VideoVkSettings& s = video_vk_settings;
    s.fullscreen = video_options.fullscreen.load();
    s.vsync = video_options.vsync.load();
    s.frame_rate = video_options.frame_rate.load();
    s.resolution_auto = video_options.resolution_auto.load();
    // The settings and the hooks must be in place before vulkan_attempt, since the presenter calls
    // the hooks during its set-up.
    video_vk_set_hooks(
        VideoVkHooks{video_display_position, log_display_from_vulkan, display_logged, auto_resolution_from_vulkan});

    const int renderer = video_options.renderer.load();  // 0 automatic, 1 vulkan, 2 opengl
    int vk = -1;
    // With the automatic renderer, a result of 1 leads to OpenGL and, if that fails, to Vulkan
    // again with allow_opengl false, so it can't ask for OpenGL twice. Any other failure leaves
    // OpenGL as the last try. A fixed choice of 1 or 2 never tries the other API.
    if (renderer != 2) {
        vk = vulkan_attempt(width, height, renderer == 0);
        if (vk == 0) return 0;
        if (renderer == 1) return -1;
    }
    if (opengl_attempt(width, height) == 0) return 0;
    if (vk == 1) {
        // Vulkan asked for OpenGL first: now its render-pass mode.
        if (vulkan_attempt(width, height, false) == 0) return 0;
    }
    return -1;
}

void video_no_driver_message(const char* details) {
    if (video_window) SDL_HideWindow(video_window);
    std::string text = video_no_driver_text(video_fail_text.c_str(), g_gl_error, details);
    // For runs with nobody there to close a box. The text goes to the log here, and also when the
    // box can't be shown.
    if (has_env("VXN_NO_MESSAGE_BOX")) {
        log_printf("video: (the message, left out: VXN_NO_MESSAGE_BOX) %s\n", text.c_str());
        return;
    }
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "tidewell", text.c_str(), nullptr) != 0)
        log_printf("video: (the message, not shown: %s) %s\n", SDL_GetError(), text.c_str());
}

bool video_uses_opengl() {
    return g_opengl;
}

void video_apply_swap_interval() {
    // Harmless to call with Vulkan presenting. With vsync on, the launcher at 60 waits for the
    // display; at 120, or in the game run, the interval is 0.
    if (!g_opengl) return;
    // Only the launcher waits for the display; the game run paces itself.
    const bool wait =
        video_options.vsync.load() && video_options.frame_rate.load() <= 60 && video_vk_settings.launcher_mode.load();
    video_gl_swap_interval(wait ? 1 : 0);
}

void video_log_path(const char*) {}

void video_show_window(bool show) {
    if (!video_window) return;
    if (show) {
        SDL_ShowWindow(video_window);
        SDL_RaiseWindow(video_window);
    } else {
        SDL_HideWindow(video_window);
    }
}

void video_set_fullscreen(bool on) {
    int kind = on ? video_options.fullscreen_kind.load() : 0;
    // Any kind other than 2 becomes 1, the desktop-sized fullscreen. Both copies are stored before
    // the window check, so a call made before video_init still decides how the window opens.
    if (on && kind != 2) kind = 1;
    video_options.fullscreen = kind;
    video_vk_settings.fullscreen = kind;
    if (!video_window) return;
    SDL_SetWindowFullscreen(video_window, kind == 1   ? SDL_WINDOW_FULLSCREEN_DESKTOP
                                          : kind == 2 ? SDL_WINDOW_FULLSCREEN
                                                      : 0);
    log_display_again();
}

void video_set_display(const char* name) {
    if (!name || video_set_option("display", name) != 0) return;
    // The choice is already stored by now; in the launcher, or without a window, it waits for
    // video_display_position to use it when the next window is made.
    if (!video_window || !*name || video_vk_settings.launcher_mode.load()) return;
    const int count = connected_displays();
    const int current = SDL_GetWindowDisplayIndex(video_window);
    char text[video_display_name_limit];
    for (int i = 0; i < count; i++) {
        int w = 0, h = 0;
        video_display_name(i, text, sizeof text, &w, &h);
        if (std::strcmp(text, name) != 0) continue;
        if (i == current) return;
        const int fullscreen = video_options.fullscreen.load();
        // Fullscreen is left before the move and entered again after it, so that the window takes
        // the new display's size. The HDR check follows because the new display may differ in
        // that.
        if (fullscreen) SDL_SetWindowFullscreen(video_window, 0);
        SDL_SetWindowPosition(video_window, int(SDL_WINDOWPOS_CENTERED_DISPLAY(i)),
                              int(SDL_WINDOWPOS_CENTERED_DISPLAY(i)));
        if (fullscreen)
            SDL_SetWindowFullscreen(video_window,
                                    fullscreen == 2 ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
        log_display_again();
        if (video_presenter_ok) video_check_hdr();
        return;
    }
}

int video_display_count() {
    return connected_displays() + test_displays();
}

int video_display_name(int n, char* out, size_t size, int* width, int* height) {
    const int count = connected_displays();
    std::string name;
    // Numbers past the connected displays are the test ones, counted from 0 again: with 2
    // connected, 3 is test number 1.
    if (n >= count) {
        name = video_test_display_name(n - count);
        *width = 1920;
        *height = 1080;
    } else {
        SDL_DisplayMode mode{};
        if (SDL_GetDesktopDisplayMode(n, &mode) == 0) {
            *width = mode.w;
            *height = mode.h;
        } else {
            *width = *height = 0;
        }
        auto display_name = [](int i) {
            const char* s = SDL_GetDisplayName(i);
            return std::string(s && *s ? s : "Display");
        };
        const std::string own = display_name(n);
        int earlier = 0;
        // Counts the displays before this one with the same name: of two called "Panel", the
        // second has 1 earlier and becomes "Panel (2)".
        for (int i = 0; i < n; i++) earlier += display_name(i) == own;
        name = video_display_name_counted(own.c_str(), earlier);
    }
    if (!out || size == 0) return 0;
    int written = std::snprintf(out, size, "%s", name.c_str());
    // The length really stored, without the closing null: "Test display" in a buffer of 8 is cut
    // to "Test di" and gives 7.
    return written < 0 ? 0 : written >= int(size) ? int(size) - 1 : written;
}

int video_display_position() {
    const char* chosen = video_options.display;
    // The value serves as both x and y, as SDL packs the display's index into its centred
    // position. The launcher keeps to the main display.
    if (!*chosen || video_vk_settings.launcher_mode.load()) return int(SDL_WINDOWPOS_CENTERED);
    const int count = connected_displays();
    char text[video_display_name_limit];
    for (int i = 0; i < count; i++) {
        int w = 0, h = 0;
        video_display_name(i, text, sizeof text, &w, &h);
        if (std::strcmp(text, chosen) == 0) return int(SDL_WINDOWPOS_CENTERED_DISPLAY(i));
    }
    // Each attempt to open a window asks for the position again, so only the first miss is logged.
    if (g_display_misses++ == 0)
        log_printf("video: the display chosen for the game, %s, is not connected: the main one\n", chosen);
    return int(SDL_WINDOWPOS_CENTERED);
}

int video_display_refresh() {
    if (!video_window) return 0;
    SDL_DisplayMode mode{};
    int index = SDL_GetWindowDisplayIndex(video_window);
    if (index < 0 || SDL_GetCurrentDisplayMode(index, &mode) != 0) return 0;
    // 0 stands for unknown: no window, a failed query, or a display that gives no rate.
    return mode.refresh_rate > 0 ? mode.refresh_rate : 0;
}

void video_shutdown() {
    if (video_vk.dev) {
        // The GPU must have finished before the overlay's objects go, as work in flight may still
        // use them.
        video_queue_idle();
        // The settings overlay's Vulkan drawing goes before the device's
        // objects it draws with.
        video_vk_overlay_stop();
    }
    if (g_opengl) video_gl_shutdown();
    // The thread is joined before SDL_Quit, because it calls SDL_JoystickUpdate until it sees the
    // flag.
    if (g_controllers) {
        SDL_AtomicSet(&g_controllers_stop, 1);
        SDL_WaitThread(g_controllers, nullptr);
        g_controllers = nullptr;
    }
    SDL_Quit();
}
