// The system's requests to end the process: the first is noted for the
// program to act on, a second ends the process at once.
#include "platform/crash.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"

TEST(EndRequests, TheFirstIsNotedAndTheProcessGoesOn) {
    ASSERT_TRUE(plat::end_requests_install());
    EXPECT_EQ(plat::end_request_taken(), nullptr);
    std::raise(SIGINT);
    ASSERT_NE(plat::end_request_taken(), nullptr);
    EXPECT_STREQ(plat::end_request_taken(), "SIGINT");
}

namespace {

void last_words(const char* name) {
    const std::string line = std::string("last words before ") + name + "\n";
    plat::fd_write(plat::fd_stderr, line.data(), line.size());
}

}  // namespace

// One sent again at once (timeout signals the process, then its group) is
// the same request; a second a second later ends the process at once, after
// its last words.
TEST(EndRequestsDeathTest, ASecondEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            plat::end_requests_install();
            plat::end_requests_last_words(last_words);
            std::raise(SIGTERM);
            if (!plat::end_request_taken()) std::_Exit(3);
            std::raise(SIGTERM);
            std::raise(SIGINT);
            if (std::strcmp(plat::end_request_taken(), "SIGTERM") != 0) std::_Exit(4);
            plat::sleep_ms(u32(plat::end_same_request_ns / 1000000) + 50);
            std::raise(SIGHUP);
            std::_Exit(0);  // not reached: the second request ends the process
        },
        testing::KilledBySignal(SIGHUP), "^last words before SIGHUP\n$");
}
