// The button glyph cells of the game's font sheet, redrawn as the glyph plan
// says: a face glyph keeps its outer ring and gets a symbol, a letter or the
// space bar inside, or becomes another face glyph; L and R keep their frame
// and get a text or a symbol inside. The cells of each image size the sheet
// was uploaded at are kept, so that a renderer can have the redrawn cells
// written into the texture on the GPU without the sheet's image.
#include "game/extras/font_cells.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "game/extras/font.h"

namespace {

// Alpha values, 0 to 255, that a pixel has to exceed to count as ink in a button glyph or in a
// character.
constexpr int button_ink = 96, char_ink = 64;
// In units of the longer side of the glyph's ink: 40 pixels of ink give a radius of 13.8. What
// lies outside is the ring that is kept.
constexpr f32 ring_radius = 0.345f;

// The cache, by image size (guarded by the font mutex).
std::map<std::pair<u32, u32>, FontCellOriginals> cache;

// Bounds of the inked pixels, both ends included. The centre is in edge coordinates: columns 3 to
// 6 are 4 wide with their centre at 5.0. Without ink, width and height still say 1, so callers
// test any first.
struct Ink {
    bool any = false;
    int min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    int width() const { return max_x - min_x + 1; }
    int height() const { return max_y - min_y + 1; }
    f32 cx() const { return f32(min_x + max_x + 1) / 2; }
    f32 cy() const { return f32(min_y + max_y + 1) / 2; }
};

Ink ink_of(const CellImage& im, int threshold) {
    Ink k;
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++) {
            if (int(im.pixels[size_t(y) * im.width + x] >> 24) <= threshold) continue;
            if (!k.any) {
                // The first inked pixel sets all four bounds; growing from the zero defaults would
                // pull the box to the corner.
                k = Ink{true, x, x, y, y};
                continue;
            }
            k.min_x = std::min(k.min_x, x);
            k.max_x = std::max(k.max_x, x);
            k.min_y = std::min(k.min_y, y);
            k.max_y = std::max(k.max_y, y);
        }
    return k;
}

// Alpha / 255 at (column, row) between pixel centres; outside counts 0.
f32 bilinear(const CellImage& im, f32 column, f32 row) {
    // Floor rather than truncation, as positions can be negative: column -0.5 mixes column -1,
    // which counts 0, half and half with column 0.
    const f32 fx = std::floor(column), fy = std::floor(row);
    const int x0 = int(fx), y0 = int(fy);
    const f32 tx = column - fx, ty = row - fy;
    auto at = [&](int x, int y) -> f32 {
        if (x < 0 || y < 0 || x >= im.width || y >= im.height) return 0;
        return f32(im.pixels[size_t(y) * im.width + x] >> 24) / 255.0f;
    };
    return (at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx) * (1 - ty) +
           (at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx) * ty;
}

u32 white(f32 c) {
    // White throughout, with the coverage as alpha: 0.5 gives 0x80FFFFFF.
    return 0x00FFFFFFu | u32(std::lround(std::min(std::max(c, 0.0f), 1.0f) * 255)) << 24;
}

f32 segment_distance(f32 x, f32 y, f32 ax, f32 ay, f32 bx, f32 by) {
    const f32 dx = bx - ax, dy = by - ay;
    const f32 len = dx * dx + dy * dy;
    // The nearest point is the projection onto the line, held between the ends by the clamp below.
    // A segment of no length uses its start point.
    f32 t = len > 0 ? ((x - ax) * dx + (y - ay) * dy) / len : 0;
    t = std::min(std::max(t, 0.0f), 1.0f);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// The new inside of a face glyph (symbol, character or space bar).
void draw_face(i32 code, const CellImage& cached, const CellImage* character, CellImage& out) {
    // Measured on the cached original, not on the output, so each redraw starts from the same
    // ring. A cell without ink keeps its copy.
    const Ink ink = ink_of(cached, button_ink);
    if (!ink.any) return;
    const f32 k = f32(std::max(ink.width(), ink.height()));
    const f32 cx = ink.cx(), cy = ink.cy();
    f32 a = 0, ccx = 0, ccy = 0;
    // The space bar's code lies within the character range but is drawn as a shape, so it is taken
    // out here.
    const bool is_char = code > font_code_char && code < font_code_face && code != font_code_space;
    if (is_char && character) {
        const Ink ci = ink_of(*character, char_ink);
        if (ci.any) {
            // Scales the character's longer side to 0.44 of the button's: a 50-pixel button and a
            // 20-pixel character give 22 / 20 = 1.1. Without ink the scale stays 0 and the inside
            // comes out empty.
            a = 0.44f * k / f32(std::max(ci.width(), ci.height()));
            ccx = ci.cx();
            ccy = ci.cy();
        }
    }
    for (int y = 0; y < out.height; y++)
        for (int x = 0; x < out.width; x++) {
            const f32 u = (f32(x) + 0.5f - cx) / k, v = (f32(y) + 0.5f - cy) / k;
            // Pixels from the ring outwards keep the copied original.
            if (std::hypot(u, v) >= ring_radius) continue;
            f32 c = 0;
            if (code >= font_code_symbol && code < font_code_symbol + 4) {
                // Averages 16 samples at offsets of -0.375, -0.125, 0.125 and 0.375 pixel each
                // way, to smooth the edges at small sizes.
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        c += embr_font_shape_coverage(code - font_code_symbol, u + (f32(i) - 1.5f) * 0.25f / k,
                                                      v + (f32(j) - 1.5f) * 0.25f / k);
                c /= 16;
            } else if (code == font_code_space) {
                const f32 au = std::fabs(u);
                // A flat bar at v = 0.1 with a short upright at each end, the outline of a space
                // bar key. Each pixel is fully on or off.
                c = (au < 0.22f && std::fabs(v - 0.1f) < 0.05f) ||
                            (std::fabs(au - 0.22f) < 0.05f && v > -0.02f && v < 0.15f)
                        ? 1.0f
                        : 0.0f;
            } else if (a > 0) {
                // Goes backwards from the output pixel to the character's image, so no output
                // pixel is missed when enlarging. The last 0.5 turns an edge coordinate into the
                // pixel-centre index that bilinear takes.
                c = bilinear(*character, (f32(x) + 0.5f - cx) / a + ccx - 0.5f, (f32(y) + 0.5f - cy) / a + ccy - 0.5f);
            }
            // Overwrites instead of blending; a coverage of 0 is what wipes the old letter.
            out.pixels[size_t(y) * out.width + x] = white(c);
        }
}

// The new inside of L or R (a text of one or two characters, or a symbol).
void draw_shoulder(i32 code, const CellImage& cached, const CellImage* chars, CellImage& out) {
    const Ink ink = ink_of(cached, button_ink);
    if (!ink.any) return;
    // The outer 14 percent on each side is the frame to keep, at least one pixel: ink 40 wide from
    // column 0 gives an inset of 6 and an inside from column 6 to 33.
    const int ix = std::max(1, int(std::lround(0.14 * ink.width())));
    const int iy = std::max(1, int(std::lround(0.14 * ink.height())));
    const int x0 = ink.min_x + ix, x1 = ink.max_x - ix, y0 = ink.min_y + iy, y1 = ink.max_y - iy;
    // An inside of three pixels or fewer either way has no room for a text, and the original
    // stays.
    if (x1 - x0 <= 2 || y1 - y0 <= 2) return;
    const f32 m = 0.05f * f32(std::min(ink.width(), ink.height()));
    // x1 and y1 are the last pixels inside, so the far edges lie one further on.
    const f32 left = f32(x0) + m, right = f32(x1) + 1 - m, low = f32(y0) + m, high = f32(y1) + 1 - m;
    const f32 cx = ink.cx(), cy = ink.cy();

    const bool text = code == font_code_text + 1 || code == font_code_text + 2;
    const int n = text ? code - font_code_text : 0;
    Ink ci[2];
    f32 start[2] = {}, a = 0, mid_row = 0;
    if (text) {
        int lowest = 0, highest = 0;
        f32 tw = 0;
        for (int k = 0; k < n; k++) {
            ci[k] = ink_of(chars[k], char_ink);
            // Leaves before any pixel is written, so the original is kept whole.
            if (!ci[k].any) return;
            // Both characters share one vertical extent, so they keep their heights relative to
            // each other instead of being centred one by one.
            lowest = k ? std::min(lowest, ci[k].min_y) : ci[k].min_y;
            highest = k ? std::max(highest, ci[k].max_y) : ci[k].max_y;
            tw += f32(ci[k].width());
        }
        const f32 th = f32(highest - lowest + 1);
        const f32 gap = n == 2 ? 0.12f * th : 0.0f;
        tw += gap;
        // The tighter of the two fits wins. For a 30 x 20 box and a text 26.4 wide and 20 high,
        // height allows 0.9 and width about 1.09, so the scale is 0.9.
        a = std::min(0.9f * (high - low) / th, 0.96f * (right - left) / tw);
        // Centres the whole text on the ink; the second character starts after the first one's
        // width and the gap, both scaled.
        start[0] = cx - tw * a / 2;
        start[1] = start[0] + (f32(ci[0].width()) + gap) * a;
        mid_row = f32(lowest + highest + 1) / 2;
    }
    // The size of one shape unit in pixels: an inside of 20 pixels gives 25, so the circle's
    // radius of 0.18 becomes 4.5 pixels.
    const f32 q = 1.25f * std::min(high - low, right - left);
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            f32 c = 0;
            if (text) {
                for (int k = 0; k < n; k++) {
                    const f32 column = (f32(x) + 0.5f - start[k]) / a + f32(ci[k].min_x) - 0.5f;
                    // One pixel beyond the ink is let through for the soft edge; anything further
                    // belongs to the other character or to the gap.
                    if (column < f32(ci[k].min_x - 1) || column > f32(ci[k].max_x + 1)) continue;
                    const f32 row = (f32(y) + 0.5f - cy) / a + mid_row - 0.5f;
                    // The larger value is taken, not the sum, so soft edges that meet do not
                    // brighten.
                    c = std::max(c, std::max(bilinear(chars[k], column, row), 0.0f));
                }
            } else {
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        c += embr_font_shape_coverage(code - font_code_symbol,
                                                      (f32(x) + (f32(i) + 0.5f) * 0.25f - cx) / q,
                                                      (f32(y) + (f32(j) + 0.5f) * 0.25f - cy) / q);
                c /= 16;
            }
            out.pixels[size_t(y) * out.width + x] = white(c);
        }
}

// The reverse of embr_font_cell_pixels: image rows run opposite to the cell's, so with scale 1, a
// height of 1024 and y = 1, the cell's first row goes to image row 1022.
void write_back(u32* sheet, u32 width, u32 height, const GlyphCell& cell, u32 s, const CellImage& im) {
    for (int i = 0; i < im.height; i++) {
        u32* row = sheet + size_t(height - 1 - (s * u32(cell.y) + u32(i))) * width + s * u32(cell.x);
        std::copy_n(&im.pixels[size_t(i) * im.width], im.width, row);
    }
}

// The plan's scale for an image size, 0 when the image is no whole, equal
// multiple of the sheet.
u32 scale_of(const FontGlyphPlan& p, u32 width, u32 height) {
    if (!p.found || p.sheet_width <= 0 || p.sheet_height <= 0) return 0;
    if (width % u32(p.sheet_width) || height % u32(p.sheet_height)) return 0;
    // For a 512 x 1024 sheet, an image of 1024 x 2048 has scale 2, while 1024 x 1024 gives 2
    // against 1 and is refused. A zero width also ends up as 0.
    const u32 s = width / u32(p.sheet_width);
    return s && s == height / u32(p.sheet_height) ? s : 0;
}

}  // namespace

// Gives a shape's coverage at a point, from the distance to its centre line, in units where y
// grows downwards. The numbers 0 to 3 follow the symbol codes of the plan: cross, circle,
// triangle, square.
f32 embr_font_shape_coverage(int symbol, f32 x, f32 y) {
    f32 d;
    if (symbol == 0) {
        d = std::min(segment_distance(x, y, -0.19f, 0.19f, 0.19f, -0.19f),
                     segment_distance(x, y, -0.19f, -0.19f, 0.19f, 0.19f));
    } else if (symbol == 1) {
        d = std::fabs(std::hypot(x, y) - 0.18f);
    } else if (symbol == 2) {
        d = std::min({segment_distance(x, y, 0, -0.2f, -0.19f, 0.14f),
                      segment_distance(x, y, -0.19f, 0.14f, 0.19f, 0.14f),
                      segment_distance(x, y, 0.19f, 0.14f, 0, -0.2f)});
    } else {
        // The larger of the two offsets is constant along a square's outline, here half a side of
        // 0.16.
        d = std::fabs(std::max(std::fabs(x), std::fabs(y)) - 0.16f);
    }
    // A stroke of half width 0.055 with a soft edge: distance 0.04 gives 1, 0.055 gives 0.5 and
    // 0.07 gives 0.
    return std::min(std::max((0.055f - d) / 0.03f + 0.5f, 0.0f), 1.0f);
}

// Copies one cell at scale s, with the cell's top row first. An invalid cell gives an image
// without pixels. The scale has to come from scale_of for the same image size, which keeps the
// copy inside the sheet.
CellImage embr_font_cell_pixels(const u32* sheet, u32 width, u32 height, const GlyphCell& cell, u32 s) {
    CellImage im;
    if (!cell.valid) return im;
    im.width = int(s) * cell.width;
    im.height = int(s) * cell.height;
    im.pixels.resize(size_t(im.width) * im.height);
    for (int i = 0; i < im.height; i++) {
        const u32* row = sheet + size_t(height - 1 - (s * u32(cell.y) + u32(i))) * width + s * u32(cell.x);
        std::copy_n(row, im.width, &im.pixels[size_t(i) * im.width]);
    }
    return im;
}

// Draws all targets from the cached originals. Returns false with the output untouched when the
// plan names a cell other than the one the cache was filled from, as its pixels would be the wrong
// glyph's.
bool embr_font_draw_cells(const FontGlyphPlan& p, const FontCellOriginals& e, u32 s, CellImage out[font_targets]) {
    (void)s;
    for (int t = 0; t < font_targets; t++) {
        if (p.targets[t].valid && !(p.targets[t] == e.targets[t])) return false;
        const i32 code = p.codes[t];
        int needed = 0;
        // Characters need their first slot to match, a two-letter text both; symbols, swaps and
        // the space bar use no character image.
        if (code > font_code_space && code < font_code_face) needed = 1;
        if (code == font_code_text + 1) needed = 1;
        if (code == font_code_text + 2) needed = 2;
        for (int k = 0; k < needed; k++)
            if (!(p.chars[2 * t + k] == e.chars[2 * t + k])) return false;
    }
    // Everything starts as the original, so a target skipped below comes out unchanged.
    for (int t = 0; t < font_targets; t++) out[t] = e.target_images[t];
    for (int t = 0; t < 4; t++) {
        if (!p.targets[t].valid) continue;
        const i32 code = p.codes[t];
        if (!code) continue;
        if (code >= font_code_face && code < font_code_face + 4) {
            // Taken from the originals, not from the output, so two faces can trade places
            // whichever is drawn first.
            out[t] = e.target_images[code - font_code_face];
            continue;
        }
        const bool symbol = code >= font_code_symbol && code < font_code_symbol + 4;
        const bool character = code > font_code_char && code < font_code_face;
        if (!symbol && !character) continue;
        draw_face(code, e.target_images[t], &e.char_images[2 * t], out[t]);
    }
    for (int t = 4; t < font_targets; t++) {
        const i32 code = p.codes[t];
        if (!p.targets[t].valid || !code) continue;
        const bool symbol = code >= font_code_symbol && code < font_code_symbol + 4;
        const bool text = code == font_code_text + 1 || code == font_code_text + 2;
        if (symbol || text) draw_shoulder(code, e.target_images[t], &e.char_images[2 * t], out[t]);
    }
    return true;
}

// Fills the cache for this image size and draws the plan into the image. The image has to come in
// with the game's own glyphs: what it holds now is kept as the originals for later redraws.
void embr_font_redraw_sheet(u32* rgba, u32 width, u32 height) {
    if (!rgba) return;
    std::lock_guard<std::mutex> hold(embr_font_mutex());
    const FontGlyphPlan p = embr_font_plan_locked();
    const u32 s = scale_of(p, width, height);
    if (!s) return;
    FontCellOriginals& e = cache[{width, height}];
    for (int t = 0; t < font_targets; t++) {
        e.targets[t] = p.targets[t];
        e.target_images[t] = embr_font_cell_pixels(rgba, width, height, p.targets[t], s);
    }
    // The character cells are kept too, so embr_font_write_cells can draw letters without the
    // sheet's image.
    for (int c = 0; c < 2 * font_targets; c++) {
        e.chars[c] = p.chars[c];
        e.char_images[c] = embr_font_cell_pixels(rgba, width, height, p.chars[c], s);
    }
    CellImage out[font_targets];
    if (!embr_font_draw_cells(p, e, s, out)) return;
    // From diagnostics level 2 on, each drawn cell is also written as raw RGBA to the working
    // directory.
    const bool files = embr_font_diagnostics() > 1;
    for (int t = 0; t < font_targets; t++) {
        if (!p.targets[t].valid) continue;
        if (files) {
            char name[64];
            std::snprintf(name, sizeof name, "fontcell_%d_%dx%d.rgba", t, out[t].width, out[t].height);
            if (FILE* f = std::fopen(name, "wb")) {
                std::fwrite(out[t].pixels.data(), 4, out[t].pixels.size(), f);
                std::fclose(f);
            }
        }
        write_back(rgba, width, height, p.targets[t], s, out[t]);
    }
}

// Draws the current plan from the cache and hands over each valid cell. Returns 0 when this size
// has not been through embr_font_redraw_sheet, or when the plan has since come to need cells that
// are not cached. The callback runs with the font mutex held, so it must not call anything that
// takes it.
i32 embr_font_write_cells(u32 width, u32 height, FontCellWriteFn write, void* user) {
    if (!write) return 0;
    std::lock_guard<std::mutex> hold(embr_font_mutex());
    const FontGlyphPlan p = embr_font_plan_locked();
    // A find, not the index operator, which would add an empty entry for an unknown size.
    const auto it = cache.find({width, height});
    if (it == cache.end()) return 0;
    const u32 s = scale_of(p, width, height);
    if (!s) return 0;
    CellImage out[font_targets];
    if (!embr_font_draw_cells(p, it->second, s, out)) return 0;
    std::vector<u32> rows;
    for (int t = 0; t < font_targets; t++) {
        const GlyphCell& c = p.targets[t];
        if (!c.valid) continue;
        const CellImage& im = out[t];
        rows.resize(im.pixels.size());
        for (int i = 0; i < im.height; i++)
            std::copy_n(&im.pixels[size_t(i) * im.width], im.width, &rows[size_t(im.height - 1 - i) * im.width]);
        // The rectangle's first row in the image is the cell's last, hence the reversed copy. With
        // a height of 1024, scale 1, y = 1 and cells 30 high, it covers rows 993 to 1022. The
        // buffer is used again for the next cell, so the data is good only during the call.
        write(user, i32(s) * c.x, i32(height) - i32(s) * (c.y + c.height), i32(s) * c.width, i32(s) * c.height,
              reinterpret_cast<const u8*>(rows.data()));
    }
    return 1;
}

void embr_font_cells_reset_for_test() {
    std::lock_guard<std::mutex> hold(embr_font_mutex());
    // Until the next redraw of a sheet, embr_font_write_cells answers 0 for every size.
    cache.clear();
}
