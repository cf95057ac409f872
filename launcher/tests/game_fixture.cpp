/*
 * Plays a game for the launcher to start and reads back what that game saw. The test and the fake
 * game are separate processes that share two files, whose paths travel in environment variables:
 * SetUp names them, fake_game_main appends a record to one and takes its ending from the other,
 * and game_runs parses the record. SetUp has to come before Script, Runs and ReadyHome, since it
 * sets the paths they use.
 */
#include "game_fixture.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_constants.h"
#include "platform/system.h"
#include "testgames/testgames.h"

namespace {

// Where a standard descriptor of this process leads.
std::string StandardFile(int fd) {
    std::error_code ec;
    // With the error code a link that can't be read gives an empty string instead of an exception.
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// The script's first word, the rest written back.
std::string TakeWord(const std::string& file) {
    if (file.empty()) return {};
    std::istringstream in(read_file(file));
    std::string first, word, rest;
    in >> first;
    while (in >> word) rest += word + " ";
    // The shortened list goes back to the file, so each run uses up one word: "76 segv" returns
    // "76" and leaves "segv " for the next run.
    write_file(file, rest);
    return first;
}

}  // namespace

int fake_game_main(int argc, char** argv) {
    const char* record = plat::env_get("FAKE_GAME_RECORD");
    if (record) {
        // The stream closes at the end of this block, before the script is acted on, so the record
        // is complete even when the run ends by a signal.
        std::ofstream out(record, std::ios::app);
        out << "run\nprogram " << argv[0] << "\n";
        for (int i = 1; i < argc; i++) out << "arg " << argv[i] << "\n";
        out << "folder " << fs::current_path().string() << "\n";
        out << "input " << StandardFile(0) << "\noutput " << StandardFile(1) << "\nerror " << StandardFile(2) << "\n";
        for (const std::string& name : plat::env_names()) {
            const char* value = plat::env_get(name.c_str());
            out << "env " << name << "=" << (value ? value : "") << "\n";
        }
    }
    const char* script = plat::env_get("FAKE_GAME_SCRIPT");
    const std::string word = TakeWord(script ? script : "");
    if (word == "segv") {
        // With the default action back in place raise ends the process by the signal itself, so
        // the return is reached only if that fails.
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
        return 1;
    }
    if (word == "sleep10") {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        return 0;
    }
    return word.empty() ? 0 : std::atoi(word.c_str());
}

std::string GameRun::env(const std::string& name) const {
    // The "=" is part of the comparison, so asking for "PATH" doesn't find "PATH_X=1". A variable
    // set to nothing gives an empty string, not "(unset)".
    for (const std::string& e : environment)
        if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
    return "(unset)";
}

std::vector<GameRun> game_runs(const fs::path& record) {
    std::vector<GameRun> runs;
    std::istringstream in(read_file(record));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "run") {
            runs.emplace_back();
            continue;
        }
        if (runs.empty()) continue;
        GameRun& r = runs.back();
        // Only the first space splits, so "arg two words" keeps "two words" whole, and "arg " is
        // an empty argument.
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "program") r.program = value;
        if (key == "arg") r.arguments.push_back(value);
        if (key == "folder") r.folder = value;
        if (key == "input") r.input = value;
        if (key == "output") r.output = value;
        if (key == "error") r.error = value;
        if (key == "env") r.environment.push_back(value);
    }
    return runs;
}

void GameTest::SetUp() {
    LauncherTest::SetUp();
    record = dir / "record.txt";
    script = dir / "script.txt";
    env.set("FAKE_GAME_RECORD", record.string());
    env.set("FAKE_GAME_SCRIPT", script.string());
    // The fake's SIGSEGV is the system's, not the sanitizer's report.
    env.set("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0");
    env.unset("CAIRN_OFF");
    env.unset("EMBR_STATE_DIR");
    env.set("EMBR_UPDATE_URL", "off");
    // The direct starter's folder (LauncherTest's), made.
    program = dir / "program";
    fs::create_directories(program);
}

void GameTest::Script(const std::string& words) {
    // Replaces words that earlier runs left unused.
    write_file(script, words);
}

void GameTest::ReadyHome() {
    game = dir / "boot game.cci";
    // copy_file throws when the target exists, so ReadyHome can be called once per test folder.
    fs::copy_file(fs::path(TDW_TESTGAMES_DIR) / "boot.cci", game);
    fs::resize_file(game, (u64(16) << 20) + 4096);
    write_file(user / "embr" / "game-path.txt", game.string() + "\n");
    fs::create_directories(user / "embr" / "recomp");
    fs::copy_file(fs::path(TDW_TESTGAMES_DIR) / "boot-module.so", user / "embr" / "recomp" / "embr_aot.dll");
    write_file(user / "embr" / "recomp" / "module.json",
               "{\"runtime_sha256\": \"" TDW_RECOMP_DIGEST "\", \"program_id\": \"00040000000B7D00\"}\n");
}
