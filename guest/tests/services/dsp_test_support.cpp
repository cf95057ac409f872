/*
 * Drives the DSP service from tests without real audio hardware or a running clock. DspTest::SetUp
 * clears the previous test's switches, resets the single FakeDevice and registers its calls, after
 * which requests go through the client's command buffer to dsp_handler. SourceConfig writes source
 * records into a shared region and raises their dirty bits, DspSources::frame runs one DSP frame
 * and reads the mixed planes back from region 1, and status_of decodes what was written for a
 * source. pull, push_sequence and push_value exercise the audio ring directly, without a DSP
 * frame.
 */
#include "dsp_test_support.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_state.h"
#include "platform/system.h"
#include "state/state_buffer.h"

namespace dspt {

FakeDevice& device() {
    static FakeDevice d;
    return d;
}

void install_device() {
    // The callbacks capture nothing and reach their state through device(), so a test can change
    // the fake at any time after registration.
    DspAudioDeviceCalls calls{};
    calls.open = [](const char* driver, u32 block, bool, void (*fill)(u8*, int)) -> u32 {
        FakeDevice& d = device();
        const std::string name = driver ? driver : "";
        d.opened.push_back(name);
        d.blocks.push_back(block);
        // The attempt is logged before the refusal is decided, so a test can check the whole order
        // of drivers tried. A refused open returns 0 and leaves fill as it was.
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

namespace {
// Static because the list must outlive the fixture: gtest builds a new fixture object for each
// test, and the next SetUp needs the names left by the last one.
std::vector<std::string>& switches_set() {
    static std::vector<std::string> names;
    return names;
}
}  // namespace

void DspTest::SetUp() {
    // The switches of the test before this one are gone; the services read
    // this test's at their first use.
    for (const std::string& name : switches_set()) plat::env_unset(name.c_str());
    switches_set().clear();
    ksvc::OnHostClock::SetUp();
    // Assigned in place, so references from device() stay valid while logs, counts and the refusal
    // rule return to their defaults.
    device() = FakeDevice{};
    dsp_frames_by_hand();
    install_device();
}

std::vector<u32> DspTest::send(std::initializer_list<u32> words, size_t reply_words) {
    return request(std::vector<u32>(words), reply_words);
}

std::vector<u32> DspTest::request(const std::vector<u32>& words, size_t reply_words) {
    // The handler reads the request and writes its reply in this same 64-word buffer, so both
    // words and reply_words must fit in 64.
    auto* cmd = reinterpret_cast<u32*>(guest_mem_range(client.tls() + 0x80, 64 * 4));
    EXPECT_NE(cmd, nullptr);
    // EXPECT with a plain return, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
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
    // The descriptor 4 << 14 | 1 << 10 | 2 is 0x10402: a static buffer of 4 bytes with id 1,
    // followed by its address.
    const std::vector<u32> r = send({0x000D0082, 2, 4, 4 << 14 | 1 << 10 | 2, buffer}, 2);
    ASSERT_EQ(r, (std::vector<u32>{0x000D0040, 0}));
}

void set_switch(const char* name, const char* value) {
    switches_set().push_back(name);
    plat::env_set(name, value);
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

void write_pcm16(u32 address, const std::vector<i16>& samples) {
    u8* p = guest_mem_range(address, samples.size() * 2);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, samples.data(), samples.size() * 2);
}

namespace {

// A 32-bit field in DSP order: the high half first.
void write_dsp32(u32 address, u32 value) {
    // The address 0x20200000 is stored as 0x2020 here and 0x0000 two bytes on; a plain 32-bit
    // write would swap the halves.
    svct::write16(address, u16(value >> 16));
    svct::write16(address + 2, u16(value));
}

}  // namespace

SourceConfig::SourceConfig(int index, u32 region)
    : index_(index), region_(region), at_(region + dsp_source_config_offset + u32(index) * dsp_source_config_bytes) {}

SourceConfig& SourceConfig::dirty(u32 bits) {
    // ORed in, so chained setters add up their flags instead of dropping those raised earlier.
    svct::write32(at_, svct::read32(at_) | bits);
    return *this;
}

SourceConfig& SourceConfig::reset() {
    return dirty(1u << 29);
}

SourceConfig& SourceConfig::enable(bool on) {
    guest_mem_range(at_ + 0xA0, 1)[0] = on;
    return dirty(1u << 16);
}

SourceConfig& SourceConfig::rate(float rate) {
    put_float(at_ + 0x34, rate);
    return dirty(1u << 18);
}

SourceConfig& SourceConfig::format(int channels, int format) {
    // Channels sit in the low two bits and the format above them: stereo PCM16 gives 2 | 1 << 2 =
    // 6.
    svct::write16(at_ + 0xB4, u16(channels | format << 2));
    return dirty(1u << 0);
}

SourceConfig& SourceConfig::gain(int bus, float fl, float fr, float bl, float br) {
    const float g[4] = {fl, fr, bl, br};
    // Each bus takes 16 bytes, so bus must be 0 to 2: a bus of 3 would start at 0x34, over the
    // rate, and raise bit 28, which belongs to sync().
    for (int c = 0; c < 4; c++) put_float(at_ + 0x04 + u32(bus) * 16 + u32(c) * 4, g[c]);
    return dirty(1u << (25 + bus));
}

SourceConfig& SourceConfig::filters(bool simple, bool biquad) {
    svct::write16(at_ + 0x3A, u16(simple | biquad << 1));
    return dirty(1u << 22);
}

SourceConfig& SourceConfig::simple(i16 b0, i16 a1) {
    svct::write16(at_ + 0x3C, u16(b0));
    svct::write16(at_ + 0x3E, u16(a1));
    return dirty(1u << 23);
}

SourceConfig& SourceConfig::biquad(i16 b0, i16 b1, i16 b2, i16 a1, i16 a2) {
    // The record holds the coefficients in the reverse of the argument order: a2 at 0x40, up to b0
    // at 0x48.
    const i16 v[5] = {a2, a1, b2, b1, b0};
    for (int k = 0; k < 5; k++) svct::write16(at_ + 0x40 + u32(k) * 2, u16(v[k]));
    return dirty(1u << 24);
}

SourceConfig& SourceConfig::sync(u16 count) {
    svct::write16(at_ + 0xA2, count);
    return dirty(1u << 28);
}

SourceConfig& SourceConfig::coefs(const i16 pairs[16]) {
    // Coefficients live in a table of their own, one block per source, while the dirty bit still
    // goes in the source's record.
    const u32 block = region_ + dsp_adpcm_coef_offset + u32(index_) * dsp_adpcm_coef_bytes;
    for (u32 k = 0; k < 16; k++) svct::write16(block + k * 2, u16(pairs[k]));
    return dirty(1u << 2);
}

SourceConfig& SourceConfig::embedded(u32 physical, u32 length, u16 id, bool looping, u32 start, bool adpcm_history,
                                     i16 yn1, i16 yn2) {
    write_dsp32(at_ + 0xAC, physical);
    write_dsp32(at_ + 0xB0, length);
    write_dsp32(at_ + 0xA4, start);
    svct::write16(at_ + 0xB8, u16(yn1));
    svct::write16(at_ + 0xBA, u16(yn2));
    svct::write16(at_ + 0xBC, u16(adpcm_history | looping << 1));
    svct::write16(at_ + 0xBE, id);
    // The start position is written in every case, but its own flag, bit 21, is raised only when
    // it is not zero.
    return dirty(1u << 30 | (start ? 1u << 21 : 0));
}

SourceConfig& SourceConfig::slot(int k, u32 physical, u32 length, u16 id, bool looping, bool adpcm_history, i16 yn1,
                                 i16 yn2) {
    const u32 s = at_ + 0x4C + u32(k) * 20;
    write_dsp32(s, physical);
    write_dsp32(s + 4, length);
    svct::write16(s + 10, u16(yn1));
    svct::write16(s + 12, u16(yn2));
    // A slot keeps these two flags as separate bytes, unlike embedded(), which packs them as bits
    // 0 and 1 of one half-word.
    guest_mem_range(s + 14, 1)[0] = adpcm_history;
    guest_mem_range(s + 15, 1)[0] = looping;
    svct::write16(s + 16, id);
    // Bit k marks the slot as filled and the other bits are kept: slot 2 after slot 0 turns 1 into
    // 5.
    svct::write16(at_ + 0x4A, u16(svct::read16(at_ + 0x4A) | 1u << k));
    return dirty(1u << 19);
}

SourceStatus status_of(int index, u32 region) {
    const u32 at = region + dsp_status_offset + u32(index) * dsp_status_bytes;
    SourceStatus s{};
    const std::vector<u8> b = svct::read_bytes(at, dsp_status_bytes);
    s.enabled = b[0];
    s.id_dirty = b[1];
    s.sync = svct::read16(at + 2);
    // The position is stored high half first, as write_dsp32 writes it: 0x0001 then 0x0020 reads
    // as 0x00010020.
    s.position = u32(svct::read16(at + 4)) << 16 | svct::read16(at + 6);
    s.current_id = svct::read16(at + 8);
    s.last_id = svct::read16(at + 10);
    return s;
}

void DspSources::SetUp() {
    DspTest::SetUp();
    pipe_state(0);
    // Region 0 gets the higher counter so that it is the one read. frame() always takes its planes
    // from region 1, so a test that reverses this order would read the wrong side.
    set_counter(region0, 1);
    set_counter(region1, 0);
    const u32 cfg = config_at(region0);
    svct::write16(cfg + 0x28, 1);
    svct::write16(cfg + 0x2A, 1);
    svct::write32(cfg, 1u << 8 | 1u << 9);
}

std::vector<std::vector<i32>> DspSources::frame() {
    dsp_run_frame();
    std::vector<std::vector<i32>> planes(dsp_aux_count * dsp_channels, std::vector<i32>(dsp_frame_samples));
    for (int p = 0; p < dsp_aux_count * dsp_channels; p++)
        for (int n = 0; n < dsp_frame_samples; n++)
            planes[p][n] = i32(
                svct::read32(region1 + dsp_intermediate_offset + u32(p) * dsp_intermediate_plane_bytes + u32(n) * 4));
    return planes;
}

std::vector<i32> DspSources::left(int frames) {
    std::vector<i32> out;
    for (int f = 0; f < frames; f++) {
        const std::vector<std::vector<i32>> planes = frame();
        // Only plane 0 is kept, and the frames have been run by then, so a test that needs other
        // planes must call frame() itself.
        out.insert(out.end(), planes[0].begin(), planes[0].end());
    }
    return out;
}

std::vector<std::pair<i16, i16>> pull(u32 frames) {
    // Bytes the callback leaves unwritten stay 0xEE and show up as samples of -4370, which can't
    // be mistaken for silence.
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
            // The count runs on across DSP frames, so a lost or repeated sample shows: with first
            // = 1, the second frame starts at (161, -161). Values above 32767 wrap in the cast,
            // and the right channel then no longer mirrors the left as a plain negative.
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
