// The DSP's tests: an audio device of the tests' own behind the DSP's calls,
// the save state's object numbers, sources set up in the shared regions as a
// game sets them, and small helpers for the regions, the buffers and the
// ring. Each test starts the DSP afresh, with only its own switches set.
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
// thing in a test that needs one); the next test's set-up takes it away.
void set_switch(const char* name, const char* value = "1");

// The region's DSP configuration and counter.
constexpr u32 region0 = 0x1FF50000, region1 = 0x1FF70000;
u32 config_at(u32 region);
void set_counter(u32 region, u16 value);
void put_float(u32 address, float value);

// ---- Sources, as the game sets them up

// Buffers in the linear heap: a guest address there and the physical address
// the game hands the DSP for it.
constexpr u32 buffer_area = 0x14200000;
constexpr u32 physical_of(u32 guest) {
    return guest - 0x14000000 + 0x20000000;
}
// Writes samples at a guest address (PCM16, interleaved when stereo).
void write_pcm16(u32 address, const std::vector<i16>& samples);

// One source's configuration record in a region; each setter also sets its
// dirty bits, which the DSP takes at its next frame from the region it reads.
class SourceConfig {
public:
    explicit SourceConfig(int index, u32 region = region0);
    SourceConfig& dirty(u32 bits);
    SourceConfig& reset();
    SourceConfig& enable(bool on = true);
    SourceConfig& rate(float rate);
    SourceConfig& format(int channels, int format);  // format 0 PCM8, 1 PCM16, 2 DSP-ADPCM
    SourceConfig& gain(int bus, float fl, float fr, float bl, float br);
    SourceConfig& filters(bool simple, bool biquad);
    SourceConfig& simple(i16 b0, i16 a1);
    SourceConfig& biquad(i16 b0, i16 b1, i16 b2, i16 a1, i16 a2);
    SourceConfig& sync(u16 count);
    SourceConfig& coefs(const i16 pairs[16]);
    // The embedded buffer (its format is the one of format() or the record's).
    SourceConfig& embedded(u32 physical, u32 length, u16 id, bool looping = false, u32 start = 0,
                           bool adpcm_history = false, i16 yn1 = 0, i16 yn2 = 0);
    // Buffer slot k (0 to 3).
    SourceConfig& slot(int k, u32 physical, u32 length, u16 id, bool looping = false, bool adpcm_history = false,
                       i16 yn1 = 0, i16 yn2 = 0);
    u32 address() const { return at_; }

private:
    int index_;
    u32 region_;
    u32 at_;
};

// The status a frame wrote for a source.
struct SourceStatus {
    u8 enabled, id_dirty;
    u16 sync;
    u32 position;
    u16 current_id, last_id;
};
SourceStatus status_of(int index, u32 region);

// A fixture that reads what the sources mix: the pipe runs, region 0 is the
// one read (region 1 written), and both auxiliary buses are taken by the
// game, so that each frame's buses A and B come out exact in region 1.
class DspSources : public DspTest {
public:
    // Runs one frame: the four planes (front-left, front-right, back-left,
    // back-right) of bus A, then those of bus B, 160 samples each.
    std::vector<std::vector<i32>> frame();
    // Runs frames; bus A's front-left samples one after the other.
    std::vector<i32> left(int frames);

protected:
    void SetUp() override;
};

// The ring through the callback: n frames, as (left, right).
std::vector<std::pair<i16, i16>> pull(u32 frames);
// Pushes frames {value + i, -(value + i)} for i = 0 to count - 1, in DSP frames of 160.
void push_sequence(i32 first, u32 dsp_frames);
// A DSP frame of one value in both channels.
void push_value(i16 value, u32 dsp_frames = 1);

}  // namespace dspt
