// The game tests' program, which is also the fake game the launcher starts
// (its own path is the launcher's program path).
#include <gtest/gtest.h>

#include <cstring>

#include "game_fixture.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--play") == 0) return fake_game_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
