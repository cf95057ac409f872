// The RomFS with mods inside: its tree of directories and files, and the
// LayeredFS that builds the image from the tree and reads it. Shared by the
// files of the build (romfs.cpp, romfs_ext.cpp) and the music plan.
#pragma once
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

struct GameFile;

enum class RomfsFileSource : i32 { Game = 0, HostFile = 1, Memory = 2, Removed = 3 };

struct RomfsDirNode;

struct RomfsFileNode {
    std::string name;  // UTF-8, the last path component
    std::string path;  // "/World/Byaml/a.byaml"
    RomfsFileSource source = RomfsFileSource::Game;
    u64 game_offset = 0;    // Game: where its bytes start in the game's level 3
    std::string host_path;  // HostFile
    std::vector<u8> data;   // Memory
    u64 size = 0;
    RomfsDirNode* parent = nullptr;
    // Set while the tables are built.
    std::u16string name16;
    u32 entry_offset = 0;
    u32 next_offset = 0;
    u64 data_offset = 0;
};

struct RomfsDirNode {
    std::string name;  // "" for the root
    std::string path;  // "/" for the root, else "/World/Byaml/"
    std::vector<std::unique_ptr<RomfsFileNode>> files;
    std::vector<std::unique_ptr<RomfsDirNode>> subdirectories;
    RomfsDirNode* parent = nullptr;  // the root's is the root
    // Set while the tables are built.
    std::u16string name16;
    u32 entry_offset = 0;
    u32 next_offset = 0;
};

constexpr u32 romfs_none = 0xFFFFFFFF;
constexpr u32 romfs_header_bytes = 0x28;
// A chain of one directory's entries, and a table, no longer than this is
// taken as damaged.
constexpr u32 romfs_chain_limit = 100000;
constexpr u64 romfs_table_limit = 0x4000000;  // 64 MiB
// No path of the handheld's file system is this long: a table whose
// directories nest deeper than this (each path held in full) is damaged.
constexpr size_t romfs_path_limit = 4096;

// The game's level-3 header, as its ten words.
struct RomfsHeader {
    u32 header_size, dir_hash_offset, dir_hash_size, dir_table_offset, dir_table_size, file_hash_offset, file_hash_size,
        file_table_offset, file_table_size, data_offset;
};

class LayeredFS {
public:
    ~LayeredFS();

    GameFile* game = nullptr;
    u64 level3_offset = 0;
    u64 level3_size = 0;
    RomfsHeader game_header{};
    RomfsDirNode root;
    std::unordered_map<std::string, RomfsFileNode*> file_index;
    std::unordered_map<std::string, RomfsDirNode*> dir_index;
    std::map<std::string, std::string> music_plan;           // RomFS path of a .bcwav -> its source's host path
    std::vector<std::pair<u64, RomfsFileNode*>> data_index;  // by data offset, files of size > 0
    std::vector<u8> head;
    std::vector<u32> dir_hash, file_hash;
    std::vector<RomfsDirNode*> dir_order;
    std::vector<RomfsFileNode*> file_order;
    u64 dir_table_size = 0, file_table_size = 0;
    u64 data_size = 0;
    std::mutex read_lock;
    std::string open_host_path;
    std::FILE* open_host = nullptr;

    // The game's level 3 at offset: false with the thread's reason.
    bool ReadGame(u64 offset, u64 size, void* destination);
    // The game's tree from its tables: false with why when they cannot be
    // walked (an entry outside its table, a chain that loops or never ends).
    bool LoadGameTree(std::string* why);
    void AddModFiles(const std::string& folder);
    void ApplyExtEdits(const std::string& folder);
    void ConvertMusic();
    void BuildTables();
    u64 Read(u64 offset, u64 size, void* destination);
    u64 ImageSize() const { return head.size() + data_size; }

    // A file's whole content as it stands now (for a patch): false when its
    // source cannot be read (the bytes are then zeros of its size, at most
    // PatchLimit of them).
    bool ContentOf(RomfsFileNode& node, std::vector<u8>& out);
    // The largest a patched file can be: no file of the game's own RomFS is
    // larger than the whole of it.
    u64 PatchLimit() const { return level3_size; }

private:
    // A piece of a host file into destination; zeros and a line when short.
    void ReadHost(RomfsFileNode& node, u64 at, u64 size, u8* destination);
};

// Sets the calling thread's game-read failure (Read reports it).
void romfs_note_game_failure(const std::string& why);

// The entries of a folder and all below it, depth first, each folder's
// entries in byte order of their names, for the mods' romfs/ and romfs_ext/
// walks: rel is '/'-separated from the folder, is_dir follows links (a link
// to a folder is not entered). Folders that cannot be entered for lack of
// permission are passed over; another error ends the walk.
struct RomfsWalkEntry {
    std::string rel;
    std::string full;  // the entry's path, '/'-separated
    bool is_dir;
    bool is_regular;
    bool is_link;
};
std::vector<RomfsWalkEntry> romfs_walk(const std::string& folder);

// The tables' little-endian words, and an entry's UTF-16LE name of bytes.
inline u32 romfs_get32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline u64 romfs_get64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}
std::u16string romfs_name_at(const u8* p, u32 bytes);

// UTF-16 names of the tables and the tree's UTF-8.
std::string romfs_utf8_of(const std::u16string& name);
std::u16string romfs_utf16_of(const std::string& name);
