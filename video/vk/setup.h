// The Vulkan presenter's set-up: the window, the instance and surface, the
// device choice and its facts, the mode the device runs in, the device with
// its extensions, the presenter's own objects, the first swapchain and the
// per-frame command objects. One presenter per process, on the main thread.
//
// Switches (read at each start):
//   VXN_NO_VULKAN     "1": no Vulkan at all; "13": no GPU presenter or
//                     hardware renderer on Vulkan
//   VXN_VK11          1: request API 1.1 and run the Vulkan 1.1 mode
//   VXN_VK_DEVICE     a device index (decimal) or a part of its name
//   VXN_VK_NO_ROBUST  set: robustBufferAccess stays off
//   VXN_VK_NO_PUSH    set: push descriptors are not used even when offered
#pragma once
#include <atomic>
#include <mutex>

#include "platform/types.h"
#include "video/vk/vk.h"

struct SDL_Window;

// What the set-up and the swapchain need of the video output's options,
// written by the video output (main thread) before the start and whenever
// they change.
struct VideoVkSettings {
    std::atomic<i32> fullscreen{0};  // 0 off, 1 borderless, 2 exclusive
    std::atomic<bool> vsync{true};
    std::atomic<i32> frame_rate{60};
    std::atomic<bool> resolution_auto{false};
    std::atomic<bool> launcher_mode{false};  // the launcher's own run: no stereo
};
extern VideoVkSettings video_vk_settings;

// Calls up into the video output, registered by it (each may stay null).
struct VideoVkHooks {
    int (*display_position)();              // the window's x and y (SDL's value)
    void (*log_display)();                  // the window and display line
    bool (*display_logged)();               // whether that line was printed before
    void (*auto_resolution)(int w, int h);  // the drawable's size for the automatic scale
};
void video_vk_set_hooks(const VideoVkHooks& hooks);
const VideoVkHooks& video_vk_hooks();

// The settings overlay's Vulkan drawing, registered at start-up (each may
// stay null): started once the device, the swapchain and the frame's
// command objects exist (with the GPU presenter only), in the format it
// draws in, inside the render pass of the 1.1 mode (null with dynamic
// rendering), its font upload under the shared queue's mutex; stopped with
// the presenter.
struct VideoVkOverlayHooks {
    void (*init)(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device, u32 queue_family,
                 VkQueue queue, i32 color_format, u32 image_count, VkRenderPass render_pass, std::mutex* queue_mutex);
    void (*shutdown)();
};
void video_vk_set_overlay_hooks(const VideoVkOverlayHooks& hooks);
// Stops the overlay's Vulkan drawing when it was started (the device idle
// first); a second call does nothing.
void video_vk_overlay_stop();

// An image the presenter draws into or samples.
struct PresentImage {
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    u32 width, height;
    VkFormat format;
};
constexpr u32 video_swapchain_image_limit = 32;
constexpr VkDeviceSize video_upload_size = 1029120;  // two screens and the status bitmap
constexpr VkDeviceSize video_upload_bottom_at = 384000, video_upload_status_at = 691200;
static_assert(video_upload_bottom_at == 400 * 240 * 4, "the top screen's picture first");
static_assert(video_upload_status_at == video_upload_bottom_at + 320 * 240 * 4, "then the bottom screen's");
static_assert(video_upload_size == video_upload_status_at + 960 * 88 * 4, "then the status text at most 960 x 88");

// The presenter's handles and objects.
struct VideoVk {
    SDL_Window* window;
    VkInstance inst;
    VkSurfaceKHR surface;
    VkPhysicalDevice phys;
    u32 family;
    VkDevice dev;
    VkQueue queue;
    u32 loader_version, device_version, api_version;
    VkFormat present_format;  // what the presenter's pipelines draw in
    // Per frame.
    VkCommandPool pool;
    VkCommandBuffer cmdbuf;
    VkFence fence;
    VkSemaphore sem_acquire;
    VkSemaphore sem_done[video_swapchain_image_limit];
    // The GPU presenter.
    PresentImage cpu_top, cpu_bottom;
    VkBuffer up_buf;
    VkDeviceMemory up_mem;
    u8* up_ptr;
    VkSampler smp_linear;
    VkDescriptorSetLayout dsl, dsl_hdr;
    VkPipelineLayout play, play_hdr;
    VkPipeline pl_present, pl_easu, pl_rcas, pl_rotate, pl_present_ui;
    VkPipeline pl_present_plain;  // pl_present without FXAA (null: pl_present stands in)
    // Enabled device extensions.
    bool push_enabled, fault_enabled, checkpoints_enabled, portability;
    VkPhysicalDeviceMemoryProperties memory_props;
};
extern VideoVk video_vk;

// The mode flags (0 or 1), written only by the set-up and the teardown.
extern u32 video_vk13_mode, video_vk11_mode, video_vk_gpu_ok, video_presenter_ok;
// The device facts the renderer's driver-specific choices read.
extern u32 video_vendor_id, video_driver_version, video_driver_id;
extern u32 video_has_colorspace, video_has_hdr_metadata, video_has_memory_budget, video_load_store_none;
// The last failure of the Vulkan presenter ("%s failed (%d)" or a sentence).
constexpr size_t video_vk_fail_limit = 256;
extern char video_vk_fail_text[video_vk_fail_limit];

// The queue the presenter shares with the renderer: the queue mutex is held
// for a whole submission or idle wait, the state mutex only while parked
// submissions are sent (never while waiting for the queue mutex).
extern std::mutex video_queue_mutex, video_queue_state_mutex;

// Width and height: the window's size in pixels. prefer_opengl: the
// renderer option is automatic and this is the first attempt. 0 Vulkan
// presents; 1 OpenGL should be tried first; -1 failure (video_vk_fail_text
// says why). After anything but 0 the caller calls video_vk_teardown.
int video_vk_init(int width, int height, bool prefer_opengl);
void video_vk_teardown();

// The GPU presenter's objects (images, upload buffer, sampler, layouts and
// pipelines) on the device in video_vk: false leaves the picture to the CPU
// scaler. Destroyed again (with the frame's command objects) by
// video_vk_destroy_presenter.
bool video_vk_make_presenter();
void video_vk_destroy_presenter();

// Waits until the device is idle (repeating on the results some drivers
// give while busy); a lost device is reported and the wait ends.
void video_device_idle();
// Waits for a fence by the same rule (no time limit; "vkWaitForFences" in
// its lines): VK_SUCCESS, or the failure that ended the wait (logged, a
// lost device reported).
VkResult video_vk_wait_fence(VkFence fence);

// Logs "video: %s failed (%d)" and keeps the text; always -1.
int video_vk_failed(const char* call, VkResult r);
// Sets the failure text (printf-style).
void video_vk_set_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The first memory type allowed by bits with all of flags; -1 none.
int video_memory_type(u32 bits, VkMemoryPropertyFlags flags);
// An optimal-tiled 2D image with its memory and view: 0 made, -1 failed
// (logged; the record is cleared).
int video_create_image(PresentImage* im, u32 width, u32 height, VkFormat format, VkImageUsageFlags usage);
void video_destroy_image(PresentImage* im);
