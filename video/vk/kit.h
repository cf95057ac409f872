// The presenter's drawing kit: its pipelines and shaders, images made,
// uploaded and prepared as targets, the one textured-quad draw through
// which every screen, filter pass and text picture reaches an image, the
// rotation of a PICA renderer's screen image into an upright picture, and
// FSR 1's two passes. Everything records into the presenter's command
// buffer (video_vk.cmdbuf) on the main thread; nothing waits on the GPU.
// The composition pass of HDR and stereoscopic output is hdr.h's.
#pragma once
#include "platform/types.h"
#include "video/vk/hdr.h"
#include "video/vk/push.h"
#include "video/vk/screen_rect.h"
#include "video/vk/setup.h"
#include "video/vk/vk.h"

// ---- Shaders (SPIR-V 1.3 built into the program)

struct VideoShader {
    const char* name;  // its source's file name
    const u32* words;
    size_t size;  // in bytes
};
// Every module, for checks.
const VideoShader* video_vk_shaders(size_t* count);

// ---- Pipelines

enum VideoBlend : int {
    blend_over = 0,        // colour blended over, source alpha written
    blend_accumulate = 1,  // colour blended over, coverage accumulated
    blend_none = 2,
};
// A pipeline from vertex and fragment SPIR-V (sizes in bytes) for a colour
// format and layout, with the fragment stage's specialisation (or none).
// VK_NULL_HANDLE when it cannot be made.
VkPipeline video_vk_pipeline(const u32* vs, size_t vs_size, const u32* fs, size_t fs_size, VkFormat format,
                             VkPipelineLayout layout, int blend, const VkSpecializationInfo* fs_spec = nullptr);
// The presenter's pipelines (present, EASU, RCAS, rotate, the UI's blend,
// and present without FXAA, which the frame draws every other filter with
// and which stands in as pl_present where it cannot be made) into
// video_vk: false when any is missing.
bool video_vk_make_pipelines();

// ---- Targets, barriers, uploads

// The presenter's descriptor pools (without push descriptors), emptied once
// per frame.
extern VideoDescriptorPools video_present_pools;

// One layout change, ALL_COMMANDS to ALL_COMMANDS, colour aspect.
void video_image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src, VkAccessFlags dst);
// Begins drawing into one colour view (COLOR_ATTACHMENT_OPTIMAL) and sets
// viewport and scissor to it; the clear colour is (0, 0, 0, clear alpha).
void video_begin_target(VkImageView view, VkFormat format, u32 width, u32 height, VkAttachmentLoadOp load,
                        f32 clear_alpha);
void video_end_target();
// Makes the image a colour target (its contents discarded) and begins.
void video_begin_image_target(const PresentImage* im, VkAttachmentLoadOp load, f32 clear_alpha);
// After drawing into a presenter image: ready to be sampled.
void video_image_drawn(const PresentImage* im);
// Copies the image's whole picture (tight RGBA rows) from the upload
// buffer at the offset; then ready to be sampled.
void video_upload_image(const PresentImage* im, VkDeviceSize offset);

// ---- Drawing

// The present shader's filter values (the screen filter option's values,
// FSR 1 aside).
enum VideoQuadFilter : int {
    quad_nearest = 0,
    quad_linear = 1,
    quad_sharp = 2,
    quad_fxaa = 4,
};

// Draws one textured quad: the source view (of sw x sh texels, in layout)
// into the rectangle of a target of tw x th. rotate: the source is a frame
// buffer as the handheld stores it. extra: four floats or null. colours:
// extra holds (brightness, contrast, saturation) to apply.
void video_draw_quad(VkPipeline pipeline, VkImageView view, u32 sw, u32 sh, VkImageLayout layout, bool rotate,
                     const ScreenRect& rect, u32 tw, u32 th, int filter, bool alpha_kept, const f32* extra,
                     bool colours);

// Slots of the rotated and EASU images.
enum VideoSlot : int { slot_top = 0, slot_bottom = 1, slot_right = 2 };
constexpr int video_slot_count = 3;
// The upright picture of a PICA renderer's screen image (RGB8 or RGB565
// frame buffers only, the image's size matching the screen): the slot's
// rotated image, or null when the picture must come from guest memory.
const PresentImage* video_rotate_screen(int slot, u32 address, u32 format, bool set, u32 screen_width);
// How video_rotate_screen finds a renderer's screen image (the renderer
// front's; tests put their own in).
using VideoScreenImageFn = int (*)(u32 address, u64* view, int* width, int* height);
void video_vk_set_screen_image(VideoScreenImageFn fn);

// FSR 1's rectangle: each value rounded to the nearest whole pixel; a
// width or height below 1 is not shown.
void video_fsr_round(ScreenRect* rect);
// The EASU pass of a screen: rounds the rectangle in place and draws the
// source into the slot's EASU image of the rounded size (the shown flag is
// cleared when that cannot be).
void video_fsr_easu(int slot, const PresentImage* src, ScreenRect* rect);
// The RCAS pass into the current target of tw x th: the slot's EASU image
// at the rounded rectangle, with the sharpness in stops.
void video_fsr_rcas(int slot, const ScreenRect& rect, u32 tw, u32 th, f32 sharpness);
// The slot's EASU and rotated images (tests, the frame).
const PresentImage* video_easu_image(int slot);
const PresentImage* video_rot_image(int slot);
// Destroys the kit's images and pools (the device's end).
void video_kit_destroy();
