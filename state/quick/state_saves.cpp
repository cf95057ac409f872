/*
 * Carries the game's save folder inside a quick save and puts it back on a load. A save walks the
 * folder into a path-sorted list of records and writes a readable flag, a count and the records. A
 * load parses the whole body into such a list and compares it with the folder as it is now. Only
 * when the two differ is the folder backed up, cleared of what the state lacks and rewritten; a
 * damaged body or a backup reported as failed leaves it alone. Both directions take their folders
 * from one shared, mutex-guarded set of places.
 */
#include "state/quick/state_saves.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/settings.h"
#include "guest/services/fs.h"
#include "state/quick/quick.h"
#include "state/state_buffer.h"

namespace stdfs = std::filesystem;

namespace {

// Shared by write_file, which makes such names, and state_saves_collect, which skips them, so that
// a file left by a cut-off write never enters a state.
constexpr char tmp_suffix[] = ".tmp";
// Written into each backup's name and searched for by prune_backups: with another mark, backups
// made under this one would no longer be counted or removed.
constexpr char backup_mark[] = "_quick-load";

// Guards the two variables below together, so that a reader never sees the flag set with the
// places half written.
std::mutex g_places_mutex;
bool g_places_set = false;
StateSavesPlaces g_places;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The path must be longer than the suffix: "a.tmp" matches, a bare ".tmp" does not. The 1 taken
// off is the literal's closing zero.
bool ends_in_tmp(const std::string& path) {
    const size_t n = sizeof tmp_suffix - 1;
    return path.size() > n && path.compare(path.size() - n, n, tmp_suffix) == 0;
}

std::string text_of(const std::error_code& ec) {
    return ec ? ec.message() : std::string("unknown error");
}

// On failure *out may hold the part read so far, so it is only to be used after true.
bool read_whole(const stdfs::path& file, std::string* out) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char block[65536];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, f);
        out->append(block, n);
        // A short block means the end or an error, and only ferror tells them apart. A file of
        // exactly 65536 bytes takes a second read, which gives 0.
        if (n < sizeof block) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    return ok;
}

void put32(StateBuffer* out, u32 v) {
    state_buf_append(out, &v, 4);
}

u32 take32(StateReader* in) {
    u32 v = 0;
    state_read(in, &v, 4);
    return v;
}

u64 take64(StateReader* in) {
    u64 v = 0;
    state_read(in, &v, 8);
    return v;
}

// The comparison keeps the unsigned subtraction from wrapping to a huge value if the position is
// ever past the end.
u64 left(const StateReader* in) {
    return in->position < in->size ? in->size - in->position : 0;
}

// A byte string of a record: its length checked against what is left before
// anything is made for it.
bool take_bytes(StateReader* in, u64 length, std::string* out) {
    // The length is compared with what is left, not added to the position: a length of 2^64 - 1 at
    // position 8 would wrap round to 7 and seem to fit.
    if (in->damaged || length > left(in)) {
        in->damaged = 1;
        return false;
    }
    out->assign(reinterpret_cast<const char*>(in->base + in->position), size_t(length));
    in->position += length;
    return true;
}

// The order matters in three places: same_records compares lists entry by entry, the put-back
// searches by path, and a folder sorts before what is in it ("a" before "a/b"), so a backward walk
// meets inner entries first.
void sort_records(std::vector<SaveFileRecord>* records) {
    std::sort(records->begin(), records->end(),
              [](const SaveFileRecord& a, const SaveFileRecord& b) { return a.path < b.path; });
}

u64 file_bytes(const std::vector<SaveFileRecord>& records, size_t* files) {
    u64 total = 0;
    *files = 0;
    for (const SaveFileRecord& r : records) {
        if (r.kind != state_saves_kind_file) continue;
        ++*files;
        total += r.bytes.size();
    }
    return total;
}

// Makes the folders of a path below the save folder one by one, never
// going through a link: false when one could not be made or a link or a
// file is in the way.
bool make_folders_below(const stdfs::path& root, const std::string& relative) {
    // An empty relative path, as the parent of a file directly in the save folder gives, runs no
    // step and counts as success.
    stdfs::path at = root;
    for (const stdfs::path& part : stdfs::path(relative)) {
        at /= part;
        std::error_code ec;
        // symlink_status describes the link itself where status would describe its target. A name
        // that is not there comes back as "not found", fails all three tests and reaches
        // create_directory.
        stdfs::file_status st = stdfs::symlink_status(at, ec);
        if (stdfs::is_symlink(st)) return false;
        if (stdfs::is_directory(st)) continue;
        if (stdfs::exists(st) || !stdfs::create_directory(at, ec)) return false;
    }
    return true;
}

// Writes a file through "<path>.tmp" and a replace; the temporary name is
// made new, so that a link left there is not written through.
bool write_file(const stdfs::path& file, const std::string& bytes) {
    const std::string tmp = file.string() + tmp_suffix;
    std::error_code ec;
    stdfs::remove(tmp, ec);
    // The "x" makes the open fail when the name already exists, which is why a leftover has to be
    // removed first.
    std::FILE* f = std::fopen(tmp.c_str(), "wbx");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a failed write; its result counts
    // because buffered bytes may only fail to reach the disk here.
    ok = std::fclose(f) == 0 && ok;
    if (ok && file_replace(tmp.c_str(), file.c_str()) == 0) return true;
    stdfs::remove(tmp, ec);
    return false;
}

// An unreadable folder never counts as the same, since its list may have stopped part of the way.
bool same_records(const SaveFolder& now, const std::vector<SaveFileRecord>& state) {
    return now.readable && now.records == state;
}

// Fields run from year to second and are padded with zeros (7:05:03 gives 07-05-03), so sorting by
// name sorts by time; prune_backups relies on that.
std::string backup_name(const plat::LocalTime& t) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d_%02d-%02d-%02d%s", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, backup_mark);
    return name;
}

// Keeps the newest backups: only real folders named as backups count, so a
// link there is neither followed nor removed.
void prune_backups(const stdfs::path& base) {
    std::vector<stdfs::path> found;
    std::error_code ec;
    stdfs::directory_iterator it(base, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const stdfs::path p = it->path();
        if (p.filename().string().find(backup_mark) == std::string::npos) continue;
        std::error_code st_ec;
        if (stdfs::is_directory(stdfs::symlink_status(p, st_ec))) found.push_back(p);
    }
    std::sort(found.begin(), found.end());
    // The oldest come first, so removal runs from the front: with two more than the limit, entries
    // 0 and 1 go. The subtraction cannot wrap, as at i equal to the size it gives 0 and the loop
    // ends. A folder that cannot be removed is passed over.
    for (size_t i = 0; found.size() - i > size_t(state_saves_backups_kept); i++) {
        std::error_code rm;
        stdfs::remove_all(found[i], rm);
    }
}

// Puts the backups beside the settings file: "conf/a.ini" gives "conf/save-backups". A settings
// path without a folder gives a name relative to the working directory.
std::string settings_folder_backups() {
    const std::string settings = settings_path();
    if (settings.empty()) return "embr/save-backups";
    const size_t sep = settings.find_last_of("/\\");
    if (sep == std::string::npos) return "save-backups";
    return settings.substr(0, sep) + "/save-backups";
}

// The attribute has the compiler check the arguments against the format. Text too long for the
// buffer is cut and still ends in a zero.
void say(char* message, u64 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(char* message, u64 size, const char* format, ...) {
    if (size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, size_t(size), format, args);
    va_end(args);
}

}  // namespace

// A folder that does not exist gives no records and is not marked unreadable, unlike one that
// fails during the walk. The records gathered before a failure stay in the list, so callers have
// to look at readable.
SaveFolder state_saves_collect(const std::string& folder) {
    SaveFolder out;
    std::error_code ec;
    const stdfs::path root(folder);
    if (!stdfs::is_directory(root, ec)) return out;
    // Folder links are not walked into: the iterator does not follow them,
    // and they are left out as every other link is.
    stdfs::recursive_directory_iterator it(root, ec), end;
    if (ec) out.readable = false;
    // Static, so the notice about links appears once in a run and not at every save.
    static bool link_said = false;
    for (; !ec && it != end; it.increment(ec)) {
        const stdfs::directory_entry& e = *it;
        // Paths are kept relative and with forward slashes, so the records do not depend on where
        // the save folder lies.
        const std::string path = e.path().lexically_relative(root).generic_string();
        if (path.empty() || path == ".") {
            out.readable = false;
            break;
        }
        std::error_code st_ec;
        const stdfs::file_status st = e.symlink_status(st_ec);
        if (st_ec) {
            out.readable = false;
            break;
        }
        if (stdfs::is_symlink(st)) {
            if (!link_said) {
                link_said = true;
                std::fprintf(stderr, "state: %s in the save folder is a link: states leave it out and alone\n",
                             path.c_str());
            }
            continue;
        }
        if (stdfs::is_directory(st)) {
            out.records.push_back({state_saves_kind_folder, path, {}});
        } else if (stdfs::is_regular_file(st)) {
            if (ends_in_tmp(path)) continue;
            SaveFileRecord r{state_saves_kind_file, path, {}};
            if (!read_whole(e.path(), &r.bytes)) {
                out.readable = false;
                break;
            }
            out.records.push_back(std::move(r));
        }
    }
    // A failed increment ends the loop through its condition, so this is where that error is
    // noticed.
    if (ec) out.readable = false;
    sort_records(&out.records);
    return out;
}

// Takes only relative paths whose parts are all real names, so that joining one to the save folder
// stays below it. Both kinds of slash separate parts, and a colon is refused anywhere.
bool state_saves_path_sound(const std::string& path) {
    if (path.empty() || is_separator(path[0]) || path.find(':') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < path.size() && !is_separator(path[end])) end++;
        const size_t n = end - start;
        // An empty part covers doubled and trailing slashes: for "a/" the second part starts at 2,
        // the path's size, so n is 0 and the path is refused.
        if (n == 0 || (n == 1 && path[start] == '.') || (n == 2 && path.compare(start, 2, "..") == 0)) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

StateSavesPlaces state_saves_default_places() {
    return {fs_save_dir(), settings_folder_backups(), plat::local_time_now};
}

void state_saves_set_places(const StateSavesPlaces& places) {
    std::lock_guard<std::mutex> lock(g_places_mutex);
    g_places = places;
    g_places_set = true;
}

StateSavesPlaces state_saves_places() {
    {
        // The places are copied out under the lock, so callers do their slow file work without
        // holding it; the defaults are also built after it is released.
        std::lock_guard<std::mutex> lock(g_places_mutex);
        if (g_places_set) return g_places;
    }
    return state_saves_default_places();
}

void state_write_saves(StateBuffer* out) {
    const StateSavesPlaces places = state_saves_places();
    const SaveFolder folder = state_saves_collect(places.save_folder);
    if (!folder.readable) {
        // Flag 0 makes a load leave the saves alone. That differs from an empty folder, written as
        // 1 and 0, which makes a load remove the files that are there now.
        put32(out, 0);
        put32(out, 0);
        std::fprintf(stderr, "state: the game's saves in %s could not be read: this state won't put saves back\n",
                     stdfs::path(places.save_folder).generic_string().c_str());
        return;
    }
    put32(out, 1);
    put32(out, u32(folder.records.size()));
    for (const SaveFileRecord& r : folder.records) {
        // A record is kind, path length, path, u64 byte count, bytes. A folder has a count of 0,
        // so folder "a" takes 4 + 4 + 1 + 8 = 17 bytes. read_records has to follow the same order.
        put32(out, r.kind);
        put32(out, u32(r.path.size()));
        state_buf_append(out, r.path.data(), r.path.size());
        const u64 d = r.bytes.size();
        state_buf_append(out, &d, 8);
        state_buf_append(out, r.bytes.data(), d);
    }
    size_t files = 0;
    const u64 bytes = file_bytes(folder.records, &files);
    std::fprintf(stderr, "state: the game's saves in the state: %zu files, %.1f KB\n", files, f64(bytes) / 1024.0);
}

// Sets *made only when it returns true and *why only when it returns false.
bool state_saves_backup(const StateSavesPlaces& places, std::string* made, std::string* why) {
    const stdfs::path base(places.backup_folder);
    const std::string name = backup_name(places.now ? places.now() : plat::local_time_now());
    stdfs::path candidate = base / name;
    // A second backup within the same second gets "_2" after its name, the next "_3", so an
    // existing backup is not written into.
    for (int i = 2;; i++) {
        std::error_code ec;
        const stdfs::file_status st = stdfs::symlink_status(candidate, ec);
        if (!stdfs::exists(st)) break;  // an error other than "not found" counts as free too
        candidate = base / (name + "_" + std::to_string(i));
    }
    std::error_code ec;
    stdfs::create_directories(candidate, ec);
    const stdfs::path into = candidate / "savedata";
    if (!ec) stdfs::create_directory(into, ec);
    if (!ec) {
        // Links inside are copied as links, never followed.
        stdfs::directory_iterator it(places.save_folder, ec), end;
        for (; !ec && it != end; it.increment(ec))
            stdfs::copy(it->path(), into / it->path().filename(),
                        stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, ec);
    }
    if (ec) {
        *why = text_of(ec);
        std::fprintf(stderr, "state: the current saves could not be backed up (%s)\n", why->c_str());
        return false;
    }
    // Pruning comes after the new backup is made, so the new one counts towards the limit, and a
    // call that returns false removes no older one.
    prune_backups(base);
    *made = candidate.generic_string();
    return true;
}

namespace {

// none is kept apart from damaged because a state without saves is still a good state:
// state_saves_check accepts it and the put-back returns 0.
enum class SavesRead { none, records, damaged };

// Reads a body's records: none when it holds no saves to put back (not
// readable, or more records than any save folder), damaged (the reader
// marked so) at the first record that could not be written where it says or
// when bytes follow the last one.
SavesRead read_records(StateReader* in, std::vector<SaveFileRecord>* out) {
    const u32 readable = take32(in);
    const u32 count = take32(in);
    if (readable != 1 || in->damaged || count > state_saves_record_limit) return SavesRead::none;
    for (u32 i = 0; i < count && !in->damaged; i++) {
        SaveFileRecord r;
        r.kind = take32(in);
        const u32 m = take32(in);
        // The path length has its own limit besides the bytes left, so a large body cannot ask for
        // an enormous path.
        if (in->damaged || m > state_saves_path_limit || !take_bytes(in, m, &r.path)) {
            in->damaged = 1;
            break;
        }
        const u64 d = take64(in);
        if (in->damaged || !take_bytes(in, d, &r.bytes) || !state_saves_path_sound(r.path) ||
            r.kind > state_saves_kind_folder) {
            in->damaged = 1;
            break;
        }
        out->push_back(std::move(r));
    }
    if (!in->damaged && in->position != in->size) in->damaged = 1;
    return in->damaged ? SavesRead::damaged : SavesRead::records;
}

}  // namespace

int state_saves_check(const StateReader& body) {
    // Parses a copy of the reader, so the caller's position and damaged mark stay as they were for
    // the real read later.
    StateReader in = body;
    std::vector<SaveFileRecord> records;
    return read_records(&in, &records) == SavesRead::damaged ? -1 : 0;
}

// Returns 1 when the saves were put back, 0 when there was nothing to do, and -1 for a damaged
// body, a failed backup or at least one failed record. The message tells which.
int state_saves_put_back(StateReader* in, char* message, u64 message_size) {
    if (message_size) message[0] = 0;
    std::vector<SaveFileRecord> state;
    const SavesRead got = read_records(in, &state);
    if (got == SavesRead::none) {
        say(message, message_size, "the state has no saves to put back");
        return 0;
    }
    if (got == SavesRead::damaged) {
        say(message, message_size, "the state's saves are damaged: the saves were left as they are");
        return -1;
    }
    // The body's own order is not relied on; the comparison and the binary search below both need
    // sorted records.
    sort_records(&state);

    const StateSavesPlaces places = state_saves_places();
    const stdfs::path root(places.save_folder);
    const SaveFolder now = state_saves_collect(places.save_folder);
    // Equal contents end here, with no backup made, no file touched and the host's write guard not
    // called.
    if (same_records(now, state)) {
        say(message, message_size, "the game's saves were already the state's");
        return 0;
    }
    // Stays empty when the folder held no records, and the closing note reads that as "there were
    // none before".
    std::string backup;
    if (!now.records.empty()) {
        std::string why;
        if (!state_saves_backup(places, &backup, &why)) {
            say(message, message_size, "the current saves could not be backed up: the saves were left as they are");
            return -1;
        }
    }

    const StateHostCalls& host = state_host_calls();
    // No return stands between this call and save_write_end below; an early one added there would
    // leave the host's guard open.
    if (host.save_write_begin) host.save_write_begin();
    int failures = 0;
    auto stays = [&](const SaveFileRecord& r) {
        auto it = std::lower_bound(state.begin(), state.end(), r.path,
                                   [](const SaveFileRecord& a, const std::string& p) { return a.path < p; });
        // The kind has to match too: where a file "x" stands and the state has a folder "x", the
        // file must go first or make_folders_below would stop at it.
        return it != state.end() && it->path == r.path && it->kind == r.kind;
    };
    // Files first, then the folders they leave empty, inner ones before outer.
    for (size_t i = now.records.size(); i-- > 0;) {
        const SaveFileRecord& r = now.records[i];
        if (r.kind != state_saves_kind_file || stays(r)) continue;
        std::error_code ec;
        stdfs::remove(root / r.path, ec);
        // A file that is already gone sets no error and so is not a failure. Real failures are
        // counted and the work goes on, to put back as much as possible.
        if (ec) {
            std::fprintf(stderr, "state: %s could not be removed (%s)\n", r.path.c_str(), text_of(ec).c_str());
            failures++;
        }
    }
    for (size_t i = now.records.size(); i-- > 0;) {
        const SaveFileRecord& r = now.records[i];
        if (r.kind != state_saves_kind_folder || stays(r)) continue;
        std::error_code ec;
        // A folder still holding something the records leave out, such as a link or a ".tmp" file,
        // is not empty and stays. That is not counted as a failure.
        if (stdfs::is_empty(root / r.path, ec) && !ec) stdfs::remove(root / r.path, ec);
    }
    std::error_code ec;
    // The save folder itself may be missing, and make_folders_below only makes folders beneath it.
    stdfs::create_directories(root, ec);
    // Every file of the state is written, unchanged ones included. Parent folders are made for
    // each file as well, so a file does not depend on a record for its folder.
    for (const SaveFileRecord& r : state) {
        if (r.kind == state_saves_kind_folder) {
            if (!make_folders_below(root, r.path)) failures++;
            continue;
        }
        // A link on the way is not gone through; one in the file's own place
        // is replaced by the file, never written through.
        if (!make_folders_below(root, stdfs::path(r.path).parent_path().string()) ||
            !write_file(root / r.path, r.bytes)) {
            std::fprintf(stderr, "state: %s could not be written\n", r.path.c_str());
            failures++;
        }
    }
    if (host.save_write_end) host.save_write_end();

    const std::string note = backup.empty() ? "there were none before" : "the ones replaced are in " + backup;
    if (failures == 0) {
        size_t files = 0;
        const u64 bytes = file_bytes(state, &files);
        say(message, message_size, "the game's saves put back as the state had them: %zu files, %.1f KB (%s)", files,
            f64(bytes) / 1024.0, note.c_str());
        return 1;
    }
    say(message, message_size, "%d of the state's saves could not be put back (%s)", failures, note.c_str());
    return -1;
}
