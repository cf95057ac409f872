// The SHA-256 of a file on disk as the hex text that expected digests are
// written in, so that a download's check compares two texts.
#pragma once
#include <filesystem>
#include <string>

#include "guest/gamefile/sha256.h"

namespace launcher {

// 64 lower-case hexadecimal digits; "" when the file cannot be opened (or
// is no regular file). A read error part-way gives the digest of the bytes
// read before it, which fails any comparison all the same.
std::string Sha256File(const std::filesystem::path& path);

// The compression function: one 64-byte block into the hash state. It is
// the game-file reader's, the one in the program.
inline void Sha256Block(Sha256* hash, const u8* block) {
    sha256_block(hash->state, block);
}

}  // namespace launcher
