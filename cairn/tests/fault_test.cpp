// No save is lost, whatever happens: scripted sessions of one device (its
// game writes its save and quits, which uploads it; another device's save
// arrives; the next start takes it), with faults at random: the client
// killed with -9 during its upload or during its start check and download,
// the server's fault switches, the server restarted. After every run the
// save folder is one whole save (the last one its game wrote, or a server
// revision that the client put in place, never a mix of two), nothing is
// left beside it, and a save that was replaced is in the backups.
// CAIRN_FAULT_RUNS (default 100) and CAIRN_FAULT_SEED.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "cairn/bundle.h"
#include "cairn/server.h"
#include "save_server_process.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace cairn;

namespace {

constexpr int save_files = 12;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// The version tag of the whole save in the folder, or why it is not one.
std::string folder_version(const fs::path& save, bool* whole) {
    *whole = false;
    std::map<std::string, std::string> files;
    if (fs::exists(save)) {
        for (const auto& e : fs::recursive_directory_iterator(save)) {
            const std::string name = e.path().filename().string();
            // The client's own temporary files (a write cut off) belong to no save.
            if (name.size() > 9 && name.compare(name.size() - 9, 9, ".sync-tmp") == 0) continue;
            if (e.is_regular_file()) files[name] = read_file(e.path());
        }
    }
    if (files.empty()) {
        *whole = true;
        return "";
    }
    std::string tag;
    for (int i = 0; i < save_files; i++) {
        const auto it = files.find("f" + std::to_string(i) + ".sav");
        if (it == files.end()) return "file f" + std::to_string(i) + ".sav is missing";
        const std::string head = it->second.substr(0, it->second.find('/'));
        if (i == 0) tag = head;
        if (head != tag || it->second.size() != 16384 ||
            it->second.compare(0, tag.size() + 2 + std::to_string(i).size(), tag + "/" + std::to_string(i) + "/") != 0)
            return "f" + std::to_string(i) + ".sav is of another save (" + head + " beside " + tag + ")";
    }
    if (files.size() != size_t(save_files)) return "the folder holds other files";
    *whole = true;
    return tag;
}

// The versions held by the backups of a user folder.
std::set<std::string> backed_up(const fs::path& user) {
    std::set<std::string> tags;
    const fs::path folder = user / "save-sync" / "backups";
    if (!fs::exists(folder)) return tags;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::vector<BundleEntry> entries;
        std::string error;
        if (!ReadBundle(read_file(e.path()), &entries, &error) || entries.empty()) continue;
        tags.insert(entries[0].data.substr(0, entries[0].data.find('/')));
    }
    return tags;
}

struct Session {
    std::FILE* out = nullptr;
    int pid = -1;
    std::string seen;  // its lines so far
};

Session launch(const std::string& args, const std::string& err) {
    Session s;
    s.out = popen(("echo $$; exec " + quoted(SYNC_SESSION) + " " + args + " 2>" + quoted(err)).c_str(), "r");
    char line[64] = {};
    if (s.out && std::fgets(line, sizeof line, s.out)) s.pid = std::atoi(line);
    return s;
}

// Waits for the line (or the end); true when it came.
bool wait_line(Session& s, const char* text) {
    char line[256];
    while (std::fgets(line, sizeof line, s.out)) {
        s.seen += line;
        if (std::string(line).rfind(text, 0) == 0) return true;
    }
    return false;
}

void kill_and_reap(Session& s) {
    std::system(("kill -KILL " + std::to_string(s.pid) + " 2>/dev/null").c_str());
    pclose(s.out);
}

void finish(Session& s) {
    wait_line(s, "state");
    pclose(s.out);
}

}  // namespace

TEST(SyncFaults, NoSaveIsLost) {
    const char* runs_text = std::getenv("CAIRN_FAULT_RUNS");
    const char* seed_text = std::getenv("CAIRN_FAULT_SEED");
    const int runs = runs_text ? std::atoi(runs_text) : 100;
    std::mt19937 rng(seed_text ? u32(std::strtoul(seed_text, nullptr, 10)) : 62063u);
    TempFolder dir("faults");
    const std::string root = dir.file("server");
    const std::string token_b = SaveServerProcess::add_device(root, "desk");
    const std::string token_a = SaveServerProcess::add_device(root, "laptop");
    auto server = std::make_unique<SaveServerProcess>(root, "--stall 1");
    const fs::path user = dir.path() / "user", save = dir.path() / "save";
    fs::create_directories(user);
    auto configure = [&] {
        std::ofstream(user / "save_server.json", std::ios::trunc)
            << "{\"url\": \"" + server->url() + "\", \"token\": \"" + token_b + "\", \"device\": \"desk\"}";
    };
    configure();
    SaveServer other;
    other.token = token_a;
    other.transport = HttpSocketTransport;
    const char* faults[] = {"close", "lost-answer", "close-mid", "short", "status500", "garbage", "no-length"};
    const std::string session_args = quoted(user.string()) + " " + quoted(save.string());
    const std::string err = dir.file("session.err");

    std::string last_written;  // the last save this device's game wrote
    std::set<std::string> uploaded_elsewhere;
    int kills_upload = 0, kills_start = 0, kills_apply = 0, switches = 0, restarts = 0, replaced = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; run++) {
        const auto fault = [&](bool allow_restart) {
            const int f = int(rng() % 8);
            if (f < 3) {
                server->fault(faults[rng() % std::size(faults)], 1);
                switches++;
            } else if (f == 3 && allow_restart) {
                server.reset();
                server = std::make_unique<SaveServerProcess>(root, "--stall 1");
                configure();
                restarts++;
            }
        };
        // 1. The game writes its save and quits; the upload may be cut off.
        const std::string tag = "desk" + std::to_string(run);
        fault(true);
        Session play = launch("play " + session_args + " " + tag + " " + std::to_string(save_files), err);
        ASSERT_GT(play.pid, 0);
        const bool wrote = wait_line(play, "wrote");
        if (!wrote) pclose(play.out);
        ASSERT_TRUE(wrote) << "run " << run << ": the session did not write its save; it said:\n"
                           << play.seen << "and on standard error:\n"
                           << read_file(err);
        last_written = tag;
        if (rng() % 3 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
            kill_and_reap(play);
            kills_upload++;
        } else {
            finish(play);
        }

        // 2. Another device's save arrives (forced over whatever is there).
        if (rng() % 4 != 0) {
            const std::string other_tag = "laptop" + std::to_string(run);
            std::vector<BundleEntry> entries;
            for (int i = 0; i < save_files; i++) {
                std::string bytes = other_tag + "/" + std::to_string(i) + "/";
                bytes.resize(16384, char('a' + i % 26));
                // Half of its files in a folder, so that putting it in place
                // changes the folder's shape, and back again.
                entries.push_back({std::string(i % 2 ? "deep/" : "") + "f" + std::to_string(i) + ".sav", bytes});
            }
            other.url = server->url();
            Revision r;
            std::string error;
            other.UploadBundle("tidewell", "saves", WriteBundle(entries), 0, true, "", &r, &error);
            uploaded_elsewhere.insert(other_tag);
        }

        // 3. The next start takes the server's save; it may be killed at any moment.
        bool whole;
        const std::string before = folder_version(save, &whole);
        fault(false);
        Session start = launch("start " + session_args + " server", err);
        ASSERT_GT(start.pid, 0);
        const int how = int(rng() % 3);
        if (how == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 250000));
            kill_and_reap(start);
            kills_start++;
        } else if (how == 1) {
            // Right after the backup, while the server's save is being made
            // beside this device's or swapped in (each file of it goes to the
            // disk first, so the swap comes some milliseconds later).
            if (wait_line(start, "[sync] this device's save backed up as")) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2 ? rng() % 1500 : rng() % 25000));
                kills_apply++;
            }
            kill_and_reap(start);
        } else {
            finish(start);
        }
        // 4. A start without faults finishes what was cut off, without a
        // choice of the player's (who might keep this device's save).
        server->fault("none");
        Session again = launch("start " + session_args, err);
        finish(again);

        const std::string now = folder_version(save, &whole);
        ASSERT_TRUE(whole) << "run " << run << ": the save folder is no whole save: " << now;
        for (const char* beside : {".sync-new", ".sync-ready", ".sync-old"})
            ASSERT_FALSE(fs::exists(save.string() + beside)) << "run " << run << ": " << beside << " is left";
        ASSERT_FALSE(fs::exists(user / "save-sync" / "tidewell-saves.applying.zip")) << "run " << run;
        ASSERT_TRUE(now == last_written || uploaded_elsewhere.count(now))
            << "run " << run << ": the save folder holds " << now << ", neither the game's last save " << last_written
            << " nor a save from the server";
        if (now != before) {
            replaced++;
            ASSERT_TRUE(before.empty() || backed_up(user).count(before))
                << "run " << run << ": the replaced save " << before << " is in no backup";
        }
        if (now != last_written) last_written = now;  // what the game plays on from
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf(
        "fault runs: %d in %.1f s; kills during the upload %d, during the start %d, while the server's save was put "
        "in place %d; fault switches %d; server restarts %d; saves replaced %d\n",
        runs, seconds, kills_upload, kills_start, kills_apply, switches, restarts, replaced);
}
