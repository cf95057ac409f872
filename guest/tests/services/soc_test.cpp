// soc:U through its command buffers, with a Python peer on loopback where a
// connection is needed.
#include "guest/services/soc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "kernel_svc_support.h"
#include "platform/system.h"
#include "service_client.h"
#include "soc_peer.h"

using namespace svct;
using ksvc::stderr_of;

namespace {

constexpr u32 address_at = 0x00640000;  // a socket address the game gives
// Guest memory for the data of the _other commands: receive_other fills it and send_other writes
// its bytes there, so a send destroys what was received.
constexpr u32 data_at = 0x00650000;
constexpr u32 receive_at = 0x00660000;  // static buffer 0
constexpr u32 source_at = 0x00670000;   // static buffer 1
constexpr const char* local_only =
    "(Randovania's game connection: this computer only; the Game tab's Randovania from other devices lets others "
    "connect)\n";

// Read by the host hook at the time of the call. SetUp does not reset it, so a test that changes
// it has to put false back.
bool g_lan = false;

// A negative answer as it stands in a command word: -6 is 0xFFFFFFFA.
u32 word(i32 v) {
    return u32(v);
}

class Soc : public ksvc::OnHostClock {
protected:
    void SetUp() override {
        ksvc::OnHostClock::SetUp();
        ServiceHostCalls host{};
        host.randovania_lan = [] { return g_lan; };
        services_set_host_calls(host);
    }

    const u32* send(std::initializer_list<u32> words) { return c.send("soc:U", words); }
    // Word 2 carries the socket number, a count or 0 on success and a negative error otherwise,
    // while word 1 stays 0 even for a refused call.
    i32 result(std::initializer_list<u32> words) { return i32(send(words)[2]); }

    i32 socket(u32 type = 1, u32 domain = 2) { return result({0x000200C2, domain, type, 0, 0x20, 0}); }
    i32 bind(u32 s, u32 ip, int port, u32 length = 8, u8 family = 2) {
        write_bytes(address_at, {8, family, u8(port >> 8), u8(port), u8(ip >> 24), u8(ip >> 16), u8(ip >> 8), u8(ip)});
        return result({0x00050084, s, length, 0x20, 0, length << 14 | 2, address_at});
    }
    i32 listen(u32 s) { return result({0x00030082, s, 4, 0x20, 0}); }
    i32 accept(u32 s) { return result({0x00040082, s, 0x20, 0}); }
    i32 fcntl(u32 s, u32 command, u32 argument) { return result({0x001300C2, s, command, argument, 0x20, 0}); }
    i32 close(u32 s) { return result({0x000B0042, s, 0x20, 0}); }
    // recvfrom_other into data_at, the source into static buffer 0.
    const u32* receive_other(u32 s, u32 length, u32 flags = 0, u32 address_length = 0) {
        // The source's buffer has room for one 8-byte address. This replaces a receive buffer set
        // earlier, so a test that goes on to command 8 has to set its own again.
        c.set_receive_buffer(8 << 14 | 2, source_at);
        return send({0x00070104, s, length, flags, address_length, 0x20, 0, length << 4 | 0xC, data_at});
    }
    // sendto_other of the bytes (from data_at), to the address when one is given.
    i32 send_other(u32 s, const std::string& bytes, u32 address_length = 0) {
        write_bytes(data_at, std::vector<u8>(bytes.begin(), bytes.end()));
        const u32 n = u32(bytes.size());
        // With address_length 0 the descriptor is 0x402, of size 0, and no destination is meant;
        // the bytes left at address_at by an earlier bind then have to be ignored.
        return result({0x00090106, s, n, 0, address_length, 0x20, 0, address_length << 14 | 0x402, address_at,
                       n << 4 | 0xA, data_at});
    }
    std::string text_at(u32 address, u32 n) {
        std::vector<u8> b = read_bytes(address, n);
        return std::string(b.begin(), b.end());
    }
    // The machine's other address in host order, 0 when it has none.
    static u32 other_address() {
        const std::string a = soc_peer_answer("other-address");
        unsigned b[4];
        // A machine without another address yields a text that is not four numbers, and 0 then
        // tells the tests to skip that part.
        if (std::sscanf(a.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4) return 0;
        return b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }
    static std::string dotted(u32 ip) {
        return std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 0xFF) + "." + std::to_string(ip >> 8 & 0xFF) +
               "." + std::to_string(ip & 0xFF);
    }

    Client c;
};

std::string listens(int port, const std::string& how) {
    return "soc: the game listens on port " + std::to_string(port) + " " + how;
}

}  // namespace

TEST_F(Soc, SocketsTakeTheFirstFreeRowUpTo32AndRefuseOtherKinds) {
    EXPECT_EQ(socket(), 1);
    EXPECT_EQ(socket(1, 10), soc_family_not_supported);
    EXPECT_EQ(socket(3), soc_type_not_supported);
    EXPECT_EQ(socket(2), 2);  // a datagram socket
    // Rows 1 and 2 are taken and the two refused requests used up none, so this loop fills the
    // table exactly.
    for (int i = 3; i <= soc_slot_limit; i++) ASSERT_EQ(socket(), i);
    EXPECT_EQ(socket(), soc_too_many_open);
    EXPECT_EQ(close(2), 0);
    EXPECT_EQ(socket(), 2);
    const u32* r = send({0x00190000});
    EXPECT_EQ(r[0], 0x00190040u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(socket(), 1);  // every row was closed
}

TEST_F(Soc, ANumberThatNamesNoOpenSocketIsABadSocket) {
    ASSERT_EQ(socket(), 1);
    // Below the first row, two rows nobody opened (the last one among them), the first number past
    // the table, and -1 as a word.
    for (u32 s : {0u, 2u, 32u, 33u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(close(s), soc_bad_socket);
        EXPECT_EQ(listen(s), soc_bad_socket);
        EXPECT_EQ(accept(s), soc_bad_socket);
        EXPECT_EQ(bind(s, 0, 8080), soc_bad_socket);
        EXPECT_EQ(fcntl(s, 3, 0), soc_bad_socket);
        EXPECT_EQ(i32(receive_other(s, 16)[2]), soc_bad_socket);
        EXPECT_EQ(send_other(s, "x"), soc_bad_socket);
        EXPECT_EQ(result({0x000C0082, s, 2, 0x20, 0}), soc_bad_socket);
        // Command 0x11 is checked apart because its header differs too: 0x00110080 without a
        // buffer here, 0x001100C2 on success.
        const u32* r = send({0x00110102, s, 0xFFFF, 0x1006, 4, 0x20, 0});
        EXPECT_EQ(r[0], 0x00110080u);
        EXPECT_EQ(i32(r[2]), soc_bad_socket);
    }
}

TEST_F(Soc, FcntlKeepsTheGamesOwnNonBlockingFlag) {
    ASSERT_EQ(socket(), 1);
    // Command 3 reads the flags and command 4 sets them, with 4 as the non-blocking flag.
    EXPECT_EQ(fcntl(1, 3, 0), 0);
    EXPECT_EQ(fcntl(1, 4, 4), 0);
    EXPECT_EQ(fcntl(1, 3, 0), 4);
    EXPECT_EQ(fcntl(1, 4, 0x800), 0);  // other flag bits are not the game's non-blocking one
    // The last call replaced the flags instead of adding to them: the 4 set before is gone.
    EXPECT_EQ(fcntl(1, 3, 0), 0);
    EXPECT_EQ(fcntl(1, 9, 0), soc_invalid);
}

TEST_F(Soc, GetsockoptReadsZerosOfTheRequestedLengthWithinItsBuffer) {
    ASSERT_EQ(socket(), 1);
    // filled is the smaller of the requested length and the buffer's size: 100 into 16 fills 16.
    // The size also stands in the reply's descriptor, so 6 gives 6 << 14 | 2 = 0x18002.
    struct Case {
        u32 length, buffer_size, filled;
    } cases[] = {{6, 16, 6}, {100, 16, 16}, {0, 16, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        fill_bytes(receive_at, 32, 0xAA);
        c.set_receive_buffer(k.buffer_size << 14 | 2, receive_at);
        const u32* r = send({0x00110102, 1, 0xFFFF, 0x1006, k.length, 0x20, 0});
        EXPECT_EQ(std::vector<u32>(r, r + 6),
                  (std::vector<u32>{0x001100C2, 0, 0, k.filled, k.filled << 14 | 2, receive_at}));
        std::vector<u8> want(32, 0xAA);
        std::fill(want.begin(), want.begin() + k.filled, 0);
        EXPECT_EQ(read_bytes(receive_at, 32), want);
    }
    // A buffer outside guest memory is refused.
    c.set_receive_buffer(16 << 14 | 2, 0xFFFFFFF8);
    // The 16 bytes from 0xFFFFFFF8 cross the end of the 32-bit space, and the reply then has the
    // short header without the buffer words.
    const u32* r = send({0x00110102, 1, 0xFFFF, 0x1006, 16, 0x20, 0});
    EXPECT_EQ(r[0], 0x00110080u);
    EXPECT_EQ(i32(r[2]), soc_invalid);
    EXPECT_EQ(result({0x00120104, 1, 0xFFFF, 4, 4, 0x20, 0}), 0);  // setsockopt is taken as it is
}

TEST_F(Soc, TheSmallCommandsAnswerInTheirOwnShape) {
    const u32* r = send({0x00010044, 0x100000, 0x20, 0, 0, 0x1234});
    EXPECT_EQ(std::vector<u32>(r, r + 2), (std::vector<u32>{0x00010040, 0}));
    r = send({0x00160000});
    EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{0x00160080, 0, 0x0100007F}));
}

TEST_F(Soc, AnUnsupportedCommandAnswersEopnotsuppAndIsToldOnceForEachOfTheFirstEight) {
    std::string err = stderr_of([&] {
        for (int i = 0; i < 5; i++) {
            const u32* r = send({0x00060084, 1, 8, 0x20, 0, 8 << 14 | 2, address_at});  // connect
            EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{0x00060080, 0, word(soc_not_supported)}));
        }
    });
    EXPECT_EQ(err, "svc: unhandled soc:U command 00060084 (replying EOPNOTSUPP)\n");

    // Seven more words fill the memory; a ninth word is told every time.
    err = stderr_of([&] {
        // With connect's word these seven make eight, so 0x00180000 finds no place and prints on
        // each of its three sends. Connect's word is still remembered and adds nothing: 7 + 3 = 10
        // lines.
        for (u32 id : {0x0Du, 0x0Eu, 0x0Fu, 0x10u, 0x14u, 0x15u, 0x17u}) send({id << 16});
        for (int i = 0; i < 3; i++) EXPECT_EQ(result({0x00180000}), soc_not_supported);
        send({0x00060084});
    });
    size_t lines = 0, ninth = 0;
    for (size_t at = err.find('\n'); at != std::string::npos; at = err.find('\n', at + 1)) lines++;
    for (size_t at = err.find("command 00180000"); at != std::string::npos; at = err.find("command 00180000", at + 1))
        ninth++;
    EXPECT_EQ(lines, 10u) << err;
    EXPECT_EQ(ninth, 3u) << err;
}

TEST_F(Soc, BindRefusesABadAddressAndSaysOnceThatItCannotListen) {
    ASSERT_EQ(socket(), 1);
    ASSERT_EQ(socket(), 2);
    const int port = soc_free_port();
    // The four refused addresses must leave the socket unbound, or the good bind after them would
    // fail. 0xFFFFFFFC is refused because its 8 bytes cross the end of the 32-bit space.
    EXPECT_EQ(bind(1, 0, port, 7), soc_invalid);
    EXPECT_EQ(bind(1, 0, port, 8, 3), soc_invalid);
    EXPECT_EQ(result({0x00050084, 1, 8, 0x20, 0, 8 << 14 | 2, 0}), soc_invalid);           // no address
    EXPECT_EQ(result({0x00050084, 1, 8, 0x20, 0, 8 << 14 | 2, 0xFFFFFFFC}), soc_invalid);  // past the space
    std::string err = stderr_of([&] { EXPECT_EQ(bind(1, 0, port), 0); });
    EXPECT_EQ(err, listens(port, local_only));
    ASSERT_EQ(listen(1), 0);
    err = stderr_of([&] {
        // Socket 1 is bound and listening, so both binds of socket 2 fail; the second is quiet.
        EXPECT_EQ(bind(2, 0, port), soc_address_in_use);
        EXPECT_EQ(bind(2, 0, port), soc_address_in_use);
    });
    EXPECT_EQ(err, "soc: the game cannot listen on port " + std::to_string(port) +
                       " (error 3: another program has it, perhaps another copy of the game or an emulator)\n");
}

TEST_F(Soc, AGameListeningOnAnyAddressIsReachedFromThisComputerOnly) {
    const int port = soc_free_port();
    ASSERT_EQ(socket(), 1);
    std::string err = stderr_of([&] { EXPECT_EQ(bind(1, 0, port), 0); });
    EXPECT_EQ(err, listens(port, local_only));
    ASSERT_EQ(listen(1), 0);

    const u32 other = other_address();
    // The game asked for address 0, yet the peer is refused on the machine's other address:
    // without the LAN setting the listener can be reached over loopback alone.
    if (other)
        EXPECT_EQ(soc_peer_answer("try " + dotted(other) + " " + std::to_string(port)), "refused");
    else
        std::printf("this machine has no address but loopback: the refusal from another address is not tried\n");

    // A non-blocking listener with nobody waiting answers at once.
    ASSERT_EQ(fcntl(1, 4, 4), 0);
    EXPECT_EQ(accept(1), soc_would_block);

    SocPeer peer("hold " + std::to_string(port));
    // Awaiting this line matters: the listener does not block, so an accept before the peer has
    // connected would answer soc_would_block.
    ASSERT_EQ(peer.line(), "connected");
    fill_bytes(receive_at, 8, 0);
    c.set_receive_buffer(8 << 14 | 2, receive_at);
    const u32* r = nullptr;
    err = stderr_of([&] { r = send({0x00040082, 1, 0x20, 0}); });
    EXPECT_EQ(err, "soc: a connection from 127.0.0.1 (Randovania)\n");
    // Word 2 is the new socket, in row 2 after the listener; 0x20002 is 8 << 14 | 2, the
    // descriptor of the 8 address bytes written to receive_at.
    EXPECT_EQ(std::vector<u32>(r, r + 5), (std::vector<u32>{0x00040082, 0, 2, 0x20002, receive_at}));
    std::vector<u8> peer_address = read_bytes(receive_at, 8);
    EXPECT_EQ(std::vector<u8>(peer_address.begin(), peer_address.begin() + 2), (std::vector<u8>{8, 2}));
    EXPECT_NE(peer_address[2] << 8 | peer_address[3], 0);
    EXPECT_EQ(std::vector<u8>(peer_address.begin() + 4, peer_address.end()), (std::vector<u8>{127, 0, 0, 1}));
    EXPECT_EQ(soc_connections(), 1);

    // The connection is as non-blocking as its listener: nothing there yet.
    EXPECT_EQ(fcntl(2, 3, 0), 4);
    r = receive_other(2, 16);
    EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{0x00070080, 0, word(soc_would_block)}));

    // Made blocking, it waits for the peer's answer to "go".
    ASSERT_EQ(fcntl(2, 4, 0), 0);
    EXPECT_EQ(send_other(2, "go\n"), 3);
    c.set_receive_buffer(64 << 14 | 2, receive_at);
    // Static buffer 1, for the source address: its descriptor at 0x188 and its address at 0x18C. 8
    // << 14 | 0x402 is 0x20402.
    write32(c.tls() + 0x188, 8 << 14 | 0x402);
    write32(c.tls() + 0x18C, source_at);
    r = send({0x00080102, 2, 64, 0, 8, 0x20, 0});
    ASSERT_EQ(r[2], 5u);
    // A stream gives no source, so its descriptor comes back as 0x402 with size 0; a datagram's is
    // 0x20402. Of the 64 bytes asked for, the 5 that came are returned.
    EXPECT_EQ(std::vector<u32>(r, r + 7),
              (std::vector<u32>{0x00080084, 0, 5, 5 << 14 | 2, receive_at, 0x402, source_at}));
    EXPECT_EQ(text_at(receive_at, 5), "hello");

    // Closing every socket closes the connection: its line, and the peer sees the end.
    err = stderr_of([&] { send({0x00190000}); });
    EXPECT_EQ(err, "soc: the connection from 127.0.0.1 closed\n");
    EXPECT_EQ(peer.line(), "closed");
    EXPECT_EQ(soc_connections(), 0);
    EXPECT_EQ(close(1), soc_bad_socket);
}

TEST_F(Soc, TheLanSettingLetsEveryAddressInAndAnAddressAskedForIsKept) {
    const u32 other = other_address();
    // An address of 0 is narrowed to this computer or opened to others by the setting. Loopback
    // stays as asked in row 2. The machine's other address is kept with the LAN setting (row 4),
    // but without it the listener is narrowed like address 0 (row 3).
    struct Case {
        bool lan;
        u32 ip;  // 1: the machine's other address
        std::string how;
        bool other_reaches;
    } cases[] = {
        {true, 0, "(Randovania's game connection: this device's every address, other devices may connect)\n", true},
        {false, 0x7F000001, "(Randovania's game connection: the address the game asked for)\n", false},
        {false, 1, local_only, false},
        {true, 1, "(Randovania's game connection: the address the game asked for)\n", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.how + (k.lan ? " with the LAN" : ""));
        if (k.ip == 1 && !other) continue;
        g_lan = k.lan;
        const int port = soc_free_port();
        const i32 s = socket();
        ASSERT_GT(s, 0);
        std::string err = stderr_of([&] { EXPECT_EQ(bind(u32(s), k.ip == 1 ? other : k.ip, port), 0); });
        EXPECT_EQ(err, listens(port, k.how));
        ASSERT_EQ(listen(u32(s)), 0);
        if (other)
            EXPECT_EQ(soc_peer_answer("try " + dotted(other) + " " + std::to_string(port)),
                      k.other_reaches ? "connected" : "refused");
        EXPECT_EQ(close(u32(s)), 0);
    }
    g_lan = false;
}

TEST(SocSwitch, EmbrRandovaniaLanLetsEveryAddressInAsTheSettingDoes) {
    // A plain TEST, since a fixture's SetUp would run before the body could set the variable. The
    // empty host calls below give no LAN setting, so the variable alone has to open the port.
    plat::env_set("EMBR_RANDOVANIA_LAN", "1");
    ksvc::start();
    services_set_host_calls({});
    Client c;
    const int port = soc_free_port();
    const u32 s = c.send("soc:U", {0x000200C2, 2, 1, 0, 0x20, 0})[2];
    write_bytes(address_at, {8, 2, u8(port >> 8), u8(port), 0, 0, 0, 0});
    std::string err = stderr_of([&] { c.send("soc:U", {0x00050084, s, 8, 0x20, 0, 8 << 14 | 2, address_at}); });
    EXPECT_EQ(err, listens(port,
                           "(Randovania's game connection: this device's every address, other devices may "
                           "connect)\n"));
}

TEST(SocSwitch, ZeroInEmbrRandovaniaLanKeepsTheGameToThisComputer) {
    plat::env_set("EMBR_RANDOVANIA_LAN", "0");
    // Adds the trace line: k5 names the client made with 5, then come the command word, its first
    // two arguments (the socket and the length 8) and the answer 0.
    plat::env_set("VXN_SOC_TRACE", "1");
    ksvc::start();
    services_set_host_calls({});
    Client c(5);
    const int port = soc_free_port();
    const u32 s = c.send("soc:U", {0x000200C2, 2, 1, 0, 0x20, 0})[2];
    write_bytes(address_at, {8, 2, u8(port >> 8), u8(port), 0, 0, 0, 0});
    std::string err = stderr_of([&] { c.send("soc:U", {0x00050084, s, 8, 0x20, 0, 8 << 14 | 2, address_at}); });
    EXPECT_EQ(err, listens(port, local_only) + "soc: [k5] 00050084 (" + std::to_string(s) + ", 8) -> 0\n");
}

TEST_F(Soc, DatagramsCarryTheirSourceAndAreCutToTheBuffer) {
    const int port_a = soc_free_port(), port_b = soc_free_port();
    ASSERT_EQ(socket(2), 1);
    ASSERT_EQ(socket(2), 2);
    EXPECT_EQ(stderr_of([&] {
                  EXPECT_EQ(bind(1, 0x7F000001, port_a), 0);
                  EXPECT_EQ(bind(2, 0x7F000001, port_b), 0);
              }),
              "");  // a datagram socket listens for nothing
    const std::vector<u8> source = {8, 2, u8(port_a >> 8), u8(port_a), 127, 0, 0, 1};

    // sendto: the data from static buffer 0's place ([8]), the destination at [10].
    write_bytes(data_at, {'p', 'i', 'n', 'g', '!', '!'});
    write_bytes(address_at, {8, 2, u8(port_b >> 8), u8(port_b), 127, 0, 0, 1});
    EXPECT_EQ(result({0x000A0106, 1, 6, 0, 8, 0x20, 0, 6 << 14 | 0x802, data_at, 8 << 14 | 0x1002, address_at}), 6);

    // recvfrom: at most static buffer 0's size; the source into static buffer 1.
    fill_bytes(source_at, 8, 0);
    // The buffer is smaller than both the 64 bytes asked for and the 6 that were sent. The reply
    // counts the 4 delivered bytes, and the "!!" is lost: the next receive gets the next datagram.
    c.set_receive_buffer(4 << 14 | 2, receive_at);
    write32(c.tls() + 0x188, 8 << 14 | 0x402);
    write32(c.tls() + 0x18C, source_at);
    const u32* r = send({0x00080102, 2, 64, 0, 8, 0x20, 0});
    EXPECT_EQ(std::vector<u32>(r, r + 7),
              (std::vector<u32>{0x00080084, 0, 4, 4 << 14 | 2, receive_at, 0x20402, source_at}));
    EXPECT_EQ(text_at(receive_at, 4), "ping");
    EXPECT_EQ(read_bytes(source_at, 8), source);

    // sendto_other with its address; recvfrom_other peeks, then takes it.
    write_bytes(address_at, {8, 2, u8(port_b >> 8), u8(port_b), 127, 0, 0, 1});
    EXPECT_EQ(send_other(1, "pong", 8), 4);
    // Equal answers to both receives show that the peek left the datagram in place; the memory is
    // cleared in between, so the second has to write it again.
    for (u32 flags : {soc_flag_peek, 0u}) {
        SCOPED_TRACE(flags);
        fill_bytes(data_at, 8, 0);
        fill_bytes(source_at, 8, 0);
        r = receive_other(2, 16, flags, 8);
        EXPECT_EQ(std::vector<u32>(r, r + 7),
                  (std::vector<u32>{0x00070084, 0, 4, 0x20002, source_at, 4 << 4 | 0xC, data_at}));
        EXPECT_EQ(text_at(data_at, 4), "pong");
        EXPECT_EQ(read_bytes(source_at, 8), source);
    }
    // Nothing left: a wait the game declined answers at once; no address
    // length, no address written.
    r = receive_other(2, 16, soc_flag_dont_wait, 0);
    EXPECT_EQ(i32(r[2]), soc_would_block);
    // A datagram without a destination has nowhere to go: the host's reason
    // has no number of its own.
    EXPECT_EQ(send_other(1, "x"), soc_io);
}

TEST_F(Soc, ABufferOutsideGuestMemoryIsRefused) {
    ASSERT_EQ(socket(2), 1);
    // 0x100 bytes from 0xFFFFFFF0 pass the end of the 32-bit space. The socket blocks and has
    // nothing to receive, so the refusal has to come before the wait, or the test would hang.
    const u32* r = send({0x00070104, 1, 0x100, 0, 0, 0x20, 0, 0x100 << 4 | 0xC, 0xFFFFFFF0});
    EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{0x00070080, 0, word(soc_invalid)}));
    EXPECT_EQ(result({0x00090106, 1, 0x100, 0, 0, 0x20, 0, 0x402, 0, 0x100 << 4 | 0xA, 0xFFFFFFF0}), soc_invalid);
    c.set_receive_buffer(0x100 << 14 | 2, 0xFFFFFF80);
    r = send({0x00080102, 1, 0x100, 0, 0, 0x20, 0});
    EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{0x00080080, 0, word(soc_invalid)}));
}

TEST_F(Soc, AWaitingAcceptEndsWhenItsSocketIsClosedElsewhere) {
    const int port = soc_free_port();
    ASSERT_EQ(socket(), 1);
    ASSERT_EQ(stderr_of([&] { bind(1, 0, port); }), listens(port, local_only));
    ASSERT_EQ(listen(1), 0);
    // Written by the waiter and read after join, which makes the plain variable enough; the start
    // value 1 is no error number, so an answer must replace it.
    i32 accepted = 1;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        SocAddress peer{};
        accepted = soc_accept(1, &peer);
        returned = true;
    });
    // Gives the waiter time to enter its wait; with nobody connecting it must still be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_FALSE(returned.load());
    // A new socket takes the row at once: the waiter must not take its connections.
    EXPECT_EQ(soc_close(1), 0);
    // The new socket has the same number, so the waiter cannot tell by number alone that its own
    // is gone.
    ASSERT_EQ(socket(), 1);
    waiter.join();
    EXPECT_EQ(accepted, soc_bad_socket);
}

// A blocking receive on a guest thread gives the run token away while it
// waits, and a stop (a state load, the end) ends it.
TEST_F(Soc, ABlockingReceiveStoppedByTheKernelAnswersInterrupted) {
    const int port = soc_free_port();
    ASSERT_EQ(socket(), 1);
    ASSERT_EQ(stderr_of([&] { bind(1, 0, port); }), listens(port, local_only));
    ASSERT_EQ(listen(1), 0);
    SocPeer peer("hold " + std::to_string(port));
    ASSERT_EQ(peer.line(), "connected");
    ASSERT_EQ(stderr_of([&] { EXPECT_EQ(accept(1), 2); }), "soc: a connection from 127.0.0.1 (Randovania)\n");

    const u32 session = kernel_session_open("soc:U");
    // The gate holds the thread back: its command buffer depends on its slot, which is known after
    // the spawn, so the request is written while the thread waits on the event.
    const u32 gate = ksvc::call(0x17, {0, 0}).r[1];  // CreateEvent
    // Waits on the gate without a time limit (both timeout words 0xFFFFFFFF), then sends the
    // request in the session.
    ksvc::Program p = ksvc::program({{0x24, {gate, 0, 0xFFFFFFFF, 0xFFFFFFFF}}, {0x32, {session}}});
    GuestThread* t = ksvc::spawn(p);
    ASSERT_TRUE(ksvc::wait_until([&] { return ksvc::blocked_in(t, 0x24); }));
    // Each slot has its own block of kernel_tls_size bytes, with the command buffer at 0x80 in it.
    const u32 buffer = kernel_tls_base + u32(t->slot) * kernel_tls_size + 0x80;
    const std::vector<u32> request = {0x00070104, 2, 16, 0, 0, 0x20, 0, 16 << 4 | 0xC, data_at};
    for (size_t i = 0; i < request.size(); i++) guest_mem_write32(nullptr, buffer + u32(i) * 4, request[i]);
    ksvc::call(0x18, {gate});  // SignalEvent

    // activity is set while the thread waits for the network, so from here on it is inside the
    // receive.
    ASSERT_TRUE(ksvc::wait_until([&] { return t->activity.load() != nullptr; }));
    EXPECT_STREQ(t->activity.load(), "waiting for a network connection (Randovania)");
    kernel_lock();
    // The waiting thread must not hold the run token, or no other guest thread could run.
    EXPECT_NE(kernel_token_holder(), t);
    // The stop is set before the wake, both under the lock, so that the woken thread finds it.
    t->stop = 1;
    kernel_wake_slot(t->slot);
    kernel_unlock();
    ASSERT_TRUE(ksvc::wait_until([&] { return t->parked != 0; }));
    // The answer is in the buffer although the wait was cut short: a failed receive's header, and
    // soc_interrupted in word 2.
    EXPECT_EQ(guest_mem_read32(nullptr, buffer), 0x00070080u);
    EXPECT_EQ(i32(guest_mem_read32(nullptr, buffer + 8)), soc_interrupted);
    EXPECT_EQ(t->activity.load(), nullptr);
    soc_shutdown_sockets();
    EXPECT_EQ(peer.line(), "closed before go");
}

// Every host reason in the handheld's number, as the game sees it.
TEST(SocErrors, EveryReasonHasItsNumber) {
    using E = plat::NetError;
    // The last two rows are values outside the enum, which have to give the same number as Other.
    const struct {
        E error;
        i32 number;
    } table[] = {
        {E::None, 0},
        {E::WouldBlock, -6},
        {E::Interrupted, -27},
        {E::BadSocket, -8},
        {E::Access, -2},
        {E::Invalid, -28},
        {E::TooManyOpen, -33},
        {E::InProgress, -26},
        {E::Already, -7},
        {E::NotSocket, -59},
        {E::MessageSize, -35},
        {E::NotSupported, -63},
        {E::FamilyNotSupported, -5},
        {E::AddressInUse, -3},
        {E::AddressNotAvailable, -4},
        {E::NetworkDown, -38},
        {E::NetworkUnreachable, -40},
        {E::ConnectionAborted, -13},
        {E::ConnectionReset, -15},
        {E::NoBuffers, -42},
        {E::IsConnected, -30},
        {E::NotConnected, -56},
        {E::ShutDown, -66},
        {E::TimedOut, -76},
        {E::ConnectionRefused, -14},
        {E::HostUnreachable, -23},
        {E::Other, -29},
        {E(int(E::Other) + 1), -29},
        {E(-1), -29},
    };
    // Needs E::Other to be the last reason: its value plus 1 is the number of reasons, and the two
    // rows beyond make it plus 3. A reason added before it stops the build until it has a row.
    static_assert(std::size(table) == size_t(E::Other) + 3, "every reason, and two beyond");
    for (const auto& row : table) {
        SCOPED_TRACE(int(row.error));
        EXPECT_EQ(soc_error_number(row.error), row.number);
    }
}

// A peer that resets the connection: the game's waiting receive answers
// -15, and so does its next send.
TEST_F(Soc, APeerThatResetsTheConnection) {
    const int port = soc_free_port();
    ASSERT_EQ(socket(), 1);
    ASSERT_EQ(stderr_of([&] { bind(1, 0, port); }), listens(port, local_only));
    ASSERT_EQ(listen(1), 0);
    SocPeer peer("reset " + std::to_string(port));
    ASSERT_EQ(peer.line(), "connected");
    ASSERT_EQ(stderr_of([&] { EXPECT_EQ(accept(1), 2); }), "soc: a connection from 127.0.0.1 (Randovania)\n");
    EXPECT_EQ(send_other(2, "go\n"), 3);
    // Awaited so that the reset has been done by the time the game reads and sends again.
    ASSERT_EQ(peer.line(), "reset");
    const u32* r = receive_other(2, 16);
    EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{0x00070080, 0, word(soc_connection_reset)}));
    EXPECT_EQ(send_other(2, "more"), soc_connection_reset) << "the connection is gone";
    stderr_of([&] { EXPECT_EQ(close(2), 0); });
}

// A peer that shuts its side down: the game reads what came and then the
// end (0), may still answer and shut its own side; a send after that fails.
TEST_F(Soc, APeerThatShutsTheConnectionDown) {
    const int port = soc_free_port();
    ASSERT_EQ(socket(), 1);
    ASSERT_EQ(stderr_of([&] { bind(1, 0, port); }), listens(port, local_only));
    ASSERT_EQ(listen(1), 0);
    SocPeer peer("shut " + std::to_string(port));
    ASSERT_EQ(peer.line(), "connected");
    ASSERT_EQ(stderr_of([&] { EXPECT_EQ(accept(1), 2); }), "soc: a connection from 127.0.0.1 (Randovania)\n");
    const u32* r = receive_other(2, 16);
    ASSERT_EQ(r[2], 3u);
    EXPECT_EQ(text_at(data_at, 3), "bye");
    // Answers 0 bytes with the header of a success, not an error: that is how the game learns of
    // the end.
    r = receive_other(2, 16);
    EXPECT_EQ(std::vector<u32>(r, r + 3), (std::vector<u32>{0x00070084, 0, 0})) << "the end";
    EXPECT_EQ(send_other(2, "ok"), 2);
    // Argument 1 shuts the sending side; the peer reads "ok" first and then the end, in that
    // order.
    EXPECT_EQ(result({0x000C0080, 2, 1, 0x20, 0}), 0) << "shutdown of the game's sending side";
    EXPECT_EQ(peer.line(), "got ok");
    EXPECT_EQ(peer.line(), "closed");
    const i32 after = send_other(2, "late");
    // This host tells a send on a shut or closed connection alike: -15.
    EXPECT_EQ(after, soc_connection_reset);
    stderr_of([&] { EXPECT_EQ(close(2), 0); });
}
