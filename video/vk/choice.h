// The Vulkan presenter's choices, as pure functions of what the driver and
// the surface report: the surface format, the present mode, the image
// count, the composite alpha, the eyes of stereoscopic output, the device,
// the driver's version text and the mode the device can run in.
#pragma once
#include <string>

#include "platform/types.h"
#include "video/vk/vk.h"

struct VideoSurfaceChoice {
    VkFormat format;
    VkColorSpaceKHR color_space;
    VkFormat hdr10;  // VK_FORMAT_UNDEFINED: none offered
    VkFormat scrgb;  // VK_FORMAT_UNDEFINED: none offered
};
// B8G8R8A8_UNORM in sRGB's colour space before R8G8B8A8_UNORM, else the
// first entry; n must be at least 1.
VideoSurfaceChoice video_choose_surface_format(const VkSurfaceFormatKHR* formats, u32 n);
// The format the presenter draws in: an sRGB swapchain format's UNORM twin.
VkFormat video_presenter_format_of(VkFormat swapchain_format);

// refresh_hz <= 0: the display's mode is unknown.
bool video_vsync_keeps_fifo(int frame_rate, int refresh_hz);
VkPresentModeKHR video_choose_present_mode(bool vsync, int frame_rate, int refresh_hz, const VkPresentModeKHR* modes,
                                           u32 n);
const char* video_present_mode_name(VkPresentModeKHR mode);

u32 video_swapchain_image_count(u32 min_count, u32 max_count);
VkCompositeAlphaFlagBitsKHR video_composite_alpha(VkCompositeAlphaFlagsKHR supported);

// Each eye's size for a swapchain extent: stereo 0 or 1 keep the extent;
// 2 halves the width (and the height too when that eye would be narrower
// than 4:3). *halved_height tells the log which happened.
void video_eye_size(int stereo, u32 width, u32 height, u32* eye_w, u32* eye_h, bool* halved_height);

// A physical device as the choice sees it.
struct VideoDeviceCandidate {
    std::string name;
    VkPhysicalDeviceType type;
    bool presents;  // a graphics family that can present to the surface
};
// "discrete", "software", "integrated" or "other".
const char* video_device_type_text(VkPhysicalDeviceType type);
int video_device_score(VkPhysicalDeviceType type);
// The index of the chosen device, -1 when none can present. override is
// VXN_VK_DEVICE (nullptr or "" for none). With two or more candidates each
// is logged.
int video_choose_device(const VideoDeviceCandidate* list, u32 n, const char* override);

// "%u.%02u" for NVIDIA, "%u.%u" for Intel, "%u.%u.%u" for the rest.
std::string video_driver_version_text(u32 vendor, u32 version);
// ", Resizable BAR on (%.1f GB)" and the rest, for a discrete device.
std::string video_bar_text(u64 largest_host_visible_local_heap);

// The mode table.
enum VideoVkMode : int {
    vk_mode_dynamic = 0,  // Vulkan 1.3's dynamic rendering
    vk_mode_11 = 1,       // render passes
    vk_mode_none = 2,     // no GPU presenter or hardware renderer
};
struct VideoModeInput {
    u32 loader_version, device_version;
    bool dynamic_rendering, demote;
    bool vk11_switch;  // VXN_VK11=1
    bool no_gpu;       // VXN_NO_VULKAN=13
    bool prefer_opengl;
};
struct VideoModeChoice {
    VideoVkMode mode;
    bool try_opengl;  // result 1: OpenGL first
};
VideoModeChoice video_choose_mode(const VideoModeInput& in);
