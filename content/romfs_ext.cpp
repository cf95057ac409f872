// A mod's romfs_ext/ edits of the RomFS with mods: "<file>.stub" removes a
// file, "<file>.ips" and "<file>.bps" patch it, in the walk's order, each
// seeing what the mods of lower priority and this mod's romfs/ left.
#include "base/log.h"
#include "content/mods.h"
#include "content/patch.h"
#include "content/romfs_internal.h"

namespace {

bool ends_with(const std::string& s, const char* suffix, size_t n) {
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

void LayeredFS::ApplyExtEdits(const std::string& folder) {
    for (const RomfsWalkEntry& e : romfs_walk(folder)) {
        if (!e.is_regular) continue;
        const std::string key = "/" + e.rel;
        if (key.size() > 5 && ends_with(key, ".stub", 5)) {
            const std::string target = key.substr(0, key.size() - 5);
            auto it = file_index.find(target);
            if (it == file_index.end()) {
                log_printf("embr: romfs_ext: no file %s to remove\n", log_escape_controls(target).c_str());
                continue;
            }
            RomfsFileNode* node = it->second;
            node->source = RomfsFileSource::Removed;
            node->data.clear();
            node->data.shrink_to_fit();
            node->size = 0;
            file_index.erase(it);
            continue;
        }
        if (key.size() < 4) continue;
        const std::string suffix = key.substr(key.size() - 4);
        const std::string stem = key.substr(0, key.size() - 4);
        if (suffix != ".ips" && suffix != ".bps") {
            log_printf("embr: romfs_ext: unknown file %s\n", log_escape_controls(key).c_str());
            continue;
        }
        auto it = file_index.find(stem);
        if (it == file_index.end()) {
            log_printf("embr: romfs_ext: no file %s to patch\n", log_escape_controls(stem).c_str());
            continue;
        }
        // Neither the patch nor its target is taken into memory when it is
        // larger than a patched file can be.
        const u64 most = PatchLimit();
        std::vector<u8> patch;
        bool too_long = false;
        RomfsFileNode* node = it->second;
        if (!mods_read_bytes(e.full, patch, patch_file_limit(most), &too_long) && !too_long) continue;
        std::vector<u8> content;
        bool applied = false;
        if (!too_long && node->size <= most) {
            ContentOf(*node, content);  // a source that cannot be read gives zeros
            applied = suffix == ".ips" ? ips_apply(patch, content) : bps_apply(patch, content, most);
        }
        if (!applied) {
            log_printf("embr: romfs_ext: %s does not fit %s\n", log_escape_controls(key).c_str(),
                       log_escape_controls(stem).c_str());
            continue;
        }
        node->source = RomfsFileSource::Memory;
        node->size = content.size();
        node->data = std::move(content);
        node->host_path.clear();
    }
}
