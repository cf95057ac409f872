// A presenter on a real device without a window, for the drawing kit's
// tests: an instance without surface extensions, the CPU device (lavapipe)
// and the presenter's objects made through the set-up's own call, in either
// mode and with or without push descriptors. The Khronos validation layer
// (where installed) reports through a messenger into `messages`, which a
// test expects to stay empty.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "video/vk/dynamic.h"
#include "video/vk/kit.h"
#include "video/vk/push.h"
#include "video/vk/setup.h"

struct OffscreenMode {
    bool dynamic;  // the dynamic-rendering mode, else the Vulkan 1.1 mode
    bool push;     // push descriptors allowed (VXN_VK_NO_PUSH unset)
    const char* name;
};

class Offscreen {
public:
    std::vector<std::string> messages;
    std::string skip;  // why there is no device (empty when made)
    // Whether start() asks for the validation layer (where installed); a
    // benchmark turns it off to time the driver as the program runs it.
    bool validation = true;

    bool start(const OffscreenMode& mode);
    void stop();

    // Recording into video_vk.cmdbuf and running it to the end.
    void begin();
    bool submit();

    // An image (RGBA8 unless said) for drawing into and reading back, or
    // for uploads.
    PresentImage target(u32 w, u32 h, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);
    // Puts tight RGBA rows into the upload buffer at the offset and records
    // the upload into the image.
    void upload(const PresentImage& im, const std::vector<u8>& rgba, VkDeviceSize offset = 0);
    // Records the copy of a drawn (sampled-layout) image into the read-back
    // buffer; after submit(), pixels() holds it.
    void read_back(const PresentImage& im);
    std::vector<u8> pixels(const PresentImage& im) const;
    void destroy(PresentImage* im);

private:
    VkInstance inst_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    VkBuffer read_buf_ = VK_NULL_HANDLE;
    VkDeviceMemory read_mem_ = VK_NULL_HANDLE;
    u8* read_ptr_ = nullptr;
    VkBuffer stage_buf_ = VK_NULL_HANDLE;
    VkDeviceMemory stage_mem_ = VK_NULL_HANDLE;
    u8* stage_ptr_ = nullptr;
    void host_buffer(VkBufferUsageFlags usage, VkBuffer* buf, VkDeviceMemory* mem, u8** ptr);
};

// Bytes per pixel of the formats the tests read back (4 or 8).
u32 offscreen_pixel_bytes(VkFormat format);

// The four ways the kit runs.
extern const OffscreenMode offscreen_modes[4];
