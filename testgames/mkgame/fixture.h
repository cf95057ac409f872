// Helpers that tests share around the builder: fresh folders and quick game
// files from raw code.
#pragma once
#include <string>

#include "testgames/mkgame/mkgame.h"

// A new empty folder for one test under the system's temporary folder.
std::string mkgame_test_folder(const std::string& name);
// Bytes that follow a fixed pattern of the seed (the same on every run).
Bytes mkgame_pattern(size_t n, u32 seed);
// A game file of raw code (text only) with the given options; empty on failure.
Bytes mkgame_game_of_code(const Bytes& code, const MkgameOptions& options);
// The file's bytes written to folder/name; returns the path.
std::string mkgame_put(const std::string& folder, const std::string& name, const Bytes& data);
// The SHA-256 of the bytes as the system's sha256sum tool gives it (64 hex
// digits), "" when the tool cannot run.
std::string mkgame_sha256sum(const Bytes& data);
