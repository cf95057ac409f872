// The backward LZ form of ExeFS code. The decompressor works in place from
// the end of one buffer towards its start: it reads tokens downward from the
// end of the compressed stream and writes the output downward from the end
// of the decompressed code, so the stream must never be overtaken by the
// output. Tokens: a flags byte, then eight tokens (highest bit first); a
// clear bit is one literal byte, a set bit two bytes (high then low) giving
// a length of 3 to 18 and a distance of 3 to 4098 towards the end.
#include <vector>

#include "testgames/mkgame/mkgame.h"

namespace {

constexpr size_t min_match = 3;
constexpr size_t max_match = 18;
constexpr size_t min_distance = 3;
constexpr size_t max_distance = 4098;
constexpr int chain_depth = 256;
constexpr size_t hash_buckets = 1 << 16;
constexpr u32 max_region = 0xFFFFFF;  // the footer's 24-bit compressed length
constexpr size_t footer_bytes = 8;

struct Step {
    size_t consumed;  // stream bytes read once this token is done
    size_t produced;  // output bytes written once this token is done
};

u32 key_at(const Bytes& d, size_t q) {
    return (u32(d[q - 1]) << 16 | u32(d[q - 2]) << 8 | d[q - 3]) * 2654435761u >> 16 & (hash_buckets - 1);
}

// Encodes data[floor, n) from the end down; the stream in the order the
// decompressor reads it.
void encode(const Bytes& d, size_t floor, Bytes* stream, std::vector<Step>* steps) {
    size_t n = d.size();
    std::vector<i64> head(hash_buckets, -1);
    std::vector<i64> older(n + 1, -1);
    size_t next_insert = n;
    size_t p = n;
    size_t flags_at = 0;
    int in_group = 8;
    stream->clear();
    steps->clear();
    while (p > floor) {
        while (next_insert >= p + min_distance) {
            if (next_insert >= min_match) {
                u32 k = key_at(d, next_insert);
                older[next_insert] = head[k];
                head[k] = i64(next_insert);
            }
            next_insert--;
        }
        size_t best_len = 0, best_distance = 0;
        size_t room = p - floor < max_match ? p - floor : max_match;
        if (room >= min_match) {
            int depth = 0;
            for (i64 q = head[key_at(d, p)]; q >= 0 && depth < chain_depth; q = older[q], depth++) {
                size_t distance = size_t(q) - p;
                if (distance > max_distance) break;
                size_t len = 0;
                while (len < room && d[p - 1 - len] == d[size_t(q) - 1 - len]) len++;
                if (len > best_len) {
                    best_len = len;
                    best_distance = distance;
                    if (len == room) break;
                }
            }
        }
        if (in_group == 8) {
            flags_at = stream->size();
            stream->push_back(0);
            in_group = 0;
        }
        if (best_len >= min_match) {
            (*stream)[flags_at] |= u8(0x80 >> in_group);
            u32 field = u32(best_distance - min_distance);
            stream->push_back(u8((best_len - min_match) << 4 | field >> 8));
            stream->push_back(u8(field));
            p -= best_len;
        } else {
            stream->push_back(d[p - 1]);
            p -= 1;
        }
        in_group++;
        steps->push_back({stream->size(), n - p});
    }
}

}  // namespace

bool mkgame_lz_compress(const Bytes& data, Bytes* out) {
    size_t n = data.size();
    size_t floor = 0;
    Bytes stream;
    std::vector<Step> steps;
    for (;;) {
        encode(data, floor, &stream, &steps);
        // After each token the decompressor's write position (n - produced)
        // must not be below its read position (floor + stream - consumed).
        size_t deficit = 0;
        for (const Step& s : steps) {
            size_t write_at = n - s.produced;
            size_t read_at = floor + stream.size() - s.consumed;
            if (read_at > write_at && read_at - write_at > deficit) deficit = read_at - write_at;
        }
        if (deficit == 0) break;
        floor += deficit;
        if (floor >= n) return false;
    }
    size_t body = floor + stream.size();
    size_t pad = (4 - body % 4) % 4;
    size_t size = body + pad + footer_bytes;
    size_t region = size - floor;
    if (size >= n || region > max_region) return false;
    out->assign(data.begin(), data.begin() + i64(floor));
    out->insert(out->end(), stream.rbegin(), stream.rend());
    out->insert(out->end(), pad, 0xFF);
    u32 word0 = u32(region) | u32(pad + footer_bytes) << 24;
    u32 word1 = u32(n - size);
    for (int i = 0; i < 4; i++) out->push_back(u8(word0 >> (8 * i)));
    for (int i = 0; i < 4; i++) out->push_back(u8(word1 >> (8 * i)));
    return true;
}
