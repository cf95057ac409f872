// The test drivers' scripts: the scripted controller's button sets and the
// scripted touches at chosen times, bad scripts read up to their first bad
// entry, and random mutations that never crash the readers.
#include "video/input/test_drivers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(TestPadScript, ButtonSetsOverTime) {
    const char* script = "1:a,1.5:,3:start+up,4:";
    struct Case {
        double t;
        uint32_t last, set;
    } cases[] = {
        {0.0, 0, 0},
        {0.99, 0, 0},
        {1.0, 0, 0x1},
        {1.49, 0, 0x1},
        {1.5, 0x1, 0},
        {2.9, 0, 0},
        {3.0, 0, 0x840},
        {3.99, 0, 0x840},
        {4.0, 0x840, 0},
        {100, 0, 0},
        {0.5, 0x123, 0x123},  // before the first
                              // entry nothing
                              // changes
        {-1, 0x40, 0x40},     // the clock not started
    };
    for (const Case& c : cases) EXPECT_EQ(input_test_pad_set(script, c.t, c.last), c.set) << c.t;
}

// The controller takes the entries one a pass, so a late pass still gives
// each its own: the entries in order with their times, none past a bad one.
TEST(TestPadScript, EntriesOneByOne) {
    const char* script = "1:a,1.5:,3:start+up,4:,x5:b";
    const struct {
        double time;
        uint32_t set;
    } want[] = {{1, 0x1}, {1.5, 0}, {3, 0x840}, {4, 0}};
    for (size_t i = 0; i < std::size(want); i++) {
        double time = -1;
        uint32_t set = 0xFFFF;
        ASSERT_TRUE(input_test_pad_entry(script, i, &time, &set)) << i;
        EXPECT_EQ(time, want[i].time) << i;
        EXPECT_EQ(set, want[i].set) << i;
    }
    double time = 0;
    uint32_t set = 0;
    EXPECT_FALSE(input_test_pad_entry(script, std::size(want), &time, &set)) << "the bad entry ends the script";
    EXPECT_FALSE(input_test_pad_entry(nullptr, 0, &time, &set));
    EXPECT_FALSE(input_test_pad_entry("", 0, &time, &set));
}

TEST(TestPadScript, EveryName) {
    const char* names[] = {"a",     "b",  "x",  "y",      "back",  "guide", "start",  "l3",    "r3",
                           "lb",    "rb", "up", "down",   "left",  "right", "rright", "rleft", "rup",
                           "rdown", "lt", "rt", "sright", "sleft", "sup",   "sdown"};
    const uint32_t bits[] = {0x1,       0x2,       0x4,        0x8,       0x10,    0x20,      0x40,
                             0x80,      0x100,     0x200,      0x400,     0x800,   0x1000,    0x2000,
                             0x4000,    0x10000,   0x20000,    0x40000,   0x80000, 0x1000000, 0x2000000,
                             0x4000000, 0x8000000, 0x10000000, 0x20000000};
    uint32_t all = 0;
    for (size_t i = 0; i < std::size(names); ++i) {
        const std::string script = std::string("0:") + names[i];
        EXPECT_EQ(input_test_pad_set(script.c_str(), 0, 0), bits[i]) << names[i];
        all |= bits[i];
    }
    std::string every = "0:";
    for (size_t i = 0; i < std::size(names); ++i) every += std::string(i ? "+" : "") + names[i];
    EXPECT_EQ(input_test_pad_set(every.c_str(), 0, 0), all);
}

// Bad scripts are read up to their first bad entry; unknown names are
// ignored.
TEST(TestPadScript, BadScripts) {
    struct Case {
        const char* script;
        uint32_t set;  // at t = 10 from 0
    } cases[] = {
        {"", 0},
        {"1:a+nosuchbutton+b", 0x3},
        {"1:A", 0},                    // names are lower case
        {"1:a,2:b,x:start,3:y", 0x2},  // an unreadable time ends it
        {"1:a,2 b,3:y", 0x1},          // no colon after the time
        {"1:a,20:b,3:y", 0x1},         // going backwards: 20 is still to come, so reading ends
        {"1:a,1e400:b", 0x1},          // a huge time is no time
        {"1:a,nan:b", 0x1},            // nor is one that is no number
        {"1:a,inf:b", 0x1},
        {"-5:x,1:a+", 0x1},  // a trailing plus adds nothing
        {"1:a,,2:b", 0x1},   // an empty entry has no time
        {"1:a+++b", 0x3},
        {":a", 0},
        {"0x1:y", 0x8},  // a time strtod reads as hexadecimal
    };
    for (const Case& c : cases) EXPECT_EQ(input_test_pad_set(c.script, 10, 0), c.set) << c.script;
    EXPECT_EQ(input_test_pad_set(nullptr, 10, 0x40), 0x40u);
}

struct Touch {
    bool down;
    int32_t x, y;
};

Touch touch_at(const char* script, double t) {
    Touch r{false, -1, -1};
    r.down = input_test_touch_at(script, t, &r.x, &r.y);
    return r;
}

TEST(TestTouchScript, PressesMovesAndReleases) {
    const char* script = "1:100:50,2:200:150,3:-";
    struct Case {
        double t;
        Touch want;
    } cases[] = {
        {0.5, {false, -1, -1}},  {1.0, {true, 100, 50}},  {1.5, {true, 150, 100}},  {1.25, {true, 125, 75}},
        {2.0, {true, 200, 150}}, {2.5, {true, 200, 150}}, {2.99, {true, 200, 150}}, {3.0, {false, -1, -1}},
        {50, {false, -1, -1}},   {-1, {false, -1, -1}},
    };
    for (const Case& c : cases) {
        Touch got = touch_at(script, c.t);
        EXPECT_EQ(got.down, c.want.down) << c.t;
        if (c.want.down) {
            EXPECT_EQ(got.x, c.want.x) << c.t;
            EXPECT_EQ(got.y, c.want.y) << c.t;
        }
    }
    // The last entry decides once all have come: a press stays.
    Touch held = touch_at("1:10:10", 1000);
    EXPECT_TRUE(held.down);
    EXPECT_EQ(held.x, 10);
    // y after blanks instead of the second colon; halves round away from zero.
    Touch blanks = touch_at("0:0 0,1:1 -3", 0.5);
    EXPECT_TRUE(blanks.down);
    EXPECT_EQ(blanks.x, 1);   // 0.5
    EXPECT_EQ(blanks.y, -2);  // -1.5
    // A press after a release does not move from the release.
    Touch after_release = touch_at("0:-,1:100:100,2:200:200", 0.5);
    EXPECT_FALSE(after_release.down);
    // No interpolation from a press at a negative time: its point holds.
    Touch negative = touch_at("-1:0:0,1:100:100", 0);
    EXPECT_TRUE(negative.down);
    EXPECT_EQ(negative.x, 0);
}

TEST(TestTouchScript, BadScripts) {
    struct Case {
        const char* script;
        bool down;
        int32_t x, y;  // at t = 10
    } cases[] = {
        {"", false, 0, 0},
        {"1:5:6,x:7:8", true, 5, 6},      // an unreadable time ends it
        {"1:5:6,2 7:8", true, 5, 6},      // no colon after the time
        {"1:5:6,2:seven:8", true, 5, 6},  // no point
        {"1:5:6,2:7", true, 5, 6},        // no y
        {"1:5:6,2:-,3:7:8", true, 7, 8},
        {"1:5:6,2:-", false, 0, 0},
        {"1:99999999999999:-99999999999999", true, INT32_MAX, INT32_MIN},  // clamped, no range test
        {"1:5:6,1e999:7:8", true, 5, 6},
        {"1:5:6,nan:-", true, 5, 6},
    };
    for (const Case& c : cases) {
        Touch got = touch_at(c.script, 10);
        EXPECT_EQ(got.down, c.down) << c.script;
        if (c.down) {
            EXPECT_EQ(got.x, c.x) << c.script;
            EXPECT_EQ(got.y, c.y) << c.script;
        }
    }
    EXPECT_FALSE(input_test_touch_at(nullptr, 10, nullptr, nullptr));
}

// Random mutations of good scripts: the readers end, whatever they get.
TEST(TestScripts, MutatedScriptsNeverCrash) {
    std::mt19937 rng(4711);
    const std::string seeds[] = {"1:a,1.5:,3:start+up,4:", "1:100:50,2:200:150,3:-", "0:sup+rt,2.25:lb+rb+back"};
    const char alphabet[] = "0123456789.:,+-eE xnaitrspulbdgy\t";
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[i % 3];
        const int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            switch (rng() % 3) {
            case 0: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            case 1:
                if (at < s.size()) s.erase(at, 1);
                break;
            default:
                if (at < s.size()) s[at] = char(rng() % 256);
            }
        }
        const double t = double(rng() % 1000) / 100.0 - 1;
        // Only the table's bits, whatever the names.
        EXPECT_EQ(input_test_pad_set(s.c_str(), t, 0) & ~0x3F0F7FFFu, 0u) << s;
        int32_t x = 0, y = 0;
        input_test_touch_at(s.c_str(), t, &x, &y);
    }
}

}  // namespace
