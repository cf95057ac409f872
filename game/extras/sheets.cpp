// The icon sheets redrawn for the device (sheets.h).
#include "game/extras/sheets.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "game/extras/buttons.h"
#include "game/extras/strokes.h"

// Redraws the button cells of an icon sheet in place, finding them by the corners in these
// records. embr_buttons_draw_sheet picks a record by number and embr_buttons_draw_sheet_with does
// the work: it cuts out the four face cells, puts them back in the layout's order, then paints
// symbols or key letters on the face, shoulder and D-pad cells. The copies cut at the start feed
// the later face and D-pad redraws, so one step does not build on another's result. redraw_cell
// takes its two colours from the cell itself, which lets it follow the image's own art.
const IconSheetSpec embr_icon_sheets[icon_sheet_count] = {
    {0x5223c28bc4470eb0ull,
     512,
     256,
     5,
     {{23, 204}, {87, 143}, {25, 221}, {105, 139}, {2, 226}, {63, 159}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}},
    {0xb0f410a02c69f9abull,
     1024,
     512,
     7,
     {{706, 66}, {691, 66}, {706, 51}, {691, 51}, {720, 66}, {720, 51}, {676, 66}, {661, 66}, {661, 51}, {676, 51}}},
    {0x6efc9bd1fd290c7aull,
     512,
     256,
     0,
     {{415, 46}, {426, 31}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}},
};

namespace {

// In game texels; the callers multiply them by the sheet's scale. A shoulder cell is 18 wide but
// as high as a face cell.
constexpr u32 face_cell = 13, shoulder_cell = 18;

// An image's view at a whole scale of its record.
struct Sheet {
    // Borrowed from the caller; put() writes through it although it is const.
    u8* rgba;
    // scale is the number of image pixels to one game texel, along both axes.
    u32 width, height, scale;

    // Whether cell i is there and lies inside the image at w x h game
    // texels.
    bool has(const IconSheetSpec& spec, u32 i, u32 w, u32 h) const {
        const i32 x = spec.cells[i][0], y = spec.cells[i][1];
        if (x < 0 || y < 0) return false;
        // Widened to 64 bits before the multiplication so that it cannot overflow. A cell at x =
        // 415 in an image at scale 2 ends at (415 + 13) * 2 = 856, inside a width of 1024.
        return u64(u32(x) + w) * scale <= width && u64(u32(y) + h) * scale <= height;
    }
    // y counts from the top while memory starts with the bottom row: in an image 256 high, y = 0
    // is row 255.
    u8* at(u32 x, u32 y) const { return rgba + (size_t(height - 1 - y) * width + x) * 4; }
    // The block whose corner is (x, y) in image pixels, rows from the top.
    std::vector<u8> cut(u32 x, u32 y, u32 w, u32 h) const {
        // The block is stored top row first, so rows are copied one at a time. Neither cut() nor
        // put() checks bounds; the caller must have done so.
        std::vector<u8> out(size_t(w) * h * 4);
        for (u32 r = 0; r < h; r++) std::memcpy(&out[size_t(r) * w * 4], at(x, y + r), size_t(w) * 4);
        return out;
    }
    void put(u32 x, u32 y, u32 w, u32 h, const u8* block) const {
        for (u32 r = 0; r < h; r++) std::memcpy(at(x, y + r), block + size_t(r) * w * 4, size_t(w) * 4);
    }
};

u8 brightness(const u8* p) {
    // The smaller of red and alpha, so a transparent pixel counts as dark whatever its colour.
    return std::min(p[0], p[3]);
}

// What a redrawn cell carries: a symbol of the sheet column, else a glyph.
struct CellLabel {
    // 0 means no symbol, and then the glyph is drawn.
    u32 symbol = 0;
    char glyph = 0;
};

// The cell redraw: the old label inside the bright button filled with its
// brightest colour and the new one painted in its darkest, with soft edges.
// False (out untouched) when the cell's inner part has too little contrast.
bool redraw_cell(const u8* source, u32 w, u32 h, const CellLabel& label, std::vector<u8>* out) {
    const u8* bright = nullptr;
    const u8* dark = nullptr;
    // Samples the middle half, away from the rim: for a 13-pixel side these are pixels 3 to 9.
    for (u32 y = h / 4; y < h - h / 4; y++)
        for (u32 x = w / 4; x < w - w / 4; x++) {
            const u8* p = source + (size_t(y) * w + x) * 4;
            if (!bright || brightness(p) > brightness(bright)) bright = p;
            if (!dark || brightness(p) < brightness(dark)) dark = p;
        }
    // A difference of at least 64 is needed; 200 against 137 is 63 and is refused.
    if (!bright || int(brightness(bright)) - int(brightness(dark)) <= 63) return false;
    const int top_brightness = brightness(bright);

    const float d = float(std::min(w, h));
    const float cx = float(w) / 2, cy = float(h) / 2;
    // The 4 x 6 glyph grid becomes d / 3 wide and d / 2 high about the centre. For an 18 x 13 cell
    // d is 13, the unit about 1.08 and the left edge 9 - 2.17 = 6.83.
    const float ox = cx - d / 6, oy = cy - d / 4, unit = d / 12;
    const float half = label.symbol ? 0.068f * d : 0.062f * d;
    const auto distance = [&](float x, float y) {
        return label.symbol ? embr_buttons_symbol_distance(label.symbol, SymbolColumn::sheet, cx, cy, d, x, y)
                            : embr_buttons_glyph_distance(label.glyph, ox, oy, unit, x, y);
    };

    // bright and dark point into source, so out must not share its storage.
    out->assign(source, source + size_t(w) * h * 4);
    for (u32 y = 0; y < h; y++) {
        // Finds the button's span in this row: the outermost pixels with at least half the top
        // brightness. A row without one is copied as it is.
        i32 first = -1, last = -1;
        for (u32 x = 0; x < w; x++)
            if (2 * int(brightness(source + (size_t(y) * w + x) * 4)) >= top_brightness) {
                if (first < 0) first = i32(x);
                last = i32(x);
            }
        for (u32 x = 0; x < w; x++) {
            const u8* base = source + (size_t(y) * w + x) * 4;
            float c = 0;
            // The two end pixels keep their source colour, which preserves the rim. With first 2
            // and last 10, pixels 3 to 9 are refilled, and that wipes the old letter.
            if (first >= 0 && i32(x) > first && i32(x) < last) {
                base = bright;
                int n = 0;
                for (int j = 0; j < 4; j++)
                    for (int i = 0; i < 4; i++)
                        n += distance(float(x) + (i + 0.5f) / 4, float(y) + (j + 0.5f) / 4) < half;
                c = float(n) / 16;
            }
            u8* o = &(*out)[(size_t(y) * w + x) * 4];
            // Alpha is blended like the colours: from 200 to 40 at half coverage gives 120.
            for (int k = 0; k < 4; k++) o[k] = embr_buttons_round(base[k] + (float(dark[k]) - base[k]) * c);
        }
    }
    return true;
}

bool has_glyph(u8 letter) {
    return letter && embr_buttons_glyph_strokes(char(letter)).count > 0;
}

}  // namespace

void embr_buttons_draw_sheet_with(const IconSheetSpec& spec, u8* rgba, u32 width, u32 height) {
    if (!rgba || !spec.width || !spec.height || width < spec.width || width % spec.width) return;
    // With the width already a whole multiple, equal proportions make the height the same
    // multiple.
    if (u64(spec.width) * height != u64(width) * spec.height) return;
    const u32 layout = embr_buttons_layout.load(), symbols = embr_buttons_ps_symbols.load();
    const u32 face_keys = embr_buttons_face_keys.load(), shoulder_keys = embr_buttons_shoulder_keys.load();
    const u32 dpad_keys = embr_buttons_dpad_keys.load();
    // Without a change to make, the image stays untouched.
    if (layout == button_layout_identity && !symbols && !face_keys && !shoulder_keys && !dpad_keys) return;

    const Sheet sheet{rgba, width, height, width / spec.width};
    const u32 s = sheet.scale, fw = face_cell * s;
    std::vector<u8> faces[4];
    bool have[4];
    for (u32 i = 0; i < 4; i++) {
        have[i] = sheet.has(spec, i, face_cell, face_cell);
        if (have[i]) faces[i] = sheet.cut(u32(spec.cells[i][0]) * s, u32(spec.cells[i][1]) * s, fw, fw);
    }
    // For cells that has() accepted; a corner of -1 would turn into a huge unsigned number.
    const auto corner = [&](u32 i, u32* x, u32* y) {
        *x = u32(spec.cells[i][0]) * s;
        *y = u32(spec.cells[i][1]) * s;
    };

    for (u32 i = 0; i < 4; i++) {
        if (!have[i]) continue;
        // Two bits per cell name the face it shows: 0xB4 gives cells 0 to 3 the faces 0, 1, 3 and
        // 2. If that face is absent, the cell keeps its own.
        const u32 t = (layout >> (2 * i)) & 3;
        u32 x, y;
        corner(i, &x, &y);
        sheet.put(x, y, fw, fw, (have[t] ? faces[t] : faces[i]).data());
    }

    if (face_keys || symbols) {
        for (u32 u = 0; u < 4; u++) {
            if (!have[u]) continue;
            CellLabel label;
            // Three bits per cell for the symbol, eight for the key letter; a symbol wins over a
            // letter.
            label.symbol = (symbols >> (3 * u)) & 7;
            label.glyph = char(u8(face_keys >> (8 * u)));
            if (!label.symbol && !has_glyph(u8(label.glyph))) continue;
            std::vector<u8> out;
            // Starts from the cell's own first copy, not the swapped one. If it fails, the swapped
            // picture stays in place.
            if (!redraw_cell(faces[u].data(), fw, fw, label, &out)) continue;
            u32 x, y;
            corner(u, &x, &y);
            sheet.put(x, y, fw, fw, out.data());
        }
    }

    if (shoulder_keys) {
        const u32 sw = shoulder_cell * s;
        for (u32 side = 0; side < 2; side++) {
            // The low byte belongs to cell 4, the next one to cell 5.
            const u8 letter = u8(shoulder_keys >> (8 * side));
            if (!has_glyph(letter) || !sheet.has(spec, 4 + side, shoulder_cell, face_cell)) continue;
            u32 x, y;
            corner(4 + side, &x, &y);
            const std::vector<u8> cell = sheet.cut(x, y, sw, fw);
            CellLabel label;
            label.glyph = char(letter);
            std::vector<u8> out;
            if (redraw_cell(cell.data(), sw, fw, label, &out)) sheet.put(x, y, sw, fw, out.data());
        }
    }

    SheetFaceCells cut{};
    // These pointers reach into faces and hold only for this call.
    for (u32 i = 0; i < 4; i++) cut.cells[i] = have[i] ? faces[i].data() : nullptr;
    embr_buttons_draw_dpad_keys(spec, rgba, width, height, 4, cut, dpad_keys);
}

void embr_buttons_draw_sheet(u32 number, u8* rgba, u32 width, u32 height) {
    if (number >= 1 && number <= icon_sheet_count)
        embr_buttons_draw_sheet_with(embr_icon_sheets[number - 1], rgba, width, height);
}

void embr_buttons_draw_dpad_keys(const IconSheetSpec& spec, u8* rgba, u32 width, u32 height, u32 channels,
                                 const SheetFaceCells& faces, u32 letters) {
    if (!letters || channels != 4 || !rgba || !faces.cells[0]) return;
    if (!spec.width || width < spec.width || width % spec.width) return;
    const Sheet sheet{rgba, width, height, width / spec.width};
    // The face cell with one game texel of margin on each side, 15 texels in all.
    const u32 s = sheet.scale, fw = face_cell * s, block = (face_cell + 2) * s;
    const i32 ax = spec.cells[0][0], ay = spec.cells[0][1];
    // The A cell with a margin of one game texel must lie inside the image.
    if (ax < 1 || ay < 1 || u64(u32(ax) - 1) * s + block > width || u64(u32(ay) - 1) * s + block > height) return;
    // Copied once before the loop, so writes to D-pad cells cannot change the margin used for the
    // next one.
    const std::vector<u8> kept = sheet.cut(u32(ax - 1) * s, u32(ay - 1) * s, block, block);

    for (u32 d = 0; d < 4; d++) {
        const u8 letter = u8(letters >> (8 * d));
        const u32 cell = 6 + d;
        if (!has_glyph(letter) || !sheet.has(spec, cell, face_cell, face_cell)) continue;
        const i32 cx = spec.cells[cell][0], cy = spec.cells[cell][1];
        // has() covers the bare cell; the margin needs a check of its own. Blocks for cells at x =
        // 661 and 676 cover 660 to 674 and 675 to 689, so they do not overlap.
        if (cx < 1 || cy < 1 || u64(u32(cx) - 1) * s + block > width || u64(u32(cy) - 1) * s + block > height) continue;
        const u32 x = u32(cx) * s, y = u32(cy) * s;
        const std::vector<u8> before = sheet.cut(x, y, fw, fw);
        CellLabel label;
        label.glyph = char(letter);
        std::vector<u8> out;
        // A cell that already shows this exact picture is left alone, its margin included.
        if (!redraw_cell(faces.cells[0], fw, fw, label, &out) || out == before) continue;
        // The kept block's ring around the new inner part.
        std::vector<u8> whole = kept;
        for (u32 r = 0; r < fw; r++)
            std::memcpy(&whole[(size_t(r + s) * block + s) * 4], &out[size_t(r) * fw * 4], size_t(fw) * 4);
        sheet.put(x - s, y - s, block, block, whole.data());
    }
}
