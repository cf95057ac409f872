// The save-sync client's JSON reader: what parses, what gives null, and the
// member lookups its callers use.
#include "cairn/json.h"

#include <gtest/gtest.h>

#include <string>

using namespace cairn;

namespace {

// Builds depth opening brackets, then inner, then as many closing ones, so inner sits one level
// below the innermost array. nested(63, "1") puts the number at level 64, the deepest that parses,
// while nested(64, "1") puts it at 65. A depth must not be negative, since the cast to size_t
// would turn it into a huge length.
std::string nested(int depth, const std::string& inner) {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

// One text with its expected outcome. The kind alone cannot tell a refused text from the literal
// null, as both give JsonKind::Null; parses marks which of the two a row means.
struct Case {
    std::string text;
    bool parses;
    JsonKind kind;
};

}  // namespace

// Numbers are read loosely once they have begun: "01", "1e" and "1.2.3" pass, but a leading plus
// or point is refused, as is a minus with no digit after it. Anything but whitespace after the
// first complete value fails the whole text.
TEST(Json, WhatParsesAndWhatGivesNull) {
    const Case cases[] = {
        {"", false, JsonKind::Null},
        {" \t\r\n", false, JsonKind::Null},
        {"{}", true, JsonKind::Object},
        {"{ \t\r\n }", true, JsonKind::Object},
        {"[]", true, JsonKind::Array},
        {"[ ]", true, JsonKind::Array},
        {"  {\"a\": 1}\r\n", true, JsonKind::Object},
        {"  {\"a\": 1} x", false, JsonKind::Null},
        {nested(64, "1"), false, JsonKind::Null},  // the number at level 65
        {nested(63, "1"), true, JsonKind::Array},
        {nested(64, ""), true, JsonKind::Array},  // the innermost empty array at level 64
        {nested(65, ""), false, JsonKind::Null},
        {"[truex]", false, JsonKind::Null},
        {"true", true, JsonKind::Boolean},
        {"truex", false, JsonKind::Null},
        {"null", true, JsonKind::Null},
        {"[1,]", false, JsonKind::Null},
        {"{\"a\":1,}", false, JsonKind::Null},
        {"{\"a\" 1}", false, JsonKind::Null},
        {"{a:1}", false, JsonKind::Null},
        {"['a']", false, JsonKind::Null},
        {"[1 2]", false, JsonKind::Null},
        {"{\"a\":1", false, JsonKind::Null},
        {"[1", false, JsonKind::Null},
        {"\"a\tb\"", false, JsonKind::Null},  // a raw tab inside a string
        {"\"abc", false, JsonKind::Null},
        {"\"\\x\"", false, JsonKind::Null},
        {"\"\\u12\"", false, JsonKind::Null},
        {"\"\\u12G4\"", false, JsonKind::Null},
        {"\"\\ud83d\\u0041\"", false, JsonKind::Null},
        {"-", false, JsonKind::Null},
        {"[-]", false, JsonKind::Null},
        {"+1", false, JsonKind::Null},
        {".5", false, JsonKind::Null},
        {"1.2.3", true, JsonKind::Number},
        {"1e", true, JsonKind::Number},
        {"-.5", true, JsonKind::Number},
        {"01", true, JsonKind::Number},
        {"nul", false, JsonKind::Null},
        {"{\"a\":}", false, JsonKind::Null},
        {"{\"a\":1}}", false, JsonKind::Null},
    };
    for (const Case& c : cases) {
        const JsonValue v = ParseJson(c.text);
        EXPECT_EQ(v.kind, c.kind) << c.text;
        // A text can fail after part of it was read, as "[1 2]" does after its first element. The
        // result must then hold nothing of that part, so a caller never sees half a document.
        if (!c.parses) {
            EXPECT_TRUE(v.keys.empty() && v.values.empty() && v.elements.empty() && v.text.empty()) << c.text;
        }
    }
}

// A surrogate pair joins into one code point: d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, four bytes in UTF-8. A lone surrogate is kept as its own three bytes, which strict
// UTF-8 does not permit, so text from the parser may not be valid UTF-8. A high surrogate followed
// by an escape that is no low one fails the parse instead, as the table in the test above shows.
TEST(Json, StringsUnescapeToUtf8) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u00E9\"", "\xC3\xA9"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\ud83d\"", "\xED\xA0\xBD"},    // a high surrogate alone
        {"\"\\ude00x\"", "\xED\xB8\x80x"},  // a low one alone
        {"\"\\ud83dx\"", "\xED\xA0\xBDx"},  // a high one before a plain byte
        {"\"\\u0041\\u07ff\"", "A\xDF\xBF"},
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
        {"\"\xC3\"", "\xC3"},  // a raw byte from 0x80 up is taken as it is
        {"\"\"", ""},
    };
    for (const auto& c : cases) {
        const JsonValue v = ParseJson(c.text);
        ASSERT_EQ(v.kind, JsonKind::String) << c.text;
        EXPECT_EQ(v.text, c.bytes) << c.text;
    }
}

// The integral flag follows the spelling, not the value: "5.0" and "1e3" are not integral although
// integer holds 5 and 1000. The integer field drops the fraction towards zero, so -7.9 gives -7,
// and stops at the ends of i64. Since "99999999999999999999" still counts as integral, that flag
// does not prove the value fitted.
TEST(Json, NumbersKeepWhetherTheyAreIntegers) {
    const struct {
        std::string text;
        bool integral;
        i64 integer;
        double real;
    } cases[] = {
        {"-5", true, -5, -5.0},
        {"0", true, 0, 0.0},
        {"1e3", false, 1000, 1000.0},
        {"7.5", false, 7, 7.5},
        {"-7.9", false, -7, -7.9},
        {"5.0", false, 5, 5.0},
        {"1.2.3", false, 1, 1.2},
        {"-.5", false, 0, -0.5},
        {"01", true, 1, 1.0},
        {"99999999999999999999", true, INT64_MAX, 1e20},  // saturates
        {"-99999999999999999999", true, INT64_MIN, -1e20},
        {"1e300", false, INT64_MAX, 1e300},
        {"-1e300", false, INT64_MIN, -1e300},
    };
    for (const auto& c : cases) {
        const JsonValue v = ParseJson(c.text);
        ASSERT_EQ(v.kind, JsonKind::Number) << c.text;
        EXPECT_EQ(v.integral, c.integral) << c.text;
        EXPECT_EQ(v.integer, c.integer) << c.text;
        // Compares within a few units in the last place, so the last bit of a parsed double is not
        // pinned down.
        EXPECT_DOUBLE_EQ(v.real, c.real) << c.text;
    }
}

// Keys and values run in parallel, so the value at index 1 belongs to the key at index 1. A
// repeated key stays as a second entry, and a lookup by name returns the earliest.
TEST(Json, ContainersKeepDocumentOrderAndDuplicates) {
    const JsonValue v = ParseJson("{\"rev\": 7, \"b\": [1, \"x\", null, false], \"rev\": 9}");
    ASSERT_EQ(v.kind, JsonKind::Object);
    ASSERT_EQ(v.keys.size(), 3u);
    EXPECT_EQ(v.keys[0], "rev");
    EXPECT_EQ(v.keys[1], "b");
    EXPECT_EQ(v.keys[2], "rev");
    EXPECT_EQ(JsonMemberInt(v, "rev"), 7);  // the first of the two
    const JsonValue& b = JsonMember(v, "b");
    ASSERT_EQ(b.kind, JsonKind::Array);
    ASSERT_EQ(b.elements.size(), 4u);
    EXPECT_EQ(b.elements[0].integer, 1);
    EXPECT_EQ(b.elements[1].text, "x");
    EXPECT_EQ(b.elements[2].kind, JsonKind::Null);
    EXPECT_EQ(b.elements[3].kind, JsonKind::Boolean);
    EXPECT_FALSE(b.elements[3].boolean);
    // A copy is the whole tree.
    JsonValue copy = v;
    // Emptying the copy's "b" would also empty the original's if the two shared their children;
    // the original must still have its four elements.
    copy.values[1].elements.clear();
    EXPECT_EQ(JsonMember(v, "b").elements.size(), 4u);
}

// JsonMemberInt wants an integral number, so "5.0" and "1e3" give 0 even though their integer
// fields are filled. A member of the wrong kind reads the same as a missing one, 0 or an empty
// text, so callers that must tell these from a real 0 have to check the kind through JsonMember.
TEST(Json, MemberLookupsReadOnlyTheirKind) {
    const struct {
        std::string member;
        i64 integer;
        std::string text;
    } cases[] = {
        {"\"7\"", 0, "7"}, {"7.5", 0, ""},  {"-3", -3, ""}, {"5.0", 0, ""}, {"1e3", 0, ""},
        {"null", 0, ""},   {"true", 0, ""}, {"[1]", 0, ""}, {"{}", 0, ""},
    };
    for (const auto& c : cases) {
        const JsonValue v = ParseJson("{\"rev\": " + c.member + "}");
        ASSERT_EQ(v.kind, JsonKind::Object) << c.member;
        EXPECT_EQ(JsonMemberInt(v, "rev"), c.integer) << c.member;
        EXPECT_EQ(JsonMemberText(v, "rev"), c.text) << c.member;
    }
    // Lookups on something that is no object must give the same defaults, which lets a caller
    // query a failed parse without checking it first.
    const JsonValue array = ParseJson("[1]");
    EXPECT_EQ(JsonMember(array, "rev").kind, JsonKind::Null);
    EXPECT_EQ(JsonMemberInt(array, "rev"), 0);
    EXPECT_EQ(JsonMemberText(ParseJson("{}"), "rev"), "");
    // Keys compare byte for byte.
    EXPECT_EQ(JsonMemberInt(ParseJson("{\"Rev\": 4}"), "rev"), 0);
}
