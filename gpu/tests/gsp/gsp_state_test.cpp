// The GSP in the quick save: the drain that lets the GX thread finish and
// keeps the GSP lock, and the "GSP " section written and read back, refused
// whole when it does not hold together, and loaded under random damage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_internal.h"
#include "gsp_test_support.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_state.h"
#include "state/state_buffer.h"

using namespace gspt;

namespace {

constexpr u32 list_at = 0x00300000;
// Offsets in the section: shared memory, thread count, 4 events, 2 x 5
// screen words, LCD flag, frames, held, N, then the pairs.
constexpr size_t at_shared = 0, at_threads = 4, at_events = 8, at_screens = 24, at_lcd = 64, at_frames = 68,
                 at_held = 72, at_n = 76, at_pairs = 80;

// Whether another thread finds the GSP lock taken.
bool lock_taken_elsewhere() {
    bool taken = false;
    std::thread([&] {
        if (gsp_mutex().try_lock())
            gsp_mutex().unlock();
        else
            taken = true;
    }).join();
    return taken;
}

std::vector<u8> saved() {
    StateBuffer out;
    gsp_lock();
    gsp_state_write(&out);
    gsp_unlock();
    std::vector<u8> bytes(out.data, out.data + out.size);
    std::free(out.data);
    return bytes;
}

// Loads the bytes: the reader's result and whether it stayed sound.
bool load(const std::vector<u8>& bytes, int* result = nullptr) {
    StateReader in{bytes.data(), bytes.size()};
    gsp_lock();
    const int r = gsp_state_read(&in);
    gsp_unlock();
    if (result) *result = r;
    return r == 0 && !in.damaged;
}

template <typename T>
void poke(std::vector<u8>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

u32 peek32(const std::vector<u8>& b, size_t at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class GspState : public Gsp {
protected:
    void SetUp() override {
        Gsp::SetUp();
        // The kernel's section starts the numbering afresh, as in a save,
        // where it comes before the GSP's.
        StateBuffer kern;
        kernel_state_save(&kern);
        std::free(kern.data);
    }
    // A GSP in the middle of things: two queues, both screens, the LCD flag,
    // a VBlank held back, register words at both ends of the shadow.
    void busy() {
        add_queue();
        gsp_lock();
        gsp_screens()[0] = ScreenInfo{0x18000000, 0x2D0, 1, 1, 0x18046500};
        gsp_screens()[1] = ScreenInfo{0x18100000, 0x1E0, 3, 1, 0};
        gsp_lcd_regs_changed() = true;
        gsp_vblank_restore_held(true);
        u32* shadow = gsp_reg_shadow_cleared();
        shadow[0] = 0x11;
        shadow[0x1EB] = 0xABCD;
        shadow[gsp_reg_words - 1] = 0xFFFFFFFF;
        gsp_unlock();
    }
    // The GSP changed everywhere the section reaches.
    void other() {
        gsp_lock();
        gsp_screens()[0] = ScreenInfo{};
        gsp_screens()[1] = ScreenInfo{1, 2, 3, 4, 5};
        gsp_lcd_regs_changed() = false;
        gsp_vblank_restore_held(false);
        u32* shadow = gsp_reg_shadow_cleared();
        shadow[7] = 7;
        gsp_registered() = 1;
        gsp_unlock();
    }
};

}  // namespace

// A busy GX thread: one pass gives -1, the lock still held; once it has
// finished the drain gives 0, the lock held too.
TEST_F(GspState, TheDrainKeepsTheLock) {
    record(true);
    gx_enqueue(0, list_command(list_at, 0x10000));
    const u32* r = client.send("gsp::Gpu", {0x000C0000});
    ASSERT_EQ(r[1], 0u);
    ASSERT_TRUE(wait_entered(1));
    EXPECT_EQ(gsp_state_drain(1), -1);
    EXPECT_TRUE(lock_taken_elsewhere());
    gsp_unlock();
    EXPECT_FALSE(lock_taken_elsewhere());
    release();
    EXPECT_EQ(gsp_state_drain(2000), 0);
    EXPECT_TRUE(lock_taken_elsewhere());
    EXPECT_EQ(ran_count(), 1u);
    gsp_unlock();
}

// A command queued and the GX thread idle: the drain wakes it and waits.
TEST_F(GspState, TheDrainRunsWhatIsQueued) {
    record();
    gx_put(0, command_of(gx_cmd_flush, 0));
    gsp_lock();
    gx_start_thread();
    gsp_unlock();
    EXPECT_EQ(gsp_state_drain(2000), 0);
    gsp_unlock();
    EXPECT_EQ(ran_count(), 1u);
    EXPECT_EQ(gx_header(0) & 0xFF00, 0u) << "nothing left queued";
}

// Everything the section holds comes back; the game-frame counter is
// written but not put back.
TEST_F(GspState, TheSectionRoundTrips) {
    busy();
    const int threads = gsp_registered();
    const std::vector<u8> state = saved();
    ASSERT_EQ(state.size(), at_pairs + 3 * 8u);
    EXPECT_EQ(peek32(state, at_threads), u32(threads));
    EXPECT_NE(peek32(state, at_shared), 0u);
    EXPECT_NE(peek32(state, at_events), 0u);
    EXPECT_NE(peek32(state, at_events + 4), 0u);
    for (int i = threads; i < gsp_thread_limit; i++) EXPECT_EQ(peek32(state, at_events + 4 * size_t(i)), 0u);
    EXPECT_EQ(peek32(state, at_screens + 4 * 4), 0x18046500u);
    EXPECT_EQ(peek32(state, at_lcd), 1u);
    EXPECT_EQ(peek32(state, at_held), 1u);
    EXPECT_EQ(peek32(state, at_n), 3u);
    EXPECT_EQ(peek32(state, at_pairs + 8), 0x1EBu) << "pairs in increasing index order";
    EXPECT_EQ(peek32(state, at_pairs + 20), 0xFFFFFFFFu);

    other();
    KernelObject* const shared = gsp_shared_object();
    gsp_frame_stats.frames = 40;
    std::vector<u8> changed = state;
    poke<u32>(changed, at_frames, 1234);
    ASSERT_TRUE(load(changed));
    EXPECT_EQ(saved(), [&] {
        std::vector<u8> b = state;
        poke<u32>(b, at_frames, 40);
        return b;
    }());
    EXPECT_EQ(gsp_frame_stats.frames.load(), 40u) << "the counter only grows";
    EXPECT_EQ(gsp_shared_object(), shared);
    EXPECT_EQ(gsp_registered(), threads);
    EXPECT_TRUE(gsp_vblank_held());
    EXPECT_EQ(gsp_reg_shadow()[7], 0u);
    EXPECT_EQ(gsp_reg_shadow()[0x1EB], 0xABCDu);
}

// An empty shadow is written as N = 0 and read back as a zeroed shadow; a
// pair's index beyond the shadow is left out.
TEST_F(GspState, AnEmptyShadowAndIndicesBeyondIt) {
    gsp_lock();
    gsp_reg_shadow_cleared();
    gsp_unlock();
    std::vector<u8> state = saved();
    ASSERT_EQ(state.size(), size_t(at_pairs));
    EXPECT_EQ(peek32(state, at_n), 0u);
    other();
    ASSERT_TRUE(load(state));
    for (u32 i = 0; i < gsp_reg_words; i++) ASSERT_EQ(gsp_reg_shadow()[i], 0u) << i;

    poke<u32>(state, at_n, 2);
    for (u32 v : {gsp_reg_words, 5u, 3u, 9u}) state.insert(state.end(), {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)});
    ASSERT_TRUE(load(state));
    EXPECT_EQ(gsp_reg_shadow()[3], 9u);
    u32 nonzero = 0;
    for (u32 i = 0; i < gsp_reg_words; i++) nonzero += gsp_reg_shadow()[i] != 0;
    EXPECT_EQ(nonzero, 1u);
}

// A section that does not hold together is refused with one line, the reader
// damaged, and nothing of it taken.
TEST_F(GspState, ASectionThatDoesNotHoldTogetherIsRefusedWhole) {
    busy();
    const std::vector<u8> good = saved();
    const u32 mutex_number = kernel_state_object_index(kernel_object_new(kernel_kind_mutex));
    const u32 event_number = peek32(good, at_events);
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<Case> cases;
    auto with = [&](const char* what, auto change) {
        std::vector<u8> b = good;
        change(b);
        cases.push_back({what, b});
    };
    with("empty", [](std::vector<u8>& b) { b.clear(); });
    with("short of its header", [](std::vector<u8>& b) { b.resize(at_n + 2); });
    with("short of a pair", [](std::vector<u8>& b) { b.resize(b.size() - 4); });
    with("five threads", [](std::vector<u8>& b) { poke<u32>(b, at_threads, 5); });
    with("a thread count with bit 31", [](std::vector<u8>& b) { poke<u32>(b, at_threads, 0x80000000u); });
    with("more pairs than there are", [](std::vector<u8>& b) { poke<u32>(b, at_n, 4); });
    with("more pairs than the shadow's words", [](std::vector<u8>& b) { poke<u32>(b, at_n, gsp_reg_words + 1); });
    with("a count of pairs near 2^32", [](std::vector<u8>& b) { poke<u32>(b, at_n, 0xFFFFFFFFu); });
    with("shared memory beyond the objects", [](std::vector<u8>& b) { poke<u32>(b, at_shared, 4000); });
    with("an event for the shared memory", [&](std::vector<u8>& b) { poke<u32>(b, at_shared, event_number); });
    with("a mutex for an event", [&](std::vector<u8>& b) { poke<u32>(b, at_events + 12, mutex_number); });
    with("bytes after its pairs", [](std::vector<u8>& b) { b.insert(b.end(), 8, 0); });

    // The check a quick load makes first, on the state's objects, refuses
    // each of them too, and takes the sound section.
    StateObjects objects;
    for (u32 n = 1; KernelObject* obj = kernel_state_object(n); n++) objects.kinds.push_back(obj->kind);
    EXPECT_EQ(gsp_state_check(StateReader{good.data(), good.size()}, objects), 0);
    for (const Case& c : cases)
        EXPECT_EQ(gsp_state_check(StateReader{c.bytes.data(), c.bytes.size()}, objects), -1) << c.what;

    other();
    const std::vector<u8> now = saved();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0;
        bool sound = true;
        const std::string err = ksvc::stderr_of([&] { sound = load(c.bytes, &result); });
        EXPECT_FALSE(sound);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(saved(), now);
        EXPECT_EQ(err, "gsp: the save state's GSP section does not hold together, so the GSP keeps its own state\n");
    }
    EXPECT_TRUE(load(good)) << "the same section unharmed loads";
}

// Random damage to a good section never breaks the load: a refused section
// changes nothing, an accepted one saves back to bytes that load again.
TEST_F(GspState, DamagedSectionsNeverBreakTheGsp) {
    busy();
    const std::vector<u8> good = saved();
    std::mt19937 rng(0x65B);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 300; round++) {
        std::vector<u8> b = good;
        const int kind = round % 3;
        if (kind == 0) {
            b.resize(std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng));
        } else {
            const int flips = 1 + int(rng() % 3);
            for (int f = 0; f < flips; f++) {
                const size_t at = rng() % b.size();
                b[at] = kind == 1 ? u8(b[at] ^ (1u << (rng() % 8))) : u8(rng());
            }
        }
        const std::vector<u8> before = saved();
        bool sound = false;
        ksvc::stderr_of([&] { sound = load(b); });
        if (!sound) {
            refused++;
            ASSERT_EQ(saved(), before) << "round " << round;
            continue;
        }
        accepted++;
        const std::vector<u8> again = saved();
        bool sound_again = false;
        ksvc::stderr_of([&] { sound_again = load(again); });
        ASSERT_TRUE(sound_again) << "round " << round;
        ASSERT_EQ(saved(), again) << "round " << round;
        ASSERT_TRUE(load(good));
    }
    EXPECT_GT(accepted, 30);
    EXPECT_GT(refused, 100);
}
