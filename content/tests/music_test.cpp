// Replacement music conversion: real sources from sox, oggenc, flac and lame
// become BCWAVs that the tests' own reader decodes; loop points from tags and
// the smpl chunk, the rate limits, the refusals, the coefficient table of a
// quiet or short channel, and a bounded mutation run of every decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "music_fixture.h"

using namespace music_test;

namespace {

struct Folder {
    fs::path dir;
    explicit Folder(const std::string& name) {
        dir = fs::temp_directory_path() / ("tdw-music-" + name + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path operator/(const std::string& rel) const { return dir / rel; }
};

MusicResult convert(const fs::path& source, bool loops, const fs::path& target) {
    return music_convert(source.string(), loops, target.string());
}

}  // namespace

// Each tool's file of a two-second 44.1 kHz stereo sine (440 Hz left, 660 Hz
// right) comes out at its rate with both tones.
TEST(MusicConvert, RealSourcesBecomeBcwavsTheReaderDecodes) {
    Folder d("formats");
    const fs::path wav = d / "sine.wav";
    ASSERT_TRUE(sox_wav(wav, 44100, 2, "2", "sine 440 sine 660", "vol 0.5"));
    struct Case {
        const char* ext;
        long long min_samples, max_samples;
    };
    // MP3 keeps the encoder's padding unless the decoder knows its delay.
    const Case cases[] = {
        {".wav", 88200, 88200}, {".ogg", 88200, 88200}, {".flac", 88200, 88200}, {".mp3", 88200, 88200 + 2 * 1152}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const fs::path source = d / (std::string("sine") + c.ext + (std::string(c.ext) == ".wav" ? ".wav" : ""));
        ASSERT_TRUE(encode(wav, source));
        const fs::path out = d / (std::string("out") + c.ext + ".bcwav");
        const MusicResult r = convert(source, false, out);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message.rfind("44100 Hz, 2.0 s, not looping (as the game's track)", 0), 0u) << r.message;
        EXPECT_FALSE(fs::exists(out.string() + ".part"));
        const Read b = read_bcwav(out);
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_GE(b.n("samples"), c.min_samples);
        EXPECT_LE(b.n("samples"), c.max_samples);
        expect_layout(b, b.n("samples"));
        EXPECT_EQ(b.n("rate"), 44100);
        EXPECT_EQ(b.n("loop"), 0);
        EXPECT_EQ(b.n("loop_start"), 0);
        EXPECT_EQ(b.n("ch0.loop_ps"), 0);
        EXPECT_EQ(b.n("ch0.loop_hist1"), 0);
        EXPECT_EQ(b.n("frames_equal"), 0);
        // A sine of over 64 loud frames designs its own table.
        EXPECT_NE(b.s("ch0.coefs"), default_table);
        const double snr_left = sine_snr(b.pcm[0], 44100, 440, 2500);
        const double snr_right = sine_snr(b.pcm[1], 44100, 660, 2500);
        EXPECT_GE(snr_left, 30.0);
        EXPECT_GE(snr_right, 30.0);
        // The other tone is not in the channel.
        EXPECT_LT(sine_snr(b.pcm[0], 44100, 660, 2500), 1.0);
        RecordProperty(std::string("snr") + c.ext, std::to_string(snr_left));
    }
}

// Loop tags of 100 and 5000 (Ogg and FLAC comments, keys in any case) and a
// smpl loop of samples 100 to 4999 become the loop 98..4998 of a 4998-sample
// track; the loop's frame header and history are the encoder's.
TEST(MusicConvert, LoopPointsMoveToAFrameAndCutTheTrack) {
    Folder d("loops");
    const fs::path wav = d / "sine.wav";
    ASSERT_TRUE(sox_wav(wav, 44100, 2, "1", "sine 300 sine 500", "vol 0.5"));
    struct Case {
        std::string file;
        std::vector<std::string> tags;
        const char* source;
    };
    const Case cases[] = {
        {"tags.ogg", {"LOOPSTART=100", "LoopEnd=5000"}, "its loop tags"},
        {"tags.flac", {"loopstart=100", "LOOPEND=5000"}, "its loop tags"},
        {"smpl.wav", {}, "its smpl loop"},
        // loopend decides over looplength.
        {"both.flac", {"LOOPSTART=100", "LOOPLENGTH=20000", "LOOPEND=5000"}, "its loop tags"},
        // A loopend of 0 falls back to looplength.
        {"length.ogg", {"LOOPSTART=100", "LOOPEND=0", "LOOPLENGTH=4900"}, "its loop tags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path source = d / c.file;
        ASSERT_TRUE(encode(wav, source, c.tags));
        if (c.file == "smpl.wav") append_smpl(source, {{100, 4999}});
        const fs::path out = d / (c.file + ".bcwav");
        const MusicResult r = convert(source, false, out);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, std::string("44100 Hz, 0.1 s, looping 0.0-0.1 s (") + c.source + ")");
        const Read b = read_bcwav(out);
        ASSERT_TRUE(b.ok) << b.error;
        expect_layout(b, 4998);
        EXPECT_EQ(b.n("loop"), 1);
        EXPECT_EQ(b.n("loop_start"), 98);
        for (const char* ch : {"ch0.", "ch1."}) {
            const std::string p = ch;
            // At sample 98 (frame 7) the reader's own history and header.
            EXPECT_EQ(b.s(p + "loop_seen"),
                      b.s(p + "loop_ps") + "," + b.s(p + "loop_hist1") + "," + b.s(p + "loop_hist2"));
            EXPECT_NE(b.n(p + "loop_hist1"), 0);
        }
    }
}

// A loop of 111 samples is dropped (the whole track then loops when the
// game's track does); 112 samples loop.
TEST(MusicConvert, ALoopOfLessThan112SamplesIsDropped) {
    Folder d("short-loop");
    const fs::path wav = d / "sine.wav";
    ASSERT_TRUE(sox_wav(wav, 32000, 1, "0.5", "sine 300", "vol 0.5"));
    struct Case {
        unsigned end;
        bool game_loops;
        long long loop, loop_start, samples;
        const char* says;
    };
    const Case cases[] = {
        {28 + 111, true, 1, 0, 16000, "looping 0.0-0.5 s (the whole track)"},
        {28 + 111, false, 0, 0, 16000, "not looping (as the game's track)"},
        {28 + 112, false, 1, 28, 140, "looping 0.0-0.0 s (its loop tags)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.end) + (c.game_loops ? " game loops" : ""));
        const fs::path source = d / ("loop" + std::to_string(c.end) + ".flac");
        ASSERT_TRUE(encode(wav, source, {"LOOPSTART=28", "LOOPEND=" + std::to_string(c.end)}));
        const fs::path out = d / "out.bcwav";
        const MusicResult r = convert(source, c.game_loops, out);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        const Read b = read_bcwav(out);
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(b.n("loop"), c.loop);
        EXPECT_EQ(b.n("loop_start"), c.loop_start);
        EXPECT_EQ(b.n("samples"), c.samples);
        EXPECT_EQ(b.n("frames_equal"), 1);  // a mono source
    }
}

// 96 kHz comes out at 48 kHz with half the samples and the loop halved;
// 8000 Hz converts and 7999 Hz is refused.
TEST(MusicConvert, RatesAboveAndBelowTheLimits) {
    Folder d("rates");
    const fs::path hi = d / "hi.wav";
    ASSERT_TRUE(sox_wav(hi, 96000, 2, "1", "sine 1000 sine 1500", "vol 0.5"));
    append_smpl(hi, {{2800, 40000 - 1}});
    MusicResult r = convert(hi, false, d / "hi.bcwav");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "48000 Hz, 0.4 s, looping 0.0-0.4 s (its smpl loop)");
    Read b = read_bcwav(d / "hi.bcwav");
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.n("rate"), 48000);
    EXPECT_EQ(b.n("loop_start"), 1400);
    EXPECT_EQ(b.n("samples"), 20000);
    EXPECT_GE(sine_snr(b.pcm[0], 48000, 1000, 500), 30.0);
    EXPECT_GE(sine_snr(b.pcm[1], 48000, 1500, 500), 30.0);

    const fs::path whole = d / "whole.wav";
    ASSERT_TRUE(sox_wav(whole, 96000, 1, "0.5", "sine 1000"));
    ASSERT_TRUE(convert(whole, false, d / "whole.bcwav").ok);
    EXPECT_EQ(read_bcwav(d / "whole.bcwav").n("samples"), 24000);

    const fs::path low = d / "low.wav";
    ASSERT_TRUE(sox_wav(low, 7999, 1, "0.5", "sine 300"));
    r = convert(low, true, d / "low.bcwav");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "has a sample rate below 8000 Hz");
    EXPECT_FALSE(fs::exists(d / "low.bcwav"));

    const fs::path lowest = d / "lowest.ogg";
    ASSERT_TRUE(sox_wav(d / "8000.wav", 8000, 1, "0.5", "sine 300"));
    ASSERT_TRUE(encode(d / "8000.wav", lowest));
    r = convert(lowest, true, d / "lowest.bcwav");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "8000 Hz, 0.5 s, looping 0.0-0.5 s (the whole track)");
}

// Above 192000 Hz a source is refused from its header, before any of its
// samples is taken: a FLAC at 655350 Hz (the format's highest) of a few
// minutes would otherwise hold gigabytes before its length is judged.
TEST(MusicConvert, RatesAbove192000HzAreRefusedBeforeTheirSamples) {
    Folder d("rates-high");
    ASSERT_TRUE(sox_wav(d / "655350.wav", 655350, 2, "0.2", "sine 1000"));
    ASSERT_TRUE(encode(d / "655350.wav", d / "655350.flac"));
    // A FLAC frame header gives a rate above 65535 Hz in tens of Hz.
    ASSERT_TRUE(sox_wav(d / "192001.wav", 192001, 1, "0.1", "sine 1000"));
    ASSERT_TRUE(sox_wav(d / "192010.wav", 192010, 1, "0.1", "sine 1000"));
    ASSERT_TRUE(encode(d / "192010.wav", d / "192010.flac"));
    for (const char* file : {"655350.wav", "655350.flac", "192001.wav", "192010.flac"}) {
        SCOPED_TRACE(file);
        const MusicResult r = convert(d / file, true, d / "out.bcwav");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "has a sample rate above 192000 Hz");
        EXPECT_FALSE(fs::exists(d / "out.bcwav"));
        MusicTrack t;
        EXPECT_FALSE(music_decode(fs::path(file).extension().string(), file_bytes(d / file), t));
        EXPECT_TRUE(t.left.empty());
    }
    ASSERT_TRUE(sox_wav(d / "192000.wav", 192000, 1, "0.25", "sine 1000"));
    ASSERT_TRUE(encode(d / "192000.wav", d / "192000.flac"));
    for (const char* file : {"192000.wav", "192000.flac"}) {
        SCOPED_TRACE(file);
        const MusicResult r = convert(d / file, false, d / "192000.bcwav");
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, "48000 Hz, 0.2 s, not looping (as the game's track)");
        EXPECT_EQ(read_bcwav(d / "192000.bcwav").n("samples"), 12000);
    }
}

namespace {

// The resampling as plainly written over the whole track.
std::vector<i16> resampled_whole(const std::vector<i16>& x, u32 rate) {
    const double ratio = rate / 48000.0;
    const size_t n = size_t(double(x.size()) / ratio);
    std::vector<i16> y(n);
    for (size_t i = 0; i < n; i++) {
        const double p = double(i) * ratio;
        const size_t k = size_t(p);
        const size_t k2 = std::min(k + 1, x.size() - 1);
        y[i] = i16(std::lround((double(x[k2]) - double(x[k])) * (p - double(k)) + double(x[k])));
    }
    return y;
}

// A 16-bit stereo WAV of these samples, as the format lays it out.
std::vector<unsigned char> wav_of(const std::vector<i16>& left, const std::vector<i16>& right, u32 rate) {
    std::vector<unsigned char> b(44 + left.size() * 4);
    auto put = [&](size_t at, u32 v, int bytes) {
        for (int i = 0; i < bytes; i++) b[at + i] = u8(v >> (8 * i));
    };
    std::memcpy(b.data(), "RIFF", 4);
    put(4, u32(b.size() - 8), 4);
    std::memcpy(b.data() + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 2, 2);
    put(24, rate, 4);
    put(28, rate * 4, 4);
    put(32, 4, 2);
    put(34, 16, 2);
    std::memcpy(b.data() + 36, "data", 4);
    put(40, u32(left.size() * 4), 4);
    for (size_t i = 0; i < left.size(); i++) {
        put(44 + 4 * i, u16(left[i]), 2);
        put(46 + 4 * i, u16(right[i]), 2);
    }
    return b;
}

}  // namespace

// The decoders resample as the frames come, so that a source above 48000 Hz
// never holds more than its result: what they keep is the whole track's
// resampling, bit for bit, at every ratio and length (a lossless FLAC of the
// same samples alike).
TEST(MusicResample, AsTheFramesComeTheWholeTracksSamples) {
    Folder d("resample");
    std::mt19937 rng(41);
    for (u32 rate : {48000u, 50000u, 88200u, 96000u, 176400u, 192000u}) {
        for (size_t n : {1, 2, 3, 7, 1000, 9001}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(n) + " frames");
            std::vector<i16> left(n), right(n);
            for (size_t i = 0; i < n; i++) {
                left[i] = i16(rng());
                right[i] = i16(i * 37);
            }
            const std::vector<i16> want_left = rate > 48000 ? resampled_whole(left, rate) : left;
            const std::vector<i16> want_right = rate > 48000 ? resampled_whole(right, rate) : right;
            MusicTrack t;
            ASSERT_TRUE(music_decode_wav(wav_of(left, right, rate), t) || want_left.empty());
            EXPECT_EQ(t.sample_rate, want_left.empty() ? t.sample_rate : std::min(rate, 48000u));
            EXPECT_EQ(t.left, want_left);
            EXPECT_EQ(t.right, want_right);

            MusicTrack whole;
            whole.sample_rate = rate;
            whole.left = left;
            whole.right = right;
            music_resample_to_48k(whole);
            EXPECT_EQ(whole.left, want_left);
            EXPECT_EQ(whole.right, want_right);

            if (n < 1000) continue;
            write_bytes(d / "in.wav", wav_of(left, right, rate));
            ASSERT_TRUE(encode(d / "in.wav", d / "in.flac"));
            MusicTrack f;
            ASSERT_TRUE(music_decode_flac(file_bytes(d / "in.flac"), f));
            EXPECT_EQ(f.left, want_left);
            EXPECT_EQ(f.right, want_right);
        }
    }
}

TEST(MusicConvert, SourcesThatCannotBeUsedAreRefusedWithTheirReason) {
    Folder d("refused");
    write_bytes(d / "empty.ogg", {});
    write_bytes(d / "text.ogg", std::vector<unsigned char>(300, 'x'));
    write_bytes(d / "text.wav", std::vector<unsigned char>(300, 'x'));
    write_bytes(d / "text.mp3", std::vector<unsigned char>(300, 0));
    write_bytes(d / "text.flac", std::vector<unsigned char>(300, 'x'));
    ASSERT_TRUE(sox_wav(d / "real.wav", 22050, 1, "0.2", "sine 300"));
    ASSERT_TRUE(encode(d / "real.wav", d / "real.flac"));
    // A FLAC file in a .wav's name, and one in a .mp3's.
    fs::copy_file(d / "real.flac", d / "flac.wav");
    fs::copy_file(d / "real.flac", d / "flac.mp3");
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"empty.ogg", "could not be read"},
        {"missing.flac", "could not be read"},
        {"text.ogg", "is not a ogg file this can read"},
        {"text.wav", "is not a wav file this can read"},
        {"text.mp3", "is not a mp3 file this can read"},
        {"text.flac", "is not a flac file this can read"},
        {"flac.wav", "is not a wav file this can read"},
        {"flac.mp3", "is not a mp3 file this can read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const MusicResult r = convert(d / c.file, true, d / "out.bcwav");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(fs::exists(d / "out.bcwav"));
    }
    // A target whose folder is a file: nothing can be written.
    write_bytes(d / "in-the-way", {1});
    const MusicResult r = convert(d / "real.flac", true, d / "in-the-way/out.bcwav");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "could not be written");
}

// A quiet channel (no frame of enough energy) and a short track (fewer than
// 64 frames) keep the default table; a silent channel is predictor 0, scale
// 0 and zero nibbles throughout; a mono source's channels are the same.
TEST(MusicConvert, QuietShortAndSilentChannels) {
    Folder d("quiet");
    // Left: a sine of amplitude 6 (E = 14 x 18 < 896 a frame); right: silence.
    ASSERT_TRUE(sox_wav(d / "quiet.wav", 44100, 2, "1", "sine 300 sine 300", "remix 1v0.00018 2v0"));
    ASSERT_TRUE(convert(d / "quiet.wav", false, d / "quiet.bcwav").ok);
    Read b = read_bcwav(d / "quiet.bcwav");
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.s("ch0.coefs"), default_table);
    EXPECT_EQ(b.s("ch1.coefs"), default_table);
    EXPECT_GT(b.n("ch0.nonzero_nibbles"), 0);
    EXPECT_EQ(b.s("ch1.headers"), "0");
    EXPECT_EQ(b.n("ch1.nonzero_nibbles"), 0);

    // 20 ms at 44.1 kHz: 63 frames, loud.
    ASSERT_TRUE(sox_wav(d / "short.wav", 44100, 1, "882s", "sine 440", "vol 0.8"));
    ASSERT_TRUE(convert(d / "short.wav", true, d / "short.bcwav").ok);
    b = read_bcwav(d / "short.bcwav");
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.n("samples"), 882);
    EXPECT_EQ(b.s("ch0.coefs"), default_table);
    EXPECT_EQ(b.n("frames_equal"), 1);
    EXPECT_EQ(b.n("loop"), 1);
    EXPECT_EQ(b.n("loop_start"), 0);
    EXPECT_EQ(b.s("ch0.loop_ps"), b.s("ch0.ps"));
    // 64 frames design a table of their own.
    ASSERT_TRUE(sox_wav(d / "long.wav", 44100, 1, "896s", "sine 440", "vol 0.8"));
    ASSERT_TRUE(convert(d / "long.wav", true, d / "long.bcwav").ok);
    EXPECT_NE(read_bcwav(d / "long.bcwav").s("ch0.coefs"), default_table);
}

// Six channels (FLAC) and four (Ogg Vorbis): the stream's first two are
// used. (Debian's stb_vorbis decodes oggenc's 5.1 streams wrongly, so the
// Ogg case has four channels, whose order Vorbis keeps.)
TEST(MusicConvert, MoreThanTwoChannelsGiveTheFirstTwo) {
    Folder d("channels");
    const std::string tones = "sine 400 sine 700 sine 1100 sine 1300 sine 1700 sine 1900";
    ASSERT_TRUE(sox_wav(d / "six.wav", 48000, 6, "0.5", tones, "vol 0.3"));
    ASSERT_TRUE(sox_wav(d / "four.wav", 48000, 4, "0.5", tones.substr(0, 37), "vol 0.3"));
    for (const auto& [wav, source] : {std::pair{"six.wav", "six.flac"}, std::pair{"four.wav", "four.ogg"}}) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(encode(d / wav, d / source));
        ASSERT_TRUE(convert(d / source, false, d / "out.bcwav").ok);
        const Read b = read_bcwav(d / "out.bcwav");
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_GE(sine_snr(b.pcm[0], 48000, 400, 2000), 25.0);
        EXPECT_GE(sine_snr(b.pcm[1], 48000, 700, 2000), 25.0);
    }
}

TEST(MusicConvert, LoopTagsAreReadAsTheirNumbers) {
    struct Case {
        const char* comment;
        i64 start, length, end;
        bool tagged;
    };
    const Case cases[] = {
        {"LOOPSTART=44100", 44100, -1, -1, true},
        {"LoopLength=88200", -1, 88200, -1, true},
        {"loopend=12abc", -1, -1, 12, true},
        {"LOOPSTART=", 0, -1, -1, true},
        {"LOOPSTART=-5", -5, -1, -1, true},
        {"LOOPSTART=99999999999999999999", INT64_MAX, -1, -1, true},
        {"LOOPSTART", -1, -1, -1, false},
        {"TITLE=LOOPSTART=5", -1, -1, -1, false},
        {"=5", -1, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        MusicTrack t;
        music_parse_loop_tag(c.comment, t);
        EXPECT_EQ(t.loop_start, c.start);
        EXPECT_EQ(t.loop_length, c.length);
        EXPECT_EQ(t.loop_end, c.end);
        EXPECT_EQ(t.loop_source, c.tagged ? "its loop tags" : "");
    }
    MusicTrack t;
    music_parse_loop_tag("LOOPSTART=10", t);
    music_parse_loop_tag("loopstart=20", t);
    EXPECT_EQ(t.loop_start, 20);
}

// Mutated files of every format through their decoders: refused or decoded,
// never a crash, and a decoded track's channels are of one length.
TEST(MusicConvert, MutatedSourcesNeverCrashTheDecoders) {
    Folder d("mutate");
    ASSERT_TRUE(sox_wav(d / "s.wav", 22050, 2, "0.15", "sine 300 sine 500", "vol 0.5"));
    append_smpl(d / "s.wav", {{10, 2000}});
    ASSERT_TRUE(encode(d / "s.wav", d / "s.ogg", {"LOOPSTART=10", "LOOPEND=2000"}));
    ASSERT_TRUE(encode(d / "s.wav", d / "s.flac", {"LOOPSTART=10", "LOOPEND=2000"}));
    ASSERT_TRUE(encode(d / "s.wav", d / "s.mp3"));
    std::mt19937 rng(67);
    for (const char* ext : {".wav", ".ogg", ".flac", ".mp3"}) {
        SCOPED_TRACE(ext);
        const std::vector<unsigned char> good = file_bytes(d / (std::string("s") + ext));
        ASSERT_FALSE(good.empty());
        MusicTrack t;
        ASSERT_TRUE(music_decode(ext, good, t));
        int decoded = 0;
        for (int round = 0; round < 300; round++) {
            std::vector<unsigned char> b = good;
            const int kind = int(rng() % 4);
            if (kind == 0) {
                b.resize(rng() % b.size());
            } else {
                // Most changes in the first 256 bytes, where the headers are.
                const int changes = 1 + int(rng() % 8);
                for (int i = 0; i < changes; i++) {
                    const size_t at = (kind == 1 ? rng() % std::min<size_t>(256, b.size()) : rng() % b.size());
                    b[at] = kind == 3 ? u8(0xFF) : u8(rng());
                }
            }
            MusicTrack m;
            if (music_decode(ext, b, m)) {
                decoded++;
                EXPECT_EQ(m.left.size(), m.right.size());
                EXPECT_GT(m.sample_rate, 0u);
            }
        }
        RecordProperty(std::string("decoded") + ext, decoded);
    }
}

namespace {

// The encoding as plainly written: for each frame every predictor's worst
// error chooses its scales, each candidate is tried in double precision in
// the order predictor, then scale, and only a strictly smaller error
// replaces the best.
AdpcmChannel reference_encode(const std::vector<i16>& in, const i16 coefs[16], i64 loop_start) {
    AdpcmChannel ch;
    std::memcpy(ch.coefs, coefs, sizeof ch.coefs);
    const size_t n = in.size(), frames = (n + 13) / 14;
    ch.frames.assign(frames * 8, 0);
    i64 h1 = 0, h2 = 0;
    for (size_t f = 0; f < frames; f++) {
        i64 x[14];
        for (size_t t = 0; t < 14; t++) x[t] = f * 14 + t < n ? in[f * 14 + t] : 0;
        if (i64(f * 14) == loop_start) {
            ch.loop_hist1 = i16(h1);
            ch.loop_hist2 = i16(h2);
        }
        double best = DBL_MAX;
        int bk = 0, bs = 0, bn[14] = {};
        i64 bd[14] = {};
        for (int k = 0; k < 8; k++) {
            const i64 c1 = coefs[2 * k], c2 = coefs[2 * k + 1];
            i64 z = 0;
            for (int t = 0; t < 14; t++) {
                const i64 p1 = t == 0 ? h1 : x[t - 1], p2 = t == 0 ? h2 : t == 1 ? h1 : x[t - 2];
                z = std::max(z, std::abs(x[t] - ((c1 * p1 + c2 * p2 + 1024) >> 11)));
            }
            const i64 tops[] = {7, 14, 28, 56, 112, 224, 448, 896, 1792, 3584, 7168, 14336};
            int bracket = 12;
            for (int b = 0; b < 12; b++)
                if (z <= tops[b]) {
                    bracket = b;
                    break;
                }
            for (int s = std::max(0, bracket - 1); s <= std::min(12, bracket + 1); s++) {
                i64 q1 = h1, q2 = h2;
                double error = 0;
                int nib[14];
                i64 dec[14];
                for (int t = 0; t < 14; t++) {
                    const i64 p = c1 * q1 + c2 * q2;
                    const double r = std::round((double(x[t]) * 2048 - double(p)) / (std::pow(2.0, s) * 2048));
                    nib[t] = int(std::clamp(r, -8.0, 7.0));
                    dec[t] = std::clamp<i64>((p + i64(nib[t]) * (i64(1) << s) * 2048 + 1024) >> 11, -32768, 32767);
                    error += double(x[t] - dec[t]) * double(x[t] - dec[t]);
                    q2 = q1;
                    q1 = dec[t];
                }
                if (error < best) {
                    best = error;
                    bk = k;
                    bs = s;
                    std::memcpy(bn, nib, sizeof bn);
                    std::memcpy(bd, dec, sizeof bd);
                }
            }
        }
        u8* o = ch.frames.data() + f * 8;
        o[0] = u8(bk << 4 | bs);
        for (int b = 0; b < 7; b++) o[1 + b] = u8(bn[2 * b] << 4 | (bn[2 * b + 1] & 0xF));
        h1 = bd[13];
        h2 = bd[12];
        if (f == 0) ch.pred_scale = o[0];
        if (i64(f * 14) == loop_start) ch.loop_pred_scale = o[0];
    }
    return ch;
}

}  // namespace

// The encoder (eight predictors side by side, on AVX2 where the processor
// has it) gives the plain encoding's bytes exactly: for music, noise,
// full-scale square waves that clip, silence, with designed, default and
// extreme coefficient tables, and with a loop.
TEST(MusicConvert, TheEncoderGivesThePlainEncodingsBytes) {
    std::mt19937 rng(1067);
    std::vector<std::pair<std::string, std::vector<i16>>> signals;
    std::vector<i16> v(14 * 700 + 5);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = i16(std::lround(12000 * std::sin(i * 0.031) + 6000 * std::sin(i * 0.0071) + int(rng() % 2001) - 1000));
    signals.emplace_back("music", v);
    for (auto& s : v) s = i16(rng());
    signals.emplace_back("noise", v);
    for (size_t i = 0; i < v.size(); i++) v[i] = (i / 9) % 2 ? 32767 : -32768;
    signals.emplace_back("square", v);
    signals.emplace_back("silence", std::vector<i16>(v.size(), 0));
    signals.emplace_back("short", std::vector<i16>{1000, -2000, 30000});
    for (const auto& [name, x] : signals) {
        i16 designed[16];
        music_design_coefs(x.data(), x.size(), designed);
        const i16 defaults[16] = {0, 0, 1024, 0, 2048, 0, 3072, -1229, 3584, -1638, 3891, -1905, 2458, -614, -1024, 0};
        const i16 extreme[16] = {32767,  -32768, -32768, 32767, 30000, 30000, 4096, -2048,
                                 -32768, -32768, 0,      0,     32767, 0,     100,  -32768};
        for (const i16* coefs : {static_cast<const i16*>(designed), defaults, extreme}) {
            for (i64 loop : {i64(-1), i64(14 * 37)}) {
                SCOPED_TRACE(name +
                             (coefs == extreme    ? " extreme"
                              : coefs == defaults ? " default"
                                                  : " designed") +
                             (loop >= 0 ? " looping" : ""));
                AdpcmChannel got;
                std::memcpy(got.coefs, coefs, sizeof got.coefs);
                music_encode_adpcm(x.data(), x.size(), loop, got);
                const AdpcmChannel want = reference_encode(x, coefs, loop);
                EXPECT_EQ(got.frames, want.frames);
                EXPECT_EQ(got.pred_scale, want.pred_scale);
                EXPECT_EQ(got.loop_pred_scale, want.loop_pred_scale);
                EXPECT_EQ(got.loop_hist1, want.loop_hist1);
                EXPECT_EQ(got.loop_hist2, want.loop_hist2);
            }
        }
    }
}
