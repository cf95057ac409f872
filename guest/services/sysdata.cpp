#include "guest/services/sysdata.h"

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/system.h"

static bool readable(const char* path) {
    if (!plat::is_file(path)) return false;  // a folder opens for reading too
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

int sysdata_path(const char* name, char* path, size_t size) {
    if (!size) return 0;
    // A path cut to fit names no file, even when what is left happens to exist.
    int n = std::snprintf(path, size, "user/sysdata/%s", name);
    if (n >= 0 && size_t(n) < size && readable(path)) return 1;
    n = std::snprintf(path, size, "%ssysdata/%s", plat::program_folder().c_str(), name);
    return n >= 0 && size_t(n) < size && readable(path) ? 1 : 0;
}
