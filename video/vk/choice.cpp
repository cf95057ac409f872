/*
 * Turns what the Vulkan driver and surface report, together with the player's options, into the
 * settings the presenter is built with. The functions keep no state and call no Vulkan function,
 * so a caller passes in the lists it has queried and may use them in any order. Most of them walk
 * a list with a fixed preference and end in a fallback value instead of an error. Choosing a
 * device is different: it scores the candidates, writes to the log and can answer that none will
 * do.
 */
#include "video/vk/choice.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"

// Starts from the first entry and improves on it in two passes, so the later pass has the last
// word. The HDR formats are only noted beside the normal one and never replace it.
VideoSurfaceChoice video_choose_surface_format(const VkSurfaceFormatKHR* formats, u32 n) {
    VideoSurfaceChoice c{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, VK_FORMAT_UNDEFINED,
                         VK_FORMAT_UNDEFINED};
    if (n == 0) return c;
    c.format = formats[0].format;
    c.color_space = formats[0].colorSpace;
    for (u32 i = 0; i < n; i++) {
        if (formats[i].format == VK_FORMAT_R8G8B8A8_UNORM &&
            formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            c.format = formats[i].format;
            c.color_space = formats[i].colorSpace;
        }
    }
    // Blue first wins over red first where both are offered.
    for (u32 i = 0; i < n; i++) {
        const VkSurfaceFormatKHR& f = formats[i];
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            c.format = f.format;
            c.color_space = f.colorSpace;
        }
        if ((f.format == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f.format == VK_FORMAT_A2R10G10B10_UNORM_PACK32) &&
            f.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT) {
            c.hdr10 = f.format;
        }
        if (f.format == VK_FORMAT_R16G16B16A16_SFLOAT && f.colorSpace == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT) {
            c.scrgb = f.format;
        }
    }
    return c;
}

VkFormat video_presenter_format_of(VkFormat f) {
    if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
    if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
    return f;
}

// Up to 60 frames a second FIFO is kept whatever the display. Above that the display must be as
// fast as the frame rate, with 1 Hz allowed for rates reported rounded down: 120 frames keep FIFO
// at 119 Hz but not at 118 or at an unknown rate.
bool video_vsync_keeps_fifo(int frame_rate, int refresh_hz) {
    if (frame_rate <= 60) return true;
    return refresh_hz >= 1 && refresh_hz + 1 >= frame_rate;
}

VkPresentModeKHR video_choose_present_mode(bool vsync, int frame_rate, int refresh_hz, const VkPresentModeKHR* modes,
                                           u32 n) {
    if (vsync && video_vsync_keeps_fifo(frame_rate, refresh_hz)) return VK_PRESENT_MODE_FIFO_KHR;
    // Vulkan guarantees FIFO on every surface that can be presented to, so it is the answer even
    // when the list is empty or does not name it.
    if (n == 0) return VK_PRESENT_MODE_FIFO_KHR;
    bool immediate = false;
    for (u32 i = 0; i < n; i++) {
        if (modes[i] == VK_PRESENT_MODE_MAILBOX_KHR) return VK_PRESENT_MODE_MAILBOX_KHR;
        if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR) immediate = true;
    }
    // Reached with vsync on when the display is too slow and mailbox is not offered. Immediate
    // could tear, so FIFO stays.
    if (vsync) return VK_PRESENT_MODE_FIFO_KHR;
    return immediate ? VK_PRESENT_MODE_IMMEDIATE_KHR : VK_PRESENT_MODE_FIFO_KHR;
}

const char* video_present_mode_name(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR: return "FIFO";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "FIFO relaxed";
    default: return "other";
    }
}

u32 video_swapchain_image_count(u32 min_count, u32 max_count) {
    // One image above the minimum, so that acquiring one need not wait for the driver. A maximum
    // of 0 means no limit: 2 and 0 give 3, while 2 and 2 give 2.
    u32 n = min_count + 1;
    if (max_count != 0 && n > max_count) n = max_count;
    return n;
}

VkCompositeAlphaFlagBitsKHR video_composite_alpha(VkCompositeAlphaFlagsKHR supported) {
    static const VkCompositeAlphaFlagBitsKHR order[] = {
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
        VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR};
    for (VkCompositeAlphaFlagBitsKHR a : order) {
        if (supported & a) return a;
    }
    return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

void video_eye_size(int stereo, u32 width, u32 height, u32* eye_w, u32* eye_h, bool* halved_height) {
    u32 f = width, e = height;
    *halved_height = false;
    if (stereo == 2) {
        // A width of 0 or 1 cannot be halved, so the eye becomes 1 wide.
        if (f < 2) {
            if (e >= 2) {
                e /= 2;
                *halved_height = true;
            }
            f = 1;
        } else {
            f /= 2;
            // An eye narrower than 4:3 shows the window's picture at half size.
            if (e > 1 && u64(e) * 4 > u64(f) * 3) {
                e /= 2;
                *halved_height = true;
            }
        }
    }
    *eye_w = f;
    *eye_h = e;
}

const char* video_device_type_text(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return "software";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "integrated";
    default: return "other";
    }
}

// Higher is better. The values must stay below the 10 that an override gives, and not below 0, or
// a software device would lose to the starting score of -1.
int video_device_score(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 0;
    default: return 1;
    }
}

namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

bool contains_ignoring_case(const std::string& hay, const char* needle) {
    // The casts below matter: tolower is undefined for negative values, which a plain char can
    // hold in a name outside ASCII.
    size_t n = std::char_traits<char>::length(needle);
    if (n > hay.size()) return false;
    for (size_t i = 0; i + n <= hay.size(); i++) {
        size_t k = 0;
        while (k < n && std::tolower((unsigned char)hay[i + k]) == std::tolower((unsigned char)needle[k])) k++;
        if (k == n) return true;
    }
    return false;
}

}  // namespace

int video_choose_device(const VideoDeviceCandidate* list, u32 n, const char* override) {
    bool has_override = override && *override;
    // An override made of digits alone is an index and is never looked for in the names.
    bool by_index = has_override && all_digits(override);
    // A number too long for an index matches none.
    unsigned long wanted = by_index ? std::strtoul(override, nullptr, 10) : 0;
    int best = -1, best_score = -1;
    for (u32 i = 0; i < n; i++) {
        const VideoDeviceCandidate& d = list[i];
        // Logged before the check below, so devices that cannot show the window are listed too.
        if (n >= 2) {
            log_printf("video: Vulkan device %u of %u: %s (%s)%s\n", i, n, d.name.c_str(),
                       video_device_type_text(d.type), d.presents ? "" : ", cannot show the window");
        }
        if (!d.presents) continue;
        int score = video_device_score(d.type);
        // An override only raises the score of a match. If nothing matches, or the match cannot
        // present, the usual order decides.
        if (has_override) {
            if (by_index) {
                if (wanted == i) score = 10;
            } else if (!d.name.empty() && contains_ignoring_case(d.name, override)) {
                score = 10;
            }
        }
        // Strictly greater, so the first of several equal devices wins, also when an override
        // matches more than one name.
        if (score > best_score) {
            best = int(i);
            best_score = score;
        }
    }
    return best;
}

std::string video_driver_version_text(u32 vendor, u32 v) {
    char text[48];
    // Each vendor packs the number its own way. Here 535 << 22 | 5 << 14 reads "535.05".
    if (vendor == 0x10DE) {
        std::snprintf(text, sizeof text, "%u.%02u", v >> 22, (v >> 14) & 0xFF);
    } else if (vendor == 0x8086) {
        std::snprintf(text, sizeof text, "%u.%u", v >> 14, v & 0x3FFF);
    } else {
        std::snprintf(text, sizeof text, "%u.%u.%u", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
    }
    return text;
}

std::string video_bar_text(u64 heap) {
    char text[64];
    // The limit is 300 MB, in units of 1024 x 1024: a heap of 256 MB counts as off and one of 8 GB
    // as on.
    if (heap > 314572800ull) {
        std::snprintf(text, sizeof text, ", Resizable BAR on (%.1f GB)", double(heap) / (1024.0 * 1024.0 * 1024.0));
    } else if (heap > 0) {
        std::snprintf(text, sizeof text, ", Resizable BAR off (%.0f MB)", double(heap) / (1024.0 * 1024.0));
    } else {
        std::snprintf(text, sizeof text, ", no graphics memory the processor writes");
    }
    return text;
}

VideoModeChoice video_choose_mode(const VideoModeInput& in) {
    const u32 v11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
    // Dynamic rendering needs both features and is taken before OpenGL's preference is looked at.
    if (!in.no_gpu && in.dynamic_rendering && in.demote) return {vk_mode_dynamic, false};
    // Asking for the Vulkan 1.1 mode cancels the preference for OpenGL.
    bool opengl_first = in.prefer_opengl && !in.vk11_switch;
    // Loader and device must both reach 1.1. Packed versions compare as plain numbers because the
    // major part sits in the higher bits.
    if (!in.no_gpu && in.loader_version >= v11 && in.device_version >= v11) return {vk_mode_11, opengl_first};
    return {vk_mode_none, opengl_first};
}
