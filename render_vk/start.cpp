// The renderer's start-up on the presenter's device: the modes, then every
// long-lived object (the pool, the batch sets, the layouts, the built-in
// modules, the pipeline cache, the stream buffers, timestamps, the white
// dummy), the texture packs' callbacks and the shader-cache preload.
#include <algorithm>
#include <cstring>
#include <string>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "platform/system.h"
#include "render_vk/device/command_memory.h"
#include "render_vk/device/device.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/modes.h"
#include "render_vk/draw.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pipelines/builtin.h"
#include "render_vk/pipelines/cache_file.h"
#include "render_vk/pipelines/table.h"
#include "render_vk/pipelines/translated.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/record.h"
#include "render_vk/targets/screens.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/cache.h"
#include "video/vk/push.h"
#include "video/vk/setup.h"

using namespace vkfn;

namespace {

// The simplefs module when it replaced both fragment modules, and the two
// it replaced.
VkShaderModule g_simple_fs = VK_NULL_HANDLE;
// Kept because pica_vk_init overwrites the two fragment globals when it swaps modules: without
// these handles the shutdown could no longer destroy the replaced ones. Both stay null when no
// swap took place.
VkShaderModule g_replaced[2] = {};

VkShaderModule make_module(PicaVkBuiltin which) {
    // The SPIR-V differs between the Vulkan 1.1 mode and the other one, so video_vk11_mode must
    // have its final value before the first module is made.
    const PicaVkSpirv code = pica_vk_builtin_spirv(which, video_vk11_mode != 0);
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = code.bytes;
    ci.pCode = code.words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(pica_vk_dev.dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

// Makes the fences unsignaled and stops at the first failure. Those made before it keep their
// handles, the failed entry becomes null and the entries after it are not touched, so the array
// should start out null.
bool make_fences(VkFence* out, u32 n) {
    for (u32 i = 0; i < n; i++) {
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        if (vkCreateFence(pica_vk_dev.dev, &fi, nullptr, &out[i]) != VK_SUCCESS) {
            out[i] = VK_NULL_HANDLE;
            return false;
        }
    }
    return true;
}

// Takes all n buffers from pica_vk_obj.pool in one call, so the pool must exist first. They are
// not freed one by one: they go when the pool is destroyed.
bool make_buffers(VkCommandBuffer* out, u32 n) {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pica_vk_obj.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = n;
    if (vkAllocateCommandBuffers(pica_vk_dev.dev, &ai, out) == VK_SUCCESS) return true;
    for (u32 i = 0; i < n; i++) out[i] = VK_NULL_HANDLE;
    return false;
}

// Makes one descriptor set layout with eight bindings and a pipeline layout around it, without
// push constants. The set layout has to come first because the pipeline layout refers to it.
bool make_layouts() {
    struct Binding {
        VkDescriptorType type;
        VkShaderStageFlags stage;
    };
    // The row number is the binding number: rows 0 to 4 are seen by the fragment stage, rows 5 to
    // 7 by the vertex stage. Moving a row renumbers the binding that the shaders refer to.
    const Binding bindings[8] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_VERTEX_BIT},
    };
    VkDescriptorSetLayoutBinding b[8] = {};
    for (u32 i = 0; i < 8; i++) {
        b[i].binding = i;
        b[i].descriptorType = bindings[i].type;
        b[i].descriptorCount = 1;
        b[i].stageFlags = bindings[i].stage;
    }
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // With push descriptors the bindings are written straight into the command buffer, and Vulkan
    // asks for this flag on the layout. Without them, sets of this layout are allocated from
    // pools, which the flag would forbid.
    li.flags = video_vk_has_push() ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    li.bindingCount = 8;
    li.pBindings = b;
    if (vkCreateDescriptorSetLayout(pica_vk_dev.dev, &li, nullptr, &pica_vk_set_layout) != VK_SUCCESS) {
        pica_vk_set_layout = VK_NULL_HANDLE;
        return false;
    }
    VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &pica_vk_set_layout;
    if (vkCreatePipelineLayout(pica_vk_dev.dev, &pi, nullptr, &pica_vk_pipeline_layout) != VK_SUCCESS) {
        pica_vk_pipeline_layout = VK_NULL_HANDLE;
        return false;
    }
    // Only reached when both layouts exist, so the descriptor code never receives half a pair.
    video_vk_push_layout(pica_vk_pipeline_layout, pica_vk_set_layout);
    return true;
}

// The pipeline cache, seeded from vxn_pipelines.bin when it is this
// device's (else its line and no data).
void make_pipeline_cache() {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pica_vk_dev.phys, &props);
    const std::vector<u8> data = pica_vk_pipeline_cache_file(props);
    if (!pvk::vkCreatePipelineCache) return;
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = data.size();
    ci.pInitialData = data.empty() ? nullptr : data.data();
    if (pvk::vkCreatePipelineCache(pica_vk_dev.dev, &ci, nullptr, &pica_vk_pipeline_cache) == VK_SUCCESS) return;
    // The driver may refuse the data from the file, so a second try starts with an empty cache. If
    // that fails too the handle stays null, which Vulkan accepts when pipelines are created:
    // start-up does not depend on the cache.
    pica_vk_pipeline_cache = VK_NULL_HANDLE;
    ci.initialDataSize = 0;
    ci.pInitialData = nullptr;
    if (pvk::vkCreatePipelineCache(pica_vk_dev.dev, &ci, nullptr, &pica_vk_pipeline_cache) != VK_SUCCESS)
        pica_vk_pipeline_cache = VK_NULL_HANDLE;
}

// The 1x1 opaque white texture, uploaded in a batch of its own.
void make_dummy() {
    const i64 start = pica_hw_now();
    if (!pica_vk_batch.open) pica_vk_begin_batch();
    if (pica_vk_create_image(&pica_vk_dummy_image, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) == 0) {
        // The copy goes into the upload command buffer, which is submitted ahead of the batch's
        // draw commands.
        const VkCommandBuffer cb = pica_vk_upload_cmd();
        pica_vk_to_general(cb, pica_vk_dummy_image.image, VK_IMAGE_ASPECT_COLOR_BIT);
        VkDeviceSize at = 0;
        // One R8G8B8A8 pixel is 4 bytes, and 4 is also the alignment asked for. The staging stream
        // must already be mapped, which is why pica_vk_make_streams runs before this.
        if (u8* p = pica_vk_stream_alloc(stream_staging, 4, 4, &at)) {
            std::memset(p, 0xFF, 4);
            VkBufferImageCopy c{};
            c.bufferOffset = at;
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {1, 1, 1};
            vkCmdCopyBufferToImage(cb, pica_vk_batch.streams[stream_staging].buffer, pica_vk_dummy_image.image,
                                   VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        }
    }
    pica_vk_end_batch();
    // A negative difference is raised to 0 first: as a u64, -1 would add 2^64 - 1 to the total.
    gx_times.submitting.fetch_add(u64(std::max<i64>(pica_hw_now() - start, 0)), std::memory_order_relaxed);
}

}  // namespace

// Returns 0, or -1 at the first step the renderer cannot do without: device, modes, pool, sets,
// fences, buffers, layouts, the four built-in modules or the streams. Nothing is undone on
// failure; what was made stays in the globals. The pipeline cache, the timestamps, the dummy and
// the preload do not stop the start. The steps depend on one another, so their order matters.
int pica_vk_init() {
    // 1. The device.
    if (pica_vk_take_device() != 0) return -1;
    const VkDevice dev = pica_vk_dev.dev;
    // 2-5, the switches of 11 and 12, and 15: the modes.
    if (pica_vk_choose_modes(pica_vk_device_facts()) != 0) return -1;
    // 6. The command pool.
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // begin_buffer in targets/batch.cpp resets command buffers one at a time, which Vulkan allows
    // only for pools made with this flag.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = pica_vk_dev.family;
    // Its host memory: device/command_memory.h.
    if (vkCreateCommandPool(dev, &pci, pica_vk_command_memory(), &pica_vk_obj.pool) != VK_SUCCESS) {
        pica_vk_obj.pool = VK_NULL_HANDLE;
        return -1;
    }
    // 7. The batch sets; 8. the fences and command buffers beside them.
    if (pica_vk_make_sets(pica_vk_obj.pool) != 0) return -1;
    if (!make_fences(&pica_vk_obj.wb_fence, 1) || !make_fences(pica_vk_obj.screen_fences, 4) ||
        !make_buffers(&pica_vk_obj.wb_cmd, 1) || !make_buffers(pica_vk_obj.screen_cmds, 4))
        return -1;
    // 9. The layouts; 10. the built-in modules.
    if (!make_layouts()) return -1;
    // The order must match the values 0 to 3 of PicaVkBuiltin, because the loop casts its index to
    // that type.
    VkShaderModule* slots[4] = {&pica_vk_vs_passthrough, &pica_vk_vs_interp, &pica_vk_fs_depth, &pica_vk_fs_plain};
    for (int i = 0; i < 4; i++) {
        *slots[i] = make_module(PicaVkBuiltin(i));
        if (!*slots[i]) return -1;
    }
    // 11. The cost test's replacement fragment module.
    if (pica_vk_dbg_mode == 4) {
        g_simple_fs = make_module(builtin_fs_simple);
        // When the replacement cannot be made, the two ordinary fragment modules stay in use and
        // the start goes on.
        if (g_simple_fs) {
            g_replaced[0] = pica_vk_fs_depth;
            g_replaced[1] = pica_vk_fs_plain;
            // From here two globals and g_simple_fs hold the same handle, so the shutdown has to
            // look for repeats before destroying.
            pica_vk_fs_depth = pica_vk_fs_plain = g_simple_fs;
        }
    }
    // 13. The pipeline cache; 14. the stream buffers.
    make_pipeline_cache();
    // Read once, so that the download ring and the targets are sized for the same scale.
    const int scale = pica_hw_scale();
    if (pica_vk_make_streams(scale) != 0) return -1;
    pica_vk_targets_start(scale);
    // 16. Timestamps.
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pica_vk_dev.phys, &props);
    pica_vk_obj.timestamp_period = props.limits.timestampPeriod;
    // The four query functions are optional pointers, so all of them must be present besides the
    // device's own support; later code then checks only the query pool handle.
    pica_vk_obj.timestamps = props.limits.timestampComputeAndGraphics && pvk::vkCreateQueryPool &&
                             pvk::vkCmdWriteTimestamp && pvk::vkCmdResetQueryPool && pvk::vkGetQueryPoolResults;
    // Called even without support, as it then sets every set's query pool to null. It has to come
    // before make_dummy, whose batch already looks at that handle.
    pica_vk_make_timestamps(pica_vk_obj.timestamps);
    // 17. The dummy texture; 18. the texture packs' callbacks.
    make_dummy();
    pica_vk_textures_start_packs();
    // 19. The shader-cache preload: the cached vertex modules, and the
    // pipelines' keys for the pipeline table once there is one.
    pica_vk_saver_init(dev, pica_vk_pipeline_cache);
    if (pica_hw_cache_files() && !plat::env_get("VXN_NO_PRELOAD")) {
        PicaVkPreloadHooks hooks;
        hooks.passthrough = pica_vk_vs_passthrough;
        hooks.interp = pica_vk_vs_interp;
        hooks.insert = pica_vk_preload_insert;
        hooks.compile = pica_vk_preload_compile;
        pica_vk_preload(dev, hooks);
    }
    // 20.
    pica_printf("pica_vk: hardware renderer on%s\n",
                video_vk11_mode ? " (Vulkan 1.1: render passes, depth and stencil state in the pipelines)" : "");
    return 0;
}

// Also works after a start that stopped halfway, since the handles destroyed here are checked for
// null. With no device, only the remembered state is cleared.
void pica_vk_shutdown_for_test() {
    const VkDevice dev = pica_vk_dev.dev;
    if (dev) {
        // Vulkan forbids destroying objects that the GPU still uses, so this wait comes before
        // everything else.
        vkDeviceWaitIdle(dev);
        // The draws' pipelines and translated modules die with the device.
        pica_vk_pipeline_reset_for_test();
        vsgen_modules_reset_for_test(dev);
        pica_vk_draw_forget_for_test();
        pica_vk_draw_release();
        pica_vk_targets_forget_for_test();
        pica_vk_screens_forget_for_test();
        pica_vk_writeback_reset_for_test();
        pica_vk_textures_forget_for_test();
        pica_vk_destroy_sets();
        pica_vk_destroy_image(&pica_vk_dummy_image);
        if (pica_vk_pipeline_cache) pvk::vkDestroyPipelineCache(dev, pica_vk_pipeline_cache, nullptr);
        // The list can hold one handle several times. After the swap in pica_vk_init, entries 2, 3
        // and 4 are all g_simple_fs: it is destroyed at 2 and skipped at 3 and 4, while entries 5
        // and 6 are the two replaced modules.
        VkShaderModule modules[7] = {pica_vk_vs_passthrough, pica_vk_vs_interp, pica_vk_fs_depth,
                                     pica_vk_fs_plain,       g_simple_fs,       g_replaced[0],
                                     g_replaced[1]};
        for (int i = 0; i < 7; i++) {
            bool seen = false;
            for (int j = 0; j < i; j++) seen |= modules[j] == modules[i];
            if (modules[i] && !seen) vkDestroyShaderModule(dev, modules[i], nullptr);
        }
        if (pica_vk_pipeline_layout) vkDestroyPipelineLayout(dev, pica_vk_pipeline_layout, nullptr);
        if (pica_vk_set_layout) vkDestroyDescriptorSetLayout(dev, pica_vk_set_layout, nullptr);
        if (pica_vk_obj.wb_fence) vkDestroyFence(dev, pica_vk_obj.wb_fence, nullptr);
        for (VkFence f : pica_vk_obj.screen_fences)
            if (f) vkDestroyFence(dev, f, nullptr);
        if (pica_vk_obj.pool) {
            // Destroying the pool also frees the command buffers allocated from it. Its host
            // memory may be released only afterwards, because the pool uses that memory until it
            // is gone.
            vkDestroyCommandPool(dev, pica_vk_obj.pool, pica_vk_command_memory());
            pica_vk_command_memory_release();
        }
    }
    pica_vk_vs_passthrough = pica_vk_vs_interp = pica_vk_fs_depth = pica_vk_fs_plain = g_simple_fs = VK_NULL_HANDLE;
    g_replaced[0] = g_replaced[1] = VK_NULL_HANDLE;
    pica_vk_pipeline_layout = VK_NULL_HANDLE;
    pica_vk_set_layout = VK_NULL_HANDLE;
    pica_vk_pipeline_cache = VK_NULL_HANDLE;
    pica_vk_obj = PicaVkObjects{};
    // Clearing the device here is what makes the second pica_vk_writeback_reset_for_test below run
    // without one.
    pica_vk_dev = PicaVkDevice{};
    pica_vk_saver_init(VK_NULL_HANDLE, VK_NULL_HANDLE);
    pica_vk_modes_reset_for_test();
    pica_vk_mem_forget_for_test();
    pica_vk_batch_reset_for_test();
    pica_vk_writeback_reset_for_test();  // without a device: only forgets
    pica_vk_record_reset_for_test();
    pica_vk_copies_forget_for_test();
}
