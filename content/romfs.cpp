// The RomFS with mods: the game's tree from its level-3 tables, the mods'
// romfs/ files over it, the rebuilt head (header, hash tables, directory and
// file tables) and reads of the image, whose file bytes come from their
// sources at read time.
#include "content/romfs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "base/log.h"
#include "content/mods.h"
#include "content/music.h"
#include "content/romfs_internal.h"
#include "guest/gamefile/dump.h"
#include "guest/services/fs.h"

namespace fs = std::filesystem;

namespace {

// Set by romfs_mods_build once its tables are complete. While it is null, romfs_read_image goes
// straight to the game's own dump.
std::unique_ptr<LayeredFS> g_installed;

// Why the last game read on this thread failed. romfs_note_game_failure sets both, and
// romfs_mods_read clears them before a read and reports them after it; being per thread, they do
// not mix the failures of parallel reads.
thread_local std::string t_failure;
thread_local bool t_failed = false;

// How many "cannot read" lines ReadHost prints in all, over every file, before it falls silent.
constexpr u32 host_line_limit = 20;
constexpr u32 name_limit = 0x10000;  // bytes of one entry's name
std::atomic<u32> g_host_lines{0};

// memcpy, since at need not be a multiple of the value's size. The caller has already sized b to
// hold it.
void put32(std::vector<u8>& b, u64 at, u32 v) {
    std::memcpy(b.data() + at, &v, 4);
}
void put64(std::vector<u8>& b, u64 at, u64 v) {
    std::memcpy(b.data() + at, &v, 8);
}
// Rounds up to a multiple of to, which must not be 0: with 16, 17 becomes 32 and 32 stays 32.
u64 align(u64 v, u64 to) {
    return (v + to - 1) / to * to;
}

// Fills the ten header words by walking on from header_size, so RomfsHeader must hold them as
// consecutive u32 members in the order BuildTables writes them.
RomfsHeader header_of(const u8* raw) {
    RomfsHeader h;
    u32* w = &h.header_size;
    for (int i = 0; i < 10; i++) w[i] = romfs_get32(raw + 4 * i);
    return h;
}

// The size of a table entry: its fixed part, then the name's UTF-16 bytes padded to a multiple of
// 4. A directory name of 3 units takes 6 bytes, padded to 8, so the entry is 24 + 8 = 32 bytes.
u32 entry_bytes(u32 fixed, const std::u16string& name) {
    return fixed + u32(align(u64(name.size()) * 2, 4));
}

}  // namespace

// ---- Names

std::u16string romfs_name_at(const u8* p, u32 bytes) {
    // Two little-endian bytes make one unit; an odd last byte is dropped.
    std::u16string s(bytes / 2, u'\0');
    for (u32 i = 0; i < bytes / 2; i++) s[i] = char16_t(p[2 * i] | p[2 * i + 1] << 8);
    return s;
}

std::string romfs_utf8_of(const std::u16string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        u32 cp = name[i];
        // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The extra step of i skips the second unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u32(name[i + 1]) - 0xDC00);
            i++;
        }
        // A lone surrogate keeps its three-byte form, so that the name comes
        // back unit for unit.
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// The way back from romfs_utf8_of. A byte that starts no complete sequence becomes U+FFFD and is
// passed over alone, so decoding picks up again at the very next byte.
std::u16string romfs_utf16_of(const std::string& name) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    for (size_t i = 0; i < n;) {
        u32 c = s[i];
        u32 cp = 0xFFFD;
        size_t len = 1;
        // Whether the k-th byte from here is a continuation byte. It is false past the end, so a
        // sequence cut short is not read beyond the string.
        auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && cont(1)) {
            cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
            cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
            cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
            len = 4;
        }
        // Code points past 0xFFFF are split into a surrogate pair; four-byte forms from 0x110000
        // up fall to U+FFFD below. A surrogate that came in three-byte form goes out as it is,
        // which gives a lone one its own unit back.
        if (cp >= 0x10000 && cp < 0x110000) {
            out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += char16_t(cp < 0x10000 ? cp : 0xFFFD);
        }
        i += len;
    }
    return out;
}

// The size of a hash table for n entries: at least 3, odd up to 19, and beyond that the next odd
// number with no prime factor up to 17. For 18 entries it is 19; for 20 it tries 21, which 3
// divides, and takes 23.
u32 romfs_bucket_count(u32 n) {
    if (n < 3) return 3;
    if (n <= 18) return n | 1;
    for (u32 m = n | 1;; m += 2)
        if (m % 3 && m % 5 && m % 7 && m % 11 && m % 13 && m % 17) return m;
}

// Rotates right by 5 and mixes in one UTF-16 unit at a time. The parent's entry offset seeds it,
// so equal names in different directories hash differently, and a parent's offset must be settled
// before its children are hashed.
u32 romfs_name_hash(u32 parent_offset, const std::u16string& name) {
    u32 h = parent_offset ^ 123456789u;
    for (char16_t u : name) h = ((h >> 5) | (h << 27)) ^ u32(u);
    return h;
}

// A later failure replaces an earlier one. The flag is kept apart from the text so that an empty
// reason still counts as a failure.
void romfs_note_game_failure(const std::string& why) {
    t_failure = why;
    t_failed = true;
}

// ---- The walk of a mod's folder

namespace {

// Read: listed. Passed: permission was denied, so the folder is skipped and the walk goes on.
// Failed: another error, which ends the walk.
enum class Listing { Read, Passed, Failed };

// One folder's entries in byte order of their names.
Listing list_folder(const std::string& folder, const std::string& rel_dir, std::vector<RomfsWalkEntry>* out) {
    std::error_code ec;
    fs::directory_iterator it(mods_path_from_text(folder + rel_dir), ec);
    if (ec) return ec == std::errc::permission_denied ? Listing::Passed : Listing::Failed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Listing::Failed;
        // An error while asking for the kind leaves the flags false, and AddModFiles then passes
        // the entry over.
        std::error_code kind;
        RomfsWalkEntry e;
        const std::string name = mods_path_text(it->path().filename());
        e.rel = rel_dir.empty() ? name : rel_dir + "/" + name;
        e.full = mods_path_text(it->path());
        // is_directory and is_regular_file follow links, so a link to a folder has both is_dir and
        // is_link set.
        e.is_dir = it->is_directory(kind);
        e.is_regular = !e.is_dir && it->is_regular_file(kind);
        e.is_link = it->is_symlink(kind);
        out->push_back(std::move(e));
    }
    // The host lists a folder in no fixed order. Sorting makes the nodes added from it, and with
    // them the image's layout, the same from run to run.
    std::sort(out->begin(), out->end(), [](const RomfsWalkEntry& a, const RomfsWalkEntry& b) { return a.rel < b.rel; });
    return Listing::Read;
}

}  // namespace

// Keeps its own stack of half-read folders instead of recursing. If the top folder is missing or
// cannot be listed the result is empty; if one further down fails, what was gathered so far is
// returned.
std::vector<RomfsWalkEntry> romfs_walk(const std::string& folder) {
    std::vector<RomfsWalkEntry> out;
    std::error_code ec;
    if (!fs::is_directory(mods_path_from_text(folder), ec)) return out;
    struct Level {
        std::vector<RomfsWalkEntry> entries;
        size_t next = 0;
    };
    std::vector<Level> stack(1);
    if (list_folder(folder, "", &stack.back().entries) != Listing::Read) return out;
    // Depth first: a folder's own entries right after it.
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Taken as a copy: the push_back below may move the levels, after which top is no longer
        // valid.
        RomfsWalkEntry e = top.entries[top.next++];
        // A folder goes out before its contents. AddModFiles needs that order, as it looks up each
        // entry's parent among the directories it already knows.
        out.push_back(e);
        // A link to a folder is listed but not entered, so links that lead back up cannot keep the
        // walk going for ever.
        if (!e.is_dir || e.is_link) continue;
        Level below;
        const Listing l = list_folder(folder, e.rel, &below.entries);
        // Ends the whole walk, not just this folder.
        if (l == Listing::Failed) break;
        if (l == Listing::Read) stack.push_back(std::move(below));
    }
    return out;
}

// ---- LayeredFS: the game's tree

LayeredFS::~LayeredFS() {
    if (open_host) std::fclose(open_host);
    if (game) dump_close(game);
}

// Reads from the game's own RomFS, with offset counted from the start of level 3. On failure the
// reason is noted for this thread, and the caller decides what stands in for the bytes.
bool LayeredFS::ReadGame(u64 offset, u64 size, void* destination) {
    // Written as a subtraction so that offset + size cannot overflow. With a level3_size of 100, a
    // read of 20 at 90 is refused because 20 > 10.
    if (offset > level3_size || size > level3_size - offset) {
        romfs_note_game_failure("past the game's own RomFS");
        return false;
    }
    if (dump_read(game, level3_offset + offset, destination, size) != 0) {
        romfs_note_game_failure(dump_error());
        return false;
    }
    return true;
}

// Builds the tree of nodes and both path indexes from the game's tables. On false, why says what
// was wrong and the tree may be half built, so the caller has to drop the whole object.
bool LayeredFS::LoadGameTree(std::string* why) {
    const RomfsHeader& h = game_header;
    if (h.dir_table_size > romfs_table_limit || h.file_table_size > romfs_table_limit) {
        *why = "its tables are larger than 64 MiB";
        return false;
    }
    // Both tables are read whole, and every entry is checked against them.
    const auto inside = [&](u64 at, u64 size) { return at <= level3_size && size <= level3_size - at; };
    if (!inside(h.dir_table_offset, h.dir_table_size) || !inside(h.file_table_offset, h.file_table_size)) {
        *why = "its tables lie past its end";
        return false;
    }
    // The limits above come first, so a damaged header cannot ask for more than two tables of the
    // permitted size.
    std::vector<u8> dirs(h.dir_table_size), files(h.file_table_size);
    if (!ReadGame(h.dir_table_offset, dirs.size(), dirs.data()) ||
        !ReadGame(h.file_table_offset, files.size(), files.data())) {
        *why = "its tables cannot be read (" + t_failure + ")";
        return false;
    }
    char text[160];
    // Formats the reason with the one table offset concerned and returns false, so that a check
    // can return it directly.
    auto fail = [&](const char* format, u32 at) {
        std::snprintf(text, sizeof text, format, at);
        *why = text;
        return false;
    };
    // Every entry is taken once: one reached again means chains that loop.
    std::unordered_set<u32> seen_dirs = {0}, seen_files;
    // The root is its own parent and has the path "/"; its entry is at offset 0, which is why
    // seen_dirs starts with 0 in it.
    root.parent = &root;
    root.path = "/";
    // Directories still to load, depth first as their order in the tables
    // asks: a directory's files and the whole of its first subdirectory come
    // before its second subdirectory.
    std::vector<std::pair<RomfsDirNode*, u32>> work = {{&root, 0}};
    while (!work.empty()) {
        auto [dir, at] = work.back();
        work.pop_back();
        // A directory entry has 24 fixed bytes: parent, next sibling, first subdirectory, first
        // file, next in hash bucket, name length. The sum is made in 64 bits so that an offset
        // near the top of u32 cannot wrap.
        if (u64(at) + 24 > dirs.size()) return fail("a directory entry at %u lies outside its table", at);
        const u8* e = dirs.data() + at;
        const u32 name_bytes = romfs_get32(e + 0x14);
        // The check before this one guarantees that the subtraction does not go below zero.
        if (name_bytes > dirs.size() - at - 24)
            return fail("the name of the directory entry at %u runs past its table", at);
        dir->name = romfs_utf8_of(romfs_name_at(e + 24, name_bytes));
        // The parent was taken off the stack earlier, so its path is already complete. Directory
        // paths end in a slash, which lets names simply be appended.
        if (dir != &root) dir->path = dir->parent->path + dir->name + "/";
        if (dir->path.size() > romfs_path_limit)
            return fail("the directory entry at %u has a path of over 4096 bytes", at);
        // emplace keeps the first entry when two have the same path; the later one stays in the
        // tree but cannot be found by path.
        dir_index.emplace(dir->path, dir);

        u32 count = 0;
        for (u32 f = romfs_get32(e + 0x0C); f != romfs_none; count++) {
            if (count == romfs_chain_limit) return fail("the file chain of the directory entry at %u never ends", at);
            if (u64(f) + 32 > files.size()) return fail("a file entry at %u lies outside its table", f);
            // seen_files spans all directories, so two directories whose chains share a file are
            // refused as well, not just a chain that loops.
            if (!seen_files.insert(f).second) return fail("the file entry at %u is reached twice (its chains loop)", f);
            const u8* fe = files.data() + f;
            const u32 fname_bytes = romfs_get32(fe + 0x1C);
            if (fname_bytes > files.size() - f - 32)
                return fail("the name of the file entry at %u runs past its table", f);
            auto node = std::make_unique<RomfsFileNode>();
            node->name = romfs_utf8_of(romfs_name_at(fe + 32, fname_bytes));
            node->path = dir->path + node->name;
            if (node->path.size() > romfs_path_limit)
                return fail("the file entry at %u has a path of over 4096 bytes", f);
            node->source = RomfsFileSource::Game;
            // The table counts from the start of the data region; the node counts from the start
            // of level 3, as ReadGame expects. The range is not checked here: a file reaching past
            // the end fails when it is read.
            node->game_offset = u64(h.data_offset) + romfs_get64(fe + 0x08);
            node->size = romfs_get64(fe + 0x10);
            node->parent = dir;
            file_index.emplace(node->path, node.get());
            dir->files.push_back(std::move(node));
            f = romfs_get32(fe + 0x04);
        }

        count = 0;
        std::vector<std::pair<RomfsDirNode*, u32>> children;
        for (u32 d = romfs_get32(e + 0x08); d != romfs_none; count++) {
            if (count == romfs_chain_limit)
                return fail("the subdirectory chain of the directory entry at %u never ends", at);
            if (u64(d) + 24 > dirs.size()) return fail("a directory entry at %u lies outside its table", d);
            if (!seen_dirs.insert(d).second)
                return fail("the directory entry at %u is reached twice (its chains loop)", d);
            // The name and path stay empty until the child itself comes off the stack.
            auto child = std::make_unique<RomfsDirNode>();
            child->parent = dir;
            children.emplace_back(child.get(), d);
            // The node is on the heap, so the raw pointers held in children and in the index stay
            // good when this vector grows.
            dir->subdirectories.push_back(std::move(child));
            d = romfs_get32(dirs.data() + d + 0x04);
        }
        // Pushed last to first, so that the first child is taken next. With children A and B, A
        // and everything below it are loaded before B.
        for (auto c = children.rbegin(); c != children.rend(); ++c) work.push_back(*c);
    }
    return true;
}

// ---- The mods' files

void LayeredFS::AddModFiles(const std::string& folder) {
    // Lays one mod's files over the tree. A later call overrides an earlier one, so the order of
    // calls decides which mod wins.
    for (const RomfsWalkEntry& e : romfs_walk(folder)) {
        const size_t slash = e.rel.rfind('/');
        const std::string name = slash == std::string::npos ? e.rel : e.rel.substr(slash + 1);
        const std::string parent_path = slash == std::string::npos ? "/" : "/" + e.rel.substr(0, slash) + "/";
        auto parent_it = dir_index.find(parent_path);
        if (parent_it == dir_index.end()) continue;
        RomfsDirNode* parent = parent_it->second;
        if (e.is_dir) {
            const std::string path = "/" + e.rel + "/";
            // A directory that the game or an earlier mod already has is kept, and the new files
            // join it.
            if (dir_index.count(path)) continue;
            auto dir = std::make_unique<RomfsDirNode>();
            dir->name = name;
            dir->path = path;
            dir->parent = parent;
            dir_index.emplace(path, dir.get());
            parent->subdirectories.push_back(std::move(dir));
            continue;
        }
        // Only a regular file (or a link to one): a FIFO or a device would
        // hold the game's read up for ever.
        if (!e.is_regular) continue;
        // A music source does not become a file of the image. It is planned for the path with its
        // extension changed: "a/b.ext" stands in for "/a/b.bcwav", provided that path already
        // exists.
        if (music_is_source(name)) {
            const std::string rel_target = e.rel.substr(0, e.rel.rfind('.')) + ".bcwav";
            const std::string target = "/" + rel_target;
            if (file_index.count(target))
                music_plan[target] = e.full;
            else
                log_printf("embr: music: %s: the game has no %s to play it in place of\n",
                           log_escape_controls(e.rel).c_str(), log_escape_controls(target).c_str());
            continue;
        }
        std::error_code ec;
        // The size taken now goes into the tables. ReadHost fills up with zeros if the file is
        // shorter by the time it is read.
        const u64 size = fs::file_size(mods_path_from_text(e.full), ec);
        if (ec) {
            log_printf("embr: cannot read %s\n", log_outside_path(e.full).c_str());
            continue;
        }
        const std::string path = "/" + e.rel;
        // A finished file cancels a conversion planned earlier for the same path, while a music
        // source met later plans it again: the last one met wins.
        music_plan.erase(path);
        RomfsFileNode* node;
        auto found = file_index.find(path);
        if (found != file_index.end()) {
            // Reusing the node keeps the file's place in its directory. A node marked Removed
            // comes back this way too, since its source is set anew below.
            node = found->second;
        } else {
            auto fresh = std::make_unique<RomfsFileNode>();
            fresh->name = name;
            fresh->path = path;
            fresh->parent = parent;
            node = fresh.get();
            file_index.emplace(path, node);
            parent->files.push_back(std::move(fresh));
        }
        node->source = RomfsFileSource::HostFile;
        node->host_path = e.full;
        // Content that an earlier step put in memory is no longer needed; shrink_to_fit asks for
        // the space back, which clear alone does not.
        node->data.clear();
        node->data.shrink_to_fit();
        node->size = size;
    }
}

// ---- The head

void LayeredFS::BuildTables() {
    // Offsets: the root first; then for each directory, its files, its
    // subdirectories, and each subdirectory's own in turn.
    dir_order.clear();
    file_order.clear();
    // First pass: every entry gets its offset and its sibling link. The second pass writes the
    // bytes, because an entry holds offsets of others that come later in the table.
    root.name16 = romfs_utf16_of(root.name);
    u64 dir_at = entry_bytes(24, root.name16);
    u64 file_at = 0;
    root.entry_offset = 0;
    root.next_offset = romfs_none;
    dir_order.push_back(&root);
    std::vector<RomfsDirNode*> work = {&root};
    while (!work.empty()) {
        RomfsDirNode* x = work.back();
        work.pop_back();
        for (auto& f : x->files) {
            // A removed file stays in the tree but gets no entry, no hash slot and no data.
            if (f->source == RomfsFileSource::Removed) continue;
            f->name16 = romfs_utf16_of(f->name);
            f->entry_offset = u32(file_at);
            file_at += entry_bytes(32, f->name16);
            file_order.push_back(f.get());
        }
        // All subdirectories of x get their offsets together, before any of them is entered. A
        // root with an empty name, holding A (with A1 inside) and B, gives root 0, A 24, B 52, A1
        // 80, as each one- or two-letter name makes an entry of 28 bytes.
        for (auto& d : x->subdirectories) {
            d->name16 = romfs_utf16_of(d->name);
            d->entry_offset = u32(dir_at);
            dir_at += entry_bytes(24, d->name16);
            dir_order.push_back(d.get());
        }
        // Each entry's next sibling, from the end of its list.
        u32 next = romfs_none;
        // Going backwards, next is the offset of the entry that follows, or romfs_none for the
        // last. Removed files are stepped over, so the chain links just the files that have
        // entries.
        for (auto f = x->files.rbegin(); f != x->files.rend(); ++f) {
            if ((*f)->source == RomfsFileSource::Removed) continue;
            (*f)->next_offset = next;
            next = (*f)->entry_offset;
        }
        next = romfs_none;
        for (auto d = x->subdirectories.rbegin(); d != x->subdirectories.rend(); ++d) {
            (*d)->next_offset = next;
            next = (*d)->entry_offset;
        }
        // Reversed for the stack, so that the first subdirectory is handled next.
        for (auto d = x->subdirectories.rbegin(); d != x->subdirectories.rend(); ++d) work.push_back(d->get());
    }
    dir_table_size = dir_at;
    file_table_size = file_at;

    const u32 dir_buckets = romfs_bucket_count(u32(dir_order.size()));
    const u32 file_buckets = romfs_bucket_count(u32(file_order.size()));
    dir_hash.assign(dir_buckets, romfs_none);
    file_hash.assign(file_buckets, romfs_none);

    // The head in order: header, directory hash table, directory table, file hash table, file
    // table, then zeros up to a multiple of 16, where the file data starts.
    const u64 dir_hash_at = romfs_header_bytes;
    const u64 dir_table_at = dir_hash_at + 4ull * dir_buckets;
    const u64 file_hash_at = dir_table_at + dir_table_size;
    const u64 file_table_at = file_hash_at + 4ull * file_buckets;
    const u64 data_at = align(file_table_at + file_table_size, 16);
    // head ends exactly where the data begins, and Read relies on that to turn an image offset
    // into a data position. The zeros also serve as the padding after names.
    head.assign(size_t(data_at), 0);

    auto put_name = [&](u64 at, const std::u16string& name) {
        for (size_t i = 0; i < name.size(); i++) {
            head[at + 2 * i] = u8(name[i]);
            head[at + 2 * i + 1] = u8(name[i] >> 8);
        }
    };
    // The first file that is not removed, since a removed one has no valid offset to point at.
    auto first_file_of = [](const RomfsDirNode* d) {
        for (const auto& f : d->files)
            if (f->source != RomfsFileSource::Removed) return f->entry_offset;
        return romfs_none;
    };
    for (RomfsDirNode* d : dir_order) {
        const u64 at = dir_table_at + d->entry_offset;
        // The root's parent field is its own offset, 0, and its name is hashed with that too.
        const u32 parent = d == &root ? 0 : d->parent->entry_offset;
        const u32 bucket = romfs_name_hash(parent, d->name16) % dir_buckets;
        put32(head, at + 0x00, parent);
        put32(head, at + 0x04, d->next_offset);
        put32(head, at + 0x08, d->subdirectories.empty() ? romfs_none : d->subdirectories.front()->entry_offset);
        put32(head, at + 0x0C, first_file_of(d));
        // Each entry links to the bucket's previous head and then becomes the head itself, so
        // colliding entries are chained from the last one written back to the first, which ends in
        // romfs_none.
        put32(head, at + 0x10, dir_hash[bucket]);
        put32(head, at + 0x14, u32(d->name16.size() * 2));
        put_name(at + 24, d->name16);
        dir_hash[bucket] = d->entry_offset;
    }

    data_size = 0;
    data_index.clear();
    for (RomfsFileNode* f : file_order) {
        f->data_offset = data_size;
        // Empty files take no room and share their offset with the next file. Leaving them out
        // keeps the index strictly ascending for the search in Read. Sizes 5, 0 and 20 get offsets
        // 0, 16 and 16, and data_size ends at 48.
        if (f->size) data_index.emplace_back(data_size, f);
        data_size += align(f->size, 16);
    }
    // The same scheme as for directories, but hashed with the offset of the directory that holds
    // the file.
    for (RomfsFileNode* f : file_order) {
        const u64 at = file_table_at + f->entry_offset;
        const u32 bucket = romfs_name_hash(f->parent->entry_offset, f->name16) % file_buckets;
        put32(head, at + 0x00, f->parent->entry_offset);
        put32(head, at + 0x04, f->next_offset);
        put64(head, at + 0x08, f->data_offset);
        put64(head, at + 0x10, f->size);
        put32(head, at + 0x18, file_hash[bucket]);
        put32(head, at + 0x1C, u32(f->name16.size() * 2));
        put_name(at + 32, f->name16);
        file_hash[bucket] = f->entry_offset;
    }
    // The bucket heads are final only after every entry has been chained in, so the hash tables
    // are written last.
    for (u32 i = 0; i < dir_buckets; i++) put32(head, dir_hash_at + 4ull * i, dir_hash[i]);
    for (u32 i = 0; i < file_buckets; i++) put32(head, file_hash_at + 4ull * i, file_hash[i]);

    // The ten words in the order header_of reads them: the header's size, an offset and a size for
    // each of the four tables, then the data offset.
    const u32 header[10] = {romfs_header_bytes,   u32(dir_hash_at),  4 * dir_buckets,  u32(dir_table_at),
                            u32(dir_table_size),  u32(file_hash_at), 4 * file_buckets, u32(file_table_at),
                            u32(file_table_size), u32(data_at)};
    for (int i = 0; i < 10; i++) put32(head, 4ull * i, header[i]);
}

// ---- Reads

void LayeredFS::ReadHost(RomfsFileNode& node, u64 at, u64 size, u8* destination) {
    bool ok = true;
    // The last host file stays open, so a run of reads from one file opens it once. Read holds
    // read_lock around this call, which is what guards the shared handle.
    if (open_host_path != node.host_path || !open_host) {
        if (open_host) std::fclose(open_host);
        open_host = std::fopen(node.host_path.c_str(), "rb");
        open_host_path = node.host_path;
    }
    size_t got = 0;
    // fseek takes a long, so an offset that does not fit one is turned away before the cast.
    if (!open_host || at > u64(std::numeric_limits<long>::max()) || std::fseek(open_host, long(at), SEEK_SET) != 0)
        ok = false;
    else
        got = std::fread(destination, 1, size_t(size), open_host);
    // Whatever did not arrive is zeroed, so the destination is filled to size in any case.
    if (got < size) {
        ok = false;
        std::memset(destination + got, 0, size_t(size - got));
    }
    if (ok) return;
    // A file that went away or shrank since the start reads as zeros; it is
    // opened afresh at the next read.
    if (open_host) std::fclose(open_host);
    open_host = nullptr;
    // Numbered from 0: the line with n = 19 is the twentieth and says that no more will follow.
    const u32 n = g_host_lines.fetch_add(1);
    if (n < host_line_limit)
        log_printf("embr: cannot read %s%s\n", log_outside_path(node.host_path).c_str(),
                   n + 1 == host_line_limit ? " (no more of these)" : "");
}

// Copies a range of the rebuilt image, cut off at its end, and returns the length after that cut.
// Bytes whose source cannot be read come out as zeros and still count; for game reads the reason
// is left in t_failure.
u64 LayeredFS::Read(u64 offset, u64 size, void* destination) {
    std::lock_guard<std::mutex> hold(read_lock);
    const u64 total = ImageSize();
    if (offset >= total) return 0;
    const u64 n = std::min(size, total - offset);
    u8* out = static_cast<u8*>(destination);
    u64 done = 0;
    const u64 head_size = head.size();
    if (offset < head_size) {
        // A read may begin in the head and run on into the data. With a head of 1000 bytes, 30
        // bytes at 990 take 10 from the head; p is then 0 and end 20.
        done = std::min(n, head_size - offset);
        std::memcpy(out, head.data() + offset, size_t(done));
    }
    if (done == n) return n;
    // The data region: p is the position in it.
    u64 p = offset + done - head_size;
    const u64 end = offset + n - head_size;
    auto it = std::upper_bound(data_index.begin(), data_index.end(), p,
                               [](u64 v, const std::pair<u64, RomfsFileNode*>& e) { return v < e.first; });
    // upper_bound finds the first file that starts after p, so the one before it, if there is one,
    // is the file whose slot may hold p.
    if (it != data_index.begin()) --it;
    while (p < end) {
        u8* to = out + (p + head_size - offset);
        if (it == data_index.end()) {
            std::memset(to, 0, size_t(end - p));
            break;
        }
        const u64 file_at = it->first;
        RomfsFileNode& f = *it->second;
        if (p < file_at) {  // zeros before this file's bytes
            const u64 gap = std::min(end, file_at) - p;
            std::memset(to, 0, size_t(gap));
            p += gap;
            continue;
        }
        // A slot is the file's bytes rounded up to 16, the same step BuildTables used when it laid
        // the files out.
        const u64 slot_end = file_at + align(f.size, 16);
        if (p >= slot_end) {
            ++it;
            continue;
        }
        const u64 in_file = p - file_at;
        if (in_file < f.size) {
            // The piece stops at the file's last byte or at the end of the request, whichever is
            // first; the loop comes round again for the rest.
            const u64 piece = std::min(end, file_at + f.size) - p;
            switch (f.source) {
            case RomfsFileSource::Game:
                if (!ReadGame(f.game_offset + in_file, piece, to)) std::memset(to, 0, size_t(piece));
                break;
            case RomfsFileSource::HostFile: ReadHost(f, in_file, piece, to); break;
            case RomfsFileSource::Memory:
                // The node's size and its bytes in memory are separate fields, so the range is
                // checked before the copy.
                if (in_file + piece <= f.data.size())
                    std::memcpy(to, f.data.data() + in_file, size_t(piece));
                else
                    std::memset(to, 0, size_t(piece));
                break;
            case RomfsFileSource::Removed: std::memset(to, 0, size_t(piece)); break;
            }
            p += piece;
        } else {  // the slot's zero tail
            const u64 tail = std::min(end, slot_end) - p;
            std::memset(to, 0, size_t(tail));
            p += tail;
        }
    }
    return n;
}

// Gives a file's whole current content, whichever source it has. Files from the game or the host
// are held to PatchLimit; content already in memory is copied without that check.
bool LayeredFS::ContentOf(RomfsFileNode& node, std::vector<u8>& out) {
    if (node.source == RomfsFileSource::Memory) {
        out = node.data;
        return true;
    }
    out.assign(size_t(std::min(node.size, PatchLimit())), 0);
    if (node.size > PatchLimit()) return false;
    if (node.source == RomfsFileSource::HostFile) {
        std::vector<u8> bytes;
        // Replaces the zeros set above with the bytes as the file has them now, so out's length
        // may differ from node.size.
        if (!mods_read_bytes(node.host_path, bytes, PatchLimit())) return false;
        out = std::move(bytes);
        return true;
    }
    if (node.source == RomfsFileSource::Game) return ReadGame(node.game_offset, node.size, out.data());
    return false;
}

// ---- The module's face

int romfs_mods_build(const char* game_path, u64 level3_offset, u64 level3_size) {
    // Returns -1 if the game's RomFS cannot be opened or its header is not as expected. 0 covers
    // the other outcomes, including those where nothing is installed, so romfs_mods_active tells
    // whether the mods are in use.
    const std::vector<std::string>& roots = mods_active_roots();
    bool wanted = false;
    for (const std::string& r : roots) {
        std::error_code ec;
        if (fs::is_directory(mods_path_from_text(r + "romfs"), ec) ||
            fs::is_directory(mods_path_from_text(r + "romfs_ext"), ec))
            wanted = true;
    }
    // With no romfs folder in any root, nothing is built and reads go on straight from the game.
    if (!wanted) return 0;

    auto layered = std::make_unique<LayeredFS>();
    layered->game = game_path ? dump_open(game_path) : nullptr;
    layered->level3_offset = level3_offset;
    layered->level3_size = level3_size;
    u8 raw[romfs_header_bytes];
    // The header's first word is its own size, which serves here as the check that level 3 really
    // starts at this offset.
    if (!layered->game || !layered->ReadGame(0, sizeof raw, raw) || romfs_get32(raw) != romfs_header_bytes) {
        log_printf("embr: cannot read the RomFS for the game mods\n");
        return -1;
    }
    layered->game_header = header_of(raw);
    std::string why;
    if (!layered->LoadGameTree(&why)) {
        log_printf("embr: the game's RomFS cannot be walked (%s): the game mods' RomFS files are left out\n",
                   why.c_str());
        return 0;
    }
    // Applied from the last root to the first, so the first root in the list has the final say.
    // Within a root, romfs_ext/ follows romfs/.
    for (auto r = roots.rbegin(); r != roots.rend(); ++r) {
        layered->AddModFiles(*r + "romfs/");
        layered->ApplyExtEdits(*r + "romfs_ext/");
    }
    // After all roots, because a later one can replace or cancel a planned track; before
    // BuildTables, because the conversion changes the sizes that the tables record.
    if (!layered->music_plan.empty()) layered->ConvertMusic();
    layered->BuildTables();
    log_printf("embr: RomFS with the game mods: %llu bytes\n", (unsigned long long)layered->ImageSize());
    // Installed as the last step. On the returns above, the object is destroyed instead and closes
    // the dump it opened.
    g_installed = std::move(layered);
    return 0;
}

bool romfs_mods_active() {
    return g_installed != nullptr;
}

u64 romfs_mods_size() {
    return g_installed ? g_installed->ImageSize() : 0;
}

// Returns the number of bytes filled in, 0 when no mods are installed. A failed game read does not
// lower that number; it is passed to romfs_report_failure.
u64 romfs_mods_read(u64 offset, u64 size, void* destination) {
    if (!g_installed) return 0;
    // Cleared first, so that a failure left by an earlier read on this thread is not reported for
    // this one.
    t_failed = false;
    t_failure.clear();
    const u64 n = g_installed->Read(offset, size, destination);
    if (t_failed) romfs_report_failure(offset, size, t_failure.c_str());
    return n;
}

// Destroying the object closes its files. Nothing here waits for a read in progress, so reads must
// have ended before the call.
void romfs_mods_uninstall() {
    g_installed.reset();
}

// Reads from whichever image is in use, the rebuilt one or the game's own. A range that runs past
// the end is false.
bool romfs_read_image(u64 offset, u64 size, void* destination) {
    if (g_installed) return g_installed->Read(offset, size, destination) == size;
    if (!dump_current || offset > fs_romfs_size || size > fs_romfs_size - offset) return false;
    return dump_read(dump_current, fs_romfs_offset + offset, destination, size) == 0;
}

// Looks a file up by a path such as "a/b/c.bin", without a leading slash, and returns its bytes in
// a malloc block that the caller frees. It follows the sibling chains, not the hash tables. On
// null, size is left as it was.
void* romfs_read_file(const char* path, u64* size) {
    if (!path || !*path) return nullptr;
    u8 raw[romfs_header_bytes];
    if (!romfs_read_image(0, sizeof raw, raw)) return nullptr;
    const RomfsHeader h = header_of(raw);
    // One entry of a chain: its fixed part and its name.
    auto entry = [&](u64 table, u32 at, u32 fixed, std::vector<u8>& e, std::u16string& name) {
        e.resize(fixed);
        if (!romfs_read_image(table + at, fixed, e.data())) return false;
        // A name that cannot be read (or is longer than any name) is empty.
        const u32 bytes = romfs_get32(e.data() + fixed - 4);
        name.clear();
        if (bytes == 0 || bytes > name_limit) return true;
        std::vector<u8> n(bytes);
        if (romfs_read_image(table + at + fixed, bytes, n.data())) name = romfs_name_at(n.data(), bytes);
        return true;
    };
    const std::string p(path);
    u32 dir = 0;
    size_t from = 0;
    std::vector<u8> e;
    std::u16string name;
    // Each part before a slash names a directory and moves dir one level down; what follows the
    // last slash is the file. "a/b/c.bin" goes through a and b, then looks for c.bin.
    for (size_t slash; (slash = p.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::u16string want = romfs_utf16_of(p.substr(from, slash - from));
        if (!entry(h.dir_table_offset, dir, 24, e, name)) return nullptr;
        // The directory's first subdirectory; the sibling link at 0x04 leads on from there.
        u32 at = romfs_get32(e.data() + 0x08);
        bool found = false;
        std::unordered_set<u32> seen;  // a chain that comes back ends the lookup
        for (u32 count = 0; at != romfs_none && count < romfs_chain_limit; count++) {
            if (!seen.insert(at).second) return nullptr;
            if (!entry(h.dir_table_offset, at, 24, e, name)) return nullptr;
            // Compared unit for unit, so upper and lower case differ.
            if (name == want) {
                found = true;
                break;
            }
            at = romfs_get32(e.data() + 0x04);
        }
        if (!found) return nullptr;
        dir = at;
    }
    const std::string last = p.substr(from);
    // The path ended in a slash, so it names no file.
    if (last.empty()) return nullptr;
    const std::u16string want = romfs_utf16_of(last);
    if (!entry(h.dir_table_offset, dir, 24, e, name)) return nullptr;
    // The directory's first file. From here on the offsets count in the file table.
    u32 at = romfs_get32(e.data() + 0x0C);
    std::unordered_set<u32> seen;
    for (u32 count = 0; at != romfs_none && count < romfs_chain_limit; count++) {
        if (!seen.insert(at).second) return nullptr;
        if (!entry(h.file_table_offset, at, 32, e, name)) return nullptr;
        if (name == want) {
            const u64 data = romfs_get64(e.data() + 0x08), bytes = romfs_get64(e.data() + 0x10);
            // Bytes the image does not hold cannot be read: nothing is taken for them.
            const u64 image = g_installed ? g_installed->ImageSize() : fs_romfs_size;
            const u64 from = u64(h.data_offset) + data;
            // from < data catches a sum that wrapped round 64 bits. The other two tests keep the
            // range inside the image without adding again.
            if (from < data || from > image || bytes > image - from) return nullptr;
            // At least one byte, because malloc(0) may return null and an empty file would then
            // look like a failure.
            void* block = std::malloc(size_t(std::max<u64>(bytes, 1)));
            if (!block) return nullptr;
            if (!romfs_read_image(u64(h.data_offset) + data, bytes, block)) {
                std::free(block);
                return nullptr;
            }
            *size = bytes;
            return block;
        }
        at = romfs_get32(e.data() + 0x04);
    }
    return nullptr;
}
