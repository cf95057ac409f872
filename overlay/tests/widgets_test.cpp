// The overlay's widgets and the placeholder expansion on the CPU harness:
// the hint line in each column, braces without an end, the face letters'
// permutation, the providers' fallbacks, the toggle switch's box, the
// percent slider's steps and the colour row's items.
#include "overlay/widgets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "game/extras/buttons.h"
#include "overlay/tests/harness.h"
#include "video/input/controls.h"

namespace {

// Checks the text that placeholders expand to and the behaviour of the drawn widgets. The
// expansion tests switch the shared button state to a device and compare whole strings. The widget
// tests draw through OverlayHarness, whose widgets call runs a callback in a frame, optionally
// with a mouse position and button, and leaves that frame's items to be searched. A click
// therefore takes two calls, a press and a release at the same point, and the point has to be read
// from an earlier frame.
const char* const game_hint = "{MenuChoose} choose     {MenuBack} back     {Tabs} tabs     {Close} close";

// The bindings and the button state outlive a test, so they are reset before and after it; a
// device set by one test would otherwise choose the column for the next.
class Widgets : public ::testing::Test {
protected:
    void SetUp() override {
        input_bindings_reset();
        embr_buttons_reset_for_test();
    }
    void TearDown() override { SetUp(); }
};

// Providers for ProviderNameOr: a null text and an empty text both have to count as no name, while
// number builds its text from the id, which shows that the id was passed on.
const char* nothing(unsigned) {
    return nullptr;
}
const char* empty(unsigned) {
    return "";
}
const char* number(unsigned id) {
    // Static, so that the returned pointer stays valid after the return; the next call overwrites
    // the text.
    static std::string text;
    text = "n" + std::to_string(id);
    return text.c_str();
}

// Searches by id where a label is not enough: the choices in a colour list share the label
// "##pick". Gives null when no item matches.
const HarnessItem* find_id(const OverlayHarness& h, ImGuiID id) {
    for (const HarnessItem& item : h.items)
        if (item.id == id) return &item;
    return nullptr;
}

// The colour row's combo and custom editor ids of row_id in the current window.
ImGuiID row_item(i32 row_id, const char* name) {
    // Repeats ColorRow's PushID(row_id) so that the hash equals the widget's. It has to run inside
    // the frame's callback, with the row's window current, as that window's id stack seeds the
    // hash.
    ImGui::PushID(row_id);
    const ImGuiID id = ImGui::GetID(name);
    ImGui::PopID();
    return id;
}

}  // namespace

TEST_F(Widgets, TheHintLineNamesTheButtonsOfEachDevice) {
    // No device seen yet: the fallback column.
    EXPECT_EQ(EMBR::ExpandButtonNames(game_hint), "A choose     B back     LB / RB tabs     Back + Start or F1 close");
    embr_buttons_device_changed(0, 0);
    EXPECT_EQ(EMBR::ExpandButtonNames(game_hint), "Enter choose     Esc back     PgUp / PgDn tabs     F1 close");
    embr_buttons_device_changed(1, 1);  // an Xbox 360 controller, the default bindings
    EXPECT_EQ(EMBR::ExpandButtonNames(game_hint), "A choose     B back     LB / RB tabs     View + Menu or F1 close");
    embr_buttons_device_changed(1, 4);
    EXPECT_EQ(EMBR::ExpandButtonNames(game_hint),
              "Cross choose     Circle back     L1 / R1 tabs     Create + Options or F1 close");
    // {Close} joins two names with " + ", so with "-" and "+" as the names it reads "- + + or F1",
    // the middle plus being the joiner.
    embr_buttons_device_changed(1, 5);  // Nintendo prints A on the right button
    EXPECT_EQ(EMBR::ExpandButtonNames(game_hint), "A choose     B back     L / R tabs     - + + or F1 close");
}

TEST_F(Widgets, EveryPlaceholderHasItsTextInEachColumn) {
    // The last rows are the edge cases: "{Tabs" has no closing brace and stays as it is, the
    // unknown {Nothing} loses only its braces, and in "a {A} b {B" the first placeholder is
    // expanded and the rest copied.
    const struct {
        const char* text;
        const char* fallback;
        const char* keyboard;
        const char* xbox;
    } cases[] = {
        {"{A} {B} {X} {Y}", "A B X Y", "F Space R V", "A B Y X"},
        {"{L} {R} {ZL} {ZR}", "L R ZL ZR", "Q E M C", "LB RB View LS"},
        {"{Start} {Select} {Gear}", "Start Select LT / N", "Tab Backspace N", "Menu RT LT"},
        {"{Move}", "D-pad / stick / arrows", "WASD / arrows", "D-pad / Left stick"},
        {"{Back}|{Leave}", "B|B / Esc", "Esc|Space / Esc", "B|B"},
        {"{Touch}|{Stick}", "L3 / Tab|Circle Pad", "T|WASD", "LS|Left stick"},
        {"{Tap}|{Choose}", "A / Enter|A", "F / Enter|Enter", "A|A"},
        {"{Tabs", "{Tabs", "{Tabs", "{Tabs"},
        {"{Nothing} here {", "Nothing here {", "Nothing here {", "Nothing here {"},
        {"a {A} b {B", "a A b {B", "a F b {B", "a A b {B"},
    };
    // The fallback comes first, while the fixture's reset still means that no device was seen.
    for (const auto& c : cases) EXPECT_EQ(EMBR::ExpandButtonNames(c.text), c.fallback) << c.text;
    embr_buttons_device_changed(0, 0);
    for (const auto& c : cases) EXPECT_EQ(EMBR::ExpandButtonNames(c.text), c.keyboard) << c.text;
    embr_buttons_device_changed(1, 2);
    for (const auto& c : cases) EXPECT_EQ(EMBR::ExpandButtonNames(c.text), c.xbox) << c.text;
    // The fallback's letters follow the face layout.
    embr_buttons_reset_for_test();
    // 0xE1 swaps A and B and keeps X and Y, so {Choose}, built on A, shows B, and {Back}, built on
    // B, shows A.
    embr_buttons_layout.store(0xE1);
    EXPECT_EQ(EMBR::ExpandButtonNames("{A}{B}{X}{Y} {Choose} {Back}"), "BAXY B A");
    // Without its providers a device's column falls back.
    embr_buttons_style.store(button_style_xbox);
    // Only the style is stored and the reset left the providers unset, so both styles give LB / RB
    // instead of PgUp / PgDn or an empty name.
    EXPECT_EQ(EMBR::ExpandButtonNames("{Tabs}"), "LB / RB");
    embr_buttons_style.store(button_style_keyboard);
    EXPECT_EQ(EMBR::ExpandButtonNames("{Tabs}"), "LB / RB");
}

// The hint's glyphs are those of the expanded text: four vertices of the
// hint's text colour for each character that is not a space.
TEST_F(Widgets, TheStartHintNamesTheChooseButton) {
    OverlayHarness h;
    embr_buttons_device_changed(0, 0);
    h.overlay().StartHint();
    h.frame();
    const std::string expanded = "Press Enter to start        F1 or Back + Start: settings";
    int glyphs = 0;
    for (char c : expanded) glyphs += c != ' ';
    // The text has 40 characters that are not spaces, so 160 vertices are expected. The mask drops
    // the alpha, which may differ without changing the count.
    int vertices = 0;
    for (const ImDrawList* list : ImGui::GetDrawData()->CmdLists)
        for (const ImDrawVert& v : list->VtxBuffer) vertices += (v.col & 0xFFFFFF) == (230u << 16 | 247u << 8 | 255u);
    EXPECT_EQ(vertices, 4 * glyphs);
}

TEST_F(Widgets, RemapFaceLetterMovesOnlyTheFourLetters) {
    // 0xE4 keeps the letters, 0x1B reverses their order (A to Y, Y to A) and 0x00 sends X to A.
    // Only the first character counts, so "Back" acts as B; Q and the small b are not face letters
    // and stay.
    const struct {
        const char* text;
        u32 permutation;
        const char* result;
    } cases[] = {{"B", 0xE1, "A"},    {"A", 0xE1, "B"}, {"X", 0xE1, "X"}, {"Y", 0xE1, "Y"},
                 {"Back", 0xE1, "A"}, {"A", 0xE4, "A"}, {"Y", 0x1B, "A"}, {"A", 0x1B, "Y"},
                 {"Q", 0xE1, "Q"},    {"b", 0x00, "b"}, {"X", 0x00, "A"}};
    for (const auto& c : cases)
        EXPECT_EQ(EMBR::RemapFaceLetter(c.text, c.permutation), c.result) << c.text << " " << c.permutation;
}

TEST_F(Widgets, ProviderNameOrFallsBackOnNoText) {
    EXPECT_EQ(EMBR::ProviderNameOr(nullptr, 3, "fb"), "fb");
    EXPECT_EQ(EMBR::ProviderNameOr(nothing, 3, "fb"), "fb");
    EXPECT_EQ(EMBR::ProviderNameOr(empty, 3, "fb"), "fb");
    EXPECT_EQ(EMBR::ProviderNameOr(number, 3, "fb"), "n3");
    // A null fallback has to become an empty string, since a std::string cannot be built from
    // null.
    EXPECT_EQ(EMBR::ProviderNameOr(empty, 3, nullptr), "");
}

TEST_F(Widgets, AToggleSwitchWithoutALabelIsItsTrackWide) {
    OverlayHarness h;
    bool on = false;
    f32 frame_height = 0;
    // Text from ## on is hidden, so the first switch has no visible label and the second shows
    // "Sound" beside its track.
    h.widgets([&] {
        frame_height = ImGui::GetFrameHeight();
        EMBR::ToggleSwitch("##plain", &on);
        EMBR::ToggleSwitch("Sound##labelled", &on);
    });
    const HarnessItem* plain = h.find("##plain");
    const HarnessItem* labelled = h.find("Sound##labelled");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(labelled, nullptr);
    EXPECT_FLOAT_EQ(plain->rect.GetWidth(), 1.75f * frame_height);
    EXPECT_FLOAT_EQ(plain->rect.GetHeight(), frame_height);
    EXPECT_GT(labelled->rect.GetWidth(), 1.75f * frame_height + ImGui::CalcTextSize("Sound").x);
    // A click flips it; the knob's place moves towards on over the frames.
    const ImVec2 c = plain->rect.GetCenter();
    // The key under which ToggleSwitch keeps the knob's place, computed from the id before the
    // next frames bring new items.
    const ImGuiID key = plain->id ^ 0x70661E;
    bool flipped = false;
    // The switch answers to the release and not to the press, so flipped gathers the results of
    // both frames.
    h.widgets([&] { flipped |= EMBR::ToggleSwitch("##plain", &on); }, c, true);
    h.widgets([&] { flipped |= EMBR::ToggleSwitch("##plain", &on); }, c, false);
    EXPECT_TRUE(flipped);
    EXPECT_TRUE(on);
    ImGuiWindow* window = ImGui::FindWindowByName("widgets");
    ASSERT_NE(window, nullptr);
    // A missing key would give the default of -1 and fail the first check.
    const f32 t = window->StateStorage.GetFloat(key, -1.0f);
    EXPECT_GT(t, 0.0f);
    EXPECT_LT(t, 1.0f);
    // Each frame closes a share of the remaining gap; at 1/60 s a frame, 60 of them leave far less
    // than 0.001.
    for (int i = 0; i < 60; i++) h.widgets([&] { EMBR::ToggleSwitch("##plain", &on); });
    EXPECT_NEAR(window->StateStorage.GetFloat(key, -1.0f), 1.0f, 1e-3f);
}

TEST_F(Widgets, APercentSliderShowsWholePercentsAndStoresHundredths) {
    OverlayHarness h;
    f32 label_x = 200;
    bool changed = false;
    // The row holds pointers to label_x and changed, so both must live as long as it does; the
    // widgets report an edit through changed although the row is const.
    const EMBR::RowContext row{&label_x, &changed, {}};
    f32 factor = 0.999f;
    const std::string shown = h.widgets([&] { EMBR::PercentSlider(row, "Brightness", "##brightness", &factor); });
    EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
    EXPECT_FALSE(changed);
    EXPECT_FLOAT_EQ(factor, 0.999f);  // only shown rounded
    const HarnessItem* slider = h.find("##brightness");
    ASSERT_NE(slider, nullptr);
    EXPECT_GE(slider->rect.Min.x, label_x);
    // Three tenths along a range of 50 to 150 is about 80 percent, well under the 0.99 checked
    // below.
    const ImVec2 at(slider->rect.Min.x + slider->rect.GetWidth() * 0.3f, slider->rect.GetCenter().y);
    h.widgets([&] { EMBR::PercentSlider(row, "Brightness", "##brightness", &factor); }, at, true);
    h.widgets([&] { EMBR::PercentSlider(row, "Brightness", "##brightness", &factor); }, at, false);
    EXPECT_TRUE(changed);
    EXPECT_GE(factor, 0.5f);
    EXPECT_LE(factor, 1.5f);
    EXPECT_LT(factor, 0.99f);
    EXPECT_NEAR(factor * 100.0f, std::round(factor * 100.0f), 1e-4f) << factor;
}

// The list's items are the choices in order, each a "##pick" under its
// choice's id: "Same as the tunic" (-1) first for a cap's row only.
TEST_F(Widgets, AColourRowOffersItsChoicesInOrder) {
    OverlayHarness h;
    h.height = 1600;
    f32 label_x = 200;
    bool changed = false;
    const EMBR::RowContext row{&label_x, &changed, {}};
    // Rows 0 and 3 lie on either side of ColorRow's row_id > 2 test: 15 choices from 0 to 14, then
    // 16 from -1 to 14.
    for (const i32 row_id : {0, 3}) {
        EMBR::ColourChoice choice{0, 0};
        ImGuiID combo_id = 0;
        auto draw = [&] {
            combo_id = row_item(row_id, "##color");
            EMBR::ColorRow(row, "Colour", &choice, row_id, 0x1F8A1C, 0, 0x1A5FE0);
        };
        const std::string closed = h.widgets(draw);
        EXPECT_NE(closed.find("Colour { Default }"), std::string::npos) << closed;
        const HarnessItem* combo = find_id(h, combo_id);
        ASSERT_NE(combo, nullptr);
        const ImVec2 c = combo->rect.GetCenter();
        h.widgets(draw, c, true);
        h.widgets(draw, c, false);
        ImGuiContext& g = *ImGui::GetCurrentContext();
        // The release opened the list, so exactly one popup is on the stack. For the second row
        // this also needs the first row's list to have been closed.
        ASSERT_EQ(g.OpenPopupStack.Size, 1);
        ImGuiWindow* popup = g.OpenPopupStack[0].Window;
        ASSERT_NE(popup, nullptr);
        std::vector<ImGuiID> picks;
        for (const HarnessItem& item : h.items)
            if (item.label == "##pick") picks.push_back(item.id);
        const i32 first = row_id > 2 ? -1 : 0;
        ASSERT_EQ(picks.size(), size_t(15 - first)) << row_id;
        for (i32 choice_id = first; choice_id <= 14; choice_id++) {
            // Built as ImGui does it: the popup's window id seeds the hash of the choice's number,
            // as in PushID(choice), and the result seeds the hash of the label.
            const ImGuiID want = ImHashStr("##pick", 0, ImHashData(&choice_id, sizeof choice_id, popup->ID));
            EXPECT_EQ(picks[size_t(choice_id - first)], want) << row_id << " " << choice_id;
        }
        EXPECT_FALSE(changed);
        // Away from the list it closes unchanged.
        h.widgets(draw, ImVec2(5, 1500), true);
        h.widgets(draw, ImVec2(5, 1500), false);
    }
}

TEST_F(Widgets, PickingCustomStartsFromTheColourNowOrTheSlotsOwn) {
    OverlayHarness h;
    h.height = 1600;  // room for the whole list
    f32 label_x = 200;
    bool changed = false;
    const EMBR::RowContext row{&label_x, &changed, {}};
    struct Case {
        i32 now;
        i32 rgb;
    };
    // 0x1345678 loses what lies above its 24 colour bits and gives 0x345678. With now at 0 the
    // slot's own 0x11F8A1C takes its place and gives 0x1F8A1C.
    for (const Case c : {Case{0x1345678, 0x345678}, Case{0, 0x1F8A1C}}) {
        // Starts on Random, which has no editor line, so the item count taken below is that of the
        // plain row.
        EMBR::ColourChoice choice{13, 0};
        changed = false;
        ImGuiID combo_id = 0;
        auto draw = [&] {
            combo_id = row_item(1, "##color");
            EMBR::ColorRow(row, "Colour", &choice, 1, 0x11F8A1C, c.now, 0);
        };
        h.widgets(draw);
        ASSERT_NE(find_id(h, combo_id), nullptr);
        const size_t items_without_editor = h.items.size();
        const ImVec2 combo = find_id(h, combo_id)->rect.GetCenter();
        h.widgets(draw, combo, true);
        h.widgets(draw, combo, false);
        h.widgets(draw);  // the list's first frame lays it out unseen
        // The popup's last item is Custom.
        const HarnessItem* custom = nullptr;
        // Later matches replace earlier ones, so custom ends up as the last "##pick", choice 14.
        for (const HarnessItem& item : h.items)
            if (item.label == "##pick") custom = &item;
        ASSERT_NE(custom, nullptr);
        const ImVec2 pick = custom->rect.GetCenter();
        h.widgets(draw, pick, true);
        h.widgets(draw, pick, false);
        EXPECT_EQ(choice.index, 14);
        EXPECT_EQ(choice.rgb, c.rgb);
        EXPECT_TRUE(changed);
        // The custom editor's line follows: its three fields and its swatch.
        h.widgets(draw);
        EXPECT_GE(h.items.size(), items_without_editor + 4);
    }
}

TEST_F(Widgets, SpacedTextIsAsWideAsItsWidthSays) {
    OverlayHarness h;
    // empty_measured starts at 1 and not at the expected 0, so its check cannot pass on a value
    // that was never written.
    f32 drawn = 0, measured = 0, empty_drawn = 0, empty_measured = 1;
    h.widgets([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        drawn = EMBR::DrawSpacedText(list, nullptr, 20, ImVec2(10, 10), IM_COL32_WHITE, "GAME", 3, IM_COL32_BLACK);
        measured = EMBR::SpacedTextWidth(nullptr, 20, "GAME", 3);
        empty_drawn = EMBR::DrawSpacedText(list, nullptr, 20, ImVec2(10, 10), IM_COL32_WHITE, "", 3, 0);
        empty_measured = EMBR::SpacedTextWidth(nullptr, 20, "", 3);
    });
    EXPECT_GT(measured, 0.0f);
    EXPECT_FLOAT_EQ(drawn, measured);
    // No character is drawn, but one spacing is still taken off at the end, hence -3;
    // SpacedTextWidth counts spacing only between characters and gives 0.
    EXPECT_FLOAT_EQ(empty_drawn, -3.0f);
    EXPECT_FLOAT_EQ(empty_measured, 0.0f);
}

// While the field is edited the model follows it; when the field lets go,
// a model changed meanwhile is written back into the buffer (cut to fit).
TEST_F(Widgets, ATextFieldAndItsModelStayInStep) {
    OverlayHarness h;
    std::string model = "from the model";
    char buffer[8] = "old";
    auto draw = [&] {
        ImGui::InputText("##field", buffer, sizeof buffer);
        EMBR::SyncTextField(&model, buffer, sizeof buffer);
    };
    // The field is neither active nor just let go in this frame, so nothing is copied either way
    // and the two stay different.
    h.widgets(draw);
    EXPECT_STREQ(buffer, "old");
    EXPECT_EQ(model, "from the model");
    const ImVec2 field = h.find("##field")->rect.GetCenter();
    h.widgets(draw, field, true);
    h.widgets(draw, field, false);
    EXPECT_EQ(model, "old");
    // Changed while the field is still active, so the end of the edit has to write it back.
    model = "replaced";
    // Clicks elsewhere, three times at the most, and stops as soon as the buffer has changed.
    for (int i = 0; i < 3 && std::string(buffer) == "old"; i++) {
        h.widgets(draw, ImVec2(700, 500), true);
        h.widgets(draw, ImVec2(700, 500), false);
    }
    // Eight bytes hold seven characters and the terminator, so "replaced" loses its last letter.
    EXPECT_STREQ(buffer, "replace");
}
