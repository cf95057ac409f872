// The kernel's diagnostics: the hang dump of guest threads blocked in real
// svc calls and of records set up by hand, the stack scan, the trace lines
// and the event trace with its file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "kernel_svc_support.h"

using namespace ksvc;
namespace fs = std::filesystem;

namespace {

// Compares the exact text the kernel prints to stderr, or writes to evtrace.txt, with text built
// from the same handles and registers. For the hang dump, guest threads either run small programs
// until they block in a real svc, or are bare records whose fields a test fills in; dump() then
// gives one heading line and one line for a thread. For the event trace, a test sets the switch,
// makes events by the hundred thousand under a fake clock and reads the file back. Names such as
// k0 in the expected text are slot numbers, so the order in which threads are made matters.
constexpr u32 svc_sleep = 0x0A, svc_create_mutex = 0x13, svc_create_semaphore = 0x15, svc_create_event = 0x17,
              svc_signal_event = 0x18, svc_create_timer = 0x1A, svc_arbitrate = 0x22, svc_close = 0x23,
              svc_wait1 = 0x24, svc_wait_n = 0x25, svc_tick = 0x28, svc_request = 0x32;
// A timeout takes two registers, and a wait without end has this value in both: r2 and r3 for
// svc_wait1, r0 and r4 for svc_wait_n.
constexpr u32 forever = 0xFFFFFFFF;
constexpr u32 one_shot = 0, sticky = 1;
constexpr u32 stop_marker = 0xFFFFFFF0;  // the lr of every thread CreateThread made
constexpr u32 records = 0x40000;         // in one event trace

class HangDump : public OnHostClock {};
class HangDumpOnFakeClock : public OnFakeClock {};
// The trace file's name is relative, so a test gets an empty working directory of its own. The
// fake clock makes times such as 1.500000 exact.
class EvTrace : public OnFakeClock {
protected:
    fs::path old, dir;
    void SetUp() override {
        OnFakeClock::SetUp();
        old = fs::current_path();
        const char* test = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Unique to the run: other builds' tests may run at the same time.
        dir = fs::temp_directory_path() /
              ("tdw-evtrace-" + std::string(test) + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        // The working directory belongs to the whole process: go back before deleting, or the
        // process would be left standing in a directory that is gone.
        fs::current_path(old);
        fs::remove_all(dir);
        OnFakeClock::TearDown();
    }
};

// For the svcs that return a new handle in r1. A failed call is reported but does not stop the
// test, which goes on with whatever r1 held.
u32 make(u32 svc, std::initializer_list<u32> regs) {
    CpuContext c = call(svc, regs);
    EXPECT_EQ(c.r[0], kernel_result_ok);
    return c.r[1];
}

// A newline at the end of the text adds no empty line, so the size is the number of lines printed;
// empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string dump() {
    return stderr_of([] { kernel_hang_dump(); });
}

std::string format(const char* fmt, auto... args) {
    char text[1024];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// A thread record that no host thread runs: the dump shows whatever it holds.
GuestThread* record(i32 priority) {
    kernel_lock();
    GuestThread* t = kernel_thread_new();
    kernel_unlock();
    t->priority = priority;
    return t;
}

// Registers not given become 0, so nothing of an earlier case stays in a reused record: {1000, 0}
// is stored as 1000, 0, 0, 0, 0, 0.
void in_svc(GuestThread* t, u32 svc, std::vector<u32> r, u32 lr = 0x00100200) {
    t->in_svc = 1;
    t->svc_number = svc;
    t->svc_lr = lr;
    for (int i = 0; i < 6; i++) t->svc_r[i] = i < int(r.size()) ? r[size_t(i)] : 0;
}

// The text the dump should hold for the same arguments as in_svc: resize pads with zeros in the
// same way and makes r[0] to r[5] valid, and the default lr must stay equal to the one there.
std::string svc_part(u32 svc, std::vector<u32> r, u32 lr = 0x00100200) {
    r.resize(6);
    return format(" in svc %02x lr %08x r0-r5 %08x %08x %08x %08x %08x %08x", svc, lr, r[0], r[1], r[2], r[3], r[4],
                  r[5]);
}

}  // namespace

TEST_F(HangDump, AThreadInAWaitOnTenHandlesShowsTheFirstEight) {
    // k0 waits on a gate and owns a mutex; k1 waits on all of ten handles.
    u32 gate = make(svc_create_event, {0, one_shot});
    Program sleeper = program({{svc_wait1, {gate, 0, forever, forever}}});
    GuestThread* k0 = spawn(sleeper);
    ASSERT_TRUE(wait_until([&] { return blocked_in(k0, svc_wait1); }));
    // The expected text names k0 twice, as a thread and as the owner of a mutex, so the first
    // thread must have slot 0.
    ASSERT_EQ(k0->slot, 0);

    u32 set = make(svc_create_event, {0, sticky});
    // A signalled handle among the ten shows as sig 1; it does not end k1's wait, which needs them
    // all.
    call(svc_signal_event, {set});
    u32 unset = make(svc_create_event, {0, one_shot});
    u32 semaphore = make(svc_create_semaphore, {0, 2, 5});
    // k0 is blocked in its single svc and cannot take a mutex itself, so its ownership is written
    // straight into the object.
    KernelObject* theirs = kernel_object_new(kernel_kind_mutex);
    theirs->owner = k0;
    theirs->lock_count = 1;
    u32 mutex_k0 = kernel_handle_insert(theirs);
    u32 mutex_own = make(svc_create_mutex, {0, 0});
    u32 timer = make(svc_create_timer, {0, one_shot});
    u32 closed = make(svc_create_event, {0, one_shot});
    std::vector<u32> handles{set,
                             unset,
                             semaphore,
                             mutex_k0,
                             mutex_own,
                             kernel_handle_current_thread,
                             timer,
                             closed,
                             make(svc_create_event, {0, sticky}),
                             make(svc_create_event, {0, sticky})};
    constexpr u32 array = 0x00600000;
    // The array must be filled before k1 is spawned, as its svc finds the handles through the
    // address in r1. The ten words end at 0x00600027.
    for (size_t i = 0; i < handles.size(); i++) guest_mem_write32(nullptr, array + u32(i) * 4, handles[i]);
    Program waiter = program({{svc_wait_n, {forever, array, 10, 1, forever}}});
    GuestThread* k1 = spawn(waiter);
    ASSERT_TRUE(wait_until([&] { return blocked_in(k1, svc_wait_n); }));
    kernel_lock();
    // Taken in k1's name once it is blocked: the dump says "owned" where the waiting thread is
    // itself the owner, and "owner k0" where another thread is.
    kernel_object_take(kernel_handle_object(mutex_own), k1);
    kernel_unlock();
    // Closed after the wait began, so a handle that was good when k1 blocked must show as bad now.
    call(svc_close, {closed});

    std::vector<std::string> lines = lines_of(dump());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "hang: guest threads");
    EXPECT_EQ(lines[1], "hang:  k0 prio 48" + svc_part(svc_wait1, {gate, 0, forever, forever}, stop_marker) +
                            format(" [%x event sig 0 count 0]", gate));
    // The thread's own handle names nothing for the thread that prints.
    EXPECT_EQ(lines[2], "hang:  k1 prio 48" + svc_part(svc_wait_n, {forever, array, 10, 1, forever}, stop_marker) +
                            format(" [%x event sig 1 count 0] [%x event sig 0 count 0] [%x semaphore sig 0 count 2]"
                                   " [%x mutex sig 0 count 0 owner k0] [%x mutex sig 0 count 0 owned] [ffff8000 bad]"
                                   " [%x timer sig 0 count 0] [%x bad]",
                                   set, unset, semaphore, mutex_k0, mutex_own, timer, closed));
    // Both go: k0 is woken, k1 (which waits on its own end too) is ended.
    call(svc_signal_event, {gate});
    kernel_lock();
    // The flags are set before the wake and under the same lock, so that k1 finds them when it
    // runs again. Its own thread handle is among the ten, so signalling the others could not free
    // it.
    k1->stop.store(1);
    k1->end = 1;
    kernel_wake_slot(k1->slot);
    kernel_unlock();
    // No guest thread may still be running when the test returns.
    ASSERT_TRUE(wait_until([] { return kernel_thread_bodies() == 0; }));
}

TEST_F(HangDump, EachSvcShowsWhatItWaitsOn) {
    u32 fs_session = kernel_session_open("fs:USER");
    ASSERT_NE(fs_session, 0u);
    u32 event = make(svc_create_event, {0, sticky});
    // An object of a kind the dump has no name for, shown as "?".
    u32 odd = kernel_handle_insert(kernel_object_new(11));
    constexpr u32 word = 0x00600000, array = 0x00600100;
    // Stored as fffffffd; the dump must read the word as signed to print -3.
    guest_mem_write32(nullptr, word, u32(-3));
    guest_mem_write32(nullptr, array, event);
    guest_mem_write32(nullptr, array + 4, 0x1FFF);
    GuestThread* t = record(0x30);
    // One record serves all cases in turn. A count of 0 or -1 must list no handles, and a request
    // on a handle that is no session still shows its command, with "?" for the service.
    struct Case {
        const char* name;
        u32 svc;
        std::vector<u32> r;
        std::string shows;  // after the registers
    } cases[] = {
        {"a request", svc_request, {fs_session}, " ipc fs:USER cmd 08030204"},
        {"a request on no session", svc_request, {event}, " ipc ? cmd 08030204"},
        {"an arbiter wait", svc_arbitrate, {0, word, 1, 0}, " arbiter *addr=-3"},
        {"a wait on one handle", svc_wait1, {odd}, format(" [%x ? sig 0 count 0]", odd)},
        {"a wait on two handles", svc_wait_n, {0, array, 2}, format(" [%x event sig 0 count 0] [1fff bad]", event)},
        {"a wait on no handle", svc_wait_n, {0, array, 0}, ""},
        {"a wait on a negative count", svc_wait_n, {0, array, u32(-1)}, ""},
        {"a sleep", svc_sleep, {1000, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_svc(t, c.svc, c.r);
        // The dump takes the command from this field of the record, so a request needs it set by
        // hand.
        t->ipc_header = c.svc == svc_request ? 0x08030204 : 0;
        std::vector<std::string> lines = lines_of(dump());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "hang:  k0 prio 48" + svc_part(c.svc, c.r) + c.shows);
    }

    // Outside an svc the dump turns to the saved context and leaves out svc_r, which still holds
    // the sleep's registers.
    t->in_svc = 0;
    t->beside = 1;
    t->ready = 1;
    t->finished = 1;
    // Each register holds its own number, so a mix-up would show: pc is r15 and prints 100f, lr is
    // r14 and prints 100e.
    for (int i = 0; i < 16; i++) t->context.r[i] = 0x1000 + u32(i);
    EXPECT_EQ(lines_of(dump())[1],
              "hang:  k0 prio 48 (beside the game's threads) ready finished running guest code (or between svcs) "
              "pc 0000100f lr 0000100e r0-r5 00001000 00001001 00001002 00001003 00001004 00001005");
}

TEST_F(HangDump, TheStackShowsTheGamesCodeAddressesWithinItsRegion) {
    // The code range includes its base but not its end: 00103ffc counts as code, 00104000 does
    // not.
    game_code_base = 0x00100000;
    game_code_end = 0x00104000;
    constexpr u32 code = 0x00100010;
    // In the first case seven words lie on the stack and three are shown: 00100011 is not aligned,
    // 00200000 and 00104000 lie past the range, and 000ffffc is just below it.
    struct Case {
        const char* name;
        // With 0x1000 bytes and sp at 0xFF8, two of the four words lie inside the region and two
        // behind it, so two are shown. Size 0 adds no region at all, and the word written there
        // must not be found.
        u32 region_size;         // mapped from the area's start
        u32 sp_offset;           // into the area
        std::vector<u32> words;  // from sp up
        std::string shows;
    } cases[] = {
        {"code words only, aligned, below the end",
         0x1000,
         0x100,
         {code, code + 1, 0x00200000, 0x000FFFFC, 0x00103FFC, 0x00104000, code + 8},
         " stack:00100010 00103ffc 00100018"},
        {"ten at most", 0x1000, 0, std::vector<u32>(12, code),
         " stack:00100010 00100010 00100010 00100010 00100010 00100010 00100010 00100010 00100010 00100010"},
        {"the word after 512 bytes is not read", 0x1000, 0,
         [] {
             std::vector<u32> w(129, 0);
             // Word 127 is at bytes 508 to 511, the last that the scan reads; word 128 starts at
             // byte 512.
             w[127] = code;
             w[128] = code + 4;
             return w;
         }(),
         " stack:00100010"},
        {"the scan ends with the region", 0x1000, 0xFF8, {code, code, code, code}, " stack:00100010 00100010"},
        {"nothing mapped", 0, 0, {code}, ""},
    };
    u32 area = 0x00700000;
    GuestThread* t = record(0x30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.region_size) kernel_memory_add_region(area, c.region_size, 3, 5);
        u32 sp = area + c.sp_offset;
        for (size_t i = 0; i < c.words.size(); i++) guest_mem_write32(nullptr, sp + u32(i) * 4, c.words[i]);
        t->context.r[13] = sp;
        std::string line = lines_of(dump())[1];
        size_t at = line.find(" stack:");
        EXPECT_EQ(at == std::string::npos ? "" : line.substr(at), c.shows);
        // A fresh area for each case, so words and regions of earlier ones are out of reach.
        area += 0x10000;
    }

    // Mapped but never touched: read as zero, and left untouched.
    kernel_memory_add_region(0x00800000, 0x20000, 3, 5);
    // The 512 bytes from here run to 0x008101F8, so the scan crosses into the untouched memory at
    // 0x00810000 after two words.
    t->context.r[13] = 0x0080FFF8;
    guest_mem_write32(nullptr, 0x0080FFF8, code);
    ASSERT_FALSE(guest_mem_is_committed(0x00810000));
    EXPECT_NE(lines_of(dump())[1].find(" stack:00100010"), std::string::npos);
    EXPECT_FALSE(guest_mem_is_committed(0x00810000));

    // No room above sp, or no code range: no scan.
    kernel_memory_add_region(0xFFFFF000, 0x1000, 3, 5);
    guest_mem_write32(nullptr, 0xFFFFFE00, code);
    // sp + 512 is exactly 2^32, which wraps to 0 in 32 bits, so there is no scan even though a
    // code word lies at sp.
    t->context.r[13] = 0xFFFFFE00;
    EXPECT_EQ(lines_of(dump())[1].find(" stack:"), std::string::npos);
    // One word lower the end is 0xFFFFFFFC, which fits, and the code word is the second one read.
    t->context.r[13] = 0xFFFFFDFC;
    EXPECT_NE(lines_of(dump())[1].find(" stack:00100010"), std::string::npos);
    game_code_end = game_code_base;
    EXPECT_EQ(lines_of(dump())[1].find(" stack:"), std::string::npos);
    // These are globals, so they must be reset for the tests that follow.
    game_code_base = game_code_end = 0;
}

TEST_F(HangDump, TraceLinesNameTheCallingThreadOnlyWithTheSwitch) {
    EXPECT_EQ(stderr_of([] { kernel_trace("x=%d", 5); }), "");
    kernel_trace_on = true;
    // The test's own thread is no guest thread and shows as k-1.
    EXPECT_EQ(stderr_of([] { kernel_trace("x=%d", 5); }), "[k-1] x=5\n");
    Program p = program({});
    std::string err = stderr_of([&] {
        GuestThread* t = spawn(p);
        ASSERT_TRUE(wait_until([&] { return ended(t); }));
    });
    kernel_trace_on = false;
    // The creation is traced by the thread that called for it, k-1, and the start and the exit by
    // the new thread itself. The lines are searched for one by one, so others may stand between
    // them.
    EXPECT_NE(err.find(format("[k-1] CreateThread entry=%08x prio=48", p.entry)), std::string::npos) << err;
    EXPECT_NE(err.find(format("[k0] thread start entry=%08x arg=%08x", p.entry, p.block)), std::string::npos) << err;
    EXPECT_NE(err.find("[k0] ExitThread\n"), std::string::npos) << err;
}

TEST_F(EvTrace, FromTheStartTheFileIsWrittenAfterExactly262144Records) {
    kernel_evtrace_set_switch("0");
    // One svc leaves three records, of kinds 1, 2 and 3, which is why the loop below starts at 3.
    call(svc_tick, {}, 0x00123456);
    fake_advance(1500000000);
    std::string err;
    // Three records from the svc and 262140 from here make 262143, one short of a full trace; the
    // single event after the check completes it.
    for (u32 i = 3; i < records - 1; i++) kernel_evtrace(7, i, ~i);
    EXPECT_FALSE(fs::exists("evtrace.txt"));
    err = stderr_of([] { kernel_evtrace(7, records - 1, 0); });
    EXPECT_EQ(err, "kernel: evtrace.txt written\n");
    auto size = fs::file_size("evtrace.txt");
    // Later events are not recorded, nor is the file written again.
    EXPECT_EQ(stderr_of([] {
                  for (int i = 0; i < 10; i++) kernel_evtrace(7, 0, 0);
              }),
              "");
    EXPECT_EQ(fs::file_size("evtrace.txt"), size);

    std::ifstream in("evtrace.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), records);
    EXPECT_EQ(lines[0], "0.000000 -1 1 28 123456");
    EXPECT_EQ(lines[1], "0.000000 -1 2 28 0");
    EXPECT_EQ(lines[2], "0.000000 -1 3 28 0");
    EXPECT_EQ(lines[3], "1.500000 -1 7 3 fffffffc");
    EXPECT_EQ(lines[records - 1], "1.500000 -1 7 3ffff 0");
}

TEST_F(EvTrace, RecordsBeginAtTheStartTime) {
    kernel_evtrace_set_switch("2.5");
    // The event at 2.4 s comes before the start and is dropped. The loop then makes exactly 262144
    // events at 2.5 s, so the file appears only if the start time itself counts.
    fake_advance(2400000000);
    kernel_evtrace(7, 1, 0);
    fake_advance(100000000);
    for (u32 i = 2; i < records + 2; i++) kernel_evtrace(7, i, 0);
    std::ifstream in("evtrace.txt");
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    EXPECT_EQ(first, "2.500000 -1 7 2 0");
}

TEST_F(EvTrace, OffWithoutTheSwitchOrWithAValueThatIsNoNumber) {
    kernel_evtrace_set_switch(nullptr);
    std::string err = stderr_of([] {
        for (u32 i = 0; i < records; i++) kernel_evtrace(7, i, 0);
    });
    EXPECT_EQ(err, "");
    // Set outside the capture: the complaint is expected when events arrive, and once for all
    // 262144 of them.
    kernel_evtrace_set_switch("soon");
    err = stderr_of([] {
        for (u32 i = 0; i < records; i++) kernel_evtrace(7, i, 0);
    });
    EXPECT_EQ(err, "kernel: VXN_EVTRACE=soon is not a number of seconds, so no event is recorded\n");
    EXPECT_FALSE(fs::exists("evtrace.txt"));
}

TEST_F(EvTrace, AFileThatCannotBeMadeIsReportedAndTheTraceEnds) {
    // A directory of that name makes opening the file fail. The five events beyond a full trace
    // must not bring a second message.
    fs::create_directories("evtrace.txt");  // in the way
    kernel_evtrace_set_switch("0");
    std::string err = stderr_of([] {
        for (u32 i = 0; i < records + 5; i++) kernel_evtrace(7, i, 0);
    });
    EXPECT_EQ(err, "kernel: evtrace.txt could not be written (Is a directory), so the event trace is lost\n");
    EXPECT_TRUE(fs::is_directory("evtrace.txt"));
}

TEST_F(EvTrace, ThreadsRecordingAtOnceEachGetWholeRecordsInTheirOwnOrder) {
    kernel_evtrace_set_switch("0");
    // Each thread makes 87381 events, 349524 in all, so the trace fills while events still come.
    // Three threads give at most 262143 records, one too few, so all four must appear in the file.
    constexpr u32 threads = 4, each = records / 3;
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    testing::internal::CaptureStderr();
    for (u32 w = 0; w < threads; w++)
        workers.emplace_back([&go, w] {
            while (!go.load()) std::this_thread::yield();
            for (u32 i = 0; i < each; i++) kernel_evtrace(8, w, i);
        });
    go = true;
    // Whichever thread fills the trace may be the one to write the file, so all are joined before
    // it is read.
    for (auto& t : workers) t.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kernel: evtrace.txt written\n");
    std::ifstream in("evtrace.txt");
    // For each thread, the running number its next record must carry; a gap, a repeat or a swap
    // fails the comparison.
    std::vector<u32> next(threads, 0);
    u32 n = 0;
    for (std::string line; std::getline(in, line); n++) {
        unsigned kind = 0, value = 0, arg = 0;
        int slot = 0;
        double t = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %d %x %x %x", &t, &slot, &kind, &value, &arg), 5) << line;
        ASSERT_EQ(kind, 8u);
        ASSERT_LT(value, threads);
        // A thread's records land in the order it made them, none lost between.
        ASSERT_EQ(arg, next[value]) << line;
        next[value]++;
    }
    EXPECT_EQ(n, records);
}

TEST_F(HangDumpOnFakeClock, ADumpWhileAThreadHoldsTheKernelLockReadsNoStackAndSaysSo) {
    game_code_base = 0x00100000;
    game_code_end = 0x00104000;
    kernel_memory_add_region(0x00700000, 0x1000, 3, 5);
    // The stack holds a code address, so its absence from the first dump can come only from the
    // held lock.
    guest_mem_write32(nullptr, 0x00700000, 0x00100010);
    GuestThread* t = record(0x30);
    t->context.r[13] = 0x00700000;
    // The handshake between the threads: 1 means the lock is held, 2 lets the holder release it.
    // The dump runs between the two and must return although the lock is not free.
    std::atomic<int> step{0};
    std::thread holder([&] {
        kernel_lock();
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        kernel_unlock();
    });
    while (step.load() != 1) std::this_thread::yield();
    std::vector<std::string> lines = lines_of(dump());
    step = 2;
    // Joined before the first ASSERT, as a failing one would leave the test with the thread still
    // joinable, which ends the process.
    holder.join();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].find(" stack:"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "hang:  (the kernel's lock stayed held, so the stacks were not read)");
    // Once the lock is free again, the stack is read.
    EXPECT_NE(dump().find(" stack:00100010\n"), std::string::npos);
    game_code_base = game_code_end = 0;
}

TEST_F(HangDump, ThreadsTellTheirRoleOrSlotAndTheGamesThreadIsNotIdentified) {
    // A port thread is "another of the port's threads" until it says otherwise.
    i32 ids[2] = {0, 0};
    std::thread port([&ids] {
        ids[0] = kernel_self_id();
        kernel_set_thread_role(1);
        ids[1] = kernel_self_id();
    });
    port.join();
    // A host thread's id is the complement of its role, so it is negative and cannot be taken for
    // a slot: role 3 gives -4 and role 1 gives -2.
    EXPECT_EQ(ids[0], ~3);
    EXPECT_EQ(ids[1], ~1);
    // A guest thread is its slot, whatever role was set on it.
    static i32 guest_id = -100;
    static ServiceEntry probe{"tst:id", [](GuestThread*, u32* buffer, KernelObject*) {
                                  kernel_set_thread_role(2);
                                  guest_id = kernel_self_id();
                                  buffer[1] = 0;
                              }};
    // Built by hand to lead straight to the probe, with no lookup by service name.
    KernelObject* session = kernel_object_new(kernel_kind_session);
    session->service = &probe;
    Program p = program({{svc_request, {kernel_handle_insert(session)}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    EXPECT_EQ(guest_id, t->slot);

    char phrase[200];
    kernel_describe_main_thread(phrase, sizeof phrase);
    EXPECT_STREQ(phrase, "not identified yet (the game has not reached its frame limit)");
    // Ten bytes take nine characters and the terminator, so the phrase is cut after "not ident".
    char small[10] = "xxxxxxxxx";
    kernel_describe_main_thread(small, sizeof small);
    EXPECT_STREQ(small, "not ident");
    // With size 0 not even a terminator may be written, so the earlier text must still be there.
    kernel_describe_main_thread(small, 0);
    EXPECT_STREQ(small, "not ident");
}
