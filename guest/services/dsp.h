// The DSP and the audio output.
#pragma once
#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// The output volume, 0 to 1.
void dsp_audio_set_volume(float volume);

// The handler of dsp::DSP.
void dsp_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);
