// The frame hook's decisions over the fake game, a frame counter and clock
// of the test's own and the real worker: when it is active, the view's
// centre and reach from the camera or the hero, the areas it wants, the
// slots' rest after a release, scene changes, models too large, failed
// areas and their retry, the trim of prepared models; the frame function's
// search, the off switch and the slots' address range.
#include <gtest/gtest.h>

#include <algorithm>

#include "byaml_writer.h"
#include "game/hooks/hooks.h"
#include "guest/cpu/release.h"
#include "platform/clock.h"
#include "terrain_fixture.h"

namespace {

using Driver = TerrainTest;

const char* const all_line = "unloaded (off the overworld, a scene change, Hoopdash Derby, or the 3DS's view)\n";

// Area 1 east of the hero's area 0, set up in slot 0.
void one_set_up(TerrainTest* t) {
    t->publish({area_at(0, 0, 0), area_at(1, 64, 0)});
    t->game(0, 0, -1);
    t->hero(30, 0);
    t->frame();
    t->settle();
    ASSERT_EQ(t->held()[0], 1) << t->err;
}

TEST_F(Driver, TheViewMustReachPastTheHandheldsToBeActive) {
    struct Case {
        const char* what;
        f32 aspect, zoom;
        bool original_3ds, active;
    };
    const Case cases[] = {
        {"5:3 at zoom 1", 1.6666666f, 1, false, false},
        {"16:9 at zoom 1", 1.7777778f, 1, false, true},
        {"5:3 zoomed out", 1.6666666f, 0.8f, false, true},
        {"5:3 zoomed in", 1.6666666f, 2, false, false},
        {"5:3 at a zoom too small to count", 1.6666666f, 0.04f, false, false},
        {"16:9 with the 3DS's view", 1.7777778f, 1, true, false},
    };
    logging();
    for (const Case& c : cases) {
        restart();
        one_set_up(this);
        embr_view_aspect.store(c.aspect);
        embr_view_zoom.store(c.zoom);
        embr_3ds_mode = c.original_3ds;
        err.clear();
        fake.calls.clear();
        frames(3);
        if (c.active) {
            EXPECT_EQ(held()[0], 1) << c.what;
            EXPECT_EQ(err, "") << c.what;
        } else {
            EXPECT_EQ(held()[0], -1) << c.what;
            EXPECT_EQ(err, std::string("embr: neighbours: FieldLight2 ") + all_line) << c.what << "\n" << err;
            EXPECT_EQ(calls_to(fn_object_free), 1u) << c.what << ": once, and nothing more";
        }
        embr_3ds_mode = false;
        embr_view_aspect.store(1.7777778f);
        embr_view_zoom.store(1);
    }
}

TEST_F(Driver, TheFramesLineGivesTheViewsFactors) {
    struct Case {
        f32 aspect, zoom;
        const char* view;
    };
    const Case cases[] = {{1.7777778f, 1, "view 1.00 x 1.07"},
                          {1.7777778f, 0.5f, "view 2.00 x 1.07"},
                          {1.7777778f, 2, "view 1.00 x 1.07"},
                          {1.6666666f, 1, "view 1.00 x 1.00"},
                          {2.3333333f, 0.25f, "view 4.00 x 1.40"}};
    logging();
    publish({area_at(4, 0, 0)});  // the hero's own area alone
    hero(0, 0);
    game(0, 4, -1);
    for (const Case& c : cases) {
        embr_view_aspect.store(c.aspect);
        embr_view_zoom.store(c.zoom);
        embr_neighbours_set_frame_for_test(1200);
        err.clear();
        frame();
        EXPECT_EQ(err,
                  std::string("embr: neighbours: frame 1201: course 0 scene 4 pending -1, ") + c.view + ", areas 2\n");
        frame();  // 1202 says nothing
        EXPECT_EQ(count_of(err, "frame 1202"), 0u);
    }
    // An invalid state.
    put32(0x709DF8, 0);
    embr_neighbours_set_frame_for_test(600);
    err.clear();
    frame();
    EXPECT_EQ(err, "embr: neighbours: frame 601: course -1 scene -9 pending 0, view 4.00 x 1.40, areas 2\n");
}

// A 5:3 projection in the handheld's rotated layout and a camera matrix
// whose third column (the axis away from the scene) points up.
void camera_at(f32 x, f32 y, f32 z) {
    const u32 projection = game_heap + 0x900, camera = game_heap + 0x980;
    const f32 p[16] = {0, 2.0f, 0.25f, 0.5f, -1.2f, 0, 0.75f, 1.5f, 0, 0, -1.0f, -0.2f, 0, 0, -1.0f, 0};
    const f32 m[12] = {1, 0, 0, x, 0, 0, 1, y, 0, -1, 0, z};
    std::memcpy(guest_mem_range(projection, sizeof p), p, sizeof p);
    std::memcpy(guest_mem_range(camera, sizeof m), m, sizeof m);
    CpuContext c{};
    c.r[1] = projection;
    c.r[2] = projection;
    c.r[3] = camera;
    c.r[13] = 0x100;  // no room below: the hook only records the pose
    embr_culling_hook(&c);
}

TEST_F(Driver, ACameraOfTenFramesAgoIsNotUsed) {
    // Area 1 lies far from the hero, where the camera looks down.
    publish({area_at(0, 0, 0), area_at(1, 0, 320)});
    hero(0, 0);
    camera_at(0, 40, 320);
    frame();  // 1000: the camera's pose seen
    settle();
    ASSERT_EQ(held()[0], 1) << "the camera's view";
    frames(8);  // up to 1009
    EXPECT_EQ(held()[0], 1);
    frame();  // 1010
    EXPECT_EQ(held()[0], -1) << "the hero's view alone";
    camera_at(0, 40, 320);
    frame();
    settle();
    EXPECT_EQ(held()[1], 1) << "a new pose is used again (slot 0 rests)";
}

TEST_F(Driver, AnAreaIsInViewUpToEightUnitsPastTheCamerasReach) {
    // t = 40 down to the hero's height; w = 1, a = 16:9 over 5:3.
    const f64 rz = 40 * 0.17633, rx = 1.6666666 * rz * (1.7777778 / 1.6666666);
    const f32 centre = 320;
    auto area_past = [&](i32 scene, f64 gap, f32 side) {
        return area_at(scene, side * f32(32 + rx + gap), centre, 32);
    };
    // 8.001: just past, so that the float sums the hook makes in single
    // precision cannot bring it back inside.
    publish({area_at(0, 0, 0), area_past(1, 7.9, 1), area_past(2, 8.001, -1), area_at(3, 0, centre + 32 + 8 + 5)});
    hero(0, 0);
    camera_at(0, 40, centre);
    frame();
    const std::vector<i32> queued = embr_neighbours_work_for_test().queued;
    EXPECT_EQ(queued, (std::vector<i32>{3, 1})) << "rz + 5 past in z, then 7.9 past the reach in x";
    // Near the hero the hero's test chooses it all the same.
    ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
    const f32 x2 = -f32(32 + rx + 8.001);
    hero(x2 + 32 + 10, centre);
    camera_at(0, 40, centre);
    frame();
    EXPECT_EQ(embr_neighbours_work_for_test().queued.back(), 2);
}

// Nine areas around the hero's, each one unit farther: the eight nearest.
std::vector<NeighbourArea> nine_around() {
    std::vector<NeighbourArea> areas = {area_at(0, 0, 0, 16)};
    for (i32 i = 1; i <= 9; i++) areas.push_back(area_at(i, 16 + f32(i), 0, 16));
    return areas;
}

TEST_F(Driver, OfNineAreasInViewTheEightNearestAreWanted) {
    publish(nine_around());
    hero(0, 0);
    frame();
    EXPECT_EQ(embr_neighbours_work_for_test().queued, (std::vector<i32>{1, 2, 3, 4, 5, 6, 7, 8}));
    settle();
    // One a frame.
    for (size_t n = 1; n <= 8; n++) {
        EXPECT_EQ(held_sorted().size(), n);
        frame();
    }
    EXPECT_EQ(held_sorted(), (std::vector<i32>{1, 2, 3, 4, 5, 6, 7, 8}));
    const std::vector<i32> queued = embr_neighbours_work_for_test().queued;
    EXPECT_EQ(std::count(queued.begin(), queued.end(), 9), 0) << "neither set up nor read ahead";
    // One at a time, nearest first.
    for (int s = 0; s < 8; s++) EXPECT_EQ(held()[size_t(s)], s + 1);
}

TEST_F(Driver, ASlotReleasedOnFrame100IsFirstReusedOnFrame104) {
    // A left area and eight right ones; the hero moving right swaps the
    // left one for the farthest right one.
    std::vector<NeighbourArea> areas = {area_at(0, 0, 0, 16), area_at(1, -17, 0, 16)};
    for (i32 i = 2; i <= 9; i++) areas.push_back(area_at(i, 16 + f32(i), 0, 16));
    publish(areas);
    hero(0, 0);
    embr_neighbours_set_frame_for_test(80);
    frame();  // 81
    settle();
    frames(7);  // 82 .. 89
    ASSERT_EQ(held_sorted(), (std::vector<i32>{1, 2, 3, 4, 5, 6, 7, 8})) << err;
    const int left = slot_of(1);
    frames(10);  // .. 99
    hero(10, 0);
    frame();  // 100
    EXPECT_EQ(embr_neighbours_slot(left).area, -1);
    EXPECT_EQ(embr_neighbours_slot(left).released, 100u);
    ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
    for (u32 now = 101; now <= 103; now++) {
        frame();
        EXPECT_EQ(slot_of(9), -1) << "frame " << now;
    }
    frame();  // 104
    EXPECT_EQ(slot_of(9), left);
}

TEST_F(Driver, ASceneChangeKeepsTheModelsUntilItFadesToBlackOr119FramesPass) {
    for (const bool fades : {false, true}) {
        err.clear();
        one_set_up(this);  // the last active frame: 1001
        game(0, 0, 5);
        frames(fades ? 20 : 119);
        EXPECT_EQ(held()[0], 1) << (fades ? "before the fade" : "119 frames");
        if (fades) g_fake_fade = 0.95f;
        frame();
        EXPECT_EQ(held()[0], -1) << (fades ? "the fade" : "120 frames");
        g_fake_fade = 0;
        // Gone for the rest of the change, and back after it.
        frames(3);
        EXPECT_EQ(held()[0], -1);
        game(0, 0, -1);
        frame();
        settle();
        EXPECT_NE(slot_of(1), -1);
        restart();
    }
    // With the 3DS's view the change releases at once (and so does the view).
    one_set_up(this);
    game(0, 0, 5);
    embr_3ds_mode = true;
    frame();
    EXPECT_EQ(held()[0], -1);
    embr_3ds_mode = false;
}

TEST_F(Driver, OffTheOverworldAndInTheHoopdashDerbyThereAreNone) {
    struct Case {
        i8 course;
        i32 scene;
        bool shown;
    };
    const Case cases[] = {{1, 37, false}, {1, 36, true}, {0, 37, true}, {2, 0, false}, {-1, 0, false}};
    logging();
    for (const Case& c : cases) {
        restart();
        std::vector<NeighbourArea> areas;
        for (i32 course = 0; course < 2; course++) {
            areas.push_back(area_at(c.scene, 0, 0, 32, course));
            areas.push_back(area_at(c.scene + 1, 64, 0, 32, course));
        }
        publish(areas);
        game(c.course, c.scene, -1);
        hero(30, 0);
        frame();
        settle();
        const std::vector<i32> h = held_sorted();
        if (c.shown) {
            EXPECT_EQ(h, (std::vector<i32>{c.course == 0 ? 1 : 3})) << int(c.course) << " " << c.scene;
        } else {
            EXPECT_TRUE(h.empty()) << int(c.course) << " " << c.scene;
        }
    }
}

TEST_F(Driver, AModelFitsASlotUpTo2883584Bytes) {
    logging();
    Bytes fits(2883584, 0x5A), over(2883585, 0x5A);
    publish({area_at(0, 0, 0), area_at(1, 50, 0), area_at(2, -50, 0)}, {{"FieldLight2", fits}, {"FieldLight3", over}});
    hero(0, 0);
    frame();
    settle();
    frame();
    EXPECT_EQ(held()[0], 1) << err;
    EXPECT_EQ(held()[1], -1);
    EXPECT_EQ(count_of(err, "embr: neighbours: FieldLight3's terrain (2883585 bytes) does not fit a slot\n"), 1u)
        << err;
    // Set up uncut: the file is no BCH file.
    EXPECT_EQ(count_of(err, "embr: neighbours: FieldLight2 loaded (fld_o_02, 2883584 bytes) at 50 0, -1 triangles"), 1u)
        << err;
    EXPECT_EQ(calls_to(fn_heap_create), 1u) << "the one too large takes no slot";
}

TEST_F(Driver, AFailedAreaWaits600FramesWithAFreshModelReady) {
    publish({area_at(0, 0, 0), area_at(1, 64, 0), area_at(2, 0, 64)});
    hero(30, 20);
    fake.no_object = true;
    frame();  // 1000: both queued
    ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
    frame();  // 1001: area 1 fails
    fake.no_object = false;
    EXPECT_EQ(count_of(err, "embr: neighbours: FieldLight2: its model failed\n"), 1u) << err;
    EXPECT_EQ(held()[0], -1);
    EXPECT_EQ(embr_neighbours_slot(0).released, 1001u);
    frame();  // 1002: area 2 takes slot 1 (slot 0 rests)
    EXPECT_EQ(held()[1], 2) << err;
    ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
    // Read ahead again at once, ready long before its retry.
    const NeighbourWorkSeen seen = embr_neighbours_work_for_test();
    EXPECT_EQ(std::count(seen.queued.begin(), seen.queued.end(), 1), 2) << "queued at 1000 and again at 1001";
    EXPECT_EQ(seen.ready, (std::vector<i32>{1}));
    embr_neighbours_set_frame_for_test(1599);
    frame();  // 1600
    EXPECT_EQ(slot_of(1), -1);
    frame();  // 1601
    EXPECT_EQ(slot_of(1), 0);
    EXPECT_EQ(calls_to(fn_heap_create), 3u);
}

TEST_F(Driver, PreparedModelsNoLongerWantedAreTrimmedToFour) {
    publish(nine_around());
    hero(0, 0);
    frame();  // 1000: all eight queued, none ready yet
    ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
    EXPECT_EQ(embr_neighbours_work_for_test().ready, (std::vector<i32>{1, 2, 3, 4, 5, 6, 7, 8}));
    hero(500, 500);
    frame();  // 1001: none wanted
    EXPECT_EQ(embr_neighbours_work_for_test().ready, (std::vector<i32>{5, 6, 7, 8}));
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Driver, TheOffSwitchDoesNothing) {
    plat::env_set("VXN_EMBR_NEIGHBOURS", "0");
    publish({area_at(0, 0, 0), area_at(1, 64, 0)});
    hero(30, 0);
    frames(5);
    EXPECT_EQ(kernel_memory_state_at(0x18800000), 0u) << "no block";
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_TRUE(embr_neighbours_work_for_test().queued.empty());
    EXPECT_EQ(err, "");
}

TEST_F(Driver, TheReaderStartsAtTheFirstActiveFrame) {
    // No table yet: the first active frame starts the reader, which finds
    // no course file and publishes an empty table.
    embr_neighbours_areas_reset_for_test();
    hero(0, 0);
    embr_view_aspect.store(1.6666666f);
    frames(3);
    EXPECT_EQ(embr_neighbours_reader_state.load(), embr_neighbours_reader_idle) << "not while inactive";
    embr_view_aspect.store(1.7777778f);
    testing::internal::CaptureStderr();
    embr_neighbours_frame(&ctx);
    for (int i = 0; i < 6000 && embr_neighbours_reader_state.load() != embr_neighbours_reader_published; i++)
        plat::sleep_ms(10);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(embr_neighbours_reader_state.load(), embr_neighbours_reader_published);
    EXPECT_NE(err.find("embr: neighbours: 0 overworld areas read from the game's files\n"), std::string::npos) << err;
}

TEST_F(Driver, TheFrameFunctionIsLookedForOnce) {
    struct Case {
        const char* what;
        u32 owner, table, entry;
        const char* shown;
    };
    const u32 owner = game_heap + 0xA00, table_at = game_heap + 0xB00;
    const Case cases[] = {
        {"too low", 0xFFFFF, 0, 0, "00000000"},
        {"unmapped", 0x30000000, 0, 0, "00000000"},
        {"no table", owner, 0, 0, "00000000"},
        {"no frame function", owner, table_at, 0, "00000000"},
        {"no native code", owner, table_at, 0x2A0001, "002a0001"},
    };
    for (const Case& c : cases) {
        embr_neighbours_reset_for_test();
        put32(owner, c.table);
        put32(table_at + 100, c.entry);
        CpuContext h{};
        h.r[0] = c.owner;
        testing::internal::CaptureStderr();
        embr_neighbours_find_frame(&h);
        h.r[0] = owner;
        put32(owner, table_at);
        put32(table_at + 100, 0x2B0000);
        embr_neighbours_find_frame(&h);  // every later call returns at once
        const std::string got = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, std::string("embr: neighbours: the game's frame function was not found (") + c.shown +
                           "): the view past the area stays as the game has it\n")
            << c.what;
    }
    GuestHook list[native_hook_limit];
    EXPECT_EQ(embr_hooks_list(list, native_hook_limit), 0);
}

TEST_F(Driver, WithoutTheGamesNativeCodeNothingIsHooked) {
    for (const i32 region : {0, 1}) {
        embr_hooks_reset_for_test();
        dump_region = region;
        testing::internal::CaptureStderr();
        embr_neighbours_install();
        const std::string got = testing::internal::GetCapturedStderr();
        char line[200];
        std::snprintf(line, sizeof line,
                      "embr: neighbours: the game's code is not where embr-native has it (%06X): the view past the "
                      "area stays as the game has it\n",
                      release_addr(0x49AD58));
        EXPECT_EQ(got, line) << region;
        GuestHook list[native_hook_limit];
        EXPECT_EQ(embr_hooks_list(list, native_hook_limit), 0);
    }
    dump_region = 0;
}

// The game's files of a 3 x 3 grid of areas of 64 x 64 units (FieldLight1
// at 0, 0 to FieldLight9 at 128, 128): the course, each area's archive with
// its model and its stage file placing the model plainly.
void write_grid(TerrainTest* t) {
    std::vector<MkgameRomfsFile> files;
    std::vector<ByamlNode> set;
    for (i32 n = 1; n <= 9; n++) {
        const std::string name = "FieldLight" + std::to_string(n);
        char model[16];
        std::snprintf(model, sizeof model, "fld_o_%02x", n);
        const f32 cx = 64.0f * f32((n - 1) % 3), cz = 64.0f * f32((n - 1) / 3);
        set.push_back(byaml_dict({{"NME", byaml_str(name)}, {"POS", byaml_floats({cx, 0, cz})}}));
        files.push_back(
            {"Archive/" + name + ".szs",
             yaz0_encode(sarc_write({{"World/MapActor/" + std::string(model) + ".bch", terrain_model(model, 40)}}),
                         Yaz0Options{false, 0})});
        files.push_back(
            {"World/Byaml/" + name + "_stage.byaml",
             byaml_write(byaml_dict(
                 {{"Objs", byaml_list({byaml_dict(
                               {{"NME", byaml_str(model)}, {"SRT", byaml_floats({1, 1, 1, 0, 0, 0, 0, 0, 0})}})})}}))});
    }
    files.push_back({"World/Byaml/FieldLight_course.byaml", byaml_write(byaml_dict({{"SET", byaml_list(set)}}))});
    t->folder = std::make_unique<ModsFolder>("terrain-walk");
    const FixtureGame g = fixture_game(*t->folder, files);
    romfs_mods_uninstall();
    fixture_current(g);
    embr_neighbours_areas_reset_for_test();
}

TEST_F(Driver, TheReaderTheWorkerAndTheHookOverAWalk) {
    // The reader, the worker and the hook at once, frame after frame with
    // no wait, while the hero walks from area to area and a scene change
    // comes and goes.
    write_grid(this);
    logging();
    struct Leg {
        i32 scene;
        f32 x, z;
        i8 pending;
        int frames;
    };
    const Leg legs[] = {{4, 64, 64, -1, 5},   {4, 92, 64, -1, 30}, {4, 92, 92, -1, 30}, {8, 110, 128, -1, 30},
                        {8, 110, 128, 0, 40}, {0, 28, 0, -1, 30},  {1, 64, 28, -1, 30}, {2, 100, 0, -1, 30},
                        {5, 128, 36, -1, 30}, {4, 36, 64, -1, 30}, {3, 0, 64, -1, 30},  {4, 92, 64, -1, 1}};
    for (const Leg& leg : legs) {
        game(0, leg.scene, leg.pending);
        hero(leg.x, leg.z);
        for (int f = 0; f < leg.frames; f++) {
            frame();
            // No area is ever in two slots, and none is the hero's own.
            std::vector<i32> h = held_sorted();
            EXPECT_EQ(std::adjacent_find(h.begin(), h.end()), h.end()) << err;
            EXPECT_EQ(std::count(h.begin(), h.end(), leg.scene), 0) << err;
        }
        // However slow the worker was, what the leg asked for is read before
        // the hero walks on, so every leg's neighbour is set up once.
        if (leg.frames > 1) settle();
    }
    // Standing at FieldLight5's east edge, the one neighbour is FieldLight6.
    for (int i = 0; i < 100 && held_sorted() != std::vector<i32>{5}; i++) settle();
    EXPECT_EQ(held_sorted(), (std::vector<i32>{5})) << err;
    ASSERT_EQ(embr_neighbours_reader_state.load(), embr_neighbours_reader_published);
    {
        std::lock_guard<std::mutex> hold(embr_neighbours_areas_lock);
        EXPECT_EQ(embr_neighbours_areas.size(), 9u) << "the reader's table";
    }
    // Every set-up placed its model at its area's centre.
    size_t placed = 0;
    for (const GameCall& c : fake.calls) {
        if (c.target != fn_place) continue;
        placed++;
        const f32 x = getf(c.r[0] + 0x80 + 12), z = getf(c.r[0] + 0x80 + 44);
        EXPECT_EQ(std::fmod(x, 64.0f), 0.0f);
        EXPECT_EQ(std::fmod(z, 64.0f), 0.0f);
    }
    EXPECT_EQ(placed, calls_to(fn_heap_create));
    EXPECT_GE(placed, 6u) << err;
    EXPECT_EQ(count_of(err, " unloaded ("), placed - 1) << err;
}

TEST(NeighbourSlots, TheSlotsRangeIsTheirsAlone) {
    const std::pair<u32, int> cases[] = {{0x18810000, 1}, {0x1880FFFF, 0}, {0x1BFFFFFF, 1}, {0x1C000000, 0},
                                         {0x18800000, 0}, {0, 0},          {0xFFFFFFFF, 0}, {0x1A000000, 1}};
    for (const auto& [address, in] : cases) EXPECT_EQ(embr_neighbours_in_slots(address), in) << std::hex << address;
}

}  // namespace
