// A fresh folder for one test, removed with everything in it at the end.
#pragma once
#include <filesystem>
#include <random>
#include <string>

// The object owns its folder on disk, so it must outlive each use of the paths it hands out.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag) {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("cairn-" + tag + "-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code e;
        // With the error code, a failed removal is ignored; an exception leaving a destructor
        // would end the process.
        std::filesystem::remove_all(path_, e);
    }
    // A copy would delete the same folder while the other object still used it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
