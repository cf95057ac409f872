// The button glyph cells redrawn in sheet images made here: a fixture font
// found in guest memory gives the plan; the sheet image holds ring-shaped
// button glyphs and bar-shaped letters at the font's cells, at twice the
// sheet's size as a texture pack's replacement would be.
#include "game/extras/font_cells.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "content/texpack.h"
#include "font_fixture.h"
#include "game/extras/buttons.h"
#include "game/extras/font.h"
#include "golden_support.h"
#include "platform/system.h"
#include "video/input/controls.h"

namespace {

constexpr u32 sheet_w = 512, sheet_h = 1024;

// A sheet image W x H at scale s (its first row the sheet's last texel row).
struct SheetImage {
    u32 width, height, s;
    std::vector<u32> px;
    SheetImage(u32 scale) : width(sheet_w * scale), height(sheet_h * scale), s(scale), px(size_t(width) * height) {}
    // Pixel (j, i) of a cell's image (i counting texel rows as stored).
    u32& at(const GlyphCell& c, int j, int i) {
        return px[size_t(height - 1 - (s * u32(c.y) + u32(i))) * width + s * u32(c.x) + u32(j)];
    }
};

GlyphCell cell_at(int g) {
    GlyphCell c;
    c.x = (g % 26) * 19 + 1;
    c.y = (g / 26) * 25 + 1;
    c.width = 18;
    c.height = 24;
    c.valid = 1;
    return c;
}

// A button glyph: a ring of alpha 255 around the cell's middle and a mark
// inside (its colour tells the targets apart), alpha 200.
void paint_button(SheetImage& im, const GlyphCell& c, u32 mark, u32 alpha = 255) {
    const f32 w = f32(c.width * int(im.s)), h = f32(c.height * int(im.s));
    for (int i = 0; i < int(h); i++)
        for (int j = 0; j < int(w); j++) {
            const f32 r = std::hypot(f32(j) + 0.5f - w / 2, f32(i) + 0.5f - h / 2) / w;
            u32 v = 0;
            if (r > 0.36f && r < 0.48f) v = alpha << 24 | 0x303030;
            if (r < 0.2f) v = (alpha * 200 / 255) << 24 | mark;
            im.at(c, j, i) = v;
        }
}

// A letter: a bar of alpha 255 in the middle third of the cell.
void paint_letter(SheetImage& im, const GlyphCell& c) {
    const int w = c.width * int(im.s), h = c.height * int(im.s);
    for (int i = h / 4; i < 3 * h / 4; i++)
        for (int j = w / 3; j < 2 * w / 3; j++) im.at(c, j, i) = 0xFF000000u;
}

// A digit: a bar lying in the middle of the cell.
void paint_digit(SheetImage& im, const GlyphCell& c) {
    const int w = c.width * int(im.s), h = c.height * int(im.s);
    for (int i = 2 * h / 5; i < 3 * h / 5; i++)
        for (int j = w / 6; j < 5 * w / 6; j++) im.at(c, j, i) = 0xFF000000u;
}

// L and R: a rectangular frame of alpha 255 with an empty inside.
void paint_frame(SheetImage& im, const GlyphCell& c) {
    const int w = c.width * int(im.s), h = c.height * int(im.s);
    for (int i = 2; i < h - 2; i++)
        for (int j = 1; j < w - 1; j++) {
            const bool edge = i < 5 || i >= h - 5 || j < 4 || j >= w - 4;
            im.at(c, j, i) = edge ? 0xFF202020u : 0x10000000u;
        }
}

SheetImage game_sheet(u32 s) {
    SheetImage im(s);
    for (int t = 0; t < 4; t++) paint_button(im, cell_at(fixture_button_glyph + t), 0x000011u * u32(t + 1));
    for (int t = 4; t < 6; t++) paint_frame(im, cell_at(fixture_button_glyph + t));
    for (char c = 'A'; c <= 'Z'; c++) paint_letter(im, cell_at(fixture_letter_glyph(c)));
    for (char c = '0'; c <= '9'; c++) paint_digit(im, cell_at(fixture_digit_glyph(c)));
    return im;
}

CellImage cell_of(SheetImage& im, int g) {
    return embr_font_cell_pixels(im.px.data(), im.width, im.height, cell_at(g), im.s);
}

class FontCells : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        for (const char* v : {"VXN_EMBR_FONTDBG", "EMBR_BUTTON_ICONS", "VXN_EMBR_NO_FONTSCAN"}) plat::env_unset(v);
        embr_font_reset_for_test();
        embr_font_cells_reset_for_test();
        guest_mem_reset_for_test();
        input_bindings_reset();
        embr_buttons_reset_for_test();
        FixtureFont f;
        fixture_place_font(f);
        accepted = {city_hash64(guest_mem_base + f.at + fixture_sheet, f.sheet_size)};
        embr_font_set_hashes_for_test(&accepted);
    }
    void TearDown() override {
        embr_font_reset_for_test();
        embr_font_cells_reset_for_test();
        embr_font_set_hashes_for_test(nullptr);
        for (const char* v : {"VXN_EMBR_FONTDBG", "EMBR_BUTTON_ICONS"}) plat::env_unset(v);
    }
    // The style forced and the plan made (the font found first).
    static void style(const char* forced) {
        plat::env_set("EMBR_BUTTON_ICONS", forced);
        embr_font_reset_for_test();
        embr_font_glyphs_frame();
        embr_font_wait_scan_for_test();
        embr_font_glyphs_frame();
    }
    std::vector<u64> accepted;
};

struct Rect {
    i32 x, y, w, h;
    std::vector<u32> px;
};
void record(void* user, i32 x, i32 y, i32 w, i32 h, const u8* rgba) {
    auto* out = static_cast<std::vector<Rect>*>(user);
    const u32* p = reinterpret_cast<const u32*>(rgba);
    out->push_back({x, y, w, h, std::vector<u32>(p, p + size_t(w) * h)});
}

}  // namespace

TEST_F(FontCells, AtTwiceTheSheetTheCellsAreHandedOutAtEvenPlaces) {
    plat::env_set("VXN_EMBR_FONTDBG", "2");
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    style("playstation");
    SheetImage im = game_sheet(2);
    const SheetImage before = im;
    const std::string folder = plat::env_get("TMPDIR") ? plat::env_get("TMPDIR") : "/tmp";
    const std::string here = plat::working_folder();
    ASSERT_TRUE(plat::set_working_folder(folder));
    for (int t = 0; t < 6; t++) std::remove(("fontcell_" + std::to_string(t) + "_36x48.rgba").c_str());
    testing::internal::CaptureStderr();
    embr_font_redraw_sheet(im.px.data(), im.width, im.height);
    testing::internal::GetCapturedStderr();
    // One file per valid target, 36 x 48 pixels each, as the sheet now holds.
    for (int t = 0; t < 6; t++) {
        const std::string name = "fontcell_" + std::to_string(t) + "_36x48.rgba";
        FILE* f = std::fopen(name.c_str(), "rb");
        ASSERT_TRUE(f) << name;
        std::vector<u32> bytes(36 * 48 + 1);
        EXPECT_EQ(std::fread(bytes.data(), 4, bytes.size(), f), 36u * 48);
        std::fclose(f);
        bytes.pop_back();
        EXPECT_EQ(bytes, cell_of(im, fixture_button_glyph + t).pixels) << name;
        std::remove(name.c_str());
    }
    ASSERT_TRUE(plat::set_working_folder(here));
    // The face glyphs changed (their insides), the shoulders stayed (no label).
    for (int t = 0; t < 4; t++)
        EXPECT_NE(cell_of(im, fixture_button_glyph + t).pixels,
                  cell_of(const_cast<SheetImage&>(before), fixture_button_glyph + t).pixels)
            << t;
    std::vector<Rect> rects;
    EXPECT_EQ(embr_font_write_cells(im.width, im.height, record, &rects), 1);
    ASSERT_EQ(rects.size(), 6u);
    for (size_t t = 0; t < rects.size(); t++) {
        const Rect& r = rects[t];
        const GlyphCell c = cell_at(fixture_button_glyph + int(t));
        EXPECT_EQ(r.x % 2, 0);
        EXPECT_EQ(r.y % 2, 0);
        EXPECT_EQ(r.x, 2 * c.x);
        EXPECT_EQ(r.y, i32(im.height) - 2 * (c.y + c.height));
        EXPECT_EQ(r.w, 36);
        EXPECT_EQ(r.h, 48);
        // The rectangle's pixels in image rows are the redrawn sheet's.
        for (int i = 0; i < r.h; i++)
            for (int j = 0; j < r.w; j++)
                ASSERT_EQ(r.px[size_t(i) * r.w + j], im.px[size_t(r.y + i) * im.width + r.x + j]) << t;
    }
}

TEST_F(FontCells, AnImageOfAnotherShapeOrANeverRedrawnSizeIsLeftAlone) {
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    style("playstation");
    std::vector<u32> square(1024 * 1024, 0x80FFFFFFu);
    const std::vector<u32> copy = square;
    embr_font_redraw_sheet(square.data(), 1024, 1024);
    EXPECT_EQ(square, copy);
    std::vector<Rect> rects;
    EXPECT_EQ(embr_font_write_cells(1024, 1024, record, &rects), 0);
    EXPECT_EQ(embr_font_write_cells(1024, 2048, record, &rects), 0);  // never redrawn at that size
    EXPECT_TRUE(rects.empty());
}

TEST_F(FontCells, AFaceGlyphTakesAnothersWholePicture) {
    embr_buttons_layout.store(1 | 0 << 2 | 2 << 4 | 3 << 6);  // A and B swapped
    style("xbox");
    SheetImage im = game_sheet(2);
    const CellImage a = cell_of(im, fixture_button_glyph), b = cell_of(im, fixture_button_glyph + 1);
    const CellImage x = cell_of(im, fixture_button_glyph + 2);
    embr_font_redraw_sheet(im.px.data(), im.width, im.height);
    EXPECT_EQ(cell_of(im, fixture_button_glyph).pixels, b.pixels);
    EXPECT_EQ(cell_of(im, fixture_button_glyph + 1).pixels, a.pixels);
    EXPECT_EQ(cell_of(im, fixture_button_glyph + 2).pixels, x.pixels);
}

TEST_F(FontCells, AFaceGlyphWithoutInkKeepsItsPicture) {
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    style("playstation");
    SheetImage im = game_sheet(1);
    paint_button(im, cell_at(fixture_button_glyph + 2), 0x5555, 96);  // nothing above 96
    const CellImage faint = cell_of(im, fixture_button_glyph + 2);
    const CellImage y = cell_of(im, fixture_button_glyph + 3);
    embr_font_redraw_sheet(im.px.data(), im.width, im.height);
    EXPECT_EQ(cell_of(im, fixture_button_glyph + 2).pixels, faint.pixels);
    EXPECT_NE(cell_of(im, fixture_button_glyph + 3).pixels, y.pixels);
}

TEST_F(FontCells, ASymbolIsDrawnInsideTheRingAndTheRingStays) {
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    style("playstation");
    SheetImage im = game_sheet(2);
    const CellImage before = cell_of(im, fixture_button_glyph);  // cross
    embr_font_redraw_sheet(im.px.data(), im.width, im.height);
    const CellImage after = cell_of(im, fixture_button_glyph);
    // The ink box is the ring's: centre (18, 24), size k = 36 * 0.96.
    int kept = 0, changed = 0;
    f32 k = 0;
    {
        int lo = 99, hi = -1;
        for (int j = 0; j < 36; j++)
            for (int i = 0; i < 48; i++)
                if ((before.pixels[size_t(i) * 36 + j] >> 24) > 96) lo = std::min(lo, j), hi = std::max(hi, j);
        k = f32(hi - lo + 1);
    }
    for (int i = 0; i < 48; i++)
        for (int j = 0; j < 36; j++) {
            const f32 u = (f32(j) + 0.5f - 18) / k, v = (f32(i) + 0.5f - 24) / k;
            const u32 p = after.pixels[size_t(i) * 36 + j];
            if (std::hypot(u, v) >= 0.345f) {
                kept += p == before.pixels[size_t(i) * 36 + j];
                continue;
            }
            changed++;
            EXPECT_EQ(p & 0xFFFFFF, 0xFFFFFFu);
            // An independent reading of the cross: near a diagonal it is
            // ink, well away from both it is clear.
            const f32 d = std::min(std::fabs(u - v), std::fabs(u + v)) / std::sqrt(2.0f);
            const bool on_arms = std::max(std::fabs(u), std::fabs(v)) < 0.17f;
            if (d < 0.03f && on_arms) {
                EXPECT_GT(p >> 24, 200u) << j << "," << i;
            }
            if (d > 0.11f) {
                EXPECT_EQ(p >> 24, 0u) << j << "," << i;
            }
        }
    EXPECT_EQ(kept + changed, 36 * 48);
    EXPECT_EQ(kept, 36 * 48 - changed);
    EXPECT_GT(changed, 100);
}

TEST_F(FontCells, AShoulderTextIsWrittenInsideItsFrame) {
    embr_buttons_device_changed(1, SDL_CONTROLLER_TYPE_XBOXONE);
    input_pad_bindings()[HID_L] = SDL_CONTROLLER_BUTTON_LEFTSHOULDER;  // "LB"
    embr_buttons_refresh();
    style("xbox");
    SheetImage im = game_sheet(2);
    const GlyphCell l = cell_at(fixture_button_glyph + 4);
    const CellImage before = cell_of(im, fixture_button_glyph + 4);
    embr_font_redraw_sheet(im.px.data(), im.width, im.height);
    const CellImage after = cell_of(im, fixture_button_glyph + 4);
    // The frame's ink box runs over columns 1 to 34 and rows 2 to 45; the
    // inner box is inset by 14 % of it.
    const int ix = int(std::lround(0.14 * 34)), iy = int(std::lround(0.14 * 44));
    int ink_left = 0, ink_right = 0;
    for (int i = 0; i < 48; i++)
        for (int j = 0; j < 36; j++) {
            const bool inner = j >= 1 + ix && j <= 34 - ix && i >= 2 + iy && i <= 45 - iy;
            const u32 p = after.pixels[size_t(i) * 36 + j];
            if (!inner) {
                EXPECT_EQ(p, before.pixels[size_t(i) * 36 + j]) << j << "," << i;
                continue;
            }
            if ((p >> 24) > 128) (j < 18 ? ink_left : ink_right)++;
        }
    // Two bars, one each side of the middle.
    EXPECT_GT(ink_left, 20);
    EXPECT_GT(ink_right, 20);
    (void)l;
}

TEST_F(FontCells, TheShapesCoverage) {
    const struct {
        int symbol;
        f32 x, y, want;
    } cases[] = {
        {0, 0, 0, 1},         {0, 0.1f, 0.1f, 1},
        {0, 0.19f, 0, 0},     {1, 0.18f, 0, 1},
        {1, 0, 0, 0},         {1, 0, -0.18f, 1},
        {2, 0, 0.14f, 1},     {2, 0, 0, 0},
        {2, 0, -0.2f, 1},     {3, 0.16f, 0, 1},
        {3, 0.16f, 0.16f, 1}, {3, 0, 0, 0},
        {7, 0.16f, 0.05f, 1}, {1, 0.18f + 0.055f, 0, 0.5f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(embr_font_shape_coverage(c.symbol, c.x, c.y), c.want, 1e-5f)
            << c.symbol << " at " << c.x << "," << c.y;
}

// The six cells at twice the sheet's size as each style draws them, one row
// a style (the game's own first), against a golden (TDW_RECORD_GOLDEN=1
// records it); the cells are cut from the sheet's image, upright. The
// fixture's letters are bars standing up, its digits bars lying down.
TEST_F(FontCells, TheCellsOfEachStyleAgainstTheirGolden) {
    constexpr u32 cw = 36, ch = 48, columns = 6;
    const struct {
        const char* forced;
        void (*set)();
    } styles[] = {
        {"none", [] {}},
        {"playstation",
         [] {
             embr_buttons_device_changed(1, SDL_CONTROLLER_TYPE_PS4);
             input_pad_bindings()[HID_L] = SDL_CONTROLLER_BUTTON_LEFTSHOULDER;  // "L1"
             input_pad_bindings()[HID_R] = SDL_CONTROLLER_BUTTON_X;             // a square
             embr_buttons_refresh();
             embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
         }},
        {"keyboard",
         [] {
             embr_buttons_device_changed(0, 0);
             i32* keys = input_key_bindings();
             keys[HID_A] = ' ';
             keys[HID_B] = 'k';
             keys[HID_X] = '7';
             keys[HID_Y] = SDLK_F1;
             keys[HID_L] = 'e';
             keys[HID_R] = 'p';
             embr_buttons_refresh();
         }},
        {"xbox",
         [] {
             embr_buttons_device_changed(1, SDL_CONTROLLER_TYPE_XBOXONE);
             embr_buttons_refresh();
             embr_buttons_layout.store(1 | 0 << 2 | 3 << 4 | 2 << 6);
         }},
    };
    const u32 pw = cw * columns, ph = ch * u32(std::size(styles));
    std::vector<u32> picture(size_t(pw) * ph);
    for (size_t row = 0; row < std::size(styles); row++) {
        SCOPED_TRACE(styles[row].forced);
        // The buttons' style reads the switch too: set before its reset.
        if (row)
            plat::env_set("EMBR_BUTTON_ICONS", styles[row].forced);
        else
            plat::env_unset("EMBR_BUTTON_ICONS");
        testing::internal::CaptureStderr();
        input_bindings_reset();
        embr_buttons_reset_for_test();
        styles[row].set();
        embr_font_reset_for_test();
        embr_font_glyphs_frame();
        embr_font_wait_scan_for_test();
        embr_font_glyphs_frame();
        testing::internal::GetCapturedStderr();
        SheetImage im = game_sheet(2);
        embr_font_redraw_sheet(im.px.data(), im.width, im.height);
        for (u32 t = 0; t < columns; t++) {
            const GlyphCell c = cell_at(fixture_button_glyph + int(t));
            const u32 x0 = 2 * u32(c.x), y0 = im.height - 2 * u32(c.y + c.height);
            for (u32 i = 0; i < ch; i++)
                for (u32 j = 0; j < cw; j++) {
                    // The image's first row is the picture's bottom one.
                    const u32 p = im.px[size_t(y0 + ch - 1 - i) * im.width + x0 + j];
                    // Over black, so that the alpha shows.
                    const u32 a = p >> 24;
                    auto ch8 = [&](int k) { return ((p >> (8 * k)) & 255) * a / 255; };
                    picture[size_t(row * ch + i) * pw + t * cw + j] = ch8(0) | ch8(1) << 8 | ch8(2) << 16 | 0xFF000000u;
                }
        }
    }
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/font-cells-2x.png", picture, pw, ph, "row %u from the top");
}
