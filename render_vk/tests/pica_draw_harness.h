// A small drawing harness for the renderer's pipelines on lavapipe, until
// the renderer's own draw path records them: the set layout and pipeline
// layout of every PICA pipeline, the built-in modules, one host-visible
// buffer holding the Draw, Lut, VsDraw, Prog and attribute blocks and the
// vertices, three sampled textures, and one draw of a pipeline into a
// 64 x 64 RGBA8 target that is read back upright. The blocks are filled
// from the register file and the PICA tables as the draw fills them.
#pragma once
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "offscreen.h"
#include "render_vk/device/device.h"
#include "render_vk/pipelines/table.h"

namespace pica_draw {

// Commands the presenter does not use, looked up for the tests (the
// renderer's own recording adds them to the loader's list).
struct ExtraCommands {
    PFN_vkCmdClearColorImage clear_colour_image;
    PFN_vkCmdSetBlendConstants set_blend_constants;
    PFN_vkCmdSetStencilCompareMask set_stencil_compare_mask;
    PFN_vkCmdSetStencilWriteMask set_stencil_write_mask;
    PFN_vkCmdSetStencilReference set_stencil_reference;
    PFN_vkCmdBindVertexBuffers bind_vertex_buffers;
    PFN_vkCreateComputePipelines create_compute_pipelines;
    PFN_vkCmdDispatch dispatch;
};
// Looks them up on the presenter's device: false when one is missing.
bool extra_commands(ExtraCommands* out);

constexpr u32 size = 64;

// The 2304-byte Draw block of the registers as they are.
std::vector<u8> draw_block();
// The 2048-byte VsDraw block for a program of attributes per vertex.
std::vector<u8> vs_block(u32 attributes);

class Harness {
public:
    Offscreen off;
    std::string skip;

    bool start(const OffscreenMode& mode);
    void stop();

    // Draws a triangle list of CPU-shaded vertices (or, with vertices
    // empty, count GPU-shaded vertices whose attributes are given,
    // attributes of them each) with the pipeline into a target cleared to
    // clear (R lowest), and gives the picture upright (row 0 the top), one
    // R-lowest word a pixel.
    std::vector<u32> draw(VkPipeline pipeline, const std::vector<PicaVertex>& vertices, u32 clear,
                          const std::vector<PicaVec4>& attrs = {}, u32 count = 0, u32 attributes = 0);
    // The three texture units' pictures (RGBA words, rows as decoded).
    void set_texture(u32 unit, u32 w, u32 h, const std::vector<u32>& rgba);

    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    StreamBuffer buffer;

private:
    PresentImage textures_[3]{};
    VkSampler sampler_ = VK_NULL_HANDLE;
    PicaVkSetResources set_;
    ExtraCommands x_{};
};

}  // namespace pica_draw
