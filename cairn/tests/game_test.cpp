// Save sync in the game run: tdw runs the boot test game (which writes its
// save and ends) with a save_server.json that names the reference server;
// the save goes up when the run ends, and a second run in a fresh folder,
// as another device, starts from the server's save before the game starts.
#include <gtest/gtest.h>

#include "boot_run.h"
#include "cairn/bundle.h"
#include "cairn/server.h"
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

// A save server's texts cannot write lines of their own into the session
// log nor reach the terminal: a device name with a line feed and escape
// sequences arrives escaped, on the line that names it.
TEST(SyncGame, AServersDeviceNameForgesNoLineInTheSessionLog) {
    TempFolder dir("hostile");
    const std::string root = dir.file("server");
    const std::string evil =
        SaveServerProcess::add_device(root, "evil\n[sync] quitting: uploaded as revision 99\x1b[2J\x1b]0;owned\x07");
    const std::string desk = SaveServerProcess::add_device(root, "desk");
    SaveServerProcess server(root);
    ASSERT_GT(server.port(), 0);
    cairn::SaveServer other;
    other.url = server.url();
    other.token = evil;
    other.transport = cairn::HttpSocketTransport;
    std::vector<cairn::BundleEntry> entries = {{"boot.txt", "theirs"}};
    cairn::Revision r;
    std::string error;
    ASSERT_EQ(other.UploadBundle("tidewell", "saves", cairn::WriteBundle(entries), 0, false, "", &r, &error),
              cairn::ServerResult::Created)
        << error;

    const BootRun run = boot_run("sync-hostile", with_server(server.url(), desk, "desk"));
    ASSERT_EQ(run.rc, 0) << boot_log_text(run);
    EXPECT_TRUE(boot_lines_in_order(
        run, {"[sync] start check: downloaded the server's save (revision 1, from evil\\x0a[sync] quitting: uploaded "
              "as revision 99\\x1b[2J\\x1b]0;owned\\x07 at "}));
    for (const std::string& line : run.log) {
        EXPECT_NE(line.rfind("[sync] quitting: uploaded as revision 99", 0), 0u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
}
