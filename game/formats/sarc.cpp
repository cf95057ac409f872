/*
 * Checks the archive's two magics and walks the SFAT nodes into a map from path hash to byte
 * range; sarc_name_hash makes the key for a lookup, with the multiplier that sarc_read took from
 * the archive.
 */
#include "game/formats/sarc.h"

#include <cstring>

namespace {

constexpr u64 header_least = 32;
constexpr u64 sfat_head = 12;
constexpr u64 node_bytes = 16;

u32 le16(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8;
}
u32 le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

}  // namespace

bool sarc_read(const u8* data, u64 size, SarcIndex* index, u32* multiplier) {
    index->clear();
    if (size < header_least || std::memcmp(data, "SARC", 4) != 0) return false;
    const u64 h = le16(data + 4);
    if (h + sfat_head > size || std::memcmp(data + h, "SFAT", 4) != 0) return false;
    const u32 data_start = le32(data + 12);
    const u32 nodes = le16(data + h + 6);
    *multiplier = le32(data + h + 8);
    for (u64 k = 0; k < nodes; k++) {
        const u64 at = h + sfat_head + node_bytes * k;
        if (at + node_bytes > size) break;
        const u32 begin = le32(data + at + 8) + data_start;  // 32-bit sums, as the format's fields
        const u32 end = le32(data + at + 12) + data_start;
        // A sum that wraps past 32 bits can leave end below begin; such a node is dropped like one
        // that ends past the buffer.
        if (end >= begin && end <= size) (*index)[le32(data + at)] = SarcRange{begin, end};
    }
    return true;
}

u32 sarc_name_hash(std::string_view path, u32 multiplier) {
    u32 h = 0;
    for (char c : path) h = h * multiplier + u8(c);
    return h;
}
