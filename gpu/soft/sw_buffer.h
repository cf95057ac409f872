// The PICA's colour and depth buffers in guest memory, as the software
// rasteriser reads and writes them one pixel at a time.
//
// A buffer is stored top row first in 8x8 tiles with a Morton order inside
// each tile, as textures are. Pixel (x, y) is in window coordinates, y
// counted upwards from the bottom edge, so it lives in memory row
// m = height - 1 - y at pixel index (m & ~7) * width + (x & ~7) * 8 +
// MX[x & 7] + MY[m & 7], times the bytes a pixel.
//
// Colours are four floats R, G, B, A in 0..1; depths a float in 0..1.
#pragma once
#include <bit>
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tiles.h"
#include "platform/types.h"

// Colour buffer formats (register 0x117 bits 16-18; larger values are drawn
// as RGBA8).
enum SwColourFormat : u32 {
    sw_colour_rgba8 = 0,   // bytes A, B, G, R in address order
    sw_colour_rgb8 = 1,    // bytes B, G, R
    sw_colour_rgb5a1 = 2,  // 16-bit little-endian words from here on
    sw_colour_rgb565 = 3,
    sw_colour_rgba4 = 4,
};
constexpr u32 sw_colour_format_count = 5;

// Depth buffer formats (register 0x116 bits 0-1).
enum SwDepthFormat : u32 {
    sw_depth_d16 = 0,
    sw_depth_d24 = 1,    // and 2
    sw_depth_d24s8 = 3,  // 24-bit depth, then the stencil byte
};

// The buffers of one draw: where they are and how they are laid out. The
// host pointers come from guest_mem_range over the whole extent of each
// buffer; null means the buffer cannot be drawn into (colour) or there is
// none (depth).
struct SwTarget {
    u32 colour_address;  // guest addresses
    u32 depth_address;
    u32 colour_format;  // SwColourFormat
    u32 depth_format;   // SwDepthFormat
    u32 width, height;  // pixels
    u32 cull;           // register 0x040 bits 0-1
    u32 colour_bytes;   // a pixel's, by format
    u32 depth_bytes;
    u8* colour;
    u8* depth;
};

u32 sw_colour_bytes(u32 format);
u32 sw_depth_bytes(u32 format);

// The byte length from a buffer's address to the end of its last pixel.
u64 sw_buffer_extent(u32 width, u32 height, u32 bytes_per_pixel);

// The target the register file names: frame-buffer size (0x11E), colour
// buffer (0x11D, 0x117) and depth buffer (0x11C, 0x116), each address
// moved from the PICA's physical space into the guest's and then through
// guest_mem_range; the cull mode (0x040). False when nothing can be drawn
// (width 0, or a colour buffer outside VRAM and FCRAM or guest memory);
// a depth buffer that lies outside them is no depth buffer.
bool sw_target_from_regs(const PicaRegs& regs, SwTarget* out);
// The same from given values (tests, and callers that know their buffers):
// false when the colour buffer is not inside guest memory.
bool sw_target_make(SwTarget* out, u32 colour_address, u32 colour_format, u32 depth_address, u32 depth_format,
                    u32 width, u32 height);

// The pixel index of window position (x, y), both inside the buffer.
inline u32 sw_pixel_index(u32 x, u32 y, u32 width, u32 height) {
    const u32 m = height - 1 - y;
    return (m & ~7u) * width + (x & ~7u) * 8 + pica_morton_x[x & 7] + pica_morton_y[m & 7];
}

// The pixel accessors, by pixel index (the rasteriser works it out once a
// fragment) and by window position; inline, as every fragment uses
// several. Colours are read by format as four floats; RGB8 reads opaque.
inline void sw_fb_read_colour_at(const SwTarget& t, u32 index, f32 out[4]);
// Each channel as v = trunc(channel * 255 + 0.5) (channels clamped to 0..1
// first), then narrowed to the format by integer division.
inline void sw_fb_write_colour_at(const SwTarget& t, u32 index, const f32 colour[4]);
// The stored depth as an integer of the format's width (16 or 24 bits).
inline u32 sw_fb_read_depth_bits_at(const SwTarget& t, u32 index);
// A depth in 0..1 (anything else clamped, NaN as 0) as the format stores
// it: trunc(depth * 65535 + 0.5) or trunc(depth * 16777215 + 0.5).
inline u32 sw_depth_to_bits(u32 format, f32 depth);
// Writes a depth; a D24S8 pixel keeps its stencil byte.
inline void sw_fb_write_depth_at(const SwTarget& t, u32 index, f32 depth);
// The stencil byte of a D24S8 pixel (0 for the other formats, which have
// none).
inline u32 sw_fb_read_stencil_at(const SwTarget& t, u32 index);

inline void sw_fb_read_colour(const SwTarget& t, u32 x, u32 y, f32 out[4]) {
    sw_fb_read_colour_at(t, sw_pixel_index(x, y, t.width, t.height), out);
}
inline void sw_fb_write_colour(const SwTarget& t, u32 x, u32 y, const f32 colour[4]) {
    sw_fb_write_colour_at(t, sw_pixel_index(x, y, t.width, t.height), colour);
}
inline u32 sw_fb_read_depth_bits(const SwTarget& t, u32 x, u32 y) {
    return sw_fb_read_depth_bits_at(t, sw_pixel_index(x, y, t.width, t.height));
}
// The stored depth as a float: that value / 65535 or / 16777215.
inline f32 sw_fb_read_depth(const SwTarget& t, u32 x, u32 y) {
    const u32 v = sw_fb_read_depth_bits(t, x, y);
    return t.depth_format == sw_depth_d16 ? f32(v) / 65535 : f32(f64(v) / 16777215);
}
inline void sw_fb_write_depth(const SwTarget& t, u32 x, u32 y, f32 depth) {
    sw_fb_write_depth_at(t, sw_pixel_index(x, y, t.width, t.height), depth);
}
inline u32 sw_fb_read_stencil(const SwTarget& t, u32 x, u32 y) {
    return sw_fb_read_stencil_at(t, sw_pixel_index(x, y, t.width, t.height));
}

// The stencil operations 0-7: keep, zero, replace by the reference,
// increment saturating at 255, decrement saturating at 0, invert, increment
// wrapping, decrement wrapping.
u32 sw_stencil_op(u32 operation, u32 current, u32 reference);
// Applies an operation to the stencil byte holding `current`: writes
// (new & mask) | (current & ~mask), and nothing at all when mask is 0 or
// the depth buffer has no stencil.
void sw_stencil_update(const SwTarget& t, u32 x, u32 y, u32 operation, u32 current, u32 reference, u32 mask);

// ---- The accessors

// Guest values are little-endian and read with memcpy into host integers.
static_assert(std::endian::native == std::endian::little, "buffers hold little-endian words");

namespace sw_detail {

inline u32 load16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void store16(u8* p, u32 v) {
    u16 w = u16(v);
    std::memcpy(p, &w, 2);
}

// Clamped to 0..1, NaN as 0.
inline f32 clamp01(f32 c) {
    c = c > 0 ? c : 0;
    return c < 1 ? c : 1;
}

// trunc(c * 255 + 0.5) of a channel clamped to 0..1.
inline u32 to8(f32 c) {
    return u32(clamp01(c) * 255 + 0.5f);
}

inline constexpr f32 inv255 = 1.0f / 255, inv31 = 1.0f / 31, inv63 = 1.0f / 63, inv15 = 1.0f / 15;

}  // namespace sw_detail

inline void sw_fb_read_colour_at(const SwTarget& t, u32 index, f32 out[4]) {
    const u8* p = t.colour + u64(index) * t.colour_bytes;
    switch (t.colour_format) {
    case sw_colour_rgba8:
        out[0] = p[3] * sw_detail::inv255;
        out[1] = p[2] * sw_detail::inv255;
        out[2] = p[1] * sw_detail::inv255;
        out[3] = p[0] * sw_detail::inv255;
        return;
    case sw_colour_rgb8:
        out[0] = p[2] * sw_detail::inv255;
        out[1] = p[1] * sw_detail::inv255;
        out[2] = p[0] * sw_detail::inv255;
        out[3] = 1;
        return;
    case sw_colour_rgb5a1: {
        const u32 v = sw_detail::load16(p);
        out[0] = (v >> 11) * sw_detail::inv31;
        out[1] = ((v >> 6) & 31) * sw_detail::inv31;
        out[2] = ((v >> 1) & 31) * sw_detail::inv31;
        out[3] = f32(v & 1);
        return;
    }
    case sw_colour_rgb565: {
        const u32 v = sw_detail::load16(p);
        out[0] = (v >> 11) * sw_detail::inv31;
        out[1] = ((v >> 5) & 63) * sw_detail::inv63;
        out[2] = (v & 31) * sw_detail::inv31;
        out[3] = 1;
        return;
    }
    case sw_colour_rgba4: {
        const u32 v = sw_detail::load16(p);
        out[0] = (v >> 12) * sw_detail::inv15;
        out[1] = ((v >> 8) & 15) * sw_detail::inv15;
        out[2] = ((v >> 4) & 15) * sw_detail::inv15;
        out[3] = (v & 15) * sw_detail::inv15;
        return;
    }
    default: out[0] = out[1] = out[2] = 0; out[3] = 1;
    }
}

inline void sw_fb_write_colour_at(const SwTarget& t, u32 index, const f32 colour[4]) {
    u8* p = t.colour + u64(index) * t.colour_bytes;
    const u32 r = sw_detail::to8(colour[0]), g = sw_detail::to8(colour[1]), b = sw_detail::to8(colour[2]),
              a = sw_detail::to8(colour[3]);
    switch (t.colour_format) {
    case sw_colour_rgba8: {
        const u32 v = a | b << 8 | g << 16 | r << 24;
        std::memcpy(p, &v, 4);
        return;
    }
    case sw_colour_rgb8:
        p[0] = u8(b);
        p[1] = u8(g);
        p[2] = u8(r);
        return;
    case sw_colour_rgb5a1:
        sw_detail::store16(p, (r / 8) << 11 | (g / 8) << 6 | (b / 8) << 1 | (a > 127 ? 1 : 0));
        return;
    case sw_colour_rgb565: sw_detail::store16(p, (r / 8) << 11 | (g / 4) << 5 | b / 8); return;
    case sw_colour_rgba4: sw_detail::store16(p, (r / 16) << 12 | (g / 16) << 8 | (b / 16) << 4 | a / 16); return;
    default: return;
    }
}

inline u32 sw_fb_read_depth_bits_at(const SwTarget& t, u32 index) {
    const u8* p = t.depth + u64(index) * t.depth_bytes;
    if (t.depth_format == sw_depth_d16) return sw_detail::load16(p);
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16;
}

inline u32 sw_depth_to_bits(u32 format, f32 depth) {
    const f64 d = sw_detail::clamp01(depth);
    return format == sw_depth_d16 ? u32(d * 65535 + 0.5) : u32(d * 16777215 + 0.5);
}

inline void sw_fb_write_depth_at(const SwTarget& t, u32 index, f32 depth) {
    u8* p = t.depth + u64(index) * t.depth_bytes;
    const u32 v = sw_depth_to_bits(t.depth_format, depth);
    if (t.depth_format == sw_depth_d16) {
        sw_detail::store16(p, v);
        return;
    }
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
}

inline u32 sw_fb_read_stencil_at(const SwTarget& t, u32 index) {
    // Only D24S8 pixels have a fourth byte.
    if (t.depth_format != sw_depth_d24s8) return 0;
    return t.depth[u64(index) * 4 + 3];
}
