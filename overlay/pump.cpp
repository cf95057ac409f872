// The action pump: once a frame on the main thread, in the game and in the
// launcher, the bridge's chores (the sound output the audio moved to, the
// picture counter, the game menu's launcher facts, the name box's answer,
// the captures' ends, the display list) and then the pages' queued actions,
// taken out under the overlay mutex and carried out with no lock held; then
// the HD pack's and the randomizer's news and the mods rescan.
#include <filesystem>
#include <string>
#include <system_error>

#include "base/ini.h"
#include "base/log.h"
#include "base/settings.h"
#include "game/extras/buttons.h"
#include "overlay/host.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "video/input/controllers.h"
#include "video/input/controls.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

constexpr f64 binding_capture_seconds = 8.0;
constexpr f64 combo_capture_seconds = 5.0;
constexpr f64 display_check_seconds = 1.0;
constexpr i32 last_kind = 68;
constexpr size_t pack_text_bytes = 256;
constexpr size_t combo_text_bytes = 96;

// Steady-clock seconds of the last display check; what the overlay was
// last told of the HD pack; the launcher's randomizer counter as last seen.
f64 last_display_check = -1.0;
i32 pack_state = -1;
f32 pack_progress = -2.0f;
std::string pack_text;
i32 randomizer_seen = 0;

bool for_the_launcher(i32 kind) {
    return (kind >= 29 && kind <= 41) || (kind >= 45 && kind <= 54) || (kind >= 66 && kind <= 68);
}

void save_and_refresh() {
    overlay_save_controls();
    overlay_post_controls();
}

// Stores one texture switch of section native; the failure line is the
// switch's own.
void store_texture_switch(const char* key, bool on, const char* failure) {
    if (!ini_update(settings_path(), [&](IniFile& ini) { ini_set_bool(ini, "native", key, on); }))
        log_printf("embr: could not save the texture %s setting\n", failure);
}

// A mods action names its row: the host acts on the entry of that name in
// the list as it is now on disk, so that a folder added or removed since
// the player's snapshot cannot move the action onto another mod. An action
// that names no row (or one that is gone) changes nothing.
void mods_row_action(const EMBR::OverlayAction& a, bool packs) {
    const OverlayHostCalls& host = overlay_host();
    const std::vector<ModEntry> list = packs ? host.mods_list_texture_packs() : host.mods_list_game_mods();
    const ModEntry* entry = nullptr;
    if (!a.text.empty())
        for (const ModEntry& e : list)
            if (e.name == a.text) {
                entry = &e;
                break;
            }
    if (entry) {
        switch (a.kind) {
        case Kind::ToggleMod: host.mods_set_mod_enabled(entry->name, !entry->enabled); break;
        case Kind::ModUp: host.mods_move_mod(entry->name, -1); break;
        case Kind::ModDown: host.mods_move_mod(entry->name, +1); break;
        case Kind::TogglePack: host.mods_set_pack_enabled(entry->name, !entry->enabled); break;
        case Kind::PackUp: host.mods_move_pack(entry->name, -1); break;
        case Kind::PackDown: host.mods_move_pack(entry->name, +1); break;
        default: break;
        }
    }
    overlay_post_mods_snapshot();
}

void start_capture(i32 value) {
    const f64 now = overlay_steady_seconds();
    if (value >= 0 && value <= 18) {
        capture_action = value;
        capture_pad_ready = false;
        capture_combo = -1;
        capture_action_deadline = now + binding_capture_seconds;
    } else if (value == 200 || value == 201) {
        capture_combo = value - 200;
        capture_action = -1;
        capture_combo_deadline = now + combo_capture_seconds;
    }
    overlay_post_controls();
}

void carry_out(const EMBR::OverlayAction& a, bool launcher) {
    const OverlayHostCalls& host = overlay_host();
    const i32 kind = i32(a.kind);
    if (kind < 0 || kind > last_kind) return;
    if (for_the_launcher(kind)) {
        host.launcher_action(kind, a.text.c_str());
        return;
    }
    switch (a.kind) {
    case Kind::NativeSettings: overlay_apply_native_settings(a.native); break;
    case Kind::SaveSettings: host.settings_save(); break;
    case Kind::SettingsChanged: break;  // the overlay applied them when it queued this
    case Kind::QuickSave: host.state_save(); break;
    case Kind::QuickLoad: host.state_load(); break;
    case Kind::Restart:
        host.settings_save();
        host.native_request_exit(75);
        break;
    case Kind::Quit:
        if (launcher) {
            host.launcher_action(kind, nullptr);
        } else {
            host.settings_save();
            host.native_request_exit(0);
        }
        break;
    case Kind::CaptureBinding: start_capture(a.value); break;
    case Kind::CancelCapture:
        capture_action = -1;
        capture_combo = -1;
        overlay_post_controls();
        break;
    case Kind::ResetPadBindings:
        input_default_pad_bindings();
        save_and_refresh();
        break;
    case Kind::ResetKeyBindings:
        input_default_key_bindings();
        save_and_refresh();
        break;
    case Kind::RightStickDpad:
        input_set_right_stick_dpad(a.value != 0);
        save_and_refresh();
        break;
    case Kind::FaceButton:
        if (a.value == -1)
            input_face_layout_menus();
        else if (a.value == -2)
            input_face_layout_positional();
        else
            input_swap_face_binding(a.value >> 8, a.value & 0xFF);
        embr_buttons_refresh();
        save_and_refresh();
        break;
    case Kind::TriggerPress:
        input_set_trigger_press(a.value);
        save_and_refresh();
        break;
    case Kind::StickDeadzone:
        input_set_stick_deadzone(a.value);
        save_and_refresh();
        break;
    case Kind::RumbleLevel:
        host.embr_rumble_set_level(a.value);
        save_and_refresh();
        break;
    case Kind::HeartbeatRumble:
        host.embr_rumble_set_heartbeat(a.value != 0);
        save_and_refresh();
        break;
    case Kind::FrameRate:
        if (!launcher) host.native_set_fps(EMBR::EffectiveSettings(EMBR::Overlay::Get().GetSettings()).frame_rate);
        break;
    case Kind::ToggleMod:
    case Kind::ModUp:
    case Kind::ModDown: mods_row_action(a, false); break;
    case Kind::TogglePack:
    case Kind::PackUp:
    case Kind::PackDown: mods_row_action(a, true); break;
    case Kind::OpenModsFolder: host.mods_open_folder(host.mods_game_dir()); break;
    case Kind::OpenPacksFolder: host.mods_open_folder(host.mods_textures_dir()); break;
    case Kind::OpenDumpFolder: {
        const std::string path = host.mods_dump_dir();
        std::error_code ignored;
        std::filesystem::create_directories(
            std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size())), ignored);
        host.mods_open_folder(path);
        break;
    }
    case Kind::PreloadTextures:
        store_texture_switch("preload_textures", a.value != 0, "preloading");
        if (!launcher) host.texpack_set_preload(a.value != 0);
        overlay_post_mods_snapshot();
        break;
    case Kind::DumpTextures:
        store_texture_switch("dump_textures", a.value != 0, "dumping");
        if (!launcher) host.texpack_set_dumping(a.value != 0);
        overlay_post_mods_snapshot();
        break;
    case Kind::QuitToLauncher:
        if (!launcher) {
            host.settings_save();
            host.native_request_exit(76);
        }
        break;
    case Kind::HdPackDownload: host.start_pack_download(a.value); break;
    case Kind::StoreRandomizerOptions: host.save_randomizer_options(a.text); break;
    case Kind::MakeRandomizerSeed: host.start_randomizer(a.text); break;
    case Kind::CancelRandomizer: host.launcher_randomizer_cancel(); break;
    case Kind::ChooseGame: host.choose_game_to_play(a.text); break;
    case Kind::OpenRandomizerPage: host.launcher_open_randomizer_page(); break;
    default: break;
    }
}

// Step 6: the combination the pad holds at the capture's end, when it is two
// buttons or more.
void end_combo_capture() {
    const u32 mask = input_pad_held();
    const char* verdict = "unchanged (not two buttons or more): ";
    if (mask & (mask - 1)) {
        input_set_combo(capture_combo, mask);
        overlay_save_controls();
        verdict = "set to ";
    }
    char text[combo_text_bytes] = {};
    input_combo_text(capture_combo, text, sizeof text);
    log_printf("embr: %s combo %s%s\n", capture_combo == 0 ? "quick save" : "quick load", verdict,
               text[0] ? text : "none");
    capture_combo = -1;
    overlay_post_controls();
}

// Step 9: the HD pack's download, told to the overlay when it moved on; a
// pack that just came into place is a new mods picture.
void poll_pack_status() {
    const OverlayHostCalls& host = overlay_host();
    char text[pack_text_bytes] = {};
    f32 progress = -1.0f;
    const i32 state = host.launcher_pack_status(text, sizeof text, &progress);
    text[sizeof text - 1] = 0;
    if (state == pack_state && progress == pack_progress && pack_text == text) return;
    const i32 before = pack_state;
    pack_state = state;
    pack_progress = progress;
    pack_text = text;
    // The first poll of a run finds a pack already in place: no download
    // finished then.
    if (state == 2 && before != -1 && before != 2)
        overlay_post_mods_snapshot();
    else
        EMBR::Overlay::Get().SetPackStatus(state, progress, pack_text, host.launcher_hd_pack_kind());
}

// Step 10: the randomizer page again whenever the launcher's counter moved.
void poll_randomizer() {
    const OverlayHostCalls& host = overlay_host();
    const i32 counter = host.launcher_randomizer_state();
    if (counter == randomizer_seen) return;
    const bool seen_before = randomizer_seen != 0;
    randomizer_seen = counter;
    EMBR::RandomizerPage page;
    page.values = EMBR::RandomizerDefaults();
    page.progress = -1.0f;
    const bool seeds_changed = host.list_randomizer_seeds(page);
    if (seen_before && seeds_changed) overlay_post_mods_snapshot();
    EMBR::Overlay::Get().SetRandomizer(page);
}

}  // namespace

void overlay_pump_reset_for_test() {
    last_display_check = -1.0;
    pack_state = -1;
    pack_progress = -2.0f;
    pack_text.clear();
    randomizer_seen = 0;
}

void overlay_pump() {
    const OverlayHostCalls& host = overlay_host();
    EMBR::Overlay& o = EMBR::Overlay::Get();
    const bool launcher = overlay_launcher_mode() != 0;

    // 1. The audio output moved itself to the fallback: it starts there next time.
    if (host.dsp_audio_take_directsound_switch() &&
        !ini_update(settings_path(), [](IniFile& ini) { ini_set_bool(ini, "native", "audio_directsound", true); }))
        log_printf("embr: could not save the sound output\n");

    // 2. In-between pictures count as shown only when they reach the window.
    const bool in_between = host.fi_enabled() && host.video_stereo_mode() == 0;
    overlay_frame_counter = u64(in_between ? host.fi_picture_count() : host.gsp_game_frame_count());

    // 3.
    if (!launcher) host.launcher_refresh_game_menu();

    // 4.
    std::string name;
    const i32 answer = o.TakeNamePromptAnswer(&name);
    if (answer == 1) host.apt_swkbd_finish(name.c_str(), 1);
    if (answer == 2) host.apt_swkbd_finish(name.c_str(), 0);

    // 5. A pad button held when the capture began is not its answer.
    if (capture_action >= 0) {
        if (!capture_pad_ready && !input_pad_any_held()) capture_pad_ready = true;
        if (overlay_steady_seconds() > capture_action_deadline) {
            capture_action = -1;
            overlay_post_controls();
        }
    }

    // 6.
    if (capture_combo >= 0 && overlay_steady_seconds() >= capture_combo_deadline) end_combo_capture();

    // 7.
    if (launcher || o.visible.load()) {
        const f64 now = overlay_steady_seconds();
        if (now - last_display_check >= display_check_seconds) {
            last_display_check = now;
            if (overlay_refresh_displays()) o.SetNativeSettings(overlay_live_native());
        }
    }

    // 8. Actions queued while these run wait for the next frame.
    for (const EMBR::OverlayAction& a : o.TakeActions()) carry_out(a, launcher);

    // 9, 10.
    poll_pack_status();
    poll_randomizer();

    // 11, 12.
    EMBR::PollModsScan();
}
