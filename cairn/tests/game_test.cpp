// Save sync in the game run: tdw runs the boot test game (which writes its
// save and ends) with a save_server.json that names the reference server;
// the save goes up when the run ends, and a second run in a fresh folder,
// as another device, starts from the server's save before the game starts.
#include <gtest/gtest.h>

#include "boot_run.h"
#include "save_server_process.h"
#include "temp_folder.h"

namespace {

BootSetup with_server(const std::string& url, const std::string& token, const std::string& device) {
    BootSetup s;
    s.args = {"--mute"};  // with --input=none the client would stay off
    s.before = "mkdir -p user && printf '%s' '{\"url\": \"" + url + "\", \"token\": \"" + token + "\", \"device\": \"" +
               device + "\"}' > user/save_server.json";
    return s;
}

}  // namespace

TEST(SyncGame, TheGamesSaveGoesUpAndAFreshDeviceStartsFromIt) {
    TempFolder dir("game");
    const std::string root = dir.file("server");
    const std::string laptop = SaveServerProcess::add_device(root, "laptop");
    const std::string desk = SaveServerProcess::add_device(root, "desk");
    SaveServerProcess server(root);
    ASSERT_GT(server.port(), 0);

    const BootRun first = boot_run("sync-first", with_server(server.url(), laptop, "laptop"));
    ASSERT_EQ(first.rc, 0) << boot_log_text(first);
    const std::string save = boot_save(first, "boot.txt");
    ASSERT_FALSE(save.empty()) << boot_log_text(first);
    EXPECT_TRUE(
        boot_lines_in_order(first, {"[sync] on: server " + server.url() + " as laptop; game tidewell, set saves",
                                    "[sync] start check", "-> nothing saved", "[sync] the game starts",
                                    "[sync] quitting: uploaded as revision 1", "exit: the session ended"}));
    size_t posts = 0;
    for (const std::string& h : server.heads()) posts += h.rfind("POST /v1/saves/tidewell/saves?base=0 ", 0) == 0;
    EXPECT_EQ(posts, 1u);

    const BootRun second = boot_run("sync-second", with_server(server.url(), desk, "desk"));
    ASSERT_EQ(second.rc, 0) << boot_log_text(second);
    EXPECT_TRUE(
        boot_lines_in_order(second, {"[sync] start check", "this device no save, last synced revision 0 -> download",
                                     "[sync] start check: downloaded the server's save (revision 1, from laptop",
                                     "[sync] the game starts", "exit: the session ended"}));
    EXPECT_EQ(boot_save(second, "boot.txt"), save);
    // The game wrote the same save again: nothing new went up.
    size_t after = 0;
    for (const std::string& h : server.heads()) after += h.rfind("POST ", 0) == 0;
    EXPECT_EQ(after, 1u);
}
