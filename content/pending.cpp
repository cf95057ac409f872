// Stand-ins for mods and texture packs until they are built: no mod is ever enabled.
#include "content/mods.h"

void texpack_load_pack(const char*) {}

void mods_set_paths(const char*, const char*, const char*) {}

void mods_apply_at_start(bool) {}

void texpack_start() {}
