// The overlay's event hook: a running capture ends on (or swallows) the
// event first; otherwise, while the menu is shown, the window's keyboard,
// text, mouse and controller events become entries of the overlay's input
// queue and the game does not see them; the mouse position is followed
// even while it is hidden.
#include <SDL.h>

#include "base/log.h"
#include "game/extras/buttons.h"
#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "platform/system.h"
#include "video/input/controls.h"

namespace {

// VXN_INPUT_TRACE, read on the first routed event (-1 not read yet).
int trace = -1;

ImGuiKey key_for(SDL_Keycode key) {
    if (key >= SDLK_0 && key <= SDLK_9) return ImGuiKey(ImGuiKey_0 + (key - SDLK_0));
    if (key >= SDLK_a && key <= SDLK_z) return ImGuiKey(ImGuiKey_A + (key - SDLK_a));
    if (key >= SDLK_F1 && key <= SDLK_F12) return ImGuiKey(ImGuiKey_F1 + (key - SDLK_F1));
    switch (key) {
    case SDLK_BACKSPACE: return ImGuiKey_Backspace;
    case SDLK_TAB: return ImGuiKey_Tab;
    case SDLK_RETURN: return ImGuiKey_Enter;
    case SDLK_ESCAPE: return ImGuiKey_Escape;
    case SDLK_SPACE: return ImGuiKey_Space;
    case SDLK_DELETE: return ImGuiKey_Delete;
    case SDLK_INSERT: return ImGuiKey_Insert;
    case SDLK_HOME: return ImGuiKey_Home;
    case SDLK_PAGEUP: return ImGuiKey_PageUp;
    case SDLK_END: return ImGuiKey_End;
    case SDLK_PAGEDOWN: return ImGuiKey_PageDown;
    case SDLK_RIGHT: return ImGuiKey_RightArrow;
    case SDLK_LEFT: return ImGuiKey_LeftArrow;
    case SDLK_DOWN: return ImGuiKey_DownArrow;
    case SDLK_UP: return ImGuiKey_UpArrow;
    case SDLK_KP_ENTER: return ImGuiKey_KeypadEnter;
    case SDLK_LCTRL: return ImGuiKey_LeftCtrl;
    case SDLK_LSHIFT: return ImGuiKey_LeftShift;
    case SDLK_LALT: return ImGuiKey_LeftAlt;
    case SDLK_RCTRL: return ImGuiKey_RightCtrl;
    case SDLK_RSHIFT: return ImGuiKey_RightShift;
    case SDLK_RALT: return ImGuiKey_RightAlt;
    default: return ImGuiKey_None;
    }
}

// The controller's buttons; the device's A and B are put on the keys
// Dear ImGui activates and cancels with.
ImGuiKey pad_key(int button) {
    if (button == embr_buttons_a_button()) return ImGuiKey_GamepadFaceRight;
    if (button == embr_buttons_b_button()) return ImGuiKey_GamepadFaceDown;
    switch (button) {
    case 2: return ImGuiKey_GamepadFaceLeft;
    case 3: return ImGuiKey_GamepadFaceUp;
    case 4: return ImGuiKey_GamepadBack;
    case 6: return ImGuiKey_GamepadStart;
    case 7: return ImGuiKey_GamepadL3;
    case 8: return ImGuiKey_GamepadR3;
    case 9: return ImGuiKey_GamepadL1;
    case 10: return ImGuiKey_GamepadR1;
    case 11: return ImGuiKey_GamepadDpadUp;
    case 12: return ImGuiKey_GamepadDpadDown;
    case 13: return ImGuiKey_GamepadDpadLeft;
    case 14: return ImGuiKey_GamepadDpadRight;
    default: return ImGuiKey_None;
    }
}

bool escape_press(const SDL_Event& e) {
    return e.type == SDL_KEYDOWN && !e.key.repeat && e.key.keysym.sym == SDLK_ESCAPE;
}

// A combo capture: Escape cancels it; the keys and the controller are
// swallowed, so that the buttons held for the combination reach neither
// the menu nor the game. Other events go on (-1).
int combo_capture_event(const SDL_Event& e) {
    if (escape_press(e)) {
        capture_combo = -1;
        overlay_post_controls();
        return 1;
    }
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: return 1;
    default: return -1;
    }
}

// The binding capture's end: the new binding stored and shown.
void end_binding_capture() {
    overlay_save_controls();
    capture_action = -1;
    overlay_post_controls();
}

// A binding capture: the first key, or the first pad button or trigger pull
// once the pad was let go, becomes the binding; Escape cancels. Other
// events go on (-1).
int binding_capture_event(const SDL_Event& e) {
    switch (e.type) {
    case SDL_KEYDOWN:
        if (e.key.repeat) return 1;
        if (e.key.keysym.sym == SDLK_ESCAPE) {
            capture_action = -1;
            overlay_post_controls();
            return 1;
        }
        input_set_key_binding(capture_action, e.key.keysym.sym);
        end_binding_capture();
        return 1;
    case SDL_CONTROLLERBUTTONDOWN:
        if (capture_pad_ready) {
            input_set_pad_binding(capture_action, e.cbutton.button);
            end_binding_capture();
        }
        return 1;
    case SDL_CONTROLLERAXISMOTION: {
        const int axis = e.caxis.axis;
        const bool trigger = axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
        if (capture_pad_ready && trigger && e.caxis.value > input_trigger_press() * 32767 / 100) {
            input_set_pad_binding(capture_action,
                                  axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT ? input_pad_lt : input_pad_rt);
            end_binding_capture();
        }
        return 1;
    }
    case SDL_KEYUP:
    case SDL_CONTROLLERBUTTONUP: return 1;
    default: return -1;
    }
}

}  // namespace

void overlay_events_reset_for_test() {
    trace = -1;
}

int overlay_handle_event(const SDL_Event* event, f32 scale_x, f32 scale_y) {
    const SDL_Event& e = *event;
    if (capture_combo >= 0) {
        const int taken = combo_capture_event(e);
        if (taken >= 0) return taken;
    } else if (capture_action >= 0) {
        const int taken = binding_capture_event(e);
        if (taken >= 0) return taken;
    }
    EMBR::Overlay& o = EMBR::Overlay::Get();
    const bool visible = o.visible.load();
    if (trace < 0) trace = plat::env_get("VXN_INPUT_TRACE") ? 1 : 0;
    switch (e.type) {
    case SDL_TEXTINPUT:
        if (!visible) return 0;
        o.PushText(e.text.text);
        return 1;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        if (!visible) return 0;
        if (e.key.repeat) return 1;
        const Uint16 mod = e.key.keysym.mod;
        o.PushKey(ImGuiMod_Ctrl, (mod & (KMOD_LCTRL | KMOD_RCTRL)) != 0);
        o.PushKey(ImGuiMod_Shift, (mod & (KMOD_LSHIFT | KMOD_RSHIFT)) != 0);
        o.PushKey(ImGuiMod_Alt, (mod & (KMOD_LALT | KMOD_RALT)) != 0);
        const ImGuiKey key = key_for(e.key.keysym.sym);
        if (key != ImGuiKey_None) o.PushKey(key, e.type == SDL_KEYDOWN);
        return 1;
    }
    case SDL_MOUSEMOTION:
        if (trace)
            log_printf("overlay: mouse event %#x at %d,%d (visible %d)\n", e.type, e.motion.x, e.motion.y, visible);
        o.PushMousePos(f32(e.motion.x) * scale_x, f32(e.motion.y) * scale_y);
        return visible ? 1 : 0;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (trace)
            log_printf("overlay: mouse event %#x at %d,%d (visible %d)\n", e.type, e.button.x, e.button.y, visible);
        if (!visible) return 0;
        o.PushMousePos(f32(e.button.x) * scale_x, f32(e.button.y) * scale_y);
        const int b = e.button.button;
        const int imgui_button = b == SDL_BUTTON_LEFT ? 0 : b == SDL_BUTTON_MIDDLE ? 2 : b == SDL_BUTTON_RIGHT ? 1 : -1;
        if (imgui_button >= 0) o.PushMouseButton(imgui_button, e.type == SDL_MOUSEBUTTONDOWN);
        return 1;
    }
    case SDL_MOUSEWHEEL:
        if (!visible) return 0;
        o.PushWheel(e.wheel.preciseY);
        return 1;
    case SDL_CONTROLLERAXISMOTION: {
        if (!visible) return 0;
        const int axis = e.caxis.axis;
        if (axis > 5) return 1;
        const f32 v = f32(e.caxis.value) / 32767.0f;
        switch (axis) {
        case 0: overlay_gamepad_axis(ImGuiKey_GamepadLStickLeft, ImGuiKey_GamepadLStickRight, v); break;
        case 1: overlay_gamepad_axis(ImGuiKey_GamepadLStickUp, ImGuiKey_GamepadLStickDown, v); break;
        case 2: overlay_gamepad_axis(ImGuiKey_GamepadRStickLeft, ImGuiKey_GamepadRStickRight, v); break;
        case 3: overlay_gamepad_axis(ImGuiKey_GamepadRStickUp, ImGuiKey_GamepadRStickDown, v); break;
        case 4: o.PushAnalogKey(ImGuiKey_GamepadL2, v > 0.5f, v); break;
        default: o.PushAnalogKey(ImGuiKey_GamepadR2, v > 0.5f, v); break;
        }
        return 1;
    }
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        const bool down = e.type == SDL_CONTROLLERBUTTONDOWN;
        if (trace)
            log_printf("overlay: pad button %d %s (visible %d)\n", e.cbutton.button, down ? "down" : "up", visible);
        if (!visible) return 0;
        const ImGuiKey key = pad_key(e.cbutton.button);
        if (key != ImGuiKey_None) o.PushKey(key, down);
        return 1;
    }
    default: return 0;
    }
}
