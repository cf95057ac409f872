// Stand-ins until the controls and the mods picture are built: the controls
// are neither read from nor written to settings.ini, and their page is
// posted with no rows, only with the capture that runs; the mods picture is
// built on the calling thread from the two lists (no summaries), the two
// texture switches of settings.ini and the HD pack's status, and no rescan
// thread keeps it current.
#include <string>

#include "base/ini.h"
#include "base/settings.h"
#include "overlay/host.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"

void overlay_load_controls() {}

void overlay_save_controls() {}

void overlay_post_controls() {
    EMBR::ControlsSnapshot page;
    page.capture = capture_action >= 0 ? capture_action : capture_combo >= 0 ? 200 + capture_combo : -1;
    if (capture_combo >= 0) page.combo_deadline = capture_combo_deadline;
    EMBR::Overlay::Get().SetControls(page);
}

void overlay_post_mods_snapshot() {
    const OverlayHostCalls& host = overlay_host();
    EMBR::ModsSnapshot s;
    for (const ModEntry& e : host.mods_list_game_mods()) s.mods.push_back({e.name, "", e.enabled});
    s.mods_folder = host.mods_game_dir();
    for (const ModEntry& e : host.mods_list_texture_packs()) s.packs.push_back({e.name, "", e.enabled});
    s.packs_folder = host.mods_textures_dir();
    const IniFile ini = ini_load(settings_path());
    s.preload_textures = ini_get_bool(ini, "native", "preload_textures", false);
    s.dump_textures = ini_get_bool(ini, "native", "dump_textures", false);
    s.dump_folder = host.mods_dump_dir();
    char text[256] = {};
    s.hd_pack_kind = host.launcher_hd_pack_kind();
    s.hd_pack_state = host.launcher_pack_status(text, sizeof text, &s.hd_pack_progress);
    text[sizeof text - 1] = 0;
    s.hd_pack_text = text;
    EMBR::Overlay::Get().SetMods(s);
}

namespace EMBR {

void PollModsScan() {}

}  // namespace EMBR
