// Discord Rich Presence.
#pragma once

void embr_discord_start(bool launcher);
void embr_discord_update();
void embr_discord_stop();
