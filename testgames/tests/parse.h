// Small readers of little-endian fields and hex digests for the tests, which
// parse game files on their own rather than through the emulator's readers.
#pragma once
#include <cstdio>
#include <string>

#include "guest/gamefile/sha256.h"
#include "testgames/mkgame/mkgame.h"

inline u16 le16(const Bytes& b, size_t at) {
    return u16(b.at(at) | b.at(at + 1) << 8);
}
inline u32 le32(const Bytes& b, size_t at) {
    return u32(le16(b, at)) | u32(le16(b, at + 2)) << 16;
}
inline u64 le64(const Bytes& b, size_t at) {
    return u64(le32(b, at)) | u64(le32(b, at + 4)) << 32;
}
inline Bytes slice(const Bytes& b, size_t at, size_t n) {
    return at <= b.size() && n <= b.size() - at ? Bytes(b.begin() + i64(at), b.begin() + i64(at + n)) : Bytes();
}
inline std::string text(const Bytes& b, size_t at, size_t n) {
    std::string s(b.begin() + i64(at), b.begin() + i64(at + n));
    return s.substr(0, s.find('\0'));
}
inline std::string hex_at(const Bytes& b, size_t at, size_t n = 32) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", b.at(at + i));
        s += two;
    }
    return s;
}
inline std::string sha256_hex(const Bytes& data) {
    u8 d[sha256_digest_bytes];
    sha256(data.data(), data.size(), d);
    return hex_at(Bytes(d, d + sizeof d), 0);
}
