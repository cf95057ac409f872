// The rumble engine on a recording controller at 60 frames a second: the
// kicks and the output curve in the first reports, the envelopes, retrigger
// windows and slot replacement, the duck, fade and long stalls, the level
// and EMBR_RUMBLE, the report pacing and stops, the controller's adoption,
// and SDL's own call path on a virtual joystick.
#include <cmath>

#include "rumble_fixture.h"

namespace {

// About 16.67 ms, just over the 16 ms pace of a wired controller, so such a controller can take a
// new report on each frame.
constexpr float frame = 1000.0f / 60;

// The engine takes plain ints, so that out-of-range ids can be passed too, as
// RequestsThatCannotStart does.
int cue(RumbleCueId id) {
    return int(id);
}

// A cue of the tests' own: no retrigger group.
RumbleCue own_cue(float low, float high, float ms, u8 priority, u8 cue_class = 0) {
    // Both motors get the same duration and shape 0, which holds its level until the duration is
    // over. With no retrigger group, starting the same cue again takes another slot instead of
    // restarting the first.
    return RumbleCue{low, high, ms, ms, 0, 0, cue_class, priority, 0, 0, 0, 0};
}

// Finds a playing cue by its sequence number. The pointer leads into the slot array behind the
// view, which is what lets slot_index turn it into an index by subtraction. It is null once the
// cue has ended, so tests that dereference it need the cue to be playing.
const RumbleSlot* slot_of(u32 seq) {
    const RumbleEngineView v = embr_rumble_view();
    for (int i = 0; i < rumble_slot_count; i++)
        if (v.slots[i].active && v.slots[i].seq == seq) return &v.slots[i];
    return nullptr;
}

int slot_index(u32 seq) {
    const RumbleSlot* s = slot_of(seq);
    return s ? int(s - embr_rumble_view().slots) : -1;
}

// The kick drives the low motor at full scale for its first 30 ms, whatever the cue asks for,
// while the high motor follows the output curve from the first report on.
TEST_F(RumbleTest, ALightHitOnAnIdleWiredControllerKicksOnlyTheLowMotor) {
    start_on_pad();
    const f64 t0 = embr_rumble_view().clock;
    ASSERT_NE(embr_rumble_cue(cue(RumbleCueId::HitLight), 1.0f), 0u);
    EXPECT_EQ(embr_rumble_view().kick_low, 30.0f);
    EXPECT_EQ(embr_rumble_view().kick_high, 0.0f) << "0.95 is above 0.6: no high kick";
    mix(3);
    ASSERT_GE(pad.reports.size(), 2u);
    // The output curve of the high motor: 0.95 to the power 1.15 is about 0.9427, times 0.88 plus
    // 0.12 gives 0.9496, and 65535 times that rounds to 62232. The 0.12 lifts weak levels.
    const long first_high = std::lround((0.88 * std::pow(0.95, 1.15) + 0.12) * 65535);
    EXPECT_EQ(first_high, 62232);
    EXPECT_EQ(pad.reports[0].low, 65535);
    EXPECT_EQ(pad.reports[0].high, first_high);
    EXPECT_EQ(pad.reports[0].ms, 200u);
    EXPECT_NEAR(pad.reports[0].clock, t0 + frame, 1e-3);
    EXPECT_EQ(pad.reports[1].low, 65535) << "the low kick lasts 30 ms";
    // The drop has to exceed 1023 steps, because a smaller change would wait for the refresh and
    // there would be no second report one frame later.
    EXPECT_LT(pad.reports[1].high + 1023, pad.reports[0].high);
    EXPECT_NEAR(pad.reports[1].clock, t0 + 2 * frame, 1e-3) << "one frame later";
}

TEST_F(RumbleTest, TheHeartbeatPulsesTwiceAtAboutAQuarterOfTheLowMotor) {
    start_on_pad();
    const f64 t0 = embr_rumble_view().clock;
    const u32 seq = embr_rumble_cue(cue(RumbleCueId::Heartbeat), 1.0f);
    ASSERT_NE(seq, 0u);
    // Frame k evaluates the cue at k frames of elapsed time.
    for (int k = 0; k < 20; k++) {
        embr_rumble_mix(frame);
        // A mix evaluates the slots first and advances them afterwards, so the first frame sees an
        // elapsed time of 0.
        const float elapsed = k * frame;
        // A pulse is on for the first 35% of its period: 0.35 times 190 ms is 66.5 ms. Frames 0 to
        // 3 (0 to 50 ms) and 12 to 15 (200 to 250 ms) fall inside; frame 4, at 66.7 ms, is just
        // outside.
        const bool pulse = elapsed < 66.5f || (elapsed >= 190 && elapsed < 256.5f);
        if (elapsed < 260) EXPECT_NEAR(embr_rumble_view().mixed_low, pulse ? 0.15f : 0.0f, 1e-6) << elapsed;
        EXPECT_EQ(embr_rumble_view().mixed_high, 0.0f);
    }
    EXPECT_FALSE(embr_rumble_playing(seq)) << "ended at 260 ms";
    // Twenty frames but four reports: only the changes between on and off go out. Each pulse is
    // over before a refresh is due at 100 ms, and the silence between them is not repeated.
    ASSERT_EQ(pad.reports.size(), 4u);
    // Frame k is reported once the clock has taken k + 1 frames, so the changes at k = 0, 4, 12
    // and 16 show up at 1, 5, 13 and 17 frames.
    const f64 at[4] = {t0 + frame, t0 + 5 * frame, t0 + 13 * frame, t0 + 17 * frame};
    // The mixed 0.15 becomes 17861, about 27% of 65535: the output curve raises weak levels well
    // above their share.
    const u16 low[4] = {17861, 0, 17861, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pad.reports[i].low, low[i]) << i;
        EXPECT_EQ(pad.reports[i].high, 0) << i;
        EXPECT_NEAR(pad.reports[i].clock, at[i], 1e-3) << i;
    }
}

// Each motor's envelope at a moment of a slot: shapes 0 to 4, held slots,
// the pulse and the motors a cue leaves silent.
TEST_F(RumbleTest, EnvelopesByShapeAndTime) {
    struct Row {
        u8 shape;
        u8 held;
        float period, elapsed, want;
    };
    // Gain 0.5 and a duration of 100 ms throughout. Shape 1 decays as exp(-4t), with t the part of
    // the duration gone, so 50 ms gives exp(-2). Shape 2 falls in a line (0.5 x 0.75 at 25 ms) and
    // shape 3 rises in one (0.5 x 0.25). Shape 4 with period 40 is on for 14 ms of each, and with
    // period 0 it stays on. Held slots ignore the duration: shapes 1 and 3 stay at the full gain,
    // while shape 4 goes on pulsing, 515 ms being 35 ms into a period and 521 ms being 1 ms in.
    const Row rows[] = {
        {0, 0, 0, 0, 0.5f},
        {0, 0, 0, 99, 0.5f},
        {0, 0, 0, 100, 0},
        {1, 0, 0, 0, 0.5f},
        {1, 0, 0, 50, 0.5f * std::exp(-2.0f)},
        {2, 0, 0, 25, 0.375f},
        {3, 0, 0, 25, 0.125f},
        {3, 0, 0, 0, 0},
        {4, 0, 40, 13, 0.5f},
        {4, 0, 40, 14.5f, 0},
        {4, 0, 40, 41, 0.5f},
        {4, 0, 0, 50, 0.5f},
        {5, 0, 0, 10, 0},
        {1, 1, 0, 500, 0.5f},
        {3, 1, 0, 500, 0.5f},
        {4, 1, 40, 515, 0},
        {4, 1, 40, 521, 0.5f},
        {5, 1, 0, 10, 0},
    };
    for (const Row& r : rows) {
        // The slot is built by hand and never enters the engine, so the envelope is tested as a
        // function of the slot and the motor alone.
        RumbleSlot s{};
        s.cue = RumbleCue{1.0f, 0.0f, 100, 100, r.shape, 0, 0, 1, 0, r.held, 0, r.period};
        s.gain = 0.5f;
        s.elapsed = r.elapsed;
        EXPECT_NEAR(embr_rumble_envelope(&s, 0), r.want, 1e-6)
            << "shape " << int(r.shape) << " held " << int(r.held) << " at " << r.elapsed;
        EXPECT_EQ(embr_rumble_envelope(&s, 1), 0.0f) << "a motor of strength 0 stays silent";
    }
    // A cue from the real table whose motors differ: the low one has no duration and is silent
    // even at elapsed 0, when the high one is already at its strength.
    RumbleSlot charge{};
    charge.cue = embr_rumble_cues[cue(RumbleCueId::ChargeReady)];
    charge.gain = 1;
    EXPECT_EQ(embr_rumble_envelope(&charge, 0), 0.0f) << "duration 0";
    EXPECT_NEAR(embr_rumble_envelope(&charge, 1), 0.65f, 1e-6);
}

TEST_F(RumbleTest, AnOpenRetriggerWindowReusesTheSlotAndAClosedOneTakesANewSlot) {
    start_on_pad();
    const u32 first = embr_rumble_cue(cue(RumbleCueId::HitLight), 0.5f);
    ASSERT_NE(first, 0u);
    mix(3);  // 50 ms
    // A retrigger returns the sequence number of the cue already playing, so a caller's handle
    // stays valid. The gain becomes the larger of the old and the new: 0.5 against 0.3 stays 0.5,
    // and 0.9 then raises it.
    EXPECT_EQ(embr_rumble_cue(cue(RumbleCueId::HitLight), 0.3f), first);
    EXPECT_EQ(slot_of(first)->elapsed, 0.0f) << "retriggered from the start";
    EXPECT_EQ(slot_of(first)->gain, 0.5f) << "the gain never falls";
    EXPECT_EQ(embr_rumble_cue(cue(RumbleCueId::HitLight), 0.9f), first);
    EXPECT_EQ(slot_of(first)->gain, 0.9f);
    EXPECT_LE(embr_rumble_view().kick_high, 0.0f) << "a retrigger arms no kick";

    // A fresh engine, so that the next cue lands in slot 0. The recording calls are installed
    // again after the reset and before the controller is adopted.
    embr_rumble_reset_for_test();
    embr_rumble_set_device_calls(&recording_calls);
    start_on_pad();
    const u32 a = embr_rumble_cue(cue(RumbleCueId::HitLight), 1.0f);
    // 90 ms in two steps, since a slot advances by no more than 50 ms in one long mix. By then the
    // window has closed, but the first cue is still playing, so the second has to go into slot 1.
    embr_rumble_mix(45);
    embr_rumble_mix(45);
    const u32 b = embr_rumble_cue(cue(RumbleCueId::HitLight), 1.0f);
    EXPECT_NE(b, 0u);
    EXPECT_NE(b, a);
    EXPECT_EQ(slot_index(a), 0);
    EXPECT_EQ(slot_index(b), 1);

    // A window still open with its cue already ended drops the request.
    const u32 minor = embr_rumble_cue(cue(RumbleCueId::HitMinor), 1.0f);
    ASSERT_NE(minor, 0u);
    mix(9);  // 150 ms: it ended at 120
    EXPECT_FALSE(embr_rumble_playing(minor));
    // The open window rules out a new slot and the ended cue leaves none to reuse, so the result
    // is 0, as for any request that starts nothing.
    EXPECT_EQ(embr_rumble_cue(cue(RumbleCueId::HitMinor), 1.0f), 0u);
}

TEST_F(RumbleTest, FullSlotsDropALowerPriorityAndReplaceTheWeakestOfEqualOnes) {
    start_on_pad();
    u32 seqs[rumble_slot_count];
    for (int i = 0; i < rumble_slot_count; i++) {
        // Slots 4 and 7 are the weakest; 4 started first.
        const float gain = i == 4 || i == 7 ? 0.2f : 0.5f + 0.02f * i;
        // Equal priority and equal strength in all slots leave the gain and the start time as the
        // only differences between them.
        const RumbleCue c = own_cue(1.0f, 0.0f, 1000, 3);
        seqs[i] = embr_rumble_start_cue(&c, gain);
        ASSERT_EQ(slot_index(seqs[i]), i);
        // One millisecond between the starts gives each slot its own age, which settles the tie
        // between slots 4 and 7.
        embr_rumble_mix(1);
    }
    const RumbleCue lower = own_cue(1.0f, 1.0f, 1000, 2);
    // Priority goes before strength: a request at full gain on both motors still loses against
    // slots of 0.2 with a higher priority.
    EXPECT_EQ(embr_rumble_start_cue(&lower, 1.0f), 0u);
    for (u32 s : seqs) EXPECT_TRUE(embr_rumble_playing(s));

    const RumbleCue equal = own_cue(1.0f, 1.0f, 1000, 3);
    const u32 n = embr_rumble_start_cue(&equal, 1.0f);
    ASSERT_NE(n, 0u);
    EXPECT_EQ(slot_index(n), 4);
    EXPECT_FALSE(embr_rumble_playing(seqs[4]));
    for (int i = 0; i < rumble_slot_count; i++)
        if (i != 4) EXPECT_TRUE(embr_rumble_playing(seqs[i])) << i;
    const u32 m = embr_rumble_start_cue(&equal, 1.0f);
    // Slot 4 now holds a full-strength cue, so slot 7, still at 0.2, is the weakest one left.
    EXPECT_EQ(slot_index(m), 7);

    // A lower priority among them is replaced before any weaker slot.
    embr_rumble_stop(seqs[0]);
    const RumbleCue low_prio = own_cue(1.0f, 1.0f, 1000, 1);
    // Stopping the first cue freed slot 0, and a free slot takes a cue of any priority without
    // replacing anything.
    const u32 l = embr_rumble_start_cue(&low_prio, 1.0f);
    EXPECT_EQ(slot_index(l), 0);
    // At gain 0.1 the request is weaker than all that is playing, yet it gets slot 0, because only
    // the cue there has a priority below 3.
    const u32 r = embr_rumble_start_cue(&equal, 0.1f);
    EXPECT_EQ(slot_index(r), 0);
}

TEST_F(RumbleTest, SequenceNumbersCountFromOneAndSkipZeroWhenTheyWrap) {
    start_on_pad();
    const RumbleCue c = own_cue(1.0f, 0.0f, 10, 1);
    for (u32 i = 1; i <= 3; i++) EXPECT_EQ(embr_rumble_start_cue(&c, 1.0f), i);
    // Sets the last number given out, so the next cue gets 0xFFFFFFFF and the one after it would
    // get 0. Since 0 means that nothing started, the count goes on at 1.
    embr_rumble_set_sequence_for_test(0xFFFFFFFEu);
    EXPECT_EQ(embr_rumble_start_cue(&c, 1.0f), 0xFFFFFFFFu);
    const u32 next = embr_rumble_start_cue(&c, 1.0f);
    EXPECT_EQ(next, 1u);
    EXPECT_TRUE(embr_rumble_playing(next));
}

TEST_F(RumbleTest, AHitDucksAPlayingHeartbeatAndItComesBackWithin120Ms) {
    start_on_pad();
    ASSERT_NE(embr_rumble_cue(cue(RumbleCueId::Heartbeat), 1.0f), 0u);
    // The hit has no low strength, so the mixed low level shows the ducked heartbeat alone.
    const RumbleCue high_hit = own_cue(0.0f, 1.0f, 30, 3);
    ASSERT_NE(embr_rumble_start_cue(&high_hit, 1.0f), 0u);
    embr_rumble_mix(15);
    // The heartbeat's 0.25 times the duck of 0.3 times 0.6 gives 0.045. The duck applies in full
    // from the first mix, without a ramp down.
    EXPECT_NEAR(embr_rumble_view().mixed_low, 0.25f * 0.3f * 0.6f, 1e-6);
    EXPECT_EQ(embr_rumble_view().duck, 0.3f);
    embr_rumble_mix(15);
    EXPECT_NEAR(embr_rumble_view().mixed_low, 0.25f * 0.3f * 0.6f, 1e-6) << "still under the hit";
    // The hit ended at 30 ms: the duck rises back over 120 ms.
    for (int i = 0; i < 5; i++) embr_rumble_mix(20);
    EXPECT_LT(embr_rumble_view().duck, 1.0f);
    embr_rumble_mix(20);
    EXPECT_NEAR(embr_rumble_view().duck, 1.0f, 1e-5);
    // At 150 and 170 ms the pulse is off; the second pulse at 190 ms plays
    // at the full 0.6.
    embr_rumble_mix(20);
    embr_rumble_mix(20);
    EXPECT_EQ(embr_rumble_view().mixed_low, 0.0f);
    embr_rumble_mix(20);
    EXPECT_NEAR(embr_rumble_view().mixed_low, 0.25f * 0.6f, 1e-5);
}

TEST_F(RumbleTest, ALongStallEndsStartedOneShotsAndAdvancesTheRestBy50Ms) {
    start_on_pad();
    const u32 hit = embr_rumble_cue(cue(RumbleCueId::HitHeavy), 1.0f);
    const u32 sustain = embr_rumble_cue(cue(RumbleCueId::Sustain), 1.0f);
    const u32 heart = embr_rumble_cue(cue(RumbleCueId::Heartbeat), 1.0f);
    // One frame marks the first three cues as started. The explosion requested after it has not
    // been mixed yet, and that is why it survives the stall.
    embr_rumble_mix(frame);
    const u32 fresh = embr_rumble_cue(cue(RumbleCueId::Explosion), 1.0f);
    const f64 before = embr_rumble_view().clock;
    embr_rumble_mix(400);
    EXPECT_FALSE(embr_rumble_playing(hit));
    EXPECT_TRUE(embr_rumble_playing(fresh)) << "it had not run yet";
    ASSERT_TRUE(embr_rumble_playing(sustain));
    ASSERT_TRUE(embr_rumble_playing(heart));
    // The slots that go on count only 50 of the 400 ms, so they stand at about 66.7 ms, while the
    // clock that paces the reports takes all 400.
    EXPECT_NEAR(slot_of(sustain)->elapsed, frame + 50, 1e-3);
    EXPECT_NEAR(slot_of(heart)->elapsed, frame + 50, 1e-3);
    EXPECT_NEAR(slot_of(fresh)->elapsed, 50, 1e-3);
    EXPECT_NEAR(embr_rumble_view().clock - before, 400, 1e-6) << "the clock takes the whole frame";
    // 100 ms advance 50 too, without ending anything.
    embr_rumble_mix(100);
    EXPECT_NEAR(slot_of(sustain)->elapsed, frame + 100, 1e-3);
}

TEST_F(RumbleTest, LevelZeroStartsNothingAndLetsAtMostOneStopThrough) {
    start_on_pad();
    embr_rumble_cue(cue(RumbleCueId::Sustain), 1.0f);
    mix(2);
    ASSERT_FALSE(pad.reports.empty());
    pad.reports.clear();
    embr_rumble_set_level(0);
    EXPECT_EQ(embr_rumble_level(), 0);
    EXPECT_FALSE(embr_rumble_active());
    // Goes through the whole table, so no cue may be exempt from level 0.
    for (int c = 0; c < rumble_cue_count; c++) EXPECT_EQ(embr_rumble_cue(c, 1.0f), 0u) << c;
    // Half a second is five refresh periods: the single stop shows that silence is not refreshed
    // as a running motor is.
    mix(30);
    ASSERT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.reports[0].low, 0);
    EXPECT_EQ(pad.reports[0].high, 0);
    EXPECT_EQ(pad.reports[0].ms, 0u);
    // A level above the range is clamped to 3 rather than refused. Level 3 gives a master of 1.0,
    // level 1 a master of 0.4.
    embr_rumble_set_level(9);
    EXPECT_EQ(embr_rumble_level(), 3);
    EXPECT_EQ(embr_rumble_view().master, 1.0f);
    embr_rumble_set_level(1);
    EXPECT_EQ(embr_rumble_view().master, 0.4f);
}

TEST_F(RumbleTest, RequestsThatCannotStart) {
    start_on_pad();
    // Neither an index past the table's end nor a negative one may reach the table. Below these, a
    // gain too weak to feel and NaN, which fails every ordinary comparison, are turned away as
    // well.
    EXPECT_EQ(embr_rumble_cue(20, 1.0f), 0u);
    EXPECT_EQ(embr_rumble_cue(-1, 1.0f), 0u);
    EXPECT_EQ(embr_rumble_cue(0, 0.02f), 0u);
    EXPECT_EQ(embr_rumble_cue(0, std::nanf("")), 0u);
    // A gain above 1 is not an error: the cue starts with its gain capped at 1.
    const u32 capped = embr_rumble_cue(0, 7.0f);
    ASSERT_NE(capped, 0u);
    EXPECT_EQ(slot_of(capped)->gain, 1.0f);
    embr_rumble_pause(true);
    EXPECT_EQ(embr_rumble_cue(5, 1.0f), 0u);
    // 0 is what a refused request returns, so callers may pass it on: it never counts as playing,
    // and stopping it does nothing.
    EXPECT_FALSE(embr_rumble_playing(0));
    embr_rumble_stop(0);
}

// The level a text names, and the master line.
TEST_F(RumbleTest, EmbrRumbleTexts) {
    // The value is compared only where the result is 0; the refused texts leave it at 0 as a
    // filler.
    struct Row {
        const char* text;
        int result;
        float value;
    };
    // Spaces and tabs are skipped in front but a newline is not, and nothing may follow the word
    // or number, not even a space or a percent sign. Words match in any case. A sign is allowed as
    // long as the number stays within 0 to 100, so "-0" passes and "-5" does not. The eleven
    // digits do not fit in 32 bits and must be refused as well.
    const Row rows[] = {
        {"45", 0, 0.45f},     {"off", 0, 0.0f},  {"LOW", 0, 0.4f},  {"Medium", 0, 0.7f}, {"high", 0, 1.0f},
        {" \thigh", 0, 1.0f}, {" 45", 0, 0.45f}, {"+100", 0, 1.0f}, {"-0", 0, 0.0f},     {"0", 0, 0.0f},
        {"45%", -1, 0},       {"high ", -1, 0},  {"loud", -1, 0},   {"101", -1, 0},      {"-5", -1, 0},
        {"", -1, 0},          {"4 5", -1, 0},    {"+", -1, 0},      {"\n45", -1, 0},     {"99999999999", -1, 0},
    };
    for (const Row& r : rows) {
        float v = -1;
        EXPECT_EQ(embr_rumble_parse_level(r.text, &v), r.result) << '"' << r.text << '"';
        if (r.result == 0) EXPECT_NEAR(v, r.value, 1e-6) << r.text;
    }

    plat::env_set("EMBR_RUMBLE", "45");
    // Adopting no controller is enough to start the engine, and the start is when the environment
    // variable is read.
    capture([] { embr_rumble_controller(nullptr); });
    EXPECT_NE(err.find("rumble: EMBR_RUMBLE=45: master 45%\n"), std::string::npos) << err;
    EXPECT_NEAR(embr_rumble_view().master, 0.45f, 1e-6);
    embr_rumble_set_level(1);
    EXPECT_NEAR(embr_rumble_view().master, 0.45f, 1e-6) << "fixed for the run";

    // The variable is read once per start, so each new value needs a reset before it.
    embr_rumble_reset_for_test();
    plat::env_set("EMBR_RUMBLE", "loud");
    // Stored before the start, so that the rejected text has a level to fall back on: level 2, a
    // master of 0.7.
    embr_rumble_set_level(2);
    capture([] { embr_rumble_frame(); });
    EXPECT_NE(err.find("rumble: EMBR_RUMBLE=loud not understood (off|low|medium|high|0..100)\n"), std::string::npos)
        << err;
    EXPECT_EQ(embr_rumble_view().master, 0.7f) << "the level stays in charge";

    embr_rumble_reset_for_test();
    plat::env_set("EMBR_RUMBLE", "off");
    embr_rumble_set_device_calls(&recording_calls);
    capture([] { embr_rumble_controller(fake_pad); });
    EXPECT_EQ(embr_rumble_cue(0, 1.0f), 0u);
    EXPECT_EQ(pad.reports.size(), 1u) << "only the adoption's stop";
}

TEST_F(RumbleTest, TheSettersOnlyStoreUntilTheEngineStarts) {
    embr_rumble_set_level(1);
    embr_rumble_set_heartbeat(true);
    EXPECT_FALSE(embr_rumble_view().started);
    // Level 1 would make the master 0.4; that it is still 1.0 shows that the setter stored the
    // level without applying it.
    EXPECT_EQ(embr_rumble_view().master, 1.0f);
    // Set after the setters on purpose: had one of them started the engine, this value would come
    // too late to be read.
    plat::env_set("EMBR_RUMBLE", "45");
    EXPECT_EQ(embr_rumble_level(), 1);
    EXPECT_TRUE(embr_rumble_heartbeat());
    capture([] { embr_rumble_controller(fake_pad); });
    EXPECT_TRUE(embr_rumble_view().started);
    EXPECT_NEAR(embr_rumble_view().master, 0.45f, 1e-6) << "read at the start, not before";
}

// The report pacing, one call at a time at clocks of the test's choosing:
// (clock, low, high) and whether it reached the controller.
TEST_F(RumbleTest, ReportPacing) {
    struct Row {
        f64 clock;
        u16 low, high;
        bool sent;
    };
    struct Case {
        const char* name;
        int power;
        std::vector<Row> rows;
    };
    // Wired: a motor starting from 0 waits 8 ms. A change of 1023 steps (20000 to 21023) is held
    // back and one of 1024 is sent. At 30 ms the high motor starts only 5 ms after the last report
    // and has to wait. The last changes, 476 and 500 steps, go out with the refresh at 138, 100 ms
    // after 38. Wireless: changes of 500 go at 140 and 240. The 2000 at 260 comes 20 ms after a
    // report and waits; at 280 it is 40 ms and goes.
    const std::vector<Case> cases = {
        {"wired: a motor starting after 8 ms, small changes at the refresh",
         SDL_JOYSTICK_POWER_WIRED,
         {{5, 20000, 0, false},
          {8, 20000, 0, true},
          {20, 20500, 0, false},
          {24, 21023, 0, false},
          {25, 21024, 0, true},
          {30, 21024, 100, false},
          {38, 21024, 100, true},
          {100, 21500, 600, false},
          {125, 21500, 600, false},
          {137.9, 21500, 600, false},
          {138, 21500, 600, true}}},
        {"wireless: changes of 500 a frame only every 100 ms, of 2000 at 30 ms after the last",
         SDL_JOYSTICK_POWER_FULL,
         {{20, 10000, 0, false},
          {40, 10000, 0, true},
          {60, 10500, 0, false},
          {80, 10000, 0, false},
          {100, 10500, 0, false},
          {120, 10000, 0, false},
          {140, 10500, 0, true},
          {160, 10000, 0, false},
          {180, 10500, 0, false},
          {200, 10000, 0, false},
          {220, 10500, 0, false},
          {240, 10000, 0, true},
          {260, 12000, 0, false},
          {280, 14000, 0, true},
          {300, 16000, 0, false},
          {320, 18000, 0, true}}},
    };
    for (const Case& c : cases) {
        embr_rumble_reset_for_test();
        embr_rumble_set_device_calls(&recording_calls);
        pad = RecordingController{};
        pad.power = c.power;
        capture([] { embr_rumble_controller(fake_pad); });
        ASSERT_EQ(pad.reports.size(), 1u) << c.name;
        // The adoption's stop is already in the list, so a row counts as sent only if the list
        // grows beyond it.
        size_t seen = pad.reports.size();
        for (const Row& r : c.rows) {
            embr_rumble_set_clock_for_test(r.clock);
            embr_rumble_send(r.low, r.high);
            const bool sent = pad.reports.size() > seen;
            EXPECT_EQ(sent, r.sent) << c.name << " at " << r.clock;
            if (sent) {
                EXPECT_EQ(pad.reports.back().low, r.low);
                // A report runs the motors for 200 ms and is refreshed after 100, so one late
                // refresh does not interrupt them, and they still stop by themselves if the
                // reports cease.
                EXPECT_EQ(pad.reports.back().ms, 200u);
            }
            seen = pad.reports.size();
        }
    }
}

TEST_F(RumbleTest, StopsAreSentOnceAndAFailedStopAgain) {
    start_on_pad();
    embr_rumble_set_clock_for_test(50);
    embr_rumble_send(30000, 30000);
    ASSERT_EQ(pad.reports.size(), 1u);
    // The clock has not moved since the last report: a stop does not wait for the pacing.
    embr_rumble_send(0, 0);
    embr_rumble_send(0, 0);
    ASSERT_EQ(pad.reports.size(), 2u) << "two (0, 0) frames, one stop";
    EXPECT_EQ(pad.reports[1].ms, 0u);

    embr_rumble_set_clock_for_test(200);
    embr_rumble_send(30000, 30000);
    // The next call fails but is still recorded, so failed attempts count in the sizes below.
    pad.failures = 1;
    embr_rumble_send(0, 0);
    EXPECT_TRUE(embr_rumble_view().report_failed);
    // The level counts as 0 even though the stop failed. It is the failure flag that gets the stop
    // sent again, since the levels alone would show nothing left to do.
    EXPECT_EQ(embr_rumble_view().reported_low, 0);
    embr_rumble_send(0, 0);
    ASSERT_EQ(pad.reports.size(), 5u) << "the failed stop is sent again";
    EXPECT_EQ(pad.reports[4].result, 0);
    embr_rumble_send(0, 0);
    EXPECT_EQ(pad.reports.size(), 5u);

    // A failed report changes nothing and is tried again.
    embr_rumble_set_clock_for_test(400);
    pad.failures = 1;
    embr_rumble_send(40000, 0);
    // Unlike a failed stop, a failed start keeps the old level, so the same request still looks
    // like a change and goes out again at the same clock.
    EXPECT_EQ(embr_rumble_view().reported_low, 0);
    embr_rumble_send(40000, 0);
    EXPECT_EQ(embr_rumble_view().reported_low, 40000);
    EXPECT_EQ(pad.reports.size(), 7u);
}

TEST_F(RumbleTest, PausedSustainComesBackFromSilenceOver150Ms) {
    start_on_pad();
    const u32 sustain = embr_rumble_cue(cue(RumbleCueId::Sustain), 1.0f);
    const u32 hit = embr_rumble_cue(cue(RumbleCueId::Explosion), 1.0f);
    mix(1);
    embr_rumble_pause(true);
    EXPECT_FALSE(embr_rumble_playing(hit)) << "one-shots end";
    ASSERT_TRUE(embr_rumble_playing(sustain)) << "suspended";
    EXPECT_TRUE(slot_of(sustain)->suspended);
    EXPECT_FALSE(embr_rumble_active());
    // Clears the stop sent by the pause, so that a single report during the following three
    // seconds would show.
    pad.reports.clear();
    mix(180);  // 3 s
    EXPECT_TRUE(pad.reports.empty()) << "the pause's stop was already sent";
    EXPECT_EQ(embr_rumble_view().mixed_low, 0.0f);
    embr_rumble_pause(false);
    EXPECT_EQ(embr_rumble_view().fade, 0.0f);
    float last = 0;
    for (int k = 1; k <= 9; k++) {
        embr_rumble_mix(frame);
        const float v = embr_rumble_view().mixed_low;
        // The fade moves before the level is mixed, so the first frame already has a ninth of it:
        // 0.27 x 0.111 is 0.03. The third has a third, 0.09, and the ninth reaches the full 0.27.
        EXPECT_NEAR(v, 0.45f * 0.6f * std::fmin(1.0f, k * frame / 150), 1e-5) << k;
        EXPECT_GT(v, last);
        last = v;
    }
    EXPECT_NEAR(last, 0.45f * 0.6f, 1e-5) << "full after 150 ms";
}

TEST_F(RumbleTest, SilenceEndsOrSuspendsAndSendsAStop) {
    start_on_pad();
    const u32 sustain = embr_rumble_cue(cue(RumbleCueId::Sustain), 1.0f);
    const u32 heart = embr_rumble_cue(cue(RumbleCueId::Heartbeat), 1.0f);
    mix(1);
    pad.reports.clear();
    // With false, the sustain and the heartbeat keep their slots while the motors stop; with true,
    // they end as well.
    embr_rumble_silence(false);
    EXPECT_TRUE(embr_rumble_playing(sustain));
    EXPECT_TRUE(embr_rumble_playing(heart));
    ASSERT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.reports[0].ms, 0u);
    embr_rumble_silence(true);
    EXPECT_FALSE(embr_rumble_playing(sustain));
    EXPECT_FALSE(embr_rumble_playing(heart));
    EXPECT_EQ(pad.reports.size(), 2u) << "a stop at once, whatever was reported";
}

// Adopting controllers by power level and type: the line, the pace and the
// stop sent at once.
TEST_F(RumbleTest, AdoptingAController) {
    // The line holds only the text after "rumble: controller ", which the comparison puts in
    // front.
    struct Row {
        int has, power, type;
        const char* line;
        bool wireless;
    };
    // A known battery level means wireless whatever the type, and a wired power level means wired.
    // Only where the power is unknown does the type decide: the PS5 pad and the Joy-Con pair get
    // the slower 30 ms pace, the Xbox One pad 16 ms.
    const Row rows[] = {
        {1, SDL_JOYSTICK_POWER_WIRED, SDL_CONTROLLER_TYPE_PS4, "has rumble (wired, reports every 16 ms)", false},
        {1, SDL_JOYSTICK_POWER_UNKNOWN, SDL_CONTROLLER_TYPE_PS5, "has rumble (connection unknown, reports every 30 ms)",
         true},
        {1, SDL_JOYSTICK_POWER_UNKNOWN, SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR,
         "has rumble (connection unknown, reports every 30 ms)", true},
        {1, SDL_JOYSTICK_POWER_UNKNOWN, SDL_CONTROLLER_TYPE_XBOXONE,
         "has rumble (connection unknown, reports every 16 ms)", false},
        {1, SDL_JOYSTICK_POWER_LOW, SDL_CONTROLLER_TYPE_XBOXONE, "has rumble (wireless, reports every 30 ms)", true},
        {1, SDL_JOYSTICK_POWER_MAX, SDL_CONTROLLER_TYPE_XBOX360, "has rumble (wireless, reports every 30 ms)", true},
        {0, SDL_JOYSTICK_POWER_WIRED, SDL_CONTROLLER_TYPE_XBOX360, "has no rumble (wired, reports every 16 ms)", false},
    };
    for (const Row& r : rows) {
        embr_rumble_reset_for_test();
        embr_rumble_set_device_calls(&recording_calls);
        pad = RecordingController{};
        pad.has_rumble = r.has;
        pad.power = r.power;
        pad.type = r.type;
        capture([] { embr_rumble_controller(fake_pad); });
        EXPECT_EQ(err, std::string("rumble: controller ") + r.line + "\n");
        EXPECT_EQ(embr_rumble_view().wireless, r.wireless) << r.line;
        // A controller without rumble is not even sent the stop that others get on adoption.
        EXPECT_EQ(pad.reports.size(), r.has ? 1u : 0u) << r.line;
        EXPECT_EQ(embr_rumble_active(), r.has == 1);
        if (!r.has) {
            // Cues still start and mix; nothing reaches the controller.
            EXPECT_NE(embr_rumble_cue(0, 1.0f), 0u);
            mix(3);
            EXPECT_TRUE(pad.reports.empty());
        }
    }
    // The same controller again: nothing; another: the old one stops first.
    embr_rumble_reset_for_test();
    embr_rumble_set_device_calls(&recording_calls);
    pad = RecordingController{};
    capture([] { embr_rumble_controller(fake_pad); });
    capture([] { embr_rumble_controller(fake_pad); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(pad.reports.size(), 1u);
    const u32 s = embr_rumble_cue(cue(RumbleCueId::Sustain), 1.0f);
    // The one failure is used up by the stop to the old controller. It must not carry over, or the
    // new controller would start with a stop still owed.
    pad.failures = 1;
    capture([] { embr_rumble_controller(other_pad); });
    EXPECT_FALSE(embr_rumble_playing(s)) << "every cue dropped on the old one";
    EXPECT_EQ(pad.reports.size(), 3u) << "a stop to the old one, then one to the new";
    EXPECT_FALSE(embr_rumble_view().report_failed) << "the new one's stop went through";
    capture([] { embr_rumble_controller(nullptr); });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(embr_rumble_active());
}

TEST_F(RumbleTest, TheExitHandlerStopsTheMotorsWhileSdlIsUp) {
    start_on_pad();
    // The adoption's report was cleared by the start helper, so the one counted here is the exit
    // handler's own stop.
    embr_rumble_at_exit();
    ASSERT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.reports[0].low, 0);
    embr_rumble_at_exit();
    EXPECT_EQ(pad.reports.size(), 1u) << "the controller is forgotten";

    embr_rumble_reset_for_test();
    embr_rumble_set_device_calls(&recording_calls);
    start_on_pad();
    // With SDL's controller subsystem down, the handler must not make a device call at all, as the
    // controller's handle no longer belongs to an open device.
    pad.subsystem_up = 0;
    embr_rumble_at_exit();
    EXPECT_TRUE(pad.reports.empty());
}

// SDL's own call path: a virtual joystick opened as a game controller,
// whose rumble callback records what reaches it.
struct VirtualRumble {
    std::vector<std::pair<u16, u16>> calls;
};
// Global because SDL takes the callback as a plain function pointer, and a lambda that captured a
// local list would not convert to one.
VirtualRumble virtual_rumble;

TEST_F(RumbleTest, ReportsReachAnSdlVirtualJoystick) {
    // Null puts SDL's own functions back in place of the recording ones the other tests install.
    embr_rumble_set_device_calls(nullptr);
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    // SDL checks the version and refuses a description whose version it does not know, so this has
    // to be set after the zeroing.
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "rumble test pad";
    desc.Rumble = [](void*, Uint16 low, Uint16 high) {
        virtual_rumble.calls.push_back({low, high});
        return 0;
    };
    // This is a device index, which is what both the open call and the detach at the end expect,
    // not an instance id.
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_GameController* c = SDL_GameControllerOpen(index);
    ASSERT_NE(c, nullptr) << SDL_GetError();
    virtual_rumble.calls.clear();
    capture([&] { embr_rumble_controller(c); });
    EXPECT_EQ(err, "rumble: controller has rumble (connection unknown, reports every 16 ms)\n");
    // SDL passes a stop on only when the motors run.
    EXPECT_TRUE(virtual_rumble.calls.empty());
    EXPECT_FALSE(embr_rumble_view().report_failed);
    embr_rumble_cue(cue(RumbleCueId::HitLight), 1.0f);
    mix(1);
    ASSERT_EQ(virtual_rumble.calls.size(), 1u);
    // The same 62232 for the high motor as in the first test, now after passing through SDL.
    EXPECT_EQ(virtual_rumble.calls[0], std::make_pair(u16(65535), u16(62232)));
    // Has to come before the close: it sends the stop through the open handle and makes the engine
    // forget it, so nothing later uses a closed controller.
    embr_rumble_at_exit();
    ASSERT_EQ(virtual_rumble.calls.size(), 2u);
    EXPECT_EQ(virtual_rumble.calls[1], std::make_pair(u16(0), u16(0)));
    // The order matters: the controller is closed before its joystick is detached, and both need
    // the subsystem to be still running.
    SDL_GameControllerClose(c);
    SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

}  // namespace
