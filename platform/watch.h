// Hardware data breakpoints: the processor stops a thread right after it
// touched one watched 4-byte location and the program hears where. Here they
// are the kernel's breakpoint events, one for each thread; the kernel must
// allow them (a kernel without breakpoint events, a virtual machine that
// hides the debug registers, or a policy that forbids them arms none).
#pragma once
#include "platform/types.h"

namespace plat {

// Called on the thread that touched the location, from inside a signal
// handler, with the address of the instruction after the access (a data
// breakpoint traps once the access is done, so the thread simply goes on
// when the function returns). It must not block or take locks the thread
// may already hold.
using WatchHitFn = void (*)(u64 next_instruction);

// Installs the function that hits reach: false when the system offers no way.
bool watch_install(WatchHitFn on_hit);
// Sets a breakpoint on the 4 bytes at address in every thread of the
// process but the calling one, on writes (or on every access with
// read_write), in place of any set earlier: the number of threads armed.
// Threads started afterwards are not watched.
int watch_arm_other_threads(const void* address, bool read_write);
// Takes every breakpoint away again.
void watch_disarm();

}  // namespace plat
