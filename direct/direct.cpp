// tdw-direct: starts tdw from its own folder with "--direct" (its own
// arguments are not passed on), waits for it and ends with its exit code, so
// that a shortcut or an outside launcher sees the game's outcome. The only
// thing it ever shows is an error box when tdw cannot be started.
#include <SDL.h>

#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/system.h"

namespace {

// Where no box can be shown, the text goes to standard error.
void ShowError(const std::string& text) {
    const char* no_box = plat::env_get("VXN_NO_MESSAGE_BOX");
    if (!no_box && SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "tidewell", text.c_str(), nullptr) == 0) return;
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

int main() {
    const std::string self = plat::program_path();
    if (self.empty()) return 1;
    const size_t slash = self.rfind('/');
    // Without a folder of its own the child keeps the starter's.
    const std::string folder = slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
    const std::string program = folder + "tdw";
    plat::Child child = plat::process_start_output(program, {"--direct"}, folder, plat::ChildOutput::Own, {}, nullptr);
    if (child.id < 0) {
        ShowError("tdw could not be started:\n" + program +
                  "\n\nThis program starts the game with tdw from its own folder.");
        return 1;
    }
    int code = 1;
    if (plat::process_wait(&child, &code) != plat::ChildState::Ended) code = 1;
    plat::process_release(&child);
    return code;
}
