#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plat {

namespace {

std::atomic<ReplaceSyncHook> g_replace_sync_hook{nullptr};

// Whether what the descriptor names is on the disk. A file system that
// cannot sync such a file (EINVAL, ENOTSUP) has nothing to wait for.
bool synced(int fd) {
    if (::fsync(fd) == 0) return true;
    return errno == EINVAL || errno == ENOTSUP;
}

bool sync_step(ReplaceSync step, const std::string& path) {
    // Never waiting at the open: a pipe or device in a file's place would
    // otherwise hold the writer until someone opened its other end.
    const int flags = step == ReplaceSync::File ? O_RDONLY : O_RDONLY | O_DIRECTORY;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
    const bool done = fd >= 0 && synced(fd);
    if (fd >= 0) ::close(fd);
    const ReplaceSyncHook hook = g_replace_sync_hook.load();
    return hook ? hook(step, path, done) : done;
}

std::string folder_part(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool rename_replace(const std::string& from, const std::string& to) {
    // The new bytes reach the disk before the name points at them, so that
    // a power cut leaves the old file or the new one, never a name on a file
    // whose bytes were still in memory; a file that cannot be synced is not
    // put in place.
    if (!sync_step(ReplaceSync::File, from)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    // And the rename itself, with the folder's entries, before the caller
    // says the file is written.
    return sync_step(ReplaceSync::Folder, folder_part(to));
}

void replace_sync_hook_set(ReplaceSyncHook hook) {
    g_replace_sync_hook.store(hook);
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    // A hard link fails when the target exists; then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool make_folders(const std::string& path) {
    if (path.empty()) return false;
    std::string part;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (!part.empty() && part != "." && part != "..") ::mkdir(part.c_str(), 0777);
        }
        if (i < path.size()) part.push_back(path[i] == '\\' ? '/' : path[i]);
    }
    return is_folder(path);
}

std::vector<std::string> list_files(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (is_file(folder + "/" + name)) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

i64 file_mtime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return i64(st.st_mtime);
}

ReadResult file_read_regular(const std::string& path, u64 limit, std::string* text, std::string* why) {
    text->clear();
    // Not blocking: opening a FIFO to read would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) return ReadResult::Missing;
        if (why) *why = std::strerror(error);
        return ReadResult::Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::NotRegular;
    }
    ReadResult result = ReadResult::Read;
    char chunk[65536];
    for (;;) {
        // One byte past the limit tells a file that grew beyond it.
        u64 room = limit + 1 - text->size();
        ssize_t got = ::read(fd, chunk, room < sizeof chunk ? size_t(room) : sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            if (why) *why = std::strerror(error);
            result = ReadResult::Failed;
            break;
        }
        if (got == 0) break;
        text->append(chunk, size_t(got));
        if (text->size() > limit) {
            text->resize(size_t(limit));
            result = ReadResult::TooLarge;
            break;
        }
    }
    ::close(fd);
    return result;
}

OpenResult file_open_regular_write(const std::string& path, std::FILE** file, std::string* why) {
    *file = nullptr;
    // Not blocking: opening a FIFO to write would wait for a reader. Nothing
    // is emptied before the file is known to be a regular one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        int error = errno;
        // A FIFO without a reader refuses a non-blocking writer.
        if (error == ENXIO) return OpenResult::NotRegular;
        if (why) *why = std::strerror(error);
        return OpenResult::Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenResult::NotRegular;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        int error = errno;
        ::close(fd);
        if (why) *why = std::strerror(error);
        return OpenResult::Failed;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        int error = errno;
        ::close(fd);
        if (why) *why = std::strerror(error);
        return OpenResult::Failed;
    }
    *file = f;
    return OpenResult::Opened;
}

std::string last_error_text() {
    return std::strerror(errno);
}

FdKind fd_kind(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return FdKind::Invalid;
    if (S_ISREG(st.st_mode)) return FdKind::DiskFile;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FdKind::Pipe;
    if (S_ISCHR(st.st_mode)) return ::isatty(fd) ? FdKind::Console : FdKind::CharDevice;
    return FdKind::Other;
}

CreateResult file_create_new(const std::string& path, int* fd) {
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (f >= 0) {
        *fd = f;
        return CreateResult::Created;
    }
    return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
}

int fd_create_truncate(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

bool fd_sync(int fd) {
    return ::fsync(fd) == 0;
}

bool folder_sync(const std::string& path) {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

int fd_dup(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool fd_dup2(int from, int to) {
    return ::dup2(from, to) >= 0;
}

void fd_close(int fd) {
    if (fd >= 0) ::close(fd);
}

i64 fd_write(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += size_t(w);
    }
    return i64(done);
}

i64 fd_read(int fd, void* data, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return i64(r);
    }
}

int fd_open_null() {
    return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

void stderr_hold() {
    ::flockfile(stderr);
}

void stderr_release() {
    ::funlockfile(stderr);
}

bool pipe_create(int fds[2], size_t buffer_size) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    if (buffer_size) ::fcntl(fds[1], F_SETPIPE_SZ, int(buffer_size));
    return true;
}

bool console_attach() {
    // Nothing to attach to: a terminal either is this process's or is not.
    for (int fd : {fd_stdin, fd_stdout, fd_stderr})
        if (::isatty(fd)) return true;
    int t = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
    if (t < 0) return false;
    ::close(t);
    return true;
}

bool console_reopen(int fd) {
    int t = ::open("/dev/tty", O_WRONLY);
    if (t < 0) return false;
    bool ok = ::dup2(t, fd) >= 0;
    ::close(t);
    return ok;
}

}  // namespace plat
