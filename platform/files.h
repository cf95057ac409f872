// Files, folders and raw descriptors.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "platform/types.h"

namespace plat {

// Moves from over to in one step, replacing an existing file, and puts both
// on the disk: the file's bytes before the rename (a file that cannot be
// synced is not moved), then the folder's entries after it. False when any
// step failed (after a failed folder sync the file has moved all the same).
// Every replace of the program's own files goes through it.
bool rename_replace(const std::string& from, const std::string& to);

// The two syncs of rename_replace, for tests that watch them.
enum class ReplaceSync {
    File,    // from, before the rename
    Folder,  // the folder of to, after it
};
// Called after each sync with its path and whether the system did it; its
// answer is taken in place of that (a test makes one fail). Null: none.
using ReplaceSyncHook = bool (*)(ReplaceSync step, const std::string& path, bool synced);
void replace_sync_hook_set(ReplaceSyncHook hook);
// Moves from to to only when to does not exist yet.
bool rename_no_replace(const std::string& from, const std::string& to);
bool remove_file(const std::string& path);
bool path_exists(const std::string& path);
bool is_folder(const std::string& path);
bool is_file(const std::string& path);
// Makes a folder and every parent of it; true when it exists afterwards.
bool make_folders(const std::string& path);
// The names (not paths) of the plain files in a folder.
std::vector<std::string> list_files(const std::string& folder);
// Modification time in seconds since 1970, -1 when unknown.
i64 file_mtime(const std::string& path);

enum class ReadResult {
    Read,        // the whole file
    Missing,     // no such file
    NotRegular,  // a folder, a FIFO, a device or a socket: never opened to wait or read
    TooLarge,    // more than the limit: text holds the first limit bytes
    Failed,      // it could not be opened or read: why holds the system's reason
};
// Reads a regular file of at most limit bytes into text.
ReadResult file_read_regular(const std::string& path, u64 limit, std::string* text, std::string* why = nullptr);

enum class OpenResult {
    Opened,      // a regular file, new or emptied
    NotRegular,  // a folder, a FIFO, a device or a socket: never opened to wait or write
    Failed,      // it could not be opened or made: why holds the system's reason
};
// Opens a regular file for writing from its start ("wb"), making it when it
// is missing, without ever waiting: *file gets the stream when Opened.
OpenResult file_open_regular_write(const std::string& path, std::FILE** file, std::string* why = nullptr);

// The system's reason for the calling thread's last failed call, as text.
std::string last_error_text();

// Standard descriptors.
constexpr int fd_stdin = 0;
constexpr int fd_stdout = 1;
constexpr int fd_stderr = 2;

enum class FdKind { Invalid, DiskFile, Pipe, Console, CharDevice, Other };
FdKind fd_kind(int fd);

enum class CreateResult { Created, Exists, Failed };
// Creates a new file for appending; never opens an existing one. *fd gets
// the descriptor when Created.
CreateResult file_create_new(const std::string& path, int* fd);

// Creates a file for writing, or empties an existing one: the descriptor,
// or -1.
int fd_create_truncate(const std::string& path);
// Puts the bytes written so far on the disk; false when the system failed
// to.
bool fd_sync(int fd);
// Puts a folder's list of names on the disk (after a rename into it); false
// when the system failed to.
bool folder_sync(const std::string& path);

int fd_dup(int fd);
bool fd_dup2(int from, int to);
void fd_close(int fd);
// Writes all bytes unless the descriptor fails; returns the bytes written.
i64 fd_write(int fd, const void* data, size_t n);
// Reads what is there (at least one byte unless the end or an error), -1 on error.
i64 fd_read(int fd, void* data, size_t n);
// Opens the null device for writing, -1 on failure.
int fd_open_null();
// Holds standard error's stream for the calling thread (nested holds are
// fine): other threads' writes to it wait until the last release.
void stderr_hold();
void stderr_release();

// A pipe with the given buffer size (best effort); fds[0] reads, fds[1] writes.
bool pipe_create(int fds[2], size_t buffer_size);

// Attaches to the console of the parent process: true where a terminal
// exists for this process (there is nothing to attach on this system).
bool console_attach();
// Points a standard descriptor at the console.
bool console_reopen(int fd);

}  // namespace plat
