// The device commands only the PICA renderer uses, looked up through the
// presenter's device when the renderer takes it (the presenter's own list
// is vkfn's). Called as pvk::name so that the two lists never clash.
#pragma once
#include "video/vk/vk.h"

#define PICA_VK_DEVICE_FUNCTIONS(X)   \
    X(vkCreateQueryPool)              \
    X(vkDestroyQueryPool)             \
    X(vkGetQueryPoolResults)          \
    X(vkCmdResetQueryPool)            \
    X(vkCmdWriteTimestamp)            \
    X(vkCreatePipelineCache)          \
    X(vkDestroyPipelineCache)         \
    X(vkGetPipelineCacheData)         \
    X(vkCmdClearColorImage)           \
    X(vkCmdClearDepthStencilImage)    \
    X(vkCmdCopyImage)                 \
    X(vkCmdBlitImage)                 \
    X(vkCmdCopyBuffer)                \
    X(vkGetFenceStatus)               \
    X(vkFlushMappedMemoryRanges)      \
    X(vkInvalidateMappedMemoryRanges) \
    X(vkCmdSetBlendConstants)         \
    X(vkCmdSetStencilReference)       \
    X(vkCmdSetStencilCompareMask)     \
    X(vkCmdSetStencilWriteMask)       \
    X(vkCmdBindVertexBuffers)         \
    X(vkCmdBindIndexBuffer)           \
    X(vkCmdDrawIndexed)

namespace pvk {
#define PICA_VK_DECLARE(name) extern PFN_##name name;
PICA_VK_DEVICE_FUNCTIONS(PICA_VK_DECLARE)
#undef PICA_VK_DECLARE
// Looks them up for the device (missing ones stay null).
void load(VkDevice dev);
}  // namespace pvk
