// The HD texture pack download against a loopback server of the test's own
// (kit_server.py), with the system's curl, a pack zipped by zip and the mod
// manager's own folders and hand-over.
#include "launcher/hd_pack.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "build_fixture.h"
#include "content/mods.h"
#include "launcher/calls.h"
#include "launcher/launcher.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "overlay/tests/game_window.h"

using launcher::StartPackDownload;

namespace {

// The two ways a download can end well: the pack is in place, or it waits for the next start. Both
// are compared word for word.
constexpr const char* installed_text = "Installed: it's in the list above.";
constexpr const char* pending_text = "Downloaded: it takes the old one's place the next time the game starts.";

// Guards statuses, which the download's thread appends to while the test's thread polls it.
std::mutex statuses_mutex;
std::vector<std::pair<int, std::string>> statuses;
// Lets a test act at the very moment a status is reported. A plain function pointer takes only
// lambdas without captures.
void (*on_status)(const std::string& text) = nullptr;

// The hook HdPack installs for status reports. It keeps the full history, since
// launcher_pack_status gives just the current state and a poll could miss short-lived texts.
void record_status(int state, const char* text, float) {
    {
        std::lock_guard<std::mutex> lock(statuses_mutex);
        statuses.emplace_back(state, text);
    }
    // Called after the lock is released: the callback may use seen(), and locking a std::mutex
    // twice on one thread is undefined.
    if (on_status) on_status(text);
}

// Returns a copy, because the download's thread may grow the vector, and so move its elements,
// while the caller walks through it.
std::vector<std::pair<int, std::string>> seen() {
    std::lock_guard<std::mutex> lock(statuses_mutex);
    return statuses;
}

// Searches the whole history, so a text that has since been replaced still counts. rfind with
// position 0 can match only at the start, which makes it a prefix test.
bool seen_text_starting(const std::string& start) {
    for (const auto& s : seen())
        if (s.second.rfind(start, 0) == 0) return true;
    return false;
}

// Polls (never a fixed wait) up to a generous bound.
template <typename Test>
bool eventually(Test test) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more try after the deadline, in case the condition came true during the last sleep.
    return test();
}

struct Status {
    int state;
    std::string text;
    float progress;
};

// Takes the current state, text and progress in a single call, so the three belong together.
Status status() {
    char text[256];
    float progress = 0;
    const int state = launcher_pack_status(text, sizeof text, &progress);
    return {state, text, progress};
}

// Quotes a string for the routes file. Only quotes and backslashes are escaped, so the text must
// hold no control characters; the paths passed here have none.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Runs the real download thread against a loopback server. A test shapes the server's answers
// through the routes file, starts a download by kind (2 is the 1080p pack, 1 the 4K one, 0
// cancels), waits for the state to leave pack_running and then checks texts, log and folders. The
// release file is how a test lets a held body go on, so a download can be watched or canceled at a
// known point.
class HdPack : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        LauncherCalls calls = fake_calls();
        // The mod manager's own functions replace the fakes here, so that folders and the
        // hand-over at the next start are tested with the real code.
        calls.mods_set_paths = mods_set_paths;
        calls.mods_user_dir = mods_user_dir;
        calls.mods_textures_dir = mods_textures_dir;
        launcher_set_calls(calls);
        mods_set_paths(user.c_str(), (user / "embr/settings.ini").c_str(), "");
        fs::create_directories(user / "mods/textures");
        installed = user / "mods/textures/EMBR 4K";
        download = user / "embr/download";
        {
            std::lock_guard<std::mutex> lock(statuses_mutex);
            statuses.clear();
        }
        on_status = nullptr;
        launcher_set_pack_status_hook(record_status);
        // A tools folder set from outside could change which curl is found.
        env.unset("VXN_LAUNCHER_TOOLS");

        // The packs: their textures under the marker, a readme beside them.
        MakePack("zip1080", "1080p", 3);
        MakePack("zip4k", "4K", 2);
        routes = dir / "routes.json";
        requests = dir / "requests.jsonl";
        release = dir / "release";
        // Written before the server starts, so that it has routes from the beginning. Tests
        // rewrite the file later while the server runs.
        WriteRoutesFile(false, false);
        server = std::make_unique<KitServer>(routes, requests);
        // The port is known only once the server is up, so the addresses, and the downloads file
        // made from them, have to come after it.
        address_1080 = server->url() + "/hd/EMBR-4K-(1080p).zip";
        address_4k = server->url() + "/hd/EMBR-4K-(4K).zip";
        write_file(dir / "downloads.txt", "hd_pack_4k " + address_4k + " - 0\nhd_pack_1080p " + address_1080 +
                                              " - 0\nhd_pack_host 127.0.0.1:" + std::to_string(server->port()) +
                                              " - 0\n");
        env.set("VXN_LAUNCHER_DOWNLOADS", (dir / "downloads.txt").string());
    }
    void TearDown() override {
        // A test that stopped early may leave a body waiting for this file, and the download with
        // it. It is written before the reset and before the server goes away.
        write_file(release, "go");
        launcher_reset_pack_for_test();
        // Cleared after the reset, since a download still under way could report a status through
        // it.
        on_status = nullptr;
        server.reset();
        mods_set_paths("", nullptr, nullptr);
        LauncherTest::TearDown();
    }

    // Builds a pack of the given number of pictures: the first in a subfolder, the others as
    // t1.png, t2.png and so on. Each starts with the size's name, so "4K picture 0" tells which
    // pack a file came from.
    void MakePack(const std::string& name, const std::string& size, int files) {
        const fs::path tree = dir / (name + "-tree");
        for (int i = 0; i < files; i++)
            write_file(
                tree / "EMBR/textures/00040000000B7D00" / (i == 0 ? "ui/a.png" : "t" + std::to_string(i) + ".png"),
                size + " picture " + std::to_string(i) + std::string(20000, char('a' + i)));
        write_file(tree / "EMBR/readme.txt", "read me");
        // zip stores paths as they are given, so it runs inside the tree to make every entry begin
        // with "EMBR/".
        ASSERT_TRUE(Shell("cd " + sh_quote(tree.string()) + " && zip -qr " +
                          sh_quote((dir / (name + ".zip")).string()) + " EMBR"));
    }

    // The 1080p address redirects, and its file's HEAD tells the pack's full
    // size; the body may wait at 1000 bytes until the release file exists.
    void WriteRoutesFile(bool hold, bool refuse_head_4k, long long head_4k = 2097152) {
        // Begins with a comma because it is appended to an object that already has members;
        // without a hold it is empty and the JSON stays valid.
        std::string held = hold ? ", \"hold_at\": 1000, \"release\": " + json_text(release.string()) : "";
        // The HEAD sizes are made up and far from the small zips' own, so the log shows where a
        // size came from: 191955611 / 1048576 is 183.06, logged as 183.1 MB, and 2097152 gives 2.0
        // MB.
        write_file(routes,
                   "{\"/hd/EMBR-4K-(1080p).zip\": {\"redirect\": \"/files/1080.zip\"},"
                   " \"/files/1080.zip\": {\"body\": " +
                       json_text((dir / "zip1080.zip").string()) + ", \"head_length\": 191955611" + held +
                       "},"
                       " \"/hd/EMBR-4K-(4K).zip\": {\"body\": " +
                       json_text((dir / "zip4k.zip").string()) +
                       (refuse_head_4k ? ", \"head\": \"refuse\"" : ", \"head_length\": " + std::to_string(head_4k)) +
                       held + "}}");
    }

    // Starts the download and waits for its end (the thread joined).
    Status Download(int kind) {
        StartPackDownload(kind);
        // Polling comes before the join because it has a time limit; a join alone would hang the
        // whole program on a stuck download.
        EXPECT_TRUE(eventually([] { return status().state != launcher::pack_running; }));
        // The thread may still be finishing after it reports its last state, so files and log are
        // looked at only after the join.
        launcher::JoinPackDownload();
        return status();
    }

    // The marker file with the address is what makes a folder the launcher's own pack. With the 4K
    // address the kind is 1; without the marker the folder counts as put there by hand.
    void InstallOldPack(const std::string& address) {
        write_file(installed / "old.png", "the old pack");
        write_file(installed / ".tidewell-download", address + "\n");
    }

    // The server's request log, one line per request in the order they came.
    std::vector<std::string> Requested() const {
        std::vector<std::string> lines;
        std::string all = read_file(requests), line;
        std::istringstream in(all);
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

    // installed is the pack's final place; download is the work folder for the zip, the unpacked
    // files, the previous pack and a waiting one.
    fs::path installed, download, routes, requests, release;
    std::string address_1080, address_4k;
    std::unique_ptr<KitServer> server;
};

}  // namespace

TEST_F(HdPack, The1080pPackIsInstalledThenTheFourKPackReplacesIt) {
    WriteRoutesFile(true, false);
    std::string log;
    {
        // The capture has to span the join, because the line about the installation is written
        // near the end of the download.
        StderrCapture err(dir / "stderr");
        StartPackDownload(2);
        // The body waits at 1000 bytes: the download's progress shows.
        ASSERT_TRUE(eventually([] { return seen_text_starting("Downloading: "); }));
        write_file(release, "go");
        EXPECT_TRUE(eventually([] { return status().state != launcher::pack_running; }));
        launcher::JoinPackDownload();
        log = err.text();
    }
    const Status end = status();
    EXPECT_EQ(end.state, launcher::pack_installed);
    EXPECT_EQ(end.text, installed_text);
    // -1 means there is no progress to show; the same value follows a cancel.
    EXPECT_EQ(end.progress, -1.0f);
    EXPECT_TRUE(contains(log, "[textures] EMBR 4K (1080p): downloading 183.1 MB from 127.0.0.1:" +
                                  std::to_string(server->port()) + "\n"))
        << log;
    EXPECT_TRUE(contains(log, "[textures] EMBR 4K (1080p): installed in mods/textures/EMBR 4K/ (")) << log;

    const auto all = seen();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().second, "Starting the download");
    // How many progress texts appear depends on timing, so each becomes plain "Downloading" and
    // equal neighbors merge. Three progress texts in a row leave one entry, and the order of the
    // steps can be compared exactly.
    std::vector<std::string> kinds;
    for (const auto& s : all) {
        std::string kind = s.second;
        if (kind.rfind("Downloading: ", 0) == 0) {
            EXPECT_TRUE(contains(kind, " MB of 183.1 MB")) << kind;
            kind = "Downloading";
        }
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"Starting the download", "Downloading", "Unpacking", "Unpacking: 1 of 3 files",
                                        "Unpacking: 2 of 3 files", "Unpacking: 3 of 3 files", installed_text}));

    // The names are relative to the folder below the pack's textures marker, so the
    // "EMBR/textures" part is gone and the readme beside it is not installed.
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"ui/a.png", "t1.png", "t2.png", ".tidewell-download"}));
    // The marker keeps the address asked for, not the one it redirects to; the pack's kind could
    // not be told from the latter.
    EXPECT_EQ(read_file(installed / ".tidewell-download"), address_1080 + "\n");
    EXPECT_TRUE(contains(read_file(installed / "ui/a.png"), "1080p picture 0"));
    EXPECT_EQ(launcher_hd_pack_kind(), 2);
    // The zip, the unpacked tree and the pack moved aside must all be gone after a good install.
    EXPECT_FALSE(fs::exists(download / "embr-4k.zip"));
    EXPECT_FALSE(fs::exists(download / "embr-4k"));
    EXPECT_FALSE(fs::exists(download / "previous-pack"));

    // The 4K pack: its HEAD tells 2 MiB, and it takes the 1080p one's place.
    write_file(release, "go");
    // Takes the hold out of the routes, so the second download runs through without waiting.
    WriteRoutesFile(false, false);
    {
        StderrCapture err(dir / "stderr2");
        EXPECT_EQ(Download(1).state, launcher::pack_installed);
        log = err.text();
    }
    EXPECT_TRUE(contains(log, "[textures] EMBR 4K (4K): downloading 2.0 MB from ")) << log;
    // t2.png came with the 1080p pack only. Its absence shows that the folder is replaced as a
    // whole and not merged.
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"ui/a.png", "t1.png", ".tidewell-download"}));
    EXPECT_TRUE(contains(read_file(installed / "ui/a.png"), "4K picture 0"));
    EXPECT_EQ(launcher_hd_pack_kind(), 1);
}

TEST_F(HdPack, ARefusedSizeQueryKeepsTheTablesSizeAndTheDownloadGoesOn) {
    WriteRoutesFile(false, true);
    std::string log;
    {
        StderrCapture err(dir / "stderr");
        EXPECT_EQ(Download(1).state, launcher::pack_installed);
        log = err.text();
    }
    // With no size from the server, the launcher's own figure for the 4K pack is logged, not the
    // 2.0 MB an answered HEAD would give.
    EXPECT_TRUE(contains(log, "[textures] EMBR 4K (4K): downloading 501.7 MB from ")) << log;
    EXPECT_EQ(launcher_hd_pack_kind(), 1);
    const auto asked = Requested();
    // Exactly two requests: the refused HEAD is not tried again, and the GET still follows.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(contains(asked[0], "\"HEAD\""));
    EXPECT_TRUE(contains(asked[1], "\"GET\""));
}

TEST_F(HdPack, AFolderPutThereByHandIsNeverReplaced) {
    // No marker file is written, which is all that sets this folder apart from a pack the launcher
    // installed.
    write_file(installed / "mine.png", "by hand");
    std::string log;
    {
        StderrCapture err(dir / "stderr");
        const Status end = Download(2);
        log = err.text();
        EXPECT_EQ(end.state, launcher::pack_failed);
        EXPECT_EQ(end.text, "A folder named \"EMBR 4K\" is already in the texture packs folder.");
    }
    EXPECT_TRUE(contains(log, "[textures] EMBR 4K (1080p): not installed (")) << log;
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"mine.png"}));
    // The folder is checked before anything is asked of the server, so a refusal costs no
    // download.
    EXPECT_TRUE(Requested().empty());
    EXPECT_EQ(launcher_hd_pack_kind(), 0);
}

TEST_F(HdPack, ACancelDuringTheDownloadLeavesTheInstalledPack) {
    InstallOldPack(address_4k);
    WriteRoutesFile(true, false);
    std::string log;
    {
        StderrCapture err(dir / "stderr");
        StartPackDownload(2);
        // The body is held, so the transfer cannot finish between this wait and the cancel; the
        // cancel always lands in the middle of the download.
        ASSERT_TRUE(eventually([] { return seen_text_starting("Downloading: "); }));
        StartPackDownload(0);
        EXPECT_TRUE(eventually([] { return status().state != launcher::pack_running; }));
        launcher::JoinPackDownload();
        log = err.text();
    }
    const Status end = status();
    // A cancel ends as idle with no text, not as a failure with a message.
    EXPECT_EQ(end.state, launcher::pack_idle);
    EXPECT_EQ(end.text, "");
    EXPECT_EQ(end.progress, -1.0f);
    EXPECT_TRUE(contains(log, "[textures] EMBR 4K (1080p): canceled after ")) << log;
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"old.png", ".tidewell-download"}));
    EXPECT_EQ(launcher_hd_pack_kind(), 1);
    EXPECT_FALSE(fs::exists(download / "embr-4k.zip"));
}

TEST_F(HdPack, ACancelBetweenFilesStopsBeforeTheNextAndLeavesTheInstalledPack) {
    InstallOldPack(address_4k);
    // The cancel is made from inside the report of the first file. Polling for that text could see
    // it too late, with the other files already unpacked.
    on_status = [](const std::string& text) {
        if (text == "Unpacking: 1 of 3 files") launcher::CancelPackDownload();
    };
    const Status end = Download(2);
    EXPECT_EQ(end.state, launcher::pack_idle);
    EXPECT_EQ(end.text, "");
    EXPECT_FALSE(seen_text_starting("Unpacking: 2 of 3"));
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"old.png", ".tidewell-download"}));
    EXPECT_FALSE(fs::exists(download / "embr-4k"));
    EXPECT_FALSE(fs::exists(download / "embr-4k.zip"));
}

TEST_F(HdPack, WhileTheGameRunsTheNewPackWaitsForItsNextStart) {
    InstallOldPack(address_4k);
    {
        auto lock = launcher::LockLauncher();
        // Only the flag is set, under the lock as for any shared state; no game is running.
        launcher::state.game_running = true;
    }
    std::string log;
    {
        StderrCapture err(dir / "stderr");
        const Status end = Download(2);
        log = err.text();
        EXPECT_EQ(end.state, launcher::pack_installed);
        EXPECT_EQ(end.text, pending_text);
    }
    EXPECT_TRUE(contains(log,
                         "[textures] EMBR 4K (1080p): the pack in use: the new one takes its place at the next "
                         "start\n"))
        << log;
    // The waiting pack carries its folder's name in .target, which tells the next start where it
    // belongs.
    EXPECT_EQ(read_file(download / "pending-pack/.target"), "EMBR 4K");
    // Until that start the old pack stays complete and is still the one reported.
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"old.png", ".tidewell-download"}));
    EXPECT_EQ(launcher_hd_pack_kind(), 1);

    // The game's next start takes it into place.
    {
        StderrCapture err(dir / "stderr-start");
        // Called directly in place of a real start of the game; this is the step that moves the
        // waiting pack into place.
        mods_install_pending_pack();
        log = err.text();
    }
    EXPECT_EQ(log, "[textures] the pack downloaded last time is in place: mods/textures/EMBR 4K/\n");
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"ui/a.png", "t1.png", "t2.png", ".tidewell-download"}));
    EXPECT_EQ(launcher_hd_pack_kind(), 2);
    EXPECT_FALSE(fs::exists(download / "pending-pack"));
}

TEST_F(HdPack, InTheGamesMenuTheNewPackAlwaysWaits) {
    {
        auto lock = launcher::LockLauncher();
        launcher::state.game_menu_mode = true;
    }
    EXPECT_EQ(Download(1).text, pending_text);
    // Nothing was installed before, so there is no pack in use to protect; the menu mode alone
    // makes the new one wait.
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_EQ(read_file(download / "pending-pack/.target"), "EMBR 4K");
}

TEST_F(HdPack, AnEarlierWaitingPackGivesWayToADirectInstall) {
    // A pack left waiting by an earlier download, with the same target folder as the one about to
    // be installed.
    write_file(download / "pending-pack/old.png", "an older download");
    write_file(download / "pending-pack/.target", "EMBR 4K");
    EXPECT_EQ(Download(2).text, installed_text);
    EXPECT_FALSE(fs::exists(download / "pending-pack"));
    // With the waiting pack gone this has nothing to move. If it were still there, the older
    // download would replace the one just installed, and the kind would no longer be 2.
    mods_install_pending_pack();
    EXPECT_EQ(launcher_hd_pack_kind(), 2);
}

TEST_F(HdPack, AFailedFinalMovePutsTheOldPackBack) {
    InstallOldPack(address_4k);
    // Makes the last step fail, after the old pack has been moved aside, so that the way back is
    // tested as well.
    launcher_set_pack_final_move_fails(true);
    const Status end = Download(2);
    EXPECT_EQ(end.state, launcher::pack_failed);
    // The reason is taken from the standard library, since its wording differs between systems.
    EXPECT_EQ(end.text, "The pack could not be put in the texture packs folder: " +
                            std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"old.png", ".tidewell-download"}));
    EXPECT_EQ(read_file(installed / "old.png"), "the old pack");
    EXPECT_EQ(launcher_hd_pack_kind(), 1);
    // The old pack was moved back and not copied, so nothing is left under this name.
    EXPECT_FALSE(fs::exists(download / "previous-pack"));
    EXPECT_FALSE(fs::exists(download / "embr-4k"));
}

TEST_F(HdPack, ADamagedDownloadIsTheZipReadersSentence) {
    InstallOldPack(address_4k);
    // A zip's closing record is at least 22 bytes long, so the text is made longer: it must be
    // turned down for its content and not for its length. The transfer itself succeeds.
    write_file(dir / "zip1080.zip", "not a zip at all, but longer than twenty-two bytes");
    const Status end = Download(2);
    EXPECT_EQ(end.state, launcher::pack_failed);
    EXPECT_EQ(end.text, "The download is not a zip file.");
    EXPECT_EQ(files_below(installed), (std::set<std::string>{"old.png", ".tidewell-download"}));
    EXPECT_FALSE(fs::exists(download / "embr-4k.zip"));
}

TEST_F(HdPack, AFailedDownloadAsksForTheConnection) {
    // Points the 4K pack at a path the server has no route for, so the server is reachable but the
    // file is not.
    write_file(dir / "downloads.txt", "hd_pack_4k " + server->url() + "/missing.zip - 0\nhd_pack_host 127.0.0.1 - 0\n");
    const Status end = Download(1);
    EXPECT_EQ(end.state, launcher::pack_failed);
    EXPECT_EQ(end.text, "The download failed. Check the internet connection.");
    EXPECT_FALSE(fs::exists(installed));
}

TEST_F(HdPack, TheSixtyFpsPatchIsNotOffered) {
    // Starts as "x", so the empty text checked below must have been written by the status call.
    char text[8] = "x";
    EXPECT_EQ(launcher_patch_available(), 0);
    EXPECT_EQ(launcher_patch_installed(), 0);
    EXPECT_EQ(launcher_patch_status(text, sizeof text), 0);
    EXPECT_EQ(text[0], '\0');
    launcher_patch_download();
    // Asking for the patch must not start a pack download either.
    EXPECT_EQ(status().state, launcher::pack_idle);
}

// Without curl the pack's page opens in the browser. The system's curl is
// looked up once a process, so this runs in a process of its own (this
// program again, with the child case below) whose tools folder has no curl.
TEST_F(HdPack, WithoutCurlTheBrowserGetsTheAddress) {
    const fs::path bin = dir / "bin";
    const fs::path opened = dir / "opened";
    // Writes its arguments one per line to a temporary name and then renames it, so the file the
    // test waits for is complete as soon as it exists. A single line in it proves that the address
    // came as one argument.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + sh_quote(opened.string()) + ".tmp && mv " +
                                     sh_quote(opened.string()) + ".tmp " + sh_quote(opened.string()) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    fs::create_directories(dir / "no-tools");
    // The parentheses are special to a shell, so they also show that the address reaches the
    // browser unchanged.
    const std::string page = "https://127.0.0.1:9/hd/EMBR-4K-(1080p).zip";
    write_file(dir / "downloads-https.txt", "hd_pack_1080p " + page + " - 0\nhd_pack_host 127.0.0.1 - 0\n");
    // The variables stand in front of the program and so apply to the child alone. The test's bin
    // folder leads PATH, which puts this xdg-open ahead of the system's, while the rest of PATH
    // still finds sh and mv.
    const std::string command =
        "HD_PACK_NO_CURL_CHILD=1 VXN_LAUNCHER_TOOLS=" + sh_quote((dir / "no-tools").string()) +
        " VXN_LAUNCHER_DOWNLOADS=" + sh_quote((dir / "downloads-https.txt").string()) +
        " PATH=" + sh_quote(bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")) +
        " " + sh_quote(launcher::PathToUtf8(launcher::ProgramPath())) + " --gtest_filter=HdPackChild.NoCurl > " +
        sh_quote((dir / "child.out").string()) + " 2>&1";
    EXPECT_TRUE(Shell(command)) << read_file(dir / "child.out");
    // A skipped test, or a filter that matches none, also exits with 0, so the log line is needed
    // to show that the case really ran.
    EXPECT_TRUE(
        contains(read_file(dir / "child.out"), "[textures] EMBR 4K (1080p): its download opened in the browser"))
        << read_file(dir / "child.out");
    // The browser's script may outlive the child that started it, so its file can appear a little
    // after the child has ended.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(read_file(opened), page + "\n");
    EXPECT_TRUE(Requested().empty());
}

// Has no fixture, so it installs the status hook itself. The variable set by the parent case keeps
// it from running in an ordinary run, where curl may be present.
TEST(HdPackChild, NoCurl) {
    if (!std::getenv("HD_PACK_NO_CURL_CHILD")) GTEST_SKIP() << "the no-curl case's own process";
    launcher_set_pack_status_hook(record_status);
    // Fatal on purpose: if curl were found, the call below would start a real download.
    ASSERT_EQ(launcher_curl_state(), 2);
    StartPackDownload(2);
    // Read at once, without polling: on this path no thread reports a status, and the state is
    // already idle when the call returns.
    const Status after = status();
    EXPECT_EQ(after.state, launcher::pack_idle);
    EXPECT_EQ(after.text, "");
    EXPECT_TRUE(seen().empty());
    launcher_set_pack_status_hook(nullptr);
}

namespace {

// The longest run of the bar's gold (1.0, 0.82, 0.16) along any row.
int longest_gold_run(const game_window::Shot& shot) {
    int best = 0;
    for (int y = 0; y < shot.h; y++) {
        // Starts anew for each row, so gold at the end of one row never joins gold at the start of
        // the next.
        int run = 0;
        for (int x = 0; x < shot.w; x++) {
            const unsigned char* p = shot.px(x, y);
            // The color in bytes: 0.82 * 255 is 209.1 and 0.16 * 255 is 40.8, so 209 and 41. The
            // margin of 8 allows for rounding and slight blending.
            const bool gold =
                std::abs(int(p[0]) - 255) <= 8 && std::abs(int(p[1]) - 209) <= 8 && std::abs(int(p[2]) - 41) <= 8;
            run = gold ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}

}  // namespace

// The launcher's own window (tdw --launcher in an X server of its own, a
// home of the test's own without a game file, so that nothing can start
// the game): Page Down five times to TEXTURES, a click through xdotool on
// "Download 1080p" where the picture shows it (window_picture.py), the pack served from the loopback server and held at
// its half until the test lets it go. The picture taken meanwhile shows the bar half filled in the overlay's gold; the
// pack ends up installed in the home's texture packs folder (the pictures before, during and after are kept in
// pictures/ for review).
TEST_F(HdPack, AClickInTheLaunchersTexturesTabDownloadsAndInstallsThePack) {
    if (!game_window::tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    // A pack of two megabytes that zip cannot shrink, so that its half is a
    // bar half filled.
    const fs::path tree = dir / "window-tree";
    // 2 << 20 is 2097152 bytes, so the zip comes to a little over 2 MiB and is logged as 2.0 MB.
    std::string noise(2u << 20, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    for (char& c : noise) c = char(random());
    write_file(tree / "EMBR/textures/00040000000B7D00/noise.png", noise);
    write_file(tree / "EMBR/textures/00040000000B7D00/ui/a.png", "1080p picture 0");
    const fs::path zip = dir / "window.zip";
    ASSERT_TRUE(Shell("cd " + sh_quote(tree.string()) + " && zip -qr " + sh_quote(zip.string()) + " EMBR"));
    const long long zip_size = (long long)fs::file_size(zip);
    // Here the HEAD tells the zip's real size, unlike in the other tests: the body stops at half
    // of it, so the bar's share is true to what has arrived.
    write_file(routes,
               "{\"/hd/EMBR-4K-(1080p).zip\": {\"redirect\": \"/files/1080.zip\"},"
               " \"/files/1080.zip\": {\"body\": " +
                   json_text(zip.string()) + ", \"head_length\": " + std::to_string(zip_size) + ", \"hold_at\": " +
                   std::to_string(zip_size / 2) + ", \"release\": " + json_text(release.string()) + "}}");

    const fs::path home = dir / "home";
    const fs::path home_pack = home / "user/mods/textures/EMBR 4K";
    // The launcher's lines may be in its log file or on its error output, so both are searched.
    // tdw.err is relative to dir, where the command runs.
    const std::string logs = sh_quote((home / "user/launcher.log").string()) + " tdw.err";
    // Each step waits for the window to show what it needs (the button
    // found in the picture, the bar's first picture, then the download held
    // at its half a moment later) and says when it was done, for a
    // failure's message.
    const std::string look = "python3 " + sh_quote(WINDOW_PICTURE_SCRIPT) + " $w ";
    // Runs in a subshell, so the exit when no buttons are found ends these steps only and the
    // launcher and the X server are still stopped. The release file is made after the picture of
    // the download, never before. The wait for the install gives up after 600 rounds of 0.1 s,
    // about a minute, so that the last picture is taken in any case.
    const std::string steps =
        "w=$(timeout 60 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
        "timeout 10 xdotool windowfocus --sync $w; sleep 1; "
        "for i in 1 2 3 4 5; do xdotool key Next; sleep 0.2; done; "
        "pos=$(" +
        look +
        "offer offer.xwd) || { echo no download buttons; exit 1; }; "
        "echo offer at $pos $(date +%T.%N); xdotool mousemove --window $w $pos; sleep 0.3; xdotool click 1; " +
        look +
        "bar first-bar.xwd || echo no bar; sleep 1.5; "
        "xwd -silent -id $w -out during.xwd; echo during $(date +%T.%N); "
        ": >" +
        sh_quote(release.string()) +
        "; "
        "n=0; until grep -qsF 'installed in mods/textures/EMBR 4K/' " +
        logs +
        " || [ $n -ge 600 ]; do sleep 0.1; n=$((n + 1)); done; sleep 1.5; "
        "xwd -silent -id $w -out done.xwd; echo done $(date +%T.%N)";
    // Xvfb picks a free display itself and writes its number here, so parallel runs do not
    // collide.
    const std::string number = sh_quote((dir / "xvfb.display").string());
    // Waits until the number file has content, at most 200 rounds of 0.05 s or 10 s, before
    // DISPLAY is set from it. The Wayland and SDL driver variables are removed so that the window
    // opens in this X server and not on the user's desktop. The launcher's exit code is kept in
    // tdw.rc.
    const std::string command =
        "cd " + sh_quote(dir.string()) + " || exit 1; unset DISPLAY; rm -f " + number +
        "; Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>" + number +
        " 2>/dev/null & xvfb=$!; n=0; until [ -s " + number +
        " ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done; export DISPLAY=:$(cat " + number +
        "); env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER EMBR_NATIVE_HOME=" + sh_quote(home.string()) +
        " EMBR_NO_DISCORD=1 VXN_NO_MESSAGE_BOX=1 EMBR_UPDATE_URL=off ASAN_OPTIONS=detect_leaks=0 LP_NUM_THREADS=2 "
        "MESA_SHADER_CACHE_DIR=mesa-cache timeout 180 " +
        sh_quote(TDW_PATH) + " --launcher >tdw.out 2>tdw.err & pid=$!; ( " + steps +
        " ) >player.out 2>&1; kill -TERM $pid; wait $pid; echo $? >tdw.rc; kill $xvfb; wait $xvfb 2>/dev/null";
    ASSERT_TRUE(Shell(command)) << read_file(dir / "player.out");
    const std::string log = read_file(home / "user/launcher.log") + read_file(dir / "tdw.err");
    const std::string player = read_file(dir / "player.out");
    // 124 is the code timeout returns when its limit, 180 s here, ran out; then the launcher did
    // not end on the TERM signal.
    EXPECT_NE(read_file(dir / "tdw.rc"), "124\n") << "the launcher did not end\n" << player << log;
    for (const char* sign : {"AddressSanitizer", "runtime error:", "native: crashed", "native: aborted"})
        EXPECT_FALSE(contains(log, sign)) << log;

    // The 1080p pack, served from the loopback server, is in the home's
    // texture packs folder.
    EXPECT_TRUE(contains(
        log, "[textures] EMBR 4K (1080p): downloading 2.0 MB from 127.0.0.1:" + std::to_string(server->port()) + "\n"))
        << player << log;
    EXPECT_TRUE(contains(log, "[textures] EMBR 4K (1080p): installed in mods/textures/EMBR 4K/ (")) << log;
    EXPECT_EQ(files_below(home_pack), (std::set<std::string>{"noise.png", "ui/a.png", ".tidewell-download"}));
    // Compares the full two megabytes, which also shows that nothing was lost or repeated where
    // the body was held.
    EXPECT_EQ(read_file(home_pack / "noise.png"), noise);
    EXPECT_EQ(read_file(home_pack / ".tidewell-download"), address_1080 + "\n");
    // Nothing tried to start the game.
    EXPECT_FALSE(contains(log, "launcher: started the game")) << log;
    // Both the good and the failed start leave a line, so the absence of both means that no start
    // was tried.
    EXPECT_FALSE(contains(log, "launcher: the game could not start")) << log;

    using game_window::Shot;
    using game_window::take;
    const Shot offer = take(dir / "offer.xwd", "launcher-textures-offer");
    const Shot during = take(dir / "during.xwd", "launcher-textures-downloading");
    const Shot done = take(dir / "done.xwd", "launcher-textures-installed");
    // The X server's screen is 1280 wide and the window fills it; any other width means there is
    // no usable picture to measure.
    ASSERT_EQ(offer.w, 1280) << "no window dump\n" << player;
    ASSERT_EQ(during.w, 1280);
    ASSERT_EQ(done.w, 1280);
    // No bar before the click and after the end; during the download a bar
    // of the content's width less the Cancel button, filled to its half.
    EXPECT_LT(longest_gold_run(offer), 100);
    // Up to 99 pixels are let through, since short gold runs may belong to other parts of the
    // window.
    EXPECT_LT(longest_gold_run(done), 100);
    const int run = longest_gold_run(during);
    // A half-filled bar must give 200 to 400 pixels. As its half is over 200, a full bar would be
    // over 400, so the upper limit below tells the two apart.
    EXPECT_GT(run, 200) << "no bar filled to its half in the picture of the download\n" << player;
    EXPECT_LT(run, 400) << "the bar is fuller than the download";
}
