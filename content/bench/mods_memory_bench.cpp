// The peak memory of `tdw` on the test games with small or sparse mod files
// that announce or hold gigabytes, one run a case beside runs without them:
// a 40-byte code.bps and a 40-byte romfs_ext patch that announce 3 GiB,
// sparse 2 GiB exheader.bin, code.ips and code.bin, a FLAC of ten minutes at
// 655,350 Hz in place of a game track, and a 1 MiB PNG that announces
// 20000 x 20000 texels in a texture pack that is preloaded. For each it
// prints the run's peak resident set (as /usr/bin/time gives it), its time,
// its exit status and whether its log holds the line that refuses the file.
//
//   mods_memory_bench [folder]    (default: a folder in the temporary folder)
//
// It needs a display (DISPLAY) and the test games; run it from a Release
// build (a timed tool).
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/tests/patch_writer.h"
#include "testgames/mkgame/mkgame.h"
#include "testgames/testgames.h"

namespace fs = std::filesystem;
using patch_writer::Bytes;

namespace {

struct Case {
    const char* name;
    const char* game;
    const char* refusal;  // a text of the line the run's log must hold
    std::string settings = "";
    std::string args = "";
};

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void write(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void sparse(const fs::path& p, const Bytes& head, unsigned long long length) {
    write(p, head);
    fs::resize_file(p, length);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PNG whose header announces width x height texels, padded to 1 MiB.
Bytes png_announcing(unsigned width, unsigned height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const Bytes& data) {
        for (int i = 3; i >= 0; i--) png.push_back(u8(data.size() >> (8 * i)));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        const uLong crc = crc32(0, body.data(), uInt(body.size()));
        for (int i = 3; i >= 0; i--) png.push_back(u8(crc >> (8 * i)));
    };
    chunk("IHDR", {u8(width >> 24), u8(width >> 16), u8(width >> 8), u8(width), u8(height >> 24), u8(height >> 16),
                   u8(height >> 8), u8(height), 8, 6, 0, 0, 0});
    chunk("IDAT", Bytes(1 << 20, 0));
    chunk("IEND", {});
    return png;
}

// The mod files of each case, made once in the staging folder.
bool stage(const fs::path& s) {
    const std::string games = TDW_TESTGAMES_DIR;
    Bytes elf, cxi, readme;
    MkgameImage image;
    std::string error;
    if (!mkgame_read_file(games + "/boot.elf", &elf) || !mkgame_image_from_elf(elf, &image, &error) ||
        !mkgame_read_file(games + "/boot.cxi", &cxi) || cxi.size() < 0x200 + 2048 ||
        !mkgame_read_file(std::string(TDW_TESTGAMES_SOURCE_DIR) + "/boot-romfs/readme.txt", &readme)) {
        std::fprintf(stderr, "mods_memory_bench: the boot test game cannot be read %s\n", error.c_str());
        return false;
    }
    const unsigned long long gib = 1ull << 30;
    write(s / "code.bps/A/code.bps", patch_writer::bps_announcing(image.code, 3 * gib));
    write(s / "romfs_ext.bps/A/romfs_ext/readme.txt.bps", patch_writer::bps_announcing(readme, 3 * gib));
    sparse(s / "exheader.bin/A/exheader.bin", Bytes(cxi.begin() + 0x200, cxi.begin() + 0x200 + 2048), 2 * gib);
    sparse(s / "code.ips/A/code.ips", patch_writer::text("PATCH"), 2 * gib);
    sparse(s / "code.bin/A/code.bin", {}, 2 * gib);
    write(s / "png/pack/tex1_16x16_00000000DEADBEEF_0.png", png_announcing(20000, 20000));
    const fs::path flac = s / "flac/A/romfs/music.flac";
    if (!fs::exists(flac)) {
        fs::create_directories(flac.parent_path());
        const std::string cmd = "sox -D -n -r 655350 -c 2 -b 16 " + quoted(flac.string()) + " trim 0 600";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "mods_memory_bench: sox cannot make the FLAC\n");
            return false;
        }
    }
    return true;
}

struct Result {
    double peak_mb = -1, seconds = -1;
    int rc = -1;
    bool refused = false;
};

Result run(const fs::path& root, const fs::path& staged, const Case& c) {
    const fs::path dir = root / "runs" / c.name;
    fs::remove_all(dir);
    fs::create_directories(dir / "user/embr");
    std::ofstream(dir / "user/embr/settings.ini") << "[General]\nlanguage = 5\n" << c.settings;
    const std::string games = TDW_TESTGAMES_DIR;
    std::string cmd = "cd " + quoted(dir.string()) + " && ";
    if (fs::exists(staged / c.name / "A"))
        cmd += "mkdir -p user/mods/game && cp -R --sparse=always " + quoted((staged / c.name / "A").string()) +
               " user/mods/game/ && ";
    cmd += "env -u EMBR_DUMP -u VXN_SETTINGS -u VXN_SAVE_DIR /usr/bin/time -f '%M %e' -o peak.txt timeout 120 " +
           quoted(TDW_PATH) + " --dump " + quoted(games + "/" + c.game + ".cci") + " --module " +
           quoted(games + "/" + c.game + "-module.so") + " --input=none --mute " + c.args +
           " >tdw.out 2>tdw.err; echo $? >tdw.rc";
    std::system(cmd.c_str());
    Result r;
    double kb = -1;
    const std::string peak = read_text(dir / "peak.txt");
    // A run that ended by a signal has a line before the figures.
    const size_t last = peak.find_last_of('\n', peak.size() > 1 ? peak.size() - 2 : 0);
    std::sscanf(peak.c_str() + (last == std::string::npos ? 0 : last + 1), "%lf %lf", &kb, &r.seconds);
    r.peak_mb = kb / 1024;
    r.rc = std::atoi(read_text(dir / "tdw.rc").c_str());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "user/logs", ec))
        if (read_text(e.path()).find(c.refusal) != std::string::npos) r.refused = true;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (!TDW_TESTGAMES_BUILT) {
        std::fprintf(stderr, "mods_memory_bench: the test games were not built\n");
        return 2;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "mods_memory_bench: the runs open a window: set DISPLAY (an Xvfb of your own)\n");
        return 2;
    }
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tdw-mods-memory-bench";
    const fs::path staged = root / "staged";
    if (!stage(staged)) return 1;
    const std::string pack = "--texture-pack " + quoted((staged / "png/pack").string());
    const Case cases[] = {
        {"none", "boot", "game: boot: done"},
        {"code.bps", "boot", "embr: BPS patch: sizes do not fit"},
        {"romfs_ext.bps", "boot", "embr: romfs_ext: /readme.txt.bps does not fit /readme.txt"},
        {"exheader.bin", "boot", "embr: exheader from "},
        {"code.ips", "boot", "code.ips does not fit the game's code"},
        {"code.bin", "boot", "code.bin is larger than the game's code can be"},
        {"png", "boot", "tex1_16x16_00000000DEADBEEF_0.png could not be read", "[native]\npreload_textures = true\n",
         pack},
        {"tone-music", "tone-music", "game: tone: done"},
        {"flac", "tone-music", "music.flac has a sample rate above 192000 Hz"},
    };
    std::printf("%-14s %-11s %9s %8s %4s  %s\n", "case", "game", "peak MB", "seconds", "exit", "its line");
    for (const Case& c : cases) {
        const Result r = run(root, staged, c);
        std::printf("%-14s %-11s %9.1f %8.2f %4d  %s\n", c.name, c.game, r.peak_mb, r.seconds, r.rc,
                    r.refused ? "found" : "MISSING");
    }
    return 0;
}
