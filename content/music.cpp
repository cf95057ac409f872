#include "content/music.h"

bool music_is_source(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".ogg" || ext == ".wav" || ext == ".mp3" || ext == ".flac";
}
