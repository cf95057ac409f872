// The overlay's own widgets and the expansion of button placeholders.
#include "overlay/widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "game/extras/buttons.h"
#include "overlay/overlay.h"

namespace EMBR {

namespace {

// Draws the overlay's widgets with Dear ImGui and turns placeholders such as {Choose} into the
// names of the buttons in use. Values go through the caller's pointers and the toggle's knob place
// lives in the window's storage, so the widgets have to be called inside a frame with a window
// current. The setting rows place their label with RowLabel and report an edit by setting
// row.changed, which they do not clear. ExpandButtonNames reads the shared button state once,
// splits the text at the braces and has ButtonNameFor choose each name.
ImU32 packed(int r, int g, int b, f32 alpha) {
    return IM_COL32(r, g, b, int(0.5f + std::clamp(alpha, 0.0f, 1.0f) * 255.0f));
}

const ImVec4 gold_float(1.0f, 0.82f, 0.16f, 1.0f);

ImVec4 with_alpha(ImVec4 c, f32 a) {
    c.w = a;
    return c;
}

ImVec4 lerp(const ImVec4& a, const ImVec4& b, f32 t) {
    return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t);
}

// Measures exactly one byte, so the spaced texts built on it need single-byte characters.
f32 char_width(ImFont* font, f32 size, const char* c) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, c, c + 1).x;
}

// In the order of choices 1 to 12. The swatches ask settings_named_colour with the same numbers,
// so the order cannot change here alone.
const char* const colour_names[] = {"Green", "Blue", "Red",   "Purple", "Pink",   "Orange",
                                    "Gold",  "Teal", "Brown", "White",  "Silver", "Black"};

// Choices 1 to 12 count from one, so 1 is Green and 12 is Black. A number outside -1 to 14 gives
// an empty text and not null, so the result can go straight to ImGui.
const char* choice_name(i32 choice) {
    if (choice == -1) return "Same as the tunic";
    if (choice == 0) return "Default";
    if (choice >= 1 && choice <= 12) return colour_names[choice - 1];
    if (choice == 13) return "Random";
    if (choice == 14) return "Custom";
    return "";
}

// What the expansion reads of the button state, once per call.
struct Expansion {
    bool keyboard = false;
    bool fallback = true;
    u32 layout = button_layout_identity;
    // Each may be null; the helpers below go through ProviderNameOr, which takes a null provider
    // as having no name.
    ButtonNameProvider key = nullptr, action = nullptr, control = nullptr;
};

std::string letter(const Expansion& x, const char* l) {
    return RemapFaceLetter(l, x.layout);
}

std::string key(const Expansion& x, u32 n, const char* otherwise = "") {
    return ProviderNameOr(x.key, n, otherwise);
}

std::string action(const Expansion& x, u32 n) {
    return ProviderNameOr(x.action, n, "");
}

std::string control(const Expansion& x, u32 n) {
    return ProviderNameOr(x.control, n, "");
}

// One placeholder's text in the column the device calls for; a name
// that is no placeholder stands for itself.
std::string ButtonNameFor(const Expansion& x, const std::string& name) {
    // The fallback is tested first because x.keyboard can be true along with it, when the key
    // provider is missing.
    enum Column { fallback, keyboard, other };
    const Column c = x.fallback ? fallback : x.keyboard ? keyboard : other;
    // All the arguments are built before one is chosen, so the keyboard's and the controller's
    // providers are both asked, whichever column is shown.
    auto pick = [c](std::string f, std::string k, std::string o) { return c == fallback ? f : c == keyboard ? k : o; };
    static const char* const faces[4] = {"A", "B", "X", "Y"};
    // The index is also the id given to the provider: A, B, X and Y are 0 to 3. Only the
    // fallback's letter goes through the layout; a provider's name is shown as it comes.
    for (u32 i = 0; i < 4; i++)
        if (name == faces[i]) {
            if (c == fallback) return letter(x, faces[i]);
            return c == keyboard ? key(x, i) : action(x, i);
        }
    // The numbers are the ids for the key and action providers, going on from the faces' 0 to 3.
    // The fallback of {Gear} names a pad's and a keyboard's button together, where the other
    // columns ask for one name.
    const struct {
        const char* name;
        const char* fallback;
        u32 control;
    } plain[] = {{"L", "L", 4},         {"R", "R", 5},           {"ZL", "ZL", 6},       {"ZR", "ZR", 7},
                 {"Start", "Start", 8}, {"Select", "Select", 9}, {"Gear", "LT / N", 18}};
    for (const auto& p : plain)
        if (name == p.name) {
            if (c == fallback) return p.fallback;
            return c == keyboard ? key(x, p.control) : action(x, p.control);
        }
    // Several of these texts name more than one device, since this column also serves when none
    // has been seen. Letters are remapped even inside a longer text: with A and B swapped, {Leave}
    // gives "A / Esc".
    if (c == fallback) {
        if (name == "Move") return "D-pad / stick / arrows";
        if (name == "Tabs") return "LB / RB";
        if (name == "Touch") return "L3 / Tab";
        if (name == "Stick") return "Circle Pad";
        if (name == "Close") return "Back + Start or F1";
        if (name == "Back" || name == "MenuBack") return letter(x, "B");
        if (name == "Leave") return letter(x, "B") + " / Esc";
        if (name == "Tap") return letter(x, "A") + " / Enter";
        if (name == "Choose" || name == "MenuChoose") return letter(x, "A");
        return name;
    }
    // Only the keyboard and controller columns get this far, so pick's first argument stays empty.
    // Key ids from 100 up bring a fixed text for a provider without a name; on a controller {Move}
    // joins two names, as in "D-pad / Left stick".
    if (name == "Move") return pick("", key(x, 101, "Arrows"), control(x, 9) + " / " + control(x, 8));
    if (name == "Back") return pick("", "Esc", control(x, 11));
    if (name == "Tabs") return pick("", "PgUp / PgDn", control(x, 4) + " / " + control(x, 5));
    if (name == "Touch") return pick("", key(x, 102, "Tab"), control(x, 6));
    if (name == "Stick") return pick("", key(x, 100, "Arrows"), control(x, 8));
    if (name == "Leave") return pick("", key(x, 104, "Esc"), control(x, 11));
    // Takes its names from two providers: control 7, and the action under Start's id 8. An Xbox
    // controller with the default bindings gets "View + Menu or F1".
    if (name == "Close") return pick("", "F1", control(x, 7) + " + " + action(x, 8) + " or F1");
    if (name == "Tap") return pick("", key(x, 103, "Enter"), control(x, 10));
    if (name == "Choose") return pick("", "Enter", control(x, 10));
    if (name == "MenuChoose") return pick("", "Enter", control(x, 12));
    if (name == "MenuBack") return pick("", "Esc", control(x, 13));
    return name;
}

}  // namespace

// The alpha runs from 0 to 1; packed clamps and rounds it, so 0.5 becomes int(0.5 + 127.5) = 128.
ImU32 OverlayGold(f32 alpha) {
    return packed(238, 198, 96, alpha);
}

ImU32 OverlayRed(f32 alpha) {
    return packed(222, 58, 48, alpha);
}

ImU32 OverlayParchment(f32 alpha) {
    return packed(236, 220, 186, alpha);
}

// Leaves the cursor at x on the same line for the widget that follows. The wrap position lies one
// item spacing before x, so a long label breaks into lines and does not run into the widget.
void RowLabel(const char* text, f32 x) {
    ImGui::AlignTextToFramePadding();
    ImGui::PushTextWrapPos(x - ImGui::GetStyle().ItemSpacing.x);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::SameLine(x);
}

const ImVec4 status_green(0.53f, 0.89f, 0.60f, 1.0f);
const ImVec4 status_red(1.0f, 0.55f, 0.45f, 1.0f);
const ImVec4 status_amber(1.0f, 0.82f, 0.16f, 1.0f);

// The text goes in as an argument of "%s", so a percent sign in it is printed and not read as a
// format.
void ColouredText(const ImVec4& colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

// The width of each of two items on one line: with 208 left and a spacing of 8, each gets 100.
f32 HalfWidth() {
    return (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
}

void HelpText(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// True in the frame in which the value flips. The box takes its place in the layout before ItemAdd
// tests whether it can be seen, so a clipped switch keeps its space but neither reacts nor moves
// its knob.
bool ToggleSwitch(const char* label, bool* value) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiID id = window->GetID(label);
    const f32 h = ImGui::GetFrameHeight();
    const f32 w = 1.75f * h;
    // Text from ## on only serves the id; with nothing before it, the box is the track alone.
    const char* label_end = ImGui::FindRenderedTextEnd(label);
    const bool has_label = label_end != label;
    // At least 1, because ImGui does not wrap at all for a width of zero or less.
    const f32 wrap = std::max(1.0f, ImGui::GetContentRegionAvail().x - w - style.ItemInnerSpacing.x);
    const ImVec2 label_size = ImGui::CalcTextSize(label, label_end, false, wrap);

    const ImVec2 pos = window->DC.CursorPos;
    const f32 box_w = w + (has_label ? style.ItemInnerSpacing.x + label_size.x : 0.0f);
    // A label wrapped onto several lines makes the box, and with it the area that can be clicked,
    // taller than the track.
    const f32 box_h = std::max(label_size.y + 2.0f * style.FramePadding.y, h);
    const ImRect box(pos, ImVec2(pos.x + box_w, pos.y + box_h));
    ImGui::ItemSize(box, style.FramePadding.y);
    if (!ImGui::ItemAdd(box, id)) return false;
    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held);
    if (pressed) {
        *value = !*value;
        ImGui::MarkItemEdited(id);
    }
    // The item's label for a test engine (nothing in other builds).
    ImGuiContext& g = *ImGui::GetCurrentContext();
    IMGUI_TEST_ENGINE_ITEM_INFO(
        id, label,
        g.LastItemData.StatusFlags | ImGuiItemStatusFlags_Checkable | (*value ? ImGuiItemStatusFlags_Checked : 0));
    (void)g;

    // The knob slides over a few frames, in the window's own storage.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The key is changed from the id so that it does not meet a value stored under the id itself.
    // The place starts at the value's own end, so a switch that is already on when first drawn
    // does not slide.
    f32* t = storage->GetFloatRef(id ^ 0x70661E, *value ? 1.0f : 0.0f);
    // The step is a share of the remaining gap that grows with the frame time: at 1/60 s it is
    // 16/60, about 27 percent. The cap at 1 keeps frames longer than 1/16 s from overshooting.
    const f32 target = *value ? 1.0f : 0.0f;
    *t += (target - *t) * std::min(1.0f, 16.0f * ImGui::GetIO().DeltaTime);

    ImDrawList* list = window->DrawList;
    // Half of the track's height of 0.64 h, which makes its ends round. The knob's centre stays r
    // away from either end, so it travels track_w - 2 r as *t goes from 0 to 1.
    const f32 r = 0.32f * h;
    const ImVec2 track_min(pos.x + 1.0f, pos.y + (h - 0.64f * h) * 0.5f);
    const ImVec2 track_max(pos.x + w - 1.0f, track_min.y + 0.64f * h);
    const ImVec4 off = ImGui::GetStyleColorVec4(hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg);
    const ImVec4 on = with_alpha(gold_float, hovered ? 0.95f : 0.85f);
    list->AddRectFilled(track_min, track_max, ImGui::GetColorU32(lerp(off, on, *t)), r);
    list->AddRect(track_min, track_max, ImGui::GetColorU32(with_alpha(gold_float, 0.35f + 0.3f * *t)), r, 0, 1.0f);
    const f32 track_w = track_max.x - track_min.x;
    list->AddCircleFilled(ImVec2(track_min.x + r + (track_w - 2.0f * r) * *t, track_min.y + r), r - 2.5f,
                          ImGui::GetColorU32(ImVec4(1.0f, 0.97f - 0.1f * *t, 0.9f - 0.5f * *t, 0.8f + 0.2f * *t)));

    bridge_render_nav_cursor(box, id);
    if (has_label) {
        const ImVec2 at(pos.x + w + style.ItemInnerSpacing.x, pos.y + style.FramePadding.y);
        list->AddText(ImGui::GetFont(), ImGui::GetFontSize(), at, ImGui::GetColorU32(ImGuiCol_Text), label, label_end,
                      wrap);
    }
    return pressed;
}

// Edits a factor as whole percents from 50 to 150. The rounded number is written back only when
// the slider reports an edit, so 0.999 shows as 100% and stays 0.999, while a move to 80 stores
// 0.8.
void PercentSlider(const RowContext& row, const char* label, const char* id, f32* factor) {
    RowLabel(label, *row.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    int percent = int(std::lround(100.0f * *factor));
    if (ImGui::SliderInt(id, &percent, 50, 150, "%d%%")) {
        *factor = f32(percent) / 100.0f;
        *row.changed = true;
    }
}

// Drawing into the draw list does not move the layout's cursor, so the Dummy at the end takes up
// the height. With a font size of 20 that is 32 pixels, with the title and its line centred near
// 16.
void SectionTitle(const char* text) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const f32 k = ImGui::GetFontSize();
    // The extra gap separates the title from what stands above it; at the top of the window there
    // is nothing to separate.
    if (ImGui::GetCursorPosY() > 2.0f * style.ItemSpacing.y) ImGui::Dummy(ImVec2(0, 0.35f * k));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const f32 size = 0.72f * k;
    const f32 width = DrawSpacedText(list, title_font, size, ImVec2(at.x, at.y + 0.8f * k),
                                     ImGui::GetColorU32(with_alpha(gold_float, 0.9f)), text, 0.18f * size, 0);
    const ImU32 left = ImGui::GetColorU32(with_alpha(gold_float, 0.35f)),
                right = ImGui::GetColorU32(with_alpha(gold_float, 0.0f));
    // The corner colours go clockwise from the top left, so left, right, right, left fades along
    // the width. The line starts one title size after the text.
    list->AddRectFilledMultiColor(ImVec2(at.x + width + size, at.y + 0.8f * k),
                                  ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + 0.8f * k + 1.0f), left, right,
                                  right, left);
    ImGui::Dummy(ImVec2(0, 1.6f * k));
}

bool RestartLine(const char* text, const char* button) {
    ImGui::TextColored(ImVec4(0.53f, 0.89f, 0.60f, 1.0f), "%s", text);
    ImGui::SameLine();
    return ImGui::SmallButton(button);
}

// True only when an entry other than the current one is picked. An index out of range, such as -1,
// shows an empty preview and marks no entry, so any pick then counts as a change.
bool ChoiceCombo(const char* id, const char* const* names, i32 count, i32* index) {
    const bool shown = *index >= 0 && *index < count;
    bool picked = false;
    if (ImGui::BeginCombo(id, shown ? names[*index] : "")) {
        for (i32 i = 0; i < count; i++) {
            const bool current = i == *index;
            if (ImGui::Selectable(names[i], current) && !current) {
                *index = i;
                picked = true;
            }
            if (current) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    return picked;
}

f32 DrawSpacedText(ImDrawList* list, ImFont* font, f32 size, ImVec2 at, ImU32 colour, const char* text, f32 spacing,
                   ImU32 outline) {
    if (!font) font = ImGui::GetFont();
    const f32 top = std::floor(at.y - font->CalcTextSizeA(size, FLT_MAX, 0.0f, "A").y * 0.5f + 0.5f);
    auto pass = [&](f32 dx, f32 dy, ImU32 c) {
        f32 x = at.x;
        for (const char* p = text; *p; p++) {
            // Only the drawn position is rounded to whole pixels. x keeps its fraction, so
            // rounding does not add up over the text and the returned width matches
            // SpacedTextWidth.
            list->AddText(font, size, ImVec2(std::floor(x + dx + 0.5f), top + dy), c, p, p + 1);
            x += char_width(font, size, p) + spacing;
        }
        return x - at.x;
    };
    // An outline of 0 means none. Otherwise eight copies, 45 degrees apart, are drawn before the
    // text so that it lies on top. Their distance is 7 percent of the size but at least one pixel:
    // 1.4 at size 20.
    if (outline != 0) {
        const f32 d = std::max(1.0f, 0.07f * size);
        for (int i = 0; i < 8; i++) {
            const f32 a = f32(i) * 3.14159265f / 4.0f;
            pass(std::cos(a) * d, std::sin(a) * d, outline);
        }
    }
    return pass(0, 0, colour) - spacing;
}

// Has to count as DrawSpacedText does, so a change to the advance belongs in both. The spacing
// goes before each character but the first, which gives 0 for an empty text.
f32 SpacedTextWidth(ImFont* font, f32 size, const char* text, f32 spacing) {
    if (!font) font = ImGui::GetFont();
    f32 width = 0;
    for (const char* p = text; *p; p++) width += char_width(font, size, p) + (p == text ? 0.0f : spacing);
    return width;
}

// Fades from the middle to both ends. The ends are gold without alpha and not transparent black,
// because the colour channels are blended as well and black would darken the fade.
void FadingRule(ImDrawList* list, f32 x0, f32 x1, f32 y, ImU32 colour) {
    const ImU32 clear = OverlayGold(0);
    const f32 mid = (x0 + x1) * 0.5f;
    list->AddRectFilledMultiColor(ImVec2(x0, y), ImVec2(mid, y + 1.0f), clear, colour, colour, clear);
    list->AddRectFilledMultiColor(ImVec2(mid, y), ImVec2(x1, y + 1.0f), colour, clear, clear, colour);
}

// Draws the fill, then the glow, then the border on top. The glow lies outside min and max and
// reaches about 4.35 times the thickness, so a tight clip rectangle would cut it. Less than 2
// pixels either way draws nothing.
void GlowFrame(ImDrawList* list, ImVec2 min, ImVec2 max, f32 rounding, ImU32 top, ImU32 bottom, ImU32 border,
               f32 thickness) {
    const f32 w = max.x - min.x, h = max.y - min.y;
    if (w < 2.0f || h < 2.0f) return;
    const f32 r = std::min(0.5f * std::min(w, h), 0.7f * rounding);
    // Marks where the fill's vertices begin, so that the gradient shades these and no earlier
    // ones. The shading keeps their alpha, so the fill has top's alpha throughout and bottom's has
    // no effect.
    const int first = list->VtxBuffer.Size;
    list->AddRectFilled(min, max, top, r);
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(list, first, list->VtxBuffer.Size, min, ImVec2(min.x, max.y), top,
                                                  bottom);
    const f32 border_alpha = f32(border >> IM_COL32_A_SHIFT & 0xFF);
    // From the outermost ring inwards, each stronger than the last: a border alpha of 255 gives
    // 15, 31 and 46. Scaling by the border's alpha lets the glow fade along with it.
    for (int k = 3; k >= 1; k--) {
        const f32 grow = 1.2f * thickness * f32(k);
        const int alpha = int(0.06f * f32(4 - k) * border_alpha + 0.5f);
        list->AddRect(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow),
                      IM_COL32(238, 198, 96, alpha), r + grow, 0, 1.5f * thickness);
    }
    list->AddRect(min, max, border, r, 0, 1.6f * thickness);
}

// Includes the spacing that follows the text. The wrap width is what is left in the current
// window, so this has to be asked where the text will be drawn.
f32 WrappedTextHeight(const char* text) {
    return ImGui::CalcTextSize(text, nullptr, false, ImGui::GetContentRegionAvail().x).y +
           ImGui::GetStyle().ItemSpacing.y;
}

// Opens the page's child window for the current tab only; after true the caller has to end that
// child. The negative height leaves footer_height free below it.
bool BeginTabPage(const PageContext& page, i32 tab) {
    if (tab != page.overlay->current_tab) return false;
    bridge_begin_child_nav_flattened("##page", ImVec2(0, -*page.footer_height), ImGuiChildFlags_None, 0);
    // The tabs share the child "##page" and with it one scroll position, so a new tab goes back to
    // the top. SetScrollY acts on the current window and so has to come after the child is begun.
    if (page.tab_changed && !page.first) ImGui::SetScrollY(0);
    return true;
}

// Draws the combo of choices and, while Custom is chosen, an editor line below it. own colours the
// swatch of Default and same that of the choice -1, while now is where Custom starts. The pushed
// row_id keeps the rows apart, as their items have the same names.
void ColorRow(const RowContext& row, const char* label, ColourChoice* setting, i32 row_id, i32 own, i32 now, i32 same) {
    ImGui::PushID(row_id);
    RowLabel(label, *row.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##color", choice_name(setting->index), ImGuiComboFlags_HeightLarge)) {
        const f32 line = ImGui::GetTextLineHeight();
        for (i32 choice = row_id > 2 ? -1 : 0; choice <= 14; choice++) {
            // Random keeps the -1, having no colour to show. Black is 0 and does get a swatch, so
            // the test below is for zero or more.
            i32 swatch = -1;  // none
            if (choice == -1) swatch = same;
            if (choice == 0) swatch = own;
            if (choice >= 1 && choice <= 12) swatch = i32(settings_named_colour(choice));
            if (choice == 14) swatch = setting->rgb;
            const bool current = choice == setting->index;
            ImGui::PushID(choice);
            // The label is hidden because the name is drawn later, after the swatch. The pushed
            // choice is what gives each entry an id of its own.
            const bool picked = ImGui::Selectable("##pick", current, 0, ImVec2(0, line));
            if (current) ImGui::SetItemDefaultFocus();
            const ImVec2 at = ImGui::GetItemRectMin();
            f32 text_x = at.x;
            if (swatch >= 0) {
                const u32 rgb = u32(swatch) & 0xFFFFFF;
                ImGui::GetWindowDrawList()->AddRectFilled(
                    at, ImVec2(at.x + 1.6f * line, at.y + line),
                    IM_COL32(int(rgb >> 16 & 0xFF), int(rgb >> 8 & 0xFF), int(rgb & 0xFF), 255), 0.2f * line);
                text_x += 1.6f * line + ImGui::GetStyle().ItemInnerSpacing.x;
            }
            // Over the item, not beside it: the list keeps the combo's width.
            ImGui::GetWindowDrawList()->AddText(ImVec2(text_x, at.y), ImGui::GetColorU32(ImGuiCol_Text),
                                                choice_name(choice));
            ImGui::PopID();
            if (picked && !current) {
                setting->index = choice;
                *row.changed = true;
                // The test for 0 comes before the mask, so a now of 0x1000000 counts as a colour
                // and gives black, while 0 falls back to own. Leaving Custom and picking it again
                // replaces the earlier rgb in the same way.
                if (choice == 14) setting->rgb = (now != 0 ? now : own) & 0xFFFFFF;
            }
        }
        ImGui::EndCombo();
    }
    // Row 0 alone calls the focus callback, which may be empty.
    if (row_id == 0 && row.focus) row.focus();
    // Tested after the combo, so the editor appears in the same frame in which Custom is picked.
    if (setting->index == 14) {
        RowLabel("", *row.label_x);
        ImGui::SetNextItemWidth(-FLT_MIN);
        const u32 rgb = u32(setting->rgb);
        f32 c[3] = {f32(rgb >> 16 & 0xFF) / 255.0f, f32(rgb >> 8 & 0xFF) / 255.0f, f32(rgb & 0xFF) / 255.0f};
        if (ImGui::ColorEdit3("##custom", c, ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_PickerHueWheel)) {
            u32 packed_rgb = 0;
            // Red ends in the highest of the three bytes: 0x1F, 0x8A and 0x1C give 0x1F8A1C.
            // Rounding brings an unedited channel back to the same byte, where cutting could lose
            // one.
            for (f32 v : c) packed_rgb = packed_rgb << 8 | u32(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
            setting->rgb = i32(packed_rgb);
            *row.changed = true;
        }
    }
    ImGui::PopID();
}

// Has to come straight after the field, because both checks ask about the last item. During the
// edit the buffer is copied into the model; in the frame the edit ends, a differing model is
// copied back, cut to size - 1 characters. At other times neither changes.
void SyncTextField(std::string* model, char* buffer, size_t size) {
    if (ImGui::IsItemActive()) {
        *model = buffer;
    } else if (ImGui::IsItemDeactivated() && *model != buffer && size > 0) {
        std::snprintf(buffer, size, "%s", model->c_str());
    }
}

// A null provider, a null name and an empty name all give the fallback. The name is copied into
// the result, so a provider may reuse one buffer even when two names are joined.
std::string ProviderNameOr(const char* (*provider)(unsigned), u32 id, const char* fallback) {
    const char* text = provider ? provider(id) : nullptr;
    if (text && text[0]) return text;
    return fallback ? fallback : "";
}

// The permutation holds two bits for each letter, A's lowest, with the index in "ABXY" of the
// letter to show. 0xE1 is 11 10 00 01: A reads 1 and becomes B, B reads 0 and becomes A, X and Y
// keep their own. Only the first character is looked at, and one that is no face letter comes back
// unchanged.
std::string RemapFaceLetter(const char* text, u32 permutation) {
    const char c = text[0];
    const char* faces = "ABXY";
    // strchr would also find the terminator and give index 4, past the four letters, so an empty
    // text is kept from it.
    const char* at = c ? std::strchr(faces, c) : nullptr;
    if (!at) return std::string(1, c);
    const u32 k = u32(at - faces);
    return std::string(1, faces[(permutation >> (2 * k)) & 3]);
}

std::string ExpandButtonNames(const char* text) {
    Expansion x;
    // The state is read before the loop, so all the placeholders of one text use the same values.
    const i32 style = embr_buttons_style.load();
    x.keyboard = style == button_style_keyboard;
    x.layout = embr_buttons_layout.load();
    x.key = embr_buttons_key_provider.load();
    x.action = embr_buttons_action_provider.load();
    x.control = embr_buttons_control_provider.load();
    // The keyboard needs only the key provider. A controller needs both of the others, as {Close}
    // joins a name from each.
    x.fallback = style == button_style_none || (x.keyboard && !x.key) || (!x.keyboard && (!x.action || !x.control));
    std::string out;
    const std::string in = text ? text : "";
    size_t at = 0;
    while (at < in.size()) {
        const size_t open = in.find('{', at);
        const size_t close = open == std::string::npos ? open : in.find('}', open + 1);
        // An open brace without an end stops the search, and the rest is copied with its brace: "a
        // {A} b {B" has only its first placeholder expanded.
        if (close == std::string::npos) {
            out += in.substr(at);
            break;
        }
        out += in.substr(at, open - at);
        out += ButtonNameFor(x, in.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return out;
}

}  // namespace EMBR
