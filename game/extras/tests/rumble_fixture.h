// What the rumble tests share: a recording controller in place of SDL's
// (every report with the engine clock at the moment it was made, its
// answer chosen by the test), the frame step's clock, overlay and keyboard
// focus of the test's own, the switches unset, and the cue requests read
// back from the trace lines.
#pragma once
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "game/extras/rumble.h"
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
