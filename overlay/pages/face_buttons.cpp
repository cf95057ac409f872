// The CONTROLS tab's face-button diagram: the controller's four face buttons
// in a diamond, marked as the device in use prints them (the PlayStation
// symbols, the Nintendo letters, or the letters of every other pad and the
// keyboard in their colours), each a button the mouse, the keyboard and the
// gamepad reach, labelled with the job it does in the game.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>

#include "game/extras/buttons.h"
#include "overlay/imgui_bridge.h"
#include "overlay/pages/pages.h"

namespace EMBR {

namespace {

struct Face {
    ImVec2 offset;  // from the diamond's centre, y down
    const char* nintendo_letter;
    const char* letter;
    ImVec4 letter_colour;
    ImVec4 symbol_colour;
};

// Gamepad buttons 0 to 3: bottom, right, left, top.
const Face faces[4] = {
    {ImVec2(0, 1), "B", "A", ImVec4(0.45f, 0.8f, 0.3f, 1), ImVec4(0.49f, 0.7f, 0.95f, 1)},    // cross
    {ImVec2(1, 0), "A", "B", ImVec4(0.93f, 0.33f, 0.3f, 1), ImVec4(0.95f, 0.36f, 0.38f, 1)},  // circle
    {ImVec2(-1, 0), "Y", "X", ImVec4(0.35f, 0.6f, 0.95f, 1), ImVec4(0.88f, 0.56f, 0.8f, 1)},  // square
    {ImVec2(0, -1), "X", "Y", ImVec4(0.98f, 0.8f, 0.25f, 1), ImVec4(0.3f, 0.82f, 0.7f, 1)},   // triangle
};

const ImVec4 text_colour(1.0f, 0.97f, 0.9f, 1);
const ImVec4 lit_gold(1.0f, 0.82f, 0.16f, 1);

// The PlayStation symbol of face i, centred on p.
void draw_symbol(ImDrawList* list, int i, ImVec2 p, f32 r) {
    const f32 g = 0.48f * r, t = std::max(2.0f, 0.14f * r);
    const ImU32 col = ImGui::GetColorU32(faces[i].symbol_colour);
    switch (i) {
    case 0:
        list->AddLine(ImVec2(p.x - g, p.y - g), ImVec2(p.x + g, p.y + g), col, t);
        list->AddLine(ImVec2(p.x - g, p.y + g), ImVec2(p.x + g, p.y - g), col, t);
        break;
    case 1: list->AddCircle(p, 1.05f * g, col, 32, t); break;
    case 2:
        list->AddRect(ImVec2(p.x - 0.9f * g, p.y - 0.9f * g), ImVec2(p.x + 0.9f * g, p.y + 0.9f * g), col, 0, 0, t);
        break;
    default:
        list->AddTriangle(ImVec2(p.x, p.y - 1.05f * g), ImVec2(p.x - 1.1f * g, p.y + 0.75f * g),
                          ImVec2(p.x + 1.1f * g, p.y + 0.75f * g), col, t);
        break;
    }
}

}  // namespace

i32 DrawFaceButtons(const i32 actions[4], const std::function<std::string(i32)>& label) {
    const f32 f = ImGui::GetFontSize();
    const f32 c = 1.25f * f;
    const f32 r = std::round(c);
    const f32 e = std::round(2.15f * r);
    const f32 h = 2.0f * r + 2.0f * e + 0.4f * f;
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const f32 a = ImGui::GetContentRegionAvail().x;
    const ImVec2 centre(o.x + std::max((a - 2.0f * e) * 0.5f - 4.0f * f, 12.0f * f + r), o.y + h * 0.5f);
    const i32 style = embr_buttons_style.load();
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    i32 clicked = -1;
    for (int i = 0; i < 4; i++) {
        const ImVec2 p(centre.x + faces[i].offset.x * e, centre.y + faces[i].offset.y * e);
        ImGui::SetCursorScreenPos(ImVec2(p.x - r, p.y - r));
        ImGui::PushID(300 + i);
        const bool pressed = ImGui::InvisibleButton("face", ImVec2(2.0f * r, 2.0f * r), bridge_nav_invisible_button);
        const bool lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
        ImGui::PopID();

        list->AddCircleFilled(
            p, r, ImGui::GetColorU32(lit ? ImVec4(0.42f, 0.26f, 0.13f, 1) : ImVec4(0.2f, 0.12f, 0.06f, 0.95f)), 40);
        if (lit)
            list->AddCircle(p, r, ImGui::GetColorU32(ImVec4(0.93f, 0.24f, 0.2f, 1)), 40, 3.0f);
        else
            list->AddCircle(p, r, ImGui::GetColorU32(ImVec4(1.0f, 0.82f, 0.16f, 0.7f)), 40, 1.5f);

        if (style == button_style_playstation) {
            draw_symbol(list, i, p, r);
        } else {
            const bool nintendo = style == button_style_nintendo;
            const char* letter = nintendo ? faces[i].nintendo_letter : faces[i].letter;
            const ImVec2 size = font->CalcTextSizeA(c, FLT_MAX, 0.0f, letter);
            list->AddText(font, c, ImVec2(p.x - size.x * 0.5f, p.y - size.y * 0.5f),
                          ImGui::GetColorU32(nintendo ? text_colour : faces[i].letter_colour), letter);
        }

        const std::string text = label(actions[i]);
        if (!text.empty()) {
            const ImVec2 size = ImGui::CalcTextSize(text.c_str());
            const f32 y = p.y - size.y * 0.5f;
            const f32 x = i == 2 ? p.x - r - 0.6f * f - size.x : p.x + r + 0.6f * f;
            list->AddText(ImVec2(x, y), ImGui::GetColorU32(lit ? lit_gold : text_colour), text.c_str());
        }
        if (pressed) clicked = i;
    }
    // The layout goes on under the diagram.
    ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + h));
    ImGui::Dummy(ImVec2(a, 0));
    return clicked;
}

}  // namespace EMBR
