// What the game hooks' tests share: the view's fixture with the hooks and
// the native-code runtime's hook table as at the start and no switch of
// theirs set; the game's code as an image in guest memory holding the words
// the installers expect at the running release's counterpart of each
// first-release address; and the callback a hook put on an address.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/hooks/hooks.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "platform/system.h"
#include "view_fixture.h"

// The game's code and data as the loader records them, and a heap.
constexpr u32 code_from = 0x100000, code_to = 0x700000;
constexpr u32 data_from = 0x700000, data_to = 0x720000;
constexpr u32 heap_at = 0x08000000, heap_size = 0x20000;
constexpr u32 stack_top = 0x10000000, stack_size = 0x4000;

// A word the installers check: at the counterpart of a first-release
// address, offset bytes on.
struct CodeWord {
    u32 address, offset, word;
};

// Every word the start-up installers and the camera's first frame check.
inline const std::vector<CodeWord> start_words = {
    {0x11EE2C, 0, 0xE92D4070},                                                              // message set-up
    {0x3FB1D0, 0, 0xE92D40F0},    {0x3FB1D0, 4, 0xE1A04000},                                // culling
    {0x494EAC, 0, 0xE280209C},    {0x57EFC0, 0, 0xED900A2A},                                // frustum
    {0x41A2D4, 0, 0xE2400044},    {0x41A2DC, 0, 0xE92D43F0},                                // stream update
    {0x41A2DC, 0x54, 0xE5D01149}, {0x41A2DC, 0x58, 0xE3510003}, {0x292878, 0, 0xE5D4007F},  // cheats
    {0x53F420, 0, 0x0A00000D},
};
// The camera's own, untranslated.
inline const std::vector<CodeWord> camera_words = {
    {0x265BC0, 0, 0xE92D4010}, {0x274638, 0, 0xEBFFC560}, {0x158CB4, 0, 0xEB043DFD},
    {0x324334, 0, 0xEBFD105D}, {0x1C5994, 0, 0xEB022117}, {0x1C59C0, 0, 0x44FA0000},
};

// The switches the hooks read, unset before and after every test.
inline const char* const hook_switches[] = {
    "VXN_EMBR_GXQ_TRACE",      "VXN_EMBR_HOOKLOG",      "VXN_EMBR_HOOKLOG_FLOATS", "VXN_EMBR_HOOKLOG_FROM",
    "VXN_EMBR_HOOKLOG_MAX",    "VXN_EMBR_HOOKLOG_DUMP", "VXN_EMBR_SNDTRACE",       "VXN_EMBR_VSYNC",
    "VXN_EMBR_NO_STREAM_HOLD", "VXN_EMBR_WIDE_CULLING", "VXN_EMBR_WIDE_CAMERA",    "VXN_EMBR_OWN_FOV",
    "VXN_EMBR_OWN_FOV_AT",     "VXN_EMBR_PROJLOG",      "VXN_EMBR_FAR_AT",         "VXN_EMBR_DUMP_TEXT",
    "VXN_EMBR_ASPECT_SCAN",    "VXN_EMBR_ASPECT_WIDE",  "VXN_EMBR_ASPECT_PATCH",   "VXN_EMBR_SET_GLEAMS",
    "VXN_TEST_FROM_LOAD",
};

inline u32 get_guest32(u32 address) {
    u32 v = 0;
    std::memcpy(&v, guest_mem_range(address, 4), 4);
    return v;
}

inline f32 get_guestf(u32 address) {
    f32 v = 0;
    std::memcpy(&v, guest_mem_range(address, 4), 4);
    return v;
}

inline void put_guestf(u32 address, f32 value) {
    std::memcpy(guest_mem_range(address, 4), &value, 4);
}

inline u16 get_guest16(u32 address) {
    u16 v = 0;
    std::memcpy(&v, guest_mem_range(address, 2), 2);
    return v;
}

inline void put_guest16(u32 address, u16 value) {
    std::memcpy(guest_mem_range(address, 2), &value, 2);
}

// The words at the running release's counterparts.
inline void put_words(const std::vector<CodeWord>& words) {
    for (const CodeWord& w : words) put_guest32(release_addr(w.address) + w.offset, w.word);
}

// The callbacks the hooks put on an address, in their order.
inline std::vector<NativeHookFn> callbacks_at(u32 address) {
    GuestHook list[native_hook_limit];
    const int n = embr_hooks_list(list, native_hook_limit);
    std::vector<NativeHookFn> out;
    for (int i = 0; i < n && i < native_hook_limit; i++)
        if (list[i].address == address) out.push_back(list[i].callback);
    return out;
}

inline std::vector<GuestHook> hook_list() {
    GuestHook list[native_hook_limit];
    const int n = embr_hooks_list(list, native_hook_limit);
    return std::vector<GuestHook>(list, list + n);
}

// A guest thread's registers at a hooked function's entry.
inline CpuContext entry_context(u32 pc, u32 lr = 0) {
    CpuContext c;
    native_context_init(&c, pc);
    c.r[13] = stack_top - 0x100;
    c.r[14] = lr;
    return c;
}

class HooksTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        for (const char* s : hook_switches) plat::env_unset(s);
        native_reset_for_test();
        embr_hooks_reset_for_test();
        map_guest(code_from, code_to - code_from);
        map_guest(data_from, data_to - data_from);
        map_guest(heap_at, heap_size);
        map_guest(stack_top - stack_size, stack_size);
    }
    void TearDown() override {
        for (const char* s : hook_switches) plat::env_unset(s);
        native_reset_for_test();
        embr_hooks_reset_for_test();
        ViewTest::TearDown();
    }
    // Runs f with standard error captured into err.
    template <typename F>
    void capture(F f) {
        testing::internal::CaptureStderr();
        f();
        err = testing::internal::GetCapturedStderr();
    }
    // The start-up installers in the game run's order.
    void install_all() {
        capture([] {
            embr_trace_gxq_install();
            embr_trace_hooklog_install();
            embr_trace_snd_install();
            embr_cheats_install();
            embr_stream_hold_install();
            embr_view_hooks_install();
            embr_trace_vsync_install();
        });
    }
};

// How many times text appears in log.
inline int count_of(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
}
