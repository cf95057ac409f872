/*
 * Supplies nine Vulkan commands under their own names by forwarding each to a pointer fetched from
 * the device. video_vk_load_dynamic_functions has to run first for the device in use; it fills one
 * shared table and remembers the first command that was not found. Callers ask
 * video_vk_dynamic_missing before relying on the commands, since a wrapper with a null pointer
 * returns without recording.
 */
#include "video/vk/dynamic.h"

#include "base/log.h"

namespace {

// Null in a field means the device gave neither name.
struct Dynamic {
    PFN_vkCmdBeginRendering begin_rendering = nullptr;
    PFN_vkCmdEndRendering end_rendering = nullptr;
    PFN_vkCmdSetCullMode cull_mode = nullptr;
    PFN_vkCmdSetFrontFace front_face = nullptr;
    PFN_vkCmdSetDepthTestEnable depth_test = nullptr;
    PFN_vkCmdSetDepthWriteEnable depth_write = nullptr;
    PFN_vkCmdSetDepthCompareOp depth_compare = nullptr;
    PFN_vkCmdSetStencilTestEnable stencil_test = nullptr;
    PFN_vkCmdSetStencilOp stencil_op = nullptr;
};
Dynamic fns;
const char* first_missing = nullptr;

template <typename F>
void load(VkDevice dev, F* out, const char* core, const char* ext) {
    // The extension command has the same signature as the core one it became, so either result
    // fits the pointer type F. When both lookups fail, the null is stored as well.
    PFN_vkVoidFunction f = vkfn::vkGetDeviceProcAddr(dev, core);
    if (!f) f = vkfn::vkGetDeviceProcAddr(dev, ext);
    if (!f) {
        log_printf("video: the device has no %s\n", core);
        // Keeps the earliest failure: if both vkCmdSetCullMode and vkCmdSetStencilOp are absent,
        // the first is reported by name, while the log lists both.
        if (!first_missing) first_missing = core;
    }
    *out = reinterpret_cast<F>(f);
}

}  // namespace

void video_vk_load_dynamic_functions(VkDevice dev) {
    // Both are reset, so a reload for another device carries over neither a pointer nor an old
    // failure.
    fns = Dynamic{};
    first_missing = nullptr;
    load(dev, &fns.begin_rendering, "vkCmdBeginRendering", "vkCmdBeginRenderingKHR");
    load(dev, &fns.end_rendering, "vkCmdEndRendering", "vkCmdEndRenderingKHR");
    load(dev, &fns.cull_mode, "vkCmdSetCullMode", "vkCmdSetCullModeEXT");
    load(dev, &fns.front_face, "vkCmdSetFrontFace", "vkCmdSetFrontFaceEXT");
    load(dev, &fns.depth_test, "vkCmdSetDepthTestEnable", "vkCmdSetDepthTestEnableEXT");
    load(dev, &fns.depth_write, "vkCmdSetDepthWriteEnable", "vkCmdSetDepthWriteEnableEXT");
    load(dev, &fns.depth_compare, "vkCmdSetDepthCompareOp", "vkCmdSetDepthCompareOpEXT");
    load(dev, &fns.stencil_test, "vkCmdSetStencilTestEnable", "vkCmdSetStencilTestEnableEXT");
    load(dev, &fns.stencil_op, "vkCmdSetStencilOp", "vkCmdSetStencilOpEXT");
}

const char* video_vk_dynamic_missing() {
    return first_missing;
}

// One table serves the whole process, so the command buffer must belong to the device loaded last.
// The wrappers below follow the same pattern.
void vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    if (fns.begin_rendering) fns.begin_rendering(cb, info);
}
void vkCmdEndRendering(VkCommandBuffer cb) {
    if (fns.end_rendering) fns.end_rendering(cb);
}
void vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode) {
    if (fns.cull_mode) fns.cull_mode(cb, mode);
}
void vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face) {
    if (fns.front_face) fns.front_face(cb, face);
}
void vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 enable) {
    if (fns.depth_test) fns.depth_test(cb, enable);
}
void vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 enable) {
    if (fns.depth_write) fns.depth_write(cb, enable);
}
void vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op) {
    if (fns.depth_compare) fns.depth_compare(cb, op);
}
void vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 enable) {
    if (fns.stencil_test) fns.stencil_test(cb, enable);
}
// The operations come in Vulkan's order: stencil fail, pass, then depth fail.
void vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass,
                       VkStencilOp depth_fail, VkCompareOp compare) {
    if (fns.stencil_op) fns.stencil_op(cb, faces, fail, pass, depth_fail, compare);
}
