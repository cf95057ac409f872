// The slots' guest side through the frame hook, over a fake of the game's
// functions that records each call: the block beside the game's memory, the
// header, the set-up's calls in order with their arguments and what it
// writes, the release, the failed steps, and the check after a state load.
#include <gtest/gtest.h>

#include "terrain_fixture.h"

namespace {

using Slots = TerrainTest;

// The hero in the middle of area 0 at the east edge, area 1 east of it.
void two_areas(TerrainTest* t) {
    // With a half width of 32, area 0 spans x from -32 to 32 and area 1 from 32 to 96, so the hero
    // at x 30 stands 2 units from their shared edge.
    t->publish({area_at(0, 0, 0), area_at(1, 64, 0)});
    // Course 0, scene 0, and -1 for the pending value, the same state the fixture's SetUp leaves.
    t->game(0, 0, -1);
    t->hero(30, 0);
}

TEST_F(Slots, TheBlockMayEndWhereTheGamesMemoryBegins) {
    struct Case {
        u32 size;
        bool available;
    };
    // The region added below starts at 0x18000000. With 0x800000 bytes it ends exactly at
    // 0x18800000, the block's first address; one byte more makes it reach into the block.
    for (const Case c : {Case{0x800000, true}, Case{0x800001, false}}) {
        restart();
        kernel_memory_set_regions(nullptr, 0);
        kernel_memory_add_region(records_page, records_size, 3, 5);
        kernel_memory_add_region(game_heap, game_heap_size, 3, 5);
        MemoryRegion regions[3];
        // Setting the regions replaces the whole list, so the two just added are read back and
        // passed in again together with the third. Without them the game's records would no longer
        // be mapped.
        const int n = [&] {
            u32 a[3], s[3], st[3];
            const int k = kernel_memory_regions(a, s, st, 3);
            for (int i = 0; i < k; i++) regions[i] = {a[i], s[i], 3, st[i]};
            return k;
        }();
        regions[n] = {0x18000000, c.size, 3, 5};  // an exact size, as a loaded state may hold
        kernel_memory_set_regions(regions, n + 1);
        two_areas(this);
        // Six frames run in all, with the worker idle in between, so a refusal that were repeated
        // on later frames would show up in err.
        frames(3);
        ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
        frames(3);
        if (c.available) {
            EXPECT_EQ(err, "");
            // State 7 marks the block's own pages, from 0x18800000 up to 0x1C000000. The eight
            // slot heaps fit in that: they start at 0x18810000, 0x680000 apart, and the last ends
            // at 0x1BC10000.
            EXPECT_EQ(kernel_memory_state_at(0x18800000), 7u);
            EXPECT_EQ(kernel_memory_state_at(0x1BFFF000), 7u);
            EXPECT_EQ(kernel_memory_state_at(0x1C000000), 0u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_mem_range(0x18800000, 4)), 4), "NBTR");
            EXPECT_EQ(held()[0], 1);
        } else {
            EXPECT_EQ(err,
                      "embr: neighbours: the game has memory at 18000000 (800001 bytes), where they would go: none\n")
                << "once, and the block stays off";
            EXPECT_EQ(kernel_memory_state_at(0x18800000), 5u) << "the game's own";
            EXPECT_EQ(get32(0x18800000), 0u) << "nothing written";
            EXPECT_TRUE(fake.calls.empty());
            EXPECT_TRUE(embr_neighbours_work_for_test().queued.empty());
        }
    }
}

TEST_F(Slots, AFreshBlockHasItsMarkerAndEightFreeRecords) {
    two_areas(this);
    put32(0x18800004, 0x12345678);  // not the header's
    // A single frame writes the header and queues the area. The set-up comes in a later frame, so
    // all eight records are still free here.
    frame();
    EXPECT_EQ(get32(0x18800000), 0x5254424Eu);  // "NBTR"
    EXPECT_EQ(get32(0x18800004), 0x12345678u) << "bytes 4 to 15 are not written";
    // A record is five words, the area first. The records run from 0x18800010 to 0x188000B0, 20
    // bytes each.
    for (int s = 0; s < 8; s++) {
        const u32 at = 0x18800010 + 20 * u32(s);
        EXPECT_EQ(i32(get32(at)), -1) << s;
        for (u32 w = 1; w < 5; w++) EXPECT_EQ(get32(at + 4 * w), 0u) << s;
    }
    // A loaded state from before the block (no marker) starts it afresh.
    settle();
    ASSERT_EQ(held()[0], 1);
    // Only the marker is wiped; record 0 is left as it was. The next frame must therefore go by
    // the marker and clear the records itself.
    put32(0x18800000, 0);
    frame();
    EXPECT_EQ(held()[0], -1);
}

TEST_F(Slots, ASetUpAndAReleaseMakeTheGamesCallsInOrder) {
    // A set-up that succeeds prints nothing by default, as the first test shows, and this test
    // counts the loaded and unloaded lines.
    logging();
    two_areas(this);
    frame();  // queued
    settle();
    // The fake answers a heap creation with its first argument plus 0x40 and an allocation with
    // the heap plus 0x1000, which gives 0x18810040 and 0x18811040.
    const u32 heap = 0x18810000 + 0x40, data = heap + 0x1000;
    const NeighbourSlot s = embr_neighbours_slot(0);
    ASSERT_EQ(s.area, 1) << err;
    EXPECT_EQ(s.heap, heap);
    ASSERT_EQ(fake.calls.size(), 10u) << testing::PrintToString(fake.calls);
    // The fake's objects in the order it makes them.
    const u32 resource = objects_from, model = objects_from + 0x100, object = objects_from + 0x200;
    // The fake rounds each object up to 0x100 bytes, hence the spacing. The slot keeps what
    // fn_object returned, not what fn_model did, because that is the object linked into the scene
    // and freed on release.
    EXPECT_EQ(s.model, object);
    // The reach of 40 is the area's half width of 32 plus 8, as publish() builds it. The length is
    // that of the uncut file, since the cut leaves the size unchanged.
    const u32 n = u32(terrain_model("fld_o_02", 40).size());
    const std::vector<GameCall> want = {
        call(fn_heap_create, 0x18810000, 0x680000, 0x18801000, 0),
        call(fn_heap_switch, holder_at, heap),
        call(fn_alloc, n, heap, 0x80, 0),
        call(fn_resource, 0, heap, 4, 0),
        call(fn_resource_load, resource, data, n, heap),
        call(fn_resource_ready, resource, heap),
        call(fn_model, resource, 0x18801020),
        call(fn_object, 0x18801040),
        call(fn_place, object),
        call(fn_heap_switch, holder_at, 0x0CAFE000),
    };
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(fake.calls[i], want[i]) << "call " << i;
        // Comparing two GameCalls looks only at the target and the four arguments, so the margin
        // and the stack pointer need checks of their own.
        EXPECT_EQ(fake.calls[i].stack_margin, 512u) << "call " << i;
        EXPECT_EQ(fake.calls[i].hook_sp, hook_stack) << "on a copy of the hook's context";
    }
    EXPECT_EQ(fake.current_heap, 0x0CAFE000u) << "the game's heap restored";
    ASSERT_EQ(calls_to(fn_heap_switch), 2u);
    EXPECT_EQ(s.resource, resource);
    EXPECT_EQ(s.released, 0u);
    // What the set-up wrote.
    EXPECT_EQ(get32(0x18801000), string_type_word);
    EXPECT_EQ(get32(0x18801004), 0x18801008u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_mem_range(0x18801008, 17))),
              std::string("NeighbourTerrain"));
    EXPECT_EQ(get32(0x18801020), string_type_word);
    EXPECT_EQ(get32(0x18801024), 0x18801028u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_mem_range(0x18801028, 9)), 9),
              std::string("fld_o_02\0", 9))
        << "its zero byte at 0x18801030";
    const u32 p = 0x18801040;
    // The first 14 words, P + 0 to P + 0x34. The model is at P + 0x10 and the slot's heap at P +
    // 0x20 to P + 0x2C. Both string pointers share the zero byte at P + 0x48 with the third string
    // at P + 0x40.
    const u32 p_words[] = {
        string_type_word, p + 0x48, string_type_word, p + 0x48, model, 0, 1, 0, heap, heap, heap, heap, 0, 0};
    for (u32 i = 0; i < std::size(p_words); i++) EXPECT_EQ(get32(p + 4 * i), p_words[i]) << "P + " << 4 * i;
    EXPECT_EQ(*guest_mem_range(p + 0x38, 1), 1);
    EXPECT_EQ(*guest_mem_range(p + 0x39, 1), 0xC4);
    EXPECT_EQ(get32(p + 0x40), string_type_word);
    EXPECT_EQ(get32(p + 0x44), p + 0x48);
    EXPECT_EQ(*guest_mem_range(p + 0x48, 1), 0);
    EXPECT_EQ(get32(resource + 0x14), data);
    EXPECT_EQ(get32(resource + 0x18), n);
    EXPECT_EQ(get32(resource + 0x1C), n);
    // The fake hands the resource out with 0xFF here, so 0xFE shows that the other bits were kept.
    EXPECT_EQ(get32(resource + 0x20), 0xFEu) << "bit 0 cleared";
    // Three rows of four: no rotation or scaling, and the last column moves the model to area 1's
    // centre, x 64 and z 0.
    const f32 matrix[12] = {1, 0, 0, 64, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 i = 0; i < 12; i++) EXPECT_EQ(getf(object + 0x80 + 4 * i), matrix[i]) << "matrix " << i;
    // The fake starts this word at 3; the set-up adds its bits and must keep those.
    EXPECT_EQ(get32(object + 0x164), 0x3u | 0x90000 | 0x40000000);
    // The model's bytes as the worker cut them.
    NeighbourArea a = table[1];
    Bytes cut = terrain_model("fld_o_02", 40);
    testing::internal::CaptureStderr();
    // The expected bytes come from the same cut function, so this proves that the worker's result
    // reached guest memory whole, not that the cut itself is right.
    embr_neighbours_cut_model(cut, a);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::memcmp(guest_mem_range(data, n), cut.data(), n), 0);
    // The counted triangle is the small one at x 50 to 52. The large one only has its corner at 40
    // outside the square, so it is kept and pulled in.
    EXPECT_EQ(count_of(err, "embr: neighbours: FieldLight2 loaded (fld_o_02, " + std::to_string(n) +
                                " bytes) at 64 0, 1 triangles past its 64x64 square cut; "),
              1u)
        << err;

    // The hero walks away: the slot is released out of view.
    fake.calls.clear();
    hero(0, 0);
    // The object goes before the resource it was built from, with the slot's heap current during
    // both calls. Their addresses come from the tables the fake's objects point to.
    frame();
    const std::vector<GameCall> release = {call(fn_heap_switch, holder_at, heap), call(fn_object_free, object, 0, 0, 0),
                                           call(fn_resource_free, resource, 0, 0, 0),
                                           call(fn_heap_switch, holder_at, 0x0CAFE000)};
    EXPECT_EQ(fake.calls, release);
    EXPECT_EQ(fake.current_heap, 0x0CAFE000u);
    const NeighbourSlot after = embr_neighbours_slot(0);
    EXPECT_EQ(after.area, -1);
    EXPECT_EQ(after.heap, 0u);
    EXPECT_EQ(after.resource, 0u);
    EXPECT_EQ(after.model, 0u);
    // The fixture starts the counter at 999, so frame 1000 queued the area, 1001 set it up and
    // 1002 released it.
    EXPECT_EQ(after.released, 1002u);
    EXPECT_EQ(count_of(err, "embr: neighbours: FieldLight2 unloaded (out of view)\n"), 1u) << err;
    EXPECT_EQ(get32(scene_at + 0x54), scene_at + 0x50) << "the model left the scene";
}

TEST_F(Slots, AFailedResourceStepIsReleasedWithTheHeapSwitchAlone) {
    two_areas(this);
    fake.no_resource = true;
    frame();
    settle();
    const u32 heap = 0x18810040;
    // The allocation's size is copied from the recorded call, as it is not under test here. With
    // neither a resource nor an object made, the release has nothing to free between its two heap
    // switches.
    const std::vector<GameCall> want = {
        call(fn_heap_create, 0x18810000, 0x680000, 0x18801000, 0),
        call(fn_heap_switch, holder_at, heap),
        call(fn_alloc, fake.calls.size() > 2 ? fake.calls[2].r[0] : 0, heap, 0x80, 0),
        call(fn_resource, 0, heap, 4, 0),
        call(fn_heap_switch, holder_at, 0x0CAFE000),
        // The release.
        call(fn_heap_switch, holder_at, heap),
        call(fn_heap_switch, holder_at, 0x0CAFE000),
    };
    EXPECT_EQ(fake.calls, want);
    EXPECT_EQ(err, "embr: neighbours: FieldLight2: its resource failed\n");
    EXPECT_EQ(embr_neighbours_slot(0).area, -1);
    // The failed set-up and its release both happen in frame 1001.
    EXPECT_EQ(embr_neighbours_slot(0).released, 1001u);
}

TEST_F(Slots, EachFailedStepSaysWhatFailed) {
    struct Case {
        bool FakeGame::*fail;
        const char* line;
        u32 last;  // the last call before the restore
    };
    const Case cases[] = {
        {&FakeGame::no_data, "embr: neighbours: FieldLight2: its resource failed\n", fn_alloc},
        {&FakeGame::no_model, "embr: neighbours: FieldLight2: its model failed\n", fn_model},
        {&FakeGame::no_object, "embr: neighbours: FieldLight2: its model failed\n", fn_object},
    };
    for (const Case& c : cases) {
        restart();
        // restart() clears the recorded calls but not the failure flags, so without a new fake the
        // previous case's failure would carry over.
        fake = FakeGame{};
        fake.*c.fail = true;
        two_areas(this);
        frame();
        settle();
        EXPECT_EQ(err, c.line);
        // Call 0 is the heap creation, so 0 can stand for "not found".
        size_t restore = 0;
        // The release after the failure switches back a second time, so the search stops at the
        // first match. With no_data the calls are create, switch, allocate, switch back: restore
        // is 3 and call 2 is the allocation.
        for (size_t i = 0; i < fake.calls.size(); i++)
            if (fake.calls[i] == call(fn_heap_switch, holder_at, 0x0CAFE000)) {
                restore = i;
                break;
            }
        ASSERT_GT(restore, 0u);
        EXPECT_EQ(fake.calls[restore - 1].target, c.last);
        EXPECT_EQ(fake.current_heap, 0x0CAFE000u);
        EXPECT_EQ(held()[0], -1);
    }
}

TEST_F(Slots, NoHeapFailsSilentlyAndLeavesTheSlotFree) {
    two_areas(this);
    fake.no_heap = true;
    frame();
    settle();
    // The heap was not created, so no switch was made and there is none to undo.
    EXPECT_EQ(fake.calls, std::vector<GameCall>{call(fn_heap_create, 0x18810000, 0x680000, 0x18801000, 0)});
    EXPECT_EQ(err, "");
    const NeighbourSlot s = embr_neighbours_slot(0);
    EXPECT_EQ(s.area, -1);
    EXPECT_EQ(s.released, 0u) << "untouched";
}

TEST_F(Slots, AfterAStateLoadOnlySlotsWhoseModelsTheSceneHoldsAreKept) {
    logging();
    publish({area_at(0, 0, 0), area_at(1, 64, 0), area_at(2, 0, 64), area_at(3, 64, 64)});
    game(0, 0, -1);
    hero(30, 30);
    frame();
    settle();
    frames(2);
    ASSERT_EQ(held_sorted(), (std::vector<i32>{1, 2, 3})) << err;
    // Which slot took which area is looked up rather than assumed. Word 1 of a record is its heap,
    // and the write below gives the moved slot its neighbour's: slot 0 would get 0x18E90040, and
    // slot 7 wraps round to slot 0's.
    const int moved = slot_of(1), gone = slot_of(2), kept = slot_of(3);
    // Slot of area 1: its heap lies in another slot's memory, its model in
    // the scene. Slot of area 2: its model no longer in the scene.
    put32(0x18800010 + 20 * u32(moved) + 4, 0x18810040 + 0x680000 * u32((moved + 1) % 8));
    // This takes the object off the list without the game's free call, so the slot's record still
    // names it, as after loading a state.
    fake.unlink(embr_neighbours_slot(gone).model);
    state_load_count_add();
    fake.calls.clear();
    err.clear();
    hero(-200, -200);  // nothing in view from now on: whatever stays is released
    frame();
    char line[128];
    std::string want;
    // The driver goes through the slots in ascending order, so the lower number's line comes
    // first.
    for (int s : {std::min(moved, gone), std::max(moved, gone)}) {
        std::snprintf(line, sizeof line,
                      "embr: neighbours: slot %d forgotten after a state loaded (its model not in "
                      "the scene)\n",
                      s);
        want += line;
    }
    // Only the start is compared, because the kept slot's unloaded line follows in the same frame.
    EXPECT_EQ(err.substr(0, want.size()), want) << err;
    for (int s : {moved, gone}) {
        const NeighbourSlot r = embr_neighbours_slot(s);
        EXPECT_EQ(r.area, -1);
        // An ordinary release stores the frame number here; a forgotten slot stores 0.
        EXPECT_EQ(r.released, 0u) << "reusable at once";
    }
    // The kept one is released by the game as usual, the forgotten ones not.
    EXPECT_EQ(calls_to(fn_object_free), 1u);
    EXPECT_EQ(count_of(err, "embr: neighbours: FieldLight4 unloaded (out of view)\n"), 1u) << err;
    EXPECT_EQ(embr_neighbours_slot(kept).area, -1);
}

TEST_F(Slots, TheSceneWalkEndsAtABrokenList) {
    publish({area_at(0, 0, 0), area_at(1, 64, 0)});
    game(0, 0, -1);
    hero(30, 0);
    frame();
    settle();
    ASSERT_EQ(held()[0], 1);
    // A list that loops without the head: the walk gives up.
    const u32 node = objects_from + 0x800;
    put32(scene_at + 0x54, node);
    // The node's next pointer leads to itself, so a walk that waits to come back to the head at
    // scene_at + 0x50 would not end.
    put32(node + 4, node);
    state_load_count_add();
    fake.calls.clear();
    frame();
    // A walk that gives up counts as the model not being found, so the slot is forgotten without a
    // free call. The fake's own unlink would loop forever on this list.
    EXPECT_EQ(held()[0], -1);
}

}  // namespace
