// The release list and its offer, and the update task, against a loopback
// server of the test's own (kit_server.py) with the system's curl and
// bsdtar, packages zipped by zip in the test and a program folder of the
// test's own.
#include "launcher/update.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "build_fixture.h"
#include "launcher/native_code.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"

using launcher::LockLauncher;
using launcher::state;

namespace {

// Relative to the program folder and to a package's top folder alike. A program folder without it
// gets only the release's page, and a package without it is refused.
constexpr const char* script_path = "recomp/tools/embr/recomp/build_module.py";
// The size follows from Asset's default: 44040192 / 1048576 = 42.0. Change both together.
constexpr const char* offer_note = "A 42.0 MB download. Your saves, settings, mods and the native code stay.";

// Guards the three records kept by the hooks, which run on the update's thread while the test
// reads. long_pauses is read without it only where no update thread is running.
std::mutex seen_mutex;
std::vector<std::string> seen_texts;
// Counts the 500 ms waits, which the cleanup makes between its tries at a leftover.
int long_pauses = 0;

// Each of the update's waits: the text shown then kept (once per change),
// and a real millisecond so that the tool moves on.
void record_sleep(unsigned ms) {
    std::string text;
    {
        // The launcher's lock is released before seen_mutex is taken, so the two are never held
        // together here.
        auto lock = LockLauncher();
        text = state.update_text;
    }
    {
        std::lock_guard<std::mutex> hold(seen_mutex);
        if (seen_texts.empty() || seen_texts.back() != text) seen_texts.push_back(text);
        if (ms == 500) long_pauses++;
    }
    // The long waits are counted but not slept: the 39 of one cleanup would take 19.5 seconds.
    if (ms != 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::pair<std::string, float>> statuses;

// The length is compared first, as the subtraction would wrap around for a text shorter than the
// end.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every status the task sets, each download's text once.
void record_status(int, const char* text, float progress) {
    std::lock_guard<std::mutex> hold(seen_mutex);
    const std::string t = text;
    const bool downloading = t.rfind("Downloading: ", 0) == 0;
    // Download texts in a row collapse into the newest one. The number of entries then does not
    // depend on how often the task looked at the download.
    if (!statuses.empty() && downloading && statuses.back().first.rfind("Downloading: ", 0) == 0) {
        statuses.back() = {t, progress};
        return;
    }
    statuses.emplace_back(t, progress);
}

// Returns a copy, so the caller can go through it without the lock.
std::vector<std::pair<std::string, float>> status_list() {
    std::lock_guard<std::mutex> hold(seen_mutex);
    return statuses;
}

std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(seen_mutex);
    return seen_texts;
}

// Asks every 10 ms for up to 120 seconds, and once more after the deadline in case the thread was
// held up during its last sleep. No lock is held around the test, so it may take the launcher's
// lock itself, as TextNow does.
template <typename Test>
bool eventually(Test test) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test();
}

// The assets are one string of objects already joined by commas; an empty string makes a release
// without files. Nothing is escaped.
std::string Release(const std::string& tag, const std::string& assets, bool draft = false) {
    return "{\"tag_name\": \"" + tag + "\", \"draft\": " + (draft ? "true" : "false") +
           ", \"html_url\": \"https://example.test/releases/" + tag + "\", \"assets\": [" + assets + "]}";
}

// An empty digest leaves the key out altogether. The size is text, not a number, so that a test
// can write values such as -5 or 1e300 into the list.
std::string Asset(const std::string& name, const std::string& digest, const std::string& size = "44040192") {
    return "{\"name\": \"" + name + "\", \"browser_download_url\": \"http://127.0.0.1:1/" + name + "\"" +
           (digest.empty() ? "" : ", \"digest\": \"" + digest + "\"") + ", \"size\": " + size + "}";
}

// Well formed but the digest of no package here, so it serves only the tests that read a list and
// download nothing.
const std::string good_digest = "sha256:" + std::string(64, 'a');

// An old program folder and the means to pack, serve and offer a new one. MakePackage zips the
// files, Offer serves them and fills state as a read list would, and RunTask runs the update to
// its end.
class UpdateTest : public BuildTest {
protected:
    void SetUp() override {
        BuildTest::SetUp();
        // A skip in the base's SetUp returns only from that function, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        program = dir / "program";
        write_file(program / "tdw", "the old program\n");
        write_file(program / script_path, "# the old recompiler\n");
        // Two files that no package holds: this one lies among the recompiler's files and must be
        // set aside, while notes.txt must stay untouched.
        write_file(program / "recomp" / "tools" / "embr" / "recomp" / "gone.py", "# not in the new package\n");
        write_file(program / "notes.txt", "the player's own\n");
        launcher_set_program_folder(program.c_str());
        launcher_set_update_sleep(record_sleep);
        launcher_set_update_status_hook(record_status);
        {
            // The records are globals and outlive a test, so each test starts by emptying them.
            std::lock_guard<std::mutex> hold(seen_mutex);
            seen_texts.clear();
            statuses.clear();
            long_pauses = 0;
        }
        env.unset("EMBR_UPDATE_URL");
        env.unset("HARBORLANE");
    }

    std::string UpdateLogText() const { return read_file(user / "embr" / "update.log"); }

    // The package: one top folder holding a fake tdw that records its
    // arguments and working folder, the recompiler script and more files.
    fs::path MakePackage(const std::string& name, bool with_script = true, bool with_link = false,
                         long long filler = 0) {
        // Named after the package, so that two packages made in one test do not share files.
        const fs::path stage = dir / ("stage-" + name);
        const fs::path top = stage / "tidewell-0.0.8";
        // The fake program finds its folder through $0, so it writes started.txt beside itself
        // wherever it was installed.
        write_file(top / "tdw",
                   "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started.txt\"; pwd >> \"$(dirname "
                   "\"$0\")/started.txt\"\n");
        fs::permissions(top / "tdw", fs::perms::owner_all);
        if (with_script) write_file(top / script_path, "# the new recompiler\n");
        // With tdw and the script these ten make 12 files, the number the install log is checked
        // against; the filler makes it 13.
        for (int i = 0; i < 10; i++) write_file(top / "data" / ("part" + std::to_string(i) + ".txt"), "new\n");
        // Random bytes hardly shrink in a zip, so the package stays about as large as the filler.
        // The tests that hold a download at 3 MB or 1 MB need that.
        if (filler > 0)
            EXPECT_TRUE(Shell("head -c " + std::to_string(filler) + " /dev/urandom > " +
                              sh_quote((top / "data" / "filler.bin").string())));
        if (with_link) fs::create_symlink("/etc/hostname", top / "linked.txt");
        const fs::path zip = served / name;
        // With --symlinks zip stores the link itself; otherwise it would pack the content of the
        // file it points to.
        EXPECT_TRUE(Shell("cd " + sh_quote(stage.string()) + " && zip -q -r " + (with_link ? "--symlinks " : "") +
                          sh_quote(zip.string()) + " tidewell-0.0.8"));
        return zip;
    }

    // Serves the routes and offers the package with that digest.
    void Offer(const fs::path& zip, const std::string& sha256) {
        // A route the test added for this path, such as a held one, is kept rather than doubled.
        bool routed = false;
        for (const Route& r : extra_routes) routed = routed || r.path == "/pkg.zip";
        if (!routed) extra_routes.push_back(Served("/pkg.zip", zip));
        Serve();
        // The fields are set under the lock, as the launcher's own threads share them.
        auto lock = LockLauncher();
        state.update_state = launcher::update_offered;
        state.update_installable = true;
        state.update_download = server->url() + "/pkg.zip";
        state.update_sha256 = sha256;
        state.update_size = fs::file_size(zip);
    }

    void RunTask() {
        launcher::StartUpdate();
        // StartUpdate may refuse and leave no thread, so only a started one is joined. After the
        // join the task no longer changes state.
        if (state.update_thread.joinable()) state.update_thread.join();
    }

    i32 StateNow() {
        auto lock = LockLauncher();
        return state.update_state;
    }
    std::string TextNow() {
        auto lock = LockLauncher();
        return state.update_text;
    }

    fs::path program;
};

// One leading v or V is dropped, then numbers are read up to the first part that is not one:
// "1..2" gives only 1. A number too large for i32 becomes 2147483647 and the reading goes on, so
// "1.2147483648.3" still has its 3.
TEST(UpdateVersions, ParseVersionReadsTheLeadingNumbers) {
    const struct {
        const char* text;
        std::vector<i32> numbers;
    } cases[] = {
        {"v0.0.7", {0, 0, 7}},
        {"V0.0.7", {0, 0, 7}},
        {"0.0.7", {0, 0, 7}},
        {"0.0.6-hotfix", {0, 0, 6}},
        {"1.2.3-beta", {1, 2, 3}},
        {"1..2", {1}},
        {"1.", {1}},
        {"x1", {}},
        {"vx", {}},
        {"v", {}},
        {"", {}},
        {"999999999999999999999999999999", {2147483647}},
        {"1.2147483648.3", {1, 2147483647, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(launcher::ParseVersion(c.text), c.numbers) << c.text;
}

TEST(UpdateVersions, ComparisonPadsWithZeros) {
    using launcher::ParseVersion;
    using launcher::VersionNewer;
    EXPECT_TRUE(VersionNewer(ParseVersion("0.0.10"), ParseVersion("0.0.9")));
    EXPECT_TRUE(VersionNewer(ParseVersion("0.1"), ParseVersion("0.0.99")));
    EXPECT_FALSE(VersionNewer(ParseVersion("0.0.6.0"), ParseVersion("v0.0.6")));
    EXPECT_FALSE(VersionNewer(ParseVersion("0.0.6"), ParseVersion("0.0.6.0")));
    EXPECT_TRUE(VersionNewer(ParseVersion("0.0.6.1"), ParseVersion("0.0.6")));
    EXPECT_FALSE(VersionNewer(ParseVersion("0.0.9"), ParseVersion("0.0.10")));
}

// The program counts as 0.0.6, so "0.0.6-hotfix" reads as equal and is not offered. Drafts, and
// releases without a named Linux package, are passed over. A missing digest or one that is not
// SHA-256 still gives an offer, but only of the page.
TEST_F(UpdateTest, ReadReleasesChoosesTheNewestInstallableRelease) {
    const struct {
        std::string list;
        bool offered;
        std::string version, sha256;
        bool installable;
    } cases[] = {
        {"[" + Release("v0.0.7", Asset("tdw-linux-x64.zip", good_digest)) + "]", true, "0.0.7", std::string(64, 'a'),
         true},
        {"[" + Release("V0.0.7", Asset("tdw-linux-x64.zip", good_digest)) + "]", true, "0.0.7", std::string(64, 'a'),
         true},
        {"[" + Release("0.0.7", Asset("tdw-linux-x64.zip", good_digest)) + "]", true, "0.0.7", std::string(64, 'a'),
         true},
        {"[" + Release("0.0.6-hotfix", Asset("tdw-linux-x64.zip", good_digest)) + "]", false, "", "", false},
        {"[" + Release("0.0.7", Asset("-linux-x64.zip", good_digest)) + "]", false, "", "", false},
        {"[" + Release("0.0.7", Asset("tdw-windows-x64.zip", good_digest)) + "]", false, "", "", false},
        {"[" + Release("0.0.7", Asset("tdw-linux-x64.zip", "md5:" + std::string(32, 'b'))) + "]", true, "0.0.7", "",
         false},
        {"[" + Release("0.0.7", Asset("tdw-linux-x64.zip", "")) + "]", true, "0.0.7", "", false},
        // Of two equal versions the first wins.
        {"[" + Release("0.0.7", Asset("first-linux-x64.zip", "sha256:" + std::string(64, '1'))) + "," +
             Release("v0.0.7", Asset("second-linux-x64.zip", "sha256:" + std::string(64, '2'))) + "]",
         true, "0.0.7", std::string(64, '1'), true},
        {"[" + Release("0.1.0", Asset("tdw-linux-x64.zip", good_digest), true) + "]", false, "", "", false},
        {"[" + Release("999999999999999999999999999999", Asset("tdw-linux-x64.zip", good_digest)) + "]", true,
         "999999999999999999999999999999", std::string(64, 'a'), true},
    };
    for (const auto& c : cases) {
        // The reset removes the last case's offer and the program folder too, so the folders are
        // set again before the list is read.
        launcher_reset_for_test();
        launcher_set_program_folder(program.c_str());
        state.user_folder = user;
        // With true the offer is stored in state; with false the call only tells whether a release
        // waits.
        EXPECT_EQ(launcher::ReadReleases(c.list, true), c.offered) << c.list;
        auto lock = LockLauncher();
        EXPECT_EQ(state.update_state, c.offered ? launcher::update_offered : launcher::update_none) << c.list;
        EXPECT_EQ(state.update_version, c.version) << c.list;
        EXPECT_EQ(state.update_sha256, c.sha256) << c.list;
        EXPECT_EQ(state.update_installable, c.installable) << c.list;
        if (c.offered)
            EXPECT_EQ(state.update_text, c.installable ? offer_note : "Download it from its page.") << c.list;
    }
}

TEST_F(UpdateTest, SizesWithoutAnUnsignedValueReadAsUnknown) {
    for (const char* size : {"-5", "1e300", "18446744073709551616", "-0.5"}) {
        launcher_reset_for_test();
        launcher_set_program_folder(program.c_str());
        state.user_folder = user;
        ASSERT_TRUE(
            launcher::ReadReleases("[" + Release("0.0.7", Asset("tdw-linux-x64.zip", good_digest, size)) + "]", true));
        auto lock = LockLauncher();
        EXPECT_EQ(state.update_size, 0u) << size;
    }
    launcher::ReadReleases("[" + Release("0.0.7", Asset("tdw-linux-x64.zip", good_digest, "3355443.9")) + "]", true);
    auto lock = LockLauncher();
    EXPECT_EQ(state.update_size, 3355443u);
}

TEST_F(UpdateTest, TheOfferFromTheServer) {
    // The two higher versions must lose: 0.1.0 is a draft and 0.0.9 has only a Windows package,
    // which leaves 0.0.8.
    const std::string list = "[" + Release("0.1.0", Asset("tdw-linux-x64.zip", good_digest), true) + "," +
                             Release("0.0.9", Asset("tdw-windows-x64.zip", good_digest)) + "," +
                             Release("0.0.8", Asset("tdw-linux-x64.zip", good_digest)) + "]";
    write_file(served / "releases.json", list);
    extra_routes.push_back(Served("/releases", served / "releases.json"));
    Serve();
    const std::string address = server->url() + "/releases";
    env.set("EMBR_UPDATE_URL", address);
    launcher::FetchReleases();
    const std::string log = UpdateLogText();
    EXPECT_TRUE(
        contains(log, "> " + (tools / "curl").string() +
                          " -sSfL --max-time 20 --connect-timeout 10 -H Accept: application/vnd.github+json -o " +
                          (user / "embr" / "update" / "releases.json").string() + " " + address + "\n"))
        << log;
    EXPECT_TRUE(contains(log, "offered: Tidewell 0.0.8 (tdw-linux-x64.zip)\n")) << log;
    // The log shows only what curl was told; the server's own record shows that the header
    // arrived.
    EXPECT_TRUE(contains(read_file(requests), "\"Accept\": \"application/vnd.github+json\"")) << read_file(requests);
    {
        auto lock = LockLauncher();
        EXPECT_EQ(state.update_text, offer_note);
        EXPECT_TRUE(state.update_installable);
        EXPECT_EQ(state.update_version, "0.0.8");
        EXPECT_EQ(state.update_page, "https://example.test/releases/0.0.8");
    }

    // From the build tree: no recompiler script beside the program.
    launcher_reset_for_test();
    // The reset forgot this folder as well, and the list and the log are written below it.
    state.user_folder = user;
    launcher::FetchReleases();
    EXPECT_TRUE(contains(UpdateLogText(), "offered: Tidewell 0.0.8 (tdw-linux-x64.zip), not here: the page\n"));
    auto lock = LockLauncher();
    EXPECT_EQ(state.update_text, "Download it from its page.");
    EXPECT_FALSE(state.update_installable);
}

TEST_F(UpdateTest, FailedChecksOfferNothing) {
    write_file(served / "broken.json", "[1,");
    write_file(served / "empty.json", "[]");
    extra_routes = {Served("/500", served / "empty.json", 500), Served("/broken", served / "broken.json"),
                    Served("/empty", served / "empty.json")};
    Serve();
    const fs::path log_file = user / "embr" / "update.log";

    // Switched off, the check leaves neither its folder nor a log.
    env.set("EMBR_UPDATE_URL", "off");
    launcher::FetchReleases();
    EXPECT_FALSE(fs::exists(user / "embr" / "update"));
    EXPECT_FALSE(fs::exists(log_file));

    env.set("EMBR_UPDATE_URL", server->url() + "/empty");
    // Without curl the check ends before it writes a log. The link is put back for the cases
    // below.
    fs::remove(tools / "curl");
    launcher::FetchReleases();
    EXPECT_FALSE(fs::exists(log_file));
    fs::create_symlink("/usr/bin/curl", tools / "curl");

    const struct {
        const char* route;
        std::vector<std::string> lines;
    } cases[] = {
        {"/500", {"(exit 22)\n", "no release list from " + server->url() + "/500\n"}},
        {"/broken", {"the release list could not be read\n"}},
        {"/empty", {"Tidewell 0.0.6 is the newest\n"}},
    };
    for (const auto& c : cases) {
        // A new log for each case, so that a line from an earlier one cannot satisfy the checks.
        fs::remove(log_file);
        env.set("EMBR_UPDATE_URL", server->url() + c.route);
        launcher::FetchReleases();
        const std::string log = UpdateLogText();
        EXPECT_TRUE(contains(log, "> " + (tools / "curl").string() + " -sSfL")) << log;
        for (const std::string& line : c.lines) EXPECT_TRUE(contains(log, line)) << c.route << ": " << log;
        EXPECT_EQ(StateNow(), launcher::update_none) << c.route;
    }
}

TEST_F(UpdateTest, TheKeptListTellsOfAWaitingRelease) {
    const std::string list = "[" + Release("0.0.8", Asset("tdw-linux-x64.zip", good_digest)) + "]";
    StderrCapture err(dir / "stderr.txt");
    // Reading with false reports the release on standard error and in its result, but leaves state
    // and the log alone.
    EXPECT_TRUE(launcher::ReadReleases(list, false));
    EXPECT_TRUE(contains(err.text(), "launcher: Tidewell 0.0.8 waits (the last look found it)\n")) << err.text();
    EXPECT_EQ(StateNow(), launcher::update_none);
    EXPECT_FALSE(fs::exists(user / "embr" / "update.log"));
    // Not installable here: the start goes on to the game.
    launcher_set_program_folder(nullptr);
    EXPECT_FALSE(launcher::ReadReleases(list, false));
}

TEST_F(UpdateTest, TheUpdateInstallsThePackage) {
    const fs::path zip = MakePackage("pkg.zip", true, false, 8 << 20);
    // The server holds the download after 3 MB until the file "go" exists, which gives the test
    // time to see the text in between. Offer finds this route and keeps it.
    extra_routes.push_back(Held("/pkg.zip", zip, 3 << 20, dir / "go"));
    Offer(zip, Sha256sum(zip));
    // A leftover folder that cannot go makes the old program's name the next.
    write_file(program / "tdw.updating-old" / "kept", "locked\n");
    launcher::StartUpdate();
    ASSERT_TRUE(eventually([&] { return TextNow().rfind("Downloading: 3.0 MB of ", 0) == 0; })) << TextNow();
    write_file(dir / "go", "");
    state.update_thread.join();
    // Success keeps the working state and asks the launcher to quit; the new program is started
    // after that.
    EXPECT_EQ(StateNow(), launcher::update_working) << TextNow();
    EXPECT_EQ(TextNow(), "Starting the new version");
    {
        auto lock = LockLauncher();
        EXPECT_TRUE(state.quit_requested);
    }
    const std::vector<std::pair<std::string, float>> steps = status_list();
    const std::string size = launcher::SizeText(fs::file_size(zip));
    // The download's last look may come before its last bytes.
    ASSERT_GE(steps.size(), 2u);
    ASSERT_TRUE(steps[1].first.rfind("Downloading: ", 0) == 0 && EndsWith(steps[1].first, " of " + size))
        << steps[1].first;
    // At least the held 3 of about 8 MB had arrived, roughly 0.37, so the progress is above 0.3
    // even if the task never looked again.
    EXPECT_TRUE(steps[1].second > 0.3f && steps[1].second <= 1.0f) << steps[1].second;
    const std::vector<std::string> expected = {"Starting the download",          steps[1].first,
                                               "Checking the download",          "Unpacking",
                                               "Putting the new files in place", "Starting the new version"};
    // The sizes must match before the loop, which reads both lists by the same index.
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); i++) EXPECT_EQ(steps[i].first, expected[i]) << i;
    EXPECT_FLOAT_EQ(steps[0].second, 0.0f);
    // -1 marks the steps that have no measured progress.
    for (size_t i = 2; i < steps.size(); i++) EXPECT_FLOAT_EQ(steps[i].second, -1.0f) << i;
    // The shown text followed the download on its way.
    const std::vector<std::string> texts = seen();
    // The list of statuses keeps only the last download text, so the one from the hold is looked
    // for among the texts seen at the waits.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Downloading: 3.0 MB of " + size), texts.end());
    EXPECT_TRUE(Shell("cmp -s " + sh_quote((dir / "stage-pkg.zip" / "tidewell-0.0.8" / "tdw").string()) + " " +
                      sh_quote((program / "tdw").string())));
    EXPECT_TRUE(fs::status(program / "tdw").permissions() == fs::perms::owner_all);
    // The name without a number is taken by the folder made above, so the old program went to the
    // next one.
    EXPECT_EQ(read_file(program / "tdw.updating-old2"), "the old program\n");
    EXPECT_EQ(read_file(program / script_path), "# the new recompiler\n");
    EXPECT_EQ(read_file(program / (std::string(script_path) + ".updating-old")), "# the old recompiler\n");
    EXPECT_FALSE(fs::exists(program / "recomp/tools/embr/recomp/gone.py"));
    // A recompiler file that the new package lacks is set aside too, so no old script stays beside
    // the new ones.
    EXPECT_TRUE(fs::exists(program / "recomp/tools/embr/recomp/gone.py.updating-old"));
    EXPECT_EQ(read_file(program / "notes.txt"), "the player's own\n");
    // tdw, the script, ten parts and the filler: 13.
    EXPECT_TRUE(contains(UpdateLogText(), "installed 13 files into " + program.string() + "\n")) << UpdateLogText();
    EXPECT_EQ(state.restart_program, program / "tdw");

    // The next start's cleanup: every set-aside entry goes but the folder
    // that is not empty, which is tried 40 times.
    launcher::CleanUpdateLeftovers();
    EXPECT_FALSE(fs::exists(program / "tdw.updating-old2"));
    EXPECT_FALSE(fs::exists(program / "recomp/tools/embr/recomp/gone.py.updating-old"));
    EXPECT_FALSE(fs::exists(program / (std::string(script_path) + ".updating-old")));
    EXPECT_FALSE(fs::exists(user / "embr" / "update" / "tidewell-update.zip"));
    EXPECT_FALSE(fs::exists(user / "embr" / "update" / "unpacked"));
    EXPECT_TRUE(fs::exists(program / "tdw.updating-old" / "kept"));
    // 40 tries have 39 pauses between them.
    EXPECT_EQ(long_pauses, 39);
    fs::remove_all(program / "tdw.updating-old");
    long_pauses = 0;
    // With nothing left to remove the cleanup does not pause at all.
    launcher::CleanUpdateLeftovers();
    EXPECT_EQ(long_pauses, 0);
}

TEST_F(UpdateTest, TheTaskFailsWithItsReason) {
    const fs::path good = MakePackage("good.zip");
    const fs::path no_script = MakePackage("no-script.zip", false);
    const struct {
        const char* name;
        fs::path body;  // empty: a 404
        std::string sha256;
        std::string text;
        std::string log;
        // A download that failed or has the wrong digest is removed. The package without the
        // script had the right digest and was refused only after unpacking, so its zip stays.
        bool zip_gone;
    } cases[] = {
        {"digest", good, std::string(64, '0'), "The download is not the release's file (its SHA-256 differs).",
         "SHA-256 " + Sha256sum(good) + ", expected " + std::string(64, '0') + "\n", true},
        // A list without a digest: the download is never installed unchecked.
        {"no digest", good, "", "The download is not the release's file (its SHA-256 differs).",
         "SHA-256 " + Sha256sum(good) + ", expected \n", true},
        {"404", {}, Sha256sum(good), "The download failed. Check the internet connection.", "(exit 22)\n", true},
        {"script", no_script, Sha256sum(no_script), "The download is not an Tidewell package.", "", false},
    };
    for (const auto& c : cases) {
        // The case with an empty body adds no route, and the server answers 404 for the path.
        extra_routes.clear();
        if (!c.body.empty()) extra_routes.push_back(Served("/pkg.zip", c.body));
        Serve();
        {
            auto lock = LockLauncher();
            state.update_state = launcher::update_offered;
            state.update_installable = true;
            state.update_download = server->url() + "/pkg.zip";
            state.update_sha256 = c.sha256;
            state.update_size = 0;
        }
        RunTask();
        EXPECT_EQ(StateNow(), launcher::update_failed) << c.name;
        EXPECT_EQ(TextNow(), c.text) << c.name;
        EXPECT_TRUE(contains(UpdateLogText(), "failed: " + c.text + "\n")) << c.name;
        // The script case has an empty log text, which is found in any log; its real check is the
        // "failed:" line above.
        EXPECT_TRUE(contains(UpdateLogText(), c.log)) << c.name << ": " << UpdateLogText();
        EXPECT_EQ(fs::exists(user / "embr" / "update" / "tidewell-update.zip"), !c.zip_gone) << c.name;
        EXPECT_EQ(read_file(program / "tdw"), "the old program\n") << c.name;
    }
    // Try again, from state 3, with the right file.
    extra_routes = {Served("/pkg.zip", good)};
    Serve();
    {
        // The state is still failed from the last case and the offer is still installable, so a
        // new address and digest are enough to start again.
        auto lock = LockLauncher();
        state.update_download = server->url() + "/pkg.zip";
        state.update_sha256 = Sha256sum(good);
    }
    RunTask();
    EXPECT_EQ(TextNow(), "Starting the new version");
}

TEST_F(UpdateTest, AFailedCopyPutsTheOldFilesBack) {
    const fs::path zip = MakePackage("pkg.zip");
    // A file stands where a folder of the package must be.
    write_file(program / "data", "in the way\n");
    // Taken before the update, so that the comparison below also finds a new file or a set-aside
    // name left behind.
    const std::set<std::string> before = files_below(program);
    Offer(zip, Sha256sum(zip));
    RunTask();
    EXPECT_EQ(StateNow(), launcher::update_failed);
    // Only the start is compared, since the test does not fix which of the ten parts is copied
    // first.
    EXPECT_EQ(TextNow().rfind("Could not write data/part", 0), 0u) << TextNow();
    EXPECT_EQ(files_below(program), before);
    EXPECT_EQ(read_file(program / "tdw"), "the old program\n");
    EXPECT_EQ(read_file(program / script_path), "# the old recompiler\n");
    EXPECT_TRUE(state.restart_program.empty());
}

TEST_F(UpdateTest, ALinkInThePackageIsNotInstalled) {
    const fs::path zip = MakePackage("pkg.zip", true, true);
    // A zip keeps a link's target as its content, so finding the path here proves that the package
    // really holds a link.
    ASSERT_TRUE(contains(read_file(zip), "/etc/hostname"));
    Offer(zip, Sha256sum(zip));
    RunTask();
    EXPECT_EQ(TextNow(), "Starting the new version");
    std::error_code ec;
    // symlink_status looks at the link itself; a plain exists would follow it and miss one whose
    // target is absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(program / "linked.txt", ec)));
    // The usual 12 files, with the link not counted.
    EXPECT_TRUE(contains(UpdateLogText(), "installed 12 files into ")) << UpdateLogText();
}

TEST_F(UpdateTest, StartUpdateWaitsForItsTurn) {
    const fs::path zip = MakePackage("pkg.zip");
    // Offer sets up an update that could start. Each case below then breaks one condition, and
    // StartUpdate must neither start a thread nor touch the text.
    Offer(zip, Sha256sum(zip));
    const struct {
        const char* name;
        i32 update_state;
        bool installable, build, game;
    } refused[] = {
        {"working", launcher::update_working, true, false, false},
        {"no offer", launcher::update_none, true, false, false},
        {"the page only", launcher::update_offered, false, false, false},
        {"a build", launcher::update_offered, true, true, false},
        {"the game", launcher::update_offered, true, false, true},
    };
    for (const auto& c : refused) {
        {
            auto lock = LockLauncher();
            state.update_state = c.update_state;
            state.update_installable = c.installable;
            state.build_running = c.build;
            state.game_running = c.game;
            state.update_text = "as it was";
        }
        launcher::StartUpdate();
        EXPECT_FALSE(state.update_thread.joinable()) << c.name;
        EXPECT_EQ(TextNow(), "as it was") << c.name;
    }
}

TEST_F(UpdateTest, TheLaunchersEndStopsASlowDownload) {
    const fs::path zip = MakePackage("pkg.zip", true, false, 4 << 20);
    // The file "never" is not made, so the download stays at 1 MB until its tool is ended.
    extra_routes.push_back(Held("/pkg.zip", zip, 1 << 20, dir / "never"));
    Offer(zip, Sha256sum(zip));
    launcher::StartUpdate();
    ASSERT_TRUE(eventually([&] { return TextNow().rfind("Downloading: 1.0 MB of ", 0) == 0; })) << TextNow();
    {
        // update_tool is shared with the update's thread, so it is used under the lock.
        auto lock = LockLauncher();
        launcher::EndChild(state.update_tool);
    }
    state.update_thread.join();
    // Ending the tool takes the same way as a lost connection: the partial zip is removed and the
    // old program stays.
    EXPECT_EQ(StateNow(), launcher::update_failed);
    EXPECT_EQ(TextNow(), "The download failed. Check the internet connection.");
    EXPECT_FALSE(fs::exists(user / "embr" / "update" / "tidewell-update.zip"));
    EXPECT_EQ(read_file(program / "tdw"), "the old program\n");
}

}  // namespace

namespace {

// Either program name is enough, but it must be a regular file itself. A link is refused although
// its target is a regular file, and so is a folder of that name.
TEST_F(UpdateTest, HoldsProgramTakesOnlyARegularProgramFile) {
    const struct {
        const char* name;
        // The lambdas capture nothing, so they fit a plain function pointer.
        void (*make)(const fs::path& folder);
        bool holds;
    } cases[] = {
        {"tdw", [](const fs::path& f) { write_file(f / "tdw", "x"); }, true},
        {"tidewell", [](const fs::path& f) { write_file(f / "tidewell", "x"); }, true},
        {"a link", [](const fs::path& f) { fs::create_symlink("/bin/sh", f / "tdw"); }, false},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / "tdw" / "inside"); }, false},
        {"another name", [](const fs::path& f) { write_file(f / "tdw.exe", "x"); }, false},
    };
    for (const auto& c : cases) {
        // The case's name is also its folder's name, so names must differ or one case would see
        // another's files.
        const fs::path folder = dir / "holds" / c.name;
        fs::create_directories(folder);
        c.make(folder);
        EXPECT_EQ(launcher::HoldsProgram(folder), c.holds) << c.name;
    }
}

}  // namespace
