// Stand-ins for the game launcher until it is built: its modes say so and
// end as a launcher that cannot open would.
#include <cctype>
#include <cstdio>

#include "launcher/launcher.h"
#include "platform/system.h"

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
    std::string profile = plat::profile_folder();
    while (profile.size() > 1 && (profile.back() == '/' || profile.back() == '\\')) profile.pop_back();
    if (profile.size() < 2 || path.size() < profile.size()) return path;
    auto same = [](char a, char b) {
        if ((a == '/' || a == '\\') && (b == '/' || b == '\\')) return true;
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    for (size_t i = 0; i < profile.size(); i++)
        if (!same(path[i], profile[i])) return path;
    if (path.size() > profile.size() && path[profile.size()] != '/' && path[profile.size()] != '\\') return path;
    return "%USERPROFILE%" + path.substr(profile.size());
}
