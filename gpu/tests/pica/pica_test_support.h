// What the PICA tests share: a clean PICA with guest memory reserved, a
// builder of command lists, guest-memory helpers and calls upward that note
// what reached them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "guest/cpu/guest_mem.h"

namespace pica_test {

// Builds a command list word by word.
struct ListBuilder {
    std::vector<u32> words;

    // One command: params[0] is the first parameter, the rest follow it.
    ListBuilder& cmd(u32 reg, std::initializer_list<u32> params, u32 mask = 0xF, bool consecutive = false) {
        const u32 n = u32(params.size()) - 1;
        auto it = params.begin();
        words.push_back(*it++);
        words.push_back(reg | mask << 16 | n << 20 | (consecutive ? 1u << 31 : 0));
        for (; it != params.end(); ++it) words.push_back(*it);
        if (n & 1) words.push_back(0xDEADBEEF);  // padding: never written anywhere
        return *this;
    }
    // Points channel 0 at a guest address and size (bytes), then jumps.
    ListBuilder& jump(u32 guest_address, u32 bytes) {
        cmd(pica_reg_cmdbuf_size0, {bytes / 8});
        cmd(pica_reg_cmdbuf_addr0, {va_to_pa(guest_address) / 8});
        cmd(pica_reg_cmdbuf_jump0, {1});
        return *this;
    }
    u32 bytes() const { return u32(words.size() * 4); }
    const u8* data() const { return reinterpret_cast<const u8*>(words.data()); }

    static u32 va_to_pa(u32 va) {
        if (va >= 0x1F000000 && va < 0x1FE20000) return va - 0x07000000;
        if (va >= 0x14000000 && va < 0x1C000000) return va + 0x0C000000;
        return 0;
    }
};

inline void guest_write(u32 address, const void* bytes, u32 length) {
    u8* p = guest_mem_range(address, length);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, bytes, length);
}

inline void guest_write_list(u32 address, const ListBuilder& list) {
    guest_write(address, list.data(), list.bytes());
}

struct Write {
    u32 reg, value, mask;
    bool operator==(const Write&) const = default;
};

// What the calls upward saw, in order.
struct Seen {
    std::vector<Write> writes;        // every write before it is stored
    std::vector<std::string> events;  // the draw path's calls, by name
    std::vector<std::pair<u32, u32>> jumps_recorded;
    int draws = 0;
    int imm_draws = 0;
    i32 picture = 0;    // the in-between picture flag
    i32 recording = 1;  // the touch recorder's flag
    int own_draws = 0;  // what own_draws_active answers
    int skip_eye = 0;   // what eye_skip_draw answers
    bool hw = false;    // what hw_select answers
    int end_lists = 0;
    f32 fade = 0;  // what wide_probe_fade answers
    const u8* jump_copy = nullptr;
    bool log_events = true;
};

inline Seen seen;

inline PicaCalls recording_calls() {
    PicaCalls c{};
    c.draw = [](int indexed) {
        seen.draws++;
        if (pica_input.imm_draw) seen.imm_draws++;
        if (seen.log_events) seen.events.push_back(indexed ? "draw 1" : "draw 0");
    };
    c.hw_select = [] { return seen.hw; };
    c.hw_end_list = [] { seen.end_lists++; };
    c.fi_picture_active = [] { return seen.picture != 0; };
    c.fi_redirect_reg = [](u32 reg, u32 value) { return reg == pica_reg_colour_buffer ? value + 0xC0000 : value; };
    c.fi_record_jump = [](u32 address, u32 length) { seen.jumps_recorded.push_back({address, length}); };
    c.fi_jump_copy = [](u32, u32) { return seen.jump_copy; };
    c.fi_blend_draw = [](int) {
        if (seen.log_events) seen.events.push_back("blend");
    };
    c.fi_restore_uniforms = [] {
        if (seen.log_events) seen.events.push_back("restore");
    };
    c.touch_recording = &seen.recording;
    c.touch_record = [](u32 reg, u32 value, u32 mask) {
        if (seen.log_events) seen.writes.push_back({reg, value, mask});
    };
    c.touch_abandon = [] {
        if (seen.log_events) seen.events.push_back("abandon");
    };
    c.touch_draw = [](int) {
        if (seen.log_events) seen.events.push_back("touch");
    };
    c.seq_write = [](u32, u32) {
        if (seen.log_events) seen.events.push_back("seq");
    };
    c.order_draw = [] {
        if (seen.log_events) seen.events.push_back("order");
    };
    c.own_draws_active = [] { return seen.own_draws; };
    c.eye_skip_draw = [] {
        if (seen.log_events) seen.events.push_back("eye");
        return seen.skip_eye;
    };
    c.under_dim = [](int) {
        if (seen.log_events) seen.events.push_back("dim");
    };
    c.wide_probe_fade = [](int) {
        if (seen.log_events) seen.events.push_back("fade");
        return seen.fade;
    };
    return c;
}

// A clean PICA over reserved guest memory, with the recording calls.
class PicaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        reset_pica();
    }
    void TearDown() override { pica_list_test_reset(); }

    static void reset_pica() {
        std::memset(&pica_regs, 0, sizeof pica_regs);
        std::memset(&pica_shader, 0, sizeof pica_shader);
        std::memset(&pica_input, 0, sizeof pica_input);
        std::memset(&pica_tables, 0, sizeof pica_tables);
        pica_list_test_reset();
        pica_vs_test_reset();
        seen = Seen{};
        pica_set_calls(recording_calls());
    }

    static void run(const ListBuilder& list) { pica_run_list(list.data(), 0x14100000, list.bytes()); }
};

}  // namespace pica_test
