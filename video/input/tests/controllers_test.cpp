// The controller set with SDL's virtual joysticks: slots, the active
// controller after each change, a fifth controller, reconnection, the
// triggers and sticks through the active controller. No window is needed.
#include "video/input/controllers.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "video/input/controls.h"
#include "video/input/state.h"

namespace {

int rumble_calls = 0;
// Starts at -1 so that a hook that never ran can be told from its two expected answers, 1 for a
// pad and 0 for the keyboard and mouse.
int last_device_pad = -1;

// A virtual game controller (six axes, the 21 buttons), as its device index.
int attach_pad() {
    // The description starts zeroed, so its optional callbacks stay null. SDL refuses one with the
    // wrong version and returns a negative index when the attach fails.
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 21;
    d.name = "test pad";
    return SDL_JoystickAttachVirtualEx(&d);
}

class ControllerSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plat::env_set("SDL_VIDEODRIVER", "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void SetUp() override {
        input_bindings_reset();
        input_state_reset_for_test();
        rumble_calls = 0;
        last_device_pad = -1;
        input_set_hooks({[](SDL_GameController*) { ++rumble_calls; }, [](int pad, int) { last_device_pad = pad; }});
    }
    void TearDown() override {
        // The set lets go of its controllers before their devices are detached below.
        input_controllers_close_all();
        // Counts down because detaching a device moves the ones above it to lower indices;
        // counting up would skip some.
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
            if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
        input_set_hooks({});
        input_state_reset_for_test();
    }
    // Attaches a pad and adds it as the event loop does; returns its id.
    SDL_JoystickID add_pad() {
        const int index = attach_pad();
        // An EXPECT rather than an ASSERT, since gtest's ASSERT can only leave a function that
        // returns void.
        EXPECT_GE(index, 0) << SDL_GetError();
        input_device_added(index);
        // A device index shifts as other devices are detached, so tests keep the instance id,
        // which stays with the pad.
        return SDL_JoystickGetDeviceInstanceID(index);
    }
    void remove_pad(SDL_JoystickID id) {
        // The set is told directly and first, while the device is still attached; these tests run
        // no event loop to pass SDL's removal event on.
        input_device_removed(id);
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
};

TEST_F(ControllerSet, AddRemoveAndActive) {
    EXPECT_FALSE(input_controller_connected());
    const SDL_JoystickID a = add_pad();
    EXPECT_EQ(input_controller_slot_id(0), a);
    EXPECT_EQ(input_active_slot(), 0);
    EXPECT_TRUE(input_controller_connected());
    EXPECT_EQ(last_device_pad, 1);
    const SDL_JoystickID b = add_pad();
    const SDL_JoystickID c = add_pad();
    EXPECT_EQ(input_controller_slot_id(1), b);
    EXPECT_EQ(input_controller_slot_id(2), c);
    EXPECT_EQ(input_active_slot(), 0);  // the first stays active

    // The same device again is ignored.
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == b) input_device_added(i);
    // Slots 0 to 2 hold a, b and c, so a second entry for b would have shown up in slot 3.
    EXPECT_EQ(input_controller_slot_id(3), -1);

    // A second controller's stick within 16000 is only cached; beyond, it is active.
    input_controller_axis(c, 0, 15000);
    EXPECT_EQ(input_active_slot(), 0);
    input_controller_axis(c, 0, 16001);
    EXPECT_EQ(input_active_slot(), 2);
    // Unlike the stick, a button press needs no threshold: b in slot 1 takes over from c at once.
    input_controller_button_down(b);
    EXPECT_EQ(input_active_slot(), 1);

    // Removing the active controller: the first open slot takes over and
    // held controller input is released.
    input_pad_button(0, true);
    EXPECT_EQ(input_buttons_held(), 0x1u);
    // b is active in slot 1 while a and c are open in slots 0 and 2, so slot 0 takes over and the
    // A button pressed above is let go.
    remove_pad(b);
    EXPECT_EQ(input_controller_slot_id(1), -1);
    EXPECT_EQ(input_active_slot(), 0);
    EXPECT_EQ(input_buttons_held(), 0u);
    remove_pad(c);  // not active: nothing else changes
    EXPECT_EQ(input_active_slot(), 0);
    remove_pad(a);
    EXPECT_EQ(input_active_slot(), -1);
    EXPECT_FALSE(input_controller_connected());
    EXPECT_EQ(last_device_pad, 0);  // back to the keyboard and mouse
}

TEST_F(ControllerSet, FifthIgnoredAndReconnectTakesFirstEmptySlot) {
    std::vector<SDL_JoystickID> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(add_pad());
    const int fifth = attach_pad();
    ASSERT_GE(fifth, 0);
    input_device_added(fifth);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(input_controller_slot_id(i), ids[i]);
    // Slots 1 and 2 become free while the fifth device is still attached. It does not move up by
    // itself: the next pad added gets slot 1 and slot 2 stays empty.
    remove_pad(ids[1]);
    remove_pad(ids[2]);
    const SDL_JoystickID again = add_pad();
    EXPECT_EQ(input_controller_slot_id(1), again);
    EXPECT_EQ(input_controller_slot_id(2), -1);
    EXPECT_EQ(input_active_slot(), 0);
}

TEST_F(ControllerSet, TriggersAndSticksOfTheActive) {
    const SDL_JoystickID a = add_pad();
    // Axis 4 at 16384 counts as button 100 (LT), which the default bindings give to gear, whose
    // pad bit is 0x2000.
    input_controller_axis(a, 4, 16384);  // LT drives gear
    EXPECT_EQ(input_buttons_held(), 0x2000u);
    // Still held at 10000 and let go at 9829: the two values bracket the release point, so a
    // changed threshold that leaves this range fails here.
    input_controller_axis(a, 4, 10000);
    EXPECT_EQ(input_buttons_held(), 0x2000u);
    input_controller_axis(a, 4, 9829);
    EXPECT_EQ(input_buttons_held(), 0u);
    input_controller_axis(a, 0, 12000);
    input_controller_axis(a, 1, -7000);  // SDL's y is positive down
    input_controller_axis(a, 2, 20000);
    int32_t lx, ly, rx, ry;
    input_sticks(&lx, &ly, &rx, &ry);
    EXPECT_EQ(lx, 12000);
    EXPECT_EQ(ly, 7000);
    EXPECT_EQ(rx, 20000);
    EXPECT_EQ(input_buttons_held(), 0x10u);  // the right stick's D-pad right
    // The right stick's direction counts among the buttons held but not as a pad button, so both
    // pad queries stay empty although two sticks are off centre.
    EXPECT_EQ(input_pad_held(), 0u);
    EXPECT_FALSE(input_pad_any_held());
}

// The controllers thread only updates SDL's joystick state while the main
// thread handles the set.
TEST_F(ControllerSet, WithTheControllersThread) {
    std::atomic<bool> stop{false};
    std::thread poll([&] {
        while (!stop) {
            SDL_JoystickUpdate();
            std::this_thread::yield();
        }
    });
    // Nothing between the thread's start and its join may return early, so no ASSERT belongs in
    // this loop: destroying a thread that is still joinable ends the program.
    for (int round = 0; round < 20; ++round) {
        const SDL_JoystickID id = add_pad();
        // The last round gives 19 * 1000 = 19000, which still fits int16_t.
        input_controller_axis(id, 2, static_cast<int16_t>(round * 1000));
        remove_pad(id);
    }
    stop = true;
    poll.join();
    EXPECT_FALSE(input_controller_connected());
}

}  // namespace

namespace {

TEST(ControllerText, ConnectionsAndTypes) {
    // The ids are printed as given, while the connection comes from the ids or from marks in the
    // path. The second row has ordinary ids, but its path names 28de and 11ff, which is enough for
    // the Steam text. A null path and one without a known mark both read as unknown.
    const struct {
        uint16_t vendor, product;
        const char* path;
        bool gyro;
        const char* text;
    } rows[] = {
        {0x28de, 0x11ff, "", false,
         "28de:11ff, Steam Input's virtual pad (the real one is behind Steam; its buttons are the Steam layout's), no "
         "gyro reported"},
        {0x045e, 0x028e, "\\\\?\\hid#vid_28de&pid_11ff#1", false,
         "045e:028e, Steam Input's virtual pad (the real one is behind Steam; its buttons are the Steam layout's), no "
         "gyro reported"},
        {0x054c, 0x0ce6, "\\\\?\\{00001124-0000}_vid&0002054c", true, "054c:0ce6, Bluetooth, a gyro"},
        {0x054c, 0x0ce6, "/bthenum/x", false, "054c:0ce6, Bluetooth, no gyro reported"},
        {0x045e, 0x0b13, "\\\\?\\bthle#{00001812-0000}", false, "045e:0b13, Bluetooth LE, no gyro reported"},
        {0x045e, 0x028e, "XInput#0", false,
         "045e:028e, XInput (USB, Bluetooth or a receiver: Windows does not say), no gyro reported"},
        {0x046d, 0xc21d, "/dev/input/by-id/usb-Logitech", false,
         "046d:c21d, USB or a 2.4 GHz receiver, no gyro reported"},
        {0x0000, 0x0000, nullptr, false, "0000:0000, connection unknown, no gyro reported"},
        {0x1234, 0xabcd, "/dev/input/event7", true, "1234:abcd, connection unknown, a gyro"},
    };
    for (const auto& r : rows) {
        char out[200];
        input_connection_text(r.vendor, r.product, r.path, r.gyro, out, sizeof out);
        EXPECT_STREQ(out, r.text) << (r.path ? r.path : "(none)");
    }
    std::string long_path(2000, 'x');
    long_path += "USB";  // beyond the 511 characters looked at
    char out[200];
    input_connection_text(1, 2, long_path.c_str(), false, out, sizeof out);
    EXPECT_STREQ(out, "0001:0002, connection unknown, no gyro reported");
    // Room for nine characters and the terminator, exactly the ids "0001:0002"; the rest of the
    // text is cut.
    char small[10];
    input_connection_text(1, 2, "usb", false, small, sizeof small);
    EXPECT_STREQ(small, "0001:0002");

    // The numbers are SDL's controller types, 0 to 13 here; 14 and -1 check both sides of the name
    // table.
    EXPECT_STREQ(input_controller_type_name(0), "unknown");
    EXPECT_STREQ(input_controller_type_name(5), "Nintendo Switch Pro");
    EXPECT_STREQ(input_controller_type_name(6), "virtual");
    EXPECT_STREQ(input_controller_type_name(13), "Joy-Con pair");
    EXPECT_STREQ(input_controller_type_name(14), "?");
    EXPECT_STREQ(input_controller_type_name(-1), "?");
}

}  // namespace
