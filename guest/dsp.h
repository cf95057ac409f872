// The DSP and the audio output.
#pragma once

// The output volume, 0 to 1.
void dsp_audio_set_volume(float volume);
