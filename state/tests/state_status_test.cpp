// The quick save's status text for the picture: handed out once per new
// outcome, cut to its buffer, and said on standard error.
#include <gtest/gtest.h>

#include <string>

#include "state/state.h"

TEST(StateStatus, ANewTextIsHandedOutOnceAndSaidOnStandardError) {
    while (state_status_take()) {
    }
    EXPECT_EQ(state_status_take(), nullptr);
    testing::internal::CaptureStderr();
    state_status_set("Saving...");
    state_status_set("Saved");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "state: Saving...\nstate: Saved\n");
    const char* taken = state_status_take();
    ASSERT_NE(taken, nullptr);
    EXPECT_STREQ(taken, "Saved");  // the last one
    EXPECT_EQ(state_status_take(), nullptr);
}

TEST(StateStatus, ALongTextIsCutTo159Characters) {
    const std::string long_text(300, 'x');
    testing::internal::CaptureStderr();
    state_status_set(long_text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "state: " + long_text + "\n");
    const char* taken = state_status_take();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(std::string(taken), std::string(state_status_bytes - 1, 'x'));
}

TEST(StateStatus, TheLoadCountOnlyGrows) {
    const i32 before = state_load_count();
    state_load_count_add();
    state_load_count_add();
    EXPECT_EQ(state_load_count(), before + 2);
}
