// Random command lists never make the runner leave its list or guest memory,
// and no run takes more than its 4096 jumps. Each list (and each recorded
// copy a jump reads during an in-between picture) lies in a block of exactly
// its size, so the sanitizers catch any byte read beyond it; guest memory is
// reached only through its checked ranges.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "pica/pica_test_support.h"

namespace {

using namespace pica_test;

constexpr int rounds = 3000;
constexpr u32 loop_va = 0x1F200000;    // a buffer that jumps to itself
constexpr u32 random_va = 0x14400000;  // a buffer of random commands
constexpr u32 random_bytes = 0x1000;

struct Fuzz {
    std::mt19937 rng{0x5EED};
    u32 jumps_this_run = 0;
    u32 most_jumps = 0;
    std::vector<std::unique_ptr<u8[]>> copies;
    u32 below(u32 n) { return rng() % n; }
};

Fuzz* g_fuzz;

// Registers worth hitting, the command buffer ones most of all.
const u32 interesting[] = {0x238, 0x239, 0x23A, 0x23B, 0x23C, 0x23D, 0x23C, 0x23D, 0x22E, 0x22F, 0x232,
                           0x233, 0x234, 0x235, 0x242, 0x245, 0x2C0, 0x2C1, 0x2C8, 0x2CB, 0x2CC, 0x2D5,
                           0x2D6, 0x1C5, 0x1C8, 0x0E6, 0x0E8, 0x0A8, 0x11D, 0x2FF, 0x300};

u32 value_for(Fuzz& f, u32 reg) {
    switch (reg) {
    case 0x238:
    // Sizes stay below 8 KiB: a jump into zeroed guest memory runs one
    // register write for every 8 bytes, and 4096 of them must stay quick.
    case 0x239: return f.below(8) ? 1 + f.below(64) : f.below(0x400);
    case 0x23A:
    case 0x23B: {
        const u32 choice = f.below(4);
        if (choice == 0) return ListBuilder::va_to_pa(loop_va) / 8;
        if (choice == 1) return ListBuilder::va_to_pa(random_va + 8 * f.below(random_bytes / 8)) / 8;
        return u32(f.rng());
    }
    default: return f.below(2) ? u32(f.rng()) : f.below(16);
    }
}

std::vector<u32> random_list(Fuzz& f, u32 commands) {
    std::vector<u32> words;
    for (u32 i = 0; i < commands; i++) {
        const u32 reg = f.below(4) ? interesting[f.below(std::size(interesting))] : f.below(0x10000);
        const u32 n = f.below(16) ? f.below(6) : f.below(256);
        const bool consecutive = f.below(2);
        const u32 mask = f.below(3) ? 0xF : f.below(16);
        words.push_back(value_for(f, reg));
        words.push_back(reg | mask << 16 | n << 20 | (consecutive ? 1u << 31 : 0));
        for (u32 k = 1; k <= n; k++) words.push_back(value_for(f, consecutive ? reg + k : reg));
        if (n & 1) words.push_back(u32(f.rng()));
    }
    return words;
}

class PicaListFuzz : public PicaTest {};

TEST_F(PicaListFuzz, RandomListsStayInsideTheirBytesAndTheJumpBudget) {
    Fuzz fuzz;
    g_fuzz = &fuzz;
    // The self-jumping buffer sets channel 0 up itself.
    ListBuilder loop;
    loop.cmd(pica_reg_cmdbuf_size0, {3});
    loop.cmd(pica_reg_cmdbuf_addr0, {ListBuilder::va_to_pa(loop_va) / 8});
    loop.cmd(pica_reg_cmdbuf_jump0, {1});
    guest_write_list(loop_va, loop);
    std::vector<u32> noise = random_list(fuzz, 200);
    noise.resize(random_bytes / 4);
    guest_write(random_va, noise.data(), random_bytes);

    PicaCalls c = recording_calls();
    c.touch_recording = nullptr;
    c.fi_record_jump = [](u32, u32) { g_fuzz->jumps_this_run++; };
    c.fi_jump_copy = [](u32, u32 length) -> const u8* {
        Fuzz& f = *g_fuzz;
        f.jumps_this_run++;
        if (f.below(2)) return nullptr;
        std::vector<u32> words = random_list(f, 1 + f.below(8));
        auto copy = std::make_unique<u8[]>(length);
        std::memcpy(copy.get(), words.data(), std::min<size_t>(length, words.size() * 4));
        f.copies.push_back(std::move(copy));
        return f.copies.back().get();
    };
    c.fi_redirect_reg = nullptr;
    pica_set_calls(c);
    seen.log_events = false;

    testing::internal::CaptureStderr();
    for (int round = 0; round < rounds; round++) {
        std::vector<u32> words = random_list(fuzz, 1 + fuzz.below(24));
        std::vector<u8> bytes(reinterpret_cast<u8*>(words.data()), reinterpret_cast<u8*>(words.data() + words.size()));
        for (u32 i = 0, n = fuzz.below(4); i < n && !bytes.empty(); i++)
            bytes[fuzz.below(u32(bytes.size()))] = u8(fuzz.rng());
        if (fuzz.below(3) == 0 && !bytes.empty()) bytes.resize(fuzz.below(u32(bytes.size())));
        auto block = std::make_unique<u8[]>(bytes.size());
        std::memcpy(block.get(), bytes.data(), bytes.size());
        seen.picture = fuzz.below(4) == 0;
        fuzz.jumps_this_run = 0;
        if (fuzz.below(8) == 0) {
            // The list read from guest memory, sometimes at the very top.
            const u32 at = fuzz.below(2) ? 0x14500000 : u32(0 - bytes.size() + fuzz.below(16));
            if (guest_mem_range(at, bytes.size())) guest_write(at, bytes.data(), u32(bytes.size()));
            pica_run_list(nullptr, at, u32(bytes.size()) + fuzz.below(2) * 8);
        } else {
            pica_run_list(block.get(), 0x14100000, u32(bytes.size()));
        }
        fuzz.most_jumps = std::max(fuzz.most_jumps, fuzz.jumps_this_run);
        ASSERT_LE(fuzz.jumps_this_run, pica_jump_limit) << "round " << round;
        fuzz.copies.clear();
    }
    testing::internal::GetCapturedStderr();
    // The self-jumping buffer was reached, so the budget was tested at its limit.
    EXPECT_EQ(fuzz.most_jumps, pica_jump_limit);
}

}  // namespace
