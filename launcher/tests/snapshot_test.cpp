// The launcher's snapshot for the overlay, through a fake overlay that
// counts the posts and keeps the last one.
#include <cstring>

#include "discord/ipc.h"
#include "launcher/launcher.h"
#include "launcher/state.h"
#include "support.h"

using namespace launcher;

namespace {

// The field is cleared first, so nothing of a longer text stays behind a shorter one; a leftover
// byte would count as a change of the status. A text as long as the field or longer is cut to it
// and leaves no closing zero.
void set_text(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The field must be a real array: for a pointer, sizeof would give the pointer's size.
#define SET(field, text) set_text(field, sizeof field, text)

// Everything Play needs.
void ready() {
    // Sets each value that Play depends on, so a case starts from the same state whatever the case
    // before it changed.
    auto lock = LockLauncher();
    state.game_path = "/games/usa.cci";
    state.game_message.clear();
    state.native_state = native_ready;
    state.build_running = false;
    state.update_state = update_none;
    state.state_changed = true;
}

}  // namespace

using LauncherSnapshot = LauncherTest;

TEST_F(LauncherSnapshot, PostedFirstThenOnlyAfterAChange) {
    PostSnapshot();
    EXPECT_EQ(world.posts, 1);
    PostSnapshot();
    PostSnapshot();
    EXPECT_EQ(world.posts, 1);
    {
        // The braces give the lock back before PostSnapshot is called, and the other tests keep to
        // the same order.
        auto lock = LockLauncher();
        state.native_text = "Building...";
        state.state_changed = true;
    }
    PostSnapshot();
    EXPECT_EQ(world.posts, 2);
    EXPECT_EQ(world.last.native_text, "Building...");
    // A field written without the change flag is not posted yet.
    {
        auto lock = LockLauncher();
        state.native_text = "unseen";
    }
    // No post here also shows that the post before took the change flag back; a flag still set
    // would have sent "unseen".
    PostSnapshot();
    EXPECT_EQ(world.posts, 2);
}

// None of these steps sets state_changed. The status is compared with the one seen last, byte for
// byte, and a difference is enough for a post.
TEST_F(LauncherSnapshot, AnyByteOfTheSaveSyncStatusPostsAlone) {
    SET(world.status.message, "Synced.");
    world.status.state = 2;
    PostSnapshot();
    ASSERT_EQ(world.posts, 1);
    EXPECT_EQ(world.last.sync_message, "Synced.");
    PostSnapshot();
    EXPECT_EQ(world.posts, 1);
    SET(world.status.message, "Synced!");
    PostSnapshot();
    EXPECT_EQ(world.posts, 2);
    EXPECT_EQ(world.last.sync_message, "Synced!");
    // Past the text's end the byte is still part of the status.
    world.status.message[300] = 'x';
    // The text still ends after "Synced!", so the message reads the same and only the number of
    // posts shows that byte 300 was compared.
    PostSnapshot();
    EXPECT_EQ(world.posts, 3);
    EXPECT_EQ(world.last.sync_message, "Synced!");
    world.status.server_rev = 9;
    PostSnapshot();
    EXPECT_EQ(world.posts, 4);
}

TEST_F(LauncherSnapshot, CanPlayOnlyWhenEverythingIsReady) {
    struct Case {
        const char* what;
        // A lambda without captures turns into a plain function pointer; it reaches state because
        // that is a global.
        void (*change)();
        bool can_play;
    };
    // Each row changes one thing from the ready state. Of the update states here only
    // update_working holds Play back: a failed or merely offered update leaves the game playable.
    const Case cases[] = {
        {"all ready", [] {}, true},
        {"an update downloads", [] { state.update_state = update_working; }, false},
        {"an update failed", [] { state.update_state = update_failed; }, true},
        {"an update offered", [] { state.update_state = update_offered; }, true},
        {"a build runs", [] { state.build_running = true; }, false},
        {"no game file", [] { state.game_path.clear(); }, false},
        {"a refused game file", [] { state.game_message = "This is not a 3DS game file."; }, false},
        {"not built", [] { state.native_state = native_none; }, false},
        {"built from another release", [] { state.native_state = native_other_release; }, false},
    };
    for (const Case& c : cases) {
        // This also sets state_changed, so every case gets a post of its own and world.last is not
        // left over from the case before.
        ready();
        {
            auto lock = LockLauncher();
            c.change();
        }
        PostSnapshot();
        EXPECT_EQ(world.last.can_play, c.can_play) << c.what;
    }
}

TEST_F(LauncherSnapshot, TheServersSaveInOneLine) {
    struct Case {
        const char* device;
        const char* time;
        const char* note;
        const char* expected;
    };
    // The device always has a place in the line, as "another device" when it is empty. The time
    // adds " at " and the note adds ", ", each only when it is not empty.
    const Case cases[] = {
        {"", "2025-01-02 10:00", "", "from another device at 2025-01-02 10:00"},
        {"Desk", "2025-01-02 10:00", "before the boss", "from Desk at 2025-01-02 10:00, before the boss"},
        {"Desk", "", "", "from Desk"},
        {"", "", "a note", "from another device, a note"},
        {"", "", "", "from another device"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SET(world.status.server_device, c.device);
        SET(world.status.server_time, c.time);
        SET(world.status.server_note, c.note);
        world.status.state = 5;
        // A new number each time makes the status differ from the case before, whatever the texts
        // are, so PostSnapshot has something to post.
        world.status.server_rev = ++n;
        PostSnapshot();
        EXPECT_EQ(world.last.sync_server, c.expected);
        EXPECT_EQ(world.last.sync_state, 5);
    }
    // A text that fills its whole field, without a zero, ends with the field.
    std::memset(world.status.server_device, 'd', sizeof world.status.server_device);
    std::memset(world.status.local_changed, 'l', sizeof world.status.local_changed);
    // Time and note are emptied so that the expected line holds the device alone.
    SET(world.status.server_time, "");
    SET(world.status.server_note, "");
    world.status.game_started = 1;
    PostSnapshot();
    EXPECT_EQ(world.last.sync_server, "from " + std::string(sizeof world.status.server_device, 'd'));
    EXPECT_EQ(world.last.sync_local, std::string(sizeof world.status.local_changed, 'l'));
    EXPECT_TRUE(world.last.sync_game_started);
}

TEST_F(LauncherSnapshot, TheLauncherColumn) {
    env.set("VXN_SAVE_DIR", (dir / "saves").string());
    {
        auto lock = LockLauncher();
        state.game_path = "/games/a.cci";
        state.game_message = "This is not a 3DS game file.";
        state.native_state = native_failed;
        state.native_text = "The build failed.";
        // 0.5 and 0.25 have exact float values, so the checks below can compare with plain
        // equality.
        state.native_progress = 0.5f;
        state.update_state = update_offered;
        state.update_version = "0.0.7";
        state.update_text = "Tidewell 0.0.7: 12.0 MB";
        state.update_progress = 0.25f;
        state.update_installable = true;
        state.direct_starter_name = "tdw-direct";
        state.android_text = "Copied to the phone.";
        state.saves_state = 2;
        state.saves_folder = "/saves/Citra/sdmc/00040000";
        state.saves_offer = "3 saves of 2024";
        state.saves_message = "Looking...";
        // The last two values of an entry are cut_short and this_session, in that order, after the
        // file, the time and the detail.
        state.session_logs = {{"tidewell_a.log", "Today, 10:00", "closed normally", false, false},
                              {"tidewell_b.log", "Yesterday", "played 0:01:00", true, false}};
    }
    // The change flag is not set above: the first snapshot is posted without it.
    PostSnapshot();
    // A reference to the kept snapshot and not a copy, so these checks have to come before the
    // next post.
    const EMBR::LauncherSnapshot& s = world.last;
    EXPECT_TRUE(s.launcher_mode);
    EXPECT_EQ(s.version, "Tidewell 0.0.6");
    EXPECT_EQ(s.game_path, "/games/a.cci");
    EXPECT_EQ(s.game_message, "This is not a 3DS game file.");
    EXPECT_EQ(s.native_state, native_failed);
    EXPECT_EQ(s.native_text, "The build failed.");
    EXPECT_EQ(s.native_progress, 0.5f);
    // Two things hold Play back here, the message about the game file and the failed build.
    EXPECT_FALSE(s.can_play);
    EXPECT_FALSE(s.can_browse);  // no desktop file chooser yet
    EXPECT_EQ(s.user_folder, user.string());
    EXPECT_EQ(s.update_state, update_offered);
    EXPECT_EQ(s.update_version, "0.0.7");
    EXPECT_EQ(s.update_text, "Tidewell 0.0.7: 12.0 MB");
    EXPECT_EQ(s.update_progress, 0.25f);
    EXPECT_TRUE(s.update_installable);
    EXPECT_FALSE(s.harborlane);
    EXPECT_EQ(s.direct_starter_name, "tdw-direct");
    EXPECT_FALSE(s.started_by_launcher);
    EXPECT_TRUE(s.can_build);
    EXPECT_TRUE(s.android_offered);
    EXPECT_EQ(s.android_text, "Copied to the phone.");
    EXPECT_EQ(s.saves_state, 2);
    EXPECT_EQ(s.saves_folder, "/saves/Citra/sdmc/00040000");
    EXPECT_EQ(s.saves_offer, "3 saves of 2024");
    EXPECT_EQ(s.saves_message, "Looking...");
    // The save folder is VXN_SAVE_DIR with "savedata" added.
    EXPECT_EQ(s.save_folder, (dir / "saves/savedata").string());
    EXPECT_TRUE(s.report_tab);
    EXPECT_FALSE(s.in_program_report);
    ASSERT_EQ(s.session_logs.size(), 2u);
    EXPECT_EQ(s.session_logs[1].file, "tidewell_b.log");
    EXPECT_TRUE(s.session_logs[1].cut_short);
    EXPECT_EQ(s.invite_address, embr_discord_invite_url);
    // The in-program report stays at its empty values.
    EXPECT_EQ(s.report_state, 0);
    EXPECT_EQ(s.user_code, "");
    EXPECT_FALSE(s.signed_in);

    // Harborlane at the time of the snapshot; the save folder relative to the
    // working folder without VXN_SAVE_DIR.
    env.set("HARBORLANE", "1");
    env.unset("VXN_SAVE_DIR");
    {
        auto lock = LockLauncher();
        // Nothing else in the state changes, so the flag is what asks for a second snapshot, and
        // that one has to read the environment anew.
        state.state_changed = true;
    }
    PostSnapshot();
    EXPECT_TRUE(world.last.harborlane);
    // The default hangs on the working folder, not on the user folder that the same snapshot
    // shows.
    EXPECT_EQ(world.last.save_folder, (fs::current_path() / "user/native-save/savedata").string());
}

TEST_F(LauncherSnapshot, HarborlaneIsAnyValueButEmptyAndZero) {
    struct Case {
        const char* value;  // nullptr: unset
        bool harborlane;
    };
    // The whole value is compared with "0", so "00" and a zero behind a space both count as set.
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"00", true}, Case{"1", true},
                          Case{"yes", true}, Case{" 0", true}}) {
        if (c.value)
            env.set("HARBORLANE", c.value);
        else
            env.unset("HARBORLANE");
        EXPECT_EQ(StartedByHarborlane(), c.harborlane) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(LauncherSnapshot, TheGameMenuPostsNothingBeforeItsStartThenItsOwnColumn) {
    SET(world.status.message, "Checking with the server...");
    world.status.state = 1;
    // Run before launcher_game_menu_start, this takes note of the status but posts nothing.
    launcher_refresh_game_menu();
    EXPECT_EQ(world.posts, 0);
    // The change was seen all the same: after the start it is no news.
    {
        auto lock = LockLauncher();
        state.state_changed = false;
        state.game_path = "/games/a.cci";
        state.native_state = native_ready;
        state.session_logs = {{"tidewell_a.log", "This session, started 10:00", "playing now", false, true}};
    }
    // Being present is enough for this variable, unlike HARBORLANE, where an empty value counts as
    // unset.
    env.set("EMBR_STARTED_BY", "");
    launcher_game_menu_start((dir / "elsewhere").string().c_str());
    EXPECT_EQ(state.user_folder, dir / "elsewhere");
    // The first refresh after the start posts even though the status is the one seen before it.
    // The next refresh, with nothing changed, stays silent.
    launcher_refresh_game_menu();
    ASSERT_EQ(world.posts, 1);
    const EMBR::LauncherSnapshot& s = world.last;
    EXPECT_FALSE(s.launcher_mode);
    EXPECT_EQ(s.version, "");
    // The path and the native state were filled in above, yet the game menu's snapshot leaves them
    // at their empty values. Of what the state was given, only the session logs get through.
    EXPECT_EQ(s.game_path, "");
    EXPECT_EQ(s.native_state, 0);
    EXPECT_EQ(s.native_progress, -1.0f);
    EXPECT_EQ(s.update_progress, -1.0f);
    EXPECT_FALSE(s.can_play);
    EXPECT_FALSE(s.android_offered);
    EXPECT_TRUE(s.can_build);
    EXPECT_TRUE(s.report_tab);
    EXPECT_TRUE(s.started_by_launcher);  // present, though empty
    // The start did store the folder in state.user_folder; it is only kept out of the snapshot.
    EXPECT_EQ(s.user_folder, "");
    EXPECT_EQ(s.save_folder, "");
    ASSERT_EQ(s.session_logs.size(), 1u);
    EXPECT_TRUE(s.session_logs[0].this_session);
    EXPECT_EQ(s.invite_address, embr_discord_invite_url);
    EXPECT_EQ(s.sync_state, 1);
    EXPECT_EQ(s.sync_message, "Checking with the server...");
    launcher_refresh_game_menu();
    EXPECT_EQ(world.posts, 1);
    SET(world.status.message, "Synced.");
    launcher_refresh_game_menu();
    EXPECT_EQ(world.posts, 2);
    EXPECT_EQ(world.last.sync_message, "Synced.");
}

TEST_F(LauncherSnapshot, TheGameMenuTakesTheUserFolderAndWhoStartedIt) {
    // Null and an empty text both fall back to the relative folder "user".
    launcher_game_menu_start(nullptr);
    EXPECT_EQ(state.user_folder, fs::path("user"));
    EXPECT_FALSE(started_by_launcher);
    env.set("EMBR_STARTED_BY", "launcher");
    // A second start reads EMBR_STARTED_BY again, so the flag follows the environment at the time
    // of the call.
    launcher_game_menu_start("");
    EXPECT_EQ(state.user_folder, fs::path("user"));
    EXPECT_TRUE(started_by_launcher);
    launcher_refresh_game_menu();
    // Two starts and one refresh make one post: starting does not post by itself.
    EXPECT_EQ(world.posts, 1);
    EXPECT_TRUE(world.last.started_by_launcher);
}
