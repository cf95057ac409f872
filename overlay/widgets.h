// The overlay's own widgets, which give every page the same look (a label
// column with the controls lined up at one x, gold toggle switches, dimmed
// help lines, letter-spaced headings, fading rules), the tunic section's
// colour row, and the expansion of placeholders such as {MenuChoose} into
// the names of the buttons or keys of the device in use. Main thread only,
// inside the overlay's Dear ImGui frame.
#pragma once
#include <functional>
#include <string>

#include "base/settings.h"
#include "overlay/imgui_bridge.h"
#include "platform/types.h"

namespace EMBR {

class Overlay;

// What the rows of one page share.
struct RowContext {
    const f32* label_x;           // where every label cell ends and its control begins
    bool* changed;                // set by a row that edited its value
    std::function<void()> focus;  // the menu's focus callback (may be empty)
};

// What the tab pages share with the menu window.
struct PageContext {
    Overlay* overlay;
    const f32* footer_height;
    bool tab_changed;
    bool first;
};

void RowLabel(const char* text, f32 x);
void HelpText(const char* text);
bool ToggleSwitch(const char* label, bool* value);
void PercentSlider(const RowContext& row, const char* label, const char* id, f32* factor);
void SectionTitle(const char* text);
// A restart hint: the text in the ready green and, on the same line, a small
// button (label "Restart now" with an id of its own after "##"): true when it
// was pressed.
bool RestartLine(const char* text, const char* button);
// A combo over a list of names: the entry shown (none when index is outside
// the list), each entry selectable, the shown one the default focus; true
// when the player picked another entry (then *index is it).
bool ChoiceCombo(const char* id, const char* const* names, i32 count, i32* index);
f32 DrawSpacedText(ImDrawList* list, ImFont* font, f32 size, ImVec2 at, ImU32 colour, const char* text, f32 spacing,
                   ImU32 outline);
f32 SpacedTextWidth(ImFont* font, f32 size, const char* text, f32 spacing);
void FadingRule(ImDrawList* list, f32 x0, f32 x1, f32 y, ImU32 colour);
void GlowFrame(ImDrawList* list, ImVec2 min, ImVec2 max, f32 rounding, ImU32 top, ImU32 bottom, ImU32 border,
               f32 thickness);
f32 WrappedTextHeight(const char* text);
// Opens the page of tab in a child region when it is the current tab (the
// caller ends the region after the page).
bool BeginTabPage(const PageContext& page, i32 tab);
// A colour setting's row; colours are 0xRRGGBB, possibly with 0x1000000
// added, or 0 for none.
void ColorRow(const RowContext& row, const char* label, ColourChoice* setting, i32 row_id, i32 own, i32 now, i32 same);
// Keeps a model text and an input field's buffer in step (called right
// after the field).
void SyncTextField(std::string* model, char* buffer, size_t size);

// The text with each {Name} replaced by the name of the button or key of
// the device in use; a "{" without a later "}" stays as it is.
std::string ExpandButtonNames(const char* text);
// The provider's text for id, or the fallback when it has none.
std::string ProviderNameOr(const char* (*provider)(unsigned), u32 id, const char* fallback);
// The text's first character, a face letter moved through the permutation
// (two bits a letter, A B X Y; 0xE4 leaves them).
std::string RemapFaceLetter(const char* text, u32 permutation);

// The status colours: green for ready and done, red for problems, amber for
// offers and work under way.
extern const ImVec4 status_green, status_red, status_amber;
// Text in a colour, wrapped at the window's edge; the width of each of two
// buttons on one line.
void ColouredText(const ImVec4& colour, const std::string& text);
f32 HalfWidth();

// The recurring colours, packed, with an alpha from 0 to 1.
ImU32 OverlayGold(f32 alpha);
ImU32 OverlayRed(f32 alpha);
ImU32 OverlayParchment(f32 alpha);

}  // namespace EMBR
