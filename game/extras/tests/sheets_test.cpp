// The icon sheets redrawn for the device, on synthetic sheets of the game's
// sizes: every cell of a record a bright button with a dark pattern of its
// own, the rest of the sheet a pattern the redraw must not touch. Swaps are
// checked cell for cell against the cells as they were; letters against
// the same cell redrawn with that letter as a face key; pictures against
// goldens (TDW_RECORD_GOLDEN=1 records them), written before and after into
// extras-pictures/.
#include "game/extras/sheets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "extras_fixture.h"
#include "game/extras/buttons.h"
#include "golden_support.h"
#include "video/input/controls.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 face = 13, shoulder = 18;

u32 cell_width(u32 i) {
    return i == 4 || i == 5 ? shoulder : face;
}

// A sheet at scale s: the background a diagonal pattern, each cell a
// bright button (brightness is min(R, A)) with a dark mark at a place of
// the cell's own and a lighter ring.
Picture make_sheet(const IconSheetSpec& spec, u32 s, int contrast = 200) {
    Picture p(spec.width * s, spec.height * s);
    for (u32 y = 0; y < p.height; y++)
        for (u32 x = 0; x < p.width; x++) p.at(x, y) = rgba((x * 7 + y * 3) & 255, (x ^ y) & 255, 90, 200);
    for (u32 i = 0; i < 10; i++) {
        if (spec.cells[i][0] < 0) continue;
        const u32 w = cell_width(i) * s, h = face * s;
        const u32 x0 = u32(spec.cells[i][0]) * s, y0 = u32(spec.cells[i][1]) * s;
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) {
                const bool ring = x < s || y < s || x >= w - s || y >= h - s;
                const bool mark =
                    x / s >= 3 + i % 5 && x / s < 6 + i % 5 && y / s >= 3 + i / 5 * 3 && y / s < 6 + i / 5 * 3;
                const u32 bright = 40 + u32(contrast);
                p.at(x0 + x, y0 + y) = ring   ? rgba(120, 110, 100, 255)
                                       : mark ? rgba(40, 30 + 10 * i, 60, 255)
                                              : rgba(bright, bright - 10, 200, 255);
            }
    }
    return p;
}

Picture cut(const Picture& p, u32 x0, u32 y0, u32 w, u32 h) {
    Picture c(w, h);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) c.at(x, y) = p.at(x0 + x, y0 + y);
    return c;
}

Picture cell(const IconSheetSpec& spec, const Picture& p, u32 i, u32 s) {
    return cut(p, u32(spec.cells[i][0]) * s, u32(spec.cells[i][1]) * s, cell_width(i) * s, face * s);
}

// Whether the sheet outside the cells (and their margins) is as it was.
bool outside_cells_same(const IconSheetSpec& spec, const Picture& a, const Picture& b, u32 s) {
    for (u32 y = 0; y < a.height; y++)
        for (u32 x = 0; x < a.width; x++) {
            bool in = false;
            for (u32 i = 0; i < 10 && !in; i++) {
                if (spec.cells[i][0] < 0) continue;
                const i32 cx = (spec.cells[i][0] - 1) * i32(s), cy = (spec.cells[i][1] - 1) * i32(s);
                in = i32(x) >= cx && i32(x) < cx + i32((cell_width(i) + 2) * s) && i32(y) >= cy &&
                     i32(y) < cy + i32((face + 2) * s);
            }
            if (!in && a.at(x, y) != b.at(x, y)) return false;
        }
    return true;
}

void write_pair(const std::string& name, const Picture& before, const Picture& after) {
    fs::create_directories("extras-pictures");
    golden_write_png("extras-pictures/" + name + "-before.png", before.upright(), before.width, before.height);
    golden_write_png("extras-pictures/" + name + "-after.png", after.upright(), after.width, after.height);
}

// The part of a sheet around its cells, for the goldens (a whole sheet is
// mostly untouched background).
Picture around_cells(const IconSheetSpec& spec, const Picture& p, u32 s) {
    i32 x0 = 1 << 20, y0 = 1 << 20, x1 = 0, y1 = 0;
    for (u32 i = 0; i < 10; i++) {
        if (spec.cells[i][0] < 0) continue;
        x0 = std::min(x0, spec.cells[i][0] - 1);
        y0 = std::min(y0, spec.cells[i][1] - 1);
        x1 = std::max(x1, spec.cells[i][0] + i32(cell_width(i)) + 1);
        y1 = std::max(y1, spec.cells[i][1] + i32(face) + 1);
    }
    return cut(p, u32(x0) * s, u32(y0) * s, u32(x1 - x0) * s, u32(y1 - y0) * s);
}

class Sheets : public ::testing::Test {
protected:
    void SetUp() override {
        input_bindings_reset();
        embr_buttons_reset_for_test();
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(Sheets, XboxDefaultsSwapTheXAndYCellsAndKeepAAndB) {
    embr_buttons_apply_style(button_style_xbox);
    const IconSheetSpec& spec = embr_icon_sheets[1];
    const Picture before = make_sheet(spec, 1);
    Picture after = before;
    embr_buttons_draw_sheet(2, after.bytes(), after.width, after.height);
    write_pair("sheet2-xbox", before, after);
    EXPECT_EQ(cell(spec, after, 0, 1).pixels, cell(spec, before, 0, 1).pixels) << "A";
    EXPECT_EQ(cell(spec, after, 1, 1).pixels, cell(spec, before, 1, 1).pixels) << "B";
    EXPECT_EQ(cell(spec, after, 2, 1).pixels, cell(spec, before, 3, 1).pixels) << "X shows Y's picture";
    EXPECT_EQ(cell(spec, after, 3, 1).pixels, cell(spec, before, 2, 1).pixels) << "Y shows X's picture";
    for (u32 i = 4; i < 10; i++) EXPECT_EQ(cell(spec, after, i, 1).pixels, cell(spec, before, i, 1).pixels) << i;
    EXPECT_TRUE(outside_cells_same(spec, before, after, 1));
}

TEST_F(Sheets, NintendoDefaultsSwapAAndBAndKeepXAndY) {
    embr_buttons_apply_style(button_style_nintendo);
    for (u32 n = 1; n <= 3; n++) {
        const IconSheetSpec& spec = embr_icon_sheets[n - 1];
        const Picture before = make_sheet(spec, 1);
        Picture after = before;
        embr_buttons_draw_sheet(n, after.bytes(), after.width, after.height);
        EXPECT_EQ(cell(spec, after, 0, 1).pixels, cell(spec, before, 1, 1).pixels) << "sheet " << n << ": A";
        EXPECT_EQ(cell(spec, after, 1, 1).pixels, cell(spec, before, 0, 1).pixels) << "sheet " << n << ": B";
        for (u32 i = 2; i < 10; i++) {
            if (spec.cells[i][0] < 0) continue;
            EXPECT_EQ(cell(spec, after, i, 1).pixels, cell(spec, before, i, 1).pixels)
                << "sheet " << n << " cell " << i;
        }
        EXPECT_TRUE(outside_cells_same(spec, before, after, 1)) << n;
    }
}

// Sheet 3 has only A and B: a field pointing at X or Y leaves that cell.
TEST_F(Sheets, OnTheThirdSheetAFieldPointingAtAnAbsentCellLeavesItsCell) {
    const IconSheetSpec& spec = embr_icon_sheets[2];
    embr_buttons_layout.store((0xE4u & ~0xFu) | 2u | (3u << 2));  // A shows X, B shows Y
    const Picture before = make_sheet(spec, 1);
    Picture after = before;
    embr_buttons_draw_sheet(3, after.bytes(), after.width, after.height);
    EXPECT_EQ(after.pixels, before.pixels);
    embr_buttons_layout.store((0xE4u & ~0xFu) | 1u | (2u << 2));  // A shows B, B shows X
    embr_buttons_draw_sheet(3, after.bytes(), after.width, after.height);
    EXPECT_EQ(cell(spec, after, 0, 1).pixels, cell(spec, before, 1, 1).pixels);
    EXPECT_EQ(cell(spec, after, 1, 1).pixels, cell(spec, before, 1, 1).pixels);
}

namespace {

// A cell as the redraw paints it with a letter: the same sheet with that
// letter as the A key alone.
Picture a_cell_with(const IconSheetSpec& spec, u8 letter, u32 s) {
    Picture p = make_sheet(spec, s);
    embr_buttons_layout.store(button_layout_identity);
    embr_buttons_ps_symbols.store(0);
    embr_buttons_face_keys.store(letter);
    embr_buttons_shoulder_keys.store(0);
    embr_buttons_dpad_keys.store(0);
    embr_buttons_draw_sheet_with(spec, p.bytes(), p.width, p.height);
    return cell(spec, p, 0, s);
}

bool dark_inside(const Picture& c) {
    for (u32 y = c.height / 4; y < c.height - c.height / 4; y++)
        for (u32 x = c.width / 4; x < c.width - c.width / 4; x++)
            if (std::min(channel(c.at(x, y), 0), channel(c.at(x, y), 3)) < 120) return true;
    return false;
}

}  // namespace

TEST_F(Sheets, KeyboardDefaultsLetterTheFaceShoulderAndDpadCells) {
    embr_buttons_apply_style(button_style_keyboard);
    ASSERT_EQ(embr_buttons_face_keys.load(), u32('F' | ' ' << 8 | 'R' << 16 | 'V' << 24));
    ASSERT_EQ(embr_buttons_shoulder_keys.load(), u32('Q' | 'E' << 8));
    ASSERT_EQ(embr_buttons_dpad_keys.load(), u32('1' | '4' << 8 | '2' << 16 | '3' << 24));
    const u32 face_keys = embr_buttons_face_keys.load(), shoulder_keys = embr_buttons_shoulder_keys.load(),
              dpad_keys = embr_buttons_dpad_keys.load();
    std::vector<Picture> goldens;
    for (u32 n = 1; n <= 3; n++) {
        const IconSheetSpec& spec = embr_icon_sheets[n - 1];
        embr_buttons_apply_style(button_style_keyboard);
        const Picture before = make_sheet(spec, 1);
        Picture after = before;
        embr_buttons_draw_sheet(n, after.bytes(), after.width, after.height);
        write_pair("sheet" + std::to_string(n) + "-keyboard", before, after);
        goldens.push_back(around_cells(spec, after, 1));
        EXPECT_TRUE(outside_cells_same(spec, before, after, 1)) << n;
        for (u32 i = 0; i < 6; i++) {
            if (spec.cells[i][0] < 0) continue;
            EXPECT_NE(cell(spec, after, i, 1).pixels, cell(spec, before, i, 1).pixels)
                << "sheet " << n << " cell " << i;
            // The old mark filled with the button's brightest colour, the
            // letter's strokes in its darkest.
            EXPECT_TRUE(dark_inside(cell(spec, after, i, 1))) << "sheet " << n << " cell " << i;
        }
        // The face cells as the A cell would show each key.
        const Picture a_f = a_cell_with(spec, 'F', 1);
        if (spec.cells[0][0] >= 0) {
            embr_buttons_apply_style(button_style_keyboard);
            EXPECT_EQ(cell(spec, after, 0, 1).pixels, a_f.pixels) << "sheet " << n << ": F on A";
        }
        if (n != 2) continue;
        // D-pad cells: copies of the A cell and its margin showing the keys.
        const i32 ax = spec.cells[0][0], ay = spec.cells[0][1];
        const Picture a_block = cut(before, u32(ax - 1), u32(ay - 1), 15, 15);
        const char keys[4] = {'1', '4', '2', '3'};
        for (u32 d = 0; d < 4; d++) {
            const i32 x = spec.cells[6 + d][0], y = spec.cells[6 + d][1];
            const Picture block = cut(after, u32(x - 1), u32(y - 1), 15, 15);
            for (u32 yy = 0; yy < 15; yy++)
                for (u32 xx = 0; xx < 15; xx++)
                    if (xx == 0 || yy == 0 || xx == 14 || yy == 14) {
                        ASSERT_EQ(block.at(xx, yy), a_block.at(xx, yy)) << "margin of D-pad " << d;
                    }
            const Picture want = a_cell_with(spec, u8(keys[d]), 1);
            EXPECT_EQ(cell(spec, after, 6 + d, 1).pixels, want.pixels) << "D-pad " << d << " shows " << keys[d];
        }
    }
    embr_buttons_face_keys.store(face_keys);
    embr_buttons_shoulder_keys.store(shoulder_keys);
    embr_buttons_dpad_keys.store(dpad_keys);
    for (u32 n = 0; n < 3; n++)
        golden_expect(std::string(TDW_GOLDEN_DIR) + "/sheet" + std::to_string(n + 1) + "-keyboard.png",
                      goldens[n].upright(), goldens[n].width, goldens[n].height, "row %u from the top");
}

TEST_F(Sheets, PlayStationSymbolsGoOnTheFaceCells) {
    embr_buttons_apply_style(button_style_playstation);
    const IconSheetSpec& spec = embr_icon_sheets[0];
    const Picture before = make_sheet(spec, 1);
    Picture after = before;
    embr_buttons_draw_sheet(1, after.bytes(), after.width, after.height);
    write_pair("sheet1-playstation", before, after);
    for (u32 i = 0; i < 4; i++) EXPECT_TRUE(dark_inside(cell(spec, after, i, 1))) << i;
    // Four different symbols: four different cells.
    for (u32 i = 0; i < 4; i++)
        for (u32 j = i + 1; j < 4; j++)
            EXPECT_NE(cell(spec, after, i, 1).pixels, cell(spec, after, j, 1).pixels) << i << " " << j;
    const Picture c = around_cells(spec, after, 1);
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/sheet1-playstation.png", c.upright(), c.width, c.height,
                  "row %u from the top");
}

TEST_F(Sheets, ATwiceAsLargeSheetGetsDoubledCellsAndAnOddShapeNone) {
    embr_buttons_apply_style(button_style_keyboard);
    const IconSheetSpec& spec = embr_icon_sheets[0];
    const Picture before = make_sheet(spec, 2);
    Picture after = before;
    embr_buttons_draw_sheet(1, after.bytes(), 1024, 512);
    write_pair("sheet1-2x-keyboard", before, after);
    EXPECT_TRUE(outside_cells_same(spec, before, after, 2));
    for (u32 i = 0; i < 4; i++) {
        const Picture c = cell(spec, after, i, 2);
        ASSERT_EQ(c.width, 26u);
        EXPECT_NE(c.pixels, cell(spec, before, i, 2).pixels) << i;
    }
    // 1024 x 256: twice as wide, as high: no whole scale.
    Picture wide(1024, 256, rgba(200, 200, 200));
    for (u32 y = 0; y < 256; y++)
        for (u32 x = 0; x < 1024; x++) wide.at(x, y) = before.at(x, y);
    const Picture wide_before = wide;
    embr_buttons_draw_sheet(1, wide.bytes(), 1024, 256);
    EXPECT_EQ(wide.pixels, wide_before.pixels);
}

TEST_F(Sheets, AFaceCellOfLittleContrastStays) {
    embr_buttons_apply_style(button_style_keyboard);
    const IconSheetSpec& spec = embr_icon_sheets[1];
    for (int contrast : {63, 64}) {
        // The inner part's brightness runs from the mark's 40 up to 40 +
        // contrast (the button's own colour).
        Picture p = make_sheet(spec, 1, contrast);
        for (u32 i = 0; i < 10; i++) {
            if (spec.cells[i][0] < 0) continue;
            for (u32 y = 0; y < face; y++)
                for (u32 x = 0; x < cell_width(i); x++) {
                    u32& q = p.at(u32(spec.cells[i][0]) + x, u32(spec.cells[i][1]) + y);
                    if (channel(q, 0) < 60) q = rgba(40, 40, 60, 255);
                }
        }
        const Picture before = p;
        embr_buttons_draw_sheet(2, p.bytes(), p.width, p.height);
        const bool changed = cell(spec, p, 0, 1).pixels != cell(spec, before, 0, 1).pixels;
        EXPECT_EQ(changed, contrast > 63) << "a brightness range of " << contrast;
    }
}
