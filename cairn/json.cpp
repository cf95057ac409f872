/*
 * Reads JSON text into a tree of JsonValue and looks up members in it. ParseJson runs a recursive
 * descent parser that moves one position through the text; value and value_body call each other
 * for nested arrays and objects. A false from a nested step passes straight up and the whole
 * result is dropped, so callers get a complete tree or a default value, never half of one. The
 * lookup functions answer a missing member or one of the wrong kind with a fallback, so callers
 * can read fields without checking each first.
 */
#include "cairn/json.h"

#include <cstdlib>

namespace cairn {

namespace {

// Holds a reference to the text, which must outlive the parser. pos never passes the end of the
// text, and peek may be called only when at_end is false. After a false result pos is left
// wherever the parse stopped.
struct Parser {
    const std::string& text;
    size_t pos = 0;
    int depth = 0;

    bool at_end() const { return pos >= text.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text[pos]); }

    void skip_space() {
        while (!at_end()) {
            const unsigned char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            pos++;
        }
    }

    bool literal(const char* word) {
        size_t n = 0;
        while (word[n]) n++;
        // Near the end of the text compare sees fewer than n bytes and reports a difference, so a
        // cut-off "tru" does not match. What follows the word is judged by the caller: "truex"
        // fails at the x.
        if (text.compare(pos, n, word) != 0) return false;
        pos += n;
        return true;
    }

    // Four hex digits after "\u": the code unit, or -1.
    long hex4() {
        if (text.size() - pos < 4) return -1;
        long unit = 0;
        for (int i = 0; i < 4; i++) {
            const unsigned char c = peek();
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return -1;
            unit = unit * 16 + digit;
            pos++;
        }
        return unit;
    }

    // Writes a code point as one to four UTF-8 bytes, six bits in each byte after the first. For
    // U+00E9, 0xE9 >> 6 is 3 and the low six bits are 0x29, giving C3 A9.
    static void put_utf8(std::string* out, unsigned long cp) {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    // At the opening double quote.
    bool string(std::string* out) {
        // The decoded text is appended to out, so callers pass an empty string.
        if (at_end() || peek() != '"') return false;
        pos++;
        for (;;) {
            if (at_end()) return false;
            const unsigned char c = peek();
            pos++;
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out->push_back(char(c));
                continue;
            }
            if (at_end()) return false;
            const unsigned char e = peek();
            pos++;
            switch (e) {
            case '"': out->push_back('"'); break;
            case '/': out->push_back('/'); break;
            case '\\': out->push_back('\\'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                const long unit = hex4();
                if (unit < 0) return false;
                // Code points above U+FFFF are written in JSON as two escapes, a high and a low
                // surrogate, each carrying ten bits. D83D then DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600. Once a second escape follows a high surrogate it must be the
                // low half, or the string is refused.
                if (unit >= 0xD800 && unit <= 0xDBFF && text.compare(pos, 2, "\\u") == 0) {
                    pos += 2;
                    const long low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    put_utf8(out, 0x10000 + ((unsigned long)(unit - 0xD800) << 10) + (unsigned long)(low - 0xDC00));
                } else {
                    put_utf8(out, (unsigned long)unit);
                }
                break;
            }
            default: return false;
            }
        }
    }

    static bool number_byte(unsigned char c) {
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    }

    bool number(JsonValue* v) {
        const size_t start = pos;
        if (peek() == '-') pos++;
        while (!at_end() && peek() >= '0' && peek() <= '9') pos++;
        bool integral = true;
        // Anything after the first run of digits that can belong to a number makes it
        // non-integral: "12" is integral, while "1.5e3" is not, though its integer is still set to
        // 1500.
        if (!at_end() && number_byte(peek())) {
            integral = false;
            while (!at_end() && number_byte(peek())) pos++;
        }
        const std::string digits = text.substr(start, pos - start);
        if (digits == "-") return false;
        v->kind = JsonKind::Number;
        v->integral = integral;
        v->real = std::strtod(digits.c_str(), nullptr);
        if (integral) {
            // strtoll stops at the limits of 64 bits when the digits go beyond them, matching the
            // clamping done below for reals.
            v->integer = std::strtoll(digits.c_str(), nullptr, 10);
        } else if (v->real != v->real) {
            // A real outside the range of i64 must not reach the cast, whose result would be
            // undefined. The upper constant rounds to 2^63 as a double, the first value that no
            // longer fits, hence the >= there.
            v->integer = 0;
        } else if (v->real >= 9223372036854775807.0) {
            v->integer = INT64_MAX;
        } else if (v->real <= -9223372036854775808.0) {
            v->integer = INT64_MIN;
        } else {
            v->integer = i64(v->real);
        }
        return true;
    }

    bool value(JsonValue* v) {
        // Bounds the recursion, so deeply nested text fails instead of using up the stack. Scalars
        // count as a level too: the 1 in "[1]" is at depth 2. The count is not restored on this
        // return, which does no harm because the whole parse then fails.
        if (++depth > json_max_depth) return false;
        const bool ok = value_body(v);
        depth--;
        return ok;
    }

    bool value_body(JsonValue* v) {
        skip_space();
        if (at_end()) return false;
        const unsigned char c = peek();
        if (c == '{') {
            pos++;
            v->kind = JsonKind::Object;
            skip_space();
            if (!at_end() && peek() == '}') {
                pos++;
                return true;
            }
            for (;;) {
                skip_space();
                std::string key;
                // After a comma the loop returns here and needs another key, so "{"a":1,}" is
                // refused.
                if (!string(&key)) return false;
                skip_space();
                if (at_end()) return false;
                if (text[pos++] != ':') return false;
                JsonValue member;
                if (!value(&member)) return false;
                // Key and value are added together, once the value has parsed, so the same index
                // in keys and values belongs to one member. Duplicate keys are all kept, in the
                // order of the text.
                v->keys.push_back(std::move(key));
                v->values.push_back(std::move(member));
                skip_space();
                if (at_end()) return false;
                const char next = text[pos++];
                if (next == ',') continue;
                return next == '}';
            }
        }
        if (c == '[') {
            pos++;
            v->kind = JsonKind::Array;
            skip_space();
            if (!at_end() && peek() == ']') {
                pos++;
                return true;
            }
            for (;;) {
                JsonValue element;
                // A closing bracket right after a comma starts no value, so "[1,]" fails here.
                if (!value(&element)) return false;
                v->elements.push_back(std::move(element));
                skip_space();
                if (at_end()) return false;
                const char next = text[pos++];
                if (next == ',') continue;
                return next == ']';
            }
        }
        if (c == '"') {
            v->kind = JsonKind::String;
            return string(&v->text);
        }
        if (literal("true")) {
            v->kind = JsonKind::Boolean;
            v->boolean = true;
            return true;
        }
        if (literal("false")) {
            v->kind = JsonKind::Boolean;
            return true;
        }
        // The value is left as it was constructed, so a JSON null looks the same as the default
        // value.
        if (literal("null")) return true;
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return false;
    }
};

// One shared value that JsonMember can return by reference when there is nothing to point to.
const JsonValue null_value;

}  // namespace

JsonValue ParseJson(const std::string& text) {
    Parser p{text};
    JsonValue v;
    if (!p.value(&v)) return {};
    p.skip_space();
    // Only white space may follow the value, so "1 2" is refused. Since failure returns a default
    // value, a caller cannot tell it from the text "null".
    if (!p.at_end()) return {};
    return v;
}

// The reference points into value or to the shared null value, so it must not be used after value
// is gone. Lookups can be chained, because asking a non-object gives the null value again. The
// first of several equal keys wins: {"a":1,"a":2} gives 1 for "a".
const JsonValue& JsonMember(const JsonValue& value, const std::string& key) {
    if (value.kind != JsonKind::Object) return null_value;
    for (size_t i = 0; i < value.keys.size() && i < value.values.size(); i++) {
        if (value.keys[i] == key) return value.values[i];
    }
    return null_value;
}

i64 JsonMemberInt(const JsonValue& value, const std::string& key) {
    const JsonValue& m = JsonMember(value, key);
    // A number written with a fraction or an exponent gives 0, even "1.0" or "1e3"; a caller
    // cannot tell these, or a missing member, from a real 0.
    return m.kind == JsonKind::Number && m.integral ? m.integer : 0;
}

std::string JsonMemberText(const JsonValue& value, const std::string& key) {
    const JsonValue& m = JsonMember(value, key);
    // Returns a copy, which stays valid after the parsed tree is gone. Numbers are not turned into
    // text; they give an empty string, as a missing member does.
    return m.kind == JsonKind::String ? m.text : std::string();
}

}  // namespace cairn
