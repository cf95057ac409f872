// Translated vertex programs on lavapipe: every program of the shared table
// (gpu/tests/vs_cases.*), in the structured and the dispatcher form, runs as
// a Vulkan vertex shader and must give what the CPU vertex shader gives.
// The generated text is compiled unchanged except that its main becomes a
// function that a capturing main calls: that main keeps gl_Position in one
// more output and draws one triangle over a 1x1 target, and a fragment
// shader writes the six flat outputs into six float colour targets, which
// are read back. Then the module table on the same device: shaderc loaded
// from the system, the background compile replacing "no module", the
// synchronous switch, modules from SPIR-V, and shaderc not found.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_vs.h"
#include "offscreen.h"
#include "pica_test_support.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pipelines/cache_file.h"
#include "render_vk/pipelines/translated.h"
#include "render_vk/vsgen/vsgen.h"
#include "vs_cases.h"
#include "vsgen_forms.h"

using namespace vkfn;

namespace {

using namespace vs_cases;

// Guest address that the loads in this file hand to vs_cases. The Vulkan side never sees it:
// fill_draw takes the attribute values from the case itself and puts them in a storage buffer.
constexpr u32 inputs_va = 0x14200000;
// Number of colour targets, and so of the f0 to f5 outputs in both fragment shaders. Each target
// is one pixel of four floats, so a read-back is 6 * 16 = 96 bytes or 24 floats. Capture::run
// spells those two totals out, so they must change together with this.
constexpr int outputs = 6;

// The inputs are flat so that a target gets one vertex's value bit for bit, without interpolation
// rounding it. The two vec3 outputs are padded with 0.0 to fill their targets, which from_capture
// skips. Locations 0 to 4 must match what the generated program declares, and location 5 what
// capture_main declares.
const char* const capture_frag = R"(#version 450
layout(location = 0) flat in vec4 v_col;
layout(location = 1) flat in vec4 v_uv01;
layout(location = 2) flat in vec3 v_uv2tw;
layout(location = 3) flat in vec4 v_quat;
layout(location = 4) flat in vec3 v_view;
layout(location = 5) flat in vec4 cap_pos;
layout(location = 0) out vec4 f0;
layout(location = 1) out vec4 f1;
layout(location = 2) out vec4 f2;
layout(location = 3) out vec4 f3;
layout(location = 4) out vec4 f4;
layout(location = 5) out vec4 f5;
void main() {
  f0 = cap_pos; f1 = v_col; f2 = v_uv01; f3 = vec4(v_uv2tw, 0.0); f4 = v_quat; f5 = vec4(v_view, 0.0);
}
)";

// The same for a module of the table, which has no captured position.
const char* const plain_frag = R"(#version 450
layout(location = 0) flat in vec4 v_col;
layout(location = 1) flat in vec4 v_uv01;
layout(location = 2) flat in vec3 v_uv2tw;
layout(location = 3) flat in vec4 v_quat;
layout(location = 4) flat in vec3 v_view;
layout(location = 0) out vec4 f0;
layout(location = 1) out vec4 f1;
layout(location = 2) out vec4 f2;
layout(location = 3) out vec4 f3;
layout(location = 4) out vec4 f4;
layout(location = 5) out vec4 f5;
void main() {
  f0 = vec4(0.0); f1 = v_col; f2 = v_uv01; f3 = vec4(v_uv2tw, 0.0); f4 = v_quat; f5 = vec4(v_view, 0.0);
}
)";

// The capturing main appended to a generated program whose main was renamed.
const char* const capture_main = R"(layout(location = 5) out vec4 cap_pos;
void main() {
  vs_main();
  cap_pos = gl_Position;
  const vec2 corner[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  gl_Position = vec4(corner[gl_VertexIndex % 3], 0.0, 1.0);
}
)";

// The folder is made on the first call and kept in a static, so every shader of the process goes
// to the same place. mkdtemp writes the final name into its argument, which is why the template is
// a local array and not a string literal. If it fails, /tmp itself is used.
std::string temp_folder() {
    static std::string folder = [] {
        char name[] = "/tmp/vsgen-gpu-XXXXXX";
        const char* made = mkdtemp(name);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

// SPIR-V of a GLSL text through glslangValidator; empty with *why on failure.
std::vector<u32> spirv_of(const std::string& glsl, const char* stage, const std::string& name, std::string* why) {
    // The stage doubles as the file extension, because glslangValidator tells a vertex from a
    // fragment shader by ".vert" and ".frag".
    const std::string src = temp_folder() + "/" + name + "." + stage;
    const std::string spv = src + ".spv", log = src + ".log";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the compiler is started on it.
    std::ofstream(src) << glsl;
    const std::string cmd = "glslangValidator -V --target-env vulkan1.1 -o " + spv + " " + src + " >" + log + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream l(log);
    // The compiler's output goes to the caller whether or not it succeeded, so *why may hold text
    // after a success too. Only an empty result means failure.
    why->assign(std::istreambuf_iterator<char>(l), {});
    std::vector<u32> words;
    if (rc == 0) {
        std::ifstream in(spv, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        words.resize(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        // The GLSL is removed only after a success, so the text that failed to compile stays in
        // the temporary folder to be looked at. The SPIR-V and the log go in either case.
        std::remove(src.c_str());
    }
    std::remove(spv.c_str());
    std::remove(log.c_str());
    return words;
}

// The VsDraw block as std140 lays it out.
struct VsDrawBlock {
    f32 c[96][4];
    u32 ib[4], iu[4], perm[4], omap[2][4], fa[12][4];
    f32 fdef[12][4];
    f32 xf[4];
};
// 96 uniforms take 1536 bytes, the three single vectors 48, omap 32, fa and fdef 192 each and xf
// 16, together 2016. Every member is made of 16-byte vectors, the stride std140 gives array
// elements, so the C++ struct needs no padding and can be copied into the buffer whole.
static_assert(sizeof(VsDrawBlock) == 2016, "std140 layout of VsDraw");

// Fills the block and the raw attribute data from the loaded registers and
// the case's inputs (float32 vectors, vertex 0; stride 0 so every vertex of
// the triangle shades the same).
void fill_draw(const VsCase& k, VsDrawBlock* b, std::vector<u32>* raw) {
    // What is not set below stays zero: omap, fdef, the last word of perm, the unused attributes
    // and the second half of xf.
    std::memset(b, 0, sizeof *b);
    for (u32 i = 0; i < 96; i++)
        for (int j = 0; j < 4; j++) b->c[i][j] = pica_shader.uniforms[i].c[j];
    const u32* r = pica_regs.reg;
    b->ib[0] = r[pica_reg_bool_uniforms];
    b->ib[1] = r[pica_reg_vs_entry] & 0xFFFF;
    b->ib[2] = r[pica_reg_vs_output_mask];
    b->ib[3] = r[pica_reg_output_count];
    for (int i = 0; i < 4; i++) b->iu[i] = r[pica_reg_int_uniforms + i];
    b->perm[0] = r[pica_reg_vs_input_map_low];
    b->perm[1] = r[pica_reg_vs_input_map_high];
    b->perm[2] = u32(k.inputs.size());
    raw->clear();
    // The block has room for 12 attributes, so further inputs are dropped. Input i takes four
    // words and starts at byte 16 * i: input 2 is at byte 32, which is word 8 of raw.
    for (size_t i = 0; i < k.inputs.size() && i < 12; i++) {
        b->fa[i][0] = u32(16 * i);
        b->fa[i][1] = 0;
        b->fa[i][2] = 3 | 4 << 4 | 0x100;
        for (int j = 0; j < 4; j++) raw->push_back(std::bit_cast<u32>(k.inputs[i].c[j]));
    }
    // Keeps raw from being empty for a case without inputs, so that Capture::run has a real
    // pointer and at least one word to copy.
    if (raw->empty()) raw->push_back(0);
    // Scale 1 in x and y; the offsets in xf[2] and xf[3] are the zeros from the memset. adjusted()
    // applies the same numbers to the CPU's vertex, so the two must be changed together.
    b->xf[0] = b->xf[1] = 1;
}

// What the captured outputs should be: the CPU's vertex, with the position
// through the same clip-space adjustment (scale 1, offset 0) and z negated.
PicaVertex adjusted(const PicaVertex& cpu) {
    PicaVertex v = cpu;
    // The zero offset is multiplied by w, which matters when w is not finite: with w infinite,
    // infinity * 0 is NaN and x and y become NaN as well, while w = 1 leaves them as they are.
    // volatile makes the compiler use the stored product and not reason the term away.
    volatile f32 w0 = cpu.pos[3] * 0.0f;
    v.pos[0] = cpu.pos[0] * 1.0f + w0;
    v.pos[1] = cpu.pos[1] * 1.0f + w0;
    v.pos[2] = -cpu.pos[2];
    return v;
}

// Sorts the 24 floats back into a vertex. They lie target after target, four each: position at 0,
// colour at 4, both halves of v_uv01 at 8 and 10, v_uv2tw at 12 to 14, quaternion at 16, view at
// 20. Floats 15 and 23 are the padding of the fragment shaders and are not read.
PicaVertex from_capture(const f32* f) {
    PicaVertex v;
    std::memcpy(v.pos, f, 16);
    std::memcpy(v.colour, f + 4, 16);
    v.tc0[0] = f[8];
    v.tc0[1] = f[9];
    v.tc1[0] = f[10];
    v.tc1[1] = f[11];
    v.tc2[0] = f[12];
    v.tc2[1] = f[13];
    v.tc0_w = f[14];
    std::memcpy(v.quat, f + 16, 16);
    std::memcpy(v.view, f + 20, 12);
    return v;
}

// A buffer in host-visible, coherent memory, mapped.
struct HostBuffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    u8* ptr = nullptr;
    // The ASSERT macros return from this function only, so the caller does not notice a failure by
    // itself. ptr then stays null, which is what Capture::make tests at its end, and handles
    // already made stay set for free().
    void make(VkDeviceSize size, VkBufferUsageFlags usage) {
        VkDevice dev = video_vk.dev;
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = size;
        bi.usage = usage;
        ASSERT_EQ(vkCreateBuffer(dev, &bi, nullptr, &buf), VK_SUCCESS);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(dev, buf, &req);
        VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        // The size Vulkan asks for may be larger than the buffer's own, so the allocation uses the
        // requirement. Coherent memory spares the code flushing after a write and invalidating
        // before a read.
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = u32(video_memory_type(
            req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
        ASSERT_EQ(vkAllocateMemory(dev, &mai, nullptr, &mem), VK_SUCCESS);
        vkBindBufferMemory(dev, buf, mem, 0);
        ASSERT_EQ(vkMapMemory(dev, mem, 0, size, 0, reinterpret_cast<void**>(&ptr)), VK_SUCCESS);
    }
    // Null handles are skipped, so this also works after a make that stopped half-way. There is no
    // unmap, since freeing mapped memory unmaps it.
    void free() {
        if (buf) vkDestroyBuffer(video_vk.dev, buf, nullptr);
        if (mem) vkFreeMemory(video_vk.dev, mem, nullptr);
        buf = VK_NULL_HANDLE;
        mem = VK_NULL_HANDLE;
    }
};

// Draws one triangle with a vertex module and reads the six outputs back.
class Capture {
public:
    // Builds all that does not depend on the vertex program, so one Capture serves many runs; only
    // the pipeline is made anew each time. It returns false at the first failure and leaves what
    // exists to free(). *why holds the compiler's text and says nothing about a Vulkan call that
    // failed.
    bool make(std::string* why, bool plain = false) {
        VkDevice dev = video_vk.dev;
        const std::vector<u32> frag =
            spirv_of(plain ? plain_frag : capture_frag, "frag", plain ? "plain" : "capture", why);
        if (frag.empty()) return false;
        VkShaderModuleCreateInfo mci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        mci.codeSize = frag.size() * 4;
        mci.pCode = frag.data();
        if (vkCreateShaderModule(dev, &mci, nullptr, &frag_) != VK_SUCCESS) return false;
        for (int i = 0; i < outputs; i++) {
            // Float32 targets keep values beyond 0 to 1 and negative ones as they are, which the
            // comparison with the CPU needs; a normalised format would clamp them.
            if (video_create_image(&targets_[i], 1, 1, VK_FORMAT_R32G32B32A32_SFLOAT,
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0)
                return false;
        }
        VkAttachmentDescription att[outputs];
        VkAttachmentReference refs[outputs];
        for (int i = 0; i < outputs; i++) {
            att[i] = {};
            att[i].format = VK_FORMAT_R32G32B32A32_SFLOAT;
            att[i].samples = VK_SAMPLE_COUNT_1_BIT;
            // Clearing gives each run a known background, so a pixel that the triangle missed
            // cannot show the values of the run before.
            att[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            att[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            att[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
            att[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
            // UNDEFINED lets each run begin whatever layout the last one left, as the old contents
            // are not wanted. The final layout is the one the copies in run() name, so the render
            // pass does the transition and no image barrier is needed there.
            att[i].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            att[i].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            refs[i] = {u32(i), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        }
        VkSubpassDescription sub{};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = outputs;
        sub.pColorAttachments = refs;
        // Makes the copies after the pass wait for the colour writes and the final layout
        // transition. The dependency Vulkan would otherwise imply at the end of a pass does not
        // cover transfer reads, so a copy could run too early.
        VkSubpassDependency dep{};
        dep.srcSubpass = 0;
        dep.dstSubpass = VK_SUBPASS_EXTERNAL;
        dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dep.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
        dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        dep.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        VkRenderPassCreateInfo rci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        rci.attachmentCount = outputs;
        rci.pAttachments = att;
        rci.subpassCount = 1;
        rci.pSubpasses = &sub;
        rci.dependencyCount = 1;
        rci.pDependencies = &dep;
        if (vkCreateRenderPass(dev, &rci, nullptr, &pass_) != VK_SUCCESS) return false;
        VkImageView views[outputs];
        for (int i = 0; i < outputs; i++) views[i] = targets_[i].view;
        VkFramebufferCreateInfo fci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fci.renderPass = pass_;
        fci.attachmentCount = outputs;
        fci.pAttachments = views;
        fci.width = fci.height = fci.layers = 1;
        if (vkCreateFramebuffer(dev, &fci, nullptr, &fb_) != VK_SUCCESS) return false;

        VkDescriptorSetLayoutBinding b[2] = {};
        // Bindings 5 and 7 are where the vertex program finds the VsDraw block and the raw
        // attribute words. They must agree with the generated GLSL and with the two descriptor
        // writes below.
        b[0].binding = 5;
        b[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        b[0].descriptorCount = 1;
        b[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
        b[1] = b[0];
        b[1].binding = 7;
        b[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        lci.bindingCount = 2;
        lci.pBindings = b;
        if (vkCreateDescriptorSetLayout(dev, &lci, nullptr, &set_layout_) != VK_SUCCESS) return false;
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layout_;
        if (vkCreatePipelineLayout(dev, &pli, nullptr, &layout_) != VK_SUCCESS) return false;
        // Room for exactly the one set allocated below. The set is never freed by itself; it goes
        // when free() destroys the pool.
        VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
        VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        dpi.maxSets = 1;
        dpi.poolSizeCount = 2;
        dpi.pPoolSizes = sizes;
        if (vkCreateDescriptorPool(dev, &dpi, nullptr, &pool_) != VK_SUCCESS) return false;
        VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        dai.descriptorPool = pool_;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &set_layout_;
        if (vkAllocateDescriptorSets(dev, &dai, &set_) != VK_SUCCESS) return false;
        // The three buffers stay mapped and keep their handles for the life of the object, so the
        // descriptors are written once here and run() only replaces the contents. The raw buffer's
        // 64 KiB is also the limit that run() copies up to.
        ubo_.make(sizeof(VsDrawBlock), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
        raw_.make(64 * 1024, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        read_.make(16 * outputs, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        VkDescriptorBufferInfo ub{ubo_.buf, 0, sizeof(VsDrawBlock)}, rb{raw_.buf, 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet w[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                     {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
        w[0].dstSet = w[1].dstSet = set_;
        w[0].dstBinding = 5;
        w[0].descriptorCount = 1;
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].pBufferInfo = &ub;
        w[1].dstBinding = 7;
        w[1].descriptorCount = 1;
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w[1].pBufferInfo = &rb;
        vkUpdateDescriptorSets(dev, 2, w, 0, nullptr);
        // HostBuffer::make cannot report a failure through its return value, so the mapped
        // pointers stand for its success.
        return ubo_.ptr && raw_.ptr && read_.ptr;
    }

    // Can be called after a skipped or failed set-up: without a device it does nothing, and null
    // handles are passed over. It waits for the device first, because nothing still in use by the
    // GPU may be destroyed. Assigning a fresh Capture at the end clears the handles, so a second
    // call finds nothing to destroy.
    void free() {
        VkDevice dev = video_vk.dev;
        if (!dev) return;
        vkDeviceWaitIdle(dev);
        ubo_.free();
        raw_.free();
        read_.free();
        if (pool_) vkDestroyDescriptorPool(dev, pool_, nullptr);
        if (layout_) vkDestroyPipelineLayout(dev, layout_, nullptr);
        if (set_layout_) vkDestroyDescriptorSetLayout(dev, set_layout_, nullptr);
        if (fb_) vkDestroyFramebuffer(dev, fb_, nullptr);
        if (pass_) vkDestroyRenderPass(dev, pass_, nullptr);
        for (PresentImage& im : targets_) {
            if (im.view) vkDestroyImageView(dev, im.view, nullptr);
            if (im.image) vkDestroyImage(dev, im.image, nullptr);
            if (im.memory) vkFreeMemory(dev, im.memory, nullptr);
            im = {};
        }
        if (frag_) vkDestroyShaderModule(dev, frag_, nullptr);
        *this = Capture{};
    }

    // Draws with the module and the block; the 24 floats read back.
    bool run(Offscreen* os, VkShaderModule vert, const VsDrawBlock& block, const std::vector<u32>& raw,
             std::vector<f32>* out) {
        VkDevice dev = video_vk.dev;
        // Each run writes over the same mapped buffers, so the GPU must be done with the previous
        // run by now. That rests on submit() having waited for it.
        std::memcpy(ubo_.ptr, &block, sizeof block);
        std::memcpy(raw_.ptr, raw.data(), std::min<size_t>(raw.size() * 4, 64 * 1024));
        // Made before recording starts, so a pipeline that cannot be built returns without leaving
        // a command buffer open.
        VkPipeline pipe = pipeline(vert);
        if (!pipe) return false;
        os->begin();
        VkCommandBuffer cb = video_vk.cmdbuf;
        VkClearValue clears[outputs];
        // A value no expected output has, so a pixel that was never drawn stands out in a failed
        // comparison, where zeros could pass for a result.
        for (VkClearValue& c : clears) c.color = {{-7777, -7777, -7777, -7777}};
        VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        rbi.renderPass = pass_;
        rbi.framebuffer = fb_;
        rbi.renderArea = {{0, 0}, {1, 1}};
        rbi.clearValueCount = outputs;
        rbi.pClearValues = clears;
        vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 0, nullptr);
        // No vertex buffer is bound: the program fetches its attributes from binding 7. With
        // capture_main the corners are (-1,-1), (3,-1) and (-1,3), which cover the whole clip
        // square, so the pixel is shaded whatever position the program computed. A module of the
        // table has to give such corners itself.
        vkCmdDraw(cb, 3, 1, 0, 0);
        vkCmdEndRenderPass(cb);
        for (int i = 0; i < outputs; i++) {
            VkBufferImageCopy c{};
            // Target i lands at byte 16 * i, the order from_capture expects: target 4, the
            // quaternion, starts at byte 64, which is float 16.
            c.bufferOffset = VkDeviceSize(16 * i);
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {1, 1, 1};
            vkCmdCopyImageToBuffer(cb, targets_[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, read_.buf, 1, &c);
        }
        // Makes the copied bytes visible to the CPU. Coherent memory removes the need to
        // invalidate the mapping, but the transfer writes must still be made available to host
        // reads.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                             nullptr);
        // The pipeline is destroyed and the buffer read right after this, so both depend on
        // submit() returning only when the GPU has finished.
        const bool ok = os->submit();
        vkDestroyPipeline(dev, pipe, nullptr);
        // The output is filled even if the submit failed, so the caller has to look at the result
        // before the numbers.
        out->assign(24, 0);
        std::memcpy(out->data(), read_.ptr, 96);
        return ok;
    }

private:
    VkShaderModule frag_ = VK_NULL_HANDLE;
    PresentImage targets_[outputs] = {};
    VkRenderPass pass_ = VK_NULL_HANDLE;
    VkFramebuffer fb_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    HostBuffer ubo_, raw_, read_;

    // One pipeline for one run, as the vertex module differs between calls. It needs frag_,
    // layout_ and pass_ from make(), and the caller destroys it. A null handle means that the
    // driver did not accept it.
    VkPipeline pipeline(VkShaderModule vert) {
        VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        st[0].module = vert;
        st[0].pName = "main";
        st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        st[1].module = frag_;
        st[1].pName = "main";
        // Left empty on purpose: the vertex program reads its attributes from the storage buffer,
        // so the pipeline has no bindings or attributes to describe.
        VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkViewport vp{0, 0, 1, 1, 0, 1};
        VkRect2D sc{{0, 0}, {1, 1}};
        VkPipelineViewportStateCreateInfo vps{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vps.viewportCount = 1;
        vps.pViewports = &vp;
        vps.scissorCount = 1;
        vps.pScissors = &sc;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        // Without culling the winding of the triangle does not matter, so no sign in a program's
        // position can make the pixel disappear.
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.lineWidth = 1;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState ba[outputs] = {};
        // The mask must be set, since a zero one would write no channel and leave the clear value.
        // Blending stays off by the zero initialisation, so the shader's values reach the targets
        // unchanged.
        for (auto& a : ba) a.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cbs.attachmentCount = outputs;
        cbs.pAttachments = ba;
        VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        gi.stageCount = 2;
        gi.pStages = st;
        gi.pVertexInputState = &vi;
        gi.pInputAssemblyState = &ia;
        gi.pViewportState = &vps;
        gi.pRasterizationState = &rs;
        gi.pMultisampleState = &ms;
        gi.pColorBlendState = &cbs;
        gi.layout = layout_;
        gi.renderPass = pass_;
        VkPipeline p = VK_NULL_HANDLE;
        if (vkCreateGraphicsPipelines(video_vk.dev, VK_NULL_HANDLE, 1, &gi, nullptr, &p) != VK_SUCCESS) return nullptr;
        return p;
    }
};

// Fixture with a clean set of switches, an offscreen device and a ready Capture. SetUp skips the
// test when glslangValidator or the device is not there, and since gtest runs TearDown after a
// skip too, the clean-up has to cope with things that were never made.
class VsgenGpu : public pica_test::PicaTest {
protected:
    Offscreen os;
    Capture cap;
    bool plain = false;  // the fragment shader for modules of the table
    void SetUp() override {
        PicaTest::SetUp();
        // The switches are read from the environment, so a value left by the shell or by an
        // earlier test would change which form is made and what is printed. They are cleared
        // before the translator is reset, and again in TearDown.
        for (const char* s : {"VXN_VSGEN_FLAT", "VXN_VSGEN_SYNC", "VXN_VK_NO_VSGEN", "VXN_VSGEN_TRACE"})
            plat::env_unset(s);
        vsgen_test_reset();
        if (std::system("glslangValidator --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no glslangValidator";
        if (!os.start(offscreen_modes[0])) GTEST_SKIP() << os.skip;
        std::string why;
        ASSERT_TRUE(cap.make(&why, plain)) << why;
    }
    void TearDown() override {
        vsgen_set_shaderc_names_for_test(nullptr);
        // The order counts: table modules and the capture's objects are destroyed while the device
        // still exists, and the messages are checked after that, so complaints about the clean-up
        // count too. front() is evaluated only when the check fails, thus never on an empty list.
        vsgen_modules_reset_for_test(video_vk.dev);
        cap.free();
        EXPECT_TRUE(os.messages.empty()) << os.messages.front();
        os.stop();
        for (const char* s : {"VXN_VSGEN_FLAT", "VXN_VSGEN_SYNC", "VXN_VK_NO_VSGEN", "VXN_VSGEN_TRACE"})
            plat::env_unset(s);
        vsgen_test_reset();
        PicaTest::TearDown();
    }

    // Uses EXPECT because ASSERT cannot leave a function that returns a value; on failure the
    // handle is null. The caller destroys the module.
    VkShaderModule module_of(const std::vector<u32>& words) {
        VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        ci.codeSize = words.size() * 4;
        ci.pCode = words.data();
        VkShaderModule m = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateShaderModule(video_vk.dev, &ci, nullptr, &m), VK_SUCCESS);
        return m;
    }
};

// For each case and form, the CPU result is computed from the same loaded registers that the
// translator and fill_draw then read, so the three always see one program. The dispatcher form is
// run for every case, not only for those that need it.
TEST_F(VsgenGpu, BothFormsGiveTheCpuVertexShadersOutputs) {
    int index = 0, compared = 0;
    for (const VsCase& k : table()) {
        SCOPED_TRACE(k.name);
        for (bool flat : {false, true}) {
            vsgen_load_in_form(k, flat, inputs_va);
            PicaVertex cpu;
            pica_vs_run(&cpu, 0);
            // An entry point from 0x1000 up must be refused in both forms. Such a case is skipped
            // before anything is compiled and does not count in compared.
            if (k.entry >= 0x1000) {
                EXPECT_EQ(vsgen_translate(), -1);
                continue;
            }
            ASSERT_EQ(vsgen_translate(), 0);
            // The label comes from the translator's own report and not from flat, because a
            // program can end up in the dispatcher form without the switch, for example when it
            // nests too deeply.
            const bool structured = std::string(vsgen_report()) == "structured";
            size_t n = 0;
            const char* text = vsgen_text(&n);
            std::string glsl(text, n);
            const size_t at = glsl.find("void main() {");
            ASSERT_NE(at, std::string::npos);
            // 13 is the length of "void main() {". The translator has to write its main in exactly
            // this spelling, otherwise the find above fails the test. The renamed function is then
            // called by the appended capture_main.
            glsl.replace(at, 13, "void vs_main() {");
            glsl += capture_main;
            std::string why;
            const std::vector<u32> words =
                spirv_of(glsl, "vert", "case" + std::to_string(index) + (flat ? "f" : "s"), &why);
            ASSERT_FALSE(words.empty()) << why;
            VsDrawBlock block;
            std::vector<u32> raw;
            fill_draw(k, &block, &raw);
            const VkShaderModule vert = module_of(words);
            std::vector<f32> got;
            ASSERT_TRUE(cap.run(&os, vert, block, raw, &got));
            vkDestroyShaderModule(video_vk.dev, vert, nullptr);
            EXPECT_TRUE(matches(from_capture(got.data()), adjusted(cpu), &why))
                << (structured ? "structured: " : "dispatcher: ") << why;
            compared++;
        }
        index++;
    }
    // Two runs for each case, less at most two cases that cannot be translated. This keeps the
    // test from passing if most of the table were skipped.
    EXPECT_GE(compared, 2 * int(table().size()) - 4);
}

// Seventeen nested calls in the dispatcher form: the ninth level is not run
// and ends the program, as on the CPU (eight levels counted, main's own
// write never made).
TEST_F(VsgenGpu, TheDispatchersNinthNestedLevelEndsTheProgram) {
    VsCase k;
    k.program.assign(200, 0);  // descriptor 0 writes nothing
    // Main calls the first subroutine, at word 10 and three words long, and would write o5 after
    // it returned. That write is how the test sees whether main went on.
    k.program[0] = flow(CALL, 10, 3);
    k.program[1] = arith(MOV, o(5), c(1), 0, 1);
    k.program[2] = flow(END);
    for (u32 n = 1; n <= 17; n++) {
        // Subroutine n starts at word 10 * n, adds c1 = 1 to r0, copies r0 to o0 and calls the
        // next. o0 therefore shows how many levels were entered: 8 if the ninth call ends the
        // program, 17 if nothing stopped it.
        k.program[10 * n] = arith(ADD, r(0), c(1), r(0), 1);
        k.program[10 * n + 1] = arith(MOV, o(0), r(0), 0, 1);
        if (n < 17) k.program[10 * n + 2] = flow(CALL, 10 * (n + 1), 3);
    }
    k.descriptors = {0, desc("xyzw")};
    k.uniforms = {{1, PicaVec4{{1, 1, 1, 1}}}};
    k.inputs = {PicaVec4{{0, 0, 0, 1}}};
    load(k, inputs_va);
    ASSERT_EQ(vsgen_translate(), 0);
    // VXN_VSGEN_FLAT is not set here, so this also checks that the translator falls back to the
    // dispatcher by itself and gives its reason.
    ASSERT_STREQ(vsgen_report(), "nesting deeper than 8");
    size_t n = 0;
    const char* text = vsgen_text(&n);
    std::string glsl(text, n);
    glsl.replace(glsl.find("void main() {"), 13, "void vs_main() {");
    glsl += capture_main;
    std::string why;
    const std::vector<u32> words = spirv_of(glsl, "vert", "nested17", &why);
    ASSERT_FALSE(words.empty()) << why;
    VsDrawBlock block;
    std::vector<u32> raw;
    fill_draw(k, &block, &raw);
    const VkShaderModule vert = module_of(words);
    std::vector<f32> got;
    ASSERT_TRUE(cap.run(&os, vert, block, raw, &got));
    vkDestroyShaderModule(video_vk.dev, vert, nullptr);
    EXPECT_EQ(got[0], 8.0f);   // eight levels counted
    EXPECT_EQ(got[16], 0.0f);  // main's o5 never written
    PicaVertex cpu;
    pica_vs_run(&cpu, 0);
    EXPECT_EQ(cpu.pos[0], 8.0f);
    EXPECT_EQ(cpu.quat[0], 0.0f);
}

// ---- The module table

class VsgenModules : public VsgenGpu {
protected:
    // Set in the constructor because gtest calls SetUp after it, and SetUp chooses the fragment
    // shader from this. Modules of the table keep the generated main, so they have no cap_pos and
    // capture_frag would not fit them.
    VsgenModules() { plain = true; }
    // o0 = v0 (the triangle's corners, a stride of 16), o1 = c1 (colour),
    // o5 = c2 (quaternion).
    void program(u32 colour_map = 0x0B0A0908) {
        VsCase k;
        k.program = {arith(MOV, o(0), v(0), 0, 0), arith(MOV, o(1), c(1), 0, 0), arith(MOV, o(5), c(2), 0, 0),
                     flow(END)};
        k.descriptors = {desc("xyzw")};
        k.uniforms = {{1, PicaVec4{{0.25f, 0.5f, 0.75f, 1}}}, {2, PicaVec4{{1, 2, 3, 4}}}};
        k.inputs = {PicaVec4{{-1, -1, 0, 1}}};
        k.output_map[1] = colour_map;
        load(k, inputs_va);
        pica_shader.generation++;
        fill_draw(k, &block, &raw);
        // Overrides the stride of 0 from fill_draw, so that vertex i reads at byte 16 * i. The
        // table's modules keep their own position, so the three vertices must differ and span the
        // target: (-1,-1), (3,-1) and (-1,3). With one repeated vertex the triangle would have no
        // area and the pixel would keep the clear value.
        block.fa[0][1] = 16;
        raw = {};
        for (f32 f : {-1.0f, -1.0f, 0.0f, 1.0f, 3.0f, -1.0f, 0.0f, 1.0f, -1.0f, 3.0f, 0.0f, 1.0f})
            raw.push_back(std::bit_cast<u32>(f));
    }
    // Draws with the block and raw data of the latest program() call, and checks that floats 4 to
    // 7 hold c1 and 16 to 19 hold c2. Exact comparison works because the program only moves the
    // values and the outputs are flat. The position is not looked at, as plain_frag writes zeros
    // for it.
    void expect_draws(VkShaderModule module) {
        std::vector<f32> got;
        ASSERT_TRUE(cap.run(&os, module, block, raw, &got));
        EXPECT_EQ(std::vector<f32>(got.begin() + 4, got.begin() + 8), (std::vector<f32>{0.25f, 0.5f, 0.75f, 1}));
        EXPECT_EQ(std::vector<f32>(got.begin() + 16, got.begin() + 20), (std::vector<f32>{1, 2, 3, 4}));
    }
    VsDrawBlock block;
    std::vector<u32> raw;
};

TEST_F(VsgenModules, TheBackgroundCompileReplacesNoModule) {
    VkDevice dev = video_vk.dev;
    plat::env_set("VXN_VSGEN_TRACE", "1");
    program();
    // The test compares the counter with its value here, so modules compiled by earlier tests do
    // not matter.
    const u32 made = pica_vk_stats.vs_compiled.load();
    pica_hw_shaders_dirty();  // cleared below by the compile's mark
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_module_vulkan(dev), VK_NULL_HANDLE);  // queued
    EXPECT_EQ(vsgen_module_vulkan(dev), VK_NULL_HANDLE);  // pending: no second job
    ASSERT_TRUE(vsgen_wait_compiles_for_test(60000));
    // The finished compile is picked up by asking again. Until then the caller gets a null handle
    // and has to draw without a translated module.
    const VkShaderModule module = vsgen_module_vulkan(dev);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(vsgen_shaderc_ready());
    ASSERT_NE(module, VK_NULL_HANDLE) << err;
    EXPECT_EQ(vsgen_module_vulkan(dev), module);  // the memo
    EXPECT_EQ(vsgen_module_count(), 1);
    EXPECT_EQ(pica_vk_stats.vs_compiled.load(), made + 1);
    char key[24];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(vsgen_program_key()));
    EXPECT_NE(err.find(std::string("vsgen: ") + key + " structured\n"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("vsgen: ") + key + " compiled in "), std::string::npos) << err;
    EXPECT_NE(err.find(" ms (background)\n"), std::string::npos) << err;
    u64 k = 0;
    EXPECT_TRUE(vsgen_module_key(module, &k));
    EXPECT_EQ(k, vsgen_program_key());
    const u8* spirv = nullptr;
    u32 length = 0;
    ASSERT_TRUE(vsgen_module_spirv(0, &k, &spirv, &length));
    // SPIR-V is a stream of 32-bit words that begins with the magic number checked below, so these
    // lines show that the table hands out a whole binary and not GLSL or a part of one.
    EXPECT_EQ(length % 4, 0u);
    u32 magic;
    std::memcpy(&magic, spirv, 4);
    EXPECT_EQ(magic, 0x07230203u);
    // The table has one module, so index 1 is past its end and must be refused.
    EXPECT_FALSE(vsgen_module_spirv(1, &k, &spirv, &length));
    expect_draws(module);

    // Another output map is another program with its own module.
    program(0x0B0A0809);
    // The instructions and uniforms are as before; only the two low bytes of one output map are
    // swapped. The map is thus part of the program key, and the new key goes through "no module"
    // and the background compile again.
    EXPECT_EQ(vsgen_module_vulkan(dev), VK_NULL_HANDLE);
    ASSERT_TRUE(vsgen_wait_compiles_for_test(60000));
    const VkShaderModule other = vsgen_module_vulkan(dev);
    EXPECT_NE(other, VK_NULL_HANDLE);
    EXPECT_NE(other, module);
    EXPECT_EQ(vsgen_module_count(), 2);
}

TEST_F(VsgenModules, TheSynchronousSwitchCompilesOnTheDrawsThread) {
    plat::env_set("VXN_VSGEN_SYNC", "1");
    program();
    // There is no wait before this check: with the switch set the first call already returns the
    // finished module.
    const VkShaderModule module = vsgen_module_vulkan(video_vk.dev);
    ASSERT_NE(module, VK_NULL_HANDLE);
    EXPECT_EQ(pica_hw_shaders_dirty(), 1);
    expect_draws(module);

    // A program that cannot be translated keeps its empty entry: it is
    // counted once and never translated again.
    plat::env_set("VXN_VSGEN_TRACE", "1");
    // Empties the table, so the program has to be compiled once more. That happens before the
    // capture starts, so nothing printed by this compile gets into the text that is compared as a
    // whole below.
    vsgen_modules_reset_for_test(video_vk.dev);
    EXPECT_NE(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);  // shaderc found again, untraced
    pica_regs.reg[pica_reg_vs_entry] = 0x1000;
    const u32 failed = pica_vk_stats.vs_failed.load();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two requests, but one failure counted and one line printed: the second finds the empty
    // entry. The full comparison of err below would also catch a repeated line.
    EXPECT_EQ(pica_vk_stats.vs_failed.load(), failed + 1);
    char line[64];
    std::snprintf(line, sizeof line, "vsgen: %016llx not generated\n",
                  static_cast<unsigned long long>(vsgen_program_key()));
    EXPECT_EQ(err, line);
}

TEST_F(VsgenModules, TheDumpSwitchWritesTheGlslOfItsEntryPoint) {
    char name[] = "/tmp/vsgen-dump-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::filesystem::path old = std::filesystem::current_path();
    // The dump file is opened below by a name without a folder, so the test works in a fresh one.
    // The old folder is restored before this one is removed.
    std::filesystem::current_path(name);
    plat::env_set("VXN_VSGEN_SYNC", "1");
    // The value chooses the entry point to dump, here 0, where the program starts.
    plat::env_set("VXN_VSGEN_DUMP", "0");
    program();
    EXPECT_NE(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    char file[64];
    std::snprintf(file, sizeof file, "vsgen_000_%016llx.glsl", static_cast<unsigned long long>(vsgen_program_key()));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t n = 0;
    const char* want = vsgen_text(&n);
    EXPECT_EQ(text, std::string(want, n));
    // Another entry point is not written.
    pica_regs.reg[pica_reg_vs_entry] = 1;
    // Starting at instruction 1 makes another program that compiles to its own module. The folder
    // must still hold a single file, as only entry point 0 was asked for.
    EXPECT_NE(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(name), std::filesystem::directory_iterator()), 1);
    std::filesystem::current_path(old);
    // The fixture's lists of switches do not include this one, so the test has to clear it, or
    // later tests would write dumps too.
    plat::env_unset("VXN_VSGEN_DUMP");
    std::filesystem::remove_all(name);
}

TEST_F(VsgenModules, ModulesFromCachedSpirv) {
    VkDevice dev = video_vk.dev;
    plat::env_set("VXN_VSGEN_SYNC", "1");
    program();
    ASSERT_NE(vsgen_module_vulkan(dev), VK_NULL_HANDLE);
    u64 key = 0;
    const u8* spirv = nullptr;
    u32 length = 0;
    ASSERT_TRUE(vsgen_module_spirv(0, &key, &spirv, &length));
    // A copy of its own, so the bytes do not depend on the table while the calls below add to it.
    const std::vector<u8> bytes(spirv, spirv + length);
    // The same key gives the module there is; a new key a new module.
    EXPECT_EQ(vsgen_module_from_spirv(dev, key, nullptr, 0), vsgen_module_vulkan(dev));
    // key ^ 1 flips the lowest bit and gives a key that is not in the table yet. The same bytes
    // then make a second module, and asking again with that key returns it.
    const VkShaderModule made = vsgen_module_from_spirv(dev, key ^ 1, bytes.data(), length);
    ASSERT_NE(made, VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_module_from_spirv(dev, key ^ 1, bytes.data(), length), made);
    // An unknown key without any bytes gives no module and leaves no entry, so the count below
    // stays at 2.
    EXPECT_EQ(vsgen_module_from_spirv(dev, key ^ 2, bytes.data(), 0), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_module_count(), 2);
    expect_draws(made);
}

TEST_F(VsgenModules, WithoutShadercDrawingGoesOnWithTheInterpreter) {
    const std::vector<std::string> missing = {"libshaderc-not-here.so.1", "libshaderc_shared-not-here.so"};
    vsgen_set_shaderc_names_for_test(&missing);
    program();
    testing::internal::CaptureStderr();
    // The failed search is remembered: the second call does not search again, so the message is
    // printed once, and no entry is made for the program.
    EXPECT_EQ(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vsgen: libshaderc not found; vertex shaders use the GPU interpreter\n");
    EXPECT_FALSE(vsgen_shaderc_ready());
    EXPECT_EQ(vsgen_module_count(), 0);

    // A library without shaderc's functions names the first one missing.
    vsgen_modules_reset_for_test(video_vk.dev);
    // The C maths library can be loaded but has none of shaderc's functions, which tests the step
    // after a successful load.
    const std::vector<std::string> other = {"libm.so.6"};
    vsgen_set_shaderc_names_for_test(&other);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vsgen: libshaderc lacks shaderc_compiler_initialize\n");

    // VXN_VK_NO_VSGEN: nothing tried, nothing said.
    vsgen_modules_reset_for_test(video_vk.dev);
    vsgen_set_shaderc_names_for_test(nullptr);
    plat::env_set("VXN_VK_NO_VSGEN", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(vsgen_shaderc_ready());
}

// ---- The shader seed file on the device

std::vector<std::vector<u32>> g_inserted;
// -1 means that the compile hook was not called, which a count of 0 could not tell apart from a
// call with nothing to compile.
int g_compiled = -1;
std::vector<PicaVkSaverRecord> g_snapshot;  // what the saver's hand-over builds
// The hand-over and the preload hooks take plain functions, which cannot carry a test's state, so
// the data goes through these globals. SetUp has to fill or clear them before each use.
std::vector<PicaVkSaverRecord> snapshot_of_test() {
    return g_snapshot;
}
int insert_key(const u32* key) {
    // Copies the words of the key, so the tests can look at them after the preload has returned.
    g_inserted.emplace_back(key, key + pica_vk_key_words);
    return 1;
}
void compile_keys(int n) {
    g_compiled = n;
}

// Every SPIR-V that may reach vkCreateShaderModule, and what did not.
std::set<std::vector<u8>> g_allowed;
int g_refused = 0;
PFN_vkCreateShaderModule g_real_create = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL create_spy(VkDevice d, const VkShaderModuleCreateInfo* ci,
                                          const VkAllocationCallbacks* a, VkShaderModule* m) {
    const u8* p = reinterpret_cast<const u8*>(ci->pCode);
    // Compares the whole binary, with codeSize in bytes, and counts each one that was not compiled
    // in SetUp. The call is passed on either way, so the code under test runs as usual and the
    // verdict is left to the test.
    if (!g_allowed.count(std::vector<u8>(p, p + ci->codeSize))) g_refused++;
    return g_real_create(d, ci, a, m);
}

// Gives each test a saved seed file as a finished run would leave it, together with an empty
// module table, as at the next start. SetUp compiles two programs, has the saver write four
// records that refer to them, keeps a copy of the file and of the valid SPIR-V, and then resets
// the table.
class SeedOnDevice : public VsgenModules {
protected:
    std::string folder;
    u64 keys[2] = {};
    std::vector<u8> file;
    void SetUp() override {
        VsgenModules::SetUp();
        // A skip in the base SetUp leaves only that function. Without this check the code below
        // would go on with no device.
        if (IsSkipped()) return;
        char name[] = "/tmp/vsgen-seed-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        pica_vk_cache_folder_for_test(folder);
        g_inserted.clear();
        g_compiled = -1;
        // Two translated programs, then the saver's file with four records.
        plat::env_set("VXN_VSGEN_SYNC", "1");
        for (int i = 0; i < 2; i++) {
            program(i ? 0x0B0A0809 : 0x0B0A0908);
            ASSERT_NE(vsgen_module_vulkan(video_vk.dev), VK_NULL_HANDLE);
            keys[i] = vsgen_program_key();
        }
        std::vector<PicaVkSaverRecord> snap(4);
        // Record 1 has no program, records 0 and 2 name the two compiled ones, and 0xDEAD is a key
        // that no module has. Ordered by stamp they are 1, 0, 3, 2, and with the unknown program
        // left out 1, 0, 2, which the preload must follow.
        const u64 programs[4] = {keys[0], 0, keys[1], 0xDEAD};
        const u32 kinds[4] = {2, 0, 2, 2};
        const u64 stamps[4] = {5, 9, 1, 3};
        for (u32 i = 0; i < 4; i++) {
            snap[i] = PicaVkSaverRecord{};
            snap[i].kind = kinds[i];
            snap[i].program_key = programs[i];
            // Word w of record i is 100 * i + w, so a key that comes back shows its origin: a word
            // 2 of 202 belongs to record 2.
            for (u32 w = 0; w < pica_vk_key_words; w++) snap[i].key[w] = 100 * i + w;
            snap[i].key[33] = 0;
            snap[i].stamp = stamps[i];
            snap[i].index = i;
        }
        g_snapshot = snap;
        ASSERT_TRUE(pica_vk_saver_hand_over(snapshot_of_test, false));
        pica_vk_saver_wait();
        std::string text;
        ASSERT_EQ(plat::file_read_regular(folder + "/vxn_shaders.bin", 1 << 24, &text), plat::ReadResult::Read);
        file.assign(text.begin(), text.end());
        // Must run before the reset below, which empties the table that these binaries are read
        // from.
        for (int i = 0; i < vsgen_module_count(); i++) {
            const u8* sp;
            u32 n;
            u64 k;
            if (vsgen_module_spirv(i, &k, &sp, &n)) g_allowed.insert(std::vector<u8>(sp, sp + n));
        }
        vsgen_modules_reset_for_test(video_vk.dev);
    }
    void TearDown() override {
        // The real function is put back first, so neither the rest of the clean-up nor later tests
        // go through the spy. g_real_create is null in tests that did not install it.
        if (g_real_create) vkfn::vkCreateShaderModule = g_real_create;
        g_real_create = nullptr;
        g_allowed.clear();
        pica_vk_cache_folder_for_test("");
        if (!folder.empty()) std::system(("rm -rf " + folder).c_str());
        VsgenModules::TearDown();
    }
    PicaVkPreloadHooks hooks() {
        PicaVkPreloadHooks h;
        // Made-up handles that are never given to Vulkan, as insert_key only stores the key. Their
        // values make it easy to see in the key words which module was filled in.
        h.passthrough = reinterpret_cast<VkShaderModule>(u64(0x1000));
        h.interp = reinterpret_cast<VkShaderModule>(u64(0x2000));
        h.insert = insert_key;
        h.compile = compile_keys;
        return h;
    }
};

TEST_F(SeedOnDevice, ThePreloadRemakesTheModulesAndHandsThePipelinesOn) {
    EXPECT_FALSE(plat::path_exists(folder + "/vxn_shaders.bin.tmp"));
    testing::internal::CaptureStderr();
    const PicaVkPreloadResult r = pica_vk_preload(video_vk.dev, hooks());
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests whether the text starts with this; the time that follows differs
    // from run to run.
    EXPECT_EQ(err.rfind("pica_vk: preloaded 2 vertex shaders and 3 pipelines in ", 0), 0u) << err;
    EXPECT_EQ(r.modules, 2u);
    EXPECT_EQ(r.pipelines, 3);
    EXPECT_EQ(g_compiled, 3);
    ASSERT_EQ(g_inserted.size(), 3u);
    // Most recently used first: the pass-through record (stamp 9), then the
    // two translated ones; the one whose program is unknown is left out.
    EXPECT_EQ(g_inserted[0][0], 0x1000u);
    EXPECT_EQ(g_inserted[0][1], 0u);
    EXPECT_EQ(g_inserted[0][2], 102u);
    EXPECT_EQ(g_inserted[1][2], 2u);
    EXPECT_EQ(g_inserted[2][2], 202u);
    // The translated records carry their modules, which draw as compiled.
    program();
    // The table was emptied in SetUp, so this module comes from the preload: its handle has to be
    // the one already written into the record's key.
    const VkShaderModule m = vsgen_module_vulkan(video_vk.dev);
    ASSERT_NE(m, VK_NULL_HANDLE);
    EXPECT_EQ(u64(g_inserted[1][0]) | u64(g_inserted[1][1]) << 32, reinterpret_cast<u64>(m));
    u64 key = 0;
    EXPECT_TRUE(vsgen_module_key(m, &key));
    EXPECT_EQ(key, keys[0]);
    expect_draws(m);
}

TEST_F(SeedOnDevice, ADamagedFileNeverHandsTheDriverADamagedModule) {
    g_real_create = vkfn::vkCreateShaderModule;
    vkfn::vkCreateShaderModule = create_spy;
    // The fixed seed gives the same damage in each run, so a failure can be repeated.
    std::mt19937 rng(5700);
    int remade = 0;
    testing::internal::CaptureStderr();
    for (int round = 0; round < 150; round++) {
        std::vector<u8> b = file;
        // One to three changes in each round: about one in five cuts the file at a random place,
        // the others flip a single bit. The loop stops once the file is empty, since there is no
        // position left to choose.
        for (int e = 0, n = 1 + int(rng() % 3); e < n && !b.empty(); e++) {
            const size_t at = rng() % b.size();
            if (rng() % 5 == 0)
                b.resize(at);
            else
                b[at] ^= u8(1u << (rng() % 8));
        }
        std::ofstream(folder + "/vxn_shaders.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        g_inserted.clear();
        pica_vk_cache_folder_for_test(folder);
        remade += int(pica_vk_preload(video_vk.dev, hooks()).modules);
        // Each round needs an empty table. A key that is already there returns its module without
        // looking at the bytes, and the later rounds would test nothing.
        vsgen_modules_reset_for_test(video_vk.dev);
    }
    testing::internal::GetCapturedStderr();
    // No binary other than the two from SetUp may have reached vkCreateShaderModule. The check
    // below makes sure that this is not simply because every file was refused as a whole.
    EXPECT_EQ(g_refused, 0);
    EXPECT_GT(remade, 0);  // undamaged records still load
}

TEST_F(SeedOnDevice, TheSaverWritesThePipelineCacheThatTheNextStartTakes) {
    VkDevice dev = video_vk.dev;
    auto create = reinterpret_cast<PFN_vkCreatePipelineCache>(vkGetDeviceProcAddr(dev, "vkCreatePipelineCache"));
    auto destroy = reinterpret_cast<PFN_vkDestroyPipelineCache>(vkGetDeviceProcAddr(dev, "vkDestroyPipelineCache"));
    ASSERT_TRUE(create && destroy);
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    VkPipelineCache cache = VK_NULL_HANDLE;
    ASSERT_EQ(create(dev, &ci, nullptr, &cache), VK_SUCCESS);
    pica_vk_saver_init(dev, cache);
    // Without a snapshot function and with true, this hand-over is about the driver's pipeline
    // cache and not about the shader records.
    ASSERT_TRUE(pica_vk_saver_hand_over(nullptr, true));
    pica_vk_saver_wait();
    EXPECT_FALSE(plat::path_exists(folder + "/vxn_pipelines.bin.tmp"));
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(video_vk.phys, &props);
    testing::internal::CaptureStderr();
    const std::vector<u8> data = pica_vk_pipeline_cache_file(props);
    // Silence matters here: for the same device and driver the file is taken without a message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 32 bytes is the size of the standard header at the start of Vulkan pipeline cache data: four
    // 32-bit fields and the 16-byte cache UUID.
    ASSERT_GE(data.size(), 32u);
    // The next start makes its cache from the data.
    ci.initialDataSize = data.size();
    ci.pInitialData = data.data();
    VkPipelineCache again = VK_NULL_HANDLE;
    EXPECT_EQ(create(dev, &ci, nullptr, &again), VK_SUCCESS);
    // Another device's file is told and left out.
    props.deviceID ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(pica_vk_pipeline_cache_file(props).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_vk: vxn_pipelines.bin is another GPU's or driver's: its pipelines are compiled again\n");
    // The saver is given null handles before the cache is destroyed, so it does not keep one that
    // no longer exists.
    pica_vk_saver_init(VK_NULL_HANDLE, VK_NULL_HANDLE);
    destroy(dev, again, nullptr);
    destroy(dev, cache, nullptr);
}

}  // namespace
