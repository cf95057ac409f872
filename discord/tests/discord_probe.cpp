// The module's plain functions in a process of their own, for what only a
// whole process shows (the module starts once per process).
//   discord_probe end-without-stop GO  starts as the launcher, waits until the
//                                      file GO is there, returns from main
//                                      without calling embr_discord_stop
//   discord_probe quick-exit GO        the same, then quick_exit (as the
//                                      game's ExitProcess ends the process)
//   discord_probe every-call           start, update, hold and release,
//                                      a second and a half, stop
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "discord/discord.h"
#include "platform/files.h"

int main(int argc, char** argv) {
    if (argc == 3 && (!std::strcmp(argv[1], "end-without-stop") || !std::strcmp(argv[1], "quick-exit"))) {
        embr_discord_start(1);
        for (int i = 0; i < 3000 && !plat::is_file(argv[2]); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::strcmp(argv[1], "quick-exit")) std::quick_exit(0);
        return 0;
    }
    if (argc == 2 && !std::strcmp(argv[1], "every-call")) {
        embr_discord_start(0);
        embr_discord_update();
        embr_discord_hold(1);
        embr_discord_hold(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        embr_discord_update();
        embr_discord_stop();
        return 0;
    }
    std::fprintf(stderr, "discord_probe: end-without-stop GO | quick-exit GO | every-call\n");
    return 2;
}
