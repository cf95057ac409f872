/*
 * Plays the Discord app for the tests with a Python script in a process of its own. Commands go to
 * the script through its standard input; what it did comes back as lines in a report file, which
 * is read again from the start at each look. Wait walks through those lines with a cursor, while
 * Count and Say look at all of them and leave the cursor alone. Temporary folders for the tests
 * are made and removed here too.
 */
#include "peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/system.h"

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& name) {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("tdw-dc-" + std::to_string(plat::process_id()) + "-" + std::to_string(counter++) + "-" + name);
    // A process id can come round again, so a folder left by an earlier process may have this very
    // name.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempFolder::~TempFolder() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the process.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

DiscordPeer::DiscordPeer(const std::string& socket_path, const std::string& report_path) : report_(report_path) {
    // Emptied before the script starts, or an old "listening" line would satisfy the wait below.
    std::ofstream(report_path, std::ios::trunc).close();
    // With exec the script replaces the shell, so pclose waits for the script itself. The paths
    // must not contain a single quote.
    const std::string command =
        std::string("exec python3 '") + DISCORD_PEER_SCRIPT + "' '" + socket_path + "' '" + report_path + "'";
    in_ = popen(command.c_str(), "w");
    EXPECT_NE(in_, nullptr) << "python3 could not be started";
    EXPECT_EQ(Wait("listening"), "listening") << "the peer did not listen on " << socket_path;
}

DiscordPeer::~DiscordPeer() {
    Finish();
}

// Blocks until the script has ended. The null pointer afterwards makes a second call, such as the
// destructor's, do nothing.
void DiscordPeer::Finish() {
    if (!in_) return;
    std::fputs("quit\n", in_);
    pclose(in_);
    in_ = nullptr;
}

void DiscordPeer::Say(const std::string& command) {
    if (!in_) return;
    const std::string done = "did " + command;
    // Counted before the command is sent: the same command may have been done earlier, and a quick
    // answer must still show as one more.
    const int before = Count(done);
    std::fputs((command + "\n").c_str(), in_);
    std::fflush(in_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count(done) == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(Count(done), before) << "the peer did not do " << command;
}

std::vector<std::string> DiscordPeer::Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(report_);
    std::string line;
    // A line is whole once its line end is there.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(all.substr(at, end - at));
    return lines;
}

int DiscordPeer::Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : Lines())
        if (line.rfind(prefix, 0) == 0) n++;
    return n;
}

// Moves the cursor past the match, so lines passed over on the way are not found by a later Wait.
// On timeout it returns an empty string and the cursor stays.
std::string DiscordPeer::Wait(const std::string& prefix, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::vector<std::string> lines = Lines();
        for (size_t i = cursor_; i < lines.size(); i++) {
            if (lines[i].rfind(prefix, 0) == 0) {
                cursor_ = i + 1;
                return lines[i];
            }
        }
        if (std::chrono::steady_clock::now() > end) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string frame_payload(const std::string& line) {
    if (line.rfind("frame ", 0) != 0) return "";
    // Searches from behind "frame ", so this is the space after the second word; the payload may
    // contain spaces of its own.
    size_t space = line.find(' ', 6);
    return space == std::string::npos ? "" : line.substr(space + 1);
}
