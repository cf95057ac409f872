// The quick save under the program, on the `counter` test game (with its
// module): the game counts its VBlanks in memory and writes the count into
// its save file every second, printing both. A save at one moment and a load
// at a later one take the count and the save file back to the saved moment,
// in the same run and in a new one; a damaged state is refused with the game
// running on; and the state file survives the program being killed at any
// moment of its saves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "boot_run.h"
#include "platform/types.h"
#include "probe.h"
#include "testgames/testgames.h"

namespace fs = std::filesystem;

namespace {

constexpr u32 frames_a_second = 60;
// The game ends by itself after this many seconds of its own VBlanks.
const char* const run_five_seconds =
    "mkdir -p user/native-save/sdmc && printf 5 > user/native-save/sdmc/counter-seconds.txt";
const char* const run_eight_seconds =
    "mkdir -p user/native-save/sdmc && printf 8 > user/native-save/sdmc/counter-seconds.txt";
const char* const run_twelve_seconds =
    "mkdir -p user/native-save/sdmc && printf 12 > user/native-save/sdmc/counter-seconds.txt";

// The player's quick-save and quick-load keys (F5, F8) sent to the game's
// window, each at its moment in the game's log, never at a moment of the
// clock: a loaded machine runs the game's seconds slower than the clock's.
// Every wait polls, up to a generous bound, and ends with the run.
std::string writes_at_least(int writes) {
    return boot_sh_until("[ " + boot_sh_log_count("save: the game wrote /counter.sav") + " -ge " +
                         std::to_string(writes) + " ]");
}
// The quick save once the game has written its save file (so that the state
// holds it).
std::string save_key() {
    return writes_at_least(1) + " && " + boot_sh_focus() + " && " + boot_sh_key_until("F5", "state: Saving") + " && " +
           boot_sh_until("grep -qsF 'state: Saved' user/logs/*.log");
}
// The quick load once the game has written its save file `writes` times
// in all (so that the state's file is put back in place of another one).
std::string load_key(int writes) {
    return writes_at_least(writes) + " && " + boot_sh_focus() + " && " +
           boot_sh_key_until("F8", "state: (Loaded|The quick save)");
}

BootSetup counter(const std::string& env) {
    BootSetup s;
    s.game = "counter";
    s.env = env;
    s.limit_s = 60;
    return s;
}

// The counter game with the player at the keyboard: an X server of the
// run's own, so that no other run's window takes the keys.
BootSetup counter_at_keys(const std::string& env, const std::string& keys) {
    BootSetup s = counter(env);
    s.args = {"--mute"};
    s.own_display = true;
    s.during_after = "game: counter: counting";
    s.during = keys;
    return s;
}

struct Count {
    size_t line;
    u32 frames;
    bool has_save;
    u32 save;
    bool operator==(const Count& o) const { return frames == o.frames && has_save == o.has_save && save == o.save; }
};

std::vector<Count> counts(const BootRun& run) {
    std::vector<Count> out;
    for (size_t i = 0; i < run.log.size(); i++) {
        const std::string& l = run.log[i];
        unsigned frames = 0, save = 0;
        if (std::sscanf(l.c_str(), "game: counter: frames %x save %x", &frames, &save) == 2)
            out.push_back({i, frames, true, save});
        else if (std::sscanf(l.c_str(), "game: counter: frames %x save non", &frames) == 1)
            out.push_back({i, frames, false, 0});
    }
    return out;
}

// The first count printed after a line of the log.
const Count* first_after(const std::vector<Count>& all, size_t line) {
    for (const Count& c : all)
        if (c.line > line) return &c;
    return nullptr;
}

std::string count_text(const Count* c) {
    if (!c) return "(none)";
    char text[64];
    std::snprintf(text, sizeof text, "frames %x save %x%s", c->frames, c->save, c->has_save ? "" : " (none)");
    return text;
}

// From a count on, the game runs on a second at a time, each second's save
// holding the second before.
void expect_runs_on(const std::vector<Count>& all, const Count* from, const std::string& what) {
    bool after = false;
    const Count* last = nullptr;
    for (const Count& c : all) {
        if (&c == from) after = true;
        if (!after) continue;
        if (last) {
            EXPECT_EQ(c.frames, last->frames + frames_a_second) << what << " at log line " << c.line;
            EXPECT_TRUE(c.has_save && c.save == last->frames) << what << " at log line " << c.line;
        }
        last = &c;
    }
}

// A save and a later load in one run: the first second after the load is
// the first second after the save, the count went back, and the game runs
// on from there.
void expect_back_at_the_saved_moment(const BootRun& run) {
    const std::vector<Count> all = counts(run);
    const Count* saved = first_after(all, boot_find(run, " memory ranges, "));
    const size_t put_back = boot_find(run, "state: the game's saves put back");
    const Count* loaded = first_after(all, put_back);
    ASSERT_TRUE(saved && loaded) << boot_log_text(run);
    EXPECT_TRUE(*loaded == *saved) << count_text(loaded) << " after the load, " << count_text(saved)
                                   << " after the save\n"
                                   << boot_log_text(run);
    const Count* before_load = nullptr;
    for (const Count& c : all)
        if (c.line < put_back) before_load = &c;
    ASSERT_TRUE(before_load);
    EXPECT_GT(before_load->frames, saved->frames);
    expect_runs_on(all, loaded, "after the load");
}

u32 save_value(const BootRun& run) {
    const std::string s = boot_save(run, "counter.sav");
    u32 v = 0;
    if (s.size() == 4) std::memcpy(&v, s.data(), 4);
    return v;
}

std::string run_command(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string state_reader(const fs::path& file) {
    return run_command("python3 " STATE_FILE_READER " " + sh_quote(file.string()) + " 2>&1");
}

class StateGame : public testing::Test {
protected:
    void SetUp() override {
        if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the test games are not built (no arm-none-eabi-gcc)";
        if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool (scripts/install-deps)";
    }
};

}  // namespace

TEST_F(StateGame, ALoadTakesTheCountAndTheSaveFileBackInTheSameRun) {
    // The save after the game's first write, the load after two more.
    BootSetup s = counter_at_keys("", save_key() + " && " + load_key(3));
    s.before = run_eight_seconds;
    const BootRun run = boot_run("state-same-run", s);
    ASSERT_EQ(run.rc, 0) << boot_log_text(run);
    ASSERT_TRUE(boot_lines_in_order(run, {"game: counter: counting", " memory ranges, ", "state: Saved",
                                          "state: the game's saves put back as the state had them: 1 files",
                                          "state: Loaded", "game: counter: done"}));
    expect_back_at_the_saved_moment(run);
    EXPECT_EQ(save_value(run), 8 * frames_a_second);
}

TEST_F(StateGame, ANewRunLoadsTheStateOfAnEarlierOneAndRefusesADamagedOne) {
    // The save after the game's first write; the game runs on to its end.
    BootSetup first = counter_at_keys("", save_key());
    first.before = run_five_seconds;  // the count to run to is in the state too
    const BootRun saving = boot_run("state-new-run-save", first);
    ASSERT_EQ(saving.rc, 0) << boot_log_text(saving);
    const fs::path states = fs::absolute(saving.dir / "user/states");
    const fs::path file = states / "native-quick.state";
    ASSERT_TRUE(fs::exists(file)) << boot_log_text(saving);

    // The file read by a reader that knows only its layout: the header, the
    // game code's identity the run printed, the nine sections in order and
    // the check.
    std::string code;
    for (const std::string& l : saving.log)
        if (size_t at = l.find(", its code "); at != std::string::npos) code = l.substr(at + 11, 16);
    ASSERT_EQ(code.size(), 16u) << boot_log_text(saving);
    const std::string read = state_reader(file);
    EXPECT_EQ(read.rfind("header QZTNATST 1 1 ", 0), 0u) << read;
    EXPECT_NE(read.find(" " + code + "\n"), std::string::npos) << read;
    std::vector<std::string> tags;
    for (size_t at = read.find("section "); at != std::string::npos; at = read.find("section ", at + 1))
        tags.push_back(read.substr(at + 8, 4));
    EXPECT_EQ(tags, (std::vector<std::string>{"MEM ", "KERN", "SERV", "GSP ", "PICA", "DSP ", "FS  ", "SAVE", "OBJS",
                                              "CRC "}));
    EXPECT_NE(read.find("end 0\n"), std::string::npos) << read;

    // A new run in a folder of its own, its states folder set to the first's;
    // the load once its own save file holds a count the state's cannot.
    BootSetup second = counter_at_keys("EMBR_STATE_DIR=" + sh_quote(states.string()), load_key(2));
    second.before = run_twelve_seconds;
    const BootRun loading = boot_run("state-new-run-load", second);
    ASSERT_EQ(loading.rc, 0) << boot_log_text(loading);
    ASSERT_TRUE(boot_lines_in_order(
        loading, {"state: the game's saves put back as the state had them: 1 files",
                  "(the ones replaced are in user/embr/save-backups/", "state: Loaded", "game: counter: done"}));
    const std::vector<Count> loaded_counts = counts(loading);
    const std::vector<Count> saving_counts = counts(saving);
    const Count* saved = first_after(saving_counts, boot_find(saving, " memory ranges, "));
    const Count* loaded = first_after(loaded_counts, boot_find(loading, "state: the game's saves put back"));
    ASSERT_TRUE(saved && loaded) << boot_log_text(saving) << boot_log_text(loading);
    EXPECT_TRUE(*loaded == *saved) << count_text(loaded) << " after the load, " << count_text(saved)
                                   << " after the save\n"
                                   << boot_log_text(loading);
    expect_runs_on(loaded_counts, loaded, "after the load");
    EXPECT_EQ(save_value(loading), 5 * frames_a_second);

    // The same state uncompressed with two bits of the main thread's
    // program counter flipped (which every count and reference still takes):
    // its check refuses it, and the game never goes back.
    const fs::path flipped = fs::absolute(saving.dir / "user/flipped");
    fs::create_directories(flipped);
    const std::string flip =
        "import struct, sys, zlib\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "magic, version, flags, size, code = struct.unpack_from('<8sIIQQ', d, 0)\n"
        "p = bytearray(zlib.decompress(d[32:]) if flags & 1 else d[32:])\n"
        "at = 0\n"
        "while at + 12 <= len(p):\n"
        "    tag, n = struct.unpack_from('<4sQ', p, at)\n"
        "    if tag == b'KERN':\n"
        "        regions = struct.unpack_from('<I', p, at + 12 + 20)[0]\n"
        "        handles = struct.unpack_from('<I', p, at + 12 + 24 + 16 * regions)[0]\n"
        "        pc = at + 12 + 24 + 16 * regions + 4 + 8 * handles + 4 + 24 + 15 * 4\n"
        "        p[pc] ^= 0x10\n"
        "        p[pc + 1] ^= 0x02\n"
        "    at += 12 + n\n"
        "open(sys.argv[2], 'wb').write(struct.pack('<8sIIQQ', magic, version, 0, len(p), code) + bytes(p))\n";
    const std::string flip_out = run_command("python3 -c " + sh_quote(flip) + " " + sh_quote(file.string()) + " " +
                                             sh_quote((flipped / "native-quick.state").string()) + " 2>&1");
    ASSERT_TRUE(fs::exists(flipped / "native-quick.state")) << flip_out;
    const BootRun damaged = boot_run("state-new-run-flipped", [&] {
        BootSetup d = second;
        d.env = "EMBR_STATE_DIR=" + sh_quote(flipped.string()) + " VXN_QUICK_LOAD_AT=6";
        return d;
    }());
    ASSERT_EQ(damaged.rc, 0) << boot_log_text(damaged);
    ASSERT_TRUE(boot_lines_in_order(damaged, {"state: The quick save is damaged", "game: counter: done"}));
    EXPECT_EQ(boot_find(damaged, "state: Loaded"), damaged.log.size()) << boot_log_text(damaged);
    const std::vector<Count> on_damaged = counts(damaged);
    ASSERT_FALSE(on_damaged.empty());
    EXPECT_EQ(on_damaged.front().frames, frames_a_second);
    expect_runs_on(on_damaged, &on_damaged.front(), "past the damaged load");

    // A state of another version: refused, and the game never goes back.
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_TRUE(f);
    const u8 two = 2;
    std::fseek(f, 8, SEEK_SET);
    std::fwrite(&two, 1, 1, f);
    std::fclose(f);
    const BootRun refused = boot_run("state-new-run-refused", second);
    ASSERT_EQ(refused.rc, 0) << boot_log_text(refused);
    ASSERT_TRUE(boot_lines_in_order(refused, {"state: The quick save could not be read", "game: counter: done"}));
    const std::vector<Count> on = counts(refused);
    ASSERT_FALSE(on.empty());
    EXPECT_EQ(on.front().frames, frames_a_second);
    expect_runs_on(on, &on.front(), "past the refused load");
}

// A player's first run in an empty working folder (no settings file, a mod
// put in user/mods/game): F5 and then F8 pressed in the window, as real
// keys through the X server. The save is "Saved" into user/states/, the
// load takes the game back to the saved moment, the mod is taken from
// user/mods/game, and nothing is made outside the working folder.
TEST_F(StateGame, AFirstRunSavesAndLoadsWithItsKeysAndKeepsEverythingInItsFolder) {
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool (scripts/install-deps)";
    const fs::path outside = probe_folder("state-first-run");
    const fs::path work = outside / "work";
    fs::create_directories(work / "user/mods/game/extra/romfs");
    std::FILE* mod = std::fopen((work / "user/mods/game/extra/romfs/extra.txt").c_str(), "wb");
    ASSERT_TRUE(mod);
    std::fputs("a file of the mod's own\n", mod);
    std::fclose(mod);

    BootSetup s = counter("");
    s.dir = work;
    s.settings.clear();  // none: a first run
    s.args = {"--mute"};
    s.own_display = true;  // no other run's window over it or taking its keys
    // F5 once the game counts; F8 once two seconds of the game have gone by
    // after "Saved" (their counts in the log).
    const std::string count_lines = "grep -c 'game: counter: frames' user/logs/*.log";
    s.during_after = "game: counter: frames";
    s.during =
        "w=$(timeout 10 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
        "timeout 10 xdotool windowfocus --sync $w; sleep 0.3; "
        "xdotool keydown F5; sleep 0.2; xdotool keyup F5; "
        "n=0; until grep -qs 'state: Saved' user/logs/*.log || [ $n -ge 300 ]; do sleep 0.1; n=$((n + 1)); "
        "done; c=$(" +
        count_lines + "); n=0; until [ $(" + count_lines +
        ") -ge $((c + 2)) ] || [ $n -ge 300 ]; do sleep 0.1; n=$((n + 1)); done; "
        "xdotool keydown F8; sleep 0.2; xdotool keyup F8; echo keys sent";
    // Two seconds of the game after the load are in its log.
    s.signal = "TERM";
    s.signal_after = "state: Loaded";
    s.signal_delay_ms = 2500;
    const BootRun run = boot_run("state-first-run", s);
    ASSERT_EQ(run.rc, 0) << boot_log_text(run) << run.during_out;
    ASSERT_TRUE(boot_lines_in_order(
        run, {"embr: settings user/embr/settings.ini not found, defaults", "game: counter: counting",
              " memory ranges, ", "state: Saving...", "state: Saved", "state: user/states/native-quick.state, ",
              "state: the game's saves put back as the state had them", "state: Loaded"}))
        << run.during_out;
    EXPECT_NE(run.during_out.find("keys sent"), std::string::npos) << run.during_out;
    EXPECT_TRUE(fs::is_regular_file(work / "user/states/native-quick.state"));

    // The mod of user/mods/game, taken into the game's RomFS.
    EXPECT_TRUE(boot_lines_in_order(
        run, {"embr: game mod " + fs::absolute(work).lexically_normal().string() + "/user/mods/game/extra/",
              "embr: RomFS with the game mods: "}));

    expect_back_at_the_saved_moment(run);

    // Nothing beside the working folder.
    std::vector<std::string> beside;
    for (const fs::directory_entry& e : fs::directory_iterator(outside)) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"work"});
}

// The test clock of VXN_TEST_FROM_LOAD counts from the frame loop's test
// quick load: a scripted controller press 0.5 s into the script reaches the
// pad game half a second after a load made 2 s into the run (never at the
// run's own 0.5 s), on the state of an earlier run.
TEST_F(StateGame, TheTestScriptsCountFromTheTestLoad) {
    const fs::path dir = probe_folder("state-from-load");
    BootSetup first;
    first.game = "pad";
    first.dir = dir;
    first.before = "mkdir -p user/native-save/sdmc && printf 8 > user/native-save/sdmc/pad-seconds.txt";
    first.env = "VXN_QUICK_SAVE_AT=0";
    first.signal = "TERM";
    first.signal_after = "state: Saved";
    first.limit_s = 60;
    const BootRun saving = boot_run("state-from-load-save", first);
    ASSERT_EQ(saving.rc, 0) << boot_log_text(saving);
    ASSERT_TRUE(fs::exists(dir / "user/states/native-quick.state")) << boot_log_text(saving);

    BootSetup second;
    second.game = "pad";
    second.dir = dir;
    second.args = {"--mute"};
    second.env = "VXN_QUICK_LOAD_AT=2 VXN_TEST_FROM_LOAD=1 VXN_TEST_PAD=0.5:a,1:";
    second.limit_s = 60;
    const BootRun run = boot_run("state-from-load-load", second);
    ASSERT_EQ(run.rc, 0) << boot_log_text(run);
    const size_t loaded = boot_find(run, "state: Loaded");
    ASSERT_LT(loaded, run.log.size()) << boot_log_text(run);
    // Nothing pressed before the load, though the script's 0.5 s had long
    // gone by on any other clock.
    for (size_t i = 0; i < loaded; i++) {
        EXPECT_EQ(run.log[i].find("VXN_TEST_PAD at "), std::string::npos) << run.log[i];
        EXPECT_NE(run.log[i], "game: pad: 00000001") << "pressed before the load";
    }
    // The press half a second after the load, on the test clock, and the
    // game sees it; then the release.
    const size_t press = boot_find(run, "native: VXN_TEST_PAD at ", loaded);
    ASSERT_LT(press, run.log.size()) << boot_log_text(run);
    double t = -1;
    unsigned set = 0;
    ASSERT_EQ(std::sscanf(run.log[press].c_str(), "native: VXN_TEST_PAD at %lf s: %x", &t, &set), 2) << run.log[press];
    EXPECT_EQ(set, 1u);
    EXPECT_GE(t, 0.5);
    EXPECT_LT(t, 1.0);
    EXPECT_TRUE(
        boot_lines_in_order(run, {"state: Loaded", "native: VXN_TEST_PAD at ", "game: pad: 00000001",
                                  "native: VXN_TEST_PAD at ", "game: pad: 00000000", "game: pad: seen 00000001 "}));
}

// The program killed at random moments while it makes quick save after
// quick save: each run first loads the state the run before left (so every
// survivor is shown to load), then makes 50 saves in a row and is killed
// somewhere among them. The file is always a whole state, the old one or a
// new one.
TEST_F(StateGame, AStateFileSurvivesTheProgramKilledDuringItsSaves) {
    constexpr int kills = 8;
    const fs::path dir = probe_folder("state-kill");
    std::mt19937 rng(std::random_device{}());
    const fs::path file = dir / "user/states/native-quick.state";
    int saves_seen = 0;
    for (int round = 0; round <= kills; round++) {
        BootSetup s = counter(round < kills ? "VXN_QUICK_LOAD_AT=0 VXN_QUICK_SAVE_AT=0 VXN_QUICK_SAVES=50"
                                            : "VXN_QUICK_LOAD_AT=0");
        s.dir = dir;
        s.signal = round < kills ? "KILL" : "TERM";
        // The first run is killed once it has a state file at all.
        s.signal_after = round == 0 ? "state: Saved" : round < kills ? "state: Saving..." : "state: Loaded";
        s.signal_delay_ms = round < kills ? int(rng() % 900) : 0;
        s.limit_s = 30;
        const BootRun run = boot_run("state-kill", s);
        if (round > 0)
            ASSERT_NE(boot_find(run, "state: Loaded"), run.log.size()) << "round " << round << "\n"
                                                                       << boot_log_text(run);
        if (round == kills) break;
        EXPECT_EQ(run.rc, 128 + 9) << "round " << round << "\n" << boot_log_text(run) << run.err;
        for (const std::string& l : run.log) saves_seen += l == "state: Saving...";
        ASSERT_TRUE(fs::exists(file)) << "round " << round << "\n" << boot_log_text(run);
        const std::string read = state_reader(file);
        EXPECT_EQ(read.rfind("header QZTNATST 1 1 ", 0), 0u) << "round " << round << ": " << read;
        EXPECT_NE(read.find("section OBJS"), std::string::npos) << "round " << round << ": " << read;
        EXPECT_NE(read.find("end 0\n"), std::string::npos) << "round " << round << ": " << read;
    }
    std::printf("state-kill: %d kills during bursts of 50 saves (%d saves in the logs that survived)\n", kills,
                saves_seen);
    EXPECT_GE(saves_seen, kills);
}
