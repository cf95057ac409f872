#include "platform/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace plat {

DynLib* dynlib_open(const std::string& path, std::string* error) {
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
