// The overlay's frame on the CPU harness: its scale, the start hint's fade,
// the frames-per-second readout, the input queue's text decoding, held keys
// while the menu is hidden, the navigation cursor and the name prompt.
#include <gtest/gtest.h>

#include <cmath>

#include "overlay/imgui_bridge.h"
#include "overlay/tests/harness.h"
#include "platform/system.h"

namespace {

// Checks the overlay's per-frame work by driving an OverlayHarness whose clock and window size the
// test sets itself. The tests change settings or overlay state, or push input, then run frames and
// read the outcome from the overlay's fields, Dear ImGui's context, the harness's items or the
// drawn vertices, which vertex_alpha looks up by colour (-1 when none was drawn). Pushed input
// waits in input_queue until the next frame takes it, so a check of its effect has to follow a
// frame. State shared with the overlay is read under its mutex or through atomics. Tests that need
// an untouched context per case build a second harness.
class OverlayFrame : public ::testing::Test {
protected:
    OverlayHarness h;
    EMBR::Overlay& o = h.overlay();

    // The size on screen is the product of the font's own pixel size, measured against 24, and
    // Dear ImGui's global factor. Multiplying both gives the same answer however the overlay
    // splits the scale between them.
    f32 scale() { return ImGui::GetIO().FontGlobalScale * o.font_size / 24.0f; }
    // Starts from the defaults each time, so a second call drops the first one's edits. The plain
    // function pointer accepts only lambdas that capture nothing.
    void set(void (*edit)(EMBR::Settings&)) {
        EMBR::Settings s = EMBR::settings_defaults();
        edit(s);
        o.SetSettings(s);
    }
    // Returns a copy made under the lock, so the caller can compare it after the mutex is free
    // again.
    std::string field() {
        std::lock_guard<std::mutex> lock(o.mutex);
        return o.prompt_text;
    }
    // The prompt opened (after a frame without it) and drawn until its
    // field has the keyboard.
    void open_prompt(const std::string& text, i32 max) {
        h.frame();
        // A failed ASSERT returns from open_prompt only; the calling test carries on. It also
        // makes each caller close its previous prompt before opening the next.
        ASSERT_FALSE(o.visible.load());
        o.OpenNamePrompt(text, max);
        for (int i = 0; i < 3; i++) h.frame();
        ASSERT_TRUE(h.find("##name"));
        ASSERT_EQ(h.context().ActiveId, h.find("##name")->id) << "the name field has no keyboard focus";
    }
};

}  // namespace

TEST_F(OverlayFrame, TheScaleFitsTheWindowUnderTheMenuScalesCap) {
    struct Case {
        i32 w, h;
        f32 menu_scale, want;
    };
    // The scale follows the height over 1080, up to a factor of 3: 4320 gives 4 but counts as 3.
    // It is then cut to what fits the window: 820 x 740 at 3.0 would be 2.06 and becomes 740 / 740
    // = 1. In the low windows the fit decides too, so 300 high gives 300 / 740 = 0.405, not 300 /
    // 1080 = 0.278.
    const Case cases[] = {
        {1920, 1080, 1.34f, 1.34f},       {1280, 720, 1.34f, 1.34f * 720 / 1080},
        {1280, 800, 1.0f, 800.0f / 1080}, {820, 740, 3.0f, 1.0f},
        {3840, 2160, 1.34f, 2.68f},       {400, 300, 1.0f, 300.0f / 740},
        {7680, 4320, 1.34f, 1.34f * 3},   {1280, 400, 1.0f, 400.0f / 740},
    };
    for (const Case& c : cases) {
        // Static, because the lambda passed to set may not capture: it can name a static local but
        // not c.
        static f32 menu_scale;
        menu_scale = c.menu_scale;
        set([](EMBR::Settings& s) { s.menu_scale = menu_scale; });
        h.width = c.w;
        h.height = c.h;
        h.frame();
        EXPECT_NEAR(scale(), c.want, 0.0005f) << c.w << " x " << c.h << " at " << c.menu_scale;
        // Every frame scales the base style afresh.
        h.frame();
        // At 1.34 this is floor(34.84) = 34. Had the second frame scaled the already scaled style,
        // it would be about 46, which is why the check follows two frames.
        EXPECT_EQ(ImGui::GetStyle().WindowPadding.x, std::floor(26.0f * scale())) << c.w << " x " << c.h;
        EXPECT_EQ(ImGui::GetStyle().FramePadding.y, std::floor(7.0f * scale()));
    }
    // Pins the table's own formulas to rounded figures; the overlay plays no part in these two
    // lines.
    EXPECT_NEAR(1.34f * 720 / 1080, 0.893f, 0.0005f);
    EXPECT_NEAR(800.0f / 1080, 0.741f, 0.0005f);
}

TEST_F(OverlayFrame, TheDeltaTimeIsClamped) {
    struct Case {
        f64 step;
        f32 want;
    };
    // The bounds are 0.00001 and 0.25 seconds. Zero and negative steps must end above zero, since
    // Dear ImGui asserts a positive DeltaTime, and a three second stall counts as a quarter
    // second.
    const Case cases[] = {{0.0, 0.00001f}, {0.016, 0.016f}, {0.25, 0.25f}, {3.0, 0.25f}, {-1.0, 0.00001f}};
    h.frame();
    for (const Case& c : cases) {
        h.now += c.step;
        h.frame();
        EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, c.want) << c.step;
        // The stored time follows the real clock, not the clamped step, even backwards. Otherwise
        // the remainder of a long stall would leak into the next frames.
        EXPECT_DOUBLE_EQ(o.last_frame_time, h.now);
    }
}

TEST_F(OverlayFrame, TheStartHintIsShownSevenSecondsThenFadesOverTwo) {
    o.StartHint();
    struct Case {
        f64 at;
        int box_alpha, text_alpha;
    };
    // The fade is a smooth curve, not a line. At 8.5 a quarter of the fade is left, t = 0.25, and
    // 3t² - 2t³ = 0.156, so the box has 200 x 0.156 = 31 and the text 255 x 0.156 = 39. At 8.0 the
    // curve passes through one half: 100 and 127.
    const Case cases[] = {{0.0, 200, 255}, {7.0, 200, 255}, {8.0, 100, 127}, {8.5, 31, 39}, {9.0, -1, -1}};
    const f64 start = h.now;
    for (const Case& c : cases) {
        h.now = start + c.at;
        h.frame();
        EXPECT_EQ(h.vertex_alpha(30, 17, 10), c.box_alpha) << c.at;
        EXPECT_EQ(h.vertex_alpha(255, 247, 230), c.text_alpha) << c.at;
    }
    EXPECT_EQ(o.start_hint_since.load(), -1.0);
    // The clock goes back into the seven seconds. Were the start time still stored, the hint would
    // be drawn again here.
    h.now = start + 1.0;
    h.frame();
    EXPECT_EQ(h.vertex_alpha(30, 17, 10), -1) << "the hint came back without StartHint";
}

TEST_F(OverlayFrame, TheLauncherShowsNeitherHintNorReadout) {
    set([](EMBR::Settings& s) { s.show_fps = true; });
    o.StartHint();
    // Both are seen drawn first, so the -1 values below show that launcher mode hides them and not
    // that they were off.
    h.frame();
    EXPECT_EQ(h.vertex_alpha(30, 17, 10), 200);
    EXPECT_EQ(h.vertex_alpha(0, 0, 0), 140);
    EMBR::LauncherSnapshot launcher;
    launcher.launcher_mode = true;
    o.SetLauncher(launcher);
    h.frame();
    EXPECT_EQ(h.vertex_alpha(30, 17, 10), -1);
    EXPECT_EQ(h.vertex_alpha(0, 0, 0), -1);
}

TEST_F(OverlayFrame, TheReadoutAveragesOverAtLeastASecondAndHoldsBetween) {
    set([](EMBR::Settings& s) { s.show_fps = true; });
    struct Step {
        f64 at;
        u64 counter;
        f32 want;
    };
    // The first second shows 0; then each update covers a second or more.
    const Step steps[] = {{0.0, 0, 0},   {0.5, 30, 0},    {0.99, 59, 0},  {1.0, 60, 60},
                          {1.5, 90, 60}, {2.25, 150, 72}, {2.5, 165, 72}, {3.25, 210, 60}};
    const f64 start = h.now;
    // An update divides the frames counted since the last update by the seconds since then. At
    // 2.25 that is (150 - 60) / (2.25 - 1.0) = 72; at 2.5 only 0.25 seconds have passed, so 72
    // stays; at 3.25 it is (210 - 150) / 1.0 = 60.
    for (const Step& s : steps) {
        h.now = start + s.at;
        // The rate comes from this counter and not from the number of frames the harness draws, so
        // the test sets it by hand for each step.
        overlay_frame_counter = s.counter;
        h.frame();
        EXPECT_NEAR(o.fps, s.want, 0.001f) << s.at;
        EXPECT_EQ(h.vertex_alpha(220, 240, 255), 255) << "no readout at " << s.at;
    }
}

TEST_F(OverlayFrame, TextIsQueuedOneCharacterAtATime) {
    struct Case {
        const char* text;
        std::vector<i32> want;
    };
    // The cases cover two, three and four byte UTF-8 sequences. A sequence broken off at the end
    // yields a single U+FFFD, and empty or null text queues nothing.
    const Case cases[] = {
        {"\xC3\xA9", {0xE9}},
        // Beyond the 16-bit characters of this Dear ImGui build: U+FFFD.
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         {'a', 0xE9, 0x20AC, IM_UNICODE_CODEPOINT_MAX >= 0x1F600 ? 0x1F600 : 0xFFFD}},
        {"\xE2\x82", {0xFFFD}},
        {"", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        o.PushText(c.text);
        std::vector<i32> got;
        {
            // Held in an inner block, because the same mutex is locked again further down in this
            // loop body and a std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> lock(o.mutex);
            for (const EMBR::OverlayInputEvent& e : o.input_queue) {
                EXPECT_EQ(e.kind, 5);
                EXPECT_FALSE(e.down);
                got.push_back(e.code);
            }
        }
        EXPECT_EQ(got, c.want) << (c.text ? c.text : "(null)");
        // The menu is hidden here, and the frame still has to empty the queue; otherwise the next
        // case would find these characters in front of its own.
        h.frame();
        std::lock_guard<std::mutex> lock(o.mutex);
        EXPECT_TRUE(o.input_queue.empty());
    }
}

TEST_F(OverlayFrame, EachPusherQueuesItsEvent) {
    o.PushKey(ImGuiKey_A, true);
    o.PushAnalogKey(ImGuiKey_GamepadLStickLeft, true, 0.5f);
    o.PushMousePos(10, 20);
    o.PushMouseButton(1, true);
    o.PushWheel(-2);
    std::lock_guard<std::mutex> lock(o.mutex);
    ASSERT_EQ(o.input_queue.size(), 5u);
    // The fields are kind, code, down, x and y. An analog key carries its value in x, the wheel
    // its amount in y, and events that do not use a field leave it zero. No frame runs before the
    // comparison, as it would take the events away.
    const EMBR::OverlayInputEvent want[] = {{0, ImGuiKey_A, true, 0, 0},
                                            {1, ImGuiKey_GamepadLStickLeft, true, 0.5f, 0},
                                            {2, 0, false, 10, 20},
                                            {3, 1, true, 0, 0},
                                            {4, 0, false, 0, -2}};
    for (size_t i = 0; i < 5; i++) {
        const EMBR::OverlayInputEvent& e = o.input_queue[i];
        EXPECT_EQ(e.kind, want[i].kind) << i;
        EXPECT_EQ(e.code, want[i].code) << i;
        EXPECT_EQ(e.down, want[i].down) << i;
        EXPECT_EQ(e.x, want[i].x) << i;
        EXPECT_EQ(e.y, want[i].y) << i;
    }
}

TEST_F(OverlayFrame, AKeyHeldWhileHiddenIsNotHeldWhenTheMenuOpens) {
    o.PushKey(ImGuiKey_LeftArrow, true);
    o.PushMousePos(100, 100);
    o.PushMouseButton(0, true);
    // These frames take the presses while the menu is hidden. No release is ever pushed, so a key
    // passed on to Dear ImGui now would still be down after opening.
    h.frame();
    h.frame();
    o.SetVisible(true);
    h.frame();
    EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_LeftArrow));
    EXPECT_FALSE(ImGui::IsMouseDown(0));
    // While shown, a key held stays held.
    o.PushKey(ImGuiKey_RightArrow, true);
    h.frame();
    h.frame();
    EXPECT_TRUE(ImGui::IsKeyDown(ImGuiKey_RightArrow));
}

TEST_F(OverlayFrame, APadPressShowsTheNavigationCursorAndAKeyboardKeyDoesNot) {
    struct Case {
        ImGuiKey key;
        bool shown, want;
    };
    const Case cases[] = {
        {ImGuiKey_GamepadStart, false, true},
        {ImGuiKey_GamepadR3, true, true},
        {ImGuiKey_GamepadFaceDown, true, true},
        {ImGuiKey_GamepadDpadLeft, false, true},
        {ImGuiKey_A, true, false},
        {ImGuiKey_Escape, false, false},
        {ImGuiKey_GamepadLStickUp, true, false},  // a stick direction is no button
    };
    for (const Case& c : cases) {
        // A new harness per case, so a cursor shown by one press cannot pass for the next one's
        // result.
        OverlayHarness fresh;
        EMBR::Overlay& f = fresh.overlay();
        if (c.shown) f.SetVisible(true);
        fresh.frame();
        // The menu's opening frame shows the cursor itself: hidden again,
        // so that only the press can show it.
        if (c.shown) bridge_set_nav_cursor_visible(fresh.context(), false);
        ASSERT_FALSE(bridge_nav_cursor_visible(fresh.context()));
        f.PushKey(c.key, true);
        fresh.frame();
        EXPECT_EQ(bridge_nav_cursor_visible(fresh.context()), c.want) << ImGui::GetKeyName(c.key);
    }
}

TEST_F(OverlayFrame, APadPressIsTracedWhenAsked) {
    plat::env_set("VXN_INPUT_TRACE", "1");
    // Has to stand between env_set and the first press, or an answer remembered from an earlier
    // test would be used.
    overlay_reset_for_test();  // the switch is read on the first press after a start
    OverlayHarness traced;
    testing::internal::CaptureStderr();
    traced.overlay().PushKey(ImGuiKey_GamepadFaceDown, true);
    traced.frame();
    // A keyboard key leaves no line: the expected output at the end has just the two pad presses.
    traced.overlay().PushKey(ImGuiKey_A, true);
    traced.frame();
    // After a frame Dear ImGui's own window has the navigation.
    traced.overlay().SetVisible(true);
    traced.overlay().PushKey(ImGuiKey_GamepadDpadUp, true);
    const ImGuiContext& g = traced.context();
    char second[128];
    // Built before the frame that handles the press, since that frame may itself move the
    // navigation on to another item.
    std::snprintf(second, sizeof second, "overlay: pad press: nav id %08x, window %s, visible 1\n", unsigned(g.NavId),
                  g.NavWindow ? g.NavWindow->Name : "none");
    traced.frame();
    const std::string err = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_INPUT_TRACE");
    EXPECT_EQ(err, std::string("overlay: pad press: nav id 00000000, window none, visible 0\n") + second);
}

TEST_F(OverlayFrame, ThePromptEndsByItsKeys) {
    // In want, 2 is an accepted name and 3 a cancel; 1 is a prompt still open. Enter on empty text
    // ends in 3 like Escape.
    struct Case {
        const char* typed;
        ImGuiKey key;
        i32 want;
    };
    const Case cases[] = {
        {"Link", ImGuiKey_Escape, 3},
        {"", ImGuiKey_Enter, 3},
        {"Link", ImGuiKey_Enter, 2},
        {"Link", ImGuiKey_KeypadEnter, 2},
    };
    for (const Case& c : cases) {
        OverlayHarness fresh;
        EMBR::Overlay& f = fresh.overlay();
        f.OpenNamePrompt("", 10);
        for (int i = 0; i < 3; i++) fresh.frame();
        f.PushText(c.typed);
        fresh.frame();
        f.PushKey(c.key, true);
        fresh.frame();
        EXPECT_EQ(f.prompt_state.load(), c.want) << c.typed << " " << ImGui::GetKeyName(c.key);
        EXPECT_FALSE(f.visible.load());
        std::string answer;
        // The answer's codes are not the state's: state 2 is returned as 1, state 3 as 2.
        EXPECT_EQ(f.TakeNamePromptAnswer(&answer), c.want == 2 ? 1 : 2);
        if (c.want == 2) {
            EXPECT_EQ(answer, c.typed);
        }
    }
}

TEST_F(OverlayFrame, OkWithTextAnswersAndCancelDoesNot) {
    open_prompt("", 10);
    o.PushText("Veyra");
    h.frame();
    EXPECT_EQ(field(), "Veyra");
    ASSERT_TRUE(h.click("OK"));
    EXPECT_EQ(o.prompt_state.load(), 2);
    EXPECT_FALSE(o.visible.load());

    // The earlier answer was never taken with TakeNamePromptAnswer; a new prompt may still be
    // opened over it.
    open_prompt("Veyra", 10);
    ASSERT_TRUE(h.click("Cancel"));
    EXPECT_EQ(o.prompt_state.load(), 3);

    // OK on an emptied field is a cancel too.
    open_prompt("", 10);
    ASSERT_TRUE(h.click("OK"));
    EXPECT_EQ(o.prompt_state.load(), 3);
}

// The gamepad's activate key (the right face key, the device's A) closes
// the prompt: on the field it keeps the text as Enter does, and an empty
// field is a cancel. The bottom face key (B) only leaves the field.
TEST_F(OverlayFrame, ThePadsActivateKeyClosesThePrompt) {
    open_prompt("Veyra", 10);
    h.tap(ImGuiKey_GamepadFaceRight);
    EXPECT_EQ(o.prompt_state.load(), 2);
    EXPECT_EQ(field(), "Veyra");
    open_prompt("", 10);
    h.tap(ImGuiKey_GamepadFaceRight);
    EXPECT_EQ(o.prompt_state.load(), 3);
    open_prompt("Veyra", 10);
    h.tap(ImGuiKey_GamepadFaceDown);
    // State 1 means the prompt is still open, which is why the menu stays visible as well.
    EXPECT_EQ(o.prompt_state.load(), 1);
    EXPECT_TRUE(o.visible.load());
}

TEST_F(OverlayFrame, APromptOfTenTakesTenBytes) {
    open_prompt("", 10);
    // Fourteen letters arrive in one frame and the first ten stay. In ASCII a letter is one byte,
    // so the two ways of counting agree here.
    o.PushText("abcdefghijklmn");
    h.frame();
    EXPECT_EQ(field(), "abcdefghij");
    // Closes the first prompt, as open_prompt demands a hidden menu.
    h.tap(ImGuiKey_Escape);
    open_prompt("", 63);
    o.PushText(std::string(70, 'z').c_str());
    h.frame();
    EXPECT_EQ(field(), std::string(63, 'z'));
}

TEST_F(OverlayFrame, ThePromptIsCentredAtItsSize) {
    o.OpenNamePrompt("Link", 10);
    for (int i = 0; i < 3; i++) h.frame();
    const HarnessItem* window = h.find("##nameprompt");
    ASSERT_TRUE(window);
    const f32 s = scale();
    EXPECT_NEAR(window->rect.GetWidth(), 560 * s, 0.5f);
    EXPECT_NEAR(window->rect.GetHeight(), 250 * s, 0.5f);
    // The middle of a 1280 x 720 window, in pixels and so without the scale.
    EXPECT_NEAR(window->rect.GetCenter().x, 640, 0.5f);
    EXPECT_NEAR(window->rect.GetCenter().y, 360, 0.5f);
    const HarnessItem* ok = h.find("OK");
    const HarnessItem* cancel = h.find("Cancel");
    ASSERT_TRUE(ok && cancel);
    EXPECT_NEAR(ok->rect.GetWidth(), cancel->rect.GetWidth(), 1.0f);
    EXPECT_TRUE(o.wants_text_input.load());
}

TEST_F(OverlayFrame, TheFirstShownFrameIsMarked) {
    // A frame with the menu hidden must leave the flag false, so that the following true can only
    // come from SetVisible.
    h.frame();
    EXPECT_FALSE(o.drawn_last_frame);
    o.SetVisible(true);
    h.frame();
    EXPECT_TRUE(o.drawn_last_frame);
    o.SetVisible(false);
    h.frame();
    EXPECT_FALSE(o.drawn_last_frame);
    EXPECT_FALSE(o.wants_text_input.load());
}
