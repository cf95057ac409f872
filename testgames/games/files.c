/* The file service end to end: finds "hello.txt" in its RomFS (the level-3
   image's file table), writes it after a short header into the save file
   "/files.sav", reads the save file back through a new session and prints
   "files romfs <size> <fnv> save <written> <read> <fnv> <size>", each value in
   hex: the RomFS file's size and FNV-1a hash, the bytes written and read, the
   hash of what was read and the save file's size (needs the emulator's
   kernel: no Linux build). */
#include "tg.h"

enum {
    level3_header_bytes = 0x28,
    file_table_limit = 0x800,
    data_limit = 0x100,
};

static const char save_header[] = "tidewell save\n";

static uint32_t read32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint32_t fnv1a(const uint8_t* p, uint32_t n) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

/* Whether the UTF-16 name (its length in bytes) is the ASCII text. */
static int name_is(const uint8_t* name, uint32_t bytes, const char* text) {
    uint32_t n = (uint32_t)tg_strlen(text);
    if (bytes != 2 * n) return 0;
    for (uint32_t i = 0; i < n; i++)
        if (name[2 * i] != (uint8_t)text[i] || name[2 * i + 1]) return 0;
    return 1;
}

static uint8_t table[file_table_limit];
static uint8_t data[data_limit];
static uint8_t back[data_limit + sizeof save_header];

static void fail(const char* step, int32_t result) {
    char line[60];
    tg_hex32(tg_append(tg_append(tg_append(line, "files failed "), step), " "), (uint32_t)result);
    tg_print(line);
    tg_exit_process();
}

/* The file's offset and size in the RomFS: 0, or -1 when it is not there. */
static int find_file(tg_handle romfs, const char* name, uint64_t* offset, uint32_t* size) {
    uint8_t header[level3_header_bytes];
    uint32_t got;
    if (tg_fs_read(romfs, 0, header, sizeof header, &got) || got != sizeof header) return -1;
    uint32_t table_at = read32(header + 0x1C), table_size = read32(header + 0x20), data_at = read32(header + 0x24);
    if (table_size > sizeof table || tg_fs_read(romfs, table_at, table, table_size, &got) || got != table_size)
        return -1;
    for (uint32_t at = 0; at + 0x20 <= table_size;) {
        const uint8_t* entry = table + at;
        uint32_t name_bytes = read32(entry + 0x1C);
        if (at + 0x20 + name_bytes > table_size) return -1;
        if (name_is(entry + 0x20, name_bytes, name)) {
            *offset = data_at + read32(entry + 0x08);
            *size = read32(entry + 0x10);
            return 0;
        }
        at += 0x20 + ((name_bytes + 3) & ~3u);
    }
    return -1;
}

int main(void) {
    tg_handle fs = 0, romfs = 0, save = 0;
    int32_t r = tg_srv_init();
    if (!r) r = tg_fs_init(&fs);
    if (r) fail("init", r);
    r = tg_fs_open_file_directly(fs, TG_FS_ARCHIVE_ROMFS, tg_fs_empty_path(), tg_fs_romfs_path(), TG_FS_OPEN_READ,
                                 &romfs);
    if (r) fail("romfs", r);
    uint64_t offset;
    uint32_t size, got;
    if (find_file(romfs, "hello.txt", &offset, &size) || size > sizeof data) fail("find", -1);
    if ((r = tg_fs_read(romfs, offset, data, size, &got)) || got != size) fail("read", r);
    tg_fs_close(romfs);

    uint64_t archive;
    r = tg_fs_open_archive(fs, TG_FS_ARCHIVE_SAVEDATA, tg_fs_empty_path(), &archive);
    if (r) fail("archive", r);
    r = tg_fs_open_file(fs, archive, tg_fs_ascii_path("/files.sav"),
                        TG_FS_OPEN_READ | TG_FS_OPEN_WRITE | TG_FS_OPEN_CREATE, &save);
    if (r) fail("create", r);
    uint32_t written = 0, more = 0;
    uint32_t header_size = sizeof save_header - 1;
    if ((r = tg_fs_write(save, 0, save_header, header_size, &written))) fail("write", r);
    if ((r = tg_fs_write(save, header_size, data, size, &more))) fail("write", r);
    written += more;
    tg_fs_close(save);

    r = tg_fs_open_file(fs, archive, tg_fs_ascii_path("/files.sav"), TG_FS_OPEN_READ, &save);
    if (r) fail("reopen", r);
    uint32_t read_back = 0;
    if ((r = tg_fs_read(save, 0, back, sizeof back, &read_back))) fail("read back", r);
    uint64_t save_size = 0;
    tg_fs_get_size(save, &save_size);
    tg_fs_close(save);
    tg_fs_close_archive(fs, archive);

    char line[100];
    char* end = tg_hex32(tg_append(line, "files romfs "), size);
    end = tg_hex32(tg_append(end, " "), fnv1a(data, size));
    end = tg_hex32(tg_append(end, " save "), written);
    end = tg_hex32(tg_append(end, " "), read_back);
    end = tg_hex32(tg_append(end, " "), fnv1a(back, read_back));
    tg_hex32(tg_append(end, " "), (uint32_t)save_size);
    tg_print(line);
    return 0;
}
