// The fs service's file and folder sessions: fs:file and fs:dir.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

#include "guest/cpu/guest_mem.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/kernel/kernel_time.h"
#include "guest/services/fs_internal.h"
#include "guest/services/service.h"

namespace stdfs = std::filesystem;

namespace {

// fs:file's commands.
enum : u32 {
    cmd_read = 0x0802,
    cmd_write = 0x0803,
    cmd_get_size = 0x0804,
    cmd_set_size = 0x0805,
    cmd_close = 0x0808,
    cmd_flush = 0x0809,
    cmd_open_link_file = 0x080C,
};

// fs:dir's commands.
enum : u32 {
    cmd_dir_read = 0x0801,
    cmd_dir_close = 0x0802,
};

constexpr u32 handle_descriptor = 0x10;

// The host failures a session logs once each.
enum : u32 {
    failed_write = 1,
    failed_set_size = 2,
    failed_flush = 4,
    failed_close = 8,
};

ServiceEntry g_file_entry{"fs:file", fs_file_handler};
ServiceEntry g_dir_entry{"fs:dir", fs_dir_handler};

// Held for each whole read, after the run token is given away (reads of
// several threads share the game file and the host streams), and by every
// other command on a stream, so that none closes or moves a stream that a
// read is using.
std::mutex g_read_lock;

f64 read_mbps() {
    return services_switches().fs_read_mbps;
}

// Logs a host failure the first time it happens on the session.
void host_failed(FsFileSession* s, u32 which, const char* what, int error) {
    if (s->failures_logged & which) return;
    s->failures_logged |= which;
    kernel_printf("svc: fs: %s %s failed: %s\n", what, fs_shown(s->path).c_str(),
                  error ? std::strerror(error) : "no stream is open");
}

// What a file's bytes are written back as, relative to the save data.
std::string save_relative(const char* path) {
    const std::string base = fs_save_dir();
    if (std::strncmp(path, base.c_str(), base.size()) == 0) return path + base.size();
    return path;
}

// ---- Reading

struct FsTransfer {
    u32 result;
    u32 count;  // bytes read or written
    u32 size;   // the size the reply's descriptor tells
};

// Every RomFS session reads the game file's RomFS, whatever became of its
// stream: one closed, or restored from a record of a closed one, reads as
// an open one does. Only without any game file is there nothing to read.
FsTransfer read_romfs(u64 offset, u32 size, u8* dst, u32 buffer) {
    u64 count = 0;
    if (services_host().romfs_mods_active()) {
        guest_mem_commit(buffer, size);
        count = services_host().romfs_mods_read(offset, size, dst);
    } else if (!dump_current) {
        return {fs_result_not_found, 0, 0};
    } else {
        offset = std::min(offset, fs_romfs_size);
        size = u32(std::min<u64>(size, fs_romfs_size - offset));
        guest_mem_commit(buffer, size);
        if (size && dump_read(dump_current, fs_romfs_offset + offset, dst, size) != 0)
            services_host().romfs_report_failed_read(offset, size);
        else
            count = size;
    }
    services_host().romfs_note_read(offset, count);
    if (read_mbps() > 0) kernel_sleep_ns(i64((f64(count) / (read_mbps() * 1048576.0) + 0.0001) * 1e9));
    return {kernel_result_ok, u32(count), size};
}

u32 read_host(FsFileSession* s, u64 offset, u32 size, u8* dst, u32 buffer) {
    if (!s->file || offset > u64(std::numeric_limits<long>::max()) || std::fseek(s->file, long(offset), SEEK_SET) != 0)
        return 0;
    guest_mem_commit(buffer, size);
    return u32(std::fread(dst, 1, size, s->file));
}

// Read(u64 offset, u32 size, u8* buffer): the bytes at offset into the buffer.
FsTransfer file_read(FsFileSession* s, u64 offset, u32 size, u32 buffer) {
    u8* dst = guest_mem_range(buffer, size);
    if (!dst) return {kernel_result_invalid_address, 0, size};
    const bool give_away = !services_switches().fs_read_holds && kernel_current_thread();
    if (give_away) kernel_blocking_begin("reading a file");
    FsTransfer t;
    {
        std::lock_guard<std::mutex> lock(g_read_lock);
        t = s->romfs ? read_romfs(offset, size, dst, buffer)
                     : FsTransfer{kernel_result_ok, read_host(s, offset, size, dst, buffer), size};
        guest_mem_mark_written(buffer, buffer + t.count);
    }
    if (give_away) kernel_blocking_end();
    return t;
}

// ---- Writing

// Write(u64 offset, u32 size, u32 flush flags, const u8* buffer): the bytes
// written at offset.
FsTransfer file_write(FsFileSession* s, u64 offset, u32 size, u32 buffer) {
    u32 result = kernel_result_ok, count = 0;
    const u8* src = guest_mem_range(buffer, size);
    if (s->romfs) {
        result = fs_result_not_supported;
    } else if (!src) {
        result = kernel_result_invalid_address;
    } else {
        FsSaveGuard guard(s->save);
        int error = 0;
        if (!s->file || offset > u64(std::numeric_limits<long>::max()) ||
            std::fseek(s->file, long(offset), SEEK_SET) != 0) {
            error = s->file ? errno : 0;
        } else {
            guest_mem_commit(buffer, size);
            count = u32(std::fwrite(src, 1, size, s->file));
            if (count != size) error = errno;
            if (std::fflush(s->file) != 0 && !error) error = errno;
        }
        s->written += count;
        if (error || !s->file || count != size) {
            host_failed(s, failed_write, "writing", error ? error : (s->file ? EIO : 0));
            result = fs_result_host_failure;
        }
    }
    return {result, count, size};
}

u64 host_size(std::FILE* f) {
    if (!f) return 0;
    long at = std::ftell(f);
    if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return 0;
    long end = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
    return end < 0 ? 0 : u64(end);
}

u32 set_size(FsFileSession* s, u64 length) {
    if (s->romfs) return kernel_result_ok;
    FsSaveGuard guard(s->save);
    int error = 0;
    if (!s->file) {
        host_failed(s, failed_set_size, "resizing", 0);
        return fs_result_host_failure;
    }
    if (std::fflush(s->file) != 0) error = errno;
    std::error_code ec;
    if (!error) stdfs::resize_file(s->path, length, ec);
    if (!error && ec) error = ec.value();
    if (error) {
        host_failed(s, failed_set_size, "resizing", error);
        return fs_result_host_failure;
    }
    return kernel_result_ok;
}

u32 close_file(FsFileSession* s) {
    u32 result = kernel_result_ok;
    if (s->file) {
        errno = 0;
        if (std::fclose(s->file) != 0) {
            host_failed(s, failed_close, "closing", errno ? errno : EIO);
            result = fs_result_host_failure;
        } else if (s->save && s->written) {
            kernel_printf("save: the game wrote %s (%llu bytes)\n", fs_shown(save_relative(s->path).c_str()).c_str(),
                          static_cast<unsigned long long>(s->written));
        }
        s->file = nullptr;
        s->written = 0;
    }
    s->from_game_file = 0;
    return result;
}

u32 flush_file(FsFileSession* s) {
    if (s->file && std::fflush(s->file) != 0) {
        host_failed(s, failed_flush, "flushing", errno ? errno : EIO);
        return fs_result_host_failure;
    }
    return kernel_result_ok;
}

// A second session on the same file (its own stream and position).
u32 open_link(FsFileSession* s, u32* handle) {
    *handle = 0;
    FsFileSession* copy = new FsFileSession{};
    copy->romfs = s->romfs;
    copy->writable = s->writable;
    std::memcpy(copy->path, s->path, sizeof copy->path);
    copy->from_game_file = s->from_game_file;
    copy->save = s->save;
    if (!s->romfs) {
        if (s->file) {
            std::fflush(s->file);
            copy->file = std::fopen(copy->path, copy->writable ? "r+b" : "rb");
        }
        if (!copy->file) {
            delete copy;
            return fs_result_not_found;
        }
    }
    *handle = kernel_handle_insert(kernel_session_new(&g_file_entry, copy));
    return kernel_result_ok;
}

// ---- Folders

// The name as UTF-16 (a malformed byte becomes U+FFFD), at most max units,
// never ending inside a surrogate pair: the units written.
u32 utf8_to_utf16(const char* name, u16* out, u32 max) {
    const u8* p = reinterpret_cast<const u8*>(name);
    u32 n = 0;
    while (*p) {
        u32 c = 0xFFFD, length = 1;
        if (p[0] < 0x80) {
            c = p[0];
        } else {
            u32 need = p[0] >= 0xF0 && p[0] < 0xF5 ? 3 : p[0] >= 0xE0 ? 2 : p[0] >= 0xC2 && p[0] < 0xE0 ? 1 : 0;
            if (p[0] >= 0xF5) need = 0;
            u32 v = need == 3 ? p[0] & 7 : need == 2 ? p[0] & 15 : p[0] & 31;
            u32 i = 1;
            for (; i <= need && (p[i] & 0xC0) == 0x80; i++) v = v << 6 | (p[i] & 0x3F);
            const u32 lowest[] = {0, 0x80, 0x800, 0x10000};
            if (need && i == need + 1 && v >= lowest[need] && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
                c = v;
                length = need + 1;
            }
        }
        const u32 units = c >= 0x10000 ? 2 : 1;
        if (n + units > max) break;
        if (units == 2) {
            out[n++] = u16(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = u16(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[n++] = u16(c);
        }
        p += length;
    }
    return n;
}

// One entry: the name, the folder flag and the size, the rest zero.
void put_entry(const FsDirSession* d, const std::string& name, u8* entry) {
    std::memset(entry, 0, fs_dir_entry_bytes);
    u16 units[fs_dir_name_units];
    u32 n = utf8_to_utf16(name.c_str(), units, fs_dir_name_units);
    for (u32 i = 0; i < n; i++) {
        entry[2 * i] = u8(units[i]);
        entry[2 * i + 1] = u8(units[i] >> 8);
    }
    const std::string path = std::string(d->path) + "/" + name;
    // A link that leads out of the archive says nothing of where it leads.
    if (!fs_stays_under(d->root, path)) return;
    std::error_code ec;
    stdfs::file_status status = stdfs::status(path, ec);
    if (ec) return;
    if (stdfs::is_directory(status)) {
        entry[0x21C] = 1;
    } else if (stdfs::is_regular_file(status)) {
        const u64 size = stdfs::file_size(path, ec);
        const u32 low = ec ? 0 : u32(size);
        std::memcpy(entry + 0x220, &low, 4);
    }
}

// Read(u32 count, Entry* entries): up to count entries after the ones read before.
FsTransfer dir_read_entries(FsDirSession* d, u32 count, u32 buffer) {
    u8* dst = guest_mem_range(buffer, u64(count) * fs_dir_entry_bytes);
    u32 result = kernel_result_ok, n = 0;
    if (!dst) {
        result = kernel_result_invalid_address;
    } else if (d->open) {
        guest_mem_commit(buffer, u64(count) * fs_dir_entry_bytes);
        std::error_code ec;
        const stdfs::directory_iterator end;
        while (n < count && d->entries != end) {
            const std::string name = d->entries->path().filename().string();
            if (name != "." && name != "..") put_entry(d, name, dst + u64(n++) * fs_dir_entry_bytes);
            d->entries.increment(ec);
            if (ec) {
                d->entries = end;
                break;
            }
        }
    }
    return {result, n, count * fs_dir_entry_bytes};
}

// Close(): the folder's listing ends.
void dir_close_listing(FsDirSession* d) {
    d->entries = stdfs::directory_iterator();
    d->open = false;
}

}  // namespace

ServiceEntry* fs_file_entry() {
    return &g_file_entry;
}
ServiceEntry* fs_dir_entry() {
    return &g_dir_entry;
}

ServiceEntry* fs_find_entry(const char* name) {
    if (!name) return nullptr;
    if (std::strcmp(name, g_file_entry.name) == 0) return &g_file_entry;
    if (std::strcmp(name, g_dir_entry.name) == 0) return &g_dir_entry;
    return nullptr;
}

void fs_file_handler(GuestThread*, u32* cmd, KernelObject* session) {
    FsFileSession* s = session ? static_cast<FsFileSession*>(session->session_data) : nullptr;
    const u32 id = cmd[0] >> 16;
    if (!s) {
        ipc_reply(cmd, id, kernel_result_invalid_handle);
        return;
    }
    if (id == cmd_read) {
        const u32 buffer = cmd[5];
        const FsTransfer t = file_read(s, u64(cmd[1]) | u64(cmd[2]) << 32, cmd[3], buffer);
        ipc_reply(cmd, id, t.result, {t.count}, {t.size << 4 | 0xC, buffer});
        return;
    }
    // A read of another guest thread may be using the same stream without
    // the run token: the commands that touch a stream wait for it.
    std::lock_guard<std::mutex> lock(g_read_lock);
    switch (id) {
    case cmd_write: {
        const u32 buffer = cmd[6];
        const FsTransfer t = file_write(s, u64(cmd[1]) | u64(cmd[2]) << 32, cmd[3], buffer);
        ipc_reply(cmd, id, t.result, {t.count}, {t.size << 4 | 0xA, buffer});
        break;
    }
    case cmd_get_size: {
        const u64 size = !s->romfs                             ? host_size(s->file)
                         : services_host().romfs_mods_active() ? services_host().romfs_mods_size()
                                                               : fs_romfs_size;
        ipc_reply(cmd, id, kernel_result_ok, {u32(size), u32(size >> 32)});
        break;
    }
    case cmd_set_size: ipc_reply(cmd, id, set_size(s, u64(cmd[1]) | u64(cmd[2]) << 32)); break;
    case cmd_close: ipc_reply(cmd, id, close_file(s)); break;
    case cmd_flush: ipc_reply(cmd, id, flush_file(s)); break;
    case cmd_open_link_file: {
        u32 handle = 0;
        const u32 result = open_link(s, &handle);
        ipc_reply(cmd, id, result, {}, {handle_descriptor, handle});
        break;
    }
    default: svc_unhandled("fs file", cmd);
    }
}

void fs_dir_handler(GuestThread*, u32* cmd, KernelObject* session) {
    FsDirSession* d = session ? static_cast<FsDirSession*>(session->session_data) : nullptr;
    const u32 id = cmd[0] >> 16;
    if (!d) {
        ipc_reply(cmd, id, kernel_result_invalid_handle);
        return;
    }
    switch (id) {
    case cmd_dir_read: {
        const u32 buffer = cmd[3];
        const FsTransfer t = dir_read_entries(d, cmd[1], buffer);
        ipc_reply(cmd, id, t.result, {t.count}, {t.size << 4 | 0xC, buffer});
        break;
    }
    case cmd_dir_close:
        dir_close_listing(d);
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    default: svc_unhandled("fs directory", cmd);
    }
}
