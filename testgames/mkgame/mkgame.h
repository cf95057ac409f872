// The test-game builder: writes game files (NCSD around NCCH, or a bare
// NCCH; the extended header; ExeFS with .code, plain or LZ-compressed; RomFS
// with its hash levels; and the compressed Z3DS form) from a program image.
// It writes the formats as they are documented, independently of the
// emulator's readers, so that a reader's fault is not mirrored here.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

using Bytes = std::vector<u8>;

constexpr u32 mkgame_page = 0x1000;
constexpr u32 mkgame_media_unit = 0x200;
constexpr u64 mkgame_title_usa = 0x00040000000B7D00ull;
constexpr u64 mkgame_title_europe = 0x00040000000B7E00ull;
constexpr u64 mkgame_title_japan = 0x00040000000B7C00ull;

// The program as the loader copies it: the code bytes from the text address
// on, text then read-only data then data, each starting on a page.
struct MkgameImage {
    u32 text_address = 0x100000;
    Bytes code;
    u32 text_size = 0;  // bytes
    u32 ro_address = 0, ro_size = 0;
    u32 data_address = 0, data_size = 0;
    u32 bss_size = 0;
};

struct MkgameRomfsFile {
    std::string path;  // '/'-separated, without a leading '/'
    Bytes data;
};

struct MkgameOptions {
    u64 title_id = mkgame_title_usa;
    std::string product_code;  // empty: "CTR-P-TDW" and the release's letter
    std::string title_name = "tdwtest";
    u16 remaster_version = 0;
    u32 stack_size = 0x4000;
    u8 priority = 0x30;
    bool compress_code = false;
    bool ncsd = true;          // false: a bare NCCH (.cxi)
    bool crypto_flag = false;  // the NCCH says it is encrypted (NoCrypto clear)
    bool encrypted = false;    // ... and the extended header does not match its hash
    bool romfs = true;
    std::vector<MkgameRomfsFile> romfs_files;
};

struct MkgameZ3dsOptions {
    u64 frame_size = 0x40000;
    std::vector<u64> frame_sizes;  // when given, the frames' own lengths (the last one takes the rest)
    u32 metadata_bytes = 0;
    bool checksums = false;
    int level = 3;
};

// The image of a statically linked little-endian ARM ELF: its loadable
// segments as text (executable), read-only data and data (writable).
bool mkgame_image_from_elf(const Bytes& elf, MkgameImage* image, std::string* error);
// An image of raw code at an address with the given segment sizes (0 text
// size: all of it is text).
bool mkgame_image_from_code(const Bytes& code, u32 address, u32 text_size, u32 ro_size, u32 data_size, u32 bss_size,
                            MkgameImage* image, std::string* error);

// The whole game file (plain form).
bool mkgame_build(const MkgameImage& image, const MkgameOptions& options, Bytes* out, std::string* error);
// The product code the options give (the release's letter tenth).
std::string mkgame_product_code(const MkgameOptions& options);

// The pieces, for tests and other tools.
Bytes mkgame_exheader(const MkgameImage& image, const MkgameOptions& options, bool code_compressed);
Bytes mkgame_exefs(const std::vector<std::pair<std::string, Bytes>>& files);
Bytes mkgame_romfs_level3(const std::vector<MkgameRomfsFile>& files);
Bytes mkgame_romfs(const std::vector<MkgameRomfsFile>& files);
u32 mkgame_romfs_hash(u32 parent, const std::u16string& name);
u32 mkgame_romfs_buckets(u32 entries);
bool mkgame_romfs_from_folder(const std::string& folder, std::vector<MkgameRomfsFile>* files, std::string* error);

// The backward LZ form of ExeFS code: false when the data does not get
// smaller or does not fit the footer's fields.
bool mkgame_lz_compress(const Bytes& data, Bytes* out);

// The compressed form of a whole game file.
bool mkgame_z3ds(const Bytes& dump, const MkgameZ3dsOptions& options, Bytes* out, std::string* error);

bool mkgame_read_file(const std::string& path, Bytes* out);
bool mkgame_write_file(const std::string& path, const Bytes& data);
