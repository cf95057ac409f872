#include "launcher/sha256.h"

#include <cstdio>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr size_t read_piece = 1 << 20;

}  // namespace

std::string Sha256File(const fs::path& path) {
    // A FIFO would hold the open, and a folder opens but never reads.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    // The pieces go straight from the file into the one buffer.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::unique_ptr<u8[]> piece(new u8[read_piece]);
    Sha256 hash;
    sha256_init(&hash);
    for (;;) {
        const size_t n = std::fread(piece.get(), 1, read_piece, f);
        // A partly filled block first, then whole blocks from the piece
        // itself, the rest kept for the next piece.
        sha256_update(&hash, piece.get(), n);
        if (n < read_piece) break;
    }
    std::fclose(f);
    u8 digest[sha256_digest_bytes];
    sha256_final(&hash, digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sha256_digest_bytes);
    for (u8 b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

}  // namespace launcher
