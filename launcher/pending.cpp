// Stand-ins for the launcher's later parts until they are built: the
// preparation step says it is not built yet; the native code is never
// checked (it stays "not built"), so the game never starts from the
// launcher; no release is offered and no release check runs; no randomizer
// task exists to end;
// there is no file chooser; the dispatcher of the overlay's actions carries
// out only Quit and the save-sync choices.
#include "launcher/pending.h"

#include <cstdio>

#include "launcher/calls.h"
#include "launcher/launcher.h"
#include "launcher/state.h"
#include "launcher/text.h"

int launcher_prepare(const char*, const char*) {
    std::fprintf(stderr, "launcher: the preparation step is not built yet\n");
    return 1;
}

void launcher_action(int kind, const char*) {
    using namespace launcher;
    LauncherLog("launcher: action %d\n", kind);
    const LauncherCalls& calls = launcher_calls();
    switch (kind) {
    case 6: {
        auto lock = LockLauncher();
        state.quit_requested = true;
        break;
    }
    case 66: calls.cairn_keep_local(); break;
    case 67: calls.cairn_use_server(); break;
    case 68: calls.cairn_retry(); break;
    default: break;
    }
}

namespace launcher {

void CheckNativeCode() {}

bool StartGame() {
    return false;
}

bool ReadReleases(const std::string&, bool) {
    return false;
}

void StartReleaseCheck() {}

void CancelRandomizer() {}

std::string BrowseForGameFile(const std::string&) {
    return {};
}

bool FileChooserFound() {
    return false;
}

}  // namespace launcher
