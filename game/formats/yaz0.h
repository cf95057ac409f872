// Yaz0, the game's compression of its .szs archives: a 16-byte header ("Yaz0",
// the decompressed size big-endian) and groups of eight codes, each a literal
// byte or a back-reference of 3 to 273 bytes into the output so far.
#pragma once
#include <vector>

#include "platform/types.h"

// The decompressed bytes; empty for a stream that is no Yaz0 stream, that
// announces no bytes or more than its codes could make, or whose
// back-reference is cut off or reaches before the output's start. A stream
// that ends between codes gives what was decoded up to there.
std::vector<u8> yaz0_decompress(const u8* data, u64 size);
inline std::vector<u8> yaz0_decompress(const std::vector<u8>& data) {
    return yaz0_decompress(data.data(), data.size());
}
