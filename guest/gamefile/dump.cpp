/*
 * Opens a game file, plain or Z3DS, serves reads by logical offset and locates the NCCH inside it.
 * Opening checks the magic and, for Z3DS, turns the seek table into running sums that map logical
 * offsets to compressed frames. A read is bounds-checked, takes the file's lock, then goes
 * straight to stdio for a plain file, or through a binary search, a small least-recently-used
 * cache and zstd for a compressed one. A failed read returns -1 and leaves its cause in a
 * per-thread text that the next read clears.
 */
#include "guest/gamefile/dump.h"

#include <zstd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "guest/gamefile/sha256.h"
#include "platform/files.h"

GameFile* dump_current = nullptr;
i32 dump_region = 0;

namespace {

// The magics are compared as le32 reads them, lowest byte first: the file bytes 5A 33 44 53 give
// 0x5344335A.
constexpr u32 z3ds_magic = 0x5344335A;  // "Z3DS"
constexpr u8 z3ds_version = 1;
constexpr size_t z3ds_header_bytes = 32;
constexpr u32 seek_table_magic = 0x184D2A5E;  // the seek table's skippable frame
constexpr u32 seekable_magic = 0x8F92EAB1;    // the seek table's footer
constexpr size_t seek_footer_bytes = 9;
constexpr size_t seek_frame_header_bytes = 8;
constexpr u8 seek_descriptor_reserved = 0x7C;
constexpr u8 seek_descriptor_checksums = 0x80;

constexpr u32 ncsd_magic = 0x4453434E;  // "NCSD"
constexpr u32 ncch_magic = 0x4843434E;  // "NCCH"
constexpr size_t ncch_header_bytes = 512;
constexpr size_t media_unit = 512;
constexpr size_t exheader_hashed_bytes = 1024;
constexpr u8 ncch_no_crypto = 0x04;

struct CacheEntry {
    // -1 matches no frame, so an unfilled or failed entry can't be taken for a hit.
    i32 frame = -1;
    u8* data = nullptr;
    u64 last_use = 0;
};

struct Release {
    u64 title;
    const char* name;
};
constexpr int release_count = 3;
// An entry's index is the region number used by dump_region_of_title and the lookups below, so the
// order must stay as it is.
constexpr Release releases[release_count] = {
    {0x00040000000B7D00ull, "USA"},
    {0x00040000000B7E00ull, "Europe"},
    {0x00040000000B7C00ull, "Japan"},
};

// One text per thread, so that a failing read can't overwrite the cause another thread is about to
// report.
thread_local char error_text[dump_error_bytes];

__attribute__((format(printf, 1, 2))) void dump_set_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error_text, sizeof error_text, format, args);
    va_end(args);
}

__attribute__((format(printf, 1, 2))) void dump_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

u16 le16(const u8* p) {
    return u16(p[0] | p[1] << 8);
}
u32 le32(const u8* p) {
    // Each byte is widened before its shift, because as an int a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}
u64 le64(const u8* p) {
    return u64(le32(p)) | u64(le32(p + 4)) << 32;
}

}  // namespace

struct GameFile {
    std::FILE* file = nullptr;
    // Guards what reads change: the file position, scratch, the zstd context, the cache and the
    // counters. The sizes and frame tables are fixed once the file is open and are read without
    // it.
    std::mutex lock;
    u64 size = 0;       // logical bytes
    u64 file_size = 0;  // bytes on disk
    u32 compressed = 0;
    u64 data_start = 0;
    u32 frame_count = 0;
    // Running sums with one extra element, so frame i spans [i] to [i + 1] in both tables.
    // Compressed frames of 100 and 150 bytes give 0, 100, 250.
    u64* frame_at = nullptr;     // [frame_count + 1], relative to data_start
    u64* frame_start = nullptr;  // [frame_count + 1], logical
    ZSTD_DCtx* zstd = nullptr;
    u8* scratch = nullptr;
    u64 scratch_capacity = 0;
    CacheEntry cache[dump_cache_entries];
    i32 cache_used = 0;
    i32 cache_capacity = 0;
    u64 use_counter = 0;
    u64 frames_decompressed = 0;
};

namespace {

int dump_read_raw(GameFile* g, u64 offset, void* buffer, size_t length) {
    // fseek takes a long, so a larger offset is refused before the cast could change it.
    if (offset > u64(LONG_MAX) || std::fseek(g->file, long(offset), SEEK_SET) != 0) {
        int error = errno;
        dump_set_error("it could not go to %llu in the file: %s", (unsigned long long)offset, std::strerror(error));
        std::clearerr(g->file);
        return -1;
    }
    size_t got = std::fread(buffer, 1, length, g->file);
    if (got == length) return 0;
    if (std::ferror(g->file)) {
        int error = errno;
        dump_set_error("the system's read failed after %zu of %zu bytes: %s, system error %d", got, length,
                       std::strerror(error), error);
    } else {
        dump_set_error("the file ended after %zu of %zu bytes", got, length);
    }
    // The stream's error flag stays set until cleared, and would make a later short read at the
    // file's end look like a system failure.
    std::clearerr(g->file);
    return -1;
}

// Reads the header and the seek table of a compressed file; false when any
// part of them is damaged or does not fit the file.
bool z3ds_open(GameFile* g) {
    // Whatever is allocated here belongs to g at once, so a false return needs no cleanup beyond
    // the local entries: the caller's dump_close frees the rest.
    g->compressed = 1;
    u8 header[z3ds_header_bytes];
    if (g->file_size < z3ds_header_bytes || dump_read_raw(g, 0, header, sizeof header) != 0) return false;
    if (header[8] != z3ds_version) return false;
    g->data_start = u64(le16(header + 10)) + le32(header + 12);
    g->size = le64(header + 24);
    // Ensures that the subtraction of data_start below can't wrap and that the footer can be read
    // from inside the file.
    if (g->file_size <= g->data_start + 16) return false;

    u8 footer[seek_footer_bytes];
    if (dump_read_raw(g, g->file_size - seek_footer_bytes, footer, sizeof footer) != 0) return false;
    u32 count = le32(footer);
    u8 descriptor = footer[4];
    if (le32(footer + 5) != seekable_magic || (descriptor & seek_descriptor_reserved)) return false;
    // An entry holds the compressed and decompressed sizes, 4 bytes each, and optionally a 4-byte
    // checksum, which is stepped over without being checked.
    u64 entry_bytes = (descriptor & seek_descriptor_checksums) ? 12 : 8;
    if (count < 1 || count > dump_max_frames) return false;

    u64 table = entry_bytes * count;
    // The table is measured back from the file's end: frame header, entries, footer. With 100
    // frames and checksums the entries take 1200 bytes, the whole table 1217, and the size field
    // in its frame header must say 1209.
    u64 table_end = seek_frame_header_bytes + table + seek_footer_bytes;  // T + 17
    if (g->file_size - g->data_start < table_end) return false;
    u64 table_at = g->file_size - table_end;
    u8 frame_header[seek_frame_header_bytes];
    if (dump_read_raw(g, table_at, frame_header, sizeof frame_header) != 0) return false;
    if (le32(frame_header) != seek_table_magic || le32(frame_header + 4) != table + seek_footer_bytes) return false;

    u8* entries = static_cast<u8*>(std::malloc(table));
    g->frame_at = static_cast<u64*>(std::malloc((u64(count) + 1) * sizeof(u64)));
    g->frame_start = static_cast<u64*>(std::malloc((u64(count) + 1) * sizeof(u64)));
    if (!entries || !g->frame_at || !g->frame_start ||
        dump_read_raw(g, table_at + seek_frame_header_bytes, entries, table) != 0) {
        std::free(entries);
        return false;
    }
    u64 at = 0, start = 0, largest = 0;
    for (u32 i = 0; i < count; i++) {
        const u8* e = entries + u64(i) * entry_bytes;
        u32 compressed_bytes = le32(e), decompressed_bytes = le32(e + 4);
        // Both sizes come from the file. The upper limit bounds what a single cached frame can
        // make the reader allocate.
        if (compressed_bytes == 0 || decompressed_bytes > dump_max_frame_bytes) {
            std::free(entries);
            return false;
        }
        g->frame_at[i] = at;
        g->frame_start[i] = start;
        at += compressed_bytes;
        start += decompressed_bytes;
        if (decompressed_bytes > largest) largest = decompressed_bytes;
    }
    std::free(entries);
    g->frame_at[count] = at;
    g->frame_start[count] = start;
    g->frame_count = count;
    // The frames must add up to exactly the header's size, since dump_read checks bounds against
    // that size alone and the frame search relies on it. The compressed data must also end before
    // the table begins.
    if (start != g->size || g->data_start + at > table_at) return false;

    // At most 8 MiB of decompressed frames, or one frame when one alone is
    // larger. Frames that are all empty never reach the cache: one entry.
    if (largest > dump_cache_bytes || largest == 0) {
        g->cache_capacity = 1;
    } else {
        // Frames of at most 1 MiB give 8 entries; frames of at most 256 KiB would give 32, which
        // is cut to 16.
        u64 fit = dump_cache_bytes / largest;
        g->cache_capacity = fit < u64(dump_cache_entries) ? i32(fit) : dump_cache_entries;
    }
    g->zstd = ZSTD_createDCtx();
    return g->zstd != nullptr;
}

// Decompresses all of frame i into dst, which must have room for the frame's full logical length.
// The caller holds the lock, because scratch and the zstd context are shared. On failure dst may
// be partly written.
int dump_decompress_frame(GameFile* g, u32 i, u8* dst) {
    u64 compressed_bytes = g->frame_at[i + 1] - g->frame_at[i];
    u64 length = g->frame_start[i + 1] - g->frame_start[i];
    // Scratch only grows, so after the largest frame has been read no further allocation happens
    // here.
    if (g->scratch_capacity < compressed_bytes) {
        u8* grown = static_cast<u8*>(std::realloc(g->scratch, compressed_bytes));
        if (!grown) {
            dump_set_error("no memory for compressed frame %u", i);
            return -1;
        }
        g->scratch = grown;
        g->scratch_capacity = compressed_bytes;
    }
    if (dump_read_raw(g, g->data_start + g->frame_at[i], g->scratch, compressed_bytes) != 0) return -1;
    // Counted before zstd runs, so a frame that then fails to decompress is included.
    g->frames_decompressed++;
    size_t got = ZSTD_decompressDCtx(g->zstd, dst, length, g->scratch, compressed_bytes);
    if (ZSTD_isError(got)) {
        dump_set_error("compressed frame %u of %u did not decompress: %s", i, g->frame_count, ZSTD_getErrorName(got));
        return -1;
    }
    // A short result is an error too; otherwise the end of dst would hold bytes that never came
    // from the file.
    if (got != length) {
        dump_set_error("compressed frame %u of %u gave %zu bytes, not %llu", i, g->frame_count, got,
                       (unsigned long long)length);
        return -1;
    }
    return 0;
}

// The cache entry that holds frame i, decompressing it when none does.
CacheEntry* dump_cached_frame(GameFile* g, u32 i) {
    for (i32 k = 0; k < g->cache_used; k++) {
        if (g->cache[k].frame == i32(i)) {
            g->cache[k].last_use = ++g->use_counter;
            return &g->cache[k];
        }
    }
    CacheEntry* e;
    if (g->cache_used < g->cache_capacity) {
        e = &g->cache[g->cache_used++];
    } else {
        // The cache is full, so the entry with the smallest last_use, the one untouched for
        // longest, is replaced.
        e = &g->cache[0];
        for (i32 k = 1; k < g->cache_used; k++) {
            if (g->cache[k].last_use < e->last_use) e = &g->cache[k];
        }
    }
    // The entry is disowned before its buffer changes. If the allocation or decompression fails,
    // it matches no frame, and its zero last_use makes it the first to be replaced.
    e->frame = -1;
    e->last_use = 0;
    u64 length = g->frame_start[i + 1] - g->frame_start[i];
    u8* data = static_cast<u8*>(std::realloc(e->data, length));
    if (!data) {
        dump_set_error("no memory for compressed frame %u", i);
        return nullptr;
    }
    e->data = data;
    if (dump_decompress_frame(g, i, e->data) != 0) return nullptr;
    e->frame = i32(i);
    e->last_use = ++g->use_counter;
    return e;
}

int dump_read_cached(GameFile* g, u64 offset, u8* dst, size_t size) {
    if (!g->compressed) return dump_read_raw(g, offset, dst, size);
    u32 lo = 0, hi = g->frame_count - 1;
    while (lo < hi) {
        // Finds the last frame that starts at or before offset. The midpoint rounds up because lo
        // = mid would otherwise loop forever once hi is lo + 1. With starts 0, 100, 100 and offset
        // 100 it settles on frame 2, past the empty frame 1.
        u32 mid = lo + (hi - lo + 1) / 2;
        if (offset < g->frame_start[mid]) {
            hi = mid - 1;
        } else {
            lo = mid;
        }
    }
    for (u32 i = lo; i < g->frame_count && size > 0; i++) {
        u64 start = g->frame_start[i], end = g->frame_start[i + 1];
        // Passes over empty frames in the middle of a read; their start equals their end.
        if (offset < start || offset >= end) continue;
        u64 take = end - offset < size ? end - offset : size;
        // A frame wanted whole is decompressed straight into dst, which saves a copy and keeps
        // long sequential reads from evicting cached frames. Partial frames at either end go
        // through the cache.
        if (offset == start && take == end - start) {
            if (dump_decompress_frame(g, i, dst) != 0) return -1;
        } else {
            CacheEntry* e = dump_cached_frame(g, i);
            if (!e) return -1;
            std::memcpy(dst, e->data + (offset - start), take);
        }
        offset += take;
        dst += take;
        size -= take;
    }
    return 0;
}

}  // namespace

static GameFile* open_file(const char* path, bool report) {
    if (!path || !plat::is_file(path)) return nullptr;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    GameFile* g = new (std::nothrow) GameFile;
    if (!g) {
        std::fclose(f);
        return nullptr;
    }
    // From here g owns the stream, and dump_close can release g at any stage because its unset
    // pointers are null.
    g->file = f;
    long end = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    if (end < 0) {
        dump_close(g);
        return nullptr;
    }
    g->file_size = g->size = u64(end);
    // Too short to hold a magic, so it counts as a plain file.
    if (g->file_size <= 3) return g;
    u8 magic[4];
    if (dump_read_raw(g, 0, magic, sizeof magic) != 0 || le32(magic) != z3ds_magic) {
        // An unsuccessful look at the magic only means the file is treated as plain, so no error
        // text is left behind.
        error_text[0] = 0;
        return g;
    }
    if (!z3ds_open(g)) {
        if (report) dump_print("dump: %s is a compressed game file (Z3DS) that cannot be read: damaged?\n", path);
        dump_close(g);
        return nullptr;
    }
    if (report)
        dump_print("dump: compressed (Z3DS), %u frames, %llu bytes as %llu\n", g->frame_count,
                   (unsigned long long)g->file_size, (unsigned long long)g->size);
    return g;
}

GameFile* dump_open(const char* path) {
    return open_file(path, true);
}

GameFile* dump_open_quiet(const char* path) {
    return open_file(path, false);
}

// Takes no lock, so the caller must make sure that no other thread is still reading the file.
void dump_close(GameFile* file) {
    if (!file) return;
    if (file->file) std::fclose(file->file);
    for (CacheEntry& e : file->cache) std::free(e.data);
    std::free(file->scratch);
    std::free(file->frame_at);
    std::free(file->frame_start);
    ZSTD_freeDCtx(file->zstd);
    if (dump_current == file) dump_current = nullptr;
    delete file;
}

int dump_read(GameFile* file, u64 offset, void* dst, size_t size) {
    error_text[0] = 0;
    // Comparing against the bytes left avoids overflow in offset + size. In a file of 1000 bytes,
    // 20 bytes at 990 fail because only 10 remain.
    if (!file || offset > file->size || file->size - offset < size) {
        dump_set_error("%zu bytes at %llu are past the game file's end", size, (unsigned long long)offset);
        return -1;
    }
    if (size == 0) return 0;
    std::lock_guard<std::mutex> hold(file->lock);
    return dump_read_cached(file, offset, static_cast<u8*>(dst), size);
}

u64 dump_size(const GameFile* file) {
    return file ? file->size : 0;
}

bool dump_is_compressed(const GameFile* file) {
    return file && file->compressed;
}

const char* dump_error() {
    return error_text;
}

int dump_find_ncch(GameFile* file, u8* header, u64* ncch_offset, int* unencrypted) {
    error_text[0] = 0;
    // dump_size gives 0 for a null file, so that case ends here as well.
    if (dump_size(file) < ncch_header_bytes) {
        dump_set_error("%zu bytes at %llu are past the game file's end", ncch_header_bytes, 0ull);
        return -1;
    }
    if (dump_read(file, 0, header, ncch_header_bytes) != 0) return -1;
    u64 at = 0;
    if (le32(header + 0x100) == ncsd_magic) {
        // The partition's offset is stored in 512-byte units: 0x20 means byte 0x4000. The second
        // read replaces the NCSD header in the caller's buffer with the partition's own.
        at = u64(le32(header + 0x120)) * media_unit;
        if (dump_read(file, at, header, ncch_header_bytes) != 0) return -1;
    }
    // Here -1 comes with an empty error text, which tells a file that holds no NCCH from one that
    // could not be read.
    if (le32(header + 0x100) != ncch_magic) return -1;
    *ncch_offset = at;
    if (header[0x18F] & ncch_no_crypto) {
        *unencrypted = 1;
        return 0;
    }
    // A decrypted dump whose flag was never set still has the extended
    // header that the NCCH header's hash describes.
    u8 exheader[exheader_hashed_bytes];
    if (dump_read(file, at + ncch_header_bytes, exheader, sizeof exheader) != 0) return -1;
    u8 digest[sha256_digest_bytes];
    // The stored hash matches only if these bytes are already plain, so a mismatch is reported as
    // encrypted, with a return of 0.
    sha256(exheader, sizeof exheader, digest);
    *unencrypted = std::memcmp(digest, header + 0x160, sizeof digest) == 0 ? 1 : 0;
    return 0;
}

int dump_region_of_title(u64 title_id) {
    for (int i = 0; i < release_count; i++) {
        if (releases[i].title == title_id) return i;
    }
    return -1;
}

const char* dump_region_name(int index) {
    return index >= 0 && index < release_count ? releases[index].name : "?";
}

u64 dump_region_title(int index) {
    return index >= 0 && index < release_count ? releases[index].title : 0;
}

int dump_cache_capacity(GameFile* file) {
    if (!file) return 0;
    std::lock_guard<std::mutex> hold(file->lock);
    return file->compressed ? file->cache_capacity : 0;
}

// Includes frames decompressed directly into a reader's buffer, not just those that went through
// the cache.
u64 dump_frames_decompressed(GameFile* file) {
    if (!file) return 0;
    std::lock_guard<std::mutex> hold(file->lock);
    return file->frames_decompressed;
}
