// A user folder of the test's own for the mod manager, with its settings
// file, its program folder and an XDG data folder of its own (so that no
// Azahar folder of the machine takes part).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "content/mods.h"
#include "guest/gamefile/dump.h"
#include "platform/system.h"

namespace fs = std::filesystem;

struct ModsFolder {
    fs::path dir;
    fs::path user;
    fs::path settings;

    explicit ModsFolder(const std::string& name) {
        dir = fs::temp_directory_path() / ("tdw-content-" + name + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(dir);
        fs::create_directories(dir / "user/embr");
        fs::create_directories(dir / "program");
        fs::create_directories(dir / "xdg");
        user = dir / "user";
        settings = dir / "user/embr/settings.ini";
        plat::env_set("XDG_DATA_HOME", (dir / "xdg").c_str());
        dump_region = 0;
        mods_set_paths(user.c_str(), settings.c_str(), (dir.string() + "/program/").c_str());
    }
    ~ModsFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A folder (and its parents) below the test's folder.
    fs::path folder(const std::string& rel) const {
        fs::create_directories(dir / rel);
        return dir / rel;
    }
    fs::path file(const std::string& rel, const std::string& text = "x") const {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << text;
        return dir / rel;
    }
    fs::path bytes(const std::string& rel, const std::vector<unsigned char>& data) const {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
        return dir / rel;
    }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The text of a folder below the user folder as the mod manager writes it.
    std::string text(const std::string& rel) const { return user.lexically_normal().generic_string() + "/" + rel; }
};

// A sparse file of that length below the test's folder (its blocks are
// never written), beginning with the bytes given.
inline fs::path sparse_file(const ModsFolder& f, const std::string& rel, u64 length,
                            const std::vector<unsigned char>& head = {}) {
    const fs::path p = f.bytes(rel, head);
    fs::resize_file(p, length);
    return p;
}

// The most of the process that was ever in memory (the kernel's high-water
// mark of its resident set), in bytes; 0 when it cannot be read.
inline u64 peak_resident_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

inline std::vector<std::string> names_of(const std::vector<ModEntry>& rows) {
    std::vector<std::string> n;
    for (const ModEntry& r : rows) n.push_back(r.name);
    return n;
}
