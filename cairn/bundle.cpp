/*
 * Turns a list of named files into the bytes of a ZIP archive and back again. Writing sorts the
 * entries and lays out a local header, name and data for each, then the directory, then the end
 * record. Reading goes the other way: it finds the end record near the tail, walks the directory
 * and follows each entry's offset to its data. Both directions share the little-endian helpers and
 * the CRC. The name checks also serve callers that must know beforehand whether the reader would
 * refuse a list of names.
 */
#include "cairn/bundle.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace cairn {

namespace {

constexpr size_t local_header_size = 30;
constexpr size_t central_entry_size = 46;
constexpr size_t end_record_size = 22;
constexpr size_t max_comment = 65535;
constexpr u16 zip_version = 20;
constexpr u16 flag_utf8 = 0x0800;
constexpr u16 dos_date_1980 = 0x0021;

const char sig_local[4] = {'P', 'K', 3, 4};
const char sig_central[4] = {'P', 'K', 1, 2};
const char sig_end[4] = {'P', 'K', 5, 6};

u32 crc_table[256];
std::once_flag crc_once;

// Each table entry is the effect of one byte on the CRC, worked out bit by bit from the lowest
// bit, so that Crc32 can take a whole byte per step. For i = 128 seven shifts bring c down to 1,
// and the eighth step gives 0xEDB88320.
void make_crc_table() {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

// Low byte first, as ZIP stores its numbers: 0x0800 goes out as 00 08.
void put16(std::string* out, u32 v) {
    out->push_back(char(v & 0xFF));
    out->push_back(char((v >> 8) & 0xFF));
}

void put32(std::string* out, u32 v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The casts to u8 keep a byte such as 0xFF from turning negative where char is signed. There is no
// range check here: the caller must already have shown that the bytes lie inside b.
u32 get16(const std::string& b, size_t at) {
    return u32(u8(b[at])) | u32(u8(b[at + 1])) << 8;
}

u32 get32(const std::string& b, size_t at) {
    return get16(b, at) | get16(b, at + 2) << 16;
}

bool has_sig(const std::string& b, size_t at, const char sig[4]) {
    return at + 4 <= b.size() && b.compare(at, 4, sig, 4) == 0;
}

// Changes ASCII letters only. The bytes of longer UTF-8 characters stay as they are, so names that
// differ in the case of an accented letter do not clash.
std::string folded(const std::string& name) {
    std::string f = name;
    for (char& c : f) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return f;
}

std::string not_allowed(const std::string& name) {
    return "save bundle entry has a name that is not allowed: " + name;
}

std::string case_clash(const std::string& name, const std::string& earlier) {
    return not_allowed(name) + " (it is " + earlier + " in other letter case)";
}

}  // namespace

// call_once lets several threads make the first call together and still see a full table. With
// size 0 the loop does not run, the two inversions cancel out and the result is 0.
u32 Crc32(const void* data, size_t size) {
    std::call_once(crc_once, make_crc_table);
    const u8* p = static_cast<const u8*>(data);
    u32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) c = crc_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// One entry named "a" with 3 bytes of data gives 30 + 1 + 3 = 34 bytes, then a directory of 46 + 1
// = 47 bytes at offset 34, then the 22-byte end record: 103 in all. The fixed order, date and
// attributes matter because the client compares saves by the hash of these bytes.
std::string WriteBundle(std::vector<BundleEntry>& entries) {
    // std::string compares its bytes as unsigned char, so this is plain byte order.
    std::sort(entries.begin(), entries.end(),
              [](const BundleEntry& a, const BundleEntry& b) { return a.name < b.name; });
    std::string out, central;
    for (const BundleEntry& e : entries) {
        // Taken before the header is appended, since the directory entry has to point at the
        // header's first byte.
        const u32 offset = u32(out.size());
        const u32 crc = Crc32(e.data);
        const u32 size = u32(e.data.size());
        const u32 name_size = u32(e.name.size());
        out.append(sig_local, 4);
        put16(&out, zip_version);
        put16(&out, flag_utf8);
        put16(&out, 0);  // stored
        put16(&out, 0);  // 00:00:00
        put16(&out, dos_date_1980);
        put32(&out, crc);
        put32(&out, size);
        put32(&out, size);
        put16(&out, name_size);
        put16(&out, 0);
        out += e.name;
        out += e.data;

        // The directory is gathered in the same pass as the data and appended once the last file
        // is out.
        central.append(sig_central, 4);
        put16(&central, zip_version);  // made by: version 2.0, MS-DOS attributes
        put16(&central, zip_version);
        put16(&central, flag_utf8);
        put16(&central, 0);
        put16(&central, 0);
        put16(&central, dos_date_1980);
        put32(&central, crc);
        put32(&central, size);
        put32(&central, size);
        put16(&central, name_size);
        put16(&central, 0);  // extra
        put16(&central, 0);  // comment
        put16(&central, 0);  // disk
        put16(&central, 0);  // internal attributes
        put32(&central, 0);  // external attributes
        put32(&central, offset);
        central += e.name;
    }
    const u32 central_offset = u32(out.size());
    out += central;
    out.append(sig_end, 4);
    put16(&out, 0);
    put16(&out, 0);
    put16(&out, u32(entries.size()));
    put16(&out, u32(entries.size()));
    put32(&out, u32(central.size()));
    put32(&out, central_offset);
    put16(&out, 0);
    return out;
}

bool BundleNameAllowed(const std::string& name) {
    if (name.empty() || name.size() > bundle_name_max) return false;
    for (const char c : name) {
        // Without the cast to u8 the bytes of a UTF-8 character could be negative and be taken for
        // control bytes.
        if (c == '\\' || c == ':' || u8(c) < 0x20 || c == 0x7F) return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        // For "a/" start now equals the length, substr gives an empty part and the name is
        // refused. A leading or doubled slash also ends in an empty part.
        start = slash + 1;
    }
}

// Goes by the directory, not by the order of the local headers. Offsets read from the bundle are
// summed in 64 bits, so two large 32-bit fields cannot wrap around and pass a range test.
bool ReadBundle(const std::string& b, std::vector<BundleEntry>* entries, std::string* error) {
    entries->clear();
    const size_t size = b.size();
    if (size < end_record_size) {
        *error = "not a save bundle (too short)";
        return false;
    }
    // The end record is the last 22 bytes unless a comment follows it.
    size_t end = size - end_record_size;
    if (!has_sig(b, end, sig_end)) {
        const size_t lowest = end > max_comment + 1 ? end - (max_comment + 1) : 0;
        bool found = false;
        while (end > lowest) {
            end--;
            if (has_sig(b, end, sig_end)) {
                found = true;
                break;
            }
        }
        if (!found) {
            *error = "not a save bundle (no zip directory)";
            return false;
        }
    }
    const u64 dir_size = get32(b, end + 12);
    const u64 dir_offset = get32(b, end + 16);
    if (dir_offset + dir_size > end) {
        *error = "damaged save bundle (directory out of range)";
        return false;
    }
    const u32 count = get16(b, end + 10);
    std::unordered_map<std::string, std::string> seen;  // folded name -> name
    u64 at = dir_offset;
    for (u32 i = 0; i < count; i++) {
        if (at + central_entry_size > end || !has_sig(b, size_t(at), sig_central)) {
            *error = "damaged save bundle (directory entry)";
            return false;
        }
        const size_t c = size_t(at);
        const u32 name_size = get16(b, c + 28);
        if (c + central_entry_size + name_size > end) {
            *error = "damaged save bundle (name out of range)";
            return false;
        }
        std::string name = b.substr(c + central_entry_size, name_size);
        // The name is checked before any text shows it.
        if (!BundleNameAllowed(name)) {
            *error = not_allowed(name);
            return false;
        }
        const u32 method = get16(b, c + 10);
        const u32 packed = get32(b, c + 20);
        const u32 unpacked = get32(b, c + 24);
        if (method != 0 || packed != unpacked) {
            *error = "save bundle entry " + name + " is compressed (not made by a recomp port)";
            return false;
        }
        // emplace leaves an existing key alone, so on a clash first->second is the earlier name.
        // An exact duplicate is refused here too.
        const auto earlier = seen.emplace(folded(name), name);
        if (!earlier.second) {
            *error = case_clash(name, earlier.first->second);
            return false;
        }
        const u64 local = get32(b, c + 42);
        if (local + local_header_size > size || !has_sig(b, size_t(local), sig_local)) {
            *error = "damaged save bundle (file header of " + name + ")";
            return false;
        }
        // The local header has name and extra lengths of its own, which may differ from the
        // directory's, so the start of the data is worked out from these.
        const u64 data_at = local + local_header_size + get16(b, size_t(local) + 26) + get16(b, size_t(local) + 28);
        if (data_at + packed > dir_offset) {
            *error = "damaged save bundle (data of " + name + " out of range)";
            return false;
        }
        std::string data = b.substr(size_t(data_at), packed);
        if (Crc32(data) != get32(b, c + 16)) {
            *error = "damaged save bundle (" + name + " fails its CRC)";
            return false;
        }
        entries->push_back({std::move(name), std::move(data)});
        at = c + central_entry_size + name_size + get16(b, c + 30) + get16(b, c + 32);
    }
    return true;
}

// Makes the reader's two name tests in the reader's order, so the names must come sorted as
// WriteBundle sorts them for the first refusal to be the same one.
std::string BundleNamesRefusal(const std::vector<std::string>& names) {
    std::unordered_map<std::string, std::string> seen;  // folded name -> name
    for (const std::string& name : names) {
        if (!BundleNameAllowed(name)) return not_allowed(name);
        const auto earlier = seen.emplace(folded(name), name);
        if (!earlier.second) return case_clash(name, earlier.first->second);
    }
    return "";
}

bool FindCaseClash(const std::vector<BundleEntry>& entries, const std::vector<std::string>& folder_files,
                   std::string* error) {
    // A multimap, since a folder on a case-sensitive system can hold several files with one folded
    // form. The pointers refer to folder_files, which outlives the map.
    std::unordered_multimap<std::string, const std::string*> files;
    for (const std::string& f : folder_files) files.emplace(folded(f), &f);
    for (const BundleEntry& e : entries) {
        const auto range = files.equal_range(folded(e.name));
        for (auto it = range.first; it != range.second; ++it) {
            if (*it->second == e.name) continue;
            *error = not_allowed(e.name) + " (the save folder holds " + *it->second + ")";
            return true;
        }
    }
    return false;
}

}  // namespace cairn
