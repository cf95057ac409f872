// Starts the Vulkan presenter in an SDL window as the video output will, for
// the window tests (the program's own start does not open it yet). The
// arguments name what to do after the start:
//   prefer-opengl   start as the automatic renderer's first attempt
//   render          record the dynamic-rendering commands into an image and wait
//   surface-lost    the next swapchain reports a lost surface; remake it
//   swapchain-fail  the next swapchain creation is refused
//   device-lost     a simulated loss, then a second report
//   misuse          one call the validation layer must report (a test of the test)
//   hide-depth-compare  the device seems to lack vkCmdSetDepthCompareOp (both names)
#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "video/vk/diag.h"
#include "video/vk/dynamic.h"
#include "video/vk/setup.h"
#include "video/vk/swapchain.h"

using namespace vkfn;

namespace {

// The driver's lookups, with one dynamic-state command hidden.
PFN_vkGetDeviceProcAddr real_device_lookup = nullptr;

PFN_vkVoidFunction VKAPI_CALL hiding_device_lookup(VkDevice dev, const char* name) {
    if (std::strncmp(name, "vkCmdSetDepthCompareOp", 22) == 0) return nullptr;
    return real_device_lookup(dev, name);
}

PFN_vkVoidFunction VKAPI_CALL hiding_instance_lookup(VkInstance inst, const char* name) {
    PFN_vkVoidFunction f = video_vk_loader_entry()(inst, name);
    if (inst && std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        real_device_lookup = reinterpret_cast<PFN_vkGetDeviceProcAddr>(f);
        return reinterpret_cast<PFN_vkVoidFunction>(hiding_device_lookup);
    }
    return f;
}

bool has_arg(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

// Clears an image through dynamic rendering with every dynamic state set,
// submits and waits: 0 when the queue finished it.
int render_once() {
    PresentImage im{};
    if (video_create_image(&im, 64, 64, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0) return -1;
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkCommandBuffer cb = video_vk.cmdbuf;
    if (vkBeginCommandBuffer(cb, &bi) != VK_SUCCESS) return -1;
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = 0;
    b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = im.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = im.view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    color.clearValue.color = {{0.2f, 0.4f, 0.6f, 1.0f}};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {64, 64}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    vkCmdBeginRendering(cb, &ri);
    vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    vkCmdSetDepthTestEnable(cb, VK_FALSE);
    vkCmdSetDepthWriteEnable(cb, VK_FALSE);
    vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
    vkCmdSetStencilTestEnable(cb, VK_FALSE);
    vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_COMPARE_OP_ALWAYS);
    vkCmdEndRendering(cb);
    if (vkEndCommandBuffer(cb) != VK_SUCCESS) return -1;
    vkResetFences(video_vk.dev, 1, &video_vk.fence);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    int r = -1;
    {
        std::lock_guard<std::mutex> queue(video_queue_mutex);
        if (vkQueueSubmit(video_vk.queue, 1, &si, video_vk.fence) == VK_SUCCESS &&
            vkWaitForFences(video_vk.dev, 1, &video_vk.fence, VK_TRUE, 10000000000ull) == VK_SUCCESS)
            r = 0;
    }
    video_destroy_image(&im);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::printf("harness: SDL_Init: %s\n", SDL_GetError());
        return 2;
    }
    if (has_arg(argc, argv, "hide-depth-compare") && video_vk_bind_loader(nullptr)) {
        vkfn::vkGetInstanceProcAddr = hiding_instance_lookup;
    }
    int r = video_vk_init(800, 480, has_arg(argc, argv, "prefer-opengl"));
    log_printf("harness: start %d, failure \"%s\", window %s, modes dynamic %u, 1.1 %u, gpu %u, presenter %u\n", r,
               video_vk_fail_text, video_vk.window ? "made" : "none", video_vk13_mode, video_vk11_mode, video_vk_gpu_ok,
               video_presenter_ok);
    if (r == 0) {
        log_printf("harness: swapchain %ux%u, %u images, staging %llu bytes\n", video_sc.width, video_sc.height,
                   video_sc.sc_count, (unsigned long long)video_sc.stage_size);
        if (has_arg(argc, argv, "render")) log_printf("harness: render %d\n", render_once());
        if (has_arg(argc, argv, "surface-lost")) {
            video_test_refuse_swapchain(1);
            int a = video_remake_swapchain();
            log_printf("harness: remake %d, surface lost %u, swapchain %s\n", a, video_surface_lost,
                       video_sc.swap ? "kept" : "none");
            int b = video_surface_lost ? video_remake_surface() : -2;
            log_printf("harness: new surface %d, surface lost %u, swapchain %s, %u images\n", b, video_surface_lost,
                       video_sc.swap ? "made" : "none", video_sc.sc_count);
        }
        if (has_arg(argc, argv, "swapchain-fail")) {
            video_test_refuse_swapchain(2);
            int a = video_remake_swapchain();
            log_printf("harness: refused remake %d, failure \"%s\", swapchain %s\n", a, video_vk_fail_text,
                       video_sc.swap ? "kept" : "none");
            int b = video_remake_swapchain();
            log_printf("harness: next remake %d, swapchain %s\n", b, video_sc.swap ? "made" : "none");
        }
        if (has_arg(argc, argv, "misuse")) {
            VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
            bi.size = 0;  // a size of 0 is invalid
            bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
            VkBuffer buf = VK_NULL_HANDLE;
            if (vkCreateBuffer(video_vk.dev, &bi, nullptr, &buf) == VK_SUCCESS && buf)
                vkDestroyBuffer(video_vk.dev, buf, nullptr);
        }
        if (has_arg(argc, argv, "device-lost")) {
            video_vk_device_lost("a test (VXN_TEST_GPU_LOST)");
            video_vk_device_lost("vkQueueSubmit");
            log_printf("harness: lost by %s\n", video_vk_lost_by() ? video_vk_lost_by() : "none");
        }
    }
    video_vk_teardown();
    SDL_Quit();
    log_printf("harness: done\n");
    return 0;
}
