// The game view and the game hooks through which game features attach.
#pragma once
#include <atomic>

#include "platform/types.h"

void embr_trace_gxq_install();
void embr_trace_hooklog_install();
void embr_trace_snd_install();
void embr_trace_vsync_install();
void embr_cheats_install();
void embr_stream_hold_install();
void embr_view_hooks_install();
// The game's two Rich Presence lines, NUL-terminated and each cut to its
// buffer: what the player is doing (the area's kind, the title screen, the
// file selection, else "Playing") and where (may be empty). Callable from any
// thread at any time.
void embr_presence_texts(char* details, size_t details_size, char* state, size_t state_size);
// The area tracker hears of each of the game's stage files read whole (its
// RomFS path, "World/Byaml/<name>_stage.byaml").
void embr_area_note_file(const char* path);
// Per frame-loop pass.
void embr_camera_frame(double now);
// The cheats: whether their code patches were installed at the start, and
// their step once a presented frame with the mirror's cheat-flag word.
int embr_cheats_installed();
void embr_cheats_step(u32 flags);

// ---- The game view's profile: questions and events this game answers with
// a fixed value (the features behind any other answer are off for it). Each
// is safe on any thread and reads and writes nothing.

// After a quick load has put every component back: the hooks' per-run state
// starts over.
void embr_hooks_after_load();
// The frame loop's pass, after input (time in seconds).
void embr_hooks_frame(f64 time);
// Native code stopped at a patched instruction: 0 when the game view put
// the instruction back, -1 when not handled.
struct CpuContext;
int embr_hooks_trap(CpuContext* ctx);
// The value of a GX memory fill whose first unit is 32 bits wide.
u32 embr_fill_value(u32 value);
// The presenter: a fresh cut copy of the bottom screen each frame (0), its
// whole picture not held (0), no extra picture layer (0; a generation would
// name one, with its pixels, width and height through the outs).
int embr_view_bottom_cut();
int embr_view_bottom_hold();
u32 embr_view_extra_layer(int layer, const u8** pixels, u32* width, u32* height);
// The presenter's keys and wheel: no touch-screen menu takes the pad (0),
// so the menu's moves, press and back do nothing; the T key and the wheel
// are the game's (0: the wheel is no control).
int embr_input_pad_menu();
void embr_input_menu_move(int dx, int dy);
void embr_input_menu_press(int pressed);
void embr_input_menu_back();
void embr_view_key_t();
int embr_view_wheel_input();
// The input path: no first-chance pad handler (0), the Circle Pad is no D-pad (0).
int embr_input_pad_first(u32 pad_word, u32 buttons, i32* touch_x, i32* touch_y);
int embr_input_circle_as_dpad();
// The command processor: no element flag (0), no whole-screen draw carried
// into the view (0), no extra element drawn (0; its box and signature
// through the outs otherwise).
int embr_overlay_key_flag(u32 signature);
int embr_overlay_keep_whole(u32 signature);
int embr_overlay_extra_draw(f32 box[4], u32* signature);
// The fade probe of an untextured six-vertex draw on the top screen: how
// strongly it fades the picture (0 none).
float embr_wide_probe_fade(int indexed);

// What the video output asks: whether the player chose the handheld's
// original view (the presenter's own layouts then apply); the game view's
// placement in a window of w x h (the top rectangle {x, y, w, h} is the view,
// the bottom's all zero); whether the bottom screen gets a rectangle apart.
int embr_view_original();
void embr_view_layout(f32 w, f32 h, f32 top[4], f32 bottom[4]);
int embr_view_bottom_apart();
// The presenter's word each frame on whether the game-view layout is in use.
void embr_view_set_active(int on);
// Once per presented frame, for a target of w x h: the view's rectangle
// {x, y, w, h} in whole pixels and the touch screen's rectangle for the
// overlay (all zero: none).
void embr_view_frame(const u8* bottom, f64 seconds, u32 ignored, f32 w, f32 h, f32 view[4], f32 touch[4]);
// Each presenter pass: whether any 3DS input is held (the two floats are
// not used); the game gets its controls again once nothing is.
void embr_input_give_back(f32, f32, int anything_held);
// The game's controls are held back: the settings overlay sets it whenever
// it shows its menu or its name prompt, and the give-back clears it once the
// overlay is hidden again and nothing is held; meanwhile the game's input
// stays zeroed.
extern std::atomic<bool> embr_input_hold;
// Whether the overlay shows its menu or name prompt now (registered at
// start-up; without it the overlay counts as hidden).
void embr_input_set_overlay_shown(int (*shown)());

// The draw front end's questions while it draws: whether the game-view
// layout is in use, whether the current draw is an interface candidate
// (the top screen's viewport without depth test, not sampling VRAM), and
// 1 / the camera's zoom (1 outside the view or for a zoom outside 0.3..3).
int embr_view_active();
int embr_wide_is_ui_draw();
float embr_camera_zoom_scale();
// Whether the touch screen's picture is in the view in the current frame.
int embr_overlay_shown();

// What the Vulkan draw asks of each top-screen draw: the draw front end's
// full-view mark and scale handed back; the interface scale in the view
// (returns the view's aspect), its offset, and the HUD's area as fractions
// of the viewport's half sizes (returns the aspect); the aspect of the
// game's projection among the float uniforms (0 none) and the widening
// factors of an aspect; an interface draw's placement from its CPU-shaded
// vertices (vertices[slots[k]], k below count: 0 not interface, 1 placed and
// HUD-clipped, 2 placed, 3 dropped; scales, offsets and the panel clamp
// written for 1 and 2); the clamp applied to a draw's copied vertices; and
// the shift that keeps a world draw with its recorded panel (1 when written).
struct PicaVertex;
struct PanelClamp;
int embr_wide_copy_scaled();
f32 embr_wide_copy_scale();
f32 embr_view_ui_scale(f32* scale_x, f32* scale_y);
void embr_view_ui_offset(f32* offset_x, f32* offset_y);
f32 embr_view_hud_area(f32* x, f32* y);
f32 embr_wide_find_projection();
void embr_wide_factor(f32 aspect, f32* factor_x, f32* factor_y, i32* shift);
int embr_wide_place_ui(const PicaVertex* vertices, const u32* slots, u32 count, f32* scale_x, f32* scale_y,
                       f32* offset_x, f32* offset_y, PanelClamp* clamp);
void embr_wide_apply_panel(PicaVertex* copied, u32 count, const PanelClamp* clamp);
int embr_wide_panel_follow(const PicaVertex* vertices, const u32* slots, u32 count, f32 factor, f32* dx, f32* dy);

// What the OpenGL draw asks of each draw: whether a draw into the touch
// screen's 240 x 320 buffer is dropped; the note of a draw into any other
// buffer; and the per-draw adaptation of a draw with its CPU-shaded
// vertices (vertices[slots[k]], k below count; null when the GPU shades
// them) and the renderer's remembered camera term (updated in place): the
// placement result (0 not interface, 1 placed and HUD-clipped, 2 placed, 3
// dropped) with the view adjustment and the panel clamp written.
struct ViewAdjust;
int embr_view_skip_touch_draw();
void embr_view_target_note();
int embr_wide_adjust_draw(const PicaVertex* vertices, const u32* slots, u32 count, f32* camera_term, ViewAdjust* adjust,
                          PanelClamp* clamp);

// What the input path asks: whether mouse buttons in the view act on the
// game now; the touch mode (0 the touch screen's picture is not in the view,
// 1 it is, 2 the map is pulled up and the Circle Pad held back); whether the
// game's controls are held back (after the settings closed, until all is let
// go); letting go of a touch made from the pad; and the touch-from-pad step
// of each HID pass, which takes Gear, ZL and ZR (and maybe more) out of the
// pad word and answers 1 with a touch at (x, y). The last two are called
// under the input lock.
int embr_touch_mouse_allowed();
// The mouse at a point of the window (the presenter's drawable pixels; the
// other two values are not used) as a touch on the touch screen through the
// picture's place in the view: 1 with the point, 0 for none.
int embr_touch_from_window(f32 window_x, f32 window_y, f32, f32, i32* touch_x, i32* touch_y);
// The sticks as the input module holds them (SDL axis units, y positive
// up), registered at start-up: the pad steers the touch marker with them.
void embr_input_set_sticks(void (*sticks)(i32* left_x, i32* left_y, i32* right_x, i32* right_y));
int embr_input_touch_mode();
int embr_input_held_back();
void embr_input_release_touch();
int embr_input_touch_from_pad(u32* pad_word, i32* x, i32* y);

// What the command processor asks while it records the touch screen's frame
// and draws it into the top view: whether the current touch-screen draw is
// the full-screen dim at full opacity; whether the touch screen's picture,
// or only its HUD items, go into the view this frame; whether the picture
// went in; the draw probes' per-frame reset (0 at a top-screen transfer, 1
// after an in-between picture's); the touch frame's texture signatures with
// its dimmed flag; and the shift of one element (its box in touch
// coordinates) in the top buffer (dy, with dx through the pointer).
int embr_wide_probe_touch_dim(int indexed);
int embr_overlay_wanted();
int embr_hud_on_top();
void embr_overlay_set_shown(int shown);
void embr_wide_frame_reset(int which);
void embr_state_set_frame_keys(const u32* keys, int count, bool dimmed);
f32 embr_overlay_element_offset(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to, f32* dx);

// What the command processor asks while it draws the touch screen's picture
// or its HUD items into the top view (gpu/view/pica_view.h's PicaViewCalls
// says what each answers), and the neighbouring areas' terrain it narrows
// the depth range of.
struct TouchPlacement;
int embr_overlay_opacity(TouchPlacement* placement, f32* alpha);
void embr_overlay_frame_begin();
void embr_overlay_note_element(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to);
void embr_overlay_note_alpha(u32 signature, f32 alpha);
void embr_overlay_frame_end();
int embr_overlay_dialog_line(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to, f32* line);
int embr_overlay_skip(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to);
int embr_overlay_pull_button(f32 circle[3]);
int embr_overlay_title_backdrop(f32 box[4], f32 colour[4]);
int embr_overlay_touch_marker(f32 point[3]);
int embr_overlay_dimmed();
int embr_wide_probe_top_dim(int indexed);
int embr_hud_band(f32 band[4]);
int embr_hud_item_slot(u32 signature, const f32 box[4]);
f32 embr_hud_item_factor(int group);
void embr_hud_place_item(int group, const f32 band[4], f32 width, f32 height, f32* x, f32* y);
void embr_view_hud_scale(f32* sx, f32* sy);
u64 embr_texture_data_hash(const u8* bytes, u32 width, u32 height, u32 format);
int embr_neighbours_in_slots(u32 address);
// Whether the current draw is one of the game's full-view fades or dims
// (frame interpolation draws those as in the newest frame).
int embr_draw_is_fade();
