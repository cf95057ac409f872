#include "gpu/soft/sw_buffer.h"

#include <bit>
#include <cstring>

#include "guest/cpu/guest_mem.h"

// Guest values are little-endian and read with memcpy into host integers.
static_assert(std::endian::native == std::endian::little, "buffers hold little-endian words");

namespace {

inline u8* colour_at(const SwTarget& t, u32 x, u32 y) {
    return t.colour + u64(sw_pixel_index(x, y, t.width, t.height)) * t.colour_bytes;
}

inline u8* depth_at(const SwTarget& t, u32 x, u32 y) {
    return t.depth + u64(sw_pixel_index(x, y, t.width, t.height)) * t.depth_bytes;
}

inline u32 load16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void store16(u8* p, u32 v) {
    u16 w = u16(v);
    std::memcpy(p, &w, 2);
}

// trunc(c * 255 + 0.5) of a channel clamped to 0..1 (NaN as 0).
inline u32 to8(f32 c) {
    if (!(c > 0)) return 0;
    if (c >= 1) return 255;
    return u32(c * 255 + 0.5f);
}

constexpr f32 inv255 = 1.0f / 255, inv31 = 1.0f / 31, inv63 = 1.0f / 63, inv15 = 1.0f / 15;

}  // namespace

u32 sw_colour_bytes(u32 format) {
    switch (format) {
    case sw_colour_rgb8: return 3;
    case sw_colour_rgb5a1:
    case sw_colour_rgb565:
    case sw_colour_rgba4: return 2;
    default: return 4;
    }
}

u32 sw_depth_bytes(u32 format) {
    switch (format & 3) {
    case sw_depth_d16: return 2;
    case sw_depth_d24s8: return 4;
    default: return 3;
    }
}

u64 sw_buffer_extent(u32 width, u32 height, u32 bytes_per_pixel) {
    if (width == 0 || height == 0) return 0;
    // The index grows with both the row block and the column block, so the
    // last pixel of the last ones is the furthest; 63 is the largest Morton
    // offset inside a tile.
    const u64 last = u64((height - 1) & ~7u) * width + u64((width - 1) & ~7u) * 8 + 63;
    return (last + 1) * bytes_per_pixel;
}

bool sw_target_make(SwTarget* out, u32 colour_address, u32 colour_format, u32 depth_address, u32 depth_format,
                    u32 width, u32 height) {
    SwTarget t{};
    t.colour_address = colour_address;
    t.depth_address = depth_address;
    t.colour_format = colour_format < sw_colour_format_count ? colour_format : sw_colour_rgba8;
    t.depth_format = depth_format & 3;
    t.width = width;
    t.height = height;
    t.colour_bytes = sw_colour_bytes(t.colour_format);
    t.depth_bytes = sw_depth_bytes(t.depth_format);
    if (width && height && colour_address)
        t.colour = guest_mem_range(colour_address, sw_buffer_extent(width, height, t.colour_bytes));
    if (t.colour && depth_address)
        t.depth = guest_mem_range(depth_address, sw_buffer_extent(width, height, t.depth_bytes));
    *out = t;
    return t.colour != nullptr;
}

bool sw_target_from_regs(const PicaRegs& regs, SwTarget* out) {
    const u32 size = regs.reg[pica_reg_fb_size];
    const u32 width = size & 0x7FF;
    const u32 height = ((size >> 12) & 0x3FF) + 1;
    const u32 colour = pica_pa_to_va((regs.reg[pica_reg_colour_buffer] * 8) & 0x7FFFFFF8);
    const u32 depth = pica_pa_to_va((regs.reg[pica_reg_depth_buffer] * 8) & 0x7FFFFFF8);
    const u32 colour_format = (regs.reg[pica_reg_colour_format] >> 16) & 7;
    const u32 depth_format = regs.reg[pica_reg_depth_format] & 3;
    const bool ok = sw_target_make(out, colour, colour_format, depth, depth_format, width, height);
    out->cull = regs.reg[0x040] & 3;
    return ok;
}

void sw_fb_read_colour(const SwTarget& t, u32 x, u32 y, f32 out[4]) {
    const u8* p = colour_at(t, x, y);
    switch (t.colour_format) {
    case sw_colour_rgba8:
        out[0] = p[3] * inv255;
        out[1] = p[2] * inv255;
        out[2] = p[1] * inv255;
        out[3] = p[0] * inv255;
        return;
    case sw_colour_rgb8:
        out[0] = p[2] * inv255;
        out[1] = p[1] * inv255;
        out[2] = p[0] * inv255;
        out[3] = 1;
        return;
    case sw_colour_rgb5a1: {
        const u32 v = load16(p);
        out[0] = (v >> 11) * inv31;
        out[1] = ((v >> 6) & 31) * inv31;
        out[2] = ((v >> 1) & 31) * inv31;
        out[3] = f32(v & 1);
        return;
    }
    case sw_colour_rgb565: {
        const u32 v = load16(p);
        out[0] = (v >> 11) * inv31;
        out[1] = ((v >> 5) & 63) * inv63;
        out[2] = (v & 31) * inv31;
        out[3] = 1;
        return;
    }
    case sw_colour_rgba4: {
        const u32 v = load16(p);
        out[0] = (v >> 12) * inv15;
        out[1] = ((v >> 8) & 15) * inv15;
        out[2] = ((v >> 4) & 15) * inv15;
        out[3] = (v & 15) * inv15;
        return;
    }
    default: out[0] = out[1] = out[2] = 0; out[3] = 1;
    }
}

void sw_fb_write_colour(const SwTarget& t, u32 x, u32 y, const f32 colour[4]) {
    u8* p = colour_at(t, x, y);
    const u32 r = to8(colour[0]), g = to8(colour[1]), b = to8(colour[2]), a = to8(colour[3]);
    switch (t.colour_format) {
    case sw_colour_rgba8:
        p[0] = u8(a);
        p[1] = u8(b);
        p[2] = u8(g);
        p[3] = u8(r);
        return;
    case sw_colour_rgb8:
        p[0] = u8(b);
        p[1] = u8(g);
        p[2] = u8(r);
        return;
    case sw_colour_rgb5a1: store16(p, (r / 8) << 11 | (g / 8) << 6 | (b / 8) << 1 | (a > 127 ? 1 : 0)); return;
    case sw_colour_rgb565: store16(p, (r / 8) << 11 | (g / 4) << 5 | b / 8); return;
    case sw_colour_rgba4: store16(p, (r / 16) << 12 | (g / 16) << 8 | (b / 16) << 4 | a / 16); return;
    default: return;
    }
}

u32 sw_fb_read_depth_bits(const SwTarget& t, u32 x, u32 y) {
    const u8* p = depth_at(t, x, y);
    if (t.depth_format == sw_depth_d16) return load16(p);
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16;
}

f32 sw_fb_read_depth(const SwTarget& t, u32 x, u32 y) {
    const u32 v = sw_fb_read_depth_bits(t, x, y);
    return t.depth_format == sw_depth_d16 ? f32(v) / 65535 : f32(f64(v) / 16777215);
}

u32 sw_depth_to_bits(u32 format, f32 depth) {
    const f64 d = !(depth > 0) ? 0 : depth >= 1 ? 1 : depth;
    return format == sw_depth_d16 ? u32(d * 65535 + 0.5) : u32(d * 16777215 + 0.5);
}

void sw_fb_write_depth(const SwTarget& t, u32 x, u32 y, f32 depth) {
    u8* p = depth_at(t, x, y);
    const u32 v = sw_depth_to_bits(t.depth_format, depth);
    if (t.depth_format == sw_depth_d16) {
        store16(p, v);
        return;
    }
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
}

u32 sw_fb_read_stencil(const SwTarget& t, u32 x, u32 y) {
    // Only D24S8 pixels have a fourth byte.
    if (t.depth_format != sw_depth_d24s8) return 0;
    return depth_at(t, x, y)[3];
}

u32 sw_stencil_op(u32 operation, u32 current, u32 reference) {
    switch (operation & 7) {
    case 0: return current;
    case 1: return 0;
    case 2: return reference & 0xFF;
    case 3: return current < 255 ? current + 1 : 255;
    case 4: return current > 0 ? current - 1 : 0;
    case 5: return ~current & 0xFF;
    case 6: return (current + 1) & 0xFF;
    default: return (current - 1) & 0xFF;
    }
}

void sw_stencil_update(const SwTarget& t, u32 x, u32 y, u32 operation, u32 current, u32 reference, u32 mask) {
    if ((mask & 0xFF) == 0 || t.depth_format != sw_depth_d24s8) return;
    const u32 v = sw_stencil_op(operation, current, reference);
    depth_at(t, x, y)[3] = u8((v & mask) | (current & ~mask));
}
