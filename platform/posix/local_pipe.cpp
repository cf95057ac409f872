/*
 * Client side of a local stream socket: it lists the candidate paths for a name, connects to a
 * given one, then polls, reads and writes through the descriptor, which itself serves as the
 * LocalPipe value. Reads do not wait; plain writes may, up to the send timeout set at the open.
 * The caller closes the pipe.
 */
#include "platform/local_pipe.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// A value outside the range of an int becomes -1, so it is never cut down to the number of some
// other open descriptor.
int fd_of(LocalPipe p) {
    return p >= 0 && p <= 0x7FFFFFFF ? int(p) : -1;
}

}  // namespace

std::vector<std::string> local_pipe_paths(const std::string& name) {
    if (!name.empty() && name[0] == '/') return {name};
    std::vector<std::string> folders;
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(variable);
        if (value && *value) folders.emplace_back(value);
    }
    folders.emplace_back("/tmp");
    std::vector<std::string> paths;
    for (std::string folder : folders) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        std::string path = folder == "/" ? "/" + name : folder + "/" + name;
        // Two folders may be the same once trailing slashes are gone, as /tmp/ and /tmp are; the
        // path then keeps only its first place.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

LocalPipe local_pipe_open(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a closing zero, which the cleared address supplies.
    if (path.empty() || path.size() >= sizeof address.sun_path) return local_pipe_invalid;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return local_pipe_invalid;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return local_pipe_invalid;
    }
#ifdef SO_PEERCRED
    // /tmp is shared: a listener of another user is no pipe of this user's.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return local_pipe_invalid;
    }
#endif
    // The writes block while the peer's side is full, but not for ever.
    timeval limit{};
    limit.tv_sec = local_pipe_write_limit_ms / 1000;
    // The remainder goes into microseconds: 2500 ms would give 2 s and 500000 us.
    limit.tv_usec = (local_pipe_write_limit_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

i64 local_pipe_waiting(LocalPipe p) {
    pollfd entry{fd_of(p), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || (entry.revents & (POLLERR | POLLNVAL))) return -1;
    if (rc == 0) return 0;
    int count = 0;
    if (::ioctl(entry.fd, FIONREAD, &count) != 0) return -1;
    if (count > 0) return count;
    // Readable with nothing to read: the other end has closed its side.
    return (entry.revents & (POLLIN | POLLHUP)) ? -1 : 0;
}

i64 local_pipe_read(LocalPipe p, void* data, size_t n) {
    ssize_t got;
    do {
        got = ::recv(fd_of(p), data, n, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    // The end of the stream also reads as 0, like no data yet; local_pipe_waiting tells them apart
    // by returning -1 for a closed end.
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return got;
}

i64 local_pipe_write(LocalPipe p, const void* data, size_t n) {
    ssize_t put;
    do {
        // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE, which ends the
        // process by default. Fewer than n bytes may be taken.
        put = ::send(fd_of(p), data, n, MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    return put > 0 ? put : -1;
}

i64 local_pipe_write_now(LocalPipe p, const void* data, size_t n) {
    ssize_t put;
    do {
        put = ::send(fd_of(p), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (put < 0 && errno == EINTR);
    // A full buffer gives 0 here, where local_pipe_write gives -1 once its timeout has run out.
    if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return put;
}

void local_pipe_close(LocalPipe p) {
    if (fd_of(p) >= 0) ::close(fd_of(p));
}

}  // namespace plat
