// The crash report, the abort note and the GPU-lost exit.
//
// Switches (environment, read once):
//   VXN_NO_MESSAGE_BOX  the GPU-lost exit prints its message instead of showing it
#pragma once

namespace plat {
struct CrashInfo;
}

// Installs the crash and abort handlers (every mode, at start-up).
bool native_install_crash_handlers();
// The crash filter: reports the first crash of the process (unless the game
// run has written its last line); the system's handling then ends it.
void native_crash_filter(const plat::CrashInfo* info);
// The crash report itself.
void native_crash_report(const plat::CrashInfo* info);
// Notes an abort and the activity slots; the abort then ends the process.
void native_on_abort(int signal);
// Ends the game run because the graphics device was lost: never returns.
[[noreturn]] void native_gpu_lost_exit(const char* reason);
