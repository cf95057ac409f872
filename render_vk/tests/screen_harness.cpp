// The presenter showing a screen transfer that the Vulkan renderer kept on
// the GPU, for the presented-screens test (run under an X server of its own
// on lavapipe): the video output starts in its window, the renderer starts
// on its device through the renderer front, a render target is made from
// guest bytes, and the GX executor's display transfer (RGBA8 to RGB8) into
// the top screen's frame buffer is kept as a presented screen (the frame
// buffer's guest bytes, made all the same, are then grey again). Each step
// prints a line:
//   harness: kept <0|1> frame buffer converted <0|1>
//   harness: <label> top reads <n> differences <n> grey <n>
// for three passes with the transfer's image, then for passes after guest
// memory over the frame buffer was written (the image no longer counts:
// the presenter reads the grey frame buffer), each window taken with xwd
// and compared with the picture at the centres of its blocks.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_internal.h"
#include "guest/cpu/guest_mem.h"
#include "render_vk/device/device.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/table.h"
#include "video/frame.h"
#include "video/screen_cpu.h"
#include "video/status.h"
#include "video/video.h"
#include "video/window.h"

namespace {

constexpr u32 target_addr = 0x1F000000, frame_buffer = 0x14400000;
constexpr u32 blocks = 40;  // the picture's blocks, in screen pixels

f64 g_now = 1000.0;

// The upright top screen's colour at (x, y): blocks of one colour each.
void colour(u32 x, u32 y, u8* rgb) {
    rgb[0] = u8(20 + (x / blocks) * 23);
    rgb[1] = u8(30 + (y / blocks) * 37);
    rgb[2] = u8(((x / blocks) + (y / blocks)) % 2 ? 220 : 60);
}

u32 be32(const std::string& d, size_t at) {
    return u32(u8(d[at])) << 24 | u32(u8(d[at + 1])) << 16 | u32(u8(d[at + 2])) << 8 | u32(u8(d[at + 3]));
}

// The window (XWD version 7, 32-bit pixels of 24-bit colour) compared with
// the picture at each block's centre: the top screen's 400 x 240 lies at
// (26, 0) in the 853 x 480 window, each pixel 2 x 2. Counts the centres
// that differ, and those that are the frame buffer's grey.
bool compare_shot(const char* file, int* differences, int* grey) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string d = s.str();
    if (d.size() < 100 || be32(d, 4) != 7 || be32(d, 44) != 32) return false;
    const u32 header = be32(d, 0), ncolors = be32(d, 76), bpl = be32(d, 48), w = be32(d, 16), h = be32(d, 20);
    const u32 order = be32(d, 28);
    const size_t at = header + size_t(ncolors) * 12;
    if (w != 853 || h != 480 || d.size() < at + size_t(bpl) * h) return false;
    *differences = *grey = 0;
    for (u32 y = blocks / 2; y < 240; y += blocks)
        for (u32 x = blocks / 2; x < 400; x += blocks) {
            const size_t p = at + size_t(2 * y) * bpl + size_t(26 + 2 * x) * 4;
            // The pixel's byte order: 0 least significant byte first.
            const u32 px =
                order ? be32(d, p)
                      : u32(u8(d[p])) | u32(u8(d[p + 1])) << 8 | u32(u8(d[p + 2])) << 16 | u32(u8(d[p + 3])) << 24;
            const int r = int(px >> 16 & 0xFF), g = int(px >> 8 & 0xFF), b = int(px & 0xFF);
            u8 want[3];
            colour(x, y, want);
            if (std::abs(r - want[0]) > 2 || std::abs(g - want[1]) > 2 || std::abs(b - want[2]) > 2) ++*differences;
            if (r == 0x80 && g == 0x80 && b == 0x80) ++*grey;
        }
    return true;
}

void passes(const char* label) {
    const u64 reads = video_screen_reads[0].load();
    for (int i = 0; i < 3; i++) {
        gsp_top_frames += 1;
        g_now += 1.0 / 60;
        video_frame();
    }
    // The window system's copy of the last present.
    SDL_Delay(200);
    g_now += 1.0 / 60;
    gsp_top_frames += 1;
    video_frame();
    int differences = -1, grey = -1;
    const std::string file = std::string(label) + ".xwd";
    const std::string cmd = "xwd -silent -name Tidewell -out " + file;
    if (std::system(cmd.c_str()) != 0 || !compare_shot(file.c_str(), &differences, &grey))
        std::printf("harness: %s: no window dump\n", label);
    std::printf("harness: %s top reads %llu differences %d grey %d\n", label,
                static_cast<unsigned long long>(video_screen_reads[0].load() - reads), differences, grey);
    std::fflush(stdout);
}

}  // namespace

int main() {
    video_input_off = true;
    video_set_clock([] { return g_now; });
    if (guest_mem_reserve() != 0) return 1;
    const PicaHwRenderers renderers{nullptr, pica_vk_renderer()};
    pica_hw_set_renderers(renderers);
    if (video_init(2) != 0) {
        std::printf("harness: init failed\n");
        video_shutdown();
        return 1;
    }
    if (!pica_hw_select()) {
        std::printf("harness: no Vulkan renderer\n");
        video_shutdown();
        return 1;
    }
    // The render target's guest bytes: the picture as the handheld keeps a
    // screen (each 240-pixel row one column of the screen, from its bottom
    // up), tiled RGBA8 (bytes A, B, G, R).
    std::vector<u8> tiled(240 * 400 * 4);
    for (u32 row = 0; row < 400; row++)
        for (u32 col = 0; col < 240; col++) {
            u8 rgb[3];
            colour(row, 239 - col, rgb);
            u8* o = &tiled[pica_vk_tiled_offset(col, row, 240, 4)];
            o[0] = 255, o[1] = rgb[2], o[2] = rgb[1], o[3] = rgb[0];
        }
    std::memcpy(guest_mem_range(target_addr, tiled.size()), tiled.data(), tiled.size());
    guest_mem_mark_written(target_addr, target_addr + u32(tiled.size()));
    PicaVkTarget* t = pica_vk_get_target(target_addr, 240, 400, 0, false);
    if (!t) return 1;
    pica_vk_sync_target(t);
    pica_vk_end_batch();
    // The frame buffer in guest memory: grey.
    const u32 fb_bytes = 240 * 400 * 3;
    std::memset(guest_mem_range(frame_buffer, fb_bytes), 0x80, fb_bytes);
    guest_mem_mark_written(frame_buffer, frame_buffer + fb_bytes);
    gsp_lock();
    gsp_screens()[0] = ScreenInfo{frame_buffer, 240 * 3, 1, 1, 0};
    gsp_unlock();

    gx_display_transfer(target_addr, frame_buffer, 400 << 16 | 240, 400 << 16 | 240, 0x1000);
    u64 view = 0;
    int w = 0, h = 0;
    pica_hw_screens_lock(1);
    const int kept = pica_hw_screen_image(frame_buffer, &view, &w, &h);
    pica_hw_screens_lock(0);
    // Guest memory got the frame buffer's bytes all the same (the target's
    // picture was there): grey again, so that a read of it shows.
    u8* fb = guest_mem_range(frame_buffer, fb_bytes);
    bool converted = true;
    for (u32 col = 0; col < 240; col++) {
        u8 rgb[3];
        colour(5, 239 - col, rgb);
        const u8* p = fb + (5 * 240 + col) * 3;
        converted &= p[0] == rgb[2] && p[1] == rgb[1] && p[2] == rgb[0];
    }
    std::memset(fb, 0x80, fb_bytes);
    std::printf("harness: kept %d frame buffer converted %d\n", kept, int(converted));
    passes("gpu");
    // A write over the frame buffer (as a DMA's): the presenter goes back
    // to guest memory.
    pica_hw_screens_invalidate(frame_buffer, frame_buffer + 1);
    passes("guest");

    pica_vk_shutdown_for_test();
    video_shutdown();
    std::printf("harness: shut down\n");
    return 0;
}
