/*
 * Draws with one pipeline into a small off-screen target and hands the pixels back, so tests can
 * compare what the PICA shaders produce. start() brings up the device, then makes the modules,
 * layouts, shared buffer, sampler and three white textures; pipelines can be built once it has
 * returned true. draw() packs the current registers, tables and shader state into that buffer,
 * records and submits one draw, and reads the target back. The work goes through process-wide
 * state such as video_vk, pica_vk_dev and the pipeline layout, which stop() takes down again. Both
 * the 1.1 render pass path and the dynamic rendering path are covered, chosen by video_vk11_mode.
 */
#include "pica_draw_harness.h"

#include <cstring>

#include "gpu/pica/pica_state.h"
#include "render_vk/device/modes.h"
#include "render_vk/pipelines/builtin.h"
#include "video/vk/dynamic.h"
#include "video/vk/kit.h"
#include "video/vk/push.h"
#include "video/vk/setup.h"

using namespace vkfn;

namespace pica_draw {

namespace {

// Byte offsets of the blocks in the one buffer. Each block must end before the next begins: the
// tables take 0x6200 bytes from 4096 and end at 29184, below 32768; the program takes 0x4200 from
// 36864 and ends at 53760, below 57344. The offsets are multiples of 4096, which meets the
// descriptor offset alignment Vulkan lets a device demand, 256 at most.
constexpr VkDeviceSize draw_at = 0, lut_at = 4096, vs_at = 32768, prog_at = 36864, attrs_at = 57344, vertex_at = 131072,
                       buffer_size = 262144;
// 131072 - 57344 = 73728 bytes, room for 4608 attributes of 16 bytes.
constexpr VkDeviceSize attrs_room = vertex_at - attrs_at;

// The caller keeps at + 4 within the vector; nothing is grown here.
void put_f32(std::vector<u8>* b, size_t at, f32 v) {
    std::memcpy(b->data() + at, &v, 4);
}

// Reads the low 13 bits as a signed number. The left shift by 19 puts bit 12 in the sign bit and
// drops what is above it, and the shift back copies the sign down. 0x7FF gives 2047 / 2047 = 1.0,
// and 0x1FFF gives -1 / 2047.
f32 s13(u32 bits) {
    return f32(i32(bits << 19) >> 19) / 2047.0f;
}

// Shared by all harnesses in the process: draw() resets the pools before pushing descriptors and
// stop() destroys them.
VideoDescriptorPools pools;

// Indexed by PicaVkBuiltin in make_modules(), so the order here must follow that enum.
VkShaderModule* const modules[4] = {&pica_vk_vs_passthrough, &pica_vk_vs_interp, &pica_vk_fs_depth, &pica_vk_fs_plain};

// The four built-in modules of the mode in force, as start-up makes them.
bool make_modules() {
    for (int i = 0; i < 4; i++) {
        const PicaVkSpirv s = pica_vk_builtin_spirv(PicaVkBuiltin(i), video_vk11_mode != 0);
        VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        ci.codeSize = s.bytes;
        ci.pCode = s.words;
        // A failed entry is set to null, so destroy_modules() passes over it while still
        // destroying those made before it.
        if (vkCreateShaderModule(video_vk.dev, &ci, nullptr, modules[i]) != VK_SUCCESS) {
            *modules[i] = VK_NULL_HANDLE;
            return false;
        }
    }
    return true;
}

// Handles go back to null after destruction, so a second call finds nothing to destroy.
void destroy_modules() {
    for (VkShaderModule* m : modules) {
        if (*m) vkDestroyShaderModule(video_vk.dev, *m, nullptr);
        *m = VK_NULL_HANDLE;
    }
}

}  // namespace

// The device must exist already. All the pointers are looked up before the test, so on false some
// may be set and others null.
bool extra_commands(ExtraCommands* x) {
    auto get = [](const char* name) { return vkGetDeviceProcAddr(video_vk.dev, name); };
    x->clear_colour_image = reinterpret_cast<PFN_vkCmdClearColorImage>(get("vkCmdClearColorImage"));
    x->set_blend_constants = reinterpret_cast<PFN_vkCmdSetBlendConstants>(get("vkCmdSetBlendConstants"));
    x->set_stencil_compare_mask = reinterpret_cast<PFN_vkCmdSetStencilCompareMask>(get("vkCmdSetStencilCompareMask"));
    x->set_stencil_write_mask = reinterpret_cast<PFN_vkCmdSetStencilWriteMask>(get("vkCmdSetStencilWriteMask"));
    x->set_stencil_reference = reinterpret_cast<PFN_vkCmdSetStencilReference>(get("vkCmdSetStencilReference"));
    x->bind_vertex_buffers = reinterpret_cast<PFN_vkCmdBindVertexBuffers>(get("vkCmdBindVertexBuffers"));
    x->create_compute_pipelines = reinterpret_cast<PFN_vkCreateComputePipelines>(get("vkCreateComputePipelines"));
    x->dispatch = reinterpret_cast<PFN_vkCmdDispatch>(get("vkCmdDispatch"));
    return x->clear_colour_image && x->set_blend_constants && x->set_stencil_compare_mask &&
           x->set_stencil_write_mask && x->set_stencil_reference && x->bind_vertex_buffers &&
           x->create_compute_pipelines && x->dispatch;
}

// The block starts with 416 raw registers from 0x040, 1664 bytes. Three arrays of eight 16-byte
// vectors follow, with light values converted to f32, then two more floats at 2048. What is not
// written stays zero, including the fourth component of each vector.
std::vector<u8> draw_block() {
    std::vector<u8> b(2304, 0);
    std::memcpy(b.data(), &pica_regs.reg[0x040], 416 * 4);
    for (u32 i = 0; i < 8; i++) {
        const u32* l = &pica_regs.reg[0x140 + 0x10 * i];
        // Each array takes 8 * 16 = 128 bytes, hence 1664, 1792 and 1920. Light 2 reads registers
        // from 0x160 and writes at 1696, 1824 and 1952.
        const size_t pos = 1664 + 16 * i, spot = 1792 + 16 * i, att = 1920 + 16 * i;
        // Two 16-bit floats share a register: x in the low half, y in the high half, with z in the
        // low half of the next.
        put_f32(&b, pos, pica_f16_to_f32(l[4] & 0xFFFF));
        put_f32(&b, pos + 4, pica_f16_to_f32(l[4] >> 16));
        put_f32(&b, pos + 8, pica_f16_to_f32(l[5] & 0xFFFF));
        put_f32(&b, spot, s13(l[6] & 0x1FFF));
        put_f32(&b, spot + 4, s13((l[6] >> 16) & 0x1FFF));
        put_f32(&b, spot + 8, s13(l[7] & 0x1FFF));
        put_f32(&b, att, pica_f20_to_f32(l[0xA]));
        put_f32(&b, att + 4, pica_f20_to_f32(l[0xB]));
    }
    put_f32(&b, 2048, pica_f24_to_f32(pica_regs.reg[0x04D]));
    put_f32(&b, 2052, pica_f24_to_f32(pica_regs.reg[0x04E]));
    return b;
}

// The 96 uniforms fill the first 1536 bytes, then come sixteen words of register state, three more
// registers at 1600 and four floats at 2000. The offsets have to match what the vertex shaders
// declare.
std::vector<u8> vs_block(u32 attributes) {
    std::vector<u8> b(2048, 0);
    std::memcpy(b.data(), pica_shader.uniforms, 96 * 16);
    const u32* r = pica_regs.reg;
    const u32 words[16] = {
        r[pica_reg_bool_uniforms],
        r[pica_reg_vs_entry] & 0xFFFF,
        r[pica_reg_vs_output_mask],
        r[pica_reg_output_count],
        r[0x2B1],
        r[0x2B2],
        r[0x2B3],
        r[0x2B4],
        r[pica_reg_vs_input_map_low],
        r[pica_reg_vs_input_map_high],
        attributes,
        0,
        r[0x050],
        r[0x051],
        r[0x052],
        r[0x053],
    };
    std::memcpy(b.data() + 1536, words, sizeof words);
    // Continues the run begun by the last four words above: 1536 + 16 * 4 = 1600, so registers
    // 0x050 to 0x056 lie one after another in the block.
    const u32 omap2[4] = {r[0x054], r[0x055], r[0x056], 0};
    std::memcpy(b.data() + 1600, omap2, sizeof omap2);
    const f32 xf[4] = {1, 1, 0, 0};
    std::memcpy(b.data() + 2000, xf, sizeof xf);
    return b;
}

// The order matters: the device comes first, the set layout before the pipeline layout, and the
// textures last. After a false return partway, stop() can still be called, since it checks the
// handles it destroys.
bool Harness::start(const OffscreenMode& mode) {
    if (!off.start(mode)) {
        skip = off.skip;
        return false;
    }
    if (!extra_commands(&x_)) {
        skip = "the device lacks a command the tests use";
        return false;
    }
    if (pica_vk_take_device() != 0) {
        skip = "no device for the renderer";
        return false;
    }
    // The global device keeps a pointer into this object, so the harness must stay where it is
    // until stop() clears it.
    pica_vk_dev.set = &set_;
    // In 1.1 mode depth and stencil state are built into the pipelines, and draw() then leaves out
    // the commands that set them.
    pica_vk_static_ds = video_vk11_mode ? 1 : 0;
    pica_vk_depth_format = VK_FORMAT_D32_SFLOAT;
    pica_vk_depth_stencil = 0;
    if (!make_modules()) {
        skip = "the built-in modules were not made";
        return false;
    }
    // Types by binding number; draw() must write the same ones. Bindings 0 to 4 go to the fragment
    // stage and 5 to 7 to the vertex stage.
    const VkDescriptorType types[8] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    };
    VkDescriptorSetLayoutBinding bindings[8];
    for (u32 i = 0; i < 8; i++) {
        bindings[i] = {
            i, types[i], 1,
            i < 5 ? VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT) : VkShaderStageFlags(VK_SHADER_STAGE_VERTEX_BIT),
            nullptr};
    }
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Vulkan does not let sets be allocated from a pool with a layout that has this flag, so it is
    // set only when descriptors will really be pushed.
    li.flags = video_vk_has_push() ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    li.bindingCount = 8;
    li.pBindings = bindings;
    if (vkCreateDescriptorSetLayout(video_vk.dev, &li, nullptr, &set_layout) != VK_SUCCESS) return false;
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layout;
    if (vkCreatePipelineLayout(video_vk.dev, &pli, nullptr, &pica_vk_pipeline_layout) != VK_SUCCESS) return false;
    video_vk_push_layout(pica_vk_pipeline_layout, set_layout);
    // One buffer serves as uniform, storage and vertex buffer, so it needs all three usages.
    // draw() writes it through its mapped pointer.
    if (pica_vk_create_download_buffer(
            &buffer, buffer_size,
            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
            false) != 0) {
        return false;
    }
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Nearest filtering gives texels unblended, so a test can expect exact colours.
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(video_vk.dev, &si, nullptr, &sampler_) != VK_SUCCESS) return false;
    // 8 * 8 = 64 white texels. Each unit gets a picture now because draw() binds all three, even
    // for a pipeline that samples none.
    const std::vector<u32> white(64, 0xFFFFFFFF);
    for (u32 u = 0; u < 3; u++) set_texture(u, 8, 8, white);
    return true;
}

void Harness::stop() {
    // Without a device there is nothing to destroy, as when off.start() failed early. The wait
    // ensures that no submitted work still uses the objects below.
    if (video_vk.dev) {
        vkDeviceWaitIdle(video_vk.dev);
        pica_vk_pipeline_reset_for_test();
        for (PresentImage& t : textures_) {
            if (t.image) off.destroy(&t);
        }
        if (sampler_) vkDestroySampler(video_vk.dev, sampler_, nullptr);
        sampler_ = VK_NULL_HANDLE;
        if (buffer.buffer) pica_vk_destroy_stream_buffer(&buffer);
        if (pica_vk_pipeline_layout) vkDestroyPipelineLayout(video_vk.dev, pica_vk_pipeline_layout, nullptr);
        pica_vk_pipeline_layout = VK_NULL_HANDLE;
        if (set_layout) vkDestroyDescriptorSetLayout(video_vk.dev, set_layout, nullptr);
        set_layout = VK_NULL_HANDLE;
        destroy_modules();
        video_vk_push_destroy(&pools);
        pica_vk_free_set(&set_);
    }
    // Drops the pointer to set_ along with the rest of the device record.
    pica_vk_dev = PicaVkDevice{};
    pica_vk_static_ds = 0;
    // Comes last, because the calls above need the device in video_vk.
    off.stop();
}

void Harness::set_texture(u32 unit, u32 w, u32 h, const std::vector<u32>& rgba) {
    // A picture already in the unit may still be in use by submitted work, so the device is idled
    // before it is destroyed.
    if (textures_[unit].image) {
        vkDeviceWaitIdle(video_vk.dev);
        off.destroy(&textures_[unit]);
    }
    textures_[unit] = off.target(w, h);
    // On a little-endian host R in the lowest byte comes first in memory: 0xFF0000FF becomes FF 00
    // 00 FF, opaque red.
    std::vector<u8> bytes(rgba.size() * 4);
    std::memcpy(bytes.data(), rgba.data(), bytes.size());
    off.begin();
    off.upload(textures_[unit], bytes);
    EXPECT_TRUE(off.submit());
}

// Registers, tables and shader state are read at the time of the call, so a test sets them up
// first. A null pipeline records a test failure and gives an empty picture.
std::vector<u32> Harness::draw(VkPipeline pipeline, const std::vector<PicaVertex>& vertices, u32 clear,
                               const std::vector<PicaVec4>& attrs, u32 count, u32 attributes) {
    std::vector<u32> out;
    if (!pipeline) {
        ADD_FAILURE() << "no pipeline";
        return out;
    }
    // Every draw writes the same offsets again, so the GPU must be done with the previous draw by
    // now.
    u8* m = buffer.mapped;
    const std::vector<u8> draw = draw_block();
    std::memcpy(m + draw_at, draw.data(), draw.size());
    std::memcpy(m + lut_at, &pica_tables.lighting, 0x6000);
    // The fog table directly follows the 0x6000 bytes of lighting tables; the binding covers both
    // as 0x6200 bytes.
    std::memcpy(m + lut_at + 0x6000, &pica_tables.fog, 0x200);
    const std::vector<u8> vs = vs_block(attributes);
    std::memcpy(m + vs_at, vs.data(), vs.size());
    // 4096 program words take 0x4000 bytes and the 128 descriptors after them 0x200, which makes
    // the 0x4200 bound below.
    std::memcpy(m + prog_at, pica_shader.program, 4096 * 4);
    std::memcpy(m + prog_at + 4096 * 4, pica_shader.descriptors, 128 * 4);
    EXPECT_LE(attrs.size() * 16, attrs_room);
    if (!attrs.empty()) std::memcpy(m + attrs_at, attrs.data(), attrs.size() * 16);
    EXPECT_LE(vertices.size() * sizeof(PicaVertex), buffer_size - vertex_at);
    if (!vertices.empty()) std::memcpy(m + vertex_at, vertices.data(), vertices.size() * sizeof(PicaVertex));

    PresentImage target = off.target(size, size);
    off.begin();
    VkCommandBuffer cb = video_vk.cmdbuf;
    video_vk_push_reset(&pools);
    // The old contents may be discarded, since the whole target is cleared next.
    video_image_barrier(target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                        VK_ACCESS_TRANSFER_WRITE_BIT);
    VkClearColorValue cv{};
    // Takes R from the lowest byte: a clear of 0xFF0000FF gives 1, 0, 0, 1.
    for (int c = 0; c < 4; c++) cv.float32[c] = f32((clear >> (8 * c)) & 0xFF) / 255.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    x_.clear_colour_image(cb, target.image, VK_IMAGE_LAYOUT_GENERAL, &cv, 1, &range);
    // The layout stays the same, but the clear must be finished and visible before the attachment
    // is loaded and blended over.
    video_image_barrier(target.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT);
    if (video_vk11_mode) {
        VkRenderPass pass =
            video_vk_render_pass(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_LOAD,
                                 VK_FORMAT_UNDEFINED, false, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
        // The extent is packed into 64 bits, width in the low half and height in the high half:
        // 0x4000000040 for 64 x 64.
        video_vk_begin_pass(cb, pass, target.view, VK_NULL_HANDLE, u64(size) | u64(size) << 32, nullptr);
    } else {
        VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca.imageView = target.view;
        ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        // Loading keeps the clear colour wherever the pipeline draws nothing.
        ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {size, size}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        vkCmdBeginRendering(cb, &ri);
    }
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    const VkViewport vp{0, 0, f32(size), f32(size), 0, 1};
    vkCmdSetViewport(cb, 0, 1, &vp);
    const VkRect2D sc{{0, 0}, {size, size}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    const u32 bc = pica_regs.reg[0x103];
    // R is in the lowest byte: 0x80FF0000 gives R 0, G 0, B 1 and A 128 / 255, about 0.5.
    const f32 blend[4] = {f32(bc & 0xFF) / 255, f32((bc >> 8) & 0xFF) / 255, f32((bc >> 16) & 0xFF) / 255,
                          f32(bc >> 24) / 255};
    x_.set_blend_constants(cb, blend);
    // A pipeline that leaves these states dynamic needs them all set before the draw. Tests and
    // writes are off because the target has no depth attachment.
    if (!pica_vk_static_ds) {
        vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
        vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
        vkCmdSetDepthTestEnable(cb, VK_FALSE);
        vkCmdSetDepthWriteEnable(cb, VK_FALSE);
        vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
        vkCmdSetStencilTestEnable(cb, VK_FALSE);
        vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                          VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    }
    // The masks and the reference are set in both modes, unlike the state above.
    x_.set_stencil_compare_mask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    x_.set_stencil_write_mask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    x_.set_stencil_reference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);

    // The ranges match the bytes written above. Vulkan forbids a range of zero, so without
    // attributes 16 bytes are bound anyway.
    VkDescriptorBufferInfo bufs[5] = {
        {buffer.buffer, draw_at, 2304},
        {buffer.buffer, lut_at, 0x6200},
        {buffer.buffer, vs_at, 2048},
        {buffer.buffer, prog_at, 0x4200},
        {buffer.buffer, attrs_at, attrs.empty() ? 16 : attrs.size() * 16},
    };
    VkDescriptorImageInfo imgs[3];
    // The textures are bound in the shader-read layout, so the upload in set_texture() has to
    // leave them in it.
    for (u32 u = 0; u < 3; u++) imgs[u] = {sampler_, textures_[u].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w[8];
    for (u32 i = 0; i < 8; i++) {
        w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        // Repeats the types of the set layout in start(): uniform at 0 and 5, images at 2 to 4,
        // storage at 1, 6 and 7.
        w[i].descriptorType = i == 0 || i == 5   ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                              : i >= 2 && i <= 4 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                                 : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    w[0].pBufferInfo = &bufs[0];
    w[1].pBufferInfo = &bufs[1];
    for (u32 u = 0; u < 3; u++) w[2 + u].pImageInfo = &imgs[u];
    // Buffers 2 to 4 move up to bindings 5 to 7, past the three images.
    w[5].pBufferInfo = &bufs[2];
    w[6].pBufferInfo = &bufs[3];
    w[7].pBufferInfo = &bufs[4];
    video_vk_push(&pools, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pica_vk_pipeline_layout, 0, 8, w);
    // CPU-shaded vertices come from the vertex buffer. Otherwise none is bound, and the vertex
    // shader fetches its attributes from the storage block at binding 7.
    if (!vertices.empty()) {
        const VkDeviceSize at = vertex_at;
        x_.bind_vertex_buffers(cb, 0, 1, &buffer.buffer, &at);
        vkCmdDraw(cb, u32(vertices.size()), 1, 0, 0);
    } else {
        vkCmdDraw(cb, count, 1, 0, 0);
    }
    if (video_vk11_mode) {
        vkCmdEndRenderPass(cb);
    } else {
        vkCmdEndRendering(cb);
    }
    video_image_barrier(target.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    off.read_back(target);
    EXPECT_TRUE(off.submit());
    const std::vector<u8> px = off.pixels(target);
    // The rows are copied in reverse: upright row 0 comes from image row 63, at byte 63 * 64 * 4 =
    // 16128.
    out.resize(size * size);
    // Row r of the image is window row y = r (y up); upright row 0 is the top.
    for (u32 row = 0; row < size; row++) std::memcpy(&out[row * size], &px[(size - 1 - row) * size * 4], size * 4);
    // Must come before the view is destroyed, so that nothing kept for it in 1.1 mode outlives it
    // or is matched to a later view with the same handle.
    if (video_vk11_mode) video_vk_forget_view(target.view);
    off.destroy(&target);
    return out;
}

}  // namespace pica_draw
