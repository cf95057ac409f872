// The game font's button glyphs: the font found in guest memory by a scan
// thread, the glyph plan that says what each of its six button cells (A, B,
// X, Y, L, R) shows in the current button style, the font sheet recognised
// among uploaded textures and redrawn with the plan, and a texture pack's
// font repaired from the game's own glyphs.
//
// The font mutex guards the found font, the stored plan and the cell cache;
// the generation is one atomic word read without it.
//
// Switches (each read once):
//   VXN_EMBR_FONTDBG         diagnostics level (set: its number, at least 1;
//                            2 also writes each redrawn cell to a file)
//   VXN_EMBR_NO_FONTSCAN     set: the font is never looked for
//   VXN_EMBR_NO_FONTFILL     set: a pack's font keeps its missing glyphs
//   VXN_EMBR_NO_FONTOUTLINE  set: a pack's font keeps its outline strength
//   EMBR_BUTTON_ICONS        "playstation", "keyboard", "xbox", "nintendo":
//                            the glyphs drawn in that style
#pragma once
#include <mutex>
#include <vector>

#include "game/extras.h"

// The font found in guest memory (guest addresses; sizes in texels).
struct GameFontRecord {
    u32 font, sheet, sheet_size, sheet_count, cells_per_row, rows, sheet_width, sheet_height, cmap, format, cell_width,
        cell_height;
};

// A cell in sheet texels, y the texel row as stored in guest memory.
struct GlyphCell {
    i32 x = 0, y = 0, width = 0, height = 0;
    u8 valid = 0;
    bool operator==(const GlyphCell&) const = default;
};

constexpr int font_targets = 6;  // U+E000 to U+E005: A, B, X, Y, L, R
// What each target cell shows: the game's glyph (0), a PlayStation symbol
// (0x10 + s: cross, circle, triangle, square), a character from the font
// (0x100 + c, its glyph in character cell 0), the space bar, another face
// glyph (0x200 + v) or a text of n characters (0x300 + n, L and R only).
constexpr i32 font_code_symbol = 0x10, font_code_char = 0x100, font_code_space = 0x120, font_code_face = 0x200,
              font_code_text = 0x300;
struct FontGlyphPlan {
    u8 found = 0;
    i32 sheet_width = 0, sheet_height = 0;
    GlyphCell targets[font_targets];
    GlyphCell chars[2 * font_targets];  // two a target
    i32 codes[font_targets] = {};
    bool operator==(const FontGlyphPlan&) const = default;
};

// ---- The plan (font.cpp)

// The per-frame step: scans started, the plan rebuilt and stored.
void embr_font_glyphs_frame();
i32 embr_font_glyph_generation();
bool embr_font_is_game_sheet(const u8* bytes, u32 width, u32 height, u32 format);
// The glyph index of a character, -1 when the font has none.
int embr_font_cmap_lookup(const GameFontRecord& font, u32 code);
// The scan thread's body.
void embr_font_scan();
std::mutex& embr_font_mutex();
// The stored plan (the caller holds the font mutex).
FontGlyphPlan embr_font_plan_locked();
int embr_font_diagnostics();
// The font sheet's two signatures (the whole first sheet's CityHash64).
constexpr u64 font_sheet_hashes[2] = {0xd8373a57facba0eaull, 0x6e6bee6b031136f8ull};
bool embr_font_sheet_hash_known(u64 hash);

// Tests: the clock (seconds), the accepted sheet hashes (nullptr: the
// game's), a call at each scan's start, whether a scan runs, waiting for it, the found font, and every
// state and switch back to the start of a run.
void embr_font_set_clock_for_test(f64 (*now)());
void embr_font_set_hashes_for_test(const std::vector<u64>* hashes);
// Called at the start of every scan, on the scan's thread.
void embr_font_set_scan_hook_for_test(void (*hook)());
bool embr_font_scan_running();
bool embr_font_stopping();
void embr_font_wait_scan_for_test();
bool embr_font_found_for_test(GameFontRecord* out);
void embr_font_reset_for_test();

// ---- The glyph cells (font_cells.cpp)

// The sheet's image (RGBA8, its first row the sheet's last texel row in
// guest memory), redrawn in place.
void embr_font_redraw_sheet(u32* rgba, u32 width, u32 height);
// The current button glyph cells handed to write one by one; 1 when it did.
i32 embr_font_write_cells(u32 width, u32 height, FontCellWriteFn write, void* user);

// ---- A texture pack's font (font_fill.cpp)

// The game sheet's glyphs that the replacement (rw x rh, decoded) lacks,
// written into out (which holds a copy of it).
void embr_font_sheet_fill(const u8* bytes, u32 width, u32 height, const u32* replacement, u32* out, u32 rw, u32 rh);
