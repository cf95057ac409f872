// The save-sync client's JSON reader, for its configuration file, its sync
// records and the save server's answers. It only reads, and it says nothing
// about what is wrong: a text that does not parse gives a null value, and each
// caller words its own complaint.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

namespace cairn {

enum class JsonKind : u32 { Null = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Object = 5 };

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    bool integral = false;  // a number written as a plain integer
    i64 integer = 0;
    double real = 0.0;
    std::string text;                 // a string's bytes, unescaped
    std::vector<JsonValue> elements;  // an array's, in document order
    std::vector<std::string> keys;    // an object's member names, duplicates kept
    std::vector<JsonValue> values;    // parallel to keys
};

// Nesting deeper than this fails the whole text (the top value is level 1).
constexpr int json_max_depth = 64;

// The one value the whole text holds (whitespace around it allowed), or null.
JsonValue ParseJson(const std::string& text);
// The first member named key of an object; a null value otherwise.
const JsonValue& JsonMember(const JsonValue& value, const std::string& key);
// A member that is a number written as an integer; 0 otherwise (5.0 and 1e3
// included).
i64 JsonMemberInt(const JsonValue& value, const std::string& key);
// A member that is a string; empty otherwise.
std::string JsonMemberText(const JsonValue& value, const std::string& key);

}  // namespace cairn
