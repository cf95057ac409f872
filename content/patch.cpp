#include "content/patch.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log.h"

namespace {

constexpr std::array<u32, 256> crc_table = [] {
    std::array<u32, 256> t{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

u32 be16(const u8* p) {
    return u32(p[0]) << 8 | p[1];
}
u32 be24(const u8* p) {
    return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2];
}
u32 le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

constexpr size_t ips_magic_bytes = 5;
constexpr size_t bps_magic_bytes = 4;
constexpr size_t bps_footer_bytes = 12;

// The patch's variable-length numbers, read from a position that never
// passes its end (a number cut short by the end is what was read of it).
struct BpsReader {
    const u8* data;
    size_t end;
    size_t at;

    u32 number() {
        u32 value = 0, shift = 1;
        while (at < end) {
            u8 x = data[at++];
            value += u32(x & 0x7F) * shift;
            if (x & 0x80) break;
            shift <<= 7;
            value += shift;
        }
        return value;
    }
    // A copy's relative offset: bit 0 the sign, the rest the magnitude.
    i64 offset() {
        u32 v = number();
        i64 magnitude = i64(v >> 1);
        return (v & 1) ? -magnitude : magnitude;
    }
};

// Runs the patch's actions from after its header up to its footer over
// target (of length size) and source: with target null it writes nothing and
// only checks that every action stays inside the patch, the source and the
// target (so that a damaged patch is refused before the target is grown for
// it). False when an action does not.
bool bps_actions(const u8* patch, size_t len, size_t footer, size_t start, const u8* source, u8* target, u64 size) {
    BpsReader r{patch, len, start};
    u64 out = 0;
    i64 source_rel = 0, target_rel = 0;
    while (r.at < footer) {
        const u32 word = r.number();
        const u32 command = word & 3;
        const u64 n = u64(word >> 2) + 1;
        if (out + n > size) return false;
        switch (command) {
        case 0:  // source read: the same bytes of the source
            if (target) std::memcpy(target + out, source + out, size_t(n));
            break;
        case 1:  // target read: bytes of the patch
            if (r.at > footer || footer - r.at < n) return false;
            if (target) std::memcpy(target + out, patch + r.at, size_t(n));
            r.at += size_t(n);
            break;
        case 2:  // source copy: from anywhere in the source
            source_rel += r.offset();
            if (source_rel < 0 || u64(source_rel) + n > size) return false;
            if (target) std::memcpy(target + out, source + source_rel, size_t(n));
            source_rel += i64(n);
            break;
        default:  // target copy: byte by byte, so an overlap repeats what was just written
            target_rel += r.offset();
            if (target_rel < 0 || u64(target_rel) + n > size) return false;
            if (target)
                for (u64 i = 0; i < n; i++) target[out + i] = target[u64(target_rel) + i];
            target_rel += i64(n);
            break;
        }
        out += n;
    }
    return true;
}

}  // namespace

u32 patch_crc32(const u8* data, size_t size, u32 crc) {
    crc = ~crc;
    for (size_t i = 0; i < size; i++) crc = crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

u64 patch_file_limit(u64 most) {
    // IPS frames every 65535 bytes with 5, BPS each action with a few: an
    // eighth more covers both many times over.
    return most + most / 8 + 0x10000;
}

bool ips_apply(const std::vector<u8>& patch, std::vector<u8>& target) {
    const size_t len = patch.size();
    if (len < 8 || std::memcmp(patch.data(), "PATCH", ips_magic_bytes) != 0) {
        log_printf("embr: not an IPS patch\n");
        return false;
    }
    if (len == 8) return true;  // "PATCH" and room for nothing but the end marker
    const u8* p = patch.data();
    size_t at = ips_magic_bytes;
    for (;;) {
        if (std::memcmp(p + at, "EOF", 3) == 0) return true;
        if (len - at < 5) return false;
        const u64 offset = be24(p + at);
        const u32 length = be16(p + at + 3);
        if (length > 0) {
            if (offset + length > target.size()) return false;
            if (len - (at + 5) < length) return false;
            std::memcpy(target.data() + offset, p + at + 5, length);
            at += 5 + size_t(length);
        } else {
            if (len - at < 8) return false;
            const u32 count = be16(p + at + 5);
            if (offset + count > target.size()) return false;
            std::memset(target.data() + offset, p[at + 7], count);
            at += 8;
        }
        // No room left for more than the end marker: done, marker or not.
        if (at >= len - 3) return true;
    }
}

bool bps_apply(const std::vector<u8>& patch, std::vector<u8>& target, u64 most) {
    const size_t len = patch.size();
    if (len < bps_magic_bytes || std::memcmp(patch.data(), "BPS1", bps_magic_bytes) != 0) {
        log_printf("embr: not a BPS patch\n");
        return false;
    }
    if (len == bps_magic_bytes) {
        log_printf("embr: BPS patch: sizes do not fit\n");
        return false;
    }
    BpsReader header{patch.data(), len, bps_magic_bytes};
    const u32 source_size = header.number();
    const u32 target_size = header.number();
    const u32 metadata_size = header.number();
    // The target grows to a larger target size (a longer one is cut to it);
    // else it keeps its length. A target larger than its result can be is
    // refused before anything is taken for it.
    const bool grows = target_size > source_size;
    const u64 size = grows ? u64(target_size) : u64(target.size());
    if (size < source_size || size < target_size || len < bps_footer_bytes || metadata_size != 0 ||
        (grows && target_size > most)) {
        log_printf("embr: BPS patch: sizes do not fit\n");
        return false;
    }
    const size_t footer_at = len - bps_footer_bytes;
    const u8* footer = patch.data() + footer_at;
    // The source is the target as grown or cut: its bytes, then zeros.
    const size_t kept = std::min<u64>(target.size(), source_size);
    u32 crc = patch_crc32(target.data(), kept);
    static const u8 zeros[4096] = {};
    for (u64 left = u64(source_size) - kept; left > 0;) {
        const size_t n = left < sizeof zeros ? size_t(left) : sizeof zeros;
        crc = patch_crc32(zeros, n, crc);
        left -= n;
    }
    if (crc != le32(footer)) {
        log_printf("embr: BPS patch: made for another file\n");
        return false;
    }
    // Every action is checked before the target grows or changes, so that a
    // damaged patch never has memory taken for it.
    if (!bps_actions(patch.data(), len, footer_at, header.at, nullptr, nullptr, size)) return false;
    target.resize(size_t(size));
    const std::vector<u8> source = target;
    std::memset(target.data(), 0, target.size());
    if (!bps_actions(patch.data(), len, footer_at, header.at, source.data(), target.data(), size)) return false;
    // Bytes no action writes stay zero: the target CRC decides whether that
    // is the file the patch describes.
    if (patch_crc32(target.data(), target_size) != le32(footer + 4)) {
        log_printf("embr: BPS patch: the result does not match\n");
        return false;
    }
    return true;
}
