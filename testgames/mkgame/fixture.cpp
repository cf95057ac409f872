/*
 * Gives tests scratch folders, repeatable bytes, finished game files and an outside SHA-256 to
 * compare with. The game helper passes raw code through mkgame_image_from_code and then
 * mkgame_build, dropping the error text. The hash helper chains the folder and file helpers, then
 * reads back what the shell command wrote.
 */
#include "testgames/mkgame/fixture.h"

#include <cstdlib>
#include <filesystem>
#include <random>

std::string mkgame_test_folder(const std::string& name) {
    namespace fs = std::filesystem;
    // Drawn once per process, so test processes running at once are unlikely to delete each
    // other's folders.
    static const std::string run = std::to_string(std::random_device{}());
    fs::path p = fs::temp_directory_path() / ("tdw-test-" + run + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

Bytes mkgame_pattern(size_t n, u32 seed) {
    Bytes out(n);
    // The added 1 keeps seed 0 from starting at zero, a state the shift-and-xor steps below never
    // leave.
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = u8(x);
    }
    return out;
}

Bytes mkgame_game_of_code(const Bytes& code, const MkgameOptions& options) {
    MkgameImage image;
    std::string error;
    Bytes out;
    if (!mkgame_image_from_code(code, 0x100000, 0, 0, 0, 0, &image, &error)) return {};
    if (!mkgame_build(image, options, &out, &error)) return {};
    return out;
}

std::string mkgame_put(const std::string& folder, const std::string& name, const Bytes& data) {
    std::string path = folder + "/" + name;
    return mkgame_write_file(path, data) ? path : std::string();
}

std::string mkgame_sha256sum(const Bytes& data) {
    static int calls = 0;
    std::string dir = mkgame_test_folder("sha256sum-" + std::to_string(calls++));
    std::string input = mkgame_put(dir, "data.bin", data);
    std::string output = dir + "/sum.txt";
    std::string cmd = "sha256sum '" + input + "' >'" + output + "'";
    if (std::system(cmd.c_str()) != 0) return "";
    Bytes text;
    if (!mkgame_read_file(output, &text) || text.size() < 64) return "";
    std::filesystem::remove_all(dir);
    return std::string(text.begin(), text.begin() + 64);
}
