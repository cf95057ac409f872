// The presenter's swapchain and everything whose size follows the window:
// the surface format, the present mode, the image count, the offscreen
// images with the eyes of stereoscopic output, and the staging buffer of
// the CPU-scaled picture; remade when the window changes, with a new
// surface when the old one was lost.
#pragma once
#include <atomic>

#include "platform/types.h"
#include "video/vk/setup.h"

struct VideoSwapchain {
    VkSwapchainKHR swap;
    u32 sc_count;
    VkImage sc_images[video_swapchain_image_limit];
    VkImageView sc_views[video_swapchain_image_limit];  // only with HDR or stereo
    u32 width, height;
    VkFormat format;      // the swapchain's
    VkFormat sdr_format;  // the surface's SDR format, read at the start
    VkColorSpaceKHR color_space;
    PresentImage game_img, right_img, ui_img;
    VkPipeline pl_compose;
    VkFormat compose_format;
    // Without the GPU presenter: the CPU-scaled picture.
    VkBuffer stage;
    VkDeviceMemory stage_mem;
    u8* stage_ptr;
    VkDeviceSize stage_size;
    u32 lost_count, new_surface_count;
};
extern VideoSwapchain video_sc;

extern i32 video_hdr_mode;   // 0 none, 1 HDR10, 2 scRGB
extern u32 video_swap_bgra;  // the CPU scaler writes blue first
extern VkPresentModeKHR video_swap_present_mode;
extern std::atomic<i32> video_stereo;  // as made into the current swapchain
extern u32 video_surface_lost;
extern u32 video_redraw;

// Reads the surface's formats (at most 64): the SDR choice, the HDR10 and
// scRGB formats (VK_FORMAT_UNDEFINED when not offered).
void video_surface_formats(VkFormat* format, VkColorSpaceKHR* color_space, VkFormat* hdr10, VkFormat* scrgb);
VkPresentModeKHR video_present_mode();
// 0 made (or nothing to make: a window without size, a lost surface), -1
// failure (video_vk_fail_text says why).
int video_make_swapchain();
// After the device is idle; video_make_swapchain's result.
int video_remake_swapchain();
// With a new surface (after video_surface_lost was set); the same result.
int video_remake_surface();
// Makes the next swapchain creation fail once as if the driver refused:
// 1 the surface is lost, 2 VK_ERROR_INITIALIZATION_FAILED (the test switch
// VXN_TEST_SURFACE_LOST arms it).
void video_test_refuse_swapchain(int kind);
// Destroys the swapchain and what follows its size (the video output's end
// and the teardown).
void video_destroy_swapchain();
