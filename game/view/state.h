// The game's screen state, told from the touch screen's frame: the texture
// signatures the game drew there in its last frame (its frame keys), the
// state they read as, the logged state line, and the questions the rest of
// the game view asks of the same keys.
//
// Locks: the frame-key lock guards the keys for one scan and nothing else is
// taken inside it; the minigame fade has its own lock, taken after it.
//
// Switches (environment, read once):
//   VXN_EMBR_FRAMEKEYS  logs each new set of keys ("framekeys: ...")
#pragma once
#include <atomic>

#include "platform/types.h"

constexpr i32 embr_frame_key_limit = 64;

// The touch screen frame's keys: each signature once, in the order first
// drawn, and whether the frame held the full-screen dim at full opacity.
struct FrameKeys {
    bool dimmed;
    i32 count;
    u32 keys[embr_frame_key_limit];
};

using EmbrScreenState = i32;
enum : EmbrScreenState {
    embr_state_elsewhere = 0,  // nothing on the touch screen
    embr_state_play = 1,
    embr_state_title = 2,
    embr_state_menu = 3,       // a menu on the touch screen
    embr_state_paintings = 4,  // the story told in paintings
    embr_state_minigame = 5,   // in play with nothing to use on the touch screen
};

// The keys of a few of the game's own touch-screen pictures that more than
// one question names.
constexpr u32 embr_key_play = 0xeafc8b52;
constexpr u32 embr_key_dim = 0xdc38d7a7;
constexpr u32 embr_key_file_select = 0xe165542a;
constexpr u32 embr_key_skip_prompt = 0x2e188e0b;

// The state of the current keys.
EmbrScreenState embr_state_classify();
// The state a set of keys reads as (no lock: the caller's own copy).
EmbrScreenState embr_state_classify_keys(const FrameKeys& keys);
// 1 when the current keys hold every one of the n given keys.
int embr_state_has_keys(const u32* keys, int n);
// A copy of the current keys.
FrameKeys embr_state_keys();

// Once per presented frame, with the state and the presenter's time: the
// "[state] %s" line once a state has held for 0.5 s, and the presence
// phase while it holds.
void embr_state_line_step(EmbrScreenState state, f64 time);

// The file select's list of files is on the touch screen.
int embr_state_file_list();
// The side of the view a touch-screen menu goes on: 2, 1, or 0 (no split).
int embr_state_menu_side();
// A touch-screen menu that the view leaves out.
int embr_state_menu_hidden();
// The map shows a travel choice or another picture that keeps it as it is.
int embr_state_map_special();
// Whether the game shows its world (not while the 3DS view or the exempt
// scene holds).
int embr_view_world_shown();
// The minigame's touch picture's presence, 1 down to 0: it stays 8 s of
// the steady clock after a minigame begins and leaves over 0.35 s.
f64 embr_touch_fade();

// Whether the touch screen is pulled up into the view (the input path sets it).
extern std::atomic<bool> embr_touch_pulled_up;

// Tests: the keys, the state line, the fade and the switches as at the start.
void embr_state_reset_for_test();
