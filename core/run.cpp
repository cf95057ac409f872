/*
 * Picks the program's mode from the first arguments and carries out a game run's start-up. A game
 * run gathers its options from the environment, a settings file and the command line, loads the
 * user's settings, reserves memory, loads the game's code and the recompiled module, installs the
 * hooks and opens the video, in that order. It then starts the game's main thread and hands over
 * to the frame loop, whose result becomes the exit code. Outside steps go mostly through RunOps,
 * while choices that other parts read, such as native_fps and run_muted, are plain globals.
 */
#include "core/run.h"

#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "cairn/cairn.h"
#include "content/mods.h"
#include "content/texpack.h"
#include "core/code.h"
#include "core/frame.h"
#include "core/native.h"
#include "core/stats.h"
#include "discord/discord.h"
#include "game/view.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gx.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/services/dsp.h"
#include "guest/services/service.h"
#include "launcher/launcher.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "video/video.h"

// The settings file or --mute can set this; nothing here clears it, so a file that says false does
// not undo the option.
bool run_muted = false;
bool run_input_none = false;
int native_power_saving = 0;
// -1 until native_interp_decide has looked at the environment, then 0 or 1 for the rest of the
// run.
int native_interp_allowed = -1;
int native_fps = 60;

int native_interp_decide() {
    if (native_interp_allowed < 0) native_interp_allowed = plat::env_get("VXN_NO_INTERP") ? 0 : 1;
    return native_interp_allowed;
}

namespace {

constexpr size_t settings_file_limit = 8191;
constexpr size_t game_path_limit = 4095;
constexpr size_t video_key_limit = 31;
constexpr const char* usual_settings = "user/embr/settings.ini";
constexpr const char* beside_settings = "../embr/settings.ini";

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The VXN_SETTINGS file: a flat object of quoted keys with values.
void apply_settings_file(const char* path, RunOptions& opts, const RunOps& ops) {
    // Only a regular file: a FIFO would hold the start up, a device never end.
    std::string text;
    // A file over the limit is not refused: parsing goes on with the text that the read gave.
    plat::ReadResult read = plat::file_read_regular(path, settings_file_limit, &text);
    if (read != plat::ReadResult::Read && read != plat::ReadResult::TooLarge) return;
    size_t pos = 0;
    // Jumps from quote to quote and does not check braces or commas. In {"scale": 3, "mute": true}
    // the first key is scale, its value 3 ends at the comma, and the next quote found opens mute.
    // Backslash escapes are not known: a quote ends the string. A missing quote or colon stops the
    // parsing, and what was applied before it stays.
    for (;;) {
        size_t q = text.find('"', pos);
        if (q == std::string::npos) break;
        size_t q2 = text.find('"', q + 1);
        if (q2 == std::string::npos) break;
        std::string key = text.substr(q + 1, q2 - q - 1).substr(0, 31);
        size_t colon = text.find(':', q2 + 1);
        if (colon == std::string::npos) break;
        size_t v = colon + 1;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t' || text[v] == '\r' || text[v] == '\n')) v++;
        std::string value;
        if (v < text.size() && text[v] == '"') {
            size_t end = text.find('"', v + 1);
            if (end == std::string::npos) break;
            value = text.substr(v + 1, end - v - 1);
            pos = end + 1;
        } else {
            size_t end = text.find_first_of(",}\r\n", v);
            if (end == std::string::npos) end = text.size();
            value = text.substr(v, end - v);
            pos = end;
        }
        value = value.substr(0, 63);
        if (key == "scale") {
            // atoi gives 0 for text that is not a number, so such a value leaves the scale as it
            // was.
            int s = std::atoi(value.c_str());
            if (s >= 1) opts.scale = s;
        } else if (key == "mute") {
            if (value == "true") run_muted = true;
        } else {
            // The answer is not looked at, so an unknown key here does not stop the run as it does
            // on the command line.
            ops.video_set_option(key.c_str(), value.c_str());
        }
        if (pos >= text.size()) break;
    }
}

// The game run's options; returns 0, or the exit code of a bad option.
int read_options(int argc, char** argv, RunOptions& opts, const RunOps& ops) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // Matches an option whose value is the next argument, and moves i past that value,
        // whatever it looks like. As the last argument the option has no value and gets nullptr,
        // so a lone --dump falls through to the unknown-option message.
        auto value_of = [&](const char* name) -> const char* {
            if (std::strcmp(a, name) != 0 || i + 1 >= argc) return nullptr;
            return argv[++i];
        };
        if (!std::strcmp(a, "--play")) continue;
        if (!std::strcmp(a, "--input=none")) {
            run_input_none = true;
        } else if (!std::strcmp(a, "--mute")) {
            run_muted = true;
        } else if (const char* v = value_of("--dump")) {
            opts.game_path = v;
        } else if (const char* v = value_of("--module")) {
            opts.module_path = v;
        } else if (const char* v = value_of("--settings")) {
            opts.settings_path = v;
        } else if (const char* v = value_of("--texture-pack")) {
            // Loaded while the arguments are still being read. The flag tells mods_apply_at_start
            // later that a pack was named here.
            ops.texpack_load_pack(v);
            opts.texture_pack_given = true;
        } else if (starts_with(a, "--volume=")) {
            int v = std::atoi(a + 9);
            // Kept within 0 to 100: 150 becomes 100, and text that is not a number becomes 0,
            // which is silence.
            opts.volume = v < 0 ? 0 : v > 100 ? 100 : v;
        } else if (starts_with(a, "--scale=")) {
            int v = std::atoi(a + 8);
            // Unlike in the settings file, a value below 1 is replaced by 2 and does not leave the
            // earlier scale.
            opts.scale = v >= 1 ? v : 2;
        } else if (starts_with(a, "--fps=")) {
            // Kept as given; run_game rounds it, and takes 0 as no choice.
            opts.fps = std::atoi(a + 6);
        } else if (!std::strcmp(a, "--preload-shaders=off")) {
            ops.pica_hw_set_cache_files(false);
        } else if (starts_with(a, "--power-saving=")) {
            const char* v = a + 15;
            // Anything other than "on" or "1" turns it off. The field is negative when the option
            // was not given, which run_game tests for.
            opts.power_saving = !std::strcmp(v, "on") || !std::strcmp(v, "1") ? 1 : 0;
        } else if (starts_with(a, "--") && std::strchr(a, '=')) {
            // Any other --name=value goes to the video options: --window-aspect=4:3 becomes the
            // key window_aspect with the value 4:3. Dashes are changed in the key alone.
            const char* eq = std::strchr(a, '=');
            std::string key(a + 2, size_t(eq - (a + 2)));
            key = key.substr(0, video_key_limit);
            for (char& c : key)
                if (c == '-') c = '_';
            if (ops.video_set_option(key.c_str(), eq + 1) != 0) {
                log_printf("native: unknown option or value %s\n", a);
                return exit_command_line;
            }
        } else {
            log_printf("native: unknown option %s\n", a);
            return exit_command_line;
        }
    }
    return 0;
}

// Takes the first line of the file, without its line end. False means no file or an empty first
// line; *out is left alone only when the file cannot be opened.
bool read_game_path_file(std::string* out) {
    std::FILE* f = std::fopen("user/embr/game-path.txt", "rb");
    if (!f) return false;
    std::string text(game_path_limit, '\0');
    size_t n = std::fread(text.data(), 1, game_path_limit, f);
    std::fclose(f);
    text.resize(n);
    size_t cut = text.find_first_of("\r\n");
    if (cut != std::string::npos) text.resize(cut);
    *out = text;
    return !text.empty();
}

}  // namespace

// Reads native_interp_allowed as it stands, and an undecided -1 would print as interpolated.
// Callers therefore run native_interp_decide first.
void native_print_fps_line(int rate) {
    log_printf("native: %d FPS (the game's own 60%s)\n", rate,
               rate == 60              ? ""
               : native_interp_allowed ? ", the pictures between interpolated"
                                       : ", no interpolation: each frame shown longer");
}

namespace {

// The order of the sources decides who wins: EMBR_DUMP and the VXN_SETTINGS file are applied
// first, the command line over them. A step that fails returns its exit code at once, before the
// main thread exists.
int run_game(int argc, char** argv, const RunOps& ops) {
    RunOptions opts;
    // From here an interrupt, terminate or hang-up ends the run as closing
    // the window does (the frame loop's shut-down, the log's last line); one
    // that comes while the log is being made is only noted too, so that no
    // half-made log is left. A real second request ends the run at once
    // with a short last line.
    plat::end_requests_install();
    plat::end_requests_last_words(log_signal_exit_line);
    ops.log_start("user/logs");
    ops.log_start_report();
    // The switches are read at once, so that a value they refuse is said at
    // the start, whatever the game goes on to use.
    kernel_switches();
    services_switches();
    native_stats_read_switches();
    if (const char* dump = plat::env_get("EMBR_DUMP")) opts.game_path = dump;
    if (const char* file = plat::env_get("VXN_SETTINGS"); file && *file) apply_settings_file(file, opts, ops);
    ops.timer_resolution();
    if (int rc = read_options(argc, argv, opts, ops)) return rc;

    // Without the option, machines with four processors or fewer get power saving.
    int saving = opts.power_saving >= 0 ? opts.power_saving : ops.host_processor_count() <= 4 ? 1 : 0;
    native_power_saving = saving;
    ops.kernel_set_power_saving(saving);

    // The file is the last resort, read when neither --dump nor EMBR_DUMP named a game.
    if (opts.game_path.empty() && !read_game_path_file(&opts.game_path)) {
        log_printf("native: no dump (--dump <path>)\n");
        return exit_command_line;
    }
    int region = ops.release_of(opts.game_path.c_str());
    // An unrecognised file leaves dump_region as it was. It does not end the run here; loading the
    // code does that if need be.
    if (region >= 0) dump_region = region;
    if (opts.module_path.empty()) opts.module_path = "user/embr/recomp/embr_aot.dll";
    // A folder already set in the environment is kept.
    if (!plat::env_get("VXN_SAVE_DIR")) plat::env_set("VXN_SAVE_DIR", "user/native-save");
    ops.embr_saves_start("user", run_input_none);

    // The usual file, else the one of a folder beside the working folder
    // where that exists; with neither the usual one (the first settings
    // write makes it), so that a first run keeps its states, mods and
    // backups under the working folder too.
    std::string settings = opts.settings_path;
    if (settings.empty())
        settings =
            ops.file_exists(usual_settings) || !ops.file_exists(beside_settings) ? usual_settings : beside_settings;
    ops.settings_load(settings.c_str());
    // At most one of the two is set: the 4:3 aspect is looked at only when the 3DS mode is off.
    if (ops.settings_apply_3ds_mode())
        ops.video_set_option("layout", "stacked");
    else if (ops.settings_aspect_4_3())
        ops.video_set_option("window_aspect", "4:3");
    ops.embr_discord_start(0);

    // The user folder is the parent of the settings file's folder: user/embr/settings.ini gives
    // the folder user/embr/ and the path user/embr/.. for it. A bare file name gives an empty
    // folder and ./.. instead.
    size_t sep = settings.find_last_of("/\\");
    std::string folder = sep == std::string::npos ? std::string() : settings.substr(0, sep + 1);
    std::string user = (folder.empty() ? std::string("./") : folder) + "..";
    std::string program;
    // SDL hands over a string that the caller must free. If it has none, program stays empty.
    if (char* base = SDL_GetBasePath()) {
        program = base;
        SDL_free(base);
    }
    ops.mods_set_paths(user.c_str(), settings.c_str(), program.c_str());
    ops.launcher_game_menu_start(user.c_str());
    ops.mods_apply_at_start(opts.texture_pack_given);

    // The name carries the region, so that entries noted for one release are not mixed with
    // another's: region 1 gives recomp-jit-entries-europe-native.txt. Any value but 1 and 2 counts
    // as core.
    const char* word = dump_region == 1 ? "europe" : dump_region == 2 ? "japan" : "core";
    std::string entries = folder + "recomp-jit-entries-" + word + "-native.txt";
    ops.native_entries_open(entries.c_str());

    // Only 0 takes the setting; any other rate (a negative one too) is rounded.
    int fps = native_round_fps(opts.fps != 0 ? opts.fps : ops.settings_frame_rate());

    if (ops.guest_mem_reserve() != 0) {
        log_printf("native: cannot reserve guest address space\n");
        return exit_startup_failed;
    }
    if (ops.game_code_load(opts.game_path.c_str()) != 0) return exit_startup_failed;

    // fps is already rounded, so anything but 60 is above it. The decision is made here, before
    // the line below reads it.
    ops.fi_set_enabled(native_interp_decide() && fps != 60);
    native_print_fps_line(fps);
    native_fps = fps;
    ops.video_set_fps(fps);
    ops.kernel_set_frame_limiter(0);

    if (!ops.file_exists(opts.module_path.c_str())) {
        log_printf("native: no recompiled code at %s: build it in the launcher (Native code)\n",
                   opts.module_path.c_str());
        return exit_startup_failed;
    }
    if (ops.native_load(opts.module_path.c_str(), game_code_sha256) != 0) return exit_startup_failed;
    // The change is made to the loaded module, so it has to follow native_load, and it precedes
    // the start of the game's main thread.
    ops.apply_code_mods();

    // The hooks from here to kernel_init are in place before the game's main thread starts, so its
    // first calls already meet them.
    ops.texpack_start();
    ops.gsp_hook_gx_enqueue();
    ops.embr_trace_gxq_install();
    ops.embr_trace_hooklog_install();
    ops.embr_trace_snd_install();
    ops.embr_cheats_install();
    ops.embr_stream_hold_install();
    ops.embr_view_hooks_install();
    ops.embr_trace_vsync_install();
    ops.kernel_init();

    // Muting sets the output to 0 and leaves opts.volume alone; otherwise 80 becomes 0.8.
    ops.dsp_audio_set_volume(run_muted ? 0.0f : float(opts.volume) / 100.0f);
    ops.overlay_set_display_options(video_is_fullscreen(), video_resolution(), video_vsync(),
                                    run_muted ? 0 : opts.volume, video_aniso(), video_filter_is_fsr(),
                                    native_power_saving != 0);
    video_input_off = run_input_none;
    if (ops.video_init(opts.scale) != 0) {
        log_printf("native: video init failed\n");
        // The message names the log itself, or its folder when there is no path to give.
        ops.video_no_driver_message(log_path()[0] ? log_path() : "user/logs");
        return exit_startup_failed;
    }
    ops.boot_lines(fps);
    ops.cairn_before_game();
    MainThreadResult* main_thread = ops.kernel_start_main_thread(game_code_entry);
    if (!main_thread) return exit_startup_failed;  // the kernel has said why
    // Set once there is a main thread, so a start-up that failed above leaves it false.
    native_game_running.store(true);
    return ops.frame_loop(main_thread);
}

// Reads from the third argument on, as the second is --prepare itself. game and done point into
// argv and stay null when not given; of a repeated option the last counts.
int prepare(int argc, char** argv, const RunOps& ops) {
    const char* game = nullptr;
    const char* done = nullptr;
    for (int i = 2; i < argc; i++) {
        if (starts_with(argv[i], "--game="))
            game = argv[i] + 7;
        else if (starts_with(argv[i], "--done="))
            done = argv[i] + 7;
        else {
            std::printf("tidewell --prepare: unknown option %s\n", argv[i]);
            std::fflush(stdout);
            return exit_command_line;
        }
    }
    // Its progress lines go to standard output, which an outside launcher reads.
    if (plat::fd_kind(plat::fd_stdout) == plat::FdKind::Invalid) {
        plat::console_attach();
        plat::console_reopen(plat::fd_stdout);
    }
    return ops.launcher_prepare(game, done);
}

// The real module step's share of a game mod's code change.
void apply_code_mods() {
    GameCodeChange change;
    // Without a code change there is nothing to apply and the module stays as loaded.
    if (!game_code_take_change(&change)) return;
    // Both the original and the changed bytes are passed, each with its own size.
    native_apply_code_mods(change.text_address, change.original.data(), u32(change.original.size()),
                           change.changed.data(), u32(change.changed.size()));
}

// The early release check reports nothing: the code loader opens the file
// again and says what it is.
int release_of(const char* path) {
    GameFile* f = dump_open_quiet(path);
    if (!f) return -1;
    u8 header[512];
    u64 offset = 0;
    int unencrypted = 0;
    int region = -1;
    // The header holds something only when this returns 0. A file without an NCCH gives -1, the
    // same answer as one that cannot be opened.
    if (dump_find_ncch(f, header, &offset, &unencrypted) == 0) {
        u64 program_id = 0;
        // The program ID is eight bytes at 0x118 of the NCCH header. It is copied because a byte
        // array need not be aligned for a u64.
        std::memcpy(&program_id, header + 0x118, sizeof program_id);
        region = dump_region_of_title(program_id);
    }
    dump_close(f);
    return region;
}

bool file_exists(const char* path) {
    return plat::is_file(path);
}

}  // namespace

// Called after video_init, so the lines show the values the run really starts with and not just
// those asked for.
void native_boot_lines(int fps) {
    // Cut to 159 characters, then stripped of trailing blanks, so that a name made of blanks also
    // ends up as the unknown processor.
    std::string cpu = plat::processor_name().substr(0, 159);
    while (!cpu.empty() && (cpu.back() == ' ' || cpu.back() == '\t')) cpu.pop_back();
    if (cpu.empty()) cpu = "an unknown processor";
    char resolution[64];
    // A resolution of 0 stands for following the window, so it is not printed as a factor.
    if (video_resolution() == 0)
        std::snprintf(resolution, sizeof resolution, "the window's internal resolution");
    else
        std::snprintf(resolution, sizeof resolution, "%dx internal resolution", video_resolution());
    char aniso[16];
    if (video_aniso() > 1)
        std::snprintf(aniso, sizeof aniso, "%dx", video_aniso());
    else
        std::snprintf(aniso, sizeof aniso, "off");
    const char* avx = plat::cpu_has_avx2() ? "AVX2 yes" : plat::cpu_has_avx() ? "AVX2 no (AVX yes)" : "AVX2 no, AVX no";
    plat::MemoryFacts mem;
    // If the system does not say, both sizes print as 0.0 GB.
    if (!plat::memory_facts(&mem)) mem = {};
    // Turns bytes into units of 1024 cubed: 17179869184 bytes print as 16.0.
    constexpr double gib = 1.0 / (1024.0 * 1024.0 * 1024.0);
    log_printf(
        "native: running at %s, %d FPS, V-Sync %s, %s upscaling, anisotropic filtering %s, power-saving waits "
        "%s; on %s, %d threads, %s, %.1f GB of memory (%.1f GB free)\n",
        resolution, fps, video_vsync() ? "on" : "off", video_filter_name(), aniso, kernel_power_saving() ? "on" : "off",
        cpu.c_str(), plat::processor_count(), avx, double(mem.total) * gib, double(mem.available) * gib);
    log_printf("native: boot (input=%s, audio=%s)\n", run_input_none ? "none" : "default", run_muted ? "muted" : "on");
}

namespace {

// Binds the default FrameOps, so that run_game needs to know only the main thread's result.
int frame_loop(MainThreadResult* main_thread) {
    return native_frame_loop(main_thread, frame_ops_default());
}

// The entries are matched to RunOps by position, so a new member needs its entry at the same
// place. Two neighbours of the same type could be swapped without a compile error.
const RunOps g_default_ops = {
    launcher_main,
    launcher_direct,
    launcher_prepare,
    log_start,
    log_start_report,
    plat::timer_resolution_1ms,
    texpack_load_pack,
    pica_hw_set_cache_files,
    video_set_option,
    plat::processor_count,
    kernel_set_power_saving,
    release_of,
    embr_saves_start,
    settings_load,
    settings_apply_3ds_mode,
    settings_aspect_4_3,
    embr_discord_start,
    mods_set_paths,
    launcher_game_menu_start,
    mods_apply_at_start,
    native_entries_open,
    settings_frame_rate,
    guest_mem_reserve,
    game_code_load,
    fi_set_enabled,
    video_set_fps,
    kernel_set_frame_limiter,
    file_exists,
    native_load,
    apply_code_mods,
    texpack_start,
    gsp_hook_gx_enqueue,
    embr_trace_gxq_install,
    embr_trace_hooklog_install,
    embr_trace_snd_install,
    embr_cheats_install,
    embr_stream_hold_install,
    embr_view_hooks_install,
    embr_trace_vsync_install,
    kernel_init,
    dsp_audio_set_volume,
    overlay_set_display_options,
    video_init,
    video_no_driver_message,
    native_boot_lines,
    cairn_before_game,
    kernel_start_main_thread,
    frame_loop,
};

}  // namespace

const RunOps& run_ops_default() {
    return g_default_ops;
}

// Rounds down to one of the four rates the program runs at: 143 gives 120, and anything below 90,
// negative values included, gives 60.
int native_round_fps(int rate) {
    if (rate >= 144) return 144;
    if (rate >= 120) return 120;
    if (rate >= 90) return 90;
    return 60;
}

// With no arguments at all the game runs on its defaults; with just the program's name the
// launcher opens.
int native_main(int argc, char** argv, const RunOps& ops) {
    if (argc <= 0) return run_game(0, argv, ops);
    if (argc == 1) return ops.launcher_main(true);
    const char* first = argv[1];
    if (argc == 2 && !std::strcmp(first, "--launcher")) return ops.launcher_main(false);
    if (!std::strcmp(first, "--direct")) {
        if (argc == 2) return ops.launcher_direct(nullptr, 0, nullptr);
        // The arguments after --game= are passed on untouched. With any other word there, --direct
        // falls through to run_game, whose option reader refuses it with exit code 2; --launcher
        // with further arguments ends the same way.
        if (starts_with(argv[2], "--game=")) return ops.launcher_direct(argv[2] + 7, argc - 3, argv + 3);
    }
    if (!std::strcmp(first, "--prepare")) return prepare(argc, argv, ops);
    return run_game(argc, argv, ops);
}
