/*
 * Builds the presenter's graphics pipelines and records its image passes into video_vk.cmdbuf. A
 * screen picture goes from a renderer's view through video_rotate_screen into a per-slot upright
 * image; video_fsr_easu can scale a picture into a second per-slot image, from which
 * video_fsr_rcas draws. Each offscreen pass moves its image to the colour-attachment layout, draws
 * one quad, ends the target and moves the image to the shader-read layout, so that the next pass
 * can sample it. The pipelines must exist before the first quad, and RCAS relies on EASU having
 * filled the same slot.
 */
#include "video/vk/kit.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/settings.h"
#include "gpu/draw/pica_hw.h"
#include "video/vk/dynamic.h"
#include "video/vk/shaders/compose.frag.h"
#include "video/vk/shaders/fsr_easu.frag.h"
#include "video/vk/shaders/fsr_rcas.frag.h"
#include "video/vk/shaders/present.frag.h"
#include "video/vk/shaders/present.vert.h"

using namespace vkfn;

// Serves the quads drawn here when push descriptors are missing; video_vk_push adds pools as
// needed and video_kit_destroy frees them.
VideoDescriptorPools video_present_pools;

namespace {

// The SPIR-V symbols must stay visible as arrays, not pointers, for sizeof to give the byte size
// that codeSize takes.
const VideoShader shader_table[] = {
    {"present.vert", spv_present_vert, sizeof spv_present_vert},
    {"present.frag", spv_present_frag, sizeof spv_present_frag},
    {"fsr_easu.frag", spv_fsr_easu_frag, sizeof spv_fsr_easu_frag},
    {"fsr_rcas.frag", spv_fsr_rcas_frag, sizeof spv_fsr_rcas_frag},
    {"compose.frag", spv_compose_frag, sizeof spv_compose_frag},
};

// The 64-byte push-constant block of every presenter pipeline.
struct PresentPush {
    // Corners x0, y0, x1, y1 in normalised device coordinates.
    f32 dst[4];
    // Source width and height in texels, then target pixels per source texel across and down.
    f32 src[4];
    // Filter, alpha kept, rotate, colours, the last three as 0 or 1.
    i32 mode[4];
    // Depends on the pipeline: colour adjustment when rotating, target size for EASU, sharpness
    // and rectangle origin for RCAS.
    f32 extra[4];
};
// Four arrays of four 4-byte values: 4 x 16 = 64. video_draw_quad pushes sizeof p, so a new field
// would change what every pipeline is sent.
static_assert(sizeof(PresentPush) == 64, "the push block is 64 bytes");

// Both arrays keep their images between frames; follow_size remakes one only when its slot needs
// another size.
PresentImage rot_img[video_slot_count];
PresentImage easu_img[video_slot_count];
VideoScreenImageFn screen_image = pica_hw_screen_image;

// The size is in bytes, not words. The caller owns the module and destroys it.
VkShaderModule make_module(const u32* words, size_t size) {
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = size;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(video_vk.dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

// Remakes the image when its size differs from the wanted one: false when
// it cannot be made.
bool follow_size(PresentImage* im, u32 w, u32 h, VkImageUsageFlags usage) {
    // Usage is not compared, so callers sharing an image array must ask for the same usage each
    // time.
    if (im->image && im->width == w && im->height == h) return true;
    video_destroy_image(im);
    // A failed creation leaves an empty record, so the next call tries again instead of accepting
    // a half-made image.
    if (video_create_image(im, w, h, VK_FORMAT_R8G8B8A8_UNORM, usage) != 0) {
        *im = PresentImage{};
        return false;
    }
    return true;
}

}  // namespace

const VideoShader* video_vk_shaders(size_t* count) {
    *count = sizeof shader_table / sizeof shader_table[0];
    return shader_table;
}

// All pipelines share one fixed state: a triangle strip, no culling, one sample and one colour
// attachment. Only the shaders, format, layout, blending and specialisation differ. If either
// module fails, no pipeline is attempted, but the other module is still freed at the end.
VkPipeline video_vk_pipeline(const u32* vs, size_t vs_size, const u32* fs, size_t fs_size, VkFormat format,
                             VkPipelineLayout layout, int blend, const VkSpecializationInfo* fs_spec) {
    VkShaderModule vm = make_module(vs, vs_size);
    VkShaderModule fm = make_module(fs, fs_size);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vm && fm) {
        VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                     {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vm;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fm;
        stages[1].pName = "main";
        stages[1].pSpecializationInfo = fs_spec;
        // Left without bindings or attributes, as video_draw_quad binds no vertex buffer; the
        // vertex shader has to place the four corners itself.
        VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        // Only the counts are given; the rectangles are dynamic state and come from the command
        // buffer.
        VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vp.viewportCount = 1;
        vp.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState att{};
        att.colorWriteMask =
            VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        // Colour is source x a + target x (1 - a) in both modes; they differ in alpha. With source
        // alpha 0.5 over target alpha 0.4, blend_over writes 0.5, while blend_accumulate writes
        // 0.5 + 0.4 x 0.5 = 0.7. Any other value leaves blending off, so the source replaces the
        // target.
        if (blend == blend_over || blend == blend_accumulate) {
            att.blendEnable = VK_TRUE;
            att.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
            att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            att.colorBlendOp = VK_BLEND_OP_ADD;
            att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
            att.dstAlphaBlendFactor =
                blend == blend_accumulate ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_ZERO;
            att.alphaBlendOp = VK_BLEND_OP_ADD;
        }
        VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb.attachmentCount = 1;
        cb.pAttachments = &att;
        // Dynamic, so one pipeline serves targets of every size; video_begin_target has to set
        // both before a draw.
        VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        ds.dynamicStateCount = 2;
        ds.pDynamicStates = dyn;
        VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        ci.stageCount = 2;
        ci.pStages = stages;
        ci.pVertexInputState = &vi;
        ci.pInputAssemblyState = &ia;
        ci.pViewportState = &vp;
        ci.pRasterizationState = &rs;
        ci.pMultisampleState = &ms;
        ci.pColorBlendState = &cb;
        ci.pDynamicState = &ds;
        ci.layout = layout;
        VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        // With dynamic rendering the pipeline learns its target format from this chained record;
        // otherwise it needs a render pass.
        if (video_vk13_mode) {
            ri.colorAttachmentCount = 1;
            ri.pColorAttachmentFormats = &format;
            ci.pNext = &ri;
        } else {
            // This pass only describes compatibility. Load operations do not count for that, so
            // the pipeline also works in the clearing or loading passes that video_begin_target
            // picks for the same format.
            ci.renderPass = video_vk_render_pass(format, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                                 VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_FORMAT_UNDEFINED, false,
                                                 VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE);
        }
        // A missing render pass skips the creation and leaves the handle null, so callers need to
        // test only the handle.
        if ((video_vk13_mode || ci.renderPass) &&
            vkCreateGraphicsPipelines(video_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline) != VK_SUCCESS)
            pipeline = VK_NULL_HANDLE;
    }
    // A finished pipeline no longer needs its modules, so they go on success and on failure alike.
    if (vm) vkDestroyShaderModule(video_vk.dev, vm, nullptr);
    if (fm) vkDestroyShaderModule(video_vk.dev, fm, nullptr);
    return pipeline;
}

bool video_vk_make_pipelines() {
    VideoVk& v = video_vk;
    // EASU and rotation draw into the images follow_size makes, so their pipelines must name that
    // same format. The others draw into targets of the present format.
    const VkFormat rgba = VK_FORMAT_R8G8B8A8_UNORM;
    v.pl_present = video_vk_pipeline(spv_present_vert, sizeof spv_present_vert, spv_present_frag,
                                     sizeof spv_present_frag, v.present_format, v.play, blend_over);
    v.pl_easu = video_vk_pipeline(spv_present_vert, sizeof spv_present_vert, spv_fsr_easu_frag,
                                  sizeof spv_fsr_easu_frag, rgba, v.play, blend_over);
    v.pl_rcas = video_vk_pipeline(spv_present_vert, sizeof spv_present_vert, spv_fsr_rcas_frag,
                                  sizeof spv_fsr_rcas_frag, v.present_format, v.play, blend_over);
    v.pl_rotate = video_vk_pipeline(spv_present_vert, sizeof spv_present_vert, spv_present_frag,
                                    sizeof spv_present_frag, rgba, v.play, blend_over);
    // Returning early leaves the pipelines already made in video_vk; nothing is destroyed here.
    if (!v.pl_present || !v.pl_easu || !v.pl_rcas || !v.pl_rotate) return false;
    v.pl_present_ui = video_vk_pipeline(spv_present_vert, sizeof spv_present_vert, spv_present_frag,
                                        sizeof spv_present_frag, v.present_format, v.play, blend_accumulate);
    // Sets specialisation constant 0 of the present shader to false. The locals need to live only
    // until the pipeline call returns.
    const VkBool32 without = VK_FALSE;
    const VkSpecializationMapEntry entry{0, 0, sizeof without};
    const VkSpecializationInfo no_fxaa{1, &entry, sizeof without, &without};
    v.pl_present_plain = video_vk_pipeline(spv_present_vert, sizeof spv_present_vert, spv_present_frag,
                                           sizeof spv_present_frag, v.present_format, v.play, blend_over, &no_fxaa);
    // pl_present_plain is left out of the result: it may be null while this returns true.
    return v.pl_present_ui != VK_NULL_HANDLE;
}

// Covers one mip level and one layer. Must be recorded outside a target, since a layout change
// like this is not allowed while one is being rendered.
void video_image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(video_vk.cmdbuf, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
}

void video_begin_target(VkImageView view, VkFormat format, u32 width, u32 height, VkAttachmentLoadOp load,
                        f32 clear_alpha) {
    VkCommandBuffer cb = video_vk.cmdbuf;
    VkClearValue clear{};
    // Used only when the load operation is a clear.
    clear.color.float32[3] = clear_alpha;
    if (video_vk11_mode) {
        VkRenderPass pass =
            video_vk_render_pass(format, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, load, VK_FORMAT_UNDEFINED, false,
                                 VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE);
        if (pass) {
            // The size travels as one value, width in the low 32 bits and height in the high ones,
            // which video_vk_begin_pass takes apart again.
            video_vk_begin_pass(cb, pass, view, VK_NULL_HANDLE, u64(width) | u64(height) << 32,
                                load == VK_ATTACHMENT_LOAD_OP_CLEAR ? &clear : nullptr);
        }
    } else {
        VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        ca.imageView = view;
        ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ca.loadOp = load;
        // The picture must outlive the pass, since later passes sample it.
        ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        ca.clearValue = clear;
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {width, height}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ca;
        vkCmdBeginRendering(cb, &ri);
    }
    // Needed by every draw that follows, because the pipelines carry no viewport or scissor of
    // their own.
    VkViewport vp{0, 0, f32(width), f32(height), 0, 1};
    VkRect2D sc{{0, 0}, {width, height}};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdSetScissor(cb, 0, 1, &sc);
}

// Tests the same flag as video_begin_target, so the flag must not change between the two calls.
void video_end_target() {
    if (video_vk11_mode) {
        vkCmdEndRenderPass(video_vk.cmdbuf);
    } else {
        vkCmdEndRendering(video_vk.cmdbuf);
    }
}

void video_begin_image_target(const PresentImage* im, VkAttachmentLoadOp load, f32 clear_alpha) {
    // UNDEFINED as the old layout fits both a new image and one left readable by an earlier pass.
    // The price is the old picture, so loading it instead of clearing or ignoring it would give
    // undefined pixels.
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    video_begin_target(im->view, im->format, im->width, im->height, load, clear_alpha);
}

// Call it after video_end_target, as the barrier may not fall inside the rendering.
void video_image_drawn(const PresentImage* im) {
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
}

void video_upload_image(const PresentImage* im, VkDeviceSize offset) {
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // Row length and image height stay 0, which Vulkan reads as tightly packed: a 400-pixel row
    // takes 1600 bytes. The offset must be a multiple of 4, the size of a texel.
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {im->width, im->height, 1};
    vkCmdCopyBufferToImage(video_vk.cmdbuf, video_vk.up_buf, im->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// A target of tw x th must already be begun, as the rectangle is scaled by that size and not by
// the viewport. A hidden, empty or sub-pixel rectangle draws nothing and reports nothing.
void video_draw_quad(VkPipeline pipeline, VkImageView view, u32 sw, u32 sh, VkImageLayout layout, bool rotate,
                     const ScreenRect& r, u32 tw, u32 th, int filter, bool alpha_kept, const f32* extra, bool colours) {
    // Also refuses a rectangle whose size is not a number.
    if (!r.shown || !(r.w >= 1.0f) || !(r.h >= 1.0f) || tw == 0 || th == 0 || sw == 0 || sh == 0) return;
    // Zeroed, so extra reaches the shader as four zeros when the caller passes null.
    PresentPush p{};
    const f32 W = f32(tw), H = f32(th);
    // Pixels become the -1 to 1 range: in a target 400 wide, x = 100 and w = 200 give 100 / 400 x
    // 2 - 1 = -0.5 and 300 / 400 x 2 - 1 = 0.5.
    p.dst[0] = r.x / W * 2.0f - 1.0f;
    p.dst[1] = r.y / H * 2.0f - 1.0f;
    p.dst[2] = (r.x + r.w) / W * 2.0f - 1.0f;
    p.dst[3] = (r.y + r.h) / H * 2.0f - 1.0f;
    p.src[0] = f32(sw);
    p.src[1] = f32(sh);
    p.src[2] = r.w / f32(sw);
    p.src[3] = r.h / f32(sh);
    p.mode[0] = filter;
    p.mode[1] = alpha_kept ? 1 : 0;
    p.mode[2] = rotate ? 1 : 0;
    p.mode[3] = colours ? 1 : 0;
    // Copies four floats whatever the pipeline uses, so a shorter array would be read past its
    // end.
    if (extra) std::memcpy(p.extra, extra, sizeof p.extra);
    VkCommandBuffer cb = video_vk.cmdbuf;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The layout must be the one the image is really in when the draw runs: GENERAL for a
    // renderer's screen image, shader-read for the kit's own.
    VkDescriptorImageInfo ii{video_vk.smp_linear, view, layout};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    video_vk_push(&video_present_pools, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, video_vk.play, 0, 1, &w);
    vkCmdPushConstants(cb, video_vk.play, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof p, &p);
    vkCmdDraw(cb, 4, 1, 0, 0);
}

// Null brings back the default, so screen_image is never null and video_rotate_screen can call it
// unchecked.
void video_vk_set_screen_image(VideoScreenImageFn fn) {
    screen_image = fn ? fn : pica_hw_screen_image;
}

const PresentImage* video_rotate_screen(int slot, u32 address, u32 format, bool set, u32 screen_width) {
    if (slot < 0 || slot >= video_slot_count || !set) return nullptr;
    // Only the low three bits choose the pixel format; the others are ignored.
    const u32 kind = format & 7;
    if (kind != 1 && kind != 2) return nullptr;  // RGB8 and RGB565 only
    u64 view = 0;
    int iw = 0, ih = 0;
    if (!screen_image(address, &view, &iw, &ih) || !view || iw <= 0 || ih <= 0) return nullptr;
    // The image holds the handheld's layout (240 x scale wide): it must be
    // this screen's.
    if (u64(ih) * 240 != u64(screen_width) * u64(iw)) return nullptr;
    PresentImage* im = &rot_img[slot];
    const VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // Width and height change places: a 480 x 800 source becomes an 800 x 480 picture.
    if (!follow_size(im, u32(ih), u32(iw), usage)) return nullptr;
    // The old contents need no clearing, as the quad covers the whole image.
    video_begin_image_target(im, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 0.0f);
    f32 adjust[4];
    const bool colours = settings_colour_adjust(adjust);
    // The quad pushes these floats whether or not colours is set, so they must hold something
    // defined.
    if (!colours) std::memset(adjust, 0, sizeof adjust);
    ScreenRect all{0, 0, f32(ih), f32(iw), 1};
    // FXAA is applied here, at the image's own resolution, before any later scaling.
    video_draw_quad(video_vk.pl_rotate, reinterpret_cast<VkImageView>(view), u32(iw), u32(ih), VK_IMAGE_LAYOUT_GENERAL,
                    true, all, u32(ih), u32(iw), settings_fxaa() ? quad_fxaa : quad_nearest, false, adjust, colours);
    video_end_target();
    video_image_drawn(im);
    return im;
}

// Halves round up: 10.4 becomes 10 and 10.5 becomes 11. The negated comparisons also hide a size
// that is not a number.
void video_fsr_round(ScreenRect* r) {
    r->x = std::floor(r->x + 0.5f);
    r->y = std::floor(r->y + 0.5f);
    r->w = std::floor(r->w + 0.5f);
    r->h = std::floor(r->h + 0.5f);
    if (!(r->w >= 1.0f) || !(r->h >= 1.0f)) r->shown = 0;
}

// The caller's rectangle is changed even when the pass fails; a cleared shown flag then keeps
// video_fsr_rcas from drawing the slot's older picture.
void video_fsr_easu(int slot, const PresentImage* src, ScreenRect* rect) {
    if (!rect->shown) return;
    video_fsr_round(rect);
    if (!rect->shown) return;
    if (slot < 0 || slot >= video_slot_count || !src || !src->view) {
        rect->shown = 0;
        return;
    }
    PresentImage* im = &easu_img[slot];
    // Exact, since rounding has left whole numbers of at least 1.
    const u32 w = u32(rect->w), h = u32(rect->h);
    if (!follow_size(im, w, h, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
        rect->shown = 0;
        return;
    }
    video_begin_image_target(im, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 0.0f);
    const f32 extra[4] = {f32(w), f32(h), 0, 0};
    // Fills the image from its corner. The rectangle's position matters only to RCAS: 10.4, 0,
    // 800.3, 480 gives an 800 x 480 image that is later drawn at x = 10.
    ScreenRect all{0, 0, f32(w), f32(h), 1};
    video_draw_quad(video_vk.pl_easu, src->view, src->width, src->height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    false, all, w, h, 0, false, extra, false);
    video_end_target();
    video_image_drawn(im);
}

// Pass the rectangle as video_fsr_easu rounded it, so that each texel of the slot's image lands on
// one target pixel.
void video_fsr_rcas(int slot, const ScreenRect& rect, u32 tw, u32 th, f32 sharpness) {
    if (slot < 0 || slot >= video_slot_count || !rect.shown) return;
    const PresentImage* im = &easu_img[slot];
    // A slot that EASU has not filled has no view, and nothing is drawn.
    if (!im->view) return;
    const f32 extra[4] = {sharpness, 0, rect.x, rect.y};
    video_draw_quad(video_vk.pl_rcas, im->view, im->width, im->height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false,
                    rect, tw, th, 0, false, extra, false);
}

// Null only for a bad slot; a valid slot without a picture still returns its empty record, so
// check the view.
const PresentImage* video_easu_image(int slot) {
    return slot >= 0 && slot < video_slot_count ? &easu_img[slot] : nullptr;
}

const PresentImage* video_rot_image(int slot) {
    return slot >= 0 && slot < video_slot_count ? &rot_img[slot] : nullptr;
}

// Waits for nothing, so the GPU must be done with these images and pools, and the device must
// still exist.
void video_kit_destroy() {
    for (int i = 0; i < video_slot_count; i++) {
        video_destroy_image(&rot_img[i]);
        video_destroy_image(&easu_img[i]);
    }
    video_vk_push_destroy(&video_present_pools);
}
