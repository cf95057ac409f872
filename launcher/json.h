// The launcher's JSON: a reader into a tree of nodes for the code host's
// answers, a plain search for one member of the small flat files that the
// recompiler and the build write (module.json, kit.json), and the escape for
// texts in the launcher's own small JSON files. Save sync has its own,
// stricter reader.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace launcher {

constexpr int json_null = 0;
constexpr int json_bool = 1;
constexpr int json_number = 2;
constexpr int json_string = 3;
constexpr int json_array = 4;
constexpr int json_object = 5;

// Values down to this depth are read (the top level is depth 0).
constexpr int json_max_depth = 64;

// One value; a fresh node is null. Duplicate keys are all kept, in order.
struct JsonNode {
    int kind = json_null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, JsonNode>> members;
};

// One read of a text that the caller owns: the byte position, and ok, which
// only ever goes from true to false.
struct JsonReader {
    const std::string& text;
    size_t position = 0;
    bool ok = true;
};

// One value at the position (space before it skipped), the position left
// behind it; what follows is not looked at. Use the node only while ok is
// still true.
JsonNode ReadJsonNode(JsonReader& reader, int depth = 0);
// A string whose opening quote is at the position. Each \u escape is
// converted on its own (a surrogate pair is not combined); an unknown
// escape stands for its character.
std::string ReadJsonString(JsonReader& reader);
// Over space, tab, LF and CR.
void SkipJsonSpace(JsonReader& reader);
// True (and the position behind it) when the text at the position begins
// with the word; nothing is required after it.
bool MatchJsonWord(JsonReader& reader, const char* word);
// The first member of that name: its number (0 for none or another kind),
// its text ("" for none or another kind).
double JsonNumberMember(const JsonNode& node, const std::string& name);
std::string JsonTextMember(const JsonNode& node, const std::string& name);
// One member's value found by plain search of the raw text (its first
// "name" anywhere, then the first ':' after it): a string's raw text up to
// the next double quote, else the text up to the next ',', '}', LF or CR,
// trimmed. "" when not found.
std::string FindJsonText(const std::string& raw, const std::string& name);
// A backslash before every backslash and double quote; nothing else changes.
std::string JsonEscapeSimple(const std::string& text);
// The text as a whole JSON string, its quotes included: \" and \\, the
// control bytes as \u00XX; every other byte as it is.
std::string JsonQuote(const std::string& text);

}  // namespace launcher
