// What frame interpolation's tests share: a clean module over reserved guest
// memory with a clock the test sets, switches set for one test, GX commands,
// and frames of draws made by hand for the matcher.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/fi/fi.h"
#include "gpu/fi/fi_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"

namespace fit {

inline f64 clock_now = 100.0;
inline f64 test_clock() {
    return clock_now;
}

inline GxCommand gx(u32 id, std::vector<u32> words = {}) {
    GxCommand c{};
    c.words[0] = id;
    for (size_t i = 0; i < words.size() && i < 7; i++) c.words[1 + i] = words[i];
    return c;
}

constexpr u32 top_size = 240 | 400u << 16;
constexpr u32 bottom_size = 240 | 320u << 16;

// Runs a GX command's recording and, for a display transfer, the close after it.
inline void run_gx(const GxCommand& c, int eye = 0) {
    fi_record_gx(&c, nullptr);
    if (gx_command_id(c) == gx_cmd_transfer) fi_frame_close(c.words[4], eye);
}

inline GxCommand top_transfer() {
    return gx(gx_cmd_transfer, {0x1F000000, 0x1F1E6000, top_size, top_size, 0});
}
inline GxCommand bottom_transfer() {
    return gx(gx_cmd_transfer, {0x1F100000, 0x1F48F000, bottom_size, bottom_size, 0});
}

class FiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        std::memset(&pica_regs, 0, sizeof pica_regs);
        std::memset(&pica_shader, 0, sizeof pica_shader);
        fi_test_reset();
        clock_now = 100.0;
        fi_set_clock(test_clock);
    }
    void TearDown() override {
        for (const std::string& name : set_names) plat::env_unset(name.c_str());
        fi_test_reset();
    }
    // A switch for this test (read again at its next use).
    void set_switch(const char* name, const char* value) {
        plat::env_set(name, value);
        set_names.push_back(name);
        fi_test_reset();
        fi_set_clock(test_clock);
    }
    // Turns the module on without its line.
    static void enable() {
        ::testing::internal::CaptureStderr();
        fi_set_enabled(true);
        ::testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> set_names;
};

// ---- Frames recorded through the module and pictures made of them

using Uniforms = std::array<PicaVec4, 96>;

// The registers of each draw of a frame, set before it is recorded and
// before it runs again (the same in every frame unless the test says).
using DrawRegs = std::function<void(size_t draw)>;

// Records one game frame: a GX command opens it, each draw with its
// uniforms, the top screen's transfer closes it and the bottom screen's lets
// the next one open. The clock then moves on by a 60 Hz period.
inline void record_frame(const std::vector<Uniforms>& draws, const DrawRegs& regs = {}) {
    run_gx(gx(gx_cmd_flush));
    for (size_t i = 0; i < draws.size(); i++) {
        if (regs) regs(i);
        std::memcpy(pica_shader.uniforms, draws[i].data(), sizeof pica_shader.uniforms);
        fi_blend_draw(0);
    }
    run_gx(top_transfer());
    run_gx(bottom_transfer());
    clock_now += 1.0 / 60;
}

// The newest frame's draws run again at the moment t, as the GX thread's
// replay runs them: each with frame N's uniforms in force; the uniforms each
// draw had while it ran, and whether everything was given back after it.
struct Replayed {
    std::vector<Uniforms> during;
    bool restored = true;
};
inline Replayed run_picture(f64 t, const std::vector<Uniforms>& frame_n, const DrawRegs& regs = {}) {
    Replayed out;
    const u8* copies = nullptr;
    const FiGxRecord* records = nullptr;
    int count = 0;
    const StateBuffer* state = nullptr;
    if (!fi_picture_begin(t, &copies, &records, &count, &state)) {
        ADD_FAILURE() << "no picture begun";
        return out;
    }
    for (size_t i = 0; i < frame_n.size(); i++) {
        if (regs) regs(i);
        std::memcpy(pica_shader.uniforms, frame_n[i].data(), sizeof pica_shader.uniforms);
        fi_blend_draw(0);
        Uniforms u;
        std::memcpy(u.data(), pica_shader.uniforms, sizeof pica_shader.uniforms);
        out.during.push_back(u);
        fi_restore_uniforms();
        if (std::memcmp(pica_shader.uniforms, frame_n[i].data(), sizeof pica_shader.uniforms) != 0)
            out.restored = false;
    }
    fi_picture_end();
    return out;
}

inline Uniforms filled(f32 value) {
    Uniforms u;
    for (PicaVec4& v : u) v = {{value, value, value, value}};
    return u;
}

// A draw made by hand: a key from one number (distinct numbers, distinct
// keys) and every vector owned.
inline FiDraw draw_of(u32 key) {
    FiDraw d{};
    d.key = {key, key + 1, key + 2, 3, key + 4, key + 5};
    d.own_rows[0] = d.own_rows[1] = d.own_rows[2] = ~0u;
    return d;
}

inline void own_only(FiDraw* d, std::initializer_list<u32> vectors) {
    d->own_rows[0] = d->own_rows[1] = d->own_rows[2] = 0;
    for (u32 v : vectors) d->own_rows[v / 32] |= 1u << (v % 32);
}

// A frame of hand-made draws for the matcher; its match array is the
// matcher's.
struct TestFrame {
    std::vector<FiDraw> draws;
    FiFrame f{};

    TestFrame() = default;
    TestFrame(const TestFrame&) = delete;
    ~TestFrame() { std::free(f.match); }
    FiFrame* get() {
        f.draws = draws.data();
        f.draw_count = i32(draws.size());
        f.draw_capacity = i32(draws.size());
        return &f;
    }
    i32 match(int j) const { return f.match[j]; }
};

}  // namespace fit
