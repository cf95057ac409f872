// Badges and icons redrawn for the device, on synthetic textures of the
// game's shapes: a light disc carrying the game's own dark letter (placed
// as the record places labels), icons of one opaque colour over
// transparency. What a redraw shows is probed at grid points of the stroke
// font carried back through the record's turn and mirror (worked out here
// on its own): points that only the new letter passes are painted, points
// that only the old one passed are not. Pictures of the redraws are held
// against goldens (TDW_RECORD_GOLDEN=1 records them) and written before
// and after into extras-pictures/ for review.
#include "game/extras/badges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "extras_fixture.h"
#include "game/extras/buttons.h"
#include "game/extras/strokes.h"
#include "golden_support.h"
#include "platform/system.h"
#include "video/input/controls.h"

namespace {

namespace fs = std::filesystem;

struct Point {
    float x, y;
};

// The image point a label's grid point (gx, gy) is drawn at: placed as
// the records place labels (unit u, origin (ox, oy)), then through the
// inverse of the record's transform about the centre: mirrored back first,
// then turned back as many quarter turns.
Point drawn_at(float ox, float oy, float u, float cx, float cy, i32 flags, float gx, float gy) {
    float dx = ox + gx * u - cx, dy = oy + gy * u - cy;
    if (flags & 4) dx = -dx;
    for (i32 k = 0; k < (flags & 3); k++) {
        const float t = dx;
        dx = dy;
        dy = -t;
    }
    return {cx + dx, cy + dy};
}

const char faces[] = "ABXY";

// A badge of the record at scale s: each entry's disc light and opaque
// with the game's letter in dark, over transparency.
Picture make_badge(const ButtonBadgeSpec& spec, u32 s) {
    Picture p(spec.width * s, spec.height * s, 0);
    for (i32 n = 0; n < spec.count; n++) {
        const ButtonBadgeEntry& e = spec.entries[n];
        const float cx = e.centre_x * s, cy = e.centre_y * s, size = e.size * s;
        const float radius = (e.radius > 0 ? e.radius * s : 1.3f * size) + 0.5f * s;
        const float u = size / 3;
        for (u32 y = 0; y < p.height; y++)
            for (u32 x = 0; x < p.width; x++) {
                float px = x + 0.5f, py = y + 0.5f;
                if (std::hypot(px - cx, py - cy) >= radius) continue;
                embr_buttons_transform(e.flags, cx, cy, &px, &py);
                const float d = embr_buttons_glyph_distance(faces[e.face], cx - 2 * u, cy - 3 * u, u, px, py);
                p.at(x, y) = d < 0.12f * size ? rgba(40, 36, 52) : rgba(236, 228, 206);
            }
    }
    return p;
}

float luma_of(u32 p) {
    return (2.0f * channel(p, 0) + 5.0f * channel(p, 1) + channel(p, 2)) / 8;
}

bool dark_at(const Picture& p, Point q) {
    return luma_of(p.at(u32(q.x), u32(q.y))) < 138;
}

// Grid points only one of the letters X and Y passes near (beyond the
// redraw's stroke width of either).
const Point x_only[] = {{1, 4.5f}, {3, 4.5f}};
const Point y_only[] = {{2, 5}};

void write_pair(const std::string& name, const Picture& before, const Picture& after) {
    fs::create_directories("extras-pictures");
    golden_write_png("extras-pictures/" + name + "-before.png", before.upright(), before.width, before.height);
    golden_write_png("extras-pictures/" + name + "-after.png", after.upright(), after.width, after.height);
}

// Pictures side by side, each in a cell of the widest one's size, on grey.
Picture sheet_of(const std::vector<Picture>& pictures) {
    u32 cell = 0;
    for (const Picture& p : pictures) cell = std::max({cell, p.width, p.height});
    Picture out(cell * u32(pictures.size()), cell, rgba(90, 90, 90));
    for (size_t i = 0; i < pictures.size(); i++)
        for (u32 y = 0; y < pictures[i].height; y++)
            for (u32 x = 0; x < pictures[i].width; x++) {
                // Over the grey by its alpha, so that a picture shows as
                // drawn over the game's scene.
                const u32 p = pictures[i].at(x, y), a = channel(p, 3);
                u32 c = 255u << 24;
                for (int k = 0; k < 3; k++) c |= ((channel(p, k) * a + 90 * (255 - a) + 127) / 255) << (8 * k);
                out.at(u32(i) * cell + x, y) = c;
            }
    return out;
}

class Badges : public ::testing::Test {
protected:
    void SetUp() override {
        plat::env_unset("VXN_EMBR_BADGE_TEST");
        plat::env_unset("EMBR_BUTTON_ICONS");
        input_bindings_reset();
        embr_buttons_reset_for_test();
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(Badges, TheStrokeFontHoldsTheExamplesAndPlainCapitalsOnItsGrid) {
    const struct {
        char c;
        std::vector<float> want;
    } examples[] = {
        {'A', {0, 6, 0, 2, 2, 0, 4, 2, 4, 6, -1, 0, 4, 4, 4}},
        {'I', {1, 0, 3, 0, -1, 2, 0, 2, 6, -1, 1, 6, 3, 6}},
        {'L', {0, 0, 0, 6, 4, 6}},
        {'1', {1, 1, 2, 0, 2, 6, -1, 1, 6, 3, 6}},
        {' ', {0, 3.2f, 0, 4.8f, 4, 4.8f, 4, 3.2f}},
    };
    for (const auto& e : examples) {
        const GlyphStrokes g = embr_buttons_glyph_strokes(e.c);
        ASSERT_EQ(g.count, e.want.size()) << "'" << e.c << "'";
        EXPECT_EQ(std::vector<float>(g.values, g.values + g.count), e.want) << "'" << e.c << "'";
    }
    const float allowed[] = {0, 0.5f, 1, 1.4f, 1.5f, 2, 2.5f, 2.6f, 3, 3.2f, 3.5f, 4, 4.5f, 4.8f, 5, 6};
    std::string all;
    for (char c = 'A'; c <= 'Z'; c++) all += c;
    for (char c = '0'; c <= '9'; c++) all += c;
    for (char c : all) {
        const GlyphStrokes g = embr_buttons_glyph_strokes(c);
        ASSERT_GE(g.count, 4u) << "'" << c << "' has a segment";
        u32 at = 0;  // 0 an x is next, 1 a y
        for (u32 i = 0; i < g.count; i++) {
            const float v = g.values[i];
            if (at == 0 && v == -1) continue;
            EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), v), std::end(allowed))
                << "'" << c << "' value " << v;
            EXPECT_LE(v, at == 0 ? 4.0f : 6.0f) << "'" << c << "' inside the grid";
            at ^= 1;
        }
        EXPECT_EQ(at, 0u) << "'" << c << "' ends on a whole point";
        // Every glyph reaches across most of its grid.
        float top = 6, bottom = 0;
        for (u32 i = 0; i + 1 < g.count;) {
            if (g.values[i] == -1) {
                i++;
                continue;
            }
            top = std::min(top, g.values[i + 1]);
            bottom = std::max(bottom, g.values[i + 1]);
            i += 2;
        }
        EXPECT_LE(top, 1.0f) << "'" << c << "'";
        EXPECT_GE(bottom, 6.0f) << "'" << c << "'";
    }
    for (char c : std::string("abxyz#-\x01")) EXPECT_EQ(embr_buttons_glyph_strokes(c).count, 0u) << int(c);
    EXPECT_EQ(embr_buttons_glyph_strokes(0).count, 0u);
    EXPECT_GE(embr_buttons_glyph_distance('a', 0, 0, 1, 0, 0), 1e9f);
}

// Xbox with the default bindings: the game's X on the top button (printed
// Y) and its Y on the left one (printed X).
TEST_F(Badges, AnXboxDeviceSwapsTheXAndYBadgesAndLeavesAAndB) {
    embr_buttons_apply_style(button_style_xbox);
    ASSERT_EQ(embr_buttons_layout.load(), 0xB4u);
    constexpr u32 s = 4;
    std::vector<Picture> after_all;
    for (u32 n = 0; n < button_badge_count; n++) {
        const ButtonBadgeSpec& spec = embr_button_badges[n];
        const Picture before = make_badge(spec, s);
        Picture after = before;
        embr_buttons_draw_badge(spec, after.bytes(), after.width, after.height);
        write_pair("badge" + std::to_string(n) + "-xbox", before, after);
        after_all.push_back(after);
        for (i32 k = 0; k < spec.count; k++) {
            const ButtonBadgeEntry& e = spec.entries[k];
            const std::string what = "badge " + std::to_string(n) + " entry " + std::to_string(k);
            if (e.face <= 1) {
                EXPECT_EQ(after.pixels, before.pixels) << what << ": the game's A and B stay";
                continue;
            }
            const float cx = e.centre_x * s, cy = e.centre_y * s, u = e.size * s / 3;
            const auto at = [&](Point g) { return drawn_at(cx - 2 * u, cy - 3 * u, u, cx, cy, e.flags, g.x, g.y); };
            const bool now_y = e.face == 2;  // the game's X shows Y, its Y shows X
            if (e.whole) {
                // Drawn afresh: the new letter light and opaque, beside it
                // transparency.
                const Point corner = at({0, 6});  // on X, two units from Y
                const u32 p = after.at(u32(corner.x), u32(corner.y));
                EXPECT_EQ(channel(p, 3), now_y ? 0u : 255u) << what;
                const Point above = at({2, -0.5f});  // far from both
                EXPECT_EQ(channel(after.at(u32(above.x), u32(above.y)), 3), 0u) << what;
                continue;
            }
            for (Point g : x_only) {
                EXPECT_EQ(dark_at(before, at(g)), now_y) << what << " before, X point " << g.x << "," << g.y;
                EXPECT_EQ(dark_at(after, at(g)), !now_y) << what << ", X point " << g.x << "," << g.y;
            }
            for (Point g : y_only) {
                EXPECT_EQ(dark_at(before, at(g)), !now_y) << what << " before, Y point " << g.x << "," << g.y;
                EXPECT_EQ(dark_at(after, at(g)), now_y) << what << ", Y point " << g.x << "," << g.y;
            }
        }
    }
    // At the game's own size, every badge, against its golden.
    std::vector<Picture> game_size;
    for (u32 n = 0; n < button_badge_count; n++) {
        Picture p = make_badge(embr_button_badges[n], 1);
        embr_buttons_draw_badge(embr_button_badges[n], p.bytes(), p.width, p.height);
        game_size.push_back(p);
    }
    const Picture all = sheet_of(game_size);
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/badges-xbox.png", all.upright(), all.width, all.height,
                  "row %u from the top");
    const Picture big = sheet_of(after_all);
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/badges-xbox-4x.png", big.upright(), big.width, big.height,
                  "row %u from the top");
}

TEST_F(Badges, ThePlayStationStyleDrawsTheTriangleOnTheGamesXBadge) {
    embr_buttons_apply_style(button_style_playstation);
    u32 symbol = 0;
    u8 letter = 0;
    embr_buttons_face_label(2, &symbol, &letter);
    ASSERT_EQ(symbol, 4u) << "the game's X on the top button: Triangle";
    constexpr u32 s = 4;
    const ButtonBadgeSpec& spec = embr_button_badges[4];
    const Picture before = make_badge(spec, s);
    Picture after = before;
    embr_buttons_draw_badge(spec, after.bytes(), after.width, after.height);
    write_pair("badge4-playstation", before, after);
    const ButtonBadgeEntry& e = spec.entries[0];
    const float cx = e.centre_x * s, cy = e.centre_y * s, size = e.size * s;
    // The triangle's outline about (cx, cy + 0.1 S) of circumradius 0.86 S,
    // in the badge's own frame, carried back through its transform.
    const auto at = [&](float dx, float dy) { return drawn_at(cx, cy, 1, cx, cy, e.flags, dx, dy); };
    const float t = 0.86f * size, k = 0.1f * size;
    EXPECT_TRUE(dark_at(after, at(0, k - t))) << "the apex";
    EXPECT_TRUE(dark_at(after, at(0, k + 0.5f * t))) << "the base's middle";
    EXPECT_TRUE(dark_at(after, at(-0.433f * t, k - 0.25f * t))) << "the left edge's middle";
    EXPECT_TRUE(dark_at(before, at(0, 0))) << "the old X crosses the centre";
    EXPECT_FALSE(dark_at(after, at(0, 0))) << "the triangle is hollow";
    Picture one = make_badge(spec, 1);
    embr_buttons_draw_badge(spec, one.bytes(), one.width, one.height);
    const Picture pair = sheet_of({after, one.scaled(4)});
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/badge4-playstation.png", pair.upright(), pair.width, pair.height,
                  "row %u from the top");
}

TEST_F(Badges, ImagesThatAreNoWholeScaleOrHaveNoDiscToReadStayAsTheyAre) {
    embr_buttons_apply_style(button_style_xbox);
    const ButtonBadgeSpec& spec = embr_button_badges[1];  // 32 x 32, the game's X

    // 48 x 64: scale 1.5 across, 2 down.
    Picture odd(48, 64, rgba(236, 228, 206));
    const Picture odd_before = odd;
    embr_buttons_draw_badge(spec, odd.bytes(), 48, 64);
    EXPECT_EQ(odd.pixels, odd_before.pixels);
    embr_buttons_draw_icon(embr_button_icons[0], odd.bytes(), 48, 64);
    EXPECT_EQ(odd.pixels, odd_before.pixels);

    // Fewer than 16 opaque texels inside the radius: 15 of them.
    Picture sparse = make_badge(spec, 1);
    u32 opaque = 0;
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x++) {
            u32& p = sparse.at(x, y);
            if (channel(p, 3) == 0) continue;
            if (opaque < 15) {
                opaque++;
            } else {
                p &= 0x00FFFFFFu;
                p |= 100u << 24;  // at most 128: not a sample
            }
        }
    const Picture sparse_before = sparse;
    embr_buttons_draw_badge(spec, sparse.bytes(), 32, 32);
    EXPECT_EQ(sparse.pixels, sparse_before.pixels) << "15 samples";

    // Too little contrast: the letter 20 luma steps below the disc (the
    // floor is 24; this badge's mid-tone floor is 12, so a badge without
    // the flag is taken: badge 8).
    const ButtonBadgeSpec& plain = embr_button_badges[8];
    Picture flat = make_badge(plain, 1);
    for (u32& p : flat.pixels)
        if (channel(p, 3) && luma_of(p) < 100) p = rgba(216, 208, 186);
    const Picture flat_before = flat;
    embr_buttons_draw_badge(plain, flat.bytes(), flat.width, flat.height);
    EXPECT_EQ(flat.pixels, flat_before.pixels) << "contrast below 24";
    // With enough contrast the same badge is redrawn.
    Picture good = make_badge(plain, 1);
    const Picture good_before = good;
    embr_buttons_draw_badge(plain, good.bytes(), good.width, good.height);
    EXPECT_NE(good.pixels, good_before.pixels);
}

TEST_F(Badges, ATwiceAsLargePackImageIsRedrawnWithEveryLengthDoubled) {
    embr_buttons_apply_style(button_style_xbox);
    const ButtonBadgeSpec& spec = embr_button_badges[1];
    Picture one = make_badge(spec, 1), two = make_badge(spec, 2);
    embr_buttons_draw_badge(spec, one.bytes(), 32, 32);
    embr_buttons_draw_badge(spec, two.bytes(), 64, 64);
    write_pair("badge1-2x", make_badge(spec, 2), two);
    // Each pixel of the game's size against the mean of its 2 x 2 block.
    // Away from the disc's rim, where the two sizes' discs are cut apart.
    const ButtonBadgeEntry& rim = spec.entries[0];
    int worse = 0;
    float most = 0;
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x++) {
            if (std::hypot(x + 0.5f - rim.centre_x, y + 0.5f - rim.centre_y) > rim.radius - 1) continue;
            float mean = 0;
            for (u32 j = 0; j < 2; j++)
                for (u32 i = 0; i < 2; i++) mean += luma_of(two.at(2 * x + i, 2 * y + j)) / 4;
            const float d = std::fabs(mean - luma_of(one.at(x, y)));
            most = std::max(most, d);
            worse += d > 48;
        }
    EXPECT_LE(worse, 12) << "of 1024 pixels differ by more than 48 luma steps; the most " << most;
    // And the new letter lies where it does at 1x, twice as far out.
    const ButtonBadgeEntry& e = spec.entries[0];
    for (u32 s : {1u, 2u}) {
        const Picture& p = s == 1 ? one : two;
        const float cx = e.centre_x * s, cy = e.centre_y * s, u = e.size * s / 3;
        const Point y_stem = drawn_at(cx - 2 * u, cy - 3 * u, u, cx, cy, e.flags, 2, 5);
        EXPECT_TRUE(dark_at(p, y_stem)) << "scale " << s;
    }
    const Picture pair = sheet_of({one.scaled(2), two});
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/badge1-1x-2x.png", pair.upright(), pair.width, pair.height,
                  "row %u from the top");
}

namespace {

// An icon of the record: its area opaque in one colour over transparency.
Picture make_icon(const ButtonIconSpec& spec, u32 s) {
    Picture p(spec.width * s, spec.height * s, 0);
    for (u32 y = 0; y < p.height; y++)
        for (u32 x = 0; x < p.width; x++) {
            const float px = (x + 0.5f) / s, py = (y + 0.5f) / s;
            const bool inside = spec.radius > 0 ? std::hypot(px - spec.centre_x, py - spec.centre_y) < spec.radius
                                                : px >= spec.x0 && px < spec.x1 && py >= spec.y0 && py < spec.y1;
            if (inside) p.at(x, y) = rgba(250, 238, 190);
        }
    return p;
}

u32 alpha_at(const Picture& p, Point q) {
    return channel(p.at(u32(q.x), u32(q.y)), 3);
}

}  // namespace

TEST_F(Badges, AnXboxDeviceDrawsYOnTheXIconsAndLbRbOnTheShoulderIcons) {
    embr_buttons_apply_style(button_style_xbox);
    constexpr u32 s = 4;
    std::vector<Picture> afters;
    for (u32 n = 0; n < button_icon_count; n++) {
        const ButtonIconSpec& spec = embr_button_icons[n];
        const Picture before = make_icon(spec, s);
        Picture after = before;
        embr_buttons_draw_icon(spec, after.bytes(), after.width, after.height);
        write_pair("icon" + std::to_string(n) + "-xbox", before, after);
        afters.push_back(after);
        const std::string what = "icon " + std::to_string(n);
        const float cx = spec.centre_x * s, cy = spec.centre_y * s, size = spec.size * s;
        if (spec.label == 2) {
            const float u = size / 3;
            const auto at = [&](Point g) { return drawn_at(cx - 2 * u, cy - 3 * u, u, cx, cy, spec.flags, g.x, g.y); };
            for (Point g : y_only) EXPECT_GT(alpha_at(after, at(g)), 200u) << what;
            if (spec.outline == 0) {
                for (Point g : x_only) EXPECT_EQ(alpha_at(after, at(g)), 0u) << what;
            }
            // The ink is the icon's own colour.
            const Point stem = at({2, 5});
            EXPECT_EQ(after.at(u32(stem.x), u32(stem.y)) & 0xFFFFFFu, rgba(250, 238, 190) & 0xFFFFFFu) << what;
            continue;
        }
        // "LB" or "RB": two characters on the narrower unit.
        const float u = 2.1f * size / 9.3f, width = 9.3f * u;
        const char first = spec.label == 4 ? 'L' : 'R';
        const auto at = [&](u32 k, Point g) {
            return drawn_at(cx - width / 2 + 5.3f * u * k, cy - 3 * u, u, cx, cy, spec.flags, g.x, g.y);
        };
        EXPECT_GT(alpha_at(after, at(0, {0, 3})), 200u) << what << ": the " << first << "'s stem";
        EXPECT_GT(alpha_at(after, at(1, {0, 3})), 200u) << what << ": the B's stem";
        EXPECT_GT(alpha_at(after, at(1, {4, 4.5f})), 200u) << what << ": the B's lower bow";
        if (spec.outline == 0) {
            EXPECT_EQ(alpha_at(after, at(0, {1.5f, 4.5f})), 0u) << what << ": inside the " << first;
            EXPECT_EQ(alpha_at(after, at(1, {2, 1.5f})), 0u) << what << ": inside the B's upper bow";
        }
    }
    const Picture all = sheet_of(afters);
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/icons-xbox-4x.png", all.upright(), all.width, all.height,
                  "row %u from the top");
}

// A Nintendo device with the game's L on the left trigger ("ZL"): the two
// characters take the narrower unit 2.1 S / 9.3 and the half-width 0.17 S,
// read back from the label's extent along and across the text.
TEST_F(Badges, ZlOnTheShoulderIconTakesTheNarrowerUnitAndStroke) {
    input_pad_bindings()[HID_L] = input_pad_lt;
    embr_buttons_apply_style(button_style_nintendo);
    char text[3];
    u32 symbol = 0;
    ASSERT_EQ(embr_buttons_shoulder_label(0, text, &symbol), 1);
    ASSERT_STREQ(text, "ZL");
    constexpr u32 s = 4;
    const ButtonIconSpec& spec = embr_button_icons[1];
    const Picture before = make_icon(spec, s);
    Picture after = before;
    embr_buttons_draw_icon(spec, after.bytes(), after.width, after.height);
    write_pair("icon1-zl", before, after);
    i32 x0 = 1 << 20, x1 = -1, y0 = 1 << 20, y1 = -1;
    for (u32 y = 0; y < after.height; y++)
        for (u32 x = 0; x < after.width; x++)
            if (channel(after.at(x, y), 3) > 0) {
                x0 = std::min(x0, i32(x));
                x1 = std::max(x1, i32(x));
                y0 = std::min(y0, i32(y));
                y1 = std::max(y1, i32(y));
            }
    ASSERT_GE(x1, x0);
    // Turned by the record's three quarter turns, the text runs down the
    // image: its length is 9.3 units, its height 6, each plus the stroke's
    // reach on both sides (the half-width and a quarter pixel of the soft
    // edge; a pixel is painted when any of its samples is reached).
    const float along = float(std::max(x1 - x0, y1 - y0) + 1), across = float(std::min(x1 - x0, y1 - y0) + 1);
    const float u = (along - across) / 3.3f;
    const float size = spec.size * s;
    EXPECT_NEAR(u, 2.1f * size / 9.3f, 1.0f) << "not S / 3 = " << size / 3;
    // The L's stem across: the painted run through it is twice the reach
    // (half-width and a quarter pixel), and up to a pixel more where
    // samples at either end are reached.
    const float cx = spec.centre_x * s, cy = spec.centre_y * s, unit = 2.1f * size / 9.3f;
    const Point stem = drawn_at(cx - 4.65f * unit + 5.3f * unit, cy - 3 * unit, unit, cx, cy, spec.flags, 0, 3);
    const Point beside = drawn_at(cx - 4.65f * unit + 5.3f * unit, cy - 3 * unit, unit, cx, cy, spec.flags, 1, 3);
    const bool across_x = std::fabs(beside.x - stem.x) > std::fabs(beside.y - stem.y);
    int run = 0;
    for (int step : {-1, 1})
        for (int i = step > 0 ? 0 : -1;; i += step) {
            const i32 x = i32(stem.x) + (across_x ? i : 0), y = i32(stem.y) + (across_x ? 0 : i);
            if (x < 0 || y < 0 || x >= i32(after.width) || y >= i32(after.height)) break;
            if (channel(after.at(u32(x), u32(y)), 3) == 0) break;
            run++;
        }
    const float reach = 0.17f * size + 0.25f * s;
    EXPECT_GE(float(run), 2 * reach - 1) << "half-width 0.17 S";
    EXPECT_LE(float(run), 2 * reach + 2) << "not 0.22 S: " << 2 * (0.22f * size + 0.25f * s);
}

// VXN_EMBR_BADGE_TEST: '7' on every badge and icon whatever the style; a
// lower-case letter has no glyph and draws nothing.
TEST_F(Badges, TheBadgeTestSwitchDrawsItsDigitEverywhereAndNothingForLowerCase) {
    constexpr u32 s = 2;
    for (const char* value : {"7", "x"}) {
        embr_buttons_reset_for_test();
        plat::env_set("VXN_EMBR_BADGE_TEST", value);
        const bool draws = value[0] == '7';
        for (u32 n = 0; n < button_badge_count; n++) {
            const Picture before = make_badge(embr_button_badges[n], s);
            Picture after = before;
            embr_buttons_draw_badge(embr_button_badges[n], after.bytes(), after.width, after.height);
            EXPECT_EQ(after.pixels != before.pixels, draws) << value << " on badge " << n;
            if (draws && n == 1) write_pair("badge1-test7", before, after);
        }
        for (u32 n = 0; n < button_icon_count; n++) {
            const Picture before = make_icon(embr_button_icons[n], s);
            Picture after = before;
            embr_buttons_draw_icon(embr_button_icons[n], after.bytes(), after.width, after.height);
            EXPECT_EQ(after.pixels != before.pixels, draws) << value << " on icon " << n;
        }
    }
    // The 7's bar across its top and its foot, on badge 1 (the game's X at
    // its own scale: the 7 is drawn whatever the style).
    embr_buttons_reset_for_test();
    plat::env_set("VXN_EMBR_BADGE_TEST", "7");
    const ButtonBadgeSpec& spec = embr_button_badges[1];
    Picture p = make_badge(spec, 4);
    embr_buttons_draw_badge(spec, p.bytes(), p.width, p.height);
    const ButtonBadgeEntry& e = spec.entries[0];
    const float cx = e.centre_x * 4, cy = e.centre_y * 4, u = e.size * 4 / 3;
    const auto at = [&](Point g) { return drawn_at(cx - 2 * u, cy - 3 * u, u, cx, cy, e.flags, g.x, g.y); };
    // The slant from (4, 0) down to (1.5, 6); the old X's lower arm erased.
    EXPECT_TRUE(dark_at(p, at({2.75f, 3})));
    EXPECT_TRUE(dark_at(p, at({2.125f, 4.5f})));
    EXPECT_FALSE(dark_at(p, at({1, 4.5f})));
}
