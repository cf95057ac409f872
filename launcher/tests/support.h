// What the launcher's tests share: folders of their own, files, the
// environment put back, standard error caught, and a fake overlay and video
// output in the launcher's record of calls.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cairn/cairn.h"
#include "launcher/calls.h"
#include "overlay/launcher_snapshot.h"

namespace fs = std::filesystem;

// A new empty folder for one test under the temporary folder (TMPDIR).
fs::path test_folder(const std::string& name);
std::string read_file(const fs::path& file);
void write_file(const fs::path& file, const std::string& text);
bool contains(const std::string& text, const std::string& part);
// Every regular file below the folder, as '/'-separated relative names.
std::set<std::string> files_below(const fs::path& folder);
// Quotes a word for the shell.
std::string sh_quote(const std::string& s);

// Sets or removes variables for one test and puts them back afterwards.
class EnvScope {
public:
    EnvScope() = default;
    ~EnvScope();
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
    void set(const char* name, const std::string& value);
    void unset(const char* name);

private:
    struct Kept {
        std::string name;
        bool had;
        std::string value;
    };
    void keep(const char* name);
    std::vector<Kept> kept_;
};

// Standard error into a file while it lives; text() is what came so far.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file);
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

private:
    fs::path file_;
    int saved_ = -1;
};

// What the fake overlay, video output, save sync and presence saw. One per
// process: the record's calls are plain functions.
struct FakeWorld {
    int posts = 0;
    EMBR::LauncherSnapshot last;
    cairn_status status{};  // what cairn_get_status gives
    int video_init_result = 0;
    int frames = 0;
    int frame_false_at = 10;  // the frame that answers false (the window closed)
    void (*on_frame)(int frame) = nullptr;
    void (*on_sleep)(unsigned ms) = nullptr;
    std::vector<std::string> calls;  // every call but posts, frames and sleeps, in order
    std::vector<unsigned> sleeps;
    int pumps = 0;
};
extern FakeWorld world;

// The idle record with the fakes of FakeWorld in place; world is emptied.
LauncherCalls fake_calls();

// Each test starts from a new launcher with the fakes, its folders in a
// folder of the test's own (state's home, user and settings paths set as
// SetUpHome would, the process's working folder left alone).
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir;   // the test's folder, the home
    fs::path user;  // dir/user
    EnvScope env;
};
