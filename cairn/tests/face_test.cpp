// The plain functions as the game run calls them, on the process's one
// client: the refused starts first (a start that ran cannot be undone), the
// status record's cut texts, the runs that never start it, and last the one
// start, which the port's launcher checked just now.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "cairn/cairn.h"
#include "platform/system.h"
#include "save_server_process.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

TEST(Face, TheGameRunsStartOfTheClient) {
    TempFolder dir("face");
    cairn_status status;
    cairn_get_status(nullptr);  // ignored
    cairn_get_status(&status);
    EXPECT_EQ(status.state, 0);
    EXPECT_STREQ(status.message, "");

    // A refused start with a long folder name: the message is cut to 319 bytes.
    const std::string long_user = (dir.path() / std::string(200, 'u') / std::string(200, 'v')).string();
    fs::create_directories(long_user);
    std::ofstream(long_user + "/save_server.json") << "{\"url\": \"ftp://x\", \"token\": \"t\"}";
    const std::string save = (dir.path() / "save").string();
    cairn_config config{};
    config.game_id = "tidewell";
    config.user_dir = long_user.c_str();
    config.save_dir = save.c_str();
    EXPECT_FALSE(cairn_start(&config));
    cairn_get_status(&status);
    EXPECT_EQ(status.state, 7);
    const std::string full = "Save sync is off: " + long_user + "/save_server.json: \"url\" must be";
    EXPECT_EQ(std::strlen(status.message), 319u);
    EXPECT_EQ(std::string(status.message), full.substr(0, 319));
    config.save_dir = nullptr;
    EXPECT_FALSE(cairn_start(&config));

    // The write guard counts even while the client is off.
    cairn_write_begin();
    cairn_write_end();

    // A server and a device for the game run's start.
    const std::string root = dir.file("server");
    const std::string token = SaveServerProcess::add_device(root, "laptop");
    SaveServerProcess server(root);
    ASSERT_GT(server.port(), 0);
    const fs::path user = dir.path() / "user";
    fs::create_directories(user);
    std::ofstream(user / "save_server.json") << "{\"url\": \"" + server.url() + "\", \"token\": \"" + token +
                                                    "\", \"device\": \"" + std::string(70, 'd') + "\"}";

    // Test runs of the runtime and runs without input never start it.
    plat::env_set("VXN_TEST_ANYTHING", "");
    embr_saves_start(user.string().c_str(), false);
    cairn_get_status(&status);
    EXPECT_EQ(status.state, 7);  // still the refused start's
    plat::env_unset("VXN_TEST_ANYTHING");
    plat::env_set("VXN_QUICK_SAVE_AT", "5");
    embr_saves_start(user.string().c_str(), false);
    plat::env_unset("VXN_QUICK_SAVE_AT");
    embr_saves_start(user.string().c_str(), true);
    cairn_get_status(&status);
    EXPECT_EQ(status.state, 7);
    EXPECT_TRUE(server.heads().empty());

    // CAIRN_CHECKED of exactly "1": synced at once, nothing asked of the server.
    plat::env_set("VXN_TESTING", "1");  // no underscore after TEST: not a test switch
    plat::env_set("CAIRN_CHECKED", "1");
    plat::env_set("VXN_SAVE_DIR", (dir.path() / "native-save" / ".").string().c_str());
    embr_saves_start(user.string().c_str(), false);
    plat::env_unset("VXN_SAVE_DIR");
    plat::env_unset("CAIRN_CHECKED");
    plat::env_unset("VXN_TESTING");
    cairn_get_status(&status);
    EXPECT_EQ(status.state, 2);
    EXPECT_STREQ(status.message, "Checked with the server before the game started.");
    cairn_before_game();
    cairn_get_status(&status);
    EXPECT_EQ(status.game_started, 1);
    // A second start keeps the first.
    config.save_dir = save.c_str();
    config.game_id = "other";
    EXPECT_TRUE(cairn_start(&config));

    // The game writes its save into VXN_SAVE_DIR's savedata folder, without the "." step.
    const fs::path savedata = dir.path() / "native-save" / "savedata";
    cairn_write_begin();
    fs::create_directories(savedata);
    std::ofstream(savedata / "game.sav") << "the game's save";
    cairn_write_end();
    cairn_at_exit();  // the last upload, at once
    EXPECT_EQ(server.heads().size(), 1u);
    ASSERT_FALSE(server.heads().empty());
    EXPECT_EQ(server.heads()[0].rfind("POST /v1/saves/tidewell/saves?base=0 ", 0), 0u);
    EXPECT_NE(server.heads()[0].find("X-Port-Version: Tidewell 0.0.6\r\n"), std::string::npos);
    cairn_get_status(&status);
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(std::string(status.message).rfind("Saved to the server at ", 0), 0u) << status.message;
}
