// The echo test game run by the program as a player starts it: it listens
// on the port the test gives it, takes the connection of a Python peer and
// sends back a mebibyte that the peer sends in random chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "boot_run.h"
#include "probe.h"
#include "soc_peer.h"
#include "testgames/testgames.h"

TEST(SocGame, TheGameEchoesAMebibyteInRandomChunksOverLoopback) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const int port = soc_free_port();
    ASSERT_GT(port, 0);
    const unsigned seed = std::random_device{}();
    const std::string p = std::to_string(port);
    BootSetup setup;
    setup.game = "echo";
    setup.limit_s = 30;
    setup.before = "mkdir -p user/native-save/sdmc && printf %s " + p + " >user/native-save/sdmc/echo-port.txt && (" +
                   soc_peer_command() + " echo " + p + " 1048576 " + std::to_string(seed) + " >peer.out 2>&1 &)";
    BootRun r = boot_run("echo", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {
               "soc: the game listens on port " + p +
                   " (Randovania's game connection: this computer only; the Game tab's Randovania from other "
                   "devices lets others connect)",
               "game: echo: listening",
               "soc: a connection from 127.0.0.1 (Randovania)",
               "game: echo: accepted",
               "soc: the connection from 127.0.0.1 closed",
               "game: echo: echoed 00100000",
           }));
    // The peer says so once it has read to the end.
    std::string peer;
    for (int i = 0; i < 100 && peer.find('\n') == std::string::npos; i++) {
        peer = probe_read(r.dir / "peer.out");
        if (peer.find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(peer, "echo: ok 1048576\n") << "seed " << seed;
}
