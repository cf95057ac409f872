// What the rumble tests share: a recording controller in place of SDL's
// (every report with the engine clock at the moment it was made, its
// answer chosen by the test), the frame step's clock, overlay and keyboard
// focus of the test's own, the switches unset, and the cue requests read
// back from the trace lines.
#pragma once
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/extras/rumble.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_objects.h"
#include "platform/system.h"

struct RumbleReport {
    f64 clock;
    u16 low, high;
    u32 ms;
    int result;
};

struct RecordingController {
    int has_rumble = 1;
    int power = SDL_JOYSTICK_POWER_WIRED;
    int type = SDL_CONTROLLER_TYPE_XBOXONE;
    int subsystem_up = 1;
    int failures = 0;  // the next reports that fail
    std::vector<RumbleReport> reports;
};
inline RecordingController pad;
inline int pad_object = 0, other_pad_object = 0;
inline SDL_GameController* const fake_pad = reinterpret_cast<SDL_GameController*>(&pad_object);
inline SDL_GameController* const other_pad = reinterpret_cast<SDL_GameController*>(&other_pad_object);

inline const RumbleDeviceCalls recording_calls = {
    [](SDL_GameController*) { return pad.has_rumble; },
    [](SDL_GameController*) { return pad.power; },
    [](SDL_GameController*) { return pad.type; },
    [](SDL_GameController*, u16 low, u16 high, u32 ms) {
        const int r = pad.failures > 0 ? -1 : 0;
        if (pad.failures > 0) pad.failures--;
        pad.reports.push_back({embr_rumble_view().clock, low, high, ms, r});
        return r;
    },
    [] { return pad.subsystem_up; },
};

inline f64 step_now = 1000;
inline int step_overlay = 0, step_focus = 1;

inline const char* const rumble_switches[] = {"EMBR_RUMBLE", "EMBR_RUMBLE_TRACE", "EMBR_RUMBLE_SFX_LOG",
                                              "EMBR_RUMBLE_HOOKS"};

// One cue request read back from a "rumble: cue" line.
struct CueRequest {
    int cue;
    float gain;
    bool operator==(const CueRequest& o) const { return cue == o.cue && gain == o.gain; }
};

inline std::vector<CueRequest> cue_requests(const std::string& log) {
    std::vector<CueRequest> out;
    size_t at = 0;
    while ((at = log.find("rumble: cue ", at)) != std::string::npos) {
        int cue = 0;
        float gain = 0;
        if (std::sscanf(log.c_str() + at, "rumble: cue %d gain %f", &cue, &gain) == 2) out.push_back({cue, gain});
        at += 12;
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const CueRequest& r) {
    return os << "cue " << r.cue << " gain " << r.gain;
}

class RumbleTest : public testing::Test {
protected:
    std::string err;
    void SetUp() override {
        for (const char* s : rumble_switches) plat::env_unset(s);
        pad = RecordingController{};
        step_now = 1000;
        step_overlay = 0;
        step_focus = 1;
        embr_rumble_reset_for_test();
        embr_rumble_set_device_calls(&recording_calls);
        embr_rumble_set_frame_calls({[] { return step_now; }, [] { return step_overlay; }, [] { return step_focus; }});
    }
    void TearDown() override {
        embr_rumble_reset_for_test();
        for (const char* s : rumble_switches) plat::env_unset(s);
    }
    template <typename F>
    void capture(F f) {
        testing::internal::CaptureStderr();
        f();
        err = testing::internal::GetCapturedStderr();
    }
    // The engine started on the recording controller, its reports so far forgotten.
    void start_on_pad() {
        capture([] { embr_rumble_controller(fake_pad); });
        pad.reports.clear();
    }
    // Frames of ms each through the mixer.
    void mix(int frames, float ms = 1000.0f / 60) {
        for (int i = 0; i < frames; i++) embr_rumble_mix(ms);
    }
};

// Guest memory with regions of the tests' own: the game's data pages that
// hold the hero's and the shake's pointers, and a heap for their records.
constexpr u32 hero_word = 0x70FB60, shake_word = 0x708998;
constexpr u32 heap = 0x08000000, heap_size = 0x10000;
constexpr u32 hero = heap, actor = heap + 0x1000, health_record = heap + 0x2000;
constexpr u32 shake_first = heap + 0x3000, shake_second = heap + 0x4000, shake_record = heap + 0x5000;

inline void map_guest(u32 address, u32 size) {
    kernel_memory_add_region(address, size, 3, 5);
    std::memset(guest_mem_range(address, size), 0, size);
}

template <typename T>
void put(u32 address, T value) {
    std::memcpy(guest_mem_range(address, sizeof(T)), &value, sizeof(T));
}

// The game's two functions that name a sound, as the hook calls them: the
// registers of each call, the first one's answer and the label's address
// the second gives; and the sound object whose word at +4 is the handle.
struct GameCall {
    CpuContext ctx;
};
inline std::vector<GameCall> game_calls;
inline u32 first_answer = 0, label_answer = 0;

inline void fake_run(CpuContext* c) {
    game_calls.push_back({*c});
    c->r[0] = c->r[15] == 0x56CB18 ? first_answer : label_answer;
}

constexpr u32 sound_object = heap + 0x6000, handle = heap + 0x6100, label_at = heap + 0x6200;

class RumbleGuestTest : public RumbleTest {
protected:
    void SetUp() override {
        RumbleTest::SetUp();
        ASSERT_EQ(guest_mem_reserve(), 0);
        kernel_memory_set_regions(nullptr, 0);
        map_guest(0x708000, 0x8000);
        map_guest(heap, heap_size);
        game_calls.clear();
        first_answer = 0;
        label_answer = label_at;
        embr_rumble_set_guest_run(fake_run);
        put<u32>(sound_object + 4, handle);
    }
    void TearDown() override {
        kernel_memory_set_regions(nullptr, 0);
        RumbleTest::TearDown();
    }

public:
    void put_label(const std::string& text) {
        std::memcpy(guest_mem_range(label_at, text.size() + 1), text.c_str(), text.size() + 1);
    }
    // The game plays a sound with that label: the hook first.
    void play_sound(const std::string& label) {
        put_label(label);
        CpuContext c{};
        c.r[0] = sound_object;
        c.r[13] = 0x0FFFFF00;
        c.r[15] = 0x40A7EC;
        embr_rumble_on_sound(&c);
    }
    std::vector<std::string> queued() {
        std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
        return std::vector<std::string>(embr_rumble_labels.begin(), embr_rumble_labels.end());
    }
    // The hero's records: its state id, health and maximum health.
    void put_hero(u16 state_id, u8 health, u8 max_health = 24) {
        put<u32>(hero_word, hero);
        put<u32>(hero + 0x14, actor);
        put<u16>(actor + 0x42, state_id);
        put<u32>(hero + 0x10, health_record);
        put<u8>(health_record + 0x598, health);
        put<u8>(health_record + 0x599, max_health);
    }
    // The shake chain with one channel (1 or 2) on.
    void put_shake(int channel, u16 total, u16 remaining, f32 amplitude, u16 hold = 0) {
        put<u32>(shake_word, shake_first);
        put<u32>(shake_first + 0x18, shake_second);
        put<u32>(shake_second + 0x184, shake_record);
        const u32 base = shake_record + (channel == 1 ? 0x14 : 0x2C);
        put<u8>(shake_record + 0x10, u8(*guest_mem_range(shake_record + 0x10, 1) | (channel == 1 ? 1 : 2)));
        put<u16>(base, total);
        put<f32>(base + 4, amplitude);
        put<u16>(base + 0x10, remaining);
        put<u16>(base + 0x12, hold);
    }
};
