// The socket layer on loopback: datagrams with their sender, the waits,
// blocking connections by host name with their time limits, and
// the reasons a call fails.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

using namespace plat;

namespace {

// A socket bound to some free port of 127.0.0.1, and that port.
NetSocket bound(bool stream, u16* port) {
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 50; i++) {
        NetError e;
        NetSocket s = net_socket(stream, &e);
        EXPECT_NE(s, net_invalid);
        *port = u16(20000 + rng() % 30000);
        if (net_bind(s, {net_loopback, *port}, &e)) return s;
        EXPECT_EQ(e, NetError::AddressInUse);
        net_close(s);
    }
    ADD_FAILURE() << "no free port";
    return net_invalid;
}

}  // namespace

TEST(Net, ADatagramComesWithItsSenderAndAnEmptySocketWouldBlock) {
    u16 port_a, port_b;
    NetSocket a = bound(false, &port_a), b = bound(false, &port_b);
    NetError e;
    char buffer[16];
    EXPECT_EQ(net_recv(b, buffer, sizeof buffer, false, nullptr, &e), -1);
    EXPECT_EQ(e, NetError::WouldBlock);
    EXPECT_EQ(net_wait(b, false, 10, &e), 0);
    EXPECT_EQ(net_wait(a, true, 10, &e), 1);

    const NetAddress to{net_loopback, port_b};
    ASSERT_EQ(net_send(a, "ping", 4, &to, &e), 4);
    EXPECT_EQ(net_wait(b, false, 1000, &e), 1);
    NetAddress from{};
    EXPECT_EQ(net_recv(b, buffer, 2, true, &from, &e), 2);  // a peek, cut to the buffer
    EXPECT_EQ(net_recv(b, buffer, sizeof buffer, false, &from, &e), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from.ip, net_loopback);
    EXPECT_EQ(from.port, port_a);

    // No destination on an unconnected datagram socket: no reason of ours.
    EXPECT_EQ(net_send(a, "x", 1, nullptr, &e), -1);
    EXPECT_EQ(e, NetError::Other);
    net_close(a);
    net_close(b);
}

TEST(Net, AStreamPortHasOneListenerAndItsFailuresSayWhy) {
    u16 port;
    NetSocket a = bound(true, &port);
    NetError e;
    ASSERT_TRUE(net_listen(a, 4, &e));
    NetSocket b = net_socket(true, &e);
    EXPECT_FALSE(net_bind(b, {net_loopback, port}, &e));
    EXPECT_EQ(e, NetError::AddressInUse);
    NetAddress peer{};
    EXPECT_EQ(net_accept(a, &peer, &e), net_invalid);
    EXPECT_EQ(e, NetError::WouldBlock);
    EXPECT_FALSE(net_shutdown(a, 5, &e));
    EXPECT_EQ(e, NetError::Invalid);
    EXPECT_FALSE(net_shutdown(b, 2, &e));
    EXPECT_EQ(e, NetError::NotConnected);
    EXPECT_EQ(net_send(b, "x", 1, nullptr, &e), -1);  // no peer, and no signal that ends the test
    EXPECT_EQ(e, NetError::ConnectionReset);
    net_close(b);
    net_close(a);
    EXPECT_EQ(net_wait(a, false, 10, &e), -1);
    EXPECT_EQ(e, NetError::BadSocket);
    EXPECT_FALSE(net_listen(a, 1, &e));
    EXPECT_EQ(e, NetError::BadSocket);
}

TEST(Net, AHostResolvesToItsAddressesAndABlockingConnectionKeepsItsTimeLimits) {
    std::vector<NetEndpoint> endpoints;
    ASSERT_TRUE(net_resolve("127.0.0.1", "8711", &endpoints));
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_FALSE(endpoints[0].ip.v6);
    EXPECT_EQ(endpoints[0].port, 8711);
    const u8 loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(endpoints[0].ip.bytes, loopback, 4), 0);
    ASSERT_TRUE(net_resolve("::1", "80", &endpoints));
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_TRUE(endpoints[0].ip.v6);
    EXPECT_EQ(endpoints[0].ip.bytes[15], 1);
    EXPECT_FALSE(net_resolve("no-such-host.invalid", "80", &endpoints));
    EXPECT_TRUE(endpoints.empty());

    u16 port;
    NetSocket listener = bound(true, &port);
    NetError e;
    ASSERT_TRUE(net_listen(listener, 4, &e));
    ASSERT_TRUE(net_resolve("127.0.0.1", std::to_string(port).c_str(), &endpoints));
    NetSocket c = net_connect_blocking(endpoints[0], 1000, 200);
    ASSERT_NE(c, net_invalid);
    ASSERT_EQ(net_wait(listener, false, 1000, &e), 1);
    NetSocket server = net_accept(listener, nullptr, &e);
    ASSERT_NE(server, net_invalid);

    // Nothing to read: the receive gives up after its limit.
    char buffer[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_recv(c, buffer, sizeof buffer, false, nullptr, &e), -1);
    EXPECT_EQ(e, NetError::WouldBlock);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.15);
    EXPECT_LT(waited, 2.0);
    // The connection blocks until data comes.
    ASSERT_EQ(net_send(server, "hi", 2, nullptr, &e), 2);
    EXPECT_EQ(net_recv(c, buffer, sizeof buffer, false, nullptr, &e), 2);
    net_close(server);
    EXPECT_EQ(net_recv(c, buffer, sizeof buffer, false, nullptr, &e), 0);
    net_close(c);

    // A port nobody listens on refuses at once.
    net_close(listener);
    EXPECT_EQ(net_connect_blocking(endpoints[0], 1000, 200), net_invalid);
}
