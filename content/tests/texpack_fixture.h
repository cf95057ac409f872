// Texture-pack tests: a user folder of the test's own, packs written into it
// (PNGs through libpng's simplified API), and guest textures made in their
// tiled layout.
#pragma once
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "content/texpack.h"
#include "content/texpack_internal.h"
#include "mods_fixture.h"
#include "platform/system.h"

constexpr u8 tp_morton_x[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr u8 tp_morton_y[8] = {0, 2, 8, 10, 32, 34, 40, 42};

// The byte offset of texel (x, stored row y) of a tiled texture of b bits a
// texel (b of at least 8).
inline size_t tp_tiled_offset(u32 width, u32 x, u32 y, u32 bits) {
    const size_t tile = size_t(y / 8) * (width / 8) + x / 8;
    return (tile * 64 + tp_morton_x[x % 8] + tp_morton_y[y % 8]) * bits / 8;
}

// A tiled RGBA8 texture whose texel (x, stored row y) is colour(x, y) as
// R, G, B, A.
inline std::vector<u8> tp_rgba8_texture(u32 width, u32 height, const std::function<u32(u32, u32)>& colour) {
    std::vector<u8> t(size_t(width) * height * 4);
    for (u32 y = 0; y < height; y++) {
        for (u32 x = 0; x < width; x++) {
            const u32 c = colour(x, y);
            u8* p = &t[tp_tiled_offset(width, x, y, 32)];
            // Stored as A, B, G, R.
            p[0] = u8(c);
            p[1] = u8(c >> 8);
            p[2] = u8(c >> 16);
            p[3] = u8(c >> 24);
        }
    }
    return t;
}

// RGBA8 pixels, row 0 first in the file.
inline bool tp_write_png(const fs::path& path, u32 width, u32 height, const std::vector<u8>& rgba) {
    fs::create_directories(path.parent_path());
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), png_int_32(width * 4), nullptr) != 0;
}

// An image whose pixel (x, row y) is R = x, G = y, B = 7, A = 255.
inline std::vector<u8> tp_ramp(u32 width, u32 height) {
    std::vector<u8> p(size_t(width) * height * 4);
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            u8* q = &p[(size_t(y) * width + x) * 4];
            q[0] = u8(x);
            q[1] = u8(y);
            q[2] = 7;
            q[3] = 255;
        }
    return p;
}

// Reads a PNG whole: row 0 the file's first row.
inline bool tp_read_png(const fs::path& path, u32* width, u32* height, std::vector<u8>* rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    rgba->assign(size_t(image.width) * image.height * 4, 0);
    *width = image.width;
    *height = image.height;
    return png_image_finish_read(&image, nullptr, rgba->data(), png_int_32(image.width * 4), nullptr) != 0;
}

inline std::string tp_name(u32 w, u32 h, u64 hash, u32 format, const char* tail = ".png") {
    char t[96];
    std::snprintf(t, sizeof t, "tex1_%ux%u_%016llX_%u%s", w, h, (unsigned long long)hash, format, tail);
    return t;
}

// A test's user folder with the unit emptied before and after.
struct TexpackTest : ::testing::Test {
    std::unique_ptr<ModsFolder> folder;
    void SetUp() override {
        texpack_reset_for_test();
        plat::env_unset("VXN_TEXPACK_SYNC");
        folder = std::make_unique<ModsFolder>("texpack");
    }
    void TearDown() override {
        texpack_reset_for_test();
        plat::env_unset("VXN_TEXPACK_SYNC");
        folder.reset();
    }
    std::string pack(const std::string& rel) const { return folder->folder(rel).string() + "/"; }
    void settings(const std::string& text) const { folder->file("user/embr/settings.ini", "[native]\n" + text); }
    // Loads one pack and starts, capturing what both print.
    std::string load_and_start(const std::vector<std::string>& packs) {
        testing::internal::CaptureStderr();
        for (const auto& p : packs) texpack_load_pack(p.c_str());
        texpack_start();
        return testing::internal::GetCapturedStderr();
    }
    // Asks until the answer stops being pending or "not ready".
    static TexpackId lookup_settled(const std::vector<u8>& bytes, u32 w, u32 h, u32 f, u64 content) {
        int pending = 1;
        TexpackId id = 0;
        for (int i = 0; i < 400 && pending; i++) {
            id = texpack_lookup(bytes.data(), w, h, f, content, &pending);
            if (pending) texpack_wait_idle(5);
        }
        return id;
    }
    static int take_settled(TexpackId id, bool gpu, void** image, const u8** rgba, u32* w, u32* h) {
        int got = 0;
        for (int i = 0; i < 400 && got == 0; i++) {
            got = texpack_take(id, gpu, image, rgba, w, h);
            if (got == 0) texpack_wait_idle(5);
        }
        return got;
    }
};
