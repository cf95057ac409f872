// Guest threads for the kernel's tests: they run the fixture module's host
// functions under the real kernel, and their svc calls reach the small svc
// table of the test (kernel_svc is the test's own until the kernel's svc
// calls are in the library).
#pragma once
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "guest/kernel/kernel.h"
#include "kernel_fixture.h"

namespace ktest {

// What the tests' svc calls are told apart by; the svc table is the test's.
constexpr u32 svc_note = 0x01;

// One svc as the test's table saw it.
struct SvcSeen {
    int slot;
    u32 number;
    u32 r0;
};

// Every svc in order (the calls run on the token holder, so the order is the
// order in which the threads held the token).
std::vector<SvcSeen> svcs_seen();
std::vector<int> slots_seen();
// Runs for every svc before the token passes on, on the calling guest thread.
void on_svc(std::function<void(GuestThread*, CpuContext*, u32)> handler);

// Reserves guest memory, starts the kernel and loads the fixture module
// (once); forgets the svc calls seen and the handler.
void start_kernel();

// A new guest thread at entry with r0, r1, ... as given; not started yet.
GuestThread* make_thread(i32 priority, u32 entry, std::initializer_list<u32> regs, bool beside = false);
void start_thread(GuestThread* t);

// On a port thread: waits (a millisecond at a time) until the test holds
// under the kernel lock; false when it did not within the seconds.
bool wait_until(const std::function<bool()>& test, double seconds = 30);
// On a guest thread holding the token: the same without giving the token up.
bool hold_until(const std::function<bool()>& test, double seconds = 30);
// Waits until no host thread is in a guest thread's body any more.
bool bodies_gone(double seconds = 30);

}  // namespace ktest
