// Replacement music: a mod's Ogg Vorbis, WAV, MP3 or FLAC file in place of
// one of the game's BCWAV streams.
#pragma once
#include <string>

// Whether a file is a music source: its extension (from the last '.'),
// in any case, is ".ogg", ".wav", ".mp3" or ".flac".
bool music_is_source(const std::string& name);
