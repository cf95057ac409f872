// Stand-ins for mods and texture packs until they are built: no mod is ever enabled.
#include "content/mods.h"

void texpack_load_pack(const char*) {}

void mods_set_paths(const char*, const char*, const char*) {}

void mods_apply_at_start(bool) {}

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

void mods_exheader(unsigned char*, unsigned) {}

int mods_code(unsigned char*, unsigned*, unsigned) {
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
