// The mods picture: built from the mods module, the texture switches of
// settings.ini and the launcher's HD pack task, posted by the host after its
// own changes and, while the MODS or TEXTURES tab is open, rebuilt once a
// second on a thread of its own so that folders made or removed by hand show
// without the frame touching the disk.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/ini.h"
#include "base/settings.h"
#include "overlay/host.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "platform/thread.h"

namespace {

// Moved on before each picture the host posts itself: a rescan begun before
// that post carries an older number and is dropped.
std::atomic<i32> scan_generation{0};

}  // namespace

ModsScanState& mods_scan_state() {
    // Never freed: the thread may still be waiting on it at the process's end.
    static ModsScanState* state = new ModsScanState;
    return *state;
}

i32 overlay_mods_scan_generation() {
    return scan_generation.load();
}

void overlay_build_mods_snapshot(EMBR::ModsSnapshot& out) {
    const OverlayHostCalls& host = overlay_host();
    EMBR::ModsSnapshot s;
    for (const ModEntry& e : host.mods_list_game_mods())
        s.mods.push_back({e.name, host.mods_mod_summary(e), e.enabled});
    s.mods_folder = host.mods_game_dir();
    for (const ModEntry& e : host.mods_list_texture_packs())
        s.packs.push_back({e.name, host.mods_pack_summary(e), e.enabled});
    s.packs_folder = host.mods_textures_dir();
    s.preload_textures = ini_get_bool(ini_load(settings_path()), "native", "preload_textures", false);
    s.dump_textures = ini_get_bool(ini_load(settings_path()), "native", "dump_textures", false);
    s.dumped_count = host.texpack_dumped_count();
    s.dump_folder = host.mods_dump_dir();
    // The launcher loads what it starts with: nothing there waits for a restart.
    s.restart_needed =
        !EMBR::Overlay::Get().launcher_mode.load() && host.mods_fingerprint() != host.mods_active_fingerprint();
    s.curl_state = host.launcher_curl_state();
    s.hd_pack_kind = host.launcher_hd_pack_kind();
    char text[256] = {};
    s.hd_pack_state = host.launcher_pack_status(text, sizeof text, &s.hd_pack_progress);
    text[sizeof text - 1] = 0;
    s.hd_pack_text = text;
    out = std::move(s);
}

void overlay_post_mods_snapshot() {
    scan_generation.fetch_add(1);
    EMBR::ModsSnapshot s;
    overlay_build_mods_snapshot(s);
    EMBR::Overlay::Get().SetMods(std::move(s));
}

namespace {

void rescan_thread() {
    plat::thread_lower_priority();
    ModsScanState& st = mods_scan_state();
    std::unique_lock<std::mutex> lock(st.mutex);
    for (;;) {
        st.wake.wait(lock, [&st] { return st.request || st.stop; });
        if (st.stop) return;
        st.request = false;
        const i32 generation = st.request_generation;
        lock.unlock();
        EMBR::ModsSnapshot fresh;
        overlay_build_mods_snapshot(fresh);
        lock.lock();
        // A request made meanwhile is still set: the wait passes at once.
        st.result = std::move(fresh);
        st.result_generation = generation;
        st.result_ready = true;
    }
}

}  // namespace

void overlay_mods_scan_stop() {
    ModsScanState& st = mods_scan_state();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.stop = true;
    }
    st.wake.notify_all();
    if (st.thread.joinable()) st.thread.join();
}

void overlay_mods_scan_reset_for_test() {
    overlay_mods_scan_stop();
    ModsScanState& st = mods_scan_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.thread = std::thread();
    st.request = st.stop = st.result_ready = false;
    st.request_generation = st.result_generation = 0;
    st.result = EMBR::ModsSnapshot();
    st.next_request = 0;
}

namespace EMBR {

void PollModsScan() {
    ModsScanState& st = mods_scan_state();
    // 1. A finished rescan, when nothing newer was posted since it was asked.
    {
        std::unique_lock<std::mutex> lock(st.mutex);
        if (st.result_ready) {
            st.result_ready = false;
            if (st.result_generation == scan_generation.load()) {
                ModsSnapshot moved = std::move(st.result);
                st.result = ModsSnapshot();
                lock.unlock();
                Overlay::Get().SetMods(std::move(moved));
            } else {
                st.result = ModsSnapshot();
            }
        }
    }
    // 2. Another one at most once a second while its tab is open.
    if (!Overlay::Get().WantsModsScan()) {
        st.next_request = 0;
        return;
    }
    const f64 now = overlay_steady_seconds();
    if (now < st.next_request) return;
    st.next_request = now + 1.0;
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.stop) return;
    if (!st.thread.joinable()) st.thread = std::thread(rescan_thread);
    st.request = true;
    st.request_generation = scan_generation.load();
    st.wake.notify_one();
}

}  // namespace EMBR
