/*
 * Draws and presents one frame for the window. video_vk_frame runs numbered steps: it makes the
 * swapchain fit the settings, waits for the last frame's fence, acquires an image, records the
 * screens, status line and overlay into the one command buffer, then submits and presents while
 * holding the queue mutex. The picture takes one of three routes to the swapchain image: a
 * CPU-scaled copy, a plain image copy, or a composition of separate game and UI images for stereo
 * and HDR. FrameState carries what must survive between frames, above all the timestamp queries
 * and the running average of how long presenting blocks. That average decides whether other
 * threads' submissions are parked meanwhile.
 */
#include "video/vk/frame.h"

#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/activity.h"
#include "base/log.h"
#include "base/settings.h"
#include "gpu/draw/pica_hw.h"
#include "platform/clock.h"
#include "platform/switches.h"
#include "platform/system.h"
#include "video/vk/choice.h"
#include "video/vk/diag.h"
#include "video/vk/hdr.h"
#include "video/vk/kit.h"
#include "video/vk/queue.h"
#include "video/vk/setup.h"
#include "video/vk/stats.h"
#include "video/vk/swapchain.h"

using namespace vkfn;

namespace {

constexpr u32 top_w = 400, bottom_w = 320, screen_h = 240;
// With an average hold above 2 ms, note_hold switches parking on.
constexpr f64 park_above_s = 0.002;
// Each frame moves the average by a twentieth of the difference, so one slow present does not
// switch parking.
constexpr f64 hold_weight = 0.05;

VideoVkFrameHooks g_hooks{};
// Null means the platform's own clock and sleep are used.
f64 (*g_clock)() = nullptr;
void (*g_sleep)(f64) = nullptr;

// The frame's state for the run.
struct FrameState {
    // Kept through video_vk_frame_destroy, along with parking_printed.
    f64 hold_avg = 0;
    int parking_printed = -1;  // -1: never set
    VkQueryPool queries = VK_NULL_HANDLE;
    // Set on the first attempt whatever its result, so a device without timestamps is not asked
    // each frame.
    bool queries_checked = false;
    f64 tick_ns = 0;
    // True while the pool holds a submitted pair that has not been read yet.
    bool stamps_written = false;
    // Counts recorded frames; all the markers of one frame share its low 24 bits.
    u32 checkpoints = 0;
    // Whether v.cpu_bottom has ever been filled; until then it cannot stand in for the bottom
    // screen.
    bool bottom_uploaded = false;
    // The watched stereo values.
    f32 depth = -1;
    int swap = -1;
    f64 changed_at = 0;
    f32 printed_depth = -1;
    int printed_swap = -1;
    bool overlay_was_shown = false;
    f64 mode_checked_at = -1;
    // Negative until a first present gives the limiter something to measure from.
    f64 last_present_start = -1;
    PresentImage status_img{};
    std::string status_drawn;  // the text in status_img
};
FrameState g;

f64 seconds() {
    return g_clock ? g_clock() : plat::monotonic_seconds();
}

void sleep_for(f64 s) {
    if (g_sleep)
        g_sleep(s);
    else
        plat::sleep_precise(s);
}

// A switch holding one number; its default when unset or refused.
f64 switch_or(const char* name, f64 low, f64 high, f64 fallback) {
    f64 v = 0;
    // A value that is out of range or unreadable is logged with the reason and then treated as if
    // the switch were unset.
    switch (plat::switch_number(name, low, high, false, &v)) {
    case plat::SwitchNumber::Read: return v;
    case plat::SwitchNumber::Refused: {
        const char* text = plat::env_get(name);
        log_printf("video: %s\n", plat::switch_refusal(name, text ? text : "", low, high).c_str());
        return fallback;
    }
    default: return fallback;
    }
}

f64 hold_ms_switch() {
    // The static reads the switch once, so a refusal is logged once and not every frame. Zero, the
    // default, adds no wait.
    static const f64 v = switch_or("VXN_PRESENT_HOLD_MS", 0, 1000, 0);
    return v;
}

f64 limiter_switch() {
    static const f64 v = switch_or("VXN_TEST_LIMITER", 0, 1000, 0);
    return v;
}

// Names a step in the main thread's activity slot; the earlier text back.
const char* activity(const char* text) {
    // Callers keep the returned text and put it back afterwards, which lets steps nest.
    return native_activity_at(0, text);
}

void checkpoint(u32 kind) {
    if (!video_vk_set_checkpoint) return;
    // The marker is a number in pointer form, which checkpoint_report unpacks: kind 9 in frame 5
    // gives 0x09000005. The kinds passed in this file are the values of VideoCheckpointKind.
    const uintptr_t marker = uintptr_t(kind << 24 | (g.checkpoints & 0xFFFFFF));
    video_vk_set_checkpoint(video_vk.cmdbuf, reinterpret_cast<const void*>(marker));
}

// Remakes the swapchain; false (with *lost set) when that failed.
bool remake(const char* what, const char** lost) {
    if (video_remake_swapchain() == 0) return true;
    *lost = what;
    return false;
}

// Stereo: the watched depth and swap, printed once they have been still for 1 s.
void watch_stereo(f64 now) {
    f32 depth = 0;
    int swap = 0;
    settings_stereo(&depth, &swap);
    // Each change restarts the one-second wait, so dragging the depth from 20% to 80% logs one
    // line, for 80%. Going back to the value printed last logs nothing.
    if (depth != g.depth || swap != g.swap) {
        g.depth = depth;
        g.swap = swap;
        g.changed_at = now;
        return;
    }
    if (now - g.changed_at < 1.0) return;
    if (depth == g.printed_depth && swap == g.printed_swap) return;
    g.printed_depth = depth;
    g.printed_swap = swap;
    log_printf("video: stereoscopic 3D depth %ld%% (the 3DS's 3D slider), eyes %s\n", lroundf(100.0f * depth),
               swap ? "swapped" : "as they are");
}

// The swapchain's fitness for the settings and the display (steps 2 to 5):
// false when a remake failed (*lost says which).
bool keep_swapchain_fit(const VideoVkFrameIn& in, const char** lost) {
    // The checks run in a fixed order and stop at the first remake that fails. Each compares the
    // wanted state with the present one before calling remake, so a fitting swapchain is left
    // alone.
    const f64 now = seconds();
    if (video_sc.swap && video_presenter_ok) {
        f32 peak = 0, paper = 0;
        const bool hdr = settings_hdr(&peak, &paper) && video_hdr_state() == 2 && video_vk13_mode;
        if (hdr != (video_hdr_mode != 0) && !remake(hdr ? "an HDR swapchain" : "a swapchain without HDR", lost))
            return false;
        int wanted = 0;
        if (video_vk_gpu_ok && !in.launcher) {
            f32 depth = 0;
            int swap = 0;
            wanted = settings_stereo(&depth, &swap);
            // Anything but 0, 1 or 2 is taken as stereo off; the launcher, and a run without the
            // GPU renderer, get 0 as well.
            if (wanted < 0 || wanted > 2) wanted = 0;
        }
        if (wanted != video_stereo.load() &&
            !remake("a swapchain for stereoscopic 3D turned on, off or to the other width", lost))
            return false;
        if (video_stereo.load()) watch_stereo(now);
    }
    // A minimised window has no area, so a swapchain of size zero is left as it is until the
    // window is back; video_vk_frame skips drawing meanwhile.
    const bool minimised = video_vk.window && (SDL_GetWindowFlags(video_vk.window) & SDL_WINDOW_MINIMIZED);
    if (video_sc.swap && (video_sc.width == 0 || video_sc.height == 0) && !minimised &&
        !remake("a swapchain for the window back from a minimize", lost))
        return false;
    // Raised by a failed acquire or present in an earlier frame and dealt with here, before the
    // surface is used again.
    if (video_surface_lost && video_remake_surface() != 0) {
        *lost = "the window's new surface";
        return false;
    }
    // Asked at most once a second, and on the first pass, since the query can take time; the
    // activity text names it in case it stalls.
    if (video_sc.swap && (g.mode_checked_at < 0 || now - g.mode_checked_at > 1.0)) {
        g.mode_checked_at = now;
        const char* before = activity("checking the display's refresh rate and present modes");
        const bool differs = video_present_mode() != video_swap_present_mode;
        activity(before);
        if (differs && !remake("a swapchain for the display's new present mode", lost)) return false;
    }
    return true;
}

// Step 6: the last frame's fence. False when the wait failed (the frame is skipped).
bool wait_last_frame() {
    const char* before = activity("waiting for the GPU to finish the last frame shown");
    const f64 t0 = seconds();
    // There is one command buffer, one upload buffer and one query pool for all frames. Nothing
    // after this step may touch them until the GPU is done with the last frame, so a failed wait
    // has to skip the frame.
    const bool ok = video_vk_wait_fence(video_vk.fence) == VK_SUCCESS;
    video_stats.fence_wait_s = video_stats.fence_wait_s.load() + (seconds() - t0);
    activity(before);
    return ok;
}

// Step 7: the last frame's own GPU time.
void read_gpu_time() {
    if (!g.queries || !g.stamps_written) return;
    // Cleared before reading, so a pair is counted once even if the next frame is never recorded.
    g.stamps_written = false;
    u64 stamps[2] = {0, 0};
    // No wait flag is needed: the fence has already shown that the work finished. A result that is
    // not ready, or an end before its start, is dropped.
    VkResult r = vkGetQueryPoolResults(video_vk.dev, g.queries, 0, 2, sizeof stamps, stamps, sizeof(u64),
                                       VK_QUERY_RESULT_64_BIT);
    if (r != VK_SUCCESS || stamps[1] < stamps[0]) return;
    // tick_ns is nanoseconds per tick, so 3,000,000 ticks of 1 ns make 3 ms.
    const f64 ms = f64(stamps[1] - stamps[0]) * g.tick_ns * 1e-6;
    video_stats.own_work_count += 1;
    video_stats.own_work_ms = video_stats.own_work_ms.load() + ms;
    if (ms > video_stats.own_work_max_ms.load()) video_stats.own_work_max_ms = ms;
}

// Step 11's once-per-run query pool.
void make_queries() {
    if (g.queries_checked) return;
    g.queries_checked = true;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(video_vk.phys, &props);
    g.tick_ns = props.limits.timestampPeriod;
    // Without this limit, timestamps are not promised on every graphics queue; the pool stays null
    // and the frame goes untimed.
    if (!props.limits.timestampComputeAndGraphics) return;
    VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
    ci.queryCount = 2;
    if (vkCreateQueryPool(video_vk.dev, &ci, nullptr, &g.queries) != VK_SUCCESS) g.queries = VK_NULL_HANDLE;
}

// Step 12: both screens scaled by nearest neighbour into the staging buffer.
void scale_on_cpu(const VideoVkFrameIn& in, const ScreenRect& top, const ScreenRect& bottom) {
    const u32 W = video_sc.width, H = video_sc.height;
    u8* out = video_sc.stage_ptr;
    // The product is formed in 64 bits so that a large window cannot overflow it. A 1280x720
    // window needs 3,686,400 bytes.
    if (!out || u64(W) * H * 4 > video_sc.stage_size) return;
    // Clears the bars around the screens as well as last frame's picture.
    std::memset(out, 0, size_t(W) * H * 4);
    auto put = [&](const ScreenRect& r, const u8* src, u32 sw) {
        if (!r.shown || !src) return;
        const i64 rw = i64(r.w), rh = i64(r.h), rx = i64(r.x), ry = i64(r.y);
        if (rw <= 0 || rh <= 0) return;
        for (i64 row = 0; row < rh; row++) {
            const i64 y = ry + row;
            // A rectangle may reach past the window; pixels outside are skipped one by one, so the
            // scale stays the same.
            if (y < 0 || y >= i64(H)) continue;
            // Nearest neighbour by integer division: with a height of 480, output row 101 reads
            // source row 101 * 240 / 480 = 50. The columns work the same way. As row stays below
            // rh, the result stays below 240.
            const u8* line = src + size_t(row * screen_h / rh) * sw * 4;
            u8* dst = out + size_t(y) * W * 4;
            for (i64 col = 0; col < rw; col++) {
                const i64 x = rx + col;
                if (x < 0 || x >= i64(W)) continue;
                const u8* p = line + size_t(col * sw / rw) * 4;
                u8* q = dst + size_t(x) * 4;
                // The source bytes are R, G, B, A; red and blue change places when the swapchain's
                // format stores blue first.
                q[0] = video_swap_bgra ? p[2] : p[0];
                q[1] = p[1];
                q[2] = video_swap_bgra ? p[0] : p[2];
                q[3] = 255;
            }
        }
    };
    put(top, in.top_picture, top_w);
    if (in.bottom_wanted) put(bottom, in.bottom_picture, bottom_w);
}

// Step 16: the status image, drawn again when its text or size changed.
void prepare_status(const VideoVkFrameIn& in, u32 eye_h) {
    // Has to run before a target is opened: Vulkan does not allow image copies inside a render
    // pass.
    const bool has_text = in.status_text && in.status_text[0];
    if (!has_text || !video_vk.up_ptr) return;
    // One step per 480 lines, held to 1 to 4: an eye height of 1080 gives 2 and an image of
    // 480x44.
    int scale = int(eye_h / 480);
    if (scale < 1) scale = 1;
    if (scale > 4) scale = 4;
    const u32 w = 240 * u32(scale), h = 22 * u32(scale);
    PresentImage& im = g.status_img;
    const bool changed = in.status_changed && *in.status_changed;
    if (!changed && im.image && im.width == w && im.height == h) return;
    if (!im.image || im.width != w || im.height != h) {
        video_destroy_image(&im);
        if (video_create_image(&im, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0) {
            // The caller's changed flag is left set, so the next frame tries again.
            im = PresentImage{};
            return;
        }
    }
    // Safe to overwrite only after the fence wait, and at an offset of its own, because this
    // frame's screen uploads share the buffer and are read when the commands run.
    u8* px = video_vk.up_ptr + video_upload_status_at;
    for (u32 i = 0; i < w * h; i++) {
        px[4 * i] = 16;
        px[4 * i + 1] = 24;
        px[4 * i + 2] = 32;
        px[4 * i + 3] = 210;
    }
    const int length = int(std::strlen(in.status_text));
    // Centres the text, counting 8 pixels a character: 20 characters at scale 2 are 320 wide and
    // start at (480 - 320) / 2 = 80.
    if (g_hooks.draw_text)
        g_hooks.draw_text(px, int(w), int(h), (int(w) - scale * length * 8) / 2, scale * 3, in.status_text, scale);
    video_upload_image(&im, video_upload_status_at);
    g.status_drawn = in.status_text;
    if (in.status_changed) *in.status_changed = false;
}

// The uploaded flag matters in composite, where colour adjustment and the FXAA setting are applied
// to uploaded pictures alone.
struct Source {
    const PresentImage* image = nullptr;
    bool uploaded = false;  // the image is the uploaded picture
};

// Steps 13 and 14: where each screen's picture comes from this frame.
void choose_sources(const VideoVkFrameIn& in, bool stereo, Source* top, Source* bottom, Source* right) {
    // The renderer's image is preferred for each screen; a null one falls back to the CPU picture,
    // so top, bottom and right all have an image on return.
    VideoVk& v = video_vk;
    // The renderer's images first (each is drawn upright into its own image).
    if (video_vk_gpu_ok) {
        top->image = video_rotate_screen(slot_top, in.top.address, in.top.format, in.top.set != 0, top_w);
        if (in.bottom_wanted)
            bottom->image =
                video_rotate_screen(slot_bottom, in.bottom.address, in.bottom.format, in.bottom.set != 0, bottom_w);
        if (stereo && in.top.right)
            right->image = video_rotate_screen(slot_right, in.top.right, in.top.format, in.top.set != 0, top_w);
    }
    if (!top->image) {
        // The hook runs before the copy, which takes whatever top_picture holds at that moment.
        if (in.top_from_gpu && g_hooks.read_top) g_hooks.read_top();
        std::memcpy(v.up_ptr, in.top_picture, size_t(top_w) * screen_h * 4);
        video_upload_image(&v.cpu_top, 0);
        top->image = &v.cpu_top;
        top->uploaded = true;
    }
    // An unwanted bottom screen is not copied again, but the first time round it is uploaded
    // anyway, so that v.cpu_bottom has contents when it is chosen below.
    if (in.bottom_wanted || !g.bottom_uploaded) {
        if (!bottom->image) {
            std::memcpy(v.up_ptr + video_upload_bottom_at, in.bottom_picture, size_t(bottom_w) * screen_h * 4);
            video_upload_image(&v.cpu_bottom, video_upload_bottom_at);
            g.bottom_uploaded = true;
        }
    }
    if (!bottom->image) {
        bottom->image = &v.cpu_bottom;
        bottom->uploaded = true;
    }
    // Without a right-eye picture, both eyes show the top screen's image and the result is flat.
    if (!right->image) *right = *top;
}

// Step 15: one eye's composite into its image.
void composite(const PresentImage* target, const Source& top, const Source& bottom, ScreenRect top_rect,
               ScreenRect bottom_rect, const VideoVkFrameIn& in, int eye_slot_top, bool finish) {
    const u32 W = target->width, H = target->height;
    // The rectangles arrive by value: video_fsr_easu gets their addresses, and whatever it does to
    // them must not reach the second eye's call.
    const bool fsr = in.filter == 3;
    if (fsr) {
        checkpoint(8);
        // The upscaling passes are recorded before the eye's own target is opened; the sharpening
        // in draw then runs inside it.
        video_fsr_easu(eye_slot_top, top.image, &top_rect);
        video_fsr_easu(slot_bottom, bottom.image, &bottom_rect);
    }
    checkpoint(9);
    video_begin_image_target(target, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
    f32 adjust[4];
    const bool colours = settings_colour_adjust(adjust);
    const bool fxaa = settings_fxaa();
    auto draw = [&](const Source& s, const ScreenRect& r, int slot) {
        if (!r.shown || !s.image) return;
        if (fsr) {
            video_fsr_rcas(slot, r, W, H, in.fsr_sharpness);
            return;
        }
        // Filter 3 has already returned above. Other values than 1, 2 and 4 mean nearest
        // neighbour, and the FXAA setting overrides the choice for an uploaded picture.
        int mode = in.filter == 1   ? quad_linear
                   : in.filter == 2 ? quad_sharp
                   : in.filter == 4 ? quad_fxaa
                                    : quad_nearest;
        if (fxaa && s.uploaded) mode = quad_fxaa;
        const bool adjusted = colours && s.uploaded;
        // The plain pipeline is taken whenever it exists and the mode is not FXAA; otherwise the
        // full one does the work.
        const VkPipeline pipeline =
            mode == quad_fxaa || !video_vk.pl_present_plain ? video_vk.pl_present : video_vk.pl_present_plain;
        video_draw_quad(pipeline, s.image->view, s.image->width, s.image->height,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, r, W, H, mode, false,
                        adjusted ? adjust : nullptr, adjusted);
    };
    draw(top, top_rect, eye_slot_top);
    draw(bottom, bottom_rect, slot_bottom);
    // Without finish, the target is left open so that draw_ui can draw on top; the caller must
    // then end it.
    if (finish) {
        video_end_target();
        video_image_drawn(target);
    }
}

// Steps 16 and 17: the status line and the overlay into the open target.
void draw_ui(const VideoVkFrameIn& in, u32 eye_w, u32 eye_h, VkPipeline pipeline) {
    const PresentImage& s = g.status_img;
    // The overlay hides the status line. The text is tested again because the image keeps its last
    // drawing after the text is gone.
    if (!in.overlay_shown && in.status_running && s.image && in.status_text && in.status_text[0]) {
        // Rounded down to a whole pixel to keep the text sharp: a 240-wide image in an eye 1367
        // wide starts at 563, not 563.5.
        ScreenRect r{std::floor((f32(eye_w) - f32(s.width)) * 0.5f), 12.0f, f32(s.width), f32(s.height), 1};
        video_draw_quad(pipeline, s.view, s.width, s.height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, r, eye_w,
                        eye_h, quad_nearest, true, nullptr, false);
    }
    checkpoint(11);
    if (g_hooks.overlay_render) g_hooks.overlay_render(video_vk.cmdbuf, int(eye_w), int(eye_h));
}

// Step 21: the hold average and the parking flag with its note.
void note_hold(f64 hold) {
    // Presents that block for 10 ms raise an average of 0 to 0.5, 0.98, 1.43, 1.86 and 2.26 ms, so
    // parking starts with the fifth frame.
    g.hold_avg = video_hold_step(g.hold_avg, hold);
    const bool parking = g.hold_avg > park_above_s;
    video_queue_parking.store(parking);
    const int state = parking ? 1 : 0;
    if (state != g.parking_printed) {
        // A run that begins without parking says nothing; after that, each switch is logged once.
        if (g.parking_printed >= 0 || parking)
            log_printf("video: presenting holds the queue %.1f ms a frame: the GX thread's submissions %s\n",
                       g.hold_avg * 1000.0, parking ? "are kept meanwhile" : "wait for it");
        g.parking_printed = state;
    }
    video_stats.present_s = video_stats.present_s.load() + hold;
}

}  // namespace

void video_vk_set_frame_hooks(const VideoVkFrameHooks& hooks) {
    g_hooks = hooks;
}

void video_vk_set_frame_clock(f64 (*now)(), void (*sleep)(f64 seconds)) {
    g_clock = now;
    g_sleep = sleep;
}

f64 video_vk_hold_average() {
    return g.hold_avg;
}

f64 video_hold_step(f64 average, f64 hold) {
    // Moves from 2 ms towards a hold of 10 ms by 0.05 * 8, giving 2.4 ms.
    return average + (hold - average) * hold_weight;
}

VideoPresentOutcome video_present_outcome(VkResult r) {
    // An out-of-date swapchain counts as a failure and asks for a remake; a lost surface counts as
    // a failure and asks for a new surface.
    VideoPresentOutcome o{};
    // A suboptimal present still showed the picture: counted as shown, and
    // the swapchain is made again to fit.
    o.presented = r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR;
    o.failure = !o.presented;
    o.remake = r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR;
    o.surface_lost = r == VK_ERROR_SURFACE_LOST_KHR;
    return o;
}

void video_vk_frame_destroy() {
    // Has to be called while the device still exists and no longer uses these objects, as the
    // handles are dropped by the reset below either way.
    if (video_vk.dev) {
        video_destroy_image(&g.status_img);
        if (g.queries) vkDestroyQueryPool(video_vk.dev, g.queries, nullptr);
    }
    const f64 hold = g.hold_avg;
    const int printed = g.parking_printed;
    g = FrameState{};
    // The hold average and the parking note live for the run.
    g.hold_avg = hold;
    g.parking_printed = printed;
}

int video_vk_frame(const VideoVkFrameIn& in, const char** lost) {
    // Returns 0 only with *lost naming the remake that failed, always as a string literal. A frame
    // that is merely skipped returns 1, so the caller carries on.
    VideoVk& v = video_vk;
    *lost = nullptr;
    // 1: the HDR check when the settings menu opens.
    if (in.overlay_shown && !g.overlay_was_shown) {
        const char* before = activity("checking for HDR (DXGI, the display configuration)");
        video_check_hdr();
        activity(before);
    }
    g.overlay_was_shown = in.overlay_shown;
    // 2 to 5.
    if (!keep_swapchain_fit(in, lost)) return 0;
    // 6.
    if (!video_sc.swap || video_sc.width == 0 || video_sc.height == 0) return 1;
    // The caller's activity text, put back on every way out from here on.
    const char* kept = activity("drawing the frame (the screens, the HUD, the menus)");
    if (!wait_last_frame()) {
        activity(kept);
        return 1;
    }
    // 7, 8.
    read_gpu_time();
    // Follows the fence wait because the last frame's commands may have used these pools.
    video_vk_push_reset(&video_present_pools);
    // 9.
    const char* before = activity("waiting for the next swapchain image");
    const f64 t_acquire = seconds();
    u32 index = 0;
    VkResult r = vkAcquireNextImageKHR(v.dev, video_sc.swap, UINT64_MAX, v.sem_acquire, VK_NULL_HANDLE, &index);
    video_stats.image_wait_s = video_stats.image_wait_s.load() + (seconds() - t_acquire);
    activity(before);
    // A suboptimal image has still been acquired and its semaphore will be signalled, so the frame
    // goes on; the present's result then asks for the remake.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        video_stats.acquire_failures += 1;
        video_stats.last_error = i32(r);
        activity(kept);
        if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            if (video_remake_swapchain() != 0) {
                *lost = "a swapchain in place of one out of date";
                return 0;
            }
        } else if (r == VK_ERROR_SURFACE_LOST_KHR) {
            video_surface_lost = 1;
        } else if (r == VK_ERROR_DEVICE_LOST) {
            video_vk_device_lost("vkAcquireNextImageKHR");
        }
        return 1;
    }
    // 10.
    vkResetFences(v.dev, 1, &v.fence);
    const int stereo = video_stereo.load();
    u32 eye_w = video_sc.width, eye_h = video_sc.height;
    // Each eye gets half the width. If that is too tall for 4:3, the height is halved too:
    // 3840x2160 gives 1920x1080 as 2160 * 4 > 1920 * 3, while 3840x1080 keeps its height.
    if (stereo == 2) {
        eye_w = eye_w / 2 ? eye_w / 2 : 1;
        if (eye_h > 1 && u64(eye_h) * 4 > u64(eye_w) * 3) eye_h /= 2;
    }
    ScreenRect top_rect{}, bottom_rect{};
    if (g_hooks.place) g_hooks.place(eye_w, eye_h, in.bottom_picture, &top_rect, &bottom_rect);
    // 11.
    VkCommandBuffer cb = v.cmdbuf;
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    make_queries();
    if (g.queries) {
        // Vulkan wants queries reset before they are written again, and outside a render pass.
        vkCmdResetQueryPool(cb, g.queries, 0, 2);
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, g.queries, 0);
    }
    // Advanced once per frame, before the first marker, so that the markers of one frame can be
    // told from those of the last.
    g.checkpoints++;
    checkpoint(7);
    const VkImage sc_image = video_sc.sc_images[index];
    bool locked = false, hdr_dump = false;
    if (!video_presenter_ok) {
        // 12.
        scale_on_cpu(in, top_rect, bottom_rect);
        // The undefined old layout lets the driver discard the old contents, which the copy
        // replaces.
        video_image_barrier(sc_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                            VK_ACCESS_TRANSFER_WRITE_BIT);
        // A row length of zero means tightly packed rows, which is how scale_on_cpu lays out the
        // buffer.
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {video_sc.width, video_sc.height, 1};
        vkCmdCopyBufferToImage(cb, video_sc.stage, sc_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    } else {
        // 13, 14.
        if (video_vk_gpu_ok) {
            // Held from choosing the renderer's images until the commands reading them are
            // submitted. It is taken before the queue mutex, and any other code that needs both
            // should keep that order.
            pica_hw_screens_lock(1);
            locked = true;
        }
        Source top, bottom, right;
        choose_sources(in, stereo != 0, &top, &bottom, &right);
        prepare_status(in, eye_h);
        // Stereo and HDR need the UI in an image of its own, to be composed with the game picture
        // later; otherwise it is drawn straight onto the game image.
        const bool separate_ui = stereo || video_hdr_mode;
        // 15 to 17.
        composite(&video_sc.game_img, top, bottom, top_rect, bottom_rect, in, slot_top, separate_ui);
        if (separate_ui) {
            if (stereo && video_sc.right_img.image)
                composite(&video_sc.right_img, right, bottom, top_rect, bottom_rect, in, slot_right, true);
            // Cleared to zero alpha, so that places without UI let the game picture through.
            video_begin_image_target(&video_sc.ui_img, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
            draw_ui(in, eye_w, eye_h, v.pl_present_ui);
            video_end_target();
            video_image_drawn(&video_sc.ui_img);
            checkpoint(12);
            // If nothing was composed, the barrier still brings the image into the layout that
            // step 18 names as the old one.
            if (!video_compose_frame(index))
                video_image_barrier(sc_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                                    VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
            if (video_hdr_mode && video_hdr_dump_due()) hdr_dump = video_hdr_dump_record();
        } else {
            draw_ui(in, eye_w, eye_h, v.pl_present);
            video_end_target();
            video_image_barrier(video_sc.game_img.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                VK_ACCESS_TRANSFER_READ_BIT);
            video_image_barrier(sc_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                                VK_ACCESS_TRANSFER_WRITE_BIT);
            VkImageCopy c{};
            c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            // An image copy does not scale, so the game image has to fit within the swapchain
            // image.
            c.extent = {video_sc.game_img.width, video_sc.game_img.height, 1};
            vkCmdCopyImage(cb, video_sc.game_img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, sc_image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
        }
    }
    // 18.
    const VkImageLayout before_present = video_presenter_ok && (stereo || video_hdr_mode)
                                             ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                             : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // The old layout must match the route taken: composition ends in the colour-attachment layout,
    // both copies in the transfer one. Presenting needs no access mask, as the semaphore covers
    // it.
    video_image_barrier(sc_image, before_present, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                        before_present == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL ? VK_ACCESS_TRANSFER_WRITE_BIT
                                                                               : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                        0);
    checkpoint(13);
    if (g.queries) {
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, g.queries, 1);
        g.stamps_written = true;
    }
    vkEndCommandBuffer(cb);

    // 19.
    activity("waiting for the Vulkan queue (the GX thread submits on it too)");
    // The queue mutex is held until after the present; the state mutex is held just for the flush,
    // so it is free during the waits in between.
    video_queue_mutex.lock();
    video_queue_state_mutex.lock();
    // Submissions parked during an earlier present go first, so work handed in before this frame
    // also runs before it.
    video_flush_parked();
    video_queue_state_mutex.unlock();
    activity("submitting the frame");
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &v.sem_acquire;
    si.pWaitDstStageMask = &wait_stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    si.signalSemaphoreCount = 1;
    // One semaphore per swapchain image, not per frame: a present may still be using its semaphore
    // until that image is acquired again.
    si.pSignalSemaphores = &v.sem_done[index];
    r = vkQueueSubmit(v.queue, 1, &si, v.fence);
    const bool submitted = r == VK_SUCCESS;
    if (r == VK_ERROR_DEVICE_LOST) video_vk_device_lost("a frame's submission");
    if (!submitted) {
        // The frame never runs: its fence and the acquired image's semaphore
        // are settled by an empty submission, so that the next frame's wait
        // ends, and nothing waits on a semaphore no one signals.
        g.stamps_written = false;
        log_printf("video: vkQueueSubmit failed (%d): the frame is not shown\n", int(r));
        VkSubmitInfo empty{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        empty.waitSemaphoreCount = 1;
        empty.pWaitSemaphores = &v.sem_acquire;
        empty.pWaitDstStageMask = &wait_stage;
        // A lost device takes no more work, so there is nothing to settle on it.
        if (r != VK_ERROR_DEVICE_LOST) vkQueueSubmit(v.queue, 1, &empty, v.fence);
    }
    // Released on the failed path too, since the flag records whether it was taken.
    if (locked) pica_hw_screens_lock(0);
    // 20.
    const f64 t_present = seconds();
    activity("presenting the frame (vkQueuePresentKHR)");
    if (const f64 rate = limiter_switch(); rate > 0 && g.last_present_start >= 0) {
        const f64 due = g.last_present_start + 1.0 / rate;
        if (due > t_present) sleep_for(due - t_present);
    }
    g.last_present_start = t_present;
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &v.sem_done[index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &video_sc.swap;
    pi.pImageIndices = &index;
    // Without a submission, sem_done would not be signalled, so presenting is skipped and the
    // submission's error is passed on. It is then counted as a present failure.
    VkResult pr = submitted ? vkQueuePresentKHR(v.queue, &pi) : r;
    if (submitted && pr == VK_ERROR_DEVICE_LOST) video_vk_device_lost("the present");
    if (const f64 ms = hold_ms_switch(); ms > 0) sleep_for(ms / 1000.0);
    // 21.
    note_hold(seconds() - t_present);
    // 22.
    video_queue_state_mutex.lock();
    // What was parked during the present is flushed while this thread still owns the queue. The
    // queue mutex is released before the state mutex, so a thread that takes the state mutex next
    // finds the parked work gone and the queue already free.
    video_flush_parked();
    video_queue_mutex.unlock();
    video_queue_state_mutex.unlock();
    // Done after both mutexes are released, so writing the dump does not keep other threads from
    // the queue.
    if (hdr_dump) {
        const VideoHdrValues hv = video_hdr_values();
        video_hdr_dump(hv.paper, hv.peak, hv.knee, hv.desat);
    }
    activity(kept);
    // 23.
    const VideoPresentOutcome o = video_present_outcome(pr);
    if (o.presented) video_stats.presented += 1;
    if (o.failure) {
        video_stats.present_failures += 1;
        video_stats.last_error = i32(pr);
    }
    if (o.remake) video_remake_swapchain();  // a failure is met by the next pass
    // keep_swapchain_fit makes the new surface at the start of the next frame.
    if (o.surface_lost) video_surface_lost = 1;
    return 1;
}
