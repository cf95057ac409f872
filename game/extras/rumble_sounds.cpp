// Rumble cues from the game's sound effects: a hook on the game's sound
// function asks the game for the effect's label with two guest calls on the
// game's thread and queues it; the main thread moves the labels into a ring
// and, once a frame, turns each one into a cue by its prefix.
#include <cstring>

#include "base/log.h"
#include "game/extras/rumble.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel_objects.h"
#include "platform/system.h"

// Turns the labels of played sound effects into rumble cues. embr_rumble_on_sound runs as a hook,
// reads a label out of guest memory and leaves it in the queue that this mutex guards.
// embr_rumble_push_sound copies a label into a fixed ring, and embr_rumble_drain_sounds empties
// the ring, looking each label up with embr_rumble_sound_cue. The ring has no lock, so push and
// drain must stay on one thread; the queue is what crosses threads.
std::mutex embr_rumble_label_mutex;
std::deque<std::string> embr_rumble_labels;
// While this is 0 the hook returns before it makes a guest call.
std::atomic<u8> embr_rumble_sounds_on{0};

namespace {

// First-release addresses of the game's sound function and of the two it
// asks for an effect's label.
constexpr u32 sound_play_at = 0x40A7EC;
constexpr u32 label_first_at = 0x56CB18;
constexpr u32 label_name_at = 0x56CAD4;
constexpr u32 stack_room = 256;
constexpr int ring_size = 64;

// Runs both label calls; a test can put its own runner here.
void (*guest_run)(CpuContext*) = native_run;

char ring[ring_size][rumble_label_chars + 1];
// Both counters run on without being wrapped to the ring: their difference is the number of
// waiting labels, and the remainder by 64 is the slot. This holds when they overflow, since 64
// divides 2^32.
u32 ring_write = 0, ring_read = 0;

bool switches_read = false, hooks_off = false, sfx_log = false;

void read_switches() {
    // The environment is read once and kept; the reset clears the flag so that the next push or
    // drain reads it again.
    if (switches_read) return;
    switches_read = true;
    const char* h = plat::env_get("EMBR_RUMBLE_HOOKS");
    // Just the exact text "0" switches the sounds off, while the log needs a non-empty value other
    // than "0".
    hooks_off = h && std::strcmp(h, "0") == 0;
    const char* s = plat::env_get("EMBR_RUMBLE_SFX_LOG");
    sfx_log = s && *s && std::strcmp(s, "0") != 0;
}

bool mapped(u32 address) {
    // The lowest 1 MiB counts as unmapped, so null and small numbers are refused.
    return address > 0xFFFFF && kernel_memory_state_at(address) != 0;
}

// The word at address when both its ends are mapped.
bool read_word(u32 address, u32* out) {
    // The sum is taken in 64 bits: in 32 bits 0xFFFFFFFE + 3 would wrap to 1 and pass the size
    // check.
    if (!mapped(address) || u64(address) + 3 >= guest_mem_size || !mapped(address + 3)) return false;
    std::memcpy(out, guest_mem_range(address, 4), 4);
    return true;
}

// One of the game's functions on a copy of the hook's registers: (a0, a1)
// in r0 and r1, the stop marker in lr, ARM state, below the hook's stack.
u32 call_game(const CpuContext* hook, u32 target, u32 a0, u32 a1) {
    CpuContext c;
    // Working on a copy keeps the hook's registers as they were, so the sound function still finds
    // its own arguments.
    std::memcpy(&c, hook, sizeof c);
    c.r[0] = a0;
    c.r[1] = a1;
    // Leaves 256 bytes under the hook's stack pointer and rounds down to the 8-byte alignment that
    // ARM calls expect: 0x1004 becomes 0xF00.
    c.r[13] = (hook->r[13] - stack_room) & ~7u;
    c.r[14] = native_stop_marker;
    c.r[15] = target & ~1u;
    c.thumb = 0;
    guest_run(&c);
    return c.r[0];
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Rows with fewer than five prefixes end in null pointers, which the lookup skips.
struct SoundRow {
    const char* prefixes[5];
    int cue;
    float gain;
};

// In this order: where prefixes overlap the longer one comes first.
const SoundRow sound_rows[] = {
    {{"SE_EN_BOSS_LAST_DAMAGE"}, 8, 1.0f},
    {{"SE_EN_BOSS_DIE_EXPLODE", "SE_EN_BOSS_DIE_FX_LAST", "SE_BombL_EXPLOSION"}, 7, 1.0f},
    {{"SE_RockL_BREAK"}, 7, 0.95f},
    {{"SE_BombS_EXPLOSION", "SE_BombIce_EXPLOSION"}, 7, 0.8f},
    {{"SE_EN_BOSS_DIE_FX", "SE_PL_Hammer_HIT_GROUND", "SE_PL_HIT_WALL", "SE_Fistwarden_HIT_WALL", "SE_Coilmaw_LAND"},
     5,
     0.85f},
    {{"SE_PL_Sword_SWING_360"}, 10, 1.0f},
    {{"SE_PL_Sword_POWER_CHARGE_FIN"}, 11, 1.0f},
    {{"SE_PL_Sword_HIT_EN_BOUNCE", "SE_PL_Sword_HIT_SWORD", "SE_EN_REFLECT_", "SE_WallBreak_REFLECT_SWORD",
      "SE_HookShot_REFLECT"},
     12,
     1.0f},
    {{"SE_PL_Shield_GARD"}, 3, 1.0f},
    {{"SE_EN_DAMAGE"}, 13, 0.85f},
    {{"SE_TreasureBoxL_OPEN"}, 14, 1.0f},
    {{"SE_TreasureBox_OPEN"}, 14, 0.75f},
    {{"SE_DoorBoss_OPEN", "SE_DoorBossVorak_OPEN"}, 15, 1.0f},
    {{"SE_PL_WALL_OUT_FORCE"}, 16, 1.0f},
    {{"SE_PL_WALL_IN", "SE_PL_WALL_OUT"}, 16, 0.75f},
    {{"SE_S_URAOMOTE_START"}, 17, 1.0f},
    {{"SE_Rock_BREAK", "SE_GoroIwa_", "SE_IceBlock_BREAK", "SE_PushPullStatue_LAND", "SE_HammerStop_DOWN"}, 9, 0.85f},
    {{"SE_PL_HookShot_SHOT", "SE_PL_Arrow_SHOT", "SE_PL_Boomerang_SHOT", "SE_PL_RS_SWING_", "SE_PL_Swirlstaff_BLOWUP"},
     18,
     0.9f},
};

// Tested before the rows, so SE_EN_DAMAGE_VOICE gives no cue although the SE_EN_DAMAGE row would
// match it.
const char* const ignored_prefixes[] = {
    "SE_ENV_",
    "SE_PV_",
    "SE_S_HART_WARNING",
    "SE_S_MAGIC_WARNING",
    "SE_PL_DASH",
    "SE_PL_JUMP",
    "SE_PL_SWIM_WAVE",
    "SE_PL_SLIDE",
    "SE_BombL_FUSE",
    "SE_SwordBeam_MOVE",
    "SE_Coilmaw_MOVE",
    "SE_Thornmite_Rotate",
    "SE_Murkpeeper_MOVE",
    "SE_Voltaspine_ELEC",
    "SE_Spinbrand_BURNING",
    "SE_EN_DAMAGE_VOICE",
};
// Matched at any place in the label, case included.
const char* const ignored_parts[] = {"_V_", "_FOOTSTEPS", "_FS_", "FOOT", "STEP"};

}  // namespace

void embr_rumble_install() {
    const u32 play = release_addr(sound_play_at);
    const u32 first = release_addr(label_first_at);
    const u32 name = release_addr(label_name_at);
    // All three must be found before the hook goes in, because the hook calls the two label
    // functions without checking them again.
    if (!play || !first || !name || !native_has_code(play) || !native_has_code(first) || !native_has_code(name)) {
        log_printf(
            "embr: rumble: the game's sound functions are not where embr-native has them: no sound-effect cues\n");
        return;
    }
    if (!native_add_hook(play, embr_rumble_on_sound)) return;
    log_printf("embr: rumble: sound-effect cues from the game's sounds (0x%06X)\n", play);
}

void embr_rumble_on_sound(CpuContext* ctx) {
    // r0 is tested before the 4 is added: 0xFFFFC + 4 is 0x100000, which mapped() could accept.
    if (!embr_rumble_sounds_on.load() || ctx->r[0] <= 0xFFFFF) return;
    u32 handle = 0;
    if (!read_word(ctx->r[0] + 4, &handle) || !mapped(handle)) return;
    const u32 r2 = ctx->r[2];
    if (call_game(ctx, release_addr(label_first_at), handle, r2) == 2) return;
    const u32 at = call_game(ctx, release_addr(label_name_at), handle, r2);
    if (!mapped(at)) return;
    char label[rumble_label_chars + 1];
    int n = 0;
    // Each byte is checked by itself, so a label that runs into unmapped memory or past the limit
    // is cut there, with room left for the terminator.
    while (n < rumble_label_chars && u64(at) + n < guest_mem_size && mapped(at + n)) {
        const char c = char(*guest_mem_range(at + n, 1));
        if (c == 0) break;
        label[n++] = c;
    }
    if (n == 0) return;
    label[n] = 0;
    // Taken after the guest calls, so the lock is not held while game code runs.
    std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
    if (embr_rumble_labels.size() < rumble_label_queue_limit) embr_rumble_labels.emplace_back(label);
}

void embr_rumble_push_sound(const char* label) {
    read_switches();
    if (!label || !*label || hooks_off) return;
    // With 64 labels waiting the new one is dropped and the older ones stay: write 70 and read 6
    // is full.
    if (ring_write - ring_read > ring_size - 1) return;
    char* entry = ring[ring_write % ring_size];
    size_t n = 0;
    while (n < size_t(rumble_label_chars) && label[n]) {
        entry[n] = label[n];
        n++;
    }
    entry[n] = 0;
    ring_write++;
}

void embr_rumble_drain_sounds(bool live) {
    read_switches();
    if (ring_write == ring_read) return;
    // Labels that arrive while rumble is not live are thrown away, so they cannot fire late; with
    // the log on they are still listed, but give no cue.
    if (!live && !sfx_log) {
        ring_read = ring_write;
        return;
    }
    const char* mark = live ? "" : " [dormant]";
    for (; ring_read != ring_write; ring_read++) {
        const char* label = ring[ring_read % ring_size];
        float gain = 0;
        const int cue = embr_rumble_sound_cue(label, &gain);
        if (sfx_log) {
            const std::string shown = log_escape_controls(label);
            if (cue >= 0)
                log_printf("rumble_sfx: %s -> cue=%d gain=%.2f%s\n", shown.c_str(), cue, f64(gain), mark);
            else
                log_printf("rumble_sfx: %s -> ignored%s\n", shown.c_str(), mark);
        }
        if (live && cue >= 0) embr_rumble_cue(cue, gain);
    }
}

// The first matching row wins and gain is written only on a match. SE_EN_BOSS_DIE_FX_LAST gives
// cue 7 at 1.0; another SE_EN_BOSS_DIE_FX label falls through to cue 5 at 0.85.
int embr_rumble_sound_cue(const char* label, float* gain) {
    if (!label || !*label) return -1;
    for (const char* p : ignored_prefixes)
        if (starts_with(label, p)) return -1;
    for (const char* p : ignored_parts)
        if (std::strstr(label, p)) return -1;
    for (const SoundRow& row : sound_rows)
        for (const char* p : row.prefixes)
            if (p && starts_with(label, p)) {
                *gain = row.gain;
                return row.cue;
            }
    return -1;
}

void embr_rumble_set_guest_run(void (*run)(CpuContext* ctx)) {
    guest_run = run ? run : native_run;
}

void embr_rumble_sounds_reset_for_test() {
    embr_rumble_sounds_on.store(0);
    {
        std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
        embr_rumble_labels.clear();
    }
    guest_run = native_run;
    ring_write = ring_read = 0;
    // hooks_off and sfx_log need no clearing, since the next read sets both.
    switches_read = false;
}
