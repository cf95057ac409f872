// Fonts in the game's binary font formats, built here from the format and
// placed in guest memory: the header and its byte-order mark, the font
// information section with its section pointers (absolute guest addresses
// or offsets from the font's start), the glyph section, character map
// blocks of the three methods, and the first glyph sheet.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "platform/types.h"

// Glyph indices the fixture fonts give: U+E000 + t is glyph 1000 + t by
// default (the last row of a 26 x 40 sheet), upper-case letters 10 + (c -
// 'A'), digits 40 + (c - '0') and '+' 60.
constexpr int fixture_button_glyph = 1000;
inline int fixture_letter_glyph(char c) {
    return 10 + (c - 'A');
}
inline int fixture_digit_glyph(char c) {
    return 40 + (c - '0');
}

struct FixtureFont {
    u32 at = 0x15000000;  // the font's header
    const char* magic = "CFNT";
    bool relative = false;
    u32 cell_width = 18, cell_height = 24, cells_per_row = 26, rows = 40;
    u32 sheet_width = 512, sheet_height = 1024, sheet_format = 11, sheet_count = 2;
    u32 sheet_size = 0x40000;
    // The glyph of U+E003 (with the default cells, 1040 or more lies past
    // the first sheet).
    int y_glyph = fixture_button_glyph + 3;
    u8 sheet_fill = 0x11;  // the sheet's bytes (the font's own signature)
};

// Offsets inside the font.
constexpr u32 fixture_finf = 0x14, fixture_tglp = 0x40, fixture_cmap = 0x80, fixture_sheet = 0x1000;

inline void fixture_put16(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
}
inline void fixture_put32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}

// The font's bytes (its first sheet included), to be placed at f.at.
inline std::vector<u8> fixture_font_bytes(const FixtureFont& f) {
    std::vector<u8> b(fixture_sheet + f.sheet_size, 0);
    const bool ffnt = std::string(f.magic) == "FFNT";
    auto pointer = [&](u32 offset) { return f.relative ? offset : f.at + offset; };
    std::memcpy(&b[0], f.magic, 4);
    fixture_put16(&b[4], 0xFEFF);
    fixture_put16(&b[6], fixture_finf);
    u8* finf = &b[fixture_finf];
    std::memcpy(finf, "FINF", 4);
    fixture_put32(finf + 4, 0x20);
    // The section pointers point at a section's data, 8 bytes past its magic.
    fixture_put32(finf + (ffnt ? 20 : 16), pointer(fixture_tglp + 8));
    fixture_put32(finf + (ffnt ? 28 : 24), pointer(fixture_cmap + 8));
    u8* tglp = &b[fixture_tglp];
    std::memcpy(tglp, "TGLP", 4);
    fixture_put32(tglp + 4, 0x20);
    u8* t = tglp + 8;
    t[0] = u8(f.cell_width);
    t[1] = u8(f.cell_height);
    if (ffnt) t[2] = u8(f.sheet_count);
    fixture_put32(t + 4, f.sheet_size);
    if (!ffnt) fixture_put16(t + 8, f.sheet_count);
    fixture_put16(t + 10, f.sheet_format);
    fixture_put16(t + 12, f.cells_per_row);
    fixture_put16(t + 14, f.rows);
    fixture_put16(t + 16, f.sheet_width);
    fixture_put16(t + 18, f.sheet_height);
    fixture_put32(t + 20, pointer(fixture_sheet));

    // Block 1 (direct): U+E000 to U+E002 from glyph 1000. Block 2 (table):
    // U+E003 to U+E005 and 'A' .. 'Z' would not share a range, so U+E003
    // to U+E005 are a table of their own, then the letters a table, then
    // the digits and '+' a scan list.
    u32 at = fixture_cmap;
    auto block = [&](u32 first, u32 last, u32 method, const std::vector<u16>& data) {
        u8* c = &b[at];
        std::memcpy(c, "CMAP", 4);
        const u32 size = u32(20 + 2 * data.size() + 3) & ~3u;
        fixture_put32(c + 4, size);
        fixture_put16(c + 8, first);
        fixture_put16(c + 10, last);
        fixture_put16(c + 12, method);
        for (size_t i = 0; i < data.size(); i++) fixture_put16(c + 20 + 2 * i, data[i]);
        const u32 next = at + size;
        fixture_put32(c + 16, pointer(next + 8));
        at = next;
        return c;
    };
    block(0xE000, 0xE002, 0, {u16(fixture_button_glyph)});
    block(0xE003, 0xE005, 1, {u16(f.y_glyph), u16(fixture_button_glyph + 4), u16(fixture_button_glyph + 5)});
    std::vector<u16> letters;
    for (char c = 'A'; c <= 'Z'; c++) letters.push_back(u16(fixture_letter_glyph(c)));
    letters['Q' - 'A'] = 0xFFFF;  // a letter the font lacks
    block('A', 'Z', 1, letters);
    std::vector<u16> pairs;  // count, then {code, glyph} pairs
    pairs.push_back(11);
    for (char c = '0'; c <= '9'; c++) {
        pairs.push_back(u16(c));
        pairs.push_back(u16(fixture_digit_glyph(c)));
    }
    pairs.push_back('+');
    pairs.push_back(60);
    u8* last = block(0, 0, 2, pairs);
    fixture_put32(last + 16, 0);  // the chain's end
    std::memset(&b[fixture_sheet], f.sheet_fill, f.sheet_size);
    return b;
}

// The font placed at its address (its granules committed).
inline void fixture_place_font(const FixtureFont& f) {
    const std::vector<u8> b = fixture_font_bytes(f);
    guest_mem_commit(f.at, b.size());
    std::memcpy(guest_mem_base + f.at, b.data(), b.size());
}
