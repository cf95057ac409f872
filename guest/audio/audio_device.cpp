/*
 * Plays sound by letting SDL's audio thread pull blocks through a plain fill function.
 * audio_device_open starts SDL's audio, stores the fill in g_fill and unpauses the device; from
 * then on device_callback passes each buffer on to g_fill, until audio_device_close. A nonzero
 * g_device means a device is open, and opening, closing and the playing check all go by it.
 * audio_device_calls hands these three functions over as one set of calls.
 */
#include "guest/audio/audio_device.h"

#include <SDL.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int device_rate = 32728;
constexpr int device_channels = 2;

SDL_AudioDeviceID g_device = 0;
// Set before the device starts and cleared after it closed, so that the
// device's thread only ever reads it.
void (*g_fill)(u8*, int) = nullptr;

void audio_device_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void audio_device_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void SDLCALL device_callback(void*, Uint8* stream, int bytes) {
    g_fill(stream, bytes);
}

}  // namespace

u32 audio_device_open(const char* driver, u32 block_frames, bool quiet, void (*fill)(u8*, int)) {
    // A second open while a device is open returns 0 and leaves the first one playing.
    if (g_device || !fill) return 0;
    // A driver the player names in the environment still wins over ours.
    if (driver)
        SDL_SetHint(SDL_HINT_AUDIODRIVER, driver);
    else
        SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        if (!quiet) audio_device_printf("dsp: SDL audio: %s\n", SDL_GetError());
        return 0;
    }
    g_fill = fill;
    SDL_AudioSpec want{};
    want.freq = device_rate;
    want.format = AUDIO_S16LSB;
    want.channels = device_channels;
    want.samples = Uint16(block_frames);
    want.callback = device_callback;
    SDL_AudioSpec have{};
    // With no allowed changes SDL converts to the hardware's format itself, so fill can count on
    // 16-bit stereo at 32728 Hz: 512 frames are 2048 bytes.
    g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!g_device) {
        if (!quiet) audio_device_printf("dsp: SDL_OpenAudioDevice: %s\n", SDL_GetError());
        // Balances the SDL_InitSubSystem above, which SDL counts.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        g_fill = nullptr;
        return 0;
    }
    // SDL opens devices paused; fill is not called before this.
    SDL_PauseAudioDevice(g_device, 0);

    const char* current = SDL_GetCurrentAudioDriver();
    char* name = nullptr;
    SDL_AudioSpec own{};
    const bool told = SDL_GetDefaultAudioInfo(&name, &own, 0) == 0;
    char format[64] = "";
    if (told && own.freq > 0)
        std::snprintf(format, sizeof format, " (the device: %d Hz, %d channels)", own.freq, own.channels);
    audio_device_printf("vxn: audio output opened (%d Hz, %d channels, %d-frame buffer; SDL's %s driver) on %s%s\n",
                        have.freq, have.channels, have.samples, current ? current : "?",
                        told && name ? name : "the system's default output", format);
    // name is still null when SDL could not tell the default device, and SDL_free accepts that.
    SDL_free(name);
    return have.samples;
}

void audio_device_close() {
    if (!g_device) return;
    SDL_CloseAudioDevice(g_device);
    g_device = 0;
    g_fill = nullptr;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool audio_device_playing() {
    return g_device && SDL_GetAudioDeviceStatus(g_device) == SDL_AUDIO_PLAYING;
}

DspAudioDeviceCalls audio_device_calls() {
    DspAudioDeviceCalls calls{};
    calls.open = audio_device_open;
    calls.close = audio_device_close;
    calls.playing = audio_device_playing;
    return calls;
}
