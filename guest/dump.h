// The game-file reader.
#pragma once
#include "platform/types.h"

struct GameFile;

// The running release: 0 USA (before it is known), 1 Europe, 2 Japan.
extern i32 dump_region;

GameFile* dump_open(const char* path);
void dump_close(GameFile* file);
// Finds the NCCH: header is a 512-byte buffer; 0 or -1.
int dump_find_ncch(GameFile* file, u8* header, u64* ncch_offset, int* unencrypted);
// 0 USA, 1 Europe, 2 Japan, -1 another title.
int dump_region_of_title(u64 title_id);
