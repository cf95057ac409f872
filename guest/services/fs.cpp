// The fs service's archives, its paths and the fs:USER commands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/fs_internal.h"
#include "guest/services/service.h"
#include "guest/services/sysdata.h"
#include "platform/files.h"
#include "platform/system.h"

namespace stdfs = std::filesystem;

// The open archives, by row. A row is free while its id is 0, and the row number is the handle the
// game gets. fs_open_archive fills a row with the archive's id and a host root, and the file and
// folder commands look the row up again, turn the guest path into a host path under that root and
// hand the opened session to the kernel as a handle. Row 0 is never given out, so it can stand for
// failure.
FsArchiveSlot fs_archives[fs_archive_limit];
u32 fs_priority = 0;
u64 fs_romfs_offset = 0;
u64 fs_romfs_size = 0;
std::string fs_dump_path;

namespace {

// fs:USER's commands (the id in the header's high half).
enum : u32 {
    cmd_initialize = 0x0801,
    cmd_open_file = 0x0802,
    cmd_open_file_directly = 0x0803,
    cmd_delete_file = 0x0804,
    cmd_delete_directory = 0x0806,
    cmd_create_file = 0x0808,
    cmd_create_directory = 0x0809,
    cmd_open_directory = 0x080B,
    cmd_open_archive = 0x080C,
    cmd_control_archive = 0x080D,
    cmd_close_archive = 0x080E,
    cmd_format_this_user_save_data = 0x080F,
    cmd_get_free_bytes = 0x0812,
    cmd_is_sdmc_detected = 0x0817,
    cmd_is_sdmc_writable = 0x0818,
    cmd_card_slot_is_inserted = 0x0839,
    cmd_get_archive_resource = 0x083F,
    cmd_get_format_info = 0x0845,
    cmd_format_save_data = 0x084C,
    cmd_set_priority = 0x0862,
    cmd_get_priority = 0x0863,
};

constexpr u64 title_mii = 0x0004009B00010202;
constexpr u64 title_bad_words = 0x000400DB00010302;
constexpr u64 free_bytes = 0x10000000;  // 256 MiB, always
// The leading dot matters: format_save_data passes over names that begin with one when it empties
// the save folder.
constexpr const char* format_marker = ".format";
constexpr u32 format_marker_bytes = 16;
constexpr int refusal_line_limit = 20;
constexpr u32 handle_descriptor = 0x10;

bool is_folder_archive(u32 id) {
    return fs_folder_of(id) != nullptr;
}

// Rows come straight from the game's command words, so the range is tested before the table is
// indexed. Row 0 is refused like a free one.
bool valid_row(u32 row) {
    return row >= 1 && row < u32(fs_archive_limit) && fs_archives[row].id != 0;
}

// Does not check the row: callers pass one that fs_open_archive just filled or that valid_row
// accepted.
void free_row(u32 row) {
    fs_archives[row].id = 0;
    std::memset(fs_archives[row].root, 0, sizeof fs_archives[row].root);
}

// One line for each of the first refusals of a guest path: a game that
// keeps asking cannot fill the log.
int g_refusals;
// The count is shared by all kinds of path. The text may be only the part converted before the
// failure, and it goes through fs_shown because the game chooses its bytes.
void refused(const char* what, const char* converted) {
    if (g_refusals >= refusal_line_limit) return;
    g_refusals++;
    kernel_printf("svc: fs: %s \"%s\" refused: it would leave its archive%s\n", what, fs_shown(converted).c_str(),
                  g_refusals == refusal_line_limit ? " (no more of these)" : "");
}

// Writes all of buffer to a new file at path (replacing one that is there).
bool write_whole(const std::string& path, const void* data, size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    // The close comes first in the expression so that it happens even after a short write. A
    // buffered write can also fail only here, which makes the whole result false.
    return std::fclose(f) == 0 && ok;
}

// Lexical components of a path, without empty and "." ones.
std::vector<std::string> parts_of(const stdfs::path& p) {
    // Dropping the root and the empty last part lets "/a/b/" and "a/./b" give the same list, so
    // this suits only comparisons of paths resolved the same way.
    std::vector<std::string> parts;
    for (const stdfs::path& part : p) {
        std::string s = part.string();
        if (s.empty() || s == "." || s == "/") continue;
        parts.push_back(s);
    }
    return parts;
}

// Compares whole components, not characters: "save/sdmc2" begins with the text "save/sdmc" but
// does not lie within it. A path equal to the base counts as within.
bool lies_within(const stdfs::path& base, const stdfs::path& p) {
    std::vector<std::string> b = parts_of(base), q = parts_of(p);
    if (q.size() < b.size()) return false;
    for (size_t i = 0; i < b.size(); i++)
        if (b[i] != q[i]) return false;
    return true;
}

}  // namespace

// ---- Paths

std::string fs_shown(const char* text) {
    const size_t n = std::strlen(text);
    // Four output characters for each input byte and one for the closing NUL; a longer escape form
    // would need a larger factor here.
    std::vector<char> out(n * 4 + 1);
    kernel_escape_text(reinterpret_cast<const u8*>(text), u32(n), out.data());
    return out.data();
}

// A NUL ends a path; anything but more NULs after it is a path that
// means one thing to the check and another to the host.
static bool only_zeros(const u8* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Writes one code point as 1 to 4 bytes without a NUL and returns how many; out needs room for 4.
// For example, 0x20AC becomes E2 82 AC.
static size_t put_utf8(char* out, u32 c) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | c >> 6);
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | c >> 12);
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | c >> 18);
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// Converts a guest path to host text in out, which must hold fs_path_utf8_bytes. Returns 0, or -1
// for memory that cannot be reached, text after a NUL or a path too long. Out is terminated either
// way, and after a failure holds what was converted so far, which refused then prints.
int fs_path_to_utf8(u32 type, u32 size, u32 address, char* out) {
    constexpr size_t limit = fs_path_utf8_bytes;
    out[0] = 0;
    // Other path types count as an empty path, not as an error, and their address is not read.
    if (type != fs_path_binary && type != fs_path_ascii && type != fs_path_utf16) return 0;
    const u8* src = guest_mem_range(address, size);
    if (!src) return -1;
    size_t n = 0;
    if (type == fs_path_ascii) {
        for (u32 i = 0; i < size; i++) {
            if (!src[i]) {
                out[n] = 0;
                // With size 4, "ab" and two NULs gives "ab", while "a", a NUL and "bc" is refused.
                return only_zeros(src + i, size - i) ? 0 : -1;
            }
            if (n + 1 >= limit) {
                out[n] = 0;
                return -1;
            }
            out[n++] = char(src[i]);
        }
        out[n] = 0;
        return 0;
    }
    if (type == fs_path_utf16) {
        // An odd last byte makes no unit of its own, but after a NUL it is still among the bytes
        // that must be zero.
        u32 units = size / 2;
        for (u32 i = 0; i < units; i++) {
            u32 c = u32(src[2 * i]) | u32(src[2 * i + 1]) << 8;
            if (!c) {
                out[n] = 0;
                return only_zeros(src + 2 * i, size - 2 * i) ? 0 : -1;
            }
            // A high surrogate joins the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600. The extra step of i keeps the low half from being read again as a
            // character.
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
                u32 low = u32(src[2 * i + 2]) | u32(src[2 * i + 3]) << 8;
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i++;
                }
            }
            char bytes[4];
            size_t k = put_utf8(bytes, c);
            // Tested before the copy, so a character is written whole or not at all.
            if (n + k > limit - 2) {  // at most 510 bytes
                out[n] = 0;
                return -1;
            }
            std::memcpy(out + n, bytes, k);
            n += k;
        }
        out[n] = 0;
        return 0;
    }
    static const char digits[] = "0123456789abcdef";
    constexpr u32 binary_limit = (limit - 1) / 2;  // 255 bytes
    // A binary path becomes two hex digits a byte, so bytes 01 AB give "01ab". Zero bytes are data
    // here and do not end the path. The limit is tested before each byte, so 255 bytes pass as 510
    // digits and a 256th fails.
    for (u32 i = 0; i < size; i++) {
        if (i == binary_limit) {
            out[n] = 0;
            return -1;
        }
        out[n++] = digits[src[i] >> 4];
        out[n++] = digits[src[i] & 15];
    }
    out[n] = 0;
    return 0;
}

// A check of the text alone, with both kinds of slash as separators because fs_host_form turns one
// into the other. Links on the host are left to fs_stays_under.
bool fs_path_is_safe(const char* path) {
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (sep(path[0]) && sep(path[1])) return false;  // a network path's form
    if (std::strchr(path, ':')) return false;        // a drive or a stream
    const char* segment = path;
    for (const char* p = path;; p++) {
        // The end of the text closes a segment just as a slash does, so a last ".." is caught too.
        // Only a segment of exactly two dots is refused: "a/../b" fails, "a/..b" passes.
        if (!*p || sep(*p)) {
            if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return false;
            if (!*p) return true;
            segment = p + 1;
        }
    }
}

// Whether path, with the host's links resolved, still lies in root. The path need not exist yet,
// since files and folders about to be created are checked too. Any error in resolving either side
// counts as no.
bool fs_stays_under(const std::string& root, const std::string& path) {
    std::error_code ec;
    const stdfs::path base = stdfs::weakly_canonical(root, ec);
    if (ec) return false;
    // Every link along the path that exists must lead somewhere: the check
    // below resolves only the part of the path that exists, and a name past
    // a dangling link would be created wherever the link points.
    stdfs::path at;
    for (const stdfs::path& part : stdfs::path(path)) {
        at /= part;
        stdfs::file_status link = stdfs::symlink_status(at, ec);
        // Nothing can exist below a missing name, so the walk ends at the first one.
        if (ec || !stdfs::exists(link)) break;
        if (stdfs::is_symlink(link) && !stdfs::exists(stdfs::status(at, ec))) return false;
    }
    const stdfs::path resolved = stdfs::weakly_canonical(path, ec);
    return !ec && lies_within(base, resolved);
}

std::string fs_host_form(const char* path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// Builds the host path of a guest path and writes out only on success. Root "save/sdmc" gives
// "save/sdmc/a" for both "a" and "/a", and an empty path gives the root itself. The text check
// runs before the path touches the host's file system.
bool fs_join(const std::string& root, const char* guest_path, std::string* out) {
    const std::string path = fs_host_form(guest_path);
    if (!fs_path_is_safe(path.c_str())) return false;
    std::string joined = root;
    if (path[0] && path[0] != '/') joined += '/';
    joined += path;
    // Callers copy the result with its NUL into fixed buffers and rely on this bound.
    if (joined.size() >= fs_file_path_bytes) return false;
    if (!fs_stays_under(root, joined)) return false;
    *out = joined;
    return true;
}

// An empty variable counts as unset, so the folder is never an empty string that would turn
// "/savedata" into a path from the host's root.
std::string fs_save_folder() {
    const char* dir = plat::env_get("VXN_SAVE_DIR");
    return dir && *dir ? dir : "save";
}

// The text lives in one static buffer that every call writes again; format_save_data takes its own
// copy before it goes on.
const char* fs_save_dir() {
    static char buffer[fs_root_bytes];
    std::snprintf(buffer, sizeof buffer, "%s/savedata", fs_save_folder().c_str());
    return buffer;
}

// Both kinds of extdata share one host folder. A null result also means that the archive is not a
// host folder at all, which is how is_folder_archive tells.
const char* fs_folder_of(u32 id) {
    switch (id) {
    case fs_archive_savedata: return "savedata";
    case fs_archive_extdata:
    case fs_archive_shared_extdata: return "extdata";
    case fs_archive_sdmc: return "sdmc";
    default: return nullptr;
    }
}

// Brackets a change to the save data with the host's begin and end calls, on every way out of the
// scope. With false it does nothing, so callers can declare it for any archive.
FsSaveGuard::FsSaveGuard(bool on_) : on(on_) {
    if (on) services_host().save_write_begin();
}

FsSaveGuard::~FsSaveGuard() {
    if (on) services_host().save_write_end();
}

// ---- Archives

static u32 open_system_title(FsArchiveSlot* slot, u32 path_type, u32 path_size, u32 path_address, const char* shown) {
    // The title id is the first 8 bytes of a binary path; a shorter path or one outside guest
    // memory is turned down before anything is read.
    const u8* bytes = path_type == fs_path_binary && path_size >= 8 ? guest_mem_range(path_address, 8) : nullptr;
    if (!bytes) {
        kernel_printf("svc: fs: archive id %#x (path %s) not supported\n", fs_archive_system_title, shown);
        return fs_result_not_supported;
    }
    u64 title;
    std::memcpy(&title, bytes, 8);
    const char* name = title == title_mii         ? "mii.app.romfs"
                       : title == title_bad_words ? "bad_word_list.app.romfs"
                                                  : nullptr;
    // Here root becomes the path of one host file, not of a folder: fs_open_file opens it
    // directly.
    if (!name || !sysdata_path(name, slot->root, sizeof slot->root)) {
        kernel_printf("svc: fs: system title %016llx not available\n", static_cast<unsigned long long>(title));
        return fs_result_archive_not_found;
    }
    kernel_trace("fs: OpenArchive NCCH %016llx -> %s", static_cast<unsigned long long>(title),
                 fs_shown(slot->root).c_str());
    return kernel_result_ok;
}

// Opens an archive that is a host folder, with the archive path as a subfolder of its kind's
// folder: path "a" in the SD archive gives "save/sdmc/a" by default. A path that was not converted
// whole is refused, since its beginning could name another archive.
static u32 open_folder_archive(FsArchiveSlot* slot, u32 id, int converted, const char* guest_path) {
    const std::string base = fs_save_folder() + "/" + fs_folder_of(id);
    plat::make_folders(base);
    const std::string path = fs_host_form(guest_path);
    std::string root = base;
    if (!path.empty()) root += "/" + path;
    if (converted != 0 || !fs_path_is_safe(path.c_str()) || root.size() >= sizeof slot->root ||
        !fs_stays_under(base, root)) {
        refused("archive path", guest_path);
        return fs_result_archive_not_found;
    }
    // Only after the checks, so that a refused path creates no folder. They also bounded root's
    // length for the copy with its NUL below.
    plat::make_folders(root);
    std::memcpy(slot->root, root.c_str(), root.size() + 1);
    return kernel_result_ok;
}

// Takes the first free row from 1 up, fills it by the kind of archive and gives it back if that
// fails. Row is 0 unless the result is ok. A full table answers "not supported".
u32 fs_open_archive(u32 id, u32 path_type, u32 path_size, u32 path_address, u32* row) {
    *row = 0;
    u32 r = 1;
    while (r < u32(fs_archive_limit) && fs_archives[r].id) r++;
    if (r == u32(fs_archive_limit)) return fs_result_not_supported;
    FsArchiveSlot* slot = &fs_archives[r];
    slot->id = id;
    slot->root[0] = 0;
    char path[fs_path_utf8_bytes];
    // The conversion's result counts only for folder archives: the RomFS ignores its path, and a
    // system title reads the raw bytes.
    int converted = fs_path_to_utf8(path_type, path_size, path_address, path);
    const std::string shown = fs_shown(path);
    u32 result = kernel_result_ok;
    if (id == fs_archive_system_title && path_type == fs_path_binary) {
        result = open_system_title(slot, path_type, path_size, path_address, shown.c_str());
    } else if (id == fs_archive_romfs) {
    } else if (is_folder_archive(id)) {
        result = open_folder_archive(slot, id, converted, path);
    } else {
        kernel_printf("svc: fs: archive id %#x (path %s) not supported\n", id, shown.c_str());
        result = fs_result_not_supported;
    }
    // The id was set before the archive was opened, so without this a failed open would keep its
    // row taken.
    if (result != kernel_result_ok) {
        free_row(r);
        return result;
    }
    kernel_trace("fs: OpenArchive id=%x -> %u root=%s", id, r,
                 slot->root[0] ? fs_shown(slot->root).c_str() : "(romfs)");
    *row = r;
    return kernel_result_ok;
}

// ---- Files

u32 fs_open_file(u32 row, u32 path_type, u32 path_size, u32 path_address, u32 flags, u32* handle) {
    *handle = 0;
    if (!valid_row(row)) return fs_result_archive_not_found;
    const FsArchiveSlot& slot = fs_archives[row];
    // This function owns the session until kernel_session_new takes it, so each failure before
    // that must delete it.
    FsFileSession* s = new FsFileSession{};
    if (slot.id == fs_archive_system_title) {
        s->file = std::fopen(slot.root, "rb");
        std::snprintf(s->path, sizeof s->path, "%s", slot.root);
    } else if (slot.id == fs_archive_romfs) {
        // A RomFS session has no host file of its own; it needs only a loaded dump, and the test
        // for a missing file below leaves it out.
        s->romfs = 1;
        if (!dump_current) {
            kernel_printf("svc: fs: cannot open the RomFS in %s\n",
                          fs_dump_path.empty() ? "(no dump)" : fs_dump_path.c_str());
            delete s;
            return fs_result_not_found;
        }
        s->from_game_file = 1;
    } else {
        char path[fs_path_utf8_bytes];
        std::string host;
        if (fs_path_to_utf8(path_type, path_size, path_address, path) != 0 || !fs_join(slot.root, path, &host)) {
            refused("file", path);
            delete s;
            return fs_result_not_found;
        }
        std::memcpy(s->path, host.c_str(), host.size() + 1);
        // Remembers whether the file belongs to the save data; the same flag decides whether
        // creating it below is bracketed as a save write.
        s->save = slot.id == fs_archive_savedata;
        s->writable = flags & fs_open_write ? 1 : 0;
        if (!plat::is_folder(host)) {  // a folder opens for reading on some systems
            // Neither mode creates or empties a file. "w+b" would empty one, so it is tried only
            // after this open has failed and only when the game asked for creation.
            s->file = std::fopen(s->path, flags & fs_open_write ? "r+b" : "rb");
            if (!s->file && (flags & fs_open_create)) {
                FsSaveGuard guard(s->save);
                s->file = std::fopen(s->path, "w+b");
            }
        }
        kernel_trace("fs: OpenFile %s flags=%x -> %s", fs_shown(s->path).c_str(), flags, s->file ? "ok" : "not found");
    }
    if (!s->romfs && !s->file) {
        delete s;
        return fs_result_not_found;
    }
    *handle = kernel_handle_insert(kernel_session_new(fs_file_entry(), s));
    return kernel_result_ok;
}

// The host path of a guest path in a row whose archive is a host folder.
static bool row_path(u32 row, u32 type, u32 size, u32 address, std::string* host, u32* id) {
    // Rows of the RomFS and of system titles fail here, so the commands that delete, create or
    // list work only on host folders. Host and id are set together and only on success; callers
    // leave id uninitialised and must test the result first.
    if (!valid_row(row) || !is_folder_archive(fs_archives[row].id)) return false;
    char path[fs_path_utf8_bytes];
    if (fs_path_to_utf8(type, size, address, path) != 0 || !fs_join(fs_archives[row].root, path, host)) {
        refused("path", path);
        return false;
    }
    *id = fs_archives[row].id;
    return true;
}

// Looks at the name itself without following a link: a link to a folder is not a folder here,
// though it does exist. On an error the status is neither a folder nor existing.
static stdfs::file_status link_status(const std::string& path) {
    std::error_code ec;
    return stdfs::symlink_status(path, ec);
}

static u32 delete_file(u32 row, u32 type, u32 size, u32 address) {
    std::string host;
    u32 id;
    // Folders are turned down here and have a command of their own; the removal itself reports a
    // file that is not there.
    if (!row_path(row, type, size, address, &host, &id) || stdfs::is_directory(link_status(host)))
        return fs_result_not_found;
    FsSaveGuard guard(id == fs_archive_savedata);
    return plat::remove_file(host) ? kernel_result_ok : fs_result_not_found;
}

static u32 delete_directory(u32 row, u32 type, u32 size, u32 address) {
    std::string host;
    u32 id;
    if (!row_path(row, type, size, address, &host, &id) || !stdfs::is_directory(link_status(host)))
        return fs_result_not_found;
    std::error_code ec;
    // An empty path, "/" and "." all name the archive's root in different spellings, so the
    // resolved paths are compared, not the texts.
    if (stdfs::weakly_canonical(host, ec) == stdfs::weakly_canonical(fs_archives[row].root, ec))
        return fs_result_not_found;  // the archive itself stays
    FsSaveGuard guard(id == fs_archive_savedata);
    return stdfs::remove(host, ec) && !ec ? kernel_result_ok : fs_result_not_found;  // only when empty
}

// Creates a file of the given length, or fails if the name is taken, even by a link.
static u32 create_file(u32 row, u32 type, u32 size, u32 address, u64 length) {
    std::string host;
    u32 id;
    if (!row_path(row, type, size, address, &host, &id)) return fs_result_archive_not_found;
    u32 result = kernel_result_ok;
    if (stdfs::exists(link_status(host))) {
        result = fs_result_exists;
    } else {
        FsSaveGuard guard(id == fs_archive_savedata);
        std::FILE* f = std::fopen(host.c_str(), "wxb");
        bool ok = f != nullptr;
        // For length 4096 it seeks to 4095 and writes one zero, which makes the size 4096. Length
        // 0 stays out because length - 1 would wrap; the limit matters where long has 32 bits.
        if (f && length > 0) {
            // The length as a file of zeros: one byte at its end.
            ok = length - 1 <= u64(std::numeric_limits<long>::max()) &&
                 std::fseek(f, long(length - 1), SEEK_SET) == 0 && std::fputc(0, f) != EOF;
        }
        // The byte may still be in the stream's buffer, so a full disk can show only at the close.
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok) {
            // Removes the partial file only if this call opened it; after a failed open, whatever
            // has that name stays.
            if (f) plat::remove_file(host);
            result = fs_result_archive_not_found;
        }
    }
    kernel_trace("fs: CreateFile %s -> %x", fs_shown(host.c_str()).c_str(), result);
    return result;
}

static u32 create_directory(u32 row, u32 type, u32 size, u32 address) {
    std::string host;
    u32 id;
    if (!row_path(row, type, size, address, &host, &id)) return fs_result_not_found;
    std::error_code ec;
    stdfs::create_directory(host, ec);
    // Judged by what is there afterwards, so a folder that existed already counts as success. Only
    // one level is made: a missing parent gives "not found".
    return stdfs::is_directory(link_status(host)) ? kernel_result_ok : fs_result_not_found;
}

static u32 open_directory(u32 row, u32 type, u32 size, u32 address, u32* handle) {
    *handle = 0;
    std::string host;
    u32 id;
    // The length is tested here for the copy into the session's path below.
    if (!row_path(row, type, size, address, &host, &id) || host.size() >= fs_dir_path_bytes || !plat::is_folder(host))
        return fs_result_not_found;
    FsDirSession* d = new FsDirSession{};
    std::error_code ec;
    d->entries = stdfs::directory_iterator(host, ec);
    if (ec) {
        delete d;
        return fs_result_not_found;
    }
    d->open = true;
    std::memcpy(d->path, host.c_str(), host.size() + 1);
    d->root = fs_archives[row].root;
    *handle = kernel_handle_insert(kernel_session_new(fs_dir_entry(), d));
    return kernel_result_ok;
}

// ---- Save data's format

static std::string format_marker_path() {
    return std::string(fs_save_dir()) + "/" + format_marker;
}

// The format the save data was given: {size in bytes, folders, files,
// duplicate flag}, read from its marker file.
struct FsFormatInfo {
    bool found;  // the marker is there (a short one reads as unformatted)
    u32 result;
    u32 values[4];
};

// Reads the marker that format_save_data writes. A marker of 8 bytes fills two values, leaves the
// others 0 and still sets found, with the result "no format".
static FsFormatInfo get_format_info(u32 id) {
    FsFormatInfo info{false, fs_result_no_format, {}};
    std::FILE* f = id == fs_archive_savedata ? std::fopen(format_marker_path().c_str(), "rb") : nullptr;
    if (!f) return info;
    const size_t got = std::fread(info.values, 1, sizeof info.values, f);
    std::fclose(f);
    info.found = true;
    info.result = got < format_marker_bytes ? fs_result_no_format : kernel_result_ok;
    info.values[3] &= 0xFF;
    return info;
}

static u32 format_save_data(u32 id, u32 blocks, u32 folders, u32 files, u32 duplicate) {
    if (id != fs_archive_savedata) {
        kernel_printf("svc: fs: FormatSaveData of archive %#x not supported\n", id);
        return fs_result_not_supported;
    }
    const std::string folder = fs_save_dir();
    plat::make_folders(folder);
    bool ok;
    {
        // One bracket covers both the removals and the new marker, and closes before the result is
        // reported.
        FsSaveGuard guard(true);
        std::error_code ec;
        for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            std::error_code each;
            // Folders and names with a leading dot stay, the old marker among them, which
            // write_whole then replaces. The link's own status is read, so a link to a folder is
            // removed as a link and its target is untouched.
            if (name.empty() || name[0] == '.' || stdfs::is_directory(it->symlink_status(each))) continue;
            stdfs::remove(it->path(), each);
        }
        // The order must match what get_format_info hands back. Blocks are 512 bytes: 128 of them
        // are stored as 65536.
        const u32 marker[4] = {blocks * 512, folders, files, duplicate & 0xFF};
        ok = write_whole(format_marker_path(), marker, sizeof marker);
    }
    if (!ok) {
        kernel_printf("svc: fs: the save data's format could not be written to %s\n", format_marker_path().c_str());
        return fs_result_host_failure;
    }
    kernel_printf("svc: fs: save data formatted (%u blocks, %u folders, %u files)\n", blocks, folders, files);
    return kernel_result_ok;
}

// ---- fs:USER

// CloseArchive(u64 archive): the row is free again.
static void close_archive(u32 row) {
    // The row comes from the game, so one that is free or out of range is ignored, and the command
    // still answers ok.
    if (valid_row(row)) free_row(row);
}

// OpenFileDirectly(u32 transaction, u32 archive id, path of the archive,
// path of the file, u32 flags): the archive only for the length of the open.
static u32 open_file_directly(u32 archive, u32 archive_type, u32 archive_size, u32 archive_address, u32 type, u32 size,
                              u32 address, u32 flags, u32* handle) {
    u32 row = 0;
    *handle = 0;
    u32 result = fs_open_archive(archive, archive_type, archive_size, archive_address, &row);
    if (result != kernel_result_ok) return result;
    result = fs_open_file(row, type, size, address, flags, handle);
    // Freed whether or not the file opened. An opened file keeps its own path and stream in its
    // session and does not need the row any more.
    free_row(row);
    return result;
}

// Takes the command's id from the header word, reads the arguments by their fixed places in cmd
// and writes the reply into the same buffer; the arguments therefore have to be read before
// ipc_reply runs.
void fs_user_handler(GuestThread*, u32* cmd, KernelObject*) {
    const u32 id = cmd[0] >> 16;
    switch (id) {
    case cmd_initialize:
    case cmd_control_archive:
    case cmd_card_slot_is_inserted:
    case cmd_get_archive_resource: ipc_reply(cmd, id, kernel_result_ok); break;
    case cmd_open_file: {
        u32 handle = 0;
        // Commands that begin with a transaction word have the archive's row in cmd[2];
        // OpenDirectory and CloseArchive have none and read it from cmd[1]. Only the low half of
        // the 64-bit archive handle is used, since OpenArchive replies with a high half of 0.
        const u32 result = fs_open_file(cmd[2], cmd[4], cmd[5], cmd[9], cmd[6], &handle);
        // After a failure the reply keeps its shape and carries handle 0, which fs_open_file set
        // at its start.
        ipc_reply(cmd, id, result, {}, {handle_descriptor, handle});
        break;
    }
    case cmd_open_file_directly: {
        u32 handle = 0;
        const u32 result =
            open_file_directly(cmd[2], cmd[3], cmd[4], cmd[10], cmd[5], cmd[6], cmd[12], cmd[7], &handle);
        ipc_reply(cmd, id, result, {}, {handle_descriptor, handle});
        break;
    }
    case cmd_delete_file: ipc_reply(cmd, id, delete_file(cmd[2], cmd[4], cmd[5], cmd[7])); break;
    case cmd_delete_directory: ipc_reply(cmd, id, delete_directory(cmd[2], cmd[4], cmd[5], cmd[7])); break;
    case cmd_create_file:
        // The length comes as two words, low one first: 0 and 1 mean 4 GiB.
        ipc_reply(cmd, id, create_file(cmd[2], cmd[4], cmd[5], cmd[10], u64(cmd[7]) | u64(cmd[8]) << 32));
        break;
    case cmd_create_directory: ipc_reply(cmd, id, create_directory(cmd[2], cmd[4], cmd[5], cmd[8])); break;
    case cmd_open_directory: {
        u32 handle = 0;
        const u32 result = open_directory(cmd[1], cmd[3], cmd[4], cmd[6], &handle);
        ipc_reply(cmd, id, result, {}, {handle_descriptor, handle});
        break;
    }
    case cmd_open_archive: {
        u32 row = 0;
        const u32 result = fs_open_archive(cmd[1], cmd[2], cmd[3], cmd[5], &row);
        ipc_reply(cmd, id, result, {row, 0});  // the archive's handle as a u64
        break;
    }
    case cmd_close_archive:
        close_archive(cmd[1]);
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    case cmd_format_this_user_save_data:
        plat::make_folders(fs_save_dir());
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    case cmd_get_free_bytes: ipc_reply(cmd, id, kernel_result_ok, {u32(free_bytes), u32(free_bytes >> 32)}); break;
    case cmd_is_sdmc_detected:
    case cmd_is_sdmc_writable: ipc_reply(cmd, id, kernel_result_ok, {0}); break;
    case cmd_get_format_info: {
        const FsFormatInfo info = get_format_info(cmd[1]);
        // The values go out whenever a marker was there, even a short one with an error result;
        // without a marker the reply is the result alone.
        if (info.found)
            ipc_reply(cmd, id, info.result, {info.values[0], info.values[1], info.values[2], info.values[3]});
        else
            ipc_reply(cmd, id, info.result);
        break;
    }
    case cmd_format_save_data: ipc_reply(cmd, id, format_save_data(cmd[1], cmd[4], cmd[5], cmd[6], cmd[9])); break;
    case cmd_set_priority:
        fs_priority = cmd[1];
        ipc_reply(cmd, id, kernel_result_ok);
        break;
    case cmd_get_priority: ipc_reply(cmd, id, kernel_result_ok, {fs_priority}); break;
    default: svc_unhandled("fs:USER", cmd);
    }
}
