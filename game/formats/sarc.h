// SARC, the game's archive: a header, the SFAT index of name hashes and byte
// ranges, the SFNT names (not read) and the files' data. Files are found by
// the hash of their full path inside the archive.
#pragma once
#include <string_view>
#include <unordered_map>

#include "platform/types.h"

// A file's bytes in the archive buffer: [begin, end).
struct SarcRange {
    u32 begin = 0;
    u32 end = 0;
};
using SarcIndex = std::unordered_map<u32, SarcRange>;

// Indexes an archive: false (index empty, multiplier untouched) when it is no
// SARC with an SFAT. Nodes whose range does not lie in the buffer are left
// out; a node table cut short by the buffer's end gives the nodes before the
// cut; a later node of the same hash replaces an earlier one.
bool sarc_read(const u8* data, u64 size, SarcIndex* index, u32* multiplier);

// The name hash: h = h * multiplier + byte over the path's bytes, in 32 bits.
u32 sarc_name_hash(std::string_view path, u32 multiplier);
