// The stroke font and the symbol outlines (strokes.h).
#include "game/extras/strokes.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Measures how far a point lies from the lines of a letter or a symbol. font() turns the table of
// strokes into line segments on first use; embr_buttons_glyph_distance searches those, and
// embr_buttons_glyph_strokes hands out the raw numbers. embr_buttons_symbol_distance needs no font
// and works its shapes out from the centre and size. embr_buttons_transform stands apart and moves
// the sample point, not the shape. The constant here lifts the pen between polylines; no
// coordinate is negative, so it cannot be taken for an x.
constexpr float end = -1;

// Plain capitals and digits on the 4 x 6 grid, y downward.
struct GlyphSource {
    char c;
    // Pairs of x and y, with end allowed only where an x would stand.
    std::vector<float> values;
};

// 26 letters, 10 digits and the space. It sizes the segment lists, so it must grow with the table:
// font() leaves out entries beyond it.
constexpr size_t glyph_count = 37;

// L reads as (0, 0) to (0, 6) to (4, 6), a stem and a foot. Closed shapes such as O repeat their
// first point, since nothing closes them later.
std::vector<GlyphSource> make_sources() {
    return {
        {'A', {0, 6, 0, 2, 2, 0, 4, 2, 4, 6, end, 0, 4, 4, 4}},
        {'B', {0, 0, 0, 6, 3, 6, 4, 5, 4, 4, 3, 3, 0, 3, end, 0, 0, 3, 0, 4, 1, 4, 2, 3, 3}},
        {'C', {4, 1, 3, 0, 1, 0, 0, 1, 0, 5, 1, 6, 3, 6, 4, 5}},
        {'D', {0, 0, 0, 6, 2.5, 6, 4, 4.5, 4, 1.5, 2.5, 0, 0, 0}},
        {'E', {4, 0, 0, 0, 0, 6, 4, 6, end, 0, 3, 3, 3}},
        {'F', {4, 0, 0, 0, 0, 6, end, 0, 3, 3, 3}},
        {'G', {4, 1, 3, 0, 1, 0, 0, 1, 0, 5, 1, 6, 3, 6, 4, 5, 4, 3, 2, 3}},
        {'H', {0, 0, 0, 6, end, 4, 0, 4, 6, end, 0, 3, 4, 3}},
        {'I', {1, 0, 3, 0, end, 2, 0, 2, 6, end, 1, 6, 3, 6}},
        {'J', {1, 0, 4, 0, end, 3, 0, 3, 5, 2, 6, 1, 6, 0, 5}},
        {'K', {0, 0, 0, 6, end, 4, 0, 0, 4, end, 1.4, 2.6, 4, 6}},
        {'L', {0, 0, 0, 6, 4, 6}},
        {'M', {0, 6, 0, 0, 2, 3, 4, 0, 4, 6}},
        {'N', {0, 6, 0, 0, 4, 6, 4, 0}},
        {'O', {1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6, 0, 5, 0, 1, 1, 0}},
        {'P', {0, 6, 0, 0, 3, 0, 4, 1, 4, 2, 3, 3, 0, 3}},
        {'Q', {1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6, 0, 5, 0, 1, 1, 0, end, 2.5, 4.5, 4, 6}},
        {'R', {0, 6, 0, 0, 3, 0, 4, 1, 4, 2, 3, 3, 0, 3, end, 2, 3, 4, 6}},
        {'S', {4, 1, 3, 0, 1, 0, 0, 1, 0, 2, 1, 3, 3, 3, 4, 4, 4, 5, 3, 6, 1, 6, 0, 5}},
        {'T', {0, 0, 4, 0, end, 2, 0, 2, 6}},
        {'U', {0, 0, 0, 5, 1, 6, 3, 6, 4, 5, 4, 0}},
        {'V', {0, 0, 2, 6, 4, 0}},
        {'W', {0, 0, 1, 6, 2, 3, 3, 6, 4, 0}},
        {'X', {0, 0, 4, 6, end, 4, 0, 0, 6}},
        {'Y', {0, 0, 2, 3, 4, 0, end, 2, 3, 2, 6}},
        {'Z', {0, 0, 4, 0, 0, 6, 4, 6}},
        {'0', {1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6, 0, 5, 0, 1, 1, 0, end, 4, 1, 0, 5}},
        {'1', {1, 1, 2, 0, 2, 6, end, 1, 6, 3, 6}},
        {'2', {0, 1, 1, 0, 3, 0, 4, 1, 4, 2, 0, 6, 4, 6}},
        {'3', {0, 1, 1, 0, 3, 0, 4, 1, 4, 2, 3, 3, 4, 4, 4, 5, 3, 6, 1, 6, 0, 5, end, 1.5, 3, 3, 3}},
        {'4', {3, 6, 3, 0, 0, 4, 4, 4}},
        {'5', {4, 0, 0, 0, 0, 2.5, 3, 2.5, 4, 3.5, 4, 5, 3, 6, 1, 6, 0, 5}},
        {'6', {3, 0, 1, 0, 0, 1, 0, 5, 1, 6, 3, 6, 4, 5, 4, 3.5, 3, 2.5, 0, 2.5}},
        {'7', {0, 0, 4, 0, 1.5, 6}},
        {'8',
         {1, 0, 3, 0, 4, 1, 4, 2, 3, 3, 1, 3, 0, 2, 0, 1, 1, 0, end, 1, 3, 0, 4, 0, 5, 1, 6, 3, 6, 4, 5, 4, 4, 3, 3}},
        {'9', {4, 3, 1, 3, 0, 2, 0, 1, 1, 0, 3, 0, 4, 1, 4, 5, 3, 6, 1, 6}},
        // The space key: an open box.
        {' ', {0, 3.2f, 0, 4.8f, 4, 4.8f, 4, 3.2f}},
    };
}

struct Segment {
    float x0, y0, x1, y1;
};

struct Font {
    std::vector<GlyphSource> sources;
    // By character code: the source's index + 1, 0 none.
    u8 index[256] = {};
    // Entry i holds the lines of sources[i].
    std::vector<Segment> segments[glyph_count];
};

// A polyline of n points gives n - 1 segments: A has five points, a break and two points, which
// makes 4 + 1 = 5.
std::vector<Segment> segments_of(const std::vector<float>& v) {
    std::vector<Segment> out;
    if (v.size() < 4) return out;
    bool have = false;
    float px = 0, py = 0;
    for (size_t i = 0; i < v.size();) {
        if (v[i] == end) {
            // Forgetting the last point keeps a line from being drawn across the break.
            have = false;
            i++;
            continue;
        }
        // A lone x at the end has no y and is dropped.
        if (i + 1 >= v.size()) break;
        const float x = v[i], y = v[i + 1];
        if (have) out.push_back({px, py, x, y});
        px = x;
        py = y;
        have = true;
        i += 2;
    }
    return out;
}

const Font& font() {
    // Nothing changes the font after this, so pointers into its values stay valid.
    static const Font f = [] {
        Font made;
        made.sources = make_sources();
        for (size_t i = 0; i < made.sources.size() && i < glyph_count; i++) {
            // Stored one higher so that 0 can mean no glyph. The cast keeps a negative char from
            // indexing before the table.
            made.index[u8(made.sources[i].c)] = u8(i + 1);
            made.segments[i] = segments_of(made.sources[i].values);
        }
        return made;
    }();
    return f;
}

float segment_distance(float x, float y, float x0, float y0, float x1, float y1) {
    const float dx = x1 - x0, dy = y1 - y0;
    const float len2 = dx * dx + dy * dy;
    // The position along the line of the nearest point, 0 to 1 after clamping. From (3, 10) to the
    // line (0, 0) to (0, 6) it is 60 / 36, clamped to 1, and the distance to that end is 5. A
    // segment of no length uses its start and avoids dividing by zero.
    float t = len2 > 0 ? ((x - x0) * dx + (y - y0) * dy) / len2 : 0;
    t = std::clamp(t, 0.0f, 1.0f);
    const float ex = x0 + t * dx - x, ey = y0 + t * dy - y;
    return std::sqrt(ex * ex + ey * ey);
}

}  // namespace

GlyphStrokes embr_buttons_glyph_strokes(char c) {
    const Font& f = font();
    const u8 i = f.index[u8(c)];
    if (!i) return {nullptr, 0};
    const std::vector<float>& v = f.sources[i - 1].values;
    return {v.data(), u32(v.size())};
}

float embr_buttons_glyph_distance(char c, float ox, float oy, float u, float x, float y) {
    const Font& f = font();
    const u8 i = f.index[u8(c)];
    // The huge result lies outside a normal stroke width, so such a character paints nothing. A
    // unit of 0 or less stops here, before the division.
    if (!i || f.segments[i - 1].empty() || u <= 0) return 1e9f;
    // The placement is a uniform scale and a shift: measured on the grid and
    // scaled back.
    const float gx = (x - ox) / u, gy = (y - oy) / u;
    float best = 1e9f;
    for (const Segment& s : f.segments[i - 1]) best = std::min(best, segment_distance(gx, gy, s.x0, s.y0, s.x1, s.y1));
    return best * u;
}

float embr_buttons_symbol_distance(u32 code, SymbolColumn column, float cx, float cy, float s, float x, float y) {
    // Chooses between two sets of proportions; the sheet's are the smaller ones.
    const bool badge = column == SymbolColumn::badge;
    switch (code) {
    case 1: {  // Cross
        // Half the width of the cross: at size 13 on a sheet, 2.6 pixels each way from the centre.
        const float a = (badge ? 0.72f : 0.2f) * s;
        return std::min(segment_distance(x, y, cx - a, cy + a, cx + a, cy - a),
                        segment_distance(x, y, cx - a, cy - a, cx + a, cy + a));
    }
    case 2: {  // Circle
        const float r = (badge ? 0.72f : 0.225f) * s;
        // The distance to the ring, not to the disc, so the centre is r away and stays hollow.
        return std::fabs(std::hypot(x - cx, y - cy) - r);
    }
    case 3: {  // Square
        const float h = (badge ? 0.64f : 0.2f) * s;
        const float l = cx - h, r = cx + h, t = cy - h, b = cy + h;
        return std::min(std::min(segment_distance(x, y, l, t, r, t), segment_distance(x, y, r, t, r, b)),
                        std::min(segment_distance(x, y, r, b, l, b), segment_distance(x, y, l, b, l, t)));
    }
    // Code 0 ends up here too; a caller for whom 0 means no symbol has to test for it first, as
    // redraw_cell does.
    default: {  // Triangle, pointing up
        // t is the distance from the triangle's middle to its corners and k moves that middle
        // down. For a badge of size 100, t is 86 and k is 10, so the apex is 76 above the centre
        // and the base 53 below.
        const float t = (badge ? 0.86f : 0.27f) * s, k = (badge ? 0.1f : 0.03f) * s;
        const float ax = cx, ay = cy + k - t;
        const float bx = cx - 0.866f * t, by = cy + k + 0.5f * t;
        const float qx = cx + 0.866f * t, qy = by;
        return std::min(std::min(segment_distance(x, y, ax, ay, qx, qy), segment_distance(x, y, qx, qy, bx, by)),
                        segment_distance(x, y, bx, by, ax, ay));
    }
    }
}

// The turns come before the mirror, and the order matters. With flags 5 the offset (3, 1) turns to
// (-1, 3) and is mirrored to (1, 3).
void embr_buttons_transform(i32 flags, float cx, float cy, float* x, float* y) {
    float dx = *x - cx, dy = *y - cy;
    for (i32 k = 0; k < (flags & 3); k++) {
        // Keeps the old dx, which the next line overwrites.
        const float t = dx;
        dx = -dy;
        dy = t;
    }
    if (flags & 4) dx = -dx;
    *x = cx + dx;
    *y = cy + dy;
}
