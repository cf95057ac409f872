// The game side of the launcher's game tests: this test program is its own
// fake game (started with --play it writes what it was given and ends as its
// script says), and a ready home for it to start from.
//
// The fake game's switches (the test sets them in its environment, which
// the launcher hands on):
//   FAKE_GAME_RECORD  the file each run appends its record to
//   FAKE_GAME_SCRIPT  how the runs end, one word each, taken from the front:
//                     an exit code, "segv" (ended by SIGSEGV) or "sleep10"
//                     (10 s, then 0); an empty script ends with 0
#pragma once
#include <string>
#include <vector>

#include "support.h"

// main's branch for "--play": the fake game's run; its exit code.
int fake_game_main(int argc, char** argv);

// One run of the fake game as it recorded itself.
struct GameRun {
    std::vector<std::string> arguments;  // after the program's path
    std::string program, folder, input, output, error;
    std::vector<std::string> environment;  // "NAME=value"
    // The value of a variable, "(unset)" when it had none.
    std::string env(const std::string& name) const;
};
std::vector<GameRun> game_runs(const fs::path& record);

// The test's launcher with the fake game: its record and script files set.
class GameTest : public LauncherTest {
protected:
    void SetUp() override;
    // The next runs' ends.
    void Script(const std::string& words);
    std::vector<GameRun> Runs() const { return game_runs(record); }
    // The boot test game longer than 16 MiB in the test's folder, chosen in
    // game-path.txt, its native-code module (boot-module.so) and a
    // module.json of this build's digest for the USA release.
    void ReadyHome();
    fs::path record, script, game;
    fs::path program;  // where the direct starter goes
};
