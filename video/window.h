// The video output's start and end, its window and the displays: SDL's set-up
// with the controllers' thread, the window's size from the layout and the
// display, the presenter with its fallbacks, and the display list.
//
// Switches (read at video_init):
//   VXN_PAD_THREAD      "0": no controllers' thread (the frame updates them)
//   VXN_GL_DEBUG        any value: the OpenGL context is a debug context
//   VXN_NO_MESSAGE_BOX  any value: the no-driver message is printed, not shown
//   VXN_TEST_DISPLAYS   n: n test displays (1920 x 1080) follow the real ones
#pragma once
#include <cstddef>
#include <string>

#include "platform/types.h"

// Whether input is off for this run (--input=none): no joystick subsystems
// and no controllers' thread. Set before video_init.
extern bool video_input_off;
// The controllers' thread is running (else the frame updates the controllers).
bool video_controllers_thread_running();

// The window's size for a layout at a scale (pixels). usable_w/h: the
// usable bounds of the main display, or 0 x 0 when unknown. A layout other
// than single lowers the scale (never below 1) until the window fits with a
// twentieth of the usable height to spare.
void video_window_size(int layout, int scale, f32 window_aspect, int usable_w, int usable_h, int* width, int* height);

// The no-driver message for the failure, the OpenGL failure ("" none) and
// where details are (null or "" means "the log").
std::string video_no_driver_text(const char* failure, const char* gl_error, const char* details);

// Display names: the name given n earlier displays of the same name (k) as
// "%s (k + 1)" when k >= 1; a test display's name from its number (0 first).
std::string video_display_name_counted(const char* name, int earlier_same);
std::string video_test_display_name(int number);

// On OpenGL: the swap interval for the vsync and frame-rate options (1 only
// in the launcher with vsync on at 60 or less).
void video_apply_swap_interval();

// The window and display calls of the other subsystems.
void video_log_path(const char* path);
void video_show_window(bool show);
void video_set_fullscreen(bool on);
void video_set_display(const char* name);
int video_display_count();
// Display n's name into out (characters written) and its desktop size.
int video_display_name(int n, char* out, size_t size, int* width, int* height);
int video_display_position();
