// Little-endian fields in byte vectors, for the builder and its tests.
#pragma once
#include "testgames/mkgame/mkgame.h"

// Stores and loads integers lowest byte first whatever the host's byte order, so 0x1234 put at 6
// leaves 0x34 there and 0x12 at 7; only the add function grows the vector, the others need their
// bytes to exist already.
inline void mkgame_put16(Bytes& b, size_t at, u16 v) {
    b[at] = u8(v);
    b[at + 1] = u8(v >> 8);
}
inline void mkgame_put32(Bytes& b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) b[at + i] = u8(v >> (8 * i));
}
inline void mkgame_put64(Bytes& b, size_t at, u64 v) {
    for (int i = 0; i < 8; i++) b[at + i] = u8(v >> (8 * i));
}
inline void mkgame_add32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
}
inline u16 mkgame_get16(const Bytes& b, size_t at) {
    return u16(b[at] | b[at + 1] << 8);
}
inline u32 mkgame_get32(const Bytes& b, size_t at) {
    return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}
