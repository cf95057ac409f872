// The pictures' goldens: RGBA PNGs through libpng's simplified API, and the
// line that says where two pictures differ (the first pixel, how many, and
// the box around them). Pixels are R, G, B, A bytes, row 0 first.
#pragma once
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pica/tiles.h"
#include "platform/system.h"
#include "platform/types.h"

inline bool golden_write_png(const std::string& path, const std::vector<u32>& pixels, u32 width, u32 height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

// False for a file that is missing, unreadable or of another size.
inline bool golden_read_png(const std::string& path, std::vector<u32>* pixels, u32 width, u32 height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        return false;
    }
    pixels->assign(size_t(width) * height, 0);
    return png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr) != 0;
}

// Empty when the pictures agree. rows names what a row number counts (for
// the first pixel's words, "row %u from the top" or "memory row %u").
inline std::string golden_difference(const std::vector<u32>& got, const std::vector<u32>& want, u32 width, u32 height,
                                     const char* rows) {
    int count = 0, x0 = int(width), y0 = int(height), x1 = -1, y1 = -1;
    std::string first;
    for (u32 row = 0; row < height; row++)
        for (u32 x = 0; x < width; x++) {
            const size_t i = size_t(row) * width + x;
            if (got[i] == want[i]) continue;
            if (count++ == 0) {
                char where[64], line[192];
                std::snprintf(where, sizeof where, rows, row);
                std::snprintf(line, sizeof line, "first at column %u, %s: %08x, recorded %08x", x, where, got[i],
                              want[i]);
                first = line;
            }
            x0 = std::min(x0, int(x));
            y0 = std::min(y0, int(row));
            x1 = std::max(x1, int(x));
            y1 = std::max(y1, int(row));
        }
    if (count == 0) return "";
    char line[128];
    std::snprintf(line, sizeof line, "; %d pixels differ, within columns %d-%d and rows %d-%d", count, x0, x1, y0, y1);
    return first + line;
}

// An RGBA8 colour buffer in the PICA's tiled layout (A, B, G, R bytes) as R,
// G, B, A pixels, memory row 0 first.
inline std::vector<u32> golden_from_tiled_rgba8(const u8* bytes, u32 width, u32 height) {
    std::vector<u32> out(size_t(width) * height);
    for (u32 row = 0; row < height; row++)
        for (u32 x = 0; x < width; x++) {
            u32 v;
            std::memcpy(&v, bytes + 4 * pica_tiled_index(x, row, width), 4);
            out[size_t(row) * width + x] = __builtin_bswap32(v);
        }
    return out;
}

// The picture against its golden at path; with TDW_RECORD_GOLDEN=1 it is
// recorded there instead.
inline void golden_expect(const std::string& path, const std::vector<u32>& got, u32 width, u32 height,
                          const char* rows) {
    const char* record = plat::env_get("TDW_RECORD_GOLDEN");
    if (record && std::string(record) == "1") {
        ASSERT_TRUE(golden_write_png(path, got, width, height)) << path;
        std::printf("recorded %s\n", path.c_str());
        return;
    }
    std::vector<u32> want;
    ASSERT_TRUE(golden_read_png(path, &want, width, height))
        << path << " cannot be read; TDW_RECORD_GOLDEN=1 records it";
    EXPECT_EQ(golden_difference(got, want, width, height, rows), "") << path;
}
