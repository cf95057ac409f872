// The wide camera and culling hooks on the registers and matrices the game
// hands them, with the view's published values and settings as each case
// sets them; and the camera's first frame over an image of the game's code.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/settings.h"
#include "hooks_fixture.h"

namespace {

// Hands the hooks a CpuContext made up as if the game had just reached the hooked address, then
// checks the registers, guest memory and log text they leave. Camera gives each case an active
// 16:9 view, which the case changes through shared view values and settings(). The aspect hook's
// widenings are kept in a table that the read-back hook searches, so a widening has to come before
// its read-back. Cases about installing plant code words and set environment switches first, then
// call embr_camera_frame(). The aspect hook takes radians and the table holds degrees, hence this
// factor.
constexpr f32 rad = 57.295776f;

class Camera : public HooksTest {
protected:
    // The base fixture comes first and the view is laid on top of it. A derived fixture with its
    // own SetUp has to call this one, or its cases start without the view set.
    void SetUp() override {
        HooksTest::SetUp();
        embr_view_set_active(1);
        embr_view_aspect.store(1.7777778f);
        embr_view_zoom.store(1.0f);
    }
    // Changes these two switches and leaves the other settings as they are. Widescreen matters in
    // the aspect table for a view narrower than 5:3, where it picks the factor.
    static void settings(bool wide_culling, bool widescreen = true) {
        apply_settings([&](EMBR::Settings& s) {
            s.wide_culling = wide_culling;
            s.widescreen = widescreen;
        });
    }
};

// ---- The camera's field of view and aspect

struct AspectCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // The hook works with aspect / zoom: 2.4 at zoom 1.5 counts as 1.6, which is narrower than 5:3
    // and is handled as a narrow view.
    f32 aspect, zoom;
    bool wide_culling, widescreen;
    // What the game passes: the field of view in radians and the aspect. The aspect has to be 5:3
    // for the hook to act; 1.7 is left alone.
    f32 s2, s3;
    // The return address tells which call this is. 0x27463C follows the call at 0x274638; with
    // 0x274640 both registers stay as they came.
    u32 lr;
    f32 want_s2, want_s3;  // what the game's function gets
    // False also where the aspect alone changes: with wide culling off, 2.4 is passed on but the
    // field of view stays 1.0, so there is nothing to undo at a read-back.
    bool recorded;         // a field of view in the table
};

// Half of a 1.0 radian field of view. Widening scales this tangent, not the angle: 2 * atan(1.44 *
// 0.5463) = 1.3331. It stands above the table because the table's initialisers read it.
const f32 tan_half = std::tan(0.5f);
const AspectCase aspect_cases[] = {
    {"Wide", 2.4f, 1, true, true, 1.0f, 1.6666666f, 0x27463C, 2 * std::atan(1.44f * tan_half), 2.4f, true},
    {"WideWithoutWideCulling", 2.4f, 1, false, true, 1.0f, 1.6666666f, 0x27463C, 1.0f, 2.4f, false},
    {"FourThreeWidescreenOff", 1.3333334f, 1, true, false, 1.0f, 1.6666666f, 0x27463C, 2 * std::atan(1.25f * tan_half),
     1.3333334f, true},
    {"FourThreeWidescreenOn", 1.3333334f, 1, true, true, 1.0f, 1.6666666f, 0x27463C,
     2 * std::atan(1.3333333f * tan_half), 1.3333334f, true},
    {"ZoomedInNarrower", 2.4f, 1.5f, true, true, 1.0f, 1.6666666f, 0x27463C,
     2 * std::atan(1.7777778f / 1.6f * tan_half), 1.6f, true},
    {"NarrowerWithoutWideCulling", 1.3333334f, 1, false, true, 1.0f, 1.6666666f, 0x27463C, 1.0f, 1.6666666f, false},
    {"TheHandheldsOwn", 1.6666666f, 1, true, true, 1.0f, 1.6666666f, 0x27463C, 1.0f, 1.6666666f, false},
    {"AnotherCall", 2.4f, 1, true, true, 1.0f, 1.6666666f, 0x274640, 1.0f, 1.6666666f, false},
    {"NoFiveThree", 2.4f, 1, true, true, 1.0f, 1.7f, 0x27463C, 1.0f, 1.7f, false},
    {"FieldOfViewTooWide", 2.4f, 1, true, true, 2.6f, 1.6666666f, 0x27463C, 2.6f, 1.6666666f, false},
    {"FieldOfViewTooNarrow", 2.4f, 1, true, true, 0.005f, 1.6666666f, 0x27463C, 0.005f, 1.6666666f, false},
    {"AspectOfEight", 8.0f, 1, true, true, 1.0f, 1.6666666f, 0x27463C, 1.0f, 1.6666666f, false},
    {"WidenedToThreeRadians", 7.99f, 1, true, true, 2.499f, 1.6666666f, 0x27463C, 2.499f, 1.6666666f, false},
    {"NarrowerThanSquare", 0.9f, 1, true, true, 1.0f, 1.6666666f, 0x27463C, 1.0f, 1.6666666f, false},
};

class AspectHook : public Camera, public testing::WithParamInterface<AspectCase> {};

TEST_P(AspectHook, WidensWhereTheRulesSay) {
    const AspectCase& c = GetParam();
    settings(c.wide_culling, c.widescreen);
    embr_view_aspect.store(c.aspect);
    embr_view_zoom.store(c.zoom);
    CpuContext ctx = entry_context(0x265BC0, c.lr);
    ctx.s[2] = c.s2;
    ctx.s[3] = c.s3;
    // A register the hook has no part in; the check after the call shows that it comes back
    // unchanged.
    ctx.s[0] = 9;
    embr_camera_aspect_hook(&ctx);
    EXPECT_NEAR(ctx.s[2], c.want_s2, 1e-5) << "field of view";
    EXPECT_NEAR(ctx.s[3], c.want_s3, 1e-6) << "aspect";
    EXPECT_EQ(ctx.s[0], 9.0f);
    FovEntry table[embr_fov_table_size];
    // The first widening lands in entry 0. A given value of 0 marks an entry as empty, which is
    // what a case that records nothing must leave.
    embr_camera_fov_table(table);
    if (c.recorded) {
        EXPECT_NEAR(table[0].given, c.want_s2 * rad, 1e-3);
        EXPECT_NEAR(table[0].own, c.s2 * rad, 1e-3);
    } else {
        EXPECT_EQ(table[0].given, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AspectHook, testing::ValuesIn(aspect_cases),
                         [](const testing::TestParamInfo<AspectCase>& info) { return info.param.name; });

// 1.0 radian is 57.296 degrees and is widened to 1.3331, or 76.383 degrees. When the game reads
// 76.383 back, the hook finds it in the table and puts 57.296 in its place.
TEST_F(Camera, TheWidenedFieldOfViewIsReadBackAsTheGamesOwn) {
    settings(true);
    embr_view_aspect.store(2.4f);
    CpuContext ctx = entry_context(0x265BC0, 0x27463C);
    ctx.s[2] = 1.0f;
    ctx.s[3] = 1.6666666f;
    embr_camera_aspect_hook(&ctx);
    EXPECT_NEAR(ctx.s[2], 1.3331f, 1e-4);
    FovEntry table[embr_fov_table_size];
    embr_camera_fov_table(table);
    EXPECT_NEAR(table[0].given, 76.383f, 1e-3);
    EXPECT_NEAR(table[0].own, 57.296f, 1e-3);

    // A new context at one of the two read-back addresses, with the value in s0 and in degrees.
    // The table alone links it to the widening above.
    CpuContext back = entry_context(0x158CB8);
    back.s[0] = 76.383f;
    embr_camera_fov_readback(&back);
    EXPECT_NEAR(back.s[0], 57.296f, 1e-3);
    // 0.117 degrees away from the recorded 76.383, far more than the tolerance, so it has to pass
    // through unchanged.
    back.s[0] = 76.5f;
    embr_camera_fov_readback(&back);
    EXPECT_EQ(back.s[0], 76.5f) << "not within 0.001 of a widened one";
    back.s[0] = 0;
    embr_camera_fov_readback(&back);
    EXPECT_EQ(back.s[0], 0.0f) << "an empty entry matches nothing";
}

// Twelve widenings go through a table of four, and the second round repeats the values of the
// first. The pairwise check shows that no value stands twice; distinct counts the entries walked
// and so pins the table's size at four.
TEST_F(Camera, TheTableKeepsTheLastFourWideningsEachOnce) {
    settings(true);
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 6; i++) {
            // Aspects 2.0 to 2.5 give factors 1.2 to 1.5, so six different widened values come
            // from the same 1.0 radian of the game's.
            embr_view_aspect.store(2.0f + 0.1f * f32(i));
            CpuContext ctx = entry_context(0x265BC0, 0x27463C);
            ctx.s[2] = 1.0f;
            ctx.s[3] = 1.6666666f;
            embr_camera_aspect_hook(&ctx);
        }
    FovEntry table[embr_fov_table_size];
    embr_camera_fov_table(table);
    int distinct = 0;
    for (int i = 0; i < embr_fov_table_size; i++) {
        EXPECT_GT(table[i].given, 0.0f);
        EXPECT_NEAR(table[i].own, 57.296f, 1e-3);
        for (int j = 0; j < i; j++) EXPECT_NE(table[i].given, table[j].given);
        distinct++;
    }
    EXPECT_EQ(distinct, 4);
}

// The switch is set before the frame, and one widening is made before the read-backs, since
// without its table entry there would be no 57.296 to print. Thirty read-backs then have to give
// twenty lines.
TEST_F(Camera, TheProjectionLogTellsTheFirstTwentyReadBacks) {
    plat::env_set("VXN_EMBR_PROJLOG", "1");
    put_words(camera_words);
    capture([] { embr_camera_frame(1.0); });
    settings(true);
    embr_view_aspect.store(2.4f);
    CpuContext ctx = entry_context(0x265BC0, 0x27463C);
    ctx.s[2] = 1.0f;
    ctx.s[3] = 1.6666666f;
    embr_camera_aspect_hook(&ctx);
    capture([&] {
        for (int i = 0; i < 30; i++) {
            CpuContext back = entry_context(0x324338);
            // 1.3331 * 57.295776 = 76.383, the value in the table. The context is made anew in
            // each round because the hook overwrites s0 with the game's own value.
            back.s[0] = ctx.s[2] * rad;
            embr_camera_fov_readback(&back);
        }
    });
    EXPECT_EQ(count_of(err, "projlog: at 324338 the field of view read back as 76.383, given as 57.296\n"), 20) << err;
}

// ---- The frustum

struct FrustumCase {
    const char* name;
    // With wide_camera set the frustum is widened as well as zoomed, as long as the view is active
    // and wide culling is on. If the view is not active it is still zoomed, but not widened.
    // Without wide_camera an inactive view changes nothing.
    bool active, wide_camera, wide_culling;
    // A zoom of 3.5 is out of range and counts as none, yet the widening still applies: the
    // horizontal becomes -1.44 .. 1.44 and the vertical stays.
    f32 aspect, zoom;
    // s0 to s3 in order: the two vertical edges, then the two horizontal ones.
    f32 s[4];
    // Zoom divides each extent about its own centre. At 0.5, the vertical 1.6 .. 0.4 has centre 1
    // and half 0.6; the half becomes 1.2 and the edges 2.2 and -0.2. With both applied, the
    // horizontal half is 1.44 / 1.5 = 0.96.
    f32 want[4];
};

// A 5:3 frustum: vertical 0.6 .. -0.6 (1.2), horizontal -1 .. 1 (2).
const FrustumCase frustum_cases[] = {
    {"ZoomedIn", true, false, true, 1.7777778f, 1.5f, {0.6f, -0.6f, -1, 1}, {0.4f, -0.4f, -0.6666667f, 0.6666667f}},
    {"ZoomedOutOffCentre", true, false, true, 1.7777778f, 0.5f, {1.6f, 0.4f, 1, 3}, {2.2f, -0.2f, 0, 4}},
    {"ZoomOne", true, false, true, 2.4f, 1.0f, {0.6f, -0.6f, -1, 1}, {0.6f, -0.6f, -1, 1}},
    {"SeventeenToTen", true, false, true, 1.7777778f, 1.5f, {0.5f, -0.5f, -0.85f, 0.85f}, {0.5f, -0.5f, -0.85f, 0.85f}},
    {"NotActive", false, false, true, 1.7777778f, 1.5f, {0.6f, -0.6f, -1, 1}, {0.6f, -0.6f, -1, 1}},
    {"WideCamera", true, true, true, 2.4f, 1.0f, {0.6f, -0.6f, -1, 1}, {0.6f, -0.6f, -1.44f, 1.44f}},
    {"WideCameraZoomed", true, true, true, 2.4f, 1.5f, {0.6f, -0.6f, -1, 1}, {0.4f, -0.4f, -0.96f, 0.96f}},
    {"WideCameraZoomOutOfRange", true, true, true, 2.4f, 3.5f, {0.6f, -0.6f, -1, 1}, {0.6f, -0.6f, -1.44f, 1.44f}},
    {"ZoomOutOfRange", true, false, true, 2.4f, 3.5f, {0.6f, -0.6f, -1, 1}, {0.6f, -0.6f, -1, 1}},
    {"WideCameraWithoutWideCulling", true, true, false, 2.4f, 1.0f, {0.6f, -0.6f, -1, 1}, {0.6f, -0.6f, -1, 1}},
    {"WideCameraNotActive",
     false,
     true,
     true,
     2.4f,
     1.5f,
     {0.6f, -0.6f, -1, 1},
     {0.4f, -0.4f, -0.6666667f, 0.6666667f}},
    {"Upside", true, false, true, 1.7777778f, 1.5f, {-0.6f, 0.6f, -1, 1}, {-0.6f, 0.6f, -1, 1}},
};

class FrustumHook : public Camera, public testing::WithParamInterface<FrustumCase> {};

// The shape decides first: 2 by 1.2 is 5:3 and is changed, 1.7 by 1 is not and passes through, and
// so does a frustum whose s0 lies below its s1.
TEST_P(FrustumHook, ZoomsAndWidensOnlyA5To3Frustum) {
    const FrustumCase& c = GetParam();
    settings(c.wide_culling);
    embr_view_set_active(c.active ? 1 : 0);
    embr_wide_camera.store(c.wide_camera);
    embr_view_aspect.store(c.aspect);
    embr_view_zoom.store(c.zoom);
    CpuContext ctx = entry_context(0x494EAC);
    for (int i = 0; i < 4; i++) ctx.s[i] = c.s[i];
    embr_camera_frustum_hook(&ctx);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(ctx.s[i], c.want[i], 1e-5) << "s" << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, FrustumHook, testing::ValuesIn(frustum_cases),
                         [](const testing::TestParamInfo<FrustumCase>& info) { return info.param.name; });

// One set of registers goes through three hooks in turn. s2 and s3 are a field of view and a 5:3
// aspect that the aspect hook would widen for this return address, but the handheld mode comes
// before the settings and the view's values.
TEST_F(Camera, TheHandheldsOwnViewLeavesTheFrustumAndTheCameraAlone) {
    embr_3ds_mode = true;
    settings(true);
    embr_view_zoom.store(1.5f);
    embr_view_aspect.store(2.4f);
    CpuContext ctx = entry_context(0x494EAC, 0x27463C);
    const f32 s[4] = {0.6f, -0.6f, 1.0f, 1.6666666f};
    for (int i = 0; i < 4; i++) ctx.s[i] = s[i];
    embr_camera_frustum_hook(&ctx);
    embr_camera_aspect_hook(&ctx);
    // r14 is the link register. The far-objects hook also goes by its caller and answers to this
    // address, where it would otherwise raise s3 from 1.667 to 3000.
    ctx.r[14] = 0x1C5998;
    embr_camera_far_objects_hook(&ctx);
    for (int i = 0; i < 4; i++) EXPECT_EQ(ctx.s[i], s[i]) << i;
}

// ---- The culling

// A 5:3 projection of the game at address, its own values elsewhere.
void put_projection(u32 address, f32 salt) {
    // Elements 0 and 5 are zero while 1 and 4 carry the scales, as for a picture turned by a
    // quarter; 2.0 / 1.2 is the 5:3. The salt goes into element 2, which is not one of the tells,
    // so two matrices can differ and a mixed-up copy shows.
    const f32 m[16] = {0, 2.0f, 0.25f + salt, 0.5f, -1.2f, 0, 0.75f, 1.5f, 0, 0, -1.0f, -0.2f, 0, 0, -1.0f, 0};
    std::memcpy(guest_mem_range(address, 64), m, 64);
}

// 0x100 apart, more than the 64 bytes of a projection, so that none runs into the next.
constexpr u32 first_matrix = heap_at + 0x200, second_matrix = heap_at + 0x300, camera_matrix = heap_at + 0x400;

class CullingHook : public Camera {
protected:
    // Shared between a case and run(). The hook rewrites r1 and r2 in place, so a case that runs
    // it again first has to put back the pointers it wants the hook to see.
    CpuContext ctx{};
    void SetUp() override {
        Camera::SetUp();
        settings(true);
        embr_view_aspect.store(2.4f);
        put_projection(first_matrix, 0);
        put_projection(second_matrix, 0.125f);
        // The camera: its third column a unit vector, its fourth its place.
        const f32 cam[12] = {1, 0, 0, 10, 0, 1, 0.6f, 20, 0, 0, 0.8f, 30};
        // Three rows of four floats, 48 bytes. The third column is (0, 0.6, 0.8), of length 1
        // because 0.36 + 0.64 = 1.
        std::memcpy(guest_mem_range(camera_matrix, 48), cam, 48);
        ctx = entry_context(0x3FB1D0);
        ctx.r[1] = first_matrix;
        ctx.r[2] = second_matrix;
        ctx.r[3] = camera_matrix;
    }
    // Captured so that err holds the text of this one call; an empty err then means that the hook
    // said nothing this time.
    void run() {
        capture([&] { embr_culling_hook(&ctx); });
    }
    // Elements count along the rows, four bytes each, so element 6 lies at +24.
    static f32 at(u32 address, int element) { return get_guestf(address + 4 * u32(element)); }
};

TEST_F(CullingHook, CullsAgainstCopiesBelowTheStackWiderByTheViewsFactor) {
    // The copies start at least 1024 bytes below the stack pointer, aligned to 16: from 0x0FFFFF00
    // that is 0x0FFFFB00, with the second copy at 0x0FFFFB40. The stack pointer itself must not
    // move, as the game's function goes on using it.
    const u32 sp = ctx.r[13], base = (sp - 1024) & ~15u;
    run();
    EXPECT_EQ(ctx.r[1], base);
    EXPECT_EQ(ctx.r[2], base + 64);
    EXPECT_EQ(ctx.r[13], sp);
    EXPECT_EQ(err, "embr: the game culls for the whole view (1.44 times the 3DS's width)\n");
    for (u32 k = 0; k < 2; k++) {
        const u32 from = k ? second_matrix : first_matrix, copy = base + 64 * k;
        for (int e = 0; e < 16; e++) {
            // 1 / (1.44 * 1.04) = 0.667735, the view's factor with a margin of 4 percent. A
            // smaller scale brings more of the world inside the frustum. Elements 4 and 6 belong
            // to the horizontal row, whose element 7 keeps its value.
            const f32 scale = (e == 4 || e == 6) ? 0.6677350f : 1.0f;
            EXPECT_NEAR(at(copy, e), at(from, e) * scale, 1e-6) << "matrix " << k << " element " << e;
        }
    }
    EXPECT_EQ(at(first_matrix, 4), -1.2f) << "the game's own stay as they were";
    EXPECT_EQ(at(second_matrix, 6), 0.75f);
    // Once.
    ctx.r[1] = first_matrix;
    // The first run left both pointers at the copies, which are no longer 5:3: 2.0 / (1.2 *
    // 0.6677) is about 2.5. The game's own matrices have to be handed over again for the hook to
    // act.
    ctx.r[2] = second_matrix;
    run();
    EXPECT_EQ(err, "");
    EXPECT_EQ(ctx.r[1], base);
}

TEST_F(CullingHook, ZoomedOutItWidensTheVerticalToo) {
    embr_view_zoom.store(0.5f);
    const u32 base = (ctx.r[13] - 1024) & ~15u;
    run();
    EXPECT_EQ(err, "embr: the game culls for the whole view (2.88 times the 3DS's width)\n");
    // Zoom 0.5 doubles both directions: 1.44 / 0.5 = 2.88 across and 1 / 0.5 = 2 upright, each
    // with the 4 percent on top. At zoom 1 the vertical elements are not scaled at all, not even
    // by the margin.
    const f32 m = 1 / (2.88f * 1.04f), h = 1 / (2.0f * 1.04f);
    EXPECT_NEAR(at(base, 4), -1.2f * m, 1e-6);
    EXPECT_NEAR(at(base, 6), 0.75f * m, 1e-6);
    EXPECT_NEAR(at(base, 1), 2.0f * h, 1e-6);
    EXPECT_NEAR(at(base, 2), 0.25f * h, 1e-6);
    // The second matrix has 0.25 plus its salt of 0.125 here.
    EXPECT_NEAR(at(base + 64, 2), 0.375f * h, 1e-6);
    EXPECT_EQ(at(base, 3), 0.5f);
}

TEST_F(CullingHook, RecordsTheCameraPoseFromAUnitForwardAxis) {
    CameraPose pose{};
    // The return value counts the poses recorded, which is how the steps below tell a new pose
    // from an old one kept.
    EXPECT_EQ(embr_camera_pose_read(&pose), 0u);
    run();
    ASSERT_EQ(embr_camera_pose_read(&pose), 1u);
    EXPECT_EQ(pose.position[0], 10.0f);
    EXPECT_EQ(pose.position[1], 20.0f);
    EXPECT_EQ(pose.position[2], 30.0f);
    EXPECT_EQ(pose.forward[0], 0.0f);
    EXPECT_EQ(pose.forward[1], 0.6f);
    EXPECT_EQ(pose.forward[2], 0.8f);
    // Not a unit axis: not counted, the last pose kept.
    put_guestf(camera_matrix + 40, 0.9f);
    // With 0.9 at +40 the axis has a squared length of 0.36 + 0.81 = 1.17. r1 is set back because
    // the run before left it pointing at a copy.
    ctx.r[1] = first_matrix;
    run();
    EXPECT_EQ(embr_camera_pose_read(&pose), 1u);
    EXPECT_EQ(pose.forward[2], 0.8f);
    // Not the game's 5:3 projection in r1: no pose.
    put_guestf(camera_matrix + 40, 0.8f);
    // +20 is element 5, which has to be zero in the game's projection. The axis is a unit vector
    // again, so it is not what stops this pose.
    put_guestf(first_matrix + 20, 0.1f);
    ctx.r[1] = first_matrix;
    run();
    EXPECT_EQ(embr_camera_pose_read(&pose), 1u);
}

struct CullingLeftCase {
    const char* name;
    // 1.6766 is less than 0.01 above 5:3 and still counts as the handheld's own shape, so no
    // copies are made.
    f32 aspect;
    bool wide_culling, active;
    u32 r2;  // 0: the second projection
};

class CullingLeft : public CullingHook, public testing::WithParamInterface<CullingLeftCase> {};

TEST_P(CullingLeft, LeavesTheGamesCulling) {
    const CullingLeftCase& c = GetParam();
    settings(c.wide_culling);
    embr_view_set_active(c.active ? 1 : 0);
    embr_view_aspect.store(c.aspect);
    // Either the camera's matrix, which is mapped but has a 1 in element 0, or the first address
    // past the heap. r1 has to stay too: the hook replaces both matrices or neither.
    if (c.r2) ctx.r[2] = c.r2;
    const u32 r2 = ctx.r[2];
    run();
    EXPECT_EQ(ctx.r[1], first_matrix);
    EXPECT_EQ(ctx.r[2], r2);
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CullingLeft,
                         testing::Values(CullingLeftCase{"FiveToThree", 1.6666666f, true, true, 0},
                                         CullingLeftCase{"JustWider", 1.6766f, true, true, 0},
                                         CullingLeftCase{"WideCullingOff", 2.4f, false, true, 0},
                                         CullingLeftCase{"NotActive", 2.4f, true, false, 0},
                                         CullingLeftCase{"SecondNotAProjection", 2.4f, true, true, camera_matrix},
                                         CullingLeftCase{"SecondUnmapped", 2.4f, true, true, heap_at + heap_size}),
                         [](const testing::TestParamInfo<CullingLeftCase>& info) { return info.param.name; });

struct ProjectionCase {
    const char* name;
    int element;  // changed, -1 none
    f32 value;
    u32 address;  // 0: the heap's matrix
    int want;
};

TEST_F(Camera, AProjectionIsTheGames5To3OnlyWithEveryTell) {
    // Element 4 is worked out from the ratio wanted: -2.0 / 1.7 is too far from 5:3, while -2.0 /
    // 1.6757 is 0.009 off and passes. The last two addresses do not have 64 mapped bytes, one
    // lying below the game's memory and one having 32 left in the heap, and the answer has to be
    // 0.
    const ProjectionCase cases[] = {
        {"AsItIs", -1, 0, 0, 1},
        {"FirstNotZero", 0, 0.001f, 0, 0},
        {"SixthNotZero", 5, -0.001f, 0, 0},
        {"SecondNotPositive", 1, 0, 0, 0},
        {"FifthNotNegative", 4, 0, 0, 0},
        {"Ratio1p7", 4, -2.0f / 1.7f, 0, 0},
        {"RatioJustIn", 4, -2.0f / 1.6757f, 0, 1},
        {"BelowTheGame", -1, 0, 0xFF000, 0},
        {"LastByteUnmapped", -1, 0, heap_at + heap_size - 32, 0},
    };
    for (const ProjectionCase& c : cases) {
        const u32 address = c.address ? c.address : first_matrix;
        // The whole matrix is written anew for each case, so an element changed by one does not
        // carry over to the next. An address too near the heap's end gets just the words that fit,
        // and one below the heap gets none.
        if (address + 64 <= heap_at + heap_size && address >= heap_at) {
            put_projection(address, 0);
        } else if (address >= heap_at) {
            // The tells in the bytes that are there.
            put_guestf(address + 4, 2.0f);
            put_guestf(address + 16, -1.2f);
        }
        if (c.element >= 0) put_guestf(address + 4 * u32(c.element), c.value);
        EXPECT_EQ(embr_projection_is_5_3(address), c.want) << c.name;
    }
}

// ---- The map objects' far distance

TEST_F(Camera, TheMapObjectsAreDrawnToThreeThousandFromTheirOwnCall) {
    settings(true);
    // 3000 is a floor for s3, not a fixed value: 2500 rises to it and 3500 is kept. It holds for
    // the call at 0x1C5994, which returns to 0x1C5998; the same function called from elsewhere
    // keeps its 2500.
    struct Far {
        u32 lr;
        f32 far, want;
    } cases[] = {{0x1C5998, 2500, 3000}, {0x1C5998, 3500, 3500}, {0x1C599C, 2500, 2500}};
    for (const Far& c : cases) {
        CpuContext ctx = entry_context(0x24DDF8, c.lr);
        ctx.s[2] = 0.5f;
        ctx.s[3] = c.far;
        embr_camera_far_objects_hook(&ctx);
        EXPECT_EQ(ctx.s[3], c.want) << std::hex << c.lr << " " << c.far;
        EXPECT_EQ(ctx.s[2], 0.5f);
    }
    settings(false);
    CpuContext ctx = entry_context(0x24DDF8, 0x1C5998);
    ctx.s[3] = 2500;
    embr_camera_far_objects_hook(&ctx);
    EXPECT_EQ(ctx.s[3], 2500.0f) << "without wide culling";
}

// ---- The first frame

class CameraFrame : public Camera, public testing::WithParamInterface<i32> {};

// The code words go to their addresses as written for both releases, without release_addr(), and
// the hooks have to appear at the same addresses in both.
TEST_P(CameraFrame, InstallsTheCameraHooksAtTheFirstFrameUntranslated) {
    dump_region = GetParam();
    for (const CodeWord& w : camera_words) put_guest32(w.address + w.offset, w.word);
    capture([] { embr_camera_frame(1.0); });
    EXPECT_EQ(err,
              "embr: the world's camera set up for the whole view (0x265BC0)\n"
              "embr: the map objects drawn to 3000 from the camera (0x1C5994)\n");
    const std::vector<GuestHook> got = hook_list();
    // Hooks are listed in the order of installing: the aspect, the two read-backs, the far
    // distance. The 0x1C5994 printed above is the call, while its hook sits at the called
    // function, 0x24DDF8, and picks out that call by its return address.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].address, 0x265BC0u);
    EXPECT_EQ(got[0].callback, embr_camera_aspect_hook);
    EXPECT_EQ(got[1].address, 0x158CB8u);
    EXPECT_EQ(got[2].address, 0x324338u);
    EXPECT_EQ(got[2].callback, embr_camera_fov_readback);
    EXPECT_EQ(got[3].address, 0x24DDF8u);
    EXPECT_EQ(got[3].callback, embr_camera_far_objects_hook);
    // Later frames install nothing more.
    capture([] { embr_camera_frame(2.0); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(hook_list().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Releases, CameraFrame, testing::Values(0, 1));

struct FirstFrameCase {
    const char* name;
    const char* wide_camera;  // VXN_EMBR_WIDE_CAMERA, nullptr unset
    const char* own_fov;      // VXN_EMBR_OWN_FOV
    u32 changed;              // the word changed, 0 none
    const char* lines;
    // The addresses expected, in the order of installing; empty where even the aspect hook is held
    // back.
    std::vector<u32> hooks;
};

class FirstFrame : public Camera, public testing::WithParamInterface<FirstFrameCase> {};

// The other hooks depend on the aspect hook: when it is switched off or its code differs, neither
// the read-backs nor the far distance are installed. A read-back that differs costs that one hook
// and is counted in a line. A map call that differs costs the far-distance hook, with no line to
// say so.
TEST_P(FirstFrame, SaysWhatItLeavesAsTheGameHasIt) {
    const FirstFrameCase& c = GetParam();
    for (const CodeWord& w : camera_words) put_guest32(w.address + w.offset, w.word);
    // Flips one bit of a word already planted, so that it is sure to differ from the one expected.
    // It has to come after the loop, which would otherwise write the word back.
    if (c.changed) put_guest32(c.changed, get_guest32(c.changed) ^ 0x00100000);
    if (c.wide_camera) plat::env_set("VXN_EMBR_WIDE_CAMERA", c.wide_camera);
    if (c.own_fov) plat::env_set("VXN_EMBR_OWN_FOV", c.own_fov);
    capture([] { embr_camera_frame(1.0); });
    EXPECT_EQ(err, c.lines);
    const std::vector<GuestHook> got = hook_list();
    ASSERT_EQ(got.size(), c.hooks.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].address, c.hooks[i]) << i;
}

const char* const set_up = "embr: the world's camera set up for the whole view (0x265BC0)\n";
const char* const map_objects = "embr: the map objects drawn to 3000 from the camera (0x1C5994)\n";

// The word changed need not be the one hooked: the read-backs at 0x158CB8 and 0x324338 are
// recognised by the word four bytes before each, at 0x158CB4 and 0x324334.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstFrame,
    testing::Values(
        FirstFrameCase{"WideCameraZero",
                       "0",
                       nullptr,
                       0,
                       "embr: the world's camera kept at the 3DS's view (VXN_EMBR_WIDE_CAMERA=0)\n",
                       {}},
        FirstFrameCase{"WideCameraOne",
                       "1",
                       nullptr,
                       0,
                       "embr: the world's camera set up for the whole view (0x265BC0)\n"
                       "embr: the map objects drawn to 3000 from the camera (0x1C5994)\n",
                       {0x265BC0, 0x158CB8, 0x324338, 0x24DDF8}},
        FirstFrameCase{"NoPush",
                       nullptr,
                       nullptr,
                       0x265BC0,
                       "embr: the world's camera kept at the 3DS's view (not this game's code)\n",
                       {}},
        FirstFrameCase{"AnotherCall",
                       nullptr,
                       nullptr,
                       0x274638,
                       "embr: the world's camera kept at the 3DS's view (not this game's code)\n",
                       {}},
        FirstFrameCase{"OwnFovZero",
                       nullptr,
                       "0",
                       0,
                       "embr: the world's camera set up for the whole view (0x265BC0)\n"
                       "embr: 0 of the camera's copies of its field of view see the game's own (VXN_EMBR_OWN_FOV=0)\n"
                       "embr: the map objects drawn to 3000 from the camera (0x1C5994)\n",
                       {0x265BC0, 0x24DDF8}},
        FirstFrameCase{"FirstReadBack",
                       nullptr,
                       nullptr,
                       0x158CB4,
                       "embr: the world's camera set up for the whole view (0x265BC0)\n"
                       "embr: 1 of the camera's copies of its field of view see the game's own (not this game's code)\n"
                       "embr: the map objects drawn to 3000 from the camera (0x1C5994)\n",
                       {0x265BC0, 0x324338, 0x24DDF8}},
        FirstFrameCase{"SecondReadBack",
                       nullptr,
                       nullptr,
                       0x324334,
                       "embr: the world's camera set up for the whole view (0x265BC0)\n"
                       "embr: 1 of the camera's copies of its field of view see the game's own (not this game's code)\n"
                       "embr: the map objects drawn to 3000 from the camera (0x1C5994)\n",
                       {0x265BC0, 0x158CB8, 0x24DDF8}},
        FirstFrameCase{"MapCall",
                       nullptr,
                       nullptr,
                       0x1C5994,
                       "embr: the world's camera set up for the whole view (0x265BC0)\n",
                       {0x265BC0, 0x158CB8, 0x324338}},
        FirstFrameCase{"MapDistance",
                       nullptr,
                       nullptr,
                       0x1C59C0,
                       "embr: the world's camera set up for the whole view (0x265BC0)\n",
                       {0x265BC0, 0x158CB8, 0x324338}}),
    [](const testing::TestParamInfo<FirstFrameCase>& info) { return info.param.name; });

// The code matches here; what fails is adding a hook, because the table was filled to its limit
// before the first frame.
TEST_F(Camera, AFullTableIsReportedLikeAMismatch) {
    for (const CodeWord& w : camera_words) put_guest32(w.address + w.offset, w.word);
    auto noop = [](CpuContext*) {};
    // One instruction apart, so each hook has an address of its own. Each has to be accepted, or
    // the table would not be full when the camera asks for a place.
    for (int i = 0; i < native_hook_limit; i++) ASSERT_EQ(native_add_hook(0x00500000 + u32(i) * 4, noop), 1);
    capture([] { embr_camera_frame(1.0); });
    EXPECT_EQ(err, "embr: the world's camera kept at the 3DS's view (not this game's code)\n");
}

// The switch takes a return address in hex and a factor. Its hook shares 0x24DDF8 with the
// far-objects hook and stands second there, so it is called by its place in the list.
TEST_F(Camera, TheFarAtSwitchMultipliesThatCallsFarDistance) {
    for (const CodeWord& w : camera_words) put_guest32(w.address + w.offset, w.word);
    plat::env_set("VXN_EMBR_FAR_AT", "1c59a4:1.5");
    capture([] { embr_camera_frame(1.0); });
    const std::vector<NativeHookFn> fns = callbacks_at(0x24DDF8);
    ASSERT_EQ(fns.size(), 2u);
    EXPECT_EQ(fns[1], embr_camera_far_at_hook);
    capture([&] {
        // Each of the five calls is multiplied, 100 * 1.5 = 150, but the log stops after three
        // lines.
        for (int i = 0; i < 5; i++) {
            CpuContext ctx = entry_context(0x24DDF8, 0x1C59A4);
            ctx.s[2] = 1;
            ctx.s[3] = 100;
            fns[1](&ctx);
            EXPECT_EQ(ctx.s[3], 150.0f);
        }
        // Another return address, so the distance is neither multiplied nor logged.
        CpuContext other = entry_context(0x24DDF8, 0x1C5998);
        other.s[3] = 100;
        fns[1](&other);
        EXPECT_EQ(other.s[3], 100.0f);
    });
    EXPECT_EQ(err, "farat: near 1 far 100 -> 150\nfarat: near 1 far 100 -> 150\nfarat: near 1 far 100 -> 150\n");
}

// The addresses are in hex. The x is no number and adds nothing, and the two before it still
// count: four hooks of the camera's and these two make six.
TEST_F(Camera, OwnFovAtAddsReadBacksAtEachAddress) {
    for (const CodeWord& w : camera_words) put_guest32(w.address + w.offset, w.word);
    plat::env_set("VXN_EMBR_OWN_FOV_AT", "2a0000,2a0010,x");
    capture([] { embr_camera_frame(1.0); });
    EXPECT_EQ(callbacks_at(0x2A0000).size(), 1u);
    EXPECT_EQ(callbacks_at(0x2A0010).size(), 1u);
    EXPECT_EQ(hook_list().size(), 6u);
}

// The clock the cases below hand to the hooks. It moves when a case sets it, so waits can be
// tested to the tenth of a second without any waiting.
f64 g_test_seconds = 0;
f64 test_seconds_since(f64 base) {
    return g_test_seconds - base;
}

// The 5 seconds run from the frame at 50: 54.9 is too early and 55 is just enough. Of the four
// calls after that two are logged, as the maximum says. In the dump list, 1,8 shows the 8 bytes at
// r1 as two words, and 20,4 gives no line.
TEST_F(Camera, TheCameraHookLogWaitsItsSecondsAndKeepsToItsLinesWithItsDumps) {
    g_test_seconds = 50;
    embr_hooks_set_host_calls({test_seconds_since});
    plat::env_set("VXN_EMBR_HOOKLOG", "2a0020");
    plat::env_set("VXN_EMBR_HOOKLOG_FROM", "5");
    plat::env_set("VXN_EMBR_HOOKLOG_MAX", "2");
    plat::env_set("VXN_EMBR_HOOKLOG_DUMP", "1,8,20,4");
    capture([] { embr_camera_frame(1.0); });
    const std::vector<NativeHookFn> fns = callbacks_at(0x2A0020);
    ASSERT_EQ(fns.size(), 1u);
    put_guest32(heap_at, 0xAABBCCDD);
    put_guest32(heap_at + 4, 0x11223344);
    CpuContext ctx = entry_context(0x2A0020, 0x2A1000);
    for (int i = 0; i < 13; i++) ctx.r[i] = u32(i);
    // Set after the loop, which gives each register its own number; the dump reads through r1, so
    // it has to hold a mapped address.
    ctx.r[1] = heap_at;
    ctx.s[0] = 1.5f;
    g_test_seconds = 54.9;
    capture([&] { fns[0](&ctx); });
    EXPECT_EQ(err, "");
    g_test_seconds = 55;
    capture([&] {
        for (int i = 0; i < 4; i++) fns[0](&ctx);
    });
    const std::string line =
        "hooklog: pc 2a0020 lr 2a1000 r0 00000000 r1 08000000 r2 00000002 r3 00000003 r4 00000004 r5 00000005 r6 "
        "00000006 r7 00000007 r8 00000008 r9 00000009 r10 0000000a r11 0000000b sp 0fffff00 s0-s3 1.5 0 0 0\n"
        "hookdump: r1 08000000: aabbccdd 11223344\n";
    EXPECT_EQ(err, line + line);
}

TEST_F(Camera, TheAspectScanFindsFiveToThreeInTheGamesDataOnceItsTimeHasCome) {
    map_guest(0x09000000, 0x2000);
    kernel_memory_add_region(0x0A000000, 0x1000, 3, 8);  // another state: not scanned
    std::memset(guest_mem_range(0x0A000000, 0x1000), 0, 0x1000);
    put_guest32(0x0A000100, 0x3FD55555);
    put_guest32(0x09000004, 0x3FD55556);
    // Neighbours for the value at 0x09000004. Up to eight words are shown on either side: here one
    // before it, as the region starts there, and eight after; at 0x09001000 there are eight
    // before.
    put_guestf(0x09000000, 2.5f);
    put_guestf(0x09000008, 0.25f);
    put_guest32(0x09001000, 0x3FD55555);
    plat::env_set("VXN_EMBR_ASPECT_SCAN", "2");
    capture([] { embr_camera_frame(100.0); });
    EXPECT_EQ(err.find("aspectscan"), std::string::npos);
    capture([] { embr_camera_frame(101.9); });
    EXPECT_EQ(err, "");
    capture([] { embr_camera_frame(102.0); });
    EXPECT_NE(err.find("aspectscan: 09000004 (region 09000000+2000): 2.5 1.66667 0.25 0 0 0 0 0 0 0\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("0a000100"), std::string::npos) << "state 8 is not scanned";
    EXPECT_NE(err.find("aspectscan: 09001000 (region 09000000+2000): 0 0 0 0 0 0 0 0 1.66667"), std::string::npos);
    // Picks the last of the scan's lines, the total. It is two because the value planted in the
    // other region is not counted.
    EXPECT_EQ(lines_of(err, "aspectscan: ").substr(lines_of(err, "aspectscan: ").rfind("aspectscan: ")),
              "aspectscan: 2 found\n");
    capture([] { embr_camera_frame(200.0); });
    EXPECT_EQ(err, "") << "once";
}

TEST_F(Camera, TheWideAspectScanShowsMoreWordsWithTheirOffsets) {
    map_guest(0x09000000, 0x2000);
    put_guestf(0x09000000, 2.5f);
    put_guest32(0x09000004, 0x3FD55555);
    put_guestf(0x09000008, 0.25f);
    // With a wait of 0 the first frame scans at once.
    plat::env_set("VXN_EMBR_ASPECT_SCAN", "0");
    plat::env_set("VXN_EMBR_ASPECT_WIDE", "1");
    capture([] { embr_camera_frame(100.0); });
    const std::string line = lines_of(err, "aspectscan: 09000004");
    EXPECT_EQ(line.rfind("aspectscan: 09000004 (region 09000000+2000): [-4]00002000=2.5 [+0]00002000=1.66667 "
                         "[+4]00002000=0.25 [+8]00002000=0 ",
                         0),
              0u)
        << err;
    // The offsets run from -4 to +160 in steps of four bytes, and 160 / 4 + 1 = 41 counts the
    // value itself.
    EXPECT_EQ(count_of(line, " ["), 1 + 41) << "one word before it in the region, 41 from it";
    EXPECT_NE(line.find(" [+160]00002000=0\n"), std::string::npos);
}

TEST_F(Camera, TheAspectPatchWritesItsFloatsEveryFrame) {
    // Pairs of an address and a float; the address is hex with or without 0x in front.
    plat::env_set("VXN_EMBR_ASPECT_PATCH", "8000100:2.25,0x8000104:-1,50:3,8000108:1");
    embr_camera_frame(1.0);
    EXPECT_EQ(get_guestf(heap_at + 0x100), 2.25f);
    EXPECT_EQ(get_guestf(heap_at + 0x104), -1.0f);
    // Cleared between the frames: a patch written once would leave the 0 here.
    put_guestf(heap_at + 0x100, 0);
    embr_camera_frame(2.0);
    EXPECT_EQ(get_guestf(heap_at + 0x100), 2.25f);
    EXPECT_EQ(get_guestf(heap_at + 0x108), 1.0f) << "an address below the game's is skipped, the list goes on";
}

TEST_F(Camera, AFromLoadRunPatchesOnlyHalfASecondAfterItsLoad) {
    g_test_seconds = -1;
    // Ignores its base, so the test's value is itself the time since the load, and -1 means not
    // loaded yet. The frame's own time does not open the gate: at 2.0 the patch is still held
    // back, because this clock says 0.4.
    embr_hooks_set_host_calls({[](f64) { return g_test_seconds; }});
    plat::env_set("VXN_TEST_FROM_LOAD", "1");
    plat::env_set("VXN_EMBR_ASPECT_PATCH", "8000100:2.25");
    embr_camera_frame(1.0);
    EXPECT_EQ(get_guestf(heap_at + 0x100), 0.0f) << "before the load";
    g_test_seconds = 0.4;
    embr_camera_frame(2.0);
    EXPECT_EQ(get_guestf(heap_at + 0x100), 0.0f);
    g_test_seconds = 0.5;
    embr_camera_frame(3.0);
    EXPECT_EQ(get_guestf(heap_at + 0x100), 2.25f);
}

TEST_F(Camera, TheDumpSwitchWritesTheGamesRegionsToFiles) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "hooks-dump";
    // Cleared first, so that files from an earlier run cannot pass for this one's.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "mem").string();
    plat::env_set("VXN_EMBR_DUMP_TEXT", path.c_str());
    // One known word in each region. Guest memory is little-endian, hence the reversed bytes in
    // the compares at the end.
    put_guest32(code_from + 8, 0x01020304);
    put_guest32(heap_at + 0x10, 0xA0B0C0D0);
    capture([] { embr_camera_frame(1.0); });
    char line[256];
    // The code and data regions lie end to end with one state: one region.
    std::snprintf(line, sizeof line, "embr: region 00100000+620000 written to %s\n", path.c_str());
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The code's region is written to the path as given, and the heap's file has its address added
    // in eight hex digits.
    std::snprintf(line, sizeof line, "embr: region 08000000+20000 written to %s.08000000\n", path.c_str());
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(".0fffc000"), std::string::npos) << "the stack lies above 0x8000000";
    std::ifstream code(path, std::ios::binary), heap(path + ".08000000", std::ios::binary);
    const std::string c((std::istreambuf_iterator<char>(code)), {}), h((std::istreambuf_iterator<char>(heap)), {});
    // The sizes are asserted before the compares, which read at fixed offsets and would run past
    // the end of a short file.
    ASSERT_EQ(c.size(), 0x620000u);
    ASSERT_EQ(h.size(), 0x20000u);
    EXPECT_EQ(std::memcmp(c.data() + 8, "\x04\x03\x02\x01", 4), 0);
    EXPECT_EQ(std::memcmp(h.data() + 0x10, "\xD0\xC0\xB0\xA0", 4), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
