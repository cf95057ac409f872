// The view's own hooks at start-up (the message prompt, the culling, the
// camera's frustum), the check of the game's words they are written for,
// the list of what the hooks registered, and the game's memory as the
// hooks reach it.
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "game/guest_read.h"
#include "game/hooks/common.h"
#include "game/view.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "platform/clock.h"
#include "platform/system.h"

// Hooks go in only where the game's words are the expected ones: embr_hook_word_at turns a
// first-release address into the running release's and compares the word there, and a mismatch
// logs a line and leaves that feature out. hooks_add then hands the callback to the runtime and,
// once it is taken, notes it in the list. The hooks_read and hooks_write calls share one gate, so
// a low or unmapped address returns false instead of being touched. The hex parsers here also
// serve the trace switches.
std::atomic<bool> embr_wide_camera{false};

namespace {

// The game's first-release addresses and the words there.
constexpr u32 message_setup_at = 0x11EE2C, message_setup_word = 0xE92D4070;
constexpr u32 culling_at = 0x3FB1D0, culling_words[2] = {0xE92D40F0, 0xE1A04000};
// Paired by index: frustum_at[i] must hold frustum_words[i].
constexpr u32 frustum_at[2] = {0x494EAC, 0x57EFC0}, frustum_words[2] = {0xE280209C, 0xED900A2A};

// A 5:3 projection in the handheld's rotated layout.
constexpr f32 aspect_5_3 = 1.6666666f, projection_tolerance = 0.01f;
constexpr u32 matrix_bytes = 64;

// Guards g_list and g_list_count only; the runtime's own registration happens outside it.
std::mutex g_list_mutex;
GuestHook g_list[native_hook_limit];
int g_list_count = 0;

f64 default_seconds_since(f64 base) {
    return plat::monotonic_seconds() - base;
}
// Never null: a null host call is replaced by the default before it is stored, so
// hooks_seconds_since can call it unchecked. Atomic because hooks on the guest thread may load it.
std::atomic<f64 (*)(f64)> g_seconds_since{default_seconds_since};

// Leaves out untouched on failure, which hooks_word relies on for its 0. The copy through memcpy
// lets the guest address be unaligned.
template <typename T>
bool read(u32 address, T* out) {
    if (address < hooks_lowest_address || !embr_guest_mapped(address, sizeof(T))) return false;
    std::memcpy(out, guest_mem_range(address, sizeof(T)), sizeof(T));
    return true;
}

// A single aligned store where the address is aligned, as the game's own
// code would see any other writer's.
template <typename T>
bool write(u32 address, T value) {
    if (address < hooks_lowest_address || !embr_guest_mapped(address, sizeof(T))) return false;
    u8* p = guest_mem_range(address, sizeof(T));
    // The host pointer is what gets tested, since the atomic store needs that one aligned. Relaxed
    // order makes the value arrive whole but orders nothing around it.
    if (reinterpret_cast<uintptr_t>(p) % sizeof(T) == 0)
        __atomic_store(reinterpret_cast<T*>(p), &value, __ATOMIC_RELAXED);
    else
        std::memcpy(p, &value, sizeof(T));
    return true;
}

void install_culling() {
    if (hooks_switch_begins("VXN_EMBR_WIDE_CULLING", '0')) {
        log_printf("embr: the game culls for the 3DS's view (VXN_EMBR_WIDE_CULLING=0)\n");
        return;
    }
    // The second word is looked for right after the translated address, not translated by itself,
    // so both must lie together in the running release.
    const u32 at = embr_hook_word_at(culling_at, culling_words[0]);
    if (!at || !hooks_word_is(at + 4, culling_words[1])) {
        log_printf("embr: the game's culling is not built where this game builds it: it culls for the 3DS's view\n");
        return;
    }
    hooks_add(at, embr_culling_hook);
    log_printf("embr: the game's culling set up for the view as it is (0x%06X)\n", at);
}

void install_frustum() {
    const u32 a = embr_hook_word_at(frustum_at[0], frustum_words[0]);
    const u32 b = embr_hook_word_at(frustum_at[1], frustum_words[1]);
    // Both places or neither: one hook alone would widen only part of the frustum's set-up.
    if (!a || !b) {
        log_printf("embr: the camera's frustum is not set where this game sets it: no camera zoom\n");
        return;
    }
    // Stored before the hooks are registered, so no callback can run ahead of the flag.
    embr_wide_camera.store(hooks_switch_begins("VXN_EMBR_WIDE_CAMERA", '1'));
    hooks_add(a, embr_camera_frustum_hook);
    hooks_add(b, embr_camera_frustum_hook);
    log_printf("embr: the world camera's frustum hooked for the camera zoom (0x%06X, 0x%06X)%s\n", a, b,
               embr_wide_camera.load() ? "; widened to the view's aspect too (VXN_EMBR_WIDE_CAMERA=1)" : "");
}

}  // namespace

// The runtime decides first; a refused hook returns 0 and stays out of the list.
int hooks_add(u32 address, NativeHookFn callback) {
    if (!native_add_hook(address, callback)) return 0;
    std::lock_guard<std::mutex> lock(g_list_mutex);
    if (g_list_count < native_hook_limit) g_list[g_list_count++] = GuestHook{address, callback};
    return 1;
}

// The return value is the full count and may exceed max, so a call with max 0 just asks how many
// there are.
int embr_hooks_list(GuestHook* out, int max) {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    for (int i = 0; i < g_list_count && i < max; i++) out[i] = g_list[i];
    return g_list_count;
}

bool hooks_mapped(u32 address, u32 size) {
    return address >= hooks_lowest_address && embr_guest_mapped(address, size);
}

bool hooks_read8(u32 address, u8* out) {
    return read(address, out);
}

bool hooks_read16(u32 address, u16* out) {
    return read(address, out);
}

bool hooks_read32(u32 address, u32* out) {
    return read(address, out);
}

bool hooks_readf(u32 address, f32* out) {
    return read(address, out);
}

bool hooks_write16(u32 address, u16 value) {
    return write(address, value);
}

bool hooks_write32(u32 address, u32 value) {
    return write(address, value);
}

bool hooks_writef(u32 address, f32 value) {
    return write(address, value);
}

// 0 stands both for a zero word and for one that can't be read; use hooks_read32 where the
// difference matters.
u32 hooks_word(u32 address) {
    u32 v = 0;
    hooks_read32(address, &v);
    return v;
}

bool hooks_word_is(u32 address, u32 want) {
    u32 v = 0;
    return hooks_read32(address, &v) && v == want;
}

u32 embr_hook_word_at(u32 first_release_address, u32 want) {
    const u32 at = release_addr(first_release_address);
    return at && hooks_word_is(at, want) ? at : 0;
}

const char* hooks_switch(const char* name) {
    return plat::env_get(name);
}

bool hooks_switch_begins(const char* name, char c) {
    const char* v = plat::env_get(name);
    return v && v[0] == c;
}

// On failure neither text nor out changes. On success text stops at the first character that is
// not a hex digit: "0x1A,2B" gives 0x1A and leaves text at the comma.
bool hooks_hex(const char** text, u32* out) {
    const char* p = *text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    u32 v = 0;
    int digits = 0;
    for (;; p++, digits++) {
        const char c = *p;
        u32 d;
        if (c >= '0' && c <= '9')
            d = u32(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = u32(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = u32(c - 'A' + 10);
        else
            break;
        // A ninth digit is refused before the shift, so no bits are lost off the top; leading
        // zeros count as digits.
        if (digits == 8) return false;
        v = v << 4 | d;
    }
    if (!digits) return false;
    *out = v;
    *text = p;
    return true;
}

// Parsing ends quietly at the first entry that is not hex, keeping those before it: "1A,,2B" gives
// one value. Null text gives none.
int hooks_hex_list(const char* text, u32* out, int max) {
    int n = 0;
    const char* p = text ? text : "";
    while (*p && n < max && hooks_hex(&p, &out[n])) {
        n++;
        if (*p != ',') break;
        p++;
    }
    return n;
}

void embr_hooks_set_host_calls(const HooksHostCalls& calls) {
    g_seconds_since.store(calls.seconds_since ? calls.seconds_since : default_seconds_since);
}

f64 hooks_seconds_since(f64 base) {
    return g_seconds_since.load()(base);
}

int embr_projection_is_5_3(u32 address) {
    // 64 bytes meet at most two pages: both ends mapped, all of them are.
    if (!hooks_mapped(address, 1) || !hooks_mapped(address + matrix_bytes - 1, 1)) return 0;
    f32 m[6];
    std::memcpy(m, guest_mem_range(address, sizeof m), sizeof m);
    // The comparisons are written so that a NaN fails them too, and m[4] below zero keeps the
    // division that follows away from zero.
    if (m[0] != 0 || m[5] != 0 || !(m[1] > 0) || !(m[4] < 0)) return 0;
    // With m[1] = 2.5 and m[4] = -1.5 the ratio is 1.6667 and passes; a ratio of 1.70 is 0.033 off
    // and does not.
    return std::fabs(-m[1] / m[4] - aspect_5_3) < projection_tolerance ? 1 : 0;
}

void embr_message_prompt_install() {
    const u32 at = embr_hook_word_at(message_setup_at, message_setup_word);
    if (!at) {
        log_printf(
            "embr: the game's message set-up is not where expected: the delete prompt names its buttons in "
            "letters\n");
        return;
    }
    hooks_add(at, embr_delete_prompt_buttons);
}

// Each installer handles its own failed check, so one missing feature does not stop the next.
void embr_view_hooks_install() {
    embr_rumble_install();
    embr_neighbours_install();
    embr_message_prompt_install();
    install_culling();
    install_frustum();
}

void hooks_install_reset() {
    std::lock_guard<std::mutex> lock(g_list_mutex);
    // Old entries stay in the array but are out of reach, as the readers stop at the count.
    g_list_count = 0;
    embr_wide_camera.store(false);
    g_seconds_since.store(default_seconds_since);
}

void embr_hooks_reset_for_test() {
    hooks_install_reset();
    hooks_traces_reset();
    hooks_stream_reset();
    hooks_cheats_reset();
    hooks_camera_reset();
}
