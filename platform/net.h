// Sockets: IPv4 stream and datagram sockets, always in non-blocking mode, and
// a wait for one of them; and blocking stream connections to a host by name
// or address of either family, with time limits. A failed call says why
// through a NetError, the same on every system, so that callers never see
// the system's own numbers.
#pragma once
#include <cstddef>
#include <vector>

#include "platform/types.h"

namespace plat {

// Why a socket call failed.
enum class NetError : int {
    None = 0,
    WouldBlock,  // nothing to take or no room now
    Interrupted,
    BadSocket,  // not an open descriptor
    Access,
    Invalid,
    TooManyOpen,
    InProgress,
    Already,
    NotSocket,
    MessageSize,
    NotSupported,
    FamilyNotSupported,
    AddressInUse,
    AddressNotAvailable,
    NetworkDown,
    NetworkUnreachable,
    ConnectionAborted,
    ConnectionReset,  // also a send on a connection the peer has closed
    NoBuffers,
    IsConnected,
    NotConnected,
    ShutDown,
    TimedOut,
    ConnectionRefused,
    HostUnreachable,
    Other,
};

using NetSocket = i64;
constexpr NetSocket net_invalid = -1;

// An IPv4 address and port, both in host order.
struct NetAddress {
    u32 ip;
    u16 port;
};
constexpr u32 net_loopback = 0x7F000001;  // 127.0.0.1
constexpr u32 net_any = 0;

// A new socket (stream or datagram), non-blocking, not inherited by child
// processes; net_invalid on failure. A system that must start its socket
// library first does so here, once.
NetSocket net_socket(bool stream, NetError* error);
// A stream socket may bind a port whose earlier connections are still
// closing, as a program restarted at once expects; two listeners on one port
// are still refused.
bool net_bind(NetSocket s, NetAddress address, NetError* error);
bool net_listen(NetSocket s, int backlog, NetError* error);
// The next connection (non-blocking itself) and its peer; net_invalid when
// none is waiting (WouldBlock) or on failure.
NetSocket net_accept(NetSocket s, NetAddress* peer, NetError* error);
// Receives at most n bytes (peek leaves them queued), and the sender's
// address when from is given: the count (0 at the end of a stream), or -1.
i64 net_recv(NetSocket s, void* data, size_t n, bool peek, NetAddress* from, NetError* error);
// Sends at most n bytes, to the address when to is given: the count, or -1.
// A peer that has gone never ends the process (no signal).
i64 net_send(NetSocket s, const void* data, size_t n, const NetAddress* to, NetError* error);
// how: 0 no more receiving, 1 no more sending, 2 both.
bool net_shutdown(NetSocket s, int how, NetError* error);
void net_close(NetSocket s);
// Waits at most timeout_ms for the socket to be readable (a connection to
// accept, data, its end or an error) or writable: 1 ready, 0 not yet (an
// interrupted wait counts as not yet), -1 on failure.
int net_wait(NetSocket s, bool writable, int timeout_ms, NetError* error);

// An address of either family: IPv4 in the first four bytes, network order.
struct NetIp {
    bool v6 = false;
    u8 bytes[16] = {};
};

// One address of a host with its port, as the resolver gives it.
struct NetEndpoint {
    NetIp ip;
    u16 port = 0;
    u32 scope = 0;  // an IPv6 link-local address's interface
};

// The stream addresses of a host (a name, or an IPv4 or IPv6 literal without
// brackets) and port (decimal text) in the resolver's order; false when the
// host is not found.
bool net_resolve(const char* host, const char* port, std::vector<NetEndpoint>* out);
// A blocking stream connection to one address, made within
// connect_timeout_ms; each net_send and net_recv on it then waits at most
// io_timeout_ms (a receive that runs out fails with WouldBlock).
// net_invalid when it does not connect in time.
NetSocket net_connect_blocking(const NetEndpoint& to, int connect_timeout_ms, int io_timeout_ms);

}  // namespace plat
