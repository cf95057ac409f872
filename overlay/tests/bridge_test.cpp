// The host hooks on the CPU harness: the stick axes as overlay keys, the
// touch rectangle, the name prompt, the toggle, the Vulkan start record,
// the records the hooks keep facts in, and the event hook's routing.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "game/extras/buttons.h"
#include "game/view.h"
#include "overlay/internal.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/sdl_events.h"
#include "video/input/controls.h"
#include "video/input/state.h"
#include "video/vk/vk.h"

namespace {

// The tests call the host hooks as the game's main loop would and read the effect from the
// overlay's event queue, its settings records, its actions and the input module. Bindings, held
// buttons and the button module's state outlive a single test, so the fixture resets them before
// and after each one. The harness is a local of the test body and is gone before TearDown.
// queued() hands over the waiting events and leaves the queue empty, so each check sees what the
// last calls added.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override {
        input_bindings_reset();
        input_release_all();
        embr_buttons_reset_for_test();
    }
    // The same reset again, because a failed ASSERT leaves the test body early and could leave a
    // key held for the next test.
    void TearDown() override { SetUp(); }
};

}  // namespace

// One axis feeds two keys, and both get an event each time, so the side that is not pressed is
// released when the stick crosses the middle. The limit itself does not press: 0.2 gives nothing,
// 0.2001 presses the positive key.
TEST_F(Hooks, AStickAxisPressesAKeyOnlyPastTheDeadZone) {
    OverlayHarness h;
    const struct {
        f32 value;
        bool negative_down;
        f32 negative_value;
        bool positive_down;
        f32 positive_value;
    } cases[] = {{-0.2f, false, 0, false, 0},       {0.2f, false, 0, false, 0}, {-0.5f, true, 0.5f, false, 0},
                 {0.5f, false, 0, true, 0.5f},      {0.0f, false, 0, false, 0}, {-1.0f, true, 1.0f, false, 0},
                 {0.2001f, false, 0, true, 0.2001f}};
    for (const auto& c : cases) {
        overlay_gamepad_axis(ImGuiKey_GamepadLStickLeft, ImGuiKey_GamepadLStickRight, c.value);
        const std::vector<EMBR::OverlayInputEvent> q = queued();
        ASSERT_EQ(q.size(), 2u) << c.value;
        EXPECT_EQ(q[0].kind, 1);
        EXPECT_EQ(q[0].code, ImGuiKey_GamepadLStickLeft);
        EXPECT_EQ(q[0].down, c.negative_down) << c.value;
        // The strength is the distance from the middle: -0.5 arrives as 0.5 on the negative key,
        // and a key that is up carries 0.
        EXPECT_FLOAT_EQ(q[0].x, c.negative_value) << c.value;
        EXPECT_EQ(q[1].kind, 1);
        EXPECT_EQ(q[1].code, ImGuiKey_GamepadLStickRight);
        EXPECT_EQ(q[1].down, c.positive_down) << c.value;
        EXPECT_FLOAT_EQ(q[1].x, c.positive_value) << c.value;
    }
}

TEST_F(Hooks, TheTouchRectangleKeepsTruncatedEdges) {
    OverlayHarness h;
    // Given as left, top, width and height, while overlay_touch_rect returns four edges. The sum
    // is made before the fraction is cut: 10.7 + 100.5 = 111.2 gives 111, where cutting first
    // would give 110.
    const f32 rect[4] = {10.7f, 20.2f, 100.5f, 50.9f};
    overlay_set_touch_rect(rect);
    i32 got[4];
    overlay_touch_rect(got);
    EXPECT_EQ(got[0], 10);   // left
    EXPECT_EQ(got[1], 20);   // top
    EXPECT_EQ(got[2], 111);  // right: trunc(111.2)
    EXPECT_EQ(got[3], 71);   // bottom: trunc(71.1)
    // Cutting goes towards zero, not down: -3.5 becomes -3, -0.5 becomes 0, and the right edge
    // -3.5 + 2 = -1.5 becomes -1.
    const f32 left_of_zero[4] = {-3.5f, -0.5f, 2.0f, 1.0f};
    overlay_set_touch_rect(left_of_zero);
    overlay_touch_rect(got);
    EXPECT_EQ(got[0], -3);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[2], -1);
    EXPECT_EQ(got[3], 0);
    // A null rectangle clears the stored one, so no old edges remain.
    overlay_set_touch_rect(nullptr);
    overlay_touch_rect(got);
    for (i32 v : got) EXPECT_EQ(v, 0);
}

TEST_F(Hooks, ANamePromptWithoutATextOpensEmpty) {
    OverlayHarness h;
    // Old text is put in first, so an empty prompt below proves that a null text clears it.
    std::strcpy(h.overlay().prompt_text, "left over");
    overlay_prompt_name(nullptr, 12);
    EXPECT_EQ(h.overlay().prompt_state.load(), 1);
    EXPECT_STREQ(h.overlay().prompt_text, "");
    EXPECT_EQ(h.overlay().prompt_max, 12);
    EXPECT_EQ(overlay_visible(), 1);
    EXPECT_TRUE(embr_input_hold.load());
    // A call while the prompt is still open replaces its text.
    overlay_prompt_name("Ayla", 5);
    EXPECT_STREQ(h.overlay().prompt_text, "Ayla");
}

TEST_F(Hooks, OpeningReleasesTheGamesInputAndPostsTheControlsClosingOnlyHides) {
    OverlayHarness h;
    // A page of one row serves as a marker: the row count later tells whether the hook posted the
    // real page over it.
    EMBR::ControlsSnapshot page;
    page.rows.push_back({0, "A (action)", "Key F"});
    h.overlay().SetControls(page);
    input_key(SDLK_f, true);
    // Without a button held here, the 0 after opening would not show that anything was released.
    ASSERT_NE(input_buttons_held(), 0u);
    overlay_toggle();
    EXPECT_EQ(overlay_visible(), 1);
    EXPECT_EQ(input_buttons_held(), 0u);
    // Controls 0 to 18 make 19 rows, the fixed rows 99 to 101 three more, and quick save and quick
    // load the last two: 24.
    EXPECT_EQ(h.overlay().controls.rows.size(), 24u);  // posted again, from the input module
    EXPECT_TRUE(h.overlay().TakeActions().empty());
    // Closing: no release, no post; the settings are saved.
    h.overlay().SetControls(page);
    // The key is pressed again because opening released it. It has to survive the closing.
    input_key(SDLK_f, true);
    overlay_toggle();
    EXPECT_EQ(overlay_visible(), 0);
    EXPECT_NE(input_buttons_held(), 0u);
    EXPECT_EQ(h.overlay().controls.rows.size(), 1u);
    const std::vector<EMBR::OverlayAction> actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, EMBR::OverlayAction::Kind::SaveSettings);
}

// With a render pass the record asks for Vulkan 1.1. Without one it asks for 1.3, where dynamic
// rendering is core, and this is the version at which overlay_vk_loader drops the KHR suffix.
TEST_F(Hooks, TheVulkanStartRecordFollowsTheRenderPass) {
    OverlayHarness h;
    const VkRenderPass pass = reinterpret_cast<VkRenderPass>(uintptr_t(0x1234));
    const VkInstance instance = reinterpret_cast<VkInstance>(uintptr_t(0x10));
    std::mutex queue_mutex;
    EMBR::OverlayVulkanInit with =
        overlay_vulkan_record(instance, nullptr, nullptr, 3, nullptr, VK_FORMAT_B8G8R8A8_UNORM, 4, pass, &queue_mutex);
    EXPECT_EQ(with.api_version, VK_MAKE_API_VERSION(0, 1, 1, 0));
    EXPECT_EQ(with.render_pass, pass);
    EXPECT_EQ(with.instance, instance);
    EXPECT_EQ(with.queue_family, 3u);
    EXPECT_EQ(with.image_count, 4u);
    EXPECT_EQ(with.queue_mutex, &queue_mutex);
    EXPECT_EQ(with.get_instance_proc_addr, vkfn::vkGetInstanceProcAddr);
    EMBR::OverlayVulkanInit without = overlay_vulkan_record(instance, nullptr, nullptr, 0, nullptr,
                                                            VK_FORMAT_R8G8B8A8_SRGB, 3, VK_NULL_HANDLE, nullptr);
    EXPECT_EQ(without.api_version, VK_MAKE_API_VERSION(0, 1, 3, 0));
    EXPECT_EQ(without.render_pass, VK_NULL_HANDLE);
    EXPECT_EQ(without.color_format, VK_FORMAT_R8G8B8A8_SRGB);
    // A null mutex is replaced, so code that locks the queue through this record has one to lock
    // here too.
    EXPECT_NE(without.queue_mutex, nullptr);  // the bridge's own
    EXPECT_NE(without.queue_mutex, &queue_mutex);
}

TEST_F(Hooks, FactsGoIntoBothRecordsOrTheLiveOneAndArePosted) {
    OverlayHarness h;
    overlay_set_hdr_info(2, 800.0f, 240.0f);
    // The live record, the start record and the copy posted to the overlay have to agree on what
    // the display can do.
    for (const EMBR::NativeSettings* r : {&overlay_live_native(), &overlay_start_native(), &h.overlay().native}) {
        EXPECT_EQ(r->hdr, 2);
        EXPECT_FLOAT_EQ(r->hdr_peak_nits, 800.0f);
        EXPECT_FLOAT_EQ(r->hdr_white_nits, 240.0f);
    }
    // Fullscreen goes into the live record and the posted copy, while the start record keeps the
    // value it had.
    overlay_set_fullscreen(1);
    EXPECT_TRUE(overlay_live_native().fullscreen);
    EXPECT_FALSE(overlay_start_native().fullscreen);
    EXPECT_TRUE(h.overlay().native.fullscreen);
    // Without a context the OpenGL backend stays down, and the records
    // still say which presenter runs.
    testing::internal::CaptureStderr();
    overlay_init_opengl();
    // Fetched and thrown away: the failed start writes an error, which is not what this test
    // checks.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(overlay_live_native().active_renderer, 2);
    EXPECT_EQ(overlay_start_native().active_renderer, 2);
    EXPECT_EQ(h.overlay().native.active_renderer, 2);
    // Twice is harmless.
    overlay_shutdown();
    overlay_shutdown();
}

TEST_F(Hooks, LauncherModeAndTheCaptureState) {
    OverlayHarness h;
    EXPECT_EQ(overlay_launcher_mode(), 0);
    overlay_set_launcher_mode(1);
    EXPECT_EQ(overlay_launcher_mode(), 1);
    EXPECT_EQ(overlay_capturing_binding(), 0);
    EXPECT_EQ(capture_action, -1);
    EXPECT_FALSE(capture_pad_ready);
    EXPECT_EQ(capture_action_deadline, 0);
    // The two captures are independent, with -1 meaning none, and either one alone makes the hook
    // answer 1. They are set one at a time to show this.
    capture_combo = 1;
    EXPECT_EQ(overlay_capturing_binding(), 1);
    capture_combo = -1;
    capture_action = 4;
    EXPECT_EQ(overlay_capturing_binding(), 1);
    // The fixture's reset names neither capture variable, so the test puts this one back itself.
    capture_action = -1;
}

TEST_F(Hooks, TheEventHookTakesInputOnlyWhileTheMenuIsShown) {
    OverlayHarness h;
    SDL_Event down = key_event(SDL_KEYDOWN, SDLK_PAGEDOWN);
    // The result says who gets the event: 1 means the overlay took it, 0 leaves it to the game.
    EXPECT_EQ(overlay_handle_event(&down, 1, 1), 0);
    EXPECT_TRUE(queued().empty());
    // The mouse is followed even while hidden, scaled to the drawable.
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 100;
    motion.motion.y = 50;
    // Each axis has its own scale: 100 * 2 = 200 and 50 * 1.5 = 75. The motion is queued although
    // the result is 0, so the pointer's position is already known when the menu opens.
    EXPECT_EQ(overlay_handle_event(&motion, 2, 1.5f), 0);
    std::vector<EMBR::OverlayInputEvent> q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, 2);
    EXPECT_FLOAT_EQ(q[0].x, 200.0f);
    EXPECT_FLOAT_EQ(q[0].y, 75.0f);

    h.overlay().SetVisible(true);
    SDL_Event shifted = key_event(SDL_KEYDOWN, SDLK_PAGEDOWN, KMOD_RSHIFT);
    EXPECT_EQ(overlay_handle_event(&shifted, 1, 1), 1);
    q = queued();
    // The three modifiers come before the key, up or down, so Dear ImGui knows their state when
    // PageDown arrives.
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].code, ImGuiMod_Ctrl);
    EXPECT_FALSE(q[0].down);
    EXPECT_EQ(q[1].code, ImGuiMod_Shift);
    EXPECT_TRUE(q[1].down);
    EXPECT_EQ(q[2].code, ImGuiMod_Alt);
    EXPECT_EQ(q[3].code, ImGuiKey_PageDown);
    EXPECT_TRUE(q[3].down);
    // A repeat is taken and queues nothing; a key with no mapping only the
    // modifiers.
    SDL_Event repeat = key_event(SDL_KEYDOWN, SDLK_PAGEDOWN, 0, 1);
    EXPECT_EQ(overlay_handle_event(&repeat, 1, 1), 1);
    EXPECT_TRUE(queued().empty());
    SDL_Event unmapped = key_event(SDL_KEYUP, SDLK_CAPSLOCK);
    EXPECT_EQ(overlay_handle_event(&unmapped, 1, 1), 1);
    EXPECT_EQ(queued().size(), 3u);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    // Two bytes in UTF-8, 0xC3 0xA9, which have to come out as the single code point 0xE9 and not
    // as two characters.
    std::strcpy(text.text.text, "é");
    EXPECT_EQ(overlay_handle_event(&text, 1, 1), 1);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].code, 0xE9);
    SDL_Event other{};
    other.type = SDL_WINDOWEVENT;
    // Window events stay with the host even while the menu is shown.
    EXPECT_EQ(overlay_handle_event(&other, 1, 1), 0);
}

TEST_F(Hooks, TheDevicesAAndBBecomeTheKeysDearImGuiActivatesAndCancelsWith) {
    OverlayHarness h;
    h.overlay().SetVisible(true);
    // The device type decides what buttons 0 and 1 mean: on type 2 button 1 gives FaceDown, on
    // type 5 button 0 does. Dear ImGui activates with FaceDown and cancels with FaceRight, so the
    // swap keeps confirming on the right button of either device.
    const struct {
        int type;
        Uint8 button;
        ImGuiKey key;
    } cases[] = {
        {2, 0, ImGuiKey_GamepadFaceRight}, {2, 1, ImGuiKey_GamepadFaceDown},  {5, 1, ImGuiKey_GamepadFaceRight},
        {5, 0, ImGuiKey_GamepadFaceDown},  {2, 2, ImGuiKey_GamepadFaceLeft},  {2, 3, ImGuiKey_GamepadFaceUp},
        {2, 4, ImGuiKey_GamepadBack},      {2, 6, ImGuiKey_GamepadStart},     {2, 9, ImGuiKey_GamepadL1},
        {2, 10, ImGuiKey_GamepadR1},       {2, 14, ImGuiKey_GamepadDpadRight}};
    for (const auto& c : cases) {
        // Has to come before the press, since the key is chosen by the type known at that moment.
        embr_buttons_device_changed(1, c.type);
        SDL_Event e = pad_event(SDL_CONTROLLERBUTTONDOWN, c.button);
        testing::internal::CaptureStderr();
        EXPECT_EQ(overlay_handle_event(&e, 1, 1), 1);
        testing::internal::GetCapturedStderr();
        const std::vector<EMBR::OverlayInputEvent> q = queued();
        ASSERT_EQ(q.size(), 1u) << int(c.button);
        EXPECT_EQ(q[0].code, c.key) << int(c.button);
        EXPECT_TRUE(q[0].down);
    }
    // A pad button without a key is taken and queues nothing at all, unlike an unmapped keyboard
    // key, which still sends the modifiers.
    SDL_Event guide = pad_event(SDL_CONTROLLERBUTTONUP, 5);
    EXPECT_EQ(overlay_handle_event(&guide, 1, 1), 1);
    EXPECT_TRUE(queued().empty());
    // A trigger past its half way is held.
    SDL_Event trigger{};
    trigger.type = SDL_CONTROLLERAXISMOTION;
    trigger.caxis.axis = 5;
    // About 0.61 of the axis's full 32767, so past the half.
    trigger.caxis.value = 20000;
    EXPECT_EQ(overlay_handle_event(&trigger, 1, 1), 1);
    const std::vector<EMBR::OverlayInputEvent> q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].code, ImGuiKey_GamepadR2);
    EXPECT_TRUE(q[0].down);
    // Once the menu is hidden the same kind of press goes back to the game.
    h.overlay().SetVisible(false);
    SDL_Event hidden = pad_event(SDL_CONTROLLERBUTTONDOWN, 0);
    EXPECT_EQ(overlay_handle_event(&hidden, 1, 1), 0);
}
