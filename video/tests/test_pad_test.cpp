// The test drivers with their switches set for the whole program (read
// once): the scripted controller through its virtual device and the event
// stage, a real controller refused meanwhile, and the scripted touch
// through the HID writer.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_objects.h"
#include "platform/files.h"
#include "platform/system.h"
#include "video/events.h"
#include "video/input/controllers.h"
#include "video/input/controls.h"
#include "video/input/hid.h"
#include "video/input/state.h"
#include "video/input/test_drivers.h"

namespace {

const std::string rumble_file = testing::TempDir() + "test_pad_rumble.txt";

const bool switches_set = [] {
    plat::env_set("VXN_TEST_PAD", "0:a+sup+lt,0.3:b+rright+up,0.6:");
    plat::env_set("VXN_TEST_PAD_RUMBLE", rumble_file.c_str());
    plat::env_set("VXN_TEST_TOUCH", "0:10:20,0.3:-");
    plat::env_set("SDL_VIDEODRIVER", "dummy");
    return true;
}();

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// A presenter pass's first steps: the test pad, then the events.
bool pump() {
    video_test_pad();
    VideoEventGeometry g{640, 480, {}, {}, 1, 1};
    return video_handle_events(g);
}

TEST(TestDrivers, ScriptedControllerReachesTheGame) {
    ASSERT_TRUE(switches_set);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    input_bindings_reset();
    input_state_reset_for_test();
    video_events_reset_for_test();
    EXPECT_TRUE(input_test_pad_only());

    // Another controller is refused while the script plays.
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 21;
    d.name = "a real pad";
    ASSERT_GE(SDL_JoystickAttachVirtualEx(&d), 0);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(pump());  // the device is made and opened from its events
    ASSERT_TRUE(pump());  // the first set applied
    ASSERT_TRUE(pump());  // its changes come back as SDL's events
    EXPECT_EQ(input_active_slot(), 0);
    EXPECT_EQ(input_controller_slot_id(1), -1);
    InputState s = input_state_snapshot();
    EXPECT_EQ(s.pad_buttons, 0x1u | 0x2000u);  // A, and LT: gear
    EXPECT_EQ(s.left_y, 32767);                // sup: y -32767 on the device, up in the game

    sleep_s(0.35);
    ASSERT_TRUE(pump());
    ASSERT_TRUE(pump());
    s = input_state_snapshot();
    EXPECT_EQ(s.pad_buttons, 0x2u);  // B
    EXPECT_TRUE(s.pad_dirs[0]);      // D-pad up as the Circle Pad's up
    EXPECT_EQ(s.left_y, 0);
    EXPECT_EQ(s.right_x, 32767);
    EXPECT_EQ(s.rs_dpad_bits, 0x10u);  // the right stick as D-pad right

    sleep_s(0.3);
    ASSERT_TRUE(pump());
    ASSERT_TRUE(pump());
    s = input_state_snapshot();
    EXPECT_EQ(s.pad_buttons, 0u);
    EXPECT_FALSE(s.pad_dirs[0]);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"native: VXN_TEST_PAD at 0.0 s: 0x11000001\n", " s: 0x10802\n", " s: 0\n",
                             "vxn: controller opened: VXN_TEST_PAD"})
        EXPECT_NE(err.find(line), std::string::npos) << line << " in:\n" << err;
    EXPECT_EQ(err.find("a real pad"), std::string::npos) << err;

    // It takes rumble and writes each report with the test clock's time.
    SDL_GameController* pad = nullptr;
    for (int i = 0; i < SDL_NumJoysticks() && !pad; i++)
        if (!std::strcmp(SDL_JoystickNameForIndex(i), input_test_pad_name)) pad = SDL_GameControllerOpen(i);
    ASSERT_NE(pad, nullptr);
    EXPECT_TRUE(SDL_GameControllerHasRumble(pad));
    EXPECT_EQ(SDL_GameControllerRumble(pad, 1000, 2000, 200), 0);
    EXPECT_EQ(SDL_GameControllerRumble(pad, 0, 0, 0), 0);
    SDL_GameControllerClose(pad);
    std::string text;
    ASSERT_EQ(plat::file_read_regular(rumble_file, 4096, &text), plat::ReadResult::Read);
    double t1 = -1, t2 = -1;
    unsigned low1 = 0, high1 = 0, low2 = 9, high2 = 9;
    ASSERT_EQ(std::sscanf(text.c_str(), "%lf %u %u\n%lf %u %u\n", &t1, &low1, &high1, &t2, &low2, &high2), 6) << text;
    EXPECT_EQ(low1, 1000u);
    EXPECT_EQ(high1, 2000u);
    EXPECT_EQ(low2, 0u);
    EXPECT_EQ(high2, 0u);
    EXPECT_GT(t1, 0.6) << "on the script's clock";
    EXPECT_LT(t1, 60.0);
    EXPECT_GE(t2, t1);

    input_controllers_close_all();
    input_test_drivers_reset_for_test();
    video_events_reset_for_test();
    input_state_reset_for_test();
    SDL_Quit();
}

TEST(TestDrivers, ScriptedTouchThroughTheHidWriter) {
    ASSERT_EQ(guest_mem_reserve(), 0);
    guest_mem_reset_for_test();
    input_state_reset_for_test();
    input_hid_reset_for_test();
    input_test_drivers_reset_for_test();
    input_set_kernel_calls({[] { return u64(1); }, [](KernelObject*) {}});
    KernelObject* block = kernel_object_new(kernel_kind_shmem);
    block->size = 0x2B0;
    input_set_hid_memory(block, nullptr);
    input_frame();  // not mapped: the script is not started yet
    sleep_s(0.2);
    block->address = 0x10000000;
    input_set_touch(true, 300, 200);  // the mouse loses to the script
    input_frame();
    u16 x = 0, y = 0;
    u32 valid = 0;
    std::memcpy(&x, guest_mem_base + 0x10000000 + hid_layout::touch_raw, 2);
    std::memcpy(&y, guest_mem_base + 0x10000000 + hid_layout::touch_raw + 2, 2);
    std::memcpy(&valid, guest_mem_base + 0x10000000 + hid_layout::touch_raw + 4, 4);
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
    sleep_s(0.35);  // the release: the mouse's point again
    input_frame();
    std::memcpy(&x, guest_mem_base + 0x10000000 + hid_layout::touch_raw, 2);
    EXPECT_EQ(x, 300);
    input_set_kernel_calls({});
    input_hid_reset_for_test();
    input_test_drivers_reset_for_test();
    input_state_reset_for_test();
}

}  // namespace
