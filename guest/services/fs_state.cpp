// The fs service in the quick save: the archive table as its own section,
// and each file or folder session's record in the kernel's object section.
//
// A save state is a file on the player's disk like any other: every host
// path in it is taken again only where this program would have put it (under
// the save folder's archives, or a system data file), so that a state from
// elsewhere cannot make the game read or write outside its files.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/fs_internal.h"
#include "guest/services/service.h"
#include "guest/services/sysdata.h"
#include "state/state_buffer.h"

namespace stdfs = std::filesystem;

namespace {

constexpr u32 record_file = 1;
constexpr u32 record_dir = 2;

const char* const system_files[] = {"mii.app.romfs", "bad_word_list.app.romfs"};

// The text up to the buffer's last byte: false when it holds no end.
bool ended(const char* text, size_t size) {
    return std::memchr(text, 0, size) != nullptr;
}

// The system data file that this program would open for a system title.
bool is_system_file(const char* path) {
    for (const char* name : system_files) {
        char found[fs_root_bytes];
        if (sysdata_path(name, found, sizeof found) && std::strcmp(found, path) == 0) return true;
    }
    return false;
}

// A host path at or under an archive folder of this run's save folder, by
// the same rules a guest path is joined by.
bool under_archive(const std::string& path, const std::string& base) {
    if (path.compare(0, base.size(), base) != 0) return false;
    const size_t rest = path.find_first_not_of('/', base.size());
    if (rest == base.size()) return false;  // another folder that begins alike
    // The joins put a slash before the archive's path and before the file's.
    return (rest == std::string::npos || fs_path_is_safe(path.c_str() + rest)) && fs_stays_under(base, path);
}

// Whether a stored row is one this program could have made.
bool row_is_sound(u32 id, const char* root) {
    if (!ended(root, fs_root_bytes)) return false;
    if (id == 0 || id == fs_archive_romfs) return root[0] == 0 || id == 0;
    if (id == fs_archive_system_title) return is_system_file(root);
    const char* folder = fs_folder_of(id);
    if (!folder) return false;
    const std::string base = fs_save_folder() + "/" + folder;
    return under_archive(root, base);
}

// The archive folder a stored host path lies in, "" for none.
std::string archive_of(const char* path) {
    for (const char* folder : {"savedata", "extdata", "sdmc"}) {
        const std::string base = fs_save_folder() + "/" + folder;
        if (under_archive(path, base)) return base;
    }
    return "";
}

u32 take_u32(StateReader* in) {
    u32 v = 0;
    state_read(in, &v, 4);
    return v;
}

void put_u32(StateBuffer* out, u32 v) {
    state_buf_append(out, &v, 4);
}

void reopen_failed(const char* what) {
    kernel_printf("state: %s could not be opened again\n", fs_shown(what).c_str());
}

// A file session's record, read and checked: false when it is not one this
// program could have made (the reader then marked damaged).
bool read_file(StateReader* in, FsFileSession* out, u32* open) {
    FsFileSession& s = *out;
    s = FsFileSession{};
    s.romfs = take_u32(in);
    s.writable = take_u32(in);
    *open = take_u32(in);
    state_read(in, s.path, sizeof s.path);
    s.path[sizeof s.path - 1] = 0;
    bool sound = !in->damaged && s.romfs <= 1 && s.writable <= 1;
    if (sound && s.romfs) {
        sound = s.path[0] == 0 && !s.writable;
    } else if (sound) {
        const std::string base = archive_of(s.path);
        const bool system = base.empty() && is_system_file(s.path);
        sound = system ? !s.writable : !base.empty();
        s.save = base == fs_save_dir();  // its writes are save writes again
    }
    if (!sound) in->damaged = 1;
    return sound;
}

// A folder session's record: its path and the archive folder it lies in
// ("" and the reader marked damaged when it lies in none).
std::string read_dir(StateReader* in, char (&path)[fs_dir_path_bytes], u32* open) {
    take_u32(in);
    take_u32(in);
    *open = take_u32(in);
    state_read(in, path, sizeof path);
    path[sizeof path - 1] = 0;
    const std::string root = in->damaged ? "" : archive_of(path);
    if (root.empty()) in->damaged = 1;
    return root;
}

// The record's kind against the service the session names: 0 for a
// mismatch (the reader then marked damaged).
u32 read_kind(const char* name, StateReader* in) {
    ServiceEntry* entry = fs_find_entry(name);
    const u32 kind = take_u32(in);
    const u32 wanted = entry == fs_file_entry() ? record_file : entry == fs_dir_entry() ? record_dir : 0;
    if (wanted && kind == wanted) return kind;
    in->damaged = 1;
    return 0;
}

void load_file(KernelObject* session, StateReader* in) {
    FsFileSession s;
    u32 open = 0;
    if (!read_file(in, &s, &open)) return;
    if (s.romfs) {
        s.from_game_file = open;
        if (open && !dump_current) reopen_failed("the RomFS");
    } else if (open) {
        s.file = std::fopen(s.path, s.writable ? "r+b" : "rb");
        if (!s.file) reopen_failed(s.path);
    }
    session->session_data = new FsFileSession(s);
}

void load_dir(KernelObject* session, StateReader* in) {
    char path[fs_dir_path_bytes];
    u32 open = 0;
    const std::string root = read_dir(in, path, &open);
    if (root.empty()) return;
    FsDirSession* d = new FsDirSession{};
    std::memcpy(d->path, path, sizeof path);
    d->root = root;
    if (open) {
        std::error_code ec;
        d->entries = stdfs::directory_iterator(path, ec);
        d->open = !ec;
        if (ec) reopen_failed(path);
    }
    session->session_data = d;
}

}  // namespace

void fs_state_save(StateBuffer* out) {
    for (const FsArchiveSlot& slot : fs_archives) {
        put_u32(out, slot.id);
        state_buf_append(out, slot.root, sizeof slot.root);
    }
}

int fs_state_check(const StateReader& body) {
    StateReader in = body;
    for (int i = 0; i < fs_archive_limit; i++) {
        const u32 id = take_u32(&in);
        char root[fs_root_bytes];
        state_read(&in, root, sizeof root);
        if (!row_is_sound(id, root)) return -1;
    }
    return state_read_whole(in) ? 0 : -1;
}

void fs_state_load(StateReader* in) {
    for (FsArchiveSlot& slot : fs_archives) {
        slot.id = take_u32(in);
        state_read(in, slot.root, sizeof slot.root);
        if (!row_is_sound(slot.id, slot.root)) {
            in->damaged = 1;
            slot.id = 0;
        }
        if (!slot.id) std::memset(slot.root, 0, sizeof slot.root);
    }
    // Row 0 is never handed out.
    fs_archives[0].id = 0;
}

void fs_state_save_session(const KernelObject* session, StateBuffer* out) {
    if (!session || !session->session_data) return;
    if (session->service == fs_file_entry()) {
        const auto* s = static_cast<const FsFileSession*>(session->session_data);
        put_u32(out, record_file);
        put_u32(out, s->romfs);
        put_u32(out, s->writable);
        put_u32(out, s->romfs ? s->from_game_file : s->file != nullptr);
        state_buf_append(out, s->path, sizeof s->path);
    } else if (session->service == fs_dir_entry()) {
        const auto* d = static_cast<const FsDirSession*>(session->session_data);
        put_u32(out, record_dir);
        put_u32(out, 0);
        put_u32(out, 0);
        put_u32(out, d->open ? 1 : 0);
        state_buf_append(out, d->path, sizeof d->path);
    }
}

int fs_state_check_session(const char* name, const StateReader& data) {
    StateReader in = data;
    const u32 kind = read_kind(name, &in);
    if (kind == record_file) {
        FsFileSession s;
        u32 open = 0;
        read_file(&in, &s, &open);
    } else if (kind == record_dir) {
        char path[fs_dir_path_bytes];
        u32 open = 0;
        read_dir(&in, path, &open);
    }
    return state_read_whole(in) ? 0 : -1;
}

void fs_state_load_session(KernelObject* session, const char* name, StateReader* in) {
    const u32 kind = read_kind(name, in);
    if (!kind) return;
    ServiceEntry* entry = fs_find_entry(name);
    session->service = entry;
    session->session_data = nullptr;
    if (kind == record_file)
        load_file(session, in);
    else
        load_dir(session, in);
}

void fs_state_drop_session(KernelObject* session) {
    if (!session || !session->session_data) return;
    if (session->service == fs_file_entry()) {
        auto* s = static_cast<FsFileSession*>(session->session_data);
        if (s->file) std::fclose(s->file);
        delete s;
    } else if (session->service == fs_dir_entry()) {
        delete static_cast<FsDirSession*>(session->session_data);
    }
    session->session_data = nullptr;
}
