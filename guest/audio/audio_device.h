// The audio device: SDL's audio output behind the calls that the DSP's
// output makes. The program registers these at start-up; the device's
// thread then calls the DSP's fill function, which reads the DSP's ring.
#pragma once
#include "guest/services/dsp.h"
#include "platform/types.h"

// The device's calls for dsp_audio_set_device_calls (muted is the program's
// to give).
DspAudioDeviceCalls audio_device_calls();

// Opens SDL's default playback device through the named driver (none: SDL's
// choice, which SDL_AUDIODRIVER in the environment still makes) at 32728 Hz,
// 16-bit stereo, blocks of the given frames, fill being called for every
// block; starts it and prints "vxn: audio output opened ...". The block SDL
// gave, or 0 when it failed (with its line unless quiet; SDL's audio is then
// shut again). One device at a time.
u32 audio_device_open(const char* driver, u32 block_frames, bool quiet, void (*fill)(u8* stream, int bytes));
// Closes the device (once its callback has returned) and shuts SDL's audio.
void audio_device_close();
// Whether the device is open and playing.
bool audio_device_playing();
