// A bounded random-mutation test of loading the kernel's sections: KERN and
// OBJS of a parked machine, damaged at random (bits flipped, words set to
// the values counts and indices go wrong at, bytes cut off or put in), are
// loaded over it again and again. No load may crash, a refused one must
// leave the machine exactly as it was (the sections saved from it again are
// the same bytes), and one that was taken must give way to the good
// sections again. At the end the machine runs on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "kernel_state_support.h"
#include "kernel_svc_support.h"
#include "testgames/mkgame/fixture.h"

using namespace ksvc;
using namespace kstate;

namespace {

constexpr int rounds = 800;
constexpr u32 seed = 20240611;

const u32 edge_values[] = {0,    1,    2,   0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000, 10,      11,
                           31,   32,   33,  63,         64,         65,         255,        256,     257,
                           4095, 4096, 280, 281,        0x0A + 1,   0x24 + 1,   0x03 + 1,   0x3C + 1};

// The words where the sections' counts, indices, kinds and references lie.
std::vector<size_t> kern_words(const std::vector<u8>& kern) {
    KernLayout l = kern_layout(kern);
    std::vector<size_t> at = {0, 8, 12, 16, l.regions, l.handles, l.threads, l.timers};
    for (u32 i = 0; i < l.handle_count; i++) {
        at.push_back(l.handles + 4 + size_t(i) * 8);
        at.push_back(l.handles + 8 + size_t(i) * 8);
    }
    for (u32 i = 0; i < l.thread_count; i++) {
        size_t rec = l.threads + 4 + size_t(i) * kernel_state_thread_record_bytes;
        for (size_t field = 0; field < 24; field += 4) at.push_back(rec + field);
        at.push_back(rec + rec_r0 + 60);  // pc
        at.push_back(rec + 116);          // Thumb
    }
    for (u32 i = 0; i < l.timer_count; i++) {
        size_t t = l.timers + 4 + size_t(i) * kernel_state_timer_record_bytes;
        for (size_t field : {0, 4, 8, 12, 16, 20}) at.push_back(t + field);
    }
    return at;
}

std::vector<size_t> objs_words(const std::vector<u8>& objs) {
    std::vector<size_t> at = {0};
    for (size_t e : object_entries(objs)) {
        for (size_t field = 0; field < 48; field += 4) at.push_back(e + field);
        size_t data = e + 48 + word(objs, e + obj_name_length);
        at.push_back(data);
        at.push_back(data + 4);   // a session record's kind
        at.push_back(data + 16);  // its open flag
    }
    return at;
}

void damage(std::vector<u8>* v, const std::vector<size_t>& words, std::mt19937& rng) {
    auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
    switch (rng() % 6) {
    case 0:
        for (u32 i = 0, n = 1 + rng() % 4; i < n && !v->empty(); i++) (*v)[pick(v->size())] ^= u8(1u << (rng() % 8));
        break;
    case 1:
        if (v->size() >= 4) put_word(v, pick(v->size() / 4) * 4, edge_values[pick(std::size(edge_values))]);
        break;
    case 2:
    case 3: {
        size_t at = words[pick(words.size())];
        u32 value =
            rng() % 3 == 0 ? word(*v, at) + (rng() % 2 ? 1 : u32(-1)) : edge_values[pick(std::size(edge_values))];
        put_word(v, at, value);
        break;
    }
    case 4: v->resize(pick(v->size())); break;
    default: {
        std::vector<u8> extra(1 + rng() % 8);
        for (u8& b : extra) b = u8(rng());
        v->insert(v->begin() + std::ptrdiff_t(pick(v->size() + 1)), extra.begin(), extra.end());
        break;
    }
    }
}

class KernelStateFuzz : public OnFakeClock {};

}  // namespace

TEST_F(KernelStateFuzz, DamagedSectionsNeverCrashAndARefusedOneLeavesTheMachineAsItWas) {
    const std::string folder = mkgame_test_folder("kstate");
    Machine m = build_machine(folder + "/save");
    const int waiter_slot = m.waiter->slot, arbiter_slot = m.arbiter->slot;
    ASSERT_EQ(kernel_pause(1000), 0);
    ASSERT_EQ(kernel_park_threads(5000), 0);
    // The sections as a load gives them back: a load keeps nothing of what
    // no save of this machine can have (a mutex of a thread that is gone
    // comes back free).
    ASSERT_EQ(load(save()), 0);
    const Sections good = save();
    const std::vector<size_t> hot_kern = kern_words(good.kern), hot_objs = objs_words(good.objs);
    std::mt19937 rng(seed);
    int refused = 0, taken = 0;
    std::string err = stderr_of([&] {
        for (int round = 0; round < rounds; round++) {
            Sections bad = good;
            u32 which = rng() % 10;
            if (which < 5 || which == 9) damage(&bad.kern, hot_kern, rng);
            if (which >= 5) damage(&bad.objs, hot_objs, rng);
            if (load(bad) != 0) {
                refused++;
                if (save() != good) {
                    ADD_FAILURE() << "round " << round << ": a refused load changed the machine";
                    return;
                }
            } else {
                taken++;
                if (load(good) != 0 || save() != good) {
                    ADD_FAILURE() << "round " << round << ": the good sections did not come back over a taken load";
                    return;
                }
            }
        }
    });
    EXPECT_GT(refused, rounds / 4);
    EXPECT_GT(taken, 0);
    kernel_restart_threads();
    GuestThread* waiter = kernel_thread_at(waiter_slot);
    GuestThread* arbiter = kernel_thread_at(arbiter_slot);
    ASSERT_TRUE(wait_until([&] { return blocked_in(waiter, svc_wait1) && blocked_in(arbiter, svc_arbitrate); }));
    call(svc_signal_event, {m.event});
    call(svc_arbitrate, {0, m.word_address, arbitrate_signal, 1});
    ASSERT_TRUE(wait_until([&] { return ended(waiter) && ended(arbiter); }));
    EXPECT_EQ(result_r0(m.waiter_program, 1), kernel_result_ok);
    EXPECT_EQ(result_r0(m.arbiter_program, 0), kernel_result_ok);
}
