// The overlay's input queue and its frame: the queued input handed to Dear
// ImGui, the frame's time, size and scale, and what the frame draws itself
// (the start hint, the frames-per-second readout and the name prompt).
#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "base/log.h"
#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "overlay/widgets.h"
#include "platform/system.h"

namespace {

// Taken from the live style once, on the first frame; every frame scales a
// fresh copy of it.
ImGuiStyle* base_style = nullptr;
// VXN_INPUT_TRACE, read on the first pad press (-1 not read yet).
int input_trace = -1;

// The window is laid out for this size at scale 1.
constexpr f32 reference_width = 820.0f, reference_height = 740.0f;

// The range test leans on the order of Dear ImGui's key enum, where the buttons run from Start to
// R3 and the stick directions come after. Moving a stick therefore does not count as a pad press
// in Frame.
bool is_pad_button(i32 key) {
    return key >= ImGuiKey_GamepadStart && key <= ImGuiKey_GamepadR3;
}

ImU32 rgba(int r, int g, int b, int a) {
    return IM_COL32(r, g, b, a);
}

}  // namespace

// With base_style null the next Frame copies the live style again, and with input_trace at -1 the
// next pad press asks the environment again.
void overlay_frame_reset_for_test() {
    delete base_style;
    base_style = nullptr;
    input_trace = -1;
}

namespace EMBR {

// The Push methods only append to input_queue, under the mutex that Frame holds while it drains
// it. The event's fields are kind, code, down, x and y, and the kind numbers 0 to 5 must match the
// cases of the switch in Frame.
void Overlay::PushKey(i32 key, bool down) {
    std::lock_guard<std::mutex> lock(mutex);
    input_queue.push_back({0, key, down, 0, 0});
}

void Overlay::PushAnalogKey(i32 key, bool down, f32 value) {
    std::lock_guard<std::mutex> lock(mutex);
    input_queue.push_back({1, key, down, value, 0});
}

void Overlay::PushMousePos(f32 x, f32 y) {
    std::lock_guard<std::mutex> lock(mutex);
    input_queue.push_back({2, 0, false, x, y});
}

void Overlay::PushMouseButton(i32 button, bool down) {
    std::lock_guard<std::mutex> lock(mutex);
    input_queue.push_back({3, button, down, 0, 0});
}

void Overlay::PushWheel(f32 amount) {
    std::lock_guard<std::mutex> lock(mutex);
    input_queue.push_back({4, 0, false, 0, amount});
}

// Each code point becomes an event of its own, so the two bytes C3 A9 queue one event with code
// 233 and move p on by 2. One lock spans the whole loop, which keeps the characters of a text
// together in the queue.
void Overlay::PushText(const char* text) {
    if (!text) return;
    std::lock_guard<std::mutex> lock(mutex);
    const char* p = text;
    for (;;) {
        unsigned int c = 0;
        const int used = ImTextCharFromUtf8(&c, p, nullptr);
        // At the terminator the decoder yields character 0, and that is what ends the loop. The
        // text must be null-terminated, as no end pointer is passed.
        if (used <= 0 || c == 0) break;
        input_queue.push_back({5, i32(c), false, 0, 0});
        p += used;
    }
}

// Input, time, size and scale must all be set before ImGui::NewFrame, which works from them;
// drawing sits between NewFrame and Render. The mutex is not recursive and DrawNamePrompt takes it
// itself, so Frame holds it only in short blocks and never across a Draw call.
void Overlay::Frame(i32 width, i32 height, void (*new_frame)()) {
    // 1, 2.
    ImGui::SetCurrentContext(imgui_context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(f32(width), f32(height));
    const f64 now = overlay_steady_seconds();
    // Dear ImGui needs a time step above zero, hence the lower bound. The upper one keeps a long
    // pause from becoming one huge step: after 3 s without a frame the step is still 0.25 s.
    io.DeltaTime = f32(std::min(0.25, std::max(0.00001, now - last_frame_time)));
    last_frame_time = now;

    // 3. An average over windows of at least a second.
    const u64 counter = overlay_frame_counter;
    // 150 frames over 1.25 s give 120. Until the next window is full, fps keeps its last value,
    // and the one-second minimum also rules out a division by zero.
    if (now - fps_mark_time >= 1.0) {
        fps = f32(f64(counter - fps_mark_count) / (now - fps_mark_time));
        fps_mark_count = counter;
        fps_mark_time = now;
    }

    // 4, 5.
    const bool shown = visible.load();
    bool pad_pressed = false;
    {
        // Held from the first event through the clear, so an event pushed meanwhile waits and
        // lands in the next frame's queue instead of being cleared unseen.
        std::lock_guard<std::mutex> lock(mutex);
        for (const OverlayInputEvent& e : input_queue) {
            switch (e.kind) {
            case 0:
                // The bridge may exchange the two face buttons for Dear ImGui. The test below uses
                // the queued code, which gives the same answer because both lie in the button
                // range.
                io.AddKeyEvent(bridge_pad_key(ImGuiKey(e.code)), e.down);
                if (e.down && is_pad_button(e.code)) pad_pressed = true;
                break;
            case 1: io.AddKeyAnalogEvent(bridge_pad_key(ImGuiKey(e.code)), e.down, e.x); break;
            case 2: io.AddMousePosEvent(e.x, e.y); break;
            case 3: io.AddMouseButtonEvent(e.code, e.down); break;
            case 4: io.AddMouseWheelEvent(0, e.y); break;
            case 5: io.AddInputCharacter(unsigned(e.code)); break;
            default: break;
            }
        }
        input_queue.clear();
    }

    // 6. Nothing stays held in Dear ImGui while the menu is hidden.
    if (!shown) {
        // Repeated on every hidden frame, so a key or left click whose release was missed is not
        // still held when the menu comes back.
        io.ClearInputKeys();
        io.AddMouseButtonEvent(0, false);
    }

    // 7.
    const f32 fit = std::min(f32(width) / reference_width, f32(height) / reference_height);
    f32 menu_scale;
    {
        std::lock_guard<std::mutex> lock(mutex);
        menu_scale = settings.menu_scale;
    }
    // The cap follows the window height and the user's setting, while fit keeps the layout inside
    // the window. At 1280 by 720 fit is about 0.97; a menu_scale of 1 gives a cap of 0.67, which
    // wins, and a menu_scale of 2 gives 1.33, so fit wins.
    const f32 cap = menu_scale * std::min(3.0f, std::max(0.6f, f32(height) / 1080.0f));
    const f32 scale = std::min(fit, cap);

    // 8.
    ImGuiStyle& style = ImGui::GetStyle();
    // ScaleAllSizes multiplies the sizes in place, so scaling the live style again each frame
    // would compound. It also means that a change made to the live style after the first frame is
    // overwritten here.
    if (!base_style) base_style = new ImGuiStyle(style);
    style = *base_style;
    style.ScaleAllSizes(scale);
    // Makes the text 24 pixels high at scale 1 whatever size the font was loaded at. With
    // font_size 48 and scale 0.5 the factor is 0.25, which gives 12 pixels.
    io.FontGlobalScale = 24.0f * scale / font_size;

    // 9.
    if (pad_pressed) {
        bridge_set_nav_cursor_visible(*imgui_context, true);
        if (input_trace < 0) input_trace = plat::env_get("VXN_INPUT_TRACE") ? 1 : 0;
        if (input_trace) {
            const ImGuiContext& g = *imgui_context;
            log_printf("overlay: pad press: nav id %08x, window %s, visible %d\n", unsigned(g.NavId),
                       g.NavWindow ? g.NavWindow->Name : "none", shown ? 1 : 0);
        }
    }

    // 10.
    new_frame();
    ImGui::NewFrame();

    // 11, 12.
    const bool launcher = launcher_mode.load();
    if (!launcher) DrawStartHint(scale, f32(width), f32(height));
    bool show_fps;
    {
        std::lock_guard<std::mutex> lock(mutex);
        show_fps = settings.show_fps;
    }
    if (!launcher && show_fps) DrawFpsCounter(scale, f32(width));

    // 13, 14.
    bool text = false;
    if (shown) {
        // Only the first frame after being hidden takes the focus; doing it on every frame would
        // keep pulling it back to this window.
        if (!drawn_last_frame) ImGui::SetNextWindowFocus();
        if (prompt_state.load() == 1)
            DrawNamePrompt(scale, !drawn_last_frame);
        else
            DrawMenu(scale, !drawn_last_frame);
        drawn_last_frame = true;
        text = io.WantTextInput;
    } else {
        // shown was read once near the top, so a prompt that closes itself is still drawn to its
        // end and counts as hidden from the next frame. That frame also publishes false for
        // wants_text_input.
        drawn_last_frame = false;
    }
    wants_text_input.exchange(text);

    // 15.
    ImGui::Render();
}

// A negative start_hint_since means no hint. The age is measured against last_frame_time, which
// Frame must have updated first.
void Overlay::DrawStartHint(f32 s, f32, f32 height) {
    const f64 since = start_hint_since.load();
    if (since < 0) return;
    // Fully shown for 7 s, then faded out over 2 s.
    const f64 t = last_frame_time - since;
    // u runs from 0 at 7 s to 1 at 9 s, and the next line smooths it: at 7.5 s u is 0.25 and alpha
    // about 0.84, at 8 s both are 0.5.
    const f64 u = std::clamp((t - 7.0) * 0.5, 0.0, 1.0);
    const f64 alpha = 1.0 - u * u * (3.0 - 2.0 * u);
    if (alpha <= 0) {
        // Storing -1 makes the later frames leave at the first test.
        start_hint_since.exchange(-1.0);
        return;
    }
    const std::string expanded = ExpandButtonNames("Press {Choose} to start        F1 or Back + Start: settings");
    const char* text = expanded.c_str();
    ImFont* font = ImGui::GetFont();
    const f32 size = 22.0f * s;
    const ImVec2 box = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    const f32 pad = 10.0f * s, margin = 18.0f * s;
    // Measured up from the bottom edge: with s 1, height 720 and text 22 high, y is 670 and the
    // box ends at 702, 18 above the edge.
    const ImVec2 pos(margin + pad, height - margin - pad - box.y);
    ImDrawList* list = ImGui::GetForegroundDrawList();
    list->AddRectFilled(ImVec2(pos.x - pad, pos.y - pad), ImVec2(pos.x + box.x + pad, pos.y + box.y + pad),
                        rgba(30, 17, 10, int(200.0 * alpha)), 6.0f * s);
    list->AddText(font, size, pos, rgba(255, 247, 230, int(255.0 * alpha)), text);
}

void Overlay::DrawFpsCounter(f32 s, f32 width) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f FPS", fps);
    ImFont* font = ImGui::GetFont();
    const f32 size = 18.0f * s;
    const ImVec2 box = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    const ImVec2 pos((width - box.x) * 0.5f, 8.0f * s);
    ImDrawList* list = ImGui::GetForegroundDrawList();
    list->AddRectFilled(ImVec2(pos.x - 6.0f * s, pos.y - 3.0f * s),
                        ImVec2(pos.x + box.x + 6.0f * s, pos.y + box.y + 3.0f * s), rgba(0, 0, 0, 140), 4.0f * s);
    list->AddText(font, size, pos, rgba(220, 240, 255, 255), text);
}

// Drawn while prompt_state is 1. The answer is left in prompt_state and prompt_text, and focus is
// true only on the first frame after being hidden.
void Overlay::DrawNamePrompt(f32 s, bool focus) {
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 size(560.0f * s, 250.0f * s);
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::Begin("##nameprompt", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings);

    ImDrawList* list = ImGui::GetWindowDrawList();
    // Lets GlowFrame draw beyond the window's own clip rectangle; the matching pop must come
    // before the widgets.
    list->PushClipRectFullScreen();
    const ImVec2 from = ImGui::GetWindowPos(), to(from.x + size.x, from.y + size.y);
    GlowFrame(list, from, to, 22.0f * s, rgba(68, 42, 24, 255), rgba(32, 19, 11, 255), rgba(238, 198, 96, 191),
              1.5f * s);
    list->PopClipRect();

    ImGui::TextColored(ImVec4(238 / 255.0f, 198 / 255.0f, 96 / 255.0f, 1.0f), "Your name");
    ImGui::Spacing();
    bool entered;
    i32 max;
    {
        // InputText edits prompt_text in place, so the lock has to cover the call itself.
        std::lock_guard<std::mutex> lock(mutex);
        max = prompt_max;
        // Applies to the next widget, so it must stay ahead of the InputText.
        if (focus) ImGui::SetKeyboardFocusHere(0);
        ImGui::SetNextItemWidth(-FLT_MIN);
        // One byte more than prompt_max for the terminator, and never over 64: a maximum of 10
        // passes 11, a maximum of 100 passes 64.
        entered = ImGui::InputText("##name", prompt_text, size_t(std::min(max + 1, 64)),
                                   ImGuiInputTextFlags_EnterReturnsTrue);
    }
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(236 / 255.0f, 220 / 255.0f, 186 / 255.0f, 1.0f));
    ImGui::TextWrapped(
        "Up to %d letters. Enter or OK keeps it, Esc or Cancel goes back. On a Steam Deck, Steam + X opens a "
        "keyboard.",
        max);
    ImGui::PopStyleColor();
    ImGui::Spacing();
    const ImGuiStyle& style = ImGui::GetStyle();
    const bool ok = ImGui::Button("OK", ImVec2((ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) * 0.5f, 0));
    ImGui::SameLine();
    const bool cancel = ImGui::Button("Cancel", ImVec2(-FLT_MIN, 0));
    // Asked through the same mapping that Frame applies to queued keys, so the same physical
    // button cancels whether or not the face buttons are swapped.
    const bool closed = ImGui::IsKeyPressed(ImGuiKey_Escape, true) ||
                        ImGui::IsKeyPressed(bridge_pad_key(ImGuiKey_GamepadFaceRight), true);
    ImGui::End();

    if (closed || entered || ok || cancel) {
        bool empty;
        {
            std::lock_guard<std::mutex> lock(mutex);
            empty = prompt_text[0] == 0;
        }
        // 2 means a name was accepted, 3 that there is none; Enter or OK on an empty field also
        // gives 3. The answer is stored before visible drops, so a thread that sees the menu
        // hidden by this can already read it.
        prompt_state.exchange((entered || ok) && !empty ? 2 : 3);
        visible.exchange(false);
    }
}

}  // namespace EMBR
