// Controller rumble: a table of named cues mixed, up to twelve at a time,
// into the two motor speeds of the active game controller and reported to
// it through SDL at a pace real motors keep up with (rumble.cpp); cues from
// the game's sound effects, whose labels a hook on the game's sound
// function fetches on the game's thread (rumble_sounds.cpp); and cues from
// the hero's state, health and the game's screen shake read in guest memory
// each frame, with the per-frame step that drives it all
// (rumble_game.cpp). Everything but the sound hook runs on the main thread;
// the entry points the frame loop and the input path call are in
// game/extras.h.
//
// Switches (each read once, when first needed):
//   EMBR_RUMBLE=off|low|medium|high|0..100   the strength for the whole run
//   EMBR_RUMBLE_TRACE        one "rumble: cue" line per request; rumble runs
//                            without a controller and while the menu is open
//   EMBR_RUMBLE_SFX_LOG      one "rumble_sfx:" line per sound label (not "0")
//   EMBR_RUMBLE_HOOKS=0      no cue from the game's sounds or state
#pragma once
#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "game/extras.h"

struct CpuContext;
typedef struct _SDL_GameController SDL_GameController;

// ---- The engine

struct RumbleCue {
    f32 low, high;        // the motors' peaks, 0 to 1
    f32 low_ms, high_ms;  // how long each motor plays
    u8 low_envelope, high_envelope;
    u8 cue_class;  // 0 a one-shot, 1 sustained, 2 the heartbeat
    u8 priority;
    u8 group;  // retrigger group 1 to 31 (else none)
    u8 held;   // plays until stopped
    f32 window_ms;
    f32 period_ms;  // of envelope 4's pulse
};

enum class RumbleCueId : int {
    HitLight,
    HitHeavy,
    HitMinor,
    Guard,
    Death,
    Impact,
    Sustain,
    Explosion,
    BossFinalHit,
    Crumble,
    SpinAttack,
    ChargeReady,
    Deflect,
    EnemyHit,
    ChestOpen,
    BossDoor,
    WallShift,
    WorldShift,
    ItemShot,
    Heartbeat,
};
constexpr int rumble_cue_count = 20;
constexpr int rumble_slot_count = 12;
constexpr int rumble_group_count = 31;
extern const RumbleCue embr_rumble_cues[rumble_cue_count];

struct RumbleSlot {
    RumbleCue cue;
    f32 elapsed;  // ms since it started or was retriggered
    f32 gain;
    f32 current;  // the larger motor value at the last evaluation
    f64 start;    // engine clock at the start
    u32 seq;
    u8 active;
    u8 suspended;
};

int embr_rumble_level();
void embr_rumble_set_level(int level);
bool embr_rumble_heartbeat();
void embr_rumble_set_heartbeat(bool on);

// Starts or retriggers a cue: its slot's sequence number, 0 when nothing
// started.
u32 embr_rumble_cue(int cue, float gain);
void embr_rumble_stop(u32 seq);
bool embr_rumble_playing(u32 seq);
// Not paused, some strength, a controller with rumble.
bool embr_rumble_active();
void embr_rumble_pause(bool on);
void embr_rumble_silence(bool drop_all);
void embr_rumble_mix(float frame_ms);

// Once, at the first controller change or frame: the switch and the exit
// handler, then the stored level and heartbeat.
void embr_rumble_start_engine();
void embr_rumble_start();
void embr_rumble_apply_level(int level);
// The strength a text names: 0 with *out set, or -1.
int embr_rumble_parse_level(const char* text, float* out);
void embr_rumble_adopt_controller(SDL_GameController* c);
u32 embr_rumble_start_cue(const RumbleCue* cue, float gain);
f32 embr_rumble_envelope(const RumbleSlot* slot, int motor);
void embr_rumble_send(u16 low, u16 high);
void embr_rumble_at_exit();

// What the engine asks of the controller: SDL's calls unless a test puts
// its own in (null: SDL's again). power_level and type give SDL's
// SDL_JoystickPowerLevel and SDL_GameControllerType; rumble 0 on success.
struct RumbleDeviceCalls {
    int (*has_rumble)(SDL_GameController* c);
    int (*power_level)(SDL_GameController* c);
    int (*type)(SDL_GameController* c);
    int (*rumble)(SDL_GameController* c, u16 low, u16 high, u32 ms);
    int (*subsystem_up)();
};
void embr_rumble_set_device_calls(const RumbleDeviceCalls* calls);

// Tests: the engine's view of itself.
struct RumbleEngineView {
    bool started, paused, master_fixed;
    f32 master, duck, fade, kick_low, kick_high, mixed_low, mixed_high;
    f64 clock, last_report;
    u16 reported_low, reported_high;
    bool report_failed, wireless, has_rumble;
    f64 interval;
    const RumbleSlot* slots;
};
RumbleEngineView embr_rumble_view();
// Tests of the report pacing: the engine clock set without mixing; and
// the last sequence number given.
void embr_rumble_set_clock_for_test(f64 ms);
void embr_rumble_set_sequence_for_test(u32 seq);

// ---- Cues from the game's sounds

void embr_rumble_install();
void embr_rumble_on_sound(CpuContext* ctx);
// The labels the hook fetched, at most 64, under their own (leaf) mutex;
// whether the hook fetches them.
constexpr size_t rumble_label_queue_limit = 64;
constexpr int rumble_label_chars = 63;
extern std::mutex embr_rumble_label_mutex;
extern std::deque<std::string> embr_rumble_labels;
extern std::atomic<u8> embr_rumble_sounds_on;
void embr_rumble_push_sound(const char* label);
void embr_rumble_drain_sounds(bool live);
// The cue a label plays, with *gain; -1 for none.
int embr_rumble_sound_cue(const char* label, float* gain);
// How the hook runs the game's functions: native_run unless a test puts
// its own in (null: native_run again).
void embr_rumble_set_guest_run(void (*run)(CpuContext* ctx));

// ---- Cues from the game's state, and the frame step

struct RumbleGameSnapshot {
    u32 valid;
    i32 state_id;
    i32 health;
    f32 shake;
    i32 max_health;
};
void embr_rumble_game_frame(float frame_ms);
void embr_rumble_game_step(const RumbleGameSnapshot* s, float frame_ms);
float embr_rumble_read_shake();
int embr_rumble_read_health();
int embr_rumble_read_max_health();
int embr_rumble_state_cue(int state_id, float* gain);
float embr_rumble_hit_gain(int level, int damage);
void embr_rumble_reset_hooks();
// The heartbeat switch as the game-state rumble has it.
void embr_rumble_game_heartbeat(bool on);

// What the frame step asks of the rest of the program: the steady clock
// (ms), whether the settings overlay is shown and whether the window has
// the keyboard focus. Null entries: the platform's clock, never shown,
// SDL_GetKeyboardFocus.
struct RumbleFrameCalls {
    f64 (*now_ms)();
    int (*overlay_visible)();
    int (*keyboard_focus)();
};
void embr_rumble_set_frame_calls(const RumbleFrameCalls& calls);

// Tests: everything back as at the start, the switches read again.
void embr_rumble_reset_for_test();
void embr_rumble_sounds_reset_for_test();
void embr_rumble_game_reset_for_test();
// The game-state rumble's hook clock, settle time and sustain (tests).
struct RumbleGameView {
    bool ready, dead;
    f64 clock, last_hit;
    f32 settle, sustain_remaining, sustain_budget;
    u32 sustain_seq;
    bool exhausted;
    i32 last_id, last_health;
};
RumbleGameView embr_rumble_game_view();
