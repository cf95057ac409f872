// The game's code and extended header from the active game mods, once at
// start while the game loads: a mod's code.bin replaces the code (the first
// mod that has one the loader can take), then every mod's code patch
// applies, BPS before IPS and the last mod's first, to the code with the room
// after it for its zero-initialised data.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "content/mods.h"
#include "content/patch.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t exheader_min_bytes = 512;

struct CodePatch {
    std::string path;
    bool bps;
};

constexpr struct {
    const char* name;
    bool bps;
} patch_candidates[] = {{"exefs/code.ips", false}, {"exefs/code.bps", true}, {"code.ips", false}, {"code.bps", true}};
constexpr const char* code_candidates[] = {"exefs/code.bin", "code.bin"};

bool entry_exists(const std::string& text) {
    std::error_code ec;
    fs::file_status st = fs::status(mods_path_from_text(text), ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// A regular file's length (a FIFO would hold the start up, a device never
// end) and its first min(length, most) bytes; with whole, nothing is read of
// a file longer than most. False when it cannot be opened, is read short or
// is too long to be read whole.
bool read_file(const std::string& path, u64 most, bool whole, std::vector<u8>& bytes, u64* length) {
    bytes.clear();
    *length = 0;
    std::error_code ec;
    if (!fs::is_regular_file(mods_path_from_text(path), ec)) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long end = ok ? std::ftell(f) : 0;
    *length = end > 0 ? u64(end) : 0;
    ok = ok && !(whole && *length > most) && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        bytes.assign(size_t(std::min(*length, most)), 0);
        ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    return ok;
}

}  // namespace

bool mods_read_bytes(const std::string& path, std::vector<u8>& bytes, u64 most, bool* too_long) {
    u64 length = 0;
    const bool ok = read_file(path, most, true, bytes, &length);
    if (too_long) *too_long = length > most;
    return ok;
}

bool mods_exheader(u8* header, u32 capacity) {
    for (const std::string& root : mods_active_roots()) {
        // Only the first capacity bytes are used: no more of the file is read.
        std::vector<u8> bytes;
        u64 length = 0;
        if (!read_file(root + "exheader.bin", capacity, false, bytes, &length) || length < exheader_min_bytes) continue;
        std::memcpy(header, bytes.data(), bytes.size());
        log_printf("embr: exheader from %s\n", log_outside_path(root).c_str());
        return true;
    }
    return false;
}

int mods_code(u8** code, u32* code_size, u32 buffer_size, ModsCodeBounds bounds) {
    const u32 room = buffer_size > *code_size ? buffer_size - *code_size : 0;
    std::vector<u8> work(*code, *code + std::max(buffer_size, *code_size));
    u32 new_size = *code_size;
    bool replaced = false;
    const std::vector<std::string>& roots = mods_active_roots();
    // A code file the loader cannot take is passed over as if absent, unread
    // when it is too large: with the same room after it, it fills the block.
    const u64 most = bounds.most > room ? bounds.most - room : 0;
    for (const std::string& root : roots) {
        for (const char* candidate : code_candidates) {
            const std::string path = root + candidate;
            std::vector<u8> bytes;
            bool too_long = false;
            if (!mods_read_bytes(path, bytes, most, &too_long)) {
                if (too_long)
                    log_printf("embr: %s is larger than the game's code can be (%llu bytes at most): passed over\n",
                               log_outside_path(path).c_str(), (unsigned long long)most);
                continue;
            }
            if (bytes.size() < bounds.least) {
                log_printf("embr: %s of %zu bytes cannot hold the game's entry point: passed over\n",
                           log_outside_path(path).c_str(), bytes.size());
                continue;
            }
            log_printf("embr: code.bin from %s (%zu bytes)\n", log_outside_path(root).c_str(), bytes.size());
            new_size = u32(bytes.size());
            work = std::move(bytes);
            work.resize(size_t(new_size) + room);  // the same room for the zero-initialised data
            replaced = true;
            break;
        }
        if (replaced) break;
    }

    // One patch a mod, the last mod's first; then every BPS before every IPS.
    std::vector<CodePatch> patches;
    for (auto r = roots.rbegin(); r != roots.rend(); ++r)
        for (const auto& c : patch_candidates)
            if (entry_exists(*r + c.name)) {
                patches.push_back({*r + c.name, c.bps});
                break;
            }
    std::stable_partition(patches.begin(), patches.end(), [](const CodePatch& p) { return p.bps; });
    for (const CodePatch& p : patches) {
        std::vector<u8> bytes;
        bool applied = mods_read_bytes(p.path, bytes, patch_file_limit(bounds.most)) &&
                       (p.bps ? bps_apply(bytes, work, bounds.most) : ips_apply(bytes, work));
        if (!applied) {
            log_printf("embr: %s does not fit the game's code\n", log_outside_path(p.path).c_str());
            return -1;
        }
        log_printf("embr: code patched by %s\n", log_outside_path(p.path).c_str());
    }
    if (!patches.empty()) new_size = u32(work.size());
    if (!replaced && patches.empty()) return 0;

    u8* block = static_cast<u8*>(std::malloc(std::max<size_t>(work.size(), 1)));
    if (!block) return -1;
    std::memcpy(block, work.data(), work.size());
    std::free(*code);
    *code = block;
    *code_size = new_size;
    return 1;
}
