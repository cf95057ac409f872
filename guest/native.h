// The native-code module: loading, checking and looking up the recompiled code.
#pragma once
#include "platform/types.h"

// Remembers the entries file and loads its addresses.
int native_entries_open(const char* path);
// Loads and checks the module against the game code's SHA-256: 0 or -1.
int native_load(const char* path, const u8 code_sha256[32]);
// Hands a game mod's code change to the run loop.
void native_apply_code_mods(u32 text_address, const u8* original, u32 original_size, const u8* changed,
                            u32 changed_size);
