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
// A thread that another one waits for with thread_join.
struct Thread;
// Starts a joinable thread running fn(arg), like thread_start_detached;
// nullptr when the system refuses it.
Thread* thread_start_joinable(void (*fn)(void*), void* arg, const char* name, size_t stack_size = 0);
// Waits until the thread has ended and frees its record.
void thread_join(Thread* thread);
// The number of processors the process may run on, at least 1.
int processor_count();
// Gives the rest of the time slice away.
void thread_yield();
// Tells the processor that the caller is spinning on a word another thread
// will change (saves power, lets the other hardware thread of the core run).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
// Sets the calling thread's priority one step below normal (again and again
// the same step); false when the system refuses.
bool thread_lower_priority();
// The calling thread's priority in steps from normal (0 normal, -1 one step
// below, +1 one above).
int thread_priority_step();

}  // namespace plat
