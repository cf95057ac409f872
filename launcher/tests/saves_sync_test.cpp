// The saves import beside a running save-sync client in the same process:
// the reference save server holds a newer save, which the client's start
// check is putting into the very folder the import replaces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cairn/client.h"
#include "fake_clock.h"
#include "launcher/calls.h"
#include "launcher/saves.h"
#include "launcher/state.h"
#include "save_server_process.h"
#include "support.h"
#include "sync_device.h"

namespace {

// Polls (real time) for the condition, up to 60 s.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 6000; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// The client the launcher's calls reach in these tests.
cairn::Client* launcher_client = nullptr;

class SavesImportSync : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        own = user / "native-save" / "savedata";
        env.set("VXN_SAVE_DIR", (user / "native-save").string());
        env.unset("CAIRN_OFF");
        root = (dir / "server").string();
        token_laptop = SaveServerProcess::add_device(root, "laptop");
        token_desk = SaveServerProcess::add_device(root, "desk");
        LauncherCalls c = fake_calls();
        c.cairn_get_status = [](cairn_status* out) {
            *out = cairn_status{};
            out->state = int(launcher_client->GetStatus().state);
        };
        c.cairn_wait_check = [] { launcher_client->WaitCheck(); };
        c.cairn_recheck = [] { launcher_client->Recheck(); };
        c.cairn_retry = [] { launcher_client->Retry(); };
        c.cairn_write_begin = [] { launcher_client->WriteBegin(); };
        c.cairn_write_end = [] { launcher_client->WriteEnd(); };
        launcher_set_calls(c);
    }
    void TearDown() override {
        launcher_client = nullptr;
        LauncherTest::TearDown();
    }

    // The laptop uploads a save; the desk (this launcher's folder) takes it
    // and is in sync; the laptop uploads a newer one.
    void newer_save_on_the_server(SaveServerProcess& server) {
        laptop = std::make_unique<SyncDevice>(dir / "laptop" / "user", dir / "laptop" / "save", server.url(),
                                              token_laptop, "laptop", laptop_clock, "Tidewell test");
        ASSERT_TRUE(laptop->client->Start(laptop->config));
        ASSERT_TRUE(eventually([&] { return laptop->settled(); }));
        laptop->client->BeforeGame();
        laptop->write("save_0.bin", "first");
        laptop_clock.advance(3100);
        ASSERT_TRUE(eventually([&] { return laptop->settled() && uploads(server) == 1; }));
        {
            SyncDevice desk(desk_user(), own, server.url(), token_desk, "desk", desk_clock, "Tidewell test");
            ASSERT_TRUE(desk.client->Start(desk.config));
            ASSERT_TRUE(eventually([&] { return desk.settled(); }));
            ASSERT_EQ(read_file(own / "save_0.bin"), "first");
        }
        laptop->write("save_0.bin", "server's newer save");
        laptop->write("save_1.bin", "server's second file");
        laptop_clock.advance(3100);
        ASSERT_TRUE(eventually([&] { return laptop->settled() && uploads(server) == 2; }));
    }

    fs::path desk_user() const { return dir / "desk-user"; }

    fs::path own;
    std::string root, token_laptop, token_desk;
    FakeClock laptop_clock, desk_clock;
    std::unique_ptr<SyncDevice> laptop;
};

TEST_F(SavesImportSync, AnImportAtTheStartWaitsForTheServersSave) {
    SaveServerProcess server(root, "--stall 2");
    ASSERT_GT(server.port(), 0);
    newer_save_on_the_server(server);
    write_file(dir / "backup" / "save_0.bin", "imported");
    write_file(dir / "backup" / "savecommon.bin", "imported common");

    // The launcher starts: its client's start check answers slowly, within
    // the client's wait (its clock stands still here).
    server.fault("stall");
    SyncDevice desk(desk_user(), own, server.url(), token_desk, "desk", desk_clock, "Tidewell test");
    launcher_client = desk.client.get();
    ASSERT_TRUE(desk.client->Start(desk.config));
    // The player's click comes while the check runs.
    ASSERT_TRUE(eventually([&] { return desk.client->Busy(); }));
    {
        auto lock = launcher::LockLauncher();
        launcher::state.saves_state = 2;
        launcher::state.saves_folder = dir / "backup";
    }
    launcher::ImportSaves();
    server.fault("none");
    ASSERT_EQ(launcher::state.saves_state, 3) << launcher::state.saves_message;
    EXPECT_EQ(files_below(own), (std::set<std::string>{"save_0.bin", "savecommon.bin"}));
    EXPECT_EQ(read_file(own / "save_0.bin"), "imported");
    // The server's save, put in place before the import, is its backup.
    const std::string prefix = "Saves imported. The previous ones are in ";
    ASSERT_TRUE(launcher::state.saves_message.starts_with(prefix)) << launcher::state.saves_message;
    const std::string shown = launcher::state.saves_message.substr(prefix.size());
    const fs::path backup = fs::path(shown.substr(0, shown.size() - 1)) / "savedata";
    EXPECT_EQ(read_file(backup / "save_0.bin"), "server's newer save");
    EXPECT_EQ(read_file(backup / "save_1.bin"), "server's second file");
    EXPECT_TRUE(eventually([&] { return desk.settled(); }));
    EXPECT_EQ(files_below(own), (std::set<std::string>{"save_0.bin", "savecommon.bin"}));
    launcher_client = nullptr;
}

TEST_F(SavesImportSync, AnImportThatOutwaitsTheWaitChangesNothing) {
    SaveServerProcess server(root, "--stall 3");
    ASSERT_GT(server.port(), 0);
    newer_save_on_the_server(server);
    write_file(dir / "backup" / "save_0.bin", "imported");

    // The client's clock passes its 10 s wait while the server's save is
    // still coming.
    server.fault("stall");
    SyncDevice desk(desk_user(), own, server.url(), token_desk, "desk", desk_clock, "Tidewell test");
    launcher_client = desk.client.get();
    ASSERT_TRUE(desk.client->Start(desk.config));
    ASSERT_TRUE(eventually([&] { return desk.client->Busy(); }));
    {
        auto lock = launcher::LockLauncher();
        launcher::state.saves_state = 2;
        launcher::state.saves_folder = dir / "backup";
    }
    std::thread import(launcher::ImportSaves);
    ASSERT_TRUE(eventually([&] { return desk.client->GetStatus().state == cairn::State::Downloading; }));
    desk_clock.advance(10001);
    import.join();
    EXPECT_EQ(launcher::state.saves_state, 4);
    EXPECT_EQ(launcher::state.saves_message,
              "The save sync is still putting the server's save in place: try again in a moment.");
    server.fault("none");
    ASSERT_TRUE(eventually([&] { return desk.settled(); }));
    EXPECT_EQ(files_below(own), (std::set<std::string>{"save_0.bin", "save_1.bin"}));
    EXPECT_EQ(read_file(own / "save_0.bin"), "server's newer save");
    EXPECT_EQ(read_file(own / "save_1.bin"), "server's second file");
    EXPECT_FALSE(fs::exists(user / "embr" / "save-backups"));
    launcher_client = nullptr;
}

}  // namespace
