// Reaching the items of the menu's current page on the CPU harness: the
// page's scrolling region, an item of it by its label scrolled into sight,
// and clicks that wait until the page stops moving.
#pragma once
#include <cstring>
#include <functional>

#include "overlay/tests/harness.h"

namespace menu_page {

// The page's scrolling region and an item in it by its label.
inline ImGuiWindow* page() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::strncmp(w->Name, "Tidewell##settings/##page", 25) == 0) return w;
    return nullptr;
}
inline const HarnessItem* item(const OverlayHarness& h, const char* label) {
    ImGuiWindow* w = page();
    return w ? h.find(ImHashStr(label, 0, w->ID)) : nullptr;
}
// Scrolls the page until the item is in sight (the page's size follows
// its content a frame late: a few tries).
inline const HarnessItem* show(OverlayHarness& h, const char* label) {
    for (int tries = 0; tries < 4; tries++) {
        const HarnessItem* it = item(h, label);
        ImGuiWindow* w = page();
        if (!it || !w) return nullptr;
        const ImRect clip = w->InnerClipRect;
        if (it->rect.Min.y >= clip.Min.y && it->rect.Max.y <= clip.Max.y) return it;
        ImGui::SetScrollY(w, w->Scroll.y + it->rect.Min.y - clip.Min.y - 0.25f * clip.GetHeight());
        h.frame();
        h.frame();
    }
    return item(h, label);
}
// The page scrolled to its end.
inline void bottom(OverlayHarness& h) {
    for (int tries = 0; tries < 3; tries++) {
        ImGui::SetScrollY(page(), page()->ScrollMax.y + 1000.0f);
        h.frame();
        h.frame();
    }
}

// The mouse moved over the item until it stays put (a page may still
// scroll), pressed in the next frame and let go in the one after.
inline bool click_found(OverlayHarness& h, const std::function<const HarnessItem*()>& find) {
    const HarnessItem* it = find();
    for (int tries = 0; it && tries < 5; tries++) {
        const ImVec2 at = it->rect.GetCenter();
        h.overlay().PushMousePos(at.x, at.y);
        h.frame();
        it = find();
        if (it && it->rect.GetCenter().x == at.x && it->rect.GetCenter().y == at.y) break;
    }
    if (!it) return false;
    h.overlay().PushMouseButton(0, true);
    h.frame();
    h.overlay().PushMouseButton(0, false);
    h.frame();
    return true;
}
// An item of the page by its id label, scrolled into sight.
inline bool click(OverlayHarness& h, const char* label) {
    if (!show(h, label)) return false;
    return click_found(h, [&] { return item(h, label); });
}
// An item by its label (a popup's entry, a button).
inline bool press(OverlayHarness& h, const char* label) {
    return click_found(h, [&] { return h.find(label); });
}
// Opens a combo of the page and picks one of its entries.
inline bool pick(OverlayHarness& h, const char* combo, const char* entry) {
    if (!click(h, combo)) return false;
    h.frame();  // a popup is placed in its second frame
    return press(h, entry);
}

}  // namespace menu_page
