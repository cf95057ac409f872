// Host threads.
#pragma once
#include "platform/types.h"

namespace plat {

// The calling thread's id as the system numbers it.
u32 thread_id();
// Names the calling thread for debuggers (at most 15 characters are kept).
void thread_set_name(const char* name);
// Starts a detached thread running fn(arg). stack_size 0 takes the default.
// Every thread started here gets its own alternate signal stack, so that a
// stack overflow on it still reaches the crash report.
bool thread_start_detached(void (*fn)(void*), void* arg, const char* name, size_t stack_size = 0);
// The number of processors the process may run on, at least 1.
int processor_count();
// Gives the rest of the time slice away.
void thread_yield();

}  // namespace plat
