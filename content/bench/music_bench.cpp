// Converting a replacement music track on one thread: a 3-minute 44.1 kHz
// stereo Ogg Vorbis file (made with sox and oggenc: pink noise under two
// tones, which Vorbis spends many bits on) through music_convert, and each
// step of it alone: reading the file, decoding, the coefficient design, the
// DSP-ADPCM encoding and the BCWAV write; and the resampling of the same
// length at 96 kHz, which a 44.1 kHz source does not need. Best of three
// runs of each. `music_bench <file.ogg>` converts a file of one's own.
// Run it from a Release build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "content/music.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double best_of_three(F&& f) {
    double best = 1e30;
    for (int i = 0; i < 3; i++) {
        const auto from = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - from).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / ("tdw-music-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    fs::path source;
    if (argc > 1) {
        source = argv[1];
    } else {
        source = dir / "track.ogg";
        const std::string cmd = "sox -D -r 44100 -c 4 -n -b 16 '" + (dir / "track.wav").string() +
                                "' synth 180 pinknoise sine 440 pinknoise sine 660 remix 1v0.3,2v0.3 3v0.3,4v0.3 "
                                ">/dev/null 2>&1 && oggenc -Q -q 5 -o '" +
                                source.string() + "' '" + (dir / "track.wav").string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "music_bench: sox and oggenc could not make the track\n");
            fs::remove_all(dir);
            return 1;
        }
    }
    std::ifstream in(source, std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MusicTrack track;
    if (!music_decode(".ogg", bytes, track)) {
        std::fprintf(stderr, "music_bench: %s is not an Ogg Vorbis file this can read\n", source.c_str());
        return 1;
    }
    const size_t n = track.left.size();
    std::printf("source: %s, %zu bytes, %u Hz, %.1f s (%.0f kbit/s)\n", source.filename().c_str(), bytes.size(),
                track.sample_rate, double(n) / track.sample_rate,
                bytes.size() * 8.0 / (double(n) / track.sample_rate) / 1000);

    const std::string target = (dir / "out.bcwav").string();
    MusicResult result;
    const double whole = best_of_three([&] { result = music_convert(source.string(), true, target); });
    if (!result.ok) {
        std::fprintf(stderr, "music_bench: the conversion failed: %s\n", result.message.c_str());
        return 1;
    }
    std::printf("music_convert: %.3f s (%s)\n", whole, result.message.c_str());

    const double read = best_of_three([&] {
        std::ifstream f(source, std::ios::binary);
        std::vector<u8> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (b.size() != bytes.size()) std::abort();
    });
    const double decode = best_of_three([&] {
        MusicTrack t;
        music_decode(".ogg", bytes, t);
    });
    AdpcmChannel left, right;
    const double design = best_of_three([&] {
        music_design_coefs(track.left.data(), n, left.coefs);
        music_design_coefs(track.right.data(), n, right.coefs);
    });
    const double encode = best_of_three([&] {
        music_encode_adpcm(track.left.data(), n, 0, left);
        music_encode_adpcm(track.right.data(), n, 0, right);
    });
    const double write = best_of_three([&] { bcwav_write(target, left, right, track.sample_rate, true, 0, u32(n)); });
    // The same three minutes at 96 kHz, brought to 48 kHz.
    MusicTrack high;
    high.sample_rate = 96000;
    high.left.resize(96000 * 180);
    high.right.resize(96000 * 180);
    for (size_t i = 0; i < high.left.size(); i++) high.left[i] = high.right[i] = i16(track.left[i % n]);
    const double resample = best_of_three([&] {
        MusicTrack t = high;
        music_resample_to_48k(t);
    });
    std::printf("  reading the file      %.3f s\n", read);
    std::printf("  decoding (stb_vorbis) %.3f s\n", decode);
    std::printf("  coefficient design    %.3f s (both channels)\n", design);
    std::printf("  DSP-ADPCM encoding    %.3f s (both channels)\n", encode);
    std::printf("  BCWAV write           %.3f s\n", write);
    std::printf("  not needed here: 180 s at 96 kHz resampled to 48 kHz in %.3f s (with the copy of the track)\n",
                resample);
    std::printf("goal: at most 2 s for the conversion: %s\n", whole <= 2.0 ? "met" : "missed");
    fs::remove_all(dir);
    return 0;
}
