#include "discord/discord.h"

#include <cstdlib>

#include "discord/presence.h"

namespace {

// Made on the first call, after the settings and the overlay that the thread
// reads; so it is destroyed before them, and its destructor stops the
// thread when no one did.
discord::Presence& process_presence() {
    static discord::Presence presence(discord::presence_calls_default());
    return presence;
}

}  // namespace

void embr_discord_start(int launcher) {
    // The game's own end of the process (ExitProcess) leaves by quick_exit,
    // which runs no destructors: it stops the module there. Registered after
    // the session log's handler, it runs before it.
    static const bool registered = std::at_quick_exit([] { embr_discord_stop(); }) == 0;
    (void)registered;
    process_presence().Start(launcher != 0);
}

void embr_discord_update() {
    process_presence().Update();
}

void embr_discord_hold(int hold) {
    process_presence().Hold(hold != 0);
}

void embr_discord_stop() {
    process_presence().Stop();
}
