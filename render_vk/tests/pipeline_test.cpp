// The pipeline key from register states, and the pipeline table with a fake
// maker in place of Vulkan (no GPU): insertion, the at-once rule, the
// compile ring's order, the generic fallback, failed creations and the
// compile threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "platform/files.h"
#include "platform/system.h"
#include "render_vk/device/modes.h"
#include "render_vk/draw.h"
#include "render_vk/pipelines/cache_file.h"
#include "render_vk/pipelines/table.h"
#include "video/vk/setup.h"

namespace {

const VkShaderModule module_a = reinterpret_cast<VkShaderModule>(uintptr_t(0x1234567890ull));

class Key : public ::testing::Test {
protected:
    void SetUp() override {
        plat::env_unset("VXN_VK_NOSPEC");
        pica_vk_key_forget_for_test();
        pica_list_test_reset();
        std::memset(&pica_regs, 0, sizeof pica_regs);
        pica_vk_light_spec = 1;
        pica_vk_dbg_mode = 0;
        pica_vk_static_ds = 0;
    }
    void TearDown() override {
        plat::env_unset("VXN_VK_NOSPEC");
        pica_vk_key_forget_for_test();
        std::memset(&pica_regs, 0, sizeof pica_regs);
        pica_vk_light_spec = 1;
        pica_vk_dbg_mode = 0;
        pica_vk_static_ds = 0;
    }
    static PicaPipelineKey key(u32 variant = 1) {
        PicaPipelineKey k;
        std::memset(&k, 0xEE, sizeof k);
        pica_vk_pipeline_key(&k, module_a, variant);
        return k;
    }
    // A material with a bit of everything: combiner stages, blending, the
    // alpha test, fog, two units, lighting with two lights.
    static void material() {
        u32* r = pica_regs.reg;
        const u32 bases[] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
        for (u32 s = 0; s < 6; s++) {
            r[bases[s]] = 0x00E30E30 + s;
            r[bases[s] + 1] = 0x00001100 * (s + 1);
            r[bases[s] + 2] = 0x00010001 * (s % 10);
            r[bases[s] + 3] = 0x11223344;
            r[bases[s] + 4] = 0x00010001;
        }
        r[0x0E0] = 0x00010F05;
        r[0x100] = 1u << 8;
        r[0x101] = 0x76540000;
        r[0x103] = 0x80808080;  // blend constants
        r[0x104] = 0x00008051;  // alpha test on, greater, reference 0x80
        r[0x107] = 0x00000F00;
        r[0x113] = 0xF;
        r[0x080] = 0x3;
        r[0x083] = 0x00000006;  // filters
        r[0x093] = 0x00000006;
        r[0x08F] = 1;
        r[0x1C2] = 1;
        r[0x1C3] = 0x00000040;  // configuration 4
        r[0x1C4] = 0;
        r[0x1D9] = 0x10;
        r[0x1D0] = 0x2222222;
        r[0x1D1] = 0x1234567;
        r[0x1D2] = 0x7654321;
        r[0x140] = 0x3FF003FF;  // light 0 specular 0
        r[0x149] = 0x3;
        r[0x159] = 0x1;
    }
};

TEST_F(Key, HashTakesEveryBitIntoTheTablesIndex) {
    const PicaPipelineKey zero{};
    const u32 mask = pica_vk_pipeline_slots - 1;
    std::set<u32> slots{pica_vk_key_hash(zero) & mask};
    for (u32 w = 0; w < 44; w++)
        for (u32 b = 0; b < 32; b++) {
            PicaPipelineKey k{};
            k.w[w] = 1u << b;
            EXPECT_NE(pica_vk_key_hash(k), pica_vk_key_hash(zero)) << w << " " << b;
            EXPECT_FALSE(pica_vk_key_equal(k, zero));
            slots.insert(pica_vk_key_hash(k) & mask);
        }
    // 1,409 keys a bit apart over 32,768 slots: about as few share a slot as
    // with random slots (some 30).
    EXPECT_GT(slots.size(), 1409u * 95 / 100);
    PicaPipelineKey same{};
    EXPECT_TRUE(pica_vk_key_equal(same, zero));
    EXPECT_EQ(pica_vk_key_hash(same), pica_vk_key_hash(zero));
}

TEST_F(Key, WordsOfAPlainDraw) {
    material();
    const PicaPipelineKey k = key(1);
    EXPECT_EQ(k.w[0], 0x34567890u);
    EXPECT_EQ(k.w[1], 0x12u);
    EXPECT_EQ(k.w[2], 0x76540000u);
    EXPECT_EQ(k.w[3], 0x01000F01u);  // variant 1, no depth target, mask F, blend on
    EXPECT_EQ(k.w[4], 0u);
    EXPECT_EQ(k.w[5], 1u);
    EXPECT_EQ(k.w[6], 0x00E30E30u & 0xFFF0FFF);
    EXPECT_EQ(k.w[12], 0x00001100u);
    EXPECT_EQ(k.w[18], 0u);
    EXPECT_EQ(k.w[19], 0x00010001u);
    EXPECT_EQ(k.w[24], 0x00010001u);
    EXPECT_EQ(k.w[30], 0x00010F05u);
    EXPECT_EQ(k.w[31], 0x51u);
    EXPECT_EQ(k.w[32], 0x3u);
    EXPECT_EQ(k.w[33], 1u);
    EXPECT_EQ(k.w[43], 0u);
    EXPECT_EQ(key(0).w[3], 0x00000F01u);
}

TEST_F(Key, RunTimeStateLeavesTheKeyAlone) {
    material();
    const PicaPipelineKey base = key();
    struct Case {
        const char* what;
        u32 reg, value;
    } cases[] = {
        {"combiner constant colour", 0x0C3, 0x01020304},
        {"alpha reference", 0x104, 0x0000C051},
        {"blend constants", 0x103, 0x12345678},
        {"texture filters", 0x083, 0x00000000},
        {"light colour", 0x140, 0x00100010},
        {"light ambient", 0x143, 0x3FF},
        {"fog colour", 0x0E1, 0x00FF00FF},
        {"light position", 0x144, 0x3C003C00},
    };
    for (const Case& c : cases) {
        const u32 old = pica_regs.reg[c.reg];
        pica_regs.reg[c.reg] = c.value;
        EXPECT_TRUE(pica_vk_key_equal(key(), base)) << c.what;
        pica_regs.reg[c.reg] = old;
    }
    // And what a pipeline bakes in does change it.
    const Case baked[] = {
        {"stage source", 0x0D0, 0x00F00F0F}, {"stage mode", 0x0C2, 0x00080008}, {"alpha function", 0x104, 0x00008061},
        {"fog mode", 0x0E0, 0x00010F00},     {"blend function", 0x101, 0x1},    {"unit enable", 0x080, 0x1},
        {"light count", 0x1C2, 0},           {"lighting off", 0x08F, 0},        {"w buffer", 0x06D, 1},
    };
    for (const Case& c : baked) {
        const u32 old = pica_regs.reg[c.reg];
        pica_regs.reg[c.reg] = c.value;
        EXPECT_FALSE(pica_vk_key_equal(key(), base)) << c.what;
        pica_regs.reg[c.reg] = old;
    }
}

// Each operand of each combiner stage (three colour operands of four bits,
// three alpha operands of three) is baked into the stage's key word: a
// draw whose operand differs from another's gets its own pipeline.
TEST_F(Key, EveryOperandOfEveryCombinerStage) {
    const u32 operand_reg[6] = {0x0C1, 0x0C9, 0x0D1, 0x0D9, 0x0F1, 0x0F9};
    struct Field {
        const char* name;
        u32 shift, top;  // the field's lowest bit and its largest value
    } fields[] = {{"colour 1", 0, 15}, {"colour 2", 4, 15}, {"colour 3", 8, 15},
                  {"alpha 1", 12, 7},  {"alpha 2", 16, 7},  {"alpha 3", 20, 7}};
    const PicaPipelineKey base = key();
    for (u32 stage = 0; stage < 6; stage++) {
        for (const Field& f : fields) {
            for (u32 value : {1u, f.top}) {
                pica_regs.reg[operand_reg[stage]] = value << f.shift;
                const PicaPipelineKey k = key();
                EXPECT_FALSE(pica_vk_key_equal(k, base)) << "stage " << stage << " " << f.name << " " << value;
                EXPECT_EQ(k.w[12 + stage], value << f.shift) << "stage " << stage << " " << f.name << " " << value;
            }
            pica_regs.reg[operand_reg[stage]] = 0;
        }
    }
}

TEST_F(Key, LogicOpsAndTheColourMask) {
    pica_regs.reg[0x113] = 1;
    pica_regs.reg[0x107] = 0x00000A00;
    pica_regs.reg[0x101] = 0x76540000;  // not used without blending
    struct Case {
        u32 op, mask;
        const char* line;
    } cases[] = {
        {3, 0xA, ""},  {0, 0xA, ""}, {6, 0x0, ""}, {11, 0xA, "pica: logic op 11 drawn as Copy\n"},
        {11, 0xA, ""},  // said once
    };
    for (const Case& c : cases) {
        pica_regs.reg[0x102] = c.op;
        testing::internal::CaptureStderr();
        const PicaPipelineKey k = key();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.op;
        EXPECT_EQ((k.w[3] >> 8) & 0xFF, c.mask) << c.op;
        EXPECT_EQ(k.w[2], 0u);
        EXPECT_EQ(k.w[3] & 0xFF, 0u);
    }
    // No colour write at all: mask 0 whatever 0x107 says.
    pica_regs.reg[0x113] = 0;
    pica_regs.reg[0x102] = 3;
    EXPECT_EQ((key().w[3] >> 8) & 0xFF, 0u);
}

TEST_F(Key, BorderWrapBitsOnlyForEnabledUnits) {
    struct Case {
        u32 enable, p0, p1, p2, word;
    } cases[] = {
        {0x0, 0x1100, 0x1100, 0x1100, 0x0}, {0x1, 0x1000, 0x1100, 0x1100, 0x10001},
        {0x1, 0x0100, 0, 0, 0x20001},       {0x2, 0x1100, 0x1100, 0, 0xC0002},
        {0x2004, 0, 0, 0x1100, 0x302004},   {0x7, 0x2200, 0x3300, 0x1000, 0x100007},  // only wrap mode 1 is the border
    };
    for (const Case& c : cases) {
        pica_regs.reg[0x080] = c.enable;
        pica_regs.reg[0x083] = c.p0;
        pica_regs.reg[0x093] = c.p1;
        pica_regs.reg[0x09B] = c.p2;
        EXPECT_EQ(key().w[32], c.word) << std::hex << c.enable << " " << c.p0;
    }
}

TEST_F(Key, PlainDepthByte) {
    struct Case {
        u32 zbuf, scale, offset;
        int dbg;
        u32 plain;
    } cases[] = {
        {1, 0xBF0000, 0, 0, 1},
        {0, 0xBF0000, 0, 0, 0},
        {1, 0x3F0000, 0, 0, 0},
        {1, 0xBF0000, 0x3F0000, 0, 0},
        {1, 0xBF0000, 0x800000, 0, 1},  // bit 23 (the sign of zero) is not looked at
        {0, 0, 0, 7, 1},
    };
    for (const Case& c : cases) {
        pica_regs.reg[0x06D] = c.zbuf;
        pica_regs.reg[0x04D] = c.scale;
        pica_regs.reg[0x04E] = c.offset;
        pica_vk_dbg_mode = c.dbg;
        const PicaPipelineKey k = key();
        EXPECT_EQ(k.w[4], c.plain) << c.zbuf << " " << std::hex << c.scale << " " << c.offset;
        EXPECT_EQ(k.w[34], c.zbuf);
    }
}

TEST_F(Key, LightingWords) {
    u32* r = pica_regs.reg;
    r[0x08F] = 1;
    // Configuration 1 (FR, RR) and G = 0: the D0 and D1 fields go.
    r[0x1C2] = 0;
    r[0x1C3] = 0x1000001C;  // configuration 1, bump mode 1, C bits 2-3
    r[0x1C4] = 0;
    r[0x1D9] = 0;
    r[0x1D0] = 0x2222222;
    r[0x1D1] = 0x7777777;
    r[0x1D2] = 0x7777777;
    PicaPipelineKey k = key();
    EXPECT_EQ(k.w[33], 1u);
    EXPECT_EQ(k.w[35], 0x1000001Cu);  // FR in use keeps bits 2-3
    EXPECT_EQ(k.w[37], 0u);
    // D0 (0-3), D1 (4-7) out; SP (8-11, light 0's spot on), FR (12-15), RR (24-27) in.
    EXPECT_EQ(k.w[39], 0x2002200u);
    EXPECT_EQ(k.w[40], 0x7007700u);
    EXPECT_EQ(k.w[41], 0x7007700u);
    // FR switched off: bits 2-3 go, and its field.
    r[0x1C4] = 1u << 19;
    k = key();
    EXPECT_EQ(k.w[35], 0x10000010u);
    EXPECT_EQ(k.w[36], 1u << 19);
    EXPECT_EQ(k.w[40], 0x7000700u);

    // Three lights in slots 1, 2 and 5.
    r[0x1C2] = 2;
    r[0x1C3] = 0x00000080;  // configuration 8: every table
    r[0x1C4] = 0xFFFFFFFF;
    r[0x1D9] = 0x76543521;
    r[0x159] = 0x5;
    r[0x169] = 0xA;
    r[0x199] = 0xF;
    r[0x179] = 0x3;  // light 3 is not lit
    k = key();
    EXPECT_EQ(k.w[37], 2u);
    EXPECT_EQ(k.w[38], 0x521u);
    EXPECT_EQ(k.w[42], 0xF00A50u);
    // keep: the six tables' bits and lights 1, 2, 5's spot and distance bits.
    EXPECT_EQ(k.w[36], 0x007B0000u | 0x26u << 8 | 0x26u << 24);
    EXPECT_EQ(k.w[35], 0x80u);
    EXPECT_EQ(k.w[39], 0u);  // every table and spot switched off in G

    // Eight lights: every nibble of the permutation.
    r[0x1C2] = 7;
    r[0x1D9] = 0xFEDCBA98;
    EXPECT_EQ(key().w[38], 0x76543210u);

    // Without lighting specialisation only the marker.
    pica_vk_light_spec = 0;
    k = key();
    EXPECT_EQ(k.w[37], 0x80000000u);
    for (u32 i : {35u, 36u, 38u, 39u, 40u, 41u, 42u}) EXPECT_EQ(k.w[i], 0u) << i;
    // Lighting disabled by 0x1C6: nothing.
    pica_vk_light_spec = 1;
    r[0x1C6] = 1;
    k = key();
    for (u32 i = 33; i <= 42; i++) EXPECT_EQ(k.w[i], 0u) << i;
}

TEST_F(Key, DebugModesClearTheirParts) {
    material();
    pica_regs.reg[0x06D] = 1;
    pica_vk_dbg_mode = 5;  // nolight
    PicaPipelineKey k = key();
    EXPECT_EQ(k.w[33], 0u);
    EXPECT_EQ(k.w[34], 1u);
    for (u32 i = 35; i <= 42; i++) EXPECT_EQ(k.w[i], 0u);
    EXPECT_EQ(k.w[32], 3u);
    pica_vk_dbg_mode = 6;  // notex
    k = key();
    EXPECT_EQ(k.w[32], 0u);
    EXPECT_EQ(k.w[33], 1u);
}

TEST_F(Key, NoSpecLeavesOnlyTheFixedWords) {
    material();
    plat::env_set("VXN_VK_NOSPEC", "1");
    pica_vk_key_forget_for_test();
    pica_vk_static_ds = 1;
    const PicaPipelineKey a = key();
    for (u32 i = 5; i <= 42; i++) EXPECT_EQ(a.w[i], 0u) << i;
    EXPECT_EQ(a.w[43], 0x80000000u);  // the static word stays
    // Two very different materials share their key.
    std::memset(&pica_regs, 0, sizeof pica_regs);
    material();
    pica_regs.reg[0x0C0] = 0;
    pica_regs.reg[0x0E0] = 0;
    pica_regs.reg[0x1C3] = 0x80;
    EXPECT_TRUE(pica_vk_key_equal(key(), a));
    // The generic form of a specialised key is the NOSPEC key.
    plat::env_unset("VXN_VK_NOSPEC");
    pica_vk_key_forget_for_test();
    material();
    const PicaPipelineKey s = key();
    EXPECT_EQ(s.w[5], 1u);
    EXPECT_TRUE(pica_vk_key_equal(pica_vk_generic_key(s), a));
}

// Registers are the game's: any state gives a whole key, the same twice,
// whose words 5-42 are the specialisation constants and nothing beyond
// the masks the key uses.
TEST_F(Key, RandomRegisterStates) {
    std::mt19937 rng(54);
    for (int round = 0; round < 2000; round++) {
        for (u32& r : pica_regs.reg) r = rng();
        pica_vk_light_spec = round & 1;
        pica_vk_static_ds = (round >> 1) & 1;
        const PicaPipelineKey a = key(), b = key();
        ASSERT_TRUE(pica_vk_key_equal(a, b));
        EXPECT_EQ(a.w[5], 1u);
        EXPECT_EQ(a.w[4] & ~1u, 0u);
        EXPECT_EQ(a.w[3] & 0xFFFEF0FE, 0x01000000u & 0xFFFEF0FE);
        for (u32 s = 0; s < 6; s++) EXPECT_EQ(a.w[6 + s] & ~0xFFF0FFFu, 0u);
        EXPECT_EQ(a.w[31] & ~0x71u, 0u);
        EXPECT_EQ(a.w[32] & ~0x3F2007u, 0u);
        EXPECT_LE(a.w[33], 1u);
        if (a.w[37] != 0x80000000u) {
            EXPECT_LE(a.w[37], 7u);
        }
        // No depth target is bound here: of the static word only the cull
        // mode can be set (PICA 1 culls back faces, 2 front faces).
        const u32 cull = (pica_regs.reg[0x040] & 3) == 1 ? 2u : (pica_regs.reg[0x040] & 3) == 2 ? 1u : 0u;
        EXPECT_EQ(a.w[43], pica_vk_static_ds ? 0x80000000u | cull : 0u);
        const PicaPipelineKey g = pica_vk_generic_key(a);
        for (u32 i = 5; i <= 42; i++) ASSERT_EQ(g.w[i], 0u);
    }
}

// ---- The table

std::atomic<int> made{0};
std::set<u32> refuse;  // fake maker refuses keys with these word 6 values
VkPipeline fake_maker(const PicaPipelineKey& k) {
    made++;
    if (refuse.count(k.w[6])) return VK_NULL_HANDLE;
    return reinterpret_cast<VkPipeline>(uintptr_t(0x1000 + k.w[6] * 2 + (k.w[5] ? 1 : 0)));
}

PicaPipelineKey spec_key(u32 n) {
    PicaPipelineKey k{};
    k.w[5] = 1;
    k.w[6] = n;
    return k;
}

VkPipeline handle(u32 n, bool spec) {
    return reinterpret_cast<VkPipeline>(uintptr_t(0x1000 + n * 2 + (spec ? 1 : 0)));
}

// Stores an entry's pipeline as a compile thread does.
void compile(int number) {
    ASSERT_GE(number, 0);
    PicaPipelineEntry* e = pica_vk_pipeline_at(u32(number));
    ASSERT_NE(e, nullptr);
    e->pipeline.store(pica_vk_create_pipeline(e->key));
    e->ready.store(1);
}

class Table : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* s : {"VXN_VK_SYNC_PIPES", "VXN_VK_PIPE_TRACE", "VXN_VK_PIPE_THREADS"}) plat::env_unset(s);
        pica_vk_pipeline_threads_for_test(false);
        pica_vk_pipeline_maker_for_test(fake_maker);
        pica_vk_pipeline_reset_for_test();
        made = 0;
        refuse.clear();
    }
    void TearDown() override {
        for (const char* s : {"VXN_VK_SYNC_PIPES", "VXN_VK_PIPE_TRACE", "VXN_VK_PIPE_THREADS"}) plat::env_unset(s);
        pica_vk_pipeline_reset_for_test();
        pica_vk_pipeline_threads_for_test(false);
        pica_vk_pipeline_maker_for_test(nullptr);
    }
};

TEST_F(Table, LookupInsertsOnceAndStamps) {
    PicaPipelineEntry* a = pica_vk_pipeline(spec_key(1), false, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ready.load(), 0);
    EXPECT_EQ(pica_vk_table_changed.load(), 1);
    EXPECT_EQ(a->last_use, 1u);
    PicaPipelineEntry* b = pica_vk_pipeline(spec_key(2), false, false);
    EXPECT_NE(a, b);
    EXPECT_EQ(pica_vk_pipeline(spec_key(1), false, false), a);
    EXPECT_EQ(a->last_use, 3u);
    EXPECT_EQ(pica_vk_pipeline_count(), 2u);
    EXPECT_EQ(made, 0);
    // Compile now: ready on return.
    PicaPipelineEntry* c = pica_vk_pipeline(spec_key(3), true, false);
    EXPECT_EQ(c->ready.load(), 1);
    EXPECT_EQ(c->pipeline.load(), handle(3, true));
    EXPECT_EQ(pica_vk_pipeline_created.load(), 1);
    // Only the queued two are in the ring.
    EXPECT_EQ(pica_vk_ring_take_for_test(), 0);
    EXPECT_EQ(pica_vk_ring_take_for_test(), 1);
    EXPECT_EQ(pica_vk_ring_take_for_test(), -1);
}

TEST_F(Table, KeysThatShareTheirSlotBothResolve) {
    // Find two keys whose hashes share the low 15 bits.
    const u32 slot = pica_vk_key_hash(spec_key(0)) & 0x7FFF;
    u32 other = 1;
    while ((pica_vk_key_hash(spec_key(other)) & 0x7FFF) != slot) other++;
    PicaPipelineEntry* a = pica_vk_pipeline(spec_key(0), true, false);
    PicaPipelineEntry* b = pica_vk_pipeline(spec_key(other), true, false);
    ASSERT_NE(a, b);
    EXPECT_EQ(pica_vk_pipeline(spec_key(0), false, false), a);
    EXPECT_EQ(pica_vk_pipeline(spec_key(other), false, false), b);
    EXPECT_EQ(b->pipeline.load(), handle(other, true));
}

TEST_F(Table, UrgentEntriesGoFirst) {
    pica_vk_pipeline(spec_key(10), false, false);  // A
    pica_vk_pipeline(spec_key(11), false, false);  // B
    pica_vk_pipeline(spec_key(12), false, true);   // C, urgent
    pica_vk_pipeline(spec_key(13), false, true);   // D, urgent: before C
    EXPECT_EQ(pica_vk_ring_take_for_test(), 3);
    EXPECT_EQ(pica_vk_ring_take_for_test(), 2);
    EXPECT_EQ(pica_vk_ring_take_for_test(), 0);
    EXPECT_EQ(pica_vk_ring_take_for_test(), 1);
    EXPECT_EQ(pica_vk_ring_take_for_test(), -1);
}

TEST_F(Table, AtOnceRuleOfATarget) {
    u32 last = 0, frames = 0;
    // 320 x 240 is not small; 76,799 pixels are.
    EXPECT_FALSE(pica_vk_at_once_allowed(&last, &frames, 100, 320, 240));
    frames = 0;
    EXPECT_TRUE(pica_vk_at_once_allowed(&last, &frames, 100, 76799, 1));
    // Frames 100..106 are seven frames; the eighth loses the right.
    for (u32 f = 100; f <= 106; f++) {
        EXPECT_TRUE(pica_vk_at_once_allowed(&last, &frames, f, 128, 128)) << f;
        EXPECT_TRUE(pica_vk_at_once_allowed(&last, &frames, f, 128, 128)) << f;  // same frame
    }
    EXPECT_FALSE(pica_vk_at_once_allowed(&last, &frames, 107, 128, 128));
    EXPECT_FALSE(pica_vk_at_once_allowed(&last, &frames, 108, 128, 128));
    // A one-frame gap gives it back.
    EXPECT_TRUE(pica_vk_at_once_allowed(&last, &frames, 110, 128, 128));
    EXPECT_EQ(frames, 1u);
}

TEST_F(Table, ChoiceOfADrawsPipeline) {
    // At once: made now and used.
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(1), true, 0), handle(1, true));
    EXPECT_EQ(made, 1);
    // Not at once: queued; its generic is queued urgent; nothing ready yet,
    // so the draw is skipped.
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(2), false, 0), VK_NULL_HANDLE);
    EXPECT_EQ(pica_vk_pipeline_count(), 3u);
    const int generic = pica_vk_ring_take_for_test();
    EXPECT_EQ(pica_vk_pipeline_at(u32(generic))->key.w[5], 0u);
    compile(generic);
    // The generic pipeline draws until the own one is ready.
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(2), false, 0), handle(0, false));
    compile(pica_vk_ring_take_for_test());
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(2), false, 0), handle(2, true));
    // A queued entry drawn into a small target gets an at-once pipeline,
    // made once.
    pica_vk_pipeline(spec_key(4), false, false);
    made = 0;
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(4), true, 0), handle(4, true));
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(4), true, 0), handle(4, true));
    EXPECT_EQ(made, 1);
    // A generic key without its pipeline skips.
    PicaPipelineKey g{};
    g.w[3] = 1;
    EXPECT_EQ(pica_vk_choose_pipeline(g, false, 0), VK_NULL_HANDLE);
}

TEST_F(Table, SyncPipesMakesEveryNewPipelineAtOnce) {
    plat::env_set("VXN_VK_SYNC_PIPES", "1");
    pica_vk_pipeline_reset_for_test();
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(7), false, 0), handle(7, true));
    EXPECT_EQ(pica_vk_ring_take_for_test(), -1);
}

TEST_F(Table, AFailedCreationDrawsWithTheGenericPipeline) {
    refuse = {5};
    // Made at once and refused: one line, and the generic pipeline is asked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(5), true, 0), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: pipeline creation failed\n");
    PicaPipelineEntry* e = pica_vk_pipeline(spec_key(5), false, false);
    EXPECT_EQ(e->ready.load(), 1);
    EXPECT_EQ(e->pipeline.load(), VK_NULL_HANDLE);
    compile(pica_vk_ring_take_for_test());  // the generic, queued urgent
    // Its material is drawn by the generic pipeline from now on, not hidden,
    // and nothing more is said or made.
    made = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) EXPECT_EQ(pica_vk_choose_pipeline(spec_key(5), false, 0), handle(0, false));
    for (int i = 0; i < 3; i++) EXPECT_EQ(pica_vk_choose_pipeline(spec_key(5), true, 0), handle(0, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(made, 0);
    // The same for a failed at-once pipeline of a queued entry: tried once.
    refuse = {6};
    pica_vk_pipeline(spec_key(6), false, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(6), true, 0), handle(0, false));
    EXPECT_EQ(pica_vk_choose_pipeline(spec_key(6), true, 0), handle(0, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: pipeline creation failed\n");
    EXPECT_EQ(made, 1);
}

TEST_F(Table, FailureLinesAreLimited) {
    for (u32 i = 0; i < 60; i++) refuse.insert(i);
    testing::internal::CaptureStderr();
    for (u32 i = 0; i < 60; i++) EXPECT_EQ(pica_vk_pipeline(spec_key(i), true, false)->pipeline.load(), VK_NULL_HANDLE);
    const std::string out = testing::internal::GetCapturedStderr();
    std::string want;
    for (int i = 0; i < 49; i++) want += "pica_vk: pipeline creation failed\n";
    want += "pica_vk: pipeline creation failed (no more of these)\n";
    EXPECT_EQ(out, want);
}

TEST_F(Table, TheTableFillsOnce) {
    for (u32 i = 0; i < pica_vk_pipeline_limit; i++) ASSERT_NE(pica_vk_pipeline(spec_key(i), false, false), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_pipeline(spec_key(pica_vk_pipeline_limit), false, false), nullptr);
    EXPECT_EQ(pica_vk_pipeline(spec_key(pica_vk_pipeline_limit + 1), false, false), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_vk: the pipeline table is full (16384): new effects draw with their generic pipeline\n");
    // Known keys still resolve.
    EXPECT_EQ(pica_vk_pipeline(spec_key(77), false, false), pica_vk_pipeline_at(77));
    // The ring held every entry once.
    u32 taken = 0;
    while (pica_vk_ring_take_for_test() >= 0) taken++;
    EXPECT_EQ(taken, pica_vk_pipeline_limit);
}

TEST_F(Table, TraceLines) {
    plat::env_set("VXN_VK_PIPE_TRACE", "1");
    pica_vk_pipeline_reset_for_test();
    PicaPipelineKey k = spec_key(0x21);
    k.w[0] = 0xABCD;
    k.w[2] = 0x55;
    k.w[3] = 0x01010F01;
    testing::internal::CaptureStderr();
    pica_vk_choose_pipeline(k, true, 0x18000040);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("vk: pipeline ("), std::string::npos) << out;
    EXPECT_NE(out.find(" ms) vs abcd blend 55/1 cmask f depth 1 nd 0 sc 1 21 0 0"), std::string::npos) << out;
    EXPECT_NE(out.find("vk: pipeline compiled on the spot for target 18000040\n"), std::string::npos) << out;
}

TEST_F(Table, PreloadMakesEveryListedPipeline) {
    for (u32 n : {0u, 1u, 64u, 65u}) {
        pica_vk_pipeline_reset_for_test();
        for (u32 i = 0; i < n; i++) ASSERT_EQ(pica_vk_preload_insert(spec_key(i).w), 1);
        if (n) {
            EXPECT_EQ(pica_vk_preload_add(spec_key(0)), 0);  // there already
        }
        EXPECT_EQ(pica_vk_table_changed.load(), 0);
        pica_vk_preload_compile(int(n));
        for (u32 i = 0; i < n; i++) {
            PicaPipelineEntry* e = pica_vk_pipeline_at(i);
            EXPECT_EQ(e->ready.load(), 1);
            EXPECT_EQ(e->pipeline.load(), handle(i, true));
            EXPECT_EQ(e->last_use, 0u);
        }
        EXPECT_EQ(pica_vk_ring_take_for_test(), -1);
    }
}

// The preload's threads: one for up to 64 pipelines, four beyond. The maker
// holds each pipeline until as many threads as the case wants have one in
// hand (up to a generous bound), so that four threads are seen only when
// four run at once.
std::mutex g_gather_lock;
std::condition_variable g_gather_cv;
std::set<std::thread::id> g_gathered;
size_t g_gather_want = 1;
std::chrono::steady_clock::time_point g_gather_until;  // a case's bound for all its waits
VkPipeline gathering_maker(const PicaPipelineKey& k) {
    std::unique_lock<std::mutex> hold(g_gather_lock);
    g_gathered.insert(std::this_thread::get_id());
    g_gather_cv.notify_all();
    g_gather_cv.wait_until(hold, g_gather_until, [] { return g_gathered.size() >= g_gather_want; });
    return fake_maker(k);
}

TEST_F(Table, SixtyFourPipelinesPreloadOnOneThreadAndSixtyFiveOnFour) {
    pica_vk_pipeline_maker_for_test(gathering_maker);
    struct Case {
        u32 pipelines, threads;
    } cases[] = {{0, 0}, {1, 1}, {64, 1}, {65, 4}, {300, 4}};
    for (const Case& c : cases) {
        pica_vk_pipeline_reset_for_test();
        {
            std::lock_guard<std::mutex> hold(g_gather_lock);
            g_gathered.clear();
            g_gather_want = c.threads;
            g_gather_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        }
        for (u32 i = 0; i < c.pipelines; i++) ASSERT_EQ(pica_vk_preload_insert(spec_key(i).w), 1);
        EXPECT_EQ(pica_vk_preload_run(), c.threads) << c.pipelines << " pipelines";
        EXPECT_EQ(g_gathered.size(), size_t(c.threads)) << c.pipelines << " pipelines: the threads that made them";
        for (u32 i = 0; i < c.pipelines; i++) ASSERT_EQ(pica_vk_pipeline_at(i)->ready.load(), 1) << i;
    }
}

TEST_F(Table, CompileThreadsMakeTheQueuedPipelines) {
    plat::env_set("VXN_VK_PIPE_THREADS", "40");  // 16 at most
    pica_vk_pipeline_threads_for_test(true);
    testing::internal::CaptureStderr();
    for (u32 i = 0; i < 200; i++) pica_vk_pipeline(spec_key(i), false, (i & 1) != 0);
    pica_vk_pipeline_wait_idle_for_test();
    const std::string out = testing::internal::GetCapturedStderr();
    for (u32 i = 0; i < 200; i++) {
        PicaPipelineEntry* e = pica_vk_pipeline_at(i);
        ASSERT_EQ(e->ready.load(std::memory_order_acquire), 1) << i;
        EXPECT_EQ(e->pipeline.load(std::memory_order_acquire), handle(i, true));
    }
    // Started once, for the whole process (another test may have started them).
    EXPECT_TRUE(out.empty() || out == "pica_vk: 16 pipeline compile threads\n") << out;
}

}  // namespace

// What the saver finds in the folder's vxn_shaders.bin: the pipelines'
// w[6] in the file's order (empty when there is no file).
std::vector<u32> saved_pipelines(const std::string& folder) {
    std::string text;
    if (plat::file_read_regular(folder + "/vxn_shaders.bin", 1 << 24, &text) != plat::ReadResult::Read) return {};
    const std::vector<u8> b(text.begin(), text.end());
    PicaVkSeed seed;
    EXPECT_EQ(pica_vk_seed_parse(b.data(), b.size(), pica_vk_seed_version(video_vk11_mode != 0, pica_vk_static_ds != 0),
                                 true, &seed),
              PicaVkSeedRead::read);
    std::vector<u32> out;
    for (const PicaVkSeedPipeline& p : seed.pipelines) out.push_back(p.key[6]);
    return out;
}

// A batch end hands the saver the ready pipelines, most recently used
// first, once something changed and at most every 5 s; a pipeline made
// while the cache files are off clears its flag without a snapshot.
TEST_F(Table, TheSaverIsHandedTheReadyPipelinesAtMostEveryFiveSeconds) {
    char folder[] = "/tmp/saver-trigger-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    pica_vk_cache_folder_for_test(folder);
    pica_vk_saver_trigger_reset_for_test();
    pica_hw_set_cache_files(true);
    plat::env_unset("VXN_NO_PRELOAD");
    pica_hw_shaders_dirty_take();
    pica_vk_table_changed.store(0);
    pica_vk_pipeline_created.store(0);
    EXPECT_FALSE(pica_vk_saver_trigger(0));

    pica_vk_pipeline(spec_key(1), true, false);
    pica_vk_pipeline(spec_key(2), false, false);  // queued, not ready: not saved
    pica_vk_pipeline(spec_key(3), true, false);
    EXPECT_TRUE(pica_vk_saver_trigger(1000));
    pica_vk_saver_wait();
    EXPECT_EQ(saved_pipelines(folder), (std::vector<u32>{3, 1}));
    EXPECT_EQ(pica_vk_table_changed.load(), 0);
    EXPECT_EQ(pica_vk_pipeline_created.load(), 0);
    EXPECT_FALSE(pica_vk_saver_trigger(2000));  // nothing new

    pica_vk_pipeline(spec_key(4), true, false);
    EXPECT_FALSE(pica_vk_saver_trigger(5999));
    EXPECT_TRUE(pica_vk_saver_trigger(6000));
    pica_vk_saver_wait();
    EXPECT_EQ(saved_pipelines(folder), (std::vector<u32>{4, 3, 1}));

    // The renderer front's mark alone asks for a snapshot.
    pica_hw_shaders_dirty();
    EXPECT_TRUE(pica_vk_saver_trigger(11000));
    pica_vk_saver_wait();
    EXPECT_EQ(pica_hw_shaders_dirty_take(), 0);

    pica_hw_set_cache_files(false);
    pica_vk_pipeline(spec_key(5), true, false);
    EXPECT_TRUE(pica_vk_saver_trigger(16000));
    pica_vk_saver_wait();
    EXPECT_EQ(saved_pipelines(folder), (std::vector<u32>{4, 3, 1}));
    EXPECT_EQ(pica_vk_pipeline_created.load(), 0);
    EXPECT_EQ(pica_vk_table_changed.load(), 1);  // kept for a save with the files on

    pica_hw_set_cache_files(true);
    pica_vk_cache_folder_for_test("");
    pica_vk_saver_trigger_reset_for_test();
    std::filesystem::remove_all(folder);
}
