// Badges and icons redrawn for the device (badges.h).
#include "game/extras/badges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "game/extras/buttons.h"
#include "game/extras/strokes.h"

namespace {
// Replaces the button labels inside RGBA8 pictures in place, working from two tables of
// hand-placed positions. Both drawing functions first derive a whole-number scale from the
// picture's size and do nothing when there is none, so larger copies of a picture use the same
// records. They then build a Label, whose distance function says how far a point lies from the
// strokes, and turn 16 samples a pixel into coverage. A badge takes its light and dark colours
// from the pixels around the old label and blends them; an icon keeps one ink colour and rebuilds
// mostly the alpha. Both must read those colours before they write any pixel.
constexpr f32 none = 0;
}  // namespace

// Positions and sizes are in texels of the picture size given in the same record and are
// multiplied by the scale when drawn. An entry whose rectangle is all none has x1 equal to x0, so
// its old label is erased by colour instead of being filled over.
const ButtonBadgeSpec embr_button_badges[button_badge_count] = {
    {0xc2786b1a0b977061ull,
     64,
     64,
     13,
     2,
     {{3, 24.8f, 12.6f, 5, 5, 5.6f, 1, none, none, none, none, 0},
      {2, 11.8f, 26.6f, 5, 5, 5.6f, 1, none, none, none, none, 0}}},
    {0x301cc1a247c6b985ull, 32, 32, 13, 1, {{2, 12, 13, 6, 5, 5.5f, 1, none, none, none, none, 0}}},
    {0xa426be6772d91baeull, 32, 32, 13, 1, {{3, 12, 13, 6, 5, 5.5f, 1, none, none, none, none, 0}}},
    {0x60f8a3b6430d28eaull, 64, 64, 4, 1, {{0, 45.3f, 32.1f, 9, 3, 0, 0, 35, 21, 57, 44, 0}}},
    {0x969c37cfba767552ull, 16, 16, 9, 1, {{2, 8, 8, 4.2f, 3, 6.2f, 0, none, none, none, none, 0}}},
    {0x94173eab6934d653ull, 16, 16, 9, 1, {{3, 8, 8, 4.2f, 3, 6.2f, 0, none, none, none, none, 0}}},
    {0xf893d3aabb260972ull, 16, 16, 13, 1, {{1, 7.9f, 7.9f, 4, 5, 0, 0, none, none, none, none, 0}}},
    {0x6b6822068b041961ull, 16, 16, 13, 1, {{3, 8, 8, 4.5f, 5, 7.5f, 0, none, none, none, none, 1}}},
    {0x36c32d3b949f0d98ull, 32, 32, 13, 1, {{3, 14.5f, 15, 4, 5, 5.5f, 0, none, none, none, none, 0}}},
    {0x91caf17998ce63b1ull, 16, 16, 13, 1, {{3, 8.2f, 8.8f, 3.8f, 5, 5.2f, 0, none, none, none, none, 0}}},
};

// The shape to redraw is a circle where the radius is above zero and otherwise the rectangle, so a
// record needs just one of the two.
const ButtonIconSpec embr_button_icons[button_icon_count] = {
    {0x4d30357662044797ull, 64, 64, 9, 2, 40.5f, 24, 13.2f, none, none, none, none, 8.5f, 3, 0},
    {0xe0497d6dd625a22full, 64, 64, 9, 4, 40.5f, 24, 0, 29, 12, 53, 37, 9.5f, 3, 0},
    {0xb2df87916fa2c729ull, 64, 64, 9, 5, 40.5f, 24, 0, 29, 12, 53, 37, 9.5f, 3, 0},
    {0x8a7a2d3c0bbd36e0ull, 64, 64, 11, 2, 40.5f, 24, 14, none, none, none, none, 8.5f, 3, 4.5f},
    {0xc41cf54484babbd2ull, 64, 64, 9, 4, 40.5f, 24, 0, 27.6f, 11.7f, 53.7f, 37.6f, 9.5f, 3, 4.5f},
    {0x5aa1b4f6602b26aeull, 64, 64, 11, 5, 40.5f, 24, 0, 27.6f, 11.7f, 53.7f, 37.6f, 9.5f, 3, 4.5f},
};

// Gives the whole factor by which a picture exceeds its record, or 0 when it does not fit. For a
// 64 x 64 record, 256 x 256 gives 4, while 256 x 128 gives 0 because 64 * 4 is not 128, and 96 x
// 96 gives 0 because 96 is no multiple of 64.
u32 embr_buttons_scale(u32 width, u32 height, u32 spec_width, u32 spec_height) {
    if (!spec_width || !spec_height || width < spec_width || width % spec_width) return 0;
    const u32 s = width / spec_width;
    // The product is taken in 64 bits so that a large scale cannot wrap round and match the height
    // by accident.
    return u64(spec_height) * s == height ? s : 0;
}

namespace {

// A label placed in the image: up to two characters of the stroke font or
// one symbol, measured after the record's transform about its centre.
struct Label {
    char text[2] = {0, 0};
    u32 length = 0;
    // Each character has its own left edge, but they share one baseline offset and one unit, the
    // length that scales the stroke font's grid.
    float ox[2] = {0, 0}, oy = 0, unit = 0;
    // Non-zero means the symbol is drawn and the text is ignored.
    u32 symbol = 0;
    float cx = 0, cy = 0, size = 0;
    i32 flags = 0;

    // The sample point is transformed rather than the strokes; x and y are copies, so the caller's
    // values stay as they were. Text gives the distance to its nearest character, and a label with
    // neither symbol nor text gives 1e9, which no stroke width reaches.
    float distance(float x, float y) const {
        embr_buttons_transform(flags, cx, cy, &x, &y);
        if (symbol) return embr_buttons_symbol_distance(symbol, SymbolColumn::badge, cx, cy, size, x, y);
        float d = 1e9f;
        for (u32 k = 0; k < length; k++) d = std::min(d, embr_buttons_glyph_distance(text[k], ox[k], oy, unit, x, y));
        return d;
    }
    // The share of the pixel's 16 samples for which within(d) holds.
    template <class F>
    float share(u32 x, u32 y, F&& within) const {
        int n = 0;
        // The samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel on each axis, so the result is a
        // multiple of 1/16.
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++) n += within(distance(float(x) + (i + 0.5f) / 4, float(y) + (j + 0.5f) / 4));
        return float(n) / 16;
    }
};

// Rows are counted from the end of the buffer: y = 0 is the last stored row. In a 64 x 64 picture,
// (0, 0) is at byte 63 * 64 * 4 = 16128. The caller must keep x and y inside the picture.
u8* pixel(u8* rgba, u32 width, u32 height, u32 x, u32 y) {
    return rgba + (size_t(height - 1 - y) * width + x) * 4;
}

// The weights add up to 8, so the result keeps the 0 to 255 range of the channels.
float luma(float r, float g, float b) {
    return (2 * r + 5 * g + b) / 8;
}

struct Sample {
    float luma;
    u8 r, g, b;
};

struct Colour {
    float r = 0, g = 0, b = 0;
};

// Averages the half-open range from..to; an empty range gives black instead of dividing by zero.
Colour mean(const std::vector<Sample>& s, size_t from, size_t to) {
    Colour c;
    if (to <= from) return c;
    for (size_t i = from; i < to; i++) {
        c.r += s[i].r;
        c.g += s[i].g;
        c.b += s[i].b;
    }
    const float n = float(to - from);
    c.r /= n;
    c.g /= n;
    c.b /= n;
    return c;
}

// Measures the colours around the old label, removes that label, then draws the new one in the
// dark colour. Every early return comes before the first write, so an entry that cannot be drawn
// leaves the picture untouched.
void draw_entry(const ButtonBadgeEntry& e, u32 s, u8* rgba, u32 width, u32 height) {
    u32 symbol = 0;
    u8 letter = 0;
    embr_buttons_face_label(u32(e.face), &symbol, &letter);
    if (!symbol && embr_buttons_glyph_strokes(char(letter)).count == 0) return;

    const float sf = float(s);
    const float cx = e.centre_x * sf, cy = e.centre_y * sf, size = e.size * sf;
    // Without a radius of its own, an entry covers 1.3 times the label size: size 9 at scale 1
    // gives a radius of 11.7 and a fading edge of 1.8.
    const float radius = e.radius > 0 ? e.radius * sf : 1.3f * size;
    const float edge = e.radius > 0 ? 0.4f * sf : 0.2f * size;
    const i32 top = std::max(0, i32(cy - radius)), bottom = std::min(i32(height) - 1, i32(cy + radius));
    const i32 left = std::max(0, i32(cx - radius)), right = std::min(i32(width) - 1, i32(cx + radius));
    if (top > bottom || left > right) return;
    const auto inside = [&](i32 x, i32 y) { return std::hypot(x + 0.5f - cx, y + 0.5f - cy) < radius; };

    std::vector<Sample> samples;
    samples.reserve(size_t(bottom - top + 1) * size_t(right - left + 1));
    for (i32 y = top; y <= bottom; y++)
        for (i32 x = left; x <= right; x++) {
            const u8* p = pixel(rgba, width, height, u32(x), u32(y));
            // Mostly transparent pixels are left out, since their colour would distort the light
            // and dark means.
            if (p[3] > 128 && inside(x, y)) samples.push_back({luma(p[0], p[1], p[2]), p[0], p[1], p[2]});
        }
    if (samples.size() <= 15) return;
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.luma < b.luma; });
    const size_t n = samples.size();
    // With the samples sorted by brightness, the light colour is the mean of the brighter half, or
    // of the middle fifth for a mid-tone entry: of 100 samples, 40 to 59. That leaves out
    // highlights as well as the dark ink.
    const Colour light =
        e.mid_tone ? mean(samples, 2 * n / 5, std::max(3 * n / 5, 2 * n / 5 + 1)) : mean(samples, n / 2, n);
    // The darkest tenth stands for the ink; below 20 samples it is the single darkest one.
    const Colour dark = mean(samples, 0, n >= 20 ? n / 10 : 1);
    const float contrast = luma(light.r, light.g, light.b) - luma(dark.r, dark.g, dark.b);
    // Too little contrast means no label can be told from its background. This return also keeps
    // the later division by contrast away from zero.
    if (contrast < (e.mid_tone ? 12.0f : 24.0f)) return;

    const bool rectangle = e.x1 > e.x0;
    if (rectangle) {
        const i32 c0 = std::max(0, i32(e.x0 * sf)), c1 = std::min(i32(width), i32(e.x1 * sf));
        // Rows 0 and height - 1 are kept out of the fill because it reads the row before r0 and
        // the row at r1.
        const i32 r0 = std::max(1, i32(e.y0 * sf)), r1 = std::min(i32(height) - 1, i32(e.y1 * sf));
        for (i32 x = c0; x < c1 && r0 < r1; x++) {
            u8 p[4], q[4];
            std::memcpy(p, pixel(rgba, width, height, u32(x), u32(r0 - 1)), 4);
            std::memcpy(q, pixel(rgba, width, height, u32(x), u32(r1)), 4);
            const float span = float(r1 - r0 + 1);
            for (i32 y = r0; y < r1; y++) {
                const float m = float(y - r0 + 1);
                u8* o = pixel(rgba, width, height, u32(x), u32(y));
                // Each column runs linearly between the two untouched rows bounding the rectangle,
                // alpha included. With r0 = 21 and r1 = 44 the span is 24, so row 21 takes 1/24 of
                // the far row and row 43 takes 23/24.
                for (int k = 0; k < 4; k++) o[k] = embr_buttons_round(p[k] + (float(q[k]) - p[k]) * m / span);
            }
        }
    }

    Label label;
    label.cx = cx;
    label.cy = cy;
    label.size = size;
    label.flags = e.flags;
    label.symbol = symbol;
    label.unit = size / 3;
    label.text[0] = char(letter);
    label.length = symbol ? 0 : 1;
    // A character is 4 units wide and 6 high, so going back 2 and 3 units centres it on the entry.
    label.ox[0] = cx - 2 * label.unit;
    label.oy = cy - 3 * label.unit;

    const float light_luma = luma(light.r, light.g, light.b);
    for (i32 y = top; y <= bottom; y++)
        for (i32 x = left; x <= right; x++) {
            if (!inside(x, y)) continue;
            u8* p = pixel(rgba, width, height, u32(x), u32(y));
            // A whole entry replaces everything within the radius, transparent pixels too: a light
            // label with a dark rim 0.6 texels wide, and nothing around it.
            if (e.whole) {
                const float core = label.share(u32(x), u32(y), [&](float d) { return d < 0.4f * size; });
                const float cover = label.share(u32(x), u32(y), [&](float d) { return d < 0.4f * size + 0.6f * sf; });
                // Leaving here also protects the divisions by cover below.
                if (cover == 0) {
                    p[3] = 0;
                    continue;
                }
                // Core never exceeds cover, so the remainder is the rim's share. With core 4/16
                // and cover 12/16, the colour is one third light and two thirds dark, and the
                // coverage goes into alpha alone.
                p[0] = embr_buttons_round((light.r * core + dark.r * (cover - core)) / cover);
                p[1] = embr_buttons_round((light.g * core + dark.g * (cover - core)) / cover);
                p[2] = embr_buttons_round((light.b * core + dark.b * (cover - core)) / cover);
                p[3] = embr_buttons_round(255 * cover);
                continue;
            }
            if (p[3] <= 128) continue;
            float erase = 0;
            if (!rectangle) {
                float k = light_luma - luma(p[0], p[1], p[2]);
                if (e.mid_tone) k = std::fabs(k);
                const float distance = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
                // Pixels are pulled to the light colour by how far they are from it, fading out
                // towards the radius. With light 200 and contrast 120, a pixel of brightness 140
                // is erased by half. Mid-tone entries also pull brighter pixels back.
                erase = std::clamp((radius - distance) / edge, 0.0f, 1.0f) * std::clamp(k / contrast, 0.0f, 1.0f);
            }
            const float c = label.share(u32(x), u32(y), [&](float d) { return d < 0.17f * size; });
            const float lc[3] = {light.r, light.g, light.b}, dc[3] = {dark.r, dark.g, dark.b};
            for (int k = 0; k < 3; k++) {
                const float base = p[k] + (lc[k] - p[k]) * erase;
                // The label goes over the erased base, not over the old pixel, and alpha keeps its
                // value.
                p[k] = embr_buttons_round(base + (dc[k] - base) * c);
            }
        }
}

}  // namespace

void embr_buttons_draw_badge(const ButtonBadgeSpec& spec, u8* rgba, u32 width, u32 height) {
    const u32 s = embr_buttons_scale(width, height, spec.width, spec.height);
    if (!s || !rgba) return;
    // Entries share the picture, so a second one measures its colours after the first has been
    // drawn.
    for (i32 i = 0; i < spec.count && i < 2; i++) draw_entry(spec.entries[i], s, rgba, width, height);
}

void embr_buttons_draw_icon(const ButtonIconSpec& spec, u8* rgba, u32 width, u32 height) {
    const u32 s = embr_buttons_scale(width, height, spec.width, spec.height);
    if (!s || !rgba) return;
    Label label;
    if (spec.label >= 0 && spec.label <= 3) {
        u8 letter = 0;
        embr_buttons_face_label(u32(spec.label), &label.symbol, &letter);
        label.text[0] = char(letter);
        label.length = letter ? 1 : 0;
    } else if (spec.label == 4 || spec.label == 5) {
        char text[3];
        // Labels 4 and 5 become shoulder indices 0 and 1. The copy below relies on the text having
        // at most two characters, the room in Label.
        if (!embr_buttons_shoulder_label(u32(spec.label - 4), text, &label.symbol)) return;
        label.length = u32(std::strlen(text));
        std::memcpy(label.text, text, label.length);
    } else {
        return;
    }
    if (label.symbol) {
        label.length = 0;
    } else {
        if (!label.length) return;
        for (u32 k = 0; k < label.length; k++)
            if (embr_buttons_glyph_strokes(label.text[k]).count == 0) return;
    }

    const float sf = float(s);
    const float cx = spec.centre_x * sf, cy = spec.centre_y * sf, size = spec.size * sf;
    const float outline = spec.outline * sf;
    label.cx = cx;
    label.cy = cy;
    label.size = size;
    label.flags = spec.flags;
    float half = 0.22f * size, soft = outline;
    if (!label.symbol) {
        const bool two = label.length == 2;
        // Two characters span 4 + 1.3 + 4 = 9.3 units, so this unit makes the pair 2.1 sizes wide.
        // At size 9.5 the unit is about 2.15 instead of 3.17.
        label.unit = two ? std::min(size / 3, 2.1f * size / 9.3f) : size / 3;
        if (two) {
            half = 0.17f * size;
            soft = 0.75f * outline;
        }
        const float len = float(label.length);
        const float text_width = (4 * len + 1.3f * (len - 1)) * label.unit;
        for (u32 k = 0; k < label.length; k++) label.ox[k] = cx - text_width / 2 + 5.3f * label.unit * float(k);
        label.oy = cy - 3 * label.unit;
    }

    const bool circle = spec.radius > 0;
    // A rectangle uses its full longer side, not half, because the label's centre need not be the
    // rectangle's; the box still covers the shape while that centre lies inside it.
    const float reach = circle ? spec.radius : std::max(spec.x1 - spec.x0, spec.y1 - spec.y0);
    const i32 e = i32(std::ceil(reach * sf + outline));
    const i32 top = std::max(0, i32(cy) - e), bottom = std::min(i32(height) - 1, i32(cy) + e);
    const i32 left = std::max(0, i32(cx) - e), right = std::min(i32(width) - 1, i32(cx) + e);
    if (top > bottom || left > right) return;

    u8 ink[3] = {0, 0, 0};
    int best = -1;
    for (i32 y = top; y <= bottom; y++)
        for (i32 x = left; x <= right; x++) {
            const u8* p = pixel(rgba, width, height, u32(x), u32(y));
            // The ink is the colour of the most opaque pixel, the first one on a tie. It has to be
            // found before the loop below rewrites alpha.
            if (p[3] > best) {
                best = p[3];
                std::memcpy(ink, p, 3);
            }
        }

    const float radius = spec.radius * sf;
    const float x0 = spec.x0 * sf, y0 = spec.y0 * sf, x1 = spec.x1 * sf, y1 = spec.y1 * sf;
    for (i32 y = top; y <= bottom; y++)
        for (i32 x = left; x <= right; x++) {
            const float px = x + 0.5f, py = y + 0.5f;
            const float to_centre = std::hypot(px - cx, py - cy);
            const bool inside = circle ? to_centre < radius : (x0 <= px && px < x1 && y0 <= py && py < y1);
            if (!inside && outline <= 0) continue;
            float v = 0;
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                    const float d = label.distance(float(x) + (i + 0.5f) / 4, float(y) + (j + 0.5f) / 4);
                    // With an outline, coverage is full up to half and falls softly to zero at
                    // half + soft; without one, it is a short ramp centred on half. Soft is zero
                    // in the second case and must not be a divisor there.
                    v += outline > 0 ? std::pow(std::clamp((half + soft - d) / soft, 0.0f, 1.0f), 1.5f)
                                     : std::clamp((half - d) / (0.5f * sf) + 0.5f, 0.0f, 1.0f);
                }
            v /= 16;
            u8* p = pixel(rgba, width, height, u32(x), u32(y));
            const float a = 255 * v;
            if (!inside) {
                // Outside the shape the glow may only raise alpha, so what is already drawn there
                // is not weakened.
                if (a > p[3]) {
                    std::memcpy(p, ink, 3);
                    p[3] = embr_buttons_round(a);
                }
            } else if (outline > 0) {
                const float edge = circle ? (spec.radius + 1) * sf - to_centre
                                          : std::min(std::min((spec.y1 + 1) * sf - py, py - (spec.y0 - 1) * sf),
                                                     std::min((spec.x1 + 1) * sf - px, px - (spec.x0 - 1) * sf));
                // The ring is strongest one texel outside the shape and fades inwards over the
                // outline's width. At scale 1, with radius 14 and outline 4.5, a pixel 13 from the
                // centre has edge 2 and a ring of about 0.41.
                const float ring = std::pow(std::clamp((outline - edge) / outline, 0.0f, 1.0f), 1.5f);
                std::memcpy(p, ink, 3);
                p[3] = embr_buttons_round(255 * std::max(ring, v));
            } else {
                // Without an outline only nearly full coverage takes the ink colour; the softer
                // rim and the empty interior are black, with alpha carrying the shape.
                if (a > 239) {
                    std::memcpy(p, ink, 3);
                } else {
                    p[0] = p[1] = p[2] = 0;
                }
                p[3] = embr_buttons_round(a);
            }
        }
}
