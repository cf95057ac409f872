// Rumble from the game's state: the hero's state id, health and maximum
// health and the game's screen shake, read in guest memory each frame,
// turned into hits, the death, state cues, jolts, a held rumble while the
// game shakes and a heartbeat at low health; and the per-frame step that
// drives the engine. Main thread only.
#include <SDL.h>

#include <cmath>
#include <cstring>

#include "game/extras/rumble.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel_objects.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "state/state.h"

namespace {

// First-release addresses of the words that point at the hero's record and
// at the record that leads to the game's screen shake.
constexpr u32 hero_at = 0x70FB60;
constexpr u32 shake_at = 0x708998;
constexpr u32 highest_read_end = 0x20000000;
// So far back that checks such as clock - last_hit < 200 fail from the first step: 0 - (-1e9) is a
// billion ms.
constexpr f64 never = -1e9;
constexpr f32 first_frame_ms = 16.6667f;
constexpr f32 settle_ms = 500;
// The longest a rumble held by the screen shake may last before the shake must fall below 0.15 to
// earn a new one.
constexpr f32 sustain_budget_ms = 4000;

// What the step remembers between frames. Its clock adds up clamped frame times, not wall time, so
// the hit and heartbeat intervals stand still when no steps run. ready is false until a valid
// snapshot has been taken as the baseline to compare with.
struct GameState {
    bool ready = false;
    i32 last_id = -1, last_health = -1;
    bool dead = false;
    f32 settle = 0;
    f64 clock = 0;
    f64 last_hit = never, last_heart = never;
    int last_level = 0;
    f32 last_shake = 0, strong_ms = 0;
    f32 sus_remaining = 0, sus_budget = sustain_budget_ms;
    u32 sus_seq = 0;
    // exhausted bars a new hold after one has run its full time, until the shake dies down or a
    // new baseline is taken.
    bool exhausted = false, from_shake = false;
    bool heartbeat = false;
};
GameState gs;
bool hooks_read = false, hooks_off = false;

// Kept apart from GameState because embr_rumble_reset_hooks clears that one, while the previous
// time, the load count and the pause flag must outlive it.
struct FrameStep {
    bool has_prev = false;
    f64 prev = 0;
    i32 loads = 0;
    bool paused = false;
};
FrameStep fs;
bool trace_read = false, trace_on = false;

f64 platform_ms() {
    return plat::monotonic_seconds() * 1000.0;
}
int never_shown() {
    return 0;
}
int sdl_focus() {
    return SDL_GetKeyboardFocus() != nullptr ? 1 : 0;
}
RumbleFrameCalls calls = {platform_ms, never_shown, sdl_focus};

bool hooks_disabled() {
    if (!hooks_read) {
        hooks_read = true;
        const char* h = plat::env_get("EMBR_RUMBLE_HOOKS");
        hooks_off = h && std::strcmp(h, "0") == 0;
    }
    return hooks_off;
}

bool tracing() {
    if (!trace_read) {
        trace_read = true;
        trace_on = plat::env_get("EMBR_RUMBLE_TRACE") != nullptr;
    }
    return trace_on;
}

// size bytes at address: above 0xFFFFF, ending at or below 0x20000000, the
// first and the last byte mapped.
const u8* readable(u32 address, u32 size) {
    // The sum is taken in 64 bits because a 32-bit one would wrap near 0xFFFFFFFF and pass the
    // limit.
    if (address <= 0xFFFFF || u64(address) + size > highest_read_end) return nullptr;
    if (kernel_memory_state_at(address) == 0 || kernel_memory_state_at(address + size - 1) == 0) return nullptr;
    return guest_mem_range(address, size);
}

template <typename T>
bool read(u32 address, T* out) {
    const u8* p = readable(address, sizeof(T));
    if (!p) return false;
    std::memcpy(out, p, sizeof(T));
    return true;
}

// The pointer in the word at address (not 0, and itself above 0xFFFFF).
bool pointer(u32 address, u32* out) {
    return read(address, out) && *out > 0xFFFFF;
}

// The hero's health record's current and maximum health.
bool health_bytes(u8* current, u8* maximum) {
    // Each address comes from the word read before it, so the order matters and && stops the walk
    // at the first unreadable link.
    u32 hero = 0, record = 0;
    return pointer(release_addr(hero_at), &hero) && pointer(hero + 0x10, &record) && read(record + 0x598, current) &&
           read(record + 0x599, maximum);
}

bool in(int v, int from, int to) {
    return v >= from && v <= to;
}

// Ranks the hero's damage states from 1 (guard) to 4 (heaviest); 0 means not a damage state. State
// 15 gives 4, and 27, in a gap between ranges, gives 0.
int damage_class(int id) {
    if (in(id, 11, 12)) return 3;
    if (in(id, 13, 20)) return 4;
    if (id == 21) return 2;
    if (in(id, 22, 23)) return 3;
    if (in(id, 24, 26)) return 4;
    if (in(id, 28, 30)) return 3;
    if (in(id, 31, 33)) return 2;
    if (in(id, 34, 38)) return 3;
    if (id == 39) return 1;
    if (id == 106) return 3;
    return 0;
}

// The heartbeat plays at or below the returned health. A maximum of 28 gives 8; an unknown one
// (-1) gives the lowest, 4.
int heartbeat_threshold(int max_health) {
    if (max_health == 12 || max_health < 1) return 4;
    if (max_health == 16 || max_health == 20) return 6;
    if (max_health == 24 || max_health == 28) return 8;
    if (max_health == 32 || max_health == 36) return 10;
    return 12;
}

// Does no harm when nothing is held. It leaves sus_budget and exhausted alone, so each caller
// decides whether another hold may follow.
void end_sustain() {
    if (gs.sus_seq) embr_rumble_stop(gs.sus_seq);
    gs.sus_seq = 0;
    gs.sus_remaining = 0;
    gs.from_shake = false;
}

void play(int cue, float gain) {
    embr_rumble_cue(cue, gain);
}

// For 200 ms after a hit, weaker ones are dropped, so one blow seen over several frames plays
// once. After a level 3 hit at 1000 ms, a level 2 at 1100 is silent and a level 4 plays. An equal
// level plays again only if health was lost, and does not move last_hit, so repeats cannot stretch
// the window.
void hit(int level, int cue, int n) {
    const float gain = embr_rumble_hit_gain(level, n);
    if (gs.clock - gs.last_hit < 200 && level <= gs.last_level) {
        if (n > 0 && level == gs.last_level) play(cue, gain);
        return;
    }
    gs.last_level = level;
    gs.last_hit = gs.clock;
    play(cue, gain);
}

// Health lost just after a level 2 hit counts as part of it and repeats the minor cue, where level
// 3 would otherwise pass the filter in hit as a stronger blow.
void light_hit(int n) {
    if (gs.clock - gs.last_hit < 200 && gs.last_level == 2)
        play(int(RumbleCueId::HitMinor), embr_rumble_hit_gain(2, n));
    else
        hit(3, int(RumbleCueId::HitLight), n);
}

void state_entered(int id) {
    float gain = 0;
    const int cue = embr_rumble_state_cue(id, &gain);
    if (cue >= 0) play(cue, gain);
}

bool dying_state(int id) {
    return id == 152 || id == 153 || id == 155;
}

}  // namespace

// -1 means unreadable or implausible, such as 30 out of a maximum of 28; 0 is a real reading and
// means death to the step.
int embr_rumble_read_health() {
    u8 current = 0, maximum = 0;
    if (!health_bytes(&current, &maximum)) return -1;
    return in(maximum, 12, 80) && current <= maximum ? current : -1;
}

int embr_rumble_read_max_health() {
    u8 current = 0, maximum = 0;
    if (!health_bytes(&current, &maximum)) return -1;
    return in(maximum, 12, 80) ? maximum : -1;
}

// Gives 0 to 1, or -1 when any link or needed field can't be read. The step treats -1 as no news,
// not as a shake of 0.
float embr_rumble_read_shake() {
    u32 p = 0, c = 0, r = 0;
    if (!pointer(release_addr(shake_at), &p) || !pointer(p + 0x18, &c) || !pointer(c + 0x184, &r)) return -1;
    u8 flags = 0;
    if (!read(r + 0x10, &flags)) return -1;
    float best = 0;
    const u32 base[2] = {0x14, 0x2C};
    for (int ch = 0; ch < 2; ch++) {
        if (!(flags & (1u << ch))) continue;
        const u32 b = r + base[ch];
        u16 total = 0, remaining = 0, hold = 0;
        f32 amplitude = 0;
        if (!read(b, &total) || !read(b + 4, &amplitude) || !read(b + 0x10, &remaining) || !read(b + 0x12, &hold))
            return -1;
        // A total of 0 would divide by zero below, and an infinite amplitude would pin the result
        // at 1.
        if (total == 0 || hold != 0 || remaining == 0 || !std::isfinite(amplitude)) continue;
        // The shake fades linearly with the time left: 10 of 40 remaining at amplitude 0.8 gives
        // 0.2, which the doubling below turns into 0.4.
        const float level = float(remaining < total ? remaining : total) / float(total) * std::fabs(amplitude);
        if (level > best) best = level;
    }
    best *= 2;
    return best > 1 ? 1 : best < 0 ? 0 : best;
}

int embr_rumble_state_cue(int id, float* gain) {
    struct Row {
        int from, to, cue;
        float gain;
    };
    // The third column holds RumbleCueId values as plain numbers (3 is Guard, 18 ItemShot), so
    // reordering that enum would silently change these cues. No ranges overlap, so the order of
    // rows doesn't matter.
    static const Row rows[] = {
        {6, 6, 9, 1.0f},       {9, 9, 5, 0.85f},     {45, 45, 3, 0.9f},     {46, 46, 10, 0.85f},   {47, 47, 10, 1.0f},
        {52, 52, 18, 0.9f},    {84, 84, 18, 0.9f},   {87, 87, 18, 0.9f},    {59, 59, 9, 0.65f},    {62, 62, 9, 0.65f},
        {70, 71, 9, 0.95f},    {78, 78, 12, 0.85f},  {121, 121, 12, 0.85f}, {97, 98, 17, 0.9f},    {131, 136, 17, 0.9f},
        {103, 104, 16, 0.75f}, {105, 105, 16, 1.0f}, {113, 113, 9, 0.75f},  {120, 120, 15, 0.75f}, {124, 124, 14, 1.0f},
        {172, 172, 18, 1.0f},
    };
    for (const Row& r : rows)
        if (in(id, r.from, r.to)) {
            *gain = r.gain;
            return r.cue;
        }
    return -1;
}

// The gain grows with the health lost, n, up to a cap. At level 3 a loss of 1 gives 0.4, 4 gives
// 0.7, and 7 or more gives 1. With no loss, known only from the state change, levels 2 to 4 use a
// fixed gain.
float embr_rumble_hit_gain(int level, int n) {
    auto at_most_one = [](float x) { return x > 1 ? 1.0f : x; };
    switch (level) {
    case 1: return 1.0f;
    case 2: return n < 1 ? 0.85f : 0.55f + 0.45f * at_most_one(float(n - 1) / 7.0f);
    case 3: return n < 1 ? 0.75f : 0.4f + 0.6f * at_most_one(float(n - 1) / 6.0f);
    case 4: {
        if (n < 1) return 0.75f;
        // The scale starts at 2, so a loss of 1 comes out negative and is clamped to the floor of
        // 0.55; 9 gives 0.775 and 16 gives 1.
        float x = float(n - 2) / 14.0f;
        x = x < 0 ? 0 : x > 1 ? 1 : x;
        return 0.55f + 0.45f * x;
    }
    default: return 0;
    }
}

void embr_rumble_reset_hooks() {
    // Must come before gs is cleared: the sequence number is the only handle for stopping the held
    // cue.
    end_sustain();
    embr_rumble_drain_sounds(false);
    const f64 clock = gs.clock;
    const bool heartbeat = gs.heartbeat;
    gs = GameState{};
    // For the next 500 ms, about 30 frames at 60 per second, the step only records baselines and
    // plays nothing from the state.
    gs.settle = settle_ms;
    gs.clock = clock;
    gs.heartbeat = heartbeat;
}

void embr_rumble_game_heartbeat(bool on) {
    gs.heartbeat = on;
}

// Compares the snapshot with the previous one and plays what the difference means. A running hold
// is timed first, so it still ends on time when the snapshot is invalid or the step is settling.
void embr_rumble_game_step(const RumbleGameSnapshot* s, float frame_ms) {
    // A stall counts as at most 50 ms, so one 300 ms frame can't use up a hold or the settle time.
    const f32 t = frame_ms > 0 ? (frame_ms > 50 ? 50 : frame_ms) : 0;
    gs.clock += t;

    if (gs.sus_remaining > 0) {
        gs.sus_remaining -= t;
        bool ended = false;
        if (gs.from_shake && gs.sus_budget > 0) {
            gs.sus_budget -= t;
            if (gs.sus_budget <= 0) {
                gs.sus_remaining = 0;
                gs.sus_budget = 0;
                gs.exhausted = true;
                end_sustain();
                ended = true;
            }
        }
        if (!ended) {
            if (gs.sus_remaining <= 0) {
                gs.exhausted = true;
                end_sustain();
            } else if (!embr_rumble_playing(gs.sus_seq)) {
                // The engine no longer plays the cue, so its number is forgotten without setting
                // exhausted. If the shake goes on, a new hold may use the rest of the budget: 2500
                // ms after 1500 of the 4000.
                end_sustain();
            }
        }
    }
    if (gs.settle > 0) gs.settle -= t;

    if (!s->valid) {
        embr_rumble_drain_sounds(false);
        gs.ready = false;
        return;
    }
    const int id = s->state_id, health = s->health;
    // The first valid snapshot, and each one while settling, becomes the baseline without a
    // comparison; otherwise health that differs after a load would play as a hit. A hero already
    // dying is marked dead so that no death cue follows.
    if (!gs.ready || gs.settle > 0) {
        embr_rumble_drain_sounds(false);
        gs.ready = true;
        gs.last_id = id;
        gs.last_health = health;
        gs.sus_budget = sustain_budget_ms;
        gs.exhausted = false;
        gs.last_shake = s->shake > 0 ? s->shake : 0;
        gs.strong_ms = 0;
        gs.dead = dying_state(id) || health == 0;
        return;
    }

    // Health lost since the last step; 0 when it rose or when either reading is -1.
    const int n = health >= 0 && gs.last_health >= 0 && health < gs.last_health ? gs.last_health - health : 0;
    bool death = false;
    if (id != gs.last_id) {
        if (dying_state(id) || (n > 0 && health == 0)) {
            death = true;
        } else {
            const int d = damage_class(id), p = damage_class(gs.last_id);
            // Not a damage state: without a loss the new state may have its own cue, otherwise the
            // amount alone picks the hit, heavy from 8 up.
            if (d == 0) {
                if (n == 0)
                    state_entered(id);
                else if (n > 7)
                    hit(4, int(RumbleCueId::HitHeavy), n);
                else
                    light_hit(n);
            } else if (d > p) {
                static const int class_cue[5] = {-1, int(RumbleCueId::Guard), int(RumbleCueId::HitMinor),
                                                 int(RumbleCueId::HitLight), int(RumbleCueId::HitHeavy)};
                // A loss above 7 is heavy whatever the state says, and a guard that still cost
                // health plays as a light hit.
                if (n > 7)
                    hit(4, int(RumbleCueId::HitHeavy), n);
                else if (d == 1 && n >= 1)
                    hit(3, int(RumbleCueId::HitLight), n);
                else
                    hit(d, class_cue[d], n);
            } else {
                // The same or a lower class is mostly the tail of a reaction already played.
                // Without a loss it is silent, as the state cue table has no row for a damage
                // state; only a drop into class 2 from a higher one plays.
                if (n > 7)
                    hit(4, int(RumbleCueId::HitHeavy), n);
                else if (d == 2 && p != 2)
                    hit(2, int(RumbleCueId::HitMinor), n);
                else if (n == 0)
                    state_entered(id);
                else
                    light_hit(n);
            }
            // State 154 is no dying state but doesn't show recovery either, so it leaves the mark
            // set and the death cue can't play twice.
            if (health != 0 && id != 154) gs.dead = false;
        }
    } else if (n > 0) {
        if (health == 0)
            death = true;
        else if (n > 7)
            hit(4, int(RumbleCueId::HitHeavy), n);
        else
            light_hit(n);
    } else if (health > 0 && gs.last_health == 0 && !in(id, 152, 155)) {
        gs.dead = false;
    }
    if (death && !gs.dead) {
        gs.dead = true;
        end_sustain();
        play(int(RumbleCueId::Death), 1.0f);
    }
    gs.last_id = id;
    gs.last_health = health;

    // Wider than damage_class, which gives 0 for 27, 40 and 41; those still hold back jolts and
    // the heartbeat.
    const bool reaction = in(id, 11, 41) || id == 106;
    const bool recent = reaction || gs.clock - gs.last_hit < 200;

    f32 v = s->shake;
    if (v >= 0) {
        bool strong = false;
        if (v > 1) {
            if (1 - gs.last_shake >= 0.15f && !recent) play(int(RumbleCueId::Impact), 1.0f);
            v = 1;
            strong = true;
        } else if (v >= 0.2f) {
            // A jolt needs a jump of 0.15 within one step: 0.1 to 0.3 plays at gain 0.3, a climb
            // of 0.05 a frame doesn't. After a recent hit it is skipped, so it doesn't double the
            // hit's own cue.
            if (v - gs.last_shake >= 0.15f && !recent) play(int(RumbleCueId::Impact), v);
            if (v >= 0.3f)
                strong = true;
            else
                gs.strong_ms = 0;
        } else if (v >= 0.15f) {
            // From 0.15 up to 0.3 a running hold goes on but none can build up, so a shake
            // wavering around 0.3 doesn't switch the motors on and off.
            gs.strong_ms = 0;
        } else {
            gs.strong_ms = 0;
            end_sustain();
            gs.sus_budget = sustain_budget_ms;
            gs.exhausted = false;
        }
        if (strong) {
            gs.strong_ms += t;
            // The shake must stay at 0.3 or more for 250 ms, about 15 frames at 60 per second, so
            // short jolts don't start a hold.
            if (gs.strong_ms >= 250 && gs.sus_seq == 0 && !gs.exhausted && gs.sus_budget > 0) {
                const u32 seq = embr_rumble_cue(int(RumbleCueId::Sustain), v);
                // On 0 nothing started; strong_ms is kept, so the next strong frame tries again.
                if (seq) {
                    gs.sus_seq = seq;
                    gs.from_shake = true;
                    const f32 want = gs.sus_budget < sustain_budget_ms ? gs.sus_budget : sustain_budget_ms;
                    if (want > gs.sus_remaining) gs.sus_remaining = want;
                }
            }
        }
        gs.last_shake = v;
    }

    embr_rumble_drain_sounds(true);

    const bool held_back_state = in(id, 88, 96) || id == 124 || in(id, 145, 151);
    // The heartbeat waits 1500 ms after a hit and 1300 ms between beats: after a hit at 10000 the
    // first comes at 11500 or later, the next 1300 ms after it. Unknown health (-1) fails health >
    // 0.
    if (gs.heartbeat && !reaction && !gs.dead && !held_back_state && gs.clock - gs.last_hit >= 1500 && health > 0 &&
        health <= heartbeat_threshold(s->max_health) && gs.clock - gs.last_heart >= 1300) {
        // Only a beat that started counts, so a refused one is tried again on the next step.
        if (embr_rumble_cue(int(RumbleCueId::Heartbeat), 1.0f)) gs.last_heart = gs.clock;
    }
}

void embr_rumble_game_frame(float frame_ms) {
    if (hooks_disabled()) {
        embr_rumble_drain_sounds(false);
        return;
    }
    RumbleGameSnapshot s = {0, -1, -1, -1, -1};
    u32 hero = 0, actor = 0;
    u16 id = 0;
    // An id above 177 is taken as a bad read and leaves the snapshot invalid. Unreadable health
    // does not: the step still follows the state with health at -1.
    if (pointer(release_addr(hero_at), &hero) && pointer(hero + 0x14, &actor) && read(actor + 0x42, &id) && id <= 177) {
        s.valid = 1;
        s.state_id = id;
        s.health = embr_rumble_read_health();
        s.max_health = embr_rumble_read_max_health();
    }
    const float shake = embr_rumble_read_shake();
    s.shake = shake < 0 ? -1 : shake;
    embr_rumble_game_step(&s, frame_ms);
}

// One frame in fixed order: measure time, notice a loaded state, settle the pause, then gather
// sounds, step the game cues and mix.
void embr_rumble_frame() {
    embr_rumble_start_engine();
    const f64 now = calls.now_ms();
    f32 frame = first_frame_ms;
    const bool first = !fs.has_prev;
    if (!first) frame = f32(now - fs.prev);
    fs.has_prev = true;
    fs.prev = now;

    const i32 loads = state_load_count();
    if (first) {
        fs.loads = loads;
    } else if (loads != fs.loads) {
        // A load swaps guest memory for another moment, so running cues are dropped and the old
        // baselines discarded before anything is compared. The first frame only notes the count.
        fs.loads = loads;
        embr_rumble_silence(true);
        embr_rumble_reset_hooks();
    }

    const bool trace = tracing();
    if (trace) {
        if (fs.paused) {
            embr_rumble_pause(false);
            fs.paused = false;
            frame = first_frame_ms;
        }
    } else if (calls.overlay_visible() || !calls.keyboard_focus()) {
        if (!fs.paused) {
            embr_rumble_pause(true);
            fs.paused = true;
        }
    } else if (fs.paused) {
        embr_rumble_pause(false);
        fs.paused = false;
        // The resuming frame counts as one ordinary frame, so the time since the previous call
        // isn't charged to the cues.
        frame = first_frame_ms;
    }

    if (embr_rumble_active() || trace) {
        embr_rumble_sounds_on.exchange(1);
        // The labels are swapped out under the lock and handled after it is released, so the
        // game's thread waits only for the swap.
        std::deque<std::string> labels;
        {
            std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
            labels.swap(embr_rumble_labels);
        }
        for (const std::string& l : labels) embr_rumble_push_sound(l.c_str());
        // Before the mix, so that cues started in this step are heard in the same frame.
        embr_rumble_game_frame(frame);
        embr_rumble_mix(frame);
    } else {
        embr_rumble_sounds_on.exchange(0);
        {
            std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
            embr_rumble_labels.clear();
        }
        // Repeated on each inactive frame, which keeps the settle time at its full 500 ms; it
        // starts to run down only once rumble is active again.
        embr_rumble_reset_hooks();
        embr_rumble_mix(frame);
    }
}

void embr_rumble_set_frame_calls(const RumbleFrameCalls& c) {
    calls.now_ms = c.now_ms ? c.now_ms : platform_ms;
    calls.overlay_visible = c.overlay_visible ? c.overlay_visible : never_shown;
    calls.keyboard_focus = c.keyboard_focus ? c.keyboard_focus : sdl_focus;
}

RumbleGameView embr_rumble_game_view() {
    // Filled by position, so the order must match the fields of RumbleGameView.
    return {gs.ready,      gs.dead,    gs.clock,     gs.last_hit, gs.settle,     gs.sus_remaining,
            gs.sus_budget, gs.sus_seq, gs.exhausted, gs.last_id,  gs.last_health};
}

void embr_rumble_game_reset_for_test() {
    gs = GameState{};
    fs = FrameStep{};
    // Clearing the two read flags is enough: the cached answers are overwritten when the switches
    // are next read.
    hooks_read = false;
    trace_read = false;
    calls = {platform_ms, never_shown, sdl_focus};
}
