// The overlay object: its lifetime, the settings in and out, the host's
// records, the pages' action queue and the name prompt.
#include "overlay/overlay.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "game/view.h"
#include "overlay/internal.h"
#include "overlay/test_hooks.h"
#include "platform/clock.h"

u64 overlay_frame_counter = 0;

namespace {

// The overlay lives from its first use to the end of the process (the game
// run ends with quick_exit, which leaves it in place for the threads that
// may still ask for the settings).
struct OverlayHolder {
    std::mutex making;
    std::atomic<EMBR::Overlay*> overlay{nullptr};
    ~OverlayHolder() { delete overlay.exchange(nullptr); }
};
OverlayHolder& holder() {
    static OverlayHolder h;
    return h;
}

OverlayTestHooks& test_hooks() {
    static OverlayTestHooks* hooks = new OverlayTestHooks;
    return *hooks;
}

// The longest prefix of text of at most limit bytes that ends on a
// character boundary: a cut never splits a UTF-8 sequence.
size_t utf8_prefix(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t n = limit;
    while (n > 0 && (u8(text[n]) & 0xC0) == 0x80) n--;
    return n;
}

}  // namespace

f64 overlay_steady_seconds() {
    const OverlayTestHooks& h = test_hooks();
    return h.steady_seconds ? h.steady_seconds() : plat::monotonic_seconds();
}

i64 overlay_calendar_seconds() {
    const OverlayTestHooks& h = test_hooks();
    if (h.calendar_seconds) return h.calendar_seconds();
    return i64(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const std::vector<std::string>& overlay_font_files() {
    static const std::vector<std::string> system_list = {
        "C:/Windows/Fonts/bahnschrift.ttf",
        "C:/Windows/Fonts/segoeui.ttf",
        "C:/Windows/Fonts/arial.ttf",
        "/usr/share/fonts/noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/TTF/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    };
    const OverlayTestHooks& h = test_hooks();
    return h.font_files.empty() ? system_list : h.font_files;
}

void overlay_set_test_hooks(const OverlayTestHooks& hooks) {
    test_hooks() = hooks;
}

void overlay_reset_for_test() {
    OverlayHolder& h = holder();
    // The rescan thread posts into the overlay: it ends first.
    overlay_mods_scan_reset_for_test();
    std::lock_guard<std::mutex> lock(h.making);
    delete h.overlay.exchange(nullptr);
    overlay_frame_reset_for_test();
    overlay_colours_reset_for_test();
    overlay_menu_reset_for_test();
    overlay_launcher_game_reset_for_test();
    overlay_bridge_reset_for_test();
    overlay_events_reset_for_test();
    overlay_pump_reset_for_test();
    overlay_hud_reset_for_test();
    overlay_frame_counter = 0;
    embr_input_hold.store(false);
}

namespace EMBR {

Overlay& Overlay::Get() {
    OverlayHolder& h = holder();
    Overlay* o = h.overlay.load(std::memory_order_acquire);
    if (o) return *o;
    std::lock_guard<std::mutex> lock(h.making);
    o = h.overlay.load(std::memory_order_acquire);
    if (!o) {
        o = new Overlay;
        h.overlay.store(o, std::memory_order_release);
    }
    return *o;
}

Overlay::Overlay() {
    SetUpContext();
}

void Overlay::SetSettings(const Settings& s) {
    std::lock_guard<std::mutex> lock(mutex);
    settings = s;
    ApplySettings(settings);
}

Settings Overlay::GetSettings() {
    std::lock_guard<std::mutex> lock(mutex);
    return settings;
}

void Overlay::SettingsChanged(bool post) {
    std::lock_guard<std::mutex> lock(mutex);
    ApplySettings(settings);
    if (post) actions.push_back({OverlayAction::Kind::SettingsChanged, native, 0, ""});
}

void Overlay::SetNativeSettings(const NativeSettings& record) {
    std::lock_guard<std::mutex> lock(mutex);
    native = record;
}

void Overlay::SetControls(const ControlsSnapshot& record) {
    std::lock_guard<std::mutex> lock(mutex);
    controls = record;
}

void Overlay::SetMods(const ModsSnapshot& record) {
    std::lock_guard<std::mutex> lock(mutex);
    mods = record;
}

void Overlay::SetMods(ModsSnapshot&& record) {
    // The old picture is freed after the mutex is let go.
    ModsSnapshot old = std::move(record);
    std::lock_guard<std::mutex> lock(mutex);
    std::swap(mods, old);
}

void Overlay::SetRandomizer(const RandomizerPage& page) {
    std::lock_guard<std::mutex> lock(mutex);
    randomizer.page = page;
}

void Overlay::SetLauncher(const LauncherSnapshot& snapshot) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        launcher = snapshot;
    }
    // The launcher's window is always drawn: nothing hides it.
    launcher_mode.exchange(snapshot.launcher_mode);
    if (snapshot.launcher_mode) visible.exchange(true);
}

void Overlay::SetPackStatus(i32 state, f32 progress, const std::string& text, i32 installed_kind) {
    std::lock_guard<std::mutex> lock(mutex);
    mods.hd_pack_state = state;
    mods.hd_pack_progress = progress;
    mods.hd_pack_text = text;
    mods.hd_pack_kind = installed_kind;
}

void Overlay::PostAction(OverlayAction::Kind kind, const std::string& text) {
    PostAction(kind, 0, text);
}

void Overlay::PostAction(OverlayAction::Kind kind, i32 value, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    actions.push_back({kind, native, value, text});
}

std::vector<OverlayAction> Overlay::TakeActions() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<OverlayAction> out;
    out.swap(actions);
    return out;
}

void Overlay::SetVisible(bool show) {
    if (show) {
        // The game sees no input until the menu has closed and every button
        // is let go.
        visible.exchange(true);
        embr_input_hold.exchange(true);
        return;
    }
    if (launcher_mode.load()) return;
    visible.exchange(false);
    PostAction(OverlayAction::Kind::SaveSettings, "");
}

void Overlay::OpenNamePrompt(const std::string& text, i32 max) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::memset(prompt_text, 0, sizeof prompt_text);
        // The game's keyboard must never get half of a letter.
        std::memcpy(prompt_text, text.data(), utf8_prefix(text, sizeof prompt_text - 1));
        prompt_max = max < 1 ? 1 : max > 63 ? 63 : max;
    }
    prompt_state.exchange(1);
    visible.exchange(true);
    embr_input_hold.exchange(true);
}

i32 Overlay::TakeNamePromptAnswer(std::string* out) {
    const i32 state = prompt_state.load();
    if (state < 2) return 0;
    if (out) {
        std::lock_guard<std::mutex> lock(mutex);
        *out = prompt_text;
    }
    prompt_state.exchange(0);
    return state == 2 ? 1 : 2;
}

ModsSnapshot Overlay::GetMods() {
    std::lock_guard<std::mutex> lock(mutex);
    return mods;
}

void Overlay::PostModsChange(OverlayAction::Kind kind, i32 value, const std::function<void(ModsSnapshot&)>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    // The row's folder as the player saw it: the host finds the mod again
    // by it, whatever came or went on disk since this picture.
    const std::vector<ModsSnapshot::Entry>* rows = nullptr;
    switch (kind) {
    case OverlayAction::Kind::ToggleMod:
    case OverlayAction::Kind::ModUp:
    case OverlayAction::Kind::ModDown: rows = &mods.mods; break;
    case OverlayAction::Kind::TogglePack:
    case OverlayAction::Kind::PackUp:
    case OverlayAction::Kind::PackDown: rows = &mods.packs; break;
    default: break;
    }
    std::string name;
    if (rows && value >= 0 && size_t(value) < rows->size()) name = (*rows)[size_t(value)].name;
    if (change) change(mods);
    actions.push_back({kind, native, value, name});
}

void Overlay::PostNativeSettings() {
    std::lock_guard<std::mutex> lock(mutex);
    actions.push_back({OverlayAction::Kind::NativeSettings, native, 0, ""});
}

void Overlay::StartHint() {
    start_hint_since.exchange(overlay_steady_seconds());
}

bool Overlay::WantsModsScan() {
    return drawn_last_frame && (current_tab == 4 || current_tab == 5);
}

}  // namespace EMBR
