// The CONTROLS tab and the rows through which the player captures a new
// binding: a control's row with its binding or the capture's prompt, and the
// quick save or load row with its gamepad combination. The rows only post
// requests; the host starts and ends the captures and posts the page again.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "game/extras/buttons.h"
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

// The job of each face button as the diagram labels it.
std::string face_job(const ControlsSnapshot& controls, i32 control) {
    static const char* const jobs[4] = {"A: action, choose", "B: sword, back", "X: item", "Y: item"};
    if (control >= 0 && control < 4) return jobs[control];
    if (control == -1) return "Nothing";
    for (const ControlRow& row : controls.rows)
        if (row.id == control) return row.label;
    return "Another button";
}

const char* const rumble_names[4] = {"Off", "Low", "Medium", "High"};

// Two buttons side by side filling the line; which one was clicked (0 or
// 1), or -1. The focus callback runs after the first of them that is
// enabled.
i32 button_pair(const char* left, const char* right, bool left_enabled, const std::function<void()>& focus) {
    const f32 w = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    i32 clicked = -1;
    ImGui::BeginDisabled(!left_enabled);
    if (ImGui::Button(left, ImVec2(w, 0))) clicked = 0;
    ImGui::EndDisabled();
    if (left_enabled && focus) focus();
    ImGui::SameLine();
    if (ImGui::Button(right, ImVec2(w, 0))) clicked = 1;
    if (!left_enabled && focus) focus();
    return clicked;
}

// A percent slider row whose value shows in the overlay's page at once
// (field of the page) and is posted as kind once let go.
void percent_row(Overlay* overlay, const char* label, const char* id, i32 value, i32 low, i32 high,
                 i32 ControlsSnapshot::*field, Kind kind, f32 label_x) {
    RowLabel(label, label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::SliderInt(id, &value, low, high, "%d%% of its travel")) {
        std::lock_guard<std::mutex> lock(overlay->mutex);
        overlay->controls.*field = value;
    }
    if (ImGui::IsItemDeactivatedAfterEdit()) overlay->PostAction(kind, value, "");
}

// The short reference of what each control does, in the names of the
// device in use.
void reference_lines(const ControlsSnapshot& controls) {
    static const char* const expanded[] = {
        "Move: {Stick}        Action, merge: {A}        Sword: {B}        Items: {X} {Y}",
        "Items: {Select}        Gear: {Gear}        Pause: {Start}        {L}, {R}: as the game uses them",
        "The touch screen (the map, its pins) over the view: {ZL}; {ZL} or {B} puts it away",
        "Its pointer: the right stick (with the map up, either stick); touch: {ZR} (with the map up, {A})",
        "Settings: {Close}        Fullscreen: F11",
    };
    for (const char* line : expanded) HelpText(ExpandButtonNames(line).c_str());
    HelpText("Fast-forward, held: the right stick's click, or G");
    const i32 style = embr_buttons_style.load();
    if (style == button_style_xbox || style == button_style_playstation || style == button_style_nintendo) {
        HelpText(ExpandButtonNames("In the game's menus: {Choose} chooses, {Back} goes back        This menu: "
                                   "{MenuChoose}, {MenuBack}")
                     .c_str());
        if (controls.right_stick_dpad)
            HelpText("The 3DS D-pad: the right stick        The D-pad moves Tavian, as the left stick");
    } else if (style == button_style_keyboard) {
        HelpText("The touch screen: click it with the mouse");
    }
}

}  // namespace

void DrawControls(const PageRows& page) {
    Overlay* overlay = page.overlay;
    ControlsSnapshot controls;
    {
        std::lock_guard<std::mutex> lock(overlay->mutex);
        controls = overlay->controls;
    }
    const f32 label_x = page.label_x;

    SectionTitle("LAYOUT");
    const i32 layout = button_pair("Gamepad layout", "Keyboard layout", controls.controller_connected, page.focus);
    if (layout == 0) overlay->PostAction(Kind::ResetPadBindings, 0, "");
    if (layout == 1) overlay->PostAction(Kind::ResetKeyBindings, 0, "");

    SectionTitle("FACE BUTTONS");
    const i32 d = DrawFaceButtons(controls.face_actions, [&](i32 control) { return face_job(controls, control); });
    if (d >= 0) {
        // The button takes the next job (A, B, X, Y, A); the button that did
        // that job takes this one's old one. Shown at once, before the host
        // has carried it out.
        const i32 e = controls.face_actions[d];
        const i32 f = e >= 0 && e < 4 ? (e + 1) % 4 : 0;
        {
            std::lock_guard<std::mutex> lock(overlay->mutex);
            for (i32& action : overlay->controls.face_actions)
                if (action == f) action = e;
            overlay->controls.face_actions[d] = f;
        }
        overlay->PostAction(Kind::FaceButton, d * 256 + f, "");
    }
    const i32 preset = button_pair("Default (A at the bottom)", "As on the 3DS (A at the right)", true, {});
    if (preset == 0) overlay->PostAction(Kind::FaceButton, -1, "");
    if (preset == 1) overlay->PostAction(Kind::FaceButton, -2, "");
    HelpText(ExpandButtonNames("Press a button above to change what it does (the button that did that takes its old "
                               "job). The game's menus follow it as play does: the button for A chooses in menus and "
                               "talks, picks up and reads in play; the one for B goes back and swings the sword. This "
                               "settings menu always chooses with {MenuChoose} and goes back with {MenuBack}.")
                 .c_str());

    SectionTitle("OPTIONS");
    bool right_stick = controls.right_stick_dpad;
    if (ToggleSwitch("3DS D-pad on the right stick (the D-pad moves Tavian); on by default", &right_stick))
        overlay->PostAction(Kind::RightStickDpad, right_stick ? 1 : 0, "");
    RowLabel("Rumble", label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    i32 level = std::clamp(controls.rumble_level, 0, 3);
    if (ImGui::SliderInt("##rumble", &level, 0, 3, rumble_names[std::clamp(level, 0, 3)]))
        overlay->PostAction(Kind::RumbleLevel, level, "");
    bool heartbeat = controls.heartbeat;
    if (ToggleSwitch("Heartbeat rumble while the hearts are low", &heartbeat))
        overlay->PostAction(Kind::HeartbeatRumble, heartbeat ? 1 : 0, "");
    percent_row(overlay, "Trigger press point", "##triggerpress", controls.trigger_press, 10, 90,
                &ControlsSnapshot::trigger_press, Kind::TriggerPress, label_x);
    percent_row(overlay, "Stick dead zone", "##stickdead", controls.stick_deadzone, 0, 30,
                &ControlsSnapshot::stick_deadzone, Kind::StickDeadzone, label_x);

    SectionTitle("BUTTONS");
    for (const ControlRow& row : controls.rows)
        if (row.id <= 199) DrawBindingRow(overlay, controls, row, label_x);
    SectionTitle("QUICK SAVE AND LOAD");
    for (const ControlRow& row : controls.rows)
        if (row.id > 199) DrawBindingRow(overlay, controls, row, label_x);

    SectionTitle("REFERENCE");
    reference_lines(controls);
}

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
