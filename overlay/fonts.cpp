// The overlay's fonts: the first file of the list that really is a font.
// Dear ImGui takes any readable file and only finds out at the atlas's build
// (where it stops a Debug run and leaves a broken atlas otherwise), so each
// candidate is read and opened here first, with the same font reader.
#include <cstring>
#include <string>

#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/internal.h"
#include "platform/files.h"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include "imstb_truetype.h"

namespace {

constexpr u64 font_file_limit = 64ull << 20;

u32 big_endian(const u8* p, int bytes) {
    u32 v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
    return v;
}

// Whether the font's table directory and its tables lie inside the file,
// so that opening it reads nothing beyond the end.
bool tables_inside(const std::string& data, int offset) {
    const u8* b = reinterpret_cast<const u8*>(data.data());
    const u64 size = data.size();
    if (u64(offset) + 12 > size) return false;
    const u32 count = big_endian(b + offset + 4, 2);
    if (u64(offset) + 12 + 16ull * count > size) return false;
    for (u32 i = 0; i < count; i++) {
        const u8* entry = b + offset + 12 + 16 * i;
        if (u64(big_endian(entry + 8, 4)) + big_endian(entry + 12, 4) > size) return false;
    }
    return true;
}

// The file's bytes when it is a font; empty when it is missing, is no
// regular file, cannot be read or is no font.
std::string read_font(const std::string& path) {
    std::string data;
    if (plat::file_read_regular(path, font_file_limit, &data) != plat::ReadResult::Read) return "";
    // The smallest font header, before the reader looks at its tag.
    if (data.size() < 12) return "";
    const u8* bytes = reinterpret_cast<const u8*>(data.data());
    const int offset = stbtt_GetFontOffsetForIndex(bytes, 0);
    if (offset < 0 || !tables_inside(data, offset)) return "";
    stbtt_fontinfo info;
    if (!stbtt_InitFont(&info, bytes, offset)) return "";
    return data;
}

// The font at size from a copy the atlas owns, named as Dear ImGui names a
// font it loads from a file.
ImFont* add_font(ImFontAtlas* atlas, const std::string& path, const std::string& data, float size) {
    void* copy = IM_ALLOC(data.size());
    std::memcpy(copy, data.data(), data.size());
    ImFontConfig config;
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ImFormatString(config.Name, IM_ARRAYSIZE(config.Name), "%s, %.0fpx", name.c_str(), size);
    return atlas->AddFontFromMemoryTTF(copy, int(data.size()), size, &config);
}

}  // namespace

ImFont* overlay_add_fonts(ImFontAtlas* atlas, const std::vector<std::string>& files, float size) {
    for (const std::string& path : files) {
        const std::string data = read_font(path);
        if (data.empty()) continue;
        if (!add_font(atlas, path, data, size)) continue;
        return add_font(atlas, path, data, 2.0f * size);
    }
    ImFontConfig config;
    config.SizePixels = size;
    atlas->AddFontDefault(&config);
    return nullptr;
}
