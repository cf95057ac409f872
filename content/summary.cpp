// The one line under each row of the mods and texture-pack lists: what the
// mod or pack holds, read from its files (and a few string values of its
// small JSON files, read without parsing the document).
#include <cstdio>
#include <system_error>

#include "content/mods.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t text_limit = 8 * 1024 * 1024;  // a JSON file's first 8 MiB
constexpr size_t read_piece = 4096;

const std::vector<std::string> texture_extensions = {".png", ".dds", ".ktx"};
const std::vector<std::string> music_extensions = {".ogg", ".wav", ".mp3", ".flac"};
const std::vector<std::string> file_patch_extensions = {".ips", ".bps"};
const std::vector<std::string> removal_extensions = {".stub"};

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

void append_utf8(std::string& out, u32 cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The pack's pack.json: at its top, else the first met at the smallest
// depth below it; "" when it has none.
fs::path pack_description(const fs::path& root) {
    if (entry_exists(root / "pack.json")) return root / "pack.json";
    std::vector<fs::path> level = {root};
    while (!level.empty()) {
        std::vector<fs::path> next;
        for (const fs::path& folder : level) {
            std::error_code ec;
            fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (folder != root && it->path().filename() == "pack.json") return it->path();
                // Links to folders are not entered.
                std::error_code kind;
                if (!it->is_symlink(kind) && it->is_directory(kind)) next.push_back(it->path());
            }
        }
        level = std::move(next);
    }
    return {};
}

}  // namespace

std::string mods_read_text(const std::string& path) {
    std::string text;
    // Only a regular file: a FIFO would hold the scan up.
    std::error_code ec;
    if (!fs::is_regular_file(mods_path_from_text(path), ec)) return text;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char piece[read_piece];
    while (text.size() < text_limit) {
        size_t n = std::fread(piece, 1, sizeof piece, f);
        if (n == 0) break;
        text.append(piece, n);
    }
    std::fclose(f);
    if (text.size() > text_limit) text.resize(text_limit);
    return text;
}

std::string mods_json_string(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return {};
    at = json.find(':', at + key.size() + 2);
    if (at == std::string::npos) return {};
    at++;
    while (at < json.size() && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) at++;
    if (at >= json.size() || json[at] != '"') return {};
    std::string out;
    for (at++; at < json.size(); at++) {
        char c = json[at];
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at + 1 >= json.size()) {
            out += c;  // a backslash at the text's end stays
            break;
        }
        char e = json[++at];
        if (e == 'n') {
            out += '\n';
        } else if (e == 't') {
            out += '\t';
        } else if (e == 'u') {
            if (json.size() - (at + 1) < 4) {
                out += 'u';
                continue;
            }
            u32 cp = 0;
            for (int i = 1; i <= 4; i++) {
                int d = hex_digit(json[at + size_t(i)]);
                cp = cp * 16 + u32(d < 0 ? 0 : d);  // a digit that is none counts as 0
            }
            append_utf8(out, cp);
            at += 4;
        } else {
            out += e;
        }
    }
    return out;
}

std::string mods_count_words(u64 count, const char* singular, const char* plural) {
    if (count == 1) return std::string("1 ") + singular;
    std::string digits = std::to_string(count);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped + " " + plural;
}

bool mods_has_code_file(const std::string& root, const std::string& name) {
    return entry_exists(mods_path_from_text(root + name)) || entry_exists(mods_path_from_text(root + "exefs/" + name));
}

std::string mods_pack_summary(const ModEntry& entry) {
    const fs::path root = mods_path_from_text(entry.root);
    const u64 count = mods_count_files(root, texture_extensions);
    std::string line = count > 0 ? mods_count_words(count, "texture", "textures") : "no textures found";
    if (entry.included) line += ", included with the game";
    const fs::path description = pack_description(root);
    if (description.empty()) return line;
    const std::string json = mods_read_text(mods_path_text(description));
    const std::string author = mods_json_string(json, "author");
    const std::string version = mods_json_string(json, "version");
    if (!author.empty() && author != "citra") line += ", by " + author;
    if (!version.empty() && version != "1.0.0") line += ", v" + version;
    return line;
}

std::string mods_mod_summary(const ModEntry& entry) {
    if (entry.root.empty()) return "no mod files found: a mod has romfs, exefs or a code patch";
    const std::string& root = entry.root;
    const std::string seed = mods_read_text(root + "randomizer-seed.json");
    if (!seed.empty()) return "a randomizer seed, with its own saves: " + mods_json_string(seed, "hash");

    std::vector<std::string> parts;
    const fs::path romfs = mods_path_from_text(root + "romfs");
    const fs::path romfs_ext = mods_path_from_text(root + "romfs_ext");
    const u64 music = mods_count_files(romfs, music_extensions);
    const u64 files = mods_count_files(romfs) - music;
    if (files > 0) parts.push_back(mods_count_words(files, "file", "files"));
    if (music > 0) parts.push_back(mods_count_words(music, "music track", "music tracks"));
    if (u64 n = mods_count_files(romfs_ext, file_patch_extensions))
        parts.push_back(mods_count_words(n, "file patch", "file patches"));
    if (u64 n = mods_count_files(romfs_ext, removal_extensions))
        parts.push_back(mods_count_words(n, "file removed", "files removed"));
    if (mods_has_code_file(root, "code.bin")) parts.push_back("new game code");
    if (mods_has_code_file(root, "code.ips") || mods_has_code_file(root, "code.bps")) parts.push_back("code patch");
    if (entry_exists(mods_path_from_text(root + "exheader.bin"))) parts.push_back("exheader");
    if (parts.empty()) return "changes nothing in the game";

    std::string joined;
    for (const std::string& p : parts) joined += (joined.empty() ? "" : ", ") + p;
    const std::string patcher = mods_read_text(root + "patcher.json");
    if (patcher.empty()) return joined;
    const std::string message = mods_json_string(patcher, "GUI_MSG_NEW_FILE_CREATION");
    return (message.empty() ? std::string("Randovania seed") : "Randovania seed " + message) +
           ", for a new file: " + joined;
}

std::string mods_seed_info(const ModEntry& entry) {
    if (entry.root.empty()) return {};
    const std::string text = mods_read_text(entry.root + "randomizer-seed.json");
    if (text.empty()) return {};
    return mods_json_string(text, "seed") + ": " + mods_json_string(text, "hash");
}
