/*
 * Runs the overlay frame by frame without a renderer and turns each frame into something a test
 * can query. Dear ImGui reports items through free functions, so those hooks, like the two clocks,
 * reach the running harness through one file-wide pointer. A frame empties the item list, the
 * hooks refill it while widgets are submitted, and the vertices of the draw data are then matched
 * against the font atlas to recover the text. Item pointers handed out point into that list and go
 * stale at the next frame.
 */
#include "overlay/tests/harness.h"

#include <array>
#include <cstdarg>
#include <map>

namespace {

// Set by the constructor and cleared by the destructor, so harnesses must follow one another and
// not overlap.
OverlayHarness* active = nullptr;

f64 harness_seconds() {
    return active ? active->now : 0.0;
}

i64 harness_calendar() {
    return active ? active->calendar : 0;
}

// Builds the font atlas as a backend's new frame does, without a texture.
void harness_new_frame() {
    ImGuiIO& io = ImGui::GetIO();
    if (!io.Fonts->IsBuilt()) {
        unsigned char* pixels;
        int w, h;
        // Called for its side effect of building the atlas; the pixels are dropped.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(ImTextureID(intptr_t(1)));
    }
}

HarnessItem* item_with(ImGuiID id) {
    if (!active) return nullptr;
    // Searched from the end, so that when an id was added twice the newest item is the one
    // labelled.
    for (auto it = active->items.rbegin(); it != active->items.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

// The glyphs of the draw data: AddText puts each visible glyph down as four
// vertices whose UVs are the glyph's corners (top left, top right, bottom
// right, bottom left). Spaces draw nothing. Each draw list's glyphs end
// with a code point 0 (its line break).
std::vector<HarnessGlyph> draw_glyphs(const ImDrawData* data) {
    // Exact floats work as keys because a glyph drawn whole carries its own UVs in its vertices.
    std::map<std::array<f32, 4>, unsigned> glyphs;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts)
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Visible) glyphs.emplace(std::array<f32, 4>{g.U0, g.V0, g.U1, g.V1}, g.Codepoint);
    std::vector<HarnessGlyph> out;
    if (!data) return out;
    for (const ImDrawList* list : data->CmdLists) {
        const ImVector<ImDrawVert>& v = list->VtxBuffer;
        for (int i = 0; i + 3 < v.Size;) {
            const auto it = glyphs.find({v[i].uv.x, v[i].uv.y, v[i + 2].uv.x, v[i + 2].uv.y});
            // Other shapes need not come in fours, so a mismatch moves on by one vertex: with a
            // triangle's three vertices before a glyph, 0, 1 and 2 fail, 3 matches and the search
            // goes on at 7.
            if (it == glyphs.end() || v[i + 1].uv.x != v[i + 2].uv.x || v[i + 1].uv.y != v[i].uv.y) {
                i++;
                continue;
            }
            const ImVec2 centre((v[i].pos.x + v[i + 2].pos.x) * 0.5f, (v[i].pos.y + v[i + 2].pos.y) * 0.5f);
            out.push_back({it->second, centre, v[i].col});
            i += 4;
        }
        out.push_back({0, ImVec2(0, 0), 0});
    }
    return out;
}

std::string glyph_text(const ImDrawData* data) {
    std::string out;
    for (const HarnessGlyph& g : draw_glyphs(data)) {
        if (!g.code) {
            out += '\n';
            continue;
        }
        // Room for four UTF-8 bytes and the terminator.
        char utf8[5] = {};
        out += ImTextCharToUtf8(utf8, g.code);
    }
    return out;
}

}  // namespace

// The item hooks of the Dear ImGui build with IMGUI_ENABLE_TEST_ENGINE.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext*, ImGuiID id, const ImRect& bb, const ImGuiLastItemData* data) {
    if (!active) return;
    // The label stays empty until ItemInfo brings one for the same id.
    active->items.push_back({id, "", bb, data ? data->InFlags : 0, data ? data->StatusFlags : 0});
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext*, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    HarnessItem* item = item_with(id);
    if (!item) return;
    item->label = label ? label : "";
    item->status_flags = flags;
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID id) {
    const HarnessItem* item = item_with(id);
    // The pointer belongs to the item's string and lasts until the list changes.
    return item ? item->label.c_str() : nullptr;
}

OverlayHarness::OverlayHarness(std::vector<std::string> fonts) {
    // Set before the hooks and the reset, so that a clock read during either already gets this
    // harness's time.
    active = this;
    OverlayTestHooks hooks;
    hooks.steady_seconds = harness_seconds;
    hooks.calendar_seconds = harness_calendar;
    hooks.font_files = std::move(fonts);
    overlay_set_test_hooks(hooks);
    overlay_reset_for_test();
    // Dear ImGui calls the item hooks only while this flag is set, and it belongs to the context,
    // so it follows the reset.
    overlay().imgui_context->TestEngineHookItems = true;
}

OverlayHarness::~OverlayHarness() {
    overlay_reset_for_test();
    overlay_set_test_hooks(OverlayTestHooks{});
    // Cleared last: the clocks would read 0 during the reset otherwise.
    active = nullptr;
}

void OverlayHarness::frame() {
    items.clear();
    overlay().Frame(width, height, harness_new_frame);
    text = glyph_text(ImGui::GetDrawData());
}

const HarnessItem* OverlayHarness::scroll_into_view(ImGuiWindow* (*window)(),
                                                    const std::function<const HarnessItem*()>& find) {
    for (int tries = 0; tries < 4; tries++) {
        // Looked up again on each try, because frame() below has emptied the list the old pointer
        // led into.
        const HarnessItem* it = find();
        ImGuiWindow* w = window();
        if (!it || !w) return nullptr;
        const ImRect clip = w->InnerClipRect;
        if (it->rect.Min.y >= clip.Min.y && it->rect.Max.y <= clip.Max.y) return it;
        // Puts the item's top a quarter of the way down the view: scroll 100, view top 50 and
        // height 400, item top 650 give 100 + 650 - 50 - 100 = 600, and the item lands at 150.
        ImGui::SetScrollY(w, w->Scroll.y + it->rect.Min.y - clip.Min.y - 0.25f * clip.GetHeight());
        frame();
        frame();
    }
    // After four tries the item is returned even if it still lies partly outside, as one taller
    // than the view must.
    return find();
}

std::vector<HarnessGlyph> OverlayHarness::glyphs() const {
    return draw_glyphs(ImGui::GetDrawData());
}

bool OverlayHarness::drew(const std::string& wanted) const {
    std::string packed;
    for (char c : wanted)
        if (c != ' ' && c != '\n') packed += c;
    // A line break stands between draw lists, so text split over two of them is not found; an
    // empty text always is.
    return text.find(packed) != std::string::npos;
}

const HarnessItem* OverlayHarness::find(const std::string& label) const {
    // The first item with the label wins, whereas the lookup by id gives the last one added.
    for (const HarnessItem& item : items)
        if (item.label == label) return &item;
    return nullptr;
}

const HarnessItem* OverlayHarness::find(ImGuiID id) const {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

bool OverlayHarness::click(const std::string& label) {
    const HarnessItem* item = find(label);
    if (!item) return false;
    // Copied now, since the first frame() invalidates item.
    const ImVec2 centre = item->rect.GetCenter();
    overlay().PushMousePos(centre.x, centre.y);
    overlay().PushMouseButton(0, true);
    frame();
    overlay().PushMouseButton(0, false);
    frame();
    return true;
}

void OverlayHarness::tap(ImGuiKey key) {
    overlay().PushKey(key, true);
    frame();
    overlay().PushKey(key, false);
    frame();
}

int OverlayHarness::vertex_alpha(u8 r, u8 g, u8 b) const {
    const ImDrawData* data = ImGui::GetDrawData();
    int best = -1;
    if (!data) return best;
    for (const ImDrawList* list : data->CmdLists) {
        for (const ImDrawVert& v : list->VtxBuffer) {
            const ImU32 c = v.col;
            // Red is the lowest byte and alpha the highest: 0x80FF0010 is red 16, green 0, blue
            // 255, alpha 128.
            if ((c & 0xFF) == r && ((c >> 8) & 0xFF) == g && ((c >> 16) & 0xFF) == b)
                best = std::max(best, int(c >> 24));
        }
    }
    return best;
}

std::string OverlayHarness::widgets(const std::function<void()>& body, ImVec2 mouse, bool mouse_down) {
    items.clear();
    ImGui::SetCurrentContext(overlay().imgui_context);
    ImGuiIO& io = ImGui::GetIO();
    // Overlay::Frame is not run here, so size, time step and input are set by hand before the
    // NewFrame that reads them.
    io.DisplaySize = ImVec2(f32(width), f32(height));
    io.DeltaTime = 1.0f / 60.0f;
    io.AddMousePosEvent(mouse.x, mouse.y);
    io.AddMouseButtonEvent(0, mouse_down);
    harness_new_frame();
    ImGui::NewFrame();
    // The navigation lands on a new window's first item in its second
    // frame, and an item it has just landed on takes a click as the
    // navigation's (held until the navigation lets go): the widgets' clicks
    // are the mouse's.
    ImGui::GetCurrentContext()->NavJustMovedToId = 0;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(widgets_size);
    ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::LogToBuffer();
    body();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Copied before LogFinish, which empties the buffer. This local hides the member text, which
    // keeps what the last frame() drew.
    const std::string text = g.LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return text;
}
