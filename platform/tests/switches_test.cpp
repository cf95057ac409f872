// Numeric switches: what is a number in range and what is refused.
#include "platform/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/system.h"

TEST(SwitchNumbers, TextTable) {
    // Both limits belong to the range: with 4294967295 as high, the text 4294967295 is read and
    // 4294967296 refused. With whole set, the value counts and not its spelling, so 1e3 and 0x10
    // are read while 1.5 is refused.
    struct Case {
        const char* text;
        f64 low, high;
        bool whole;
        bool read;
        f64 value;
        const char* rest;  // what follows the number when read
    } cases[] = {
        {"250", 0, 60000, true, true, 250, ""},
        {"0x10", 0, 100, true, true, 16, ""},
        {"1e3", 0, 60000, true, true, 1000, ""},
        {"2.5@7", 0, 10, false, true, 2.5, "@7"},
        {"+3", 0, 10, true, true, 3, ""},
        {"0", 0, 10, true, true, 0, ""},
        {"-1", 0, 60000, true, false, 0, ""},
        {"-0.5", 0, 1, false, false, 0, ""},
        {"1e23", 0, 60000, true, false, 0, ""},
        {"-1e309", -1e308, 1e308, false, false, 0, ""},
        {"1e309", 0, 1e308, false, false, 0, ""},
        {"inf", 0, 1e308, false, false, 0, ""},
        {"nan", 0, 1e308, false, false, 0, ""},
        {"NAN", 0, 1e308, false, false, 0, ""},
        {"0x1p3", 0, 100, true, true, 8, ""},
        {"4294967296", 0, 4294967295.0, true, false, 0, ""},
        {"4294967295", 0, 4294967295.0, true, true, 4294967295.0, ""},
        {"1.5", 0, 10, true, false, 0, ""},
        {" 5", 0, 10, true, false, 0, ""},
        {"abc", 0, 10, true, false, 0, ""},
        {"", 0, 10, true, false, 0, ""},
        {"-", 0, 10, true, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects -77, so finding it afterwards shows that a refused text wrote nothing.
        f64 v = -77;
        const char* end = nullptr;
        // Text after the number is no refusal here: 2.5@7 gives 2.5 and leaves end at the @ for
        // the caller to judge.
        EXPECT_EQ(plat::number_from_text(c.text, c.low, c.high, c.whole, &v, &end), c.read);
        if (c.read) {
            EXPECT_EQ(v, c.value);
            EXPECT_STREQ(end, c.rest);
        } else {
            EXPECT_EQ(v, -77) << "a refusal leaves the value alone";
        }
    }
}

// Unlike number_from_text, switch_number takes the whole value or nothing: 12ms is refused
// although it starts with a number in range. An empty variable counts as unset, not as refused.
TEST(SwitchNumbers, AWholeSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        plat::SwitchNumber got;
    } cases[] = {
        {nullptr, plat::SwitchNumber::Unset}, {"", plat::SwitchNumber::Unset},
        {"12", plat::SwitchNumber::Read},     {"12ms", plat::SwitchNumber::Refused},
        {"-1", plat::SwitchNumber::Refused},  {"1e23", plat::SwitchNumber::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            plat::env_set("TDW_TEST_SWITCH_NUMBER", c.value);
        else
            plat::env_unset("TDW_TEST_SWITCH_NUMBER");
        f64 v = 5;
        EXPECT_EQ(plat::switch_number("TDW_TEST_SWITCH_NUMBER", 0, 60000, true, &v), c.got);
        // Only the row with 12 is read; the unset and refused rows must leave the 5, so a caller
        // can put its default in v beforehand.
        EXPECT_EQ(v, c.got == plat::SwitchNumber::Read ? 12 : 5);
    }
    // The message is built from the name, text and limits passed in, so this check sets no
    // variable.
    EXPECT_EQ(plat::switch_refusal("VXN_GX_SLOW_MS", "-1", 0, 60000),
              "VXN_GX_SLOW_MS=-1 is not a number from 0 to 60000, so it stays at its default");
}
