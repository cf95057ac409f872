// The system's requests to end the process: the first is noted for the
// program to act on, a second ends the process at once.
#include "platform/crash.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

TEST(EndRequests, TheFirstIsNotedAndTheProcessGoesOn) {
    ASSERT_TRUE(plat::end_requests_install());
    EXPECT_EQ(plat::end_request_taken(), nullptr);
    std::raise(SIGINT);
    ASSERT_NE(plat::end_request_taken(), nullptr);
    EXPECT_STREQ(plat::end_request_taken(), "SIGINT");
}

TEST(EndRequestsDeathTest, ASecondEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            plat::end_requests_install();
            std::raise(SIGTERM);
            if (!plat::end_request_taken()) std::_Exit(3);
            std::raise(SIGHUP);
            std::_Exit(0);  // not reached: the second request ends the process
        },
        testing::KilledBySignal(SIGHUP), "");
}
