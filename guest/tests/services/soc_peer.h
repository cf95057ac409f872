// The socket service's outside peer: soc_peer.py run by python3, one line of
// news at a time (see the script for its modes).
#pragma once
#include <cstdio>
#include <string>

class SocPeer {
public:
    // Starts the script with the arguments (its mode first).
    explicit SocPeer(const std::string& args);
    ~SocPeer();
    SocPeer(const SocPeer&) = delete;
    SocPeer& operator=(const SocPeer&) = delete;
    // Its next line without the line end; "" once it has ended.
    std::string line();
    // Waits for it to end: its exit status.
    int finish();

private:
    std::FILE* out_ = nullptr;
};

// The script's path, quoted for a shell.
std::string soc_peer_command();
// Runs it to its end: its first line.
std::string soc_peer_answer(const std::string& args);
// A TCP port on 127.0.0.1 that nothing uses now.
int soc_free_port();
