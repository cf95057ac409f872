// The fs service: the game's files. Its RomFS comes from the game file, its
// save data, extra data and SD card live in host folders under the save
// folder, and two system archives come from the system data folder. Opening
// a file or a folder makes a session of the service's own fs:file or fs:dir,
// whose handlers answer the file and folder commands.
//
// No guest path reaches outside its archive: a path with a ".." segment, a
// drive or stream name (":"), a leading "//", a NUL inside or too many
// bytes is refused, and so is one that a symbolic link inside the archive
// would lead out of. Its switches are listed in service.h.
#pragma once
#include <cstddef>
#include <string>

#include "guest/kernel/kernel_objects.h"
#include "platform/types.h"

struct GuestThread;
struct KernelObject;
struct ServiceEntry;
struct StateBuffer;
struct StateReader;

// ---- Archives: 32 rows, row 0 never handed out; the game's archive handle
// is the row number (high word 0).

constexpr int fs_archive_limit = 32;
constexpr size_t fs_root_bytes = 1024;
constexpr size_t fs_file_path_bytes = 1600;  // a host path of at most 1599 characters
constexpr size_t fs_dir_path_bytes = 1200;
constexpr size_t fs_path_utf8_bytes = 512;  // a converted guest path, with its end
constexpr u32 fs_dir_entry_bytes = 0x228;
constexpr u32 fs_dir_name_units = 261;

constexpr u32 fs_archive_romfs = 3;
constexpr u32 fs_archive_savedata = 4;
constexpr u32 fs_archive_extdata = 6;
constexpr u32 fs_archive_shared_extdata = 7;
constexpr u32 fs_archive_sdmc = 9;
constexpr u32 fs_archive_system_title = 0x2345678A;

struct FsArchiveSlot {
    u32 id;                    // 0: free
    char root[fs_root_bytes];  // host folder; empty for the RomFS; the system data file for a system title
};
extern FsArchiveSlot fs_archives[fs_archive_limit];

// The FS section of a quick save: every row as u32 id and the 1024-byte root.
constexpr u64 fs_state_bytes = u64(fs_archive_limit) * (4 + fs_root_bytes);
static_assert(fs_state_bytes == 32896, "the section holds the whole table");

// ---- Result codes

constexpr u32 fs_result_archive_not_found = 0xC8804464;  // also: bad archive, title missing, not creatable
constexpr u32 fs_result_not_found = 0xC8804478;
constexpr u32 fs_result_exists = 0xC82044BE;
constexpr u32 fs_result_not_supported = 0xE0C04702;
constexpr u32 fs_result_no_format = 0xC8A04554;
// The host refused to write, resize, flush or close a file (a full disk, a
// folder in the way): a permanent internal failure, so that the game takes
// its error path instead of believing its data is kept.
constexpr u32 fs_result_host_failure = 0xD96047FF;
static_assert(kernel_result(25, 4, 17, 100) == fs_result_archive_not_found, "status, not found, fs");
static_assert(kernel_result(25, 4, 17, 120) == fs_result_not_found, "status, not found, fs");
static_assert(kernel_result(25, 1, 17, 190) == fs_result_exists, "status, nothing happened, fs");
static_assert(kernel_result(28, 6, 17, 770) == fs_result_not_supported, "usage, not supported, fs");
static_assert(kernel_result(25, 5, 17, 340) == fs_result_no_format, "status, invalid state, fs");
static_assert(kernel_result(27, 11, 17, 1023) == fs_result_host_failure, "permanent, internal, fs");

// ---- Paths

// The types of a guest path.
enum FsPathType : u32 {
    fs_path_empty = 1,
    fs_path_binary = 2,
    fs_path_ascii = 3,
    fs_path_utf16 = 4,
};

// The flags of OpenFile.
enum FsOpenFlag : u32 {
    fs_open_read = 1,
    fs_open_write = 2,
    fs_open_create = 4,
};

// Converts a guest path into out (fs_path_utf8_bytes): ASCII, UTF-16 (a
// surrogate pair becomes one character), binary (lower-case hex); any other
// type gives "". 0, or -1 when the bytes lie outside guest
// memory, hold a NUL followed by more text, or do not fit (out then holds
// what fitted, for messages).
int fs_path_to_utf8(u32 type, u32 size, u32 address, char* out);

// ---- The service

// Opens an archive in the lowest free row: result code, *row (0 on failure).
u32 fs_open_archive(u32 id, u32 path_type, u32 path_size, u32 path_address, u32* row);
// Opens a file of an archive row as a new fs:file session: result, *handle.
u32 fs_open_file(u32 row, u32 path_type, u32 path_size, u32 path_address, u32 flags, u32* handle);

void fs_user_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void fs_file_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
void fs_dir_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);

// "fs:file" and "fs:dir": the service's own entries (not in the service
// table); none for any other name.
ServiceEntry* fs_find_entry(const char* name);

// The save folder (VXN_SAVE_DIR or "save"), and its save-data folder
// "<save folder>/savedata" in a static buffer.
std::string fs_save_folder();
const char* fs_save_dir();

// The quick save's FS section: the archive table whole (fs_state_bytes).
// A load takes a row only where this run would have put its folder (the
// save folder's archive folders, a system data file); any other row is
// left free and the reader marked damaged, as a short section is.
void fs_state_save(StateBuffer* out);
void fs_state_load(StateReader* in);
// Whether a load would take the section whole, every row with it (0), or
// not (-1); nothing changes.
int fs_state_check(const StateReader& in);
// A session's record in the kernel's object section (nothing for sessions
// of other services), and its load into a new object of the named service
// ("fs:file", "fs:dir"): the file or folder opened again. A record whose
// host path lies outside the save folder's archives marks the reader
// damaged and leaves the object without data.
void fs_state_save_session(const KernelObject* session, StateBuffer* out);
void fs_state_load_session(KernelObject* session, const char* name, StateReader* in);
// Whether a load would take a session's record whole (0) or not (-1);
// nothing is opened.
int fs_state_check_session(const char* name, const StateReader& in);
// Closes and frees what fs_state_load_session gave a session, for a load
// that is refused after it.
void fs_state_drop_session(KernelObject* session);
constexpr u64 fs_file_record_bytes = 16 + fs_file_path_bytes;
constexpr u64 fs_dir_record_bytes = 16 + fs_dir_path_bytes;

// The priority the game set (0 at start).
extern u32 fs_priority;

// The game file's RomFS level 3, which RomFS reads go to (the set-up's).
extern u64 fs_romfs_offset;
extern u64 fs_romfs_size;
extern std::string fs_dump_path;
