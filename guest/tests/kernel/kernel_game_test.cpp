// The threads test game on the interpreter under the kernel: its main
// thread and a worker pass work through two events and a mutex, and the
// game ends the process itself. The run is a child process, which reports
// the game's heap page when ExitProcess ends it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "kernel_svc_support.h"
#include "testgames/mkgame/mkgame.h"
#include "testgames/testgames.h"

namespace {

constexpr u32 heap = 0x08000000;
constexpr int heap_words = 11;  // the marker, eight answers, the worker's count, the main thread's sum

void report_heap() {
    std::fprintf(stderr, "heap:");
    for (int i = 0; i < heap_words; i++) std::fprintf(stderr, " %08x", guest_mem_read32(nullptr, heap + u32(i) * 4));
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// In the child: the game until it ends the process (or gives up after a minute).
void run_game(const std::string& elf_path) {
    Bytes elf;
    MkgameImage image;
    std::string error;
    if (!mkgame_read_file(elf_path, &elf) || !mkgame_image_from_elf(elf, &image, &error)) {
        std::fprintf(stderr, "no game: %s\n", error.c_str());
        std::exit(3);
    }
    if (guest_mem_reserve() != 0) std::exit(4);
    guest_mem_build_page_table();
    kernel_init();
    guest_mem_commit(image.text_address, image.code.size());
    std::memcpy(guest_mem_base + image.text_address, image.code.data(), image.code.size());
    std::at_quick_exit(report_heap);
    ksvc::run_game_until_it_exits(image.text_address);
}

u32 work(u32 n) {
    return n * n + 3 * n + 1;
}

}  // namespace

TEST(ThreadsGame, TwoThreadsPassWorkThroughEventsAndAMutexAndTheGameEndsItselfWith0) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char answers[200];
    char* end = answers;
    u32 sum = 0;
    for (u32 i = 0; i < 8; i++) {
        end += std::snprintf(end, size_t(answers + sizeof answers - end), " %08x", work(10 + i));
        sum += work(10 + i);
    }
    char expected[400];
    std::snprintf(expected, sizeof expected, "game: threads %08x 00000008\n.*heap: 7d0e7d0e%s 00000008 %08x\n", sum,
                  answers, sum);
    EXPECT_EXIT(run_game(std::string(TDW_TESTGAMES_DIR) + "/threads.elf"), testing::ExitedWithCode(0), expected);
}

// The services game asks srv: for services by name and sends a request that
// no service implements: the replies reach its command buffer, an unknown
// name is refused, and the same unhandled request is logged once.
TEST(ServicesGame, SrvGivesSessionsAndUnhandledRequestsAreAnsweredWithSuccess) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* expected =
        "game: services srv 00000000 fs:USER 00000000 0*[1-9a-f][0-9a-f]*\n"
        "(.*\n)?svc: srv:GetServiceHandle\\(\"nosuch\"\\): no such service\n"
        "(.*\n)?game: services srv 00000000 nosuch d8e06406 00000000\n"
        "(.*\n)?svc: unhandled ptm:u command 00050000 \\(replying success\\)\n"
        "game: services ptm:u 00050040 00000000\n"
        "game: services ptm:u 00050040 00000000\n";
    EXPECT_EXIT(run_game(std::string(TDW_TESTGAMES_DIR) + "/services.elf"), testing::ExitedWithCode(0),
                testing::ContainsRegex(expected));
}
