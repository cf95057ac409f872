/*
 * Joins the program's modules by handing each one the functions it needs from the others, mostly
 * as records of calls, in a single pass. The pass mainly fills and passes on these records; the
 * small lambdas in them run later, when the receiving module calls them, and read the global state
 * of that moment. Several functions go to more than one module, such as the Cairn write pair, the
 * test clock and the overlay's visibility, so that those modules get the same answer. The
 * renderers, the video code, the overlay and the launcher are connected towards the end.
 */
#include "core/calls.h"

#include <SDL.h>

#include "base/activity.h"
#include "base/settings.h"
#include "cairn/cairn.h"
#include "content/mods.h"
#include "content/romfs.h"
#include "content/texpack.h"
#include "core/code.h"
#include "core/frame.h"
#include "core/run.h"
#include "discord/discord.h"
#include "game/extras.h"
#include "game/extras/rumble.h"
#include "game/hooks/hooks.h"
#include "game/terrain/neighbours.h"
#include "game/view.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "gpu/pica/pica_list.h"
#include "gpu/view/pica_view.h"
#include "guest/audio/audio_device.h"
#include "guest/cpu/memtools.h"
#include "guest/cpu/native.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel.h"
#include "guest/services/apt.h"
#include "guest/services/dsp.h"
#include "guest/services/service.h"
#include "launcher/calls.h"
#include "launcher/game_start.h"
#include "launcher/hd_pack.h"
#include "launcher/launcher.h"
#include "launcher/randomizer_options.h"
#include "launcher/randomizer_task.h"
#include "overlay/host.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "render_gl/pica_gl.h"
#include "render_gl/stream.h"
#include "render_gl/textures.h"
#include "render_vk/pica_vk.h"
#include "render_vk/textures/cache.h"
#include "render_vk/view.h"
#include "state/quick/quick.h"
#include "video/events.h"
#include "video/frame.h"
#include "video/gl/gl.h"
#include "video/gl/present.h"
#include "video/input/controllers.h"
#include "video/input/hid.h"
#include "video/input/state.h"
#include "video/status.h"
#include "video/video.h"
#include "video/vk/hdr.h"
#include "video/vk/setup.h"
#include "video/window.h"

// Each block builds a local record, fills it and hands it to its module's setter, so a new call
// belongs before that setter. The function takes no arguments and reports no failure. It should
// run before the modules need one another, since until then they do not have these calls.
void native_register_calls() {
    native_set_role_hook(kernel_set_thread_role);
    native_set_game_calls({embr_hooks_trap});

    // The three lambdas are matched by position: read the settings, write them, and work out the
    // effective ones from those given. Each asks for the overlay when it is called and keeps no
    // reference to it, so registering them does not touch the overlay.
    settings_set_live({
        [] { return EMBR::Overlay::Get().GetSettings(); },
        [](const EMBR::Settings& s) { EMBR::Overlay::Get().SetSettings(s); },
        [](const EMBR::Settings& s) { return EMBR::EffectiveSettings(s); },
    });

    // The empty braces give every field its default, so a field that is not assigned below holds a
    // defined value instead of whatever was on the stack. The other records started this way rely
    // on the same.
    ServiceHostCalls host{};
    host.prompt_name = overlay_prompt_name;
    host.set_hid_memory = input_set_hid_memory;
    // The region is read at each call and not copied now, so the language and the region follow
    // whatever dump_region holds when a service asks.
    host.system_language = [] { return settings_system_language(dump_region); };
    host.system_region = [] { return settings_system_region(dump_region); };
    // The same Cairn pair is given to the saved states and to the launcher further down, so all
    // three report their save writes to one place. A replacement of either function has to be made
    // in all three records.
    host.save_write_begin = cairn_write_begin;
    host.save_write_end = cairn_write_end;
    host.romfs_mods_active = romfs_mods_active;
    host.romfs_mods_size = romfs_mods_size;
    host.romfs_mods_read = romfs_mods_read;
    host.romfs_note_read = romfs_note_read;
    host.romfs_report_failed_read = romfs_report_failed_read;
    host.randovania_lan = settings_randovania_lan;
    host.seconds_since = input_seconds_since;
    services_set_host_calls(host);

    RomfsCalls romfs{};
    romfs.area_note_file = embr_area_note_file;
    romfs_set_calls(romfs);

    // One clock function serves the services, the memory tools, the hooks, the fi module and the
    // HDR check. Changing it for one alone would put that module's times on another scale than the
    // rest.
    memtools_set_host_calls({input_seconds_since});
    embr_hooks_set_host_calls({input_seconds_since});
    // Fields in braces are matched by position, so the nulls hold the places of the first and the
    // third call, and only the quad extent is supplied. Dropping a null would move the function
    // into the wrong field.
    embr_neighbours_set_calls({nullptr, pica_prev_quad_extent, nullptr});
    // The audio device fills its own record first and only the mute question is added, which
    // therefore has to happen before the record is passed on. run_muted is read at each call, so a
    // change during the run is noticed.
    DspAudioDeviceCalls audio = audio_device_calls();
    audio.muted = [] { return run_muted; };
    dsp_audio_set_device_calls(audio);

    // The handler is registered under the service's name, so the string has to match the name by
    // which the service is looked up, letter for letter.
    service_set_handler("gsp::Gpu", gsp_service);

    PicaCalls pica{};
    pica.draw = pica_draw;
    pica.draw_flush = pica_draw_flush;
    pica.hw_select = pica_hw_select;
    // The lambda fixes the shape of this call: no arguments, and any result is dropped.
    pica.hw_end_list = [] { pica_hw_end_list(); };
    pica.fi_picture_active = fi_picture_active;
    pica.fi_redirect_reg = fi_redirect_reg;
    pica.fi_record_jump = fi_record_jump;
    pica.fi_jump_copy = fi_jump_copy;
    pica.fi_blend_draw = fi_blend_draw;
    pica.fi_restore_uniforms = fi_restore_uniforms;
    pica.touch_recording = &pica_touch_recording;
    pica.touch_record = pica_touch_record;
    pica.touch_abandon = pica_touch_abandon;
    pica.touch_draw = pica_touch_draw;
    pica.seq_write = pica_seq_write;
    pica.order_draw = pica_order_draw;
    pica.own_draws_active = pica_own_draws_active;
    pica.eye_skip_draw = pica_eye_skip_draw;
    pica.under_dim = pica_under_dim;
    pica.wide_probe_fade = embr_wide_probe_fade;
    pica_set_calls(pica);
    // This long list has no field names, so its order must follow the record's declaration
    // exactly. Two neighbours with the same signature could change places and still compile, each
    // then answering the other's question. A new field in the record needs its function at the
    // same position here.
    pica_view_set_calls({embr_wide_probe_touch_dim,
                         embr_overlay_wanted,
                         embr_hud_on_top,
                         embr_overlay_set_shown,
                         embr_wide_frame_reset,
                         embr_state_set_frame_keys,
                         embr_overlay_element_offset,
                         embr_overlay_opacity,
                         embr_overlay_frame_begin,
                         embr_overlay_note_element,
                         embr_overlay_note_alpha,
                         embr_overlay_frame_end,
                         embr_overlay_dialog_line,
                         embr_overlay_skip,
                         embr_overlay_pull_button,
                         embr_overlay_title_backdrop,
                         embr_overlay_touch_marker,
                         embr_overlay_dimmed,
                         embr_wide_probe_top_dim,
                         embr_hud_band,
                         embr_hud_item_slot,
                         embr_hud_item_factor,
                         embr_hud_place_item,
                         embr_view_hud_scale,
                         embr_texture_data_hash,
                         embr_neighbours_in_slots});

    FiHostCalls fi{};
    fi.overlay_shown = embr_overlay_shown;
    fi.test_seconds = input_seconds_since;
    fi.draw_is_fade = embr_draw_is_fade;
    fi_set_host_calls(fi);

    GspHostCalls gsp{};
    gsp.video_uses_opengl = video_uses_opengl;
    gsp.bottom_screen_wanted = video_bottom_screen_wanted;
    gsp.fill_value = embr_fill_value;
    gsp.video_stereo_mode = video_stereo_mode;
    // The GSP's frame accounting reads the frame loop's figures at each game
    // frame, and starts its longest pass and steps over.
    gsp.loop_figures = [](GspLoopFigures* out) {
        *out = GspLoopFigures{native_frame_budget_ms, native_vblank_late_ns, 0, {}};
        // exchange reads the maximum and sets it to 0 in one step, so a value stored by another
        // thread between a separate read and reset cannot be lost. If the longest pass was 21 ms,
        // this call reports 21 and the next one starts from 0. That allows for a single reader: a
        // second caller would take figures the first never sees.
        out->pass_gap_max_ms = native_pass_gap_max_ms.exchange(0);
        // The count of 4 has to match the step arrays on both sides; a fifth step would need this
        // bound raised as well.
        for (int i = 0; i < 4; i++) out->step_max_ms[i] = native_step_max_ms[i].exchange(0);
    };
    // The host calls go in before gsp_register_calls, so the module already has them when it makes
    // its own registrations.
    gsp_set_host_calls(gsp);
    gsp_register_calls();

    // The presenter's HDR check tells the overlay; its dumps run on the test clock.
    video_hdr_set_calls(
        {overlay_set_hdr_info, video_now, input_seconds_since, fi_pictures_made, [] { return gsp_top_frames.load(); }});

    pica_hw_set_renderers({pica_gl_renderer(), pica_vk_renderer()});
    // The OpenGL renderer's translated vertex shaders count in the translator's figures.
    pica_gl_set_host({video_gl_bind_renderer_context, video_gl_bind_compile_context,
                      [](const char* name) -> void* { return SDL_GL_GetProcAddress(name); }, video_gl_compile_shader,
                      video_gl_program_from_shaders, [] { return SDL_GL_GetCurrentContext() ? 1 : 0; }});
    // Any value of ok but 0 counts as compiled, 0 as failed. The counters are atomic, so shaders
    // finished on different threads are all counted.
    pica_gl_set_translator({[](int ok) { (ok ? pica_vk_stats.vs_compiled : pica_vk_stats.vs_failed).fetch_add(1); }});

    StateHostCalls state{};
    // The identity is read when a state asks for it, so it may be set after this registration.
    state.game_identity = [] { return game_code_identity; };
    state.after_load = embr_hooks_after_load;
    state.save_write_begin = cairn_write_begin;
    state.save_write_end = cairn_write_end;
    state_set_host_calls(state);
    // The draw code and the two renderers each get their own selection of the view's functions.
    // All three lists begin with embr_view_active but differ after it, so an entry cannot be
    // copied from one to another by its position.
    pica_draw_set_view_calls({embr_view_active, embr_wide_is_ui_draw, embr_camera_zoom_scale});
    pica_vk_set_view_calls({embr_view_active, embr_wide_copy_scaled, embr_wide_copy_scale, embr_view_ui_scale,
                            embr_view_ui_offset, embr_view_hud_area, embr_wide_find_projection, embr_wide_factor,
                            embr_wide_panel_follow, embr_wide_is_ui_draw, embr_wide_place_ui, embr_wide_apply_panel});
    pica_gl_set_view_calls({embr_view_active, embr_view_skip_touch_draw, embr_view_target_note, embr_wide_adjust_draw,
                            embr_view_hud_area});
    // The renderers keep the colour key as a word and hand their pixels as
    // bytes; the worn tunic's answer is not theirs.
    const auto tunic_color_key = [](i32 code) { return i32(embr_tunic_color_key(code)); };
    const auto tunic_tint = [](i32 code, u32 address, u32 width, u32 height, u32 format, const u8* in, u8* out,
                               u32 out_w, u32 out_h) {
        // The extras work on whole 32-bit pixels, so the casts require both buffers to be aligned
        // to 4 bytes, and out must have room for the pixels of an out_w by out_h image at four
        // bytes each.
        embr_tunic_tint(code, address, width, height, format, reinterpret_cast<const u32*>(in),
                        reinterpret_cast<u32*>(out), out_w, out_h);
    };
    const auto tunic_note_worn = [](i32 code, u32 height) { embr_tunic_note_worn(code, height); };
    // This list has one entry more than the OpenGL list below, embr_buttons_font_cells in fifth
    // place. The tunic functions therefore sit one position later here.
    pica_vk_set_extras_calls({embr_buttons_recognise, embr_buttons_generation, embr_buttons_draw,
                              embr_buttons_fill_replacement, embr_buttons_font_cells, embr_tunic_identify,
                              tunic_color_key, tunic_tint, tunic_note_worn});
    pica_gl_set_extras_calls({embr_buttons_recognise, embr_buttons_generation, embr_buttons_draw,
                              embr_buttons_fill_replacement, embr_tunic_identify, tunic_color_key, tunic_tint,
                              tunic_note_worn});
    // The texture packs at every upload of both renderers.
    const PicaTexpackCalls packs = {
        texpack_active,
        texpack_lookup,
        texpack_take,
        texpack_touch,
        texpack_dump_texture,
        [] { return texpack_dump_generation.load(std::memory_order_relaxed); },
        texpack_set_gpu_callbacks,
    };
    // Both renderers get the same functions, so they share one set of packs, one memory budget and
    // one dumping state. The Vulkan side takes the record by address, the OpenGL side directly.
    pica_vk_textures_set_texpack(&packs);
    pica_gl_set_texpack_calls(packs);
    // This has to be in place before the workers start: a replacement decoded earlier would reach
    // the renderers without the repair. The function runs on the decoding workers, of which there
    // are two to four, so it must cope with being called from several threads at once.
    texpack_set_decoded_call(embr_font_pack_outline);
    pica_gl_stream_set_panel(embr_wide_apply_panel);
    video_set_view_calls({embr_view_original, embr_view_layout, embr_view_bottom_apart});
    // The overlay is started and ended by whichever presenter is in use. Here only those two steps
    // are given, as drawing on Vulkan goes through the frame calls below; the OpenGL hooks carry
    // the drawing function themselves.
    video_vk_set_overlay_hooks({overlay_init_vulkan, overlay_shutdown});
    video_gl_set_hooks({pica_gl_screens_lock, pica_gl_screen_find, pica_gl_screen_fence, overlay_init_opengl,
                        overlay_render_opengl, overlay_shutdown});
    VideoFrameCalls frame{};
    frame.view_set_active = embr_view_set_active;
    frame.view_frame = embr_view_frame;
    frame.input_give_back = embr_input_give_back;
    frame.overlay_pump = overlay_pump;
    frame.overlay_visible = overlay_visible;
    frame.overlay_launcher_mode = overlay_launcher_mode;
    frame.overlay_set_touch_rect = overlay_set_touch_rect;
    frame.overlay_render_vulkan = overlay_render_vulkan;
    frame.gl_screen_copy = [](u32 address, u8* out) { return pica_gl_screen_copy(address, out); };
    video_set_frame_calls(frame);
    input_set_hooks({embr_rumble_controller, embr_buttons_device_changed});
    // Rumble pauses while the settings overlay is shown.
    embr_rumble_set_frame_calls({nullptr, overlay_visible, nullptr});
    input_set_view_calls({embr_input_touch_mode, embr_input_held_back, embr_input_touch_from_pad});
    // The game's controls come back only once the settings are closed.
    embr_input_set_overlay_shown([] { return EMBR::Overlay::Get().visible.load() ? 1 : 0; });
    // The pad steers the touch marker with the sticks the input module holds.
    embr_input_set_sticks(input_sticks);
    // What the window's events can set off. overlay_visible is the same function that the frame
    // calls and the rumble received, so all of them agree on whether the settings are open.
    VideoEventCalls events{};
    events.overlay_handle_event = overlay_handle_event;
    events.overlay_visible = overlay_visible;
    events.overlay_capturing_binding = overlay_capturing_binding;
    events.overlay_launcher_mode = overlay_launcher_mode;
    events.overlay_wants_text_input = overlay_wants_text_input;
    events.overlay_toggle = overlay_toggle;
    events.overlay_set_fullscreen = overlay_set_fullscreen;
    events.release_touch = embr_input_release_touch;
    events.touch_mouse_allowed = embr_touch_mouse_allowed;
    events.touch_from_window = embr_touch_from_window;
    events.buttons_is_pad_style = embr_buttons_is_pad_style;
    // The overlay's record gets these two functions as well, so a state saved or loaded from an
    // event and one from the menu take the same path.
    events.state_save = state_save;
    events.state_load = state_load;
    video_set_event_calls(events);

    // What the overlay's bridge carries out for the menu. The launcher's HD
    // pack and randomizer tasks are not there yet: the idle record's calls
    // stand for them.
    OverlayHostCalls overlay = overlay_host_calls_idle();
    // From here on each assignment replaces the idle record's function, the launcher's tasks
    // further down included. A field that is not assigned keeps the idle one.
    overlay.settings_save = settings_save;
    overlay.native_request_exit = native_request_exit;
    overlay.native_set_fps = native_set_fps;
    overlay.native_set_power_saving = native_set_power_saving;
    overlay.apt_swkbd_finish = apt_swkbd_finish;
    overlay.dsp_audio_set_volume = dsp_audio_set_volume;
    overlay.dsp_audio_set_directsound = dsp_audio_set_directsound;
    overlay.dsp_audio_take_directsound_switch = dsp_audio_take_directsound_switch;
    overlay.fi_enabled = fi_enabled;
    overlay.fi_picture_count = fi_pictures_made;
    overlay.gsp_game_frame_count = [] { return gsp_top_frames.load(); };
    overlay.video_stereo_mode = video_stereo_mode;
    overlay.video_set_fullscreen = video_set_fullscreen;
    overlay.video_set_display = video_set_display;
    overlay.video_set_resolution = video_set_resolution;
    overlay.video_set_vsync = video_set_vsync;
    overlay.video_set_aniso = video_set_aniso;
    overlay.video_set_option = video_set_option;
    overlay.video_display_count = video_display_count;
    overlay.video_display_name = video_display_name;
    overlay.state_save = state_save;
    overlay.state_load = state_load;
    overlay.mods_list_game_mods = mods_list_game_mods;
    overlay.mods_list_texture_packs = mods_list_texture_packs;
    overlay.mods_set_mod_enabled = mods_set_mod_enabled;
    overlay.mods_set_pack_enabled = mods_set_pack_enabled;
    overlay.mods_move_mod = mods_move_mod;
    overlay.mods_move_pack = mods_move_pack;
    overlay.mods_game_dir = mods_game_dir;
    overlay.mods_textures_dir = mods_textures_dir;
    overlay.mods_dump_dir = mods_dump_dir;
    overlay.mods_open_folder = mods_open_folder;
    overlay.mods_mod_summary = mods_mod_summary;
    overlay.mods_pack_summary = mods_pack_summary;
    overlay.mods_fingerprint = mods_fingerprint;
    overlay.mods_active_fingerprint = mods_active_fingerprint;
    // The count covers this run only. The two switches after it act on the running unit, and
    // turning dumping on starts a new dumping period, which the renderers notice through the
    // generation number given to them above.
    overlay.texpack_dumped_count = texpack_dumped_count;
    overlay.texpack_set_preload = texpack_set_preload;
    overlay.texpack_set_dumping = texpack_set_dumping;
    overlay.launcher_action = launcher_action;
    overlay.embr_rumble_set_level = embr_rumble_set_level;
    overlay.embr_rumble_set_heartbeat = embr_rumble_set_heartbeat;
    overlay.embr_rumble_level = embr_rumble_level;
    overlay.embr_rumble_heartbeat = embr_rumble_heartbeat;
    overlay.launcher_refresh_game_menu = launcher_refresh_game_menu;
    // This lambda and the next two exist for their casts, which turn the launcher's own result
    // types into i32. The text is written into the caller's buffer, whose size is passed along
    // with it.
    overlay.launcher_pack_status = [](char* text, size_t size, f32* progress) {
        return i32(launcher_pack_status(text, size, progress));
    };
    overlay.launcher_hd_pack_kind = [] { return i32(launcher_hd_pack_kind()); };
    overlay.launcher_curl_state = [] { return i32(launcher_curl_state()); };
    overlay.start_pack_download = [](i32 which) { launcher::StartPackDownload(which); };
    overlay.launcher_randomizer_state = launcher_randomizer_state;
    overlay.list_randomizer_seeds = launcher::ListRandomizerSeeds;
    overlay.save_randomizer_options = launcher::SaveRandomizerOptions;
    overlay.start_randomizer = launcher::StartRandomizer;
    overlay.launcher_randomizer_cancel = launcher_randomizer_cancel;
    overlay.choose_game_to_play = launcher::ChooseGameToPlay;
    overlay.launcher_open_randomizer_page = launcher_open_randomizer_page;
    overlay_set_host_calls(overlay);

    LauncherCalls launcher = launcher_calls_idle();
    // The other half of the exchange with the overlay: the launcher posts a snapshot of its state
    // here, and the menu's choices come back through the launcher functions in the record above.
    launcher.overlay_post = [](const EMBR::LauncherSnapshot& s) { EMBR::Overlay::Get().SetLauncher(s); };
    launcher.overlay_set_launcher_mode = [](bool on) { overlay_set_launcher_mode(on ? 1 : 0); };
    launcher.overlay_set_display_options = overlay_set_display_options;
    launcher.overlay_load_native_settings = overlay_load_native_settings;
    launcher.video_set_option = video_set_option;
    launcher.video_init = video_init;
    launcher.video_no_driver_message = video_no_driver_message;
    launcher.video_show_window = video_show_window;
    launcher.video_frame = video_frame;
    launcher.video_shutdown = video_shutdown;
    // SDL requires events to be pumped on the thread that initialised its video part, so the
    // launcher has to make this call from there.
    launcher.pump_events = [] { SDL_PumpEvents(); };
    launcher.embr_saves_start = embr_saves_start;
    launcher.cairn_get_status = cairn_get_status;
    launcher.cairn_wait_check = cairn_wait_check;
    launcher.cairn_recheck = cairn_recheck;
    launcher.cairn_keep_local = cairn_keep_local;
    launcher.cairn_use_server = cairn_use_server;
    launcher.cairn_retry = cairn_retry;
    launcher.cairn_write_begin = cairn_write_begin;
    launcher.cairn_write_end = cairn_write_end;
    launcher.embr_discord_start = embr_discord_start;
    launcher.embr_discord_hold = embr_discord_hold;
    launcher.embr_discord_stop = embr_discord_stop;
    launcher.mods_set_paths = mods_set_paths;
    // The rows are built afresh at each call, so a mod switched on or off shows at the next one.
    launcher.mods_game_mods = [] {
        std::vector<LauncherGameMod> rows;
        for (const ModEntry& m : mods_list_game_mods()) {
            std::string info = mods_seed_info(m);
            // The third field is true only when the mod has seed text: a mod without any gives its
            // name, its enabled state, false and an empty text.
            rows.push_back({m.name, m.enabled, !info.empty(), info});
        }
        return rows;
    };
    launcher.mods_set_mod_enabled = mods_set_mod_enabled;
    launcher.mods_user_dir = mods_user_dir;
    launcher.mods_textures_dir = mods_textures_dir;
    launcher.sleep_ms = plat::sleep_ms;
    launcher_set_calls(launcher);
}
