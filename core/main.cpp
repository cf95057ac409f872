// The program's entry: the start-up every mode shares, then the game run.
#include <cstdio>
#include <cstring>

#include "core/activity.h"
#include "core/crash.h"
#include "core/log.h"
#include "core/native.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

void common_startup(int argc) {
    if (argc >= 2 && plat::fd_kind(plat::fd_stderr) == plat::FdKind::Invalid && plat::console_attach())
        plat::console_reopen(plat::fd_stderr);
    plat::thread_start_detached(native_watchdog, nullptr, "watchdog");
    native_install_crash_handlers();
    if (!plat::env_get("VXN_LOG_UNBUFFERED")) {
        static char stderr_buffer[65536];
        std::setvbuf(stderr, stderr_buffer, _IOFBF, sizeof stderr_buffer);
    }
}

// The options of the game run; the set-up that uses them comes later.
int read_options(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--play") || !std::strcmp(a, "--input=none") || !std::strcmp(a, "--mute") ||
            !std::strcmp(a, "--preload-shaders=off") || !std::strncmp(a, "--volume=", 9) ||
            !std::strncmp(a, "--scale=", 8) || !std::strncmp(a, "--fps=", 6) || !std::strncmp(a, "--power-saving=", 15))
            continue;
        if ((!std::strcmp(a, "--dump") || !std::strcmp(a, "--module") || !std::strcmp(a, "--settings") ||
             !std::strcmp(a, "--texture-pack")) &&
            i + 1 < argc) {
            i++;
            continue;
        }
        log_printf("native: unknown option %s\n", a);
        return exit_command_line;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    common_startup(argc);
    log_start("user/logs");
    log_start_report();
    if (int rc = read_options(argc, argv)) return rc;
    log_printf("native: the game run is not built yet\n");
    return exit_startup_failed;
}
