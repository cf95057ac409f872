// The randomizer's seeds against a stand-in generator (randomizer_standin),
// zipped by zip and served with its digest from a loopback server of the
// test's own, with the system's curl.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "build_fixture.h"
#include "content/mods.h"
#include "guest/gamefile/dump.h"
#include "launcher/randomizer_task.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "testgames/mkgame/fixture.h"

namespace {

constexpr const char* ready_text =
    "Ready: press Play on the GAME tab and begin a new file. Where everything is: spoiler.json in its folder (Open "
    "the mods folder, below).";
// The generator writes code.ips under this folder; the tests expect it at the top of the seed's
// mod folder.
constexpr const char* title_folder = "00040000000B7D00";

// Names that were switched on, in call order. It stands outside the fixture because the callbacks
// in SetUp capture nothing; SetUp empties it before each test.
std::vector<std::string> enabled_calls;

struct Status {
    int state;
    std::string text;
    float progress;
};

// Copies the three fields under one hold of the task's mutex, so a state and its text belong
// together. Two calls can see two different moments, since the task's thread may report in
// between.
Status status() {
    launcher::RandomizerTask& task = launcher::Randomizer();
    std::lock_guard<std::mutex> lock(task.mutex);
    return {task.state, task.text, task.progress};
}

// Looks every 5 ms and returns as soon as the test holds, so the limit of 120 seconds costs time
// only when something fails. The last look after the loop catches a condition that came true
// during the final sleep.
template <typename Test>
bool eventually(Test test) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return test();
}

// A clock that stands still (the grace never ends) or moves a second a look.
double still_clock() {
    return 1000.0;
}
// Atomic because the clock may be asked off the test's own thread.
std::atomic<int> looks{0};
// fetch_add gives the count before the call, so the looks read 0, 1, 2 seconds and a grace of many
// seconds passes without waiting for it.
double moving_clock() {
    return double(looks.fetch_add(1));
}

// The fixture's user folder, copied here for the callbacks that capture nothing.
fs::path g_user;

class RandomizerMake : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        g_user = user;
        enabled_calls.clear();
        LauncherCalls c = fake_calls();
        c.mods_user_dir = [] { return g_user.string() + "/"; };
        // Reads the folder anew at each call, so a mod made by an earlier run is seen by the next.
        // A mod counts as a seed when it holds randomizer-seed.json.
        c.mods_game_mods = [] {
            std::vector<LauncherGameMod> mods;
            // With the error code, a mods folder that does not exist yet gives an empty list
            // instead of an exception.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(g_user / "mods" / "game", ec))
                mods.push_back(
                    {e.path().filename().string(), false, fs::exists(e.path() / "randomizer-seed.json"), ""});
            return mods;
        };
        c.mods_set_mod_enabled = [](const std::string& name, bool on) {
            if (on) enabled_calls.push_back(name);
        };
        launcher_set_calls(c);
        // With time standing still, a slow machine cannot run out the generator's grace. The test
        // of the grace itself installs the moving clock.
        launcher_set_randomizer_clock(still_clock);
        tools = dir / "bin";
        fs::create_directories(tools);
        // curl is a link in a folder of the test's own, so a test can take the tool away by
        // removing the link.
        fs::create_symlink("/usr/bin/curl", tools / "curl");
        env.set("VXN_LAUNCHER_TOOLS", tools.string());
        // A proxy from the caller's environment would keep curl from reaching the loopback server
        // directly.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            env.unset(proxy);
        script = dir / "script.txt";
        kept = dir / "kept";
        env.set("RANDOMIZER_STANDIN_SCRIPT", script.string());

        const fs::path pack = dir / "pack";
        fs::create_directories(pack);
        fs::copy_file(RANDOMIZER_STANDIN_PATH, pack / "embr-randomizer");
        zip = dir / "served" / "gen.zip";
        fs::create_directories(zip.parent_path());
        // Zipping from inside the folder puts embr-randomizer at the top of the archive, with no
        // path before it. The chmod comes after zip, so it changes the copy in pack and not the
        // mode stored in the archive.
        ASSERT_TRUE(Shell("cd " + sh_quote(pack.string()) + " && zip -q -X " + sh_quote(zip.string()) +
                          " embr-randomizer && chmod a-x embr-randomizer"));
        routes = dir / "routes.json";
        requests = dir / "requests.jsonl";
        downloads = dir / "downloads.txt";
        env.set("VXN_LAUNCHER_DOWNLOADS", downloads.string());
        game_path = MakeGame(dir / "games", "game.cci", dump_region_title(0), false);
    }
    void TearDown() override {
        // The cancel goes first because it joins the task's thread: after it, no run is left that
        // could report a status, ask the clock or need the server. The task is shared by the
        // tests, so its status is put back to idle as well.
        launcher::CancelRandomizer();
        launcher::SetRandomizerStatus(launcher::randomizer_idle, "", -1.0f);
        launcher_set_randomizer_clock(nullptr);
        server.reset();
        LauncherTest::TearDown();
    }

    // Writes a small game with the given title and brings it to 16 MiB + 64 KiB (16,842,752
    // bytes), past the least size the launcher's check takes. A compressed game is filled before
    // packing, a plain one is grown on disk afterwards.
    fs::path MakeGame(const fs::path& folder, const std::string& name, u64 title, bool compressed) {
        MkgameOptions options;
        options.title_id = title;
        Bytes file = mkgame_game_of_code(mkgame_pattern(0x2000, 7), options);
        if (compressed) {
            // Past the check's least size once compressed: bytes that do not
            // compress.
            const size_t end = file.size();
            file.resize(16 * 1024 * 1024 + 0x10000);
            u32 noise = 12345;
            for (size_t i = end; i < file.size(); i++) {
                // A linear congruential step that wraps at 32 bits; the fixed start value gives
                // the same file in each run. The top byte is taken because the low bits of such a
                // generator repeat after a short period.
                noise = noise * 1103515245u + 12345u;
                file[i] = u8(noise >> 24);
            }
            Bytes packed;
            std::string error;
            EXPECT_TRUE(mkgame_z3ds(file, MkgameZ3dsOptions{}, &packed, &error)) << error;
            file = packed;
        }
        fs::create_directories(folder);
        const fs::path path = mkgame_put(folder.string(), name, file);
        // The added bytes read as zeros, which is enough for a plain file since nothing packs it
        // smaller.
        if (!compressed) fs::resize_file(path, 16 * 1024 * 1024 + 0x10000);
        return path;
    }

    // Starts the server and names its zip in the downloads file. Without a digest the zip's real
    // one is written; a test of damage passes another.
    void Serve(const std::string& digest = {}, std::vector<Route> extra = {}) {
        std::vector<Route> all = {Served("/gen.zip", zip)};
        // Extra routes go in front, so a test's own route for /gen.zip comes before the plain one.
        for (auto& r : extra) all.insert(all.begin(), r);
        WriteRoutes(routes, all);
        server = std::make_unique<KitServer>(routes, requests);
        // Written after the server is made, because the line needs the server's address.
        write_file(downloads,
                   "randomizer " + server->url() + "/gen.zip " + (digest.empty() ? Sha256sum(zip) : digest) + " 0\n");
    }
    // The generator's script: it keeps its input files, then these steps.
    void Script(const std::vector<std::string>& steps) {
        // The keep step comes first, so the generator's inputs are saved even when the next step
        // is an exit.
        std::string text = "keep " + kept.string() + "\n";
        for (const auto& s : steps) text += s + "\n";
        write_file(script, text);
    }
    // The steps of a run that succeeds. Seed and hash go into the spoiler's JSON as they are, so a
    // caller must pass them already escaped and without line breaks. The seed here is what the
    // spoiler claims, which need not match the seed box.
    static std::vector<std::string> Seeded(const std::string& seed, const std::string& hash) {
        return {"say Calculating Seed Info",
                "say Loading ROM",
                "file spoiler_log.json {\"seed\": \"" + seed + "\", \"hash\": \"" + hash + "\"}",
                std::string("file ") + title_folder + "/code.ips PATCH-of-" + seed + "-EOF",
                "say Writing Patch",
                "say Successfully Generated"};
    }
    // Makes one whole run and returns its end. The launcher's lock is held just for setting the
    // path and is let go before the task starts.
    Status Run(const std::string& seed_box, const fs::path& path) {
        {
            auto lock = launcher::LockLauncher();
            launcher::state.game_path = path.string();
        }
        launcher::StartRandomizer(seed_box);
        // This wait relies on StartRandomizer having replaced an earlier run's end state before it
        // returns; otherwise a second Run in the same test would stop here at once with the old
        // result.
        EXPECT_TRUE(eventually([] { return status().state != launcher::randomizer_working; }));
        launcher::CancelRandomizer();  // joins the task's thread
        return status();
    }
    // The server's record has one line for each request, so the line ends are counted.
    int Requests() const {
        const std::string text = read_file(requests);
        return int(std::count(text.begin(), text.end(), '\n'));
    }
    // Returns what the code prints, with print's line end, so expected texts end in a newline.
    // Callers put paths between single quotes in the code, so such a path must hold no single
    // quote or backslash.
    std::string Python(const std::string& code) {
        const fs::path out = dir / "python-out.txt";
        EXPECT_TRUE(Shell("python3 -c " + sh_quote(code) + " > " + sh_quote(out.string())));
        return read_file(out);
    }

    fs::path tools, script, kept, zip, routes, requests, downloads, game_path;
    std::unique_ptr<KitServer> server;
};

}  // namespace

// The seed box holds "12a3": the letter is dropped and the mod is made for seed 123.
TEST_F(RandomizerMake, TheSeedBoxMakesTheSeedModOnceDownloaded) {
    Serve();
    Script(Seeded("123", "AB CD"));
    StderrCapture log(dir / "stderr.txt");
    const Status done = Run("12a3", game_path);
    ASSERT_EQ(done.state, launcher::randomizer_ready) << done.text << "\n" << log.text();
    EXPECT_EQ(done.text, ready_text);
    const fs::path mod = user / "mods" / "game" / "Randomizer 123";
    EXPECT_EQ(read_file(mod / "code.ips"), "PATCH-of-123-EOF");
    EXPECT_EQ(read_file(mod / "spoiler.json"), "{\"seed\": \"123\", \"hash\": \"AB CD\"}");
    EXPECT_EQ(Python("import json; d=json.load(open('" + (mod / "randomizer-seed.json").string() +
                     "')); print(d['seed'], d['hash'], d['randomizer'], sep='|')"),
              std::string("123|AB CD|") + TDW_RANDOMIZER_PROJECT_FOR_TEST + " v0.4.0\n");
    EXPECT_EQ(enabled_calls, std::vector<std::string>{"Randomizer 123"});
    // The mod manager tells the seed by its description file.
    mods_set_paths(user.c_str(), (user / "embr" / "settings.ini").c_str(), (dir / "program/").c_str());
    std::string info;
    for (const ModEntry& entry : mods_list_game_mods())
        if (entry.name == "Randomizer 123") info = mods_seed_info(entry);
    EXPECT_EQ(info, "123: AB CD");
    EXPECT_TRUE(contains(log.text(), "launcher: randomizer: Randomizer 123 made in ")) << log.text();
    // A finished run clears its output folder and the zip. The unpacked generator stays, which is
    // what lets the second run below do without a download.
    EXPECT_FALSE(fs::exists(user / "embr" / "randomizer" / "out"));
    EXPECT_FALSE(fs::exists(user / "embr" / "randomizer" / "download.zip"));
    // What the generator was given.
    EXPECT_EQ(read_file(kept / "arguments.txt"), "--preset\nTideWell\n");
    const std::string preset =
        Python("import json; d=json.load(open('" + (kept / "TideWell.json").string() +
               "')); print(d['seed'], d['version'], list(d['settings'].keys())[0], list(d['settings'].keys())[-1], "
               "d['settings']['user_exclusions'], d['settings']['logic_mode'], d['settings']['skitter_limit'], "
               "len(d['settings']), sep='|')");
    // Python keeps the order of the keys in the file, so the first and last key check the order in
    // which the settings were written. A choice is stored by its name (Normal), a number as a
    // number (50).
    EXPECT_EQ(preset, "123|v0.4.0|logic_mode|user_exclusions|[]|Normal|50|31\n");
    // The generator runs in its own folder, where a relative path would lead elsewhere, so the
    // path must be absolute.
    EXPECT_EQ(Python("import json; print(json.load(open('" + (kept / "config.json").string() + "'))['rom'])"),
              fs::absolute(game_path).lexically_normal().string() + "\n");

    // The same seed again: a second folder, and no second download.
    Script(Seeded("123", "EF GH"));
    EXPECT_EQ(Run("123", game_path).state, launcher::randomizer_ready);
    // The other hash tells the new folder from the first one, which must keep its own files.
    EXPECT_EQ(read_file(user / "mods" / "game" / "Randomizer 123 (2)" / "spoiler.json"),
              "{\"seed\": \"123\", \"hash\": \"EF GH\"}");
    EXPECT_EQ(Requests(), 1);
}

// The first [ERROR] line decides and a later one is ignored. With the number 5 in the box, "not
// beatable" becomes a sentence about that seed; with an empty box the error's text is shown,
// without the blanks around it. A success line with no files behind it still counts as a failure.
TEST_F(RandomizerMake, TheGeneratorsOtherEndsGetTheirSentences) {
    Serve();
    const struct {
        const char* seed_box;
        std::vector<std::string> steps;
        const char* sentence;
    } cases[] = {
        {"5",
         {"say [ERROR] \"not beatable\"", "say [ERROR] later", "exit 1"},
         "Seed 5 can't be made with these options. Try another number, or leave it empty for any."},
        {"", {"say [ERROR]   not beatable  ", "exit 1"}, "The randomizer could not make the seed: not beatable"},
        {"7", {"say Successfully Generated"}, "The randomizer stopped without making a seed."},
        {"", {"exit 3"}, "The randomizer stopped without making a seed."},
    };
    for (const auto& c : cases) {
        Script(c.steps);
        const Status done = Run(c.seed_box, game_path);
        EXPECT_EQ(done.state, launcher::randomizer_failed) << c.sentence;
        EXPECT_EQ(done.text, c.sentence);
    }
    EXPECT_FALSE(fs::exists(user / "mods" / "game" / "Randomizer 7"));
}

TEST_F(RandomizerMake, AProgressLineShowsItsText) {
    Serve();
    const fs::path go_on = dir / "go-on";
    // The until step holds the generator after its line, so the status stays long enough to be
    // seen.
    Script({"say Loading ROM", "until " + go_on.string(), "exit 1"});
    {
        auto lock = launcher::LockLauncher();
        launcher::state.game_path = game_path.string();
    }
    launcher::StartRandomizer("");
    EXPECT_TRUE(eventually([] { return status().text == "Reading your game"; }));
    EXPECT_FLOAT_EQ(status().progress, 0.20f);
    write_file(go_on, "");
    EXPECT_TRUE(eventually([] { return status().state == launcher::randomizer_failed; }));
}

TEST_F(RandomizerMake, GamesItCannotTakeAndMissingToolsAreRefusedBeforeAnyRequest) {
    Serve();
    Script(Seeded("1", "A"));
    const fs::path europe = MakeGame(dir / "games", "europe.cci", dump_region_title(1), false);
    // The same title as the accepted game, so the compression is the one thing left to refuse.
    const fs::path packed = MakeGame(dir / "games", "game.zcci", dump_region_title(0), true);
    EXPECT_EQ(Run("", europe).text, "The randomizer takes only the USA game.");
    EXPECT_EQ(Run("", packed).text,
              "The randomizer can't read a compressed game file: it needs the .3ds, .cci or .cxi.");
    EXPECT_EQ(Run("", "").text, "Choose your game file first (the GAME tab).");
    // This comes last because no run after it could get past the check for curl.
    fs::remove(tools / "curl");
    EXPECT_EQ(Run("", game_path).text, "Downloading the randomizer needs curl, which this system does not have.");
    // The server was ready the whole time, so no request means that the checks come before the
    // download.
    EXPECT_EQ(Requests(), 0);
}

TEST_F(RandomizerMake, ADamagedDownloadIsDeletedAndFetchedAgainNextTime) {
    Serve(std::string(64, '0'));
    Script(Seeded("1", "A"));
    const Status done = Run("1", game_path);
    EXPECT_EQ(done.state, launcher::randomizer_failed);
    EXPECT_EQ(done.text, "The randomizer's download is damaged. Try again.");
    // Neither the zip nor an unpacked folder may stay behind, or the next run could take the
    // damaged download for a good one.
    EXPECT_FALSE(fs::exists(user / "embr" / "randomizer" / "download.zip"));
    EXPECT_FALSE(fs::exists(user / "embr" / "randomizer" / "v0.4.0"));
    // The same server and zip, now with the zip's real digest. The second run has to fetch again,
    // which makes two requests in all.
    write_file(downloads, "randomizer " + server->url() + "/gen.zip " + Sha256sum(zip) + " 0\n");
    EXPECT_EQ(Run("1", game_path).state, launcher::randomizer_ready);
    EXPECT_EQ(Requests(), 2);
}

TEST_F(RandomizerMake, ACancelDuringTheDownloadGoesBackToIdle) {
    const fs::path release = dir / "release";
    Serve({}, {Held("/gen.zip", zip, 100, release)});
    Script(Seeded("1", "A"));
    {
        auto lock = launcher::LockLauncher();
        launcher::state.game_path = game_path.string();
    }
    launcher::StartRandomizer("1");
    // Both are waited for, because the text alone could appear before curl has reached the server.
    ASSERT_TRUE(eventually([this] { return status().text == "Downloading the randomizer" && Requests() == 1; }));
    launcher_randomizer_cancel();
    // The task ends on its own thread, so idle is waited for and not expected right after the
    // cancel.
    EXPECT_TRUE(eventually([] { return status().state == launcher::randomizer_idle; }));
    EXPECT_EQ(status().text, "");
    write_file(release, "");
    EXPECT_FALSE(fs::exists(user / "mods" / "game"));
}

// The spoiler is the generator's output: a seed that is no number names no
// folder, least of all one outside the game mods folder.
TEST_F(RandomizerMake, ASpoilerSeedThatIsNoNumberNamesNoFolderOutside) {
    Serve();
    // A path that climbs out, a number above 4294967295, an empty text and a text with a
    // separator. None of them may become part of a folder's name.
    for (const char* seed : {"../../x", "12345678901", "", "1/2"}) {
        Script(Seeded(seed, "A"));
        const Status done = Run("", game_path);
        EXPECT_EQ(done.state, launcher::randomizer_ready) << seed << ": " << done.text;
    }
    // All four runs fall back to the same plain name and are told apart by (2) to (4). Comparing
    // the whole set of files also catches one written elsewhere below the folder.
    EXPECT_EQ(files_below(user / "mods" / "game"),
              (std::set<std::string>{"Randomizer seed/code.ips", "Randomizer seed/spoiler.json",
                                     "Randomizer seed/randomizer-seed.json", "Randomizer seed (2)/code.ips",
                                     "Randomizer seed (2)/spoiler.json", "Randomizer seed (2)/randomizer-seed.json",
                                     "Randomizer seed (3)/code.ips", "Randomizer seed (3)/spoiler.json",
                                     "Randomizer seed (3)/randomizer-seed.json", "Randomizer seed (4)/code.ips",
                                     "Randomizer seed (4)/spoiler.json", "Randomizer seed (4)/randomizer-seed.json"}));
    // Where "../../x" would lead: from embr/randomizer/out to embr/x, and from mods/game to x in
    // the user folder.
    EXPECT_FALSE(fs::exists(user / "embr" / "x"));
    EXPECT_FALSE(fs::exists(user / "x"));
}

// The player's path and the spoiler's texts go into JSON files whole.
TEST_F(RandomizerMake, QuotesAndControlBytesStayInsideTheirJsonStrings) {
    Serve();
    // Put into JSON without escapes, this folder's name would close the rom string and bring in an
    // output key of its own. The file's name adds a backslash.
    const fs::path odd = MakeGame(dir / "games \"x\", \"output\": \"y", "game\\1.cci", dump_region_title(0), false);
    // The expected path reaches Python through a file, since its quotes and backslash would not
    // survive inside the code's own string.
    write_file(dir / "rom.txt", fs::absolute(odd).lexically_normal().string());
    // The spoiler's hash holds a quote and a control byte (JSON escapes).
    Script(Seeded("9", "q\\\"x\\u0001"));
    const Status done = Run("9", odd);
    ASSERT_EQ(done.state, launcher::randomizer_ready) << done.text;
    // The list of keys shows that the path added none, and the comparison shows that it came
    // through unchanged.
    EXPECT_EQ(Python("import json; d=json.load(open('" + (kept / "config.json").string() +
                     "')); print(sorted(d.keys()), d['rom'] == open('" + (dir / "rom.txt").string() + "').read())"),
              "['output', 'rom'] True\n");
    const fs::path description = user / "mods" / "game" / "Randomizer 9" / "randomizer-seed.json";
    // JSON allows no raw control byte inside a string, so the byte has to be written as an escape.
    // Python's repr then shows it again as \x01.
    EXPECT_FALSE(contains(read_file(description), "\x01"));
    EXPECT_EQ(Python("import json; print(repr(json.load(open('" + description.string() + "'))['hash']))"),
              "'q\"x\\x01'\n");
}

// The generator may still be writing its files after its success line.
TEST_F(RandomizerMake, AfterTheSuccessLineTheGeneratorMayFinishItsFiles) {
    Serve();
    // One MiB, so a copy taken while the file is still being written would come out short and fail
    // the comparison.
    const std::string patch(1 << 20, 'P');
    // The patch is written 200 ms after the success line. Ending the generator at that line would
    // leave the mod without its code.ips.
    Script({"file spoiler_log.json {\"seed\": \"4\", \"hash\": \"A\"}", "say Successfully Generated", "sleep 200",
            std::string("file ") + title_folder + "/code.ips " + patch, "exit 0"});
    ASSERT_EQ(Run("4", game_path).state, launcher::randomizer_ready);
    EXPECT_EQ(read_file(user / "mods" / "game" / "Randomizer 4" / "code.ips"), patch);
}

TEST_F(RandomizerMake, AGeneratorThatGoesOnAfterItsGraceIsEnded) {
    Serve();
    launcher_set_randomizer_clock(moving_clock);
    std::vector<std::string> steps = Seeded("6", "A");
    steps.push_back("until " + (dir / "never").string());
    Script(steps);
    const Status done = Run("6", game_path);
    EXPECT_EQ(done.state, launcher::randomizer_ready) << done.text;
    // Each look is a second, so ten looks show that the generator was given time and not ended at
    // the first look.
    EXPECT_GE(looks.load(), 10);
}

TEST_F(RandomizerMake, TheSeedBoxsTextIsTheGeneratorsSeedAndAStartWhileWorkingIsIgnored) {
    Serve();
    const struct {
        const char* seed_box;
        const char* preset_seed;
    } cases[] = {{"000", "0"}, {"", "0"}, {"99999999999", "4294967295"}, {"4294967296", "4294967295"}, {"0042", "42"}};
    for (const auto& c : cases) {
        // A failing run is enough here: the preset is kept before the exit step.
        Script({"exit 1"});
        Run(c.seed_box, game_path);
        // Digits alone count and leading zeros go, so "0042" gives 42. A box with no number left
        // is written as 0, and anything above 4294967295 is held at that value.
        EXPECT_EQ(Python("import json; print(json.load(open('" + (kept / "TideWell.json").string() + "'))['seed'])"),
                  std::string(c.preset_seed) + "\n")
            << c.seed_box;
    }
    const fs::path go_on = dir / "go-on";
    std::vector<std::string> steps = {"until " + go_on.string()};
    for (const auto& s : Seeded("8", "A")) steps.push_back(s);
    Script(steps);
    {
        auto lock = launcher::LockLauncher();
        launcher::state.game_path = game_path.string();
    }
    fs::remove(kept / "arguments.txt");  // the runs above left it
    launcher::StartRandomizer("8");
    // Once arguments.txt is back, the generator for seed 8 is running and held by its until step.
    ASSERT_TRUE(eventually(
        [this] { return fs::exists(kept / "arguments.txt") && status().text == "Starting the randomizer"; }));
    // Removed once more, so that the file can come back only if the next start runs another
    // generator.
    fs::remove(kept / "arguments.txt");
    launcher::StartRandomizer("9");
    EXPECT_EQ(status().state, launcher::randomizer_working);
    EXPECT_EQ(status().text, "Starting the randomizer");
    write_file(go_on, "");
    EXPECT_TRUE(eventually([] { return status().state == launcher::randomizer_ready; }));
    // Joins the task's thread, so the checks below see the final state of the folders.
    launcher::CancelRandomizer();
    EXPECT_FALSE(fs::exists(kept / "arguments.txt")) << "a second generator ran";
    EXPECT_TRUE(fs::exists(user / "mods" / "game" / "Randomizer 8"));
    EXPECT_FALSE(fs::exists(user / "mods" / "game" / "Randomizer 9"));
}

TEST_F(RandomizerMake, ACancelWhileTheGeneratorRunsEndsItAndGoesBackToIdle) {
    Serve();
    // The until step waits for a file that nobody makes, so the cancel has to end the generator
    // itself.
    Script({"say Calculating Seed Info", "until " + (dir / "never").string()});
    {
        auto lock = launcher::LockLauncher();
        launcher::state.game_path = game_path.string();
    }
    launcher::StartRandomizer("3");
    // This text answers the generator's "Calculating Seed Info", so seeing it proves that the
    // process is running when the cancel comes.
    ASSERT_TRUE(eventually([] { return status().text == "Shuffling the items"; }));
    launcher_randomizer_cancel();
    EXPECT_TRUE(eventually([] { return status().state == launcher::randomizer_idle; }));
    EXPECT_EQ(status().text, "");
    EXPECT_FALSE(fs::exists(user / "mods" / "game" / "Randomizer 3"));
}

TEST_F(RandomizerMake, TheProjectPageOpensInTheBrowser) {
    const fs::path bin = dir / "page-bin";
    const fs::path opened = dir / "opened";
    // Stands in for the desktop's opener and writes each argument on a line of its own, so an
    // extra argument would show. The rename at the end makes the file appear complete, never half
    // written.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + sh_quote(opened.string()) + ".tmp && mv " +
                                     sh_quote(opened.string()) + ".tmp " + sh_quote(opened.string()) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The fake's folder goes to the front of PATH, so it is found before a real xdg-open.
    env.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"));
    launcher_open_randomizer_page();
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(read_file(opened), std::string(TDW_RANDOMIZER_PROJECT_FOR_TEST) + "\n");
}
