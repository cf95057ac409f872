// soc:U: the game's sockets on the host's, for the outside multiworld tool
// (Randovania) that connects to a port the game listens on. IPv4 only, 32
// sockets at most; results are the handheld's negative error numbers.
//
// A socket the game binds to any address (or to an address other than this
// computer's own loopback) is bound to 127.0.0.1 unless the randovania_lan
// setting or EMBR_RANDOVANIA_LAN (service.h) allows the local network. Host
// sockets are always non-blocking; a call the game means to block waits on
// its guest thread without the run token, looking every 50 ms, and gives up
// when the thread is told to stop. Its switches are listed in service.h.
#pragma once
#include "platform/net.h"
#include "platform/types.h"

struct GuestThread;
struct KernelObject;

constexpr int soc_slot_limit = 32;  // the game's socket numbers are 1 to 32
constexpr u32 soc_wait_ms = 50;
// The most one receive or send moves, so that a game-given length never
// makes the host commit more guest memory than this.
constexpr u32 soc_transfer_limit = 0x100000;
constexpr int soc_unhandled_limit = 8;

// The handheld's error numbers the service answers with.
enum SocError : i32 {
    soc_access = -2,
    soc_address_in_use = -3,
    soc_address_not_available = -4,
    soc_family_not_supported = -5,
    soc_would_block = -6,
    soc_already = -7,
    soc_bad_socket = -8,
    soc_connection_aborted = -13,
    soc_connection_refused = -14,
    soc_connection_reset = -15,
    soc_host_unreachable = -23,
    soc_in_progress = -26,
    soc_interrupted = -27,
    soc_invalid = -28,
    soc_io = -29,  // anything the host says that has no better match
    soc_is_connected = -30,
    soc_too_many_open = -33,
    soc_message_size = -35,
    soc_network_down = -38,
    soc_network_unreachable = -40,
    soc_no_buffers = -42,
    soc_not_connected = -56,
    soc_not_socket = -59,
    soc_not_supported = -63,
    soc_shut_down = -66,
    soc_type_not_supported = -68,
    soc_timed_out = -76,
};

// The handheld's socket address in guest memory: u8 length 8, u8 family 2,
// u16 port and u32 IPv4 address, both in network order.
constexpr u32 soc_address_bytes = 8;
constexpr u32 soc_family_inet = 2;
struct SocAddress {
    u32 ip;  // host order
    u16 port;
};

// The request flags that reach the service.
constexpr u32 soc_flag_peek = 2;
constexpr u32 soc_flag_dont_wait = 4;

void soc_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
// Closes the connections the service accepted (after a state load, which
// leaves their peers behind); the other sockets stay.
void soc_close_all();
// The connections taken by accept that are open now.
int soc_connections();

// The commands, as the handler calls them (s is the game's socket number).
// Each answers 0, a count or a row number, or a SocError.
i32 soc_socket(u32 domain, u32 type);
i32 soc_listen(u32 s, u32 backlog);
i32 soc_accept(u32 s, SocAddress* peer);
// address: the game's 8-byte socket address (none: -28).
i32 soc_bind(u32 s, u32 address_length, const u8* address);
// from (may be none) gets the sender's address.
i32 soc_recv(u32 s, u8* data, u32 length, u32 flags, SocAddress* from);
// to: none sends on the connected socket.
i32 soc_send(u32 s, const u8* data, u32 length, u32 flags, const SocAddress* to);
i32 soc_close(u32 s);
i32 soc_shutdown(u32 s, u32 how);
i32 soc_fcntl(u32 s, u32 command, u32 argument);
void soc_shutdown_sockets();
// The handheld's number for a host reason (0 for none, -29 for one it has
// no better match for).
i32 soc_error_number(plat::NetError error);
// Tests: every socket closed, and the lines said once to be said again.
void soc_reset_for_test();
