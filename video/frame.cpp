/*
 * Runs one pass of the main thread, from input events to a presented picture. A pass snapshots
 * both screens, gets their pixels from a renderer's image or from a CPU read into video_cpu_top
 * and video_cpu_bottom, follows the window's size, and then draws through OpenGL or Vulkan unless
 * nothing changed. What has to outlive a pass sits in g; a lost picture sets g.lost, and passes
 * with a window then return false until that state is reset. The values skip() compares are stored
 * only by passes that go on to present, so a change is still noticed after skipped passes. The
 * game view and the overlay are reached through the optional pointers in g_calls, each tested
 * before its call.
 */
#include "video/frame.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/activity.h"
#include "base/log.h"
#include "base/settings.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_time.h"
#include "state/state.h"
#include "video/events.h"
#include "video/input/state.h"
#include "video/screen_cpu.h"
#include "video/video.h"
#include "video/vk/diag.h"
#include "video/vk/frame.h"
#include "video/vk/setup.h"
#include "video/vk/swapchain.h"

namespace {

VideoFrameCalls g_calls{};

// ---- Switches

struct SeqSwitch {
    bool on = false;
    long first = 0, count = 30, step = 1;
};

// Fields left out of the text keep their defaults: "10" dumps passes 10 to 39, and "0,100,10"
// dumps passes 0, 10 and so on up to 90. A step below 1 becomes 1, which also keeps the modulo in
// dumps_and_pattern from dividing by zero.
SeqSwitch read_seq() {
    SeqSwitch s;
    const char* text = std::getenv("VXN_SEQ");
    if (!text) return s;
    long v[3] = {0, 30, 1};
    const int n = std::sscanf(text, "%ld,%ld,%ld", &v[0], &v[1], &v[2]);
    if (n < 1) return s;
    s.on = true;
    s.first = v[0];
    s.count = v[1];
    s.step = v[2] > 1 ? v[2] : 1;
    return s;
}

const SeqSwitch& seq_switch() {
    static const SeqSwitch s = read_seq();
    return s;
}

// A number of seconds with an optional word after a comma.
struct TimedTest {
    bool on = false;
    f64 after = 0;
    bool word = false;  // ",fail" or ",hang"
};

// The word counts only when it follows the number directly after a comma and matches to the end of
// the text: with the word "hang", "5,hang" gives 5 and true, while "5,other" still turns the test
// on, with word false.
TimedTest read_timed(const char* name, const char* word) {
    TimedTest t;
    const char* text = std::getenv(name);
    if (!text || !text[0]) return t;
    char* end = nullptr;
    const f64 v = std::strtod(text, &end);
    // Written as !(v >= 0) so that a NaN is refused along with negative numbers; the upper bound
    // refuses infinity.
    if (end == text || !(v >= 0) || v > 1e6) {
        log_printf("video: %s=%s is not a number of seconds, so the test stays off\n", name, text);
        return t;
    }
    t.on = true;
    t.after = v;
    t.word = *end == ',' && std::strcmp(end + 1, word) == 0;
    return t;
}

struct StallSwitch {
    bool on = false;
    f64 start = 0, period = 0, hold_ms = 0;
};

StallSwitch read_stall() {
    StallSwitch s;
    const char* text = std::getenv("VXN_TEST_STALL");
    if (!text) return s;
    // All three numbers are needed. On a short or malformed text some fields may already be
    // filled, so callers go by on alone.
    if (std::sscanf(text, "%lf,%lf,%lf", &s.start, &s.period, &s.hold_ms) != 3 || !(s.start >= 0)) return s;
    s.on = true;
    return s;
}

bool every_tick() {
    static const bool on = std::getenv("VXN_PRESENT_EVERY_TICK") != nullptr;
    return on;
}

bool test_pattern() {
    static const bool on = std::getenv("VXN_TESTPATTERN") != nullptr;
    return on;
}

// ---- The pass's state (main thread)

struct PassState {
    bool started = false;
    f64 first_pass = 0;
    // No real size is negative, so the first pass can tell that no size was recorded yet.
    int last_w = -1, last_h = -1;
    u32 last_top = 0, last_bottom = 0, last_fi = 0;
    // Negative until a picture was presented; skip() then refuses to skip, and no gap is
    // accounted.
    f64 last_present = -1;
    bool last_status_shown = false, last_overlay_shown = false;
    bool stereo_noted = false;
    // The width gl_status was painted for. A different scale gives a different width, and that
    // forces a repaint.
    int gl_status_width = 0;
    long dumps = 0;
    bool surface_test_done = false;
    bool gpu_test_started = false, gpu_test_done = false;
    f64 gpu_test_first = 0;
    f64 next_stall = -1;
    bool lost = false;
    std::vector<u8> gl_status;
};
PassState g;

// Replaces the text at index 0. The step that updates the joysticks keeps the result and hands it
// back in when it is done.
const char* activity(const char* text) {
    return native_activity_at(0, text);
}

bool menu_shown() {
    return g_calls.overlay_visible && g_calls.overlay_visible();
}

bool launcher() {
    return g_calls.overlay_launcher_mode && g_calls.overlay_launcher_mode();
}

// Final for the run: video_frame tests g.lost near its start and does no further work once it is
// set.
void lose(const char* what) {
    g.lost = true;
    video_picture_lost(what);
}

// The Vulkan frame's losses carry its failure text as their detail.
void lose_vk(const char* what) {
    // Set before lose() so that the detail is in place when the loss is reported. gpu_check fills
    // in a text of its own and calls lose() directly.
    video_fail_text = video_vk_fail_text;
    lose(what);
}

// Where the screens go in a target of w x h: the layout's rectangles, and
// in the single layout (the game view's) the view's rectangle with the
// touch screen's rectangle handed to the overlay.
void place_screens(u32 w, u32 h, const u8* bottom_picture, ScreenRect* top, ScreenRect* bottom) {
    video_layout_rects(int(w), int(h), top, bottom);
    const bool single = video_effective_layout() == layout_single;
    if (g_calls.view_set_active) g_calls.view_set_active(single ? 1 : 0);
    // Zeroed so that without a view_frame callback the layout's own top rectangle stays in force
    // and the overlay gets an empty touch rectangle.
    f32 view[4] = {0, 0, 0, 0}, touch[4] = {0, 0, 0, 0};
    if (g_calls.view_frame) g_calls.view_frame(bottom_picture, video_now(), 0, f32(w), f32(h), view, touch);
    if (!single) {
        if (g_calls.overlay_set_touch_rect) g_calls.overlay_set_touch_rect(nullptr);
        return;
    }
    // A view narrower or lower than one pixel is ignored, which leaves the rectangle from
    // video_layout_rects.
    if (view[2] >= 1 && view[3] >= 1) *top = ScreenRect{view[0], view[1], view[2], view[3], 1};
    // In the single layout the bottom screen is not drawn by the presenter; its place goes to the
    // overlay as the touch rectangle instead.
    bottom->shown = 0;
    if (g_calls.overlay_set_touch_rect) g_calls.overlay_set_touch_rect(touch);
}

// This pass's snapshot. It is kept outside video_frame because the read_top hook takes no
// arguments and still has to reach it.
ScreenInfo g_top{}, g_bottom{};

// Given to the Vulkan frame as a hook: step 7 leaves the CPU picture unread when the renderer
// holds the top screen, and this fills it from the same snapshot.
void read_top_now() {
    video_read_screen_cpu(&g_top);
}

void register_hooks() {
    static bool done = false;
    if (done) return;
    done = true;
    VideoVkFrameHooks h{};
    h.place = place_screens;
    h.read_top = read_top_now;
    // The pointer is looked up in g_calls at each call, so calls registered after the hooks still
    // take effect.
    h.overlay_render = [](VkCommandBuffer cb, int w, int h) {
        if (g_calls.overlay_render_vulkan) g_calls.overlay_render_vulkan(cb, w, h);
    };
    h.draw_text = video_text_bitmap;
    video_vk_set_frame_hooks(h);
}

// ---- Steps

void stall_test(f64 now) {
    // The next hold is counted from the end of the last one. With "5,10,200" the thread is held
    // from 5.0 s to 5.2 s after the first pass, and again at about 15.2 s.
    static const StallSwitch s = read_stall();
    if (!s.on) return;
    if (g.next_stall < 0) g.next_stall = g.first_pass + s.start;
    if (now < g.next_stall) return;
    log_printf("test: the main thread held %.0f ms\n", s.hold_ms);
    kernel_sleep_ns(i64(s.hold_ms * 1e6));
    g.next_stall = video_now() + s.period;
}

bool rgb_format(const ScreenInfo& s) {
    const u32 f = s.format & 7;
    return f == 1 || f == 2;
}

// Step 7: whether the renderer holds the top screen's picture.
bool top_on_gpu(const ScreenInfo& top) {
    // Tests that need no lock come first, so the renderer's screen list is locked only when an
    // answer is possible.
    if (!video_presenter_ok || !video_vk_gpu_ok || !top.set || !rgb_format(top)) return false;
    u64 view = 0;
    int w = 0, h = 0;
    // The lock covers just the lookup. The view is not used afterwards, only the size that was
    // copied out.
    pica_hw_screens_lock(1);
    const int found = pica_hw_screen_image(top.left, &view, &w, &h);
    pica_hw_screens_lock(0);
    if (!found || w <= 0 || h <= 0) return false;
    // Compares the proportions by cross multiplication, so any exact multiple of 240 x 400 passes
    // without rounding: 480 x 800 gives 192000 on both sides. The 64-bit products cannot overflow.
    return u64(w) * 400 == u64(h) * 240;
}

// Step 8.
void bottom_picture(const ScreenInfo& bottom) {
    if (!bottom.set) {
        // With no bottom screen set, the picture becomes an opaque dark grey instead of keeping
        // old pixels.
        for (size_t i = 0; i < video_cpu_bottom_bytes; i += 4) {
            video_cpu_bottom[i] = video_cpu_bottom[i + 1] = video_cpu_bottom[i + 2] = 40;
            video_cpu_bottom[i + 3] = 255;
        }
        return;
    }
    // Only format 1 is offered to the renderer's read-back, although rgb_format also accepts 2.
    // Other formats, a missing read-back and a failed one all end in the CPU read below.
    if ((bottom.format & 7) == 1) {
        int got = 0;
        if (video_uses_opengl()) {
            if (g_calls.gl_screen_copy) got = g_calls.gl_screen_copy(bottom.left, video_cpu_bottom);
        } else if (video_presenter_ok && video_vk_gpu_ok) {
            got = pica_hw_screen_copy(bottom.left, video_cpu_bottom);
        }
        if (got) return;
    }
    video_read_bottom_cpu(&bottom);
}

// A picture as "P6" PPM without its alpha. Written under another name and
// then renamed: the game may end the process at any moment (its exit does
// not wait for this thread), and a dump is then whole or not there.
void write_ppm(const char* name, const u8* rgba, int w, int h) {
    const std::string part = std::string("part-") + name;
    FILE* f = std::fopen(part.c_str(), "wb");
    bool ok = f != nullptr;
    if (f) {
        std::fprintf(f, "P6 %d %d 255\n", w, h);
        std::vector<u8> rgb(size_t(w) * h * 3);
        for (size_t i = 0, n = size_t(w) * h; i < n; i++) std::memcpy(&rgb[i * 3], rgba + i * 4, 3);
        ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
        // The file is closed first in the expression so that it is closed even after a short
        // write. Its result counts because buffered data may fail to reach the disk only here.
        ok = std::fclose(f) == 0 && ok;
        ok = ok && std::rename(part.c_str(), name) == 0;
        if (!ok) std::remove(part.c_str());
    }
    if (!ok) {
        // Limits the log to five messages in total, since a directory that cannot be written would
        // fail on every dumped pass.
        static int failures = 0;
        if (failures++ < 5) log_printf("video: VXN_SEQ: %s cannot be written\n", name);
    }
}

// Step 9. A top picture that a renderer's image stands for is read from
// the frame buffer for its dump (the CPU picture is not kept up then).
void dumps_and_pattern(const ScreenInfo& top, const ScreenInfo& bottom, bool top_gpu) {
    const SeqSwitch& s = seq_switch();
    const long i = g.dumps;
    // For VXN_SEQ=100,30,10 this holds at passes 100, 110 and 120; pass 130 is already past the
    // count.
    if (s.on && i >= s.first && i < s.first + s.count && (i - s.first) % s.step == 0) {
        if (top_gpu) video_read_screen_cpu(&top);
        kernel_evtrace(48, u32(i), bottom.left);
        char name[64];
        std::snprintf(name, sizeof name, "seq_%04ld_b_%08x.ppm", i, bottom.left);
        write_ppm(name, video_cpu_bottom, video_bottom_width, video_screen_height);
        std::snprintf(name, sizeof name, "seq_%04ld_t_%08x.ppm", i, top.left);
        write_ppm(name, video_cpu_top, video_top_width, video_screen_height);
    }
    // Counts every pass that gets this far, including those skip() ends later, so the number in a
    // file name is not a count of presented pictures.
    g.dumps++;
    if (!test_pattern()) return;
    auto paint = [](u8* picture, int width) {
        for (int row = 0; row < video_screen_height; row++) {
            for (int x = 0; x < 50 && x < width; x++) {
                u8* p = picture + (size_t(row) * width + x) * 4;
                // Bands of 40 rows, told apart by the bits of row / 40. Rows 0 to 39 stay as they
                // are, 40 to 79 get full red, 80 to 119 full green without blue, and 120 to 159
                // both changes. From row 160 the bands without the green change get full blue and
                // no green.
                p[0] = (row / 40) & 1 ? 255 : p[0];
                if ((row / 40) & 2) {
                    p[1] = 255;
                    p[2] = 0;
                } else if ((row / 160) & 1) {
                    p[1] = 0;
                    p[2] = 255;
                }
            }
        }
    };
    paint(video_cpu_top, video_top_width);
    paint(video_cpu_bottom, video_bottom_width);
}

// Step 10: false when the picture was lost.
bool follow_drawable(bool first_call) {
    int w = 0, h = 0;
    video_drawable_size(&w, &h);
    static const TimedTest surface = read_timed("VXN_TEST_SURFACE_LOST", "fail");
    // The test waits for an existing swapchain and runs once; its flag is set before the remake so
    // that it cannot repeat.
    if (surface.on && !g.surface_test_done && !video_uses_opengl() && video_sc.swap &&
        video_now() - g.first_pass >= surface.after) {
        g.surface_test_done = true;
        video_test_refuse_swapchain(surface.word ? 2 : 1);
        if (video_remake_swapchain() != 0) {
            lose_vk("a swapchain (VXN_TEST_SURFACE_LOST)");
            return false;
        }
    }
    // The first call only records the size. Later a change in either direction remakes the
    // swapchain, or the whole surface if that was lost; OpenGL needs neither, but still gets the
    // automatic resolution.
    if (!first_call && (w != g.last_w || h != g.last_h)) {
        if (!video_uses_opengl()) {
            const int r = video_surface_lost ? video_remake_surface() : video_remake_swapchain();
            if (r != 0) {
                lose_vk("a swapchain for the window's new size");
                return false;
            }
        }
        if (video_options.resolution_auto.load()) video_auto_resolution(w, h);
    }
    g.last_w = w;
    g.last_h = h;
    return true;
}

// Step 11.
void overlay_and_status() {
    // Runs ahead of the skip decision, so that a status text taken here can be shown in the same
    // pass.
    activity("the settings overlay's actions");
    if (g_calls.overlay_pump) g_calls.overlay_pump();
    if (const char* text = state_status_take()) {
        char line[64];
        // Cuts the text to 63 characters plus the terminator.
        std::snprintf(line, sizeof line, "%s", text);
        video_status_show(line, 2.0);
    }
}

// Step 12: false when the GPU was lost.
bool gpu_check() {
    if (video_uses_opengl()) return true;
    static const TimedTest test = read_timed("VXN_TEST_GPU_LOST", "hang");
    const f64 now = video_now();
    // The test's clock starts at the first check, not at g.first_pass as for the surface test.
    if (!g.gpu_test_started) {
        g.gpu_test_started = true;
        g.gpu_test_first = now;
    }
    if (test.on && !g.gpu_test_done && now - g.gpu_test_first >= test.after) {
        g.gpu_test_done = true;
        video_vk_device_lost("a test (VXN_TEST_GPU_LOST)");
        // With the word "hang" the main thread never leaves this loop, so the loss is not handled
        // below.
        if (test.word)
            for (;;) kernel_sleep_ns(1000000000);
    }
    if (const char* by = video_vk_lost_by()) {
        video_fail_text = std::string("seen by ") + by;
        lose("the GPU was lost");
        return false;
    }
    return true;
}

// Step 13: whether the pass has nothing new to show.
bool skip(f64 now, bool shown_overlay, bool status_shown, u32 top_frames, u32 bottom_frames, u32 fi) {
    if (every_tick() || video_redraw) return false;
    // The previous state counts too: after the overlay closes, one more picture is needed to
    // remove it from the window.
    if (g.last_overlay_shown || shown_overlay) return false;
    if (video_status_new || status_shown != g.last_status_shown) return false;
    if (top_frames == 0 || top_frames != g.last_top) return false;
    // A new bottom picture does not force a present in the single layout, but it does in the
    // others.
    if (bottom_frames != g.last_bottom && video_effective_layout() != layout_single) return false;
    if (fi != g.last_fi) return false;
    // Even with nothing new, a picture is due once 0.1 s have gone by: a pass 0.05 s after the
    // last present is skipped, one at 0.12 s is not.
    return g.last_present >= 0 && now - g.last_present < 0.1;
}

// The OpenGL frame: 1 go on.
int gl_frame(const ScreenInfo& top, const ScreenInfo& bottom, bool shown_overlay) {
    f32 depth = 0;
    int swap = 0;
    if (!g.stereo_noted && settings_stereo(&depth, &swap) != 0 && !launcher()) {
        g.stereo_noted = true;
        log_printf("video: stereoscopic 3D chosen, not shown: it needs Vulkan\n");
    }
    int w = 0, h = 0;
    video_drawable_size(&w, &h);
    // An empty or minimized window is no failure; the pass goes on without drawing.
    if (w <= 0 || h <= 0) return 1;
    if (SDL_GetWindowFlags(video_window) & SDL_WINDOW_MINIMIZED) return 1;
    VideoGlFrame f{};
    f.drawable_width = w;
    f.drawable_height = u32(h);
    f.top = video_cpu_top;
    f.bottom = video_cpu_bottom;
    place_screens(u32(w), u32(h), video_cpu_bottom, &f.top_rect, &f.bottom_rect);
    // Whole scale steps from 1 to 4 by the window's height: 300 gives 0 and is raised to 1, 1080
    // gives 2, and 2400 gives 5 and is lowered to 4.
    int scale = h / 480;
    scale = scale < 1 ? 1 : scale > 4 ? 4 : scale;
    const int sw = 240 * scale, sh = 22 * scale;
    // The bitmap is repainted only for a new text or another scale. Otherwise status_image stays
    // null from the initialisation of f.
    if (!video_status_text.empty() && (video_status_new || sw != g.gl_status_width)) {
        g.gl_status.assign(size_t(sw) * sh * 4, 0);
        for (size_t i = 0; i < g.gl_status.size(); i += 4) {
            g.gl_status[i] = 16;
            g.gl_status[i + 1] = 24;
            g.gl_status[i + 2] = 32;
            g.gl_status[i + 3] = 210;
        }
        const int length = int(video_status_text.size());
        // Centres the text, counting 8 pixels a character before scaling: 10 characters at scale 2
        // take 160 of 480 pixels and start at 160.
        video_text_bitmap(g.gl_status.data(), sw, sh, (sw - scale * length * 8) / 2, scale * 3,
                          video_status_text.c_str(), scale);
        video_status_new = false;
        g.gl_status_width = sw;
        f.status_image = g.gl_status.data();
    }
    f.status_width = u32(sw);
    f.status_height = u32(sh);
    f.status_shown = !shown_overlay && video_now() < video_status_until ? 1 : 0;
    f.filter = video_options.filter.load();
    f.fsr_sharpness = video_options.fsr_sharpness.load();
    // Address 0 stands for no renderer image; video_gl_screen_copy returns null for it.
    f.top_address = top.set && rgb_format(top) ? top.left : 0;
    f.bottom_address = bottom.set && rgb_format(bottom) ? bottom.left : 0;
    video_gl_frame(f);
    video_stats.presented += 1;
    return 1;
}

}  // namespace

void video_set_frame_calls(const VideoFrameCalls& calls) {
    g_calls = calls;
}

void video_account_gap(f64 gap) {
    const f64 low = video_stats.gap_min_s.load();
    // Zero means that no gap was recorded yet. After gaps of 0.016, 0.020 and 0.012 the shortest
    // is 0.012 and the longest 0.020.
    if (low == 0 || low > gap) video_stats.gap_min_s = gap;
    if (gap > video_stats.gap_max_s.load()) video_stats.gap_max_s = gap;
}

// Switches already read and the registered hooks live in static locals and are not reset, so a
// changed environment variable has no effect afterwards.
void video_frame_test_reset() {
    g = PassState{};
    video_redraw = 1;
}

// Returns false when the caller should stop, either because the events asked for it or because the
// picture was lost. A skipped pass and a pass without a window return true.
bool video_frame() {
    if (!video_window) return true;
    if (g.lost) return false;
    register_hooks();
    const bool first_call = !g.started;
    if (!g.started) {
        g.started = true;
        g.first_pass = video_now();
    }
    // 1.
    video_test_pad();
    stall_test(video_now());
    // 2.
    VideoEventGeometry geo{};
    SDL_GetWindowSize(video_window, &geo.window_width, &geo.window_height);
    if (video_stereo.load() == 2) {
        geo.window_width /= 2;
        const u32 sw = video_sc.width, sh = video_sc.height;
        // With video_stereo at 2 the layout gets half the width, and half the height as well when
        // half the swapchain is taller than 4:3. A 1920 x 1080 swapchain halves both (4320 >
        // 2880), a 3840 x 1080 one only the width (4320 < 5760).
        if (sh > 1 && (sw < 2 || u64(sh) * 4 > u64(sw / 2) * 3)) geo.window_height /= 2;
    }
    video_layout_rects(geo.window_width, geo.window_height, &geo.top, &geo.bottom);
    {
        int dw = 0, dh = 0, ww = 0, wh = 0;
        video_drawable_size(&dw, &dh);
        SDL_GetWindowSize(video_window, &ww, &wh);
        // Drawable pixels for each window unit, such as 2560 / 1280 = 2. It uses the full window
        // size, not the halved one, and falls back to 1 for an empty window.
        geo.drawable_scale_x = ww >= 1 ? f32(dw) / f32(ww) : 1.0f;
        geo.drawable_scale_y = wh >= 1 ? f32(dh) / f32(wh) : 1.0f;
    }
    // 3.
    if (!video_controllers_thread_running()) {
        const char* before =
            activity("updating the controllers (SDL_JoystickUpdate: their state, a scan after a device change)");
        // Done here only when no controller thread does it. The earlier activity text is restored
        // after it, so a slow device scan is named only while it runs.
        SDL_JoystickUpdate();
        activity(before);
    }
    // 4.
    if (!video_handle_events(geo)) return false;
    video_events_after();
    // 5.
    activity("reading the screens (the bottom screen's read-back)");
    video_auto_layout_step();
    if (g_calls.input_give_back) g_calls.input_give_back(0, 0, input_buttons_held() != 0 || input_moving() ? 1 : 0);
    // 6.
    gsp_screen_info(&g_top, &g_bottom);
    const bool wanted = video_bottom_screen_wanted();
    // 7.
    const bool top_gpu = top_on_gpu(g_top);
    if (!top_gpu) video_read_screen_cpu(&g_top);
    // 8.
    if (wanted) bottom_picture(g_bottom);
    // 9.
    dumps_and_pattern(g_top, g_bottom, top_gpu);
    // 10.
    if (!follow_drawable(first_call)) return false;
    // 11.
    overlay_and_status();
    // 12.
    if (!gpu_check()) return false;
    // 13.
    const f64 now = video_now();
    const bool menu = menu_shown();
    const bool shown_overlay = menu || launcher();
    const bool status_shown = video_status_shown(now);
    const u32 top_frames = gsp_top_frames.load(), bottom_frames = gsp_bottom_frames.load();
    const u32 fi = fi_pictures_made();
    // Leaves before anything is recorded: the next pass still compares with the last picture
    // presented.
    if (skip(now, shown_overlay, status_shown, top_frames, bottom_frames, fi)) return true;
    // 14.
    if (g.last_present >= 0) video_account_gap(now - g.last_present);
    g.last_overlay_shown = shown_overlay;
    g.last_top = top_frames;
    g.last_bottom = bottom_frames;
    g.last_status_shown = status_shown;
    g.last_fi = fi;
    g.last_present = now;
    // Cleared before drawing, so that a redraw requested while the picture is made survives for
    // the next pass.
    video_redraw = 0;
    // 15.
    if (video_uses_opengl()) return gl_frame(g_top, g_bottom, menu) != 0;
    VideoVkFrameIn in{};
    in.top = {g_top.left, g_top.format, g_top.set, g_top.right};
    in.bottom = {g_bottom.left, g_bottom.format, g_bottom.set, 0};
    in.bottom_wanted = wanted;
    in.top_from_gpu = top_gpu;
    in.top_picture = video_cpu_top;
    in.bottom_picture = video_cpu_bottom;
    in.filter = video_options.filter.load();
    in.fsr_sharpness = video_options.fsr_sharpness.load();
    in.status_text = video_status_text.c_str();
    in.status_changed = &video_status_new;
    in.status_running = now < video_status_until;
    in.overlay_shown = menu;
    in.launcher = launcher();
    const char* lost = nullptr;
    if (video_vk_frame(in, &lost) == 0) {
        lose_vk(lost ? lost : "the frame");
        return false;
    }
    return true;
}
