/*
 * Passes the plain C calls of the game and its launcher on to one cairn::Client shared by the
 * whole process. cairn_start copies the configuration record into C++ values, and cairn_get_status
 * copies the client's status into fixed-size fields; the other calls are handed straight on.
 * embr_saves_start fills in this game's configuration, starts the client and registers the last
 * upload for an exit that skips the normal shut-down.
 */
#include "cairn/cairn.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "cairn/client.h"
#include "platform/system.h"

namespace {

// One client a process, made before anything can call it and never
// destroyed, so its worker may run until the process ends.
cairn::Client& client() {
    static cairn::Client* c = new cairn::Client();
    return *c;
}

// Text that is too long is cut: a field of 32 bytes takes up to 31 and the closing zero. size must
// be at least 1, or size - 1 wraps around.
void copy_text(char* field, size_t size, const std::string& text) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Set once the exit upload has been asked for, so that a quick exit after the normal shut-down
// does not ask and wait a second time.
std::atomic<bool> at_exit_called{false};

// The game may end its process itself (ExitProcess), which leaves without the
// frame loop's shut-down: its last save still goes up.
void at_quick_exit_upload() {
    if (!at_exit_called.load()) cairn_at_exit();
}

// If no absolute path can be worked out, the path goes on as it was given. Closing slashes are
// dropped, but a lone "/" stays.
std::string absolute_text(const std::filesystem::path& p) {
    std::error_code e;
    std::filesystem::path a = std::filesystem::absolute(p, e);
    if (e) a = p;
    std::string text = a.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

static_assert(sizeof(cairn_status::message) == 320 && sizeof(cairn_status::server_note) == 128);

extern "C" {

bool cairn_start(const cairn_config* c) {
    if (!c || !c->game_id || !c->user_dir || !c->save_dir) return false;
    cairn::Config config;
    config.game_id = c->game_id;
    config.set_name = c->set_name && *c->set_name ? c->set_name : "saves";
    config.user_dir = c->user_dir;
    config.save_dir = c->save_dir;
    for (const char* const* p = c->exclude_patterns; p && *p; p++) config.patterns.push_back(*p);
    config.port_version = c->port_version ? c->port_version : "";
    if (c->log) {
        void (*log)(const char*) = c->log;
        // The lambda holds the function pointer itself, so the caller's record need not outlive
        // cairn_start.
        config.log = [log](const std::string& line) { log(line.c_str()); };
    }
    if (c->note) {
        const char* (*note)() = c->note;
        config.note = [note] {
            const char* text = note();
            // A std::string must not be made from a null pointer, so a host without a note to give
            // may return null.
            return std::string(text ? text : "");
        };
    }
    config.checked = c->checked != 0;
    return client().Start(config);
}

void cairn_write_begin() {
    client().WriteBegin();
}

void cairn_write_end() {
    client().WriteEnd();
}

void cairn_keep_local() {
    client().KeepLocal();
}

void cairn_use_server() {
    client().UseServer();
}

void cairn_retry() {
    client().Retry();
}

void cairn_wait_check() {
    client().WaitCheck();
}

void cairn_recheck() {
    client().Recheck();
}

void cairn_get_status(cairn_status* out) {
    if (!out) return;
    const cairn::Status s = client().GetStatus();
    // Clears the bytes behind each text as well, so nothing of the record's former contents is
    // left there.
    std::memset(out, 0, sizeof *out);
    out->state = int(s.state);
    out->game_started = s.game_started ? 1 : 0;
    out->server_rev = s.server_rev;
    copy_text(out->message, sizeof out->message, s.message);
    copy_text(out->local_changed, sizeof out->local_changed, s.local_changed);
    copy_text(out->server_device, sizeof out->server_device, s.server_device);
    copy_text(out->server_time, sizeof out->server_time, s.server_time);
    copy_text(out->server_note, sizeof out->server_note, s.server_note);
}

void cairn_before_game() {
    client().BeforeGame();
}

void cairn_at_exit() {
    at_exit_called.store(true);
    client().AtExit();
}

}  // extern "C"

void embr_saves_log(const char* line) {
    const std::string masked = log_mask_user_profile(line ? line : "");
    std::fprintf(stderr, "[sync] %s\n", masked.c_str());
    std::fflush(stderr);
}

void embr_saves_start(const char* user_folder, bool no_input) {
    if (no_input) return;
    // The runtime's test switches and timed quick-save runs never touch a save server.
    for (const std::string& name : plat::env_names()) {
        // rfind with position 0 matches only at the start of the name.
        if (name.rfind("VXN_TEST_", 0) == 0 || name.rfind("VXN_QUICK_", 0) == 0) return;
    }
    const std::string user = absolute_text(user_folder && *user_folder ? user_folder : "user");
    const char* base = plat::env_get("VXN_SAVE_DIR");
    const std::filesystem::path save_base = base && *base ? std::filesystem::path(base) : "user/native-save";
    const std::string save = absolute_text(save_base / "savedata");
    // Fields left at zero take cairn_start's defaults: the set "saves", no patterns, no note, not
    // checked.
    cairn_config config{};
    config.game_id = "tidewell";
    config.user_dir = user.c_str();
    config.save_dir = save.c_str();
    config.port_version = "Tidewell 0.0.6";
    config.log = embr_saves_log;
    // The handler is registered only after a successful start. user and save may end with this
    // function, since cairn_start has copied their text.
    if (cairn_start(&config)) std::at_quick_exit(at_quick_exit_upload);
}
