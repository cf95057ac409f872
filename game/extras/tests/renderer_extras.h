// What the renderers' tests of the presentation extras share: the real
// extras over the renderers' upload hooks, fed textures of the game's
// shapes made here. A 32 x 32 ETC1A4 badge (badge 1: a light disc with a
// dark X) recognised through the game's records with its own signature in
// place of the game's, and a 32 x 32 RGBA4 texture of greens and greys
// whose FNV-1a signature is forged to the green tunic's at that size; and
// the pixels each level should be uploaded with, worked out by the extras'
// own functions on the decoded levels.
#pragma once
#include <vector>

#include "base/settings.h"
#include "content/texpack.h"
#include "extras_fixture.h"
#include "game/extras.h"
#include "game/extras/buttons.h"
#include "game/extras/textures.h"
#include "game/extras/tunic.h"
#include "tunic_scene.h"

namespace renderer_extras {

constexpr u32 badge_size = 32, badge_format = 13, tunic_size = 32, tunic_format = 4;
constexpr u32 blue = 0x1000000u | 0x1A5FE0u;

// ETC1A4 blocks: the disc light, a thick X dark, outside transparent.
inline std::vector<u8> badge_bytes() {
    return fixture_etc1a4(badge_size, badge_size, [](u32 bx, u32 by) {
        // Block centres in the picture's upright frame (layout row 0 is the
        // picture's bottom).
        const float x = bx * 4 + 2.0f, y = float(badge_size) - (by * 4 + 2.0f);
        const float dx = x - 12, dy = y - 13;
        if (dx * dx + dy * dy > 8.0f * 8.0f) return EtcBlock{0, 0};
        const bool cross = std::abs(std::abs(dx) - std::abs(dy)) < 2.5f && dx * dx + dy * dy < 30;
        return cross ? EtcBlock{rgba(40, 40, 56), 255} : EtcBlock{rgba(232, 224, 200), 255};
    });
}

// The game's records with badge 1's signature that of the bytes above.
struct Records {
    ButtonBadgeSpec badges[button_badge_count];
    Records() {
        for (u32 n = 0; n < button_badge_count; n++) badges[n] = embr_button_badges[n];
        const std::vector<u8> b = badge_bytes();
        badges[1].signature = city_hash64(b.data(), b.size());
    }
};

inline std::vector<u8> tunic_bytes(u32 levels) {
    std::vector<u8> b = fixture_rgba4(tunic_size, tunic_size, [](u32 x, u32 y) {
        return (x / 4 + y / 4) % 4 == 0 ? rgba(128, 128, 128) : rgba(32 + 16 * (x % 3), 176 + 16 * (y % 4), 48);
    });
    tunic_forge(b.data(), u32(b.size()), tunic_fnv_start(tunic_size, tunic_size, tunic_format), 0xdb26ccea);
    // Lower levels: the first level's texels halved (their bytes are not
    // part of the signature).
    for (u32 k = 1; k < levels; k++) {
        const u32 s = tunic_size >> k;
        const std::vector<u8> level = fixture_rgba4(s, s, [&](u32 x, u32 y) {
            return (x / 2 + y / 2) % 3 == 0 ? rgba(96, 96, 96) : rgba(48, 160 + 8 * (x % 4), 64);
        });
        b.insert(b.end(), level.begin(), level.end());
    }
    return b;
}

// The upload a level should get: decoded, then (level 0 of a button) the
// badge redrawn, (a tunic with its colour) recoloured.
inline std::vector<u8> expected_badge(u32 address) {
    std::vector<u32> p = fixture_decode(address, badge_format, badge_size, badge_size);
    embr_buttons_draw(button_id_badge + 1, reinterpret_cast<u8*>(p.data()), badge_size, badge_size);
    const u8* b = reinterpret_cast<const u8*>(p.data());
    return std::vector<u8>(b, b + p.size() * 4);
}

inline std::vector<u8> expected_tunic(u32 address, u32 level) {
    const u32 s = tunic_size >> level;
    u32 at = address;
    for (u32 k = 0; k < level; k++) at += (tunic_size >> k) * (tunic_size >> k) * 2;
    std::vector<u32> p = fixture_decode(at, tunic_format, s, s);
    embr_tunic_tint(1, address, tunic_size, tunic_size, tunic_format, p.data(), p.data(), s, s);
    const u8* b = reinterpret_cast<const u8*>(p.data());
    return std::vector<u8>(b, b + p.size() * 4);
}

inline std::vector<u8> decoded_bytes(u32 address, u32 format, u32 w, u32 h) {
    const std::vector<u32> p = fixture_decode(address, format, w, h);
    const u8* b = reinterpret_cast<const u8*>(p.data());
    return std::vector<u8>(b, b + p.size() * 4);
}

// The extras' state of a run's start, the colours and records too.
inline void reset() {
    embr_buttons_reset_for_test();
    embr_buttons_recognition_reset_for_test();
    embr_buttons_set_records({});
    embr_tunic_reset_for_test();
    for (int i = 0; i < 3; i++) {
        embr_tunic_colors.tunic[i].store(0);
        embr_tunic_colors.cap[i].store(0);
    }
    embr_tunic_colors.worn.store(0);
}

}  // namespace renderer_extras
