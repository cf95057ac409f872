// Stand-ins for texture packs and the RomFS with mods until they are built:
// no pack is loaded and the fs service reads the game file's own RomFS.
#include "content/mods.h"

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

int romfs_mods_build(const char*, unsigned long long, unsigned long long) {
    return 0;
}

bool romfs_mods_active = false;

unsigned long long romfs_mods_size = 0;

unsigned long long romfs_mods_read(unsigned long long, unsigned long long, void*) {
    return 0;
}

void romfs_note_read(unsigned long long, unsigned long long) {}

void romfs_report_failed_read(unsigned long long, unsigned long long) {}
