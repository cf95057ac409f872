// The memory tools on guest memory of the test's own, on a clock the test
// moves. The switches are read once, so each test starts from the memory
// tools' test reset (fake_kernel.cpp), its switches gone.
#include "guest/cpu/memtools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_kernel.h"
#include "fixture_layout.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

constexpr u32 area = 0x00500000;  // one committed granule of the test's data
// Starts at 100, not 0, so a tool that measured from zero instead of from its first frame would
// act at the wrong time.
f64 g_now = 100;

f64 fake_seconds_since(f64 base) {
    return g_now - base;
}

// Must follow the test's switch settings, since the first frame reads them. The granule is cleared
// because the scan, dump and text search tests count on zeros wherever they write nothing. With a
// module, the fixture's load takes the place of the plain reserve.
void start(bool with_module = false) {
    if (with_module)
        ASSERT_EQ(fixture_load("aot_good"), 0);
    else
        ASSERT_EQ(guest_mem_reserve(), 0);
    guest_mem_commit(area, guest_mem_granule);
    std::memset(guest_mem_base + area, 0, guest_mem_granule);
    memtools_set_host_calls({fake_seconds_since});
}

// Moves the clock to the given seconds, runs one frame and returns what it wrote to stderr. The
// times in the switches count from the first frame, so a test that relies on them begins with
// frame_at(0). Google Test allows one stderr capture at a time, so do not call this inside another
// capture.
std::string frame_at(f64 seconds) {
    g_now = 100 + seconds;
    testing::internal::CaptureStderr();
    memscan_frame();
    return testing::internal::GetCapturedStderr();
}

// A newline ends a line, so "a\nb\n" and "a\nb" both give two entries. An empty text gives none,
// so check that before taking entry 0.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The copy works at any alignment. The bytes come in the host's order: on a little-endian host the
// byte at address is the lowest of the word.
u32 word_at(u32 address) {
    u32 v;
    std::memcpy(&v, guest_mem_base + address, 4);
    return v;
}

// The handler's host address as a number, so that tests can add an offset to it; a failed lookup
// shows as 0.
u64 host_of(u32 guest) {
    return u64(reinterpret_cast<uintptr_t>(native_lookup(guest, 0)));
}

}  // namespace

TEST(Memscan, ThreeStepsNarrowEveryByteToThoseThatChangedAndNowHoldThree) {
    plat::env_set("VXN_EMBR_MEMSCAN", "0:~,5:!,10:=3");
    plat::env_set("VXN_EMBR_MEMSCAN_KIND", "u8");
    start();
    std::string out = frame_at(0);
    std::vector<std::string> lines = lines_of(out);
    // One heading and the first 60 of the 65536 matches: the last one printed is 0x00500000 + 59 =
    // 0x0050003b.
    ASSERT_EQ(lines.size(), 61u) << out;
    EXPECT_EQ(lines[0], "memscan: at 0.0 s, step \"~\": 65536 left");
    EXPECT_EQ(lines[1], "memscan:   00500000 = 0");
    EXPECT_EQ(lines[60], "memscan:   0050003b = 0");

    guest_mem_base[area + 0x10] = 3;
    guest_mem_base[area + 0x20] = 7;
    guest_mem_base[area + 0x30] = 3;
    EXPECT_EQ(frame_at(4.9), "");  // not yet
    EXPECT_EQ(frame_at(5.2),
              "memscan: at 5.2 s, step \"!\": 3 left\n"
              "memscan:   00500010 = 3\n"
              "memscan:   00500020 = 7\n"
              "memscan:   00500030 = 3\n");
    // The last step looks only at the value now: 0x10 still holds 3 and stays, 0x20 goes from 7 to
    // 3 and stays, 0x30 goes from 3 to 4 and drops out. 0x40 holds 3 but left the candidates at
    // the step before.
    guest_mem_base[area + 0x20] = 3;
    guest_mem_base[area + 0x30] = 4;
    guest_mem_base[area + 0x40] = 3;  // it did not change at the second step
    EXPECT_EQ(frame_at(10),
              "memscan: at 10.0 s, step \"=3\": 2 left\n"
              "memscan:   00500010 = 3\n"
              "memscan:   00500020 = 3\n");
    EXPECT_EQ(frame_at(20), "");  // the scan is over
    guest_mem_base[area + 0x10] = 9;
    EXPECT_EQ(frame_at(30), "");
}

// Both ends of a range are kept: "r2-4" takes 2 and 4 but not 4.5. A range without its upper end,
// an unknown character and an empty operation keep nothing.
TEST(Memscan, TheFilterKeepsByItsOperationsFirstCharacter) {
    struct Case {
        const char* operation;
        f64 current, previous;
        int kept;
    } cases[] = {
        {"!", 2, 1, 1},      {"!", 1, 1, 0},    {"<", 1, 2, 1},    {"<", 2, 2, 0},      {">", 3, 2, 1},
        {">", 2, 3, 0},      {"~", 5, 5, 1},    {"~", 5, 6, 0},    {"=3", 3, 1, 1},     {"=3", 4, 4, 0},
        {"=1.5", 1.5, 0, 1}, {"r2-4", 2, 0, 1}, {"r2-4", 4, 0, 1}, {"r2-4", 4.5, 0, 0}, {"r2", 2, 0, 0},
        {"?", 1, 1, 0},      {"", 1, 1, 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(memscan_filter(k.operation, k.current, k.previous), k.kept)
            << k.operation << " " << k.current << " " << k.previous;
}

TEST(Poke, ItemsAreWrittenFromTheirTimeAndAOnceItemOnlyOnce) {
    // Each item is a hexadecimal address, a kind and a value; "!" marks a once item and "@3" a
    // start at 3 seconds.
    plat::env_set("VXN_EMBR_POKE",
                  "1000000:u16:7!,1000010:u8:5,1000020:f32:1.5@3,1000030:u32:-1,ff000:u8:1,1000040:u8,1000041:u8:9");
    start();
    guest_mem_commit(0x01000000, guest_mem_granule);
    // Holds 0xff000. It is committed so that the byte can be read back, and its 0 then shows that
    // the item was refused.
    guest_mem_commit(0x000F0000, guest_mem_granule);
    guest_mem_base[0xff000] = 0;
    // All ones make a written 0 visible: the item at 40 writes 00, the one at 41 writes 09, and
    // the two bytes after them stay FF, which reads as 0xFFFF0900.
    std::memset(guest_mem_base + 0x01000040, 0xFF, 4);
    EXPECT_EQ(frame_at(0), "");
    EXPECT_EQ(word_at(0x01000000), 7u);
    EXPECT_EQ(guest_mem_base[0x01000010], 5u);
    EXPECT_EQ(word_at(0x01000020), 0u);  // its time has not come
    EXPECT_EQ(word_at(0x01000030), 0xFFFFFFFFu);
    EXPECT_EQ(guest_mem_base[0xff000], 0u);  // below the game's data: never
    // A kind without a value ends at the next item: 0 written as a byte.
    EXPECT_EQ(word_at(0x01000040), 0xFFFF0900u);

    // The game writes over them: the once item stays the game's.
    std::memset(guest_mem_base + 0x01000000, 0, 0x40);
    // Exactly 3 seconds is already late enough for the "@3" item, while the plain u8 item is
    // written again on this frame.
    frame_at(3);
    EXPECT_EQ(word_at(0x01000000), 0u);
    EXPECT_EQ(guest_mem_base[0x01000010], 5u);
    f32 f;
    std::memcpy(&f, guest_mem_base + 0x01000020, 4);
    EXPECT_EQ(f, 1.5f);
}

// Reading stops at the item that lacks its kind: the one before it still works, and the
// well-formed one after it is dropped.
TEST(Poke, AnItemWithoutItsKindEndsTheList) {
    plat::env_set("VXN_EMBR_POKE", "1000000:u8:1,1000004,1000008:u8:2");
    start();
    guest_mem_commit(0x01000000, guest_mem_granule);
    frame_at(0);
    EXPECT_EQ(guest_mem_base[0x01000000], 1u);
    EXPECT_EQ(guest_mem_base[0x01000008], 0u);
}

TEST(Dump, ALengthOf0SwitchesTheDumpOff) {
    plat::env_set("VXN_EMBR_DUMP", "500000:0");
    start();
    EXPECT_EQ(frame_at(0), "");
    // A much later frame shows that the dump is off and not just waiting.
    EXPECT_EQ(frame_at(100), "");
}

TEST(Dump, ALengthOf5000SwitchesTheDumpOff) {
    plat::env_set("VXN_EMBR_DUMP", "500000:5000");
    start();
    EXPECT_EQ(frame_at(0), "");
    EXPECT_EQ(frame_at(100), "");
}

TEST(Dump, TheBytesArePrintedOnceSixteenALineFromTheirTime) {
    plat::env_set("VXN_EMBR_DUMP", "500010:0x14@2");
    start();
    // Every byte differs, so a wrong start, order or length would show. 0x14 is 20 bytes: a line
    // of 16 and a line of 4.
    for (int i = 0; i < 0x14; i++) guest_mem_base[area + 0x10 + i] = u8(0xA0 + i);
    EXPECT_EQ(frame_at(0), "");  // the tools' clock starts here
    EXPECT_EQ(frame_at(1.9), "");
    EXPECT_EQ(frame_at(2),
              "dump: 00500010: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af\n"
              "dump: 00500020: b0 b1 b2 b3\n");
    EXPECT_EQ(frame_at(3), "");
}

TEST(Findstr, ATextNotInMemoryIsSaidAndTheOthersAreStillFound) {
    plat::env_set("VXN_EMBR_FINDSTR", "no such text|hello");
    start();
    std::memcpy(guest_mem_base + area + 0x40, "hello", 5);
    // Fills the 32 bytes before the text, because the report's words begin there: eight words
    // before the text, then ten from its start, where "hello" reads as 6c6c6568 0000006f.
    for (u32 i = 0; i < 0x20; i++) guest_mem_base[area + 0x20 + i] = u8(i);
    testing::internal::CaptureStderr();
    findstr_report();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "findstr: \"no such text\" not found\n"
              "findstr: \"hello\" at 00500040: 03020100 07060504 0b0a0908 0f0e0d0c 13121110 17161514 1b1a1918 "
              "1f1e1d1c 6c6c6568 0000006f 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n");
}

TEST(Watch, WithoutALoadedModuleNothingHappens) {
    plat::env_set("VXN_EMBR_WATCH", "500000");
    start();
    testing::internal::CaptureStderr();
    native_watch_frame();
    native_watch_frame();
    // Joined before the capture ends, so the write has surely happened by then.
    std::thread([] { guest_mem_write32(nullptr, area, 1); }).join();
    native_watch_frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Watch, AHitNamesTheFunctionAndOnlyGameCodeAndZerosCountWhenAsked) {
    // The far-off time keeps the breakpoint from being armed, so the only hits are the direct
    // calls to the handler below.
    plat::env_set("VXN_EMBR_WATCH", "500000@1e9:game:zero");
    start(true);
    testing::internal::CaptureStderr();
    native_watch_frame();  // read, and waiting for its time
    native_watch_frame();
    const u64 doubler = host_of(fixture::doubler);
    ASSERT_NE(doubler, 0u);
    // The word is still 0 and the address lies in a game function, so this call gives the one
    // expected line.
    native_watch_handler(doubler + 6);
    guest_mem_write32(nullptr, area, 5);
    native_watch_handler(doubler + 6);  // not zero
    // Zero again, so that only the game code condition can silence the two calls that follow.
    guest_mem_write32(nullptr, area, 0);
    native_watch_handler(1);  // below every function: not game code
    u64 last = 0;
    // The highest handler address is searched for, so the order of the entries does not matter.
    for (const NativeFunctionEntry& e : native_function_entries()) last = std::max(last, e.host);
    native_watch_handler(last + 2);  // past the last function: not game code either
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "watch: 00500000 written (now 00000000) in the function at 100070 (+0x6 in its handler)\n");
}

TEST(Watch, EveryAccessCountsWithRwUpTo400Lines) {
    plat::env_set("VXN_EMBR_WATCH", "500000:rw");
    start(true);
    // A single frame only reads the switch; arming takes a second one. The lines counted below
    // therefore come from the direct calls alone.
    native_watch_frame();
    const u64 doubler = host_of(fixture::doubler);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 401; i++) native_watch_handler(doubler);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        count_of(out, "watch: 00500000 accessed (now 00000000) in the function at 100070 (+0x0 in its handler)\n"),
        400u);
    // Equal to the count above, so no other line, such as a notice that the limit was reached, is
    // printed.
    EXPECT_EQ(count_of(out, "\n"), 400u);
}

// The breakpoint itself: another thread's 41 writes give 40 lines, where
// this machine's kernel allows hardware breakpoints.
TEST(Watch, FortyOneWritesOfAnotherThreadGiveFortyLines) {
    plat::env_set("VXN_EMBR_WATCH", "500000");
    start(true);
    // The writer sets 1 once it runs, so it exists when the breakpoint is armed. The test then
    // answers with 2 to let it write, or 3 to let it leave without writing.
    std::atomic<int> stage{0};
    std::thread writer([&] {
        stage = 1;
        while (stage.load() == 1) plat::thread_yield();
        if (stage.load() != 2) return;
        // Volatile keeps all 41 stores; otherwise the compiler could leave just the last one.
        volatile u32* word = reinterpret_cast<volatile u32*>(guest_mem_base + area);
        for (u32 i = 1; i <= 41; i++) *word = i;
    });
    while (stage.load() != 1) plat::thread_yield();
    testing::internal::CaptureStderr();
    native_watch_frame();
    native_watch_frame();  // its time (0) has come: armed
    const std::string armed = testing::internal::GetCapturedStderr();
    if (armed.find(" watched in 0 threads") != std::string::npos) {
        // The writer must be released and joined before the skip returns, because destroying a
        // joinable std::thread ends the program.
        stage = 3;
        writer.join();
        GTEST_SKIP() << "this machine's kernel allows no hardware breakpoints: " << armed;
    }
    // Capturing starts before the writer is released and ends after the join, so no hit's line is
    // missed.
    testing::internal::CaptureStderr();
    stage = 2;
    writer.join();
    const std::string out = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only there, so this tests the start of the
    // text; the host address after it varies.
    EXPECT_EQ(armed.rfind("watch: 00500000 (host 0x", 0), 0u) << armed;
    EXPECT_EQ(count_of(out, "watch: 00500000 written (now "), 40u) << out;
    EXPECT_EQ(count_of(out, "\n"), 40u) << out;
    // The first hit already shows 1, the value just stored: the report comes after the write.
    EXPECT_EQ(lines_of(out)[0].rfind("watch: 00500000 written (now 00000001) in the function at ", 0), 0u) << out;
}
