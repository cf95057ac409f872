// What the tests expect to cross the pipe, written out by hand.
#pragma once
#include <string>

#include "discord/ipc.h"

// The activity object's two buttons, the build's addresses in them.
inline std::string expected_buttons() {
    return std::string("\"buttons\":[{\"label\":\"Get Tidewell\",\"url\":\"") + embr_discord_project_url +
           "\"},{\"label\":\"Join the Discord\",\"url\":\"" + embr_discord_invite_url + "\"}]";
}
