// What the video output's tests share: a game view whose answers a test
// chooses, and a fixture that starts from the default options.
#pragma once
#include <gtest/gtest.h>

#include "video/layout.h"
#include "video/options.h"
#include "video/status.h"

namespace video_test {

// Tests assign these fields, and the registered callbacks read them at the moment of each call, so
// a change takes effect without registering again.
struct FakeView {
    int original = 0;
    int bottom_apart = 0;
    f32 top[4] = {0, 0, 0, 0};
    f32 bottom[4] = {0, 0, 0, 0};
    int layout_calls = 0;
};
inline FakeView fake_view;

inline void register_fake_view() {
    video_set_view_calls({
        [] { return fake_view.original; },
        [](f32, f32, f32 top[4], f32 bottom[4]) {
            // Counted so that a test can tell whether the layout was asked for at all.
            fake_view.layout_calls++;
            for (int i = 0; i < 4; i++) {
                top[i] = fake_view.top[i];
                bottom[i] = fake_view.bottom[i];
            }
        },
        [] { return fake_view.bottom_apart; },
    });
}

inline f64 test_now = 100.0;

class VideoTest : public testing::Test {
protected:
    void SetUp() override {
        fake_view = FakeView{};
        register_fake_view();
        video_options_reset();
        video_auto_gameplay = 0;
        test_now = 100.0;
        // The clock reads test_now at every call: a test moves time forward by assigning to it.
        video_set_clock([] { return test_now; });
        video_status_text.clear();
        video_status_new = false;
        video_status_until = 0;
    }
    void TearDown() override {
        // The clock, the view calls and the options outlive the fixture, so they are put back for
        // whatever test runs next.
        video_set_clock(nullptr);
        video_set_view_calls({});
        video_options_reset();
    }
};

}  // namespace video_test
