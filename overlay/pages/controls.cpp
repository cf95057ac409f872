// The CONTROLS tab and the rows through which the player captures a new
// binding: a control's row with its binding or the capture's prompt, and the
// quick save or load row with its gamepad combination. The rows only post
// requests; the host starts and ends the captures and posts the page again.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace EMBR {

namespace {

using Kind = OverlayAction::Kind;

// A capture's seconds left until its deadline, whole and never below 0.
i32 seconds_left(f64 deadline) {
    return i32(std::max(0.0, std::ceil(deadline - overlay_steady_seconds())));
}

// A full-width button in the pressed colour while its capture runs: a
// click cancels the capture.
bool capture_button(const char* label) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]);
    const bool clicked = ImGui::Button(label, ImVec2(-FLT_MIN, 0));
    ImGui::PopStyleColor();
    return clicked;
}

}  // namespace

void DrawBindingRow(Overlay* overlay, const ControlsSnapshot& controls, const ControlRow& row, f32 label_x) {
    ImGui::PushID(row.id);
    RowLabel(row.label.c_str(), label_x);
    // "###bind" keeps the button's id while its text changes, so the focus
    // stays on it through the capture.
    if (row.id == controls.capture) {
        char prompt[96];
        if (row.id >= 200)
            std::snprintf(prompt, sizeof prompt, "Hold two gamepad buttons or more: %d   (Esc cancels)",
                          seconds_left(controls.combo_deadline));
        else
            std::snprintf(prompt, sizeof prompt, "Press a button, trigger or key...   (Esc cancels)");
        if (capture_button((std::string(prompt) + "###bind").c_str())) overlay->PostAction(Kind::CancelCapture, 0, "");
    } else if (ImGui::Button((row.binding + "###bind").c_str(), ImVec2(-FLT_MIN, 0))) {
        overlay->PostAction(Kind::CaptureBinding, row.id, "");
    }
    ImGui::PopID();
}

void DrawQuickActionRow(Overlay* overlay, const ControlsSnapshot& controls, const char* label, OverlayAction::Kind kind,
                        i32 index, f32 combo_width) {
    const f32 spacing = ImGui::GetStyle().ItemSpacing.x;
    if (ImGui::Button(label, ImVec2(ImGui::GetContentRegionAvail().x - combo_width - spacing, 0))) {
        overlay->PostAction(kind, 0, "");
        overlay->SetVisible(false);
    }
    ImGui::SameLine();
    const i32 id = 200 + index;
    ImGui::PushID(id);
    if (controls.capture == id) {
        char text[96];
        std::snprintf(text, sizeof text, "Hold the buttons: %d", seconds_left(controls.combo_deadline));
        if (capture_button((std::string(text) + "###combo").c_str())) overlay->PostAction(Kind::CancelCapture, 0, "");
    } else {
        const std::string& combo = index == 0 ? controls.quick_save_combo_text : controls.quick_load_combo_text;
        const std::string text = combo.empty() ? "Set a gamepad combo" : "Gamepad " + combo;
        if (ImGui::Button((text + "###combo").c_str(), ImVec2(-FLT_MIN, 0)))
            overlay->PostAction(Kind::CaptureBinding, id, "");
    }
    ImGui::PopID();
}

}  // namespace EMBR
