// Replacement music: a mod's Ogg Vorbis, WAV, MP3 or FLAC file in place of
// one of the game's BCWAV streams, converted into a stereo DSP-ADPCM BCWAV.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

// Whether a file is a music source: its extension (from the last '.'),
// in any case, is ".ogg", ".wav", ".mp3" or ".flac".
bool music_is_source(const std::string& name);

// A UTF-8 path as the platform's path.
std::filesystem::path music_path_from_utf8(const std::string& utf8);

struct MusicResult {
    bool ok = false;
    // On failure a phrase completing a sentence about the source ("could not
    // be read"); on success the made track's rate, duration and loop.
    std::string message;
};

// Converts the source into a BCWAV at target (through "<target>.part").
// game_track_loops is the game's own track's loop flag: a source without
// usable loop points then loops whole. Keeps no state: any number may run at
// once on different targets.
MusicResult music_convert(const std::string& source, bool game_track_loops, const std::string& target);

// The conversion workers of the RomFS build at most (0: one per hardware
// thread), for tests.
void music_set_workers_for_test(unsigned workers);

// ---- The steps, for the tests and the benchmark

struct MusicTrack {
    std::vector<i16> left, right;  // always of one length
    u32 sample_rate = 0;
    i64 loop_start = -1, loop_end = -1, loop_length = -1;
    std::string loop_source;  // "its loop tags", "its smpl loop", "the whole track"
};

struct AdpcmChannel {
    std::vector<u8> frames;  // 8 bytes per 14 samples
    i16 coefs[16] = {};      // (c1, c2) of predictors 0 to 7, 4.11 fixed point
    u8 pred_scale = 0;
    u8 loop_pred_scale = 0;
    i16 loop_hist1 = 0, loop_hist2 = 0;
};

// The source rates converted: 8000 Hz up to 192000 Hz, the highest rate
// music is made at. A decoder stops at a stream of another rate before it
// takes any sample.
constexpr u32 music_rate_least = 8000;
constexpr u32 music_rate_most = 192000;

// Frames at the source's rate in, at 48000 Hz at most out, as a decoder
// gives them: a source of a higher rate never holds more samples than its
// result (music_resample_to_48k's, bit for bit).
struct MusicResampler {
    MusicTrack* track = nullptr;
    double ratio = 1;  // source rate / 48000 when above 48000 Hz, else 1
    u64 taken = 0;     // source frames
    u64 next = 0;      // the next sample made, and the source frame it starts at
    u64 next_from = 0;
    i16 last[2] = {};  // the last source frame
};
// Starts on a track whose rate is set and which holds no samples yet.
void music_resampler_start(MusicResampler& r, MusicTrack& track);
void music_resampler_add(MusicResampler& r, i16 left, i16 right);
// The samples after the last source frame, the loop fields and the rate.
void music_resampler_finish(MusicResampler& r);

// The whole file's bytes decoded by its extension (".ogg", ".wav", ".mp3",
// else FLAC), at 48000 Hz at most: false when the decoder refuses them or
// gives no samples, or when the stream's rate is not one converted (no
// sample is then taken; the track's rate says it).
bool music_decode(const std::string& ext, const std::vector<u8>& bytes, MusicTrack& out);
bool music_decode_ogg(const std::vector<u8>& bytes, MusicTrack& out);
bool music_decode_wav(const std::vector<u8>& bytes, MusicTrack& out);
bool music_decode_mp3(const std::vector<u8>& bytes, MusicTrack& out);
bool music_decode_flac(const std::vector<u8>& bytes, MusicTrack& out);

// One "KEY=value" comment: loopstart, looplength and loopend set their field.
void music_parse_loop_tag(const std::string& comment, MusicTrack& track);

// Rates above 48000 Hz become 48000 Hz by linear interpolation.
void music_resample_to_48k(MusicTrack& track);

void music_design_coefs(const i16* x, size_t n, i16 coefs[16]);
// loop_start: a multiple of 14, or a negative value for none.
void music_encode_adpcm(const i16* x, size_t n, i64 loop_start, AdpcmChannel& channel);

bool bcwav_write(const std::string& target, const AdpcmChannel& left, const AdpcmChannel& right, u32 sample_rate,
                 bool loops, u32 loop_start, u32 samples);
