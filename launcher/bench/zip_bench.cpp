// ExtractZip of a 256 MiB zip of PNG files (the HD pack's kind of archive)
// against `unzip -q` of the same zip into another folder, in one run,
// alternating, best of three each; and the process's peak memory during
// ExtractZip above what it held before, against the zip's central directory
// size. A timed tool: run it from a Release build. `zip_bench <zip>` times a
// zip of one's own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "launcher/zip.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int png_files = 256;
constexpr int png_side = 512;  // RGBA: 1 MiB of pixels each, little of it compressible

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), -1 when unknown.
long long StatusKib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
    return -1;
}

// The peak resident size starts again from the size now.
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

// The central directory's size from the end record (no comment).
long long DirectorySize(const fs::path& zip) {
    std::ifstream in(zip, std::ios::binary);
    in.seekg(-22, std::ios::end);
    unsigned char record[22] = {};
    in.read(reinterpret_cast<char*>(record), sizeof record);
    if (!in || std::memcmp(record, "PK\x05\x06", 4) != 0) return -1;
    return (long long)record[12] | (long long)record[13] << 8 | (long long)record[14] << 16 |
           (long long)record[15] << 24;
}

// PNG files of noise with a little structure, zipped by zip (deflate, as a
// pack's publisher would).
bool MakeZip(const fs::path& dir, const fs::path& zip) {
    const fs::path script = dir / "pngs.py";
    std::ofstream(script) << "import random, struct, sys, zlib\n"
                             "def chunk(kind, data):\n"
                             "    body = kind + data\n"
                             "    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))\n"
                             "out, count, side = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
                             "r = random.Random(122)\n"
                             "for i in range(count):\n"
                             "    rows = b''.join(b'\\0' + r.randbytes(side * 4) for _ in range(side))\n"
                             "    png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, "
                             "8, 6, 0, 0, 0))\n"
                             "    png += chunk(b'IDAT', zlib.compress(rows, 6)) + chunk(b'IEND', b'')\n"
                             "    with open('%s/tex_%04d.png' % (out, i), 'wb') as f:\n"
                             "        f.write(png)\n";
    const fs::path tree = dir / "tree/EMBR/textures/00040000000B7D00/ui";
    fs::create_directories(tree);
    if (!Run("python3 " + Quoted(script.string()) + " " + Quoted(tree.string()) + " " + std::to_string(png_files) +
             " " + std::to_string(png_side)))
        return false;
    return Run("cd " + Quoted((dir / "tree").string()) + " && zip -q -r " + Quoted(zip.string()) + " EMBR");
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / ("tdw-zip-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    fs::path zip;
    if (argc > 1) {
        zip = argv[1];
    } else {
        zip = dir / "pack.zip";
        if (!MakeZip(dir, zip)) {
            std::fprintf(stderr, "zip_bench: the PNG files or their zip could not be made\n");
            fs::remove_all(dir);
            return 1;
        }
        fs::remove_all(dir / "tree");
    }
    const long long zip_bytes = (long long)fs::file_size(zip);
    const long long directory = DirectorySize(zip);

    double best_own = 1e9, best_unzip = 1e9;
    long long peak_above = -1, peak_total = -1;
    std::string error;
    for (int round = 0; round < 3; round++) {
        const fs::path own = dir / "own", theirs = dir / "unzip";
        fs::remove_all(own);
        fs::remove_all(theirs);
        Run("sync");
        const bool peak_known = ResetPeak();
        const long long before = StatusKib("VmRSS");
        auto from = Clock::now();
        error = launcher::ExtractZip(zip, own, "", nullptr, nullptr);
        best_own = std::min(best_own, Seconds(from));
        const long long peak = StatusKib("VmHWM");
        if (peak_known && before >= 0 && peak >= 0) {
            peak_above = std::max(peak_above, peak - before);
            peak_total = std::max(peak_total, peak);
        }
        if (!error.empty()) break;

        Run("sync");
        from = Clock::now();
        if (!Run("unzip -q " + Quoted(zip.string()) + " -d " + Quoted(theirs.string()))) error = "unzip failed";
        best_unzip = std::min(best_unzip, Seconds(from));
        if (!error.empty()) break;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "zip_bench: %s\n", error.c_str());
        fs::remove_all(dir);
        return 1;
    }
    std::printf("zip of %.1f MiB, central directory %lld bytes\n", zip_bytes / 1048576.0, directory);
    std::printf("ExtractZip %.3f s, unzip -q %.3f s: %.2f x unzip's time (goal at most 1.20)\n", best_own, best_unzip,
                best_own / best_unzip);
    std::printf(
        "peak memory during ExtractZip above before it: %.2f MiB (goal at most 16 MiB above the directory's "
        "%.2f MiB); the process's peak %.2f MiB in all\n",
        peak_above / 1024.0, directory / 1048576.0, peak_total / 1024.0);
    fs::remove_all(dir);
    return 0;
}
