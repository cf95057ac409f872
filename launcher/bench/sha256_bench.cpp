// The SHA-256 of the largest file the launcher checks, the build kit's Zig
// archive of 92,614,574 bytes: Sha256File against the system's sha256sum
// on the same file, in one run, alternating, best of five each (the file
// stays in the page cache, so both read it from memory). A timed tool: run
// it from a Release build. `sha256_bench <file>` hashes a file of one's own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "launcher/sha256.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t zig_archive_bytes = 92614574;

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// sha256sum's digest and its time.
std::string Sha256sum(const fs::path& file, double* seconds) {
    const auto from = Clock::now();
    std::string out;
    std::FILE* p = popen(("sha256sum " + Quoted(file.string())).c_str(), "r");
    if (p) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    *seconds = std::chrono::duration<double>(Clock::now() - from).count();
    return out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::temp_directory_path() / ("tdw-sha256-bench-" + std::to_string(std::random_device{}()));
    fs::path file;
    if (argc > 1) {
        file = argv[1];
    } else {
        fs::create_directories(dir);
        file = dir / "zig.zip";
        std::vector<char> bytes(zig_archive_bytes);
        std::mt19937_64 random(96);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const u64 v = random();
            std::memcpy(&bytes[i], &v, 8);
        }
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    const double mb = double(fs::file_size(file)) / 1e6;
    double best_ours = 1e30, best_theirs = 1e30;
    std::string ours, theirs;
    for (int round = 0; round < 5; round++) {
        const auto from = Clock::now();
        ours = launcher::Sha256File(file);
        best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - from).count());
        double seconds = 0;
        theirs = Sha256sum(file, &seconds);
        best_theirs = std::min(best_theirs, seconds);
    }
    std::printf("file: %.1f MB\n", mb);
    std::printf("Sha256File: %.1f MB/s (%.3f s)\n", mb / best_ours, best_ours);
    std::printf("sha256sum:  %.1f MB/s (%.3f s)\n", mb / best_theirs, best_theirs);
    std::printf("ratio: %.2f of sha256sum's speed (goal: at least 0.90)\n", best_theirs / best_ours);
    std::printf("digests %s\n", ours == theirs ? "agree" : "DIFFER");
    if (argc <= 1) fs::remove_all(dir);
    return ours == theirs ? 0 : 1;
}
