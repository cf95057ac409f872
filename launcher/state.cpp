/*
 * Keeps the launcher's shared record and builds from it the snapshots that the overlay draws.
 * PostSnapshot serves the launcher window and launcher_refresh_game_menu the menu in the game.
 * Both take the save-sync status first, then under launcher_mutex either return because nothing
 * changed or clear state_changed and copy the fields, and post once the lock is gone. The overlay
 * and save-sync functions are reached through a table of pointers that starts out idle, so nothing
 * is drawn or synced until launcher_set_calls puts the real ones in.
 */
#include "launcher/state.h"

#include <cstring>

#include "base/build_info.h"
#include "discord/ipc.h"
#include "launcher/calls.h"
#include "launcher/game_file.h"
#include "launcher/home.h"
#include "launcher/launcher.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "platform/system.h"

namespace launcher {

LauncherState state;
std::mutex launcher_mutex;
std::string started_by = "launcher";
std::vector<std::string> extra_arguments;
bool started_by_launcher = false;
cairn_status last_sync_status{};

std::unique_lock<std::mutex> LockLauncher() {
    return std::unique_lock<std::mutex>(launcher_mutex);
}

// The whole text is compared with "0", so "00" and "false" still count as set.
bool StartedByHarborlane() {
    const char* value = plat::env_get("HARBORLANE");
    return value && *value && std::strcmp(value, "0") != 0;
}

namespace {

// A snapshot with every field at its empty value.
EMBR::LauncherSnapshot EmptySnapshot() {
    EMBR::LauncherSnapshot s;
    // The game menu's snapshot never sets the two progress values, so it posts this -1, the same
    // as a new LauncherState has.
    s.native_progress = -1.0f;
    s.update_progress = -1.0f;
    s.can_build = true;
    return s;
}

// Takes the save-sync status: true (and kept) when it differs in any byte
// from the one the last snapshot had.
bool TakeSyncStatus() {
    cairn_status now{};
    launcher_calls().cairn_get_status(&now);
    if (std::memcmp(&now, &last_sync_status, sizeof now) == 0) return false;
    // FillSyncFields reads this copy and does not ask the client again, so the fields shown are
    // the very ones that were compared here.
    last_sync_status = now;
    return true;
}

// A text field of the status, up to its first zero byte even when it fills
// its array.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    // A char[4] holding "abcd" without a zero gives all four characters; building the string from
    // the bare pointer would read on past the array.
    return std::string(field, strnlen(field, N));
}

}  // namespace

void FillSyncFields(EMBR::LauncherSnapshot& s) {
    const cairn_status& st = last_sync_status;
    s.sync_state = st.state;
    s.sync_game_started = st.game_started != 0;
    s.sync_message = FieldText(st.message);
    s.sync_local = FieldText(st.local_changed);
    const std::string device = FieldText(st.server_device);
    const std::string time = FieldText(st.server_time);
    const std::string note = FieldText(st.server_note);
    // Device "Den", time "14:02" and no note give "from Den at 14:02"; with all three empty it is
    // "from another device".
    s.sync_server = "from " + (device.empty() ? std::string("another device") : device);
    if (!time.empty()) s.sync_server += " at " + time;
    if (!note.empty()) s.sync_server += ", " + note;
}

void PostSnapshot() {
    EMBR::LauncherSnapshot s = EmptySnapshot();
    // Taken before the lock, so launcher_mutex is not held during the call to the sync client. A
    // change found here forces a post even when state_changed is false.
    const bool status_changed = TakeSyncStatus();
    {
        auto lock = LockLauncher();
        if (!status_changed && !state.state_changed) return;
        // Cleared under the same lock as the copying below: a writer that comes later sets it
        // again and gets the next snapshot, so no change is lost between the two.
        state.state_changed = false;
        s.launcher_mode = true;
        s.version = "Tidewell " TDW_VERSION;
        s.game_path = state.game_path;
        s.game_message = state.game_message;
        s.native_state = state.native_state;
        s.native_text = state.native_text;
        s.native_progress = state.native_progress;
        // An update that is only offered, or that failed, does not hold Play back; one in progress
        // does, and so does a running build even while native_state is still ready.
        s.can_play = !state.game_path.empty() && state.game_message.empty() && state.native_state == native_ready &&
                     !state.build_running && state.update_state != update_working;
        s.user_folder = PathToUtf8(state.user_folder);
        s.update_state = state.update_state;
        s.update_version = state.update_version;
        s.update_text = state.update_text;
        s.update_progress = state.update_progress;
        s.update_installable = state.update_installable;
        s.harborlane = StartedByHarborlane();
        s.direct_starter_name = state.direct_starter_name;
        s.started_by_launcher = false;
        s.can_build = true;
        s.android_offered = true;
        s.android_text = state.android_text;
        s.saves_state = state.saves_state;
        // Folders keep their own separators here (a Windows build shows "\").
        s.saves_folder = PathToUtf8(state.saves_folder);
        s.saves_offer = state.saves_offer;
        s.saves_message = state.saves_message;
        s.save_folder = PathToUtf8(SaveDataFolder());
        s.report_tab = true;
        s.in_program_report = false;
        s.session_logs = state.session_logs;
        s.invite_address = embr_discord_invite_url;
    }
    // Asked after the lock is released, so the look for a chooser program holds up no task thread.
    s.can_browse = FileChooserFound();
    FillSyncFields(s);
    launcher_calls().overlay_post(s);
}

}  // namespace launcher

using namespace launcher;

// Outside game_menu_mode this posts nothing. The snapshot carries the session logs, the invite
// address and the sync fields; the rest keeps EmptySnapshot's values.
void launcher_refresh_game_menu() {
    EMBR::LauncherSnapshot s = EmptySnapshot();
    const bool status_changed = TakeSyncStatus();
    {
        auto lock = LockLauncher();
        if (!state.game_menu_mode || (!state.state_changed && !status_changed)) return;
        state.state_changed = false;
        s.session_logs = state.session_logs;
        s.invite_address = embr_discord_invite_url;
    }
    s.report_tab = true;
    s.started_by_launcher = started_by_launcher;
    FillSyncFields(s);
    launcher_calls().overlay_post(s);
}

namespace {

LauncherCalls g_calls = launcher_calls_idle();

}  // namespace

LauncherCalls launcher_calls_idle() {
    LauncherCalls c{};
    c.overlay_post = [](const EMBR::LauncherSnapshot&) {};
    c.overlay_set_launcher_mode = [](bool) {};
    c.overlay_set_display_options = [](bool, int, int, int, int, bool, bool) {};
    c.overlay_load_native_settings = [] {};
    c.video_set_option = [](const char*, const char*) { return 0; };
    c.video_init = [](int) { return -1; };
    c.video_no_driver_message = [](const char*) {};
    c.video_show_window = [](bool) {};
    c.video_frame = [] { return false; };
    c.video_shutdown = [] {};
    c.pump_events = [] {};
    c.embr_saves_start = [](const char*, bool) {};
    // A zeroed status equals the zeroed last_sync_status of a new process, so the idle client
    // never causes a post by itself.
    c.cairn_get_status = [](cairn_status* status) { *status = cairn_status{}; };
    c.cairn_wait_check = [] {};
    c.cairn_recheck = [] {};
    c.cairn_keep_local = [] {};
    c.cairn_use_server = [] {};
    c.cairn_retry = [] {};
    c.cairn_write_begin = [] {};
    c.cairn_write_end = [] {};
    c.embr_discord_start = [](int) {};
    c.embr_discord_hold = [](int) {};
    c.embr_discord_stop = [] {};
    c.mods_set_paths = [](const char*, const char*, const char*) {};
    c.mods_game_mods = [] { return std::vector<LauncherGameMod>{}; };
    c.mods_set_mod_enabled = [](const std::string&, bool) {};
    c.mods_user_dir = [] { return std::string(); };
    c.mods_textures_dir = [] { return std::string(); };
    // Returns at once: a loop that paces itself with sleep_ms runs without pause on the idle
    // table.
    c.sleep_ms = [](u32) {};
    return c;
}

void launcher_set_calls(const LauncherCalls& calls) {
    // launcher_calls hands out a reference to this one object, so a reference taken earlier sees
    // the new table too. No lock guards it; swap it only while no other thread calls through it.
    g_calls = calls;
}

const LauncherCalls& launcher_calls() {
    return g_calls;
}

// The threads are joined before the record is replaced, because assigning over a std::thread that
// is still joinable ends the program. launcher_mutex is not held here, since a task that needs it
// to finish would then never be joined.
void launcher_reset_for_test() {
    auto join = [](std::thread& t) {
        if (t.joinable()) t.join();
    };
    join(state.build_thread);
    join(state.saves_thread);
    join(state.release_check_thread);
    join(state.update_thread);
    CloseChild(state.build_child);
    CloseChild(state.game_process);
    CloseChild(state.update_tool);
    // This also puts state_changed back to true, so the first PostSnapshot after a reset posts.
    state = LauncherState{};
    started_by = "launcher";
    extra_arguments.clear();
    started_by_launcher = false;
    last_sync_status = cairn_status{};
    g_calls = launcher_calls_idle();
    launcher_set_tool_watch_sleep(nullptr);
    launcher_set_update_sleep(nullptr);
    launcher_set_program_folder(nullptr);
    launcher_set_update_status_hook(nullptr);
    launcher_set_session_logs_clock(nullptr);
    launcher_set_session_log_path(nullptr);
    launcher_reset_pack_for_test();
}
