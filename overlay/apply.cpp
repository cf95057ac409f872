// Publishing the settings: the view rules, the runtime setting variables,
// the cheat mask and the tunic colours.
#include "base/settings.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"

namespace {

// The Random colours: one generator for the process, seeded from the
// calendar the first time a colour is resolved, and the pick of each colour
// setting (0 none, else 1 + the named colour's index) so that a Random
// colour stays the same while its choice stays Random. Only the main thread
// resolves colours (start-up and the menu).
bool seeded = false;
u32 random_state = 0;
i32 picks[6] = {};

constexpr i32 choice_random = 13, choice_custom = 14;

}  // namespace

void overlay_colours_reset_for_test() {
    seeded = false;
    random_state = 0;
    for (i32& p : picks) p = 0;
}

namespace EMBR {

Settings EffectiveSettings(const Settings& in) {
    Settings s = in;
    if (s.aspect_4_3) s.widescreen = s.ultrawide = s.fill_16_10 = false;
    if (embr_3ds_mode) {
        s.widescreen = s.ultrawide = s.fill_16_10 = s.aspect_4_3 = false;
        s.camera_zoom = 1.0f;
    }
    return s;
}

u32 TunicColorValue(i32 choice, i32 rgb, i32 k) {
    if (!seeded) {
        random_state = u32(overlay_calendar_seconds());
        seeded = true;
    }
    // The colour the game itself gives the slot: Green, Blue or Red.
    const i32 own = k % 3;
    if (choice == choice_random) {
        const i32 p = picks[k];
        if (p != 0 && p != own + 1) return 0x1000000u | settings_named_colour(p);
        i32 n;
        do {
            random_state = random_state * 1103515245u + 12345u;
            n = i32((random_state >> 16) % 12);
            picks[k] = n + 1;
        } while (n == own);
        return 0x1000000u | settings_named_colour(n + 1);
    }
    // Choosing Random again later draws a new colour.
    picks[k] = 0;
    if (choice == choice_custom) return 0x1000000u | (u32(rgb) & 0xFFFFFFu);
    if (choice >= 1 && choice <= 12) return 0x1000000u | settings_named_colour(choice);
    return 0;
}

void ApplySettings(const Settings& block) {
    const Settings s = EffectiveSettings(block);
    embr_setting_widescreen.exchange(s.widescreen);
    embr_setting_ultrawide.exchange(s.ultrawide);
    embr_setting_fill_16_10.exchange(s.fill_16_10);
    embr_setting_aspect_4_3.exchange(s.aspect_4_3);
    embr_setting_camera_zoom.exchange(s.camera_zoom);
    embr_setting_wide_culling.exchange(s.wide_culling);
    embr_setting_hud_scale.exchange(s.hud_scale);
    embr_setting_hud_within_16_9.exchange(s.hud_within_16_9);
    embr_setting_show_hud.exchange(s.show_hud);
    embr_setting_hearts_size.exchange(s.hearts_size);
    embr_setting_hud_places[0].exchange(s.hud_hearts);
    embr_setting_hud_places[1].exchange(s.hud_gleams);
    embr_setting_hud_places[2].exchange(s.hud_items);
    embr_setting_hud_places[3].exchange(s.hud_counters);
    embr_setting_panel_scale.exchange(s.panel_scale);
    embr_setting_menu_backdrop.exchange(s.menu_backdrop);
    embr_setting_hdr.exchange(s.hdr);
    embr_setting_hdr_peak.exchange(s.hdr_peak);
    embr_setting_hdr_paper.exchange(s.hdr_paper);
    embr_setting_fxaa.exchange(s.fxaa);
    embr_setting_smooth_packs.exchange(s.smooth_packs);
    embr_setting_brightness.exchange(s.brightness);
    embr_setting_contrast.exchange(s.contrast);
    embr_setting_saturation.exchange(s.saturation);
    embr_setting_stereo.exchange(s.stereo);
    embr_setting_stereo_depth.exchange(s.stereo_depth);
    embr_setting_stereo_swap.exchange(s.stereo_swap);

    const ColourChoice* tunics[3] = {&s.tunic_green, &s.tunic_blue, &s.tunic_red};
    const ColourChoice* caps[3] = {&s.cap_green, &s.cap_blue, &s.cap_red};
    for (i32 i = 0; i < 3; i++) {
        embr_tunic_colors.tunic[i].exchange(TunicColorValue(tunics[i]->index, tunics[i]->rgb, i));
        const u32 cap = caps[i]->index == -1 ? TunicColorValue(tunics[i]->index, tunics[i]->rgb, i)
                                             : TunicColorValue(caps[i]->index, caps[i]->rgb, 3 + i);
        embr_tunic_colors.cap[i].exchange(cap);
    }

    u32 cheats = 0;
    if (s.infinite_energy) cheats |= embr_cheat_infinite_energy;
    if (s.invincible) cheats |= embr_cheat_invincible;
    if (s.max_gleams) cheats |= embr_cheat_max_gleams;
    embr_setting_cheats.exchange(cheats);
}

}  // namespace EMBR
