// The texture-pack unit's parts shared between its files and its tests.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "content/texpack.h"

struct SwTexReplacement;

// The pack texture table (hash -> the PNG's path, the first file to claim a
// hash keeps it) and the pack index of each hash (0 the first pack loaded).
struct TexpackTables {
    std::unordered_map<u64, std::string> textures;
    std::unordered_map<u64, u32> pack_of;
};

// The id of the replacement for a texture hash: the hash's own file or an
// alias's, the earliest pack winning; 0 when no pack has one.
TexpackId texpack_resolve_locked(const TexpackTables& tables, u64 hash);
// The same over the loaded packs (takes the unit's lock).
TexpackId texpack_resolve(u64 hash);

// A replacement PNG read and decoded: RGBA8, rows bottom first when flip is
// set (the PNG's last row first), then halved up to detail times, no side
// below the least size its file name gives (8 x 8 when the name gives none).
// False (with *why) for a file that cannot be read or is no PNG libpng reads,
// or with a side over 8192 texels (refused before its pixels are taken).
bool texpack_read_png(const std::string& path, bool flip, int detail, std::vector<u8>* rgba, u32* width, u32* height,
                      std::string* why);
// The same from bytes in memory, the least size given.
bool texpack_decode_png(const u8* data, size_t size, bool flip, std::vector<u8>* rgba, u32* width, u32* height,
                        std::string* why);
// Halves the image up to levels times (see texpack_read_png).
void texpack_reduce(std::vector<u8>* rgba, u32* width, u32* height, int levels, u32 least_w, u32 least_h);
// A PNG of the RGBA8 image in memory, rows as given when first_row_top, else
// from the last: false when libpng cannot encode it.
bool texpack_encode_png(const u8* rgba, u32 width, u32 height, bool first_row_top, std::vector<u8>* png);

// The lookup and dump key of a texture.
inline u64 texpack_key(u64 content_hash, u32 width, u32 height, u32 format) {
    return content_hash ^ (u64(height) << 20) ^ (u64(width) << 40) ^ format;
}

// Whether VXN_TEXPACK_SYNC was set at start-up: the lookup then hashes at
// once, texpack_take and the software rasteriser wait for a replacement's
// decode (at most 2 s each) instead of drawing the game's texture
// meanwhile.
bool texpack_sync();
// The software rasteriser's question for a texture unit's texture.
bool texpack_soft_replace(const u8* guest_bytes, u32 width, u32 height, u32 format, SwTexReplacement* out);
void texpack_soft_forget_for_test();
