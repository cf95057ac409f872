/*
 * Reads JSON text into a tree of nodes, looks up members by name and escapes text for writing.
 * ReadJsonNode reads one value and hands brackets to ReadContainer, which calls it back one level
 * deeper for each item, all moving the position of one shared JsonReader. A failure clears the
 * reader's ok and is never undone, so a caller gets a partial tree and has to test ok before using
 * it. FindJsonText works on the raw text alone and needs no reader.
 */
#include "launcher/json.h"

#include <cstring>

#include "launcher/text.h"
#include "platform/switches.h"

namespace launcher {

namespace {

bool AtEnd(const JsonReader& r) {
    return r.position >= r.text.size();
}

// Only for a position that AtEnd has refused: past the end there is no byte to read.
char Here(const JsonReader& r) {
    return r.text[r.position];
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Not a digit: the code host writes valid escapes, and anything else
    // only has to be read without harm.
    return 0;
}

// Four hex digits give at most 0xFFFF, so three bytes are enough. For example 0xE9 becomes C3 A9,
// and 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned v) {
    if (v <= 0x7F) {
        out += char(v);
    } else if (v <= 0x7FF) {
        out += char(0xC0 | v >> 6);
        out += char(0x80 | (v & 0x3F));
    } else {
        out += char(0xE0 | v >> 12);
        out += char(0x80 | ((v >> 6) & 0x3F));
        out += char(0x80 | (v & 0x3F));
    }
}

// An object's or array's items after its opening bracket.
void ReadContainer(JsonReader& r, JsonNode& node, int depth) {
    const bool object = node.kind == json_object;
    const char close = object ? '}' : ']';
    r.position++;
    SkipJsonSpace(r);
    // An empty container has to be caught here, because the loop below expects an item first. For
    // the same reason a comma right before the closing bracket fails.
    if (!AtEnd(r) && Here(r) == close) {
        r.position++;
        return;
    }
    while (r.ok) {
        SkipJsonSpace(r);
        if (object) {
            if (AtEnd(r) || Here(r) != '"') {
                r.ok = false;
                break;
            }
            std::string key = ReadJsonString(r);
            SkipJsonSpace(r);
            if (AtEnd(r) || Here(r) != ':') {
                r.ok = false;
                break;
            }
            r.position++;
            // A failure inside the value leaves ok false; the partial value is still added, and
            // the loop ends at its next test.
            JsonNode value = ReadJsonNode(r, depth + 1);
            node.members.emplace_back(std::move(key), std::move(value));
        } else {
            node.items.push_back(ReadJsonNode(r, depth + 1));
        }
        SkipJsonSpace(r);
        if (AtEnd(r)) {
            r.ok = false;
        } else if (Here(r) == ',') {
            r.position++;
        } else if (Here(r) == close) {
            r.position++;
            break;
        } else {
            r.ok = false;
        }
    }
}

}  // namespace

void SkipJsonSpace(JsonReader& r) {
    while (!AtEnd(r) && (Here(r) == ' ' || Here(r) == '\t' || Here(r) == '\n' || Here(r) == '\r')) r.position++;
}

bool MatchJsonWord(JsonReader& r, const char* word) {
    const size_t n = std::strlen(word);
    // The first test keeps the unsigned subtraction from wrapping round to a huge length.
    if (r.position > r.text.size() || r.text.size() - r.position < n) return false;
    if (r.text.compare(r.position, n, word) != 0) return false;
    r.position += n;
    return true;
}

std::string ReadJsonString(JsonReader& r) {
    std::string out;
    // The opening quote is stepped over unchecked, so the caller must have seen it.
    r.position++;
    for (;;) {
        if (AtEnd(r)) {
            r.ok = false;
            return out;
        }
        const char c = Here(r);
        if (c == '"') {
            r.position++;
            return out;
        }
        // A backslash as the very last byte is no escape: it is added as it is, and the next pass
        // finds the end and clears ok.
        if (c == '\\' && r.position + 1 < r.text.size()) {
            const char e = r.text[r.position + 1];
            r.position += 2;
            switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned v = 0;
                // Takes up to four characters, fewer when the text ends: 0041 gives 0x41, the
                // letter A.
                for (int i = 0; i < 4 && !AtEnd(r); i++, r.position++) v = v << 4 | unsigned(HexValue(Here(r)));
                AppendUtf8(out, v);
                break;
            }
            // Also the way for an escaped quote, backslash or slash, which stand for themselves.
            default: out += e; break;
            }
            continue;
        }
        out += c;
        r.position++;
    }
}

JsonNode ReadJsonNode(JsonReader& r, int depth) {
    JsonNode node;
    SkipJsonSpace(r);
    // Depth 64 is still read and 65 fails, which bounds the recursion on deeply nested text.
    if (AtEnd(r) || depth > json_max_depth) {
        r.ok = false;
        return node;
    }
    const char c = Here(r);
    if (c == '{' || c == '[') {
        node.kind = c == '{' ? json_object : json_array;
        ReadContainer(r, node, depth);
    } else if (c == '"') {
        node.kind = json_string;
        node.text = ReadJsonString(r);
    } else if (MatchJsonWord(r, "true")) {
        node.kind = json_bool;
        node.flag = true;
    } else if (MatchJsonWord(r, "false")) {
        node.kind = json_bool;
    } else if (MatchJsonWord(r, "null")) {
        node.kind = json_null;
    } else {
        node.kind = json_number;
        // Whatever starts no other value is tried as a number. The string's closing null byte
        // stops the conversion at the end of the text, and a conversion that takes no character is
        // the failure.
        const char* start = r.text.c_str() + r.position;
        char* end = nullptr;
        node.number = plat::strtod_c_locale(start, &end);
        if (end == start) {
            node.number = 0;
            r.ok = false;
        } else {
            r.position += size_t(end - start);
        }
    }
    return node;
}

namespace {

// The pointer leads into the node's own members and holds only while they are unchanged.
const JsonNode* FirstMember(const JsonNode& node, const std::string& name) {
    if (node.kind != json_object) return nullptr;
    for (const auto& [key, value] : node.members)
        if (key == name) return &value;
    return nullptr;
}

}  // namespace

double JsonNumberMember(const JsonNode& node, const std::string& name) {
    const JsonNode* member = FirstMember(node, name);
    return member && member->kind == json_number ? member->number : 0;
}

std::string JsonTextMember(const JsonNode& node, const std::string& name) {
    const JsonNode* member = FirstMember(node, name);
    return member && member->kind == json_string ? member->text : std::string();
}

std::string FindJsonText(const std::string& raw, const std::string& name) {
    // With the name a, the text {"a": 5 } is cut from the 5 up to the brace, and the trim then
    // takes off the space.
    const size_t at = raw.find("\"" + name + "\"");
    if (at == std::string::npos) return {};
    size_t p = raw.find(':', at);
    if (p == std::string::npos) return {};
    p++;
    while (p < raw.size() && (raw[p] == ' ' || raw[p] == '\t' || raw[p] == '\n' || raw[p] == '\r')) p++;
    if (p >= raw.size()) return {};
    if (raw[p] == '"') {
        const size_t close = raw.find('"', p + 1);
        if (close == std::string::npos) return {};
        return raw.substr(p + 1, close - p - 1);
    }
    const size_t end = raw.find_first_of(",}\n\r", p);
    return TrimUnquote(raw.substr(p, end == std::string::npos ? std::string::npos : end - p));
}

std::string JsonEscapeSimple(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string JsonQuote(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // Unsigned, because a plain char may be negative: UTF-8 bytes from 0x80 up would then
        // count as control bytes and give a negative index into the digits.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace launcher
