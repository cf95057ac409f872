// The DSP and the audio output: the dsp::DSP service, the DSP thread that
// makes one frame of 160 stereo samples at 32728 Hz every 160 / 32728 s from
// the game's two shared regions, the DSP section of the quick save, and the
// ring from the DSP thread to the audio device's callback.
//
// The audio device itself (SDL's) sits above the guest system and is
// registered at start-up; until then none is opened. Its "alternate driver"
// stands where a Windows build falls back to DirectSound: SDL's ALSA driver,
// asked for when the `audio_directsound` setting is on or when the default
// output keeps taking sound more slowly than real time.
//
// The switches are listed with the services' in service.h.
//
// Lock order: the GSP lock, then the DSP mutex, then the kernel lock.
#pragma once
#include "platform/types.h"

struct GuestThread;
struct KernelObject;
struct StateBuffer;
struct StateObjects;
struct StateReader;

// The handler of dsp::DSP. Its first call starts the DSP thread.
void dsp_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);

// 1 takes, 0 releases the DSP mutex: the save states hold it across all
// their sections, so that no frame runs while they write or read.
void dsp_lock(int take);

// The body of the save state's "DSP " section, with dsp_lock held. The
// load runs after the kernel's sections, whose object numbers it names; a
// section that does not hold together is refused whole (the reader is marked
// damaged and the DSP keeps its state).
constexpr u64 dsp_state_bytes = 17924;
void dsp_state_save(StateBuffer* out);
void dsp_state_load(StateReader* in);
// Whether a load would take the section whole (0) or not (-1), its events
// named by the state's objects; nothing changes.
int dsp_state_check(const StateReader& in, const StateObjects& objects);

// The DSP's line of a hang report (read without the DSP mutex).
void dsp_hang_report();

// ---- The audio output

// What the DSP asks of the audio device above the guest system. An entry left
// null keeps its default, which opens nothing.
struct DspAudioDeviceCalls {
    // Opens the default playback device through the named SDL driver (none:
    // SDL's own choice) at 32728 Hz, signed 16-bit stereo, blocks of the given
    // frames, with fill as its callback; prints its lines (the failures only
    // when not quiet). The block it got, 0 when it failed (then SDL's audio is
    // shut again).
    u32 (*open)(const char* driver, u32 block_frames, bool quiet, void (*fill)(u8* stream, int bytes));
    // Closes the device and shuts SDL's audio.
    void (*close)();
    // Whether the device is playing.
    bool (*playing)();
    // Whether the run is muted (then no device is opened).
    bool (*muted)();
};
void dsp_audio_set_device_calls(const DspAudioDeviceCalls& calls);

// The device's callback: fills bytes of interleaved stereo s16 from the ring.
void dsp_audio_callback(u8* stream, int bytes);

// The output volume: below 0 is 0, above 1 is 1.
void dsp_audio_set_volume(float volume);
// The alternate driver's flag (the `audio_directsound` setting).
void dsp_audio_set_directsound(bool on);
// Whether the output moved itself to the alternate driver since the last
// call (the call clears it), so that the setting can be stored as on.
bool dsp_audio_take_directsound_switch();
// Underruns and skips so far (the frame statistics).
u32 dsp_audio_glitches();
// The ring's line for the statistics, when a device is open.
void dsp_audio_report();
