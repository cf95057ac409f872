// Runs the presenter's pass in a window as the game run does, on a clock
// the harness moves, and reports what each pass did, for the frame tests
// (run under an X server of their own on lavapipe). The first argument
// names the run:
//   frames N       N passes 1/60 s apart, each with a new game frame
//   idle           the skip test's cases on one unchanged picture
//   suboptimal     5 passes whose third present answers VK_SUBOPTIMAL_KHR
//   submit-fails   5 passes whose third frame the driver refuses to take
//   hold N         N passes as frames N does, with acquire and present
//                  standing in for the window system's (lavapipe's own
//                  present copies the picture out for tens of milliseconds
//                  under this X server), the frame measuring on the
//                  harness's clock: the hold is the switch's alone
// Later arguments are option key=value pairs and scale=N (the window's, 2
// by default).
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/gsp/gsp.h"
#include "video/frame.h"
#include "video/video.h"
#include "video/vk/frame.h"
#include "video/vk/setup.h"
#include "video/vk/swapchain.h"
#include "video/vk/vk.h"

namespace {

f64 g_now = 1000.0;
int g_present_calls = 0;
int g_suboptimal_at = -1;
PFN_vkQueuePresentKHR g_real_present = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL counted_present(VkQueue queue, const VkPresentInfoKHR* info) {
    VkResult r = g_real_present(queue, info);
    if (++g_present_calls == g_suboptimal_at && r == VK_SUCCESS) return VK_SUBOPTIMAL_KHR;
    return r;
}

// The window system left out: the acquired image is the next one, its
// semaphore signalled by an empty submission, which also waits on what the
// last present was to wait on (so that the wait for lavapipe's drawing
// falls in the acquire, as a window system's wait for a free image does);
// the present shows nothing.
u32 g_next_image = 0;
VkSemaphore g_presented = VK_NULL_HANDLE;

VKAPI_ATTR VkResult VKAPI_CALL quick_acquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore semaphore, VkFence,
                                             uint32_t* index) {
    *index = g_next_image++ % video_sc.sc_count;
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    const VkSemaphore presented = g_presented;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    if (presented) {
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &presented;
        si.pWaitDstStageMask = &stage;
    }
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &semaphore;
    g_presented = VK_NULL_HANDLE;
    return vkfn::vkQueueSubmit(video_vk.queue, 1, &si, VK_NULL_HANDLE);
}

VKAPI_ATTR VkResult VKAPI_CALL quick_present(VkQueue, const VkPresentInfoKHR* info) {
    g_presented = info->waitSemaphoreCount ? info->pWaitSemaphores[0] : VK_NULL_HANDLE;
    return VK_SUCCESS;
}

// The frame's own submissions (one command buffer waiting on the acquired
// image and signalling its semaphore): the one numbered g_refuse_at is
// refused as a driver out of memory would.
int g_frame_submits = 0, g_refuse_at = -1;
PFN_vkQueueSubmit g_real_submit = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL refusing_submit(VkQueue queue, uint32_t count, const VkSubmitInfo* info, VkFence fence) {
    if (count == 1 && info->commandBufferCount == 1 && info->waitSemaphoreCount == 1 &&
        info->signalSemaphoreCount == 1 && ++g_frame_submits == g_refuse_at)
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return g_real_submit(queue, count, info, fence);
}

u32 presented() {
    return video_stats.presented.load();
}

// One pass at the clock's time; its result and what it presented.
void pass(const char* label, f64 step) {
    g_now += step;
    const u32 before = presented();
    const bool go_on = video_frame();
    std::printf("harness: %s go_on %d presented %u failures %u hold %.2f ms swapchain %ux%u fence %.1f ms\n", label,
                int(go_on), presented() - before, video_stats.present_failures.load(), video_vk_hold_average() * 1000.0,
                video_sc.width, video_sc.height, video_stats.fence_wait_s.load() * 1e3);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string run = argv[1];
    int first_option = 2;
    int count = 0;
    if ((run == "frames" || run == "hold") && argc > 2) {
        count = std::atoi(argv[2]);
        first_option = 3;
    }
    int scale = 2;
    for (int i = first_option; i < argc; i++) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) continue;
        std::string key(argv[i], size_t(eq - argv[i]));
        if (key == "scale") {
            scale = std::atoi(eq + 1);
            continue;
        }
        if (video_set_option(key.c_str(), eq + 1) != 0) {
            std::printf("harness: option %s refused\n", argv[i]);
            return 2;
        }
    }
    video_input_off = true;
    video_set_clock([] { return g_now; });
    if (video_init(scale) != 0) {
        std::printf("harness: init failed\n");
        video_shutdown();
        return 1;
    }
    g_real_present = vkfn::vkQueuePresentKHR;
    vkfn::vkQueuePresentKHR = counted_present;
    PFN_vkAcquireNextImageKHR real_acquire = vkfn::vkAcquireNextImageKHR;
    if (run == "hold") {
        vkfn::vkAcquireNextImageKHR = quick_acquire;
        vkfn::vkQueuePresentKHR = quick_present;
        // The holds on the harness's clock: the switch's sleeps alone move it.
        video_vk_set_frame_clock([] { return g_now; }, [](f64 s) { g_now += s; });
    }
    char label[32];
    if (run == "frames" || run == "hold") {
        for (int i = 1; i <= count; i++) {
            gsp_top_frames += 1;
            std::snprintf(label, sizeof label, "frame %d", i);
            pass(label, 1.0 / 60);
        }
    } else if (run == "idle") {
        gsp_top_frames = 7;
        pass("first", 0);
        pass("same after 50 ms", 0.05);
        pass("same after 99 ms", 0.049);
        pass("same after 101 ms", 0.002);
        gsp_bottom_frames += 1;
        pass("bottom frame alone", 0.01);
        video_status_show("Layout: stacked", 1.5);
        pass("status appears", 0.01);
        pass("status unchanged", 0.01);
        pass("status over", 1.6);
        gsp_top_frames += 1;
        pass("new top frame", 0.01);
    } else if (run == "submit-fails") {
        g_real_submit = vkfn::vkQueueSubmit;
        vkfn::vkQueueSubmit = refusing_submit;
        g_refuse_at = 3;
        for (int i = 1; i <= 5; i++) {
            gsp_top_frames += 1;
            std::snprintf(label, sizeof label, "frame %d", i);
            pass(label, 1.0 / 60);
        }
        vkfn::vkQueueSubmit = g_real_submit;
    } else if (run == "suboptimal") {
        g_suboptimal_at = 3;
        for (int i = 1; i <= 5; i++) {
            gsp_top_frames += 1;
            std::snprintf(label, sizeof label, "frame %d", i);
            pass(label, 1.0 / 60);
        }
    }
    vkfn::vkQueuePresentKHR = g_real_present;
    vkfn::vkAcquireNextImageKHR = real_acquire;
    if (const char* why = video_lost_reason()) std::printf("harness: lost \"%s\"\n", why);
    video_shutdown();
    std::printf("harness: shut down\n");
    return 0;
}
