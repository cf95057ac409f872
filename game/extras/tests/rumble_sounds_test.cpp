// Rumble from the game's sound effects: labels to cues by their prefixes,
// the hook's two guest calls (answered by a fake of the game's functions)
// and its copy of the label from guest memory, the queue's bound, the ring
// and its log lines, and the installer's line without native code.
#include <algorithm>
#include <functional>

#include "rumble_fixture.h"

namespace {

// Each test gets a register context as the game would have it on entry to the hook. The hook takes
// the sound object from r0 and reads the handle at r0 + 4, so tests steer it through the
// registers, guest memory or the fake's answers.
class RumbleSounds : public RumbleGuestTest {
public:
    CpuContext hook{};
    void SetUp() override {
        RumbleGuestTest::SetUp();
        put_label("SE_PL_Shield_GARD");
        // Cleared in full because one test below calls SetUp again for each of its cases, and a
        // register changed by one case must not reach the next.
        hook = CpuContext{};
        hook.r[0] = sound_object;
        hook.r[2] = 0x77;
        hook.r[3] = 0x1234;
        // Deliberately not a multiple of 8, so that lowering the stack pointer and rounding it
        // down show up as separate steps in the result.
        hook.r[13] = 0x0FFFFF04;
        hook.r[14] = 0x100200;
        hook.r[15] = 0x40A7EC;
        // Set to 1 so the test of the guest calls can tell that the copy's thumb flag was cleared
        // and not merely left at zero.
        hook.thumb = 1;
        embr_rumble_sounds_on.store(1);
    }
};

// The rows come in near pairs to pin down which rule wins. A longer prefix beats a shorter one:
// SE_EN_DAMAGE_VOICE is ignored, while SE_EN_DAMAGE_VOICf misses it by one letter and falls back
// to SE_EN_DAMAGE, cue 13. Footstep words later in a label silence it even when its prefix has a
// cue, as with SE_PL_Shield_GARD_STEPPED. Case counts too.
TEST_F(RumbleSounds, LabelsToCues) {
    struct Row {
        const char* label;
        int cue;
        float gain;
    };
    const Row rows[] = {
        {"SE_EN_DAMAGE_VOICE", -1, 0},
        {"SE_EN_DAMAGE_VOICE_GOBLIN", -1, 0},
        {"SE_EN_DAMAGE", 13, 0.85f},
        {"SE_EN_DAMAGE_GOBLIN", 13, 0.85f},
        {"SE_EN_DAMAGE_VOICf", 13, 0.85f},
        {"SE_PL_SwordSTEP", -1, 0},
        {"SE_PL_Shield_GARD_STEPPED", -1, 0},
        {"SE_PL_WALL_OUT_FORCE", 16, 1.0f},
        {"SE_PL_WALL_OUT", 16, 0.75f},
        {"SE_PL_WALL_IN_A", 16, 0.75f},
        {"SE_EN_BOSS_DIE_FX_LAST", 7, 1.0f},
        {"SE_EN_BOSS_DIE_FX", 5, 0.85f},
        {"SE_EN_BOSS_DIE_FX_2", 5, 0.85f},
        {"SE_EN_BOSS_LAST_DAMAGE", 8, 1.0f},
        {"SE_EN_BOSS_DIE_EXPLODE", 7, 1.0f},
        {"SE_BombL_EXPLOSION", 7, 1.0f},
        {"SE_BombL_FUSE", -1, 0},
        {"SE_RockL_BREAK", 7, 0.95f},
        {"SE_Rock_BREAK", 9, 0.85f},
        {"SE_BombIce_EXPLOSION", 7, 0.8f},
        {"SE_PL_HIT_WALL", 5, 0.85f},
        {"SE_PL_Sword_SWING_360", 10, 1.0f},
        {"SE_PL_Sword_POWER_CHARGE_FIN", 11, 1.0f},
        {"SE_EN_REFLECT_ARROW", 12, 1.0f},
        {"SE_HookShot_REFLECT", 12, 1.0f},
        {"SE_PL_Shield_GARD", 3, 1.0f},
        {"se_pl_shield_gard", -1, 0},
        {"SE_TreasureBoxL_OPEN", 14, 1.0f},
        {"SE_TreasureBox_OPEN", 14, 0.75f},
        {"SE_DoorBossVorak_OPEN", 15, 1.0f},
        {"SE_S_URAOMOTE_START", 17, 1.0f},
        {"SE_GoroIwa_ROLL", 9, 0.85f},
        {"SE_HammerStop_DOWN", 9, 0.85f},
        {"SE_PL_RS_SWING_1", 18, 0.9f},
        {"SE_PL_Swirlstaff_BLOWUP", 18, 0.9f},
        {"SE_ENV_WIND", -1, 0},
        {"SE_PV_SHOUT", -1, 0},
        {"SE_PL_V_SHOUT", -1, 0},
        {"SE_EN_FOOTSTEPS", -1, 0},
        {"SE_EN_FS_GRASS", -1, 0},
        {"SE_Rock_BREAK_FOOT", -1, 0},
        {"SE_PL_DASH", -1, 0},
        {"SE_S_HART_WARNING", -1, 0},
        {"SE_Spinbrand_BURNING_2", -1, 0},
        {"SE_SOMETHING_ELSE", -1, 0},
        {"", -1, 0},
    };
    for (const Row& r : rows) {
        float gain = -1;
        EXPECT_EQ(embr_rumble_sound_cue(r.label, &gain), r.cue) << r.label;
        // The gain is compared only for labels that have a cue, so the 0 in the ignored rows is a
        // filler and promises nothing about what is written there. The comparison is exact, not
        // approximate.
        if (r.cue >= 0) EXPECT_EQ(gain, r.gain) << r.label;
    }
    float gain = 0;
    EXPECT_EQ(embr_rumble_sound_cue(nullptr, &gain), -1);
}

TEST_F(RumbleSounds, TheHookAsksTheGameForTheLabelAndQueuesIt) {
    const CpuContext before = hook;
    embr_rumble_on_sound(&hook);
    ASSERT_EQ(game_calls.size(), 2u);
    // The first function's answer decides whether the second is called at all; the second one's
    // answer is the guest address of the label.
    const u32 targets[2] = {0x56CB18, 0x56CAD4};
    for (int i = 0; i < 2; i++) {
        const CpuContext& c = game_calls[i].ctx;
        EXPECT_EQ(c.r[15], targets[i]);
        EXPECT_EQ(c.r[0], handle);
        EXPECT_EQ(c.r[1], 0x77u) << "the hook's r2";
        EXPECT_EQ(c.r[3], 0x1234u) << "the rest of the copy as the hook had it";
        // 0x0FFFFF04 - 0x100 = 0x0FFFFE04, which rounds down to 0x0FFFFE00.
        EXPECT_EQ(c.r[13], 0x0FFFFE00u) << "256 below, to a multiple of 8";
        EXPECT_EQ(c.r[14], 0xFFFFFFF0u);
        EXPECT_EQ(c.thumb, 0u);
    }
    // The guest calls must run on a copy: the game carries on with these registers after the hook,
    // so a change to any of them would leak into its own code.
    EXPECT_EQ(std::memcmp(&before, &hook, sizeof hook), 0) << "the hook's own registers stay";
    EXPECT_EQ(queued(), std::vector<std::string>{"SE_PL_Shield_GARD"});
}

TEST_F(RumbleSounds, AFirstAnswerOfTwoMeansNoLabel) {
    first_answer = 2;
    embr_rumble_on_sound(&hook);
    EXPECT_EQ(game_calls.size(), 1u);
    EXPECT_TRUE(queued().empty());
    // 3 is the nearest answer above the refused 2, and with it the label goes through. Only the
    // queue is checked here, as game_calls still holds the call from the first run.
    first_answer = 3;
    embr_rumble_on_sound(&hook);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(RumbleSounds, LabelsAreCutAt63CharactersAndAtUnmappedMemory) {
    // 13 characters of prefix and 57 of filler make 70, seven more than are kept.
    const std::string long_label = "SE_EN_DAMAGE_" + std::string(57, 'x');
    ASSERT_EQ(long_label.size(), 70u);
    put_label(long_label);
    embr_rumble_on_sound(&hook);
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0], long_label.substr(0, 63));

    // A label running to the end of the mapped heap stops there.
    const u32 near_end = heap + heap_size - 5;
    // These are the last five bytes of the heap, with no room for a closing zero, so the copy has
    // to end on the mapping check and not on a terminator.
    std::memcpy(guest_mem_range(near_end, 5), "SE_EN", 5);
    label_answer = near_end;
    embr_rumble_on_sound(&hook);
    ASSERT_EQ(queued().size(), 2u);
    EXPECT_EQ(queued()[1], "SE_EN");
}

// The call count shows how far the hook got: 0 means it gave up before entering the game, 2 means
// both functions ran and the label was then refused. 0xFFFFF is the highest address still
// rejected, so it tests the edge of the range.
TEST_F(RumbleSounds, NothingIsFetchedWithoutAReadableHandleAndLabel) {
    struct Case {
        const char* name;
        std::function<void(RumbleSounds&)> change;
        size_t calls;
    };
    const std::vector<Case> cases = {
        {"the hook switched off", [](RumbleSounds&) { embr_rumble_sounds_on.store(0); }, 0},
        {"r0 not above 0xFFFFF", [](RumbleSounds& t) { t.hook.r[0] = 0xFFFFF; }, 0},
        {"r0 + 4 unmapped", [](RumbleSounds& t) { t.hook.r[0] = 0x09000000; }, 0},
        {"a handle of 0xFFFFF", [](RumbleSounds&) { put<u32>(sound_object + 4, 0xFFFFF); }, 0},
        {"an unmapped handle", [](RumbleSounds&) { put<u32>(sound_object + 4, 0x09000000); }, 0},
        {"an unmapped label", [](RumbleSounds&) { label_answer = 0x09000000; }, 2},
        {"a label address of 0xFFFFF", [](RumbleSounds&) { label_answer = 0xFFFFF; }, 2},
        {"an empty label", [](RumbleSounds& t) { t.put_label(""); }, 2},
    };
    for (const Case& c : cases) {
        // The change has to come after SetUp, which would otherwise overwrite it with the usual
        // registers, label and switch.
        SetUp();
        c.change(*this);
        embr_rumble_on_sound(&hook);
        EXPECT_EQ(game_calls.size(), c.calls) << c.name;
        EXPECT_TRUE(queued().empty()) << c.name;
        TearDown();
    }
}

TEST_F(RumbleSounds, TheQueueHoldsAtMost64Labels) {
    for (int i = 0; i < 70; i++) embr_rumble_on_sound(&hook);
    EXPECT_EQ(queued().size(), 64u);
}

// A dormant drain still empties the ring, so sounds from that time are not played late once rumble
// is live. The second drain proves it by finding nothing.
TEST_F(RumbleSounds, TheRingPlaysLiveLabelsAndDropsDormantOnes) {
    plat::env_set("EMBR_RUMBLE_TRACE", "1");
    embr_rumble_push_sound("SE_PL_Shield_GARD");
    embr_rumble_push_sound("SE_PL_JUMP");
    capture([] { embr_rumble_drain_sounds(false); });
    EXPECT_EQ(err, "") << "no log: the labels go unplayed and unsaid";
    capture([] { embr_rumble_drain_sounds(true); });
    EXPECT_EQ(err, "") << "already drained";

    embr_rumble_push_sound("SE_PL_Shield_GARD");
    embr_rumble_push_sound("");
    embr_rumble_push_sound(nullptr);
    // Empty, null and overlong labels must all be harmless; only the shield label before them
    // yields a cue.
    embr_rumble_push_sound(std::string(70, 'Q').c_str());
    capture([] { embr_rumble_drain_sounds(true); });
    EXPECT_EQ(cue_requests(err), (std::vector<CueRequest>{{3, 1.0f}}));
}

// A dormant drain still works out and logs the cue and gain, but the missing trace line shows that
// nothing was requested. When live, each label's log line comes before its cue request.
TEST_F(RumbleTest, TheSfxLogSaysDormantWhileSettlingAndPlaysNothing) {
    plat::env_set("EMBR_RUMBLE_SFX_LOG", "1");
    plat::env_set("EMBR_RUMBLE_TRACE", "1");
    embr_rumble_push_sound("SE_EN_DAMAGE_A");
    embr_rumble_push_sound("SE_PL_JUMP_1");
    capture([] { embr_rumble_drain_sounds(false); });
    EXPECT_EQ(err,
              "rumble_sfx: SE_EN_DAMAGE_A -> cue=13 gain=0.85 [dormant]\n"
              "rumble_sfx: SE_PL_JUMP_1 -> ignored [dormant]\n");
    embr_rumble_push_sound("SE_EN_DAMAGE_A");
    embr_rumble_push_sound("SE_PL_JUMP_1");
    capture([] { embr_rumble_drain_sounds(true); });
    EXPECT_EQ(err,
              "rumble_sfx: SE_EN_DAMAGE_A -> cue=13 gain=0.85\n"
              "rumble: cue 13 gain 0.85\n"
              "rumble_sfx: SE_PL_JUMP_1 -> ignored\n");
}

TEST_F(RumbleTest, TheSfxLogIsOffForZeroAndEmpty) {
    for (const char* v : {"0", ""}) {
        embr_rumble_reset_for_test();
        plat::env_set("EMBR_RUMBLE_SFX_LOG", v);
        embr_rumble_push_sound("SE_EN_DAMAGE_A");
        // A dormant drain does write a line per label when the log is on, so silence here comes
        // from the setting.
        capture([] { embr_rumble_drain_sounds(false); });
        EXPECT_EQ(err, "") << '"' << v << '"';
    }
}

TEST_F(RumbleTest, TheRingHolds64Labels) {
    plat::env_set("EMBR_RUMBLE_SFX_LOG", "1");
    // Labels 0 to 63 fill the ring and 64 to 69 are dropped: when full it refuses the newest and
    // does not overwrite the oldest.
    for (int i = 0; i < 70; i++) embr_rumble_push_sound(("SE_X_" + std::to_string(i)).c_str());
    capture([] { embr_rumble_drain_sounds(false); });
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 64);
    EXPECT_NE(err.find("SE_X_63 -> ignored"), std::string::npos);
    // The trailing space matches the one the log puts after a label.
    EXPECT_EQ(err.find("SE_X_64 "), std::string::npos);
}

TEST_F(RumbleTest, HooksOffKeepsLabelsOutOfTheRing) {
    plat::env_set("EMBR_RUMBLE_HOOKS", "0");
    plat::env_set("EMBR_RUMBLE_SFX_LOG", "1");
    embr_rumble_push_sound("SE_EN_DAMAGE_A");
    // Drained live with the log on, a stored label would have printed a line, so the empty output
    // means it was never stored.
    capture([] { embr_rumble_drain_sounds(true); });
    EXPECT_EQ(err, "");
    embr_rumble_reset_for_test();
    plat::env_set("EMBR_RUMBLE_HOOKS", "");
    embr_rumble_push_sound("SE_EN_DAMAGE_A");
    capture([] { embr_rumble_drain_sounds(false); });
    EXPECT_NE(err.find("SE_EN_DAMAGE_A -> cue=13"), std::string::npos) << "an empty value keeps them on";
}

TEST_F(RumbleTest, WithoutTheGamesSoundFunctionsInNativeCodeNoHook) {
    // The installer must return normally after this one line, leaving the rest of the program to
    // run without sound cues.
    capture([] { embr_rumble_install(); });
    EXPECT_EQ(err,
              "embr: rumble: the game's sound functions are not where embr-native has them: no sound-effect cues\n");
}

}  // namespace
