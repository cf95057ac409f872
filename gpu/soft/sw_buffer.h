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
#include "gpu/pica/pica_regs.h"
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
    constexpr u8 mx[8] = {0, 1, 4, 5, 16, 17, 20, 21};
    constexpr u8 my[8] = {0, 2, 8, 10, 32, 34, 40, 42};
    const u32 m = height - 1 - y;
    return (m & ~7u) * width + (x & ~7u) * 8 + mx[x & 7] + my[m & 7];
}

void sw_fb_read_colour(const SwTarget& t, u32 x, u32 y, f32 out[4]);
// Each channel as v = trunc(channel * 255 + 0.5) (channels clamped to 0..1
// first), then narrowed to the format by integer division.
void sw_fb_write_colour(const SwTarget& t, u32 x, u32 y, const f32 colour[4]);

// The stored depth as an integer of the format's width (16 or 24 bits), and
// as a float (that value / 65535 or / 16777215).
u32 sw_fb_read_depth_bits(const SwTarget& t, u32 x, u32 y);
f32 sw_fb_read_depth(const SwTarget& t, u32 x, u32 y);
// A depth in 0..1 (anything else clamped, NaN as 0) as the format stores
// it: trunc(depth * 65535 + 0.5) or trunc(depth * 16777215 + 0.5).
u32 sw_depth_to_bits(u32 format, f32 depth);
// Writes a depth; a D24S8 pixel keeps its stencil byte.
void sw_fb_write_depth(const SwTarget& t, u32 x, u32 y, f32 depth);

// The stencil byte of a D24S8 pixel (0 for the other formats, which have
// none).
u32 sw_fb_read_stencil(const SwTarget& t, u32 x, u32 y);
// The stencil operations 0-7: keep, zero, replace by the reference,
// increment saturating at 255, decrement saturating at 0, invert, increment
// wrapping, decrement wrapping.
u32 sw_stencil_op(u32 operation, u32 current, u32 reference);
// Applies an operation to the stencil byte holding `current`: writes
// (new & mask) | (current & ~mask), and nothing at all when mask is 0 or
// the depth buffer has no stencil.
void sw_stencil_update(const SwTarget& t, u32 x, u32 y, u32 operation, u32 current, u32 reference, u32 mask);
