/*
 * Decides whether HDR output is possible, draws the game and interface layers into the swapchain
 * image, and can dump both layers to disk as inputs for checking the HDR conversion. The display
 * check keeps a state, a peak and a white level, which serve as fallbacks when the settings give
 * no value of their own for a frame. A dump takes three steps in order: ask whether one is due,
 * record the copies into the frame's command buffer, then write the files once that buffer has
 * been submitted. The steps share one dump state, including a mapped read-back buffer that is
 * reused between dumps. Everything records into the shared command buffer of video_vk.
 */
#include "video/vk/hdr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/switches.h"
#include "video/vk/kit.h"
#include "video/vk/shaders/compose.frag.h"
#include "video/vk/shaders/present.vert.h"
#include "video/vk/swapchain.h"

using namespace vkfn;

namespace {

constexpr f32 default_peak = 1000.0f, default_sdr_white = 200.0f;
// Limits only the peak the display reports; a peak from the settings is used as given.
constexpr f32 peak_cap = 1000.0f;

// 0 until the first check, then 1 for off on this display or 2 for possible.
int hdr_state = 0;
f32 display_peak = default_peak;
f32 display_white = default_sdr_white;

// Any of these pointers may be null, so each is tested before it is called.
VideoHdrCalls calls{};

bool platform_display(SDL_Window* window, f32* peak, f32* sdr_white) {
    return plat::display_hdr_info(window, peak, sdr_white);
}
VideoHdrDisplayFn display_fn = platform_display;

// The knee and desaturation, read once.
bool switches_read = false;
f32 knee = 0.75f, desat = 0.5f;

// Leaves *value alone unless the switch reads properly, so the caller's default survives. An unset
// or empty variable is passed over silently, while other text that is refused gets a log line.
void read_switch(const char* name, f64 low, f64 high, f32* value) {
    f64 v = 0;
    if (plat::switch_number(name, low, high, false, &v) == plat::SwitchNumber::Read) {
        *value = f32(v);
    } else if (const char* text = std::getenv(name); text && *text) {
        log_printf("video: %s\n", plat::switch_refusal(name, text, low, high).c_str());
    }
}

void read_switches() {
    if (switches_read) return;
    switches_read = true;
    // A knee of 1 would divide by zero in the expansion.
    read_switch("VXN_HDR_KNEE", 0.0, 0.999, &knee);
    read_switch("VXN_HDR_DESAT", 0.0, 1.0, &desat);
}

// The 64-byte push block of the presenter's pipelines.
struct ComposePush {
    // Left, top, right and bottom in clip space, so -1, -1, 1, 1 covers the whole target.
    f32 dst[4];
    // The eye picture's width and height in pixels, then 1 and 1.
    f32 src[4];
    // The HDR mode and the sRGB decode flag; the last two stay 0.
    i32 mode[4];
    // Paper white, peak, knee and desaturation, in that order.
    f32 extra[4];
};
static_assert(sizeof(ComposePush) == 64, "the push block is 64 bytes");

f64 clock_now() {
    return calls.now ? calls.now() : plat::monotonic_seconds();
}
f64 seconds_since(f64 start) {
    return calls.seconds_since ? calls.seconds_since(start) : clock_now() - start;
}

// ---- Dump state
struct DumpState {
    bool read = false;
    std::vector<f64> times;
    f64 start = 0;
    // Also the index into times of the next dump to wait for.
    size_t made = 0;  // dumps already due
    int next_number = 0;
    // The read-back buffer of one dump: game then UI layer.
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    u8* ptr = nullptr;
    VkDeviceSize size = 0;
    u32 width = 0, height = 0;  // of the recorded layers
    bool recorded = false;
    // Held dumps.
    bool hold_read = false;
    // How many pictures to gather in memory before writing them; 0 writes each dump at once.
    int hold = 0;
    std::vector<u8> kept;
    int kept_count = 0;
    u32 kept_w = 0, kept_h = 0;
    bool hold_done = false;
};
DumpState dump;

// Clears the handles even when the device is already gone, so a later dump starts by creating a
// new buffer. Nothing here waits for the GPU, so no submitted copy may still be using the buffer.
void destroy_dump_buffer() {
    if (video_vk.dev) {
        if (dump.ptr) vkUnmapMemory(video_vk.dev, dump.mem);
        if (dump.buf) vkDestroyBuffer(video_vk.dev, dump.buf, nullptr);
        if (dump.mem) vkFreeMemory(video_vk.dev, dump.mem, nullptr);
    }
    dump.buf = VK_NULL_HANDLE;
    dump.mem = VK_NULL_HANDLE;
    dump.ptr = nullptr;
    dump.size = 0;
}

// Makes sure the mapped buffer holds at least size bytes, and keeps a larger one from an earlier
// dump. dump.size is set only after every step has worked, so a failure leaves no half-made buffer
// that could be taken for a usable one.
bool dump_buffer(VkDeviceSize size) {
    if (dump.buf && dump.size >= size) return true;
    destroy_dump_buffer();
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(video_vk.dev, &bi, nullptr, &dump.buf);
    if (r != VK_SUCCESS) {
        dump.buf = VK_NULL_HANDLE;
        video_vk_failed("vkCreateBuffer(dev, &bi, NULL, &dump_buf)", r);
        return false;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(video_vk.dev, dump.buf, &req);
    int type = video_memory_type(req.memoryTypeBits,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = u32(type < 0 ? 0 : type);
    // A missing memory type is turned into an ordinary Vulkan error so that one failure path below
    // serves all the steps. The index 0 filled in above is then never used.
    r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(video_vk.dev, &mai, nullptr, &dump.mem);
    if (r == VK_SUCCESS) r = vkBindBufferMemory(video_vk.dev, dump.buf, dump.mem, 0);
    if (r == VK_SUCCESS) r = vkMapMemory(video_vk.dev, dump.mem, 0, size, 0, reinterpret_cast<void**>(&dump.ptr));
    if (r != VK_SUCCESS) {
        // With no pointer the clean-up skips the unmap, which is valid only for memory that was
        // really mapped.
        dump.ptr = nullptr;
        destroy_dump_buffer();
        video_vk_failed("the HDR dump's read-back memory", r);
        return false;
    }
    dump.size = size;
    return true;
}

// Records the copy of one layer to the given byte offset, with rows packed tightly. The layer must
// be in the shader-read layout and is put back into it, so later sampling needs no change. Copies
// are not allowed inside a render pass, so this has to run outside one.
void copy_layer(const PresentImage& im, VkDeviceSize offset) {
    VkCommandBuffer cb = video_vk.cmdbuf;
    video_image_barrier(im.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {im.width, im.height, 1};
    vkCmdCopyImageToBuffer(cb, im.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dump.buf, 1, &c);
    video_image_barrier(im.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// Dump files that cannot be opened are skipped.
void write_file(const char* name, const u8* data, size_t size) {
    FILE* f = std::fopen(name, "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void read_hold() {
    if (dump.hold_read) return;
    dump.hold_read = true;
    f64 v = 0;
    if (plat::switch_number("VXN_HDR_DUMP_HOLD", 0, 1000, true, &v) == plat::SwitchNumber::Read) {
        dump.hold = int(v);
    } else if (const char* text = std::getenv("VXN_HDR_DUMP_HOLD"); text && *text) {
        log_printf("video: %s\n", plat::switch_refusal("VXN_HDR_DUMP_HOLD", text, 0, 1000).c_str());
    }
}

// Gathers game layers in one block and writes them all when the last one arrives, so no file is
// written between the pictures. The block is sized by the first picture: at 800 x 480 one picture
// takes 1,536,000 bytes, and a hold of 10 takes 15,360,000.
void keep_picture(const u8* game, u32 w, u32 h) {
    if (dump.hold_done) return;
    const size_t one = size_t(w) * h * 4;
    if (dump.kept_count == 0) {
        try {
            dump.kept.assign(one * size_t(dump.hold), 0);
        } catch (const std::bad_alloc&) {
            // The caller tests hold again after this returns, so this same picture is then written
            // as an ordinary dump.
            dump.hold = 0;  // holding is switched off
            return;
        }
        dump.kept_w = w;
        dump.kept_h = h;
        log_printf(
            "video: VXN_HDR_DUMP_HOLD: the first picture kept follows interpolated picture %u (top-screen "
            "frame %u)\n",
            calls.pictures_made ? calls.pictures_made() : 0u, calls.top_frames ? calls.top_frames() : 0u);
    } else if (w != dump.kept_w || h != dump.kept_h) {
        // A skipped picture does not count towards the hold, and the wait goes on for one of the
        // first size.
        return;  // another size than the first
    }
    std::memcpy(dump.kept.data() + one * size_t(dump.kept_count), game, one);
    dump.kept_count++;
    if (dump.kept_count < dump.hold) return;
    char name[64];
    for (int i = 0; i < dump.kept_count; i++) {
        std::snprintf(name, sizeof name, "hdr_dump_%d_game.rgba", i);
        write_file(name, dump.kept.data() + one * size_t(i), one);
    }
    log_printf("video: %d pictures written to hdr_dump_*_game.rgba (%ux%u)\n", dump.kept_count, w, h);
    dump.kept.clear();
    dump.kept.shrink_to_fit();
    // hold itself stays at 1 or more, so later dumps still come here and are dropped, and the
    // finished set is not overwritten.
    dump.hold_done = true;
}

}  // namespace

// ---- The display's facts and the check

int video_hdr_state() {
    return hdr_state;
}
f32 video_display_peak() {
    return display_peak;
}
f32 video_display_sdr_white() {
    return display_white;
}

void video_hdr_set_calls(const VideoHdrCalls& c) {
    calls = c;
}

// Reports state 0 through the hook, together with the last known levels; the stored state is not
// changed.
void video_hdr_none() {
    if (calls.set_hdr_info) calls.set_hdr_info(0, display_peak, display_white);
}

// Null brings back the platform's own query.
void video_hdr_set_display_fn(VideoHdrDisplayFn fn) {
    display_fn = fn ? fn : platform_display;
}

// The defaults are stored first, so a query that fails without writing its outputs still leaves
// usable levels.
bool video_hdr_display_info(SDL_Window* window, f32* peak, f32* sdr_white) {
    *peak = default_peak;
    *sdr_white = default_sdr_white;
    return display_fn(window, peak, sdr_white);
}

// Refreshes the state and the levels, and logs and reports them only when something changed. The
// first call always reports, because the stored state is still 0 and the new one is 1 or 2.
void video_check_hdr() {
    VkFormat format, hdr10, scrgb;
    VkColorSpaceKHR space;
    video_surface_formats(&format, &space, &hdr10, &scrgb);
    const bool has10 = hdr10 != VK_FORMAT_UNDEFINED, has_scrgb = scrgb != VK_FORMAT_UNDEFINED;
    const bool offered = video_has_colorspace && (has10 || has_scrgb) && !video_vk11_mode;
    f32 peak = default_peak, white = default_sdr_white;
    // The display is asked before offered is tested, so its levels are taken over even when the
    // surface has no HDR format.
    int state = 1;
    // Without the window the defaults stand.
    if (video_vk.window && video_hdr_display_info(video_vk.window, &peak, &white) && offered) state = 2;
    // The comparison below uses the capped value, so a peak moving from 1200 to 1500 counts as no
    // change. The log line shows the uncapped figure.
    const f32 capped = std::min(peak, peak_cap);
    if (state == hdr_state && capped == display_peak && white == display_white) return;
    log_printf("video: HDR %s (display peak %.0f nits, SDR white %.0f nits; swapchain HDR10 %s, scRGB %s)\n",
               state == 2 ? "possible" : "off on this display", double(peak), double(white), has10 ? "yes" : "no",
               has_scrgb ? "yes" : "no");
    hdr_state = state;
    display_peak = capped;
    display_white = white;
    if (calls.set_hdr_info) calls.set_hdr_info(state, capped, white);
}

void video_hdr_reset_for_test() {
    hdr_state = 0;
    display_peak = default_peak;
    display_white = default_sdr_white;
    switches_read = false;
    knee = 0.75f;
    desat = 0.5f;
    // Has to come before the state is replaced, or the buffer's handles would be lost without
    // being freed.
    destroy_dump_buffer();
    dump = DumpState{};
}

// ---- The composition pass

f32 video_hdr_knee() {
    read_switches();
    return knee;
}

f32 video_hdr_desat() {
    read_switches();
    return desat;
}

// Settings override the display's levels one by one. The negated tests also send a NaN to the
// fallback, not only zero and negative values. The peak is never below paper white: a paper of 500
// with a peak of 400 gives a peak of 500.
VideoHdrValues video_hdr_values() {
    f32 peak = 0, paper = 0;
    settings_hdr(&peak, &paper);
    if (!(peak > 0)) peak = display_peak;
    if (!(paper > 0)) paper = display_white;
    return VideoHdrValues{paper, std::max(peak, paper), video_hdr_knee(), video_hdr_desat()};
}

// Gives a null handle while the pipeline layout does not exist; the draw and the frame function
// both treat that as nothing to draw.
VkPipeline video_vk_compose_pipeline(VkFormat format) {
    if (!video_vk.play_hdr) return VK_NULL_HANDLE;
    return video_vk_pipeline(spv_present_vert, sizeof spv_present_vert, spv_compose_frag, sizeof spv_compose_frag,
                             format, video_vk.play_hdr, blend_none);
}

// Draws one eye picture with the interface layer into the rectangle dst of the target already
// begun. If the pipeline or a view is missing it records nothing.
void video_compose_draw(VkPipeline pipeline, const PresentImage* eye, const PresentImage* ui, const f32 dst[4],
                        i32 hdr_mode, bool srgb_decode, const VideoHdrValues& v) {
    if (!pipeline || !eye || !ui || !eye->view || !ui->view) return;
    ComposePush p{};
    std::memcpy(p.dst, dst, sizeof p.dst);
    p.src[0] = f32(eye->width);
    p.src[1] = f32(eye->height);
    p.src[2] = 1.0f;
    p.src[3] = 1.0f;
    p.mode[0] = hdr_mode;
    p.mode[1] = srgb_decode ? 1 : 0;
    p.extra[0] = v.paper;
    // Repeated here because a caller may pass values that did not come from video_hdr_values.
    p.extra[1] = std::max(v.peak, v.paper);
    p.extra[2] = v.knee;
    p.extra[3] = v.desat;
    VkCommandBuffer cb = video_vk.cmdbuf;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Binding 0 is the eye picture and binding 1 the interface; both must already be in the
    // shader-read layout.
    VkDescriptorImageInfo ii[2] = {{video_vk.smp_linear, eye->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                   {video_vk.smp_linear, ui->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
    VkWriteDescriptorSet w[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    for (u32 i = 0; i < 2; i++) {
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &ii[i];
    }
    video_vk_push(&video_present_pools, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, video_vk.play_hdr, 0, 2, w);
    vkCmdPushConstants(cb, video_vk.play_hdr, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof p,
                       &p);
    vkCmdDraw(cb, 4, 1, 0, 0);
}

// Side by side, each eye gets half the width, and swap exchanges the halves: the right eye goes
// right without it and left with it. The height keeps the eye's share of the swapchain and is
// centred, so an eye 540 high in a swapchain of 1080 spans -0.5 to 0.5. A taller eye is limited to
// the full height, and a swapchain height of 0 counts as full height too.
void video_compose_dst(int stereo, bool right_eye, bool swap, u32 eye_height, u32 swapchain_height, f32 dst[4]) {
    if (!stereo) {
        dst[0] = -1;
        dst[1] = -1;
        dst[2] = 1;
        dst[3] = 1;
        return;
    }
    const bool right_half = right_eye != swap;
    dst[0] = right_half ? 0.0f : -1.0f;
    dst[2] = right_half ? 1.0f : 0.0f;
    const f32 s = swapchain_height ? std::min(1.0f, f32(eye_height) / f32(swapchain_height)) : 1.0f;
    dst[1] = -s;
    dst[3] = s;
}

// Returns false before anything is recorded when a needed object is missing, so the command buffer
// is still untouched and the caller can do something else with it.
bool video_compose_frame(u32 index) {
    const VideoSwapchain& sc = video_sc;
    if (!sc.pl_compose || index >= sc.sc_count || !sc.sc_views[index] || !sc.game_img.view || !sc.ui_img.view)
        return false;
    // Read once, so the clear, the number of eyes and the placement agree even if the value
    // changes during the frame.
    const int stereo = video_stereo.load();
    f32 depth = 0;
    int swap = 0;
    settings_stereo(&depth, &swap);
    // In this case the eyes leave bands above and below them, which must be cleared because the
    // image's old contents are discarded by the barrier. Otherwise the clear is skipped.
    const bool halved = stereo == 2 && sc.game_img.height < sc.height;
    video_image_barrier(sc.sc_images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    video_begin_target(sc.sc_views[index], sc.format, sc.width, sc.height,
                       halved ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE, 1.0f);
    const VideoHdrValues values = video_hdr_values();
    // An sRGB target encodes whatever is written to it, so the shader is told to decode first;
    // without that the picture would be encoded twice.
    const bool srgb =
        video_hdr_mode == 0 && (sc.format == VK_FORMAT_B8G8R8A8_SRGB || sc.format == VK_FORMAT_R8G8B8A8_SRGB);
    const int eyes = stereo ? 2 : 1;
    for (int e = 0; e < eyes; e++) {
        // Without a right image the second half shows the game image again, so neither half stays
        // empty.
        const PresentImage* im = e == 1 && sc.right_img.view ? &sc.right_img : &sc.game_img;
        f32 dst[4];
        video_compose_dst(stereo, e == 1, swap != 0, im->height, sc.height, dst);
        video_compose_draw(sc.pl_compose, im, &sc.ui_img, dst, video_hdr_mode, srgb, values);
    }
    video_end_target();
    return true;
}

// ---- HDR dumps

void video_hdr_destroy() {
    destroy_dump_buffer();
    dump.recorded = false;
}

// Reads a comma-separated list and stops at the first bad item, keeping those before it: "1.5,
// 3,x,9" gives 1.5 and 3. An empty item also ends the list, while a comma at the very end does no
// harm.
std::vector<f64> video_hdr_dump_times(const char* value) {
    std::vector<f64> times;
    if (!value) return times;
    const char* p = value;
    while (*p) {
        const char* end = std::strchr(p, ',');
        if (!end) end = p + std::strlen(p);
        // One item: a finite decimal number and nothing else (spaces aside).
        std::string item(p, end);
        size_t a = item.find_first_not_of(' '), b = item.find_last_not_of(' ');
        if (a == std::string::npos) break;
        item = item.substr(a, b - a + 1);
        // Refuses forms that strtod would accept, such as "inf", "nan" and hexadecimal numbers.
        if (item.find_first_not_of("0123456789.+-eE") != std::string::npos) break;
        char* stop = nullptr;
        const f64 v = std::strtod(item.c_str(), &stop);
        // Catches what the character test lets through: "1-2" stops at the minus sign, and "1e999"
        // overflows to infinity.
        if (stop == item.c_str() || *stop != 0 || !std::isfinite(v)) break;
        times.push_back(v);
        if (!*end) break;
        p = end + 1;
    }
    return times;
}

// Times count from the first call, even if HDR is off then. At most one dump falls due per call,
// and the times are taken in the order listed: with "5,2" the second waits for the first and comes
// on the next call. A due time is used up here, whether or not the recording succeeds.
bool video_hdr_dump_due() {
    if (!dump.read) {
        dump.read = true;
        dump.times = video_hdr_dump_times(std::getenv("VXN_HDR_DUMP"));
        dump.start = clock_now();
    }
    if (!video_hdr_mode || dump.made >= dump.times.size()) return false;
    const f64 elapsed = seconds_since(dump.start);
    if (elapsed < 0 || !(elapsed >= dump.times[dump.made])) return false;
    dump.made++;
    return true;
}

// Records both layers into one buffer, the game at offset 0 and the interface right after it, at
// byte 1,536,000 for 800 x 480. The sizes must match because a single width and height describe
// both. Any earlier recording is dropped first, so a failure here leaves nothing to write.
bool video_hdr_dump_record() {
    dump.recorded = false;
    const PresentImage& game = video_sc.game_img;
    const PresentImage& ui = video_sc.ui_img;
    if (!game.image || !ui.image || game.width != ui.width || game.height != ui.height) return false;
    const VkDeviceSize layer = VkDeviceSize(game.width) * game.height * 4;
    if (!dump_buffer(layer * 2)) return false;
    copy_layer(game, 0);
    copy_layer(ui, layer);
    // Makes the copies visible to the CPU. Coherent memory removes the need to invalidate the
    // mapping, but not the need for this barrier, nor for the fence wait before reading.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(video_vk.cmdbuf, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
    dump.width = game.width;
    dump.height = game.height;
    dump.recorded = true;
    return true;
}

// Writes out the recorded layers; call it after the command buffer has been submitted with
// video_vk.fence. The four values do not alter the pictures and only go into the text file.
void video_hdr_dump(f32 paper, f32 peak, f32 k, f32 d) {
    if (!dump.recorded || !dump.ptr) return;
    // Cleared before the wait, so each recording gets one attempt even if the wait fails.
    dump.recorded = false;
    // A lost device or a failed wait writes nothing.
    if (video_vk_wait_fence(video_vk.fence) != VK_SUCCESS) return;
    const u32 w = dump.width, h = dump.height;
    const size_t layer = size_t(w) * h * 4;
    read_hold();
    if (dump.hold >= 1) {
        keep_picture(dump.ptr, w, h);
        // Tested a second time because keep_picture sets hold to 0 when its memory cannot be had.
        if (dump.hold >= 1) return;
    }
    // The number moves on even if a file cannot be opened, so the three files of a dump always
    // share one number.
    const int n = dump.next_number++;
    char name[64];
    std::snprintf(name, sizeof name, "hdr_dump_%d_game.rgba", n);
    write_file(name, dump.ptr, layer);
    std::snprintf(name, sizeof name, "hdr_dump_%d_ui.rgba", n);
    write_file(name, dump.ptr + layer, layer);
    char text[256];
    const int len = std::snprintf(
        text, sizeof text, "width %u\nheight %u\nbgra %d\npaper %.1f\npeak %.1f\nknee %.3f\ndesat %.3f\nmode %d\n", w,
        h, video_vk.present_format == VK_FORMAT_B8G8R8A8_UNORM ? 1 : 0, double(paper), double(peak), double(k),
        double(d), int(video_hdr_mode));
    std::snprintf(name, sizeof name, "hdr_dump_%d.txt", n);
    write_file(name, reinterpret_cast<const u8*>(text), size_t(len));
    log_printf("video: HDR inputs written to hdr_dump_%d_*\n", n);
}
