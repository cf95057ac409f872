// Stand-ins for Discord presence until it is built: nothing is shown.
#include "discord/discord.h"

void embr_discord_start(bool) {}
void embr_discord_update() {}
void embr_discord_stop() {}
