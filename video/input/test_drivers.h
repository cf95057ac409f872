// The test input drivers: a scripted game controller through a virtual SDL
// device, scripted touch points into the HID writer, and the test clock that
// both (and the other test tools) count their time on.
//
// Switches (read once):
//   VXN_TEST_PAD        "<time>:<names joined by +>,...": the scripted
//                       controller; only a device of that name is taken then
//   VXN_TEST_PAD_RUMBLE <file>: the scripted controller has rumble and writes
//                       each report SDL hands it to the file, one line
//                       "<test clock's seconds> <low> <high>" (and to the log,
//                       "native: VXN_TEST_PAD rumble <low> <high>")
//   VXN_TEST_TOUCH      "<time>:<x>:<y>" (a press) or "<time>:-" (a release),
//                       separated by commas
//   VXN_TEST_FROM_LOAD  any value: the scripts and test tools count from the
//                       frame loop's test quick load (-1 before it)
#pragma once
#include <cstddef>
#include <cstdint>

// The virtual device's name, the only one taken while VXN_TEST_PAD is set.
constexpr const char* input_test_pad_name = "VXN_TEST_PAD";

// Sets the test clock's start to now (after the test quick load).
void input_test_clock_start();
// Seconds since base (SDL's performance counter); with VXN_TEST_FROM_LOAD
// the seconds since the test clock's start instead, -1 before it.
double input_seconds_since(double base);
// The performance counter in seconds.
double input_now();

// Steps the scripted controller: at the first call the device is made (or
// the driver is off for good); then the script's next entry whose time has
// come (one entry a pass) is applied to the device when it changes the set.
// First thing in each presenter pass.
void video_test_pad();
// Whether VXN_TEST_PAD is set (devices of other names are refused).
bool input_test_pad_only();

// The button set of a script at t seconds: that of the last entry whose
// time has come, else last. Reading stops at the first entry without a
// readable time, without its colon, or whose time is above t.
uint32_t input_test_pad_set(const char* script, double t, uint32_t last);
// The script's entry at index (from 0): its time and button set; false
// past the readable entries. The scripted controller takes them one a pass.
bool input_test_pad_entry(const char* script, size_t index, double* time, uint32_t* set);
// The bit of a button name ("a", "start", "sup" ...), 0 for none.
uint32_t input_test_pad_bit(const char* name, int length);

// The scripted touch of a script at t seconds: true with the point when
// down. Between two presses the point moves linearly; halves round away
// from zero.
bool input_test_touch_at(const char* script, double t, int32_t* x, int32_t* y);
// The test touch for this pass (a step of the HID writer, under the input
// lock): the script is read at the first call, whose time starts it.
bool input_test_touch(int32_t* x, int32_t* y);

// The drivers back to unread (tests; the virtual device is detached).
void input_test_drivers_reset_for_test();
