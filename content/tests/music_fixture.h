// Replacement music sources made with Debian's tools (sox, oggenc, flac,
// lame) in a test folder, a WAV smpl chunk appended by hand, and the tests'
// own BCWAV reader (bcwav_read.py) run on a converted file.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "content/music.h"

namespace music_test {

namespace fs = std::filesystem;

inline std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Runs a shell command (the tools' own output to the test's log).
inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<unsigned char> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::vector<unsigned char>& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

// A WAV of sox's synth: "sine 440 sine 660" gives each channel its tone.
// length: seconds ("2") or samples ("896s"). No dither, so that a quiet or
// silent channel stays as made.
inline bool sox_wav(const fs::path& out, unsigned rate, int channels, const std::string& length,
                    const std::string& synth, const std::string& effects = "") {
    fs::create_directories(out.parent_path());
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "sox -D -r %u -c %d -n -b 16 %s synth %s %s %s", rate, channels, quoted(out).c_str(),
                  length.c_str(), synth.c_str(), effects.c_str());
    return run(cmd);
}

// The WAV encoded by a tool into `out`, its format by the extension; tags
// ("KEY=value") go into the Ogg or FLAC comments.
inline bool encode(const fs::path& wav, const fs::path& out, const std::vector<std::string>& tags = {}) {
    fs::create_directories(out.parent_path());
    const std::string ext = out.extension().string();
    std::string cmd;
    if (ext == ".ogg") {
        cmd = "oggenc -Q -q 6";
        for (const std::string& t : tags) cmd += " -c '" + t + "'";
        cmd += " -o " + quoted(out) + " " + quoted(wav);
    } else if (ext == ".flac") {
        cmd = "flac -s -f";
        for (const std::string& t : tags) cmd += " --tag='" + t + "'";
        cmd += " -o " + quoted(out) + " " + quoted(wav);
    } else if (ext == ".mp3") {
        cmd = "lame --quiet -b 256 " + quoted(wav) + " " + quoted(out);
    } else {
        std::error_code ec;
        fs::copy_file(wav, out, fs::copy_options::overwrite_existing, ec);
        return !ec;
    }
    return run(cmd);
}

inline void put32(std::vector<unsigned char>& b, size_t at, unsigned v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Appends a smpl chunk with the loops given (first and last sample of each,
// the last one inside the loop, as the chunk counts) and mends the RIFF size.
inline void append_smpl(const fs::path& wav, const std::vector<std::pair<unsigned, unsigned>>& loops) {
    std::vector<unsigned char> b = file_bytes(wav);
    std::vector<unsigned char> c(8 + 36 + 24 * loops.size(), 0);
    std::memcpy(c.data(), "smpl", 4);
    put32(c, 4, unsigned(36 + 24 * loops.size()));
    put32(c, 8 + 12, 60);  // MIDI unity note
    put32(c, 8 + 28, unsigned(loops.size()));
    for (size_t i = 0; i < loops.size(); i++) {
        const size_t at = 8 + 36 + 24 * i;
        put32(c, at + 8, loops[i].first);
        put32(c, at + 12, loops[i].second);
    }
    b.insert(b.end(), c.begin(), c.end());
    put32(b, 4, unsigned(b.size() - 8));
    write_bytes(wav, b);
}

// A converted file as the tests' reader sees it.
struct Read {
    bool ok = false;
    std::string error;
    std::map<std::string, std::string> f;
    std::vector<short> pcm[2];

    std::string s(const std::string& k) const {
        auto it = f.find(k);
        return it == f.end() ? "<missing " + k + ">" : it->second;
    }
    long long n(const std::string& k) const { return std::strtoll(s(k).c_str(), nullptr, 0); }
};

inline Read read_bcwav(const fs::path& bcwav) {
    Read r;
    const fs::path prefix = bcwav.string() + ".pcm";
    const fs::path listing = bcwav.string() + ".fields";
    const std::string cmd = std::string("python3 '") + BCWAV_READER + "' " + quoted(bcwav) + " " + quoted(prefix) +
                            " > " + quoted(listing) + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            r.f[line.substr(0, eq)] = line.substr(eq + 1);
        else
            r.error += line + "\n";
    }
    if (r.f.count("error")) r.error += r.f["error"];
    r.ok = rc == 0 && r.error.empty();
    for (int c = 0; c < 2; c++) {
        const std::vector<unsigned char> raw = file_bytes(prefix.string() + "." + std::to_string(c) + ".raw");
        r.pcm[c].resize(raw.size() / 2);
        if (!raw.empty()) std::memcpy(r.pcm[c].data(), raw.data(), r.pcm[c].size() * 2);
    }
    return r;
}

// How closely the samples (away from the first and last `skip`) follow a
// sine of the frequency: the best-fitting a sin + b cos + c against the rest,
// in dB.
inline double sine_snr(const std::vector<short>& x, double rate, double freq, size_t skip) {
    if (x.size() <= 2 * skip + 100) return -1;
    double m[3][3] = {}, v[3] = {};
    for (size_t i = skip; i < x.size() - skip; i++) {
        const double w = 2 * M_PI * freq * double(i) / rate;
        const double basis[3] = {std::sin(w), std::cos(w), 1.0};
        for (int a = 0; a < 3; a++) {
            v[a] += basis[a] * x[i];
            for (int b = 0; b < 3; b++) m[a][b] += basis[a] * basis[b];
        }
    }
    // Solve the 3 x 3 normal equations by Cramer's rule.
    auto det3 = [](double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    double coef[3];
    for (int c = 0; c < 3; c++) {
        double t[3][3];
        std::memcpy(t, m, sizeof t);
        for (int r = 0; r < 3; r++) t[r][c] = v[r];
        coef[c] = det3(t) / d;
    }
    double signal = 0, noise = 0;
    for (size_t i = skip; i < x.size() - skip; i++) {
        const double w = 2 * M_PI * freq * double(i) / rate;
        const double fit = coef[0] * std::sin(w) + coef[1] * std::cos(w) + coef[2];
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The header and block fields every converted file has, for its sample count.
inline void expect_layout(const Read& r, long long samples) {
    const long long frames = (samples + 13) / 14, a = (frames * 8 + 31) / 32 * 32;
    EXPECT_EQ(r.s("magic"), "CWAV");
    EXPECT_EQ(r.s("bom"), "0xfeff");
    EXPECT_EQ(r.s("header_size"), "0x40");
    EXPECT_EQ(r.s("version"), "0x2010000");
    EXPECT_EQ(r.n("file_size"), 0x120 + 2 * a);
    EXPECT_EQ(r.n("length"), 0x120 + 2 * a);
    EXPECT_EQ(r.n("blocks"), 2);
    EXPECT_EQ(r.n("header_pad"), 0);
    EXPECT_EQ(r.s("info_ref"), "0x7000");
    EXPECT_EQ(r.s("info_offset"), "0x40");
    EXPECT_EQ(r.s("info_size"), "0xc0");
    EXPECT_EQ(r.s("data_ref"), "0x7001");
    EXPECT_EQ(r.s("data_offset"), "0x100");
    EXPECT_EQ(r.n("data_size"), 0x20 + 2 * a);
    EXPECT_EQ(r.n("header_tail_zero"), 1);
    EXPECT_EQ(r.s("info_magic"), "INFO");
    EXPECT_EQ(r.s("info_block_size"), "0xc0");
    EXPECT_EQ(r.n("encoding"), 2);
    EXPECT_EQ(r.n("samples"), samples);
    EXPECT_EQ(r.n("channels"), 2);
    EXPECT_EQ(r.s("data_magic"), "DATA");
    EXPECT_EQ(r.n("data_block_size"), 0x20 + 2 * a);
    EXPECT_EQ(r.s("ch0.info_at"), "0x30");
    EXPECT_EQ(r.s("ch1.info_at"), "0x44");
    EXPECT_EQ(r.s("ch0.adpcm_at"), "0x58");
    EXPECT_EQ(r.s("ch1.adpcm_at"), "0x86");
    EXPECT_EQ(r.n("ch0.samples_at"), 0x120);
    EXPECT_EQ(r.n("ch1.samples_at"), 0x120 + a);
    for (const char* c : {"ch0.", "ch1."}) {
        EXPECT_EQ(r.n(std::string(c) + "hist1"), 0);
        EXPECT_EQ(r.n(std::string(c) + "hist2"), 0);
        EXPECT_EQ(r.n(std::string(c) + "ps"), r.n(std::string(c) + "first_ps"));
        EXPECT_EQ(r.pcm[c[2] - '0'].size(), size_t(samples));
    }
}

inline const char* default_table = "0,0,1024,0,2048,0,3072,-1229,3584,-1638,3891,-1905,2458,-614,-1024,0";

}  // namespace music_test
