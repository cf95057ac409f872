// Writes the status text's glyph cells (video/font/status_font.inc) from a
// monospaced sans-serif TrueType face, each of the four cell sizes rasterised
// by FreeType on its own with anti-aliasing. Not part of the build: run it by
// hand when the face changes, and commit its output. The DejaVu faces
// (Debian's fonts-dejavu-core) are under the Bitstream Vera licence, which
// lets a program carry them and pictures made from them.
//
//   g++ -O2 video/font/mkfont.cpp $(pkg-config --cflags --libs freetype2) -o /tmp/mkfont
//   /tmp/mkfont /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf > video/font/status_font.inc
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkfont <face.ttf>\n");
        return 2;
    }
    FT_Library lib;
    FT_Face face;
    if (FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face)) {
        std::fprintf(stderr, "mkfont: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> all;
    for (int s = 1; s <= 4; s++) {
        const int cw = 8 * s, ch = 16 * s;
        // The largest pixel size whose advance fits the cell's width and
        // whose ascent and descent fit its height.
        double em = face->units_per_EM;
        double adv = face->max_advance_width / em;
        double tall = (face->ascender - face->descender) / em;
        int px = int(std::floor(std::fmin(cw / adv, ch / tall)));
        FT_Set_Pixel_Sizes(face, 0, px);
        int ascent = int(std::lround(face->ascender / em * px));
        int top_pad = (ch - int(std::lround(tall * px))) / 2;
        int baseline = top_pad + ascent;
        for (int c = 32; c <= 126; c++) {
            std::vector<unsigned char> cell(size_t(cw * ch), 0);
            if (FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
                FT_GlyphSlot g = face->glyph;
                int ox = g->bitmap_left + (cw - int(g->advance.x >> 6)) / 2;
                int oy = baseline - g->bitmap_top;
                for (unsigned r = 0; r < g->bitmap.rows; r++)
                    for (unsigned k = 0; k < g->bitmap.width; k++) {
                        int x = ox + int(k), y = oy + int(r);
                        if (x < 0 || y < 0 || x >= cw || y >= ch) continue;
                        cell[size_t(y * cw + x)] = g->bitmap.buffer[r * unsigned(g->bitmap.pitch) + k];
                    }
            }
            all.insert(all.end(), cell.begin(), cell.end());
        }
    }
    // Runs of zero bytes (most of every cell) are packed: a 0 byte is followed
    // by the run's length less one (1 to 256 zeros); any other byte stands for
    // itself.
    std::vector<unsigned char> packed;
    for (size_t i = 0; i < all.size();) {
        if (all[i] != 0) {
            packed.push_back(all[i++]);
            continue;
        }
        size_t n = 0;
        while (i + n < all.size() && all[i + n] == 0 && n < 256) n++;
        packed.push_back(0);
        packed.push_back((unsigned char)(n - 1));
        i += n;
    }
    // The packed bytes as base64 text, in string pieces of 100 letters.
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < packed.size(); i += 3) {
        unsigned v = unsigned(packed[i]) << 16;
        if (i + 1 < packed.size()) v |= unsigned(packed[i + 1]) << 8;
        if (i + 2 < packed.size()) v |= packed[i + 2];
        text += digits[(v >> 18) & 63];
        text += digits[(v >> 12) & 63];
        text += i + 1 < packed.size() ? digits[(v >> 6) & 63] : '=';
        text += i + 2 < packed.size() ? digits[v & 63] : '=';
    }
    std::printf("// Written by video/font/mkfont.cpp from %s %s: the glyph cells of\n",
                std::string(face->family_name).c_str(), std::string(face->style_name).c_str());
    std::printf("// sizes 1 to 4, each run of zero bytes packed as a 0 and the run's length\n");
    std::printf("// less one (1 to 256 zeros), the packed bytes as base64.\n");
    std::printf("constexpr unsigned font_unpacked_size = %zuu;\n", all.size());
    std::printf("constexpr unsigned font_packed_size = %zuu;\n", packed.size());
    std::printf("// clang-format off\n");
    std::printf("static const char font_packed_base64[] =\n");
    for (size_t i = 0; i < text.size(); i += 100)
        std::printf("    \"%s\"%s\n", text.substr(i, 100).c_str(), i + 100 >= text.size() ? ";" : "");
    std::printf("// clang-format on\n");
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return 0;
}
