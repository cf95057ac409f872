/*
 * Loads shared libraries through dlopen and hands out the raw handle as a DynLib pointer, which
 * the symbol and close calls pass straight back to the system. A system load tries a plain file
 * name in a fixed list of folders, in order, and ends in the same open as a full path.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace plat {

DynLib* dynlib_open(const std::string& path, std::string* error) {
    // Clears any older message, so that the text read below belongs to this dlopen.
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (error) {
            const char* e = dlerror();
            *error = e ? e : "unknown error";
        }
        return nullptr;
    }
    return static_cast<DynLib*>(h);
}

const char* const* dynlib_system_folders() {
    static const char* const folders[] = {
#if defined(__x86_64__)
        "/usr/lib/x86_64-linux-gnu",
        "/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
        "/usr/lib/aarch64-linux-gnu",
        "/lib/aarch64-linux-gnu",
#elif defined(__i386__)
        "/usr/lib/i386-linux-gnu",
        "/lib/i386-linux-gnu",
#endif
        "/usr/lib64",
        "/lib64",
        "/usr/lib",
        "/lib",
        "/usr/local/lib",
        nullptr
    };
    return folders;
}

DynLib* dynlib_open_system(const std::string& file_name, std::string* error) {
    if (file_name.empty() || file_name.find('/') != std::string::npos) {
        if (error) *error = "not a plain file name";
        return nullptr;
    }
    std::string why = "not in the system's library folders";
    for (const char* const* f = dynlib_system_folders(); *f; f++) {
        const std::string path = std::string(*f) + "/" + file_name;
        // A folder without the file leaves why as it was, so the caller hears of the last real
        // load failure rather than of a missing path.
        if (access(path.c_str(), F_OK) != 0) continue;
        if (DynLib* lib = dynlib_open(path, &why)) return lib;
    }
    if (error) *error = why;
    return nullptr;
}

void* dynlib_symbol(DynLib* lib, const char* name) {
    return lib ? dlsym(lib, name) : nullptr;
}

void dynlib_close(DynLib* lib) {
    if (lib) dlclose(lib);
}

std::string absolute_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return "";
    return buf;
}

}  // namespace plat
