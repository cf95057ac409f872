// Stand-ins for texture packs and replacement music until they are built: no
// pack is loaded, and a planned music track leaves the game's own playing.
#include "content/mods.h"
#include "content/romfs_internal.h"
#include "core/base/log.h"

void texpack_load_pack(const char*) {}

void texpack_start() {}

bool texpack_active() {
    return false;
}

void texpack_stats(unsigned* in_packs, unsigned* decoded, unsigned* unreadable) {
    *in_packs = *decoded = *unreadable = 0;
}

unsigned texpack_dumped_count() {
    return 0;
}

void LayeredFS::ConvertMusic() {
    for (const auto& [target, source] : music_plan) {
        auto it = file_index.find(target);
        if (it == file_index.end()) continue;
        const std::string name = source.substr(source.rfind('/') + 1);
        log_printf("embr: music: %s cannot be converted yet: the game's %s plays\n", name.c_str(),
                   it->second->name.c_str());
    }
}
