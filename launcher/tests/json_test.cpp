// The launcher's JSON: the reader's edges, the member lookups, the plain
// search of flat files, the escape, and a bounded run of mutated texts.
#include "launcher/json.h"

#include <clocale>
#include <cstdlib>
#include <random>

#include "support.h"

using namespace launcher;

namespace {

// Feeds short texts to the JSON functions and pins what comes back, lenient cases included. The
// parsing tests go through read(), which runs ReadJsonNode on a new JsonReader and returns the ok
// flag, the node and the stop position together; the member lookups then work on that node.
// FindJsonText gets the raw text instead and needs no reader. The locale test changes the
// process's numeric locale and has to put it back before it ends.
struct Read {
    bool ok;
    JsonNode node;
    size_t position;
};

// Text left over after the value is no error: ok speaks for the value alone, and position tells
// how much was used.
Read read(const std::string& text) {
    JsonReader reader{text};
    JsonNode node = ReadJsonNode(reader);
    return {reader.ok, std::move(node), reader.position};
}

// Puts the inner text inside depth pairs of brackets: nested(2, "1") is [[1]]. The depth must not
// be negative, since size_t would turn it into a huge count.
std::string nested(int depth, const std::string& inner = "") {
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: 0xC3 gives digits 12 and 3, so C3, while a signed char would be
    // negative and index before the table.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

TEST(LauncherJson, WhatFailsAndWhatReads) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Depth counts from 0 at the outermost value, and 64 is the last one accepted: nested(65) has
    // its innermost array at 64, nested(66) at 65. An object uses up a level like an array, so as
    // a member's value nested(64) still reads and nested(65) does not.
    const Case cases[] = {
        {"", false},
        {" \t\r\n ", false},
        {" 42 ", true},
        {"trueish", true},  // the rest is not looked at
        {"[trueish]", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"[1,2]", true},
        {"{1:2}", false},
        {"{\"a\" 1}", false},
        {"{\"a\":1,}", false},
        {"{\"a\":1", false},
        {"[", false},
        {"\"open", false},
        {"-", false},
        {"+", false},
        {"x", false},
        {nested(65), true},
        {nested(66), false},
        {nested(64, "1"), true},
        {nested(65, "1"), false},  // the number at depth 65
        {"{\"a\":" + nested(64) + "}", true},
        {"{\"a\":" + nested(65) + "}", false},
        {"null", true},
        {"[null,false,true,\"s\",{},[]]", true},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text).ok, c.ok) << c.text.substr(0, 80);
}

TEST(LauncherJson, ValuesAndWhereTheReadStops) {
    Read r = read(" 42 ");
    EXPECT_EQ(r.node.kind, json_number);
    EXPECT_EQ(r.node.number, 42);
    EXPECT_EQ(r.position, 3u);
    r = read("trueish");
    EXPECT_EQ(r.node.kind, json_bool);
    EXPECT_TRUE(r.node.flag);
    EXPECT_EQ(r.position, 4u);
    r = read("[null, false, \"s\", {\"k\": [1.5]}]");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.node.kind, json_array);
    ASSERT_EQ(r.node.items.size(), 4u);
    EXPECT_EQ(r.node.items[0].kind, json_null);
    EXPECT_EQ(r.node.items[1].kind, json_bool);
    EXPECT_FALSE(r.node.items[1].flag);
    EXPECT_EQ(r.node.items[2].text, "s");
    ASSERT_EQ(r.node.items[3].members.size(), 1u);
    EXPECT_EQ(r.node.items[3].members[0].first, "k");
    EXPECT_EQ(r.node.items[3].members[0].second.items.at(0).number, 1.5);
}

// The longest start that strtod takes is the number, so 12abc gives 12, and hexadecimal, a plus
// sign and a bare point are accepted although JSON forbids them. Only the value is compared here,
// not ok.
TEST(LauncherJson, NumbersAreWhatStrtodReads) {
    struct Case {
        const char* text;
        double value;
    };
    for (const Case& c :
         {Case{"0x1A", 26}, Case{"1e3", 1000}, Case{"-2.5", -2.5}, Case{"+7", 7}, Case{".5", 0.5}, Case{"12abc", 12}})
        EXPECT_EQ(read(c.text).node.number, c.value) << c.text;
    EXPECT_TRUE(std::isinf(read("inf").node.number));
    EXPECT_TRUE(std::isnan(read("nan").node.number));
}

TEST(LauncherJson, NumbersReadWithAPointWhateverTheLocale) {
    // A German locale made for the test (its decimal point is a comma): the
    // system has none installed.
    const fs::path d = test_folder("json-locale");
    const std::string make =
        "localedef -i de_DE -f UTF-8 " + sh_quote((d / "de_DE.UTF-8").string()) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || !fs::exists(d / "de_DE.UTF-8")) GTEST_SKIP() << "localedef made no locale";
    EnvScope env;
    env.set("LOCPATH", d.string());
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "the locale cannot be set";
    // Taken under the same locale as the read below: strtod stops at the point and gives 1, which
    // proves the comma is in force while the reader must still give 1.5.
    const double plain = std::strtod("1.5", nullptr);
    const Read r = read("[1.5, 2e-1]");
    // Back to the C locale before the first expectation, since a failed ASSERT_TRUE leaves the
    // test at once and later tests would run with the comma.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(plain, 1.0) << "the locale's decimal point is not the comma: the test shows nothing";
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.node.items.at(0).number, 1.5);
    EXPECT_EQ(r.node.items.at(1).number, 0.2);
    fs::remove_all(d);
}

TEST(LauncherJson, StringEscapes) {
    struct Case {
        std::string json;
        std::string bytes;
    };
    const Case cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},
        {"\"\\q\"", "q"},
        {"\"\\\"\\\\\\/\"", "\"\\/"},
        {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
        {"\"\\u0041\\u07FF\\uFFFF\"", "A\xDF\xBF\xEF\xBF\xBF"},
        {std::string("\"\\u0000\"", 8), std::string(1, '\0')},
        {"\"raw\ttab \xC3\xA9\"", "raw\ttab \xC3\xA9"},
    };
    for (const Case& c : cases) {
        const Read r = read(c.json);
        EXPECT_TRUE(r.ok) << c.json;
        EXPECT_EQ(hex(r.node.text), hex(c.bytes)) << c.json;
    }
    // A \u cut by the text's end takes the digits there are, and the string
    // is then not closed.
    Read r = read("\"\\u4");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(hex(r.node.text), "04");
    // A backslash at the very end is kept, and the string is not closed.
    r = read("\"a\\");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.node.text, "a\\");
}

// Both members of a repeated name stay in the node, and the lookup returns the first. A missing
// name or a value of another kind gives 0 or an empty text, which a caller cannot tell from a real
// 0 or empty value.
TEST(LauncherJson, MemberLookupsTakeTheFirstOfANameAndTheirKindOnly) {
    Read r = read("{\"a\": 1, \"a\": 2}");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.node.members.size(), 2u);
    EXPECT_EQ(JsonNumberMember(r.node, "a"), 1);
    r = read("{\"a\": \"x\"}");
    EXPECT_EQ(JsonNumberMember(r.node, "a"), 0);
    EXPECT_EQ(JsonTextMember(r.node, "a"), "x");
    EXPECT_EQ(JsonTextMember(r.node, "b"), "");
    r = read("{\"a\": [1], \"n\": 3}");
    EXPECT_EQ(JsonNumberMember(r.node, "a"), 0);
    EXPECT_EQ(JsonNumberMember(r.node, "n"), 3);
    EXPECT_EQ(JsonTextMember(r.node, "n"), "");
    // No object, no members.
    r = read("[{\"a\": 1}]");
    EXPECT_EQ(JsonNumberMember(r.node, "a"), 0);
}

TEST(LauncherJson, FindJsonTextIsAPlainSearch) {
    const std::string module =
        "{\n  \"runtime_sha256\": \"abc\",\n  \"built\": true,\n  \"program_id\": "
        "\"00040000000B7D00\"\n}\n";
    EXPECT_EQ(FindJsonText(module, "built"), "true");
    EXPECT_EQ(FindJsonText(module, "runtime_sha256"), "abc");
    EXPECT_EQ(FindJsonText(module, "program_id"), "00040000000B7D00");
    EXPECT_EQ(FindJsonText(module, "missing"), "");
    struct Case {
        const char* raw;
        const char* name;
        const char* value;
    };
    // The quoted name is found first, then the next colon, then the value. A quoted value ends at
    // the next quote and must have one; a bare value ends at a comma, a line end or a closing
    // brace, so [1, 2] is cut to [1.
    const Case cases[] = {
        {"{\"kit\": 2,\n \"python\": \"/k/p\"}", "kit", "2"},
        {"{\"kit\":2}", "kit", "2"},
        {"{\"kit\": 2\r\n}", "kit", "2"},
        {"{\"a\": \"x\\\"y\"}", "a", "x\\"},  // an escaped quote ends it
        {"{\"a\": \"open", "a", ""},
        {"{\"a\"", "a", ""},
        {"{\"a\":   ", "a", ""},
        {"{\"a\": [1, 2]}", "a", "[1"},
        {"{\"a\": \"x\"}", "\"a", ""},
        // A name inside another member's value counts too: what follows the
        // next colon.
        {"{\"kind\": \"b\", \"x\": 1}", "b", "1"},
        {"{\"kind\": \"b\"}", "b", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FindJsonText(c.raw, c.name), c.value) << c.raw << " / " << c.name;
}

// Tabs and line ends pass through raw, unlike in JsonQuote, which also adds the outer quotes. The
// reader accepts a raw tab inside a string, as StringEscapes shows.
TEST(LauncherJson, EscapeSimpleEscapesOnlyBackslashesAndDoubleQuotes) {
    EXPECT_EQ(JsonEscapeSimple("\\\"\t"), "\\\\\\\"\t");
    EXPECT_EQ(JsonEscapeSimple("C:\\kit \xC3\xA9\n"), "C:\\\\kit \xC3\xA9\n");
    EXPECT_EQ(JsonEscapeSimple(""), "");
}

TEST(LauncherJson, QuoteMakesAStringThatReadsBackAsTheText) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\t\x01\x1f\x7f", 5), "\"\\u000a\\u0009\\u0001\\u001f\\u007f\""},
        {"\xC3\xA9 /x", "\"\xC3\xA9 /x\""},
        {"\", \"output\": \"y", "\"\\\", \\\"output\\\": \\\"y\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonQuote(c.text), c.quoted);
        const std::string quoted = JsonQuote(c.text);
        JsonReader reader{quoted};
        EXPECT_EQ(ReadJsonString(reader), c.text);
        EXPECT_TRUE(reader.ok);
        EXPECT_EQ(reader.position, quoted.size());
    }
}

TEST(LauncherJson, MutatedTextsNeverHarmTheReader) {
    // Bounded: a fixed seed, a fixed count. Under the sanitizers an overread,
    // an overflow or deep recursion shows; the read itself must stay inside
    // its text.
    const std::vector<std::string> seeds = {
        "{\"tag_name\": \"v0.0.7\", \"assets\": [{\"name\": \"tdw.zip\", \"size\": 12345, "
        "\"browser_download_url\": \"https://x/y\"}], \"draft\": false, \"body\": \"\\u00e9\\n\"}",
        "[" + nested(60, "{\"a\": [1e5, -0.5, null, true]}") + ", \"\\ud83d\\ude00\"]",
        "[1, 2.5, 0x10, \"a\\\\b\", {\"k\": {\"l\": []}}]",
    };
    std::mt19937 random(96);
    const char inserts[] = "{}[]\",:\\u0123456789abcdefnrtx \t\r\n-+.eE";
    int read_ok = 0;
    // The seeds take turns. The second one's innermost values lie at depth 63, one short of the
    // last accepted, so a few inserted brackets can push it over the limit.
    for (int round = 0; round < 20000; round++) {
        std::string text = seeds[size_t(round) % seeds.size()];
        const int edits = 1 + int(random() % 8);
        // A cut can leave the text empty, and the modulo by its size would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); e++) {
            const size_t at = random() % text.size();
            switch (random() % 4) {
            case 0: text.erase(at, 1 + random() % 4); break;
            case 1: text.insert(at, 1, inserts[random() % (sizeof inserts - 1)]); break;
            case 2: text[at] = char(random() % 256); break;
            default: text.resize(at); break;
            }
        }
        JsonReader reader{text};
        const JsonNode node = ReadJsonNode(reader);
        ASSERT_LE(reader.position, text.size()) << text;
        if (reader.ok) read_ok++;
        (void)JsonNumberMember(node, "size");
        (void)JsonTextMember(node, "name");
        (void)FindJsonText(text, "name");
    }
    // The mutations leave some texts whole: both outcomes were exercised.
    EXPECT_GT(read_ok, 0);
    EXPECT_LT(read_ok, 20000);
}
