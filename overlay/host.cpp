// The bridge's record of calls into the rest of the program.
#include "overlay/host.h"

#include <cstdio>

namespace {

// X is a macro applied to each name in turn, here once to count the entries and once to copy them.
// A new function pointer in OverlayHostCalls needs a line here and an idle function in make_idle.
#define OVERLAY_HOST_ENTRIES(X)          \
    X(settings_save)                     \
    X(native_request_exit)               \
    X(native_set_fps)                    \
    X(native_set_power_saving)           \
    X(apt_swkbd_finish)                  \
    X(dsp_audio_set_volume)              \
    X(dsp_audio_set_directsound)         \
    X(dsp_audio_take_directsound_switch) \
    X(fi_enabled)                        \
    X(fi_picture_count)                  \
    X(gsp_game_frame_count)              \
    X(video_stereo_mode)                 \
    X(video_set_fullscreen)              \
    X(video_set_display)                 \
    X(video_set_resolution)              \
    X(video_set_vsync)                   \
    X(video_set_aniso)                   \
    X(video_set_option)                  \
    X(video_display_count)               \
    X(video_display_name)                \
    X(state_save)                        \
    X(state_load)                        \
    X(mods_list_game_mods)               \
    X(mods_list_texture_packs)           \
    X(mods_set_mod_enabled)              \
    X(mods_set_pack_enabled)             \
    X(mods_move_mod)                     \
    X(mods_move_pack)                    \
    X(mods_game_dir)                     \
    X(mods_textures_dir)                 \
    X(mods_dump_dir)                     \
    X(mods_open_folder)                  \
    X(mods_mod_summary)                  \
    X(mods_pack_summary)                 \
    X(mods_fingerprint)                  \
    X(mods_active_fingerprint)           \
    X(texpack_dumped_count)              \
    X(texpack_set_preload)               \
    X(texpack_set_dumping)               \
    X(launcher_action)                   \
    X(launcher_refresh_game_menu)        \
    X(launcher_pack_status)              \
    X(launcher_hd_pack_kind)             \
    X(start_pack_download)               \
    X(launcher_curl_state)               \
    X(launcher_randomizer_state)         \
    X(list_randomizer_seeds)             \
    X(save_randomizer_options)           \
    X(start_randomizer)                  \
    X(launcher_randomizer_cancel)        \
    X(choose_game_to_play)               \
    X(launcher_open_randomizer_page)     \
    X(embr_rumble_set_level)             \
    X(embr_rumble_set_heartbeat)         \
    X(embr_rumble_level)                 \
    X(embr_rumble_heartbeat)

// Every entry of the record is in the list above.
#define OVERLAY_HOST_COUNT(name) +1
// The list expands to 0 +1 +1 and so on, one for each name, so a record of two pointers would have
// to be 16 bytes where a pointer takes 8. This works only while every member is a plain function
// pointer. It compares sizes alone and does not notice an entry that make_idle leaves out.
static_assert(sizeof(OverlayHostCalls) == (0 OVERLAY_HOST_ENTRIES(OVERLAY_HOST_COUNT)) * sizeof(void (*)()),
              "an entry of OverlayHostCalls is missing from OVERLAY_HOST_ENTRIES");
#undef OVERLAY_HOST_COUNT

// The record starts with all pointers null, then each gets a lambda. The lambdas capture nothing,
// which is what lets them turn into plain function pointers; one that needed state could not be
// stored here.
OverlayHostCalls make_idle() {
    OverlayHostCalls c{};
    // Nothing is stored, and the answer is -1 rather than the 0 that video_set_resolution and
    // video_set_option give.
    c.settings_save = [] { return -1; };
    c.native_request_exit = [](int) {};
    c.native_set_fps = [](int) {};
    c.native_set_power_saving = [](int) {};
    c.apt_swkbd_finish = [](const char*, int) {};
    c.dsp_audio_set_volume = [](float) {};
    c.dsp_audio_set_directsound = [](bool) {};
    c.dsp_audio_take_directsound_switch = [] { return false; };
    c.fi_enabled = [] { return false; };
    // A lambda converts only to a pointer with exactly its return type, so the 0 has to be a u32
    // here; a bare 0 would return int and not compile. The i32 and std::string results below are
    // spelled out in the same way.
    c.fi_picture_count = [] { return u32(0); };
    c.gsp_game_frame_count = [] { return u32(0); };
    c.video_stereo_mode = [] { return 0; };
    c.video_set_fullscreen = [](bool) {};
    c.video_set_display = [](const char*) {};
    c.video_set_resolution = [](int) { return 0; };
    c.video_set_vsync = [](bool) {};
    c.video_set_aniso = [](int) {};
    c.video_set_option = [](const char*, const char*) { return 0; };
    c.video_display_count = [] { return 1; };
    c.video_display_name = [](int, char* out, size_t size, int* width, int* height) {
        *width = *height = 0;
        // snprintf returns the full length even when it cuts the text: with a size of 4 the buffer
        // holds "Dis" and the result is still 7. Without a buffer the result is 0.
        return out && size ? std::snprintf(out, size, "Display") : 0;
    };
    c.state_save = [] {};
    c.state_load = [] {};
    c.mods_list_game_mods = [] { return std::vector<ModEntry>{}; };
    c.mods_list_texture_packs = [] { return std::vector<ModEntry>{}; };
    c.mods_set_mod_enabled = [](const std::string&, bool) {};
    c.mods_set_pack_enabled = [](const std::string&, bool) {};
    c.mods_move_mod = [](const std::string&, int) {};
    c.mods_move_pack = [](const std::string&, int) {};
    c.mods_game_dir = [] { return std::string(); };
    c.mods_textures_dir = [] { return std::string(); };
    c.mods_dump_dir = [] { return std::string(); };
    c.mods_open_folder = [](const std::string&) {};
    c.mods_mod_summary = [](const ModEntry&) { return std::string(); };
    c.mods_pack_summary = [](const ModEntry&) { return std::string(); };
    c.mods_fingerprint = [] { return std::string(); };
    c.mods_active_fingerprint = [] { return std::string(); };
    c.texpack_dumped_count = [] { return u32(0); };
    c.texpack_set_preload = [](bool) {};
    c.texpack_set_dumping = [](bool) {};
    c.launcher_action = [](int, const char*) {};
    c.launcher_refresh_game_menu = [] {};
    // The text is emptied, so the caller never reads an unset buffer, but progress is not written:
    // the caller has to give it a starting value.
    c.launcher_pack_status = [](char* text, size_t size, f32*) {
        if (text && size) text[0] = 0;
        return i32(0);
    };
    c.launcher_hd_pack_kind = [] { return i32(0); };
    c.start_pack_download = [](i32) {};
    c.launcher_curl_state = [] { return i32(0); };
    c.launcher_randomizer_state = [] { return i32(0); };
    // The page is left as it was, and false reports no change in the seeds.
    c.list_randomizer_seeds = [](EMBR::RandomizerPage&) { return false; };
    c.save_randomizer_options = [](const std::string&) {};
    c.start_randomizer = [](const std::string&) {};
    c.launcher_randomizer_cancel = [] {};
    c.choose_game_to_play = [](const std::string&) {};
    c.launcher_open_randomizer_page = [] {};
    c.embr_rumble_set_level = [](int) {};
    c.embr_rumble_set_heartbeat = [](bool) {};
    // The idle setter keeps nothing, so this stays 3, the top of the range, whatever level was set
    // before.
    c.embr_rumble_level = [] { return 3; };
    c.embr_rumble_heartbeat = [] { return false; };
    return c;
}

// Filled while the program's static objects are being set up, so calls work from main onwards
// without any registration. A static initializer in another source file may run earlier and must
// not rely on it.
OverlayHostCalls g_host = make_idle();

}  // namespace

// Returned by value, so a caller can replace a few entries and hand the result to
// overlay_set_host_calls without touching the record in force.
OverlayHostCalls overlay_host_calls_idle() {
    return make_idle();
}

// A null entry falls back to the idle function, not to the one registered before: passing a record
// with only state_save set makes all the others idle again. No entry is ever null afterwards, so
// callers need no test. The entries are copied one at a time without a lock, so no other thread
// may be calling through the record meanwhile.
void overlay_set_host_calls(const OverlayHostCalls& calls) {
    const OverlayHostCalls idle = make_idle();
#define OVERLAY_HOST_TAKE(name) g_host.name = calls.name ? calls.name : idle.name;
    OVERLAY_HOST_ENTRIES(OVERLAY_HOST_TAKE)
#undef OVERLAY_HOST_TAKE
}

// Refers to the record itself and not to a copy, so a reference kept by a caller also shows
// entries registered later.
const OverlayHostCalls& overlay_host() {
    return g_host;
}
