// A virtual game controller (six axes, the 21 buttons) as the input module's
// active one, for the tests of the captures: its buttons held as a mask, and
// every controller closed and every virtual one taken away afterwards. The
// caller's suite starts SDL's controller and event subsystems.
#pragma once
#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/types.h"
#include "video/input/controllers.h"
#include "video/input/state.h"

struct VirtualPad {
    SDL_Joystick* pad = nullptr;

    // Attached and opened through the input module's device hook.
    void attach() {
        input_state_reset_for_test();
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = 21;
        d.name = "test pad";
        const int index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        input_device_added(index);
        pad = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
        ASSERT_NE(pad, nullptr);
        ASSERT_TRUE(input_controller_connected());
    }
    void detach() {
        input_controllers_close_all();
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
            if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
        input_state_reset_for_test();
        pad = nullptr;
    }
    // The buttons held from now on (bit n for button n).
    void hold(u32 mask) {
        for (int b = 0; b < 21; b++) SDL_JoystickSetVirtualButton(pad, b, (mask >> b) & 1);
        SDL_JoystickUpdate();
    }
};
