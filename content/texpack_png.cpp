// Replacement PNGs read through libpng's simplified API, the texture-detail
// reduction, and the dumps' PNG encoding.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "content/mods.h"
#include "content/texpack_internal.h"

namespace {

// The longest side of a replacement: 8 times the GPU's largest texture, and
// a picture of 256 MiB that fills the renderers' whole room for textures
// made ahead. A larger one is refused before any pixel is taken for it (so
// its byte count also fits 32 bits).
constexpr u32 side_limit = 8192;
// A replacement file is read whole; one longer than an image of that size
// can be (16-bit channels stored uncompressed, a filter byte a row, and an
// eighth more for the chunks' and blocks' framing) is refused unread.
constexpr u64 file_limit = u64(side_limit) * (u64(side_limit) * 8 + 1) * 9 / 8;

}  // namespace

bool texpack_decode_png(const u8* data, size_t size, bool flip, std::vector<u8>* rgba, u32* width, u32* height,
                        std::string* why) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        *why = image.message[0] ? image.message : "not a PNG";
        png_image_free(&image);
        return false;
    }
    // Checked before libpng allocates anything for the rows.
    const u64 texels = u64(image.width) * image.height;
    if (image.width == 0 || image.height == 0 || image.width > side_limit || image.height > side_limit) {
        char text[96];
        std::snprintf(text, sizeof text, "%ux%u is too large", image.width, image.height);
        *why = text;
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    const png_int_32 stride = png_int_32(image.width * 4);
    try {
        rgba->assign(size_t(texels) * 4, 0);
    } catch (const std::bad_alloc&) {
        *why = "no memory for its pixels";
        png_image_free(&image);
        return false;
    }
    if (!png_image_finish_read(&image, nullptr, rgba->data(), flip ? -stride : stride, nullptr)) {
        *why = image.message[0] ? image.message : "damaged";
        png_image_free(&image);
        rgba->clear();
        return false;
    }
    *width = image.width;
    *height = image.height;
    return true;
}

void texpack_reduce(std::vector<u8>* rgba, u32* width, u32* height, int levels, u32 least_w, u32 least_h) {
    for (int level = 0; level < levels; level++) {
        const u32 w = *width, h = *height;
        if ((w & 1) || (h & 1) || w / 2 < least_w || h / 2 < least_h) return;
        const u32 hw = w / 2, hh = h / 2;
        std::vector<u8> half(size_t(hw) * hh * 4);
        const u8* src = rgba->data();
        for (u32 y = 0; y < hh; y++) {
            for (u32 x = 0; x < hw; x++) {
                const u8* t[4] = {src + (size_t(2 * y) * w + 2 * x) * 4, src + (size_t(2 * y) * w + 2 * x + 1) * 4,
                                  src + (size_t(2 * y + 1) * w + 2 * x) * 4,
                                  src + (size_t(2 * y + 1) * w + 2 * x + 1) * 4};
                u8* out = half.data() + (size_t(y) * hw + x) * 4;
                const u32 s = u32(t[0][3]) + t[1][3] + t[2][3] + t[3][3];
                for (int c = 0; c < 3; c++) {
                    if (s > 0) {
                        u32 sum = 0;
                        for (int k = 0; k < 4; k++) sum += u32(t[k][c]) * t[k][3];
                        out[c] = u8((sum + s / 2) / s);
                    } else {
                        out[c] = u8((u32(t[0][c]) + t[1][c] + t[2][c] + t[3][c] + 2) / 4);
                    }
                }
                out[3] = s > 0 ? u8((s + 2) / 4) : 0;
            }
        }
        rgba->swap(half);
        *width = hw;
        *height = hh;
    }
}

bool texpack_read_png(const std::string& path, bool flip, int detail, std::vector<u8>* rgba, u32* width, u32* height,
                      std::string* why) {
    std::vector<u8> bytes;
    if (!mods_read_bytes(path, bytes, file_limit)) {
        *why = "cannot be read";
        return false;
    }
    if (!texpack_decode_png(bytes.data(), bytes.size(), flip, rgba, width, height, why)) return false;
    if (detail > 0) {
        // The least size comes from the file's own name, in its own case.
        const size_t slash = path.find_last_of('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        unsigned lw = 0, lh = 0;
        if (std::sscanf(name.c_str(), "tex1_%ux%u_", &lw, &lh) != 2 || lw == 0 || lh == 0) lw = lh = 8;
        texpack_reduce(rgba, width, height, detail, lw, lh);
    }
    return true;
}

bool texpack_encode_png(const u8* rgba, u32 width, u32 height, bool first_row_top, std::vector<u8>* png) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    const png_int_32 stride = png_int_32(width * 4) * (first_row_top ? 1 : -1);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba, stride, nullptr) || size == 0) return false;
    png->resize(size);
    if (!png_image_write_to_memory(&image, png->data(), &size, 0, rgba, stride, nullptr)) return false;
    png->resize(size);
    return true;
}
