// Damaged sections never make a reader leave its body: a sound body of the
// shape section readers take apart (counts, lengths, records, pairs) is
// mutated at random and read back by such a reader. Every body lies in a
// block of exactly its size, so the sanitizers catch any byte read beyond it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "state/state_buffer.h"

namespace {

constexpr int mutation_rounds = 20000;
constexpr u32 name_limit = 64;

using Bytes = std::vector<u8>;

struct Record {
    u32 kind = 0;
    Bytes name;
    u64 value = 0;
    std::vector<std::pair<u32, u32>> pairs;
};

Bytes write_body(const std::vector<Record>& records) {
    StateBuffer b;
    u32 n = u32(records.size());
    state_buf_append(&b, &n, 4);
    for (const Record& r : records) {
        u32 len = u32(r.name.size());
        u16 m = u16(r.pairs.size());
        state_buf_append(&b, &r.kind, 4);
        state_buf_append(&b, &len, 4);
        state_buf_append(&b, r.name.data(), len);
        state_buf_append(&b, &r.value, 8);
        state_buf_append(&b, &m, 2);
        for (const auto& p : r.pairs) {
            state_buf_append(&b, &p.first, 4);
            state_buf_append(&b, &p.second, 4);
        }
    }
    Bytes out(b.data, b.data + b.size);
    std::free(b.data);
    return out;
}

// Every read is held against the body it came from: a read that fits gives
// the body's bytes and moves on by its length; one that does not gives zeros,
// marks the reader damaged and leaves it at the end.
struct CheckedReader {
    StateReader r;
    const Bytes& body;
    int faults = 0;

    void read(void* out, u64 len) {
        u64 before = r.position;
        i32 was_damaged = r.damaged;
        std::memset(out, 0xA5, size_t(len));
        state_read(&r, out, len);
        const u8* got = static_cast<const u8*>(out);
        bool fits = before + len <= body.size();
        bool ok = r.position <= r.size;
        if (fits) {
            ok = ok && r.position == before + len && r.damaged == was_damaged &&
                 (len == 0 || std::memcmp(got, body.data() + before, size_t(len)) == 0);
        } else {
            ok = ok && r.position == r.size && r.damaged == 1;
            for (u64 i = 0; i < len; i++) ok = ok && got[i] == 0;
        }
        if (!ok) faults++;
    }
};

// Reads records the way section readers do: it loops while the reader is
// sound and marks it damaged itself for a name too long for its buffer.
std::vector<Record> read_body(CheckedReader& in) {
    std::vector<Record> out;
    u32 n = 0;
    in.read(&n, 4);
    for (u32 i = 0; i < n && !in.r.damaged; i++) {
        Record rec;
        u32 len = 0;
        in.read(&rec.kind, 4);
        in.read(&len, 4);
        if (len >= name_limit) {
            in.r.damaged = 1;
            break;
        }
        u8 name[name_limit];
        in.read(name, len);
        rec.name.assign(name, name + len);
        in.read(&rec.value, 8);
        u16 m = 0;
        in.read(&m, 2);
        for (u16 j = 0; j < m && !in.r.damaged; j++) {
            std::pair<u32, u32> p;
            in.read(&p.first, 4);
            in.read(&p.second, 4);
            rec.pairs.push_back(p);
        }
        out.push_back(rec);
    }
    return out;
}

std::vector<Record> seed_records(std::mt19937& rng) {
    std::vector<Record> records(1 + rng() % 12);
    for (Record& r : records) {
        r.kind = rng() % 11;
        r.name.resize(rng() % name_limit);
        for (u8& c : r.name) c = u8('a' + rng() % 26);
        r.value = u64(rng()) << 32 | rng();
        r.pairs.resize(rng() % 20);
        for (auto& p : r.pairs) p = {u32(rng()), u32(rng())};
    }
    return records;
}

void put32(Bytes& b, size_t at, u32 v) {
    for (size_t i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = u8(v >> (8 * i));
}

void mutate(Bytes& b, std::mt19937& rng) {
    int steps = 1 + int(rng() % 4);
    for (int s = 0; s < steps && !b.empty(); s++) {
        size_t at = rng() % b.size();
        switch (rng() % 6) {
        case 0: b[at] ^= u8(1 << (rng() % 8)); break;
        case 1: b[at] = u8(rng()); break;
        case 2: {
            static const u32 values[] = {0, 1, 63, 64, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
            put32(b, at, values[rng() % 8]);
            break;
        }
        case 3: b.resize(at); break;
        case 4: b.resize(b.size() - rng() % std::min<size_t>(b.size(), 16) - 1); break;
        default: b.insert(b.begin() + std::ptrdiff_t(at), size_t(rng() % 16), u8(rng())); break;
        }
    }
}

}  // namespace

TEST(StateReaderFuzz, SoundBodyReadsBackWhole) {
    std::mt19937 rng(11);
    for (int i = 0; i < 50; i++) {
        std::vector<Record> records = seed_records(rng);
        Bytes body = write_body(records);
        CheckedReader in{StateReader{body.data(), body.size()}, body};
        std::vector<Record> back = read_body(in);
        EXPECT_EQ(in.faults, 0);
        EXPECT_EQ(in.r.damaged, 0);
        EXPECT_EQ(in.r.position, body.size());
        ASSERT_EQ(back.size(), records.size());
        for (size_t k = 0; k < records.size(); k++) {
            EXPECT_EQ(back[k].kind, records[k].kind);
            EXPECT_EQ(back[k].name, records[k].name);
            EXPECT_EQ(back[k].value, records[k].value);
            EXPECT_EQ(back[k].pairs, records[k].pairs);
        }
    }
}

TEST(StateReaderFuzz, MutatedBodiesStayInBoundsAndZeroFill) {
    std::mt19937 rng(0x5EC7);
    int faults = 0, damaged = 0;
    for (int round = 0; round < mutation_rounds; round++) {
        Bytes body = write_body(seed_records(rng));
        mutate(body, rng);
        // A block of exactly the body's size: one byte read beyond it is a
        // sanitizer report.
        std::unique_ptr<u8[]> exact(new u8[body.size()]);
        if (!body.empty()) std::memcpy(exact.get(), body.data(), body.size());
        CheckedReader in{StateReader{exact.get(), body.size()}, body};
        read_body(in);
        faults += in.faults;
        damaged += in.r.damaged;
    }
    EXPECT_EQ(faults, 0);
    // The mutations reach the damaged paths often, and leave some bodies sound.
    EXPECT_GT(damaged, mutation_rounds / 4);
    EXPECT_LT(damaged, mutation_rounds);
}
