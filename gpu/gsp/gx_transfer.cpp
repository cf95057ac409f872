// The GX display transfer and texture copy: offered to the renderer first,
// else done by the CPU on guest memory. A display transfer converts between
// the five pixel formats, between the tiled and the linear layout, flips
// and halves; a texture copy moves lines of bytes with gaps between them.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_exec.h"
#include "gpu/gsp/gx_internal.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 bottom_screen_size = 0x014000F0;  // 240 x 320
constexpr int seen_limit = 32;                  // transfers and copies each log line remembers

bool xfer_log() {
    static GspEnvFlag on{"VXN_GX_XFERLOG"};
    return on.on();
}

bool copy_log() {
    static GspEnvFlag on{"VXN_GX_COPYLOG"};
    return on.on();
}

// The last kinds of transfer or copy a log line was printed for.
class SeenRing {
public:
    // True the first time of a key among the last remembered ones.
    bool first_time(u32 a, u32 b, u32 c) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < count_; i++)
            if (keys_[i][0] == a && keys_[i][1] == b && keys_[i][2] == c) return false;
        keys_[next_][0] = a;
        keys_[next_][1] = b;
        keys_[next_][2] = c;
        next_ = (next_ + 1) % seen_limit;
        count_ = std::min(count_ + 1, seen_limit);
        return true;
    }

private:
    std::mutex mutex_;
    u32 keys_[seen_limit][3] = {};
    int next_ = 0;
    int count_ = 0;
};

// ---- Pixels

// 5- and 6-bit channels widened: v x 255 / 31 and v x 255 / 63, truncated.
constexpr std::array<u8, 32> widen5 = [] {
    std::array<u8, 32> t{};
    for (u32 v = 0; v < 32; v++) t[v] = u8(v * 255 / 31);
    return t;
}();
constexpr std::array<u8, 64> widen6 = [] {
    std::array<u8, 64> t{};
    for (u32 v = 0; v < 64; v++) t[v] = u8(v * 255 / 63);
    return t;
}();

template <u32 F>
constexpr u32 bytes_of = F == 0   ? 4
                         : F == 1 ? 3
                                  : 2;

inline u32 get16(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8;
}

inline void put16(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}

template <u32 F>
inline GxPixel decode(const u8* p) {
    if constexpr (F == 0) {
        return {p[3], p[2], p[1], p[0]};
    } else if constexpr (F == 1) {
        return {p[2], p[1], p[0], 255};
    } else if constexpr (F == 2) {
        const u32 v = get16(p);
        return {widen5[v >> 11], widen6[(v >> 5) & 63], widen5[v & 31], 255};
    } else if constexpr (F == 3) {
        const u32 v = get16(p);
        return {widen5[v >> 11], widen5[(v >> 6) & 31], widen5[(v >> 1) & 31], u8(v & 1 ? 255 : 0)};
    } else {
        const u32 v = get16(p);
        return {u8((v >> 12) * 17), u8(((v >> 8) & 15) * 17), u8(((v >> 4) & 15) * 17), u8((v & 15) * 17)};
    }
}

template <u32 F>
inline void encode(GxPixel c, u8* p) {
    if constexpr (F == 0) {
        p[0] = c.a;
        p[1] = c.b;
        p[2] = c.g;
        p[3] = c.r;
    } else if constexpr (F == 1) {
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
    } else if constexpr (F == 2) {
        put16(p, u32(c.r >> 3) << 11 | u32(c.g >> 2) << 5 | u32(c.b >> 3));
    } else if constexpr (F == 3) {
        put16(p, u32(c.r >> 3) << 11 | u32(c.g >> 3) << 6 | u32(c.b >> 3) << 1 | u32(c.a >> 7));
    } else {
        put16(p, u32(c.r >> 4) << 12 | u32(c.g >> 4) << 8 | u32(c.b & 0xF0) | u32(c.a >> 4));
    }
}

// ---- Layout: a pixel's index is a part from its row plus a part from its
// column, in either layout.

inline u64 row_part(u32 y, u32 w, bool tiled) {
    return tiled ? u64(y & ~7u) * w + pica_morton_y[y & 7] : u64(y) * w;
}

inline u32 column_part(u32 x, bool tiled) {
    return tiled ? (x & ~7u) * 8 + pica_morton_x[x & 7] : x;
}

// The pixels an image of w x rows covers, so that every index of it lies
// below: whole tiles when tiled (a partial tile's pixels still take their
// places in the whole one).
u64 image_pixels(u32 w, u32 rows, bool tiled) {
    if (!tiled) return u64(w) * rows;
    return (u64(rows) + 7) / 8 * 8 * ((u64(w) + 7) / 8 * 8);
}

// ---- The CPU conversion

// The per-byte truncated average of four RGBA8 pixels, two bytes of each
// at a time in 16-bit lanes (four bytes sum to at most 1020).
inline u32 average4(u32 a, u32 b, u32 c, u32 d) {
    constexpr u32 lanes = 0x00FF00FF;
    const u32 even = (a & lanes) + (b & lanes) + (c & lanes) + (d & lanes);
    const u32 odd = (a >> 8 & lanes) + (b >> 8 & lanes) + (c >> 8 & lanes) + (d >> 8 & lanes);
    return (even >> 2 & lanes) | (odd >> 2 & lanes) << 8;
}

inline u32 load32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Plan {
    const u8* in;
    u8* out;
    u32 in_w, in_h;
    u32 out_w, out_h;  // the output as addressed: halved where the transfer scales
    bool in_tiled, out_tiled, flip;
    u32 scale;  // 0 none, 2 both axes halved, 1 and 3 the width only
};

template <u32 FI, u32 FO>
void convert_plain(const Plan& p) {
    constexpr u32 bi = bytes_of<FI>, bo = bytes_of<FO>;
    const u32 rows = std::min(p.in_h, p.out_h), columns = std::min(p.in_w, p.out_w);
    if (rows == 0 || columns == 0) return;
    std::vector<u32> from(columns), to(columns);
    for (u32 x = 0; x < columns; x++) {
        from[x] = column_part(x, p.in_tiled) * bi;
        to[x] = column_part(x, p.out_tiled) * bo;
    }
    for (u32 y = 0; y < rows; y++) {
        const u32 source_y = p.flip ? p.in_h - 1 - y : y;
        const u8* s = p.in + row_part(source_y, p.in_w, p.in_tiled) * bi;
        u8* d = p.out + row_part(y, p.out_w, p.out_tiled) * bo;
        for (u32 x = 0; x < columns; x++) encode<FO>(decode<FI>(s + from[x]), d + to[x]);
    }
}

template <u32 FI, u32 FO>
void convert_scaled(const Plan& p) {
    constexpr u32 bi = bytes_of<FI>, bo = bytes_of<FO>;
    if (p.out_w == 0 || p.out_h == 0) return;
    const i64 step = p.scale == 2 ? 2 : 1;
    std::vector<u32> from(p.in_w), to(p.out_w);
    for (u32 x = 0; x < p.in_w; x++) from[x] = column_part(x, p.in_tiled) * bi;
    for (u32 x = 0; x < p.out_w; x++) to[x] = column_part(x, p.out_tiled) * bo;
    for (u32 y = 0; y < p.out_h; y++) {
        // The samples' rows: r0 and, halving the height, the one after it
        // (before it when flipping); rows outside the input are left out.
        const i64 r0 = p.flip ? i64(p.in_h) - 1 - i64(y) * step : i64(y) * step;
        const i64 r1 = p.flip ? r0 - 1 : r0 + 1;
        const u8* rows[2];
        int nrows = 0;
        if (r0 >= 0 && r0 < i64(p.in_h)) rows[nrows++] = p.in + row_part(u32(r0), p.in_w, p.in_tiled) * bi;
        if (step == 2 && r1 >= 0 && r1 < i64(p.in_h)) rows[nrows++] = p.in + row_part(u32(r1), p.in_w, p.in_tiled) * bi;
        if (nrows == 0) continue;
        u8* d = p.out + row_part(y, p.out_w, p.out_tiled) * bo;
        for (u32 x = 0; x < p.out_w; x++) {
            const u32 c0 = 2 * x;
            if (c0 >= p.in_w) break;
            const int ncolumns = c0 + 1 < p.in_w ? 2 : 1;
            if constexpr (FI == 0) {
                // RGBA8's channels are its bytes: their average is the
                // bytes' average, four at a time.
                if (nrows == 2 && ncolumns == 2) {
                    const u32 v = average4(load32(rows[0] + from[c0]), load32(rows[0] + from[c0 + 1]),
                                           load32(rows[1] + from[c0]), load32(rows[1] + from[c0 + 1]));
                    encode<FO>(decode<0>(reinterpret_cast<const u8*>(&v)), d + to[x]);
                    continue;
                }
            }
            u32 r = 0, g = 0, b = 0, a = 0;
            for (int i = 0; i < nrows; i++) {
                for (int j = 0; j < ncolumns; j++) {
                    const GxPixel s = decode<FI>(rows[i] + from[c0 + u32(j)]);
                    r += s.r;
                    g += s.g;
                    b += s.b;
                    a += s.a;
                }
            }
            // One, two or four samples: the truncated average is a shift.
            const u32 shift = u32(nrows - 1 + ncolumns - 1);
            encode<FO>({u8(r >> shift), u8(g >> shift), u8(b >> shift), u8(a >> shift)}, d + to[x]);
        }
    }
}

// Tiled RGBA8 halved in both axes into tiled RGBA8, the input's sides
// multiples of 16 and the output exactly half: the four samples of an output
// pixel are four pixels in a row in tile order, and each input tile gives a
// quarter of an output tile, 16 pixels in a row in its order.
bool halve_tiled_rgba8(const Plan& p) {
    if (p.in_w % 16 || p.in_h % 16 || p.out_w != p.in_w / 2 || p.out_h != p.in_h / 2) return false;
    for (u32 ty = 0; ty < p.in_h / 8; ty++) {
        for (u32 tx = 0; tx < p.in_w / 8; tx++) {
            const u8* s = p.in + (u64(ty) * 8 * p.in_w + u64(tx) * 64) * 4;
            u8* d = p.out + (u64(ty / 2) * 8 * p.out_w + u64(tx / 2) * 64 + 16 * (tx & 1) + 32 * (ty & 1)) * 4;
            for (u32 i = 0; i < 16; i++, s += 16, d += 4) {
                const u32 v = average4(load32(s), load32(s + 4), load32(s + 8), load32(s + 12));
                std::memcpy(d, &v, 4);
            }
        }
    }
    return true;
}

// Tiled RGBA8 into a linear RGB8 frame buffer of the same width, neither
// scaled nor flipped, whole tiles only (the screens' pictures): tile by
// tile, a tile's 256 bytes read in a row into its eight rows of 24 bytes.
bool tiled_rgba8_to_linear_rgb8(const Plan& p) {
    const u32 w = p.in_w, rows = std::min(p.in_h, p.out_h);
    if (p.out_w != w || w % 8 || rows % 8) return false;
    const u64 stride = u64(w) * 3;
    for (u32 ty = 0; ty < rows / 8; ty++) {
        const u8* s = p.in + u64(ty) * 8 * w * 4;
        u8* tile_row = p.out + u64(ty) * 8 * stride;
        for (u32 tx = 0; tx < w / 8; tx++, s += 256) {
            u8* d = tile_row + u64(tx) * 24;
            for (u32 r = 0; r < 8; r++, d += stride) {
                const u8* row = s + pica_morton_y[r] * 4;
                // Each pixel's R, G, B go out as B, G, R: its bytes 1 to 3,
                // eight pixels packed into three words in registers (small
                // stores read back as one would wait for each other).
                u64 q[8];
                for (u32 c = 0; c < 8; c++) q[c] = load32(row + pica_morton_x[c] * 4) >> 8;
                const u64 w0 = q[0] | q[1] << 24 | q[2] << 48;
                const u64 w1 = q[2] >> 16 | q[3] << 8 | q[4] << 32 | q[5] << 56;
                const u64 w2 = q[5] >> 8 | q[6] << 16 | q[7] << 40;
                std::memcpy(d, &w0, 8);
                std::memcpy(d + 8, &w1, 8);
                std::memcpy(d + 16, &w2, 8);
            }
        }
    }
    return true;
}

using Convert = void (*)(const Plan&);

template <u32... I>
constexpr std::array<Convert, sizeof...(I)> plain_table(std::integer_sequence<u32, I...>) {
    return {&convert_plain<I / gx_pixel_formats, I % gx_pixel_formats>...};
}

template <u32... I>
constexpr std::array<Convert, sizeof...(I)> scaled_table(std::integer_sequence<u32, I...>) {
    return {&convert_scaled<I / gx_pixel_formats, I % gx_pixel_formats>...};
}

constexpr auto plain_converters = plain_table(std::make_integer_sequence<u32, gx_pixel_formats * gx_pixel_formats>{});
constexpr auto scaled_converters = scaled_table(std::make_integer_sequence<u32, gx_pixel_formats * gx_pixel_formats>{});

// A texture copy's line word: 16-byte units of line width (bits 0-15) and
// gap (bits 16-31). The bytes a copy of size bytes spans with those lines.
u64 copy_span(u32 size, u32 line) {
    const u64 width = u64(line & 0xFFFF) * 16, gap = u64(line >> 16) * 16;
    return width ? size + gap * (size / width + 1) : size;
}

}  // namespace

GxPixel gx_pixel_decode(u32 format, const u8* bytes) {
    switch (format) {
    case 0: return decode<0>(bytes);
    case 1: return decode<1>(bytes);
    case 2: return decode<2>(bytes);
    case 3: return decode<3>(bytes);
    case 4: return decode<4>(bytes);
    default: return {0, 0, 0, 0};
    }
}

void gx_pixel_encode(u32 format, GxPixel pixel, u8* bytes) {
    switch (format) {
    case 0: encode<0>(pixel, bytes); break;
    case 1: encode<1>(pixel, bytes); break;
    case 2: encode<2>(pixel, bytes); break;
    case 3: encode<3>(pixel, bytes); break;
    case 4: encode<4>(pixel, bytes); break;
    default: break;
    }
}

u64 gx_pixel_index(u32 x, u32 y, u32 w, bool tiled) {
    return row_part(y, w, tiled) + column_part(x, tiled);
}

void gx_transfer_pixels(const u8* in, u32 f_in, u8* out, u32 f_out, u32 width, u32 height, bool out_tiled) {
    const u32 bi = gx_pixel_bytes(f_in), bo = gx_pixel_bytes(f_out), w = width;
    if (f_in == 0 && f_out == 1 && !out_tiled && w % 8 == 0 && height % 8 == 0) {
        // The screens' common case, tile by tile: each pixel's R, G, B
        // (bytes 3, 2, 1) go out as B, G, R.
        for (u32 ty = 0; ty < height / 8; ty++)
            for (u32 tx = 0; tx < w / 8; tx++) {
                const u8* tile = in + (u64(ty) * (w / 8) + tx) * 256;
                for (u32 r = 0; r < 8; r++) {
                    u8* d = out + (u64(ty * 8 + r) * w + tx * 8) * 3;
                    for (u32 c = 0; c < 8; c++, d += 3) {
                        const u8* p = tile + (pica_morton_y[r] + pica_morton_x[c]) * 4;
                        d[0] = p[1], d[1] = p[2], d[2] = p[3];
                    }
                }
            }
        return;
    }
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < w; x++)
            gx_pixel_encode(f_out, gx_pixel_decode(f_in, in + gx_pixel_index(x, y, w, true) * bi),
                            out + gx_pixel_index(x, y, w, out_tiled) * bo);
}

void gx_transfer_owed(u32 input, u32 in_height, u32 output, u32 width, u32 out_height, u32 flags, u32 generation) {
    const u32 f_in = (flags >> 8) & 7, f_out = (flags >> 12) & 7;
    const bool out_tiled = (flags >> 5) & 1;
    auto stored = [](u32 w, u32 h, bool tiled) {
        return tiled ? (u64(w) + 7) / 8 * 8 * ((u64(h) + 7) / 8 * 8) : u64(w) * h;
    };
    const u64 out_bytes = stored(width, out_height, out_tiled) * gx_pixel_bytes(f_out);
    const u64 end = u64(output) + out_bytes;
    if (end > 0xFFFFFFFFull || guest_mem_written_since(output, u32(end), generation)) return;
    const u8* in = guest_mem_range(input, stored(width, in_height, true) * gx_pixel_bytes(f_in));
    u8* out = guest_mem_range(output, out_bytes);
    if (!in || !out) return;
    gx_transfer_pixels(in, f_in, out, f_out, width, out_height, out_tiled);
    guest_mem_mark_written(output, u32(end));
}

void gx_display_transfer(u32 input, u32 output, u32 input_size, u32 output_size, u32 flags) {
    static SeenRing seen;
    const u32 in_w = input_size & 0xFFFF, in_h = input_size >> 16;
    const u32 out_w = output_size & 0xFFFF, out_h = output_size >> 16;
    pica_hw_depth_read(input, gx_span_end(input, u64(in_w) * in_h * 4));
    if (pica_hw_display_transfer(input, output, input_size, output_size, flags)) return;
    if (pica_hw_screen_transfer(input, output, input_size, output_size, flags)) return;
    if (output_size == bottom_screen_size) {
        gsp_lock();
        bool (*wanted)() = gsp_host().bottom_screen_wanted;
        gsp_unlock();
        // Nothing shows the bottom screen: its picture is not worth making.
        if (!wanted()) return;
    }

    const i64 start = xfer_log() ? pica_hw_now() : 0;
    const u32 f_in = (flags >> 8) & 7, f_out = (flags >> 12) & 7;
    u64 in_span = u64(in_w) * in_h * 4, out_span = u64(out_w) * out_h * 4;
    if (f_in >= gx_pixel_formats || f_out >= gx_pixel_formats || in_w == 0 || in_h == 0) {
        pica_hw_flush(input, gx_span_end(input, in_span));
        pica_hw_flush(output, gx_span_end(output, out_span));
        gsp_printf("gsp: DisplayTransfer with unsupported format %d->%d\n", int(f_in), int(f_out));
        guest_mem_mark_written(output, gx_span_end(output, out_span));
        return;
    }

    Plan p{};
    p.in_w = in_w;
    p.in_h = in_h;
    p.flip = flags & 1;
    p.in_tiled = !(flags & 2);
    p.out_tiled = ((flags >> 1) & 1) != ((flags >> 5) & 1);
    p.scale = (flags >> 24) & 3;
    p.out_w = p.scale ? out_w / 2 : out_w;
    p.out_h = p.scale == 2 ? out_h / 2 : out_h;
    const bool raw = flags & 8;
    const u32 bi = gx_pixel_bytes(f_in), bo = gx_pixel_bytes(f_out);
    // What the conversion reads and writes; at least that is written back
    // before and counted as written after.
    u64 in_bytes, out_bytes;
    if (raw) {
        in_bytes = out_bytes = u64(in_w) * in_h * bi;
    } else {
        in_bytes = image_pixels(in_w, in_h, p.in_tiled) * bi;
        const u32 rows = p.scale ? p.out_h : std::min(in_h, p.out_h);
        out_bytes = image_pixels(p.out_w, rows, p.out_tiled) * bo;
    }
    in_span = std::max(in_span, in_bytes);
    out_span = std::max(out_span, out_bytes);
    p.in = gsp_gpu_range("the GX display transfer's input", input, in_bytes);
    if (!p.in) return;
    p.out = gsp_gpu_range("the GX display transfer's output", output, out_bytes);
    if (!p.out) return;
    pica_hw_flush(input, gx_span_end(input, in_span));
    pica_hw_flush(output, gx_span_end(output, out_span));
    if (raw) {
        std::memmove(p.out, p.in, in_bytes);
    } else {
        // The common cases have loops of their own; the result is the same.
        bool done = false;
        if (f_in == 0 && p.in_tiled && !p.flip) {
            if (p.scale == 2 && f_out == 0 && p.out_tiled) done = halve_tiled_rgba8(p);
            if (p.scale == 0 && f_out == 1 && !p.out_tiled) done = tiled_rgba8_to_linear_rgb8(p);
        }
        const u32 pair = f_in * gx_pixel_formats + f_out;
        if (!done) (p.scale ? scaled_converters[pair] : plain_converters[pair])(p);
    }
    guest_mem_mark_written(output, gx_span_end(output, out_span));
    if (xfer_log() && seen.first_time(input, output, output_size))
        gsp_printf("gx: DisplayTransfer by the CPU %08x -> %08x in %ux%u out %ux%u flags %08x: %.2f ms\n", input,
                   output, in_w, in_h, out_w, out_h, flags, f64(pica_hw_now() - start) / 1e6);
}

void gx_texture_copy(const GxCommand& c) {
    static SeenRing seen;
    const u32 input = c.words[1], output = c.words[2], size = c.words[3];
    const u32 in_line = c.words[4], out_line = c.words[5], flags = c.words[6];
    if (copy_log() && seen.first_time(input, output, 0))
        gsp_printf("gx: TextureCopy %08x -> %08x size %x in %08x out %08x flags %08x\n", input, output, size, in_line,
                   out_line, flags);
    const u64 out_span = copy_span(size, out_line), in_span = copy_span(size, in_line);
    const u32 out_end = gx_span_end(output, out_span);
    pica_hw_invalidate(output, out_end);
    pica_hw_flush(output, out_end);
    pica_hw_depth_read(input, gx_span_end(input, size));
    pica_hw_screens_invalidate(output, gx_span_end(output, size));
    if (pica_hw_texture_copy(input, output, size, in_line, out_line)) return;

    const u8* from = gsp_gpu_range("the GX texture copy's input", input, in_span);
    if (!from) return;
    u8* to = gsp_gpu_range("the GX texture copy's output", output, out_span);
    if (!to) return;
    pica_hw_flush(input, gx_span_end(input, in_span));
    const u64 in_width = u64(in_line & 0xFFFF) * 16, out_width = u64(out_line & 0xFFFF) * 16;
    if (in_width && out_width) {
        const u64 in_gap = u64(in_line >> 16) * 16, out_gap = u64(out_line >> 16) * 16;
        u64 left = size, in_at = 0, out_at = 0, in_left = in_width, out_left = out_width;
        while (left) {
            const u64 n = std::min({left, in_left, out_left});
            std::memmove(to + out_at, from + in_at, n);
            in_at += n;
            out_at += n;
            left -= n;
            in_left -= n;
            out_left -= n;
            if (in_left == 0) {
                in_at += in_gap;
                in_left = in_width;
            }
            if (out_left == 0) {
                out_at += out_gap;
                out_left = out_width;
            }
        }
    } else if (size) {
        std::memmove(to, from, size);
    }
    if (size) guest_mem_mark_written(output, out_end);
}
