#include "dsp_test_support.h"

#include <cstdlib>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_state.h"
#include "state/state_buffer.h"

// The sources of every frame.
void dsp_source_frame(int index, const DspFrame& frame) {
    if (index == 0) dspt::g_frames.push_back(frame);
    if (dspt::g_source) dspt::g_source(index, frame);
}

namespace dspt {

std::function<void(int, const DspFrame&)> g_source;
std::vector<DspFrame> g_frames;

FakeDevice& device() {
    static FakeDevice d;
    return d;
}

void install_device() {
    DspAudioDeviceCalls calls{};
    calls.open = [](const char* driver, u32 block, bool, void (*fill)(u8*, int)) -> u32 {
        FakeDevice& d = device();
        const std::string name = driver ? driver : "";
        d.opened.push_back(name);
        d.blocks.push_back(block);
        if (d.refuse && d.refuse(name)) return 0;
        d.fill = fill;
        return block;
    };
    calls.close = [] { device().closes++; };
    calls.playing = [] { return device().playing; };
    calls.muted = [] { return device().muted; };
    dsp_audio_set_device_calls(calls);
}

// The kernel's section starts its numbering afresh, as it does in a save,
// where it comes before the DSP's.
void numbering_reset() {
    StateBuffer kern;
    kernel_state_save(&kern);
    std::free(kern.data);
}

void DspTest::SetUp() {
    ksvc::OnHostClock::SetUp();
    dsp_frames_by_hand();
    install_device();
}

std::vector<u32> DspTest::send(std::initializer_list<u32> words, size_t reply_words) {
    return request(std::vector<u32>(words), reply_words);
}

std::vector<u32> DspTest::request(const std::vector<u32>& words, size_t reply_words) {
    auto* cmd = reinterpret_cast<u32*>(guest_mem_range(client.tls() + 0x80, 64 * 4));
    EXPECT_NE(cmd, nullptr);
    if (!cmd) return {};
    // Stale words beyond the request show what the handler fails to write.
    for (int i = 0; i < 64; i++) cmd[i] = 0xCCCCCCCC;
    std::memcpy(cmd, words.data(), words.size() * 4);
    dsp_handler(client.thread(), cmd, nullptr);
    return std::vector<u32>(cmd, cmd + reply_words);
}

void DspTest::pipe_state(u8 state) {
    constexpr u32 buffer = 0x00600000;
    svct::write_bytes(buffer, {state, 0, 0, 0});
    const std::vector<u32> r = send({0x000D0082, 2, 4, 4 << 14 | 1 << 10 | 2, buffer}, 2);
    ASSERT_EQ(r, (std::vector<u32>{0x000D0040, 0}));
}

void set_switch(const char* name, const char* value) {
    setenv(name, value, 1);
}

u32 config_at(u32 region) {
    return region + dsp_config_offset;
}

void set_counter(u32 region, u16 value) {
    svct::write16(region + dsp_frame_counter_offset, value);
}

void put_float(u32 address, float value) {
    u32 bits;
    std::memcpy(&bits, &value, 4);
    svct::write32(address, bits);
}

std::vector<std::pair<i16, i16>> pull(u32 frames) {
    std::vector<u8> bytes(size_t(frames) * 4, 0xEE);
    dsp_audio_callback(bytes.data(), int(bytes.size()));
    std::vector<std::pair<i16, i16>> out(frames);
    for (u32 i = 0; i < frames; i++) {
        std::memcpy(&out[i].first, &bytes[4 * i], 2);
        std::memcpy(&out[i].second, &bytes[4 * i + 2], 2);
    }
    return out;
}

void push_sequence(i32 first, u32 dsp_frames) {
    for (u32 f = 0; f < dsp_frames; f++) {
        i16 frame[dsp_frame_samples * 2];
        for (int i = 0; i < dsp_frame_samples; i++) {
            const i32 v = first + i32(f) * dsp_frame_samples + i;
            frame[2 * i] = i16(v);
            frame[2 * i + 1] = i16(-v);
        }
        dsp_audio_push(frame);
    }
}

void push_value(i16 value, u32 dsp_frames) {
    i16 frame[dsp_frame_samples * 2];
    for (i16& s : frame) s = value;
    for (u32 f = 0; f < dsp_frames; f++) dsp_audio_push(frame);
}

}  // namespace dspt
