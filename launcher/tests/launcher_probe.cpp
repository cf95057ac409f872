// A small program around the launcher for the tests that need a process of
// their own (the home folder changes the working folder, standard error and
// the environment). Its calls are the idle ones: no window ever opens.
//   launcher_probe --direct --game=<path> [arguments...]
//       the direct start as tdw makes it; then prints "extra: <argument>"
//       for each argument kept for the game
//   launcher_probe child <file>
//       the home without its log (as the preparation step has it), then a
//       child that writes its environment into the file
//   launcher_probe write <file> <bytes>
//       writes that many bytes as the whole file; prints "written 1" or 0
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/home.h"
#include "launcher/launcher.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    if (argc >= 3 && !std::strcmp(argv[1], "--direct") && !std::strncmp(argv[2], "--game=", 7)) {
        int rc = launcher_direct(argv[2] + 7, argc - 3, argv + 3);
        for (const std::string& a : launcher::extra_arguments) std::printf("extra: %s\n", a.c_str());
        return rc;
    }
    if (argc == 3 && !std::strcmp(argv[1], "child")) {
        launcher::SetUpHome(false);
        plat::Child child = plat::process_start("sh", {"-c", "env > \"$0\"", argv[2]}, "");
        int code = -1;
        plat::process_wait(&child, &code);
        return code;
    }
    if (argc == 4 && !std::strcmp(argv[1], "write")) {
        bool ok = launcher::WriteFileText(argv[2], std::string(size_t(std::atoll(argv[3])), 'x'));
        std::printf("written %d\n", ok ? 1 : 0);
        return 0;
    }
    std::fprintf(stderr, "launcher_probe: unknown arguments\n");
    return 2;
}
