/*
 * Picks the folder for the system's tools, reading the environment again at each call.
 */
#include "launcher/switches.h"

#include "platform/system.h"

namespace launcher {

std::string SystemToolsFolder() {
    const char* folder = plat::env_get("VXN_LAUNCHER_TOOLS");
    return folder && *folder ? std::string(folder) : std::string("/usr/bin");
}

}  // namespace launcher
