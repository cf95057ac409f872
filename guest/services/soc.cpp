// soc:U: the game's sockets as non-blocking host sockets, in a table of 32
// rows (the game's socket number is the row number).
#include "guest/services/soc.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/services/service.h"
#include "platform/net.h"

namespace {

// soc:U's commands (the id in the header's high half). Those not named
// here (connect, the name look-ups, poll, sockatmark, getsockname,
// getpeername and the rest) answer that they are not supported.
enum : u32 {
    cmd_initialize_sockets = 0x01,
    cmd_socket = 0x02,
    cmd_listen = 0x03,
    cmd_accept = 0x04,
    cmd_bind = 0x05,
    cmd_recvfrom_other = 0x07,
    cmd_recvfrom = 0x08,
    cmd_sendto_other = 0x09,
    cmd_sendto = 0x0A,
    cmd_close = 0x0B,
    cmd_shutdown = 0x0C,
    cmd_getsockopt = 0x11,
    cmd_setsockopt = 0x12,
    cmd_fcntl = 0x13,
    cmd_gethostid = 0x16,
    cmd_shutdown_sockets = 0x19,
};

constexpr u32 fcntl_get_flags = 3;
constexpr u32 fcntl_set_flags = 4;
constexpr u32 fcntl_nonblocking = 4;
constexpr u32 type_stream = 1;
constexpr u32 type_datagram = 2;
constexpr u32 loopback_in_network_order = 0x0100007F;  // 127.0.0.1 as the game reads the word
constexpr const char* wait_text = "waiting for a network connection (Randovania)";

// The caller's receive static buffers: a descriptor and an address each, in
// its TLS.
constexpr u32 static_buffer_offset = 0x180;
constexpr u32 static_descriptor(u32 size, u32 index) {
    return size << 14 | index << 10 | 2;
}
static_assert(static_descriptor(soc_address_bytes, 0) == 0x20002, "an address in static buffer 0");
static_assert(static_descriptor(soc_address_bytes, 1) == 0x20402, "an address in static buffer 1");
constexpr u32 mapped_write_descriptor(u32 size) {
    return size << 4 | 0xC;
}

struct SocSlot {
    i32 used;
    i32 nonblocking;  // the game's own flag; the host socket is always non-blocking
    i32 accepted;
    i32 stream;
    plat::NetSocket socket;
    u32 peer;  // an accepted connection's peer, host order
    u16 port;
    u32 serial;  // new at every fill, so that a waiting call notices its socket was closed
};

std::mutex g_mutex;  // the rows, the serial and the unhandled words
SocSlot g_slots[soc_slot_limit];
u32 g_serial;
u32 g_unhandled[soc_unhandled_limit];
int g_unhandled_count;
bool g_bind_failure_said;

// The host's reasons in the handheld's numbers, in plat::NetError's order.
constexpr i32 error_table[] = {
    0,  // None
    soc_would_block,
    soc_interrupted,
    soc_bad_socket,
    soc_access,
    soc_invalid,
    soc_too_many_open,
    soc_in_progress,
    soc_already,
    soc_not_socket,
    soc_message_size,
    soc_not_supported,
    soc_family_not_supported,
    soc_address_in_use,
    soc_address_not_available,
    soc_network_down,
    soc_network_unreachable,
    soc_connection_aborted,
    soc_connection_reset,
    soc_no_buffers,
    soc_is_connected,
    soc_not_connected,
    soc_shut_down,
    soc_timed_out,
    soc_connection_refused,
    soc_host_unreachable,
    soc_io,  // Other
};
static_assert(std::size(error_table) == size_t(plat::NetError::Other) + 1, "a number for every reason");

i32 mapped(plat::NetError e) {
    const size_t i = size_t(e);
    return i < std::size(error_table) ? error_table[i] : soc_io;
}

// With the mutex held: the row of a game's socket number, none when the
// number is out of range or the row is unused.
SocSlot* row_of(u32 s) {
    if (s < 1 || s > u32(soc_slot_limit)) return nullptr;
    SocSlot* row = &g_slots[s - 1];
    return row->used ? row : nullptr;
}

// With the mutex held: the first free row, filled; none when all are used.
SocSlot* new_row(plat::NetSocket socket, bool stream) {
    for (SocSlot& row : g_slots) {
        if (row.used) continue;
        row = SocSlot{};
        row.used = 1;
        row.stream = stream;
        row.socket = socket;
        row.serial = ++g_serial;
        return &row;
    }
    return nullptr;
}

i32 number_of(const SocSlot* row) {
    return i32(row - g_slots) + 1;
}

bool any_free_row() {
    return std::any_of(std::begin(g_slots), std::end(g_slots), [](const SocSlot& r) { return !r.used; });
}

void print_ip(const char* before, u32 ip, const char* after) {
    kernel_printf("soc: %s%u.%u.%u.%u%s\n", before, ip >> 24, ip >> 16 & 0xFF, ip >> 8 & 0xFF, ip & 0xFF, after);
}

// With the mutex held: closes the row's host socket and frees it.
void close_row(SocSlot* row) {
    if (row->accepted) print_ip("the connection from ", row->peer, " closed");
    plat::net_close(row->socket);
    *row = SocSlot{};
}

bool lan_allowed() {
    return services_host().randovania_lan() || services_switches().randovania_lan_env;
}

bool is_loopback(u32 ip) {
    return ip >> 24 == 127;
}

// The call's attempt on the row's host socket (a count, or -1 with the
// host's reason), again each time the socket is ready, until it no longer
// would block. A call that may not wait (the game made the socket
// non-blocking, or asked not to wait) answers at once. The attempt runs with
// the mutex held, so that a close on another thread cannot take the host
// socket away under it; the wait itself runs without the mutex and without
// the run token, and ends when the row's socket is closed meanwhile (its
// descriptor may already belong to a new socket).
template <typename Attempt>
i64 blocking_call(u32 s, bool dont_wait, bool writable, Attempt attempt) {
    u32 serial = 0;
    for (bool first = true;; first = false) {
        plat::NetError error = plat::NetError::None;
        plat::NetSocket socket;
        bool may_wait;
        i64 r;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            SocSlot* row = row_of(s);
            if (!row || (!first && row->serial != serial)) return soc_bad_socket;
            serial = row->serial;
            socket = row->socket;
            may_wait = !row->nonblocking && !dont_wait;
            r = attempt(row, &error);
        }
        // A negative answer with no host reason is the service's own.
        if (r >= 0 || error == plat::NetError::None) return r;
        if (error != plat::NetError::WouldBlock) return mapped(error);
        if (!may_wait) return soc_would_block;

        kernel_blocking_begin(wait_text);
        i32 outcome = 0;
        for (;;) {
            if (kernel_stop_requested()) {
                outcome = soc_interrupted;
                break;
            }
            const int ready = plat::net_wait(socket, writable, int(soc_wait_ms), &error);
            if (ready > 0) break;
            if (ready < 0 && mapped(error) != 0) {
                outcome = mapped(error);
                break;
            }
            std::lock_guard<std::mutex> lock(g_mutex);
            SocSlot* row = row_of(s);
            if (!row || row->serial != serial) {
                outcome = soc_bad_socket;
                break;
            }
        }
        kernel_blocking_end();
        if (outcome) return outcome;
    }
}

// ---- Guest memory

struct StaticBuffer {
    u32 size;
    u32 address;
};

StaticBuffer static_buffer(const GuestThread* caller, u32 index) {
    if (!caller) return {0, 0};
    const u64 at = u64(caller->context.tpidruro) + static_buffer_offset + index * 8;
    const u8* words = at + 8 <= guest_mem_size ? guest_mem_range(u32(at), 8) : nullptr;
    if (!words) return {0, 0};
    u32 descriptor, address;
    std::memcpy(&descriptor, words, 4);
    std::memcpy(&address, words + 4, 4);
    return {descriptor >> 14, address};
}

// The host bytes of a game's buffer, committed so that the host's own calls
// can reach them; none when it does not lie inside guest memory.
u8* guest_buffer(u32 address, u32 length) {
    if (length == 0) return guest_mem_base ? guest_mem_base + address : nullptr;
    u8* p = guest_mem_range(address, length);
    if (p) guest_mem_commit(address, length);
    return p;
}

void mark_written(u32 address, u32 length) {
    if (length) guest_mem_mark_written(address, u32(std::min<u64>(u64(address) + length, guest_mem_size - 1)));
}

// A socket address the game gave: none unless the length, the address and
// the family say it is one.
bool read_address(u32 length, u32 address, SocAddress* out) {
    if (length < soc_address_bytes || !address) return false;
    const u8* p = guest_mem_range(address, soc_address_bytes);
    if (!p || p[1] != soc_family_inet) return false;
    out->port = u16(p[2] << 8 | p[3]);
    out->ip = u32(p[4]) << 24 | u32(p[5]) << 16 | u32(p[6]) << 8 | p[7];
    return true;
}

// Writes a socket address into a static buffer that holds one: whether it did.
bool write_address(const StaticBuffer& b, const SocAddress& a) {
    if (b.size < soc_address_bytes || !b.address) return false;
    u8* p = guest_buffer(b.address, soc_address_bytes);
    if (!p) return false;
    const u8 bytes[soc_address_bytes] = {u8(soc_address_bytes), u8(soc_family_inet), u8(a.port >> 8), u8(a.port),
                                         u8(a.ip >> 24),        u8(a.ip >> 16),      u8(a.ip >> 8),   u8(a.ip)};
    std::memcpy(p, bytes, sizeof bytes);
    mark_written(b.address, soc_address_bytes);
    return true;
}

void unhandled(u32* cmd) {
    const u32 header = cmd[0];
    bool say;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const u32* end = g_unhandled + g_unhandled_count;
        say = std::find(static_cast<const u32*>(g_unhandled), end, header) == end;
        if (say && g_unhandled_count < soc_unhandled_limit) g_unhandled[g_unhandled_count++] = header;
    }
    if (say) kernel_printf("svc: unhandled soc:U command %08x (replying EOPNOTSUPP)\n", header);
    cmd[0] = (header & 0xFFFF0000) | 0x80;
    cmd[1] = 0;
    cmd[2] = u32(soc_not_supported);
}

// ---- The shims: each reads its request and writes its reply.

// recvfrom_other(s, length, flags, address length, ..., mapped out buffer):
// the data into the mapped buffer, the source into static buffer 0.
// recvfrom: the data into static buffer 0, the source into static buffer 1.
void receive_shim(GuestThread* caller, u32* cmd, bool into_static) {
    const u32 id = cmd[0] >> 16;
    const u32 s = cmd[1], flags = cmd[3], address_length = cmd[4];
    const StaticBuffer address_buffer = static_buffer(caller, into_static ? 1 : 0);
    const StaticBuffer data_buffer = into_static ? static_buffer(caller, 0) : StaticBuffer{};
    const u32 out = into_static ? data_buffer.address : cmd[8];
    u32 length = std::min(cmd[2], soc_transfer_limit);
    if (into_static) length = std::min(length, data_buffer.size);
    u8* data = guest_buffer(out, length);
    SocAddress from{};
    i32 r = data ? soc_recv(s, data, length, flags, address_length ? &from : nullptr) : soc_invalid;
    if (r < 0) {
        ipc_reply(cmd, id, 0, {u32(r)});
        return;
    }
    mark_written(out, u32(r));
    bool written = false;
    if (address_length && from.port) written = write_address(address_buffer, from);
    const u32 address_descriptor = written ? static_descriptor(soc_address_bytes, into_static) : into_static << 10 | 2;
    if (into_static)
        ipc_reply(cmd, id, 0, {u32(r)},
                  {static_descriptor(u32(r), 0), data_buffer.address, address_descriptor, address_buffer.address});
    else
        ipc_reply(cmd, id, 0, {u32(r)},
                  {address_descriptor, address_buffer.address, mapped_write_descriptor(u32(r)), out});
}

// sendto_other(s, length, flags, address length, ..., [8] destination,
// [10] data); sendto: [8] data, [10] destination.
void send_shim(u32* cmd, bool from_static) {
    const u32 id = cmd[0] >> 16;
    const u32 s = cmd[1], flags = cmd[3], address_length = cmd[4];
    const u32 data_address = from_static ? cmd[8] : cmd[10];
    const u32 destination = from_static ? cmd[10] : cmd[8];
    const u32 length = std::min(cmd[2], soc_transfer_limit);
    const u8* data = guest_buffer(data_address, length);
    SocAddress to{};
    const bool addressed = read_address(address_length, destination, &to);
    i32 r = data ? soc_send(s, data, length, flags, addressed ? &to : nullptr) : soc_invalid;
    ipc_reply(cmd, id, 0, {u32(r)});
}

void accept_shim(GuestThread* caller, u32* cmd) {
    const StaticBuffer b = static_buffer(caller, 0);
    SocAddress peer{};
    i32 r = soc_accept(cmd[1], &peer);
    if (r < 0) {
        ipc_reply(cmd, cmd_accept, 0, {u32(r)});
        return;
    }
    const bool written = write_address(b, peer);
    ipc_reply(cmd, cmd_accept, 0, {u32(r)}, {written ? static_descriptor(soc_address_bytes, 0) : 2u, b.address});
}

// getsockopt(s, level, name, length): every option reads as zeros.
void getsockopt_shim(GuestThread* caller, u32* cmd) {
    bool known;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        known = row_of(cmd[1]) != nullptr;
    }
    const StaticBuffer b = static_buffer(caller, 0);
    const u32 n = std::min(cmd[4], b.size);
    u8* p = known ? guest_buffer(b.address, n) : nullptr;
    if (!p) {
        ipc_reply(cmd, cmd_getsockopt, 0, {u32(known ? soc_invalid : soc_bad_socket)});
        return;
    }
    std::memset(p, 0, n);
    mark_written(b.address, n);
    ipc_reply(cmd, cmd_getsockopt, 0, {0, n}, {static_descriptor(n, 0), b.address});
}

i32 soc_command(GuestThread* caller, u32* cmd) {
    const u32 id = cmd[0] >> 16;
    switch (id) {
    case cmd_initialize_sockets: ipc_reply(cmd, id, 0); break;
    case cmd_socket: ipc_reply(cmd, id, 0, {u32(soc_socket(cmd[1], cmd[2]))}); break;
    case cmd_listen: ipc_reply(cmd, id, 0, {u32(soc_listen(cmd[1], cmd[2]))}); break;
    case cmd_accept: accept_shim(caller, cmd); break;
    case cmd_bind: {
        const u8* address = cmd[6] ? guest_mem_range(cmd[6], soc_address_bytes) : nullptr;
        ipc_reply(cmd, id, 0, {u32(soc_bind(cmd[1], cmd[2], address))});
        break;
    }
    case cmd_recvfrom_other: receive_shim(caller, cmd, false); break;
    case cmd_recvfrom: receive_shim(caller, cmd, true); break;
    case cmd_sendto_other: send_shim(cmd, false); break;
    case cmd_sendto: send_shim(cmd, true); break;
    case cmd_close: ipc_reply(cmd, id, 0, {u32(soc_close(cmd[1]))}); break;
    case cmd_shutdown: ipc_reply(cmd, id, 0, {u32(soc_shutdown(cmd[1], cmd[2]))}); break;
    case cmd_getsockopt: getsockopt_shim(caller, cmd); break;
    case cmd_setsockopt: ipc_reply(cmd, id, 0, {0}); break;
    case cmd_fcntl: ipc_reply(cmd, id, 0, {u32(soc_fcntl(cmd[1], cmd[2], cmd[3]))}); break;
    case cmd_gethostid: ipc_reply(cmd, id, 0, {loopback_in_network_order}); break;
    case cmd_shutdown_sockets:
        soc_shutdown_sockets();
        ipc_reply(cmd, id, 0);
        break;
    default: unhandled(cmd);
    }
    return i32(cmd[2]);
}

}  // namespace

// ---- The commands

i32 soc_socket(u32 domain, u32 type) {
    if (domain != soc_family_inet) return soc_family_not_supported;
    if (type != type_stream && type != type_datagram) return soc_type_not_supported;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!any_free_row()) return soc_too_many_open;
    plat::NetError error;
    plat::NetSocket socket = plat::net_socket(type == type_stream, &error);
    if (socket == plat::net_invalid) return mapped(error);
    return number_of(new_row(socket, type == type_stream));
}

i32 soc_listen(u32 s, u32 backlog) {
    std::lock_guard<std::mutex> lock(g_mutex);
    SocSlot* row = row_of(s);
    if (!row) return soc_bad_socket;
    plat::NetError error;
    const int n = int(std::min<u32>(backlog, u32(std::numeric_limits<int>::max())));
    return plat::net_listen(row->socket, n, &error) ? 0 : mapped(error);
}

i32 soc_accept(u32 s, SocAddress* peer) {
    return i32(blocking_call(s, false, false, [&](SocSlot* listener, plat::NetError* error) -> i64 {
        plat::NetAddress from{};
        plat::NetSocket socket = plat::net_accept(listener->socket, &from, error);
        if (socket == plat::net_invalid) return -1;
        const i32 nonblocking = listener->nonblocking;
        SocSlot* row = new_row(socket, true);
        if (!row) {
            plat::net_close(socket);
            return soc_too_many_open;
        }
        row->accepted = 1;
        row->nonblocking = nonblocking;
        row->peer = from.ip;
        row->port = from.port;
        print_ip("a connection from ", from.ip, " (Randovania)");
        if (peer) *peer = {from.ip, from.port};
        return number_of(row);
    }));
}

i32 soc_bind(u32 s, u32 address_length, const u8* address) {
    std::lock_guard<std::mutex> lock(g_mutex);
    SocSlot* row = row_of(s);
    if (!row) return soc_bad_socket;
    if (address_length < soc_address_bytes || !address || address[1] != soc_family_inet) return soc_invalid;
    const u16 port = u16(address[2] << 8 | address[3]);
    const u32 want = u32(address[4]) << 24 | u32(address[5]) << 16 | u32(address[6]) << 8 | address[7];

    // Without the player's leave, nothing outside this computer reaches the
    // game: an address other than loopback is made loopback.
    const bool made_local = !lan_allowed() && !is_loopback(want);
    plat::NetError error;
    if (!plat::net_bind(row->socket, {made_local ? plat::net_loopback : want, port}, &error)) {
        const i32 r = mapped(error);
        if (!g_bind_failure_said)
            kernel_printf("soc: the game cannot listen on port %u (error %d%s)\n", port, -r,
                          r == soc_address_in_use
                              ? ": another program has it, perhaps another copy of the game or an emulator"
                              : "");
        g_bind_failure_said = true;
        return r;
    }
    if (row->stream) {
        const char* reach = made_local ? "this computer only; the Game tab's Randovania from other devices lets "
                                         "others connect"
                            : want == plat::net_any ? "this device's every address, other devices may connect"
                                                    : "the address the game asked for";
        kernel_printf("soc: the game listens on port %u (Randovania's game connection: %s)\n", port, reach);
    }
    return 0;
}

i32 soc_recv(u32 s, u8* data, u32 length, u32 flags, SocAddress* from) {
    return i32(blocking_call(s, flags & soc_flag_dont_wait, false, [&](SocSlot* row, plat::NetError* error) -> i64 {
        plat::NetAddress a{};
        i64 got = plat::net_recv(row->socket, data, length, flags & soc_flag_peek, from ? &a : nullptr, error);
        if (got >= 0 && from) *from = row->stream ? SocAddress{} : SocAddress{a.ip, a.port};
        return got;
    }));
}

i32 soc_send(u32 s, const u8* data, u32 length, u32 flags, const SocAddress* to) {
    return i32(blocking_call(s, flags & soc_flag_dont_wait, true, [&](SocSlot* row, plat::NetError* error) -> i64 {
        plat::NetAddress a{to ? to->ip : 0, u16(to ? to->port : 0)};
        return plat::net_send(row->socket, data, length, to ? &a : nullptr, error);
    }));
}

i32 soc_close(u32 s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    SocSlot* row = row_of(s);
    if (!row) return soc_bad_socket;
    close_row(row);
    return 0;
}

i32 soc_shutdown(u32 s, u32 how) {
    std::lock_guard<std::mutex> lock(g_mutex);
    SocSlot* row = row_of(s);
    if (!row) return soc_bad_socket;
    plat::NetError error;
    return plat::net_shutdown(row->socket, how > 2 ? -1 : int(how), &error) ? 0 : mapped(error);
}

i32 soc_fcntl(u32 s, u32 command, u32 argument) {
    std::lock_guard<std::mutex> lock(g_mutex);
    SocSlot* row = row_of(s);
    if (!row) return soc_bad_socket;
    if (command == fcntl_set_flags) {
        row->nonblocking = (argument & fcntl_nonblocking) != 0;
        return 0;
    }
    if (command == fcntl_get_flags) return row->nonblocking ? i32(fcntl_nonblocking) : 0;
    return soc_invalid;
}

void soc_shutdown_sockets() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (SocSlot& row : g_slots)
        if (row.used) close_row(&row);
}

void soc_reset_for_test() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (SocSlot& row : g_slots)
        if (row.used) close_row(&row);
    g_serial = 0;
    g_unhandled_count = 0;
    g_bind_failure_said = false;
}

void soc_close_all() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (SocSlot& row : g_slots)
        if (row.used && row.accepted) close_row(&row);
}

int soc_connections() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return int(
        std::count_if(std::begin(g_slots), std::end(g_slots), [](const SocSlot& r) { return r.used && r.accepted; }));
}

i32 soc_error_number(plat::NetError error) {
    return mapped(error);
}

void soc_handler(GuestThread* caller, u32* cmd, KernelObject*) {
    const u32 header = cmd[0], word1 = cmd[1], word2 = cmd[2];
    const i32 result = soc_command(caller, cmd);
    if (services_switches().soc_trace)
        kernel_printf("soc: [k%d] %08x (%u, %u) -> %d\n", kernel_thread_slot(caller), header, word1, word2, result);
}
