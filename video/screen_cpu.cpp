#include "video/screen_cpu.h"

#include <cstring>

#include "base/log.h"
#include "guest/cpu/guest_mem.h"

alignas(64) u8 video_cpu_top[video_cpu_top_bytes];
alignas(64) u8 video_cpu_bottom[video_cpu_bottom_bytes];

namespace {

constexpr u32 grey = 0xFF282828u;  // (0x28, 0x28, 0x28, 255) as a little-endian word
constexpr int outside_line_limit = 8;
int g_outside_lines = 0;

inline u32 rd16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

inline u32 rgba(u32 r, u32 g, u32 b) {
    return r | g << 8 | b << 16 | 0xFF000000u;
}

// Each format's pixel to an RGBA8 word (bytes R, G, B, A); guest memory is
// little-endian, the frame buffer's alpha is not shown.
struct Rgba8 {
    static constexpr u32 bpp = 4;
    static u32 get(const u8* p) {
        u32 v;
        std::memcpy(&v, p, 4);  // bytes A, B, G, R
        return __builtin_bswap32(v) | 0xFF000000u;
    }
};
struct Rgb8 {
    static constexpr u32 bpp = 3;
    static u32 get(const u8* p) { return rgba(p[2], p[1], p[0]); }  // bytes B, G, R
};
struct Rgb565 {
    static constexpr u32 bpp = 2;
    static u32 get(const u8* p) {
        u32 h = rd16(p);
        return rgba((h >> 11) << 3, ((h >> 5) & 0x3F) << 2, (h & 0x1F) << 3);
    }
};
struct Rgb5a1 {
    static constexpr u32 bpp = 2;
    static u32 get(const u8* p) {
        u32 h = rd16(p);
        return rgba((h >> 11) << 3, ((h >> 6) & 0x1F) << 3, ((h >> 1) & 0x1F) << 3);
    }
};
struct Rgba4 {
    static constexpr u32 bpp = 2;
    static u32 get(const u8* p) {
        u32 h = rd16(p);
        return rgba((h >> 12) * 17, ((h >> 8) & 0xF) * 17, ((h >> 4) & 0xF) * 17);
    }
};

// Eight stored lines at a time, so that the output is written in runs of
// eight pixels a row while each line is read downwards in memory order.
template <class F>
void convert(const u8* src, u64 step, int lines, u8* out) {
    constexpr int h = video_screen_height;
    constexpr int band = 8;
    int x0 = 0;
    for (; x0 + band <= lines; x0 += band) {
        const u8* col[band];
        for (int k = 0; k < band; k++) col[k] = src + u64(x0 + k) * step;
        for (int y = 0; y < h; y++) {
            const u64 at = u64(h - 1 - y) * F::bpp;
            u32 px[band];
            for (int k = 0; k < band; k++) px[k] = F::get(col[k] + at);
            std::memcpy(out + (size_t(y) * size_t(lines) + size_t(x0)) * 4, px, sizeof px);
        }
    }
    for (; x0 < lines; x0++) {
        const u8* col = src + u64(x0) * step;
        for (int y = 0; y < h; y++) {
            const u32 px = F::get(col + u64(h - 1 - y) * F::bpp);
            std::memcpy(out + (size_t(y) * size_t(lines) + size_t(x0)) * 4, &px, 4);
        }
    }
}

void fill_grey(u8* out, int lines) {
    for (size_t i = 0, n = size_t(lines) * video_screen_height; i < n; i++) std::memcpy(out + i * 4, &grey, 4);
}

}  // namespace

u32 video_screen_bpp(u32 format) {
    static constexpr u32 sizes[8] = {4, 3, 2, 2, 2, 0, 0, 0};
    return sizes[format & 7];
}

bool video_screen_to_rgba(const ScreenInfo* info, int lines, u8* out, const char* which) {
    const u32 bpp = info ? video_screen_bpp(info->format) : 0;
    if (!info || !info->set || bpp == 0 || info->left == 0 || lines <= 0) {
        fill_grey(out, lines);
        return false;
    }
    const u64 step = info->stride ? info->stride : u64(video_screen_height) * bpp;
    // Every byte the lines reach, from the first line's first pixel to the
    // last line's last: one range checked once, never a read past it.
    const u64 span = u64(lines - 1) * step + u64(video_screen_height) * bpp;
    const u8* src = guest_mem_range(info->left, span);
    if (!src) {
        if (g_outside_lines < outside_line_limit) {
            g_outside_lines++;
            log_printf(
                "video: the %s screen's frame buffer at 0x%08X (%u bytes a line) lies outside guest memory: "
                "shown grey%s\n",
                which, info->left, unsigned(step), g_outside_lines == outside_line_limit ? " (no more of these)" : "");
        }
        fill_grey(out, lines);
        return false;
    }
    switch (info->format & 7) {
    case 0: convert<Rgba8>(src, step, lines, out); break;
    case 1: convert<Rgb8>(src, step, lines, out); break;
    case 2: convert<Rgb565>(src, step, lines, out); break;
    case 3: convert<Rgb5a1>(src, step, lines, out); break;
    default: convert<Rgba4>(src, step, lines, out); break;
    }
    return true;
}

std::atomic<u64> video_screen_reads[2] = {};

void video_read_screen_cpu(const ScreenInfo* top) {
    if (video_screen_to_rgba(top, video_top_width, video_cpu_top, "top"))
        video_screen_reads[0].fetch_add(1, std::memory_order_relaxed);
}

void video_read_bottom_cpu(const ScreenInfo* bottom) {
    if (video_screen_to_rgba(bottom, video_bottom_width, video_cpu_bottom, "bottom"))
        video_screen_reads[1].fetch_add(1, std::memory_order_relaxed);
}
