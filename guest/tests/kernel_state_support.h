// The kernel's quick-save sections in the tests: the sections saved and
// loaded in the quick save's order, their layout for tests that read or
// change them, and a machine to save: guest threads blocked in their svcs
// among objects of every kind.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "guest/kernel/kernel.h"
#include "kernel_svc_support.h"

namespace kstate {

constexpr u32 forever = 0xFFFFFFFF;  // both words of a timeout of -1
constexpr u32 svc_create_mutex = 0x13, svc_create_semaphore = 0x15, svc_create_event = 0x17, svc_signal_event = 0x18,
              svc_create_timer = 0x1A, svc_set_timer = 0x1B, svc_create_block = 0x1E, svc_arbitrate = 0x22,
              svc_wait1 = 0x24, svc_sleep = 0x0A, svc_tick = 0x28, svc_connect = 0x2D;
constexpr u32 arbitrate_signal = 0, arbitrate_wait = 1, arbitrate_decrement_and_wait = 2;

struct Sections {
    std::vector<u8> kern;
    std::vector<u8> objs;
    bool operator==(const Sections&) const = default;
};

// With the pause in force: KERN, then OBJS, as the quick save writes them.
Sections save();
// OBJS, then KERN when OBJS was taken: 0, or -1 when either was refused.
int load(const Sections& s);
// A whole quick load: pause, park, load, restart; the load's result.
int pause_park_load_restart(const Sections& s);

u32 word(const std::vector<u8>& bytes, size_t offset);
u64 dword(const std::vector<u8>& bytes, size_t offset);
void put_word(std::vector<u8>* bytes, size_t offset, u32 value);

// Where KERN's parts begin (each at its count).
struct KernLayout {
    size_t regions, handles, threads, timers;
    u32 region_count, handle_count, thread_count, timer_count;
};
KernLayout kern_layout(const std::vector<u8>& kern);
// The offset of a slot's thread record, 0 when there is none.
size_t thread_record(const std::vector<u8>& kern, int slot);
// Offsets in a thread record.
constexpr size_t rec_object = 8, rec_finished = 12, rec_pending = 20, rec_r0 = 24;
// The offsets of OBJS's entries, number 1 first.
std::vector<size_t> object_entries(const std::vector<u8>& objs);
// Offsets in an entry.
constexpr size_t obj_kind = 0, obj_signaled = 8, obj_count = 16, obj_owner_slot = 24, obj_thread_slot = 32,
                 obj_name_length = 44;

// A machine of the fake clock's kernel, every thread blocked and the timer
// counting: built by build_machine (with VXN_SAVE_DIR set to the save
// folder), which leaves nothing paused.
struct Machine {
    u32 event;            // one-shot, not signaled
    GuestThread* waiter;  // holds the mutex and waits on the event for ever
    ksvc::Program waiter_program;
    u32 mutex;
    GuestThread* arbiter;  // a decrementing arbiter wait on the word
    ksvc::Program arbiter_program;
    u32 word_address;
    GuestThread* finished;  // a thread that has ended
    u32 semaphore;          // 2 of 5
    u32 sticky;             // a sticky event, signaled
    u32 timer;              // one-shot, a second from firing
    u32 block;              // shared memory
    u32 session;            // to srv:
    u32 folder_session;     // an fs:dir session of the save folder's SD card (closed)
    u32 romfs_session;      // an fs:file session of the RomFS (closed)
};
Machine build_machine(const std::string& save_folder);

}  // namespace kstate
