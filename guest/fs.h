// The fs service: archives, files and directories of the game.
#pragma once
#include <string>

#include "platform/types.h"

// The game file's RomFS level 3, which RomFS reads go to.
extern u64 fs_romfs_offset;
extern u64 fs_romfs_size;
extern std::string fs_dump_path;
