// RomFS: the level-3 image (a header, directory and file hash tables and
// metadata, and the files' data) under an IVFC tree of SHA-256 levels.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "guest/gamefile/sha256.h"
#include "testgames/mkgame/bytes.h"

namespace {

// Turns a flat list of paths and byte buffers into one image. Each path is split into a tree of
// directories and files, a first pass fixes the offset of every entry, and a second writes the
// entries, since links may point to entries further on. The finished level is hashed three times,
// each result being the input of the next, and the four pieces are laid out behind a header. The
// tree borrows the buffers, so the caller's list must stay unchanged until the level is written. A
// folder on disk can supply that list.
constexpr u32 level3_header_bytes = 0x28;
constexpr u32 none = 0xFFFFFFFF;
constexpr u32 data_alignment = 16;
constexpr u32 block_log2 = 12;
constexpr u32 block_bytes = 1u << block_log2;
// The fields end at 0x5C and the master hash starts at 0x60, the next multiple of 16.
constexpr u32 ivfc_header_bytes = 0x60;
constexpr u32 ivfc_header_used = 0x5C;

struct Dir;
struct File {
    std::u16string name;
    const Bytes* data;
    Dir* parent;
    // Counted from the start of the file metadata table, not of the image.
    u32 offset = 0;
    // Counted from the start of the data area.
    u64 data_at = 0;
};
// Both maps keep their nodes in place as they grow, so the parent pointers and the list of files
// stay valid. Their sorted order is also the sibling order written to the image.
struct Dir {
    std::u16string name;
    Dir* parent = nullptr;
    std::map<std::u16string, std::unique_ptr<Dir>> dirs;
    std::map<std::u16string, File> files;
    u32 offset = 0;
};

// Rounds up to a multiple of a nonzero step: 17 with step 16 gives 32, and 0 stays 0.
size_t align(size_t v, size_t to) {
    return (v + to - 1) / to * to;
}

std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        u32 c = u8(s[i]);
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Keeps the lead byte's payload bits: for E2 82 AC more is 2, the mask 0x0F leaves 2, and
        // the two following bytes make it 0x82 and then 0x20AC.
        if (more) c &= 0x3F >> more;
        i++;
        for (int k = 0; k < more && i < s.size(); k++, i++) c = c << 6 | (u8(s[i]) & 0x3F);
        if (c >= 0x10000) {
            // Above 0xFFFF a surrogate pair is needed: 0x1F600 becomes 0xF600, whose upper bits
            // give 0xD83D and lower ten bits 0xDE00.
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

u32 name_bytes(const std::u16string& name) {
    return u32(name.size() * 2);
}
// The padding to 4 bytes counts towards the entry's size but not the stored name length. The name
// "data" takes 8 bytes, so its entry takes 0x20.
u32 dir_entry_bytes(const Dir& d) {
    return u32(0x18 + align(name_bytes(d.name), 4));
}
u32 file_entry_bytes(const File& f) {
    return u32(0x20 + align(name_bytes(f.name), 4));
}

void put_name(Bytes& b, size_t at, const std::u16string& name) {
    for (size_t i = 0; i < name.size(); i++) {
        b[at + 2 * i] = u8(name[i]);
        b[at + 2 * i + 1] = u8(name[i] >> 8);
    }
}

Bytes hash_level(const Bytes& level) {
    Bytes out;
    Bytes block(block_bytes);
    for (size_t at = 0; at < level.size(); at += block_bytes) {
        size_t n = std::min<size_t>(block_bytes, level.size() - at);
        // The block is reused, so a short last block would otherwise be hashed with the tail of
        // the one before it. 0x2345 bytes make three blocks and 96 bytes of digests.
        std::fill(block.begin(), block.end(), 0);
        std::copy(level.begin() + i64(at), level.begin() + i64(at + n), block.begin());
        u8 digest[sha256_digest_bytes];
        sha256(block.data(), block.size(), digest);
        out.insert(out.end(), digest, digest + sizeof digest);
    }
    return out;
}

}  // namespace

// The parent's offset seeds the hash, so equal names in different directories usually start from
// different values. Lookups must use the same offset.
u32 mkgame_romfs_hash(u32 parent, const std::u16string& name) {
    u32 hash = parent ^ 123456789;
    for (char16_t c : name) {
        hash = (hash >> 5) | (hash << 27);
        hash ^= c;
    }
    return hash;
}

u32 mkgame_romfs_buckets(u32 entries) {
    if (entries < 3) return 3;
    if (entries < 19) return entries | 1;
    u32 count = entries;
    const u32 primes[] = {2, 3, 5, 7, 11, 13, 17};
    // Takes the next count that none of these primes divides, so 20 becomes 23. It is no full
    // prime test: 361, which is 19 times 19, is kept.
    for (;;) {
        bool divisible = false;
        for (u32 p : primes) divisible = divisible || count % p == 0;
        if (!divisible) return count;
        count++;
    }
}

Bytes mkgame_romfs_level3(const std::vector<MkgameRomfsFile>& files) {
    Dir root;
    for (const MkgameRomfsFile& f : files) {
        Dir* d = &root;
        std::string path = f.path;
        size_t slash;
        while ((slash = path.find('/')) != std::string::npos) {
            std::u16string part = utf16(path.substr(0, slash));
            path = path.substr(slash + 1);
            // Leading and doubled slashes add no directory, so "/a//b" lands at a/b.
            if (part.empty()) continue;
            auto& child = d->dirs[part];
            if (!child) {
                child = std::make_unique<Dir>();
                child->name = part;
                child->parent = d;
            }
            d = child.get();
        }
        // A path given twice finds the same node again, and the later data replaces the earlier.
        File& file = d->files[utf16(path)];
        file.name = utf16(path);
        file.data = &f.data;
        file.parent = d;
    }

    // Directories breadth first, each directory's files together.
    std::vector<Dir*> dirs{&root};
    // Indexed because the loop appends to the vector it walks, which could invalidate iterators.
    for (size_t i = 0; i < dirs.size(); i++) {
        for (auto& [name, child] : dirs[i]->dirs) dirs.push_back(child.get());
    }
    std::vector<File*> all_files;
    u32 dir_table = 0, file_table = 0;
    u64 data_size = 0;
    for (Dir* d : dirs) {
        d->offset = dir_table;
        dir_table += dir_entry_bytes(*d);
        for (auto& [name, f] : d->files) {
            f.offset = file_table;
            file_table += file_entry_bytes(f);
            // Aligning before each file leaves no padding after the last. A 17-byte file at 0 puts
            // the next one at 32, and an empty file takes no space.
            data_size = align(data_size, data_alignment);
            f.data_at = data_size;
            data_size += f.data->size();
            all_files.push_back(&f);
        }
    }
    u32 dir_buckets = mkgame_romfs_buckets(u32(dirs.size()));
    u32 file_buckets = mkgame_romfs_buckets(u32(all_files.size()));

    u32 dir_hash_at = level3_header_bytes;
    u32 dir_meta_at = dir_hash_at + dir_buckets * 4;
    u32 file_hash_at = dir_meta_at + dir_table;
    u32 file_meta_at = file_hash_at + file_buckets * 4;
    u32 data_at = u32(align(file_meta_at + file_table, data_alignment));
    Bytes out(data_at + data_size, 0);
    mkgame_put32(out, 0x00, level3_header_bytes);
    mkgame_put32(out, 0x04, dir_hash_at);
    mkgame_put32(out, 0x08, dir_buckets * 4);
    mkgame_put32(out, 0x0C, dir_meta_at);
    mkgame_put32(out, 0x10, dir_table);
    mkgame_put32(out, 0x14, file_hash_at);
    mkgame_put32(out, 0x18, file_buckets * 4);
    mkgame_put32(out, 0x1C, file_meta_at);
    mkgame_put32(out, 0x20, file_table);
    mkgame_put32(out, 0x24, data_at);
    for (u32 i = 0; i < dir_buckets; i++) mkgame_put32(out, dir_hash_at + 4 * i, none);
    for (u32 i = 0; i < file_buckets; i++) mkgame_put32(out, file_hash_at + 4 * i, none);

    for (Dir* d : dirs) {
        size_t at = dir_meta_at + d->offset;
        // The root is first in the table, so its offset is 0 and it names itself as its parent.
        u32 parent = d->parent ? d->parent->offset : 0;
        u32 sibling = none;
        if (d->parent) {
            auto it = d->parent->dirs.find(d->name);
            if (++it != d->parent->dirs.end()) sibling = it->second->offset;
        }
        u32 bucket = mkgame_romfs_hash(parent, d->name) % dir_buckets;
        mkgame_put32(out, at + 0x00, parent);
        mkgame_put32(out, at + 0x04, sibling);
        mkgame_put32(out, at + 0x08, d->dirs.empty() ? none : d->dirs.begin()->second->offset);
        mkgame_put32(out, at + 0x0C, d->files.empty() ? none : d->files.begin()->second.offset);
        // The entry goes to the front of its bucket's chain. The old head must be read into the
        // entry before the next line overwrites it, or the rest of the chain would be lost.
        mkgame_put32(out, at + 0x10, mkgame_get32(out, dir_hash_at + 4 * bucket));
        mkgame_put32(out, dir_hash_at + 4 * bucket, d->offset);
        mkgame_put32(out, at + 0x14, name_bytes(d->name));
        put_name(out, at + 0x18, d->name);
    }
    for (File* f : all_files) {
        size_t at = file_meta_at + f->offset;
        auto it = f->parent->files.find(f->name);
        u32 sibling = ++it != f->parent->files.end() ? it->second.offset : none;
        u32 bucket = mkgame_romfs_hash(f->parent->offset, f->name) % file_buckets;
        size_t head = file_hash_at + 4 * bucket;
        mkgame_put32(out, at + 0x00, f->parent->offset);
        mkgame_put32(out, at + 0x04, sibling);
        mkgame_put64(out, at + 0x08, f->data_at);
        mkgame_put64(out, at + 0x10, f->data->size());
        mkgame_put32(out, at + 0x18, mkgame_get32(out, head));
        mkgame_put32(out, head, f->offset);
        mkgame_put32(out, at + 0x1C, name_bytes(f->name));
        put_name(out, at + 0x20, f->name);
        std::copy(f->data->begin(), f->data->end(), out.begin() + i64(data_at + f->data_at));
    }
    return out;
}

Bytes mkgame_romfs(const std::vector<MkgameRomfsFile>& files) {
    Bytes level3 = mkgame_romfs_level3(files);
    Bytes level2 = hash_level(level3);
    Bytes level1 = hash_level(level2);
    Bytes master = hash_level(level1);

    // These are positions in a logical order of levels 1, 2 and 3, which differs from the order of
    // the bytes in the image. Readers must not take them as file offsets.
    u64 level1_logical = 0;
    u64 level2_logical = align(level1_logical + level1.size(), block_bytes);
    u64 level3_logical = align(level2_logical + level2.size(), block_bytes);
    Bytes out(ivfc_header_bytes, 0);
    out[0] = 'I', out[1] = 'V', out[2] = 'F', out[3] = 'C';
    mkgame_put32(out, 0x04, 0x10000);
    mkgame_put32(out, 0x08, u32(master.size()));
    mkgame_put64(out, 0x0C, level1_logical);
    mkgame_put64(out, 0x14, level1.size());
    mkgame_put32(out, 0x1C, block_log2);
    mkgame_put64(out, 0x24, level2_logical);
    mkgame_put64(out, 0x2C, level2.size());
    mkgame_put32(out, 0x34, block_log2);
    mkgame_put64(out, 0x3C, level3_logical);
    mkgame_put64(out, 0x44, level3.size());
    mkgame_put32(out, 0x4C, block_log2);
    mkgame_put32(out, 0x58, ivfc_header_used);
    out.insert(out.end(), master.begin(), master.end());
    // Level 3 comes first, on its block boundary, then levels 1 and 2.
    for (const Bytes* level : {&level3, &level1, &level2}) {
        // Pads before each level, so the master hash, which follows the header directly, is also
        // filled up to a block boundary.
        out.resize(align(out.size(), block_bytes), 0);
        out.insert(out.end(), level->begin(), level->end());
    }
    out.resize(align(out.size(), block_bytes), 0);
    return out;
}

// Appends to the list with paths relative to the folder. Directories without files leave no trace,
// and a failed read keeps the files already added.
bool mkgame_romfs_from_folder(const std::string& folder, std::vector<MkgameRomfsFile>* files, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        *error = folder + " is not a folder";
        return false;
    }
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) paths.push_back(it->path());
    }
    if (ec) {
        *error = "cannot list " + folder + ": " + ec.message();
        return false;
    }
    // The order of a directory listing is unspecified, so sorting keeps the result the same from
    // run to run.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        MkgameRomfsFile f;
        f.path = fs::relative(p, folder, ec).generic_string();
        if (ec || !mkgame_read_file(p.string(), &f.data)) {
            *error = "cannot read " + p.string();
            return false;
        }
        files->push_back(std::move(f));
    }
    return true;
}
