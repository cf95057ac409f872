// The audio device on SDL's own test drivers: "dummy", which plays nowhere,
// and "disk", which writes what it plays to a file. SDL's audio is the
// process's: each test opens and closes the device itself, and starts its
// own counts.
#include "guest/audio/audio_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guest/services/dsp_internal.h"
#include "platform/system.h"

namespace {

// Atomic because the fills run on SDL's audio thread while the test reads the counts from its own.
std::atomic<int> g_fills{0};
std::atomic<int> g_bytes{0};

// Gives silence for the whole block, and keeps the size of the latest block only, not a total.
void count_fill(u8* stream, int bytes) {
    std::memset(stream, 0, size_t(bytes));
    g_fills++;
    g_bytes = bytes;
}

// Frames {i, -i} counted over every call.
std::atomic<int> g_next{0};
// Carries on from g_next, so the numbering runs unbroken from one block to the next: after a
// 512-frame block the next one starts with {512, -512}. A frame is two 16-bit samples, hence 4
// bytes.
void pattern_fill(u8* stream, int bytes) {
    for (int i = 0; i < bytes / 4; i++) {
        const i16 frame[2] = {i16(g_next), i16(-g_next)};
        std::memcpy(stream + 4 * i, frame, 4);
        g_next++;
    }
    g_fills++;
}

// Polls up to 5000 times with a 1 ms sleep after each miss, so it gives up after five seconds or a
// little more. The condition is run many times and must bear being repeated.
bool wait_for(const std::function<bool()>& test) {
    for (int i = 0; i < 5000; i++) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Each test gets a directory under its own name, emptied first, so that a file left by an earlier
// run cannot satisfy the waits. The file itself is not created here.
std::filesystem::path temp_file(const char* name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tdw-audio-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir / name;
}

// A file that cannot be opened reads as an empty string, so a test may poll it before SDL has
// created it.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test counts its own callbacks.
class AudioDevice : public ::testing::Test {
protected:
    void SetUp() override {
        g_fills = 0;
        g_bytes = 0;
        g_next = 0;
    }
};

}  // namespace

TEST_F(AudioDevice, TheDummyDriverPlaysAtTheDspsRateAndCallsBack) {
    plat::env_set("SDL_AUDIODRIVER", "dummy");
    // Capturing starts before the open, as the line is printed during it.
    testing::internal::CaptureStderr();
    const u32 block = audio_device_open(nullptr, 512, false, count_fill);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(block, 512u) << err;
    EXPECT_EQ(err,
              "vxn: audio output opened (32728 Hz, 2 channels, 512-frame buffer; SDL's dummy driver) on the system's "
              "default output\n");
    EXPECT_TRUE(wait_for([] { return g_fills >= 3; }));
    EXPECT_EQ(g_bytes.load(), 2048) << "512 frames of 16-bit stereo";
    EXPECT_TRUE(audio_device_playing());
    audio_device_close();
    EXPECT_FALSE(audio_device_playing());
    // Taken after the close, so a block that was still being filled during it is already counted.
    const int fills = g_fills;
    // A block of 512 frames lasts about 15.6 ms at 32728 Hz, so a device still running would call
    // back about three times in this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_fills.load(), fills) << "closed means no more callbacks";
}

TEST_F(AudioDevice, ADriverNamedInTheEnvironmentWinsOverTheOneAskedFor) {
    plat::env_set("SDL_AUDIODRIVER", "dummy");
    testing::internal::CaptureStderr();
    // Asks for "disk" while the environment says "dummy"; the driver named in the printed line
    // shows which one SDL took.
    const u32 block = audio_device_open("disk", 1024, false, count_fill);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(block, 1024u);
    EXPECT_NE(err.find("1024-frame buffer; SDL's dummy driver"), std::string::npos) << err;
    audio_device_close();
}

TEST_F(AudioDevice, TheDiskDriverWritesWhatTheCallbackGives) {
    const auto file = temp_file("disk.raw");
    plat::env_set("SDL_AUDIODRIVER", "disk");
    plat::env_set("SDL_DISKAUDIOFILE", file.c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(audio_device_open(nullptr, 512, false, pattern_fill), 512u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vxn: audio output opened (32728 Hz, 2 channels, 512-frame buffer; SDL's disk driver) on "),
              std::string::npos)
        << err;
    // SDL writes silence while the device is still paused, and may call for
    // blocks ahead of writing them, so the pattern starts after the first
    // silent frames (its own frame 0 is silent too), and the test waits for
    // the file itself to hold 1501 frames of it.
    const auto pattern_start = [](const std::string& bytes) -> long {
        // The first frame that is not silent is the pattern's {1, -1}, so frame 0 lies one before
        // it. With 512 silent frames ahead, {0, 0} is at 512 and {1, -1} at 513, and the result is
        // 512. A file of nothing but silence gives -1.
        for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
            i16 frame[2];
            std::memcpy(frame, bytes.data() + at, 4);
            if (frame[0] || frame[1]) return long(at / 4) - 1;
        }
        return -1;
    };
    ASSERT_TRUE(wait_for([&] {
        const std::string bytes = read_file(file);
        const long start = pattern_start(bytes);
        // Frames 0 to 1500 of the pattern are 1501 frames of 4 bytes, counted from where it
        // starts.
        return start >= 0 && bytes.size() >= size_t(start + 1501) * 4;
    }));
    // Closing ends the device's thread, so the file no longer grows while it is read again and
    // checked.
    audio_device_close();
    const std::string bytes = read_file(file);
    const long start = pattern_start(bytes);
    ASSERT_GE(start, 0);
    ASSERT_GE(bytes.size(), size_t(start + 1501) * 4);
    // Frames 0, 1 and 511 lie in the first block of 512 and frame 1500 in the third, so a block
    // lost, repeated or out of order before it would shift its value.
    for (int i : {0, 1, 511, 1500}) {
        i16 frame[2];
        std::memcpy(frame, bytes.data() + 4 * (start + i), 4);
        EXPECT_EQ(frame[0], i) << i;
        EXPECT_EQ(frame[1], -i) << i;
    }
}

TEST_F(AudioDevice, ADriverThatDoesNotExistFailsWithSdlsReasonUnlessQuiet) {
    plat::env_set("SDL_AUDIODRIVER", "no-such-driver");
    testing::internal::CaptureStderr();
    // The quiet failure comes first and must leave nothing open, since the second attempt has to
    // get as far as SDL's own error again.
    EXPECT_EQ(audio_device_open(nullptr, 512, true, count_fill), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_device_open(nullptr, 512, false, count_fill), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // This prefix belongs to the failure of SDL_InitSubSystem; a device that would not open prints
    // "dsp: SDL_OpenAudioDevice: " instead.
    EXPECT_EQ(err.rfind("dsp: SDL audio: ", 0), 0u) << err;
    // The compared text is the line with an empty reason, newline included, so anything longer
    // carries a message from SDL.
    EXPECT_GT(err.size(), std::strlen("dsp: SDL audio: \n")) << "SDL's reason";
    EXPECT_FALSE(audio_device_playing());
}

// The DSP's output through the device: once the ring holds its margin, the
// disk file gets the DSP's frames.
TEST_F(AudioDevice, TheDspsFramesReachTheDiskFile) {
    const auto file = temp_file("disk.raw");
    plat::env_set("SDL_AUDIODRIVER", "disk");
    plat::env_set("SDL_DISKAUDIOFILE", file.c_str());
    // The calls must be registered before dsp_audio_first_frame, which is expected to open the
    // device through them.
    dsp_audio_set_device_calls(audio_device_calls());
    testing::internal::CaptureStderr();
    dsp_audio_first_frame();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dsp_audio_counts().open);
    i16 frame[dsp_frame_samples * 2];
    // One constant pair with different left and right values, so that swapped channels or a
    // changed volume would not match below.
    for (int i = 0; i < dsp_frame_samples; i++) {
        frame[2 * i] = 1234;
        frame[2 * i + 1] = -4321;
    }
    for (int f = 0; f < 20; f++) dsp_audio_push(frame);
    ASSERT_TRUE(wait_for([] { return dsp_audio_counts().consumed >= 3200 + 512; }));
    audio_device_close();
    const std::string bytes = read_file(file);
    size_t heard = 0;
    // Counts the matching frames wherever they lie, because the file may hold silence around them.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        i16 f[2];
        std::memcpy(f, bytes.data() + at, 4);
        if (f[0] == 1234 && f[1] == -4321) heard++;
    }
    EXPECT_GE(heard, 1600u);
}
