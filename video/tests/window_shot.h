// What a test reads back of a game's window: an X window dump (xwd) as RGB
// and the top screen's upright picture from the game's saved frame buffer.
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "triangle_scene.h"

using ShotRgb = std::vector<unsigned char>;  // 3 bytes a pixel, rows from the top

inline std::string shot_read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The top screen's upright 400 x 240 picture from its RGB8 frame buffer as
// the handheld stores it: 400 lines of 240 pixels (B, G, R) from the
// screen's bottom up.
inline ShotRgb shot_top_picture(const std::string& fb) {
    ShotRgb out(400 * 240 * 3);
    const size_t stride = TRI_WIDTH * 3;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 400; x++) {
            const size_t i = size_t(x) * stride + size_t(239 - y) * 3;
            unsigned char* o = &out[(size_t(y) * 400 + x) * 3];
            o[0] = static_cast<unsigned char>(fb[i + 2]);
            o[1] = static_cast<unsigned char>(fb[i + 1]);
            o[2] = static_cast<unsigned char>(fb[i]);
        }
    return out;
}

inline u32 shot_be32(const std::string& d, size_t at) {
    return u32(u8(d[at])) << 24 | u32(u8(d[at + 1])) << 16 | u32(u8(d[at + 2])) << 8 | u32(u8(d[at + 3]));
}

// An X window dump (XWD version 7, 24-bit true colour in 32-bit pixels)
// as RGB; false when it is not one.
inline bool shot_read_xwd(const std::filesystem::path& path, int* w, int* h, ShotRgb* out) {
    const std::string d = shot_read_file(path);
    if (d.size() < 100 || shot_be32(d, 4) != 7 || shot_be32(d, 8) != 2 || shot_be32(d, 44) != 32) return false;
    const u32 header = shot_be32(d, 0), ncolors = shot_be32(d, 76), bpl = shot_be32(d, 48), order = shot_be32(d, 28);
    const u32 rmask = shot_be32(d, 56), gmask = shot_be32(d, 60), bmask = shot_be32(d, 64);
    if (rmask != 0xFF0000 || gmask != 0xFF00 || bmask != 0xFF) return false;
    *w = int(shot_be32(d, 16));
    *h = int(shot_be32(d, 20));
    const size_t at = header + size_t(ncolors) * 12;
    if (d.size() < at + size_t(bpl) * size_t(*h)) return false;
    out->assign(size_t(*w) * size_t(*h) * 3, 0);
    for (int y = 0; y < *h; y++)
        for (int x = 0; x < *w; x++) {
            const size_t p = at + size_t(y) * bpl + size_t(x) * 4;
            const u32 v = order == 0 ? u32(u8(d[p])) | u32(u8(d[p + 1])) << 8 | u32(u8(d[p + 2])) << 16
                                     : shot_be32(d, p) & 0xFFFFFF;
            unsigned char* o = &(*out)[(size_t(y) * size_t(*w) + x) * 3];
            o[0] = u8(v >> 16);
            o[1] = u8(v >> 8);
            o[2] = u8(v);
        }
    return true;
}
