// The program's entry: the start-up every mode shares, then the mode.
#include <cstdio>

#include "core/calls.h"
#include "core/crash.h"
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
    return native_main(argc, argv, run_ops_default());
}
