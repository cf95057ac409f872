/* The RomFS behind archive 3 as a game reads it: its level-3 header and
   tables, and a file or folder found through the tables' own name hash.
   A game includes it after its own fail(step, result), which ends the game. */
#pragma once
#include "tg.h"

#define ROMFS_NONE 0xFFFFFFFFu

struct romfs {
    tg_handle file;
    uint32_t header[10];
    uint32_t dir_hash[64], dir_meta[256], file_hash[64], file_meta[256];
};

static struct romfs romfs;

static void romfs_read(uint32_t offset, void* to, uint32_t size, uint32_t room, const char* what) {
    uint32_t got = 0;
    if (size > room) fail(what, size);
    int32_t result = tg_fs_read(romfs.file, offset, to, size, &got);
    if (result) fail(what, (uint32_t)result);
    if (got != size) fail(what, got);
}

static uint32_t romfs_hash(uint32_t parent, const char* name) {
    uint32_t hash = parent ^ 123456789u;
    for (; *name; name++) hash = ((hash >> 5) | (hash << 27)) ^ (uint8_t)*name;
    return hash;
}

/* A name stored as UTF-16 against an ASCII one. */
static int romfs_name_is(const uint32_t* entry_name, uint32_t bytes, const char* name) {
    const uint8_t* units = (const uint8_t*)entry_name;
    uint32_t n = (uint32_t)tg_strlen(name);
    if (bytes != 2 * n) return 0;
    for (uint32_t i = 0; i < n; i++)
        if (units[2 * i] != (uint8_t)name[i] || units[2 * i + 1]) return 0;
    return 1;
}

/* A directory's or file's entry offset through its hash table; entries of
   both kinds hold their parent first, their name length and name last, and
   the next entry of the same bucket just before the name length. */
static uint32_t romfs_find(const uint32_t* hashes, uint32_t hash_bytes, const uint32_t* meta, uint32_t meta_bytes,
                           uint32_t name_word, uint32_t parent, const char* name) {
    uint32_t buckets = hash_bytes / 4;
    if (!buckets) return ROMFS_NONE;
    uint32_t at = hashes[romfs_hash(parent, name) % buckets];
    for (int steps = 0; at != ROMFS_NONE && steps < 64; steps++) {
        if (at % 4 || at / 4 + name_word + 1 > meta_bytes / 4) return ROMFS_NONE;
        const uint32_t* e = meta + at / 4;
        if (e[0] == parent && e[name_word] <= meta_bytes - at - 4 * (name_word + 1) &&
            romfs_name_is(e + name_word + 1, e[name_word], name))
            return at;
        at = e[name_word - 1];
    }
    return ROMFS_NONE;
}

/* Opens the RomFS and reads its header and tables. The root is the
   directory entry at 0; a directory's name length is its word 5, a file's
   its word 7. */
static void romfs_open(tg_handle fs) {
    int32_t result = tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_ROMFS, tg_fs_empty_path(), tg_fs_romfs_path(),
                                              TG_FS_OPEN_READ, &romfs.file);
    if (result) fail("fs OpenFileDirectly (RomFS)", (uint32_t)result);
    uint32_t* h = romfs.header;
    romfs_read(0, h, sizeof romfs.header, sizeof romfs.header, "RomFS header");
    if (h[0] != sizeof romfs.header) fail("RomFS header size", h[0]);
    romfs_read(h[1], romfs.dir_hash, h[2], sizeof romfs.dir_hash, "RomFS directory hashes");
    romfs_read(h[3], romfs.dir_meta, h[4], sizeof romfs.dir_meta, "RomFS directories");
    romfs_read(h[5], romfs.file_hash, h[6], sizeof romfs.file_hash, "RomFS file hashes");
    romfs_read(h[7], romfs.file_meta, h[8], sizeof romfs.file_meta, "RomFS files");
}
