/*
 * Computes SHA-256 over data that arrives in pieces of any length. sha256_init must come first;
 * sha256_update then compresses each full 64-byte block and keeps the remainder in pending, and
 * sha256_final pads that remainder and writes the digest. The one-shot sha256 runs the three in
 * that order on a local state.
 */
#include "guest/gamefile/sha256.h"

#include <cstring>

namespace {

constexpr u32 round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr u32 initial_state[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must be from 1 to 31, since a shift by 32 is undefined; the callers use 2 to 25.
inline u32 rotr(u32 x, int n) {
    return (x >> n) | (x << (32 - n));
}

}  // namespace

void sha256_block(u32 state[8], const u8* block) {
    u32 w[64];
    for (int i = 0; i < 16; i++) {
        // Message words are big-endian whatever the host's byte order.
        w[i] =
            u32(block[i * 4]) << 24 | u32(block[i * 4 + 1]) << 16 | u32(block[i * 4 + 2]) << 8 | u32(block[i * 4 + 3]);
    }
    for (int i = 16; i < 64; i++) {
        u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        u32 s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        u32 choose = (e & f) ^ (~e & g);
        u32 t1 = h + s1 + choose + round_constants[i] + w[i];
        u32 s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        u32 majority = (a & b) ^ (a & c) ^ (b & c);
        u32 t2 = s0 + majority;
        // The shift runs from h down to a so that each variable takes its neighbour's old value; e
        // must read d before d is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The result is added to the incoming state, not stored over it, which chains each block to
    // those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void sha256_init(Sha256* hash) {
    std::memcpy(hash->state, initial_state, sizeof initial_state);
    hash->pending_bytes = 0;
    hash->total_bytes = 0;
}

void sha256_update(Sha256* hash, const void* data, size_t length) {
    const u8* p = static_cast<const u8*>(data);
    hash->total_bytes += length;
    // Between calls pending_bytes stays below 64. With 40 bytes pending and 100 arriving, 24
    // complete the block, 64 are compressed directly from the input and 12 become the new
    // remainder.
    if (hash->pending_bytes) {
        size_t take = sha256_block_bytes - hash->pending_bytes;
        if (take > length) take = length;
        std::memcpy(hash->pending + hash->pending_bytes, p, take);
        hash->pending_bytes += u32(take);
        p += take;
        length -= take;
        if (hash->pending_bytes < sha256_block_bytes) return;
        sha256_block(hash->state, hash->pending);
        hash->pending_bytes = 0;
    }
    for (; length >= sha256_block_bytes; p += sha256_block_bytes, length -= sha256_block_bytes) {
        sha256_block(hash->state, p);
    }
    if (length) {
        std::memcpy(hash->pending, p, length);
        hash->pending_bytes = u32(length);
    }
}

// Consumes the state: the hash needs sha256_init before it is used again.
void sha256_final(Sha256* hash, u8 digest[sha256_digest_bytes]) {
    u64 bits = hash->total_bytes * 8;
    u8 tail[sha256_block_bytes * 2] = {};
    size_t n = hash->pending_bytes;
    std::memcpy(tail, hash->pending, n);
    tail[n++] = 0x80;
    // The 0x80 marker and the 8-byte length must fit after the remainder. With 55 bytes pending
    // they fill one block exactly (56 + 8 = 64); with 56 a second block is needed.
    size_t tail_bytes = n + 8 <= sha256_block_bytes ? sha256_block_bytes : sha256_block_bytes * 2;
    // The message length in bits goes big-endian into the last 8 bytes; the zeroed tail already
    // supplies the padding between.
    for (int i = 0; i < 8; i++) tail[tail_bytes - 1 - i] = u8(bits >> (8 * i));
    for (size_t at = 0; at < tail_bytes; at += sha256_block_bytes) sha256_block(hash->state, tail + at);
    for (int i = 0; i < 8; i++) {
        digest[i * 4] = u8(hash->state[i] >> 24);
        digest[i * 4 + 1] = u8(hash->state[i] >> 16);
        digest[i * 4 + 2] = u8(hash->state[i] >> 8);
        digest[i * 4 + 3] = u8(hash->state[i]);
    }
}

void sha256(const void* data, size_t length, u8 digest[sha256_digest_bytes]) {
    Sha256 hash;
    sha256_init(&hash);
    sha256_update(&hash, data, length);
    sha256_final(&hash, digest);
}
