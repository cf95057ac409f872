// The cheats: the hero takes no damage (two instruction words switched
// between their forms), the energy gauge stays full and the gleams stay at
// 9999 (values of the player data written each presented frame). The code
// patches are registered once at start-up, so that the functions holding
// them run from the patched words; the step runs on the main thread inside
// the view's frame.
#include <cstdio>

#include "base/log.h"
#include "base/settings.h"
#include "game/hooks/common.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "platform/switches.h"
#include "state/state.h"

// embr_cheats_install expects the unpatched form of each entry in memory; afterwards patch_words
// writes one form or the other according to the flags. Addresses are the first release's and are
// translated before use.
const CheatPatch embr_cheat_patches[embr_cheat_patch_count] = {
    {embr_cheat_invincible, 0x292878, 0xE5D4007F, 0xE3A00002},
    {embr_cheat_invincible, 0x53F420, 0x0A00000D, 0xEA00000D},
};

namespace {

constexpr u32 player_data_pointer_at = 0x70FB60;
constexpr u32 energy_object = 40, energy_field = 0x3F70;
constexpr u32 gleams_object = 16, gleams_field = 0x4FC, gleams_guard_offset = 12;
constexpr f32 energy_full = 100000.0f;
constexpr u16 gleams_max = 9999, gleams_guard_limit = 100;
constexpr f64 gleams_delay_default = 10, gleams_delay_high = 1e6;
constexpr u32 logged_bits = embr_cheat_infinite_energy | embr_cheat_invincible | embr_cheat_max_gleams;

// Separates a test switch not read yet from one that is absent, malformed or already spent; values
// from 0 up are a count still to be written.
enum : i32 { gleams_unread = -2, gleams_none = -1 };

struct Cheats {
    bool installed = false;
    f32 energy_max = 0;  // 0 not measured, -1 being learned
    i32 energy_loads = 0;
    u32 logged = 0;
    i32 gleams = gleams_unread;
    f64 gleams_start = 0, gleams_delay = gleams_delay_default;
};
Cheats g;

void patch_words(u32 flags) {
    for (const CheatPatch& p : embr_cheat_patches) {
        const u32 at = release_addr(p.address);
        const u32 want = release_branch(p.address, (flags & p.mask) ? p.patched : p.unpatched);
        u32 now = 0;
        // A word already in the wanted form is skipped, so the code is written and marked as
        // changed just when a flag flips or the game's memory was replaced.
        if (!at || !want || !hooks_read32(at, &now) || now == want) continue;
        hooks_write32(at, want);
        guest_mem_mark_written(at, at + 4);
    }
}

// Learns the gauge's maximum instead of knowing it: writes 100000, lets the game cut that down,
// and takes the result. If the next frame reads 300, then 300 is kept; a later 250 is raised back
// to 300, and 350 becomes the new maximum.
void infinite_energy(u32 flags) {
    const u32 gauge = embr_guest_chain(energy_object, energy_field, 4);
    f32 t = 0;
    if (!gauge || !hooks_readf(gauge, &t)) return;
    // Switching the cheat off, or a value out of range or NaN, forgets the maximum, so it is
    // learned afresh.
    if (!(flags & embr_cheat_infinite_energy) || !(t >= 0 && t <= energy_full)) {
        g.energy_max = 0;
        return;
    }
    const i32 loads = state_load_count();
    // A loaded state may hold another maximum, so each load starts the learning again.
    if (g.energy_max == 0 || loads != g.energy_loads) {
        // The game lowers a full gauge to its own maximum by the next frame.
        g.energy_loads = loads;
        g.energy_max = -1;
        hooks_writef(gauge, energy_full);
    } else if (g.energy_max < 0 || t > g.energy_max) {
        // A gauge still at 100000 has not been cut down by the game yet; learning goes on next
        // frame.
        if (t < energy_full) g.energy_max = t;
    } else if (t < g.energy_max) {
        hooks_writef(gauge, g.energy_max);
    }
}

// Accepts a count with an optional delay, as in 5000,30; anything left after them rejects the
// whole text.
void read_gleams_test() {
    g.gleams = gleams_none;
    const char* v = hooks_switch("VXN_EMBR_SET_GLEAMS");
    if (!v || !*v) return;
    const char* end = nullptr;
    f64 value = 0, delay = gleams_delay_default;
    bool ok = plat::number_from_text(v, 0, 65535, true, &value, &end);
    if (ok && *end == ',') ok = plat::number_from_text(end + 1, 0, gleams_delay_high, false, &delay, &end);
    if (!ok || *end) {
        log_printf("test: VXN_EMBR_SET_GLEAMS=%.64s is not <value 0 to 65535>[,<seconds>], so it stays off\n", v);
        return;
    }
    g.gleams = i32(value);
    g.gleams_delay = delay;
    g.gleams_start = embr_view_now();
}

void gleams_test(u32 counter) {
    if (g.gleams == gleams_unread) read_gleams_test();
    // The delay runs from the first step, which read the switch. Without a counter address the
    // test stays pending, and once written it is spent.
    if (g.gleams < 0 || embr_view_now() - g.gleams_start < g.gleams_delay || !counter) return;
    hooks_write16(counter, u16(g.gleams));
    log_printf("test: the gleams set to %u\n", unsigned(g.gleams));
    g.gleams = gleams_none;
}

void max_gleams(u32 flags, u32 counter) {
    u16 gleams = 0, guard = 0;
    if (!(flags & embr_cheat_max_gleams) || !counter || !hooks_read16(counter, &gleams) ||
        !hooks_read16(counter + gleams_guard_offset, &guard))
        return;
    if (guard <= gleams_guard_limit && gleams < gleams_max) hooks_write16(counter, gleams_max);
}

const char* on_off(u32 flags, u32 bit) {
    return (flags & bit) ? "on" : "off";
}

}  // namespace

// Follows two pointers: the word at the player data pointer gives p, the word at p + offset gives
// q, and the result is q + field. Returns 0 when a link is unmapped, too low or would wrap, so
// callers test for 0 before using it.
u32 embr_guest_chain(u32 offset, u32 field, u32 size) {
    const u32 pointer_at = release_addr(player_data_pointer_at);
    u32 p = 0, q = 0;
    if (!pointer_at || !hooks_read32(pointer_at, &p) || p < hooks_lowest_address) return 0;
    if (u64(p) + offset > 0xFFFFFFFCull || !hooks_read32(p + offset, &q) || q < hooks_lowest_address) return 0;
    if (size == 0 || u64(q) + field + size > 0x100000000ull) return 0;
    const u32 at = q + field;
    // Just the first and last byte are checked, which suits the 2 and 4 byte values asked for
    // here.
    return hooks_mapped(at, 1) && hooks_mapped(at + size - 1, 1) ? at : 0;
}

void embr_cheats_install() {
    u32 at[embr_cheat_patch_count];
    for (int i = 0; i < embr_cheat_patch_count; i++) {
        const CheatPatch& p = embr_cheat_patches[i];
        at[i] = release_addr(p.address);
        const u32 want = release_branch(p.address, p.unpatched);
        // All words are checked before any is registered, so a mismatch in one leaves every patch
        // unregistered.
        if (!at[i] || !want || !hooks_word_is(at[i], want)) {
            log_printf(
                "[cheats] the game's code is not as expected at 0x%06X: Invincible and Infinite energy are off\n",
                at[i]);
            return;
        }
    }
    native_apply_extras(at, embr_cheat_patch_count);
    g.installed = true;
}

int embr_cheats_installed() {
    return g.installed ? 1 : 0;
}

void embr_cheats_step(u32 flags) {
    patch_words(flags);
    infinite_energy(flags);
    const u32 counter = embr_guest_chain(gleams_object, gleams_field, 2);
    // The test write comes first, so with max gleams on a smaller test value can be raised to 9999
    // in the same step.
    gleams_test(counter);
    max_gleams(flags, counter);
    // The XOR leaves the bits that changed since the last log line. As logged starts at 0, nothing
    // is printed until a cheat is first switched on.
    if ((flags ^ g.logged) & logged_bits) {
        log_printf("[cheats] invincible %s, infinite energy %s, max gleams %s\n", on_off(flags, embr_cheat_invincible),
                   on_off(flags, embr_cheat_infinite_energy), on_off(flags, embr_cheat_max_gleams));
        g.logged = flags;
    }
}

void hooks_cheats_reset() {
    g = Cheats{};
}
