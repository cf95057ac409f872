// The program as tdw is, for the tests of the launcher's real window, with
// one difference: started with --play it is a stand-in game, so that Play
// starts nothing but this record. The stand-in appends "run", its
// arguments ("arg ...") and its folder to the file FAKE_GAME_RECORD names
// and ends with 0.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/calls.h"
#include "core/run.h"
#include "platform/system.h"

namespace {

int stand_in_game(int argc, char** argv) {
    const char* record = plat::env_get("FAKE_GAME_RECORD");
    if (!record) return 0;
    std::FILE* out = std::fopen(record, "a");
    if (!out) return 1;
    std::fprintf(out, "run\n");
    for (int i = 1; i < argc; i++) std::fprintf(out, "arg %s\n", argv[i]);
    std::fprintf(out, "folder %s\n", std::filesystem::current_path().string().c_str());
    std::fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--play") == 0) return stand_in_game(argc, argv);
    native_register_calls();
    return native_main(argc, argv, run_ops_default());
}
