/*
 * Turns an X window dump and the handheld's sideways frame buffer into the same layout: R, G, B
 * bytes with rows from the top. A dump is first read whole into a string, and its header fields
 * and pixels are then picked out by byte offset.
 */
#include "window_shot.h"

#include <fstream>
#include <sstream>
#include <string>

#include "platform/types.h"

namespace {

u32 be32(const std::string& d, size_t at) {
    return u32(u8(d[at])) << 24 | u32(u8(d[at + 1])) << 16 | u32(u8(d[at + 2])) << 8 | u32(u8(d[at + 3]));
}

}  // namespace

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool read_xwd(const std::filesystem::path& path, int* w, int* h, Rgb* out) {
    const std::string d = file_bytes(path);
    // The size test has to come first, because be32 indexes the string without a bounds check.
    if (d.size() < 100 || be32(d, 4) != 7 || be32(d, 8) != 2 || be32(d, 44) != 32) return false;
    const u32 header = be32(d, 0), ncolors = be32(d, 76), bpl = be32(d, 48), order = be32(d, 28);
    const u32 rmask = be32(d, 56), gmask = be32(d, 60), bmask = be32(d, 64);
    if (rmask != 0xFF0000 || gmask != 0xFF00 || bmask != 0xFF) return false;
    *w = int(be32(d, 16));
    *h = int(be32(d, 20));
    // The pixels follow the header and a colour map of 12 bytes an entry: a 100-byte header with
    // 256 colours puts them at 3172.
    const size_t at = header + size_t(ncolors) * 12;
    if (d.size() < at + size_t(bpl) * size_t(*h)) return false;
    out->assign(size_t(*w) * size_t(*h) * 3, 0);
    for (int y = 0; y < *h; y++)
        for (int x = 0; x < *w; x++) {
            const size_t p = at + size_t(y) * bpl + size_t(x) * 4;
            const u32 v =
                order == 0 ? u32(u8(d[p])) | u32(u8(d[p + 1])) << 8 | u32(u8(d[p + 2])) << 16 : be32(d, p) & 0xFFFFFF;
            unsigned char* o = &(*out)[(size_t(y) * size_t(*w) + x) * 3];
            o[0] = u8(v >> 16);
            o[1] = u8(v >> 8);
            o[2] = u8(v);
        }
    return true;
}

Rgb top_picture(const std::string& fb) {
    Rgb out(400 * 240 * 3);
    const size_t stride = 240 * 3;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 400; x++) {
            // Picture columns are buffer lines, read backwards for y: x 0, y 239 is byte 0, and x
            // 399, y 0 starts at 287997, so the buffer must hold 288000 bytes.
            const size_t i = size_t(x) * stride + size_t(239 - y) * 3;
            unsigned char* o = &out[(size_t(y) * 400 + x) * 3];
            o[0] = static_cast<unsigned char>(fb[i + 2]);
            o[1] = static_cast<unsigned char>(fb[i + 1]);
            o[2] = static_cast<unsigned char>(fb[i]);
        }
    return out;
}
