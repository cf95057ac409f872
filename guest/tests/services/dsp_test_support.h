// The DSP's tests: an audio device of the tests' own behind the DSP's calls,
// sources of the tests' own in the frame, the save state's object numbers,
// and small helpers for the shared regions and the ring. Each test runs in a
// process of its own (ctest), so the DSP's state and switches are its own.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "guest/services/dsp.h"
#include "guest/services/dsp_internal.h"
#include "kernel_svc_support.h"
#include "service_client.h"

namespace dspt {

// The device the DSP opens: what it was asked, and how it answers.
struct FakeDevice {
    std::vector<std::string> opened;  // the driver of each open ("" for SDL's choice)
    std::vector<u32> blocks;          // the block asked at each open
    int closes = 0;
    bool muted = false;
    bool playing = true;
    std::function<bool(const std::string& driver)> refuse;  // an open fails when it says so
    void (*fill)(u8*, int) = nullptr;
};
FakeDevice& device();
// Registers the fake device's calls with the DSP.
void install_device();

// The sources of the frame: called for each source of each frame (none: the
// source does nothing). Every frame's DspFrame is kept.
extern std::function<void(int, const DspFrame&)> g_source;
extern std::vector<DspFrame> g_frames;

// The save state's object numbers, as the kernel would hand them out.
void numbering_reset();

// The fixture: guest memory and the kernel, frames run by hand, the fake device.
class DspTest : public ksvc::OnHostClock {
protected:
    void SetUp() override;
    svct::Client client;
    // One request to dsp::DSP; the reply.
    std::vector<u32> send(std::initializer_list<u32> words, size_t reply_words = 6);
    std::vector<u32> request(const std::vector<u32>& words, size_t reply_words);
    // WriteProcessPipe on the audio pipe with the state byte.
    void pipe_state(u8 state);
};

// Sets an environment switch before the services read theirs (the first
// thing in a test that needs one).
void set_switch(const char* name, const char* value = "1");

// The region's DSP configuration and counter.
constexpr u32 region0 = 0x1FF50000, region1 = 0x1FF70000;
u32 config_at(u32 region);
void set_counter(u32 region, u16 value);
void put_float(u32 address, float value);

// The ring through the callback: n frames, as (left, right).
std::vector<std::pair<i16, i16>> pull(u32 frames);
// Pushes frames {value + i, -(value + i)} for i = 0 to count - 1, in DSP frames of 160.
void push_sequence(i32 first, u32 dsp_frames);
// A DSP frame of one value in both channels.
void push_value(i16 value, u32 dsp_frames = 1);

}  // namespace dspt
