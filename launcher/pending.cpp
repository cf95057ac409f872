// Stand-ins for the game launcher until it is built: its modes say so and
// end as a launcher that cannot open would.
#include <cstdio>

#include "base/log.h"
#include "launcher/launcher.h"

static int not_built() {
    std::fprintf(stderr, "launcher: the launcher is not built yet; start a game with tdw --dump <game file>\n");
    return 1;
}

int launcher_main(bool) {
    return not_built();
}

int launcher_direct(const char*, int, char**) {
    return not_built();
}

int launcher_prepare(const char*, const char*) {
    return not_built();
}

void launcher_game_menu_start(const char*) {}

void launcher_shutdown() {}

std::string MaskUserProfile(const std::string& path) {
    return log_mask_user_profile(path);
}
