// The presenter's pass on a real window (a timed tool; run it from a Release
// build under an X server tall enough for the window, for instance
// xvfb-run -a -s '-screen 0 2560x1600x24' video/bench/frame_bench cpu):
//
// 1. "cpu [passes]": the main thread's processor time for one video_frame with both screens
//    read from guest memory (RGB8 frame buffers), the stacked layout at
//    scale 3, a new game frame each pass: in all, and without the time spent
//    inside the driver's submit, present, acquire and fence calls (on a
//    software device those do its drawing and copying on this thread).
// 2. "pacing": the pacing of 10 s of passes at 60 a second in a game run's
//    window (the single layout at scale 2), as the frame loop paces them
//    (sleeping to each 1/60 s tick): the mean and the standard deviation of
//    the intervals between the passes' ends. "pacing-no-wsi": the same with
//    the window system's acquire and present left out (the acquired image
//    is the next one; the software device's drawing still runs, and the
//    next pass's fence wait meets it), which shows the frame's own pacing
//    apart from lavapipe's present, which waits for its drawing and copies
//    the picture to the X server on this thread. "pacing-none": the loop's
//    sleeps alone, without video_frame (the machine's own noise).
// 3. "menu" after either mode: the same with the settings menu open over the
//    picture (the overlay's Vulkan drawing started by the presenter, as the
//    game run registers it).
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "guest/cpu/guest_mem.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "video/frame.h"
#include "video/video.h"
#include "video/vk/setup.h"
#include "video/vk/swapchain.h"
#include "video/vk/vk.h"

namespace {

constexpr u32 top_at = 0x1F100000, bottom_at = 0x1F148000;

f64 g_driver_cpu = 0;  // the main thread's time inside the wrapped calls
PFN_vkQueueSubmit real_submit;
PFN_vkQueuePresentKHR real_present;
PFN_vkAcquireNextImageKHR real_acquire;
PFN_vkWaitForFences real_wait;

struct Timed {
    f64 start = plat::thread_cpu_seconds();
    ~Timed() { g_driver_cpu += plat::thread_cpu_seconds() - start; }
};

VKAPI_ATTR VkResult VKAPI_CALL timed_submit(VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
    Timed t;
    return real_submit(q, n, s, f);
}
VKAPI_ATTR VkResult VKAPI_CALL timed_present(VkQueue q, const VkPresentInfoKHR* p) {
    Timed t;
    return real_present(q, p);
}
VKAPI_ATTR VkResult VKAPI_CALL timed_acquire(VkDevice d, VkSwapchainKHR s, uint64_t to, VkSemaphore sem, VkFence f,
                                             uint32_t* i) {
    Timed t;
    return real_acquire(d, s, to, sem, f, i);
}
VKAPI_ATTR VkResult VKAPI_CALL timed_wait(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all, uint64_t to) {
    Timed t;
    return real_wait(d, n, f, all, to);
}

bool g_no_frame = false;
u32 g_next_image = 0;
VkSemaphore g_presented = VK_NULL_HANDLE;

VKAPI_ATTR VkResult VKAPI_CALL quick_acquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore semaphore, VkFence,
                                             uint32_t* index) {
    *index = g_next_image++ % video_sc.sc_count;
    const VkSemaphore presented = g_presented;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    if (presented) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &presented;
        si.pWaitDstStageMask = &stage;
    }
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &semaphore;
    g_presented = VK_NULL_HANDLE;
    return real_submit(video_vk.queue, 1, &si, VK_NULL_HANDLE);
}

VKAPI_ATTR VkResult VKAPI_CALL quick_present(VkQueue, const VkPresentInfoKHR* info) {
    g_presented = info->waitSemaphoreCount ? info->pWaitSemaphores[0] : VK_NULL_HANDLE;
    return VK_SUCCESS;
}

f64 median(std::vector<f64> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// 10 s of passes at 60 a second.
int pace(int ww, int wh) {
    const f64 period = 1.0 / 60, start = plat::monotonic_seconds();
    std::vector<f64> ends, spans;
    f64 tick = start;
    const u32 paced_before = video_stats.presented.load();
    while (tick - start < 10.0) {
        gsp_top_frames += 1;
        gsp_bottom_frames += 1;
        const f64 begin = plat::monotonic_seconds();
        if (!g_no_frame) video_frame();
        ends.push_back(plat::monotonic_seconds());
        spans.push_back((ends.back() - begin) * 1e3);
        tick += period;
        const f64 now = plat::monotonic_seconds();
        if (tick > now) plat::sleep_precise(tick - now);
    }
    f64 mean = 0;
    for (size_t i = 1; i < ends.size(); i++) mean += ends[i] - ends[i - 1];
    mean /= f64(ends.size() - 1);
    f64 var = 0, longest = 0;
    for (size_t i = 1; i < ends.size(); i++) {
        const f64 d = ends[i] - ends[i - 1];
        var += (d - mean) * (d - mean);
        longest = std::max(longest, d);
    }
    const f64 sd = std::sqrt(var / f64(ends.size() - 1));
    std::printf(
        "frame_bench: pacing in a window of %dx%d%s over %.1f s: %zu passes, %u presented, intervals %.3f ms "
        "mean, %.3f ms standard deviation (%.2f%% of the mean), %.3f ms longest\n",
        ww, wh, overlay_visible() ? " with the menu open" : "", ends.back() - start, ends.size(),
        video_stats.presented.load() - paced_before, mean * 1e3, sd * 1e3, 100.0 * sd / mean, longest * 1e3);
    std::sort(spans.begin(), spans.end());
    std::printf("frame_bench: each video_frame took %.3f ms (median), %.3f ms (99th percentile), %.3f ms (longest)\n",
                spans[spans.size() / 2], spans[spans.size() * 99 / 100], spans.back());
    video_shutdown();
    return 0;
}

// The settings menu over the picture, drawn as the game run registers it.
void open_menu() {
    video_vk_set_overlay_hooks({overlay_init_vulkan, overlay_shutdown});
    VideoFrameCalls frame{};
    frame.overlay_pump = overlay_pump;
    frame.overlay_visible = overlay_visible;
    frame.overlay_launcher_mode = overlay_launcher_mode;
    frame.overlay_set_touch_rect = overlay_set_touch_rect;
    frame.overlay_render_vulkan = overlay_render_vulkan;
    video_set_frame_calls(frame);
    EMBR::Overlay::Get().SetVisible(true);
}

}  // namespace

int main(int argc, char** argv) {
    const bool no_wsi = argc > 1 && std::strcmp(argv[1], "pacing-no-wsi") == 0;
    g_no_frame = argc > 1 && std::strcmp(argv[1], "pacing-none") == 0;
    const bool pacing = no_wsi || g_no_frame || (argc > 1 && std::strcmp(argv[1], "pacing") == 0);
    bool menu = false;
    for (int i = 2; i < argc; i++) menu |= std::strcmp(argv[i], "menu") == 0;
    const int passes = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 600;
    video_input_off = true;
    if (menu) open_menu();
    if (!pacing) {
        plat::env_set("VXN_DEBUG_LAYOUT", "1");
        if (video_set_option("layout", "stacked") != 0) return 2;
    }
    if (video_init(pacing ? 2 : 3) != 0) {
        std::printf("frame_bench: the video output did not start\n");
        return 1;
    }
    int ww = 0, wh = 0;
    SDL_GetWindowSize(video_window, &ww, &wh);
    if (guest_mem_reserve() != 0) return 1;
    u8* top = guest_mem_range(top_at, 400 * 240 * 3);
    u8* bottom = guest_mem_range(bottom_at, 320 * 240 * 3);
    for (u32 i = 0; i < 400 * 240 * 3; i++) top[i] = u8(i * 7);
    for (u32 i = 0; i < 320 * 240 * 3; i++) bottom[i] = u8(i * 13);
    gsp_screens()[0] = ScreenInfo{top_at, 720, 1, 1, 0};
    gsp_screens()[1] = ScreenInfo{bottom_at, 720, 1, 1, 0};

    real_submit = vkfn::vkQueueSubmit;
    real_present = vkfn::vkQueuePresentKHR;
    real_acquire = vkfn::vkAcquireNextImageKHR;
    real_wait = vkfn::vkWaitForFences;
    vkfn::vkQueueSubmit = timed_submit;
    vkfn::vkQueuePresentKHR = timed_present;
    vkfn::vkAcquireNextImageKHR = timed_acquire;
    vkfn::vkWaitForFences = timed_wait;

    if (pacing) {
        vkfn::vkQueueSubmit = real_submit;
        vkfn::vkQueuePresentKHR = no_wsi ? quick_present : real_present;
        vkfn::vkAcquireNextImageKHR = no_wsi ? quick_acquire : real_acquire;
        vkfn::vkWaitForFences = real_wait;
        return pace(ww, wh);
    }
    std::vector<f64> all, own;
    const u32 presented_before = video_stats.presented.load();
    for (int i = 0; i < passes; i++) {
        gsp_top_frames += 1;
        gsp_bottom_frames += 1;
        g_driver_cpu = 0;
        const f64 t0 = plat::thread_cpu_seconds();
        video_frame();
        const f64 spent = plat::thread_cpu_seconds() - t0;
        if (i < 10) continue;  // the first frames make the pipelines' variants
        all.push_back(spent * 1e3);
        own.push_back((spent - g_driver_cpu) * 1e3);
    }
    f64 sum_all = 0, sum_own = 0;
    for (size_t i = 0; i < all.size(); i++) {
        sum_all += all[i];
        sum_own += own[i];
    }
    const f64 n = f64(all.size());
    std::printf("frame_bench: window %dx%d%s, %zu passes measured, %u presented\n", ww, wh,
                overlay_visible() ? " with the menu open" : "", all.size(),
                video_stats.presented.load() - presented_before);
    std::printf(
        "frame_bench: main thread per video_frame: %.3f ms mean, %.3f ms median in all; "
        "%.3f ms mean, %.3f ms median outside the driver's calls\n",
        sum_all / n, median(all), sum_own / n, median(own));

    vkfn::vkQueueSubmit = real_submit;
    vkfn::vkQueuePresentKHR = real_present;
    vkfn::vkAcquireNextImageKHR = real_acquire;
    vkfn::vkWaitForFences = real_wait;
    video_shutdown();
    return 0;
}
