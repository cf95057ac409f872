// The Discord app's side of the pipe for the tests: discord_peer.py run by
// python3 on a Unix socket, told what to do on its standard input, its news
// read from its report file (see the script for both).
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// A fresh folder of its own under the temporary folder (short, so that socket
// paths in it fit), removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

class DiscordPeer {
public:
    // Starts the peer on the socket and waits until it listens.
    DiscordPeer(const std::string& socket_path, const std::string& report_path);
    ~DiscordPeer();
    DiscordPeer(const DiscordPeer&) = delete;
    DiscordPeer& operator=(const DiscordPeer&) = delete;

    // Gives the peer a command and waits until it is done.
    void Say(const std::string& command);
    // Waits for the next line after the last one waited for that begins with
    // the prefix: the line, or "" after the time (and then the cursor stays).
    std::string Wait(const std::string& prefix, int timeout_ms = 10000);
    // Every report line so far.
    std::vector<std::string> Lines() const;
    // How many report lines so far begin with the prefix.
    int Count(const std::string& prefix) const;
    // Ends the peer and waits for it.
    void Finish();

private:
    std::string report_;
    std::FILE* in_ = nullptr;
    size_t cursor_ = 0;
};

// The payload of a "frame OP PAYLOAD" report line ("" for another line).
std::string frame_payload(const std::string& line);
