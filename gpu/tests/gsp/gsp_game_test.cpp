// The gsp test game run by the program as a player starts it: its GX
// enqueue is found and hooked, and its command list, fill, DMA and cache
// flush run in order when it triggers them, with the interrupts it then
// reads from its queue (the list's, the fill's, the DMA's; a cache flush owes
// none) and the bytes the fill and the DMA left in its memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "boot_run.h"
#include "testgames/testgames.h"

TEST(GspGame, TheGameQueuesTriggersAndReadsItsInterrupts) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "gsp";
    BootRun r = boot_run("gsp", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);

    // The game prints where its enqueue function is; the finder must have
    // found that one.
    size_t at = boot_find(r, "game: gsp: enqueue at ");
    ASSERT_LT(at, r.log.size()) << boot_log_text(r);
    const std::string address = r.log[at].substr(r.log[at].size() - 8);
    EXPECT_TRUE(boot_lines_in_order(
        r, {
               "gsp: the GX enqueue at " + address + ": command lists copied as the game queues them",
               "native: boot (input=none, audio=muted)",
               "game: gsp: service",
               "game: gsp: registered thread 00000000 first 00002a07",
               "game: gsp: mapped",
               "game: gsp: flushed",
               "game: gsp: queued 00000004",
               "game: gsp: triggered",
               "game: gsp: event",
               "game: gsp: filled 11223344 11223344, copied 11223344 11223344 cafef00d",
               "game: gsp: left in the GX queue 00000000",
               "game: gsp: done",
           }));
    // The list's, the fill's and the DMA's interrupts, in that order; the
    // VBlanks (02 and 03) may come between them when the run is slow.
    const size_t irqs = boot_find(r, "game: gsp: interrupts ");
    ASSERT_LT(irqs, r.log.size()) << boot_log_text(r);
    std::istringstream words(r.log[irqs].substr(std::string("game: gsp: interrupts ").size()));
    std::string count, id, owed;
    words >> count;
    int listed = 0;
    while (words >> id) {
        listed++;
        if (id != "02" && id != "03") owed += (owed.empty() ? "" : " ") + id;
    }
    EXPECT_EQ(owed, "05 00 06") << r.log[irqs];
    EXPECT_EQ(std::min(std::stoul(count, nullptr, 16), 8ul), static_cast<unsigned long>(listed))
        << r.log[irqs];  // at most 8 listed
    const size_t failed = boot_find(r, " failed ");
    EXPECT_EQ(failed, r.log.size()) << (failed < r.log.size() ? r.log[failed] : "");
    EXPECT_EQ(boot_find(r, "svc: unhandled gsp::Gpu"), r.log.size());
}
