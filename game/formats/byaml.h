// BYAML, the game's binary documents (course and stage files): a key table, a
// string table and a tree of dictionaries and arrays from a root node. No
// magic, version or byte order is examined; every read is bounded by the
// document's bytes, and a node of the wrong kind or out of bounds reads as
// empty or not found.
#pragma once
#include <string_view>
#include <vector>

#include "platform/types.h"

constexpr u8 byaml_string = 0xA0;
constexpr u8 byaml_array_node = 0xC0;
constexpr u8 byaml_dictionary = 0xC1;
constexpr u8 byaml_int = 0xD1;
constexpr u8 byaml_float = 0xD2;

// One text of a key or string table: its bytes in the document, up to the
// first zero byte or the document's end. Tables are kept as such places, not
// copies, so many entries naming one long run cost nothing more.
struct ByamlText {
    u64 offset = 0;
    u64 length = 0;
};

struct ByamlDoc {
    std::vector<u8> bytes;
    std::vector<ByamlText> keys;
    std::vector<ByamlText> strings;
    u32 root = 0;  // 0 for a file of fewer than 16 bytes
};

// One value of a container: the node-type byte and its value (a node offset,
// a string index or a number's bits).
struct ByamlEntry {
    u32 type = 0;
    u32 value = 0;
};

struct ByamlFound {
    bool found = false;
    u8 type = 0;
    u32 value = 0;
};

// The document with its key table (offset at 4), string table (at 8) and root
// (at 12).
ByamlDoc byaml_open(std::vector<u8> bytes);
// The table at offset: empty for offset 0, a table head outside the bytes or
// a count of 0; an entry whose word lies outside ends it, one that starts at
// or past the end is an empty text.
std::vector<ByamlText> byaml_string_table(const u8* data, u64 size, u32 offset);
// A text of the document's tables.
std::string_view byaml_text(const ByamlDoc& doc, const ByamlText& text);
// The first entry of the dictionary at offset whose key is the text, whatever
// its type.
ByamlFound byaml_find(const ByamlDoc& doc, u32 offset, std::string_view key);
// The elements of the array at offset, up to the first that lies outside.
std::vector<ByamlEntry> byaml_array(const ByamlDoc& doc, u32 offset);
// A number's value: the float's bits, the integer converted, 0 for any other type.
f32 byaml_number(const ByamlEntry& entry);
