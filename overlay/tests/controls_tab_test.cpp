// The CONTROLS tab on the CPU harness: the binding rows and the quick save
// and load rows with their capture prompts and what a click posts, drawn
// from page records of the tests' own.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "game/extras/buttons.h"
#include "overlay/internal.h"
#include "overlay/pages/pages.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"
#include "video/input/controls.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

// The part of an action the tests compare: its kind and value, without its text.
struct Posted {
    Kind kind;
    i32 value;
    bool operator==(const Posted& o) const { return kind == o.kind && value == o.value; }
};

// TakeActions empties the overlay's list, so each call returns only what was posted since the last
// one.
std::vector<Posted> posted(OverlayHarness& h) {
    std::vector<Posted> out;
    for (const EMBR::OverlayAction& a : h.overlay().TakeActions()) out.push_back({a.kind, a.value});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Posted. Without it a failed comparison would print raw bytes.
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
        // The window does not exist until the first widgets() frame has been drawn, hence the null
        // check.
        ImGuiWindow* w = ImGui::FindWindowByName("widgets");
        if (!w) return nullptr;
        ImGuiID seed = w->ID;
        // Repeats what ImGui's PushID(int) does: each id is hashed with the result so far as its
        // seed, starting from the window's id. The order of ids must match the order in which the
        // page pushes them.
        for (i32 id : ids) seed = ImHashData(&id, sizeof id, seed);
        // ImGui restarts the hash at "###", so looking up "###bind" finds the button whatever text
        // stands before it.
        return h.find(ImHashStr(label, 0, seed));
    }
    // Draws body twice (the second frame lays out what the first measured),
    // then clicks the item at its centre over two more frames.
    static void click_in(OverlayHarness& h, const std::function<void()>& body, std::initializer_list<i32> ids,
                         const char* label) {
        h.widgets(body);
        h.widgets(body);
        // The lookup describes the last frame drawn, so the centre is copied out before the next
        // frame is drawn.
        const HarnessItem* it = item_in_widgets(h, ids, label);
        ASSERT_NE(it, nullptr) << label;
        const ImVec2 at = it->rect.GetCenter();
        // An ImGui button fires on the release over it, so the click takes one frame with the
        // mouse down and one with it up.
        h.widgets(body, at, true);
        h.widgets(body, at, false);
    }
};

// capture is the id of the row being captured, or -1 for none; deadline is a time on the harness's
// clock. rows[0] has id 0 and rows[1] has id 200, so index and id differ for the second.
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
    // The lambda holds page by reference and click_in runs it four times, so page has to outlive
    // each of those frames.
    auto body = [&] { EMBR::DrawBindingRow(&h.overlay(), page, page.rows[0], 300.0f); };
    const std::string text = h.widgets(body);
    EXPECT_NE(text.find("A (action)"), std::string::npos) << text;
    EXPECT_NE(text.find("Key F, Gamepad A"), std::string::npos) << text;
    click_in(h, body, {0}, "###bind");
    EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::CaptureBinding, 0}}));
}

TEST_F(ControlsTab, ARowWhoseCaptureRunsShowsThePromptUnderTheSameIdAndAClickCancels) {
    OverlayHarness h;
    // Deadlines are points in time, not durations: 1003.2 lies 3.2 s ahead of the harness's clock,
    // and 990 lies behind it.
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
        // The prompt's text changes as the seconds run down, but the part from "###" on does not,
        // so a click that spans such a change still lands on one button.
        EXPECT_EQ(it->label, std::string(c.prompt) + "###bind");
        click_in(h, body, {row.id}, "###bind");
        // Cancelling carries the value 0 whichever row is capturing, as one capture runs at a
        // time.
        EXPECT_EQ(posted(h), (std::vector<Posted>{{Kind::CancelCapture, 0}})) << c.prompt;
    }
}

TEST_F(ControlsTab, AQuickActionRowPostsItsKindAndClosesTheMenuAndItsComboButtonCaptures) {
    OverlayHarness h;
    h.overlay().SetVisible(true);
    EMBR::ControlsSnapshot page = page_with(-1);
    // An empty combo text makes the quick load's button offer to set one.
    page.quick_load_combo_text.clear();
    for (i32 index = 0; index < 2; index++) {
        const Kind kind = index == 0 ? Kind::QuickSave : Kind::QuickLoad;
        const char* label = index == 0 ? "Quick save" : "Quick load";
        auto body = [&] { EMBR::DrawQuickActionRow(&h.overlay(), page, label, kind, index, 200.0f); };
        const std::string text = h.widgets(body);
        EXPECT_NE(text.find(index == 0 ? "Gamepad Back + RB" : "Set a gamepad combo"), std::string::npos) << text;
        // The action's button leaves the combination's width and the spacing.
        h.widgets(body);
        // The action's button sits directly in the window, with no pushed id, while the combo's
        // button is under 200 + index, the id its capture is posted with.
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
        // The click above hid the menu. It is shown again, and whatever that posted is dropped, so
        // the next check sees the combo's click alone.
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
    // 4.5 s are left and round up to 5.
    h.now += 0.5;
    text = h.widgets(body);
    EXPECT_NE(text.find("Hold the buttons: 5"), std::string::npos) << text;
    // 1.1 s have passed in all, so 3.9 s are left and the count drops to 4.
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
