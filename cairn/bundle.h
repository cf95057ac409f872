// Save bundles: the form in which one game save travels, a ZIP archive held
// in memory. The writer stores every file uncompressed, in name order, with
// one fixed time stamp, so that the same files always give the same bytes;
// the reader takes only such archives, checks every file's CRC-32 and
// refuses names that could leave the save folder.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

namespace cairn {

struct BundleEntry {
    std::string name;  // relative to the save folder, '/' between steps, UTF-8
    std::string data;
};

// The most bytes a bundle entry's name may have.
constexpr size_t bundle_name_max = 255;

// The CRC-32 that ZIP uses.
u32 Crc32(const void* data, size_t size);
inline u32 Crc32(const std::string& bytes) {
    return Crc32(bytes.data(), bytes.size());
}

// The bundle of the entries, which it sorts by name (plain byte order).
std::string WriteBundle(std::vector<BundleEntry>& entries);

// The entries of a bundle in its order; false with the error text on the
// first thing wrong (entries then holds those accepted before it).
bool ReadBundle(const std::string& bundle, std::vector<BundleEntry>* entries, std::string* error);

// Whether a name may stand in a bundle: 1 to 255 bytes, no backslash, colon
// or control byte (zero included), and '/'-separated parts that are neither
// empty, "." nor "..". Names that some system cannot give a file are
// refused, so that a save means the same on every system.
bool BundleNameAllowed(const std::string& name);

// ReadBundle's refusal of the first of these names (in bundle order) that it
// would refuse: one not allowed, or one that differs from an earlier one only
// in the case of ASCII letters; "" when it takes them all. A save is checked
// with it before it goes up, so that what uploads always comes back.
std::string BundleNamesRefusal(const std::vector<std::string>& names);

// Names that would be one file where the case of letters does not count are
// refused, so that a bundle means the same save on every system: ReadBundle
// refuses an entry whose name differs from an earlier one's only in the case
// of ASCII letters, and this finds an entry whose name differs so from a file
// already in the save folder (an equal name is no clash): true with the
// error text for the first.
bool FindCaseClash(const std::vector<BundleEntry>& entries, const std::vector<std::string>& folder_files,
                   std::string* error);

}  // namespace cairn
