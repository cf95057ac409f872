// The RomFS read log and the failed-read reports, over one table of the
// image's files by position, made at first use from the image the game sees.
// The log counts each watched file's bytes from its first byte on and, once
// it has been read whole, writes a "where:" line and tells the area tracker;
// the reports name the file and place of a failed read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "content/romfs.h"
#include "content/romfs_internal.h"
#include "guest/gamefile/dump.h"
#include "platform/system.h"

namespace {

struct RomfsFileRecord {
    u64 offset;
    u64 size;
    std::string path;  // "World/Byaml/a.byaml"
    bool watched;
    u64 start = 0;
    u64 bytes = 0;
    bool reading = false;
};

constexpr u32 walk_limit = 100000;
constexpr u32 report_line_limit = 20;
constexpr u32 report_every = 100;

std::mutex g_build_lock;  // held while the table is made
std::atomic<bool> g_built{false};
std::vector<RomfsFileRecord> g_table;
std::mutex g_table_lock;  // the counting fields
std::atomic<u32> g_failures{0};
RomfsCalls g_calls;

bool read_log_on() {
    static const bool on = plat::env_get("VXN_EMBR_READ_LOG") != nullptr;
    return on;
}

bool list_files_on() {
    static const bool on = plat::env_get("VXN_EMBR_LIST_FILES") != nullptr;
    return on;
}

u64 now_ns() {
    if (g_calls.now_ns) return g_calls.now_ns();
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count());
}

// A name of a table entry (fixed bytes long) at, as UTF-8: "" when it does
// not lie within the table.
std::string name_in(const std::vector<u8>& table, u64 at, u32 fixed) {
    const u32 bytes = romfs_get32(table.data() + at + fixed - 4);
    if (bytes > table.size() - at - fixed) return {};
    return romfs_utf8_of(romfs_name_at(table.data() + at + fixed, bytes));
}

bool watched_path(const std::string& path) {
    static const std::string dir = "World/Byaml/";
    static const std::string tail = "_stage.byaml";
    if (path.compare(0, dir.size(), dir) != 0) return false;
    const std::string name = path.substr(dir.size());
    return name.find('/') == std::string::npos && name.size() > tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

void make_table() {
    u8 raw[romfs_header_bytes];
    if (!romfs_read_image(0, sizeof raw, raw)) return;
    const u32 dir_at = romfs_get32(raw + 0x0C), dir_size = romfs_get32(raw + 0x10);
    const u32 file_at = romfs_get32(raw + 0x1C), file_size = romfs_get32(raw + 0x20);
    const u32 data_at = romfs_get32(raw + 0x24);
    if (dir_size == 0 || file_size == 0 || dir_size > romfs_table_limit || file_size > romfs_table_limit) return;
    // Tables the image cannot hold are not read (nor is memory taken for them).
    std::vector<u8> probe(1);
    if (!romfs_read_image(u64(dir_at) + dir_size - 1, 1, probe.data()) ||
        !romfs_read_image(u64(file_at) + file_size - 1, 1, probe.data()))
        return;
    std::vector<u8> dirs(dir_size), files(file_size);
    if (!romfs_read_image(dir_at, dir_size, dirs.data()) || !romfs_read_image(file_at, file_size, files.data())) return;

    std::vector<RomfsFileRecord> table;
    // Each entry is taken once: chains that loop end where they come back,
    // so a damaged table costs no more than its own size.
    std::unordered_set<u32> seen_dirs = {0}, seen_files;
    std::vector<std::pair<u32, std::string>> work = {{0, ""}};
    for (u32 taken = 0; !work.empty() && taken < walk_limit; taken++) {
        auto [at, prefix] = work.back();
        work.pop_back();
        if (u64(at) + 24 > dirs.size()) continue;
        const u8* e = dirs.data() + at;
        u32 f = romfs_get32(e + 0x0C);
        for (u32 n = 0; f != romfs_none && u64(f) + 32 <= files.size() && n < walk_limit; n++) {
            if (!seen_files.insert(f).second) break;
            const u8* fe = files.data() + f;
            const u64 size = romfs_get64(fe + 0x10);
            if (size && prefix.size() < romfs_path_limit) {
                RomfsFileRecord r;
                r.offset = u64(data_at) + romfs_get64(fe + 0x08);
                r.size = size;
                r.path = prefix + name_in(files, f, 32);
                r.watched = watched_path(r.path);
                table.push_back(std::move(r));
            }
            f = romfs_get32(fe + 0x04);
        }
        u32 d = romfs_get32(e + 0x08);
        for (u32 n = 0; d != romfs_none && u64(d) + 24 <= dirs.size() && n < walk_limit; n++) {
            if (!seen_dirs.insert(d).second) break;
            // Deeper than any path goes: not followed (each prefix is held whole).
            if (prefix.size() >= romfs_path_limit) break;
            work.emplace_back(d, prefix + name_in(dirs, d, 24) + "/");
            d = romfs_get32(dirs.data() + d + 0x04);
        }
    }
    std::stable_sort(table.begin(), table.end(),
                     [](const RomfsFileRecord& a, const RomfsFileRecord& b) { return a.offset < b.offset; });
    if (list_files_on())
        for (const RomfsFileRecord& r : table)
            log_printf("romfs: %010llx %9llu %s\n", (unsigned long long)r.offset, (unsigned long long)r.size,
                       r.path.c_str());
    g_table = std::move(table);
}

void ensure_table() {
    if (g_built.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(g_build_lock);
    if (g_built.load(std::memory_order_relaxed)) return;
    make_table();
    g_built.store(true, std::memory_order_release);
}

// The record with the greatest offset not above offset, or null.
RomfsFileRecord* record_at(u64 offset) {
    auto it = std::upper_bound(g_table.begin(), g_table.end(), offset,
                               [](u64 v, const RomfsFileRecord& r) { return v < r.offset; });
    if (it == g_table.begin()) return nullptr;
    return &*(it - 1);
}

}  // namespace

void romfs_set_calls(const RomfsCalls& calls) {
    g_calls = calls;
}

void romfs_note_read(u64 offset, u64 bytes) {
    ensure_table();
    if (g_table.empty() || bytes == 0) return;
    RomfsFileRecord* r = record_at(offset);
    if (!r || !(r->watched || read_log_on())) return;
    if (offset >= r->offset + r->size) return;
    std::lock_guard<std::mutex> hold(g_table_lock);
    const u64 now = now_ns();
    if (!r->reading || offset == r->offset) {
        r->reading = true;
        r->start = now;
        r->bytes = 0;
    }
    r->bytes += std::min(bytes, r->offset + r->size - offset);
    if (r->bytes < r->size) return;
    r->reading = false;
    const u64 ms = (now - r->start) / 1000000;
    const double mb = double(r->size) / 1048576.0;
    if (ms >= 1)
        log_printf("where: %s, %.1f MB, read in %.0f ms\n", r->path.c_str(), mb, double(ms));
    else
        log_printf("where: %s, %.1f MB\n", r->path.c_str(), mb);
    if (g_calls.area_note_file) g_calls.area_note_file(r->path.c_str());
}

void romfs_report_failed_read(u64 offset, u64 size) {
    romfs_report_failure(offset, size, dump_error());
}

void romfs_report_failure(u64 offset, u64 size, const char* reason) {
    const u32 n = g_failures.fetch_add(1) + 1;
    if (n > report_line_limit && n % report_every != 0) return;
    const std::string why = reason && *reason ? reason : "no reason given";
    ensure_table();
    std::string place = "the RomFS's own tables";
    if (const RomfsFileRecord* r = record_at(offset)) {
        if (offset < r->offset + r->size)
            place =
                r->path + " at " + std::to_string(offset - r->offset) + " of its " + std::to_string(r->size) + " bytes";
        else
            place = "the RomFS between files, after " + r->path;
    }
    std::string suffix;
    if (n == report_line_limit)
        suffix = " (20 failed reads: from here on every 100th is written)";
    else if (n > report_line_limit)
        suffix = " (failed read " + std::to_string(n) + ")";
    log_printf("fs: a read of the game file failed: %llu bytes of %s (%s); the game got nothing for it%s\n",
               (unsigned long long)size, place.c_str(), why.c_str(), suffix.c_str());
}

void romfs_log_reset() {
    std::lock_guard<std::mutex> hold(g_build_lock);
    std::lock_guard<std::mutex> hold_table(g_table_lock);
    g_table.clear();
    g_built.store(false);
    g_failures.store(0);
}
