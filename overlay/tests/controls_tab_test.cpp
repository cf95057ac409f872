// The CONTROLS tab on the CPU harness: the binding rows and the quick save
// and load rows with their capture prompts and what a click posts, drawn
// from page records of the tests' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "game/extras/buttons.h"
#include "overlay/internal.h"
#include "overlay/pages/pages.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"
#include "video/input/controllers.h"
#include "video/input/controls.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

struct Posted {
    Kind kind;
    i32 value;
    bool operator==(const Posted& o) const { return kind == o.kind && value == o.value; }
};

std::vector<Posted> posted(OverlayHarness& h) {
    std::vector<Posted> out;
    for (const EMBR::OverlayAction& a : h.overlay().TakeActions()) out.push_back({a.kind, a.value});
    return out;
}

void PrintTo(const Posted& p, std::ostream* os) {
    *os << "{kind " << i32(p.kind) << ", " << p.value << "}";
}

class ControlsTab : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::install();
        input_bindings_reset();
        embr_buttons_reset_for_test();
    }
    void TearDown() override {
        input_bindings_reset();
        fakes::uninstall();
    }

    // The item of the harness's own window with that id path (pushed ids,
    // then the label), in the last frame.
    static const HarnessItem* item_in_widgets(const OverlayHarness& h, std::initializer_list<i32> ids,
                                              const char* label) {
        ImGuiWindow* w = ImGui::FindWindowByName("widgets");
        if (!w) return nullptr;
        ImGuiID seed = w->ID;
        for (i32 id : ids) seed = ImHashData(&id, sizeof id, seed);
        return h.find(ImHashStr(label, 0, seed));
    }
    // Draws body twice (the second frame lays out what the first measured),
    // then clicks the item at its centre over two more frames.
    static void click_in(OverlayHarness& h, const std::function<void()>& body, std::initializer_list<i32> ids,
                         const char* label) {
        h.widgets(body);
        h.widgets(body);
        const HarnessItem* it = item_in_widgets(h, ids, label);
        ASSERT_NE(it, nullptr) << label;
        const ImVec2 at = it->rect.GetCenter();
        h.widgets(body, at, true);
        h.widgets(body, at, false);
    }
};

EMBR::ControlsSnapshot page_with(i32 capture, f64 deadline = 0) {
    EMBR::ControlsSnapshot page;
    page.rows = {{0, "A (action)", "Key F, Gamepad A"}, {200, "Quick save", "Key F5, Gamepad Back + RB"}};
    page.capture = capture;
    page.combo_deadline = deadline;
    page.quick_save_combo_text = "Back + RB";
    return page;
}

}  // namespace

TEST_F(ControlsTab, ABindingRowShowsItsBindingAndAClickStartsItsCapture) {
    OverlayHarness h;
    const EMBR::ControlsSnapshot page = page_with(-1);
    auto body = [&] { EMBR::DrawBindingRow(&h.overlay(), page, page.rows[0], 300.0f); };
    const std::string text = h.widgets(body);
    EXPECT_NE(text.find("A (action)"), std::string::npos) << text;
    EXPECT_NE(text.find("Key F, Gamepad A"), std::string::npos) << text;
    click_in(h, body, {0}, "###bind");
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::CaptureBinding, 0}}));
}

TEST_F(ControlsTab, ARowWhoseCaptureRunsShowsThePromptUnderTheSameIdAndAClickCancels) {
    OverlayHarness h;
    const struct {
        size_t row;
        i32 capture;
        f64 deadline;
        const char* prompt;
    } cases[] = {
        {0, 0, 0, "Press a button, trigger or key...   (Esc cancels)"},
        // The seconds left are rounded up: 3.2 s show 4.
        {1, 200, 1003.2, "Hold two gamepad buttons or more: 4   (Esc cancels)"},
        // Past its deadline the count stays at 0.
        {1, 200, 990, "Hold two gamepad buttons or more: 0   (Esc cancels)"},
    };
    for (const auto& c : cases) {
        const EMBR::ControlsSnapshot page = page_with(c.capture, c.deadline);
        const EMBR::ControlRow& row = page.rows[c.row];
        auto body = [&] { EMBR::DrawBindingRow(&h.overlay(), page, row, 300.0f); };
        const std::string text = h.widgets(body);
        EXPECT_NE(text.find(c.prompt), std::string::npos) << text;
        EXPECT_EQ(text.find(row.binding), std::string::npos) << text;
        // The button's id is that of the binding it replaces.
        const HarnessItem* it = item_in_widgets(h, {row.id}, "###bind");
        ASSERT_NE(it, nullptr) << c.prompt;
        EXPECT_EQ(it->label, std::string(c.prompt) + "###bind");
        click_in(h, body, {row.id}, "###bind");
        EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::CancelCapture, 0}})) << c.prompt;
    }
}

TEST_F(ControlsTab, AQuickActionRowPostsItsKindAndClosesTheMenuAndItsComboButtonCaptures) {
    OverlayHarness h;
    h.overlay().SetVisible(true);
    EMBR::ControlsSnapshot page = page_with(-1);
    page.quick_load_combo_text.clear();
    for (i32 index = 0; index < 2; index++) {
        const Kind kind = index == 0 ? Kind::QuickSave : Kind::QuickLoad;
        const char* label = index == 0 ? "Quick save" : "Quick load";
        auto body = [&] { EMBR::DrawQuickActionRow(&h.overlay(), page, label, kind, index, 200.0f); };
        const std::string text = h.widgets(body);
        EXPECT_NE(text.find(index == 0 ? "Gamepad Back + RB" : "Set a gamepad combo"), std::string::npos) << text;
        // The action's button leaves the combination's width and the spacing.
        h.widgets(body);
        const HarnessItem* action = item_in_widgets(h, {}, label);
        const HarnessItem* combo = item_in_widgets(h, {200 + index}, "###combo");
        ASSERT_NE(action, nullptr);
        ASSERT_NE(combo, nullptr);
        EXPECT_FLOAT_EQ(combo->rect.Min.y, action->rect.Min.y) << "on one line";
        EXPECT_FLOAT_EQ(combo->rect.Min.x - action->rect.Max.x, ImGui::GetStyle().ItemSpacing.x);
        EXPECT_NEAR(combo->rect.GetWidth(), 200.0f, 1.0f);

        click_in(h, body, {}, label);
        // Hiding the menu queues the settings' saving after the request.
        EXPECT_EQ(posted(h), (std::vector<Posted>{{kind, 0}, {Kind::SaveSettings, 0}}));
        EXPECT_FALSE(h.overlay().visible.load()) << "the menu closes for the quick save or load";
        h.overlay().SetVisible(true);
        h.overlay().TakeActions();
        click_in(h, body, {200 + index}, "###combo");
        EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::CaptureBinding, 200 + index}}));
        EXPECT_TRUE(h.overlay().visible.load());
    }
}

TEST_F(ControlsTab, AComboCaptureShowsTheSecondsLeftOnItsRowAndAClickCancels) {
    OverlayHarness h;
    const EMBR::ControlsSnapshot page = page_with(201, h.now + 5);
    auto body = [&] { EMBR::DrawQuickActionRow(&h.overlay(), page, "Quick load", Kind::QuickLoad, 1, 200.0f); };
    std::string text = h.widgets(body);
    EXPECT_NE(text.find("Hold the buttons: 5"), std::string::npos) << text;
    h.now += 0.5;
    text = h.widgets(body);
    EXPECT_NE(text.find("Hold the buttons: 5"), std::string::npos) << text;
    h.now += 0.6;
    text = h.widgets(body);
    EXPECT_NE(text.find("Hold the buttons: 4"), std::string::npos) << text;
    const HarnessItem* it = item_in_widgets(h, {201}, "###combo");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->label, "Hold the buttons: 4###combo");
    click_in(h, body, {201}, "###combo");
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::CancelCapture, 0}}));
    // The quick save's row is not the one capturing.
    auto save = [&] { EMBR::DrawQuickActionRow(&h.overlay(), page, "Quick save", Kind::QuickSave, 0, 200.0f); };
    text = h.widgets(save);
    EXPECT_NE(text.find("Gamepad Back + RB"), std::string::npos) << text;
}

namespace {

constexpr i32 controls_tab = 3;

// The menu open on CONTROLS with the page the host builds from the input
// module, drawn past its opening.
class ControlsPage : public ControlsTab {
protected:
    // Where the host's changes are saved.
    const fakes::SettingsFile file{"[General]\nlanguage = 5\n"};

    static void open(OverlayHarness& h) {
        overlay_post_controls();
        h.overlay().current_tab = controls_tab;
        h.overlay().SetVisible(true);
        h.frame();
        h.now += 1;
        h.frame();
        h.overlay().TakeActions();
    }
    static ImGuiWindow* page() {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (std::strncmp(w->Name, "Tidewell##settings/##page", 25) == 0) return w;
        return nullptr;
    }
    // An item of the page: its label under the pushed ids.
    static const HarnessItem* item(const OverlayHarness& h, std::initializer_list<i32> ids, const char* label) {
        ImGuiWindow* w = page();
        if (!w) return nullptr;
        ImGuiID seed = w->ID;
        for (i32 id : ids) seed = ImHashData(&id, sizeof id, seed);
        return h.find(ImHashStr(label, 0, seed));
    }
    // Scrolls the page until the item is in sight.
    static const HarnessItem* show(OverlayHarness& h, std::initializer_list<i32> ids, const char* label) {
        return h.scroll_into_view(page, [&] { return item(h, ids, label); });
    }
    static bool click(OverlayHarness& h, std::initializer_list<i32> ids, const char* label) {
        const HarnessItem* it = show(h, ids, label);
        if (!it) return false;
        const ImVec2 at = it->rect.GetCenter();
        h.overlay().PushMousePos(at.x, at.y);
        h.frame();
        h.overlay().PushMouseButton(0, true);
        h.frame();
        h.overlay().PushMouseButton(0, false);
        h.frame();
        return true;
    }
    static EMBR::ControlsSnapshot controls(OverlayHarness& h) {
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        return h.overlay().controls;
    }
    static std::vector<i32> faces(OverlayHarness& h) {
        const EMBR::ControlsSnapshot c = controls(h);
        return std::vector<i32>(c.face_actions, c.face_actions + 4);
    }
    // The page's text lines the frame drew in the disabled-text colour (the
    // help and reference lines), glyphs only; a glyph left of the one before
    // begins a line.
    static std::vector<std::string> help_lines(OverlayHarness& h) {
        const ImU32 disabled = ImGui::GetColorU32(ImGuiCol_TextDisabled);
        std::vector<std::string> out;
        f32 x = 0;
        for (const HarnessGlyph& g : h.glyphs()) {
            if (!g.code || g.colour != disabled) continue;
            if (out.empty() || g.centre.x < x) out.emplace_back();
            x = g.centre.x;
            char utf8[5] = {};
            out.back() += ImTextCharToUtf8(utf8, g.code);
        }
        return out;
    }
    static std::string packed(const std::string& text) {
        std::string out;
        for (char c : text)
            if (c != ' ') out += c;
        return out;
    }
};

}  // namespace

TEST_F(ControlsPage, WithoutAControllerTheGamepadLayoutIsGreyedAndTheFocusLandsOnTheKeyboardLayout) {
    OverlayHarness h;
    ASSERT_FALSE(input_controller_connected());
    overlay_post_controls();
    h.overlay().current_tab = controls_tab;
    h.overlay().SetVisible(true);
    for (int i = 0; i < 3; i++) h.frame();
    const HarnessItem* pad = item(h, {}, "Gamepad layout");
    const HarnessItem* keys = item(h, {}, "Keyboard layout");
    ASSERT_NE(pad, nullptr);
    ASSERT_NE(keys, nullptr);
    EXPECT_TRUE(pad->item_flags & ImGuiItemFlags_Disabled);
    EXPECT_FALSE(keys->item_flags & ImGuiItemFlags_Disabled);
    EXPECT_EQ(ImGui::GetCurrentContext()->NavId, keys->id);
    EXPECT_FLOAT_EQ(pad->rect.Min.y, keys->rect.Min.y);
    h.overlay().TakeActions();
    EXPECT_TRUE(click(h, {}, "Gamepad layout"));
    EXPECT_EQ(posted(h), std::vector<Posted>{}) << "a greyed button posts nothing";
    EXPECT_TRUE(click(h, {}, "Keyboard layout"));
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::ResetKeyBindings, 0}}));
}

TEST_F(ControlsPage, AClickOnAFaceButtonGivesItTheNextJobAndShowsItAtOnce) {
    OverlayHarness h;
    open(h);
    ASSERT_EQ(faces(h), (std::vector<i32>{HID_A, HID_B, HID_Y, HID_X}));
    ASSERT_TRUE(click(h, {300}, "face"));
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::FaceButton, 1}})) << "button 0 now does B";
    EXPECT_EQ(faces(h), (std::vector<i32>{HID_B, HID_A, HID_Y, HID_X})) << "A moved to the right";
    // The diagram's labels follow at once: B's job at the bottom, A's on
    // the right.
    h.frame();
    const HarnessItem* bottom = item(h, {300}, "face");
    const HarnessItem* right = item(h, {301}, "face");
    ASSERT_NE(bottom, nullptr);
    ASSERT_NE(right, nullptr);
    auto label_at = [&](const HarnessItem* face) {
        std::string out;
        for (const HarnessGlyph& g : h.glyphs())
            if (g.code && g.centre.x > face->rect.Max.x && std::fabs(g.centre.y - face->rect.GetCenter().y) < 8.0f &&
                g.centre.x < face->rect.Max.x + 400.0f) {
                char utf8[5] = {};
                out += ImTextCharToUtf8(utf8, g.code);
            }
        return out;
    };
    EXPECT_EQ(label_at(bottom), "B:sword,back");
    EXPECT_EQ(label_at(right).substr(0, std::string("A:action,choose").size()), "A:action,choose");

    // The top button (X's job) goes on to Y's; the left one, which did Y's,
    // takes X's.
    ASSERT_TRUE(click(h, {303}, "face"));
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::FaceButton, 3 * 256 + HID_Y}}));
    EXPECT_EQ(faces(h), (std::vector<i32>{HID_B, HID_A, HID_X, HID_Y}));
}

TEST_F(ControlsPage, AFaceButtonThatDrivesNoFaceJobGetsAsJob) {
    const struct {
        i32 control;  // on the left face button
    } cases[] = {{HID_L}, {-1}};
    for (const auto& c : cases) {
        OverlayHarness h;
        open(h);
        {
            std::lock_guard<std::mutex> lock(h.overlay().mutex);
            h.overlay().controls.face_actions[2] = c.control;
        }
        h.frame();
        ASSERT_TRUE(click(h, {302}, "face"));
        EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::FaceButton, 2 * 256 + HID_A}})) << c.control;
        EXPECT_EQ(faces(h), (std::vector<i32>{c.control, HID_B, HID_A, HID_X})) << "the bottom one took the old job";
    }
}

TEST_F(ControlsPage, TheTwoFaceLayoutButtonsPostTheirLayouts) {
    OverlayHarness h;
    open(h);
    ASSERT_TRUE(click(h, {}, "Default (A at the bottom)"));
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::FaceButton, -1}}));
    ASSERT_TRUE(click(h, {}, "As on the 3DS (A at the right)"));
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::FaceButton, -2}}));
}

TEST_F(ControlsPage, TheTriggerPressPointShowsWhileDraggedAndIsPostedOnceWhenLetGo) {
    OverlayHarness h;
    open(h);
    const HarnessItem* slider = show(h, {}, "##triggerpress");
    ASSERT_NE(slider, nullptr);
    ASSERT_TRUE(h.drew("50% of its travel"));
    // Pressed on the grab's place for 50, then dragged right a pixel a frame
    // until the page shows 70.
    const ImRect r = slider->rect;
    f32 x = r.Min.x + r.GetWidth() * 0.5f;
    const f32 y = r.GetCenter().y;
    h.overlay().PushMousePos(x, y);
    h.frame();
    h.overlay().PushMouseButton(0, true);
    h.frame();
    for (int frames = 0; controls(h).trigger_press < 70 && frames < 1000; frames++) {
        x += 1.0f;
        h.overlay().PushMousePos(x, y);
        h.frame();
        ASSERT_EQ(posted(h), std::vector<Posted>{}) << "nothing is posted during the drag";
    }
    ASSERT_EQ(controls(h).trigger_press, 70);
    h.frame();
    EXPECT_TRUE(h.drew("70% of its travel"));
    h.overlay().PushMouseButton(0, false);
    h.frame();
    h.frame();
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::TriggerPress, 70}}));
}

TEST_F(ControlsPage, TheRumbleSliderPostsEveryChangeDuringADrag) {
    OverlayHarness h;
    fakes::world.rumble_level = 0;
    open(h);
    const HarnessItem* slider = show(h, {}, "##rumble");
    ASSERT_NE(slider, nullptr);
    ASSERT_TRUE(h.drew("Off"));
    const ImRect r = slider->rect;
    const f32 y = r.GetCenter().y;
    h.overlay().PushMousePos(r.Min.x + 2.0f, y);
    h.frame();
    h.overlay().PushMouseButton(0, true);
    // The host carries each change out and posts the page between frames:
    // the rumble engine's calls are the posts.
    std::vector<std::string> levels;
    for (f32 x = r.Min.x + 2.0f; x <= r.Max.x; x += r.GetWidth() / 16.0f) {
        h.overlay().PushMousePos(x, y);
        h.frame();
        overlay_pump();
        for (const std::string& call : fakes::take_calls())
            if (call.rfind("embr_rumble_set_level", 0) == 0) levels.push_back(call);
    }
    h.overlay().PushMouseButton(0, false);
    h.frame();
    EXPECT_EQ(levels, (std::vector<std::string>{"embr_rumble_set_level 1", "embr_rumble_set_level 2",
                                                "embr_rumble_set_level 3"}))
        << "one post a change: Low, Medium, High";
    h.frame();
    EXPECT_TRUE(h.drew("High"));
}

TEST_F(ControlsPage, TheSwitchesPostTheirNewValues) {
    OverlayHarness h;
    open(h);
    ASSERT_TRUE(controls(h).right_stick_dpad);
    ASSERT_TRUE(click(h, {}, "3DS D-pad on the right stick (the D-pad moves Tavian); on by default"));
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::RightStickDpad, 0}}));
    ASSERT_TRUE(click(h, {}, "Heartbeat rumble while the hearts are low"));
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::HeartbeatRumble, 1}}));
}

TEST_F(ControlsPage, TheRowsAreThePagesInOrderAndTheFixedOnesStartNoCapture) {
    OverlayHarness h;
    open(h);
    // Every row of the page is drawn, in its order, the quick ones last.
    std::vector<i32> drawn;
    for (const EMBR::ControlRow& row : controls(h).rows) {
        const HarnessItem* it = show(h, {row.id}, "###bind");
        ASSERT_NE(it, nullptr) << row.label;
        EXPECT_EQ(it->label, row.binding + "###bind");
        drawn.push_back(row.id);
    }
    EXPECT_EQ(drawn.size(), 24u);
    for (const i32 id : {99, 100, 101}) {
        ASSERT_TRUE(click(h, {id}, "###bind")) << id;
        const std::vector<Posted> p = posted(h);
        EXPECT_EQ(p, (std::vector<Posted>{{Kind::CaptureBinding, id}}));
        // Carried out: a mark left in the overlay's page is gone once the
        // page is posted again.
        {
            std::lock_guard<std::mutex> lock(h.overlay().mutex);
            h.overlay().controls.trigger_press = 77;
        }
        h.overlay().PostAction(Kind::CaptureBinding, id, "");
        overlay_pump();
        EXPECT_EQ(controls(h).trigger_press, 50) << "the page was not posted again (" << id << ")";
        EXPECT_EQ(overlay_capturing_binding(), 0) << id;
        EXPECT_EQ(controls(h).capture, -1) << id;
    }
    // A control's row starts its capture and shows the prompt.
    ASSERT_TRUE(click(h, {HID_START}, "###bind"));
    overlay_pump();
    h.frame();
    EXPECT_EQ(controls(h).capture, HID_START);
    const HarnessItem* it = item(h, {HID_START}, "###bind");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->label, "Press a button, trigger or key...   (Esc cancels)###bind");
}

TEST_F(ControlsPage, TheReferenceLinesFollowTheButtonStyle) {
    const struct {
        int pad_type;  // -1 the keyboard
        bool right_stick;
        const char* seventh;
        bool eighth;
    } cases[] = {
        {-1, true, "The touch screen: click it with the mouse", false},
        {2, true, "In the game's menus: A chooses, B goes back        This menu: A, B", true},
        {2, false, "In the game's menus: A chooses, B goes back        This menu: A, B", false},
        // The game's A on the bottom button, which a Nintendo pad prints B.
        {5, true, "In the game's menus: B chooses, A goes back        This menu: A, B", true},
    };
    for (const auto& c : cases) {
        OverlayHarness h;
        embr_buttons_reset_for_test();
        testing::internal::CaptureStderr();
        embr_buttons_device_changed(c.pad_type >= 0 ? 1 : 0, c.pad_type >= 0 ? c.pad_type : 0);
        testing::internal::GetCapturedStderr();
        input_set_right_stick_dpad(c.right_stick);
        open(h);
        // The reference is the page's end.
        for (int tries = 0; tries < 3; tries++) {
            ImGui::SetScrollY(page(), page()->ScrollMax.y + 1000.0f);
            h.frame();
            h.frame();
        }
        const std::vector<std::string> lines = help_lines(h);
        const std::string fast = packed("Fast-forward, held: the right stick's click, or G");
        const auto sixth = std::find(lines.begin(), lines.end(), fast);
        ASSERT_NE(sixth, lines.end()) << c.seventh;
        ASSERT_NE(sixth + 1, lines.end()) << c.seventh;
        EXPECT_EQ(*(sixth + 1), packed(c.seventh));
        // What follows the seventh line (a long line wraps).
        std::string rest;
        for (auto it = sixth + 2; it != lines.end(); ++it) rest += *it;
        EXPECT_EQ(rest, c.eighth ? packed("The 3DS D-pad: the right stick        The D-pad moves Tavian, as the left "
                                          "stick")
                                 : "")
            << c.seventh;
    }
}

namespace {

// The diagram alone in the harness's window, with labels naming the control.
i32 draw_diagram(OverlayHarness& h, const i32 actions[4], std::vector<i32>* asked = nullptr, ImVec2 mouse = {-1, -1},
                 bool down = false) {
    i32 clicked = -2;
    h.widgets(
        [&] {
            clicked = EMBR::DrawFaceButtons(actions, [&](i32 control) {
                if (asked) asked->push_back(control);
                return control == 7 ? std::string() : "job" + std::to_string(control);
            });
        },
        mouse, down);
    return clicked;
}

const HarnessItem* face_item(const OverlayHarness& h, i32 i) {
    ImGuiWindow* w = ImGui::FindWindowByName("widgets");
    const i32 id = 300 + i;
    return h.find(ImHashStr("face", 0, ImHashData(&id, sizeof id, w->ID)));
}

// The glyphs drawn inside the item's box, with their colours.
std::vector<HarnessGlyph> glyphs_in(const OverlayHarness& h, const HarnessItem* it) {
    std::vector<HarnessGlyph> out;
    for (const HarnessGlyph& g : h.glyphs())
        if (g.code && it->rect.Contains(g.centre)) out.push_back(g);
    return out;
}

}  // namespace

TEST_F(ControlsTab, TheDiagramIsADiamondOfFourButtonsEachLabelledWithItsJob) {
    OverlayHarness h;
    const i32 actions[4] = {0, 1, 3, 7};
    std::vector<i32> asked;
    draw_diagram(h, actions);
    EXPECT_EQ(draw_diagram(h, actions, &asked), -1);
    EXPECT_EQ(asked, (std::vector<i32>{0, 1, 3, 7}));
    const HarnessItem* f[4];
    for (i32 i = 0; i < 4; i++) {
        f[i] = face_item(h, i);
        ASSERT_NE(f[i], nullptr) << i;
        EXPECT_FALSE(f[i]->item_flags & ImGuiItemFlags_NoNav) << "the gamepad reaches it";
    }
    // Bottom, right, left, top around one centre.
    const ImVec2 c0 = f[0]->rect.GetCenter(), c1 = f[1]->rect.GetCenter(), c2 = f[2]->rect.GetCenter(),
                 c3 = f[3]->rect.GetCenter();
    EXPECT_FLOAT_EQ(c0.x, c3.x);
    EXPECT_FLOAT_EQ(c1.y, c2.y);
    EXPECT_GT(c0.y, c1.y);
    EXPECT_LT(c3.y, c1.y);
    EXPECT_GT(c1.x, c0.x);
    EXPECT_LT(c2.x, c0.x);
    EXPECT_FLOAT_EQ(c0.y - c1.y, c1.x - c0.x);
    // The left button's label ends left of it, the others' begin right of
    // theirs; the top one's empty label draws nothing.
    std::string left, right;
    for (const HarnessGlyph& g : h.glyphs()) {
        if (!g.code || std::fabs(g.centre.y - c2.y) > 8.0f) continue;
        char utf8[5] = {};
        if (g.centre.x < f[2]->rect.Min.x) left += ImTextCharToUtf8(utf8, g.code);
        if (g.centre.x > f[1]->rect.Max.x) right += ImTextCharToUtf8(utf8, g.code);
    }
    EXPECT_EQ(left, "job3");
    EXPECT_EQ(right, "job1");
    for (const HarnessGlyph& g : h.glyphs())
        EXPECT_FALSE(g.code && std::fabs(g.centre.y - c3.y) < 4.0f && g.centre.x > f[3]->rect.Max.x) << g.code;
    // The top one still works without its label.
    const ImVec2 at = c3;
    draw_diagram(h, actions, nullptr, at, false);
    EXPECT_EQ(draw_diagram(h, actions, nullptr, at, true), -1);
    EXPECT_EQ(draw_diagram(h, actions, nullptr, at, false), 3);
}

TEST_F(ControlsTab, TheDiagramMarksTheButtonsAsTheDeviceInUsePrintsThem) {
    const ImU32 green = ImGui::ColorConvertFloat4ToU32(ImVec4(0.45f, 0.8f, 0.3f, 1));
    const ImU32 plain = ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.97f, 0.9f, 1));
    const struct {
        int pad_in_use, type;
        const char *bottom, *right;
        ImU32 bottom_colour;
    } cases[] = {
        {1, 5, "B", "A", plain},  // Nintendo
        {1, 2, "A", "B", green},  // Xbox
        {0, 0, "A", "B", green},  // keyboard
    };
    for (const auto& c : cases) {
        OverlayHarness h;
        embr_buttons_reset_for_test();
        testing::internal::CaptureStderr();
        embr_buttons_device_changed(c.pad_in_use, c.type);
        testing::internal::GetCapturedStderr();
        const i32 actions[4] = {0, 1, 3, 2};
        draw_diagram(h, actions);
        draw_diagram(h, actions);
        const std::vector<HarnessGlyph> bottom = glyphs_in(h, face_item(h, 0));
        const std::vector<HarnessGlyph> right = glyphs_in(h, face_item(h, 1));
        ASSERT_EQ(bottom.size(), 1u) << c.type;
        ASSERT_EQ(right.size(), 1u) << c.type;
        EXPECT_EQ(bottom[0].code, unsigned(c.bottom[0])) << c.type;
        EXPECT_EQ(right[0].code, unsigned(c.right[0])) << c.type;
        EXPECT_EQ(bottom[0].colour, c.bottom_colour) << c.type;
    }
    // PlayStation: symbols, no letters.
    OverlayHarness h;
    embr_buttons_reset_for_test();
    testing::internal::CaptureStderr();
    embr_buttons_device_changed(1, 4);
    testing::internal::GetCapturedStderr();
    const i32 actions[4] = {0, 1, 3, 2};
    draw_diagram(h, actions);
    draw_diagram(h, actions);
    for (i32 i = 0; i < 4; i++) EXPECT_TRUE(glyphs_in(h, face_item(h, i)).empty()) << i;
    EXPECT_EQ(h.vertex_alpha(125, 179, 242), 255) << "the cross in its blue";
}

TEST_F(ControlsPage, FromTheTabsFirstFocusTheDownArrowReachesTheFirstBindingRow) {
    // The window the game tests play in, the menu at its scale 1.
    OverlayHarness h;
    h.width = 853;
    h.height = 480;
    EMBR::Settings s = EMBR::settings_defaults();
    s.menu_scale = 1.0f;
    h.overlay().SetSettings(s);
    overlay_post_controls();
    h.overlay().SetVisible(true);
    h.frame();
    h.now += 1;
    h.frame();
    for (int i = 0; i < 3; i++) h.tap(ImGuiKey_PageDown);
    ASSERT_EQ(h.overlay().current_tab, controls_tab);
    h.frame();
    const HarnessItem* keys = item(h, {}, "Keyboard layout");
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext()->NavId, keys->id) << "the tab's first focus";
    int downs = 0;
    for (; downs < 40; downs++) {
        const HarnessItem* row = item(h, {HID_A}, "###bind");
        if (row && ImGui::GetCurrentContext()->NavId == row->id) break;
        h.tap(ImGuiKey_DownArrow);
    }
    // From "Keyboard layout" on the right: three of the face buttons (top,
    // right, bottom), "As on the 3DS", the right-stick switch, the rumble
    // slider, the heartbeat switch and the two percent sliders. The game
    // test walks the same way.
    EXPECT_EQ(downs, 10);
    h.overlay().TakeActions();
    h.tap(ImGuiKey_Enter);
    overlay_pump();
    EXPECT_EQ(capture_action, HID_A);
    h.frame();
    h.frame();
    const HarnessItem* row = item(h, {HID_A}, "###bind");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->label, "Press a button, trigger or key...   (Esc cancels)###bind");
}
