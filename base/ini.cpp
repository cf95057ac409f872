/*
 * Reads an INI file into an ordered list of lines, answers typed lookups by walking those lines
 * anew and writes them back whole, so comments, blank lines and order survive an edit. The typed
 * getters rest on ini_find and ini_unescape_list, the setters on ini_set_raw, which replaces or
 * inserts the key's line. The lock from ini_mutex covers file access, not an IniFile in memory:
 * between a load and a later save another owner may write the file, which ini_update rules out for
 * all who use this lock.
 */
#include "base/ini.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/files.h"

std::mutex& ini_mutex() {
    // Made on first use (thread-safe) and left to the process's end.
    static std::mutex m;
    return m;
}

std::string ini_trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return s.substr(b, e - b);
}

namespace {

// Reads the file's text; the caller holds ini_mutex.
IniLoadStatus read_text_locked(const std::string& path, std::string* text, std::string* error) {
    // An absent file is no error, as ini_update goes on from an empty document. The other failures
    // end as Unreadable, which blocks saving.
    switch (plat::file_read_regular(path, ini_file_limit, text, error)) {
    case plat::ReadResult::Read: return IniLoadStatus::Read;
    case plat::ReadResult::Missing: return IniLoadStatus::Missing;
    case plat::ReadResult::NotRegular: *error = "not a regular file"; break;
    case plat::ReadResult::TooLarge: *error = "larger than " + std::to_string(ini_file_limit >> 20) + " MiB"; break;
    case plat::ReadResult::Failed: break;
    }
    text->clear();
    return IniLoadStatus::Unreadable;
}

// Cuts at each \n and drops one \r before it: "a\r\nb\n" gives "a" and "b", with no empty line at
// the end. save_locked ends lines with a plain \n, so a CRLF file is saved with LF.
void split_lines(const std::string& text, IniFile& ini) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ini.lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

// The folder part of a path ("" for a bare name).
std::string folder_of(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// Writes the document through "<path>.tmp"; the caller holds ini_mutex. The
// first write makes the file's folders (user/embr/ of a fresh working
// folder).
bool save_locked(const IniFile& ini) {
    const std::string folder = folder_of(ini.path);
    if (!folder.empty()) plat::make_folders(folder);  // a failure shows as the write's
    // The text goes to a file beside the target first, so a write that fails half-way leaves the
    // old settings whole.
    std::string tmp = ini.path + ".tmp";
    // Binary mode keeps \n from becoming \r\n on Windows.
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (const auto& line : ini.lines)
        if (std::fprintf(f, "%s\n", line.c_str()) < 0) ok = false;
    // fclose writes out what stdio still buffers, so a full disk may show only here.
    if (std::fclose(f) != 0) ok = false;
    if (!ok || file_replace(tmp.c_str(), ini.path.c_str()) != 0) {
        plat::remove_file(tmp);
        return false;
    }
    return true;
}

}  // namespace

// Check status, not emptiness: a missing and an unreadable file both come back without lines.
IniFile ini_load(std::string path) {
    IniFile ini;
    ini.path = std::move(path);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(ini_mutex());
        ini.status = read_text_locked(ini.path, &text, &ini.error);
    }
    split_lines(text, ini);
    return ini;
}

// change runs with the lock held, which is not recursive, so it must not call ini_load, ini_save
// or ini_update, even for another path. The file is written also when change alters nothing.
bool ini_update(const std::string& path, const std::function<void(IniFile&)>& change) {
    std::lock_guard<std::mutex> lock(ini_mutex());
    IniFile ini;
    ini.path = path;
    std::string text;
    ini.status = read_text_locked(path, &text, &ini.error);
    if (ini.status == IniLoadStatus::Unreadable) return false;
    split_lines(text, ini);
    change(ini);
    return save_locked(ini);
}

namespace {

// Blanks inside the brackets belong to the name: "[ A ]" names " A ", which does not match "A".
bool is_header(const std::string& line, std::string* name) {
    std::string t = ini_trim(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    if (name) *name = t.substr(1, t.size() - 2);
    return true;
}

bool key_of(const std::string& line, std::string* key, std::string* raw) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    *key = ini_trim(line.substr(0, eq));
    if (raw) *raw = ini_trim(line.substr(eq + 1));
    return true;
}

struct Block {
    std::string section;
    size_t begin, end;  // lines [begin, end), the header excluded
    bool leading;       // the lines before the first header
};

std::vector<Block> blocks_of(const IniFile& ini) {
    std::vector<Block> out;
    Block cur{"General", 0, 0, true};
    for (size_t i = 0; i < ini.lines.size(); i++) {
        std::string name;
        if (is_header(ini.lines[i], &name)) {
            cur.end = i;
            out.push_back(cur);
            cur = Block{name, i + 1, i + 1, false};
        }
    }
    cur.end = ini.lines.size();
    out.push_back(cur);
    return out;
}

// Walks the key lines in file order with the section each stands in, until
// take returns true.
template <class F>
void walk_keys(const IniFile& ini, F&& take) {
    // Must agree with blocks_of on where keys above the first header belong, or lookups and
    // changes would meet different keys.
    std::string current = "General";
    for (const auto& line : ini.lines) {
        std::string name;
        if (is_header(line, &name)) {
            current = name;
            continue;
        }
        std::string key, raw;
        if (key_of(line, &key, &raw) && take(current, line, key, raw)) return;
    }
}

}  // namespace

std::vector<IniEntry> ini_entries(const IniFile& ini) {
    std::vector<IniEntry> out;
    walk_keys(ini, [&](const std::string& section, const std::string& line, std::string& key, std::string& raw) {
        const std::string t = ini_trim(line);
        // t is never empty here, since a key line holds at least its '='.
        if (t[0] != ';' && t[0] != '#') out.push_back({section, std::move(key), std::move(raw)});
        return false;
    });
    return out;
}

// The first match in file order wins, even when several headers share the section's name;
// ini_set_raw replaces that same line. Case counts.
std::optional<std::string> ini_find(const IniFile& ini, const std::string& section, const std::string& key) {
    std::optional<std::string> found;
    walk_keys(ini, [&](const std::string& current, const std::string&, const std::string& k, std::string& raw) {
        if (current != section || k != key) return false;
        found = std::move(raw);
        return true;
    });
    return found;
}

// Replaces the key's first line; failing that, adds one to the last block of the section, and
// makes a header only when there is no block to use. raw is stored as it is, so it must be escaped
// already: a line break in it would split the line on the next load.
void ini_set_raw(IniFile& ini, const std::string& section, const std::string& key, const std::string& raw) {
    std::string new_line = key + "=" + raw;
    std::vector<Block> blocks = blocks_of(ini);
    const Block* target = nullptr;
    for (const auto& b : blocks) {
        if (b.section != section) continue;
        for (size_t i = b.begin; i < b.end; i++) {
            std::string k;
            if (key_of(ini.lines[i], &k, nullptr) && k == key) {
                ini.lines[i] = new_line;
                return;
            }
        }
        if (!b.leading || b.end > b.begin) target = &b;
    }
    if (target) {
        size_t at = target->begin;
        // Stops after the last non-empty line, so blank lines before the next header stay there:
        // in "[A]", "x=1", "", "[B]" the key goes in at index 2.
        for (size_t i = target->begin; i < target->end; i++)
            if (!ini.lines[i].empty()) at = i + 1;
        ini.lines.insert(ini.lines.begin() + long(at), new_line);
        return;
    }
    if (section == "General") {
        ini.lines.insert(ini.lines.begin(), {"[General]", new_line, ""});
        return;
    }
    if (!ini.lines.empty() && !ini.lines.back().empty()) ini.lines.push_back("");
    ini.lines.push_back("[" + section + "]");
    ini.lines.push_back(new_line);
}

std::string ini_escape(const std::string& value) {
    std::string out;
    bool quote = false;
    for (unsigned char c : value) {
        switch (c) {
        case 7: out += "\\a"; break;
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 11: out += "\\v"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        // Plain, these would split or confuse the value, so they force quotes round the whole: a,b
        // is written as "a,b".
        case ',':
        case ';':
        case '=':
            out += char(c);
            quote = true;
            break;
        default:
            if (c <= 6 || (c >= 14 && c <= 31) || c == 127) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%x", unsigned(c));
                out += hex;
            } else {
                out += char(c);
            }
        }
    }
    // The reader trims blanks at the ends of unquoted text, so these need quotes to survive.
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) quote = true;
    return quote ? "\"" + out + "\"" : out;
}

// Writes one to three bytes: 0xE9 gives C3 A9, 0x20AC gives E2 82 AC.
void ini_append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp & 0xFF);
    } else if (cp < 0x800) {
        out += char((0xC0 | (cp >> 6)) & 0xFF);
        out += char((0x80 | (cp & 0x3F)) & 0xFF);
    } else {
        out += char((0xE0 | (cp >> 12)) & 0xFF);
        out += char((0x80 | ((cp >> 6) & 0x3F)) & 0xFF);
        out += char((0x80 | (cp & 0x3F)) & 0xFF);
    }
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the escapes and splits at commas outside quotes: a, "b,c" gives a and b,c. There is at
// least one element: a blank raw value gives one empty string, so a caller that must tell nothing
// from empty looks at raw first.
std::vector<std::string> ini_unescape_list(const std::string& raw) {
    size_t i = 0;
    const size_t n = raw.size();
    while (i < n && (raw[i] == ' ' || raw[i] == '\t')) i++;
    if (i == n) return {std::string()};

    std::vector<std::string> list;
    std::string elem;
    bool in_quotes = false, quoted = false, is_list = false;
    // Length of elem up to its last escape or closing quote; blanks before it are never trimmed,
    // so a written \t survives at the end.
    size_t protect = 0;
    auto trim_elem = [&]() {
        if (quoted) return;
        while (elem.size() > protect && (elem.back() == ' ' || elem.back() == '\t')) elem.pop_back();
    };
    while (i < n) {
        char c = raw[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                i++;
                continue;
            }
            char e = raw[i + 1];
            i += 2;
            switch (e) {
            case 'a': elem += '\a'; break;
            case 'b': elem += '\b'; break;
            case 'f': elem += '\f'; break;
            case 'n': elem += '\n'; break;
            case 'r': elem += '\r'; break;
            case 't': elem += '\t'; break;
            case 'v': elem += '\v'; break;
            case '"': elem += '"'; break;
            case '?': elem += '?'; break;
            case '\'': elem += '\''; break;
            case '\\': elem += '\\'; break;
            case 'x': {
                unsigned long v = 0;
                while (i < n && hex_digit(raw[i]) >= 0) v = v * 16 + unsigned(hex_digit(raw[i++]));
                ini_append_utf8(elem, v);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned long v = unsigned(e - '0');
                    while (i < n && raw[i] >= '0' && raw[i] <= '7') v = v * 8 + unsigned(raw[i++] - '0');
                    ini_append_utf8(elem, v);
                }
                // any other escaped character is dropped with its backslash
                break;
            }
            protect = elem.size();
            continue;
        }
        if (c == '"') {
            i++;
            if (!in_quotes) {
                in_quotes = true;
                quoted = true;
            } else {
                // Blanks after the closing quote, up to the comma, are no part of the value.
                in_quotes = false;
                while (i < n && (raw[i] == ' ' || raw[i] == '\t')) i++;
                protect = elem.size();
            }
            continue;
        }
        if (c == ',' && !in_quotes) {
            i++;
            trim_elem();
            list.push_back(elem);
            is_list = true;
            while (i < n && (raw[i] == ' ' || raw[i] == '\t')) i++;
            elem.clear();
            quoted = in_quotes = false;
            protect = 0;
            continue;
        }
        elem += c;
        i++;
    }
    trim_elem();
    if (is_list) {
        // What follows the last comma counts even when empty: "a," gives "a" and "".
        list.push_back(elem);
        return list;
    }
    return {elem};
}

std::string ini_get_string(const IniFile& ini, const std::string& section, const std::string& key,
                           const std::string& fallback) {
    auto raw = ini_find(ini, section, key);
    if (!raw) return fallback;
    std::vector<std::string> v = ini_unescape_list(*raw);
    // An unquoted comma makes a list, which is no single string. A present but empty value does
    // not fall back.
    if (v.size() != 1) return fallback;
    std::string& s = v[0];
    if (s.size() >= 2 && s[0] == '@' && s[1] == '@') return s.substr(1);
    return s;
}

void ini_set_string(IniFile& ini, const std::string& section, const std::string& key, const std::string& value) {
    // Doubled here because ini_get_string drops one: "@x" is stored as "@@x".
    std::string v = !value.empty() && value[0] == '@' ? "@" + value : value;
    ini_set_raw(ini, section, key, ini_escape(v));
}

bool ini_get_bool(const IniFile& ini, const std::string& section, const std::string& key, bool fallback) {
    std::string s = ini_get_string(ini, section, key, "");
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    return fallback;
}

void ini_set_bool(IniFile& ini, const std::string& section, const std::string& key, bool value) {
    ini_set_raw(ini, section, key, value ? "true" : "false");
}

double ini_get_number(const IniFile& ini, const std::string& section, const std::string& key, double fallback) {
    std::string s = ini_get_string(ini, section, key, "");
    const char* b = s.c_str();
    char* end = nullptr;
    double v = std::strtod(b, &end);
    // No number at the start, or no value at all. "12px" gives 12, as strtod stops at the first
    // foreign character.
    if (end == b) return fallback;
    return v;
}

void ini_set_number(IniFile& ini, const std::string& section, const std::string& key, double value) {
    char buf[40];
    // Below 9e15, under 2^53, a double holds whole numbers exactly, and %lld writes them in full
    // where %.9g would turn 1234567890 into 1.23456789e+09. Infinity fails the second test, NaN
    // the first.
    if (value == std::floor(value) && std::fabs(value) < 9e15)
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    else
        std::snprintf(buf, sizeof buf, "%.9g", value);
    ini_set_raw(ini, section, key, buf);
}

std::vector<std::string> ini_get_list(const IniFile& ini, const std::string& section, const std::string& key) {
    auto raw = ini_find(ini, section, key);
    if (!raw || raw->empty() || *raw == "@Invalid()") return {};
    std::vector<std::string> v = ini_unescape_list(*raw);
    for (auto& s : v)
        if (s.size() >= 2 && s[0] == '@' && s[1] == '@') s.erase(0, 1);
    return v;
}

void ini_set_list(IniFile& ini, const std::string& section, const std::string& key,
                  const std::vector<std::string>& values) {
    if (values.empty()) {
        ini_set_raw(ini, section, key, "@Invalid()");
        return;
    }
    std::string raw;
    for (size_t i = 0; i < values.size(); i++) {
        if (i) raw += ", ";
        const std::string& s = values[i];
        // The doubling also keeps an element "@Invalid()" from reading as the empty list.
        raw += ini_escape(!s.empty() && s[0] == '@' ? "@" + s : s);
    }
    ini_set_raw(ini, section, key, raw);
}

bool ini_save(const IniFile& ini) {
    // A file that is there but could not be read must not be replaced by
    // what little (or nothing) was read of it.
    if (ini.status == IniLoadStatus::Unreadable) return false;
    std::lock_guard<std::mutex> lock(ini_mutex());
    return save_locked(ini);
}
