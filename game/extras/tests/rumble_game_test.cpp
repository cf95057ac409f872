// Rumble from the game's state: the readers over guest memory of the
// tests' own, the game step's hits, deaths, shakes and heartbeat on
// snapshots at 60 frames a second, and the frame step's pausing, quick-load
// settle and sound hand-over on a fake clock, overlay and keyboard focus.
#include <cmath>
#include <functional>
#include <tuple>

#include "rumble_fixture.h"
#include "state/state.h"

namespace {

constexpr float frame = 1000.0f / 60;

// The slot started last (the highest sequence number).
const RumbleSlot* newest_slot() {
    const RumbleEngineView v = embr_rumble_view();
    const RumbleSlot* best = nullptr;
    // Inactive slots are passed over. With none active the result is null, so the table test
    // checks for that before it reads a gain.
    for (int i = 0; i < rumble_slot_count; i++)
        if (v.slots[i].active && (!best || v.slots[i].seq > best->seq)) best = &v.slots[i];
    return best;
}

// The cues are read back from the trace lines on stderr, so tracing must be on before the first
// step. The switch is set after the base SetUp, which unsets it.
class RumbleGame : public RumbleGuestTest {
protected:
    void SetUp() override {
        RumbleGuestTest::SetUp();
        plat::env_set("EMBR_RUMBLE_TRACE", "1");
        start_on_pad();
    }
    // One frame of the game step and the mixer on a snapshot: the cues it
    // asked for.
    std::vector<CueRequest> step(int id, int health, float shake = -1, int max_health = 24, float ms = frame) {
        // The leading 1 marks the snapshot as valid. A shake of -1 is what the reader gives when
        // there is no shake record, as opposed to 0 for one at rest.
        const RumbleGameSnapshot s = {1, id, health, shake, max_health};
        // The game step goes first, so a cue it asks for is already in the engine when the mixer
        // moves on by the same frame. Each capture replaces err, so the result holds this frame's
        // cues alone.
        capture([&] {
            embr_rumble_game_step(&s, ms);
            embr_rumble_mix(ms);
        });
        return cue_requests(err);
    }
    // n frames of the same snapshot: the cues with the frame each came in.
    std::vector<std::pair<int, CueRequest>> steps(int n, int id, int health, float shake = -1, int max_health = 24,
                                                  float ms = frame) {
        std::vector<std::pair<int, CueRequest>> out;
        // Frames are numbered from 0, so a cue at index i came i + 1 frames after whatever
        // happened before the call; the timing checks add that one back.
        for (int i = 0; i < n; i++)
            for (const CueRequest& r : step(id, health, shake, max_health, ms)) out.push_back({i, r});
        return out;
    }
};

using Cues = std::vector<CueRequest>;

TEST_F(RumbleGame, HitsByStateAndDamage) {
    step(1, 24);  // the baseline
    // Four health lost in a level-4 state gives 0.55 + 0.45 * (4 - 2) / 14 = 0.614. The trace line
    // has it rounded to 0.61, so the exact gain is checked on the slot.
    EXPECT_EQ(step(13, 20), (Cues{{1, 0.61f}}));
    EXPECT_NEAR(newest_slot()->gain, 0.55f + 0.45f * 2 / 14, 1e-6);

    // Unlike the full reset for tests, after which the first snapshot is a baseline at once, this
    // one starts a settle of 500 ms: 30 frames at 60 a second.
    embr_rumble_reset_hooks();
    steps(30, 1, 24);  // the settle, then a baseline
    ASSERT_TRUE(embr_rumble_game_view().ready);
    // The state stays the same, so the damage alone makes it a light hit: 0.4 + 0.6 * (4 - 1) / 6
    // = 0.7.
    EXPECT_EQ(step(1, 20), (Cues{{0, 0.70f}}));
    EXPECT_NEAR(newest_slot()->gain, 0.7f, 1e-6);
}

// Each row: the state and health before, then after, and the cue and gain
// asked for (-1 none); each from a fresh baseline with no hit before.
TEST_F(RumbleGame, StateChangesTable) {
    struct Row {
        int from_id, from_health, to_id, to_health, cue;
        float gain;
    };
    // The damage rows spell out the gain formulas. From 24 to 14 is 10 lost, more than 7, so the
    // heavy cue 1 plays at (10 - 2) / 14 of its range. From 24 to 22 is 2 lost, so the light cue 0
    // plays at (2 - 1) / 6 of its range.
    const Row rows[] = {
        {1, 24, 124, 24, 14, 1.0f},                   // a chest opens: the state cue
        {1, 24, 47, 24, 10, 1.0f},                    // a state cue of class 0
        {1, 24, 2, 24, -1, 0},                        // no state cue
        {1, 24, 2, 14, 1, 0.55f + 0.45f * 8 / 14},    // class 0, more than 7 lost
        {1, 24, 2, 22, 0, 0.4f + 0.6f * 1 / 6},       // class 0, a light hit
        {1, 24, 39, 24, 3, 1.0f},                     // class 1 without damage: Guard
        {1, 24, 39, 21, 0, 0.4f + 0.6f * 2 / 6},      // class 1 with damage: a level-3 hit
        {1, 24, 21, 24, 2, 0.85f},                    // class 2
        {1, 24, 21, 20, 2, 0.55f + 0.45f * 3 / 7},    // class 2 with damage
        {1, 24, 11, 24, 0, 0.75f},                    // class 3
        {1, 24, 24, 24, 1, 0.75f},                    // class 4
        {1, 24, 13, 10, 1, 0.55f + 0.45f * 12 / 14},  // more than 7
        {13, 24, 11, 24, -1, 0},                      // 0 < d <= p, d = 3, no damage: state cue (none)
        {13, 24, 11, 22, 0, 0.4f + 0.6f * 1 / 6},     // 0 < d <= p with damage: light hit
        {11, 24, 21, 24, 2, 0.85f},                   // d = 2 after class 3
        {21, 24, 31, 24, -1, 0},                      // d = 2 after class 2: no state cue
        {1, 24, 152, 24, 4, 1.0f},                    // the dying states
        {1, 24, 155, 24, 4, 1.0f},                    //
        {1, 24, 2, 0, 4, 1.0f},                       // health to 0
    };
    for (const Row& r : rows) {
        // A fresh start per row, so that a hit in one row cannot hold back the next through the
        // 200 ms rule. The recording calls are set again before the controller starts.
        embr_rumble_reset_for_test();
        embr_rumble_set_device_calls(&recording_calls);
        start_on_pad();
        step(r.from_id, r.from_health);
        const Cues got = step(r.to_id, r.to_health);
        const std::string name = std::to_string(r.from_id) + "/" + std::to_string(r.from_health) + " -> " +
                                 std::to_string(r.to_id) + "/" + std::to_string(r.to_health);
        if (r.cue < 0) {
            EXPECT_TRUE(got.empty()) << name << ": " << (got.empty() ? CueRequest{} : got[0]);
            continue;
        }
        // Exactly one request: a hit that also enters a state with a cue of its own must not play
        // both.
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got[0].cue, r.cue) << name;
        ASSERT_NE(newest_slot(), nullptr) << name;
        EXPECT_NEAR(newest_slot()->gain, r.gain, 1e-6) << name;
    }
}

TEST_F(RumbleGame, ASecondLightHitKeepsTheFirstHitsTime) {
    step(1, 24);
    EXPECT_EQ(step(1, 20), (Cues{{0, 0.70f}}));
    const f64 first = embr_rumble_game_view().last_hit;
    EXPECT_EQ(embr_rumble_game_view().clock, first);
    // Five quiet frames and the hit's own make six, 100 ms. Two health lost then gives 0.4 + 0.6 *
    // 1 / 6 = 0.5.
    steps(5, 1, 20);
    EXPECT_EQ(step(1, 18), (Cues{{0, 0.50f}})) << "100 ms later";
    EXPECT_EQ(embr_rumble_game_view().last_hit, first);
    EXPECT_TRUE(step(11, 18).empty()) << "a class-3 state without damage within 200 ms";
    // A lower level within 200 ms plays nothing; after 200 ms it plays.
    EXPECT_TRUE(step(21, 18).empty());
    steps(4, 1, 18);
    // The thirteenth frame after the first hit. Had the light hit at 100 ms moved the stored time,
    // just 116 ms would have passed and this cue would be held back.
    EXPECT_EQ(step(21, 18), (Cues{{2, 0.85f}})) << "216 ms after the first hit";
    // A light hit within 200 ms of a level-2 hit plays HitMinor and leaves the rest.
    const f64 level2 = embr_rumble_game_view().last_hit;
    steps(2, 21, 18);
    // Three frames, 50 ms, after the level-2 hit. The one health lost gives level 2's gain for
    // damage 1, which is 0.55.
    EXPECT_EQ(step(21, 17), (Cues{{2, 0.55f}}));
    EXPECT_EQ(embr_rumble_game_view().last_hit, level2);
}

// Walks the dead latch through being set, held and cleared. While it is set no further death cue
// plays, whether the state changes or stays.
TEST_F(RumbleGame, DeathPlaysOnceUntilTheLatchClears) {
    step(1, 4);
    EXPECT_EQ(step(1, 0), (Cues{{4, 1.0f}}));
    EXPECT_TRUE(embr_rumble_game_view().dead);
    EXPECT_TRUE(step(2, 0).empty()) << "a later state change at 0";
    EXPECT_TRUE(step(153, 0).empty());
    EXPECT_TRUE(steps(30, 153, 0).empty());
    // Health rises from 0 without a change of state, which clears the latch in state 1 at the end
    // of this test but not in a dying state such as 153.
    EXPECT_TRUE(step(153, 4).empty());
    EXPECT_TRUE(embr_rumble_game_view().dead) << "health back in a dying state";
    EXPECT_TRUE(step(154, 4).empty());
    EXPECT_TRUE(embr_rumble_game_view().dead) << "into 154";
    step(1, 4);
    EXPECT_FALSE(embr_rumble_game_view().dead) << "an ordinary state with health";
    EXPECT_EQ(step(1, 0), (Cues{{4, 1.0f}}));
    step(1, 4);
    EXPECT_FALSE(embr_rumble_game_view().dead) << "health above 0 after 0 in the same state";
}

// A first snapshot already in a dying state asks for no cue but still sets the latch, so the drop
// to 0 after it stays silent. State 1 with no health does not clear it.
TEST_F(RumbleGame, ABaselineWhileDyingSetsTheLatch) {
    step(152, 10);
    EXPECT_TRUE(embr_rumble_game_view().dead);
    EXPECT_TRUE(step(1, 0).empty());
}

TEST_F(RumbleGame, TheHeartbeatAtLowHealth) {
    embr_rumble_set_heartbeat(true);
    step(1, 8);
    // 60 frames a second for 4 s: beats at 0, 1300, 2600 and 3900 ms.
    std::vector<int> beats;
    // 240 frames are 4000 ms and a beat comes every 78 frames, so the fourth one, at 3900 ms, just
    // fits.
    for (const auto& [at, r] : steps(240, 1, 8))
        if (r.cue == 19) beats.push_back(at);
    ASSERT_EQ(beats.size(), 4u);
    for (size_t i = 1; i < beats.size(); i++) EXPECT_NEAR((beats[i] - beats[i - 1]) * frame, 1300, frame) << i;

    // The rows sit on both sides of the limit, which is not one fixed share of the maximum: the
    // last health that beats is 8 of 24, 4 of 12, 10 of 36 and 12 of 80. With the maximum unknown
    // (-1) a health of 4 still beats; a health of 0 does not.
    for (const auto& [health, max_health, beating] : std::vector<std::tuple<int, int, bool>>{{9, 24, false},
                                                                                             {4, 12, true},
                                                                                             {5, 12, false},
                                                                                             {6, 20, true},
                                                                                             {10, 36, true},
                                                                                             {11, 36, false},
                                                                                             {12, 80, true},
                                                                                             {13, 80, false},
                                                                                             {4, -1, true},
                                                                                             {0, 24, false}}) {
        embr_rumble_reset_for_test();
        embr_rumble_set_device_calls(&recording_calls);
        start_on_pad();
        embr_rumble_set_heartbeat(true);
        step(1, health, -1, max_health);
        // 90 frames are 1500 ms, longer than the 1300 ms between beats, so a heartbeat that is
        // allowed cannot be missed. Health and state stay constant, so nothing else asks for a
        // cue.
        EXPECT_EQ(!steps(90, 1, health, -1, max_health).empty(), beating) << health << " of " << max_health;
    }

    // Health 4 of 24 is under the limit of 8, so the silence comes from the switch.
    embr_rumble_set_heartbeat(false);
    EXPECT_TRUE(steps(90, 1, 4, -1, 24).empty()) << "the switch off";
}

TEST_F(RumbleGame, HitsAndSomeStatesHoldTheHeartbeatBack) {
    embr_rumble_set_heartbeat(true);
    step(1, 9);
    EXPECT_EQ(step(1, 8), (Cues{{0, 0.40f}})) << "the hit, no beat";
    // Found in 120 frames, 2000 ms. The hit came one frame before index 0, so a beat at index 89
    // is 90 frames, or 1500 ms, after it.
    int first_beat = -1;
    for (const auto& [at, r] : steps(120, 1, 8))
        if (r.cue == 19 && first_beat < 0) first_beat = at;
    EXPECT_NEAR((first_beat + 1) * frame, 1500, frame) << "1500 ms after the hit";

    // States in which health 8 of 24, which beats in state 1, stays silent for the whole 1500 ms.
    for (int id : {88, 92, 96, 124, 145, 151, 11, 106}) {
        embr_rumble_reset_for_test();
        embr_rumble_set_device_calls(&recording_calls);
        start_on_pad();
        embr_rumble_set_heartbeat(true);
        step(id, 8);
        EXPECT_TRUE(steps(90, id, 8).empty()) << id;
    }
}

// Follows one shake through its phases: a jolt on the sharp rise, a sustain once strong shaking
// has lasted 250 ms, the budget running out, and the refill that needs a calm frame.
TEST_F(RumbleGame, ShakingJoltsThenSustainsUntilItsBudgetIsSpent) {
    step(1, 24, 0);
    // A baseline at level 0 first, so that the rise is measured from 0; the jolt's gain is the new
    // level.
    EXPECT_EQ(step(1, 24, 0.5f), (Cues{{5, 0.50f}}));
    // The sustain after 250 ms of strong shaking (this frame counted).
    int frames = 1;
    Cues got;
    while (got.empty() && frames < 30) {
        got = step(1, 24, 0.5f);
        frames++;
    }
    EXPECT_EQ(got, (Cues{{6, 0.50f}}));
    // The count starts at 1 for the jolt's own frame, so 250 ms is 15 frames.
    EXPECT_NEAR(frames * frame, 250, frame);
    const u32 seq = embr_rumble_game_view().sustain_seq;
    ASSERT_NE(seq, 0u);
    EXPECT_TRUE(embr_rumble_playing(seq));
    EXPECT_EQ(embr_rumble_game_view().sustain_remaining, 4000.0f);

    // 4000 ms of budget: it ends, and strong shaking does not start it again.
    int ended_at = -1;
    // The full 4000 ms is still left on the frame that starts the sustain, so it should end 240
    // frames later; 300 is a bound to stop a loop that never sees the end.
    for (int i = 0; i < 300 && ended_at < 0; i++) {
        EXPECT_TRUE(step(1, 24, 0.5f).empty()) << i;
        if (!embr_rumble_playing(seq)) ended_at = i;
    }
    EXPECT_NEAR((ended_at + 1) * frame, 4000, frame);
    EXPECT_TRUE(embr_rumble_game_view().exhausted);
    EXPECT_TRUE(steps(120, 1, 24, 0.5f).empty());
    // Too weak to sustain but not calm, so it does not refill the budget. If it did, the next
    // strong shake could start the motors again.
    EXPECT_TRUE(steps(10, 1, 24, 0.16f).empty()) << "0.15 to 0.2 still counts as shaking";
    EXPECT_TRUE(embr_rumble_game_view().exhausted);

    // Calm below 0.15, then shaking again: the jolt at once and the sustain after 250 ms.
    EXPECT_TRUE(step(1, 24, 0.1f).empty());
    EXPECT_FALSE(embr_rumble_game_view().exhausted);
    EXPECT_EQ(embr_rumble_game_view().sustain_budget, 4000.0f);
    EXPECT_EQ(step(1, 24, 0.5f), (Cues{{5, 0.50f}}));
    // The jolt's frame counts towards the 250 ms again, so the sustain falls within these 15
    // frames, and it is the one cue in them.
    const auto again = steps(15, 1, 24, 0.5f);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].second.cue, 6);
}

TEST_F(RumbleGame, ShakeLevelsAboveOneAndDuringHits) {
    step(1, 24, 0);
    // Levels are capped at 1 before they are compared and before they become a gain. Staying at
    // 1.5 is therefore no rise.
    EXPECT_EQ(step(1, 24, 1.5f), (Cues{{5, 1.0f}}));
    EXPECT_TRUE(step(1, 24, 1.5f).empty()) << "1 - 1 < 0.15";
    step(1, 24, 0);
    EXPECT_EQ(step(1, 24, 0.25f), (Cues{{5, 0.25f}}));
    step(1, 24, 0);
    EXPECT_TRUE(step(1, 24, 0.14f).empty());
    // In a hit reaction no jolt.
    embr_rumble_reset_for_test();
    embr_rumble_set_device_calls(&recording_calls);
    start_on_pad();
    // State 11 is one of the hit states, so a jump from 0 to 0.8, far above the 0.15 needed, is
    // not played as a jolt over the hit.
    step(11, 24, 0);
    EXPECT_TRUE(step(11, 24, 0.8f).empty());
    // A weak shake (0.2 to 0.3) jolts but never sustains.
    embr_rumble_reset_for_test();
    embr_rumble_set_device_calls(&recording_calls);
    start_on_pad();
    step(1, 24, 0);
    EXPECT_EQ(step(1, 24, 0.25f), (Cues{{5, 0.25f}}));
    // 60 frames are 1000 ms, four times what a strong shake needs to start the sustain.
    EXPECT_TRUE(steps(60, 1, 24, 0.25f).empty());
}

TEST_F(RumbleGame, ADeathEndsTheSustain) {
    step(1, 8, 0);
    step(1, 8, 0.5f);
    // With the frame above, 21 frames or 350 ms, enough for the sustain to have started.
    steps(20, 1, 8, 0.5f);
    const u32 seq = embr_rumble_game_view().sustain_seq;
    ASSERT_NE(seq, 0u);
    // The death ends it; the shaking, still strong, starts another.
    const Cues got = step(1, 0, 0.5f);
    // Just the first cue is fixed here, since a new sustain may follow in the same frame. The
    // sequence numbers tell the old sustain from the new one, which share a cue number.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (CueRequest{4, 1.0f}));
    EXPECT_FALSE(embr_rumble_playing(seq));
    EXPECT_NE(embr_rumble_game_view().sustain_seq, seq);
}

TEST_F(RumbleGame, HitGains) {
    struct Row {
        int level, damage;
        float gain;
    };
    // Damage scales from (d - 1) / 7 at level 2, (d - 1) / 6 at level 3 and (d - 2) / 14 at level
    // 4, held within 0 and 1; level 4 with damage 9 gives 0.55 + 0.45 * 7 / 14 = 0.775. Damage 0
    // has its own fixed gain, higher than that for damage 1. Levels outside 1 to 4 give 0.
    const Row rows[] = {
        {1, 0, 1.0f},  {1, 9, 1.0f},  {2, 0, 0.85f},          {2, 1, 0.55f}, {2, 8, 1.0f},  {2, 30, 1.0f},
        {3, 0, 0.75f}, {3, 1, 0.4f},  {3, 4, 0.7f},           {3, 9, 1.0f},  {4, 0, 0.75f}, {4, 1, 0.55f},
        {4, 2, 0.55f}, {4, 16, 1.0f}, {4, 9, 0.55f + 0.225f}, {4, 40, 1.0f}, {0, 3, 0.0f},  {5, 3, 0.0f},
    };
    for (const Row& r : rows)
        EXPECT_NEAR(embr_rumble_hit_gain(r.level, r.damage), r.gain, 1e-6) << r.level << " " << r.damage;
}

TEST_F(RumbleGame, StateCues) {
    struct Row {
        int id, cue;
        float gain;
    };
    // The rows at -1 include neighbours of states that have a cue: 7 after 6, 130 before 131 and
    // 137 after 136.
    const Row rows[] = {{6, 9, 1.0f},    {9, 5, 0.85f},   {45, 3, 0.9f},    {46, 10, 0.85f},  {47, 10, 1.0f},
                        {52, 18, 0.9f},  {84, 18, 0.9f},  {87, 18, 0.9f},   {59, 9, 0.65f},   {62, 9, 0.65f},
                        {70, 9, 0.95f},  {71, 9, 0.95f},  {78, 12, 0.85f},  {121, 12, 0.85f}, {97, 17, 0.9f},
                        {98, 17, 0.9f},  {131, 17, 0.9f}, {136, 17, 0.9f},  {103, 16, 0.75f}, {104, 16, 0.75f},
                        {105, 16, 1.0f}, {113, 9, 0.75f}, {120, 15, 0.75f}, {124, 14, 1.0f},  {172, 18, 1.0f},
                        {0, -1, 0},      {7, -1, 0},      {130, -1, 0},     {137, -1, 0},     {177, -1, 0}};
    for (const Row& r : rows) {
        float gain = -1;
        EXPECT_EQ(embr_rumble_state_cue(r.id, &gain), r.cue) << r.id;
        // For a state without a cue the return value is all that counts; what happens to the gain
        // is left open.
        if (r.cue >= 0) EXPECT_EQ(gain, r.gain) << r.id;
    }
}

// ---- The readers

TEST_F(RumbleGuestTest, TheHerosRecords) {
    struct Case {
        const char* name;
        std::function<void()> change;
        u32 valid;
        i32 id, health, max_health;
    };
    const std::vector<Case> cases = {
        {"as the game has them", [] {}, 1, 13, 20, 24},
        {"the record's pointer at 0xFFFFF", [] { put<u32>(hero_word, 0xFFFFF); }, 0, -1, -1, -1},
        {"the record unmapped", [] { put<u32>(hero_word, 0x09000000); }, 0, -1, -1, -1},
        {"no actor", [] { put<u32>(hero + 0x14, 0); }, 0, -1, 20, 24},
        {"state id 178", [] { put<u16>(actor + 0x42, 178); }, 0, -1, 20, 24},
        {"state id 177", [] { put<u16>(actor + 0x42, 177); }, 1, 177, 20, 24},
        {"no health record", [] { put<u32>(hero + 0x10, 0x1000); }, 1, 13, -1, -1},
        {"maximum 11", [] { put<u8>(health_record + 0x599, 11); }, 1, 13, -1, -1},
        {"maximum 12", [] { put<u8>(health_record + 0x599, 12); }, 1, 13, -1, 12},
        {"maximum 80", [] { put<u8>(health_record + 0x599, 80); }, 1, 13, 20, 80},
        {"maximum 81", [] { put<u8>(health_record + 0x599, 81); }, 1, 13, -1, -1},
        {"health above the maximum", [] { put<u8>(health_record + 0x598, 25); }, 1, 13, -1, 24},
        {"the maximum's byte unmapped",
         [] {
             // The health byte is the heap's last byte and the maximum's byte is the first one
             // after it. Health is then unknown too, as it cannot be checked against a maximum.
             const u32 record = heap + heap_size - 0x599;
             put<u32>(hero + 0x10, record);
             put<u8>(record + 0x598, 20);
         },
         1, 13, -1, -1},
    };
    for (const Case& c : cases) {
        // Mapping the regions again zeroes them, which undoes the pointers and bytes the case
        // before has changed. The good records go in first, then the one change.
        kernel_memory_set_regions(nullptr, 0);
        map_guest(0x708000, 0x8000);
        map_guest(heap, heap_size);
        put_hero(13, 20, 24);
        c.change();
        capture([] { embr_rumble_game_frame(frame); });
        EXPECT_EQ(embr_rumble_read_health(), c.health) << c.name;
        EXPECT_EQ(embr_rumble_read_max_health(), c.max_health) << c.name;
        RumbleGameView v = embr_rumble_game_view();
        EXPECT_EQ(v.ready, c.valid == 1) << c.name << ": a valid snapshot takes the baseline";
        EXPECT_EQ(v.last_id, c.id) << c.name;
        // An invalid snapshot is not taken over: with no actor the reader still returns 20, but
        // the game step's last health stays at -1.
        EXPECT_EQ(v.last_health, c.valid ? c.health : -1) << c.name;
        embr_rumble_reset_for_test();
    }
}

TEST_F(RumbleGuestTest, ReadsEndAtOrBelow0x20000000) {
    // Mapped on both sides of 0x20000000, so a refused read is due to the limit and not to a
    // missing page.
    map_guest(0x1FFFF000, 0x2000);
    put<u32>(hero_word, 0x1FFFFFEC);  // its actor's word at 0x20000000
    put<u32>(0x1FFFFFEC + 0x14, actor);
    put<u16>(actor + 0x42, 5);
    capture([] { embr_rumble_game_frame(frame); });
    EXPECT_FALSE(embr_rumble_game_view().ready);
    // 0x1FFFFFE8 + 0x14 = 0x1FFFFFFC, and the four bytes there end exactly at the limit. No health
    // record is set up, and none is needed for a valid snapshot.
    put<u32>(hero_word, 0x1FFFFFE8);  // its actor's word ends at 0x20000000
    put<u32>(0x1FFFFFE8 + 0x14, actor);
    capture([] { embr_rumble_game_frame(frame); });
    EXPECT_TRUE(embr_rumble_game_view().ready);
}

// The level is twice the amplitude's size times remaining / total, with that ratio and the result
// both held to 1, and the larger channel wins: 2 * 0.4 * 50 / 100 = 0.4. A chain that cannot be
// followed gives -1; a readable one with nothing to add gives 0.
TEST_F(RumbleGuestTest, TheShakeLevel) {
    struct Case {
        const char* name;
        std::function<void(RumbleGuestTest&)> put;
        float level;
    };
    const std::vector<Case> cases = {
        {"no chain", [](RumbleGuestTest&) {}, -1},
        {"a broken chain",
         [](RumbleGuestTest& t) {
             t.put_shake(1, 100, 50, 0.4f);
             put<u32>(shake_first + 0x18, 0);
         },
         -1},
        {"the record unmapped",
         [](RumbleGuestTest& t) {
             t.put_shake(1, 100, 50, 0.4f);
             put<u32>(shake_second + 0x184, 0x09000000);
         },
         -1},
        {"channel 1 at half", [](RumbleGuestTest& t) { t.put_shake(1, 100, 50, 0.4f); }, 0.4f},
        {"channel 2 at half", [](RumbleGuestTest& t) { t.put_shake(2, 100, 50, 0.3f); }, 0.3f},
        {"the larger channel",
         [](RumbleGuestTest& t) {
             t.put_shake(1, 100, 50, 0.2f);
             t.put_shake(2, 100, 100, 0.15f);
         },
         0.3f},
        {"remaining above total", [](RumbleGuestTest& t) { t.put_shake(1, 100, 300, 0.2f); }, 0.4f},
        {"a negative amplitude", [](RumbleGuestTest& t) { t.put_shake(1, 100, 100, -0.2f); }, 0.4f},
        {"held", [](RumbleGuestTest& t) { t.put_shake(1, 100, 50, 0.4f, 3); }, 0},
        {"total 0", [](RumbleGuestTest& t) { t.put_shake(1, 0, 50, 0.4f); }, 0},
        {"nothing remaining", [](RumbleGuestTest& t) { t.put_shake(1, 100, 0, 0.4f); }, 0},
        {"an amplitude that is no number", [](RumbleGuestTest& t) { t.put_shake(1, 100, 50, std::nanf("")); }, 0},
        {"an infinite amplitude",
         [](RumbleGuestTest& t) {
             // An infinite amplitude drops its channel instead of being capped at 1, so the other
             // channel's 2 * 0.1 * 0.5 = 0.1 is what remains.
             t.put_shake(1, 100, 50, INFINITY);
             t.put_shake(2, 100, 50, 0.1f);
         },
         0.1f},
        {"the flag off",
         [](RumbleGuestTest& t) {
             t.put_shake(1, 100, 50, 0.4f);
             // Leaves just channel 2's bit, and that channel's fields are still zero.
             put<u8>(shake_record + 0x10, 2);
         },
         0},
        {"twice a strong shake, at most 1", [](RumbleGuestTest& t) { t.put_shake(1, 10, 10, 0.9f); }, 1},
    };
    for (const Case& c : cases) {
        // put_shake adds its bit to the flags already there, so the memory must be zeroed or the
        // channel of an earlier case would stay on.
        kernel_memory_set_regions(nullptr, 0);
        map_guest(0x708000, 0x8000);
        map_guest(heap, heap_size);
        c.put(*this);
        EXPECT_NEAR(embr_rumble_read_shake(), c.level, 1e-6) << c.name;
    }
}

// ---- The frame step

class RumbleFrame : public RumbleGuestTest {
protected:
    void SetUp() override {
        RumbleGuestTest::SetUp();
        put_hero(1, 24);
    }
    // A frame ms after the last one, with what it logged.
    void frame_after(f64 ms) {
        step_now += ms;
        capture([] { embr_rumble_frame(); });
    }
};

TEST_F(RumbleFrame, TheFirstFrameCounts16Ms) {
    capture([] { embr_rumble_controller(fake_pad); });
    // The first frame has no earlier one to measure from, so this jump from 1000 must not reach
    // the engine; it counts 16.67 ms. The next frame counts its real 20.
    step_now = 5000;
    frame_after(0);
    EXPECT_NEAR(embr_rumble_view().clock, 16.6667, 1e-4);
    frame_after(20);
    EXPECT_NEAR(embr_rumble_view().clock, 36.6667, 1e-4);
}

TEST_F(RumbleFrame, TheOverlayAndTheFocusPauseAndTheFirstFrameAfterCounts16Ms) {
    // The first pass opens the overlay, the second takes away the keyboard focus; each must pause
    // by itself.
    for (int which = 0; which < 2; which++) {
        embr_rumble_reset_for_test();
        embr_rumble_set_device_calls(&recording_calls);
        embr_rumble_set_frame_calls({[] { return step_now; }, [] { return step_overlay; }, [] { return step_focus; }});
        capture([] { embr_rumble_controller(fake_pad); });
        frame_after(16);
        EXPECT_EQ(embr_rumble_sounds_on.load(), 1);
        // A long cue that is playing when the pause comes, to see that it is kept through the
        // pause and not ended by it.
        const u32 sustain = embr_rumble_cue(int(RumbleCueId::Sustain), 1.0f);
        frame_after(16);
        (which == 0 ? step_overlay : step_focus) = which == 0 ? 1 : 0;
        pad.reports.clear();
        frame_after(16);
        EXPECT_TRUE(embr_rumble_view().paused) << which;
        EXPECT_EQ(embr_rumble_sounds_on.load(), 0);
        game_calls.clear();
        play_sound("SE_TreasureBox_OPEN");
        EXPECT_TRUE(game_calls.empty()) << "no labels fetched while paused";
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(pad.reports.size(), 1u) << "the pause's one stop";
        // A cue asked for during the pause is refused, and the sequence number 0 says so.
        EXPECT_EQ(embr_rumble_cue(0, 1.0f), 0u);
        // Three seconds of paused frames, in which the stop must not be repeated.
        for (int i = 0; i < 10; i++) frame_after(300);
        EXPECT_EQ(pad.reports.size(), 1u);
        step_overlay = 0;
        step_focus = 1;
        const f64 before = embr_rumble_view().clock;
        // About six seconds have passed on the fake clock since the pause began, yet the engine
        // moves on by one frame's 16.67 ms, which is why the sustain is still playing.
        frame_after(3000);
        EXPECT_FALSE(embr_rumble_view().paused);
        EXPECT_NEAR(embr_rumble_view().clock - before, 16.6667, 1e-4) << "the paused time never reaches the engine";
        EXPECT_TRUE(embr_rumble_playing(sustain));
        EXPECT_EQ(embr_rumble_sounds_on.load(), 1);
    }
}

TEST_F(RumbleFrame, TracingNeverPausesAndRunsWithoutAController) {
    plat::env_set("EMBR_RUMBLE_TRACE", "1");
    // Both reasons to pause are set at once, and no controller has been given.
    step_overlay = 1;
    step_focus = 0;
    frame_after(16);
    EXPECT_FALSE(embr_rumble_view().paused);
    EXPECT_EQ(embr_rumble_sounds_on.load(), 1) << "no controller, yet the step runs";
    EXPECT_TRUE(embr_rumble_game_view().ready) << "the game state read";
    put_hero(1, 20);
    frame_after(16);
    EXPECT_EQ(cue_requests(err), (Cues{{0, 0.70f}}));
}

TEST_F(RumbleFrame, WithoutAnActiveEngineTheGameStateStaysInReset) {
    frame_after(16);
    EXPECT_EQ(embr_rumble_sounds_on.load(), 0);
    EXPECT_FALSE(embr_rumble_game_view().ready);
    // The settle stays at its full 500 ms while the engine is not active, so it has yet to be
    // served when a controller arrives.
    EXPECT_EQ(embr_rumble_game_view().settle, 500.0f);
    {
        std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
        // Put straight into the queue, as the hook fetches nothing while sounds are off. The frame
        // step must throw it away, or it would play late once the engine runs.
        embr_rumble_labels.push_back("SE_PL_Shield_GARD");
    }
    frame_after(16);
    std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
    EXPECT_TRUE(embr_rumble_labels.empty()) << "emptied";
}

TEST_F(RumbleFrame, AfterAQuickLoad500MsOfFrameTimePassBeforeAnyCue) {
    plat::env_set("EMBR_RUMBLE_TRACE", "1");
    capture([] { embr_rumble_controller(fake_pad); });
    frame_after(16);
    frame_after(16);
    ASSERT_TRUE(embr_rumble_game_view().ready);
    u32 sustain = 0;
    capture([&] { sustain = embr_rumble_cue(int(RumbleCueId::Sustain), 1.0f); });
    // The frame step learns of a quick load from this count having changed.
    state_load_count_add();
    int health = 24;
    // Health falls before each frame, so any frame that was not held back would ask for a hit cue
    // and show itself.
    put_hero(1, u8(--health));
    frame_after(100);
    EXPECT_FALSE(embr_rumble_playing(sustain)) << "silenced, every cue dropped";
    EXPECT_TRUE(cue_requests(err).empty());
    // Frames of 100 ms count 50 each: nine more before the settle is over.
    for (int i = 0; i < 8; i++) {
        put_hero(1, u8(--health));
        frame_after(100);
        EXPECT_TRUE(cue_requests(err).empty()) << i;
    }
    put_hero(1, u8(--health));
    frame_after(100);
    EXPECT_EQ(cue_requests(err).size(), 1u) << "500 ms counted";
}

TEST_F(RumbleFrame, LabelsGoFromTheQueueThroughTheRingToCues) {
    plat::env_set("EMBR_RUMBLE_TRACE", "1");
    capture([] { embr_rumble_controller(fake_pad); });
    embr_rumble_reset_hooks();
    // 40 frames of 16 ms are 640 ms, past the 500 ms settle; before that the label would be logged
    // as dormant and not played.
    for (int i = 0; i < 40; i++) frame_after(16);  // past the settle
    {
        std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
        embr_rumble_labels.push_back("SE_TreasureBox_OPEN");
    }
    frame_after(16);
    EXPECT_EQ(cue_requests(err), (Cues{{14, 0.75f}}));
    EXPECT_TRUE(queued().empty());
    // And a sound the game plays, through the hook.
    play_sound("SE_PL_Shield_GARD");
    frame_after(16);
    EXPECT_EQ(cue_requests(err), (Cues{{3, 1.0f}}));
}

TEST_F(RumbleFrame, LabelsWhileTheGameStateSettlesAreDormant) {
    plat::env_set("EMBR_RUMBLE_SFX_LOG", "1");
    plat::env_set("EMBR_RUMBLE_TRACE", "1");
    capture([] { embr_rumble_controller(fake_pad); });
    frame_after(16);
    // The frame before this made the engine active; the reset then starts a new settle, so the
    // labels arrive while the game state is not ready.
    embr_rumble_reset_hooks();
    {
        std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
        embr_rumble_labels.push_back("SE_TreasureBox_OPEN");
        embr_rumble_labels.push_back("SE_PL_JUMP");
    }
    frame_after(16);
    // The whole output is compared. Tracing is on as well, so a cue actually asked for would add a
    // line of its own.
    EXPECT_EQ(err,
              "rumble_sfx: SE_TreasureBox_OPEN -> cue=14 gain=0.75 [dormant]\n"
              "rumble_sfx: SE_PL_JUMP -> ignored [dormant]\n");
}

TEST_F(RumbleFrame, HooksOffFetchesLabelsButPlaysNone) {
    plat::env_set("EMBR_RUMBLE_HOOKS", "0");
    plat::env_set("EMBR_RUMBLE_SFX_LOG", "1");
    plat::env_set("EMBR_RUMBLE_TRACE", "1");
    capture([] { embr_rumble_controller(fake_pad); });
    // Longer than the settle, so the silence below is down to the switch.
    for (int i = 0; i < 40; i++) frame_after(16);
    play_sound("SE_TreasureBox_OPEN");
    EXPECT_EQ(queued(), std::vector<std::string>{"SE_TreasureBox_OPEN"}) << "the hook still fetches";
    // Half the health gone at once would be a heavy hit if the hooks were on, so this covers the
    // game state's cues along with the sound's.
    put_hero(1, 12);
    frame_after(16);
    EXPECT_EQ(err, "") << "no cue, no line";
    std::lock_guard<std::mutex> lock(embr_rumble_label_mutex);
    // The labels are still taken out of the queue each frame, so they do not pile up while the
    // hooks are off.
    EXPECT_TRUE(embr_rumble_labels.empty());
}

}  // namespace
