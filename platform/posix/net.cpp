/*
 * Wraps the system's sockets in two ways. Sockets from net_socket and net_accept are IPv4 and
 * non-blocking: calls on them report WouldBlock or the like through the error pointer, and
 * net_wait is how a caller waits for readiness. Separately, net_resolve turns a host name into
 * IPv4 and IPv6 endpoints, and net_connect_blocking connects to one of them and returns a blocking
 * socket with timeouts. In both, the descriptor itself is the NetSocket value, and the caller
 * closes it.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace plat {

namespace {

NetError error_of(int e) {
    switch (e) {
    case 0: return NetError::None;
    case EINTR: return NetError::Interrupted;
    case EBADF: return NetError::BadSocket;
    case EACCES:
    case EPERM: return NetError::Access;
    case EINVAL: return NetError::Invalid;
    case EMFILE:
    case ENFILE: return NetError::TooManyOpen;
#if EWOULDBLOCK != EAGAIN
    // Compiled in only where the two numbers differ, since a switch may not hold the same case
    // value twice.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return NetError::WouldBlock;
    case EINPROGRESS: return NetError::InProgress;
    case EALREADY: return NetError::Already;
    case ENOTSOCK: return NetError::NotSocket;
    case EMSGSIZE: return NetError::MessageSize;
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EOPNOTSUPP: return NetError::NotSupported;
    case EAFNOSUPPORT: return NetError::FamilyNotSupported;
    case EADDRINUSE: return NetError::AddressInUse;
    case EADDRNOTAVAIL: return NetError::AddressNotAvailable;
    case ENETDOWN: return NetError::NetworkDown;
    case ENETUNREACH: return NetError::NetworkUnreachable;
    case ECONNABORTED: return NetError::ConnectionAborted;
    // A send after the peer has gone: where other systems say the
    // connection was reset, this one says the pipe broke.
    case EPIPE:
    case ECONNRESET: return NetError::ConnectionReset;
    case ENOBUFS:
    case ENOMEM: return NetError::NoBuffers;
    case EISCONN: return NetError::IsConnected;
    case ENOTCONN: return NetError::NotConnected;
    case ESHUTDOWN: return NetError::ShutDown;
    case ETIMEDOUT: return NetError::TimedOut;
    case ECONNREFUSED: return NetError::ConnectionRefused;
    case EHOSTUNREACH: return NetError::HostUnreachable;
    default: return NetError::Other;
    }
}

// Takes its reason from errno, so it must run straight after the failed call, before another call
// can change it. The false it returns lets a bool function report and leave in one statement.
bool failed(NetError* error) {
    if (error) *error = error_of(errno);
    return false;
}

void set(NetError* error, NetError value) {
    if (error) *error = value;
}

sockaddr_in to_system(NetAddress a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    s.sin_addr.s_addr = htonl(a.ip);
    return s;
}

NetAddress from_system(const sockaddr_in& s) {
    return {ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
}

// Wide or negative values become -1, which socket calls refuse with EBADF, reported as BadSocket,
// instead of being narrowed to another descriptor's number.
int fd_of(NetSocket s) {
    return s >= 0 && s <= 0x7FFFFFFF ? int(s) : -1;
}

}  // namespace

NetSocket net_socket(bool stream, NetError* error) {
    int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed(error);
        return net_invalid;
    }
    set(error, NetError::None);
    return fd;
}

bool net_bind(NetSocket s, NetAddress address, NetError* error) {
    const int fd = fd_of(s);
    int type = 0;
    socklen_t type_size = sizeof type;
    // Only stream sockets get SO_REUSEADDR: it lets a server bind again while old connections of
    // its port linger in TIME_WAIT. On datagram sockets it could let two sockets share one port.
    // If the type cannot be read, the bind below reports the error.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in a = to_system(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return failed(error);
    set(error, NetError::None);
    return true;
}

bool net_listen(NetSocket s, int backlog, NetError* error) {
    if (::listen(fd_of(s), backlog) != 0) return failed(error);
    set(error, NetError::None);
    return true;
}

NetSocket net_accept(NetSocket s, NetAddress* peer, NetError* error) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    // The flags are given again because on Linux an accepted socket does not inherit non-blocking
    // mode from its listener.
    int fd = ::accept4(fd_of(s), reinterpret_cast<sockaddr*>(&a), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        failed(error);
        return net_invalid;
    }
    if (peer) *peer = from_system(a);
    set(error, NetError::None);
    return fd;
}

i64 net_recv(NetSocket s, void* data, size_t n, bool peek, NetAddress* from, NetError* error) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    // A result of 0 is no error: on a stream the peer has finished sending, on a datagram socket
    // an empty datagram came. With peek the data stays queued for the next call.
    ssize_t got = ::recvfrom(fd_of(s), data, n, peek ? MSG_PEEK : 0, reinterpret_cast<sockaddr*>(&a), &size);
    if (got < 0) {
        failed(error);
        return -1;
    }
    if (from) *from = size >= sizeof a && a.sin_family == AF_INET ? from_system(a) : NetAddress{0, 0};
    set(error, NetError::None);
    return got;
}

// Without a target the socket must already be connected. A stream may take fewer than n bytes, so
// the caller has to go on from the returned count.
i64 net_send(NetSocket s, const void* data, size_t n, const NetAddress* to, NetError* error) {
    ssize_t sent;
    if (to) {
        sockaddr_in a = to_system(*to);
        sent = ::sendto(fd_of(s), data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
        sent = ::send(fd_of(s), data, n, MSG_NOSIGNAL);
    }
    if (sent < 0) {
        failed(error);
        return -1;
    }
    set(error, NetError::None);
    return sent;
}

bool net_shutdown(NetSocket s, int how, NetError* error) {
    // Maps 0, 1 and 2 to closing the reading side, the writing side or both; another number ends
    // as Invalid before any system call.
    const int system_how = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    if (system_how < 0) {
        set(error, NetError::Invalid);
        return false;
    }
    if (::shutdown(fd_of(s), system_how) != 0) return failed(error);
    set(error, NetError::None);
    return true;
}

void net_close(NetSocket s) {
    if (fd_of(s) >= 0) ::close(fd_of(s));
}

int net_wait(NetSocket s, bool writable, int timeout_ms, NetError* error) {
    pollfd p{};
    p.fd = fd_of(s);
    p.events = writable ? POLLOUT : POLLIN;
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
        // A signal counts as nothing ready yet, the same 0 as a timeout, so the caller may be back
        // before timeout_ms has passed.
        if (errno == EINTR) {
            set(error, NetError::None);
            return 0;
        }
        failed(error);
        return -1;
    }
    if (n > 0 && (p.revents & POLLNVAL)) {
        set(error, NetError::BadSocket);
        return -1;
    }
    set(error, NetError::None);
    // An error or hang-up on the socket also counts as ready, so that the caller's next send or
    // receive fetches the actual reason.
    return n > 0 ? 1 : 0;
}

bool net_resolve(const char* host, const char* port, std::vector<NetEndpoint>* out) {
    out->clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address again for datagram
    // and raw sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, port, &hints, &list) != 0 || !list) return false;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        NetEndpoint e;
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            // Address bytes are copied in network order, as net_connect_blocking copies them back;
            // only the port is turned to host order.
            std::memcpy(e.ip.bytes, &in->sin_addr, 4);
            e.port = ntohs(in->sin_port);
        } else if (a->ai_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            e.ip.v6 = true;
            std::memcpy(e.ip.bytes, &in->sin6_addr, 16);
            e.port = ntohs(in->sin6_port);
            e.scope = in->sin6_scope_id;
        } else {
            continue;
        }
        out->push_back(e);
    }
    ::freeaddrinfo(list);
    return !out->empty();
}

// The socket starts non-blocking so that the connect can be bounded by connect_timeout_ms, and is
// made blocking once connected. Failures of whatever kind give net_invalid, with no reason passed
// on.
NetSocket net_connect_blocking(const NetEndpoint& to, int connect_timeout_ms, int io_timeout_ms) {
    sockaddr_storage storage{};
    socklen_t size;
    if (to.ip.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(to.port);
        std::memcpy(&a->sin6_addr, to.ip.bytes, 16);
        a->sin6_scope_id = to.scope;
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(to.port);
        std::memcpy(&a->sin_addr, to.ip.bytes, 4);
        size = sizeof *a;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return net_invalid;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), size) == 0;
    if (!connected && errno == EINPROGRESS) {
        timespec start{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s is 2000
            // - 800 = 1200 ms. The time is taken anew on each round, so signals cannot stretch the
            // total wait.
            const i64 spent = i64(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= connect_timeout_ms) break;
            pollfd p{};
            p.fd = fd;
            p.events = POLLOUT;
            const int n = ::poll(&p, 1, int(connect_timeout_ms - spent));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                // Writable only means that the attempt has ended, well or badly; SO_ERROR holds
                // its outcome, and 0 there means connected.
                int so_error = -1;
                socklen_t so_size = sizeof so_error;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_size) == 0 && so_error == 0;
            }
            break;
        }
    }
    if (connected) {
        const int flags = ::fcntl(fd, F_GETFL);
        connected = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    if (!connected) {
        ::close(fd);
        return net_invalid;
    }
    timeval t{};
    // Split into seconds and microseconds: 1500 ms gives 1 s and 500000 us. A timeout of 0 means
    // waiting without a limit.
    t.tv_sec = io_timeout_ms / 1000;
    t.tv_usec = (io_timeout_ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    return fd;
}

}  // namespace plat
