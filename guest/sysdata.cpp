/*
 * Looks for a named data file by trying to open it, first at a path relative to the working
 * folder, then beside the program; the caller's buffer keeps the last path tried.
 */
#include "guest/sysdata.h"

#include <cstdio>
#include <string>

#include "platform/system.h"

static bool readable(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

int sysdata_path(const char* name, char* path, size_t size) {
    if (!size) return 0;
    std::snprintf(path, size, "user/sysdata/%s", name);
    if (readable(path)) return 1;
    std::snprintf(path, size, "%ssysdata/%s", plat::program_folder().c_str(), name);
    return readable(path) ? 1 : 0;
}
