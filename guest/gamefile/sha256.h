// SHA-256 (FIPS 180-4): one block's compression, a running hash over pieces,
// and the digest of a whole buffer.
#pragma once
#include <cstddef>

#include "platform/types.h"

constexpr size_t sha256_block_bytes = 64;
constexpr size_t sha256_digest_bytes = 32;

// The hash in progress over pieces of any length.
struct Sha256 {
    u32 state[8];
    u8 pending[sha256_block_bytes];
    u32 pending_bytes;
    u64 total_bytes;
};

// Compresses one 64-byte block into the eight state words.
void sha256_block(u32 state[8], const u8* block);

void sha256_init(Sha256* hash);
void sha256_update(Sha256* hash, const void* data, size_t length);
void sha256_final(Sha256* hash, u8 digest[sha256_digest_bytes]);

// The digest of a whole buffer.
void sha256(const void* data, size_t length, u8 digest[sha256_digest_bytes]);
