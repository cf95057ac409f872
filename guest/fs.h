// The fs service: archives, files and directories of the game.
#pragma once
#include <string>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// The handler of fs:USER.
void fs_user_handler(GuestThread* caller, u32* command_buffer, KernelObject* session);

// The game file's RomFS level 3, which RomFS reads go to.
extern u64 fs_romfs_offset;
extern u64 fs_romfs_size;
extern std::string fs_dump_path;
