/*
 * Runs native_main against a table of fakes and checks which steps it calls, in what order, with
 * which arguments, exit codes and standard error text. The fakes from recording_ops write one line
 * per call into g_calls and, where a test steers the outcome, answer from g_answer; full_run is
 * the expected list for a plain game run. The Setup fixture resets these and the run's own globals
 * and environment, and its run() builds the argument vector and keeps standard error in err. A
 * test with several cases calls SetUp() again for each, so answers have to be set after SetUp()
 * and before run(). The boot line test at the end uses no fakes: it compares native_boot_lines
 * with the real machine facts and video options.
 */
#include "core/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/native.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "probe.h"
#include "video/options.h"

namespace fs = std::filesystem;

namespace {

// What the fakes saw, in order, and what they answer.
std::vector<std::string> g_calls;
// The defaults describe a run that gets through to the frame loop: 0 is success for the steps that
// can fail, the module is there, and eight processors leave power saving off. A region of -1 gives
// the entries file named "core", 1 the one named "europe". Tests change only the answer they are
// about.
struct Answers {
    int reserve = 0;
    int code = 0;
    int load = 0;
    int video = 0;
    int video_option = 0;
    int processors = 8;
    int region = -1;
    int frame_rate = 60;
    int apply_3ds = 0;
    bool aspect_4_3 = false;
    bool module_exists = true;
    bool settings_exists = false;         // user/embr/settings.ini
    bool beside_settings_exists = false;  // ../embr/settings.ini
    int frame_loop = 0;
} g_answer;

// The arguments are part of the text, so comparing the vector checks order and values at once. A
// changed wording here has to be changed in full_run and in the searched strings too.
void note(const std::string& s) {
    g_calls.push_back(s);
}
// Building a std::string from a null pointer is undefined, and some steps do get null: --prepare
// without --game= or --done= is recorded as "launcher_prepare (none) (none)".
std::string q(const char* s) {
    return s ? std::string(s) : std::string("(none)");
}

// The lambdas capture nothing and work through g_calls and g_answer, so a table can be made afresh
// for each run. A step added to RunOps needs a fake here that calls note(), or the order checks
// will not see it.
RunOps recording_ops() {
    RunOps o{};
    // The three launcher fakes return 11, 12 and 13, codes no other fake gives, so ModeChoice can
    // tell from the exit code alone whose result was handed on.
    o.launcher_main = [](bool allow) {
        note(std::string("launcher_main ") + (allow ? "1" : "0"));
        return 11;
    };
    o.launcher_direct = [](const char* game, int count, char** args) {
        std::string s = "launcher_direct " + q(game) + " " + std::to_string(count);
        for (int i = 0; i < count; i++) s += std::string(" ") + args[i];
        note(s);
        return 12;
    };
    o.launcher_prepare = [](const char* game, const char* done) {
        note("launcher_prepare " + q(game) + " " + q(done));
        return 13;
    };
    o.log_start = [](const char* f) {
        note("log_start " + q(f));
        return 0;
    };
    o.log_start_report = [] { note("log_start_report"); };
    o.timer_resolution = [] {
        note("timer_resolution");
        return true;
    };
    o.texpack_load_pack = [](const char* f) {
        note("texpack_load_pack " + q(f));
        return 0;
    };
    o.pica_hw_set_cache_files = [](bool on) { note(std::string("pica_hw_set_cache_files ") + (on ? "1" : "0")); };
    // A non-zero answer means the key or value was refused; the run then ends with exit code 2
    // when the option came from the command line.
    o.video_set_option = [](const char* k, const char* v) {
        note("video_set_option " + q(k) + " " + q(v));
        return g_answer.video_option;
    };
    o.host_processor_count = [] {
        note("host_processor_count");
        return g_answer.processors;
    };
    o.kernel_set_power_saving = [](int on) { note("kernel_set_power_saving " + std::to_string(on)); };
    o.release_of = [](const char* p) {
        note("release_of " + q(p));
        return g_answer.region;
    };
    o.embr_saves_start = [](const char* u, bool n) { note("embr_saves_start " + q(u) + (n ? " 1" : " 0")); };
    o.settings_load = [](const char* p) {
        note("settings_load " + q(p));
        return 0;
    };
    // A non-zero answer makes the run choose the stacked layout and skip settings_aspect_4_3.
    o.settings_apply_3ds_mode = [] {
        note("settings_apply_3ds_mode");
        return g_answer.apply_3ds;
    };
    o.settings_aspect_4_3 = [] {
        note("settings_aspect_4_3");
        return g_answer.aspect_4_3;
    };
    o.embr_discord_start = [](int l) { note(std::string("embr_discord_start ") + (l ? "1" : "0")); };
    // The third argument is left out of the record, so no test here notices a change in it.
    o.mods_set_paths = [](const char* u, const char* s, const char*) { note("mods_set_paths " + q(u) + " " + q(s)); };
    o.launcher_game_menu_start = [](const char* u) { note("launcher_game_menu_start " + q(u)); };
    o.mods_apply_at_start = [](bool g) { note(std::string("mods_apply_at_start ") + (g ? "1" : "0")); };
    o.native_entries_open = [](const char* p) {
        note("native_entries_open " + q(p));
        return 0;
    };
    o.settings_frame_rate = [] {
        note("settings_frame_rate");
        return g_answer.frame_rate;
    };
    o.guest_mem_reserve = [] {
        note("guest_mem_reserve");
        return g_answer.reserve;
    };
    o.game_code_load = [](const char* p) {
        note("game_code_load " + q(p));
        return g_answer.code;
    };
    o.fi_set_enabled = [](bool on) { note(std::string("fi_set_enabled ") + (on ? "1" : "0")); };
    o.video_set_fps = [](int r) { note("video_set_fps " + std::to_string(r)); };
    o.kernel_set_frame_limiter = [](u32 s) { note("kernel_set_frame_limiter " + std::to_string(s)); };
    // The beside path is compared first and whole because it contains "settings.ini" as well and
    // would otherwise get the usual file's answer. A path without that text is taken for the
    // module's.
    o.file_exists = [](const char* p) {
        note("file_exists " + q(p));
        std::string s(p);
        if (s == "../embr/settings.ini") return g_answer.beside_settings_exists;
        return s.find("settings.ini") != std::string::npos ? g_answer.settings_exists : g_answer.module_exists;
    };
    o.native_load = [](const char* p, const u8*) {
        note("native_load " + q(p));
        return g_answer.load;
    };
    o.apply_code_mods = [] { note("apply_code_mods"); };
    o.texpack_start = [] { note("texpack_start"); };
    o.gsp_hook_gx_enqueue = [] { note("gsp_hook_gx_enqueue"); };
    o.embr_trace_gxq_install = [] { note("embr_trace_gxq_install"); };
    o.embr_trace_hooklog_install = [] { note("embr_trace_hooklog_install"); };
    o.embr_trace_snd_install = [] { note("embr_trace_snd_install"); };
    o.embr_cheats_install = [] { note("embr_cheats_install"); };
    o.embr_stream_hold_install = [] { note("embr_stream_hold_install"); };
    o.embr_view_hooks_install = [] { note("embr_view_hooks_install"); };
    o.embr_trace_vsync_install = [] { note("embr_trace_vsync_install"); };
    o.kernel_init = [] { note("kernel_init"); };
    // Recorded as a whole percentage. Adding 0.5 before the cut keeps a float that lands just
    // under a whole number from coming out one lower: 0.4 is written as 40.
    o.dsp_audio_set_volume = [](float v) { note("dsp_audio_set_volume " + std::to_string(int(v * 100 + 0.5f))); };
    // Only the volume and the power-saving flag are recorded; the other five values can change
    // without a test here failing.
    o.overlay_set_display_options = [](bool, int, int, int volume, int, bool, bool saving) {
        note("overlay_set_display_options " + std::to_string(volume) + " " + (saving ? "1" : "0"));
    };
    o.video_init = [](int scale) {
        note("video_init " + std::to_string(scale));
        return g_answer.video;
    };
    o.video_no_driver_message = [](const char* d) { note("video_no_driver_message " + q(d)); };
    o.boot_lines = [](int fps) { note("boot_lines " + std::to_string(fps)); };
    o.cairn_before_game = [] { note("cairn_before_game"); };
    // The result is static because its address is returned and handed on to frame_loop after this
    // call has ended. The expected entry, 1048576, is 0x100000.
    o.kernel_start_main_thread = [](u32 e) -> MainThreadResult* {
        note("kernel_start_main_thread " + std::to_string(e));
        static MainThreadResult main_thread{};
        return &main_thread;
    };
    o.frame_loop = [](MainThreadResult*) {
        note("frame_loop");
        return g_answer.frame_loop;
    };
    return o;
}

// The whole set-up in order, for a game file given with --dump.
const std::vector<std::string> full_run = {
    "log_start user/logs",
    "log_start_report",
    "timer_resolution",
    "host_processor_count",
    "kernel_set_power_saving 0",
    "release_of game.3ds",
    "embr_saves_start user 0",
    "file_exists user/embr/settings.ini",
    "file_exists ../embr/settings.ini",
    "settings_load user/embr/settings.ini",
    "settings_apply_3ds_mode",
    "settings_aspect_4_3",
    "embr_discord_start 0",
    "mods_set_paths user/embr/.. user/embr/settings.ini",
    "launcher_game_menu_start user/embr/..",
    "mods_apply_at_start 0",
    "native_entries_open user/embr/recomp-jit-entries-core-native.txt",
    "settings_frame_rate",
    "guest_mem_reserve",
    "game_code_load game.3ds",
    "fi_set_enabled 0",
    "video_set_fps 60",
    "kernel_set_frame_limiter 0",
    "file_exists user/embr/recomp/embr_aot.dll",
    "native_load user/embr/recomp/embr_aot.dll",
    "apply_code_mods",
    "texpack_start",
    "gsp_hook_gx_enqueue",
    "embr_trace_gxq_install",
    "embr_trace_hooklog_install",
    "embr_trace_snd_install",
    "embr_cheats_install",
    "embr_stream_hold_install",
    "embr_view_hooks_install",
    "embr_trace_vsync_install",
    "kernel_init",
    "dsp_audio_set_volume 100",
    "overlay_set_display_options 100 0",
    "video_init 2",
    "boot_lines 60",
    "cairn_before_game",
    "kernel_start_main_thread 1048576",
    "frame_loop",
};

// Gives each test an empty folder as its working folder, since the paths the run uses by default
// ("user/logs", "user/embr/...") are relative to it.
class Setup : public testing::Test {
protected:
    // The folder to return to, taken by the first SetUp() of a test only.
    fs::path old_cwd;
    fs::path dir;
    // Called by the test framework and again by tests between their cases, so it must bring back
    // the starting state from whatever the last run left, including the globals that native_main
    // sets and the environment variables it reads.
    void SetUp() override {
        g_calls.clear();
        // Drops what a test has set so far; an answer given before SetUp() is lost.
        g_answer = Answers{};
        run_muted = run_input_none = false;
        // -1 stands for not decided yet; a run with VXN_NO_INTERP set turns it into 0, which would
        // otherwise carry over to the next case.
        native_interp_allowed = -1;
        dump_region = 0;
        native_game_running.store(false);
        plat::env_unset("EMBR_DUMP");
        plat::env_unset("VXN_SETTINGS");
        plat::env_unset("VXN_NO_INTERP");
        // On a repeated call the working folder is already the test's own. Without the check that
        // folder would be remembered, and TearDown() would leave later tests inside it.
        if (old_cwd.empty()) old_cwd = fs::current_path();
        dir = probe_folder(testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        native_game_running.store(false);
    }
    // Runs native_main as a process start would, with "tdw" as the program name: run({"--play"})
    // passes a count of 2. Returns the exit code and leaves the calls in g_calls, which it does
    // not clear, so a second run in one test needs SetUp() first.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "tdw");
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not grow or move from here
        // until native_main returns.
        for (auto& a : args) argv.push_back(a.data());
        // The closing null that argv has by the C++ standard; it is not counted in the number
        // passed.
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        RunOps ops = recording_ops();
        int rc = native_main(int(args.size()), argv.data(), ops);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // Standard error of the latest run only; each run() replaces it.
    std::string err;
    // The calls up to and including the named one.
    static std::vector<std::string> until(const std::string& last) {
        // A name that is not in full_run yields the whole list, so a mistyped step shows up as a
        // failed comparison with a run that stopped early.
        std::vector<std::string> v;
        for (auto& c : full_run) {
            v.push_back(c);
            if (c == last) break;
        }
        return v;
    }
};

}  // namespace

// The whole vector is compared, so an added, missing or moved step fails, and so does a changed
// argument. native_game_running is still set after a run that reached the frame loop, in contrast
// to the failures below.
TEST_F(Setup, EveryStepInItsOrder) {
    EXPECT_EQ(run({"--dump", "game.3ds"}), 0);
    EXPECT_EQ(g_calls, full_run);
    EXPECT_TRUE(native_game_running.load());
    EXPECT_NE(err.find("native: 60 FPS (the game's own 60)\n"), std::string::npos) << err;
}

// What the frame loop ends with (a close, a restart, back to the launcher)
// is the process's exit code.
TEST_F(Setup, TheFrameLoopsExitCodeIsTheRunsOwn) {
    for (int code : {0, 75, 76}) {
        SetUp();
        // Has to follow SetUp(), which puts the answer back to 0.
        g_answer.frame_loop = code;
        EXPECT_EQ(run({"--dump", "game.3ds"}), code);
        EXPECT_EQ(g_calls.back(), "frame_loop");
    }
}

// Each case breaks one step and expects the calls to stop right there: the list is full_run cut
// after the failing step, the exit code is 1 and native_game_running stays false. A null message
// means that no text is checked for that case.
TEST_F(Setup, EachFailureEndsAtItsStep) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas can only act on globals; it is called after
        // SetUp(), which would undo it.
        void (*arrange)();
        const char* last;
        int code;
        const char* message;
    } cases[] = {
        {"reserve", [] { g_answer.reserve = -1; }, "guest_mem_reserve", 1,
         "native: cannot reserve guest address space\n"},
        {"code", [] { g_answer.code = 1; }, "game_code_load game.3ds", 1, nullptr},
        {"no module", [] { g_answer.module_exists = false; }, "file_exists user/embr/recomp/embr_aot.dll", 1,
         "native: no recompiled code at user/embr/recomp/embr_aot.dll: build it in the launcher (Native code)\n"},
        {"module refused", [] { g_answer.load = -1; }, "native_load user/embr/recomp/embr_aot.dll", 1, nullptr},
        {"video", [] { g_answer.video = -1; }, "video_init 2", 1, "native: video init failed\n"},
    };
    for (auto& c : cases) {
        SetUp();
        c.arrange();
        EXPECT_EQ(run({"--dump", "game.3ds"}), c.code) << c.name;
        std::vector<std::string> want = until(c.last);
        // The one failure followed by another step: the run reports the missing driver with the
        // log folder. That call is not part of full_run and is added by hand.
        if (std::string(c.last) == "video_init 2") want.push_back("video_no_driver_message user/logs");
        EXPECT_EQ(g_calls, want) << c.name;
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        }
        EXPECT_FALSE(native_game_running.load()) << c.name;
    }
}

// The number of calls shows how far the run got. Three are the two log steps and timer_resolution;
// a --key=value option adds its video_set_option, which makes four; --play alone passes the
// options, goes on to host_processor_count and kernel_set_power_saving, and stops at five for want
// of a game file. An option that lacks its value, such as a final --dump, is reported as unknown,
// and so is --direct when a plain word follows it instead of --game=.
TEST_F(Setup, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
        size_t calls;  // steps run before the exit
    } cases[] = {
        {{"--bogus"}, "native: unknown option --bogus\n", 3},
        {{"--dump"}, "native: unknown option --dump\n", 3},
        {{"--dump", "g.3ds", "--module"}, "native: unknown option --module\n", 3},
        {{"--direct", "g.3ds"}, "native: unknown option --direct\n", 3},
        {{"--"}, "native: unknown option --\n", 3},
        {{"--no-such-key=1"}, "native: unknown option or value --no-such-key=1\n", 4},
        {{"--play"}, "native: no dump (--dump <path>)\n", 5},
    };
    for (auto& c : cases) {
        SetUp();
        // Makes the video_set_option fake refuse the key. Only --no-such-key=1 gets as far as that
        // call.
        g_answer.video_option = 1;
        EXPECT_EQ(run(c.args), 2) << c.args[0];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(g_calls.size(), c.calls) << c.args[0];
    }
}

// Many options in one run, to show how they act together: --mute wins over --volume=150, and
// --fps=100 becomes 90, which is above the game's own 60 and so turns interpolation on.
TEST_F(Setup, OptionValues) {
    EXPECT_EQ(
        run({"--dump", "g.3ds", "--volume=150", "--scale=0", "--fps=100", "--power-saving=yes", "--mute",
             "--input=none", "--texture-pack", "pack", "--preload-shaders=off", "--draw-distance-x=far", "--play"}),
        0);
    auto has = [&](const std::string& s) { return std::find(g_calls.begin(), g_calls.end(), s) != g_calls.end(); };
    EXPECT_TRUE(has("texpack_load_pack pack"));
    EXPECT_TRUE(has("pica_hw_set_cache_files 0"));
    EXPECT_TRUE(has("video_set_option draw_distance_x far"));
    EXPECT_TRUE(has("kernel_set_power_saving 0"));
    // The option was given, so the processors are not counted, although its value "yes" is not one
    // that switches power saving on.
    EXPECT_FALSE(has("host_processor_count"));
    EXPECT_TRUE(has("embr_saves_start user 1"));
    EXPECT_TRUE(has("mods_apply_at_start 1"));
    EXPECT_TRUE(has("video_set_fps 90"));
    EXPECT_TRUE(has("fi_set_enabled 1"));
    EXPECT_TRUE(has("dsp_audio_set_volume 0"));           // muted
    EXPECT_TRUE(has("overlay_set_display_options 0 0"));  // muted
    EXPECT_TRUE(has("video_init 2"));
    EXPECT_NE(err.find("native: 90 FPS (the game's own 60, the pictures between interpolated)\n"), std::string::npos);
}

// One option per run, with the call its value must end in. Volumes are held to 0 to 100 and a
// scale of 0 gives the same 2 as no option. Frame rates move to a supported one: 100 is 10 away
// from 90 and 20 from 120 and gives 90, 59 gives 60, and 200 ends at 144.
TEST_F(Setup, NumbersAreClampedAndRounded) {
    struct Case {
        std::string arg;
        std::string want;
    } cases[] = {
        {"--volume=150", "dsp_audio_set_volume 100"},
        {"--volume=-5", "dsp_audio_set_volume 0"},
        {"--volume=40", "dsp_audio_set_volume 40"},
        {"--scale=0", "video_init 2"},
        {"--scale=3", "video_init 3"},
        {"--fps=100", "video_set_fps 90"},
        {"--fps=59", "video_set_fps 60"},
        {"--fps=200", "video_set_fps 144"},
        {"--fps=120", "video_set_fps 120"},
        {"--power-saving=on", "kernel_set_power_saving 1"},
        {"--power-saving=1", "kernel_set_power_saving 1"},
        {"--power-saving=off", "kernel_set_power_saving 0"},
    };
    for (auto& c : cases) {
        SetUp();
        EXPECT_EQ(run({"--dump", "g.3ds", c.arg}), 0);
        EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), c.want), g_calls.end()) << c.arg;
    }
    // --fps=0 takes the setting.
    SetUp();
    // Differs from the default of 60, so the 120 found below can only come from the setting.
    g_answer.frame_rate = 120;
    EXPECT_EQ(run({"--dump", "g.3ds", "--fps=0"}), 0);
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "video_set_fps 120"), g_calls.end());
    // Any other rate is the option's own: a negative one falls to 60.
    SetUp();
    // With the setting at 120, a run that wrongly fell back to it would show 120 instead of 60;
    // the last check also makes sure that the setting was not even asked for.
    g_answer.frame_rate = 120;
    EXPECT_EQ(run({"--dump", "g.3ds", "--fps=-5"}), 0);
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "video_set_fps 60"), g_calls.end());
    EXPECT_EQ(std::find(g_calls.begin(), g_calls.end(), "settings_frame_rate"), g_calls.end());
    // Without the option, four processor threads mean power saving.
    SetUp();
    // The other runs have eight processors and get 0. Here both the call and the global
    // native_power_saving must say 1.
    g_answer.processors = 4;
    EXPECT_EQ(run({"--dump", "g.3ds"}), 0);
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "kernel_set_power_saving 1"), g_calls.end());
    EXPECT_EQ(native_power_saving, 1);
}

// VXN_NO_INTERP is read once: the set-up's decision holds for the
// overlay's later changes of the rate.
TEST_F(Setup, NoInterpolationIsDecidedOnce) {
    // At 120 FPS, twice the game's own rate, interpolation would be on without this variable.
    plat::env_set("VXN_NO_INTERP", "1");
    EXPECT_EQ(run({"--dump", "g.3ds", "--fps=120"}), 0);
    // Removed before native_set_fps is called, so that a second reading of the environment would
    // allow interpolation and fail the checks below.
    plat::env_unset("VXN_NO_INTERP");
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "fi_set_enabled 0"), g_calls.end());
    EXPECT_NE(err.find("native: 120 FPS (the game's own 60, no interpolation: each frame shown longer)\n"),
              std::string::npos)
        << err;
    // run() has already ended its own capture; GoogleTest allows one capture of standard error at
    // a time.
    testing::internal::CaptureStderr();
    native_set_fps(144);
    std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(native_interp_allowed, 0);
    EXPECT_EQ(later,
              "[settings] frame interpolation off\n"
              "native: 144 FPS (the game's own 60, no interpolation: each frame shown longer)\n");
}

// Dashes in a key become underscores and the key is cut to 31 characters. The 40 characters here
// are "a-b-" and 36 times k; after the cut 4 + 27 remain. The value is passed on whole.
TEST_F(Setup, VideoOptionKeysAreCut) {
    std::string key(40, 'k');
    key.replace(0, 4, "a-b-");
    EXPECT_EQ(run({"--dump", "g.3ds", "--" + key + "=v"}), 0);
    std::string want = "video_set_option a_b_" + std::string(27, 'k') + " v";
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), want), g_calls.end());
}

// With neither --dump nor EMBR_DUMP the game file comes from game-path.txt. The region found for
// it picks the name of the entries file and is kept in dump_region.
TEST_F(Setup, GamePathFileAndRegion) {
    fs::create_directories("user/embr");
    // Binary mode keeps the CR LF as written on each platform. Only the first line counts, and its
    // CR must not end up in the path.
    std::ofstream("user/embr/game-path.txt", std::ios::binary) << "/games/eu.3ds\r\nsecond line\n";
    std::ofstream("user/embr/settings.ini") << "";
    g_answer.region = 1;
    g_answer.settings_exists = true;
    EXPECT_EQ(run({"--play"}), 0);
    auto has = [&](const std::string& s) { return std::find(g_calls.begin(), g_calls.end(), s) != g_calls.end(); };
    EXPECT_TRUE(has("release_of /games/eu.3ds"));
    EXPECT_TRUE(has("game_code_load /games/eu.3ds"));
    EXPECT_TRUE(has("settings_load user/embr/settings.ini"));
    EXPECT_TRUE(has("native_entries_open user/embr/recomp-jit-entries-europe-native.txt"));
    EXPECT_TRUE(has("mods_set_paths user/embr/.. user/embr/settings.ini"));
    EXPECT_EQ(dump_region, 1);
    EXPECT_STREQ(plat::env_get("VXN_SAVE_DIR"), "user/native-save");
}

// Without --settings: the usual file when it is there; else the one beside
// the working folder when that is there; with neither the usual one, which
// the first settings write makes, so that a first run's states and mods lie
// under the working folder.
TEST_F(Setup, TheSettingsPathWithoutTheOption) {
    // The user folder is the settings file's folder with "/.." added, not shortened:
    // "../embr/settings.ini" gives "../embr/..", which is the folder above the working one.
    const struct {
        bool usual, beside;
        const char* path;
        const char* user;
    } cases[] = {
        {false, false, "user/embr/settings.ini", "user/embr/.."},
        {true, false, "user/embr/settings.ini", "user/embr/.."},
        {true, true, "user/embr/settings.ini", "user/embr/.."},
        {false, true, "../embr/settings.ini", "../embr/.."},
    };
    for (const auto& c : cases) {
        SetUp();
        g_answer.settings_exists = c.usual;
        g_answer.beside_settings_exists = c.beside;
        EXPECT_EQ(run({"--dump", "g.3ds"}), 0);
        auto has = [&](const std::string& s) { return std::find(g_calls.begin(), g_calls.end(), s) != g_calls.end(); };
        const std::string what =
            std::string("usual ") + (c.usual ? "there" : "missing") + ", beside " + (c.beside ? "there" : "missing");
        EXPECT_TRUE(has(std::string("settings_load ") + c.path)) << what;
        EXPECT_TRUE(has(std::string("mods_set_paths ") + c.user + " " + c.path)) << what;
        EXPECT_TRUE(has(std::string("launcher_game_menu_start ") + c.user)) << what;
    }
}

// A bare file name has no folder part. The user folder is then built from ".", giving "./..",
// while the entries file gets no prefix at all. The path is the option's own, so it is loaded as
// given.
TEST_F(Setup, SettingsPathWithoutFolder) {
    EXPECT_EQ(run({"--dump", "g.3ds", "--settings", "s.ini"}), 0);
    auto has = [&](const std::string& s) { return std::find(g_calls.begin(), g_calls.end(), s) != g_calls.end(); };
    EXPECT_TRUE(has("settings_load s.ini"));
    EXPECT_TRUE(has("mods_set_paths ./.. s.ini"));
    EXPECT_TRUE(has("native_entries_open recomp-jit-entries-core-native.txt"));
}

// The 3DS view is asked for first and settles the layout; the 4:3 window aspect is looked at only
// when that answer is 0.
TEST_F(Setup, ViewOfTheSettings) {
    g_answer.apply_3ds = 1;
    EXPECT_EQ(run({"--dump", "g.3ds"}), 0);
    auto has = [&](const std::string& s) { return std::find(g_calls.begin(), g_calls.end(), s) != g_calls.end(); };
    EXPECT_TRUE(has("video_set_option layout stacked"));
    EXPECT_FALSE(has("settings_aspect_4_3"));
    // The lambda searches the global g_calls at the time of each call, so it stays right after the
    // list has been cleared for the second run.
    SetUp();
    g_answer.aspect_4_3 = true;
    EXPECT_EQ(run({"--dump", "g.3ds"}), 0);
    EXPECT_TRUE(has("video_set_option window_aspect 4:3"));
}

// The file is read leniently: a space before a colon, a line break between entries and the
// unquoted value linear are all taken. The keys scale and mute act on the run itself and show up
// later as video_init 3 and volume 0, while layout and filter go to video_set_option in the file's
// order, before timer_resolution.
TEST_F(Setup, SettingsFileOfTheEnvironment) {
    std::ofstream("vs.json") << "{ \"scale\": 3, \"mute\": true, \"layout\" : \"side\",\n \"filter\":linear}";
    plat::env_set("VXN_SETTINGS", (dir / "vs.json").c_str());
    plat::env_set("EMBR_DUMP", "env.3ds");
    EXPECT_EQ(run({"--play"}), 0);
    // Both variables go before ASSERT_GE, which leaves the test at once when it fails.
    plat::env_unset("VXN_SETTINGS");
    plat::env_unset("EMBR_DUMP");
    // Guards the fixed indexes up to 4 below, which would read past the end of a shorter list.
    ASSERT_GE(g_calls.size(), 5u);
    EXPECT_EQ(g_calls[2], "video_set_option layout side");
    EXPECT_EQ(g_calls[3], "video_set_option filter linear");
    EXPECT_EQ(g_calls[4], "timer_resolution");
    auto has = [&](const std::string& s) { return std::find(g_calls.begin(), g_calls.end(), s) != g_calls.end(); };
    EXPECT_TRUE(has("video_init 3"));
    EXPECT_TRUE(has("game_code_load env.3ds"));
    EXPECT_TRUE(has("dsp_audio_set_volume 0"));
}

// A launcher mode makes exactly one call and its result is the exit code; none of the game run's
// steps happen, not even the log's start. No arguments pass 1 to launcher_main and --launcher
// passes 0. Words after --game= go to launcher_direct in their order, and of two --game= the last
// one counts.
TEST_F(Setup, ModeChoice) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string call;
    } cases[] = {
        {{}, 11, "launcher_main 1"},
        {{"--launcher"}, 11, "launcher_main 0"},
        {{"--direct"}, 12, "launcher_direct (none) 0"},
        {{"--direct", "--game=g.3ds", "a", "b"}, 12, "launcher_direct g.3ds 2 a b"},
        {{"--prepare"}, 13, "launcher_prepare (none) (none)"},
        {{"--prepare", "--game=a", "--done=d", "--game=b"}, 13, "launcher_prepare b d"},
    };
    for (auto& c : cases) {
        SetUp();
        EXPECT_EQ(run(c.args), c.code);
        EXPECT_EQ(g_calls, std::vector<std::string>{c.call});
    }
    SetUp();
    // The error of --prepare goes to standard output, unlike those of a game run, and it comes
    // before any step is called.
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"--prepare", "--game=a", "--bogus"}), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tidewell --prepare: unknown option --bogus\n");
    EXPECT_TRUE(g_calls.empty());
}

// Calls native_main directly because run() puts a program name in front. A count of 0 is a game
// run, whereas the program name alone opens the launcher, as the first case of ModeChoice shows.
// The game file can then come only from the environment or the path file.
TEST_F(Setup, NoArgumentVectorIsAGameRunWithDefaults) {
    plat::env_set("EMBR_DUMP", "env.3ds");
    testing::internal::CaptureStderr();
    RunOps ops = recording_ops();
    char* none[] = {nullptr};
    EXPECT_EQ(native_main(0, none, ops), 0);
    testing::internal::GetCapturedStderr();
    plat::env_unset("EMBR_DUMP");
    EXPECT_EQ(g_calls.front(), "log_start user/logs");
    EXPECT_EQ(g_calls.back(), "frame_loop");
}

// The expected text is built from the same platform calls the program can make, so the test holds
// on any machine that reports its memory.
TEST(BootLines, NameTheMachine) {
    testing::internal::CaptureStderr();
    native_boot_lines(90);
    std::string out = testing::internal::GetCapturedStderr();
    std::string cpu = plat::processor_name();
    while (!cpu.empty() && cpu.back() == ' ') cpu.pop_back();
    // A processor name that is empty, or nothing but spaces, is printed as these words.
    if (cpu.empty()) cpu = "an unknown processor";
    plat::MemoryFacts mem;
    ASSERT_TRUE(plat::memory_facts(&mem));
    char gb[32];
    // Divides by 1024 three times and keeps one decimal: 17179869184 bytes read "16.0 GB of
    // memory".
    std::snprintf(gb, sizeof gb, "%.1f GB of memory", double(mem.total) / (1024.0 * 1024.0 * 1024.0));
    // AVX is mentioned separately only when AVX2 is missing, which gives three possible texts.
    const char* avx = plat::cpu_has_avx2() ? "AVX2 yes" : plat::cpu_has_avx() ? "AVX2 no (AVX yes)" : "AVX2 no, AVX no";
    // The video options' defaults.
    EXPECT_NE(out.find("native: running at 1x internal resolution, 90 FPS, V-Sync on, nearest upscaling, "
                       "anisotropic filtering off, power-saving waits "),
              std::string::npos)
        << out;
    // Searched for on its own because the power-saving value, which stands between the options and
    // the machine, is left unchecked.
    EXPECT_NE(out.find("; on " + cpu + ", " + std::to_string(plat::processor_count()) + " threads, " + avx + ", " + gb),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("native: boot (input=default, audio=on)\n"), std::string::npos);
    // and as the options set them.
    ASSERT_EQ(video_set_option("resolution", "0"), 0);
    // This is the real video_set_option, not the fake, and 0 is its success. A resolution of 0
    // must be printed as "the window's" instead of a factor such as 1x.
    ASSERT_EQ(video_set_option("filter", "linear"), 0);
    ASSERT_EQ(video_set_option("vsync", "off"), 0);
    video_set_aniso(4);
    testing::internal::CaptureStderr();
    native_boot_lines(60);
    out = testing::internal::GetCapturedStderr();
    // The options belong to the whole process, so they are put back before the check; its outcome
    // then cannot affect the tests that follow.
    video_options_reset();
    EXPECT_NE(out.find("native: running at the window's internal resolution, 60 FPS, V-Sync off, linear upscaling, "
                       "anisotropic filtering 4x, power-saving waits "),
              std::string::npos)
        << out;
}
