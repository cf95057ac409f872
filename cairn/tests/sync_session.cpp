// One session of the save-sync client in a process of its own, for the
// fault test to kill at any moment:
//   sync_session play USER SAVE TAG FILES   the game starts, writes its save
//                                           (FILES files of version TAG, "wrote"
//                                           once they are all written) and quits
//   sync_session start USER SAVE [server]   the start check; in a conflict the
//                                           player takes the server's save when
//                                           "server" is given, else chooses nothing
// Each ends with "state N"; the client's lines come on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cairn/client.h"
#include "cairn/records.h"
#include "platform/files.h"

namespace {

bool settled(cairn::Client& c) {
    const cairn::State s = c.GetStatus().state;
    return s != cairn::State::Checking && s != cairn::State::Uploading && s != cairn::State::Downloading && !c.Busy();
}

void wait_settled(cairn::Client& c) {
    for (int i = 0; i < 1000 && !settled(c); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    cairn::Config config;
    config.game_id = "tidewell";
    config.user_dir = argv[2];
    config.save_dir = argv[3];
    // Its lines on standard output, at once, so that the test can time a kill by them.
    config.log = [](const std::string& line) {
        std::printf("[sync] %s\n", line.c_str());
        std::fflush(stdout);
    };
    auto* client = new cairn::Client();  // never destroyed: the process may end at any moment
    if (!client->Start(config)) {
        std::printf("not started\n");
        return 1;
    }
    wait_settled(*client);
    if (mode == "play" && argc >= 6) {
        client->BeforeGame();
        const std::string tag = argv[4];
        const int files = std::atoi(argv[5]);
        client->WriteBegin();
        // The game's save is these files alone: what an earlier save had
        // elsewhere in the folder goes.
        std::error_code e;
        std::filesystem::remove_all(config.save_dir, e);
        plat::make_folders(config.save_dir);
        for (int i = 0; i < files; i++) {
            std::string bytes = tag + "/" + std::to_string(i) + "/";
            bytes.resize(16384, char('a' + i % 26));
            cairn::WriteFileAtomically(config.save_dir + "/f" + std::to_string(i) + ".sav", bytes);
        }
        client->WriteEnd();
        std::printf("wrote\n");
        std::fflush(stdout);
        client->AtExit();
    } else if (mode == "start") {
        if (argc >= 5 && std::string(argv[4]) == "server" && client->GetStatus().state == cairn::State::Conflict) {
            client->UseServer();
            for (int i = 0; i < 1000 && client->GetStatus().state == cairn::State::Conflict; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            wait_settled(*client);
        }
        client->BeforeGame();
    }
    std::printf("state %d\n", int(client->GetStatus().state));
    std::fflush(stdout);
    std::_Exit(0);
}
