// The presenter pass's event stage: the port's own gamepad combinations,
// the settings hotkeys and the Select handling come first, then the settings
// overlay may take the event, and what it leaves goes to the game's input,
// the presenter's hotkeys and the mouse's touch-screen mapping.
#include "video/events.h"

#include <SDL.h>

#include <atomic>
#include <cmath>

#include "base/activity.h"
#include "base/log.h"
#include "video/input/controllers.h"
#include "video/input/controls.h"
#include "video/input/state.h"
#include "video/layout.h"
#include "video/options.h"
#include "video/status.h"
#include "video/video.h"
#include "video/window.h"

namespace {

// Drains SDL's queue once a pass and sends each event through the stages in order until one of
// them takes it. The loop records held buttons, pending Select taps, touches and mouse times in
// the variables below. A second step ends a delayed Select press, and a third reads the records to
// switch the automatic layout and to show or hide the pointer. That third step has to follow the
// loop in the same pass, since the next loop starts by clearing the touch record. Settings, quick
// saves and the game view are reached only through the registered calls, each of which may be
// empty.
VideoEventCalls calls;

// The combinations' state: the gamepad buttons held now (combo bits), which
// combinations have fired, and the controller of the last button.
constexpr u32 fired_quick_save = 1u << 0;
constexpr u32 fired_quick_load = 1u << 1;
constexpr u32 fired_back_start = 1u << 31;
constexpr int pad_back = SDL_CONTROLLER_BUTTON_BACK;
constexpr int pad_start = SDL_CONTROLLER_BUTTON_START;
constexpr int pad_right_stick = SDL_CONTROLLER_BUTTON_RIGHTSTICK;
u32 combo_held = 0;
u32 combo_fired = 0;
// SDL's instance ids are never negative, so -1 matches no controller and the first button event
// starts from cleared state.
SDL_JoystickID combo_controller = -1;
// The last pressed state of the left [0] and right [1] trigger, kept so that a stream of axis
// values gives one press and one release.
bool combo_triggers[2] = {};

// The Select tap: its press is held back until its release shows it was
// not part of a combination.
bool tap_pending = false;
// Set when a combination fires during a pending tap; the release then ends the tap without acting
// on it.
bool tap_cancelled = false;
// The game gets a tapped Select only once the button is already up, so the press is kept down this
// long for the game to notice it.
constexpr f64 select_tap_hold_s = 0.12;
int select_release_button = -1;
f64 select_release_at = 0;

// Fast-forward: G, or the right stick's click, each while bound to nothing.
std::atomic<bool> ff_key{false};
std::atomic<bool> ff_button{false};
bool ff_last = false;
// Counts the logged fast-forward changes. At ff_line_limit the logging stops, but the switching
// goes on.
int ff_lines = 0;
constexpr int ff_line_limit = 40;

// The mouse.
f64 mouse_last_activity = 0;
// True from a left press that began off the touch screen, while the mouse acts on the game, until
// its release. Dragging such a press onto the touch screen must not touch it.
bool left_press_outside = false;
bool touched_this_pass = false;

// The automatic layout and the pointer.
constexpr f64 gameplay_after_s = 1.2;
constexpr f64 stacked_after_still_s = 8.0;
constexpr f64 pointer_pad_idle_s = 2.0;
constexpr f64 pointer_idle_s = 10.0;
constexpr u32 select_or_start = 0xC;
// When the present unbroken stretch of movement began; -1 while there is none.
f64 movement_start = -1;
f64 last_movement = 0;
u32 held_last_pass = 0;
// Starting at -1, it equals neither 0 nor 1, so the first step always sets the cursor.
int pointer_shown = -1;
bool default_cursor_set = false;
bool grab_released = false;

int overlay_visible() {
    return calls.overlay_visible ? calls.overlay_visible() : 0;
}
int overlay_capturing() {
    return calls.overlay_capturing_binding ? calls.overlay_capturing_binding() : 0;
}
int launcher_mode() {
    return calls.overlay_launcher_mode ? calls.overlay_launcher_mode() : 0;
}
int wants_text_input() {
    return calls.overlay_wants_text_input ? calls.overlay_wants_text_input() : 0;
}
void overlay_toggle() {
    if (calls.overlay_toggle) calls.overlay_toggle();
}
void release_touch() {
    if (calls.release_touch) calls.release_touch();
}
int touch_mouse_allowed() {
    return calls.touch_mouse_allowed ? calls.touch_mouse_allowed() : 0;
}
void quick_save() {
    if (calls.state_save) calls.state_save();
}
void quick_load() {
    if (calls.state_load) calls.state_load();
}

// The buttons of a combination, in the order of their bits.
constexpr int combo_buttons[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 100, 101};

// Back, or a button of a combination that also holds other buttons: its
// Select is a tap, known only at its release.
bool select_is_tap(int button) {
    if (button == pad_back) return true;
    const u32 bit = input_button_bit(button);
    for (int k = 0; k < 2; ++k) {
        const u32 mask = input_combo(k);
        // Only a combination with further buttons makes the press wait. With bit 0x1, mask 0x5
        // leaves 0x4 and the press is a tap; mask 0x1 leaves 0 and it can act at once.
        if ((mask & bit) && (mask & ~bit)) return true;
    }
    return false;
}

void cancel_tap() {
    if (tap_pending) tap_cancelled = true;
}

// Stage 1 for one button (or trigger crossing): true when the event is
// dropped.
bool combo_button(SDL_JoystickID which, int button, bool down) {
    // Combinations belong to one controller: a button from another one forgets what was held, so
    // two pads can't complete a combination between them.
    if (which != combo_controller) {
        combo_held = 0;
        combo_fired = 0;
        combo_controller = which;
    }
    const u32 bit = input_button_bit(button);
    const bool back_or_start = button == pad_back || button == pad_start;
    if (!down) {
        combo_held &= ~bit;
        // Letting go of any one button of a combination arms it again, even while the others stay
        // down. The release itself goes on to the later stages, so a button the game saw pressed
        // can be let go there.
        if (input_combo(0) & bit) combo_fired &= ~fired_quick_save;
        if (input_combo(1) & bit) combo_fired &= ~fired_quick_load;
        if (back_or_start) combo_fired &= ~fired_back_start;
        return false;
    }
    combo_held |= bit;
    // combo_held is updated before this test, so it stays right while the combinations are
    // switched off.
    if (video_input_off || overlay_visible() || overlay_capturing() || launcher_mode()) {
        // Counts the pair as already fired, so a Back or Start still held when the settings close
        // can't open them again before one of the two is released.
        if (back_or_start) combo_fired |= fired_back_start;
        return false;
    }
    if (back_or_start && (combo_fired & fired_back_start)) return true;
    const u32 back_start = input_button_bit(pad_back) | input_button_bit(pad_start);
    if (back_or_start && (combo_held & back_start) == back_start) {
        combo_fired |= fired_back_start;
        cancel_tap();
        // If Start was pressed first, the game may already hold it, so it is let go there. The
        // press that completed the pair is dropped and never arrives.
        input_pad_button(pad_start, false);
        log_printf("native: settings (gamepad Back + Start)\n");
        release_touch();
        overlay_toggle();
        return true;
    }
    for (int k = 0; k < 2; ++k) {
        const u32 mask = input_combo(k);
        const u32 fired = k == 0 ? fired_quick_save : fired_quick_load;
        // The new button must belong to the combination, all its buttons must be held, and it must
        // not have fired yet. Other held buttons don't matter: mask 0x30 with 0x31 held still
        // fires. An empty mask never gets past the first test.
        if (!(mask & bit) || (combo_held & mask) != mask || (combo_fired & fired)) continue;
        combo_fired |= fired;
        cancel_tap();
        // The buttons pressed earlier went on to the game before the combination was complete, so
        // they are released there. The last one is left out because its press is dropped.
        for (int b : combo_buttons)
            if (b != button && (mask & input_button_bit(b))) input_pad_button(b, false);
        log_printf("native: %s (gamepad combo)\n", k == 0 ? "quick save" : "quick load");
        release_touch();
        if (k == 0)
            quick_save();
        else
            quick_load();
        // Returning at the first match means that a press completing both combinations runs only
        // the quick save.
        return true;
    }
    return false;
}

// Stage 1: the combinations. True when the event is dropped.
bool stage_combos(const SDL_Event& e) {
    if (e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_CONTROLLERBUTTONUP)
        return combo_button(e.cbutton.which, e.cbutton.button, e.type == SDL_CONTROLLERBUTTONDOWN);
    if (e.type == SDL_CONTROLLERAXISMOTION &&
        (e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) {
        const int t = e.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ? 0 : 1;
        // Every value of a trigger's travel arrives as an event, but only a change of its pressed
        // state counts as a button. The other values go on to the game's analogue input.
        const bool before = combo_triggers[t];
        input_trigger_pressed(t, e.caxis.value, combo_triggers[t]);
        if (combo_triggers[t] != before)
            return combo_button(e.caxis.which, t == 0 ? input_pad_lt : input_pad_rt, combo_triggers[t]);
    }
    return false;
}

// Stage 2: F1 and the Select that opens the settings. True when dropped.
bool stage_settings_keys(const SDL_Event& e) {
    const int select_layout = video_options.select_layout.load();
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
        // Repeats and releases are dropped below without toggling, so a held key opens the
        // settings once and the game sees no part of it.
        const bool press = e.type == SDL_KEYDOWN && !e.key.repeat;
        if (e.key.keysym.sym == SDLK_F1) {
            if (press) overlay_toggle();
            return true;
        }
        // A text field takes precedence: while one wants input, the key bound to Select has to
        // reach it as a letter.
        if (select_layout == 2 && input_control_for_key(e.key.keysym.sym) == HID_SELECT && !wants_text_input()) {
            if (press) overlay_toggle();
            return true;
        }
        return false;
    }
    if (e.type != SDL_CONTROLLERBUTTONDOWN && e.type != SDL_CONTROLLERBUTTONUP) return false;
    if (video_input_off) return false;
    const int button = e.cbutton.button;
    if (select_layout != 2 || input_pad_control(button) != HID_SELECT) return false;
    const bool down = e.type == SDL_CONTROLLERBUTTONDOWN;
    // The press may be the start of a combination, so the settings wait for the release and open
    // only if none fired in between. A button in no such combination opens them on its press.
    if (select_is_tap(button)) {
        if (down) {
            tap_pending = true;
            tap_cancelled = false;
        } else {
            if (tap_pending && !tap_cancelled) overlay_toggle();
            tap_pending = false;
        }
    } else if (down) {
        overlay_toggle();
    }
    return true;
}

// Stage 3's mouse correction: the position in the eye under side-by-side
// stereo output.
void eye_position(const VideoEventGeometry& g, i32* x, i32* y) {
    const int mode = video_stereo_mode();
    if (mode == 0 || !video_window) return;
    int w = 0, h = 0;
    SDL_GetWindowSize(video_window, &w, &h);
    if (w <= 1) return;
    // Both halves show the same window area, so the right half is folded onto the left. In a
    // window 1280 wide, x = 900 becomes 260, and mode 1, whose halves are squeezed, doubles that
    // to 520.
    if (*x >= w / 2) *x -= w / 2;
    if (mode == 1) *x *= 2;
    // With the layout's height smaller than the window's, a quarter of the window lies above the
    // picture: in a window 720 high, y = 200 becomes 20.
    if (mode == 2 && g.window_height < h) *y -= h / 4;
}

// Stage 3: the active controller and the mouse's position and time.
void stage_active_and_mouse(SDL_Event& e, const VideoEventGeometry& g) {
    if (e.type == SDL_CONTROLLERBUTTONDOWN && !video_input_off) input_controller_button_down(e.cbutton.which);
    if (e.type == SDL_MOUSEMOTION) {
        // The event is changed in place, so the overlay and the touch mapping after it both work
        // from the corrected position.
        eye_position(g, &e.motion.x, &e.motion.y);
    } else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
        eye_position(g, &e.button.x, &e.button.y);
    }
    // A button's release is left out, so it doesn't restart the pointer's idle time.
    if (e.type == SDL_MOUSEMOTION || e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEWHEEL)
        mouse_last_activity = video_now();
}

// A touch-screen point from a window position, truncated toward zero; far
// outside points stay outside 0..319 x 0..239.
u32 touch_coordinate(f64 v) {
    // Written as a negated range test so that NaN fails it too, as 0 / 0 gives for an empty
    // rectangle. The limits also keep the conversion to an integer defined.
    if (!(v > -1e6 && v < 1e6)) return ~0u;
    // -3.7 becomes -3 and wraps to 4294967293, far beyond the screen, but -0.5 becomes 0. The hit
    // test therefore uses the window position and not this result.
    return u32(i64(std::trunc(v)));
}

// The touch-screen point under a window point: in the game view's layout
// the view's answer (its picture may lie anywhere in the view), else the
// bottom screen's rectangle. Whether the point lies on the touch screen.
bool touch_point(f64 x, f64 y, const VideoEventGeometry& g, bool* usable, u32* tx, u32* ty) {
    if (calls.touch_from_window && video_effective_layout() == layout_single) {
        *usable = true;
        i32 px = 0, py = 0;
        const bool hit =
            calls.touch_from_window(f32(x * g.drawable_scale_x), f32(y * g.drawable_scale_y), 0, 0, &px, &py) != 0;
        *tx = hit ? u32(px) : ~0u;
        *ty = hit ? u32(py) : ~0u;
        return hit;
    }
    // The position within the rectangle is scaled to touch-screen pixels: with r.x = 100 and r.w =
    // 640, x = 420 gives 320 * 320 / 640 = 160. An empty rectangle is divided by as well, and
    // touch_coordinate turns the infinity or NaN into ~0u.
    const ScreenRect& r = g.bottom;
    *usable = r.shown && r.w >= 1 && r.h >= 1;
    *tx = touch_coordinate((x - r.x) * video_bottom_width / r.w);
    *ty = touch_coordinate(video_screen_height * (y - r.y) / r.h);
    return *usable && r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h;
}

// The mouse as the touch screen: a left button down, up or a motion.
void touch_from_mouse(const SDL_Event& e, const VideoEventGeometry& g) {
    const bool motion = e.type == SDL_MOUSEMOTION;
    const f64 x = motion ? e.motion.x : e.button.x, y = motion ? e.motion.y : e.button.y;
    bool usable = false;
    u32 tx = ~0u, ty = ~0u;
    const bool inside = touch_point(x, y, g, &usable, &tx, &ty);
    bool left_down = false;
    if (motion) {
        // Motion matters only as the drag of a left press that did not begin outside.
        if (!(e.motion.state & SDL_BUTTON_LMASK) || left_press_outside) return;
        left_down = true;
    } else {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        if (e.button.button == SDL_BUTTON_RIGHT) return;
        if (e.button.button != SDL_BUTTON_LEFT) {
            // Any other button lets the touch go.
            if (down && inside) touched_this_pass = true;
        } else if (left_press_outside) {
            // The press is swallowed to its end: the release clears the flag and is itself
            // dropped.
            left_press_outside = down;
            return;
        } else if (down && touch_mouse_allowed() && !inside) {
            left_press_outside = true;
            return;
        } else {
            left_down = down;
        }
    }
    // With no bottom screen on show there is nothing to touch, so a touch still held is let go.
    if (!usable) {
        input_set_touch(false, ~0u, ~0u);
        return;
    }
    // Only the press itself counts here; a drag across the touch screen doesn't end the automatic
    // gameplay layout.
    if (left_down && inside && !motion) touched_this_pass = true;
    input_set_touch(left_down, tx, ty);
}

void toggle_fullscreen() {
    const bool on = !video_is_fullscreen();
    video_set_fullscreen(on);
    if (calls.overlay_set_fullscreen) calls.overlay_set_fullscreen(on ? 1 : 0);
}

void stage_keys(const SDL_Event& e) {
    const int key = e.key.keysym.sym;
    const bool down = e.type == SDL_KEYDOWN, repeat = e.key.repeat != 0;
    const bool alt_return = key == SDLK_RETURN && (e.key.keysym.mod & KMOD_ALT);
    const bool hotkey = alt_return || key == SDLK_F11 || key == SDLK_F5 || key == SDLK_F8 || key == SDLK_F9;
    if (down && !repeat) {
        input_tell_device(0, 0);
        if (alt_return || key == SDLK_F11) {
            toggle_fullscreen();
            return;
        }
        if (key == SDLK_F5) {
            quick_save();
            return;
        }
        if (key == SDLK_F8) {
            quick_load();
            return;
        }
        if (key == SDLK_F9) {
            if (video_own_layouts()) video_next_layout();
            return;
        }
    }
    // The hotkeys' presses never reach input_key, so their releases are kept from it as well.
    if (repeat || (!down && hotkey)) return;
    // A negative control means G is bound to nothing; once the player binds it, it goes to the
    // game like any other key.
    if (key == SDLK_g && input_control_for_key(SDLK_g) < 0) {
        ff_key = down;
        return;
    }
    input_key(key, down);
}

void stage_pad_button(const SDL_Event& e) {
    const int button = e.cbutton.button;
    const bool down = e.type == SDL_CONTROLLERBUTTONDOWN;
    const int select_layout = video_options.select_layout.load();
    const bool drives_select = input_pad_control(button) == HID_SELECT;
    // Setting 1 gives Select to the layout switch, and neither its press nor its release reaches
    // the game. Setting 0 leaves it to the game, while 2 is dealt with in stage_settings_keys.
    if (select_layout == 1 && drives_select) {
        if (!select_is_tap(button)) {
            if (down) video_next_layout();
        } else if (down) {
            tap_pending = true;
            tap_cancelled = false;
        } else {
            if (tap_pending && !tap_cancelled) video_next_layout();
            tap_pending = false;
        }
        return;
    }
    if (select_layout == 0 && drives_select && select_is_tap(button)) {
        if (down) {
            tap_pending = true;
            tap_cancelled = false;
        } else {
            // The game sees nothing until the release; then the press is sent and its end is put
            // off. A tap released at 10.00 s is let go by video_events_after in the first pass at
            // or after 10.12 s.
            if (tap_pending && !tap_cancelled) {
                input_pad_button(button, true);
                select_release_button = button;
                select_release_at = video_now() + select_tap_hold_s;
            }
            tap_pending = false;
        }
        return;
    }
    if (button == pad_right_stick && input_control_for_pad_button(pad_right_stick) < 0) {
        ff_button = down;
        return;
    }
    input_pad_button(button, down);
}

// The plain joystick's events (a game controller's own joystick events are
// not its).
bool plain_joystick(SDL_JoystickID which) {
    // A negative id is refused first, so it can't match even if input_plain_joystick_id gives the
    // same negative number.
    return which >= 0 && which == input_plain_joystick_id();
}

void stage_game(const SDL_Event& e, const VideoEventGeometry& g) {
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: stage_keys(e); break;
    case SDL_MOUSEBUTTONDOWN:
        input_tell_device(0, 0);
        touch_from_mouse(e, g);
        break;
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEMOTION: touch_from_mouse(e, g); break;
    case SDL_MOUSEWHEEL: input_tell_device(0, 0); break;
    case SDL_CONTROLLERDEVICEADDED:
        if (!video_input_off) input_device_added(e.cdevice.which);
        break;
    case SDL_JOYDEVICEADDED:
        if (!video_input_off) input_device_added(e.jdevice.which);
        break;
    case SDL_CONTROLLERDEVICEREMOVED:
        if (!video_input_off) input_device_removed(e.cdevice.which);
        break;
    case SDL_JOYDEVICEREMOVED:
        if (!video_input_off) input_device_removed(e.jdevice.which);
        break;
    case SDL_CONTROLLERAXISMOTION:
        if (!video_input_off) input_controller_axis(e.caxis.which, e.caxis.axis, e.caxis.value);
        break;
    case SDL_JOYAXISMOTION:
        if (!video_input_off && plain_joystick(e.jaxis.which))
            input_joystick_axis(e.jaxis.which, e.jaxis.axis, e.jaxis.value);
        break;
    case SDL_JOYHATMOTION:
        // The hat reports all its directions in one value, so each event sets all four buttons and
        // thereby releases those no longer held. Up and right together press 8 and 11 and release
        // 9 and 10.
        if (!video_input_off && plain_joystick(e.jhat.which) && e.jhat.hat == 0) {
            const u8 v = e.jhat.value;
            input_joystick_button(8, v & SDL_HAT_UP);
            input_joystick_button(9, v & SDL_HAT_DOWN);
            input_joystick_button(10, v & SDL_HAT_LEFT);
            input_joystick_button(11, v & SDL_HAT_RIGHT);
        }
        break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP: {
        if (video_input_off || !plain_joystick(e.jbutton.which)) break;
        const bool down = e.type == SDL_JOYBUTTONDOWN;
        const int select_layout = video_options.select_layout.load();
        // Unless Select is left to the game, button 6 takes its role here, and both its press and
        // its release are kept from the game.
        if (e.jbutton.button == 6 && select_layout != 0) {
            if (down && select_layout == 2)
                overlay_toggle();
            else if (down && !overlay_visible())
                video_next_layout();
            break;
        }
        // Buttons above 7 are ignored because numbers 8 to 11 stand for the hat's directions.
        if (e.jbutton.button <= 7 && !overlay_visible()) input_joystick_button(e.jbutton.button, down);
        break;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        if (!video_input_off) stage_pad_button(e);
        break;
    default: break;
    }
}

}  // namespace

void video_set_event_calls(const VideoEventCalls& c) {
    // The whole set is copied and replaces the earlier one, so a call left empty in the new set is
    // empty from now on.
    calls = c;
}

bool video_handle_events(const VideoEventGeometry& g) {
    touched_this_pass = false;
    SDL_Event e;
    for (;;) {
        native_activity_at(0, "reading the window's messages (SDL_PollEvent)");
        if (!SDL_PollEvent(&e)) break;
        native_activity_at(0, "handling a window or controller event");
        // Events still queued behind the quit are left unread.
        if (e.type == SDL_QUIT) return false;
        // The combinations come before the overlay so that they see every button event; otherwise
        // combo_held would miss presses and releases that the overlay takes.
        if (stage_combos(e)) continue;
        // While the overlay waits for a new binding, F1 and Select have to reach it as ordinary
        // input.
        if (!overlay_capturing() && stage_settings_keys(e)) continue;
        stage_active_and_mouse(e, g);
        if (calls.overlay_handle_event && calls.overlay_handle_event(&e, g.drawable_scale_x, g.drawable_scale_y))
            continue;
        stage_game(e, g);
    }
    return true;
}

void video_events_after() {
    // Has to be called every pass, also when no event came, or the game would go on seeing Select
    // held.
    if (select_release_button >= 0 && video_now() >= select_release_at) {
        input_pad_button(select_release_button, false);
        select_release_button = -1;
    }
}

void video_auto_layout_step() {
    const f64 now = video_now();
    if (video_options.layout.load() == layout_auto) {
        const u32 held = input_buttons_held();
        // Buttons that went down since the last step: held 0x5 after 0x1 gives 0x4. A Select held
        // on from before doesn't end gameplay again and again.
        const u32 newly = held & ~held_last_pass;
        held_last_pass = held;
        const bool moving = input_moving();
        if (moving) last_movement = now;
        if (video_auto_gameplay.load()) {
            // Gameplay ends at a new Select or Start, a touch, or more than 8 s without movement.
            // Clearing movement_start makes the player move for a full 1.2 s before it returns.
            if ((newly & select_or_start) || touched_this_pass || now - last_movement > stacked_after_still_s) {
                video_auto_gameplay = 0;
                movement_start = -1;
            }
        } else if (moving) {
            // The movement must be unbroken: begun at 5.0 s it switches at 6.2 s, but one still
            // pass at 6.0 s starts the count afresh.
            if (movement_start < 0) movement_start = now;
            if (now - movement_start >= gameplay_after_s) video_auto_gameplay = 1;
        } else {
            movement_start = -1;
        }
    }

    const bool game_takes_mouse = touch_mouse_allowed() && !overlay_visible();
    // The overlay may take the release that would have cleared this flag, and the next press on
    // the touch screen would then be swallowed.
    if (!game_takes_mouse) left_press_outside = false;
    if (!default_cursor_set) {
        SDL_SetCursor(SDL_GetDefaultCursor());
        default_cursor_set = true;
    }
    // Before any mouse activity the idle time counts from the first step; measured from 0, it
    // could hide the pointer at once.
    if (mouse_last_activity == 0) mouse_last_activity = now;
    const f64 idle = now - mouse_last_activity;
    const bool pad_style = calls.buttons_is_pad_style && calls.buttons_is_pad_style();
    // The pointer goes after 2 s when the prompts are in a controller's style and the mouse acts
    // on the game, otherwise after 10 s.
    const bool show = game_takes_mouse && pad_style ? idle <= pointer_pad_idle_s : idle <= pointer_idle_s;
    if (pointer_shown != int(show)) {
        SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE);
        pointer_shown = show;
        if (input_trace_on())
            log_printf("native: the pointer %s (%.1f s after the mouse last moved)\n",
                       SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE ? "shows" : "hides", idle);
    }
    if (!grab_released) {
        if (video_window) SDL_SetWindowGrab(video_window, SDL_FALSE);
        grab_released = true;
    }
}

bool video_fast_forward() {
    // The overlay suspends fast-forward without touching the two held flags.
    const bool on = (ff_key.load() || ff_button.load()) && !overlay_visible();
    if (on != ff_last) {
        ff_last = on;
        if (ff_lines < ff_line_limit) {
            ++ff_lines;
            log_printf("[input] fast-forward %s\n", on ? "on (3x)" : "off");
        }
    }
    return on;
}

bool video_touched_this_pass() {
    return touched_this_pass;
}

f64 video_mouse_last_activity() {
    return mouse_last_activity;
}

int video_pointer_state() {
    return pointer_shown;
}

void video_events_reset_for_test() {
    // The registered calls go too, so a test has to set its own again after the reset.
    calls = {};
    combo_held = combo_fired = 0;
    combo_controller = -1;
    combo_triggers[0] = combo_triggers[1] = false;
    tap_pending = tap_cancelled = false;
    select_release_button = -1;
    select_release_at = 0;
    ff_key = ff_button = false;
    ff_last = false;
    ff_lines = 0;
    mouse_last_activity = 0;
    left_press_outside = touched_this_pass = false;
    movement_start = -1;
    last_movement = 0;
    held_last_pass = 0;
    pointer_shown = -1;
    default_cursor_set = grab_released = false;
    video_auto_gameplay = 0;
}
