// What the overlay uses of Dear ImGui 1.91.9b and the Dear ImGui it is
// built with (1.90.1, Debian's) lacks, in one place: the swapped gamepad
// face buttons, the navigation cursor, the renamed tab and cursor colours
// and child windows that flatten into their parent's navigation. With a
// Dear ImGui that has them all this header passes straight through.
#pragma once
#include "imgui.h"
#include "imgui_internal.h"

#if IMGUI_VERSION_NUM >= 19190

inline void bridge_set_swap_gamepad_buttons(ImGuiIO& io, bool swap) {
    io.ConfigNavSwapGamepadButtons = swap;
}
// The key Dear ImGui is handed, and is asked about, for a gamepad key.
inline ImGuiKey bridge_pad_key(ImGuiKey key) {
    return key;
}
inline void bridge_set_nav_cursor_visible(ImGuiContext& g, bool visible) {
    g.NavCursorVisible = visible;
}
inline bool bridge_nav_cursor_visible(const ImGuiContext& g) {
    return g.NavCursorVisible;
}
inline void bridge_set_tab_overline_size(ImGuiStyle& style, float size) {
    style.TabBarOverlineSize = size;
}
inline bool bridge_begin_child_nav_flattened(const char* id, const ImVec2& size, ImGuiChildFlags child_flags,
                                             ImGuiWindowFlags window_flags) {
    return ImGui::BeginChild(id, size, child_flags | ImGuiChildFlags_NavFlattened, window_flags);
}
inline void bridge_render_nav_cursor(const ImRect& box, ImGuiID id) {
    ImGui::RenderNavCursor(box, id);
}
// An invisible button the keyboard and the gamepad can reach.
constexpr ImGuiButtonFlags bridge_nav_invisible_button = ImGuiButtonFlags_EnableNav;

#else

// Dear ImGui 1.90.1 activates with the bottom face key and cancels with the
// right one, fixed. The swap is made where keys enter and where a key is
// asked about: a gamepad key queued as the right face key reaches Dear
// ImGui as the bottom one (and so activates), and asking about the right
// face key asks about the bottom one.
inline bool& bridge_swapped_gamepad_buttons() {
    static bool swapped = false;
    return swapped;
}
inline void bridge_set_swap_gamepad_buttons(ImGuiIO&, bool swap) {
    bridge_swapped_gamepad_buttons() = swap;
}
inline ImGuiKey bridge_pad_key(ImGuiKey key) {
    if (!bridge_swapped_gamepad_buttons()) return key;
    if (key == ImGuiKey_GamepadFaceDown) return ImGuiKey_GamepadFaceRight;
    if (key == ImGuiKey_GamepadFaceRight) return ImGuiKey_GamepadFaceDown;
    return key;
}
// The cursor is the highlight that 1.90.1 hides while the mouse is in use.
inline void bridge_set_nav_cursor_visible(ImGuiContext& g, bool visible) {
    g.NavDisableHighlight = !visible;
}
inline bool bridge_nav_cursor_visible(const ImGuiContext& g) {
    return !g.NavDisableHighlight;
}
// No overline is drawn over a selected tab here.
inline void bridge_set_tab_overline_size(ImGuiStyle&, float) {}
inline bool bridge_begin_child_nav_flattened(const char* id, const ImVec2& size, ImGuiChildFlags child_flags,
                                             ImGuiWindowFlags window_flags) {
    return ImGui::BeginChild(id, size, child_flags, window_flags | ImGuiWindowFlags_NavFlattened);
}
// The cursor on an item is its highlight.
inline void bridge_render_nav_cursor(const ImRect& box, ImGuiID id) {
    ImGui::RenderNavHighlight(box, id);
}
// Invisible buttons are reachable by the keyboard and the gamepad here.
constexpr ImGuiButtonFlags bridge_nav_invisible_button = ImGuiButtonFlags_None;

// The colours under their later names; the two overline colours have no
// slot (a negative index: nothing to set).
constexpr ImGuiCol ImGuiCol_TabSelected = ImGuiCol_TabActive;
constexpr ImGuiCol ImGuiCol_TabDimmed = ImGuiCol_TabUnfocused;
constexpr ImGuiCol ImGuiCol_TabDimmedSelected = ImGuiCol_TabUnfocusedActive;
constexpr ImGuiCol ImGuiCol_NavCursor = ImGuiCol_NavHighlight;
constexpr ImGuiCol ImGuiCol_TabSelectedOverline = -1;
constexpr ImGuiCol ImGuiCol_TabDimmedSelectedOverline = -1;

#endif
