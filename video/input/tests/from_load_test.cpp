// VXN_TEST_FROM_LOAD, read once: this program sets it before any test runs.
// The test clock reads -1 until the test quick load starts it, and the
// scripted touch waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/system.h"
#include "video/input/test_drivers.h"

namespace {

const bool switch_set = [] {
    plat::env_set("VXN_TEST_FROM_LOAD", "1");
    plat::env_set("VXN_TEST_TOUCH", "0.1:10:10");
    return true;
}();

TEST(TestClockFromLoad, MinusOneUntilTheLoadThenFromIt) {
    ASSERT_TRUE(switch_set);
    input_test_drivers_reset_for_test();
    int32_t x = 0, y = 0;
    EXPECT_EQ(input_seconds_since(0), -1);
    EXPECT_EQ(input_seconds_since(input_now() - 100), -1);  // the base does not count
    EXPECT_FALSE(input_test_touch(&x, &y));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(input_test_touch(&x, &y));  // still no load
    input_test_clock_start();
    const double t = input_seconds_since(0);
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 0.1);
    EXPECT_FALSE(input_test_touch(&x, &y));  // 0.1 s after the load
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(input_test_touch(&x, &y));
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 10);
    input_test_drivers_reset_for_test();
}

}  // namespace
