/*
 * Opens a binary document and answers lookups in its tree by file offset. byaml_open takes over
 * the bytes and turns the two text tables into places within them; byaml_find and byaml_array then
 * walk one container given by its offset, and byaml_text turns a table entry back into characters.
 * Reads are checked against the document's size, so damaged input gives fewer or empty results.
 * The views from byaml_text point into doc.bytes and last no longer than that buffer.
 */
#include "game/formats/byaml.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

namespace {

constexpr u64 header_bytes = 16;

u32 le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Whether n bytes at offset lie inside the buffer.
bool fits(u64 size, u64 offset, u64 n) {
    // Comparing n with what is left, instead of adding it to offset, keeps the answer right where
    // the sum would wrap.
    return offset <= size && n <= size - offset;
}

}  // namespace

std::vector<ByamlText> byaml_string_table(const u8* data, u64 size, u32 offset) {
    std::vector<ByamlText> table;
    if (offset == 0 || !fits(size, offset, 4)) return table;
    const u64 count = le32(data + offset) >> 8;
    for (u64 k = 0; k < count; k++) {
        const u64 word = u64(offset) + 4 + 4 * k;
        if (!fits(size, word, 4)) break;
        // Offsets in the table count from the table's own start. The length stays 0 until the
        // second pass.
        table.push_back({u64(offset) + le32(data + word), 0});
    }
    // The texts' ends: taken in the order of their starts, so that every
    // zero byte is searched for once however many texts share a run (a text
    // starting at or before the zero found for an earlier start ends there).
    std::vector<u32> order(table.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return table[a].offset < table[b].offset; });
    u64 zero = 0;
    bool have_zero = false;
    for (u32 i : order) {
        ByamlText& t = table[i];
        if (t.offset >= size) {
            // Moved to the end with no length, the entry still passes the bounds check in
            // byaml_text and gives an empty view.
            t = {size, 0};
            continue;
        }
        if (!have_zero || t.offset > zero) {
            const void* z = std::memchr(data + t.offset, 0, size - t.offset);
            zero = z ? u64(static_cast<const u8*>(z) - data) : size;
            have_zero = true;
        }
        t.length = zero - t.offset;
    }
    return table;
}

ByamlDoc byaml_open(std::vector<u8> bytes) {
    ByamlDoc doc;
    doc.bytes = std::move(bytes);
    if (doc.bytes.size() < header_bytes) return doc;
    const u8* d = doc.bytes.data();
    doc.keys = byaml_string_table(d, doc.bytes.size(), le32(d + 4));
    doc.strings = byaml_string_table(d, doc.bytes.size(), le32(d + 8));
    doc.root = le32(d + 12);
    return doc;
}

std::string_view byaml_text(const ByamlDoc& doc, const ByamlText& text) {
    if (!fits(doc.bytes.size(), text.offset, text.length)) return {};
    return std::string_view(reinterpret_cast<const char*>(doc.bytes.data()) + text.offset, text.length);
}

ByamlFound byaml_find(const ByamlDoc& doc, u32 offset, std::string_view key) {
    const u8* d = doc.bytes.data();
    const u64 size = doc.bytes.size();
    if (offset == 0 || !fits(size, offset, 4) || d[offset] != byaml_dictionary) return {};
    const u64 count = le32(d + offset) >> 8;
    for (u64 k = 0; k < count; k++) {
        const u64 entry = u64(offset) + 4 + 8 * k;
        if (!fits(size, entry, 8)) break;
        const u32 head = le32(d + entry);
        const u32 key_index = head & 0xFFFFFF;
        if (key_index >= doc.keys.size()) continue;
        if (byaml_text(doc, doc.keys[key_index]) == key) return {true, u8(head >> 24), le32(d + entry + 4)};
    }
    return {};
}

std::vector<ByamlEntry> byaml_array(const ByamlDoc& doc, u32 offset) {
    std::vector<ByamlEntry> out;
    const u8* d = doc.bytes.data();
    const u64 size = doc.bytes.size();
    if (offset == 0 || !fits(size, offset, 4) || d[offset] != byaml_array_node) return out;
    const u64 count = le32(d + offset) >> 8;
    // The type bytes are padded to a multiple of four before the values: 5 elements take 8 bytes,
    // so the values start at offset + 12.
    const u64 values = u64(offset) + 4 + (count + 3) / 4 * 4;
    for (u64 k = 0; k < count; k++) {
        if (!fits(size, values + 4 * k, 4)) break;
        // The type byte lies before the value word just checked, so it needs no check of its own.
        out.push_back({d[offset + 4 + k], le32(d + values + 4 * k)});
    }
    return out;
}

f32 byaml_number(const ByamlEntry& entry) {
    if (entry.type == byaml_float) return std::bit_cast<f32>(entry.value);
    if (entry.type == byaml_int) return f32(i32(entry.value));
    return 0;
}
