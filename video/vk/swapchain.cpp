/*
 * Builds, rebuilds and tears down the Vulkan swapchain together with everything sized after it.
 * video_make_swapchain queries the surface, picks format, extent and present mode, replaces the
 * old swapchain, and then makes either the staging buffer or, with the GPU presenter, the
 * offscreen images, views and composition pipeline. The remake functions wait for the queue to go
 * idle before running it; video_remake_surface also replaces the window's surface. The state lives
 * in video_sc and the globals below. A lost surface is not reported as a failure: it raises
 * video_surface_lost, which video_remake_surface clears.
 */
#include "video/vk/swapchain.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include "base/activity.h"
#include "base/log.h"
#include "base/settings.h"
#include "video/vk/choice.h"
#include "video/vk/diag.h"
#include "video/vk/hdr.h"
#include "video/vk/kit.h"
#include "video/vk/queue.h"

using namespace vkfn;

VideoSwapchain video_sc;
i32 video_hdr_mode = 0;
// Set by video_make_swapchain from the chosen format: 1 for B8G8R8A8, UNORM or sRGB alike, and 0
// for anything else, the HDR formats included.
u32 video_swap_bgra = 0;
// FIFO is the one mode Vulkan requires of every surface that can present, so it holds before the
// first swapchain too.
VkPresentModeKHR video_swap_present_mode = VK_PRESENT_MODE_FIFO_KHR;
std::atomic<i32> video_stereo{0};
u32 video_surface_lost = 0;
// Starts at 1, and the remakes set it again, because the images of a new swapchain hold nothing of
// the old picture.
u32 video_redraw = 1;

namespace {

// Armed by video_test_refuse_swapchain and cleared by the one create_swapchain call that uses it;
// 0 lets creations through to the driver.
int test_refusal = 0;
// The mode log_stereo saw last, -1 before its first call. It tells "was on and is now off" (above
// 0) from "nothing logged yet" (below 0).
int stereo_logged = -1;

int stereo_setting() {
    float depth;
    int swap;
    return settings_stereo(&depth, &swap);
}

// True for counts up to 5 and then for each hundredth: 5 logs, 6 to 99 are silent, 100 and 200 log
// again. The callers count first, so the first event arrives as 1.
bool rate_limited(u32 count) {
    return count <= 5 || count % 100 == 0;
}

// Only counts, logs and raises the flag. The surface is left in place, since replacing it needs an
// idle queue; video_remake_surface does that later.
void surface_lost_by(const char* call) {
    video_sc.lost_count++;
    if (rate_limited(video_sc.lost_count)) {
        log_printf("video: %s: the window's surface is lost (%u so far): a new one\n", call, video_sc.lost_count);
    }
    // Outside the log's condition, so a loss that is not logged still asks for a new surface.
    video_surface_lost = 1;
}

void destroy_views() {
    // Walks the whole array rather than sc_count, which may be 0 or belong to another swapchain.
    // Empty slots are skipped and destroyed ones set to null, so a second call does nothing.
    for (u32 i = 0; i < video_swapchain_image_limit; i++) {
        if (!video_sc.sc_views[i]) continue;
        // In Vulkan 1.1 mode the view is forgotten while its handle is still valid, before the
        // destruction below.
        if (video_vk11_mode) video_vk_forget_view(video_sc.sc_views[i]);
        vkDestroyImageView(video_vk.dev, video_sc.sc_views[i], nullptr);
        video_sc.sc_views[i] = VK_NULL_HANDLE;
    }
}

// Each step has its own check, so this also clears a stage that make_stage left half built after a
// failure. The memory is unmapped before it is freed.
void destroy_stage() {
    if (video_sc.stage_ptr) vkUnmapMemory(video_vk.dev, video_sc.stage_mem);
    if (video_sc.stage) vkDestroyBuffer(video_vk.dev, video_sc.stage, nullptr);
    if (video_sc.stage_mem) vkFreeMemory(video_vk.dev, video_sc.stage_mem, nullptr);
    video_sc.stage = VK_NULL_HANDLE;
    video_sc.stage_mem = VK_NULL_HANDLE;
    video_sc.stage_ptr = nullptr;
    video_sc.stage_size = 0;
}

int make_stage(u32 width, u32 height) {
    destroy_stage();
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Four bytes a pixel: 1920x1080 needs 8,294,400 bytes. Widening the first factor makes the
    // whole product 64-bit.
    bi.size = VkDeviceSize(width) * height * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(video_vk.dev, &bi, nullptr, &video_sc.stage);
    if (r != VK_SUCCESS) return video_vk_failed("vkCreateBuffer(dev, &bi, NULL, &stage)", r);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(video_vk.dev, video_sc.stage, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver may ask for more than bi.size because of alignment, so the allocation follows
    // req.size while stage_size keeps the picture's own size.
    mai.allocationSize = req.size;
    // Host-coherent memory makes writes through stage_ptr visible to the device without flushing
    // the mapped range.
    int type = video_memory_type(req.memoryTypeBits,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // A missing memory type becomes an out-of-memory result, so it shares the failure path of the
    // allocation itself.
    r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : VK_SUCCESS;
    if (r == VK_SUCCESS) {
        mai.memoryTypeIndex = u32(type);
        r = vkAllocateMemory(video_vk.dev, &mai, nullptr, &video_sc.stage_mem);
    }
    if (r != VK_SUCCESS) return video_vk_failed("vkAllocateMemory(dev, &mai, NULL, &stage_mem)", r);
    r = vkBindBufferMemory(video_vk.dev, video_sc.stage, video_sc.stage_mem, 0);
    if (r != VK_SUCCESS) return video_vk_failed("vkBindBufferMemory(dev, stage, stage_mem, 0)", r);
    video_sc.stage_size = bi.size;
    // The mapping stays open for the buffer's whole life; destroy_stage ends it.
    r = vkMapMemory(video_vk.dev, video_sc.stage_mem, 0, video_sc.stage_size, 0,
                    reinterpret_cast<void**>(&video_sc.stage_ptr));
    if (r != VK_SUCCESS) {
        // destroy_stage unmaps whenever stage_ptr is set, so it must be null when the mapping
        // failed.
        video_sc.stage_ptr = nullptr;
        return video_vk_failed("vkMapMemory(dev, stage_mem, 0, stage_size, 0, (void **)&stage_ptr)", r);
    }
    return 0;
}

// Stereo on is logged at each call, so a resize shows the new eye size. Off is logged only after
// it was on. The "not shown" line can appear only at the first call, when a setting is chosen but
// the output stays flat outside the launcher mode.
void log_stereo(int stereo, u32 eye_w, u32 eye_h, bool halved, u32 height) {
    int setting = stereo_setting();
    if (stereo) {
        log_printf("video: stereoscopic 3D: side by side at %s width, each eye %ux%u%s\n",
                   stereo == 2 ? "full" : "half", eye_w, eye_h,
                   stereo == 2 && height >= 2 && halved
                       ? " (the window's picture at half size, in the middle of its half)"
                       : "");
    } else if (stereo_logged > 0) {
        log_printf("video: stereoscopic 3D off\n");
    } else if (stereo_logged < 0 && setting != 0 && !video_vk_settings.launcher_mode.load()) {
        log_printf("video: stereoscopic 3D chosen, not shown: it needs the hardware renderer\n");
    }
    stereo_logged = stereo;
}

// The offscreen images, the views and the composition pipeline of the GPU
// presenter for the new extent.
int make_gpu_targets(u32 width, u32 height) {
    // All three go first, because right_img and ui_img may not be made again below and would
    // otherwise keep the old extent.
    video_destroy_image(&video_sc.game_img);
    video_destroy_image(&video_sc.right_img);
    video_destroy_image(&video_sc.ui_img);
    int stereo = 0;
    if (video_vk_gpu_ok && !video_vk_settings.launcher_mode.load()) stereo = stereo_setting();
    // A setting outside 0 to 2 counts as off, so readers of video_stereo see one of these three
    // values.
    if (stereo < 0 || stereo > 2) stereo = 0;
    video_stereo.store(stereo);
    u32 eye_w, eye_h;
    bool halved;
    // Mode 2 on a 1920x1080 window gives each eye 960x540 with halved set; mode 1 keeps 1920x1080
    // for each eye.
    video_eye_size(stereo, width, height, &eye_w, &eye_h, &halved);
    const VkImageUsageFlags attach = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkFormat fmt = video_vk.present_format;
    // The game and UI images can also be copied from; the right eye's image is only drawn into and
    // sampled.
    if (video_create_image(&video_sc.game_img, eye_w, eye_h, fmt, attach | VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0)
        return -1;
    if (stereo && video_create_image(&video_sc.right_img, eye_w, eye_h, fmt, attach) != 0) return -1;
    log_stereo(stereo, eye_w, eye_h, halved, height);
    // Flat SDR output needs no UI image, views or composition pipeline. A pipeline from an earlier
    // stereo or HDR swapchain is kept for later use.
    if (!stereo && !video_hdr_mode) return 0;
    if (video_create_image(&video_sc.ui_img, eye_w, eye_h, fmt, attach | VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0)
        return -1;
    // The slots are empty here: video_make_swapchain destroyed the old views before it stored the
    // new images.
    for (u32 i = 0; i < video_sc.sc_count; i++) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = video_sc.sc_images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = video_sc.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkResult r = vkCreateImageView(video_vk.dev, &vi, nullptr, &video_sc.sc_views[i]);
        if (r != VK_SUCCESS) return video_vk_failed("vkCreateImageView(dev, &vi, NULL, &sc_views[i])", r);
    }
    // The pipeline depends on the format it draws into, not on the size. A plain resize keeps it,
    // while a change from an SDR format to HDR10 builds a new one.
    if (!video_sc.pl_compose || video_sc.compose_format != video_sc.format) {
        if (video_sc.pl_compose) vkDestroyPipeline(video_vk.dev, video_sc.pl_compose, nullptr);
        video_sc.pl_compose = video_vk_compose_pipeline(video_sc.format);
        // Recorded even if the creation failed; the null pipeline alone makes the next call try
        // again.
        video_sc.compose_format = video_sc.format;
        if (!video_sc.pl_compose) {
            const char* what = video_hdr_mode ? "HDR" : "stereoscopic 3D";
            log_printf("video: %s pipeline failed\n", what);
            video_vk_set_fail("the %s pipeline failed", what);
            return -1;
        }
    }
    return 0;
}

// Both creation attempts of video_make_swapchain go through here. An armed refusal returns without
// calling the driver and leaves *out as it was.
VkResult create_swapchain(const VkSwapchainCreateInfoKHR& ci, VkSwapchainKHR* out) {
    if (test_refusal) {
        VkResult r = test_refusal == 1 ? VK_ERROR_SURFACE_LOST_KHR : VK_ERROR_INITIALIZATION_FAILED;
        // Disarmed before returning, so the next attempt reaches the driver.
        test_refusal = 0;
        log_printf("test: VXN_TEST_SURFACE_LOST: the swapchain refused (%d)\n", int(r));
        return r;
    }
    return vkCreateSwapchainKHR(video_vk.dev, &ci, nullptr, out);
}

// An old swapchain handed to a creation is retired whether or not the
// creation succeeds: it can present no more, so it is destroyed and the
// next creation starts without one.
void drop_retired(VkSwapchainKHR old) {
    if (!old) return;
    // The views refer to the swapchain's images, so they are destroyed before it.
    destroy_views();
    vkDestroySwapchainKHR(video_vk.dev, old, nullptr);
    // Otherwise the next creation would pass a destroyed handle as oldSwapchain.
    if (video_sc.swap == old) video_sc.swap = VK_NULL_HANDLE;
    video_sc.sc_count = 0;
}

// fail_format must hold exactly one %s, which takes SDL's error text. On failure the surface is
// null, so video_remake_surface will not destroy it later.
bool make_surface(const char* fail_format) {
    if (!SDL_Vulkan_CreateSurface(video_vk.window, video_vk.inst, &video_vk.surface)) {
        video_vk.surface = VK_NULL_HANDLE;
        log_printf("video: surface: %s\n", SDL_GetError());
        video_vk_set_fail(fail_format, SDL_GetError());
        return false;
    }
    return true;
}

}  // namespace

void video_test_refuse_swapchain(int kind) {
    test_refusal = kind;
}

void video_surface_formats(VkFormat* format, VkColorSpaceKHR* color_space, VkFormat* hdr10, VkFormat* scrgb) {
    VkSurfaceFormatKHR formats[64];
    u32 n = 64;
    VkResult r = vkGetPhysicalDeviceSurfaceFormatsKHR(video_vk.phys, video_vk.surface, &n, formats);
    // VK_INCOMPLETE means the surface has more than 64 formats; the first 64 are used. With any
    // other error the choice runs on an empty table.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) n = 0;
    // A surface that reports nothing gets the format every desktop offers.
    VideoSurfaceChoice c = video_choose_surface_format(formats, n);
    *format = c.format;
    *color_space = c.color_space;
    *hdr10 = c.hdr10;
    *scrgb = c.scrgb;
}

VkPresentModeKHR video_present_mode() {
    bool vsync = video_vk_settings.vsync.load();
    int rate = video_vk_settings.frame_rate.load();
    // 0 stands for an unknown refresh rate and stays when there is no window or SDL cannot tell
    // its mode.
    int refresh = 0;
    SDL_DisplayMode mode;
    if (video_vk.window && SDL_GetWindowDisplayMode(video_vk.window, &mode) == 0) refresh = mode.refresh_rate;
    // No query is needed for this answer, as FIFO is supported everywhere.
    if (vsync && video_vsync_keeps_fifo(rate, refresh)) return VK_PRESENT_MODE_FIFO_KHR;
    VkPresentModeKHR modes[16];
    u32 n = 16;
    VkResult r = vkGetPhysicalDeviceSurfacePresentModesKHR(video_vk.phys, video_vk.surface, &n, modes);
    // With no modes to pick from, the choice falls back to FIFO.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) n = 0;
    return video_choose_present_mode(vsync, rate, refresh, modes, n);
}

// The queue must be idle when a swapchain already exists, because its views and images are
// destroyed on the way. Returns before the creation leave the old swapchain in place.
int video_make_swapchain() {
    VkSurfaceCapabilitiesKHR caps;
    VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(video_vk.phys, video_vk.surface, &caps);
    if (r == VK_ERROR_SURFACE_LOST_KHR) {
        surface_lost_by("vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
        return 0;
    }
    if (r != VK_SUCCESS) return video_vk_failed("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r);
    // The swapchain is created with this usage below, and Vulkan allows only usages the surface
    // supports.
    if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
        log_printf("video: swapchain cannot be a copy target\n");
        video_vk_set_fail("the swapchain cannot be a copy target");
        return -1;
    }
    VkFormat format, hdr10, scrgb;
    VkColorSpaceKHR space;
    video_surface_formats(&format, &space, &hdr10, &scrgb);
    video_hdr_mode = 0;
    f32 peak = 0, paper = 0;
    // HDR needs the setting, the display's state, the GPU presenter and Vulkan 1.3 mode together.
    // HDR10 is preferred to scRGB; if the surface offers neither, the SDR format stays.
    if (settings_hdr(&peak, &paper) && video_hdr_state() == 2 && video_presenter_ok && video_vk13_mode) {
        if (hdr10 != VK_FORMAT_UNDEFINED) {
            video_hdr_mode = 1;
            format = hdr10;
            space = VK_COLOR_SPACE_HDR10_ST2084_EXT;
        } else if (scrgb != VK_FORMAT_UNDEFINED) {
            video_hdr_mode = 2;
            format = scrgb;
            space = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
        }
    }
    VkExtent2D extent = caps.currentExtent;
    // This special width means the surface takes its size from the swapchain, so SDL's drawable
    // size in pixels is used, with negative values taken as 0.
    if (extent.width == 0xFFFFFFFFu) {
        int w = 0, h = 0;
        SDL_Vulkan_GetDrawableSize(video_vk.window, &w, &h);
        extent.width = u32(w > 0 ? w : 0);
        extent.height = u32(h > 0 ? h : 0);
    }
    // A minimised window: the swapchain there is kept until it has a size again.
    if (extent.width == 0 || extent.height == 0) return 0;

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = video_vk.surface;
    ci.minImageCount = video_swapchain_image_count(caps.minImageCount, caps.maxImageCount);
    ci.imageFormat = format;
    ci.imageColorSpace = space;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = video_composite_alpha(caps.supportedCompositeAlpha);
    ci.presentMode = video_present_mode();
    ci.clipped = VK_TRUE;
    // Null at the first creation. Once passed here, the old swapchain is retired whatever the
    // result, so each path below destroys it.
    ci.oldSwapchain = video_sc.swap;
    video_swap_present_mode = ci.presentMode;

    VkSwapchainKHR old = video_sc.swap, made = VK_NULL_HANDLE;
    r = create_swapchain(ci, &made);
    // Tried only when no swapchain of ours could be holding the window. The surface is replaced
    // and the creation repeated once; a second refusal goes on to the checks below.
    if (r == VK_ERROR_NATIVE_WINDOW_IN_USE_KHR && !old) {
        log_printf(
            "video: vkCreateSwapchainKHR: the window is in use (images %u of %u-%u, %ux%u, format %d, color space "
            "%d, usage %#x of %#x, transform %#x of %#x, alpha %#x, present mode %d): its surface again\n",
            ci.minImageCount, caps.minImageCount, caps.maxImageCount, extent.width, extent.height, int(format),
            int(space), unsigned(ci.imageUsage), unsigned(caps.supportedUsageFlags), unsigned(caps.currentTransform),
            unsigned(caps.supportedTransforms), unsigned(ci.compositeAlpha), int(ci.presentMode));
        vkDestroySurfaceKHR(video_vk.inst, video_vk.surface, nullptr);
        video_vk.surface = VK_NULL_HANDLE;
        if (!make_surface("surface: %s")) return -1;
        ci.surface = video_vk.surface;
        r = create_swapchain(ci, &made);
    }
    // Returns 0 because the raised flag already asks for a new surface; only other errors count as
    // failures.
    if (r == VK_ERROR_SURFACE_LOST_KHR) {
        drop_retired(old);
        surface_lost_by("vkCreateSwapchainKHR");
        return 0;
    }
    if (r != VK_SUCCESS) {
        drop_retired(old);
        return video_vk_failed("vkCreateSwapchainKHR(dev, &ci, NULL, &swap)", r);
    }
    // The old images' views go before their swapchain.
    destroy_views();
    if (old) vkDestroySwapchainKHR(video_vk.dev, old, nullptr);
    // video_sc owns the new swapchain from here on, so the failures below leave its destruction to
    // a later remake or video_destroy_swapchain.
    video_sc.swap = made;
    video_sc.format = format;
    video_sc.color_space = space;
    video_sc.width = extent.width;
    video_sc.height = extent.height;

    u32 count = 0;
    r = vkGetSwapchainImagesKHR(video_vk.dev, video_sc.swap, &count, nullptr);
    if (r != VK_SUCCESS) return video_vk_failed("vkGetSwapchainImagesKHR(dev, swap, &sc_count, NULL)", r);
    // The driver may create more images than were asked for, and sc_images and sc_views have a
    // fixed size.
    if (count == 0 || count > video_swapchain_image_limit) {
        log_printf("video: the swapchain has %u images (%u asked, at least %u, at most %u): room for %d\n", count,
                   ci.minImageCount, caps.minImageCount, caps.maxImageCount, int(video_swapchain_image_limit));
        video_vk_set_fail("the swapchain has %u images, room for %d", count, int(video_swapchain_image_limit));
        video_sc.sc_count = 0;
        return -1;
    }
    r = vkGetSwapchainImagesKHR(video_vk.dev, video_sc.swap, &count, video_sc.sc_images);
    if (r != VK_SUCCESS) return video_vk_failed("vkGetSwapchainImagesKHR(dev, swap, &sc_count, sc_images)", r);
    video_sc.sc_count = count;

    char hdr_text[128] = ", SDR";
    if (video_hdr_mode) {
        // A value of 0 or less means the user set none, so the display's own figure is shown. The
        // text says so only when both figures come from the display.
        f32 shown_peak = peak > 0 ? peak : video_display_peak();
        f32 shown_paper = paper > 0 ? paper : video_display_sdr_white();
        std::snprintf(hdr_text, sizeof hdr_text, ", HDR on (%s, highlights %.0f nits, paper white %.0f nits%s)",
                      video_hdr_mode == 1 ? "HDR10" : "scRGB", double(shown_peak), double(shown_paper),
                      peak <= 0 && paper <= 0 ? ": the display's" : "");
    }
    log_printf("video: swapchain %ux%u, %u images (%u asked, at least %u), %s%s\n", extent.width, extent.height, count,
               ci.minImageCount, caps.minImageCount, video_present_mode_name(ci.presentMode), hdr_text);
    video_swap_bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;

    // The CPU path needs only the staging buffer. HDR cannot be on here, since it requires the GPU
    // presenter.
    if (!video_presenter_ok) return make_stage(extent.width, extent.height);
    if (make_gpu_targets(extent.width, extent.height) != 0) return -1;
    if (video_hdr_mode && video_has_hdr_metadata) {
        auto set_metadata =
            reinterpret_cast<PFN_vkSetHdrMetadataEXT>(vkGetDeviceProcAddr(video_vk.dev, "vkSetHdrMetadataEXT"));
        // An extension function may be missing at run time; the swapchain then works without the
        // metadata.
        if (set_metadata) {
            f32 max_lum = peak > 0 ? peak : video_display_peak();
            f32 frame_avg = paper > 0 ? paper : video_display_sdr_white();
            VkHdrMetadataEXT md{VK_STRUCTURE_TYPE_HDR_METADATA_EXT};
            md.displayPrimaryRed = {0.708f, 0.292f};
            md.displayPrimaryGreen = {0.170f, 0.797f};
            md.displayPrimaryBlue = {0.131f, 0.046f};
            md.whitePoint = {0.3127f, 0.3290f};
            md.maxLuminance = max_lum;
            md.minLuminance = 0;
            md.maxContentLightLevel = max_lum;
            md.maxFrameAverageLightLevel = frame_avg;
            set_metadata(video_vk.dev, 1, &video_sc.swap, &md);
        }
    }
    if (video_hdr_mode) log_printf("video: HDR output (%s)\n", video_hdr_mode == 1 ? "HDR10" : "scRGB");
    return 0;
}

int video_remake_swapchain() {
    const char* before = native_activity_at(0, "remaking the swapchain");
    // Cleared first, so that any text found afterwards belongs to this attempt.
    video_vk_fail_text[0] = 0;
    // The swapchain, its views and the offscreen images may still be in use by submitted work
    // until the queue is idle.
    video_queue_idle();
    int r = video_make_swapchain();
    video_redraw = 1;
    native_activity_at(0, before);
    return r;
}

int video_remake_surface() {
    // Cleared before anything else, so a loss met by video_make_swapchain below raises it again
    // and is not wiped out.
    video_surface_lost = 0;
    const char* before = native_activity_at(0, "making the window's surface again");
    video_vk_fail_text[0] = 0;
    video_queue_idle();
    // Vulkan requires this order: views, then the swapchain, then the surface it was made for.
    destroy_views();
    if (video_sc.swap) {
        vkDestroySwapchainKHR(video_vk.dev, video_sc.swap, nullptr);
        video_sc.swap = VK_NULL_HANDLE;
        video_sc.sc_count = 0;
    }
    if (video_vk.surface) vkDestroySurfaceKHR(video_vk.inst, video_vk.surface, nullptr);
    video_vk.surface = VK_NULL_HANDLE;
    if (!make_surface("the window's surface: %s")) {
        native_activity_at(0, before);
        return -1;
    }
    VkBool32 presentable = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(video_vk.phys, video_vk.family, video_vk.surface, &presentable);
    video_sc.new_surface_count++;
    if (rate_limited(video_sc.new_surface_count)) {
        log_printf("video: the window's surface again (presentable %d, %u so far)\n", int(presentable),
                   video_sc.new_surface_count);
    }
    video_redraw = 1;
    // Starts without an old swapchain, as it was destroyed above with its surface.
    int r = video_make_swapchain();
    native_activity_at(0, before);
    return r;
}

void video_destroy_swapchain() {
    // Without a device none of these objects can exist.
    if (!video_vk.dev) return;
    video_hdr_destroy();
    destroy_views();
    video_destroy_image(&video_sc.game_img);
    video_destroy_image(&video_sc.right_img);
    video_destroy_image(&video_sc.ui_img);
    if (video_sc.pl_compose) vkDestroyPipeline(video_vk.dev, video_sc.pl_compose, nullptr);
    // The null handle makes make_gpu_targets build a new pipeline even when compose_format still
    // matches.
    video_sc.pl_compose = VK_NULL_HANDLE;
    destroy_stage();
    if (video_sc.swap) vkDestroySwapchainKHR(video_vk.dev, video_sc.swap, nullptr);
    video_sc.swap = VK_NULL_HANDLE;
    video_sc.sc_count = 0;
}
