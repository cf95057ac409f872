// Writers of IPS and BPS patches for tests, from the formats' documented
// layout (not from the readers under test); their CRC-32s come from zlib.
#pragma once
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/types.h"

namespace patch_writer {

using Bytes = std::vector<u8>;

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline u32 zcrc(const Bytes& b, size_t n) {
    return u32(crc32(0L, b.data(), uInt(n)));
}
inline u32 zcrc(const Bytes& b) {
    return zcrc(b, b.size());
}

// ---- IPS writing

struct IpsRecord {
    u32 offset;
    Bytes data;     // empty: a run
    u16 count = 0;  // the run's length
    u8 value = 0;   // the run's byte
};

inline Bytes ips(const std::vector<IpsRecord>& records, bool end_marker = true) {
    Bytes p = text("PATCH");
    for (const IpsRecord& r : records) {
        p.push_back(u8(r.offset >> 16));
        p.push_back(u8(r.offset >> 8));
        p.push_back(u8(r.offset));
        const size_t n = r.data.size();
        p.push_back(u8(n >> 8));
        p.push_back(u8(n));
        if (n) {
            p.insert(p.end(), r.data.begin(), r.data.end());
        } else {
            p.push_back(u8(r.count >> 8));
            p.push_back(u8(r.count));
            p.push_back(r.value);
        }
    }
    if (end_marker) {
        Bytes eof = text("EOF");
        p.insert(p.end(), eof.begin(), eof.end());
    }
    return p;
}

// ---- BPS writing

inline void put_number(Bytes& b, u64 v) {
    for (;;) {
        u8 x = u8(v & 0x7F);
        v >>= 7;
        if (v == 0) {
            b.push_back(u8(0x80 | x));
            return;
        }
        b.push_back(x);
        v--;
    }
}

enum BpsCommand { source_read = 0, target_read = 1, source_copy = 2, target_copy = 3 };

struct BpsAction {
    BpsCommand command;
    u32 length;
    i64 offset = 0;   // copies
    Bytes data = {};  // target read
};

inline void put_action(Bytes& b, const BpsAction& a) {
    put_number(b, (u64(a.length - 1) << 2) | a.command);
    if (a.command == target_read) b.insert(b.end(), a.data.begin(), a.data.end());
    if (a.command == source_copy || a.command == target_copy)
        put_number(b, (u64(a.offset < 0 ? -a.offset : a.offset) << 1) | (a.offset < 0 ? 1 : 0));
}

inline void put_le32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
}

struct BpsOptions {
    Bytes metadata;
    bool wrong_source_crc = false;
    bool wrong_target_crc = false;
    bool wrong_patch_crc = false;
};

// A patch of these actions from source to target (whose CRCs it carries).
inline Bytes bps(const Bytes& source, const Bytes& target, const std::vector<BpsAction>& actions,
                 const BpsOptions& o = {}) {
    Bytes p = text("BPS1");
    put_number(p, source.size());
    put_number(p, target.size());
    put_number(p, o.metadata.size());
    p.insert(p.end(), o.metadata.begin(), o.metadata.end());
    for (const BpsAction& a : actions) put_action(p, a);
    put_le32(p, zcrc(source) ^ (o.wrong_source_crc ? 1u : 0u));
    put_le32(p, zcrc(target) ^ (o.wrong_target_crc ? 1u : 0u));
    put_le32(p, zcrc(p) ^ (o.wrong_patch_crc ? 1u : 0u));
    return p;
}

// The simple actions a patching tool writes: source reads where the bytes
// stay, target reads where they change.
inline Bytes bps_of(const Bytes& source, const Bytes& target) {
    std::vector<BpsAction> actions;
    size_t at = 0;
    while (at < target.size()) {
        const bool same = at < source.size() && source[at] == target[at];
        size_t end = at;
        while (end < target.size() && (end < source.size() && source[end] == target[end]) == same) end++;
        BpsAction a{same ? source_read : target_read, u32(end - at)};
        if (!same) a.data.assign(target.begin() + long(at), target.begin() + long(end));
        actions.push_back(a);
        at = end;
    }
    return bps(source, target, actions);
}

// A patch of a few bytes for the source that announces a target of
// target_size bytes, all source reads (of the source as it grows with zeros)
// of at most 2^30 bytes each, and a target CRC of 0.
inline Bytes bps_announcing(const Bytes& source, u64 target_size) {
    Bytes p = text("BPS1");
    put_number(p, source.size());
    put_number(p, target_size);
    put_number(p, 0);
    for (u64 left = target_size; left > 0;) {
        const u64 n = std::min<u64>(left, u64(1) << 30);
        put_number(p, (n - 1) << 2 | source_read);
        left -= n;
    }
    put_le32(p, zcrc(source));
    put_le32(p, 0);
    put_le32(p, zcrc(p));
    return p;
}

// A patch that writes with over the bytes at offset of the code.
inline Bytes ips_at(size_t offset, const std::string& with) {
    return ips({{u32(offset), text(with)}});
}
inline Bytes bps_at(const Bytes& code, size_t offset, const Bytes& with) {
    Bytes target = code;
    std::copy(with.begin(), with.end(), target.begin() + long(offset));
    return bps_of(code, target);
}
inline Bytes bps_at(const Bytes& code, size_t offset, const std::string& with) {
    return bps_at(code, offset, text(with));
}

}  // namespace patch_writer
