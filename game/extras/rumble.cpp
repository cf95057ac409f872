// The rumble engine: the cue table, twelve mixer slots with their
// envelopes, two motor values a frame shaped for real motors, and the
// pacing of the reports to the controller. Main thread only; the engine
// clock moves only by the frame times the mixer is given.
#include "game/extras/rumble.h"

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/system.h"

// clang-format off
const RumbleCue embr_rumble_cues[rumble_cue_count] = {
    // low   high  low ms high ms env  class prio group held window period
    {0.45f, 0.95f, 150, 150, 1, 1, 0, 3, 1, 0, 80, 0},     // HitLight
    {1.0f,  1.0f,  400, 90,  1, 0, 0, 3, 2, 0, 120, 0},    // HitHeavy
    {0.35f, 0.8f,  120, 120, 0, 0, 0, 2, 3, 0, 500, 0},    // HitMinor
    {0.25f, 1.0f,  160, 160, 0, 4, 0, 2, 4, 0, 100, 80},   // Guard
    {1.0f,  0.7f,  1000, 250, 1, 0, 0, 3, 5, 0, 1000, 0},  // Death
    {0.9f,  0.5f,  350, 120, 1, 1, 0, 2, 6, 0, 150, 0},    // Impact
    {0.45f, 0.1f,  1, 1,     0, 4, 1, 1, 7, 1, 0, 140},    // Sustain
    {1.0f,  0.75f, 320, 140, 1, 1, 0, 2, 8, 0, 140, 0},    // Explosion
    {1.0f,  1.0f,  520, 220, 1, 1, 0, 3, 9, 0, 300, 0},    // BossFinalHit
    {0.85f, 0.45f, 220, 90,  1, 1, 0, 2, 10, 0, 120, 0},   // Crumble
    {0.4f,  0.85f, 180, 200, 2, 1, 0, 2, 11, 0, 180, 0},   // SpinAttack
    {0.0f,  0.65f, 0, 55,    0, 0, 0, 1, 12, 0, 150, 0},   // ChargeReady
    {0.15f, 0.9f,  45, 65,   0, 1, 0, 2, 13, 0, 80, 0},    // Deflect
    {0.2f,  0.55f, 55, 65,   1, 1, 0, 1, 14, 0, 80, 0},    // EnemyHit
    {0.45f, 0.65f, 240, 180, 3, 1, 0, 1, 15, 0, 300, 0},   // ChestOpen
    {0.65f, 0.25f, 320, 140, 2, 1, 0, 1, 16, 0, 250, 0},   // BossDoor
    {0.25f, 0.6f,  75, 90,   1, 1, 0, 1, 17, 0, 120, 0},   // WallShift
    {0.55f, 0.5f,  380, 340, 3, 3, 0, 1, 18, 0, 400, 0},   // WorldShift
    {0.15f, 0.5f,  35, 45,   0, 1, 0, 1, 19, 0, 90, 0},    // ItemShot
    {0.25f, 0.0f,  260, 0,   4, 0, 2, 0, 20, 0, 1300, 190}, // Heartbeat
};
// clang-format on

namespace {

// Master strength for levels 0 to 3, also used for the words off, low, medium and high in the same
// order.
constexpr f32 level_table[4] = {0.0f, 0.4f, 0.7f, 1.0f};
// Applied to cue classes 1 and 2, which stay under class 0 even when nothing ducks them.
constexpr f32 secondary_scale = 0.6f;
// The least output for a motor that should turn at all; curve maps the rest of the range above it.
constexpr f32 floor_low = 0.18f, floor_high = 0.12f;
constexpr f32 curve_exponent = 1.15f;
// Far enough in the past that the first report counts as overdue.
constexpr f64 never = -1e9;

// The whole state of the engine, with times in milliseconds of its own clock. The level and
// heartbeat settings may be set before the start and are applied by it.
struct Engine {
    int level = 3;
    bool heartbeat = false;
    bool started = false;
    f32 master = 1.0f;
    // Set when EMBR_RUMBLE gave the master strength; later level changes then leave it alone.
    bool master_fixed = false;
    SDL_GameController* controller = nullptr;
    bool has_rumble = false, wireless = false;
    f64 interval = 16;
    f64 clock = 0;
    // Group numbers start at 1 and index these arrays directly, hence the extra element.
    bool group_seen[rumble_group_count + 1] = {};
    f64 group_last[rumble_group_count + 1] = {};
    u32 seq = 0;
    f32 duck = 1.0f, fade = 1.0f;
    // Milliseconds left of the full-strength push that gets a resting motor turning, low motor
    // first.
    f32 kick[2] = {0, 0};
    f32 mixed[2] = {0, 0};
    // The last values recorded as reported. The pacing compares new values with these, not with
    // the previous frame's mix.
    u16 reported[2] = {0, 0};
    // A stop that the controller refused; it makes the next zero report go out again although the
    // recorded values are already zero.
    bool failed = false;
    f64 last_report = never;
    bool paused = false;
    RumbleSlot slots[rumble_slot_count] = {};
};
Engine g;
bool trace_read = false, trace_on = false;
bool exit_registered = false;

int sdl_has_rumble(SDL_GameController* c) {
    return SDL_GameControllerHasRumble(c) == SDL_TRUE ? 1 : 0;
}
int sdl_power_level(SDL_GameController* c) {
    return int(SDL_JoystickCurrentPowerLevel(SDL_GameControllerGetJoystick(c)));
}
int sdl_type(SDL_GameController* c) {
    return int(SDL_GameControllerGetType(c));
}
int sdl_rumble(SDL_GameController* c, u16 low, u16 high, u32 ms) {
    return SDL_GameControllerRumble(c, low, high, ms);
}
int sdl_subsystem_up() {
    return SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0 ? 1 : 0;
}
const RumbleDeviceCalls sdl_calls = {sdl_has_rumble, sdl_power_level, sdl_type, sdl_rumble, sdl_subsystem_up};
// Calls to the device go through this table, so that tests can put their own functions in place of
// SDL's.
RumbleDeviceCalls dev = sdl_calls;

bool tracing() {
    if (!trace_read) {
        trace_read = true;
        trace_on = plat::env_get("EMBR_RUMBLE_TRACE") != nullptr;
    }
    return trace_on;
}

// A suspended slot stays active: it keeps its place and its handle but is neither mixed nor
// advanced.
bool playing(const RumbleSlot& s) {
    return s.active && !s.suspended;
}

// Guards the group arrays; a cue with a group outside the range simply has no repeat window.
bool group_valid(u8 group) {
    return group >= 1 && group <= rumble_group_count;
}

// Clearing the slot also zeroes its sequence number, so an old handle no longer matches it.
void end_slot(RumbleSlot& s) {
    s = RumbleSlot{};
}

// The stop sent at once, as a controller change and silence record it.
void stop_now() {
    // The values count as zero even if the call fails; the failed flag then makes embr_rumble_send
    // try the stop again.
    g.reported[0] = g.reported[1] = 0;
    if (g.controller && g.has_rumble) {
        const int r = dev.rumble(g.controller, 0, 0, 0);
        g.failed = r != 0;
        if (r == 0) g.last_report = g.clock;
    } else {
        g.failed = false;
        g.last_report = g.clock;
    }
}

u16 curve(f32 v, f32 floor) {
    // Written as a negation so that NaN also gives 0. Above the threshold, v = 0.5 with floor 0.18
    // gives 0.82 x 0.451 + 0.18, about 0.55 of full scale.
    if (!(v > 0.01f)) return 0;
    f32 c = (1 - floor) * std::pow(v, curve_exponent) + floor;
    c = c < 0 ? 0 : c > 1 ? 1 : c;
    return u16(std::lround(c * 65535.0f));
}

// Covers PlayStation as well as Nintendo types. It is asked only when the power level is unknown,
// and a match is then paced as wireless.
bool is_joycon_kind(int type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return true;
    default: return false;
    }
}

}  // namespace

int embr_rumble_level() {
    return g.level;
}

void embr_rumble_set_level(int level) {
    g.level = level < 0 ? 0 : level > 3 ? 3 : level;
    if (g.started) embr_rumble_apply_level(g.level);
}

bool embr_rumble_heartbeat() {
    return g.heartbeat;
}

void embr_rumble_set_heartbeat(bool on) {
    g.heartbeat = on;
    if (g.started) embr_rumble_game_heartbeat(on);
}

// The order matters: embr_rumble_start reads the environment first, so a master fixed there makes
// the level applied next have no effect.
void embr_rumble_start_engine() {
    if (g.started) return;
    g.started = true;
    embr_rumble_start();
    embr_rumble_apply_level(g.level);
    embr_rumble_game_heartbeat(g.heartbeat);
}

void embr_rumble_controller(SDL_GameController* c) {
    embr_rumble_start_engine();
    embr_rumble_adopt_controller(c);
}

// Returns 0 and writes a strength from 0 to 1, or returns -1 and leaves out untouched. Words match
// in either case but must match whole; trailing blanks are refused. "35" gives 0.35.
int embr_rumble_parse_level(const char* text, float* out) {
    if (!text) return -1;
    while (*text == ' ' || *text == '\t') text++;
    static const char* const words[4] = {"off", "low", "medium", "high"};
    for (int i = 0; i < 4; i++)
        if (SDL_strcasecmp(text, words[i]) == 0) {
            *out = level_table[i];
            return 0;
        }
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return -1;
    long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // Stopping here keeps a long run of digits from overflowing the value.
        if (value > 1000) return -1;
    }
    if (*p != '\0') return -1;
    if (negative) value = -value;
    if (value < 0 || value > 100) return -1;
    *out = f32(value) / 100.0f;
    return 0;
}

void embr_rumble_start() {
    const char* text = plat::env_get("EMBR_RUMBLE");
    if (text && *text) {
        const std::string shown = log_escape_controls(text);
        float v = 0;
        if (embr_rumble_parse_level(text, &v) != 0) {
            log_printf("rumble: EMBR_RUMBLE=%s not understood (off|low|medium|high|0..100)\n", shown.c_str());
        } else {
            g.master = v;
            g.master_fixed = true;
            log_printf("rumble: EMBR_RUMBLE=%s: master %.0f%%\n", shown.c_str(), f64(v) * 100.0);
        }
    }
    // The flag lives outside the engine state, so a test reset does not register the exit handler
    // twice.
    if (!exit_registered) {
        exit_registered = true;
        std::atexit(embr_rumble_at_exit);
    }
}

void embr_rumble_apply_level(int level) {
    if (g.master_fixed) return;
    g.master = level_table[level < 0 ? 0 : level > 3 ? 3 : level];
}

void embr_rumble_adopt_controller(SDL_GameController* c) {
    if (c == g.controller) return;
    // The stop must reach the old controller, so this comes before the pointer changes. It also
    // ends the cues in the slots, which do not carry over.
    embr_rumble_silence(true);
    g.controller = c;
    g.has_rumble = false;
    g.wireless = false;
    g.interval = 16;
    if (!c) return;
    g.has_rumble = dev.has_rumble(c) != 0;
    const char* connection = "wired";
    const int power = dev.power_level(c);
    if (power == SDL_JOYSTICK_POWER_WIRED) {
        connection = "wired";
    } else if (power == SDL_JOYSTICK_POWER_UNKNOWN) {
        connection = "connection unknown";
        // SDL cannot tell how the controller is connected here, so the listed types get the slower
        // pace.
        if (is_joycon_kind(dev.type(c))) g.wireless = true;
    } else {
        connection = "wireless";
        g.wireless = true;
    }
    if (g.wireless) g.interval = 30;
    log_printf("rumble: controller %s rumble (%s, reports every %.0f ms)\n", g.has_rumble ? "has" : "has no",
               connection, g.interval);
    // Sends a stop to the new controller and, if that succeeds, starts the report pacing from now.
    stop_now();
}

f32 embr_rumble_envelope(const RumbleSlot* slot, int motor) {
    const RumbleCue& q = slot->cue;
    const f32 s = motor ? q.high : q.low;
    const f32 d = motor ? q.high_ms : q.low_ms;
    const u8 e = motor ? q.high_envelope : q.low_envelope;
    const f32 t = slot->elapsed;
    // Negated tests turn away NaN as well as zero. A held cue needs a positive duration too,
    // although its length is otherwise ignored, hence Sustain's 1 ms.
    if (!(s > 0) || !(d > 0)) return 0;
    f32 u = t / d;
    u = u > 0 ? (u > 1 ? 1 : u) : 0;
    const f32 v = s * slot->gain;
    auto pulse = [&]() -> f32 {
        const f32 p = q.period_ms;
        if (!(p > 0)) return v;
        const f32 r = std::fmod(t, p);
        if (std::isnan(r)) return 0;
        // On for the first 35 percent of each period: with Guard's 80 ms, 28 ms on and 52 ms off.
        return r < 0.35f * p ? v : 0;
    };
    // Held cues have no end, so the shapes that depend on progress fall back to a constant
    // strength.
    if (q.held) {
        if (e <= 3) return v;
        if (e == 4) return pulse();
        return 0;
    }
    if (t >= d) return 0;
    // The shapes are constant, exponential decay, linear fall, linear rise and pulse. HitLight's
    // low motor halfway through its 150 ms is 0.45 x e^-2, about 0.06.
    switch (e) {
    case 0: return v;
    case 1: return v * std::exp(-4 * u);
    case 2: return v * (1 - u);
    case 3: return v * u;
    case 4: return pulse();
    default: return 0;
    }
}

// Returns the handle of the cue now playing, or 0 when none was started. The caller checks pause,
// master and gain; embr_rumble_cue does so before coming here.
u32 embr_rumble_start_cue(const RumbleCue* cue, float gain) {
    const RumbleCue& q = *cue;
    // A repeat within the group's window restarts the playing cue, keeps the stronger gain and
    // returns the same handle, so both callers share it. The window then runs from this repeat. If
    // the group's cue has already ended, the repeat is dropped.
    if (group_valid(q.group) && q.window_ms > 0 && g.group_seen[q.group] &&
        g.clock - g.group_last[q.group] < q.window_ms) {
        for (RumbleSlot& s : g.slots)
            if (playing(s) && s.cue.group == q.group) {
                s.elapsed = 0;
                if (gain > s.gain) s.gain = gain;
                g.group_last[q.group] = g.clock;
                return s.seq;
            }
        return 0;
    }
    RumbleSlot* slot = nullptr;
    for (RumbleSlot& s : g.slots)
        if (!s.active) {
            slot = &s;
            break;
        }
    if (!slot) {
        // With no free slot, a cue of equal or lower priority gives way: lowest priority first,
        // then the weakest at present, then the oldest. Suspended slots can be taken too.
        for (RumbleSlot& s : g.slots) {
            if (s.cue.priority > q.priority) continue;
            if (!slot || s.cue.priority < slot->cue.priority ||
                (s.cue.priority == slot->cue.priority &&
                 (s.current < slot->current || (s.current == slot->current && s.start < slot->start))))
                slot = &s;
        }
        // Leaving before the group is recorded means a refused cue does not open a repeat window.
        if (!slot) return 0;
    }
    if (group_valid(q.group)) {
        g.group_seen[q.group] = true;
        g.group_last[q.group] = g.clock;
    }
    // 0 means no cue to the callers, so the counter skips it when it wraps.
    if (++g.seq == 0) g.seq = 1;
    *slot = RumbleSlot{};
    slot->cue = q;
    slot->gain = gain;
    slot->seq = g.seq;
    slot->active = 1;
    slot->start = g.clock;
    const f32 lo = embr_rumble_envelope(slot, 0), hi = embr_rumble_envelope(slot, 1);
    // Set at once, so that another cue starting before the next mix can weigh this slot fairly.
    slot->current = lo > hi ? lo : hi;
    if (q.cue_class == 0 && !q.held) {
        const f32 strength[2] = {q.low, q.high};
        const f32 duration[2] = {q.low_ms, q.high_ms};
        const u8 envelope[2] = {q.low_envelope, q.high_envelope};
        for (int m = 0; m < 2; m++) {
            // A rising envelope begins at zero, and a push would spoil its slow start.
            if (!(duration[m] > 0) || envelope[m] == 3) continue;
            const f32 s = strength[m] * gain * g.master;
            // Strong cues start a motor by themselves; a weak one gets the push, and only on a
            // motor at rest. HitMinor at full gain and master pushes the low motor (0.35) for 30
            // ms but not the high one (0.8).
            if (s > 0.01f && s < 0.6f && g.reported[m] == 0 && g.mixed[m] <= 0.01f) g.kick[m] = m == 0 ? 30.0f : 16.0f;
        }
    }
    return slot->seq;
}

u32 embr_rumble_cue(int cue, float gain) {
    // Logged before the checks, so a trace also shows cues that are then turned down.
    if (tracing()) log_printf("rumble: cue %d gain %.2f\n", cue, f64(gain));
    if (cue < 0 || cue >= rumble_cue_count || g.paused || !(g.master > 0) || !(gain > 0.02f)) return 0;
    if (gain > 1) gain = 1;
    return embr_rumble_start_cue(&embr_rumble_cues[cue], gain);
}

void embr_rumble_stop(u32 seq) {
    if (seq == 0) return;
    for (RumbleSlot& s : g.slots)
        if (s.active && s.seq == seq) end_slot(s);
}

// True for a suspended cue as well, so a handle stays valid through a pause.
bool embr_rumble_playing(u32 seq) {
    if (seq == 0) return false;
    for (const RumbleSlot& s : g.slots)
        if (s.active && s.seq == seq) return true;
    return false;
}

bool embr_rumble_active() {
    return !g.paused && g.master > 0 && g.controller && g.has_rumble;
}

// Without drop_all, classes 1 and 2 are suspended with their progress kept, while class 0 cues end
// for good. Either way the controller is stopped at once.
void embr_rumble_silence(bool drop_all) {
    for (RumbleSlot& s : g.slots) {
        if (!s.active) continue;
        if (!drop_all && (s.cue.cue_class == 1 || s.cue.cue_class == 2))
            s.suspended = 1;
        else
            end_slot(s);
    }
    g.duck = 1.0f;
    g.kick[0] = g.kick[1] = 0;
    g.mixed[0] = g.mixed[1] = 0;
    stop_now();
}

// Acts on changes only, so repeated calls do nothing.
void embr_rumble_pause(bool on) {
    if (on && !g.paused) {
        embr_rumble_silence(false);
        g.paused = true;
    } else if (!on && g.paused) {
        g.paused = false;
        bool back = false;
        for (RumbleSlot& s : g.slots)
            if (s.active && s.suspended) {
                s.suspended = 0;
                back = true;
            }
        // Resumed cues of classes 1 and 2 swell back from nothing over 150 ms instead of jumping
        // in.
        if (back) g.fade = 0;
    }
}

void embr_rumble_mix(float frame_ms) {
    // A negative or NaN frame time counts as no time, so the clock never runs backwards here.
    if (!(frame_ms > 0)) frame_ms = 0;
    f32 advance = frame_ms;
    // After a stall of over 250 ms, class 0 cues already under way are dropped as stale. One that
    // has not been mixed yet has elapsed 0 and is kept, so it still gets played.
    if (frame_ms > 250) {
        bool ended = false;
        for (RumbleSlot& s : g.slots)
            if (playing(s) && s.cue.cue_class == 0 && s.elapsed > 0) {
                end_slot(s);
                ended = true;
            }
        if (ended) g.kick[0] = g.kick[1] = 0;
        advance = 50;
    } else if (frame_ms > 50) {
        advance = 50;
    }
    // The clock takes the full frame time, while envelopes advance by 50 ms at most: windows and
    // pacing follow the time given, but a slow frame does not swallow a short cue.
    g.clock += frame_ms;
    if (g.paused || !(g.master > 0)) {
        g.kick[0] = g.kick[1] = 0;
        g.mixed[0] = g.mixed[1] = 0;
        embr_rumble_send(0, 0);
        return;
    }
    // The strongest value by class and motor; cues of the same class do not add up.
    f32 top[3][2] = {};
    bool ducking = false;
    for (RumbleSlot& s : g.slots) {
        if (!playing(s)) continue;
        const f32 lo = embr_rumble_envelope(&s, 0), hi = embr_rumble_envelope(&s, 1);
        s.current = lo > hi ? lo : hi;
        if (s.cue.cue_class <= 2) {
            f32* t = top[s.cue.cue_class];
            if (lo > t[0]) t[0] = lo;
            if (hi > t[1]) t[1] = hi;
        }
        if (s.cue.cue_class == 0 && s.cue.priority >= 2) ducking = true;
        // Advanced after sampling, so a new cue's first frame is taken at time 0. The slot lasts
        // until the longer of its two motors is done.
        s.elapsed += advance;
        const f32 longest = s.cue.low_ms > s.cue.high_ms ? s.cue.low_ms : s.cue.high_ms;
        if (!s.cue.held && s.elapsed >= longest) end_slot(s);
    }
    if (ducking) {
        // Ducking takes hold in one frame and lets go over 120 ms: a 16 ms frame gives back about
        // 0.09.
        g.duck = 0.3f;
    } else if (g.duck < 1) {
        g.duck += 0.7f * advance / 120.0f;
        if (g.duck > 1) g.duck = 1;
    }
    if (g.fade < 1) {
        g.fade += advance / 150.0f;
        if (g.fade > 1) g.fade = 1;
    }
    const f32 scale = g.duck * secondary_scale * g.fade;
    f32 v[2];
    for (int m = 0; m < 2; m++) {
        // Classes combine as 1 minus the product of what each leaves, so the sum cannot pass 1.
        // With master 1, class 0 at 0.5 and class 1 at 0.45 under a scale of 0.18, the result is 1
        // - 0.5 x 0.919, about 0.54.
        f32 x = g.master * (1 - (1 - top[0][m]) * (1 - scale * top[1][m]) * (1 - scale * top[2][m]));
        x = x > 0 ? (x > 1 ? 1 : x) : 0;
        // Stored before the push is applied, because starting a cue reads it to judge whether the
        // motor rests.
        g.mixed[m] = x;
        v[m] = x;
    }
    if (g.kick[0] > 0) {
        // The push replaces the strength only while the mix wants the motor on; its time runs down
        // either way.
        if (v[0] > 0.01f) v[0] = 1.0f;
        g.kick[0] -= advance;
    }
    const u16 low = curve(v[0], floor_low);
    u16 high;
    if (g.kick[1] > 0) {
        g.kick[1] -= advance;
        high = v[1] > 0.01f ? 65535 : 0;
    } else {
        high = curve(v[1], floor_high);
    }
    embr_rumble_send(low, high);
}

void embr_rumble_send(u16 low, u16 high) {
    // With no motor to drive, the values are recorded as if sent, so the rest of the engine
    // behaves the same.
    if (!g.controller || !g.has_rumble) {
        g.reported[0] = low;
        g.reported[1] = high;
        g.failed = false;
        return;
    }
    const f64 since = g.clock - g.last_report;
    // A stop ignores the pacing and goes out at once, but is not repeated once it has been
    // accepted.
    if (low == 0 && high == 0) {
        if (g.reported[0] == 0 && g.reported[1] == 0 && !g.failed) return;
        const int r = dev.rumble(g.controller, 0, 0, 0);
        g.reported[0] = g.reported[1] = 0;
        g.failed = r != 0;
        if (r == 0) g.last_report = g.clock;
        return;
    }
    const bool starts = (g.reported[0] == 0 && low != 0) || (g.reported[1] == 0 && high != 0);
    const bool big = std::abs(int(low) - int(g.reported[0])) > 1023 || std::abs(int(high) - int(g.reported[1])) > 1023;
    // A steady value is renewed after 100 ms. A motor starting from rest waits 8 ms on a wired
    // controller or the interval on a wireless one, and a change of more than 1023 waits the
    // interval. So 30000 to 30500 waits for the 100 ms renewal.
    const bool due =
        since >= 100 || (starts && since >= (g.wireless ? g.interval : 8.0)) || (big && since >= g.interval);
    if (!due) return;
    // The 200 ms duration outlasts the renewal, so a steady rumble has no gaps, yet it dies out by
    // itself if reports cease. On failure nothing is recorded, and the next frame tries again.
    if (dev.rumble(g.controller, low, high, 200) != 0) return;
    g.reported[0] = low;
    g.reported[1] = high;
    g.failed = false;
    g.last_report = g.clock;
}

void embr_rumble_at_exit() {
    // SDL may already be shut down when exit handlers run, and the controller handle is then no
    // longer usable, so the subsystem is checked first.
    if (g.controller && g.has_rumble && dev.subsystem_up()) dev.rumble(g.controller, 0, 0, 0);
    g.controller = nullptr;
}

void embr_rumble_set_device_calls(const RumbleDeviceCalls* calls) {
    // The table is copied, so the caller's need not outlive the call; null brings back SDL's.
    dev = calls ? *calls : sdl_calls;
}

RumbleEngineView embr_rumble_view() {
    RumbleEngineView v;
    v.started = g.started;
    v.paused = g.paused;
    v.master_fixed = g.master_fixed;
    v.master = g.master;
    v.duck = g.duck;
    v.fade = g.fade;
    v.kick_low = g.kick[0];
    v.kick_high = g.kick[1];
    v.mixed_low = g.mixed[0];
    v.mixed_high = g.mixed[1];
    v.clock = g.clock;
    v.last_report = g.last_report;
    v.reported_low = g.reported[0];
    v.reported_high = g.reported[1];
    v.report_failed = g.failed;
    v.wireless = g.wireless;
    v.has_rumble = g.has_rumble;
    v.interval = g.interval;
    // The slots are the engine's own array, so they go on changing after the call, unlike the
    // copied values above.
    v.slots = g.slots;
    return v;
}

void embr_rumble_set_clock_for_test(f64 ms) {
    g.clock = ms;
}

// The next cue gets the number after this one, which lets a test reach the wrap past 0.
void embr_rumble_set_sequence_for_test(u32 seq) {
    g.seq = seq;
}

void embr_rumble_reset_for_test() {
    // Drops the controller pointer without sending a stop to it.
    g = Engine{};
    trace_read = false;
    dev = sdl_calls;
    embr_rumble_sounds_reset_for_test();
    embr_rumble_game_reset_for_test();
}
