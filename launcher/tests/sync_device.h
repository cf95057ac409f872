// A save-sync device of the test's own beside the launcher's: its user and
// save folders, its save_server.json, and its client on the test's clock;
// and the uploads a save server has taken.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "cairn/client.h"
#include "save_server_process.h"
#include "support.h"

// The constructor makes both folders, writes save_server.json and fills config, but does not hand
// config to the client; that step is left to the test.
struct SyncDevice {
    SyncDevice(const std::filesystem::path& user_folder, const std::filesystem::path& save_folder,
               const std::string& url, const std::string& token, const std::string& name, cairn::Clock& clock,
               const std::string& port_version)
        : user(user_folder), save(save_folder), client(std::make_unique<cairn::Client>(clock)) {
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(save);
        // The values go into the JSON unescaped, so none of them may hold a quote or a backslash.
        write_file(user / "save_server.json",
                   "{\"url\": \"" + url + "\", \"token\": \"" + token + "\", \"device\": \"" + name + "\"}");
        config.game_id = "tidewell";
        config.user_dir = user.string();
        config.save_dir = save.string();
        config.port_version = port_version;
        config.log = [](const std::string&) {};
    }
    void write(const std::string& name, const std::string& bytes) {
        // The file changes only between WriteBegin and WriteEnd, so the client is told of both
        // ends of the write.
        client->WriteBegin();
        write_file(save / name, bytes);
        client->WriteEnd();
    }
    bool settled() {
        // One status is compared with all three states, so the answer cannot mix two moments. A
        // true answer means that nothing is under way, not that the sync succeeded.
        const cairn::State s = client->GetStatus().state;
        return s != cairn::State::Checking && s != cairn::State::Uploading && s != cairn::State::Downloading &&
               !client->Busy();
    }
    std::filesystem::path user, save;
    cairn::Config config;
    std::unique_ptr<cairn::Client> client;
};

inline size_t uploads(const SaveServerProcess& server) {
    size_t n = 0;
    // Searching at position 0 only tests the start of the request, and the comparison adds 1 or 0:
    // "POST /a" counts, "GET /a" does not.
    for (const std::string& h : server.heads()) n += h.rfind("POST ", 0) == 0;
    return n;
}
