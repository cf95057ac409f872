// The overlay drawn on the CPU alone, for its tests and the pages' tests:
// Overlay::Frame with a new-frame function that builds the font atlas and
// renders nothing, on a Dear ImGui built with its item hooks, which record
// every item of a frame (id, label, rectangle and flags; an item scrolled out
// of sight has no label); the text it drew is read back from its glyphs. Input goes in
// through the overlay's own queue; a click lands at an item's centre. The
// steady clock and the calendar are the harness's own, and every harness
// starts a fresh overlay, so each test stands alone in a program run whole.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "overlay/overlay.h"
#include "overlay/test_hooks.h"

struct HarnessItem {
    ImGuiID id;
    std::string label;  // as the widget gave it ("##" parts included); empty when it gave none
    ImRect rect;
    ImGuiItemFlags item_flags;
    ImGuiItemStatusFlags status_flags;
};

// One glyph drawn: its code point (0 ends a draw list), the centre of its
// quad and its colour.
struct HarnessGlyph {
    unsigned code;
    ImVec2 centre;
    ImU32 colour;
};

class OverlayHarness {
public:
    f64 now = 1000.0;  // the steady clock, in seconds
    i64 calendar = 1700000000;
    i32 width = 1280, height = 720;
    ImVec2 widgets_size{800, 600};   // the window widgets() draws in
    std::vector<HarnessItem> items;  // the last frame's, in the order they were added
    std::string text;                // the glyphs the last frame() drew (no spaces), a line a draw list

    // A fresh overlay on the harness's clocks with the font list (empty: the
    // system's), recording items.
    explicit OverlayHarness(std::vector<std::string> fonts = {});
    ~OverlayHarness();

    EMBR::Overlay& overlay() { return EMBR::Overlay::Get(); }
    ImGuiContext& context() { return *overlay().imgui_context; }

    // One overlay frame of width x height.
    void frame();
    // The last frame's item with that label, or with that id (null when none).
    const HarnessItem* find(const std::string& label) const;
    const HarnessItem* find(ImGuiID id) const;
    // The mouse to the item's centre and its left button pressed in one
    // frame and let go in the next; false when the item was not drawn.
    bool click(const std::string& label);
    // Whether the last frame() drew the text (spaces and line breaks aside,
    // so that a wrapped line counts).
    bool drew(const std::string& text) const;
    // Scrolls the window until the item find gives lies inside it (a page's
    // size follows its content a frame late: a few tries, two frames each);
    // the item then, or null when it is not drawn.
    const HarnessItem* scroll_into_view(ImGuiWindow* (*window)(), const std::function<const HarnessItem*()>& find);
    // The glyphs of the last frame rendered (frame() or widgets()).
    std::vector<HarnessGlyph> glyphs() const;
    // A key pressed in one frame and let go in the next.
    void tap(ImGuiKey key);
    // The largest alpha among the last frame's vertices of colour rgb (-1 none).
    int vertex_alpha(u8 r, u8 g, u8 b) const;

    // One Dear ImGui frame of the overlay's context (not Overlay::Frame)
    // with body drawn in a window of its own at (0, 0), widgets_size, the
    // mouse at mouse with its left button down or up; the text the frame
    // rendered, in order, as Dear ImGui's log gives it.
    std::string widgets(const std::function<void()>& body, ImVec2 mouse = ImVec2(-1, -1), bool mouse_down = false);
};
