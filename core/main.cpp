// The program's entry: the start-up every mode shares, then the mode.
#include <cstdio>
#include <cstdlib>

#include "core/calls.h"
#include "core/crash.h"
#include "core/native.h"
#include "core/run.h"
#include "core/watchdog.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread.h"

int main(int argc, char** argv) {
    native_register_calls();
    if (argc >= 2 && plat::fd_kind(plat::fd_stderr) == plat::FdKind::Invalid && plat::console_attach())
        plat::console_reopen(plat::fd_stderr);
    plat::thread_start_detached(native_watchdog, nullptr, "watchdog");
    native_install_crash_handlers();
    if (!plat::env_get("VXN_LOG_UNBUFFERED")) {
        static char stderr_buffer[65536];
        std::setvbuf(stderr, stderr_buffer, _IOFBF, sizeof stderr_buffer);
    }
    int code = native_main(argc, argv, run_ops_default());
    // After a game run the game's other threads still live (guest threads
    // are never joined): the static destructors must not free what they may
    // still touch. quick_exit runs only what was registered for it (a capture
    // file's end), as the game's own end of the process does.
    if (native_shutting_down.load()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::quick_exit(code);
    }
    return code;
}
