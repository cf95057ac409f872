// The button style and names: the family of the device in use, the face
// layout, symbols and key letters worked out from the bindings, and the
// names of the device's buttons and keys.
#include "game/extras/buttons.h"

#include <SDL.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "platform/system.h"
#include "video/input/controls.h"

// Turns the device in use and the current bindings into button labels. A device change picks a
// style, unless the environment forces one, and embr_buttons_apply_style packs the labels that
// follow from it into the atomics here, raising the generation when one of them differs. The face
// labels are unpacked from those values, while pad shoulder labels and the name functions ask the
// bindings afresh on each call. Nothing here watches the bindings, so after a rebinding the packed
// values are stale until embr_buttons_refresh or another style change runs.
std::atomic<i32> embr_buttons_style{button_style_none};
// Two bits for each game face control, A in the lowest: the index into "ABXY" of the letter to
// show.
std::atomic<u32> embr_buttons_layout{button_layout_identity};
// Three bits for each face control, A in the lowest: the SDL face button plus 1, so that 0 can
// mean no symbol.
std::atomic<u32> embr_buttons_ps_symbols{0};
// One character a byte, A, B, X, Y from the lowest; 0 where the key has no one-character label.
std::atomic<u32> embr_buttons_face_keys{0};
// The L key's character in the low byte, the R key's in the next.
std::atomic<u32> embr_buttons_shoulder_keys{0};
// One character a byte: up, down, left, right from the lowest.
std::atomic<u32> embr_buttons_dpad_keys{0};
std::atomic<u32> embr_buttons_layout_generation{1};
std::atomic<ButtonNameProvider> embr_buttons_key_provider{nullptr};
std::atomic<ButtonNameProvider> embr_buttons_action_provider{nullptr};
std::atomic<ButtonNameProvider> embr_buttons_control_provider{nullptr};

namespace {

// -1 until EMBR_BUTTON_ICONS was read, then 0 automatic or the style.
std::atomic<i32> forced_style{-1};
// Kept while the keyboard is in use, so the questions about A and B still answer for the last pad.
std::atomic<i32> last_pad_type{0};
std::atomic<bool> menus_layout{true}, menus_icons{true};
// The callers are all on the main thread.
bool providers_filled = false;
// -1 not read yet.
int trace_switch = -1;
int badge_switch = -1;
char badge_letter = 0;

const char* const style_names[] = {"unknown", "keyboard", "Xbox", "PlayStation", "Nintendo"};

// Button names by family: SDL buttons 0 to 14, then the two triggers.
struct Column {
    // Indexed by SDL's button number, which for the face buttons is a position (0 bottom, 1 right,
    // 2 left, 3 top) and not a printed letter. That is why the Nintendo column starts B, A, Y, X.
    const char* buttons[15];
    const char* left_trigger;
    const char* right_trigger;
};
const Column xbox_names = {{"A", "B", "X", "Y", "View", "Guide", "Menu", "LS", "RS", "LB", "RB", "D-pad up",
                            "D-pad down", "D-pad left", "D-pad right"},
                           "LT",
                           "RT"};
const Column playstation_names = {{"Cross", "Circle", "Square", "Triangle", "Create", "PS", "Options", "L3", "R3", "L1",
                                   "R1", "D-pad up", "D-pad down", "D-pad left", "D-pad right"},
                                  "L2",
                                  "R2"};
const Column nintendo_names = {
    {"B", "A", "Y", "X", "-", "Home", "+", "LS", "RS", "L", "R", "D-pad up", "D-pad down", "D-pad left", "D-pad right"},
    "ZL",
    "ZR"};

// The Xbox column serves every style but PlayStation and Nintendo.
const Column& column(i32 style) {
    return style == button_style_playstation ? playstation_names
           : style == button_style_nintendo  ? nintendo_names
                                             : xbox_names;
}

// The result points to a string literal and needs no release. Unbound (negative) and out-of-range
// buttons give "", not null, so callers can use it as text directly.
const char* button_name(i32 style, int button) {
    const Column& c = column(style);
    if (button == input_pad_lt) return c.left_trigger;
    if (button == input_pad_rt) return c.right_trigger;
    if (button >= 0 && button <= 14) return c.buttons[button];
    return "";
}

// The match is exact and in lower case; an unset variable or any other text gives 0, the automatic
// choice.
i32 style_from_env() {
    const char* v = plat::env_get("EMBR_BUTTON_ICONS");
    if (!v) return 0;
    const std::string s = v;
    if (s == "xbox") return button_style_xbox;
    if (s == "playstation" || s == "ps") return button_style_playstation;
    if (s == "nintendo") return button_style_nintendo;
    if (s == "keyboard") return button_style_keyboard;
    return 0;
}

// The environment is read on the first call and the answer kept, so a later change of the variable
// has no effect until the test reset puts -1 back.
i32 forced() {
    i32 f = forced_style.load();
    if (f < 0) {
        f = style_from_env();
        forced_style.store(f);
    }
    return f;
}

bool is_nintendo_type(i32 type) {
    return type == 5 || type == 11 || type == 12 || type == 13;
}

// The style the SDL game-controller type asks for.
i32 style_for_type(i32 type) {
    if (type == 3 || type == 4 || type == 7) return button_style_playstation;
    if (is_nintendo_type(type)) return button_style_nintendo;
    return button_style_xbox;
}

// Whether the device prints A on its right face button.
bool device_is_nintendo() {
    // A forced pad style overrules the hardware. A forced keyboard says nothing about a pad's
    // print, so it falls through to the last pad type, as the automatic choice does.
    const i32 f = forced();
    if (f >= button_style_xbox) return f == button_style_nintendo;
    return is_nintendo_type(last_pad_type.load());
}

int printed_a(bool nintendo) {
    return nintendo ? 1 : 0;
}

int printed_b(bool nintendo) {
    return nintendo ? 0 : 1;
}

bool is_face(int b) {
    return b >= 0 && b <= 3;
}

// When the game's A is unbound or sits on a shoulder, trigger or other non-face button, the
// device's printed A stands in, so the result is always a face button, 0 to 3.
int game_a(bool nintendo) {
    const int b = input_pad_button_for(HID_A, false);
    return is_face(b) ? b : printed_a(nintendo);
}

// Never returns the same button as game_a. With A on 0 and B on a trigger, an Xbox pad gives 1,
// its printed B; with A moved to 1 and B not on a face button, printed B would collide, so the
// printed A, 0, is given instead.
int game_b(bool nintendo) {
    const int a = game_a(nintendo);
    const int b = input_pad_button_for(HID_B, false);
    if (is_face(b) && b != a) return b;
    if (a != printed_a(nintendo)) return printed_a(nintendo);
    return printed_b(nintendo);
}

// The key's letter for keyboard play: one character A to Z or 0 to 9 of
// its SDL name, else 0.
u8 key_letter(i32 key) {
    // A negative key is an unbound control. Named keys such as "Space" or "Left Shift" fail the
    // length test and give 0.
    if (key < 0) return 0;
    const char* name = SDL_GetKeyName(SDL_Keycode(key));
    if (!name || std::strlen(name) != 1) return 0;
    const char c = name[0];
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? u8(c) : 0;
}

// A control's key as the overlay's texts name it ("" unbound).
std::string key_text(int control) {
    const i32 key = input_key_bindings()[control];
    if (key < 0) return "";
    const char* name = SDL_GetKeyName(SDL_Keycode(key));
    const std::string s = name ? name : "";
    if (s == "Return") return "Enter";
    if (s == "Escape") return "Esc";
    return s;
}

// Leaves out the separator when the first text is empty, so an unbound control shows just the
// fixed key: "Esc", not " / Esc".
std::string join(const std::string& a, const std::string& b) {
    return a.empty() ? b : a + " / " + b;
}

// The movement keys: the Circle Pad's up, left, down and right keys, run
// together when each is one character, else with a space between each two;
// empty when none is bound.
std::string movement_keys() {
    const int order[4] = {HID_CIRCLE_UP, HID_CIRCLE_LEFT, HID_CIRCLE_DOWN, HID_CIRCLE_RIGHT};
    std::string texts[4];
    bool single = true, any = false;
    for (int i = 0; i < 4; i++) {
        texts[i] = key_text(order[i]);
        // An unbound direction has size 0 and so also turns the spaces on. W, A, S, D give "WASD";
        // the arrow keys give "Up Left Down Right".
        single &= texts[i].size() == 1;
        any |= !texts[i].empty();
    }
    if (!any) return "";
    std::string out;
    for (int i = 0; i < 4; i++) {
        if (i && !single) out += ' ';
        out += texts[i];
    }
    return out;
}

// A non-empty VXN_EMBR_BADGE_TEST puts its first character on every face and shoulder label,
// whatever the style. It is read once and cached.
bool badge_test() {
    if (badge_switch < 0) {
        const char* v = plat::env_get("VXN_EMBR_BADGE_TEST");
        badge_switch = v && v[0] ? 1 : 0;
        badge_letter = badge_switch ? v[0] : 0;
    }
    return badge_switch == 1;
}

// Decides what fits on a shoulder icon: "LB", "R2" and "ZL" pass, while "View", "+" and "D-pad up"
// do not. The limit of two also keeps the copy in embr_buttons_shoulder_label within its
// three-byte buffer.
bool name_is_short_caps(const char* name) {
    const size_t n = std::strlen(name);
    if (n < 1 || n > 2) return false;
    for (size_t i = 0; i < n; i++) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

// The name providers are null until the first call here. With a forced style both arguments are
// ignored and the pad type is not recorded.
void embr_buttons_device_changed(int pad_in_use, int controller_type) {
    if (!providers_filled) {
        providers_filled = true;
        embr_buttons_key_provider.store(embr_buttons_key_name);
        embr_buttons_action_provider.store(embr_buttons_action_name);
        embr_buttons_control_provider.store(embr_buttons_control_name);
    }
    i32 style = forced();
    if (style < button_style_keyboard) {
        if (!pad_in_use) {
            style = button_style_keyboard;
        } else {
            last_pad_type.store(controller_type);
            style = style_for_type(controller_type);
        }
    }
    embr_buttons_apply_style(style);
}

// Builds all the values locally from their defaults before storing any, so the ones that do not
// belong to the new style are reset instead of keeping the last device's labels.
void embr_buttons_apply_style(int style) {
    u32 layout = button_layout_identity, symbols = 0, face = 0, shoulder = 0, dpad = 0;
    if (style == button_style_xbox || style == button_style_nintendo || style == button_style_playstation) {
        const u32 nintendo_letters[4] = {1, 0, 3, 2};  // B bottom, A right, Y left, X top
        for (int i = 0; i < 4; i++) {
            const int b = input_pad_button_for(i, false);
            // A control that is not on a face button keeps its identity letter, or symbol 0, and
            // so gets no replacement label.
            if (!is_face(b)) continue;
            if (style == button_style_playstation) {
                symbols |= u32(b + 1) << (3 * i);
                continue;
            }
            // SDL's positions 0 to 3 match "ABXY" on an Xbox pad, so the button number is the
            // letter index; Nintendo positions need the table. On Xbox with the game's X on button
            // 3 and its Y on button 2, A and B in place, the fields are 0, 1, 3, 2 and the layout
            // is 0xB4.
            const u32 letter = style == button_style_xbox ? u32(b) : nintendo_letters[b];
            layout = (layout & ~(3u << (2 * i))) | letter << (2 * i);
        }
    } else if (style == button_style_keyboard) {
        const i32* keys = input_key_bindings();
        for (int i = 0; i < 4; i++) {
            // Space is let through by hand because its key name is a word, which key_letter turns
            // into 0. The shoulder and D-pad keys have no such exception.
            const u8 letter = keys[i] == SDLK_SPACE ? u8(' ') : key_letter(keys[i]);
            face |= u32(letter) << (8 * i);
        }
        shoulder = u32(key_letter(keys[HID_L])) | u32(key_letter(keys[HID_R])) << 8;
        const int dirs[4] = {HID_UP, HID_DOWN, HID_LEFT, HID_RIGHT};
        for (int i = 0; i < 4; i++) dpad |= u32(key_letter(keys[dirs[i]])) << (8 * i);
    }
    const i32 old_style = embr_buttons_style.exchange(style);
    bool changed = old_style != style;
    // Using |= and not || matters: each exchange must run even when a change was already found, or
    // the later values would stay old.
    changed |= embr_buttons_layout.exchange(layout) != layout;
    changed |= embr_buttons_ps_symbols.exchange(symbols) != symbols;
    changed |= embr_buttons_face_keys.exchange(face) != face;
    changed |= embr_buttons_shoulder_keys.exchange(shoulder) != shoulder;
    changed |= embr_buttons_dpad_keys.exchange(dpad) != dpad;
    // Raised after all the stores, so a reader that sees the new number also finds the new values.
    if (changed) embr_buttons_layout_generation.fetch_add(1);
    if (old_style != style)
        log_printf("embr: buttons: %s\n", style >= 0 && style <= 4 ? style_names[style] : style_names[0]);
}

// For use after the bindings change. Pad shoulder labels are not among the packed values, so a
// comparison alone would miss a rebound shoulder; spoiling the layout first makes the generation
// rise in any case.
void embr_buttons_refresh() {
    const i32 style = embr_buttons_style.load();
    if (style == button_style_none) return;
    // A layout no style makes: the stores below always change it.
    embr_buttons_layout.store(~0u);
    embr_buttons_apply_style(style);
}

// Any non-zero argument counts as true, and a call that changes neither flag does nothing. A
// change of the layout flag alone is just stored; a change of the icons flag also works the labels
// out again, unless no style is set yet.
void embr_buttons_set_menus(int layout, int icons) {
    const bool l = layout != 0, i = icons != 0;
    const bool layout_changed = menus_layout.exchange(l) != l;
    const bool icons_changed = menus_icons.exchange(i) != i;
    if (!layout_changed && !icons_changed) return;
    if (trace_switch < 0) trace_switch = plat::env_get("VXN_EMBR_TRACE") ? 1 : 0;
    if (trace_switch) log_printf("embr: buttons: %s layout, icons %s\n", l ? "menus'" : "play", i ? "menus'" : "play");
    const i32 style = embr_buttons_style.load();
    if (icons_changed && style != button_style_none) embr_buttons_apply_style(style);
}

void embr_buttons_menus_told(int* layout, int* icons) {
    *layout = menus_layout.load() ? 1 : 0;
    *icons = menus_icons.load() ? 1 : 0;
}

// Calls forced() for its side effect, so the variable is read at a moment the caller chooses; the
// result is always 0.
int embr_buttons_read_env() {
    forced();
    return 0;
}

int embr_buttons_is_pad_style() {
    const i32 s = embr_buttons_style.load();
    // Relies on the style numbers of Xbox, PlayStation and Nintendo being consecutive, as their
    // order in style_names also does.
    return s >= button_style_xbox && s <= button_style_nintendo ? 1 : 0;
}

int embr_buttons_game_a_button() {
    return game_a(device_is_nintendo());
}

int embr_buttons_game_b_button() {
    return game_b(device_is_nintendo());
}

int embr_buttons_a_button() {
    return printed_a(device_is_nintendo());
}

int embr_buttons_b_button() {
    return printed_b(device_is_nintendo());
}

const char* embr_buttons_action_name(unsigned control) {
    if (control >= 19) return "";
    // An unbound control comes back negative and ends as "". In keyboard style the pad button's
    // Xbox name is given.
    return button_name(embr_buttons_style.load(), input_pad_button_for(int(control), false));
}

// Kinds 0 to 7 are fixed positions on the pad, 10 and 11 follow the bindings of the game's A and
// B, and 12 and 13 are the device's printed A and B. In Nintendo style kind 12 is button 1, "A",
// while kind 0 is the bottom button, "B".
const char* embr_buttons_control_name(unsigned kind) {
    const i32 style = embr_buttons_style.load();
    // Taken from the current style, not the last pad type, so that the position and the name
    // column agree.
    const bool nintendo = style == button_style_nintendo;
    switch (kind) {
    case 0:
    case 1:
    case 2:
    case 3: return button_name(style, int(kind));
    case 4: return button_name(style, 9);
    case 5: return button_name(style, 10);
    case 6: return button_name(style, 7);
    case 7: return button_name(style, 4);
    case 8: return "Left stick";
    case 9: return "D-pad";
    case 10: return button_name(style, game_a(nintendo));
    case 11: return button_name(style, game_b(nintendo));
    case 12: return button_name(style, printed_a(nintendo));
    case 13: return button_name(style, printed_b(nintendo));
    default: return "";
    }
}

// Placeholders 0 to 18 are controls, 100 to 104 fixed combinations, and others give "". The
// pointer is into the thread's own buffer: the next call on the same thread overwrites it, so a
// caller needing two names at once must copy the first.
const char* embr_buttons_key_name(unsigned placeholder) {
    // Made on the thread's first call, released when the thread ends.
    thread_local std::string text;
    if (placeholder <= 18)
        text = key_text(int(placeholder));
    else if (placeholder == 100)
        text = movement_keys().empty() ? "arrows" : movement_keys();
    else if (placeholder == 101)
        text = join(movement_keys(), "arrows");
    else if (placeholder == 102)
        text = "T";
    else if (placeholder == 103)
        text = join(key_text(HID_A), "Enter");
    else if (placeholder == 104)
        text = join(key_text(HID_B), "Esc");
    else
        text.clear();
    return text.c_str();
}

// Sets at most one of the two outputs; both 0 means the game's own letter can stay.
void embr_buttons_face_label(unsigned face, u32* symbol, u8* letter) {
    *symbol = 0;
    *letter = 0;
    if (face > 3) return;
    if (badge_test()) {
        *letter = u8(badge_letter);
        return;
    }
    const i32 style = embr_buttons_style.load();
    if (style == button_style_playstation) {
        *symbol = (embr_buttons_ps_symbols.load() >> (3 * face)) & 7;
    } else if (style == button_style_xbox || style == button_style_nintendo) {
        const u32 p = (embr_buttons_layout.load() >> (2 * face)) & 3;
        // A letter that already matches the game's is reported as 0. With layout 0xB4, face 2
        // reads (0xB4 >> 4) & 3 = 3 and gives Y, while face 0 reads 0 and gives nothing.
        if (p != face) *letter = u8("ABXY"[p]);
    } else if (style == button_style_keyboard) {
        *letter = u8(embr_buttons_face_keys.load() >> (8 * face));
    }
}

// Returns 1 when there is something to draw, in text or in symbol, and 0 when the game's icon can
// stay. Both outputs are cleared first, so they are valid on every return.
int embr_buttons_shoulder_label(unsigned side, char text[3], u32* symbol) {
    text[0] = text[1] = text[2] = 0;
    *symbol = 0;
    if (side > 1) return 0;
    if (badge_test()) {
        text[0] = badge_letter;
        return 1;
    }
    const i32 style = embr_buttons_style.load();
    if (style == button_style_keyboard) {
        text[0] = char(u8(embr_buttons_shoulder_keys.load() >> (8 * side)));
        return text[0] ? 1 : 0;
    }
    if (style < button_style_xbox || style > button_style_nintendo) return 0;
    // Needs HID_R to follow HID_L directly, side 0 being L and side 1 R.
    const int b = input_pad_button_for(HID_L + int(side), false);
    if (b < 0) return 0;
    // A shoulder control bound to a face button shows that button's label. The strings are indexed
    // by position, and the symbol uses the same button-plus-1 numbering as the face symbols.
    if (is_face(b)) {
        if (style == button_style_playstation)
            *symbol = u32(b + 1);
        else
            text[0] = (style == button_style_xbox ? "ABXY" : "BAYX")[b];
        return 1;
    }
    const char* name = button_name(style, b);
    if (!name_is_short_caps(name)) return 0;
    // The game's icon already reads L or R here. With the two swapped, the names differ from the
    // side and are drawn.
    if (style == button_style_nintendo && std::strcmp(name, side == 0 ? "L" : "R") == 0) return 0;
    // Copies no terminator; the zeros written at the start end the text.
    std::memcpy(text, name, std::strlen(name));
    return 1;
}

// Puts the cached switches back to unread as well, so the next use reads the environment again,
// and the next device change fills the providers again.
void embr_buttons_reset_for_test() {
    embr_buttons_style.store(button_style_none);
    embr_buttons_layout.store(button_layout_identity);
    embr_buttons_ps_symbols.store(0);
    embr_buttons_face_keys.store(0);
    embr_buttons_shoulder_keys.store(0);
    embr_buttons_dpad_keys.store(0);
    embr_buttons_layout_generation.store(1);
    embr_buttons_key_provider.store(nullptr);
    embr_buttons_action_provider.store(nullptr);
    embr_buttons_control_provider.store(nullptr);
    forced_style.store(-1);
    last_pad_type.store(0);
    menus_layout.store(true);
    menus_icons.store(true);
    providers_filled = false;
    trace_switch = -1;
    badge_switch = -1;
    badge_letter = 0;
}
