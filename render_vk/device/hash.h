// Content hashing and change tracking of guest bytes.
#pragma once
#include "platform/types.h"

// The 64-bit content hash of n bytes: four FNV-1a lanes over 32-byte blocks
// with an xor-shift after each step, then the tail byte by byte. Reads the
// bytes in place; the callers count them into the hashing statistics.
u64 pica_vk_hash(const u8* p, u32 n);
// Whether the guest bytes [addr, addr + n) differ from the stored hash: 1
// when they do, else 0. The page write generations answer first (a range
// not written since *generation costs no hashing); otherwise the bytes are
// hashed and compared. Updates *hash and *generation (0 means never seen).
// name ("target", "texture", "copy") only appears in VXN_VK_HASH_CHECK's
// line. A range outside guest memory counts as changed.
int pica_vk_range_changed(u32 addr, u32 n, u64* hash, u32* generation, const char* name);
// Tests: read VXN_VK_HASH_CHECK again and forget how many lines it printed.
void pica_vk_hash_forget_for_test();
