// The kernel in the quick save: halting guest code where every thread is
// between instructions (the pause), stopping every guest thread's host
// thread for a load (the park) and letting them go again (the restart), the
// kernel's two sections, and the numbering of kernel objects that every
// section holding handles or pointers to them shares.
//
// KERN holds the clock, the process's memory, the regions, the handles, the
// threads with their registers and the timers; OBJS every numbered object.
// A save writes KERN before any section that numbers objects and OBJS after
// all of them; a load reads OBJS first, then KERN, then the sections that
// resolve numbers. A thread blocked in an svc at the save runs that svc again
// from its start after the load.
//
// A load reads a whole section into new records and takes them only when
// every count, index, kind and reference in it holds; a damaged section is
// refused with one line and leaves the machine as it was.
#pragma once
#include "platform/types.h"

struct GuestThread;
struct KernelObject;
struct StateBuffer;
struct StateObjects;
struct StateReader;

// Section bodies: little-endian, no header of their own.
constexpr u32 kernel_state_thread_record_bytes = 280;
constexpr u32 kernel_state_object_entry_bytes = 44;  // before the service name and the session data
constexpr u32 kernel_state_timer_record_bytes = 24;
constexpr u32 kernel_state_name_limit = 64;  // a service name this long or longer is damage

// Tests: the kernel as at the program's start, for the next test in the
// same process. Every guest thread's host thread ends (waited for at most
// 10 s), and the thread table, handles, timers, arbiter waiters, regions,
// the process's memory, the frame time, the object numbering and the
// counts of lines said start over; the clock and the switches stay. False,
// with a line, when host threads are still in guest code.
bool kernel_reset_for_test();

// Halts guest code: 0 once no thread holds the run token and none is inside a
// synchronous guest call (the pause stays in force), -1 when that does not
// happen within timeout_ms of kernel time (the pause is withdrawn).
int kernel_pause(int timeout_ms);
// Withdraws the pause.
void kernel_resume();
// With the pause in force: every live guest thread's host thread leaves guest
// code and waits. 0 once all wait, -1 after timeout_ms of kernel time with a
// line; the threads stay told to stop either way.
int kernel_park_threads(int timeout_ms);
// After a load (or a park that is given up): the parked host threads go on
// with their records' state, host threads are started for records a load
// made anew, and the pause is withdrawn.
void kernel_restart_threads();

// The KERN section. Its writer starts the numbering afresh. The load is 0,
// or -1 when it was refused (a section that ends early among the reasons).
void kernel_state_save(StateBuffer* out);
int kernel_state_load(StateReader* in);
// The OBJS section: every numbered object, in number order. The load makes
// new objects (and their sessions' data through the file service) and
// numbers them, 0; -1 when it was refused (the numbering is left as it was).
void kernel_state_save_objects(StateBuffer* out);
int kernel_state_load_objects(StateReader* in);
// Reads OBJS and KERN as a load would, making and changing nothing, so that
// a load that would refuse either is refused before anything of the running
// game changes: 0 when both hold together, with the kind of every object
// of the state in objects (for the checks of the sections that name them);
// -1 with a line.
int kernel_state_check(const StateReader& objs, const StateReader& kern, StateObjects* objects);

// An object's number (1-based), numbering it when it is new; 0 for none.
// For the sections that hold objects (the GSP's, the DSP's).
u32 kernel_state_object_index(KernelObject* obj);
// The object of a number; none for 0 or a number beyond the list.
KernelObject* kernel_state_object(u32 number);

// The svc entry's, for a thread told to stop while in an svc (a park). A
// sleep, or a wait that the stop ended with a timeout, is taken back: its
// registers as it was entered with, the word a decrementing arbiter wait
// lowered raised again, and the svc left to run again from its start when
// the thread goes on, after a load or without one. Other svcs ended as
// they ended.
void kernel_state_svc_stopped(GuestThread* t, u32 svc);

// The guest words that blocked decrementing arbiter waits have lowered (at
// most max, into addresses): the count. The save adds 1 to each in the saved
// guest memory, because the load runs the wait again and it lowers the word
// once more.
int kernel_state_arbiter_words(u32* addresses, int max);
